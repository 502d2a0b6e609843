// The AI-REML check at the end of EM, PX-EM and the simplex goes to the
// maximum at AI-REML's own criterion on the change in log L (5e-4), or the
// road's where that is finer, however coarse a criterion the road was
// given: on balanced one-way data (one_way.h) the end lies within 1e-6 of
// the closed-form maximum in log L, inside the boundary and on it. (A
// check at the road's criterion of 0.5 or 0.05 stopped 6e-6 to 7e-5 below,
// the variances off in their fifth digit.)
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace tarsil::testing
