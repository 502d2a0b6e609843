// The second derivatives of the penalty on the canonical eigenvalues that
// treats them as the order statistics of a uniform sample on a range:
// P = -sum_i [(i - 1) log u_i + (q - i) log(1 - u_i)], u_i the place of
// eigenvalue i in [low, upp]; its share of the average-information matrix
// against second differences of P written out here, the range placed off
// centre so that the two ends weigh differently.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linalg/qjroutines.h"
#include "penalties/pen4der2.h"
#include "penalties_fixture.h"
#include "state/derivs.h"

namespace tarsil::testing {
namespace {

TEST_F(PenaltyRoutines, OrderStatisticPenaltySecondDerivatives) {
  const std::vector<double> lam{0.8, 0.5, 0.3, 0.15};
  const double low = 0.05, upp = 0.95;
  const int q = static_cast<int>(lam.size()), pre = 1;
  canonical(lam, "ORIGINAL", 10.0, pre);
  penalties.penchoice = "CANEIG";
  penalties.pen_form = "BETAORDS";
  penalties.ptune = 1.0;
  penalties.penscale = 1.0;
  penalties.lambda_low = low;
  penalties.lambda_upp = upp;
  for (int i = 1; i <= q; ++i) penalties.caneig(i) = lam[static_cast<std::size_t>(i - 1)];
  const std::int32_t np = estimates.nparm;
  derivs.dypy2.assign(1, np * (np + 1) / 2, 0.0);
  add_pen4der2();

  auto pen = [&](const std::vector<double>& l) {
    double p = 0.0;
    for (int i = 1; i <= q; ++i) {
      const double u = (l[static_cast<std::size_t>(i - 1)] - low) / (upp - low);
      p -= (i - 1) * std::log(u) + (q - i) * std::log(1.0 - u);
    }
    return p;
  };
  const double h = 1e-4;
  for (int i = 0; i < q; ++i)
    for (int j = i; j < q; ++j) {
      auto sh = [&](double a, double b) {
        auto l = lam;
        l[static_cast<std::size_t>(i)] += a;
        l[static_cast<std::size_t>(j)] += b;
        return pen(l);
      };
      const double hess = (sh(h, h) - sh(h, -h) - sh(-h, h) + sh(-h, -h)) / (4 * h * h);
      EXPECT_NEAR(derivs.dypy2(ihmssf(pre + i + 1, pre + j + 1, np)), hess, 1e-5 * std::max(1.0, std::fabs(hess)))
          << i + 1 << " " << j + 1;
    }
}

}  // namespace
}  // namespace tarsil::testing
