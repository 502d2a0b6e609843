// The mixed-model equations of a textbook example with two unknown-parent
// groups fitted explicitly, formed densely from the model, and their
// solution in long double: the reference of the iterative solvers on
// nearly singular equations.
#pragma once

#include <cstddef>
#include <vector>

#include "dense_nrm.h"

namespace tarsil::testing {

// The solution of the n x n symmetric positive definite equations a x = b
// (row-major) by Gauss-Jordan elimination in long double.
inline std::vector<long double> dense_solution(int n, const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t m = static_cast<std::size_t>(n);
  std::vector<long double> c(a.begin(), a.end()), x(b.begin(), b.end());
  for (std::size_t k = 0; k < m; ++k)
    for (std::size_t i = 0; i < m; ++i) {
      if (i == k || c[i * m + k] == 0.0L) continue;
      const long double f = c[i * m + k] / c[k * m + k];
      for (std::size_t j = k; j < m; ++j) c[i * m + j] -= f * c[k * m + j];
      x[i] -= f * x[k];
    }
  for (std::size_t i = 0; i < m; ++i) x[i] /= c[i * m + i];
  return x;
}

// Five records of calves (sex, the animal effect of variance 20 on a
// pedigree of 8, residual variance 40) with two unknown-parent groups as
// an effect of variance 1e10, whose coefficients in a record are the
// calf's proportions of genes from the groups. Every record's proportions
// add up to 1, as do its sex indicators: the combination of the groups
// against sex is decided by the variance of 1e10 alone (a condition of
// some 5e9). Equations: sex 1, 2; groups 1, 2; animals 1..8; the records
// taken less `shift`.
struct ExplicitGroups {
  static constexpr int n = 12;
  std::vector<double> c = std::vector<double>(n * n, 0.0);  // row-major
  std::vector<double> b = std::vector<double>(n, 0.0);
  double& at(int i, int j) { return c[static_cast<std::size_t>(i * n + j)]; }

  explicit ExplicitGroups(double shift = 0.0) {
    const auto ped = read_pedigree("1 0 0\n2 0 0\n3 0 0\n4 1 0\n5 3 2\n6 1 2\n7 4 5\n8 3 6\n");
    const std::vector<double> nrm = tabular_nrm(ped);
    for (int j = 0; j < 8; ++j) {
      std::vector<double> unit(8, 0.0);
      unit[static_cast<std::size_t>(j)] = 1.0;
      const std::vector<long double> column = dense_solution(8, nrm, unit);
      for (int i = 0; i < 8; ++i) at(4 + i, 4 + j) = static_cast<double>(column[static_cast<std::size_t>(i)]) / 20.0;
    }
    at(2, 2) += 1e-10;
    at(3, 3) += 1e-10;
    const struct {
      int calf, sex;
      double group1, y;
    } records[] = {{4, 1, 0.25, 4.5}, {5, 2, 0.5, 2.9}, {6, 2, 0.5, 3.9}, {7, 1, 0.375, 3.5}, {8, 1, 0.5, 5.0}};
    for (const auto& r : records) {
      std::vector<double> w(n, 0.0);
      w[static_cast<std::size_t>(r.sex - 1)] = 1.0;
      w[2] = r.group1;
      w[3] = 1.0 - r.group1;
      w[static_cast<std::size_t>(3 + r.calf)] = 1.0;
      for (int i = 0; i < n; ++i) {
        b[static_cast<std::size_t>(i)] += w[static_cast<std::size_t>(i)] * (r.y - shift) / 40.0;
        for (int j = 0; j < n; ++j) at(i, j) += w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(j)] / 40.0;
      }
    }
  }
};

}  // namespace tarsil::testing
