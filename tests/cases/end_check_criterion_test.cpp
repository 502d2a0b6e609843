// The AI-REML check at the end of EM, PX-EM and the simplex goes to the
// maximum at AI-REML's own criterion on the change in log L (5e-4), or the
// road's where that is finer, however coarse a criterion the road was
// given: on balanced one-way data (one_way.h) the end lies within 1e-6 of
// the closed-form maximum in log L, inside the boundary and on it. (A
// check at the road's criterion of 0.5 or 0.05 stopped 6e-6 to 7e-5 below,
// the variances off in their fifth digit.) The simplex ends each start on
// the criterion given with --simplex (a hundredth of it at each new
// polytope) and its restarts on AI-REML's criterion on log L: the screen
// and the log say which is which.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "one_way.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

TEST(EndCheckCriterion, CoarseRoadsEndAtTheMaximum) {
  // Inside the boundary (a sire variance of a fifth of the residual) and
  // on it (the sire mean square below the within one), from a start twice
  // the residual variance.
  for (const double share : {0.2, -0.05}) {
    const OneWay d = one_way(share, 1.0);
    const OneWayPoint top = reml_point(d);
    for (const std::string road : {"--emalg5000,0.5", "--pxem5000,0.5", "--simplex1000,0.5", "--emalg5000,0.05"}) {
      SCOPED_TRACE(::testing::Message() << road << " share " << share);
      TempDir dir;
      write_one_way(dir, d, {2.0 * top.ve, 0.5 * top.ve});
      const RunResult r = run_tarsil(dir.path(), {road, "--batch", "m.par"});
      EXPECT_TRUE(ended_normally(r)) << tail(r.out);
      if (!dir.exists("BestPoint")) continue;
      const OneWayPoint p = one_way_best_point(dir);
      EXPECT_NEAR(logl_at(d, p.ve, p.vs), logl_at(d, top.ve, top.vs), 1e-6);
      EXPECT_NEAR(p.ve, top.ve, 1e-4 * top.ve);
      EXPECT_NEAR(p.vs, top.vs, 1e-4 * top.ve);
    }
  }
}

TEST(EndCheckCriterion, SimplexStartsEndOnTheGivenCriterion) {
  // Two criteria five orders apart, records in two units: start k (from 0)
  // ends with the variance of its vertices' -2 log L below c / 100^k, each
  // restart but the last gains 5e-4 or more in log L, and the last less.
  const std::regex start_end(R"(no\. of iterates += +(\d+)\n.*\n +vertex variance of -2 log L = (\S+) \(criterion (\S+):)");
  const std::regex restart(R"(the new polytope gained (\S+) in log L \(restarts end below (\S+),)");
  for (const double unit : {0.007, 37.0}) {
    const OneWay d = one_way(0.2, unit);
    const OneWayPoint top = reml_point(d);
    std::vector<int> first_iterates;
    for (const std::string given : {"100", "1e-3"}) {
      const double c = std::stod(given);
      SCOPED_TRACE(::testing::Message() << "criterion " << c << " unit " << unit);
      TempDir dir;
      write_one_way(dir, d, {2.0 * top.ve, 0.5 * top.ve});
      const RunResult r = run_tarsil(dir.path(), {"--simplex1000," + given, "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(r)) << tail(r.out);
      const std::string log = dir.read("TARSIL.log");
      for (const std::string* screen : {&r.out, &log}) {
        const std::string& text = *screen;
        std::vector<double> variance, criterion, gain;
        int iterates = -1;
        for (std::sregex_iterator m(text.begin(), text.end(), start_end), e; m != e; ++m) {
          if (iterates < 0) iterates = std::stoi((*m)[1]);
          variance.push_back(std::stod((*m)[2]));
          criterion.push_back(std::stod((*m)[3]));
        }
        for (std::sregex_iterator m(text.begin(), text.end(), restart), e; m != e; ++m) {
          gain.push_back(std::stod((*m)[1]));
          EXPECT_DOUBLE_EQ(std::stod((*m)[2]), 5e-4);
        }
        ASSERT_GE(criterion.size(), 2u) << tail(text);
        ASSERT_EQ(gain.size(), criterion.size() - 1) << tail(text);
        for (std::size_t k = 0; k < criterion.size(); ++k) {
          EXPECT_NEAR(criterion[k], c * std::pow(0.01, static_cast<double>(k)), 1e-5 * criterion[k]) << k;
          EXPECT_LT(variance[k], criterion[k]) << k;
        }
        for (std::size_t k = 0; k + 1 < gain.size(); ++k) EXPECT_GE(gain[k], 5e-4) << k;
        EXPECT_LT(gain.back(), 5e-4);
        if (screen == &r.out) first_iterates.push_back(iterates);
      }
      const OneWayPoint p = one_way_best_point(dir);
      EXPECT_NEAR(logl_at(d, p.ve, p.vs), logl_at(d, top.ve, top.vs), 1e-6);
    }
    // The coarse criterion ends the first start sooner.
    ASSERT_EQ(first_iterates.size(), 2u);
    EXPECT_LT(first_iterates[0], first_iterates[1]);
  }
}

}  // namespace
}  // namespace tarsil::testing
