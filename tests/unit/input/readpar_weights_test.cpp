// SPECIAL lines of weighted analyses, the Gibbs sampler, social effects and
// Gaussian kernels: the state each line leaves, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parfile_fixture.h"
#include "state/geninverse.h"
#include "state/ggibbs.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil::testing {
namespace {

// Builds small parameter files with one SPECIAL block, has the reader parse them, and checks the
// global state it leaves or the text with which it stops. Three model headers (kUni, kBivariate
// and mrr) supply the data, model and covariance sections. read_special wraps the lines under test
// between SPECIAL and END and resets the state blocks, so the assertions after a read look at that
// read alone. Most tests walk a table of cases, with SCOPED_TRACE naming the lines that failed.
// Names are held blank-padded in the state, so rt strips the padding before a comparison.
std::string rt(const std::string& s) {
  auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// A macro rather than a function, so that a failure is reported at the line of the test using it.
// The whole reader output is added to the message, because the missing text alone would not show
// what was written instead.
#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "expected: " << (part) << "\noutput:\n" << (text)

// The blocks these lines fill start as the run options leave them.
void fresh_blocks() {
  // Whole-block assignment also drops what an earlier case left behind, such as allocated arrays
  // or a second weight name. Without it a case could pass on the state of the one before.
  weightedanal = WeightedanalBlock{};
  socialeffects = SocialeffectsBlock{};
  geninverse = GeninverseBlock{};
  ggibbs = GgibbsBlock{};
  // These lengths are what a GIBBS line leaves alone when it doesn't set them, so the expected
  // values in ChainLengths depend on them: "GIBBS BURN 1000" must still end with 12500 samples.
  // ndump is not set here, and those cases expect 20 for it.
  ggibbs.nrgibbs = 12500;
  ggibbs.nburn = 2500;
  ggibbs.nthin = 50;
  ggibbs.ninter = 250;
  // The bandwidth of 1e-9 in TinyBandwidthWarnsAndIsKept is positive but lies below this value.
  // Raising or lowering it can change which bandwidths count as tiny.
  numbers.zero = 1e-8;
}

// Both head and special must end in a newline, because SPECIAL and END are appended directly to
// them. The default setup does nothing; a test passes its own to set run options such as
// loglikeonly.
ReadResult read_special(const std::string& head, const std::string& special,
                        const std::function<void()>& setup = [] {}) {
  return read_par_with(head + "SPECIAL\n" + special + "END\n", {}, [&] {
    // The reset comes before setup; the other way round it would wipe whatever setup had put into
    // these blocks.
    fresh_blocks();
    setup();
  });
}

// A univariate animal model: covariance matrices 1 animal (NRM), 2 mother.
const std::string kUni = R"(DATA gryphon.dat
animal
mother
byear 40
sex
bwt
wt
END
PEDS gryphon.ped
ANALYSIS uni
MODEL
FIX sex
RAN animal NRM
RAN mother
TR bwt -99
END
VAR animal 1
 1.0
VAR mother 1
0.5
VAR residual 1
 2.0
)";

// A bivariate model; animal and maternal share one covariance matrix.
const std::string kBivariate = R"(DAT d.dat
TR1 animal
TR1 herd
TR1 y1
TR2 animal
TR2 herd
TR2 y2
END
PED p.ped
ANA MUV 2
MOD
FIX herd
RAN animal NRM
RAN maternal NRM
TR y1 1
TR y2 2
END
VAR animal+maternal 4
1 0 0 0 1 0 0 1 0 1
VAR residual 2
1 0.2 1
)";

// A bivariate random regression: the pen is an extra effect of trait 1 and
// a fixed effect of trait 2; matrices 1 ani, 2 soc, 3 pe.
std::string mrr(const std::string& soc_traits = "", const std::string& vars = "VAR ani 4\n1 0 0 0 1 0 0 1 0 1\nVAR soc 4\n1 0 0 0 1 0 0 1 0 1\n") {
  // Each matrix is given as its upper triangle. Two LEG coefficients for two traits make ani and
  // soc of size 4, hence 4*5/2 = 10 values; pe has one coefficient for each trait, so size 2 and 3
  // values. soc_traits lands at the end of the RAN soc line, so "1" there gives "RAN soc(2,LEG)
  // NRM 1". vars replaces the ani and soc matrices, which lets a test give one joint matrix
  // instead.
  return R"(DAT d.dat
TR1 id
TR1 herd
TR1 pen
TR1 t
TR1 y
TR2 id
TR2 herd
TR2 pen
TR2 t
TR2 y
END
PED p.ped
ANA MRR 2
MOD
FIX herd
EXT pen 1
FIX pen 2
RAN ani(2,LEG) NRM
RAN soc(2,LEG) NRM )" +
         soc_traits + R"(
RAN pe(1,LEG) IDE
RRC t
TR a 1
TR b 2
END
VAR residual IND 1 classes.txt
1 0 1
)" + vars + "VAR pe 2\n1 0 1\n";
}

// ---- WEIGHT ---------------------------------------------------------------

struct WeightCase {
  const char* lines;
  const char* type;
  // The two flags are opposites in the cases below: weights applied before the analysis set
  // prescale only, while the other modes set weighted only.
  bool prescale, weighted;
  const char* name;
  const char* shown;  // a line the reader writes
  // Further checks for modes that carry more names than the weight column. They read the global
  // block, so they have to run after the read.
  std::function<void()> more = [] {};
};

// Covers each mode with the spellings it accepts. Keywords match in either case and may be
// shortened or lengthened ("DESI", "mace_weights"), whereas names keep the case in which they were
// typed: "Wt" stays "Wt". Quotes and a trailing comma are not part of a name, so 'mother', is
// stored as mother.
TEST(WeightLine, ModesAndNames) {
  const std::vector<WeightCase> cases = {
      {"WEIGHT wt\n", "presca", true, false, "wt", " weights applied prior to analysis"},
      {"WEIGHTS wt # the weights\n", "presca", true, false, "wt", " read weights from data column:  wt"},
      {"weight Wt design\n", "design", false, true, "Wt", " read weights from data column:  Wt"},
      {"WEIGHT wt Design\n", "design", false, true, "wt", ""},
      {"WEIGHT wt DESI # design weights\n", "design", false, true, "wt", ""},
      {"WEIGHT wt residual\n", "covres", false, true, "wt", ""},
      {"WEIGHT w2345678901234567890 mace_weights mother\n", "macewt", false, true, "w2345678901234567890",
       " ... variance due to mother",
       [] { EXPECT_EQ(rt(weightedanal.macevar), "mother"); }},
      {"WEIGHT wt MACE 'mother',\n", "macewt", false, true, "wt", " MACE style weights for each iterate",
       [] { EXPECT_EQ(rt(weightedanal.macevar), "mother"); }},
      {"WEIGHT Fs SD-M Sire fd dam\n", "sirdam", false, true, "Fs", " read inbreed(dam) from data column:  fd",
       [] {
         // The three words after SD-M are taken by position: the sire effect, the data column with
         // the inbreeding of the dam, then the dam effect. The column therefore stands between the
         // two effect names.
         EXPECT_EQ(rt(weightedanal.sirevar), "Sire");
         EXPECT_EQ(rt(weightedanal.weightname2), "fd");
         EXPECT_EQ(rt(weightedanal.damvar), "dam");
       }},
  };
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(c.lines);
    ReadResult r = read_special(kUni, c.lines);
    // ASSERT leaves the whole test, not just this turn of the loop, so a case that stops hides the
    // results of those after it. The output is printed because it holds the reader's reason for
    // stopping.
    ASSERT_FALSE(r.stopped) << r.out;
    EXPECT_EQ(weightedanal.weigh_type, c.type);
    EXPECT_TRUE(weightedanal.useweights);
    EXPECT_EQ(weightedanal.prescale, c.prescale);
    EXPECT_EQ(options.weighted, c.weighted);
    // Compares the padded form on purpose: "wt" must be followed by 18 blanks. The 20-character
    // name in the table fills the field exactly and gets none, while Refusals shows that one
    // character more is refused. The subtraction is unsigned, so a name in this table must not
    // exceed 20 characters.
    EXPECT_EQ(weightedanal.weightname, std::string(c.name) + std::string(20 - std::string(c.name).size(), ' '));
    EXPECT_HAS(r.out, c.shown);
    c.more();
  }
}

// Each case lists fragments that must be found in the output of one refused read. A fragment can
// be a progress line written before the stop, as with " ... variance due to sires sire", which
// shows how far the line was read before the next name was missed.
TEST(WeightLine, Refusals) {
  struct Bad {
    std::string head, lines;
    std::vector<const char*> shown;
    std::function<void()> more = [] {};
  };
  const std::vector<Bad> cases = {
      {kUni, "WEIGHT wt desk\n", {" invalid option for mode of weighing"}},
      {kUni, "WEIGHT wt MACE\n", {" MACE style weights for each iterate", " MACE style weights: associated RE missing ?"}},
      {kUni, "WEIGHT wt MACE ,mother\n", {" MACE style weights: associated RE missing ?"}},
      {kUni, "WEIGHT fs SD-M\n", {" Error reading name for RE due to sires"}},
      {kUni, "WEIGHT fs SD-M sire\n", {" ... variance due to sires sire", " Error reading name for inbreeding(dam)"}},
      {kUni, "WEIGHT fs SD-M sire fd\n", {" Error reading name for RE due to dams"}},
      // The sire and dam model is set up in full before the multivariate stop.
      {kBivariate, "WEIGHT fs SD-M sire fd dam\n", {" Sire+dam model; univariate analysis only", "work in progress"},
       [] {
         // Pins that the block is already filled when the multivariate check stops the run. Moving
         // that check ahead of the reading of the names would fail here even though the message
         // stayed the same.
         EXPECT_EQ(weightedanal.weigh_type, "sirdam");
         EXPECT_EQ(rt(weightedanal.damvar), "dam");
       }},
      {kUni, "WEIGHT w23456789012345678901 design\n", {"Name of weight column longer than 20 characters"}},
      {kUni, "WEIGHT wt MACE m23456789012345678901\n", {"longer than 20 characters"}},
      // A second WEIGHT line would replace the first: the WEIGHT line's own
      // rule refuses it, with what to give.
      {kUni, "WEIGHT w1\nWEIGHT w2 design\n", {"SPECIAL option WEIGHT given twice (first on line", "give one WEIGHT line"}},
      // Every word used or refused, with what the line takes.
      {kUni, "WEIGHTS wt des\n", {"\"des\" on the WEIGHT line: a word it does not take", "at most one mode: DESIGN, RESIDUAL"}},
      {kUni, "WEIGHT wt DESI extra words\n", {"\"extra\" on the WEIGHT line: a word it does not take", "(line 24 of"}},
      {kUni, "WEIGHT wt MACE mother wt2\n", {"\"wt2\" on the WEIGHT line: a word it does not take"}},
      // What a word holds after the name is no part of the name.
      {kUni, "WEIGHT wt MACE 'mother',x\n", {"\"x\" on the WEIGHT line: a word it does not take"}},
      {kUni, "WEIGHT wt MACE 'mother'x\n", {"\"x\" on the WEIGHT line: a word it does not take"}},
      {kUni, "WEIGHT Fs SD-M Sire,d fd dam\n", {"\"d\" on the WEIGHT line: a word it does not take"}},
      {kUni, "WEIGHT Fs SD-M Sire fd dam x\n", {"\"x\" on the WEIGHT line: a word it does not take"}},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.lines);
    ReadResult r = read_special(b.head, b.lines);
    for (const char* s : b.shown) EXPECT_REFUSAL(r, s);
    b.more();
  }
}

// ---- GIBBS ----------------------------------------------------------------

TEST(GibbsLine, ChainLengths) {
  struct Gibbs {
    const char* lines;
    std::int32_t samples, burn, thin, dump;
  };
  // Bare numbers are taken in the order samples, burn-in, thinning and dump interval, and the
  // fourth may be left out. A keyword sets one length and leaves the rest, so "GIBBS BURN 1000"
  // followed by "GIBBS THIN 20" gives 12500, 1000, 20 and 20. A line with GIBBS alone changes
  // nothing but still reports the settings.
  const std::vector<Gibbs> cases = {
      {"GIBBS 20000 5000 10 100\n", 20000, 5000, 10, 100},
      {"GIBBS 20000,5000,10\n", 20000, 5000, 10, 20},
      {"GIBBS 20000 5000 10 # short\n", 20000, 5000, 10, 20},
      {"gibbs samp 30000\n", 30000, 2500, 50, 20},
      {"GIBBS SAMPLES 30000,\n", 30000, 2500, 50, 20},
      {"GIBBS BURN 1000\nGIBBS THIN 20\n", 12500, 1000, 20, 20},
      {"GIBBS Thinning 7\nGIBBS dump 9\n", 12500, 2500, 7, 9},
      {"GIBBS\n", 12500, 2500, 50, 20},
  };
  for (const Gibbs& g : cases) {
    SCOPED_TRACE(g.lines);
    ReadResult r = read_special(kUni, g.lines);
    ASSERT_FALSE(r.stopped) << r.out;
    EXPECT_EQ(ggibbs.nrgibbs, g.samples);
    EXPECT_EQ(ggibbs.nburn, g.burn);
    EXPECT_EQ(ggibbs.nthin, g.thin);
    EXPECT_EQ(ggibbs.ndump, g.dump);
    EXPECT_HAS(r.out, " Parameters set for Gibbs Sampler\n");
    // The spacing is part of the check: labels are padded so that the equals signs line up. The
    // newline at the end keeps a longer number from matching, such as 200 where 20 is expected.
    EXPECT_HAS(r.out, " No. of samples         =  " + std::to_string(g.samples) + "\n");
    EXPECT_HAS(r.out, " \"Burn-in\"              =  " + std::to_string(g.burn) + "\n");
    EXPECT_HAS(r.out, " \"Thinning\" interval    =  " + std::to_string(g.thin) + "\n");
    EXPECT_HAS(r.out, " Interval to dump chain =  " + std::to_string(g.dump) + "\n");
  }
}

TEST(GibbsLine, UnreadableNumbersStop) {
  // Bare numbers need at least three values, so two are too few. A keyword needs its number, and
  // that number must be whole: 2.5 is refused rather than cut to 2.
  for (const char* line : {"GIBBS 20000 5000\n", "GIBBS 20000 5000 ten\n", "GIBBS burn\n", "GIBBS THIN 2.5\n"}) {
    SCOPED_TRACE(line);
    ReadResult r = read_special(kUni, line);
    EXPECT_REFUSAL(r, " Failed to read parameters for Gibbs Sampler");
    // The summary must not appear after a failed read, since it would show lengths that were never
    // completely given.
    EXPECT_EQ(r.out.find("Parameters set for Gibbs Sampler"), std::string::npos);
  }
}

// A word past the chain lengths, or one that is none of them, is refused
// with the line and what it takes; a second line of one length too.
TEST(GibbsLine, WordsBeyondTheSettingAreRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"GIBBS 20000 5000 10 x\n", "\"x\" on the GIBBS line: a word it does not take"},
      {"GIBBS 20000 5000 10 100 7\n", "\"7\" on the GIBBS line: a word it does not take"},
      {"GIBBS SAMPLES 30000, 7\n", "\"7\" on the GIBBS line: a word it does not take"},
      {"GIBBS BURN 1000 THIN 20\n", "\"THIN\" on the GIBBS line: a word it does not take"},
      {"GIBBS chain 5\n", "\"CHAIn\" on the GIBBS line: a word it does not take"},
      {"GIBBS xy 5\n", "\"xy\" on the GIBBS line: a word it does not take"},
      {"GIBBS BURN 10\nGIBBS burnin 20\n", "GIBBS BURN given twice (first on line 24)"},
      {"GIBBS 100 10 5\nGIBBS THIN 20\n", "GIBBS THIN given twice (first on line 24)"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    ReadResult r = read_special(kUni, line);
    EXPECT_REFUSAL(r, message);
    // The two kinds of refusal carry different advice, so the second fragment is chosen by whether
    // the expected message speaks of a repeat.
    EXPECT_HAS(r.out, std::string(message).find("given twice") == std::string::npos
                          ? "one of SAMP, BURN, THIN or DUMP and its number"
                          : "give each length of the chain once");
  }
}

// ---- SOCIAL ---------------------------------------------------------------

TEST(SocialLine, EffectGroupAndDilution) {
  struct Social {
    const char* lines;
    // False only where the line has no dilution factor; the factor is then 0 and the mode four
    // blanks. A factor without a mode word gives NTWO.
    bool dilset;
    double dilution;
    const char* dilmode;
  };
  // Commas and blanks both separate words, also between the group size and the factor: "12,0.5" is
  // a size of 12 and a factor of 0.5.
  const std::vector<Social> cases = {
      {"SOCIAL soc pen 12\n", false, 0.0, "    "},
      {"SOCIAL soc pen 12 0.5\n", true, 0.5, "NTWO"},
      {"SOCIAL soc pen 12 0.5 nbar\n", true, 0.5, "NBAR"},
      {"SOCIAL soc pen 12 1,ntwo\n", true, 1.0, "NTWO"},
      {"SOCIAL soc pen 12 1,nbar # the mean size\n", true, 1.0, "NBAR"},
      {"SOCIAL soc pen 12,0.5\n", true, 0.5, "NTWO"},
  };
  for (const Social& c : cases) {
    SCOPED_TRACE(c.lines);
    ReadResult r = read_special(mrr(), c.lines);
    ASSERT_FALSE(r.stopped) << r.out;
    EXPECT_TRUE(options.socialint);
    EXPECT_EQ(rt(socialeffects.social_effect), "soc");
    EXPECT_EQ(rt(socialeffects.social_group), "pen");
    EXPECT_EQ(socialeffects.mxsgsize, 12);
    EXPECT_EQ(socialeffects.i2soc, 17);
    EXPECT_EQ(socialeffects.dilset, c.dilset);
    EXPECT_DOUBLE_EQ(socialeffects.dilution, c.dilution);
    EXPECT_EQ(socialeffects.dilmode, c.dilmode);
    // The number of the covariance matrix that holds the social effect: soc has the second of ani,
    // soc and pe. SharedMatrixFoundBySocialName gets 1 here, because there ani and soc share the
    // first matrix.
    EXPECT_EQ(socialeffects.kksocial, 2);
    ASSERT_TRUE(socialeffects.ksocial.allocated() && socialeffects.lsocial.allocated());
    // ksocial and lsocial have an entry for each trait, since the group may enter the model
    // differently by trait. In lsocial a negative number points into the extra effects and a
    // positive one into the fixed effects. pen is the first EXT effect for trait 1, giving -1, and
    // for trait 2 the second FIX effect after herd, giving 2.
    EXPECT_EQ(socialeffects.ksocial(1), 2);
    EXPECT_EQ(socialeffects.ksocial(2), 2);
    EXPECT_EQ(socialeffects.lsocial(1), -1);  // the extra effect of trait 1
    EXPECT_EQ(socialeffects.lsocial(2), 2);   // the fixed effect of trait 2
    // The table of factors exists only for NUSR, so code that uses it has to look at the mode or
    // at the allocation first.
    EXPECT_FALSE(socialeffects.dilfactor.allocated());
    EXPECT_EQ(r.out.find("not* a genetic effect"), std::string::npos);
  }
}

// NUSR 3 makes the reader take three more lines as pairs of group size and factor. The comment
// line between them is not counted, a comma may separate the pair, and 5.0 passes as a whole
// number.
TEST(SocialLine, TableOfDilutionFactors) {
  ReadResult r = read_special(mrr(), "SOCIAL soc pen 12 0.5 NUSR 3\n2 1.0\n# a comment\n3, 0.7\n5.0 0.25 # a whole size\n");
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(socialeffects.dilmode, "NUSR");
  // The 0.5 on the SOCIAL line is not kept: with a table, dilution is set to -99.
  EXPECT_DOUBLE_EQ(socialeffects.dilution, -99.0);
  EXPECT_EQ(socialeffects.ndilusr, 3);
  ASSERT_TRUE(socialeffects.dilfactor.allocated());
  // Row 1 holds the group size and row 2 its factor, with one column for each line in the order
  // given. The second line, "3, 0.7", therefore fills column 2.
  EXPECT_DOUBLE_EQ(socialeffects.dilfactor(1, 2), 3.0);
  EXPECT_DOUBLE_EQ(socialeffects.dilfactor(2, 2), 0.7);
  EXPECT_DOUBLE_EQ(socialeffects.dilfactor(1, 3), 5.0);
  EXPECT_DOUBLE_EQ(socialeffects.dilfactor(2, 3), 0.25);
  EXPECT_HAS(r.out, " \"Special\" dilution factors found:\n");
  EXPECT_HAS(r.out, "   1 group size =     2 dilution =  1.00000    \n");
  EXPECT_HAS(r.out, "   3 group size =     5 dilution = 0.250000    \n");
  EXPECT_EQ(socialeffects.kksocial, 2);  // the names are resolved after the table
}

// (The joint matrix of a direct and a social effect of an MRR analysis is
// taken by --like1 here, by AI-REML and EM rounds asked for and by the
// iterative solver, a simulation and sampling; the validation of
// penalised points refuses it once the parameter file is read.)
TEST(SocialLine, SharedMatrixFoundBySocialName) {
  // Two effects with two coefficients for two traits give size 2*2*2 = 8, and the upper triangle
  // of that has 8*9/2 = 36 values. Any change to the size needs a new list of values.
  const std::string joint = "VAR ani+soc 8\n" + std::string("1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 1 0 0 0 0 0 1 0 0 0 0 1 0 0 0 1 0 0 1 0 1\n");
  const auto at_a_point = [] { options.loglikeonly = true; };
  ReadResult r = read_special(mrr("", joint), "SOCIAL soc pen 12\n", at_a_point);
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_TRUE(options.sigam);
  EXPECT_EQ(socialeffects.kksocial, 1);
  // The social effect must be given by its own name. The joined name of the shared matrix is
  // refused here, unlike on a KERNEL line, which accepts it.
  r = read_special(mrr("", joint), "SOCIAL ani+soc pen 12\n", at_a_point);
  EXPECT_REFUSAL(r, " No match found among RE for \"social\" effect");
  r = read_special(mrr("", joint), "SOCIAL soc pen 12\n", [] { options.estimate = options.aireml = true; });
  EXPECT_FALSE(r.stopped) << r.out;  // AI-REML takes it
  r = read_special(mrr("", joint), "SOCIAL soc pen 12\n",
                   [] { options.estimate = options.emalgorithm = options.pxai_set = true; });
  EXPECT_FALSE(r.stopped) << r.out;  // and so do EM rounds
  r = read_special(mrr("", joint), "SOCIAL soc pen 12\n", [] {
    options.solvitonly = true;
    options.estimate = false;
  });
  EXPECT_FALSE(r.stopped) << r.out;  // the iterative solver takes it
  r = read_special(mrr("", joint), "SOCIAL soc pen 12\n", [] { options.estimate = options.simulonly = true; });
  EXPECT_FALSE(r.stopped) << r.out;  // the simulation draws from its factor
  r = read_special(mrr("", joint), "SOCIAL soc pen 12\n", [] {
    options.aisample_only = true;
    options.estimate = false;
  });
  EXPECT_FALSE(r.stopped) << r.out;  // sampling takes its estimation's sampling covariances
  r = read_special(mrr("", joint), "SOCIAL soc pen 12\n", [] { options.estimate = options.validateonly = true; });
  EXPECT_REFUSAL(r, "\"tarsil.par\": a direct and social joint matrix in MRR is not taken by this run");
}

// An effect without relationships is allowed as the social effect; the reader warns and goes on.
// pe has the third matrix, and herd is the first fixed effect for both traits, so lsocial is 1
// twice.
TEST(SocialLine, WarningForAnEffectWithoutRelationships) {
  ReadResult r = read_special(mrr(), "SOCIAL pe herd 4\n");
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_HAS(r.out, " Social effect *not* a genetic effect?");
  EXPECT_HAS(r.out, " Covariance option given is \"IDE\"!");
  EXPECT_EQ(socialeffects.kksocial, 3);
  EXPECT_EQ(socialeffects.ksocial(1), 3);
  EXPECT_EQ(socialeffects.lsocial(1), 1);
  EXPECT_EQ(socialeffects.lsocial(2), 1);
}

TEST(SocialLine, Refusals) {
  struct Bad {
    std::string head, lines;
    std::vector<std::string> shown;
    std::function<void()> setup = [] {};
  };
  const std::vector<Bad> cases = {
      {kUni, "SOCIAL animal sex 4\n", {" SOCIAL models only available for RR analyses"}},
      {kBivariate, "SOCIAL animal herd 4\n", {" SOCIAL models only available for RR analyses"}},
      {mrr(), "SOCIAL\n", {"ERROR reading parameter file : Name for \"social\" effect !"}},
      {mrr(), "SOCIAL soc\n", {"Name for \"social\" group !"}},
      {mrr(), "SOCIAL soc pen\n", {"Max. size of \"social\" group !"}},
      {mrr(), "SOCIAL soc pen 1.5\n", {"Max. size of \"social\" group !"}},
      {mrr(), "SOCIAL soc pen 0\n", {"Max. size of \"social\" group !"}},
      {mrr(), "SOCIAL soc pen 12 NBAR\n", {"Social \"dilution\" factor!"}},
      {mrr(), "SOCIAL soc pen 12 0.5 XBAR\n", {"Invalid code for dilution target"}},
      // Every word used or refused.
      {mrr(), "SOCIAL soc pen 12 0.5 nb\n", {"Invalid code for dilution target", "give NTWO, NBAR or NUSR"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NTWO XYZ\n", {"\"XYZ\" on the SPECIAL line: a word it does not take", "a dilution factor and NTWO"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NBAR 3\n", {"\"3\" on the SPECIAL line: a word it does not take"}},
      {mrr(), "SOCIAL soc pen 12,x\n", {"Social \"dilution\" factor!"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 2\n2 1.0\n3 0.7 further\n",
       {"\"further\" on the SPECIAL line: a word it does not take", "a group size and its factor"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR\n",
       {" Trying to read no. of special dilution factors to be read", " Read error or invalid code"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 1\n", {" Trying to read no. of special dilution factors to be read"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR x\n", {" Trying to read no. of special dilution factors to be read"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 3\n2 1.0\n3 0.7\n",
       {" Error reading special dilution factors - factor no. 3", " END"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 2\n2 1.0\n3\n", {" Error reading special dilution factors - factor no. 2", " 3"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 2\n2 1.0\n3e10 0.5\n", {" Error reading special dilution factors - factor no. 2"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 2000000000\n2 1.0\n", {" Error reading special dilution factors - factor no. 2"}},
      // A group size is a whole number of members, 1 or more: a size with a
      // fraction was the factor of the size it rounds to.
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 2\n2 1.0\n4.6 0.25\n",
       {"Special dilution factor no.2: the group size: \"4.6\" is not a whole number",
        "give the group size of each factor as a whole number, the number of members of a group (1 or more),",
        "Current line : \"4.6 0.25\" (line 37 of \"tarsil.par\")"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 2\n2.5, 1.0\n3 0.7\n",
       {"Special dilution factor no.1: the group size: \"2.5\" is not a whole number"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 2\n2 1.0\n0 0.7\n", {"Special dilution factor no.2: the group size 0 is below 1"}},
      {mrr(), "SOCIAL soc pen 12 0.5 NUSR 2\n-3 0.5\n2 1.0\n", {"Special dilution factor no.1: the group size -3 is below 1"}},
      {mrr(), "SOCIAL Soc pen 12\n",
       {" No match found among RE for \"social\" effect", "   Name given: \"Soc\"", "   RE in model:  \"ani\"",
        "   RE in model:  \"pe\""}},
      {mrr(), "SOCIAL soc Pen 12\n",
       {" No match found among FIX/EXT effects for \"social\" group", "   Name given: \"Pen\"",
        "   FIX in model:       1  \"herd\"", "   EXT in model:       1  \"pen\""}},
      {mrr("1"), "SOCIAL soc pen 12\n", {" No match for social effect \"soc\""}},
      {mrr(), "SOCIAL soc pen 12\nSOCIAL soc pen 12\n", {"SPECIAL option SOCIAL given twice (first on line"}},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.lines);
    ReadResult r = read_special(b.head, b.lines, b.setup);
    for (const std::string& s : b.shown) EXPECT_REFUSAL(r, s);
  }
}

TEST(SocialLine, NotForReducedRankAnalyses) {
  std::string head = mrr();
  // Each count must equal the length of the text searched for, so that only that text is replaced.
  // If the header of mrr is reworded and the text is no longer found, replace throws
  // std::out_of_range instead of letting the test run on an unchanged model.
  head.replace(head.find("ANA MRR 2"), 9, "ANA MRRPC 2");
  // The second number is added to each VAR line of the random effects together with the MRRPC
  // analysis. It equals the size here, so the value lists of mrr still fit.
  head.replace(head.find("VAR ani 4"), 9, "VAR ani 4 4");
  head.replace(head.find("VAR soc 4"), 9, "VAR soc 4 4");
  head.replace(head.find("VAR pe 2"), 8, "VAR pe 2 2");
  ReadResult r = read_special(head, "SOCIAL soc pen 12\n");
  EXPECT_REFUSAL(r, " SOCIAL models not available for PC analyses");
}

// ---- KERNEL ---------------------------------------------------------------

TEST(KernelLine, BandwidthsPerEffect) {
  // The lines name mother before animal, which shows that bandwidths are stored by the number of
  // the matrix and not in the order read: animal gets entry 1 and mother entry 2.
  ReadResult r = read_special(kUni, "KERNEL mother 3,\nkernels animal 1e-1 # more\n");
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_TRUE(geninverse.ggkernel);
  // Not a count of KERNEL lines. The single line for mother below also leaves 2, the number of its
  // matrix, and naming animal after mother here doesn't lower it.
  EXPECT_EQ(geninverse.krndgk, 2);
  EXPECT_TRUE(geninverse.gkernel(1) && geninverse.gkernel(2));
  EXPECT_DOUBLE_EQ(geninverse.gkband(1), 0.1);
  EXPECT_DOUBLE_EQ(geninverse.gkband(2), 3.0);

  r = read_special(kUni, "KERNEL mother 2.5\n");
  ASSERT_FALSE(r.stopped) << r.out;
  // An effect without a KERNEL line still has an entry, marked by false and a bandwidth of -1.
  // Only positive bandwidths are accepted, so -1 can't be mistaken for a given one.
  EXPECT_FALSE(geninverse.gkernel(1));
  EXPECT_DOUBLE_EQ(geninverse.gkband(1), -1.0);
  EXPECT_EQ(geninverse.krndgk, 2);

  // A second bandwidth for one effect would replace the first.
  r = read_special(kUni, "KERNEL mother 2.5\nKERNEL mother 3,\n");
  EXPECT_REFUSAL(r, "SPECIAL option KERNEL MOTHER given twice (first on line");

  // Nothing after the bandwidth but a comma or a note.
  for (const char* line : {"KERNEL animal 1e-1 more\n", "KERNEL animal 2,more\n"}) {
    r = read_special(kUni, line);
    EXPECT_REFUSAL(r, "\"more\" on the SPECIAL line: a word it does not take");
    EXPECT_REFUSAL(r, "a KERNEL line takes the random effect and its bandwidth");
  }
}

// A bandwidth that is positive but tiny is reported and kept as given, with the kernel switched
// on. Zero and negative values get the same wording in Refusals, but there the run stops.
TEST(KernelLine, TinyBandwidthWarnsAndIsKept) {
  ReadResult r = read_special(kUni, "KERNEL animal 1e-9\n");
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_HAS(r.out, " Invalid bandwidth parameter found 1e-09");
  EXPECT_HAS(r.out, " KERNEL animal 1e-9");
  EXPECT_DOUBLE_EQ(geninverse.gkband(1), 1e-9);
  EXPECT_TRUE(geninverse.gkernel(1));
}

// animal and maternal share one matrix, stored under the joined name. The joined name and its last
// part both find it; the first part alone does not, and the refusal lists the name to use.
TEST(KernelLine, SharedMatrixFoundByEitherName) {
  for (const char* name : {"animal+maternal", "maternal"}) {
    ReadResult r = read_special(kBivariate, "KERNEL " + std::string(name) + " 2\n");
    ASSERT_FALSE(r.stopped) << r.out;
    EXPECT_EQ(geninverse.krndgk, 1);
    EXPECT_DOUBLE_EQ(geninverse.gkband(1), 2.0);
  }
  ReadResult r = read_special(kBivariate, "KERNEL animal 2\n");
  EXPECT_REFUSAL(r, "   RE in model:  \"animal+maternal\"");
}

// Puts the SPECIAL block ahead of VAR mother, so the KERNEL line is read when only the matrix of
// animal is known. The arrays must still cover both matrices at the end, or a loop up to
// numbers.krand would run past them.
TEST(KernelLine, EffectsWhoseMatricesFollowHaveAnEntry) {
  std::string par = kUni;
  const std::size_t at = par.find("VAR mother");
  // Calls read_par_with directly because read_special can only place the block after the whole
  // header.
  ReadResult r = read_par_with(par.substr(0, at) + "SPECIAL\nKERNEL animal 2\nEND\n" + par.substr(at), {}, fresh_blocks);
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(numbers.krand, 2);
  ASSERT_GE(geninverse.gkernel.ubound(), numbers.krand);
  EXPECT_FALSE(geninverse.gkernel(2));
  EXPECT_DOUBLE_EQ(geninverse.gkband(2), -1.0);
}

TEST(KernelLine, Refusals) {
  struct Bad {
    const char* lines;
    std::vector<const char*> shown;
  };
  // A number must be readable to its end: "2.5x" is refused, not taken as 2.5. Names are matched
  // with their case, so "Mother" doesn't find mother, and the names in the model are listed.
  // KERNEL alone is treated as an empty name and fails in that same search.
  const std::vector<Bad> cases = {
      {"KERNEL mother\n", {" No bandwidth parameter found", " KERNEL mother"}},
      {"KERNEL mother 2.5x\n", {" Failed to read bandwidth parameter", " KERNEL mother 2.5x"}},
      {"KERNEL Mother 2\n",
       {" No match found among RE for kernel matrix", "   Name given: \"Mother\"", "   RE in model:  \"animal\"",
        "   RE in model:  \"mother\""}},
      {"KERNEL\n", {" No match found among RE for kernel matrix", "   Name given: \"\""}},
      {"KERNEL mother 0\n", {" Invalid bandwidth parameter found 0", " KERNEL mother 0"}},
      {"KERNEL mother -2\n", {" Invalid bandwidth parameter found -2"}},
      {"KERNEL m23456789012345678901 2\n", {"longer than 20 characters"}},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.lines);
    ReadResult r = read_special(kUni, b.lines);
    for (const char* s : b.shown) EXPECT_REFUSAL(r, s);
  }
}

}  // namespace
}  // namespace tarsil::testing
