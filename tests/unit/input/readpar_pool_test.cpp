// The POOL block of the pooling runs: its descriptors, the pseudo pedigree
// structures with coefficient and code lines, the minimum parameter file, and
// the refusals that matter.
#include <gtest/gtest.h>

#include <functional>

#include "parfile_fixture.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace tarsil::testing {
namespace {

// Strips trailing blanks only, so that names held in fixed width can be compared with plain
// literals. An empty or all-blank string gives find_last_not_of no match, and returning early
// avoids computing npos + 1.
std::string rt(const std::string& s) {
  auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// A model with two random effects, animal and dam.
const std::string kModel = R"(DATA g.dat
animal
dam
y
END
ANALYSIS uni
MODEL
RAN animal
RAN dam
TR y -99
END
VAR animal 1
 1.0
VAR dam 1
 0.5
VAR residual 1
 2.0
)";

// A minimum parameter file: three traits, no model block.
const std::string kMinimum = R"(ANALYSIS MUV 3
VAR animal 3 NOSTART
VAR dam 3 NOSTART
VAR residual 3 NOSTART
)";

// Without random effects.
const std::string kMinimumNoRE = "ANALYSIS UNI\nVAR residual 1 NOSTART\n";

// Reads par with both pooling switches on. The POOL block is interpreted only then; the plain
// read_par used further down passes over its contents. Most of what a read sets lands in global
// objects such as plpool and penalties, so look at them before the next read.
ReadResult read_pool(const std::string& par) {
  return read_par_with(par, {}, [] { options.poolcovs = options.penpool = true; });
}

// Plain substring search, case-sensitive and blind to line boundaries. Expected texts that start
// with a blank or end with a newline rely on this to pin down where a message begins or ends.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One accepted parameter file. The name only labels failures. The check receives the captured
// output but looks up the parsed settings in the globals, so it is meaningful only straight after
// its own file was read.
struct Case {
  const char* name;
  std::string par;
  std::function<void(const ReadResult&)> check;
};

// Each check returns void, so a failed ASSERT inside it leaves that check alone and the remaining
// cases still run. The ASSERTs on sizes come before element access for that reason: a short vector
// must not be indexed.
std::vector<Case> valid_cases() {
  return {
      {"EmptyBlockSetsTheDefaults", kModel + "POOL\nEND\n",
       [](const ReadResult& r) {
         // A block with no descriptors still sets both tolerances, while every optional feature
         // stays off and no tuning factor vector is allocated.
         EXPECT_DOUBLE_EQ(plpool.part_deltal, 5e-5);
         EXPECT_DOUBLE_EQ(plpool.part_small, numbers.eigen_floor);
         EXPECT_EQ(penalties.npenal, 0);
         EXPECT_FALSE(plpool.part_singlin || plpool.pseuped_set || plpool.pseuped_inbuilt || options.penalize);
         EXPECT_FALSE(penalties.ptvec.allocated());
         EXPECT_FALSE(has(r.out, "Error"));
       }},
      {"CovariancePenaltyWithTargetAndListOfFactors",
       kModel + "POOL\npenalty covariance maketar -3\n0.5 1 2\nEND\n",
       [](const ReadResult&) {
         // Forms are accepted in either case and in longer spellings: "covariance" here and
         // "COVAR" further down both select COVARM.
         EXPECT_EQ(penalties.penchoice, "COVARM");
         EXPECT_TRUE(plpool.make_pentarget && options.penalize && penalties.no_canon);
         EXPECT_DOUBLE_EQ(penalties.ptune, -3.0);
         // A negative whole number after the form is a count, not a factor: -3 asks for three
         // values from the next line. They fill elements 1 to 3, and element 0 holds an extra 0.0,
         // so the vector has npenal + 1 elements. For "0.5 1 2" the result is 0, 0.5, 1, 2.
         ASSERT_EQ(penalties.npenal, 3);
         EXPECT_EQ(penalties.ptvec.lbound(), 0);
         EXPECT_EQ(penalties.ptvec.ubound(), 3);
         EXPECT_DOUBLE_EQ(penalties.ptvec(0), 0.0);
         EXPECT_DOUBLE_EQ(penalties.ptvec(1), 0.5);
         EXPECT_DOUBLE_EQ(penalties.ptvec(2), 1.0);
         EXPECT_DOUBLE_EQ(penalties.ptvec(3), 2.0);
       }},
      {"CorrelationPenaltySingleFactor", kModel + "POOL\nPENALTY CORRE 0.25\nEND\n",
       [](const ReadResult&) {
         EXPECT_EQ(penalties.penchoice, "CORREL");
         EXPECT_FALSE(plpool.make_pentarget);
         // A positive number is the tuning factor itself, so no further line is read. The leading
         // zero element is there for a single factor too.
         ASSERT_EQ(penalties.npenal, 1);
         EXPECT_DOUBLE_EQ(penalties.ptvec(0), 0.0);
         EXPECT_DOUBLE_EQ(penalties.ptvec(1), 0.25);
       }},
      {"CanonicalPenaltyOnLogScaleClosedByLowerCaseEnd", kModel + "POOL\nPENALTY CANEIG LOG 2\nend\n",
       [](const ReadResult&) {
         // Only the canonical form takes a scale word: LOG sets both pen_form and bothlogs, ORG in
         // the next case clears bothlogs. The lower-case "end" must close the block just as END
         // does.
         EXPECT_EQ(penalties.penchoice, "CANEIG");
         EXPECT_EQ(penalties.pen_form, "LOGARITH");
         EXPECT_TRUE(penalties.bothlogs);
         ASSERT_EQ(penalties.npenal, 1);
         EXPECT_DOUBLE_EQ(penalties.ptvec(1), 2.0);
       }},
      {"CanonicalPenaltyOriginalScaleWithCountOfFactors", kModel + "POOL\nPENALTIES canei org -2\n1.5, 3\nEND\n",
       [](const ReadResult&) {
         EXPECT_EQ(penalties.pen_form, "ORIGINAL");
         EXPECT_FALSE(penalties.bothlogs);
         // The count -2 follows the scale word here, and the list "1.5, 3" shows that a comma
         // followed by a blank may separate two factors.
         ASSERT_EQ(penalties.npenal, 2);
         EXPECT_DOUBLE_EQ(penalties.ptvec(1), 1.5);
         EXPECT_DOUBLE_EQ(penalties.ptvec(2), 3.0);
       }},
      {"SignedCountDirectlyAfterTheForm", kModel + "POOL\nPENALTY COVAR -2\n1 3\nEND\n",
       [](const ReadResult&) {
         // The word after COVAR may be MAKETAR or already the number. A signed count in that place
         // must not be taken for the option, so the target flag stays off and both factors are
         // still read.
         EXPECT_FALSE(plpool.make_pentarget);
         ASSERT_EQ(penalties.npenal, 2);
         EXPECT_DOUBLE_EQ(penalties.ptvec(2), 3.0);
       }},
      {"ANoteAfterTheTuningFactor", kModel + "POOL\nPENALTY CORREL .4 # mild\nEND POOL\n",
       [](const ReadResult&) {
         // Text from the # on is dropped before words are counted; otherwise "mild" would be
         // refused as an extra word. The closing line may also be END POOL.
         EXPECT_FALSE(plpool.make_pentarget);
         EXPECT_DOUBLE_EQ(penalties.ptvec(1), 0.4);
       }},
      {"SmallestEigenvalueUpToOne", kModel + "POOL\nSMALL 1\nEND\n",
       [](const ReadResult&) { EXPECT_DOUBLE_EQ(plpool.part_small, 1.0); }},
      {"SmallestEigenvalueNegative", kModel + "POOL\nSMALLEST -0.5\nEND\n",
       [](const ReadResult&) { EXPECT_DOUBLE_EQ(plpool.part_small, -0.5); }},
      {"LargeDeltaLWarnsAndIsKept", kModel + "POOL\nDELTAL 0.05\nEND\n",
       [](const ReadResult& r) {
         // A large criterion draws a warning only: the value is kept and the run goes on. Compare
         // SMALL 1.5 among the refusals, which stops the run.
         EXPECT_DOUBLE_EQ(plpool.part_deltal, 0.05);
         EXPECT_TRUE(has(r.out, "Warning: convergence criterion\"DeltaL\" too large?")) << r.out;
       }},
      {"SingleFileKeepsItsCase", kModel + "POOL\nSINGLE PartEsts.DAT\nEND\n",
       [](const ReadResult& r) {
         EXPECT_TRUE(plpool.part_singlin);
         // Descriptors are matched without regard to case, but the file name must come through
         // exactly as typed, since names can be case-sensitive on disk.
         EXPECT_EQ(filenames.part_sinfile, "PartEsts.DAT");
         EXPECT_TRUE(has(r.out, "Expect to read part estimates from single file \"PartEsts.DAT\"")) << r.out;
       }},
      {"HalfSibDefaults", kModel + "POOL\nPSEUPED PHS\nEND\n",
       [](const ReadResult& r) {
         EXPECT_EQ(plpool.pseudoped, "pathalf");
         // With no numbers given, 10 sires, 1 dam and 4 progeny are filled in. The family size
         // nfam stays at -1 because this structure is described by sires and progeny instead.
         EXPECT_EQ(plpool.lsire, 10);
         EXPECT_EQ(plpool.ldam, 1);
         EXPECT_EQ(plpool.lpro, 4);
         EXPECT_EQ(plpool.nfam, -1);
         EXPECT_TRUE(plpool.pseuped_set);
         EXPECT_FALSE(plpool.pseuped_inbuilt);
         // No code line was given, so the role index remains -1. The vector kqvec still runs from
         // 0 to 2: one element for each of the two random effects plus element 0.
         EXPECT_EQ(plpool.igen, -1);
         EXPECT_EQ(plpool.kqvec.lbound(), 0);
         EXPECT_EQ(plpool.kqvec.ubound(), 2);
         EXPECT_FALSE(plpool.pseucov.allocated());
         EXPECT_TRUE(has(r.out, " pseudoped pathalf 10 1 4 -1\n")) << r.out;
       }},
      {"FullSibNumbers", kModel + "POOL\nPSEUPED hfs 20, 3 6\nEND\n",
       [](const ReadResult&) {
         EXPECT_EQ(plpool.pseudoped, "fullsib");
         // The numbers are taken in the order sires, dams, progeny, separated by blanks or by a
         // comma and a blank.
         EXPECT_EQ(plpool.lsire, 20);
         EXPECT_EQ(plpool.ldam, 3);
         EXPECT_EQ(plpool.lpro, 6);
       }},
      {"UserDefinedWithHeadingsAndGroupsOverLines",
       kModel + "POOL\nPSEUPED USR 3\nanimal\n1 0.5 0.25\n1 0.5 1\ndam\n2 0 0 2 0 2 # maternal\nEND\n",
       [](const ReadResult& r) {
         EXPECT_EQ(plpool.pseudoped, "userdef");
         // For family structures nfam is the number of individuals in one family, and lsire holds
         // the number of families, 1 unless given. Three individuals need 3 x 4 / 2 = 6
         // coefficients, which is nff.
         EXPECT_EQ(plpool.nfam, 3);
         EXPECT_EQ(plpool.nff, 6);
         EXPECT_EQ(plpool.lsire, 1);
         // Coefficients are the upper triangle, row by row: (1,1), (1,2), (1,3), (2,2), (2,3),
         // (3,3). The diagonal is therefore at positions 1, 4 and 6, as the identity in e shows.
         // No input line supplies column 0; columns 1 and 2 come from the animal and dam groups.
         // The animal group is split over two lines, three values each, and is complete only at
         // the sixth value.
         const double a[6] = {1, 0.5, 0.25, 1, 0.5, 1}, d[6] = {2, 0, 0, 2, 0, 2}, e[6] = {1, 0, 0, 1, 0, 1};
         for (int j = 1; j <= 6; ++j) {
           EXPECT_DOUBLE_EQ(plpool.pseucov(j, 0), e[j - 1]);
           EXPECT_DOUBLE_EQ(plpool.pseucov(j, 1), a[j - 1]);
           EXPECT_DOUBLE_EQ(plpool.pseucov(j, 2), d[j - 1]);
         }
         EXPECT_EQ(plpool.kqvec(0), 0);
         EXPECT_EQ(plpool.kqvec(1), 1);
         EXPECT_EQ(plpool.kqvec(2), 2);
         EXPECT_TRUE(has(r.out, "user specified pseudo=pedigree structure")) << r.out;
       }},
      {"UserDefinedContinuationSymbolAndFamilies", kModel + "POOL\nPSEUPED USR 2 50\n1 0.5 +\n1\n.5 0 .5\nEND\n",
       [](const ReadResult&) {
         // The second number is the count of families, 50. Each group needs 2 x 3 / 2 = 3 values;
         // "1 0.5 +" and "1" are joined into the first group, 1, 0.5, 1.
         EXPECT_EQ(plpool.lsire, 50);
         EXPECT_DOUBLE_EQ(plpool.pseucov(2, 1), 0.5);
         EXPECT_DOUBLE_EQ(plpool.pseucov(3, 1), 1.0);
         // a group that begins with a point is values, not a heading
         EXPECT_DOUBLE_EQ(plpool.pseucov(1, 2), 0.5);
         EXPECT_DOUBLE_EQ(plpool.pseucov(3, 2), 0.5);
       }},
      {"InbuiltStructureWithCodeLines", kModel + "POOL\nPSEUPED F11\nDIRADD animal\nmatpe dam\nEND\n",
       [](const ReadResult&) {
         EXPECT_EQ(plpool.pseudoped, "famil11");
         EXPECT_EQ(plpool.nfam, 11);
         // Eleven individuals per family give 11 x 12 / 2 = 66 coefficients.
         EXPECT_EQ(plpool.nff, 66);
         EXPECT_EQ(plpool.lsire, 1);
         EXPECT_TRUE(plpool.pseuped_inbuilt);
         // Code lines store the number of the named random effect, in the order the effects are
         // declared: animal is 1 and dam is 2. DIRADD sets igen, MATPE sets icsq and MATADD sets
         // imat; a role that is not mentioned keeps -1.
         EXPECT_EQ(plpool.igen, 1);
         EXPECT_EQ(plpool.icsq, 2);
         EXPECT_EQ(plpool.imat, -1);
         // the options of a full model come from its RAN lines later
         EXPECT_FALSE(model.kovrnd.allocated());
       }},
      {"LargestPseudoPedigreeThatFourBytesCount", kModel + "POOL\nPSEUPED HFS 1000 1000 2147\nEND\n",
       [](const ReadResult&) {
         // 1000 x 1000 x 2147 = 2147000000 still fits below the four-byte limit of 2147483647. One
         // more progeny per dam gives 2148000000, which the refusal table expects to stop the run.
         // Keep the two cases together when the limit check changes.
         EXPECT_EQ(plpool.lsire, 1000);
         EXPECT_EQ(plpool.ldam, 1000);
         EXPECT_EQ(plpool.lpro, 2147);
       }},
      {"InbuiltFamiliesAndLongCodes", kModel + "POOL\nPSEUPED BON 40\nMATADD dam\ndiraddit animal\nEND\n",
       [](const ReadResult&) {
         EXPECT_EQ(plpool.pseudoped, "bondari");
         // This structure has a fixed family size of 8, so the 40 on the line is the number of
         // families. Code lines may come in any order and with a longer spelling: "MATADD dam"
         // precedes "diraddit animal", yet each role finds its effect.
         EXPECT_EQ(plpool.nfam, 8);
         EXPECT_EQ(plpool.lsire, 40);
         EXPECT_EQ(plpool.imat, 2);
         EXPECT_EQ(plpool.igen, 1);
       }},
      {"InbuiltWithoutNumber", kModel + "POOL\nPSEUPED F17\nDIRADD animal\nMATPE dam\nEND\n",
       [](const ReadResult&) {
         EXPECT_EQ(plpool.pseudoped, "famil17");
         EXPECT_EQ(plpool.lsire, 1);
         EXPECT_EQ(plpool.igen, 1);
         EXPECT_EQ(plpool.icsq, 2);
       }},
      {"MinimumParameterFile",
       kMinimum + "POOL\nMINPAR\nPSEUPED HFS\nDIRADD animal\nMATPE dam\nEND\n",
       [](const ReadResult& r) {
         EXPECT_TRUE(options.minpar);
         EXPECT_TRUE(has(r.out, "\"Minimum\" parameter file option found")) << r.out;
         // The minimum file has no model block to name the traits, so the names trait1 to trait3
         // are generated from the count on the analysis line.
         for (int i = 1; i <= 3; ++i) EXPECT_EQ(rt(model.trait(i)), "trait" + std::to_string(i));
         ASSERT_EQ(model.kqrun.ubound(1), 6);
         ASSERT_EQ(model.kqrun.ubound(2), 4);
         // Columns 0 to 2 number the traits 1, 2, 3, and everything beyond the third row or the
         // second column must be zero. For instance kqrun(2, 1) is 2, while kqrun(4, 1) and
         // kqrun(2, 3) are 0.
         for (int k = 0; k <= 4; ++k)
           for (int i = 1; i <= 6; ++i) EXPECT_EQ(model.kqrun(i, k), (i <= 3 && k <= 2) ? i : 0) << i << " " << k;
         // Without RAN lines the code lines decide the covariance option of each effect: DIRADD
         // gives animal NRM and MATPE gives dam IDE. The next case shows that MATADD gives NRM as
         // well.
         EXPECT_EQ(model.kovrnd(1), "NRM");
         EXPECT_EQ(model.kovrnd(2), "IDE");
         EXPECT_EQ(model.kranno.ubound(1), 2);
         EXPECT_EQ(model.kranno.ubound(2), 3);
         EXPECT_EQ(model.kranno(2, 3), 0);
         EXPECT_EQ(model.ksigam.ubound(), 4);
         EXPECT_EQ(model.mark_sigam(numbers.mrand, 3), 1);
         EXPECT_EQ(plpool.igen, 1);
         EXPECT_EQ(plpool.icsq, 2);
       }},
      {"MinimumParameterFileMaternalGeneticIsNrm",
       kMinimum + "POOL\nMINPAR\nPSEUPED F7M 3\nMATADD dam\nDIRADD animal\nEND\n",
       [](const ReadResult&) {
         EXPECT_EQ(plpool.pseudoped, "family7");
         EXPECT_EQ(plpool.imat, 2);
         EXPECT_EQ(model.kovrnd(1), "NRM");
         EXPECT_EQ(model.kovrnd(2), "NRM");
       }},
  };
}

// Runs the whole table in one test. A file that is refused fails the ASSERT and ends the test
// there, because checking settings after a stopped read would mean nothing.
TEST(PoolBlock, ValidBlocksLeaveTheirSettings) {
  for (const auto& c : valid_cases()) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_pool(c.par);
    ASSERT_FALSE(r.stopped) << r.out;
    c.check(r);
  }
}

TEST(PoolBlock, EchoesTheLinesAfterHandledDescriptors) {
  // Echoed lines are expected with a leading blank, which tells them from the same text elsewhere.
  // A line is echoed or not independently of being applied, hence the two value checks at the end.
  ReadResult r = read_pool(kModel + "POOL\nSMALL 0.001\nPENALTY CORRE -2\n0.25 0.75\nDELTAL 1e-6\nEND # of pool\n");
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_FALSE(has(r.out, "SMALL 0.001")) << r.out;  // the first line is not echoed
  EXPECT_TRUE(has(r.out, " PENALTY CORRE -2")) << r.out;
  EXPECT_FALSE(has(r.out, "0.25 0.75")) << r.out;  // lines read by a descriptor are not
  EXPECT_TRUE(has(r.out, " DELTAL 1e-6")) << r.out;
  EXPECT_TRUE(has(r.out, " END # of pool")) << r.out;
  EXPECT_DOUBLE_EQ(plpool.part_deltal, 1e-6);
  EXPECT_DOUBLE_EQ(plpool.part_small, 0.001);
}

TEST(PoolBlock, OutsidePoolingRunsTheBlockIsPassedOver) {
  // Even "bogus line" does no harm without the pooling switches, since the contents are not
  // interpreted. The block must still be closed by END and must still come after the model, as the
  // two reads below show.
  ReadResult r = read_par(kModel + "POOL\nPSEUPED PHS\nbogus line\nEND\n");
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_FALSE(plpool.pseuped_set);
  EXPECT_TRUE(has(r.out, "POOL block passed over")) << r.out;
  r = read_par(kModel + "POOL\nPSEUPED PHS\n");
  EXPECT_REFUSAL(r, "POOL block not complete ?");
  r = read_par("POOL\nEND\n" + kModel);
  EXPECT_REFUSAL(r, "Error: Model not set but no \"MINPAR\" option");
}

// One refused parameter file. Every listed part must be found in the result of the same read, so a
// case can pin the message, the offending line and the advice separately.
struct Refusal {
  std::string par;
  std::vector<std::string> expect;  // parts of the messages shown
};

TEST(PoolBlock, Refusals) {
  const std::string p = kModel + "POOL\n";
  // Some inputs are chosen to separate near misses. "1x 0 1" is followed by two valid groups, so
  // the case would pass the reader if "1x" were taken as a heading. "1 2 1" describes a matrix
  // with ones on the diagonal and 2 beside it, whose eigenvalues are 3 and -1, hence the smallest
  // value in the message. "-2.5" is not a whole number, so it is judged as a negative factor and
  // not as a count.
  const std::vector<Refusal> cases = {
      {"POOL\nEND\n" + kModel, {"Error: Model not set but no \"MINPAR\" option"}},
      {kModel + "POOH\nEND\n", {"Invalid descriptor !"}},
      {p + "BOGUS 1\nEND\n", {"Invalid descriptor found !", "BOGUS 1"}},
      {p + "SMAL 1\nEND\n", {"Invalid descriptor found !"}},
      {p + "SMALL 1\n", {"POOL block not complete ?"}},
      {p + "PENALTY COV 1\nEND\n", {"PENALTY - Line too short to read penalty form", "PENALTY COV 1"}},
      {p + "PENALTY\nEND\n", {"PENALTY - Line too short to read penalty form"}},
      {p + "PENALTY CANEI XYZ 1\nEND\n", {"Penalty type for can. eigenvalues unknown: \"XYZ\""}},
      {kMinimumNoRE + "POOL\nMINPAR\nPENALTY COVAR MAKETAR 1\nEND\n",
       {"Option MAKETAR for model w/out RE fitted is nonsense"}},
      {p + "PENALTY KANEIG 1\nEND\n", {"Choice of penalty: invalid option KANEI", "PENALTY KANEIG 1"}},
      {p + "PENALTY COVAR\nEND\n", {"Penalty: failed to read tuning factor"}},
      {p + "PENALTY COVAR MAKETAR -3\n0.5 1\nEND\n", {"Penalty: failed to read *all* tuning factors", "0.5 1"}},
      {p + "PENALTY COVAR MAKETAR -3\n", {"Penalty: failed to read *all* tuning factors"}},
      {p + "PENALTY CORRE -100\nEND\n", {"Penalty: failed to read *all* tuning factors", "at most 45"}},
      {p + "PENALTY CANEI ORG -2.5\nEND\n", {"Penalty: tuning factor must be positive -2.5"}},
      {p + "PENALTY COVAR 0\nEND\n", {"Penalty: tuning factor must be positive 0"}},
      {p + "PENALTY CORRE -2\n0.5 -1\nEND\n", {"Penalty: tuning factor must be positive -1"}},
      {p + "SMALL x\nEND\n", {"Error: reading limit for smallest eigenvalue", "SMALL x"}},
      {p + "SMALL 1.5\nEND\n", {"Error: limitfor smallest eigenvalue > 1"}},
      {p + "DELTAL\nEND\n", {"Error: reading convergence criterion \"DeltaL\""}},
      {p + "SINGLE\nEND\n", {"Error: reading name of SINGLE input file"}},
      {p + "SINGLE a_name_of_more_than_thirty_chars.dat\nEND\n", {"longer than 30 characters"}},
      {kMinimum + "POOL\nSMALL 0.1\nMINPAR\nEND\n",
       {"\"Minimum\" parameter file option must be given", " as the *first* option in the POOL block"}},
      {"POOL\nMINPAR\nEND\n" + kMinimum, {"MINPAR: the analysis line must come before the POOL block"}},
      // pseudo pedigree structures
      {kMinimumNoRE + "POOL\nMINPAR\nPSEUPED PHS\nEND\n", {"PSEUPED option invalid if no RE fitted"}},
      {p + "PSEUPED HFS 20 3\nEND\n", {"Error reading no. of pseudo sires & dams", "PSEUPED HFS 20 3"}},
      {p + "PSEUPED PHS 20\nEND\n", {"Error reading no. of pseudo sires & progeny"}},
      {p + "PSEUPED phs 1 5\nEND\n", {"No. of pseudo sires must be at least 2", ".... number found = 1"}},
      {p + "PSEUPED HFS 2 1 2\nEND\n", {"No. of pseudo dams must be at least 2"}},
      {p + "PSEUPED PHS 2 1\nEND\n", {"No. of pseudo progeny must be at least 2"}},
      // The individuals of the pseudo pedigree are counted in four bytes.
      {p + "PSEUPED PHS 2147483647 4\nEND\n",
       {"PSEUPED PHS: 2147483647 x 4 pseudo individuals, above 2147483647", "(line 19 of",
        "give numbers of the pseudo pedigree whose product is at most 2147483647"}},
      {p + "PSEUPED PHS 10 1000000000\nEND\n", {"PSEUPED PHS: 10 x 1000000000 pseudo individuals"}},
      {p + "PSEUPED HFS 1000 1000 2148\nEND\n", {"PSEUPED HFS: 1000 x 1000 x 2148 pseudo individuals"}},
      {p + "PSEUPED USR\nEND\n", {"Error reading pseudo family size"}},
      {p + "PSEUPED USR 1\nEND\n", {"Error pseudo family size too small"}},
      {p + "PSEUPED USR 5000\nEND\n", {"Error pseudo family size too large"}},
      {p + "PSEUPED USR 2 0\n1 0 1\n1 0 1\nEND\n", {"No. of pseudo families must be at least 1"}},
      {p + "PSEUPED BON -3\n", {"No. of pseudo families must be at least 1", "number found = -3"}},
      {p + "PSEUPED USR 2\n1 x 1\n1 0 1\nEND\n",
       {"Error reading coefficients for pseudo family structure", "Random effect no. = 1", "Coefficient no.   = 2"}},
      {p + "PSEUPED USR 2\n1x 0 1\n1 0 1\n1 0 1\nEND\n",
       {"Error reading coefficients", "Random effect no. = 1", "Coefficient no.   = 1"}},
      // values run together with commas would lose values
      {p + "PSEUPED USR 2\n1,0.5,1\n1 0 1\nEND\n", {"Error reading coefficients", "Coefficient no.   = 1"}},
      {p + "PSEUPED USR 2\n1 0 1\nEND\n", {"Error reading coefficients", "Random effect no. = 2"}},
      {p + "PSEUPED USR 2\n1 0\n", {"Reading continuation line failed !"}},
      {p + "PSEUPED USR 2\n1 0 1\n", {"POOL block not complete ?"}},
      {p + "PSEUPED USR 2\n1 0 1\n1 2 1\nEND\n",
       {"Invalid: Pseudo family covariance matrix  2  \"dam\"", "smallest eigenvalue = -1"}},
      {p + "PSEUPED XYZ\nEND\n",
       {"Invalid option for pseudo pedigree structure: XYZ", "PSEUPED XYZ", "  ... allowed are: PHS, HFS, USR"}},
      {p + "PSEUPED\nEND\n", {"Invalid option for pseudo pedigree structure:\n"}},
      // One line of each setting, refused naming both lines.
      {p + "PSEUPED PHS\nPSEUPED PHS\nEND\n", {"POOL setting PSEUPED given twice (first on line 19)", "(line 20 of"}},
      {p + "PENALTY CORRE 1\nPENALTIES CORRE 2\nEND\n", {"POOL setting PENALTIES given twice (first on line 19)"}},
      {p + "SMALL 0.001\nSMALLEST 0.01\nEND\n", {"POOL setting SMALLEST given twice (first on line 19)"}},
      // Every word used or refused, with what the line takes.
      {p + "PSEUPED USR 3\nanimal\n1 0.5 0.25 1 0.5 1\ndam\n2 0 0 2 0 2 extra words\nEND\n",
       {"\"extra\" on the POOL line", "6 values, begin a line of their own"}},
      {p + "PSEUPED F17\nDIRADD animal\nDIRADD dam\nEND\n", {"POOL role DIRADD given twice (first on line 20)", "(line 21 of"}},
      {p + "PSEUPED F17\nDIRADD animal\nMATPE animal\nEND\n", {"POOL role of \"animal\" given twice (first on line 20)"}},
      {"POOL XYZ\nEND\n", {"\"XYZ\" on the POOL line: a word it does not take", "the POOL line takes nothing after it"}},
      {p + "PENALTY CORREL shrink .4\nEND\n", {"\"shrink\" on the POOL line: a word it does not take", "optionally MAKETAR"}},
      {p + "PENALTY CORREL .4 .5\nEND\n", {"\".5\" on the POOL line", "ends with its tuning factor"}},
      {p + "PENALTY CORRE -2\n0.25 0.75 0.5\nEND\n", {"\"0.5\" on the POOL line", "holds the 2 factors"}},
      {p + "SMALL 0.001 x\nEND\n", {"\"x\" on the POOL line", "a SMALL line takes one number"}},
      {p + "DELTAL 1e-6 1e-7\nEND\n", {"\"1e-7\" on the POOL line", "a DELTAL line takes one number"}},
      {p + "SINGLE a.txt b.txt\nEND\n", {"\"b.txt\" on the POOL line", "the name of one file"}},
      {p + "PSEUPED PHS 5 4 3\nEND\n", {"\"3\" on the POOL line", "the numbers of sires and of progeny"}},
      {p + "PSEUPED HFS 5 4 3 2\nEND\n", {"\"2\" on the POOL line", "sires, of dams and of progeny"}},
      {p + "PSEUPED F11 2 x\nDIRADD animal\nMATPE dam\nEND\n", {"\"x\" on the POOL line", "the number of families"}},
      {p + "PSEUPED F11\nDIRADD animal x\nMATPE dam\nEND\n", {"\"x\" on the POOL line", "the name of one random effect"}},
      {p + "DELTAL 1e-6\nEND OF POOL\n", {"\"OF\" on the END line", "END or END POOL"}},
      // code lines
      {p + "PSEUPED F11\nMATADD\nDIRADD animal\nEND\n", {"POOL - line too short?"}},
      {p + "PSEUPED F11\nDIR animal\nDIRADD dam\nEND\n",
       {"Invalid option: defining pseudo family structure", "  -> expect: DIRADD, MATADD or MATPE", "DIR animal"}},
      {kMinimum + "POOL\nMINPAR\nPSEUPED HFS\nMATADD dam\nDIRADD animal\nEND\n",
       {"  -> expect: DIRADD or MATPE", "MATADD dam", "fot \"MINPAR\" codes are needed even for PHS & HFS!"}},
      {kMinimum + "POOL\nMINPAR\nPSEUPED PHS\nMATPE dam\nDIRADD animal\nEND\n", {"  -> expect: DIRADD\n"}},
      {p + "PSEUPED F7M\nDIRADD Animal\nMATPE dam\nEND\n", {"POOL - no random effect named \"Animal\"", "\"animal\""}},
      {p + "PSEUPED F7M\nDIRADD animal\n", {"Reading continuation line failed !"}},
      {p + "PSEUPED F7M\nDIRADD animal\nEND\n", {"POOL - expect one code line for each random effect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.par);
    ReadResult r = read_pool(c.par);
    // A case with no expected text would run the loop below zero times and pass unnoticed.
    ASSERT_FALSE(c.expect.empty());
    for (const auto& e : c.expect) EXPECT_REFUSAL(r, e);
  }
  // Outside a minimum parameter file the code-line message has three lines.
  ReadResult r = read_pool(p + "PSEUPED F11\nXYZ animal\nDIRADD dam\nEND\n");
  EXPECT_REFUSAL(r, "Invalid option: defining pseudo family structure");
  // The extra hint belongs to minimum files only, where code lines are needed for PHS and HFS too;
  // in a full model it would mislead.
  EXPECT_FALSE(has(r.out, "fot \"MINPAR\"")) << r.out;
}

}  // namespace
}  // namespace tarsil::testing
