// The user's functions of the covariance components (block "SE+") in the
// estimates summary: linear functions with their sampling errors, and
// ratios and correlations by the delta method, worked out here from a given
// average-information matrix of the gryphon model.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

TEST(UserFunctions, LinearFunctionsRatiosAndAnInvalidDenominator) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  // Positions: 1 residual, 2 genetic, 3 phenotypic variance, then the
  // functions 4 (e + a), 5 (2a) and 6 (p - e - a, which is 0).
  dir.write("gryphon.par", read_file(source_path("examples/gryphon.par")) +
                               "SE+\nSUM sumea 1 2\nSUM twoa 2(2.0)\nSUM nothing 3 1(-1.0) 2(-1.0)\n"
                               "VRA h2 2 4\nVRA gtwo 5 3\nVRA bad 1 6\nCOR root 2 4 2\nEND\n");
  dir.write("BestPoint", "  -1110.5  2  1084\n 4.2\n 2.9\n");
  dir.write("AvInfoCovs", " -1110.5 2\n 1 1 61.0\n 1 2 -23.0\n 2 2 32.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string text = dir.read("BestSoFar.out");

  const double det = 61.0 * 32.0 - 23.0 * 23.0;
  const double ve = 32.0 / det, va = 61.0 / det, cae = 23.0 / det;
  const double e = 4.2, a = 2.9, p = a + e;
  const double vp = ve + va + 2.0 * cae, cap = va + cae;
  const double h2 = a / p;
  const double se_h2 = std::sqrt((va * p * p + vp * a * a - 2.0 * a * p * cap) / (p * p * p * p));

  const auto lines = words_by_line(text);
  std::size_t at = 0;
  while (at < lines.size() && !(lines[at].size() == 4 && lines[at][0] == "Linear")) ++at;
  ASSERT_LT(at + 8, lines.size()) << text;
  const auto& f4 = lines[at + 1];
  ASSERT_EQ(f4.size(), 4u) << text;
  EXPECT_EQ(f4[0] + f4[1], "4sumea");
  EXPECT_NEAR(std::stod(f4[2]), p, 1e-5);
  EXPECT_NEAR(std::stod(f4[3]), std::sqrt(vp), 1e-5 * std::sqrt(vp));
  const auto& f5 = lines[at + 2];
  EXPECT_EQ(f5[0] + f5[1], "5twoa");
  EXPECT_NEAR(std::stod(f5[2]), 2.0 * a, 1e-5);
  EXPECT_NEAR(std::stod(f5[3]), 2.0 * std::sqrt(va), 1e-5);
  EXPECT_EQ(lines[at + 3][0] + lines[at + 3][1], "6nothing");
  EXPECT_NEAR(std::stod(lines[at + 3][2]), 0.0, 1e-9);

  EXPECT_EQ(lines[at + 4], (std::vector<std::string>{"Variance", "ratios", "and", "correlations"}));
  const auto& g1 = lines[at + 5];
  ASSERT_EQ(g1.size(), 5u) << text;
  EXPECT_EQ(g1[0] + g1[1] + g1[4], "1h2vrat");
  EXPECT_NEAR(std::stod(g1[2]), h2, 1e-5);
  EXPECT_NEAR(std::stod(g1[3]), se_h2, 1e-5);
  const auto& g2 = lines[at + 6];
  EXPECT_EQ(g2[0] + g2[1] + g2[4], "2gtwovrat");
  EXPECT_NEAR(std::stod(g2[2]), 2.0 * h2, 1e-5);
  EXPECT_NEAR(std::stod(g2[3]), 2.0 * se_h2, 1e-5);
  // The ratio over 0 is said not formed, on the screen and in its place in
  // the file; the next entry keeps its own number 4: a / sqrt(p a), the
  // root of the heritability, whose sampling error is se(h2) / (2 sqrt(h2)).
  const auto& g3 = lines[at + 7];
  ASSERT_GE(g3.size(), 4u) << text;
  EXPECT_EQ(g3[0] + g3[1] + g3[2] + g3[3], "3badnotformed:");
  const auto& g4 = lines[at + 8];
  ASSERT_EQ(g4.size(), 5u) << text;
  EXPECT_EQ(g4[0] + g4[1] + g4[4], "4rootcorr");
  EXPECT_NEAR(std::stod(g4[2]), std::sqrt(h2), 1e-5);
  EXPECT_NEAR(std::stod(g4[3]), se_h2 / (2.0 * std::sqrt(h2)), 1e-5);
  EXPECT_NE(r.out.find(" The function bad of SE+ is not formed: its denominator is "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarsil::testing
