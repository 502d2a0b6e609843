// Small dense matrices held row by row for the dense references of the
// end-to-end cases, inverted by LAPACK.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "linalg/blas_lapack.h"

namespace tarsil::testing {

using Matrix = std::vector<std::vector<double>>;

// An n x m (by default square) matrix of zeros.
inline Matrix zeros(int n, int m) {
  return Matrix(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(m), 0.0));
}
inline Matrix zeros(int n) { return zeros(n, n); }

// Inverse of a symmetric positive definite matrix, and with logdet its log
// determinant.
inline Matrix inverse(const Matrix& a, double* logdet = nullptr) {
  int n = static_cast<int>(a.size()), info = 0;
  std::vector<double> w(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) w[static_cast<std::size_t>(j) * n + i] = a[i][j];
  dpotrf_("L", &n, w.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  if (logdet) {
    *logdet = 0.0;
    for (int i = 0; i < n; ++i) *logdet += 2.0 * std::log(w[static_cast<std::size_t>(i) * n + i]);
  }
  dpotri_("L", &n, w.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  Matrix r = zeros(n);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) r[i][j] = r[j][i] = w[static_cast<std::size_t>(j) * n + i];
  return r;
}

// Solution of C x = b (C symmetric positive definite).
inline std::vector<double> solve(const Matrix& c, const std::vector<double>& b) {
  const Matrix ci = inverse(c);
  std::vector<double> x(b.size(), 0.0);
  for (std::size_t i = 0; i < b.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) x[i] += ci[i][j] * b[j];
  return x;
}

// The dense references in one thread while it lives: a team on a busy
// machine makes them slower, not faster, at these orders.
struct OneThread {
  int before = omp_get_max_threads();
  OneThread() { omp_set_num_threads(1); }
  ~OneThread() { omp_set_num_threads(before); }
};

}  // namespace tarsil::testing
