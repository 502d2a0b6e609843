// Normalised Legendre polynomials: the coefficient table, values against
// closed forms and the three-term recurrence, orthonormality, and the stops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/stops.h"
#include "randreg/legendre.h"
#include "state/legpolynomials.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

// Factor that gives P_n a unit integral of its square over -1..1, since that integral is 2/(2n+1)
// for the plain polynomial; r(0) is sqrt(0.5).
double r(int n) { return std::sqrt(n + 0.5); }

// The table and the options are global blocks, so each test starts from fresh ones and must call
// setup_legendre itself before it asks for a polynomial.
class Legendre : public ::testing::Test {
 protected:
  void SetUp() override {
    legpolynomials = LegpolynomialsBlock{};
    options = OptionsBlock{};
  }
  void TearDown() override { legpolynomials = LegpolynomialsBlock{}; }

  // The table must already hold k polynomials. The -777 fill makes an entry left unwritten fail
  // its comparison, and the minimum size of 1 keeps a zero or negative k from becoming a bad
  // vector size.
  static std::vector<double> values(double x, int k) {
    std::vector<double> v(static_cast<std::size_t>(std::max(k, 1)), -777.0);
    legendre_pols(x, k, v);
    return v;
  }
  // Gives the text of a ProgrammedStop, or an empty string when the body ends normally; another
  // kind of exception passes through and fails the test.
  static std::string stop_of(const std::function<void()>& body) {
    try {
      body();
    } catch (const ProgrammedStop& s) {
      return s.text();
    }
    return "";
  }
};

// Normalised P_n(x) by the three-term recurrence in extended precision.
long double reference(int n, long double x) {
  long double pm1 = 1.0L, p = x;
  if (n == 0) return std::sqrt(0.5L);
  // Each pass turns P_(m-1) and P_m into P_(m+1); for n = 1 it does not run and p stays x. With n
  // = 2 and x = 0.5 the one pass gives (3 * 0.5 * 0.5 - 1) / 2 = -0.125, which is then scaled by
  // sqrt(2.5).
  for (int m = 1; m < n; ++m) {
    const long double next = ((2 * m + 1) * x * p - m * pm1) / (m + 1);
    pm1 = p;
    p = next;
  }
  return std::sqrt(n + 0.5L) * p;
}

TEST_F(Legendre, TableOfFivePolynomials) {
  setup_legendre(5);
  const LegpolynomialsBlock& lp = legpolynomials;
  EXPECT_EQ(lp.kleg_max, 5);
  double expected[6][6] = {};  // [power + 1][order + 1]
  expected[1][1] = r(0);
  expected[2][2] = r(1);
  expected[1][3] = -r(2) / 2;
  expected[3][3] = 3 * r(2) / 2;
  expected[2][4] = -3 * r(3) / 2;
  expected[4][4] = 5 * r(3) / 2;
  expected[1][5] = 3 * r(4) / 8;
  expected[3][5] = -30 * r(4) / 8;
  expected[5][5] = 35 * r(4) / 8;
  for (int i = 1; i <= 5; ++i) {
    for (int j = 1; j <= 5; ++j) {
      EXPECT_NEAR(lp.leg_coeffs(j, i), expected[j][i], 1e-15) << j << "," << i;
      // The flag is compared for each cell, so powers a polynomial lacks, such as x in order 2,
      // must be marked as zero too.
      EXPECT_EQ(lp.lleg_not0(j, i), expected[j][i] != 0.0) << j << "," << i;
    }
  }
}

TEST_F(Legendre, ValuesAgainstClosedFormsAndTheEdgeTable) {
  setup_legendre(7);
  const std::function<double(double)> closed[7] = {
      [](double) { return 1.0; },
      [](double x) { return x; },
      [](double x) { return (3 * x * x - 1) / 2; },
      [](double x) { return (5 * x * x * x - 3 * x) / 2; },
      [](double x) { return (35 * std::pow(x, 4) - 30 * x * x + 3) / 8; },
      [](double x) { return (63 * std::pow(x, 5) - 70 * std::pow(x, 3) + 15 * x) / 8; },
      [](double x) { return (231 * std::pow(x, 6) - 315 * std::pow(x, 4) + 105 * x * x - 5) / 16; },
  };
  // 1.3 and -2.0 lie outside the interval of orthogonality: the values there must still be those
  // of the plain polynomial, not clamped.
  for (double x : {-1.0, -0.73, -0.5, 0.0, 0.1, 0.5, 0.999, 1.0, 1.3, -2.0}) {
    auto v = values(x, 7);
    // The tolerance grows with the value, as order 6 at -2 is already about 1619.
    for (int n = 0; n < 7; ++n) EXPECT_NEAR(v[n], r(n) * closed[n](x), 1e-13 * (1 + std::fabs(v[n]))) << n << " at " << x;
  }
  // The published values at the ends, the middle and one half.
  auto one = values(1.0, 5), minus = values(-1.0, 5), zero = values(0.0, 5), half = values(0.5, 5);
  // P_n(0.5) times its factor; for order 3, (5/8 - 3/2) / 2 = -7/16.
  const double at_half[5] = {r(0), r(1) / 2, -r(2) / 8, -7 * r(3) / 16, -37 * r(4) / 128};
  for (int n = 0; n < 5; ++n) {
    EXPECT_NEAR(one[n], r(n), 1e-14);
    EXPECT_NEAR(minus[n], (n % 2 ? -1 : 1) * r(n), 1e-14);
    EXPECT_NEAR(half[n], at_half[n], 1e-14);
  }
  // Odd orders have no constant term, so zero is expected exactly, not within a tolerance.
  EXPECT_EQ(zero[1], 0.0);
  EXPECT_EQ(zero[3], 0.0);
  EXPECT_NEAR(zero[2], -r(2) / 2, 1e-15);
  EXPECT_NEAR(zero[4], 3 * r(4) / 8, 1e-15);
  // One polynomial: the constant.
  EXPECT_EQ(values(123.0, 1)[0], std::sqrt(0.5));
}

TEST_F(Legendre, HighOrdersAgreeWithTheRecurrence) {
  const int k = 120;
  setup_legendre(k);
  double worst = 0;
  for (int t = 0; t <= 400; ++t) {
    const double x = -1.0 + t / 200.0;
    auto v = values(x, k);
    for (int n = 0; n < k; ++n) {
      const double err = std::fabs(v[n] - static_cast<double>(reference(n, x)));
      worst = std::max(worst, err);
      ASSERT_LT(err, 1e-10) << "order " << n << " at " << x;
    }
  }
  // Orders beyond the power form's reach stay accurate to rounding.
  auto v = values(0.8660254037844386, k);
  for (int n = legendre::highest_tabled_order + 1; n < k; ++n) {
    EXPECT_NEAR(v[n], static_cast<double>(reference(n, 0.8660254037844386L)), 1e-13) << n;
  }
  RecordProperty("worst_abs_error", std::to_string(worst));
}

TEST_F(Legendre, OrthonormalUnderGaussLegendreQuadrature) {
  // Nodes and weights of the 64-point rule, by Newton steps on P_64.
  const int npt = 64, k = 60;
  std::vector<double> node(npt), weight(npt);
  for (int i = 0; i < npt; ++i) {
    long double x = std::cos(M_PI * (i + 0.75) / (npt + 0.5)), dp = 0;
    for (int it = 0; it < 100; ++it) {
      long double p0 = 1, p1 = x;
      for (int m = 1; m < npt; ++m) {
        long double p2 = ((2 * m + 1) * x * p1 - m * p0) / (m + 1);
        p0 = p1;
        p1 = p2;
      }
      // After the loop p1 is P_64 and p0 is P_63, which together give the derivative. It serves
      // the Newton step and, after the last step, the weight.
      dp = npt * (x * p1 - p0) / (x * x - 1);
      const long double dx = p1 / dp;
      x -= dx;
      if (std::fabs(static_cast<double>(dx)) < 1e-19) break;
    }
    node[i] = static_cast<double>(x);
    weight[i] = static_cast<double>(2 / ((1 - x * x) * dp * dp));
  }
  setup_legendre(k);
  std::vector<std::vector<double>> v(npt);
  for (int i = 0; i < npt; ++i) v[i] = values(node[i], k);
  for (int a = 0; a < k; ++a) {
    // The product is symmetric, so pairs with b below a are not repeated.
    for (int b = a; b < k; ++b) {
      double s = 0;
      for (int i = 0; i < npt; ++i) s += weight[i] * v[i][a] * v[i][b];
      ASSERT_NEAR(s, a == b ? 1.0 : 0.0, 1e-10) << a << "," << b;
    }
  }
}

TEST_F(Legendre, CountsAgainstTheTable) {
  // Nothing to do for no polynomials, even before any set-up.
  std::vector<double> v(3, -7.0);
  legendre_pols(0.3, 0, v);
  legendre_pols(0.3, -2, v);
  EXPECT_EQ(v[0], -7.0);
  EXPECT_EQ(stop_of([&] { legendre_pols(0.3, 1, v); }), "legendre");

  setup_legendre(10);
  // A second set-up replaces the larger table: the limit drops from 10 to 4, and a request for 5
  // stops although w has room for it.
  setup_legendre(4);
  EXPECT_EQ(legpolynomials.kleg_max, 4);
  EXPECT_EQ(legpolynomials.leg_coeffs.rows(), 4);
  std::vector<double> w(5);
  EXPECT_EQ(stop_of([&] { legendre_pols(0.3, 4, w); }), "");
  EXPECT_EQ(stop_of([&] { legendre_pols(0.3, 5, w); }), "legendre");

  // A count of zero or below is stored as given and leaves an empty table, so even one polynomial
  // stops.
  for (int k : {0, -3}) {
    setup_legendre(k);
    EXPECT_EQ(legpolynomials.kleg_max, k);
    EXPECT_EQ(legpolynomials.leg_coeffs.size(), 0);
    EXPECT_EQ(stop_of([&] { legendre_pols(0.3, 1, w); }), "legendre");
  }

  // Into a 1-based vector.
  setup_legendre(3);
  base::Vec<double> xv(3, "xvec");
  legendre_pols(1.0, 3, xv);
  EXPECT_NEAR(xv(3), r(2), 1e-15);
}

TEST_F(Legendre, DetailsLineAfterSetUp) {
  options.details = true;
  ::testing::internal::CaptureStdout();
  setup_legendre(2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " END setup_legendre\n");
  options.details = false;
  ::testing::internal::CaptureStdout();
  setup_legendre(2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(Legendre, FactorialsAndBinomials) {
  EXPECT_EQ(factrl(0), 1.0);
  EXPECT_EQ(factrl(1), 1.0);
  EXPECT_EQ(factrl(-3), 1.0);
  EXPECT_EQ(factrl(10), 3628800.0);
  // 170! is about 7.3e306 and still fits a double; 171!, about 1.2e309, exceeds the largest one,
  // near 1.8e308.
  EXPECT_TRUE(std::isfinite(factrl(170)));
  EXPECT_TRUE(std::isinf(factrl(171)));
  for (int n : {0, 1, 7, 300}) {
    EXPECT_EQ(binfac(n, 0), 1.0);
    EXPECT_EQ(binfac(n, n), 1.0);
  }
  EXPECT_EQ(binfac(10, 3), 120.0);
  EXPECT_EQ(binfac(52, 5), 2598960.0);
  // Beyond the factorials' range the coefficient stays finite.
  EXPECT_NEAR(binfac(200, 100) / 9.0548514656103281165e58, 1.0, 1e-13);
  // C(2n, n) / C(2n-2, n-1) is 2n(2n-1)/n^2, here with n = 86, which checks the step across the
  // factorial limit without a tabulated constant.
  EXPECT_NEAR(binfac(172, 86) / binfac(170, 85), (172.0 * 171.0) / (86.0 * 86.0), 1e-13);
}

TEST_F(Legendre, LargeTablesStayFinite) {
  // From order 86 on, (2l)! is beyond the range of reals; the coefficients
  // must not become infinite or not-a-number.
  setup_legendre(90);
  const LegpolynomialsBlock& lp = legpolynomials;
  for (int i = 1; i <= 90; ++i) {
    for (int j = 1; j <= i; ++j) {
      ASSERT_TRUE(std::isfinite(lp.leg_coeffs(j, i))) << j << "," << i;
      // Column i holds order i - 1, whose powers all share its parity: order 3, column 4, has
      // entries in rows 2 and 4 only.
      ASSERT_EQ(lp.lleg_not0(j, i), (i - j) % 2 == 0) << j << "," << i;
    }
  }
  // Leading coefficient of order 86: sqrt(86.5) C(172, 86) / 2^86.
  EXPECT_NEAR(lp.leg_coeffs(87, 87) / (std::sqrt(86.5) * binfac(172, 86) / std::pow(2.0, 86)), 1.0, 1e-12);
  auto v = values(0.25, 90);
  EXPECT_NEAR(v[89], static_cast<double>(reference(89, 0.25L)), 1e-13);
}

}  // namespace
}  // namespace tarsil::testing
