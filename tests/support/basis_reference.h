// Bases of random regressions written independently of the program's, for
// checking them: B-splines by the textbook Cox-de Boor recursion, and
// eigenvectors of a covariance matrix by LAPACK.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "linalg/blas_lapack.h"

namespace tarsil::testing {

// B-spline j (0-based) of degree d on knots t at x; degree 0 on half-open
// intervals.
inline double cox_de_boor(const std::vector<double>& t, int j, int d, double x) {
  if (d == 0) return (t[j] <= x && x < t[j + 1]) ? 1.0 : 0.0;
  double v = 0.0;
  if (t[j + d] > t[j]) v += (x - t[j]) / (t[j + d] - t[j]) * cox_de_boor(t, j, d - 1, x);
  if (t[j + d + 1] > t[j + 1]) v += (t[j + d + 1] - x) / (t[j + d + 1] - t[j + 1]) * cox_de_boor(t, j + 1, d - 1, x);
  return v;
}

// Knots for n functions of degree d: n - d + 1 equally spaced over
// [lo, hi] and d more beyond each end.
inline std::vector<double> bspline_knots(double lo, double hi, int d, int n) {
  const int nknot = n - d + 1;
  const double h = (hi - lo) / (nknot - 1);
  std::vector<double> t;
  for (int i = -d; i < nknot + d; ++i) t.push_back(lo + i * h);
  return t;
}

// The n functions of degree d on those knots at x.
inline std::vector<double> bspline_row(double lo, double hi, int d, int n, double x) {
  const std::vector<double> t = bspline_knots(lo, hi, d, n);
  std::vector<double> b;
  for (int j = 0; j < n; ++j) b.push_back(cox_de_boor(t, j, d, x));
  return b;
}

// Eigenvectors of the symmetric n x n matrix a (by columns), largest
// eigenvalue first, by LAPACK.
inline std::vector<std::vector<double>> lapack_eigenvectors(std::vector<double> a, int n) {
  std::vector<double> w(static_cast<std::size_t>(n));
  int lwork = -1, info = 0;
  double q = 0;
  dsyev_("V", "U", &n, a.data(), &n, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  std::vector<std::vector<double>> v;
  for (int k = n - 1; k >= 0; --k)
    v.emplace_back(a.begin() + static_cast<std::ptrdiff_t>(k) * n, a.begin() + static_cast<std::ptrdiff_t>(k + 1) * n);
  return v;
}

}  // namespace tarsil::testing
