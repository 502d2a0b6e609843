// The rise that the steps from a row at zero promise, against its closed
// form: balanced one-way data (one_way.h) whose REML sire variance lies
// inside, continued (-c) from the point with the sire variance at zero and
// the residual at its REML value there, (SSB + SSW) / (N - 1). At that
// point the gradient in the residual is 0, the slope out of zero in the
// sire variance is g = n / (2 v) (SSB / v - (s - 1)), and the average
// information is
//   I_ss = n^2 SSB / (2 v^3),  I_se = n SSB / (2 v^3),  I_ee = (SSB + SSW) / (2 v^3),
// so the Newton step promises g^2 I_ee / (2 (I_ss I_ee - I_se^2)). The
// first iterate says it; a promise stated twice too large, or a rise of a
// freed direction without its half, would show here.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "one_way.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The number after "promise" on the first iterate line of the steps from
// the point, or -1.
double first_promise(const std::string& out) {
  const std::size_t at = out.find("iterate 1:");
  if (at == std::string::npos) return -1.0;
  const std::size_t p = out.find("promise", at);
  if (p == std::string::npos || p > out.find('\n', at)) return -1.0;
  std::istringstream in(out.substr(p + 7));
  double x = -1.0;
  in >> x;
  return x;
}

TEST(FreedDirection, PromiseOutOfARowAtZeroIsTheNewtonRise) {
  for (const double unit : {1e-2, 1e2}) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit);
    const OneWay d = one_way(0.2, unit);
    const int s = d.n.sires, n = d.n.per_sire, total = s * n;
    const double v = (d.ssb + d.ssw) / (total - 1);
    const double g = 0.5 * n / v * (d.ssb / v - (s - 1));
    const double v3 = 2.0 * v * v * v;
    const double iss = n * n * d.ssb / v3, ise = n * d.ssb / v3, iee = (d.ssb + d.ssw) / v3;
    const double promise = 0.5 * g * g * iee / (iss * iee - ise * ise);
    ASSERT_GT(promise, 1.0);
    TempDir dir;
    write_one_way(dir, d, {v, 0.0});
    // The point with the sire variance at zero, as BestPoint keeps it.
    const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "m.par"});
    ASSERT_TRUE(ended_normally(l)) << l.out;
    dir.write("BestPoint", dir.read("LogLikeOnly"));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
    EXPECT_TRUE(ended_normally(r)) << r.out;
    // Two digits on the screen.
    EXPECT_NEAR(first_promise(r.out), promise, 0.06 * promise) << r.out;
    // And the maximum reached from there.
    const OneWayPoint p = one_way_best_point(dir);
    const OneWayPoint top = reml_point(d);
    EXPECT_NEAR(logl_at(d, p.ve, p.vs), logl_at(d, top.ve, top.vs), 1e-6);
  }
}

}  // namespace
}  // namespace tarsil::testing
