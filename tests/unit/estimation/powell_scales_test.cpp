// The scales of Powell's search: a parameter that starts at 0 moves by the
// same relative step as the others, taken of the mean magnitude of the
// non-zero starting values of its own covariance matrix (the residual
// matrix, then each random effect's). The steps are read off the points of
// the first round, which a quadratic evaluated in the test (in place of
// the likelihood) receives.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "estimation/maximisers/maximisers.h"
#include "estimation/maximisers/derivative_free/powell.h"
#include "scratch_dir.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/numbers.h"

namespace tarsil::testing {
namespace {

class PowellScales : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    saved_estimates_ = estimates;
    saved_maximise_ = maximise;
  }
  void TearDown() override {
    powell_internal::evaluation_hook = nullptr;
    estimates = saved_estimates_;
    maximise = saved_maximise_;
    ScratchDirTest::TearDown();
  }
  EstimatesBlock saved_estimates_;
  MaximiseBlock saved_maximise_;
};

TEST_F(PowellScales, ZeroStartsTakeTheMeanOfTheirOwnMatrix) {
  // Residual matrix: 100 and a covariance at 0; animal matrix: 2, a
  // covariance at 0, 6. Own scales: 100 and (2 + 6) / 2 = 4.
  const std::vector<double> start = {100.0, 0.0, 2.0, 0.0, 6.0};
  const std::vector<double> scale = {100.0, 100.0, 2.0, 4.0, 6.0};
  const int n = static_cast<int>(start.size());
  estimates.nnparm.assign(0, 1, 0);
  estimates.nnparm(0) = 2;
  estimates.nnparm(1) = 3;
  estimates.nrparm = 2;
  estimates.notfixed.assign(1, n, true);
  estimates.xbest = -1e36;
  maximise.powell_scale = 0.12;
  maximise.powell_conv = 0.5;
  maximise.powell_fdiff = 2e-5;
  std::vector<std::vector<double>> points;
  powell_internal::evaluation_hook = [&](const base::Vec<double>& p) {
    std::vector<double> v(static_cast<std::size_t>(n));
    double f = 0.0;
    for (int i = 1; i <= n; ++i) {
      v[static_cast<std::size_t>(i - 1)] = p(i);
      const double d = p(i) - 1.5 * start[static_cast<std::size_t>(i - 1)] - 1.0;
      f += d * d;
    }
    points.push_back(v);
    return f;
  };
  base::Vec<double> x;
  x.assign(1, n, 0.0);
  for (int i = 1; i <= n; ++i) x(i) = start[static_cast<std::size_t>(i - 1)];
  double f = 0.0;
  bool converged = false;
  const Outcome o = capture([&] { powell(f, x, n, 1, converged); });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  ASSERT_FALSE(points.empty());
  // The first point is the start itself.
  for (int i = 0; i < n; ++i) EXPECT_EQ(points[0][static_cast<std::size_t>(i)], start[static_cast<std::size_t>(i)]);
  // The first trial along each parameter's own direction moves it alone by
  // the same step times its scale.
  std::vector<double> step(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    for (const auto& p : points)
      if (p[static_cast<std::size_t>(i)] != start[static_cast<std::size_t>(i)]) {
        step[static_cast<std::size_t>(i)] = p[static_cast<std::size_t>(i)] - start[static_cast<std::size_t>(i)];
        break;
      }
    ASSERT_NE(step[static_cast<std::size_t>(i)], 0.0) << "parameter " << i + 1 << " never moved";
  }
  const double unit = step[0] / scale[0];
  EXPECT_GT(unit, 0.0);
  for (int i = 1; i < n; ++i)
    EXPECT_NEAR(step[static_cast<std::size_t>(i)] / scale[static_cast<std::size_t>(i)], unit, 1e-12 * unit)
        << "parameter " << i + 1;
}

}  // namespace
}  // namespace tarsil::testing
