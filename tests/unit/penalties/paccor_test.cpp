// Correlations to partial autocorrelations and back, against partial
// correlations from the inverse of each sub-matrix (dense, in the test),
// hand-worked cases, and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linalg/blas_lapack.h"
#include "penalties/pacpac.h"
#include "penalties_fixture.h"

namespace tarsil::testing {
namespace {

using base::Mat;

Mat<double> matrix(const std::vector<std::vector<double>>& v, int ld) {
  Mat<double> m(ld, ld, "m");
  m.fill(-7.0);  // beyond the block: never read
  const int n = static_cast<int>(v.size());
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = v[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
  return m;
}

// The partial correlation of i and j given the variables between them:
// -P(i,j) / sqrt(P(i,i) P(j,j)), P the inverse of R over i..j (LAPACK).
double partial(const Mat<double>& r, int i, int j) {
  const int m = j - i + 1;
  std::vector<double> a(static_cast<std::size_t>(m * m));
  for (int c = 0; c < m; ++c)
    for (int k = 0; k < m; ++k) a[static_cast<std::size_t>(c * m + k)] = r(i + k, i + c);
  int info = 0;
  char uplo = 'L';
  dpotrf_(&uplo, &m, a.data(), &m, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_(&uplo, &m, a.data(), &m, &info, 1);
  EXPECT_EQ(info, 0);
  const double pij = a[static_cast<std::size_t>(0 * m + (m - 1))];  // (m, 1), lower triangle
  return -pij / std::sqrt(a[0] * a[static_cast<std::size_t>((m - 1) * m + (m - 1))]);
}

// A positive definite correlation matrix of order n.
std::vector<std::vector<double>> some_correlations(int n, double seed) {
  std::vector<std::vector<double>> b(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) b[i][j] = std::sin(seed * (i + 1) + 0.7 * (j + 1) * (j + 1)) + (i == j ? 1.5 : 0.0);
  std::vector<std::vector<double>> s(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double t = 0.0;
      for (int k = 0; k < n; ++k) t += b[i][k] * b[j][k];
      s[i][j] = t;
    }
  auto r = s;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) r[i][j] = s[i][j] / std::sqrt(s[i][i] * s[j][j]);
  return r;
}

}  // namespace

TEST_F(PenaltyRoutines, PartialAutocorrelations) {
  const double tol = numbers.zero;
  // Every pair against the dense partial correlation, with ld > n.
  for (int n : {3, 5, 7}) {
    SCOPED_TRACE(n);
    const auto v = some_correlations(n, 1.3 + n);
    const Mat<double> r = matrix(v, n);
    Mat<double> hh = matrix(v, n + 2), cc(n + 2, n + 2, "cc"), vi(n + 2, n + 2, "vi"), vj(n + 2, n + 2, "vj");
    cor2pac(hh, cc, vi, vj, tol, n, n + 2);
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(hh(i, i), 1.0);
      for (int j = i + 1; j <= n; ++j) {
        EXPECT_NEAR(hh(i, j), partial(r, i, j), 1e-12) << i << " " << j;
        EXPECT_EQ(hh(j, i), hh(i, j));
        EXPECT_NEAR(hh(i, j), cc(i, j) / std::sqrt(vi(i, j) * vj(i, j)), 1e-14);
      }
    }
    EXPECT_EQ(hh(n + 1, 1), -7.0);
    // And back.
    pac2cor(hh, tol, n, n + 2);
    for (int i = 1; i <= n + 2; ++i)
      for (int j = 1; j <= n + 2; ++j) EXPECT_NEAR(hh(i, j), i <= n && j <= n ? r(i, j) : 0.0, 1e-12);
  }

  // Order 3 by hand: p13 = 0.14 / 0.64.
  Mat<double> h3 = matrix({{1, 0.6, 0.5}, {0.6, 1, 0.6}, {0.5, 0.6, 1}}, 3), c3(3, 3, "c"), a3(3, 3, "a"),
              b3(3, 3, "b");
  cor2pac(h3, c3, a3, b3, tol, 3, 3);
  EXPECT_NEAR(h3(1, 2), 0.6, 1e-15);
  EXPECT_NEAR(h3(1, 3), 0.14 / 0.64, 1e-15);
  EXPECT_NEAR(a3(1, 3), 0.64, 1e-15);

  // First-order autoregression: only lag 1 is not zero.
  std::vector<std::vector<double>> ar(4, std::vector<double>(4));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) ar[i][j] = std::pow(0.5, std::abs(i - j));
  Mat<double> h4 = matrix(ar, 4), c4(4, 4, "c"), a4(4, 4, "a"), b4(4, 4, "b");
  cor2pac(h4, c4, a4, b4, tol, 4, 4);
  for (int i = 1; i <= 4; ++i)
    for (int j = i + 1; j <= 4; ++j) {
      EXPECT_NEAR(h4(i, j), j == i + 1 ? 0.5 : 0.0, 1e-14);
      if (j > i + 1) {
        EXPECT_NEAR(a4(i, j), 0.75, 1e-14);
        EXPECT_NEAR(c4(i, j), 0.0, 1e-14);
      }
    }

  // Two identical variables between: the second drops out of the set.
  Mat<double> hs = matrix({{1, 0.5, 0.5, 0.3}, {0.5, 1, 1, 0.4}, {0.5, 1, 1, 0.4}, {0.3, 0.4, 0.4, 1}}, 4);
  cor2pac(hs, c4, a4, b4, tol, 4, 4);
  EXPECT_NEAR(hs(1, 4), 0.1 / std::sqrt(0.63), 1e-12);

  // Order 3 back: r13 = p12 p23 + p13 sqrt((1 - p12^2)(1 - p23^2)); with
  // p12 = 1, r13 = p23 whatever p13.
  Mat<double> p3 = matrix({{9, 0.3, -0.2}, {0.3, 9, 0.4}, {-0.2, 0.4, 9}}, 3);
  pac2cor(p3, tol, 3, 3);
  EXPECT_NEAR(p3(1, 3), 0.12 - 0.2 * std::sqrt(0.91 * 0.84), 1e-15);
  EXPECT_EQ(p3(1, 1), 1.0);
  Mat<double> q3 = matrix({{1, 1, 0.7}, {1, 1, 0.4}, {0.7, 0.4, 1}}, 3);
  pac2cor(q3, tol, 3, 3);
  EXPECT_NEAR(q3(1, 3), 0.4, 1e-15);
}

}  // namespace tarsil::testing
