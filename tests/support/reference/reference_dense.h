// Small dense kernels of the reference (LAPACK through reference_lapack.h),
// shared by its files.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "reference/reference_lapack.h"

namespace tarsil::testing::reference::dense {

// Cholesky factor in place (lower); false when not positive definite.
inline bool cholesky(std::vector<double>& a, int n, double* logdet) {
  if (n == 0) {
    if (logdet) *logdet = 0.0;
    return true;
  }
  int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  if (info != 0) return false;
  if (logdet) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += 2.0 * std::log(a[static_cast<std::size_t>(i) * n + i]);
    *logdet = s;
  }
  return true;
}

// The inverse from the Cholesky factor, filled symmetric.
inline void inverse_from_factor(std::vector<double>& a, int n) {
  if (n == 0) return;
  int info = 0;
  dpotri_("L", &n, a.data(), &n, &info, 1);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a[static_cast<std::size_t>(j) * n + i] = a[static_cast<std::size_t>(i) * n + j];
}

// C = op(A) op(B) (all by columns).
inline void gemm(const char* ta, const char* tb, int m, int n, int k, const double* a, int lda, const double* b, int ldb,
          double* c, double alpha = 1.0, double beta = 0.0) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) c[static_cast<std::size_t>(j) * m + i] *= beta;
    return;
  }
  dgemm_(ta, tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &m, 1, 1);
}

// One step of Gram-Schmidt (twice) of the column r (n values) against the
// orthonormal basis: a column left with 1e-10 or less of its squared
// length depends on the basis (false); otherwise its normalised rest joins
// the basis.
inline bool extends_basis(std::vector<std::vector<double>>& basis, std::vector<double> r, int n) {
  double norm = 0.0;
  for (double x : r) norm += x * x;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& q : basis) {
      double dot = 0.0;
      for (int i = 0; i < n; ++i) dot += q[static_cast<std::size_t>(i)] * r[static_cast<std::size_t>(i)];
      for (int i = 0; i < n; ++i) r[static_cast<std::size_t>(i)] -= dot * q[static_cast<std::size_t>(i)];
    }
  double rest = 0.0;
  for (double x : r) rest += x * x;
  if (norm == 0.0 || rest <= 1e-10 * norm) return false;
  for (double& x : r) x /= std::sqrt(rest);
  basis.push_back(std::move(r));
  return true;
}

}  // namespace tarsil::testing::reference::dense
