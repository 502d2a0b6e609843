/*
 * Decomposes small symmetric matrices through LAPACK and solves linear systems from the result.
 * The plain solve overwrites its own copy of the matrix with eigenvectors, then sums the solution
 * one eigenvector at a time. The equilibrated solve rescales matrix and right-hand side, passes
 * them to the plain solve and scales the answer back.
 */
#include "linalg/symmetric_eigen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "linalg/blas_lapack.h"

namespace tarsil::linalg {

bool symmetric_eigen(double* a, int n, std::vector<double>& w) {
  w.assign(static_cast<std::size_t>(std::max(n, 0)), 0.0);
  if (n < 1) return true;
  int lwork = -1, info = 0;
  double size = 0.0;
  // With lwork = -1 dsyev only reports the best work length in size; the second call decomposes.
  dsyev_("V", "U", &n, a, &n, w.data(), &size, &lwork, &info, 1, 1);
  lwork = std::max(1, static_cast<int>(size));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &n, a, &n, w.data(), work.data(), &lwork, &info, 1, 1);
  return info == 0;
}

bool symmetric_eigen(std::vector<double>& a, int n, std::vector<double>& w) { return symmetric_eigen(a.data(), n, w); }

std::vector<double> solve_over_eigenvectors(std::vector<double> a, const std::vector<double>& g, int n, bool* definite) {
  std::vector<double> w, x(static_cast<std::size_t>(n), 0.0);
  if (definite != nullptr) *definite = false;
  if (!symmetric_eigen(a, n, w)) return x;
  const double top = n > 0 ? w[static_cast<std::size_t>(n - 1)] : 0.0;
  if (definite != nullptr) *definite = n == 0 || (top > 0.0 && w[0] > 1e-10 * top);
  for (int k = 0; k < n; ++k) {
    const double e = w[static_cast<std::size_t>(k)];
    // Eigenvalues 1e-12 and 2 give a cut of 2e-10, so the first is skipped. With top zero or
    // negative nothing passes and x stays zero; the negated test also skips a NaN.
    if (!(e > 1e-10 * top)) continue;
    double c = 0.0;
    for (int i = 0; i < n; ++i) c += a[static_cast<std::size_t>(k * n + i)] * g[static_cast<std::size_t>(i)];
    for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] += a[static_cast<std::size_t>(k * n + i)] * c / e;
  }
  return x;
}

std::vector<double> solve_equilibrated_over_eigenvectors(const std::vector<double>& a, const std::vector<double>& g, int n,
                                                         bool* definite) {
  const auto un = static_cast<std::size_t>(std::max(n, 0));
  std::vector<double> d(un, 1.0), scaled(a), gs(un);
  for (std::size_t i = 0; i < un; ++i) {
    const double aii = a[i * un + i];
    if (aii > 0.0 && std::isfinite(aii)) d[i] = 1.0 / std::sqrt(aii);
  }
  for (std::size_t j = 0; j < un; ++j) {
    gs[j] = g[j] * d[j];
    // Diagonals 4 and 0.01 give d = 0.5 and 10, so an off-diagonal 0.1 becomes 0.5.
    for (std::size_t i = 0; i < un; ++i) scaled[j * un + i] *= d[i] * d[j];
  }
  std::vector<double> x = solve_over_eigenvectors(std::move(scaled), gs, n, definite);
  for (std::size_t i = 0; i < un; ++i) x[i] *= d[i];
  return x;
}

}  // namespace tarsil::linalg
