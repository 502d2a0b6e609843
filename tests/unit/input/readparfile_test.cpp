// Whole parameter files read by read_parfile: the analysis types, model terms,
// covariance blocks and the other blocks, and the errors that matter.
#include <gtest/gtest.h>

#include <functional>

#include "parfile_fixture.h"
#include "state/datafile.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/usrdefcovs.h"

namespace tarsil::testing {
namespace {

// Cuts the trailing blanks, so that names which may be blank-filled to a fixed width compare equal
// to plain literals. A text of blanks alone gives an empty string.
std::string rt(const std::string& s) {
  auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Base text for many tests below, which swap pieces of it or append blocks to it. A changed line
// can break their searches, for instance for "TR bwt -99" or "VAR mother 1\n0.5". The line count
// expected in the verbose test depends on it as well.
const char* kUni = R"(RUNOP --batch
# a univariate animal model
COMMENT  birth weight of gryphons
DATA gryphon.dat
animal
mother
byear 40
sex
bwt
END
PEDS gryphon.ped +INBR
ANALYSIS uni
MODEL
FIX sex
FIX byear*sex
COV age(2)
RAN animal NRM
RAN mother
TR bwt -99
end
VAR animal 1
 1.0
VAR mother 1
0.5
VAR residual 1
 2.0
)";

// Reads the base file unchanged and compares the global state blocks with it line by line. A
// stopped read ends the test at once, since the state would then be only partly filled.
TEST(ReadParfile, UnivariateAnimalModel) {
  ReadResult r = read_par(kUni);
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(model.anal_type, 1);
  EXPECT_EQ(rt(model.analysis), "uni");
  EXPECT_EQ(numbers.nq, 1);
  EXPECT_TRUE(options.equal_model);
  EXPECT_EQ(rt(model.commentline), "birth weight of gryphons");
  EXPECT_EQ(filenames.datfile, "gryphon.dat");
  // The five names between DATA and END are the columns. Arrays such as colname and mlevels take
  // the column first and the trait second, so (3, 1) is byear of trait 1.
  EXPECT_EQ(datafile.ndatcol(1), 5);
  EXPECT_EQ(rt(datafile.colname(3, 1)), "byear");
  EXPECT_EQ(datafile.mlevels(3, 1), 40);
  // A column without a number of levels is marked -1, while "byear 40" stores 40.
  EXPECT_EQ(datafile.mlevels(1, 1), -1);
  EXPECT_EQ(filenames.pedfile, "gryphon.ped");
  EXPECT_EQ(pedigreelist.nidin, 4);
  EXPECT_EQ(pedigreelist.ivarinbr, 4);
  EXPECT_EQ(numbers.nfix(1), 2);
  EXPECT_EQ(rt(model.fixed(2, 1)), "byear*sex");
  EXPECT_EQ(numbers.ncov(1), 1);
  EXPECT_EQ(rt(model.covar(1, 1)), "age(2)");
  // XXX marks a covariable whose COV line names no covariance option. With an option, as in the
  // reduced rank case below, the option itself is stored.
  EXPECT_EQ(rt(model.covcov(1, 1)), "XXX");
  EXPECT_EQ(numbers.nrand(1), 2);
  EXPECT_EQ(rt(model.covrand(1, 1)), "NRM");
  // The RAN line of mother names no covariance option, and IDE is filled in.
  EXPECT_EQ(rt(model.covrand(2, 1)), "IDE");
  EXPECT_EQ(datafile.missvalue(1), -99);
  EXPECT_EQ(rt(model.trait(1)), "bwt");
  EXPECT_EQ(numbers.krand, 2);
  EXPECT_EQ(numbers.mrand, 2);
  // Index 0 of the covariance matrices is the residual and the random effects count from 1. In
  // model.cov the first index is the place within the matrix and the second the matrix, so cov(1,
  // 2) is the variance of mother, 0.5.
  EXPECT_EQ(rt(model.krandom(0)), "residual");
  EXPECT_EQ(rt(model.krandom(2)), "mother");
  EXPECT_DOUBLE_EQ(model.cov(1, 0), 2.0);
  EXPECT_DOUBLE_EQ(model.cov(1, 2), 0.5);
  EXPECT_TRUE(model.varset(1, 1) && model.varset(2, 1));
  // The array has to exist even though this file has no FIXVAR block. It is asserted before the
  // next line reads an element, and 0 there means that nothing of matrix 1 is held fixed.
  ASSERT_TRUE(fixparameters.fix_ivarno.allocated());
  EXPECT_EQ(fixparameters.fix_ivarno(0, 1), 0);
}

// One valid file. The check looks at the global state, so it has to run straight after the read of
// its own text, before the next read replaces that state.
struct Case {
  const char* name;
  std::string par;
  std::function<void()> check;
  // The empty body lets a case leave out its setup: a std::function holding nothing would throw
  // when called.
  std::function<void()> setup = [] {};
};

// Data block for two traits, written in several spellings: TR1 and "TR 2", a name joined to the
// trait number (TR2herd) and one joined to COL. COLy2 carries no trait number and becomes column 3
// of trait 2.
const std::string kDat2 = "DAT d.dat\nTR1 animal\nTR1 herd\nTR1 y1\nTR 2 animal\nTR2herd 12\nCOLy2\nEND\n";

// Each case packs several spellings and options into one file, so one read covers many branches of
// the reader. The texts need not make sense as analyses: herd*year, for instance, is a model term
// although the data block has no year.
std::vector<Case> valid_cases() {
  return {
      {"MultivariateCorrelatedEffectsDiagonalAndTraitLists",
       kDat2 + R"(PED p.ped SIRE+MGD +SEX-0.5
ANA MUV 2
MOD
FIX herd
FIX herd*year 2 1
COV age(1) 1
RAN animal NRM
RAN maternal NRM 1
RAN pe IDE 2
TR y1 1 -9
TR y2 "7"->2
EXT ext1 1
SUB animal
MU x 2
END
VAR animal+maternal 3
1 0.1 0.2 +
1 0
1
VAR pe 1 DIAG1
0.3
VAR residual 2
1 0.2 1
)",
       [] {
         EXPECT_EQ(numbers.nq, 2);
         EXPECT_EQ(datafile.ndatcol(1), 3);
         // Trait 2 gets three columns: animal, herd and y2. The last one comes from the COL line.
         EXPECT_EQ(datafile.ndatcol(2), 3);
         EXPECT_EQ(rt(datafile.colname(2, 2)), "herd");
         EXPECT_EQ(datafile.mlevels(2, 2), 12);
         EXPECT_EQ(rt(datafile.colname(3, 2)), "y2");
         EXPECT_TRUE(options.siremgd);
         EXPECT_EQ(pedigreelist.nidin, 5);
         EXPECT_TRUE(pedigreelist.dose_ainv);
         // The minus in +SEX-0.5 separates the option from its number and is not a sign: the value
         // stored is 0.5.
         EXPECT_DOUBLE_EQ(pedigreelist.dc_gamma, 0.5);
         EXPECT_EQ(numbers.nfix(1), 2);
         // "FIX herd*year 2 1" lists both traits, in reverse order, and the term is the second
         // fixed effect of each, after herd.
         EXPECT_EQ(rt(model.fixed(2, 2)), "herd*year");
         EXPECT_EQ(rt(model.fixed(2, 1)), "herd*year");
         EXPECT_EQ(model.iqrun(2, 1), 2);  // trait 2 is second on the RAN line of animal
         EXPECT_EQ(numbers.ncov(1), 1);
         // "COV age(1) 1" names trait 1 alone, so trait 2 has no covariable.
         EXPECT_EQ(numbers.ncov(2), 0);
         // Both traits count two random effects but not the same ones: animal and maternal for
         // trait 1, animal and pe for trait 2. That makes pe number 2 within trait 2.
         EXPECT_EQ(numbers.nrand(1), 2);
         EXPECT_EQ(numbers.nrand(2), 2);
         EXPECT_EQ(rt(model.random(2, 2)), "pe");
         // "7"->2 says that code 7 in the data is trait 2 of the analysis. The two arrays hold the
         // mapping in both directions: old 7 to new 2, and new 2 to old 7.
         EXPECT_EQ(datafile.iq_newno(7), 2);
         EXPECT_EQ(datafile.iq_oldno(2), 7);
         EXPECT_TRUE(datafile.renumber_iq);
         EXPECT_EQ(datafile.missvalue(1), -9);
         // "MU x 2" concerns trait 2 and leaves the flag of trait 1 unset. SUB without a trait
         // number, by contrast, sets both traits.
         EXPECT_FALSE(model.mean(1));
         EXPECT_TRUE(model.mean(2));
         EXPECT_TRUE(model.subject_set(1) && model.subject_set(2));
         EXPECT_EQ(numbers.next(1), 1);
         EXPECT_TRUE(options.sigam);
         // The joint matrix animal+maternal has order 3: animal is fitted for two traits and
         // maternal for one.
         EXPECT_EQ(model.kkfit(1), 3);
         // Symmetric matrices are stored packed, row by row of the upper triangle. At order 3 the
         // diagonal sits at places 1, 4 and 6, so 4 and 6 show that the six values were gathered
         // in order from three lines.
         EXPECT_DOUBLE_EQ(model.cov(4, 1), 1.0);
         EXPECT_DOUBLE_EQ(model.cov(6, 1), 1.0);
         // Because animal and maternal share matrix 1, pe is matrix 2 here.
         EXPECT_TRUE(model.diagonal(2) && model.diagon1(2));
         // Place 2 of the packed order-2 residual matrix is the covariance of the two traits.
         EXPECT_DOUBLE_EQ(model.cov(2, 0), 0.2);
         // a diagonal structure switches to log-scale diagonals
         EXPECT_TRUE(options.principal);
         EXPECT_TRUE(estimates.logdiagonals(2));
       }},
      {"MultivariateReducedRankEqualModel",
       kDat2 + R"(PED p.ped
ANA MUV PC 2
MOD EQ
FIX herd
COV age(8,PSP) IDE
RAN animal NRM
TR y1 1
TR y2 2
END
VAR animal 2 1
1 0.5 1
VAR RESIDUAL 2 2
1 0 1
)",
       [] {
         // The word PC before the number of traits sets this option; "MOD EQ" sets equal_model,
         // and the effects below it then need no trait numbers.
         EXPECT_TRUE(options.principal);
         EXPECT_TRUE(options.equal_model);
         EXPECT_EQ(rt(model.covcov(1, 2)), "IDE");
         // The basis PSP in "age(8,PSP)" sets semipar and counts one such covariable for the
         // trait.
         EXPECT_TRUE(options.semipar);
         EXPECT_EQ(numbers.nsemip(1), 1);
         // One RAN line still gives two random effects: the covariable age, having a covariance
         // option of its own, counts as random too.
         EXPECT_EQ(numbers.mrand, 2);
         // "VAR animal 2 1" gives the order and then the rank to fit. Order 2 still takes three
         // starting values, although the rank is 1.
         EXPECT_EQ(model.krfit(1), 1);
         EXPECT_EQ(model.kkfit(0), 2);
       },
       [] {}},
      {"RandomRegressionStepFunctionResidual", R"(DAT d.dat
id
dim
y
END
PED p.ped
ANA RR
MOD
FIX herd
COV dim(3,LEG)
RAN animal(3,LEG) NRM
RAN pe(2,LEG)
RRC dim(5-300)
TR y
END
VAR residual HET 2 dim
5 150 1.0
151 300 +
2.0
VAR animal 3
1 0 0 1 0 1
VAR pe 2 DIA
1 1
)",
       [] {
         EXPECT_TRUE(options.randreg);
         EXPECT_EQ(model.anal_type, 3);
         EXPECT_EQ(numbers.mmeta, 1);
         EXPECT_EQ(rt(model.rrcontrol(1)), "dim");
         // The range in "dim(5-300)" is split at the hyphen into smallest and largest value.
         EXPECT_EQ(datafile.rrc_minval, 5);
         EXPECT_EQ(datafile.rrc_maxval, 300);
         EXPECT_EQ(model.rr_resvar, "HET");
         EXPECT_EQ(model.rr_resteps, 2);
         // The first index of me_range picks the end of the range and the second the class: class
         // 2 runs from 151 to 300.
         EXPECT_EQ(model.me_range(1, 2), 151);
         // With HET the residual column holds one variance per class, not a packed matrix, so
         // place 2 is class 2. Its 2.0 stands on a line of its own, reached through the + that
         // ends the line before.
         EXPECT_DOUBLE_EQ(model.cov(2, 0), 2.0);
         EXPECT_EQ(rt(model.me_control), "dim");
         EXPECT_TRUE(model.varset(1, 1) && model.varset(2, 1));
         // The order equals the 3 in "animal(3,LEG)".
         EXPECT_EQ(model.kkfit(1), 3);
       }},
      {"MultivariateRandomRegressionIndClasses", R"(DAT d.dat
TR1 id
TR1 t
TR1 y
TR2 id
TR2 t
TR2 y
END
ANA MRR 2
MOD
FIX herd
RAN ani(2,LEG)
RRC t
TR a 1
TR b 2
END
VAR residual IND 3 classes.txt
1 0 1
2 0 2
3 0.5 3
VAR ani 4 IDE
)",
       [] {
         EXPECT_EQ(model.anal_type, 4);
         EXPECT_EQ(model.rr_resvar, "IND");
         EXPECT_EQ(filenames.me_varfile, "classes.txt");
         // The classes follow each other, each with a packed matrix of order 2, that is three
         // values. Class 3 therefore fills places 7 to 9, and its covariance 0.5 is at (3 - 1) * 3
         // + 2 = 8.
         EXPECT_DOUBLE_EQ(model.cov(8, 0), 0.5);
         // With IDE no values follow the VAR line, and the reader fills in the unit matrix itself.
         // The order is 4: two traits times the 2 in "ani(2,LEG)".
         EXPECT_TRUE(model.identity(1));
         EXPECT_DOUBLE_EQ(model.cov(5, 1), 1.0);  // (2,2) of an order-4 matrix
         EXPECT_DOUBLE_EQ(model.cov(2, 1), 0.0);
         // The RRC line names no trait and so counts for trait 2 as well.
         EXPECT_EQ(numbers.nmeta(2), 1);
       }},
      {"OtherBlocks", std::string(kUni) + R"(ZERO
sex 2
byear*sex 1990
END
PSEUDOFIX 1000
animal 2531
end
SE+
SUM total 1 3 5(2.0) 4(-1)
vra h2 1,3
COR r 2 1 3
END
TOTAL
FIXVAR
mother all
END
SPECIAL # options
covzer age(2) ign
RPTCOV tselect visit
repeated
INCORE dat nrm
GENGROUPS mother 5 100
THRESH
END
)",
       [] {
         EXPECT_EQ(mmequations.naddzer, 2);
         // The second entry is "byear*sex 1990". Slot 1 holds the code; slot 2 holds the trait
         // number, which becomes 1 because the line leaves it out.
         EXPECT_EQ(mmequations.iaddzer(1, 2), 1990);
         EXPECT_EQ(mmequations.iaddzer(2, 2), 1);
         EXPECT_DOUBLE_EQ(randasfix.psfixfact, 1000.0);
         EXPECT_EQ(randasfix.npsfix, 1);
         EXPECT_EQ(randasfix.psfixcode(1), 2531);
         EXPECT_EQ(usrdefcovs.naddsigs, 1);
         // Slot 0 holds how many components the sum has. The weights follow by position in the
         // list, not by component number: 5(2.0) is third and 4(-1) is fourth.
         EXPECT_EQ(usrdefcovs.icovadd(0, 1), 4);
         EXPECT_DOUBLE_EQ(usrdefcovs.fcovadd(3, 1), 2.0);
         EXPECT_DOUBLE_EQ(usrdefcovs.fcovadd(4, 1), -1.0);
         // The VRA and COR lines are counted together, apart from the SUM line. Components start
         // at slot 2, so the second one of "1,3" is in slot 3 and the third one of "2 1 3" in slot
         // 4. A comma separates them as a blank does.
         EXPECT_EQ(usrdefcovs.naddgps, 2);
         EXPECT_EQ(usrdefcovs.igpadd(3, 1), 3);
         EXPECT_EQ(usrdefcovs.igpadd(4, 2), 3);
         EXPECT_TRUE(options.fixvariances);
         // "mother all" marks the whole of matrix 2 with -99 in slot 0, where an untouched matrix
         // has 0.
         EXPECT_EQ(fixparameters.fix_ivarno(0, 2), -99);
         EXPECT_TRUE(fixparameters.fixedrand(2));
         // Option words may be typed in small letters and are stored in capitals, as are IGN and
         // TSELECT here, while the name visit keeps its case.
         EXPECT_EQ(rt(model.covzer(1, 1)), "IGN");
         EXPECT_EQ(residualvars.repeat_resids, "TSELECT");
         EXPECT_EQ(rt(residualvars.repeat_time), "visit");
         EXPECT_TRUE(options.repeatedtrue);
         EXPECT_TRUE(options.dat_incore && options.nrm_incore);
         // The effect is found by name and stored as its number, mother being the second random
         // effect. It has to be one without NRM: the error table below has animal refused.
         EXPECT_EQ(geneticgroups.krndggrp, 2);
         EXPECT_DOUBLE_EQ(geneticgroups.ggscale, 100.0);
         EXPECT_TRUE(options.thrmodel);
       }},
  };
}

// (Metafounders in a file of their own: beside the PSEUDOFIX block of
// OtherBlocks they are refused.)
std::vector<Case> metafounder_cases() {
  // The count is written with a decimal point and still has to arrive as the integer 3.
  return {{"Metafounders", std::string(kUni) + "SPECIAL # options\nmetafounders 3.0\nEND\n",
           [] { EXPECT_EQ(pedigreelist.nmfou, 3); }}};
}

TEST(ReadParfile, TableOfValidFiles) {
  std::vector<Case> cases = valid_cases();
  // The temporary vector lives until the loop ends, so its cases can be moved from.
  for (Case& c : metafounder_cases()) cases.push_back(std::move(c));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_par_with(c.par, {}, c.setup);
    // A refused file ends the whole test here, as the check would otherwise look at a half-read
    // state; later cases are then not run.
    ASSERT_FALSE(r.stopped) << r.out;
    c.check();
  }
}

// With a STA line the VAR lines carry no values, and the file supplies them in the order of the
// VAR lines: 1.5 to animal, 0.25 to mother, 3 to the residual.
TEST(ReadParfile, StartingValuesFromFile) {
  std::string par = kUni;
  // Everything from the first VAR line to the end is replaced, so that no values remain in the
  // parameter file itself.
  par.replace(par.find("VAR animal"), std::string::npos,
              "STA start.vals\nVAR animal 1\nVAR mother 1\nVAR residual 1\n");
  ReadResult r = read_par(par, {{"start.vals", "# starting values\n1.5\n0.25\n3\n"}});
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_DOUBLE_EQ(model.cov(1, 1), 1.5);
  EXPECT_DOUBLE_EQ(model.cov(1, 2), 0.25);
  EXPECT_DOUBLE_EQ(model.cov(1, 0), 3.0);

  // The number of values has to match exactly: two are too few for three matrices of order 1, and
  // a fourth line is refused as well.
  r = read_par(par, {{"start.vals", "1.5\n0.25\n"}});
  EXPECT_REFUSAL(r, "ended too early");
  r = read_par(par, {{"start.vals", "1.5\n0.25\n3\n4\n"}});
  EXPECT_REFUSAL(r, "holds more lines");
  // No second file is passed this time, so the STA line names one that is not there.
  r = read_par(par);
  EXPECT_REFUSAL(r, "Can not open starting values file");
}

// Replaces the first occurrence of `from` in the univariate file.
std::string uni_with(const std::string& from, const std::string& to) {
  std::string s = kUni;
  auto p = s.find(from);
  // An absent text is reported by name, so a later change to the base file shows up as such.
  // EXPECT is used because ASSERT can't return from a function that yields a value.
  EXPECT_NE(p, std::string::npos) << from;
  return s.replace(p, from.size(), to);
}

// Each text holds one mistake and the message it has to stop with. Many texts end right after the
// mistake, since the read stops there and what would follow is not needed.
TEST(ReadParfile, ErrorsStopWithTheirMessage) {
  struct Bad {
    std::string par;
    const char* message;
  };
  const std::string tail = "VAR residual 1\n1\n";
  // The text with \0 is built with its length, 8, since a plain literal would end at the null
  // byte. Some pairs differ by one detail: in the HET classes, 5-10 after 1-5 overlaps at 5, while
  // 7-6 runs backwards; in the PC analysis of two traits, order 5 exceeds the traits and rank 3
  // exceeds order 2.
  std::vector<Bad> cases = {
      {"", "Missing essential information in parameter file!!!"},
      {"  # indented note\n", "Invalid descriptor !"},
      {std::string("COM a\0b\n", 8), "Line holds control characters: not a text line"},
      {"SPEC ial\n", "Invalid descriptor !"},
      {"FIX VAR\n", "Invalid descriptor !"},
      {"BOGUS 1\n", "-> a line outside a block begins with one of the keywords COMMENT, DATA, PEDS"},
      {std::string(kUni) + "END\n", "-> an END line ends the block opened before it"},
      {uni_with("ANALYSIS uni", "ANALYSIS XYZ"), "Invalid analysis type specified"},
      {uni_with("ANALYSIS uni", "ANA MUV PC"), "Number of traits missing"},
      {uni_with("ANALYSIS uni", "ANA MUV x"), "Number of traits: not an integer \"X\""},
      {uni_with("ANALYSIS uni", "ANA MUV 43"), "Number of traits must be 1 to 42"},
      {uni_with("ANALYSIS uni\n", "ANALYSIS uni\nANA UNI\n"), "Analysis type given twice !"},
      {uni_with("ANALYSIS uni\nMODEL", "MODEL"), "Specify analysis type before model !"},
      {uni_with("FIX sex", "WHAT sex"), "Invalid code \"WHAT\" in model specification"},
      {uni_with("COV age(2)", "COV age"), "Missing \"(\" in covariable"},
      {uni_with("COV age(2)", "COV age(2"), "Missing \")\" in covariable"},
      {uni_with("RAN mother", "RAN mother nr"), "Covariance option \"nr\" of random effect \"mother\" is too short"},
      {uni_with("RAN mother", "RAN mother XYZ"), "Invalid covariance structure \"XYZ\" of random effect \"mother\""},
      {uni_with("RAN mother", "RAN mother(2)"), "\"(\" in name only allowed with RR analyses"},
      {uni_with("TR bwt -99", "TR bwt -9.5"), "Decimal point in missing value code \"-9.5\" of trait \"bwt\""},
      {uni_with("TR bwt -99", "TR bwt 2 -99"), "a one-trait analysis has trait no. 1"},
      {uni_with("TR bwt -99", "TR bwt 1 -9.5"), "Decimal point in missing value code \"-9.5\" of trait \"bwt\""},
      {uni_with("TR bwt -99", "TR bwt 9x"), "Missing value code: not an integer"},
      {uni_with("FIX sex", "FIX ../sex"), "may not hold"},
      {uni_with("RAN mother", "RAN .mother"), "may not hold"},
      {uni_with("FIX sex", "FIX a_very_long_effect_name_x"), "longer than 20 characters"},
      {uni_with("DATA gryphon.dat", "DATA a_data_file_name_of_31_characters"), "longer than 30 characters"},
      {uni_with("DATA gryphon.dat", "DATA"), "Data file name missing !"},
      {uni_with("PEDS gryphon.ped +INBR", "PED p.ped +INBR\nPED q.ped"), "Pedigree file already given"},
      {uni_with("VAR mother 1\n0.5", "VAR mother 1\n0.5x"), "ERROR: reading starting values for random effect \"mother\""},
      {uni_with("VAR mother 1", "VAR mother 3"), "Order of covariance matrix too large"},
      {uni_with("VAR mother 1", "VAR mother -1"), "Order of covariance matrix \"mother\": \"-1\" is not a whole number of 1 or more"},
      {uni_with("VAR mother 1", "VAR mother"), "Order of covariance matrix \"mother\" missing"},
      {uni_with("VAR mother 1", "VAR dam 1"), "Cannot find name for covariance matrix"},
      {uni_with("VAR mother 1", "VAR animal 1"), "Random effect name used more than once"},
      {uni_with("VAR mother 1\n0.5\n", ""), "Missing covariance matrix"},
      {uni_with("VAR residual 1\n 2.0\n", ""), "No ERROR covariance components given!"},
      {uni_with("PEDS gryphon.ped +INBR\n", ""), "Covariance option \"NRM\" specified for: \"animal\""},
      {uni_with("RAN animal NRM", "RAN animal"), "Pedigree file given but no NRM option"},
      {"DAT d.dat\nanimal\n", "Data file not fully specified"},
      {std::string(kUni) + "ZER\nsex\nEND\n", "\"Zero out\" code or trait no."},
      {std::string(kUni) + "ZER\nsex 1\n", "\"Zero out\" block incomplete !"},
      {std::string(kUni) + "PSE\nanimal x\nEND\n", "Error reading pseudo-fix code"},
      {std::string(kUni) + "SE+\nSUM s 1 (2)\nEND\n", "Error reading component of additional SE sum"},
      {std::string(kUni) + "SE+\nVRA s 1\nEND\n", "VRA line: two component numbers expected"},
      {std::string(kUni) + "SE+\nXYZ s 1\nEND\n", "Invalid add. SE code found !"},
      {std::string(kUni) + "FIXVAR\nMother all\nEND\n", "FIXVAR: \"Mother\" is not the name of a covariance matrix"},
      {std::string(kUni) + "FIXVAR\nmother 1\nEND\n", "can only fix complete non-diagonal covar."},
      {std::string(kUni) + "SPECIAL\nREPEAT\n", "Specials block not complete ?"},
      {std::string(kUni) + "SPECIAL\nCOVZER age(2) IG\nEND\n", "COVZER: invalid option - must be FIT or IGN"},
      {std::string(kUni) + "SPECIAL\nCOVZER Age(2) fit\nEND\n", "COVZER: covariable name not found"},
      {std::string(kUni) + "SPECIAL\nRPTCOV ZERO\nEND\n", "Invalid option for resid. covar.s among repeated"},
      {std::string(kUni) + "SPECIAL\nMETAFOU abc\nEND\n", "METAFOUNDERS - Failed to read"},
      {std::string(kUni) + "SPECIAL\nDENSEROWS herd  # dense\nEND\n", "No match found for name of \"dense\" effect"},
      {std::string(kUni) + "SPECIAL\nINCORE # nothing\nEND\n", "no valid \"in-core\" option(s) given"},
      {std::string(kUni) + "SPECIAL\nINCORE xyz\nEND\n", "\"xyz\" on the SPECIAL line: a word it does not take"},
      {std::string(kUni) + "SPECIAL\nGENGROUPS Animal 5\nEND\n", "Genetic groups specified but no match"},
      {std::string(kUni) + "SPECIAL\nGENGROUPS animal 5\nEND\n",
       "GENGROUPS names \"animal\", an effect with the covariance option NRM"},
      {"SPECIAL\nTHRESH\nEND\n", "SPECIAL THRESH: give the analysis line before it"},
      {"VAR residual 1\n1\n", "Specify model before covariances !"},
      {"ANA MUV 2\nMOD\nFIX herd 1 1\nEND\n", "Duplicate trait no. found"},
      {"ANA MUV 2\nMOD\nFIX herd 0 2\nEND\n", "Invalid trait no. specified"},
      {"ANA MUV 2\nMOD\nFIX herd 1 2 3\nEND\n", "Invalid no. of traits"},
      {"ANA MUV 2\nMOD\nFIX herd 1 +\n", "Reading continuation line failed !"},
      {"ANA MUV 2\nMOD\nTR y\nEND\n", "Trait no. missing ?"},
      {"ANA MUV 2\nMOD\nTR y 3\nEND\n", "Invalid trait no. 3 on the TRAIT line of \"y\""},
      {"ANA MUV 2\nMOD\nTR y \"123\"->1\nEND\n", "Invalid syntax for renumbering of traits"},
      {"ANA MUV 2\nMOD\nTR y \"3\"->4\nEND\n", "trait no. must be 1 to no. of traits"},
      {"ANA MUV 2\nMOD\nNUM 3\nEND\n", "NUM line: two integers expected"},
      {"ANA UNI\nMOD\nRRC age\nEND\n", "Code only valid with RR analysis !"},
      {"ANA RR\nMOD\nRAN animal\nEND\n", "RR analysis - no \"(\" in name"},
      {"ANA RR\nMOD\nRAN animal(x,LEG)\nEND\n", "Failed reading order of RR"},
      {"ANA RR\nMOD\nRRC dim(5-)\nEND\n", "2nd no. in RRC range"},
      {"ANA RR\nMOD\nRRC dim(-5-300)\nEND\n", "1st no. in RRC range"},
      {"ANA RR\nMOD\nRAN a(2,LEG)\nEND\nVAR residual 1\n", "Premature end of line ?"},
      {"ANA RR\nMOD\nRAN a(2,LEG)\nEND\nVAR residual XYZ\n", "Error variance structure option not recognised"},
      {"ANA RR\nMOD\nRAN a(2,LEG)\nEND\nVAR residual HET\n", "No. of classes in step function is missing"},
      {"ANA RR\nMOD\nRAN a(2,LEG)\nEND\nVAR residual HET 2\n1 5 1\n5 10 2\n", "Inconsistent ranges for ME variance"},
      {"ANA RR\nMOD\nRAN a(2,LEG)\nEND\nVAR residual HET 2\n1 5 1\n7 6 2\n", "Invalid range for ME variance step function"},
      {"ANA RR\nMOD\nRAN a(2,LEG)\nEND\nVAR residual HOM\n", "read error ?"},
      {"ANA MUV PC 2\nMOD\nRAN a\nEND\nVAR a 5 2\n", "Order of covariance matrix too large"},
      {"ANA MUV PC 2\nMOD\nRAN a\nEND\nVAR a 2 3\n", "Reduced rank fit too large"},
      {"ANA MUV PC 2\nMOD\nRAN a\nEND\nVAR a 2 1 DIA\n", "incompatible options - need full rank for diagonal matrix"},
      {"ANA MUV 2\nMOD\nRAN a\nEND\nVAR residual 2 DIAG1\n1 1\n", "DIAG1 (one variance) not available for residuals of 2"},
      {"ANA UNI\nMOD\nEND\nVAR residual 1\n+\n", "Reading continuation line failed !"},
  };
  for (const Bad& b : cases) {
    // The cases have no names, so the text itself identifies a failing one.
    SCOPED_TRACE(b.par);
    ReadResult r = read_par(b.par);
    EXPECT_REFUSAL(r, b.message);
  }
}

// Only columns 1-90 of a line are read. Text past them that is not needed
// is ignored (even an item cut there); values that are needed and were cut
// or lost are refused with the cause, not as a bad value.
TEST(ReadParfile, LinesLongerThanNinetyColumns) {
  // 20 characters long, so with one blank between them the fifth value starts at column 85 and is
  // cut after six characters.
  const std::string v19 = "1.234567890123456789";
  // Six values: the fifth cut at column 90, or the sixth wholly past it;
  // a second value that runs past column 90, a word wholly past it. Only a
  // note (an item that begins with #) may run on past column 90.
  std::string six, six17;
  for (int i = 0; i < 6; ++i) six += (i ? " " : "") + v19;
  // At 17 characters the fifth value ends at column 89 and the sixth starts at 91. Its case adds a
  // line "6", which must not be taken as the missing sixth value.
  for (int i = 0; i < 6; ++i) six17 += (i ? " " : "") + v19.substr(0, 17);
  // Longer than 90, so whatever follows it lies past the columns read, wherever the padding
  // starts.
  const std::string pad(95, ' ');
  std::string at90 = "0.5";
  // Filling to 88 characters makes the cut leave "1.", which could pass for a complete number. The
  // one value the matrix needs, 0.5, is intact, and the line is refused all the same.
  at90.resize(88, ' ');
  at90 += "1.25";  // columns 89-92
  const struct {
    std::string par;
    bool refused;
  } cases[] = {
      {"ANA MUV 3\nMOD\nRAN a\nEND\nVAR a 3\n" + six + "\n", true},
      {"ANA MUV 3\nMOD\nRAN a\nEND\nVAR a 3\n" + six17 + "\n6\n", true},
      {uni_with("VAR mother 1\n0.5", "VAR mother 1\n" + at90), true},
      {uni_with("VAR mother 1\n0.5", "VAR mother 1\n" + pad + "0.5"), true},
      {uni_with("VAR mother 1\n0.5", "VAR mother 1\n0.5" + pad + "note"), true},
      {uni_with("VAR mother 1\n0.5", "VAR mother 1\n0.5 # note" + pad + "on the note"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.par);
    ReadResult r = read_par(c.par);
    if (c.refused) {
      EXPECT_REFUSAL(r, "line longer than 90 characters");
      // The message has to name the length as the cause; the general complaint about starting
      // values must not appear as well.
      EXPECT_EQ(r.out.find("reading starting values"), std::string::npos) << r.out;
    } else {
      ASSERT_FALSE(r.stopped) << r.out;
      // The note past column 90 does no harm, and the value before it is read as usual.
      EXPECT_DOUBLE_EQ(model.cov(1, 2), 0.5);
    }
  }
}

// A one-trait TR line: one integer after the name is the missing-value
// code; two are the trait number and the code, as multivariate lines write
// them, under UNI and under MUV 1 alike.
TEST(ReadParfile, OneTraitLineWithTraitNumberAndCode) {
  struct Form {
    const char* analysis;
    const char* trait;
    std::int32_t code;
  };
  // "TR bwt 1" is the doubtful form: its one integer is taken as the missing-value code 1, not as
  // trait 1. A code of 0 is a real code, and a note after the code does not count as an item.
  for (const Form& f : {Form{"ANALYSIS uni", "TR bwt -99", -99}, Form{"ANALYSIS uni", "TR bwt 1 -99", -99},
                        Form{"ANA MUV 1", "TR bwt -99", -99}, Form{"ANA MUV 1", "TR bwt 1 -99", -99},
                        Form{"ANA MUV 1", "TR bwt 1 0", 0}, Form{"ANA MUV 1", "TR bwt -99 # note", -99},
                        Form{"ANA MUV 1", "TR bwt 1", 1}}) {
    SCOPED_TRACE(std::string(f.analysis) + " / " + f.trait);
    std::string par = uni_with("TR bwt -99", f.trait);
    // 12 is the length of "ANALYSIS uni", so that text alone is replaced and the line end stays.
    par.replace(par.find("ANALYSIS uni"), 12, f.analysis);
    ReadResult r = read_par(par);
    ASSERT_FALSE(r.stopped) << r.out;
    EXPECT_EQ(numbers.nq, 1);
    EXPECT_EQ(rt(model.trait(1)), "bwt");
    EXPECT_EQ(datafile.missvalue(1), f.code);
    // Compares both sides, so the warning has to appear for code 1 and has to be absent for the
    // other codes.
    EXPECT_EQ(r.out.find("Missing value code is equal to trait no.") != std::string::npos, f.code == 1);
  }
}

// Draws the line between the two outcomes: a known option that does not suit the analysis, or a
// doubtful code, gives a warning and the read goes on, while an unknown word stops it.
TEST(ReadParfile, WarningsDoNotStop) {
  ReadResult r = read_par(std::string(kUni) + "SPECIAL\nMECOVS0\nEND\n");
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_NE(r.out.find("option only valid for MRR - ignored"), std::string::npos);
  r = read_par(uni_with("TR bwt -99", "TR bwt 1"));
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_NE(r.out.find("Missing value code is equal to trait no."), std::string::npos);
  // A word that is no option is refused, not passed over with a warning.
  r = read_par(std::string(kUni) + "SPECIAL\nNOSUCH 1\nEND\n");
  EXPECT_REFUSAL(r, "SPECIAL: unknown option \"NOSUCH\"");
  r = read_par(uni_with("DATA gryphon.dat", "DATA gryphon.dat XYZ"));
  EXPECT_REFUSAL(r, "\"XYZ\" on the DATA line: a word it does not take");
}

TEST(ReadParfile, SkippedChecksAndVerboseCount) {
  // A file with nothing but a comment passes once quapponly is set; without it, an empty file is
  // refused for missing information.
  ReadResult r = read_par_with("# nothing\n", {}, [] { options.quapponly = true; });
  EXPECT_FALSE(r.stopped) << r.out;
  r = read_par_with(kUni, {}, [] { options.verbose = true; });
  ASSERT_FALSE(r.stopped) << r.out;
  // The base file has 26 lines, and the comment line is not counted, which leaves 25.
  EXPECT_NE(r.out.find("End of parameter file reached :  25 lines read"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("**MODEL**"), std::string::npos);
}

// Calls read_parfile directly, since the helper read_par starts from the text of a file and here
// there must be none.
TEST(ReadParfile, MissingParameterFile) {
  TempDir dir;
  // Declared after the folder and so destroyed before it.
  InFolder in(dir.path());
  filenames.parfile = "nosuch.par";
  const Outcome r = capture([] { read_parfile(); });
  EXPECT_REFUSAL(r, "Can not open parameter file !");
  // The second part of the message carries the system's own reason for the failed open.
  EXPECT_NE(r.out.find("... tried to open \"nosuch.par\" but failed: No such file or directory"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace tarsil::testing
