// The REML log likelihood of the example's univariate animal model (birth
// weight = sex + birth year + animal + e) formed densely from the data and
// pedigree files, for the end-to-end cases:
//   -2 log L = log|V| + log|X'V^-1 X| + y'Py,  V = va A + ve diag(f_r),
// A by the tabular method, f_r a factor of record r's residual variance
// given by the caller from the numbers of its data line (1 by default);
// and the solutions of its mixed-model equations at given variances, by
// generalised least squares and BLUP.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"

namespace tarsil::testing {

// The example's model built densely from the files: A, the records (with
// their animals and residual factors), [X y] and V at given variances.
struct GryphonDense {
  std::vector<int> ids;               // animals, in pedigree order
  std::vector<double> a;              // A of every animal, by columns
  std::vector<int> animal;            // per record: its animal's position
  std::vector<double> factor;         // per record: residual factor
  std::vector<double> xy;             // [X y] by columns (n rows)
  std::vector<std::pair<std::string, int>> fixed;  // columns of X: effect and code
  int n = 0, p = 0;

  GryphonDense(const std::string& ped_text, const std::string& dat_text,
               const std::function<double(const std::vector<double>&)>& residual_factor = {}) {
    // Relationship matrix of every animal (parents precede their offspring).
    CodedRelationships rel = tabular_nrm_of_codes(ped_text);
    ids = std::move(rel.ids);
    a = std::move(rel.a);
    const std::map<int, int>& at = rel.at;
    // Records with birth weight: animal, birth year, sex, y, residual factor.
    // A line: animal, mother, birth year, sex, birth weight, tarsus, and any
    // further columns.
    std::istringstream dat(dat_text);
    std::vector<int> year, sex;
    std::vector<double> y;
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
    n = static_cast<int>(y.size());
    // X: the two sexes and every birth year but the first.
    p = 2;
    fixed = {{"sex", 1}, {"sex", 2}};
    for (auto& [by, col] : year_column) {
      col = (by == year_column.begin()->first) ? -1 : p++;
      if (col >= 0) fixed.emplace_back("byear", by);
    }
    const int m = p + 1;  // [X y]
    xy.assign(static_cast<std::size_t>(n) * m, 0.0);
    for (int r = 0; r < n; ++r) {
      xy[static_cast<std::size_t>(sex[static_cast<std::size_t>(r)] - 1) * n + r] = 1.0;
      const int c = year_column.at(year[static_cast<std::size_t>(r)]);
      if (c >= 0) xy[static_cast<std::size_t>(c) * n + r] = 1.0;
      xy[static_cast<std::size_t>(p) * n + r] = y[static_cast<std::size_t>(r)];
    }
  }

  double relationship(int i, int j) const {
    return a[static_cast<std::size_t>(j) * ids.size() + static_cast<std::size_t>(i)];
  }

  // V = va Z A Z' + ve diag(factor), by columns.
  std::vector<double> v(double va, double ve) const {
    std::vector<double> vv(static_cast<std::size_t>(n) * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        vv[static_cast<std::size_t>(j) * n + i] =
            va * relationship(animal[static_cast<std::size_t>(i)], animal[static_cast<std::size_t>(j)]) +
            (i == j ? ve * factor[static_cast<std::size_t>(i)] : 0.0);
    return vv;
  }

  double minus2logl(double va, double ve) const { return reml_minus2logl(v(va, ve), xy, n, p); }

  // BLUE and BLUP at the variances: b = (X'V^-1 X)^-1 X'V^-1 y (in the
  // order of `fixed`) and u = va A Z' V^-1 (y - X b) by animal identity.
  void solutions(double va, double ve, std::vector<double>& b, std::map<int, double>& u) const {
    std::vector<double> vv = v(va, ve);
    int info = 0, nn = n, cols = p + 1;
    dpotrf_("L", &nn, vv.data(), &nn, &info, 1);
    EXPECT_EQ(info, 0);
    std::vector<double> vxy = xy;
    dpotrs_("L", &nn, &cols, vv.data(), &nn, vxy.data(), &nn, &info, 1);
    // X'V^-1 [X y], solved for b.
    std::vector<double> w(static_cast<std::size_t>(p) * cols);
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i < p; ++i) {
        double s = 0.0;
        for (int r = 0; r < n; ++r) s += xy[static_cast<std::size_t>(i) * n + r] * vxy[static_cast<std::size_t>(j) * n + r];
        w[static_cast<std::size_t>(j) * p + i] = s;
      }
    b.assign(w.begin() + static_cast<std::ptrdiff_t>(p) * p, w.end());
    int pp = p, one = 1;
    dpotrf_("L", &pp, w.data(), &pp, &info, 1);
    EXPECT_EQ(info, 0);
    dpotrs_("L", &pp, &one, w.data(), &pp, b.data(), &pp, &info, 1);
    // V^-1 (y - X b) = V^-1 y - V^-1 X b.
    std::vector<double> e(vxy.begin() + static_cast<std::ptrdiff_t>(p) * n, vxy.end());
    for (int k = 0; k < p; ++k)
      for (int r = 0; r < n; ++r) e[static_cast<std::size_t>(r)] -= vxy[static_cast<std::size_t>(k) * n + r] * b[static_cast<std::size_t>(k)];
    u.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      double s = 0.0;
      for (int r = 0; r < n; ++r)
        s += relationship(static_cast<int>(i), animal[static_cast<std::size_t>(r)]) * e[static_cast<std::size_t>(r)];
      u[ids[i]] = va * s;
    }
  }
};

inline double gryphon_minus2logl(const std::string& ped_text, const std::string& dat_text, double va, double ve,
                                 const std::function<double(const std::vector<double>&)>& residual_factor = {}) {
  return GryphonDense(ped_text, dat_text, residual_factor).minus2logl(va, ve);
}

}  // namespace tarsil::testing
