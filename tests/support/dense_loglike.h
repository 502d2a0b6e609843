// The REML log likelihood of a small mixed model formed densely by LAPACK,
// for checking the program's sparse evaluation:
//   -2 log L = log|V| + log|X'V^-1 X| + y'Py.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {

// An orthonormal basis of the columns (each of the same length) by
// Gram-Schmidt with a second pass, a column that depends on those before
// it (left with less than 1e-9 of its length) dropped: the projection P of
// REML is the same for the columns and the basis.
inline std::vector<std::vector<double>> orthonormal_columns(const std::vector<std::vector<double>>& columns) {
  std::vector<std::vector<double>> q;
  for (std::vector<double> c : columns) {
    const double before = std::sqrt(std::inner_product(c.begin(), c.end(), c.begin(), 0.0));
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& b : q) {
        const double d = std::inner_product(c.begin(), c.end(), b.begin(), 0.0);
        for (std::size_t r = 0; r < c.size(); ++r) c[r] -= d * b[r];
      }
    const double norm = std::sqrt(std::inner_product(c.begin(), c.end(), c.begin(), 0.0));
    if (norm <= 1e-9 * before) continue;
    for (double& x : c) x /= norm;
    q.push_back(std::move(c));
  }
  return q;
}

// log det of the symmetric positive definite n x n matrix a (by columns),
// replaced by its Cholesky factor.
inline double chol_logdet(std::vector<double>& a, int n) {
  int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += 2.0 * std::log(a[static_cast<std::size_t>(i) * n + i]);
  return s;
}

// -2 log L from V (n x n by columns) and [X y] (n x (p + 1) by columns, X
// of full column rank p): [X y]' V^-1 [X y] by Cholesky, whose leading
// block gives log|X'V^-1 X| and whose last pivot squared is y'Py.
inline double reml_minus2logl(std::vector<double> v, const std::vector<double>& xy, int n, int p) {
  const int cols = p + 1;
  const double log_det_v = chol_logdet(v, n);
  std::vector<double> vxy = xy;
  int info = 0, ncols = cols;
  dpotrs_("L", &n, &ncols, v.data(), &n, vxy.data(), &n, &info, 1);
  std::vector<double> w(static_cast<std::size_t>(cols) * cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < cols; ++i) {
      double s = 0.0;
      for (int r = 0; r < n; ++r) s += xy[static_cast<std::size_t>(i) * n + r] * vxy[static_cast<std::size_t>(j) * n + r];
      w[static_cast<std::size_t>(j) * cols + i] = s;
    }
  chol_logdet(w, cols);
  double log_det_xvx = 0.0;
  for (int i = 0; i < p; ++i) log_det_xvx += 2.0 * std::log(w[static_cast<std::size_t>(i) * cols + i]);
  const double last = w[static_cast<std::size_t>(p) * cols + p];
  return log_det_v + log_det_xvx + last * last;
}

// The log L of a single evaluation (--like1) as the run prints it; 0 and a
// failure when the line is missing.
inline double printed_logl(const RunResult& r) {
  const std::string key = " Single log L evaluation: ";
  const std::size_t at = r.out.find(key);
  EXPECT_NE(at, std::string::npos) << r.out;
  return at == std::string::npos ? 0.0 : std::stod(r.out.substr(at + key.size()));
}

}  // namespace tarsil::testing
