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
#include "dense_loglike.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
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
  // the solution files carry six significant digits, of numbers up to 10
  // here (the run sets group 2 to zero, which the fixed effects absorb, and
  // group 1 holds the difference of the two).
  constexpr double kTol = 1e-5;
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

// Explicit groups held at a variance that makes them fixed effects, every
// unknown parent in a group, so that the proportions of every animal sum to
// one and the herds absorb the sum of the groups. The equations then have
// an eigenvalue of the order of 1 over the groups' variance s2, which a
// factorisation forms from numbers of the order of the records (log L
// carried its rounding times s2); the run leaves one group out and takes
// its part of log L in closed form. The dense reference forms log L of the
// whole model in the null space of [X groups] and its complement, where
// the groups' part is N'DN (D the inverse of the groups' covariance
// matrix) with no difference of large numbers.
reference::Description groups_at(double variance, bool two_traits = false, bool held = true) {
  using namespace reference;
  Description d = two_traits ? generate({Feature::groups_explicit, Feature::two_traits}, 2).description
                             : generate({Feature::groups_explicit}, 1).description;
  for (auto& m : d.matrices)
    if (d.randoms[static_cast<std::size_t>(m.effects[0])].structure == Structure::groups) {
      for (int i = 0; i < m.order(); ++i) m.value(i, i) = variance;
      m.held = held;
    }
  return d;
}

// A single evaluation (--like1) estimates nothing: the groups act as fixed
// effects at such a variance whether their matrix is held (FIXVAR) or
// not. A variance that is not held must stay within 5 times the raw
// variance of the trait: the records of one sex, 1000 more, make that
// large, while the fixed effects take up the difference.
TEST(GeneticGroups, HugeVarianceLeavesLogLExact) {
  using namespace reference;
  OneThread one;
  // One trait, and two traits on one line (a combination per trait); the
  // groups' matrix held, or not held beside records that spread the trait.
  const struct {
    bool two_traits, held;
    std::vector<double> variances;
    const char* left_out;
    std::vector<std::pair<int, int>> absorbed;  // group and trait
  } cases[] = {{false, true, {1e6, 1e8, 1e10, 1e12}, "set to zero as a level of a fixed effect: group 3;", {{3, 1}}},
               {true, true, {1e6, 1e8, 1e10, 1e12},
                "set to zero as a level of a fixed effect: group 3 (trait 1), group 3 (trait 2);", {{3, 1}, {3, 2}}},
               {false, false, {1.2e6}, "set to zero as a level of a fixed effect: group 3;", {{3, 1}}}};
  for (const auto& c : cases)
    for (const double variance : c.variances) {
      SCOPED_TRACE(std::string(c.two_traits ? "two traits" : "one trait") + (c.held ? ", held" : ", not held") +
                   ", variance of the groups " + std::to_string(variance));
      Description d = groups_at(variance, c.two_traits, c.held);
      if (!c.held)
        for (DataLine& l : d.lines)
          if (d.value(l, "sex") == 1) l.values[static_cast<std::size_t>(d.column("y1"))] += 1000.0;
      TempDir dir;
      write_case(d, dir.path());
      const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m"});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      EXPECT_NE(r.out.find(c.left_out), std::string::npos) << r.out;
      Reference ref(d);
      ASSERT_EQ(ref.absorbed_groups(), c.absorbed);
      EXPECT_NEAR(printed_logl(r), ref.logl(), 1e-6);
    }
}

// The column "par. change" of the AI-REML lines of Iterates.
std::vector<double> parameter_changes(const std::string& iterates) {
  std::vector<double> c;
  std::istringstream in(iterates);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (w.size() >= 5 && w[0] == "AI") c.push_back(std::stod(w[4]));
  }
  return c;
}

// An estimation beside the groups held at 1e10: the maximum of the dense
// reference, the solutions with the group left out set to zero (marked **
// in its file), the sampling errors, and --blup -c at the point. Its
// iterates are those beside the groups held at 1e6: the relative change of
// the parameters is that of the parameters estimated, not scaled down by
// the size of the held one.
TEST(GeneticGroups, EstimationBesideHugeHeldVarianceReachesTheDenseMaximum) {
  OneThread one;
  std::vector<double> changes[2];
  for (const double variance : {1e6, 1e10}) {
    SCOPED_TRACE("variance of the groups " + std::to_string(variance));
    const reference::Description d = groups_at(variance);
    TempDir dir;
    reference::write_case(d, dir.path());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    changes[variance > 1e8 ? 1 : 0] = parameter_changes(dir.read("Iterates"));
    if (variance < 1e8) continue;
    ReferenceCheck o;
    o.estimates = true;
    o.blup_words = {"--batch", "--blup", "-c", "m"};
    const reference::Differences diffs = check_with_reference(d, dir.path(), o);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
    EXPECT_NE(dir.read("RnSoln_gg.dat").find("  **\n"), std::string::npos) << dir.read("RnSoln_gg.dat");
  }
  ASSERT_EQ(changes[0].size(), changes[1].size());
  ASSERT_GE(changes[0].size(), 3u);
  for (std::size_t i = 1; i < changes[0].size(); ++i)
    EXPECT_NEAR(changes[1][i], changes[0][i], 0.01 * changes[0][i] + 1e-6) << "iterate " << i;
}

}  // namespace
}  // namespace tarsil::testing
