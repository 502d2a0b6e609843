// A covariance matrix of full rank in the chart of its own elements.
#include "estimation/step_rules/covariance_chart.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tarsil::step_rules {

namespace {

std::size_t at(int i, int j, int q) { return static_cast<std::size_t>(j) * static_cast<std::size_t>(q) + static_cast<std::size_t>(i); }

}  // namespace

std::vector<double> covariance_of_factor(const std::vector<double>& t, int q) {
  std::vector<double> r(static_cast<std::size_t>(q) * static_cast<std::size_t>(q), 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = j; i < q; ++i) {
      double v = 0.0;
      for (int k = 0; k <= j; ++k) v += t[at(i, k, q)] * t[at(j, k, q)];
      r[at(i, j, q)] = r[at(j, i, q)] = v;
    }
  return r;
}

std::vector<double> factor_of_covariance(const std::vector<double>& r, int q, const std::vector<double>& floors) {
  std::vector<double> t(static_cast<std::size_t>(q) * static_cast<std::size_t>(q), 0.0);
  for (int c = 0; c < q; ++c) {
    double d = r[at(c, c, q)];
    for (int k = 0; k < c; ++k) d -= t[at(c, k, q)] * t[at(c, k, q)];
    const double s = std::sqrt(std::max(d, floors[static_cast<std::size_t>(c)]));
    t[at(c, c, q)] = s;
    for (int b = c + 1; b < q; ++b) {
      double v = r[at(b, c, q)];
      for (int k = 0; k < c; ++k) v -= t[at(b, k, q)] * t[at(c, k, q)];
      t[at(b, c, q)] = v / s;
    }
  }
  return t;
}

std::vector<double> factor_by_element(const std::vector<double>& t, int q, int b, int c) {
  // U = T^-1 (lower triangular), by columns.
  std::vector<double> u(static_cast<std::size_t>(q) * static_cast<std::size_t>(q), 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = j; i < q; ++i) {
      double v = i == j ? 1.0 : 0.0;
      for (int k = j; k < i; ++k) v -= t[at(i, k, q)] * u[at(k, j, q)];
      u[at(i, j, q)] = v / t[at(i, i, q)];
    }
  // X = U dR U' = u_b u_c' + u_c u_b' (u_b column b of U'), its lower
  // triangle with half the diagonal.
  std::vector<double> x(u.size(), 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = j; i < q; ++i) {
      double v = u[at(i, b, q)] * u[at(j, c, q)];
      if (b != c) v += u[at(i, c, q)] * u[at(j, b, q)];
      x[at(i, j, q)] = i == j ? 0.5 * v : v;
    }
  // dT = T X (lower triangular).
  std::vector<double> d(u.size(), 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = j; i < q; ++i) {
      double v = 0.0;
      for (int k = j; k <= i; ++k) v += t[at(i, k, q)] * x[at(k, j, q)];
      d[at(i, j, q)] = v;
    }
  return d;
}

}  // namespace tarsil::step_rules
