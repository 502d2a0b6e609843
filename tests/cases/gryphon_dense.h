// The REML log likelihood of the example's univariate animal model (birth
// weight = sex + birth year + animal + e) formed densely from the data and
// pedigree files, for the end-to-end cases:
//   -2 log L = log|V| + log|X'V^-1 X| + y'Py,  V = va A + ve diag(f_r),
// A by the tabular method, f_r a factor of record r's residual variance
// given by the caller from the numbers of its data line (1 by default).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_loglike.h"

namespace tarsil::testing {

inline double gryphon_minus2logl(const std::string& ped_text, const std::string& dat_text, double va, double ve,
                                 const std::function<double(const std::vector<double>&)>& residual_factor = {}) {
  // Relationship matrix of every animal (parents precede their offspring).
  std::istringstream ped(ped_text);
  std::vector<std::array<int, 3>> p;
  std::map<int, int> at;
  for (int id, s, d; ped >> id >> s >> d;) {
    at[id] = static_cast<int>(p.size());
    p.push_back({id, s, d});
  }
  const int na = static_cast<int>(p.size());
  std::vector<double> a(static_cast<std::size_t>(na) * na, 0.0);
  auto A = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(j) * na + i]; };
  for (int i = 0; i < na; ++i) {
    const int s = p[static_cast<std::size_t>(i)][1] ? at.at(p[static_cast<std::size_t>(i)][1]) : -1;
    const int d = p[static_cast<std::size_t>(i)][2] ? at.at(p[static_cast<std::size_t>(i)][2]) : -1;
    for (int j = 0; j < i; ++j) A(i, j) = A(j, i) = (s >= 0 ? 0.5 * A(j, s) : 0.0) + (d >= 0 ? 0.5 * A(j, d) : 0.0);
    A(i, i) = 1.0 + (s >= 0 && d >= 0 ? 0.5 * A(s, d) : 0.0);
  }
  // Records with birth weight: animal, birth year, sex, y, residual factor.
  // A line: animal, mother, birth year, sex, birth weight, tarsus, and any
  // further columns.
  std::istringstream dat(dat_text);
  std::vector<int> animal, year, sex;
  std::vector<double> y, factor;
  std::map<int, int> year_column;
  for (std::string line; std::getline(dat, line);) {
    std::istringstream l(line);
    std::vector<double> w;
    for (double x; l >> x;) w.push_back(x);
    if (w.size() < 6 || w[4] == -99) continue;
    animal.push_back(at.at(static_cast<int>(w[0])));
    year.push_back(static_cast<int>(w[2]));
    sex.push_back(static_cast<int>(w[3]));
    y.push_back(w[4]);
    factor.push_back(residual_factor ? residual_factor(w) : 1.0);
    year_column[static_cast<int>(w[2])] = 0;
  }
  const int n = static_cast<int>(y.size());
  // X: the two sexes and every birth year but the first.
  int p_cols = 2;
  for (auto& [by, col] : year_column) col = (by == year_column.begin()->first) ? -1 : p_cols++;
  const int m = p_cols + 1;  // [X y]
  std::vector<double> xy(static_cast<std::size_t>(n) * m, 0.0);
  for (int r = 0; r < n; ++r) {
    xy[static_cast<std::size_t>(sex[static_cast<std::size_t>(r)] - 1) * n + r] = 1.0;
    const int c = year_column.at(year[static_cast<std::size_t>(r)]);
    if (c >= 0) xy[static_cast<std::size_t>(c) * n + r] = 1.0;
    xy[static_cast<std::size_t>(p_cols) * n + r] = y[static_cast<std::size_t>(r)];
  }
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      v[static_cast<std::size_t>(j) * n + i] =
          va * A(animal[static_cast<std::size_t>(i)], animal[static_cast<std::size_t>(j)]) +
          (i == j ? ve * factor[static_cast<std::size_t>(i)] : 0.0);
  return reml_minus2logl(std::move(v), xy, n, p_cols);
}

}  // namespace tarsil::testing
