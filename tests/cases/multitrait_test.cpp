// A three-trait animal model on generated data (one trait per data line):
// the run recodes the data, and every trait value comes back through the
// reader of the recoded files with equations in its own trait's blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "units/data_scale.h"
#include "equations/recoding/recodedata.h"
#include "main/tarsil.h"
#include "case_models.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

struct Value {
  int trait;
  double y;
};

// The data lines of one animal, in file order.
std::vector<std::vector<Value>> subjects_of(const std::filesystem::path& dat) {
  std::ifstream in(dat);
  std::vector<std::vector<Value>> out;
  long last = -1;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    long trait = 0, animal = 0, hys = 0, sex = 0, age = 0;
    double y = 0;
    s >> trait >> animal >> hys >> sex >> age >> y;
    if (animal != last) out.emplace_back();
    last = animal;
    out.back().push_back({static_cast<int>(trait), y});
  }
  return out;
}

class MultiTrait : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"gen3.par", "gen3.dat", "gen3.ped"})
      dir_.write(f, read_file(source_path(std::string("tests/cases/multitrait/") + f)));
  }
  TempDir dir_;
};

TEST_F(MultiTrait, RunRecodesEverySubject) {
  const RunResult r = run_tarsil(dir_.path(), {"--batch", "gen3.par"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_NE(r.out.find("No. of \"subjects\" in data        = 263"), std::string::npos) << r.out;
  EXPECT_TRUE(dir_.exists("recoded1.bin"));
  EXPECT_TRUE(dir_.exists("recoded2.bin"));
  // The starting values as parameters: the components of both matrices
  // with their values, then the sums, which carry no value.
  const std::string list = dir_.read("ListofCovs");
  EXPECT_EQ(list.substr(0, 41), "   1  COVS Z 1 1           4.0000000    \n");
  EXPECT_NE(list.find("   8  COVS A 1 2           2.2000000    \n"), std::string::npos) << list;
  EXPECT_NE(list.find("  18  COVS T 3 3    \n"), std::string::npos) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 18);
}

// The model summary's pair table: below the diagonal the animals with
// records for both traits, on it the traits' numbers of records, above it
// the pairs of records (one record per trait and animal here, so the
// table is symmetric); model.tex holds the same table.
TEST_F(MultiTrait, ModelSummaryCountsThePairsOfTraits) {
  const RunResult r = run_tarsil(dir_.path(), {"--batch", "--tex", "gen3.par"});
  EXPECT_TRUE(ended_normally(r));
  const std::string sum = dir_.read("SumModel.out");
  EXPECT_NE(sum.find(" No. of traits          =   3\n"), std::string::npos) << sum;
  EXPECT_NE(sum.find("\n Numbers of individuals/records for pairs of traits \n"
                     "                          1       2       3\n"
                     "   1  \"y1\"              242     219     221\n"
                     "   2  \"y2\"              219     238     217\n"
                     "   3  \"y3\"              221     217     239\n"),
            std::string::npos)
      << sum;
  const std::string tex = dir_.read("model.tex");
  EXPECT_NE(tex.find("\\newcommand{\\trr3}{y3}\n"), std::string::npos) << tex;
  EXPECT_NE(tex.find("&\\trr1&\\trr2&\\trr3 \\\\\n\\midrule\n"
                     "\\trr1&     242&     219&     221\\\\\n"
                     "\\trr2&     219&     238&     217\\\\\n"
                     "\\trr3&     221&     217&     239\\\\\n"),
            std::string::npos)
      << tex;
}

TEST_F(MultiTrait, RecodedSubjectsReadBackThroughTheReader) {
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::vector<std::string> args = {"tarsil", "--batch", "gen3.par"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const Outcome run = capture([&] { tarsil_program(static_cast<int>(argv.size()), argv.data()); });
  EXPECT_TRUE(run.normal_end) << run.stop << run.out;

  const auto expected = subjects_of("gen3.dat");
  ASSERT_EQ(numbers.nsubject, static_cast<std::int32_t>(expected.size()));
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  for (std::size_t s = 0; s < expected.size(); ++s) {
    get_recdata(static_cast<std::int32_t>(s) + 1, 52, 53);
    const auto& want = expected[s];
    ASSERT_EQ(datavecs.nobs, static_cast<std::int32_t>(want.size())) << "subject " << s + 1;
    for (std::int32_t l = 1; l <= datavecs.nobs; ++l) {
      const int q = want[l - 1].trait;
      ASSERT_EQ(datavecs.ynq(l), q);
      // The record in standard units: over its trait's unit.
      EXPECT_NEAR(datavecs.yvec(l) * trait_unit(q), want[l - 1].y - means.tr_xbar(q), 1e-9);
      // Slots 1 and 2 (herd-year-season, sex) lie in trait q's own blocks;
      // the age coefficient is trait q's equation.
      for (std::int32_t e = 1; e <= 2; ++e) {
        const std::int32_t eq = datavecs.jvec(datavecs.ieqnr(e, l));
        EXPECT_GT(eq, mudmap.fx_start(e, q));
        EXPECT_LE(eq, mudmap.fx_start(e, q) + levels.fx_nlev(e, q));
      }
      EXPECT_EQ(datavecs.icov(1, l), mudmap.cv_start(1, q) + 1);
    }
    EXPECT_LE(datavecs.nr, numbers.maxnr);
  }
  deall_recdata(52, 53);
  std::filesystem::current_path(old);
}

// Both traits of the example data on one line under one model for all
// traits (MODEL EQ): the run recodes every trait value through its own
// trait's code lists, reaches the end of the set-up and is estimated.
TEST(MultiTraitOneLine, ExampleDataBothTraitsReachTheEndOfTheSetUp) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  dir.write("g2.par", gryphon_bivariate_par);
  const RunResult setup = run_tarsil(dir.path(), {"--batch", "--setup", "g2.par"});
  EXPECT_EQ(setup.status, 0) << setup.out << setup.err;
  EXPECT_NE(setup.out.find(" Set-up complete"), std::string::npos) << setup.out;
  // 854 animals with a birth weight, 683 of them with a tarsus length too.
  EXPECT_NE(setup.out.find("No. of \"subjects\" in data        = 854"), std::string::npos) << setup.out;
  EXPECT_NE(setup.out.find("No. of combinations of records   = 2"), std::string::npos) << setup.out;
  const RunResult run = run_tarsil(dir.path(), {"--batch", "g2.par"});
  EXPECT_TRUE(ended_normally(run));
  EXPECT_NE(run.out.find("*** AIREML has converged"), std::string::npos) << run.out;
}

// A code of a fixed effect seen only on lines whose first trait is missing
// belongs to the other traits' code lists and equations.
TEST(MultiTraitOneLine, CodeSeenOnlyWhereTheFirstTraitIsMissing) {
  TempDir dir;
  std::string data, ped;
  for (int i = 1; i <= 40; ++i) {
    ped += std::to_string(i) + " 0 0\n";
    const int herd = i == 40 ? 9 : 1 + i % 3;  // herd 9: trait 1 missing
    const std::string y1 = (i == 40 || i % 5 == 0) ? "-99" : std::to_string(3.0 + 0.1 * (i % 7));
    data += std::to_string(i) + " " + std::to_string(herd) + " " + y1 + " " + std::to_string(1.0 + 0.2 * (i % 4)) +
            "\n";
  }
  dir.write("d.dat", data);
  dir.write("p.ped", ped);
  dir.write("m.par", R"(DATA d.dat
animal
herd 9
y1
y2
END
PEDS p.ped
ANALYSIS MUV 2
MODEL EQ
FIX herd
RAN animal NRM
TRAIT y1 1 -99
TRAIT y2 2 -99
END MODEL
VAR animal 2
1.0 0.2
1.0
VAR residual 2
2.0 0.3
2.0
)");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "m.par"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Could not find code"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No. of \"subjects\" in data        = 40"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Set-up complete"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarsil::testing
