// The SPECIAL lines of genomic analyses read by read_parfile: single-step
// options, H-inverse options, the marker effect and the covariables of SNP
// effects, each checked against the state it leaves and the refusals.
#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <string>
#include <vector>

#include "parfile_fixture.h"
#include "state/haploblup.h"
#include "state/hhinverse.h"
#include "state/mems.h"
#include "state/pedigreelist.h"
#include "state/singlestep.h"
#include "state/snp_analyses.h"

namespace tarsil::testing {
namespace {

// Cuts trailing blanks, so that a name from a blank-padded state field can be compared with the
// plain word whatever the width of the field. A string that is empty or all blanks comes back
// empty.
std::string rt(const std::string& s) {
  auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// A bivariate model with two random effects (animal, snps) and the
// covariables s1, s2 for both traits ahead of age (trait 1 only); the given
// SPECIAL lines follow the covariance blocks.
const char* kModel = R"(DAT d.dat
TR1 animal
TR1 y1
TR2 animal
COLy2
END
PED p.ped
ANA MUV 2
MOD
COV s1(1)
COV s2(1)
COV age(1) 1
RAN animal NRM
RAN snps
TR y1 1
TR y2 2
END
)";
// Each matrix is 2 x 2 and given by three values, 11, 12 and 22. The effects are numbered in the
// order animal = 1, snps = 2, which is where the effect numbers expected in the tests come from.
const char* kVars = R"(VAR animal 2
1 0.1 1
VAR snps 2
1 0 1
VAR residual 2
1 0.2 1
)";

std::string par_with(const std::string& special) {
  return std::string(kModel) + kVars + "SPECIAL\n" + special + "END\n";
}

// The state of the blocks read here as a run starts, with the run options
// given.
void fresh_state() {
  // The blocks are globals that outlive a test case, so what one line set would still be there for
  // the next. Whole blocks are replaced by default ones, while snp_analyses has just the members
  // used here put back one by one.
  singlestep = SinglestepBlock{};
  hhinverse = HhinverseBlock{};
  mems = MemsBlock{};
  haploblup = HaploblupBlock{};
  snp_analyses.nqtl = 0;
  snp_analyses.qtlname = snp_analyses.tolpcovs = false;
  // The array survives from one read to the next, so it is allocated on first use and afterwards
  // cleared by the loop below. Its 29 columns match the largest number of QTLEFF lines accepted in
  // QtlEffectLines; the first index is the trait.
  if (!snp_analyses.qtleff.allocated()) snp_analyses.qtleff.allocate(42, 29);
  for (auto& q : snp_analyses.qtleff) q = 0;
  pedigreelist.mf_gamma1 = 0.0;
}

using Prepare = std::function<void()>;
const Prepare kNone = [] {};
// Stands for a --s5step run. The marker effect starts at -9, which is no effect number, so a test
// that finds 2 afterwards knows that the reading of the line put it there.
const Prepare kS5step = [] {
  options.s5step = true;
  singlestep.krndmark = -9;
};
const Prepare kSnpblup = [] { options.snpblup = options.bluponly = true; };
const Prepare kTolp = [] { options.snipit = true; };

// The order inside the callback matters: fresh_state() replaces singlestep and hhinverse as a
// whole, so a setup run before it would lose its settings, such as krndmark = -9 or the lambda of
// the command line. Running setup last lets it change the starting state of a single case.
ReadResult read_special(const std::string& special, const Prepare& setup = kNone) {
  return read_par_with(par_with(special), {}, [&] {
    fresh_state();
    setup();
  });
}

// One accepted SPECIAL text with the run options it needs. The check takes no arguments since it
// looks at the global state blocks, so it has to run before the next case is read.
struct Valid {
  const char* special;
  Prepare setup;
  std::function<void()> check;
  const char* shown = "";  // a text the reading writes to the screen
};

struct Refused {
  const char* special;
  Prepare setup;
  const char* message;  // in the screen output or the stop text
};

// Every case is read from a fresh state, so the cases do not depend on their order. The trace adds
// the SPECIAL text to a failure, since all cases fail at the same source line.
void expect_refused(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.special);
    ReadResult r = read_special(c.special, c.setup);
    EXPECT_REFUSAL(r, c.message);
  }
}

void expect_valid(const std::vector<Valid>& cases) {
  for (const Valid& c : cases) {
    SCOPED_TRACE(c.special);
    ReadResult r = read_special(c.special, c.setup);
    // A fatal failure leaves this function alone: the remaining cases of the table are not read,
    // but the calling test goes on with what follows its expect_valid call. The check is not run
    // after a stop, when the state may be half filled.
    ASSERT_FALSE(r.stopped) << r.out << "\nstop: " << r.stop_text;
    c.check();
    // Cases that expect no text leave shown empty. An empty string is found at position 0 of any
    // output, so this line then passes without a special branch.
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
}

TEST(ReadparGenomic, SingleStepOptions) {
  expect_valid({
      {"S1STEP POLYGENIC animal\n", kNone,
       [] {
         // The effect is held as its place among the RAN lines: animal is the first, and the next
         // case finds snps as 2. Both cases also show that S1STEP and S2STEP reach the same member
         // and that POLYGENIC may be shortened to POLYG.
         EXPECT_EQ(singlestep.krndpoly, 1);
         // The name is stored in a field of 20 characters, 6 for "animal" and 14 blanks. That
         // width is also the limit behind the refusal of a name "longer than 20 characters".
         EXPECT_EQ(singlestep.rr_polyg, "animal" + std::string(14, ' '));
       }},
      {"s2step polyg snps\n", kNone, [] { EXPECT_EQ(singlestep.krndpoly, 2); }},
      {"S1STEP IMPUTE partial\n", kNone, [] { EXPECT_EQ(mems.how_impute, "cholez"); }, " S1STEP IMPUTE PAR: the imputation of the genotypes is set"},
      {"S1STEP IMPUTE pcg # note\n", kNone, [] { EXPECT_EQ(mems.how_impute, "imppcg"); }, " S1STEP IMPUTE PCG: the imputation of the genotypes is set"},
      {"S1STEP MULTA21 mklcs\n", kNone, [] { EXPECT_EQ(mems.how_multa21, "mklcs"); }, " S1STEP MULTA21 MKLCS: the products with A21 are set"},
      {"S1STEP INCORE genos\nS1STEP INCORE ggrps\n", kNone,
       [] {
         // INCORE may be given on several lines with different words, and each line switches on
         // its own flag. The third flag is checked to stay off, so that a line setting everything
         // at once would be noticed.
         EXPECT_TRUE(singlestep.geno_incore);
         EXPECT_TRUE(singlestep.ghg_incore);
         EXPECT_FALSE(singlestep.h22_incore);
       }},
      {"S1STEP INCORE h22add\n", kNone, [] { EXPECT_TRUE(singlestep.h22_incore); }},
      {"S1STEP NRMINV\n", kNone, [] { EXPECT_EQ(singlestep.how_nrm, "nrm444"); }},
      {"S1STEP NTHREADS 3\n", kNone,
       [] {
         EXPECT_EQ(singlestep.nthread, 3);
         EXPECT_EQ(omp_get_max_threads(), 3);  // applied, not only announced
         // The thread count belongs to the whole process and not to the blocks that fresh_state()
         // resets. Without this call the later tests in the same program would run with 3 threads;
         // it sets a fixed 2 and does not restore an earlier count.
         omp_set_num_threads(2);
       },
       "S1STEP: Set no. of OMP threads to 3"},
      {"S1STEP GHGBLOCK\n", kNone, [] { EXPECT_TRUE(mems.ghgblock); },
       "S1STEP: Blockwise preconditioner for genetic groups"},
      {"S2STEP GHG22\nS1STEP NOGENOS\n", kNone,
       [] {
         // The two lines start with different keywords but both take effect, each on a flag of
         // mems. Neither may cancel what the other has set.
         EXPECT_TRUE(mems.no_ghg22);
         EXPECT_TRUE(mems.ignore_genos);
       },
       "S2STEP: no gen groups for genos"},
      {"S1STEP CENTER gw\n", kNone, [] { EXPECT_EQ(hhinverse.how_center, "GW  "); }},
      {"S1STEP GENOMIC snps\n", kNone, [] { EXPECT_EQ(rt(singlestep.rr_genomic), "snps"); }},
      // The marker option only in --s5step runs.
      {"S1STEP MARKER snps 500\n", kNone, [] { EXPECT_EQ(singlestep.krndmark, -1); },
       "Option only valid for \"single step\" analysis - ignored"},
      {"S1STEP MARKER snps 500 400\n", kS5step,
       [] {
         // On an S1STEP MARKER line the third word is a second number of markers, here 400, and
         // goes to msnp. When it is left out, msnp takes the first number, as the next case shows
         // with 500. On a plain MARKER line the same place holds the number of alleles.
         EXPECT_EQ(singlestep.krndmark, 2);
         EXPECT_EQ(mems.nsnp, 500);
         EXPECT_EQ(mems.msnp, 400);
       },
       " MARKER snps: 500 markers, the second number of markers, 400, is read and not used\n"},
      {"S1STEP MARKER snps 500\n", kS5step, [] { EXPECT_EQ(mems.msnp, 500); }, " MARKER snps: 500 markers\n"},
  });
}

TEST(ReadparGenomic, SingleStepRefusals) {
  // Unreadable and out-of-range input are told apart: "many" and a missing number fail in reading,
  // whereas 0 and 2147483647 are whole numbers that fail the range 1 to 1024. Repeats are
  // recognised after short forms and case are resolved, so IMPUT and IMPUTE count as one setting.
  // For INCORE the word after it is part of the setting: genos with GENOS is a repeat, genos with
  // ggrps is not.
  expect_refused({
      {"S1STEP POLYG Animal\n", kNone, "\"Polygenic\" effect specified but no match among RE in model"},
      // A later line with a name that matches nothing is refused too, even
      // after a line that matched.
      {"S1STEP POLYG aminal\nS1STEP POLYG animal\n", kNone, "\"Polygenic\" effect specified but no match"},
      {"S1STEP IMPUTE xyz\n", kNone, "S1STEP IMPUTE: \"xyz\" is not a setting of it"},
      {"S1STEP IMPUTE\n", kNone, "S1STEP IMPUTE: \"\" is not a setting of it"},
      {"S1STEP CENTER\n", kNone, "no value for \"the centring of the genotypes\""},
      {"S1STEP NTHREADS many\n", kNone, "reading no. of OMP threads"},
      {"S1STEP NTHREADS\n", kNone, "reading no. of OMP threads"},
      {"S1STEP NTHREADS 0\n", kNone, "no. of OMP threads must be 1 to 1024"},
      {"S1STEP NTHREADS 2147483647\n", kNone, "no. of OMP threads must be 1 to 1024"},
      {"S1STEP GENOMIC genomic\n", kNone, "Genomic effect specified but no match among RE in model"},
      {"S1STEP POLYG animal_with_a_long_long_name\n", kNone, "longer than 20 characters"},
      // Every word used or refused, naming the line and what it takes.
      {"S1STEP\n", kNone, "S1STEP: no setting on the line"},
      {"S2STEP POLY animal\n", kNone, "\"POLY\" on the S2STEP line: a word it does not take"},
      {"S1STEP FOOBAR animal\n", kNone, "S1STEP: unknown setting \"FOOBAR\""},
      {"S1STEP MULTA21 other\n", kNone, "S1STEP MULTA21: \"other\" is not a setting of it"},
      {"S1STEP INCORE H22\n", kNone, "S1STEP INCORE: \"H22\" is not a setting of it"},
      {"S1STEP NTHREADS 2 4\n", kNone, "\"4\" on the S1STEP line: a word it does not take"},
      {"S1STEP GHGBLOCK yes\n", kNone, "\"yes\" on the S1STEP line: a word it does not take"},
      {"S1STEP POLYG animal snps\n", kNone, "\"snps\" on the S1STEP line: a word it does not take"},
      {"S1STEP MARKER snps 500 xyz\n", kS5step, "\"xyz\" on the MARKER line: a word it does not take"},
      // One line of each setting; S1STEP and S2STEP set the same settings.
      {"S1STEP IMPUT Cholesky\nS1STEP IMPUTE pcg\n", kNone, "S1STEP IMPUTE given twice (first on line 25)"},
      {"S2STEP NTHREADS 2\nS1STEP NTHREADS 4\n", kNone, "S1STEP NTHREADS given twice (first on line 25)"},
      {"S1STEP INCORE genos\nS1STEP INCORE GENOS\n", kNone, "S1STEP INCORE GENOS given twice (first on line 25)"},
      {"S1STEP POLYG animal\nS1STEP POLYG snps\n", kNone, "S1STEP POLYG given twice (first on line 25)"},
  });
}

TEST(ReadparGenomic, PolygenicEffectBeforeAnyCovarianceMatrix) {
  // The SPECIAL block stands ahead of the VAR lines here, so par_with() cannot build the file. The
  // effect animal is in the model, yet the name is refused, which shows that the match needs the
  // covariance matrices to have been read first.
  ReadResult r = read_par_with(std::string(kModel) + "SPECIAL\nS1STEP POLYG animal\nEND\n" + kVars, {}, fresh_state);
  EXPECT_REFUSAL(r, "\"Polygenic\" effect specified but no match");
}

TEST(ReadparGenomic, MarkerEffectLine) {
  expect_valid({
      {"MARKER snps 1000 # the chip\n", kSnpblup,
       [] {
         // The effect number and the name are both kept, and a single number fills nsnp and msnp
         // alike. With the third word left out, the number of alleles is 2. The note after # must
         // not be taken for that third word.
         EXPECT_EQ(singlestep.krndmark, 2);
         EXPECT_EQ(rt(singlestep.rr_marker), "snps");
         EXPECT_EQ(mems.nsnp, 1000);
         EXPECT_EQ(mems.msnp, 1000);
         EXPECT_EQ(haploblup.mxallel, 2);
       }},
      // The number of alleles is read and not used, and the run says so.
      {"MARKERS snps 1000 3\n", kSnpblup, [] { EXPECT_EQ(haploblup.mxallel, 3); },
       " MARKER snps: the number of alleles, 3, is read and not used (the genotype file gives the markers' values)"},
      {"MARKER snps 1000 2 # two alleles\n", kSnpblup, [] { EXPECT_EQ(haploblup.mxallel, 2); },
       " MARKER snps: the number of alleles, 2, is read and not used"},
  });
  // The line needs the setup of --snpblup, and --s5step does not replace it. The cases around the
  // number of alleles separate text that is no whole number, such as abc or 2.5, from whole
  // numbers below 2, which get a message of their own. Names keep their case, so SNPS does not
  // match snps.
  expect_refused({
      {"MARKER snps 1000\n", kNone, "\"Marker\" effects model needs --snpb"},
      {"MARKER snps 1000\n", kS5step, "\"Marker\" effects model needs --snpb"},
      {"MARKER snps 1000 abc\n", kSnpblup, "Reading max. no. of alleles"},
      // A number that no marker has.
      {"MARKER snps 12 -5\n", kSnpblup, "MARKER snps: the number of alleles -5 is below 2"},
      {"MARKER snps 12 1\n", kSnpblup, "a marker has two alleles or more: give 2 or more, or leave the number out (2)"},
      {"MARKER snps 12 0\n", kSnpblup, "MARKER snps: the number of alleles 0 is below 2"},
      {"MARKER snps 12 2.5\n", kSnpblup, "Reading max. no. of alleles"},
      {"S1STEP MARKER snps 500 -5\n", kS5step, "MARKER snps: the second number of markers -5 is below 1"},
      {"S1STEP MARKER snps 500 0\n", kS5step, "MARKER snps: the second number of markers 0 is below 1"},
      {"MARKER SNPS 1000\n", kSnpblup, "\"Marker\" effect specified but no match among RE in model"},
      {"MARKER other 10\n", kSnpblup, "\"Marker\" effect specified but no match"},
      {"MARKER snps\n", kSnpblup, "no value for \"No. marker/SNP\""},
      {"MARKER snps 1e3\n", kSnpblup, "value for \"No. marker/SNP\""},
      {"MARKER snps 0\n", kSnpblup, "\"No. marker/SNP\" must be at least 1"},
      {"S1STEP MARKER snps -5\n", kS5step, "\"No. marker/SNP\" must be at least 1"},
      {"MARKERS snps 1000 3 extra\n", kSnpblup, "\"extra\" on the MARKER line: a word it does not take"},
      {"MARKER snps 10\nMARKER other 10\n", kSnpblup, "The marker effect given twice (first on line 25)"},
  });
}

TEST(ReadparGenomic, HinverseOptions) {
  // The state a run has after lambda was given as a run option: the value 0.5 and the flag that
  // marks it as set. Verbose is on because the tests also look for the absence of the usual "HINV
  // LAMBDA:" text, which would prove little in a quiet run.
  const Prepare lambda_on_command_line = [] {
    hhinverse.hlambda = 0.5;
    hhinverse.hlamb_set = true;
    options.verbose = true;
  };
  const Prepare verbose = [] { options.verbose = true; };
  expect_valid({
      {"HINV SNP 1000\n", kNone,
       [] {
         EXPECT_EQ(mems.nsnp, 1000);
         EXPECT_EQ(mems.msnp, 1000);
       }},
      // The second number of markers is read and not used, and the run says so.
      {"HINV snps 1000 800\n", kNone, [] { EXPECT_EQ(mems.msnp, 800); },
       " HINV SNP: 1000 markers, the second number of markers, 800, is read and not used\n"},
      {"HINV SNP 1000 # markers\n", verbose, [] { EXPECT_EQ(mems.msnp, 1000); }, " HINV SNP: 1000 markers\n"},
      {"hinv gamma 0.05\nHINV LAMBDA 0.8\n", verbose,
       [] {
         // Lines with different settings add up within one block. GAMMA and LAMBDA go to two
         // members, so reading the second must leave the first at 0.05.
         EXPECT_DOUBLE_EQ(hhinverse.hgamma, 0.05);
         EXPECT_DOUBLE_EQ(hhinverse.hlambda, 0.8);
       },
       " HINV LAMBDA: 0.8"},
      {"HINV LAMBDA 0.8\n", lambda_on_command_line, [] { EXPECT_DOUBLE_EQ(hhinverse.hlambda, 0.5); }},
      {"HINV CENTER gw\nHINV COMBINE geom\n", kNone,
       [] {
         // These words are kept in upper case in fixed widths, four characters for the centring
         // and five for the way of combining. The blanks are part of the expected value, so a
         // comparison with "GW" or "GEOM" would fail.
         EXPECT_EQ(hhinverse.how_center, "GW  ");
         EXPECT_EQ(hhinverse.how_combine, "GEOM ");
       }},
      {"HINV A22 indirect\n", kNone,
       [] {
         // The field holds seven characters, so INDIRECT is stored without its last letter. The
         // full word would never compare equal to it.
         EXPECT_EQ(hhinverse.how_a22, "INDIREC");
         EXPECT_FALSE(hhinverse.a22_only);
       }},
      {"HINV A22 only\n", kNone,
       [] {
         // ONLY chooses two things at once: the run is limited to A22 and the method is COLLEAU.
         // INDIRECT above changes the method and leaves the flag off.
         EXPECT_TRUE(hhinverse.a22_only);
         EXPECT_EQ(hhinverse.how_a22, "COLLEAU");
       }},
      {"HINV A22 a22only\n", kNone,
       [] {
         EXPECT_TRUE(hhinverse.a22_only);
         EXPECT_EQ(hhinverse.how_a22, "COLLEAU");
       }},
      {"HINV OUT all\n", kNone,
       [] {
         // ALL switches on the four matrices but leaves the form of the H-inverse output at DELTA.
         // The word ginv in the next case changes that form instead.
         EXPECT_TRUE(hhinverse.g22_out && hhinverse.g22inv_out && hhinverse.a22_out && hhinverse.a22inv_out);
         EXPECT_EQ(hhinverse.how_houtput, "DELTA");
       }},
      {"HINV OUT ginv\n", kNone, [] { EXPECT_EQ(hhinverse.how_houtput, "GINV "); }},
      {"HINV OUT grminv\nHINV OUT a22\n", kNone,
       [] {
         // Two OUT lines with different words are joined, not replaced: both named matrices are on
         // and the other two stay off.
         EXPECT_TRUE(hhinverse.g22inv_out);
         EXPECT_TRUE(hhinverse.a22_out);
         EXPECT_FALSE(hhinverse.g22_out || hhinverse.a22inv_out);
         EXPECT_EQ(hhinverse.how_houtput, "DELTA");
       }},
      {"HINV GRM\n", kNone,
       [] {
         // HINV GRM both limits the run and picks the matrix to write. The choice between G22 and
         // its inverse is exclusive: GRMINV gives the inverse, while GRM, GRMIN and GRMATRIX give
         // G22. A GRM line even switches off an inverse asked for by an earlier OUT line.
         EXPECT_TRUE(hhinverse.grm_only && hhinverse.g22_out);
         EXPECT_FALSE(hhinverse.g22inv_out);
       }},
      {"HINV GRMINV\n", kNone,
       [] {
         EXPECT_TRUE(hhinverse.grm_only && hhinverse.g22inv_out);
         EXPECT_FALSE(hhinverse.g22_out);
       }},
      {"HINV GRMIN\n", kNone, [] { EXPECT_TRUE(hhinverse.g22_out && !hhinverse.g22inv_out); }},
      // A word of six or more characters that does not ask for the inverse
      // asks for G22 itself, so that the run has something to write.
      {"HINV GRMATRIX\n", kNone, [] { EXPECT_TRUE(hhinverse.grm_only && hhinverse.g22_out); }},
      {"HINV OUT grminv\nHINV GRM\n", kNone, [] { EXPECT_FALSE(hhinverse.g22inv_out); }},
      {"HINV DETH\n", kNone, [] { EXPECT_TRUE(hhinverse.need_deth); }},
      {"METAFOUNDERS 0.4\nHINV AGAMMA\n", kNone, [] { EXPECT_TRUE(hhinverse.agamma_only); }},
  });
  // Lambda from the command line: the line reads nothing and says so.
  ReadResult r = read_special("HINV LAMBDA\n", lambda_on_command_line);
  ASSERT_FALSE(r.stopped) << r.out;
  // The colon makes the difference: "HINV LAMBDA:" starts the text that reports a value read from
  // the line, and the note checked next continues with a bracket instead. The line has no value at
  // all, which HinverseRefusals shows to be a stop when no run option gives lambda.
  EXPECT_EQ(r.out.find("HINV LAMBDA:"), std::string::npos);
  EXPECT_NE(r.out.find("HINV LAMBDA (line 25 of \"tarsil.par\") not used: the run option gives lambda 0.5"),
            std::string::npos)
      << r.out;
}

TEST(ReadparGenomic, HinverseRefusals) {
  // Several refusals are the counterpart of a case accepted in HinverseOptions: AGAMMA passes
  // after METAFOUNDERS 0.4 but not alone, and not after a negative value. DET and DETH are one
  // setting, so giving both is a repeat. For OUT the word after it belongs to the setting, hence
  // a22 with A22 is refused although a22 with grminv is accepted.
  expect_refused({
      {"HINV LAMBDA\n", kNone, "no value for \"lambda\""},
      {"HINV GAMMA x\n", kNone, "value for \"gamma\""},
      {"HINV SNP\n", kNone, "no value for \"No. marker/SNP\""},
      {"HINV SNP 0\n", kNone, "\"No. marker/SNP\" must be at least 1"},
      // A second number of markers that no run has, or a word after it.
      {"HINV SNP 500 -5\n", kNone, "HINV SNP: the second number of markers -5 is below 1"},
      {"HINV SNP 500 0\n", kNone, "give 1 or more, or leave it out: the line takes the number of markers"},
      {"HINV SNP 500 400 XYZ\n", kNone, "\"XYZ\" on the HINV line"},
      {"HINV OUT\n", kNone, "no value for \"the matrices to write\""},
      {"HINV XYZ\n", kNone, "HINV: unknown setting \"XYZ\""},
      {"HINV AGAMMA\n", kNone, "Need to specify fixed \"gamma\"  for this option 0"},
      {"METAFOUNDERS -0.5\nHINV AGAMMA\n", kNone, "SPECIAL: METAFOUNDERS -0.5: 0 or below gives no metafounder"},
      // Every word used or refused; one line of each setting.
      {"HINV\n", kNone, "HINV: no setting on the line"},
      {"HINV HI\n", kNone, "\"HI\" on the HINV line: a word it does not take"},
      {"HINV SNP 1000 abc\n", kNone, "\"abc\" on the HINV line: a word it does not take"},
      {"HINV GAMMA 0.1 0.2\n", kNone, "\"0.2\" on the HINV line: a word it does not take"},
      {"HINV A22 xyz\n", kNone, "HINV A22: \"xyz\" is not a setting of it"},
      {"HINV OUT xyz\n", kNone, "HINV OUT: \"xyz\" is not a setting of it"},
      {"HINV A22 indirect\nHINV A22 colleau\n", kNone, "HINV A22 given twice (first on line 25)"},
      {"HINV OUT a22\nHINV OUT A22\n", kNone, "HINV OUT A22 given twice (first on line 25)"},
      {"HINV DET\nHINV DETH\n", kNone, "HINV DETH given twice (first on line 25)"},
  });
}

TEST(ReadparGenomic, QtlEffectLines) {
  expect_valid({
      {"QTLEFF s1(1) COVOUT\nQTLEFF s2(1) names\n", kTolp,
       [] {
         EXPECT_EQ(snp_analyses.nqtl, 2);
         for (int t = 1; t <= 2; ++t) {
           EXPECT_EQ(snp_analyses.qtleff(t, 1), 1);
           EXPECT_EQ(snp_analyses.qtleff(t, 2), 2);
         }
         EXPECT_FALSE(snp_analyses.tolpcovs);  // only the last line decides
         EXPECT_TRUE(snp_analyses.qtlname);
       }},
      {"QTLEFF 's1(1)' covout\nQTLEFF s1(1) COVOUT\n", kTolp,
       [] {
         // The same covariable may be named twice, with or without quotes: both columns hold 1.
         // Repeats are thus not refused here, unlike a second MARKER line.
         EXPECT_EQ(snp_analyses.qtleff(2, 1), 1);
         EXPECT_EQ(snp_analyses.qtleff(2, 2), 1);
         EXPECT_TRUE(snp_analyses.tolpcovs);
         EXPECT_FALSE(snp_analyses.qtlname);
       }},
  });
  std::string limit;
  for (int k = 1; k <= 30; ++k) limit += "QTLEFF s1(1)\n";
  // One line with its line end has 13 characters, so cutting 13 from the 30 lines leaves 29. The
  // two texts sit on either side of the limit: 30 lines are refused and 29 accepted. A change to
  // the repeated line needs a new number here.
  const std::string limit29 = limit.substr(0, limit.size() - 13);
  // Order counts: a first line naming s2 is refused because it is covariable 2 where 1 is due. The
  // covariable age fails since trait 2 has no such covariable. The pointer from limit.c_str()
  // stays valid as limit is neither changed nor destroyed before the call ends.
  expect_refused({
      {"QTLEFF s1(1)\n", kNone, "option \"QTLEFF\" is only valid with run time option --tolp"},
      {"QTLEFF s2(1)\nQTLEFF s1(1)\n", kTolp, "... this is cov. no. 2 -- it should be no. 1"},
      {"QTLEFF age(1)\n", kTolp, "Covariable \"age(1)\" for SNP effect 1"},
      {"QTLEFF s1\n", kTolp, "Covariable \"s1\" for SNP effect not found in model"},
      {"QTLEFF\n", kTolp, "ERROR: reading name of covariable representing QTL effect"},
      {"QTLEFF 's1(1)\n", kTolp, "ERROR: reading name of covariable representing QTL effect"},
      {"QTLEFF a_covariable_name_too_long\n", kTolp, "longer than 20 characters"},
      {limit.c_str(), kTolp, "Current (hard-coded) limit = 29"},
      {"QTLEFF s1(1) NAM\n", kTolp, "\"NAM\" on the QTLEFF line: a word it does not take"},
  });
  // The last line decides NAMES and COVOUT, and says when it drops one.
  expect_valid({{"QTLEFF s1(1) NAMES\nQTLEFF s2(1)\n", kTolp, [] { EXPECT_FALSE(snp_analyses.qtlname); },
                 "QTLEFF (line 26 of \"tarsil.par\"): NAMES of an earlier QTLEFF line no longer holds"}});
  ReadResult r = read_special(limit29, kTolp);
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(snp_analyses.nqtl, 29);
}

TEST(ReadparGenomic, QtlEffectMissingForOneTrait) {
  // x1 is covariable 1 of trait 1 only: trait 2 is named with its names.
  std::string par = std::string(kModel);
  // The 10 characters replaced are "COV s1(1)" and its line end, written back behind the new x1
  // line. Being first, x1 is covariable 1 of trait 1 and meets the order rule, so the search gets
  // as far as trait 2 and fails there.
  par.replace(par.find("COV s1(1)\n"), 10, "COV x1(1) 1\nCOV s1(1)\n");
  ReadResult r = read_par_with(par + kVars + "SPECIAL\nQTLEFF x1(1)\nEND\n", {}, [] {
    fresh_state();
    options.snipit = true;
  });
  EXPECT_REFUSAL(r, "... valid names for trait no. 2\n s1(1) s2(1)");
}

TEST(ReadparGenomic, QtlEffectBeforeTheModel) {
  // The option is set although the model is absent, so that the stop comes from the missing MODEL
  // block and not from the check for --tolp, which refuses a QTLEFF line without it.
  ReadResult r = read_par_with("ANA MUV 2\nSPECIAL\nQTLEFF s1(1)\nEND\n", {}, [] {
    fresh_state();
    options.snipit = true;
  });
  EXPECT_REFUSAL(r, "QTLEFF: give the MODEL block before it");
}

}  // namespace
}  // namespace tarsil::testing
