// What the tests of the worked examples in examples/ share: copying an
// example into a scratch folder, reading the best point, and the dense REML
// log likelihood of a mixed model whose covariance matrix of the records,
// V, the test forms itself, with the check that the program's estimates
// are a maximum of it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {

// Copies every file of examples/<folder> into dir.
inline void copy_example(const TempDir& dir, const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(source_path("examples/" + folder)))
    if (entry.is_regular_file())
      dir.write(entry.path().filename().string(), read_file(entry.path()));
}

// A best-point file: the numbers of its first line (log L first), then all
// the numbers of the lines after it, the matrices' upper triangles by rows
// one after the other (residual first).
struct BestPointFile {
  std::vector<double> head;
  std::vector<double> values;
  double logl() const { return head.empty() ? 0.0 : head[0]; }
};

inline BestPointFile read_best_point(const std::string& text) {
  BestPointFile b;
  std::istringstream in(text);
  std::string line;
  if (std::getline(in, line)) {
    std::istringstream l(line);
    for (double x; l >> x;) b.head.push_back(x);
  }
  for (double x; in >> x;) b.values.push_back(x);
  return b;
}

// The unit of each of the first `traits` traits (the records are analysed
// over it: the pivots of a factor are ordered, and held, in the square of
// its trait's unit), from the lines of TARSIL.log that give it.
inline std::vector<double> logged_trait_scales(const std::string& log, int traits) {
  std::vector<double> scale(static_cast<std::size_t>(traits), 0.0);
  // The lines joined where the log wraps them; the unit follows the words
  // of its origin (within classes, about the covariables' trend where the
  // unit is that spread).
  const std::string text = as_one_line(log);
  const std::string head = "Unit of trait", said = "its standard deviation within classes",
                    trend = " about the covariables' trend";
  for (std::size_t h = text.find(head); h != std::string::npos; h = text.find(head, h + 1)) {
    const std::size_t end = text.find(head, h + 1);
    std::size_t at = text.find(said, h);
    if (at == std::string::npos || (end != std::string::npos && at > end)) continue;
    at += said.size();
    if (text.compare(at, trend.size(), trend) == 0) at += trend.size();
    const int t = std::stoi(text.substr(h + head.size()));
    if (t >= 1 && t <= traits) scale[static_cast<std::size_t>(t - 1)] = std::stod(text.substr(at));
  }
  for (int t = 1; t <= traits; ++t) EXPECT_GT(scale[static_cast<std::size_t>(t - 1)], 0.0) << "no scale of trait " << t;
  return scale;
}

// A symmetric matrix of order k from its upper triangle by rows, taken
// from v at position at (advanced past it).
inline std::vector<std::vector<double>> take_matrix(const std::vector<double>& v, std::size_t& at, int k) {
  std::vector<std::vector<double>> m(static_cast<std::size_t>(k), std::vector<double>(static_cast<std::size_t>(k)));
  for (int i = 0; i < k; ++i)
    for (int j = i; j < k; ++j) m[i][j] = m[j][i] = v.at(at++);
  return m;
}

// The columns of a design matrix with n rows, without those that depend on
// the columns before them (Gram-Schmidt twice over the basis kept so far).
class Design {
 public:
  explicit Design(int n) : n_(n) {}
  int rows() const { return n_; }
  // Indicator columns of a classification: level_of_row[r] is the row's
  // level, or a negative number for a row the classification does not
  // touch (a row of another trait).
  void add_factor(const std::vector<long>& level_of_row) {
    std::map<long, std::vector<double>> cols;
    for (int r = 0; r < n_; ++r) {
      const long l = level_of_row[static_cast<std::size_t>(r)];
      if (l < 0) continue;
      auto& c = cols[l];
      if (c.empty()) c.assign(static_cast<std::size_t>(n_), 0.0);
      c[static_cast<std::size_t>(r)] = 1.0;
    }
    for (auto& [level, c] : cols) add(std::move(c));
  }
  void add(std::vector<double> c) {
    std::vector<double> r = c;
    double norm = 0.0;
    for (double x : c) norm += x * x;
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& q : basis_) {
        double d = 0.0;
        for (int i = 0; i < n_; ++i) d += q[static_cast<std::size_t>(i)] * r[static_cast<std::size_t>(i)];
        for (int i = 0; i < n_; ++i) r[static_cast<std::size_t>(i)] -= d * q[static_cast<std::size_t>(i)];
      }
    double rest = 0.0;
    for (double x : r) rest += x * x;
    if (norm == 0.0 || rest <= 1e-10 * norm) return;
    for (double& x : r) x /= std::sqrt(rest);
    basis_.push_back(std::move(r));
    kept_.push_back(std::move(c));
  }
  // [X y] by columns, X of the columns kept.
  std::vector<double> with_y(const std::vector<double>& y) const {
    std::vector<double> xy;
    for (const auto& c : kept_) xy.insert(xy.end(), c.begin(), c.end());
    xy.insert(xy.end(), y.begin(), y.end());
    return xy;
  }
  int columns() const { return static_cast<int>(kept_.size()); }

 private:
  int n_;
  std::vector<std::vector<double>> basis_, kept_;
};

// The REML log L at V (n x n by columns): -1/2 [log|V| + log|X'V^-1 X| + y'Py].
inline double dense_logl(std::vector<double> v, const Design& x, const std::vector<double>& y) {
  return -0.5 * reml_minus2logl(std::move(v), x.with_y(y), x.rows(), x.columns());
}

// The estimates theta (log L reported) are a maximum of logl_at: the
// function equals the reported value there (within near, when given), and
// moving any parameter k by step[k] either way lowers it.
inline void expect_maximum(const std::function<double(const std::vector<double>&)>& logl_at,
                           const std::vector<double>& theta, double reported, const std::vector<double>& step,
                           const std::vector<std::string>& names, double near = 0.0) {
  const double at = logl_at(theta);
  EXPECT_NEAR(at, reported, near > 0.0 ? near : 2e-5 + 1e-9 * std::abs(reported));
  for (std::size_t k = 0; k < theta.size(); ++k) {
    if (step[k] == 0.0) continue;
    for (double sign : {-1.0, 1.0}) {
      std::vector<double> moved = theta;
      moved[k] += sign * step[k];
      EXPECT_LT(logl_at(moved), at) << names[k] << (sign > 0 ? " moved up" : " moved down");
    }
  }
}

// Steps for the elements of covariance matrices held as upper triangles by
// rows: a twentieth of the variance, or of the geometric mean of the two
// variances for a covariance.
inline std::vector<double> steps_for(const std::vector<std::vector<std::vector<double>>>& matrices) {
  std::vector<double> s;
  for (const auto& m : matrices)
    for (std::size_t i = 0; i < m.size(); ++i)
      for (std::size_t j = i; j < m.size(); ++j) s.push_back(0.05 * std::sqrt(m[i][i] * m[j][j]));
  return s;
}

// Names of the elements: matrix name and the row and column.
inline std::vector<std::string> names_for(const std::vector<std::pair<std::string, int>>& matrices) {
  std::vector<std::string> n;
  for (const auto& [name, k] : matrices)
    for (int i = 1; i <= k; ++i)
      for (int j = i; j <= k; ++j) n.push_back(name + " " + std::to_string(i) + "," + std::to_string(j));
  return n;
}

// Normalised Legendre polynomials of orders 0..3 at x in [-1, 1].
inline double legendre(int order, double x) {
  switch (order) {
    case 0: return std::sqrt(0.5);
    case 1: return std::sqrt(1.5) * x;
    case 2: return std::sqrt(2.5) * 0.5 * (3.0 * x * x - 1.0);
    default: return std::sqrt(3.5) * 0.5 * (5.0 * x * x * x - 3.0 * x);
  }
}

// Eigenvalues (ascending) and, in the columns of vectors, the eigenvectors
// of a symmetric matrix, by LAPACK.
inline std::vector<double> eigen(const std::vector<std::vector<double>>& m,
                                 std::vector<std::vector<double>>* vectors = nullptr) {
  int n = static_cast<int>(m.size()), info = 0, lwork = 64 * n + 64;
  std::vector<double> a(static_cast<std::size_t>(n) * n), w(static_cast<std::size_t>(n)),
      work(static_cast<std::size_t>(lwork));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(j) * n + i] = m[i][j];
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  if (vectors) {
    vectors->assign(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) (*vectors)[i][j] = a[static_cast<std::size_t>(j) * n + i];
  }
  return w;
}

// The gradient of f at theta and minus its matrix of second derivatives,
// by central differences of step h (here: f at theta).
struct CentralDifferences {
  std::vector<double> gradient;
  std::vector<std::vector<double>> curvature;
};
inline CentralDifferences central_differences(const std::function<double(const std::vector<double>&)>& f,
                                              const std::vector<double>& theta, double here, double h) {
  const std::size_t n = theta.size();
  CentralDifferences d{std::vector<double>(n), std::vector<std::vector<double>>(n, std::vector<double>(n))};
  auto at = [&](std::size_t i, double di, std::size_t j, double dj) {
    std::vector<double> t = theta;
    t[i] += di;
    t[j] += dj;
    return f(t);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double up = at(i, h, i, 0.0), down = at(i, -h, i, 0.0);
    d.gradient[i] = (up - down) / (2.0 * h);
    d.curvature[i][i] = -(up - 2.0 * here + down) / (h * h);
    for (std::size_t j = 0; j < i; ++j)
      d.curvature[i][j] = d.curvature[j][i] =
          -(at(i, h, j, h) - at(i, h, j, -h) - at(i, -h, j, h) + at(i, -h, j, -h)) / (4.0 * h * h);
  }
  return d;
}

// The eigenvalues of G relative to P (G x = lambda P x), ascending.
inline std::vector<double> relative_eigen(const std::vector<std::vector<double>>& g,
                                          const std::vector<std::vector<double>>& p) {
  int n = static_cast<int>(g.size()), info = 0, lwork = 64 * n + 64, itype = 1;
  std::vector<double> a(static_cast<std::size_t>(n) * n), b(a.size()), w(static_cast<std::size_t>(n)),
      work(static_cast<std::size_t>(lwork));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      a[static_cast<std::size_t>(j) * n + i] = g[i][j];
      b[static_cast<std::size_t>(j) * n + i] = p[i][j];
    }
  dsygv_(&itype, "N", "L", &n, a.data(), &n, b.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  return w;
}

// The maximum of f by Newton steps on central differences, halved until
// they gain; theta starts at the given point and ends at the maximum.
inline double newton_maximum(const std::function<double(const std::vector<double>&)>& f, std::vector<double>& theta) {
  const int n = static_cast<int>(theta.size());
  const double h = 1e-4;
  double here = f(theta);
  for (int it = 0; it < 40; ++it) {
    const CentralDifferences d = central_differences(f, theta, here, h);
    const std::vector<double>& g = d.gradient;
    const Matrix& hm = d.curvature;
    double norm = 0.0;
    for (double x : g) norm += x * x;
    if (std::sqrt(norm) < 1e-6) break;
    const std::vector<double> step = solve(hm, g);
    double gained = 0.0;
    for (double scale = 1.0; scale > 1e-6; scale *= 0.5) {
      std::vector<double> t = theta;
      for (int i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] += scale * step[static_cast<std::size_t>(i)];
      const double there = f(t);
      if (there > here) {
        gained = there - here;
        theta = t;
        here = there;
        break;
      }
    }
    if (gained == 0.0) break;
  }
  return here;
}

}  // namespace tarsil::testing
