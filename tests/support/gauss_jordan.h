// The inverse of a small matrix by Gauss-Jordan elimination, for the
// independent references of the tests of sampling covariances.
#pragma once

#include <cstddef>
#include <vector>

namespace tarsil::testing {

// The inverse of the n x n matrix whose element (i, j), i and j from 1,
// a_of(i, j) gives: [A I] reduced to [I A^-1] pivot by pivot along the
// diagonal, without exchanges (for matrices whose diagonal dominates).
// Element (i, j) of the inverse at [i - 1][j - 1].
template <class F>
std::vector<std::vector<double>> gauss_jordan_inverse(int n, F a_of) {
  std::vector<std::vector<double>> a(static_cast<std::size_t>(n), std::vector<double>(2 * static_cast<std::size_t>(n), 0.0));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) a[i][j] = a_of(i + 1, j + 1);
    a[i][n + i] = 1.0;
  }
  for (int k = 0; k < n; ++k) {
    const double piv = a[k][k];
    for (double& x : a[k]) x /= piv;
    for (int i = 0; i < n; ++i)
      if (i != k) {
        const double f = a[i][k];
        for (int j = 0; j < 2 * n; ++j) a[i][j] -= f * a[k][j];
      }
  }
  std::vector<std::vector<double>> inv(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) inv[i][j] = a[i][n + j];
  return inv;
}

}  // namespace tarsil::testing
