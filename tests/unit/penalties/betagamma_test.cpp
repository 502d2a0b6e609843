// Log gamma, digamma and trigamma, the gamma and beta functions and the
// inverse-Wishart log density, against the C library's gamma functions,
// finite differences of them, series and closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "penalties/betagamma.h"
#include "penalties_fixture.h"

namespace tarsil::testing {
namespace {

constexpr double euler = 0.5772156649015329;
constexpr double pi = std::numbers::pi;

TEST(SpecialFunctions, LogGammaOverEveryInterval) {
  // Points in each approximation, at the ends of the intervals and on the
  // asymptotic series with and without its correction terms.
  const double xs[] = {1e-10, 0.01,   0.3,  0.5, 0.6, 0.6796875, 0.9,  1.2,  1.5,   1.7,    3.0,
                       4.0,   4.0001, 7.3,  10,  12,  12.5,      33.3, 1e3,  1e10,  1e80,   1e300};
  for (double x : xs) {
    SCOPED_TRACE(x);
    const double want = std::lgamma(x);
    EXPECT_NEAR(ddlgama(x), want, 4e-15 * std::max(1.0, std::fabs(want)));
  }
  EXPECT_EQ(ddlgama(1.0), 0.0);
  EXPECT_EQ(ddlgama(2.0), 0.0);
  EXPECT_NEAR(ddlgama(0.5), std::log(std::sqrt(pi)), 1e-15);
  EXPECT_NEAR(ddlgama(10.0), std::log(362880.0), 1e-14);
  EXPECT_DOUBLE_EQ(ddlgama(1e-17), -std::log(1e-17));
  // Outside the domain: the marker value, which callers test for.
  for (double x : {0.0, -1.0, 3e305, std::nan("")}) {
    EXPECT_EQ(ddlgama(x), ddlgama_xinf);
    EXPECT_FALSE(lgamma_in_domain(x));
  }
  EXPECT_TRUE(lgamma_in_domain(2.55e305));
}

TEST(SpecialFunctions, DigammaAndTrigamma) {
  EXPECT_NEAR(digamma(1.0), -euler, 2e-10);
  EXPECT_NEAR(digamma(0.5), -euler - 2.0 * std::log(2.0), 2e-10);
  EXPECT_NEAR(trigamma(1.0), pi * pi / 6.0, 2e-9);
  EXPECT_NEAR(trigamma(0.5), pi * pi / 2.0, 2e-9);
  EXPECT_DOUBLE_EQ(digamma(1e-6), -euler - 1e6);
  EXPECT_DOUBLE_EQ(trigamma(1e-4), 1e8);
  for (double x : {0.0, -2.5}) {
    EXPECT_EQ(digamma(x), 0.0);
    EXPECT_EQ(trigamma(x), 0.0);
  }
  // Against central differences of ln Gamma and a direct sum of the series
  // psi'(x) = sum 1/(x + k)^2.
  for (double x : {0.05, 0.7, 1.3, 2.0, 4.9, 8.5, 20.0, 150.0}) {
    SCOPED_TRACE(x);
    // Central differences with one Richardson step.
    auto cd = [x](double h) { return (std::lgamma(x + h) - std::lgamma(x - h)) / (2.0 * h); };
    const double h = 2e-3 * x;
    const double fd = (4.0 * cd(h / 2.0) - cd(h)) / 3.0;
    EXPECT_NEAR(digamma(x), fd, 1e-9 * std::max(1.0, std::fabs(fd)));
    double s = 0.0;
    const int terms = 200000;
    for (int k = terms - 1; k >= 0; --k) s += 1.0 / ((x + k) * (x + k));
    s += 1.0 / (x + terms) + 0.5 / ((x + terms) * (x + terms));  // the tail
    EXPECT_NEAR(trigamma(x), s, 2e-9 * std::max(1.0, s));
  }
}

TEST_F(PenaltyRoutines, GammaAndBeta) {
  double g = 0.0;
  const double xs[] = {0.5, 4.5, -0.5, -1.5, 2.7, 0.1, -3.3, 30.5};
  for (double x : xs) {
    SCOPED_TRACE(x);
    gamma(x, g);
    EXPECT_NEAR(g, std::tgamma(x), 1e-13 * std::fabs(std::tgamma(x)));
  }
  gamma(5.0, g);
  EXPECT_EQ(g, 24.0);
  gamma(1.0, g);
  EXPECT_EQ(g, 1.0);
  gamma(171.0, g);
  EXPECT_NEAR(g, std::tgamma(171.0), 1e-12 * g);
  for (double x : {0.0, -3.0}) {
    gamma(x, g);
    EXPECT_EQ(g, 1e300);
  }
  gamma(1e10, g);
  EXPECT_TRUE(std::isnan(g));
  double b = 0.0;
  beta(1.0, 1.0, b);
  EXPECT_NEAR(b, 1.0, 1e-15);
  beta(2.0, 3.0, b);
  EXPECT_NEAR(b, 1.0 / 12.0, 1e-15);
  beta(0.5, 0.5, b);
  EXPECT_NEAR(b, pi, 1e-13);

  const Outcome r = capture([] { mbeta(3, 1.0, 1.0); });
  EXPECT_EQ(r.out, " p,q,B,log(B) 1 1 1 0 0\n 1 0 0\n");
}

TEST_F(PenaltyRoutines, InverseWishartLogDensity) {
  // Order 1: the inverse gamma density with shape nu/2 and scale psi/2.
  const double nu = 5.0, psi = 3.0, s2 = 1.7;
  const double want = 0.5 * nu * std::log(psi / 2.0) - std::lgamma(nu / 2.0) - (nu / 2.0 + 1.0) * std::log(s2) -
                      psi / (2.0 * s2);
  EXPECT_NEAR(get_logiwd(1, nu, std::log(s2), std::log(psi), psi / s2), want, 1e-13);
  // Order 2 with the multivariate gamma function written out.
  const double ld_s = 0.4, ld_p = -0.2, tr = 2.5, df = 4.0;
  const double lg2 = 0.5 * std::log(pi) + std::lgamma(df / 2.0) + std::lgamma((df - 1.0) / 2.0);
  const double want2 = 0.5 * df * ld_p - 0.5 * (df + 3.0) * ld_s - 0.5 * tr - df * std::log(2.0) - lg2;
  EXPECT_NEAR(get_logiwd(2, df, ld_s, ld_p, tr), want2, 1e-13);
  EXPECT_TRUE(std::isfinite(get_logiwd(2, 2.0, ld_s, ld_p, tr)));
  const Outcome r = capture([] { get_logiwd(2, 1.5, 0.0, 0.0, 1.0); });
  EXPECT_REFUSAL(r, "get_logiwd: DF < nq");
}

}  // namespace
}  // namespace tarsil::testing
