// The Beta penalty on canonical eigenvalues: values worked out by hand,
// and value and derivatives against a direct sum of Beta log densities and
// its central differences, in every scale of the eigenvalues.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "linalg/qjroutines.h"
#include "penalties/pacpac.h"
#include "penalties_fixture.h"

namespace tarsil::testing {
namespace {

// Minus the sum of the log densities of Beta(a + 1, b + 1), a = m (nu - 2),
// b = (1 - m)(nu - 2), m the mean of the eigenvalues.
double beta_penalty(const std::vector<double>& lam, double nu) {
  const double n = static_cast<double>(lam.size());
  double m = 0.0;
  for (double l : lam) m += l / n;
  const double a = m * (nu - 2.0), b = (1.0 - m) * (nu - 2.0);
  double p = 0.0;
  for (double l : lam)
    p -= std::lgamma(nu) - std::lgamma(a + 1.0) - std::lgamma(b + 1.0) + a * std::log(l) + b * std::log(1.0 - l);
  return p;
}

double from_scale(const char* form, double t) {
  const std::string f(form);
  if (f == "LOGARITH") return std::exp(t);
  if (f == "LOGISTIC") return 1.0 / (1.0 + std::exp(-t));
  return t;
}

}  // namespace

TEST_F(PenaltyRoutines, BetaPenaltyOfOneEigenvalue) {
  const double pi2 = std::numbers::pi * std::numbers::pi;
  for (const char* form : {"ORIGINAL", "LOGARITH"}) {
    SCOPED_TRACE(form);
    canonical({0.5}, form, 4.0);
    double p = 0.0;
    ASSERT_TRUE(can_penalise(1, p, estimates.parvec));
    EXPECT_NEAR(p, std::log(2.0 / 3.0), 1e-14);
    EXPECT_NEAR(penpac.d1pen(1), 0.0, 1e-9);
    const double d2 = 8.0 * (pi2 / 6.0 - 1.0) - 8.0;
    // trigamma carries an error of about 1e-9
    EXPECT_NEAR(penpac.d2pen(1), std::string(form) == "ORIGINAL" ? d2 : d2 / 4.0, 1e-7);
    EXPECT_TRUE(penfiles.derivs_current);
  }
  // nu = 2: no penalty and no derivatives.
  canonical({0.3, 0.8}, "ORIGINAL", 2.0);
  double p = 1.0;
  ASSERT_TRUE(can_penalise(1, p, estimates.parvec));
  EXPECT_EQ(p, 0.0);
  for (std::int64_t i = 1; i <= penpac.d2pen.ubound(); ++i) EXPECT_EQ(penpac.d2pen(i), 0.0);
}

TEST_F(PenaltyRoutines, BetaPenaltyDerivativesAgainstDifferences) {
  struct Case {
    std::vector<double> lam;
    const char* form;
    double nu;
    std::int32_t pre;
  };
  const Case cases[] = {
      {{0.2, 0.6}, "ORIGINAL", 10.0, 0},
      {{0.2, 0.6}, "LOGARITH", 10.0, 0},
      {{0.2, 0.6}, "LOGISTIC", 10.0, 0},
      {{0.7, 0.15, 0.4}, "ORIGINAL", 6.5, 3},
      {{0.7, 0.15, 0.4}, "LOGARITH", 6.5, 3},
      {{0.9, 0.05, 0.5, 0.33}, "LOGISTIC", 25.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " n=" + std::to_string(c.lam.size()));
    canonical(c.lam, c.form, c.nu, c.pre);
    const auto n = static_cast<std::int32_t>(c.lam.size());
    const std::int32_t np = estimates.nparm;
    double p = 0.0;
    ASSERT_TRUE(can_penalise(1, p, estimates.parvec));
    EXPECT_NEAR(p, beta_penalty(c.lam, c.nu), 1e-11);
    // The reference as a function of the parameters.
    std::vector<double> th(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) th[static_cast<std::size_t>(k)] = estimates.parvec(c.pre + k + 1);
    auto f = [&](const std::vector<double>& t) {
      std::vector<double> l;
      for (double v : t) l.push_back(from_scale(c.form, v));
      return beta_penalty(l, c.nu);
    };
    const double h = 1e-4;
    for (std::int32_t k = 0; k < n; ++k) {
      auto tp = th, tm = th;
      tp[static_cast<std::size_t>(k)] += h;
      tm[static_cast<std::size_t>(k)] -= h;
      const double g = (f(tp) - f(tm)) / (2 * h);
      EXPECT_NEAR(penpac.d1pen(c.pre + k + 1), g, 1e-6 * std::max(1.0, std::fabs(g))) << "first " << k;
      for (std::int32_t l = k; l < n; ++l) {
        auto pp = th, pm = th, mp = th, mm = th;
        pp[static_cast<std::size_t>(k)] += h, pp[static_cast<std::size_t>(l)] += h;
        pm[static_cast<std::size_t>(k)] += h, pm[static_cast<std::size_t>(l)] -= h;
        mp[static_cast<std::size_t>(k)] -= h, mp[static_cast<std::size_t>(l)] += h;
        mm[static_cast<std::size_t>(k)] -= h, mm[static_cast<std::size_t>(l)] -= h;
        const double hess = (f(pp) - f(pm) - f(mp) + f(mm)) / (4 * h * h);
        EXPECT_NEAR(penpac.d2pen(ihmssf(c.pre + k + 1, c.pre + l + 1, np)), hess, 1e-4 * std::max(1.0, std::fabs(hess)))
            << "second " << k << " " << l;
      }
    }
    // Parameters before the eigenvalues and those of the transformation
    // have no derivatives.
    for (std::int32_t i = 1; i <= np; ++i)
      if (i <= c.pre || i > c.pre + n) {
        EXPECT_EQ(penpac.d1pen(i), 0.0);
        for (std::int32_t j = 1; j <= np; ++j) EXPECT_EQ(penpac.d2pen(ihmssf(i, j, np)), 0.0);
      }
  }
  // The hand-worked values of two eigenvalues 0.2 and 0.6 with nu = 10.
  canonical({0.2, 0.6}, "ORIGINAL", 10.0);
  double p = 0.0;
  ASSERT_TRUE(can_penalise(1, p, estimates.parvec));
  EXPECT_NEAR(penpac.d1pen(1), -8.94, 0.01);
  EXPECT_NEAR(penpac.d1pen(2), 7.73, 0.01);
}

TEST_F(PenaltyRoutines, BetaPenaltyRefusals) {
  // Without derivatives the arrays are left alone and marked as stale.
  canonical({0.2, 0.6}, "ORIGINAL", 10.0);
  penpac.d1pen.fill(7.0);
  double p = 0.0;
  ASSERT_TRUE(can_penalise(0, p, estimates.parvec));
  EXPECT_FALSE(penfiles.derivs_current);
  EXPECT_EQ(penpac.d1pen(1), 7.0);
  EXPECT_DOUBLE_EQ(penalties.caneig(2), 0.6);

  // An eigenvalue moved onto its bound: the point evaluated is not
  // rewritten; one far below the bound is an invalid point.
  canonical({0.5, 0.5}, "ORIGINAL", 10.0);
  estimates.parvec(2) = 1.00002;
  ASSERT_TRUE(can_penalise(1, p, estimates.parvec));
  EXPECT_EQ(estimates.parvec(2), 1.00002);
  EXPECT_NEAR(p, beta_penalty({0.5, 1.0 - numbers.caneig_margin}, 10.0), 1e-10);
  estimates.parvec(2) = -0.5;
  EXPECT_FALSE(can_penalise(1, p, estimates.parvec));
  EXPECT_FALSE(penfiles.derivs_current);

  // Not the canonical parameterisation.
  canonical({0.2, 0.6}, "ORIGINAL", 10.0);
  estimates.para_form(1) = "Cholesky";
  Outcome r = capture([&] { can_penalise(1, p, estimates.parvec); });
  EXPECT_REFUSAL(r, "canonical decomposition");
  canonical({0.2, 0.6}, "ORIGINAL", 1.5);
  r = capture([&] { can_penalise(1, p, estimates.parvec); });
  EXPECT_REFUSAL(r, "effective sample size");
}

}  // namespace tarsil::testing
