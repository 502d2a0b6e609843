// Genetic groups as pseudo-animals (PSEUDOFIX) in place of the unknown
// parents of an inbred pedigree: the estimates of one and of three traits
// (with missing records) are the maximum of the dense REML of the model
// with the groups fixed, built in the test (group_parents.h), on the
// default road and after the EM algorithms hand over to AI-REML.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "group_parents.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using group_parents::DenseGroupsReml;

struct Road {
  int nt;
  std::vector<std::string> options;
  bool pc = false;  // principal components at full rank: the factor of G in the equations
};

const char* starts(int nt, bool pc = false) {
  if (pc) return "VAR animal 3 3\n1.5 0.3 0.1\n1.2 0.2\n0.8\nVAR residual 3\n1.5 0.3 0.1\n1.5 0.2\n1.0\n";
  return nt == 1 ? "VAR animal 1\n2.0\nVAR residual 1\n2.0\n"
                 : "VAR animal 3\n1.5 0.3 0.1\n1.2 0.2\n0.8\nVAR residual 3\n1.5 0.3 0.1\n1.5 0.2\n1.0\n";
}

// The same values as the VAR blocks, residual first.
std::vector<double> start_values(int nt) {
  if (nt == 1) return {2.0, 2.0};
  return {1.5, 0.3, 0.1, 1.5, 0.2, 1.0, 1.5, 0.3, 0.1, 1.2, 0.2, 0.8};
}

TEST(GeneticGroupsAsParents, EstimatesAreTheDenseRemlMaximum) {
  const group_parents::Data data = group_parents::make_data();
  // The pedigree is what the case is for: inbred animals, and animals with
  // a group as one parent and an animal as the other.
  int inbred = 0, one_group = 0;
  for (int i = 0; i < data.n(); ++i) {
    if (data.inbreeding(i) > 0.0) ++inbred;
    const auto& x = data.animals[static_cast<std::size_t>(i)];
    if ((x.sire <= group_parents::ngroups) != (x.dam <= group_parents::ngroups)) ++one_group;
  }
  EXPECT_GE(inbred, 15);
  EXPECT_GE(one_group, 10);
  // The EM algorithms hand over to AI-REML with levels treated as fixed.
  // The analysis of principal components holds the factor of G in the
  // equations, groups included: the groups must not count there either.
  const Road roads[] = {{1, {}}, {1, {"--emalg"}}, {1, {"--pxem"}}, {3, {}}, {3, {}, true}};
  for (int nt : {1, 3}) {
    const DenseGroupsReml dense(data, nt);
    const std::vector<double> best = dense.maximum(start_values(nt));
    const double best_logl = -0.5 * dense.m2(best);
    for (const Road& road : roads) {
      if (road.nt != nt) continue;
      SCOPED_TRACE(std::to_string(nt) + " trait(s)" + (road.options.empty() ? "" : " " + road.options[0]) +
                   (road.pc ? " PC" : ""));
      TempDir dir;
      dir.write("data.txt", data.dat);
      dir.write("animal.ped", data.ped);
      dir.write("m.par", group_parents::parameter_file(nt, starts(nt, road.pc), road.pc));
      std::vector<std::string> args = road.options;
      args.insert(args.end(), {"--batch", "m.par"});
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      EXPECT_NE(r.out.find("AIREML has converged"), std::string::npos) << r.out;
      if (!road.options.empty()) {
        EXPECT_NE(r.out.find("switching to AI-REML"), std::string::npos) << r.out;
      }
      const BestPointFile bp = read_best_point(dir.read("BestPoint"));
      ASSERT_EQ(bp.values.size(), best.size()) << dir.read("BestPoint");
      // The estimates lie within the run's stopping rule (a change in log L
      // of 5e-4) of the maximum, and the log L reported is the dense one
      // there.
      const double at = -0.5 * dense.m2(bp.values);
      EXPECT_GT(at, best_logl - 1e-3);
      EXPECT_NEAR(bp.logl(), at, 1e-4);
      if (nt != 1 || !road.options.empty()) continue;
      // The slope of the program's own log L (--like1) in the genetic
      // variance at the estimates, by central differences, is the dense one
      // there and as good as nil.
      const double h = 1e-3 * bp.values[1];
      double at_h[2] = {0.0, 0.0};
      for (int side = 0; side < 2; ++side) {
        std::ostringstream starts_h;
        starts_h.precision(17);
        starts_h << "VAR animal 1\n" << bp.values[1] + (side == 0 ? h : -h) << "\nVAR residual 1\n" << bp.values[0] << "\n";
        dir.write("like.par", group_parents::parameter_file(nt, starts_h.str()));
        const RunResult like = run_tarsil(dir.path(), {"--like1", "--batch", "like.par"});
        ASSERT_TRUE(ended_normally(like)) << like.out << like.err;
        at_h[side] = printed_logl(like);
      }
      std::vector<double> g, ai;
      dense.derivatives(bp.values, g, ai);
      const double slope = (at_h[0] - at_h[1]) / (2.0 * h);
      EXPECT_NEAR(slope, g[1], 1e-4);
      EXPECT_LT(std::abs(slope), 0.05);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
