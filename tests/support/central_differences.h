// Newton steps of the dense references maximised in the tests: the
// gradient and the curvature of a function by central differences, and
// the linear system of a step by Gauss-Jordan elimination.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarsil::testing {

// The gradient g and the matrix of second derivatives hess of f at x over
// the places free of x, by central differences with the steps h (one for
// each place of free).
template <class F, class Point>
void central_differences(F f, const Point& x, const std::vector<std::size_t>& free, const std::vector<double>& h,
                         std::vector<double>& g, std::vector<std::vector<double>>& hess) {
  const std::size_t k = free.size();
  g.assign(k, 0.0);
  hess.assign(k, std::vector<double>(k, 0.0));
  const double f0 = f(x);
  const auto moved = [&](std::size_t a, double sa, std::size_t b, double sb) {
    Point y = x;
    y[free[a]] += sa * h[a];
    y[free[b]] += sb * h[b];
    return f(y);
  };
  for (std::size_t a = 0; a < k; ++a) {
    const double plus = moved(a, 1, a, 0), minus = moved(a, -1, a, 0);
    g[a] = (plus - minus) / (2.0 * h[a]);
    hess[a][a] = (plus - 2.0 * f0 + minus) / (h[a] * h[a]);
    for (std::size_t b = 0; b < a; ++b)
      hess[a][b] = hess[b][a] =
          (moved(a, 1, b, 1) - moved(a, 1, b, -1) - moved(a, -1, b, 1) + moved(a, -1, b, -1)) / (4.0 * h[a] * h[b]);
  }
}

// The solution of a x = b (a[i][j], n x n) by Gauss-Jordan elimination
// with row exchanges.
inline std::vector<double> gauss_jordan_solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r][c]) > std::abs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(b[c], b[piv]);
    for (std::size_t r = 0; r < n; ++r)
      if (r != c) {
        const double q = a[r][c] / a[c][c];
        for (std::size_t j = c; j < n; ++j) a[r][j] -= q * a[c][j];
        b[r] -= q * b[c];
      }
  }
  for (std::size_t i = 0; i < n; ++i) b[i] /= a[i][i];
  return b;
}

// The maximum of f from x over the places free of x: Newton steps on the
// central differences with the steps steps(x) (one for each place of
// free), each halved until f rises, until none rises (at most iterates).
template <class F, class Point, class Steps>
Point newton_on_differences(F f, Point x, const std::vector<std::size_t>& free, Steps steps, int iterates = 40) {
  for (int it = 0; it < iterates; ++it) {
    std::vector<double> g;
    std::vector<std::vector<double>> hess;
    central_differences(f, x, free, steps(x), g, hess);
    for (auto& row : hess)
      for (double& e : row) e = -e;
    const std::vector<double> step = gauss_jordan_solve(hess, g);
    const double f0 = f(x);
    double share = 1.0;
    Point next = x;
    for (int half = 0; half < 30; ++half, share *= 0.5) {
      next = x;
      for (std::size_t a = 0; a < free.size(); ++a) next[free[a]] += share * step[a];
      if (f(next) >= f0) break;
    }
    if (!(f(next) > f0)) break;
    x = next;
  }
  return x;
}

}  // namespace tarsil::testing
