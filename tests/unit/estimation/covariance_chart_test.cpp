// The chart of a covariance matrix's own elements: the matrix of a factor,
// the factor of a matrix with its pivots floored, and the derivative of the
// factor by each element, checked against the product written out, the
// factor's defining identity and central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "estimation/step_rules/covariance_chart.h"

namespace tarsil::testing {
namespace {

constexpr int q = 3;
// T by columns, its lower triangle (what stands above is not read).
const std::vector<double> factor = {1.2, -0.4, 0.7, 99.0, 0.9, 0.3, 99.0, 99.0, 0.25};

double element(const std::vector<double>& m, int i, int j) { return m[static_cast<std::size_t>(j * q + i)]; }

TEST(CovarianceChart, MatrixOfTheFactorAndBack) {
  const std::vector<double> r = step_rules::covariance_of_factor(factor, q);
  // R = T T' written out.
  const double t11 = 1.2, t21 = -0.4, t31 = 0.7, t22 = 0.9, t32 = 0.3, t33 = 0.25;
  const std::vector<double> expected = {t11 * t11,       t21 * t11,                   t31 * t11,
                                        t21 * t11,       t21 * t21 + t22 * t22,       t31 * t21 + t32 * t22,
                                        t31 * t11,       t31 * t21 + t32 * t22,       t31 * t31 + t32 * t32 + t33 * t33};
  ASSERT_EQ(r.size(), expected.size());
  for (std::size_t k = 0; k < r.size(); ++k) EXPECT_NEAR(r[k], expected[k], 1e-15) << k;
  const std::vector<double> back = step_rules::factor_of_covariance(r, q, {1e-6, 1e-6, 1e-6});
  for (int j = 0; j < q; ++j)
    for (int i = j; i < q; ++i) EXPECT_NEAR(element(back, i, j), element(factor, i, j), 1e-14) << i << " " << j;
}

TEST(CovarianceChart, APivotBelowItsFloorStandsAtTheFloor) {
  // The last conditional variance of R, 0.25^2, below a floor of 0.1: the
  // factor keeps the first two columns and the last pivot at the floor.
  const std::vector<double> r = step_rules::covariance_of_factor(factor, q);
  for (const double floor : {0.1, 0.0625 * 1.5}) {
    const std::vector<double> t = step_rules::factor_of_covariance(r, q, {1e-3, 1e-3, floor});
    EXPECT_NEAR(element(t, 2, 2) * element(t, 2, 2), floor, 1e-15);
    for (int j = 0; j < 2; ++j)
      for (int i = j; i < q; ++i) EXPECT_NEAR(element(t, i, j), element(factor, i, j), 1e-14);
  }
  // A matrix short of positive definite (R_33 below r' R^-1 r) likewise.
  std::vector<double> singular = r;
  singular[8] -= 0.2;
  const std::vector<double> t = step_rules::factor_of_covariance(singular, q, {1e-3, 1e-3, 1e-4});
  EXPECT_NEAR(element(t, 2, 2), 1e-2, 1e-15);
}

TEST(CovarianceChart, DerivativeOfTheFactorByEachElement) {
  const std::vector<double> r = step_rules::covariance_of_factor(factor, q);
  const std::vector<double> floors(q, 1e-9);
  for (int c = 0; c < q; ++c)
    for (int b = c; b < q; ++b) {
      SCOPED_TRACE(std::to_string(b) + " " + std::to_string(c));
      const std::vector<double> dt = step_rules::factor_by_element(step_rules::factor_of_covariance(r, q, floors), q, b, c);
      // Lower triangular, and dT T' + T dT' = E_bc + E_cb.
      for (int j = 0; j < q; ++j)
        for (int i = 0; i < j; ++i) EXPECT_EQ(element(dt, i, j), 0.0);
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) {
          double v = 0.0;
          for (int k = 0; k <= std::min(i, j); ++k) {
            const double ti = i >= k ? element(factor, i, k) : 0.0, tj = j >= k ? element(factor, j, k) : 0.0;
            v += element(dt, i, k) * tj + ti * element(dt, j, k);
          }
          const double want = (i == b && j == c) || (i == c && j == b) ? 1.0 : 0.0;
          EXPECT_NEAR(v, want, 1e-13) << i << " " << j;
        }
      // Central differences of the factor of R moved along the element.
      const double h = 1e-6;
      std::vector<double> up = r, down = r;
      for (std::vector<double>* m : {&up, &down}) {
        const double s = m == &up ? h : -h;
        (*m)[static_cast<std::size_t>(c * q + b)] += s;
        if (b != c) (*m)[static_cast<std::size_t>(b * q + c)] += s;
      }
      const std::vector<double> tu = step_rules::factor_of_covariance(up, q, floors),
                                td = step_rules::factor_of_covariance(down, q, floors);
      for (int j = 0; j < q; ++j)
        for (int i = j; i < q; ++i)
          EXPECT_NEAR(element(dt, i, j), (element(tu, i, j) - element(td, i, j)) / (2.0 * h), 1e-7) << i << " " << j;
    }
}

}  // namespace
}  // namespace tarsil::testing
