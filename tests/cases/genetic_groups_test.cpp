// The textbook example with two unknown-parent groups: the calves of the
// animal-model example, each unknown parent assigned to group 1 or 2. The
// groups are fitted explicitly (SPECIAL GENGROUPS), the proportions of each
// animal's genes from either group given in the pedigree over a scale of
// 10000, and the groups given a variance so large that they act as fixed
// effects. Sex and groups are confounded, so the solutions are compared
// through estimable functions with the printed ones: breeding values
// u* = u + Q g, differences between sexes, groups and breeding values.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case_models.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The solutions of a solution file by the level's original ID.
std::map<int, double> solutions_by_id(const std::string& text) {
  std::map<int, double> s;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the column heading
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (w.size() >= 4) s[std::stoi(w[1])] = std::stod(w[3]);
  }
  return s;
}

TEST(GeneticGroups, TextbookExampleThroughEstimableFunctions) {
  TempDir dir;
  write_genetic_groups_example(dir);
  const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;

  const auto u = solutions_by_id(dir.read("RnSoln_calf.dat"));
  const auto g = solutions_by_id(dir.read("RnSoln_gg.dat"));  // each group under its number
  ASSERT_EQ(u.size(), 8u);
  ASSERT_EQ(g.size(), 2u);
  std::map<int, double> sex;
  {
    std::istringstream in(dir.read("FixSolutions.out"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::vector<std::string> w;
      for (std::string x; l >> x;) w.push_back(x);
      if (w.size() >= 8 && w[0] == "1" && w[1] == "sex") sex[std::stoi(w[3])] = std::stod(w[4]);
    }
  }
  ASSERT_EQ(sex.size(), 2u);
  const double q1[8] = {0.5, 0.5, 0.5, 0.25, 0.5, 0.5, 0.375, 0.5};
  std::map<int, double> ustar;
  for (int i = 1; i <= 8; ++i) ustar[i] = u.at(i) + q1[i - 1] * g.at(1) + (1.0 - q1[i - 1]) * g.at(2);

  // The printed solutions with group 1 set to zero (sex of the raw data);
  // the solution files carry six significant digits.
  constexpr double kTol = 2e-6;
  const double book_u[8] = {-0.76706148, -0.92310585, -0.96296296, -1.26790750,
                            -1.09907877, -0.72776838, -1.33840948, -0.76790750};
  const double book_sex[2] = {5.45807483, 4.31342367}, book_g2 = -1.76875353;
  EXPECT_NEAR(g.at(2) - g.at(1), book_g2, kTol);
  EXPECT_NEAR(sex.at(1) - sex.at(2), book_sex[0] - book_sex[1], kTol);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_NEAR(ustar.at(i) - g.at(1), book_u[i - 1], kTol) << "animal " << i;
    EXPECT_NEAR(ustar.at(i) - ustar.at(1), book_u[i - 1] - book_u[0], kTol) << "animal " << i;
  }
  // Sex plus breeding value, on the scale of the data (the solutions are
  // those of the data taken about their mean).
  double ybar = 0.0;
  for (double y : {4.5, 2.9, 3.9, 3.5, 5.0}) ybar += y / 5.0;
  EXPECT_NEAR(sex.at(1) + ybar + ustar.at(4), book_sex[0] + book_u[3], kTol);
}

}  // namespace
}  // namespace tarsil::testing
