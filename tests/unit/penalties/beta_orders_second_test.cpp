// The second derivatives of the penalty on the canonical eigenvalues that
// treats them as the order statistics of a uniform sample on a range:
// P = -sum_i [(i - 1) log u_i + (q - i) log(1 - u_i)], u_i the place of
// eigenvalue i in [low, upp]; its share of the average-information matrix
// against second differences of P written out here, the range placed off
// centre so that the two ends weigh differently. Then the value, first
// and second derivatives of the penalty when the eigenvalues stand in the
// parameter vector out of their order: i is the rank, largest first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "estimation/derivatives/derivatives.h"
#include "estimation/likelihood/penalise.h"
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

// The eigenvalues held in the parameter vector in any order (as after two
// of them changed places during the iterates): the weights go by rank,
// largest first, so the value is that of the eigenvalues sorted, the same
// for every order of the slots, and the first derivatives (scale of
// -2 log L: tuning factor x scale x dP) and the average-information terms
// are the central differences of that value by the parameters of the
// slots.
TEST_F(PenaltyRoutines, OrderStatisticsGoByRankWhateverTheSlots) {
  const double low = 0.05, upp = 0.95, tune = 8.0, scale = 1.0 / 3.0;
  const int pre = 1;
  // P of eigenvalues in any order: sorted largest first, then the weights
  // of the i-th smallest of q uniform values on [low, upp].
  auto ranked = [&](std::vector<double> l) {
    std::sort(l.begin(), l.end(), std::greater<double>());
    const int q = static_cast<int>(l.size());
    double p = 0.0;
    for (int i = 1; i <= q; ++i) {
      const double u = (l[static_cast<std::size_t>(i - 1)] - low) / (upp - low);
      p -= (i - 1) * std::log(u) + (q - i) * std::log(1.0 - u);
    }
    return p;
  };
  const std::vector<std::vector<double>> slots = {
      {0.644, 0.465, 0.186}, {0.186, 0.465, 0.644}, {0.465, 0.644, 0.186}, {0.3, 0.7, 0.45, 0.2}};
  for (const auto& lam : slots) {
    SCOPED_TRACE(::testing::PrintToString(lam));
    const int q = static_cast<int>(lam.size());
    canonical(lam, "ORIGINAL", 10.0, pre);
    penalties.penchoice = "CANEIG";
    penalties.pen_form = "BETAORDS";
    penalties.lambda_low = low;
    penalties.lambda_upp = upp;
    penalties.lrange_set = true;
    penalties.ptune = tune;
    penalties.penscale = scale;
    double p = 0.0;
    const Outcome v = capture([&] { can1_penalise(p, estimates.parvec); });
    ASSERT_FALSE(v.stopped) << v.stop << v.out;
    EXPECT_NEAR(p, ranked(lam), 1e-12);
    for (int i = 1; i <= q; ++i) EXPECT_EQ(penalties.caneig(i), lam[static_cast<std::size_t>(i - 1)]);

    const std::int32_t np = estimates.nparm;
    derivs.devl1.assign(1, np, 0.0);
    derivs.dypy2.assign(1, np * (np + 1) / 2, 0.0);
    const Outcome d = capture([] {
      derivatives::add_pen4der1();
      add_pen4der2();
    });
    ASSERT_FALSE(d.stopped) << d.stop << d.out;
    const double h = 1e-5;
    auto moved = [&](int i, double a, int j, double b) {
      auto l = lam;
      l[static_cast<std::size_t>(i)] += a;
      l[static_cast<std::size_t>(j)] += b;
      return tune * scale * ranked(l);
    };
    for (int i = 0; i < q; ++i) {
      const double grad = (moved(i, h, i, 0.0) - moved(i, -h, i, 0.0)) / (2 * h);
      EXPECT_NEAR(derivs.devl1(pre + i + 1), grad, 1e-6 * std::max(1.0, std::fabs(grad))) << "slot " << i + 1;
      for (int j = i; j < q; ++j) {
        const double hess =
            (moved(i, h, j, h) - moved(i, h, j, -h) - moved(i, -h, j, h) + moved(i, -h, j, -h)) / (4 * h * h);
        EXPECT_NEAR(derivs.dypy2(ihmssf(pre + i + 1, pre + j + 1, np)), hess, 1e-4 * std::max(1.0, std::fabs(hess)))
            << "slots " << i + 1 << " " << j + 1;
      }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
