// A subset analysis (two of the three traits of the generated data, the
// traits renumbered in the parameter file) hands its estimates on: a line
// in SubSetsList and the file EstimSubSet1+3.dat with the traits, the
// estimated covariance matrices, the numbers of records and of pairs and
// the numbers of levels. Counts against the data file, matrices against
// the best point the estimation left.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The analysis of traits 1 and 3 of the generated data (s.par), with its
// data and pedigree; returns the data file's text.
std::string analysis_of_traits_1_and_3(const TempDir& dir) {
  const std::string data = read_file(source_path("tests/cases/multitrait/gen3.dat"));
  dir.write("gen3.dat", data);
  dir.write("gen3.ped", read_file(source_path("tests/cases/multitrait/gen3.ped")));
  const std::string layout = "animal\nhys 24\nsex 2\nage\n";
  dir.write("s.par", "ANALYSIS MUV 2\nPEDS gen3.ped\nDATA gen3.dat\nTR1 trait\n" + layout + "y1\nTR2 trait\n" +
                         layout +
                         "y3\nEND\nMODEL\nFIX hys 1 2\nFIX sex 1 2\nRAN animal NRM 1 2\n"
                         "TRAIT y1 \"1\"->1\nTRAIT y3 \"3\"->2\nEND MODEL\n"
                         "VAR animal 2\n 3 0.7\n 1\nVAR residual 2\n 4 0.6\n 2\n");
  return data;
}

TEST(SubsetEstimates, ListLineAndEstimatesFile) {
  TempDir dir;
  const std::string data = analysis_of_traits_1_and_3(dir);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "s.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;

  EXPECT_EQ(dir.read("SubSetsList"), "EstimSubSet1+3.dat          1.0000     \n");
  EXPECT_NE(r.out.find("EstimSubSet1+3.dat          1.0000\n"), std::string::npos) << r.out;

  // Records per trait and animals with records of both traits.
  std::map<int, int> nrec;
  std::map<int, std::set<int>> animals;
  {
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      int t = 0, a = 0;
      if (l >> t >> a) {
        ++nrec[t];
        animals[t].insert(a);
      }
    }
  }
  int both = 0;
  for (int a : animals[1]) both += static_cast<int>(animals[3].count(a));

  // The best point: log L line, then residual (3 elements) and animal (3).
  const auto best = words_by_line(dir.read("BestPoint"));
  std::vector<double> comp;
  for (std::size_t i = 1; i < best.size(); ++i)
    for (const auto& x : best[i]) comp.push_back(std::stod(x));
  ASSERT_EQ(comp.size(), 6u);

  const auto f = words_by_line(dir.read("EstimSubSet1+3.dat"));
  ASSERT_EQ(f.size(), 12u) << dir.read("EstimSubSet1+3.dat");
  EXPECT_EQ(f[0], (std::vector<std::string>{"2", "y1", "y3"}));
  EXPECT_EQ(f[1], (std::vector<std::string>{"1", "3"}));
  for (int k = 0; k < 2; ++k) {
    const auto& head = f[static_cast<std::size_t>(2 + 3 * k)];
    EXPECT_EQ(head, (std::vector<std::string>{std::to_string(k), "2", k == 0 ? "residual" : "animal"}));
    const auto& r1 = f[static_cast<std::size_t>(3 + 3 * k)];
    const auto& r2 = f[static_cast<std::size_t>(4 + 3 * k)];
    ASSERT_EQ(r1.size(), 2u);
    ASSERT_EQ(r2.size(), 2u);
    const double* c = comp.data() + 3 * k;
    EXPECT_NEAR(std::stod(r1[0]), c[0], 1e-9 * c[0]);
    EXPECT_NEAR(std::stod(r1[1]), c[1], 1e-9);
    EXPECT_NEAR(std::stod(r2[0]), c[1], 1e-9);
    EXPECT_NEAR(std::stod(r2[1]), c[2], 1e-9 * c[2]);
  }
  EXPECT_TRUE(f[8].empty());
  EXPECT_EQ(f[9], (std::vector<std::string>{std::to_string(nrec[1]), std::to_string(nrec[3])}));
  ASSERT_EQ(f[10].size(), 3u);
  EXPECT_EQ(f[10][0], std::to_string(nrec[1]));
  EXPECT_EQ(f[10][1], std::to_string(both));
  EXPECT_EQ(f[10][2], std::to_string(nrec[3]));
  ASSERT_EQ(f[11].size(), 1u);  // levels of the animal effect
}

// A rerun of a subset analysis (here a continuation with -c) keeps its
// line of the list, with the weight the user gave it, instead of adding a
// second line that would count the subset twice in the pooling.
TEST(SubsetEstimates, RerunKeepsItsLine) {
  TempDir dir;
  analysis_of_traits_1_and_3(dir);
  dir.write("SubSetsList", "EstimSubSet1+2.dat 1\n");
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "s.par"})));
  EXPECT_EQ(dir.read("SubSetsList"), "EstimSubSet1+2.dat 1\nEstimSubSet1+3.dat          1.0000     \n");
  const RunResult again = run_tarsil(dir.path(), {"--batch", "-c", "s.par"});
  ASSERT_TRUE(ended_normally(again)) << again.out;
  EXPECT_EQ(dir.read("SubSetsList"), "EstimSubSet1+2.dat 1\nEstimSubSet1+3.dat          1.0000     \n");
  EXPECT_NE(again.out.find("EstimSubSet1+3.dat is listed in \"SubSetsList\" already: its line is kept"),
            std::string::npos)
      << again.out;
  // A weight the user gave the line stays.
  dir.write("SubSetsList", "  EstimSubSet1+3.dat 2.5\n");
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "-c", "s.par"})));
  EXPECT_EQ(dir.read("SubSetsList"), "  EstimSubSet1+3.dat 2.5\n");
}

}  // namespace
}  // namespace tarsil::testing
