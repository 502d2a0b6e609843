// The solutions of a small mixed model formed densely, for checking the
// result files of a run column by column:
//   y = X b + sum_r Z_r u_r + e,  var(u_r) = G_r,  var(e) = R,
//   V = R + sum_r Z_r G_r Z_r',  P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1,
// the generalised least-squares estimates b with their covariance matrix
// (X'V^-1 X)^-1, the BLUP u_r = G_r Z_r' P y with its prediction error
// variances diag(G_r - G_r Z_r' P Z_r G_r), the residuals R P y and the
// fitted values y - R P y; and the terms of the outlier statistics of the
// random effects, G_r^-1 u_r = Z_r' P y and the diagonal of its covariance
// matrix G_r^-1 - G_r^-1 C^uu G_r^-1 = Z_r' P Z_r. And the readers of the
// files compared with it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_loglike.h"
#include "row_matrix.h"

namespace tarsil::testing {

struct DenseModel {
  std::vector<double> y;                    // the records
  std::vector<std::vector<double>> x;       // columns of X (those that depend on earlier ones are dropped)
  struct Random {
    Matrix z;  // n x q
    Matrix g;  // q x q
  };
  std::vector<Random> random;
  Matrix r;  // n x n
};

struct DenseSolution {
  std::vector<int> kept;        // the columns of X kept, in order
  std::vector<double> b;        // their estimates
  Matrix b_cov;                 // and covariance matrix
  std::vector<std::vector<double>> u, pev;  // per random effect
  std::vector<std::vector<double>> zpy, zpz;  // per random effect: Z'Py, diag(Z'PZ)
  std::vector<double> residual, fitted;
};

inline DenseSolution solve_dense(const DenseModel& m) {
  const int n = static_cast<int>(m.y.size());
  const std::size_t un = static_cast<std::size_t>(n);
  DenseSolution s;
  // Independent columns of X.
  std::vector<std::vector<double>> basis;
  for (std::size_t c = 0; c < m.x.size(); ++c) {
    std::vector<std::vector<double>> with = basis;
    with.push_back(m.x[c]);
    if (orthonormal_columns(with).size() > basis.size()) {
      basis = orthonormal_columns(with);
      s.kept.push_back(static_cast<int>(c));
    }
  }
  const std::size_t p = s.kept.size();
  Matrix v = m.r;
  for (const auto& rnd : m.random) {
    const std::size_t q = rnd.g.size();
    Matrix zg = zeros(n, static_cast<int>(q));
    for (std::size_t i = 0; i < un; ++i)
      for (std::size_t k = 0; k < q; ++k) {
        if (rnd.z[i][k] == 0.0) continue;
        for (std::size_t j = 0; j < q; ++j) zg[i][j] += rnd.z[i][k] * rnd.g[k][j];
      }
    for (std::size_t i = 0; i < un; ++i)
      for (std::size_t j = 0; j < un; ++j) {
        double x = 0.0;
        for (std::size_t k = 0; k < q; ++k)
          if (rnd.z[j][k] != 0.0) x += zg[i][k] * rnd.z[j][k];
        v[i][j] += x;
      }
  }
  const Matrix vi = inverse(v);
  // V^-1 X, X'V^-1 X and its inverse.
  Matrix vix = zeros(n, static_cast<int>(p));
  for (std::size_t i = 0; i < un; ++i)
    for (std::size_t c = 0; c < p; ++c) {
      const auto& col = m.x[static_cast<std::size_t>(s.kept[c])];
      double x = 0.0;
      for (std::size_t k = 0; k < un; ++k) x += vi[i][k] * col[k];
      vix[i][c] = x;
    }
  Matrix xvx = zeros(static_cast<int>(p));
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t c = 0; c < p; ++c) {
      const auto& col = m.x[static_cast<std::size_t>(s.kept[a])];
      for (std::size_t k = 0; k < un; ++k) xvx[a][c] += col[k] * vix[k][c];
    }
  s.b_cov = inverse(xvx);
  std::vector<double> xvy(p, 0.0);
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t k = 0; k < un; ++k) xvy[a] += vix[k][a] * m.y[k];
  s.b.assign(p, 0.0);
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t c = 0; c < p; ++c) s.b[a] += s.b_cov[a][c] * xvy[c];
  // P.
  Matrix pm = vi;
  for (std::size_t i = 0; i < un; ++i)
    for (std::size_t j = 0; j < un; ++j) {
      double x = 0.0;
      for (std::size_t a = 0; a < p; ++a)
        for (std::size_t c = 0; c < p; ++c) x += vix[i][a] * s.b_cov[a][c] * vix[j][c];
      pm[i][j] -= x;
    }
  std::vector<double> py(un, 0.0);
  for (std::size_t i = 0; i < un; ++i)
    for (std::size_t k = 0; k < un; ++k) py[i] += pm[i][k] * m.y[k];
  for (const auto& rnd : m.random) {
    const std::size_t q = rnd.g.size();
    // H = Z G (n x q): u = H' P y, PEV = diag(G - H' P H).
    Matrix h = zeros(n, static_cast<int>(q));
    for (std::size_t i = 0; i < un; ++i)
      for (std::size_t k = 0; k < q; ++k) {
        if (rnd.z[i][k] == 0.0) continue;
        for (std::size_t j = 0; j < q; ++j) h[i][j] += rnd.z[i][k] * rnd.g[k][j];
      }
    std::vector<double> u(q, 0.0), pev(q, 0.0);
    for (std::size_t j = 0; j < q; ++j) {
      std::vector<double> ph(un, 0.0);
      for (std::size_t i = 0; i < un; ++i) {
        if (h[i][j] == 0.0) continue;
        for (std::size_t k = 0; k < un; ++k) ph[k] += pm[k][i] * h[i][j];
      }
      double hph = 0.0;
      for (std::size_t i = 0; i < un; ++i) {
        u[j] += h[i][j] * py[i];
        hph += h[i][j] * ph[i];
      }
      pev[j] = rnd.g[j][j] - hph;
    }
    s.u.push_back(std::move(u));
    s.pev.push_back(std::move(pev));
    std::vector<double> zpy(q, 0.0), zpz(q, 0.0);
    for (std::size_t j = 0; j < q; ++j)
      for (std::size_t i = 0; i < un; ++i) {
        if (rnd.z[i][j] == 0.0) continue;
        zpy[j] += rnd.z[i][j] * py[i];
        for (std::size_t k = 0; k < un; ++k) zpz[j] += rnd.z[i][j] * pm[i][k] * rnd.z[k][j];
      }
    s.zpy.push_back(std::move(zpy));
    s.zpz.push_back(std::move(zpz));
  }
  s.residual.assign(un, 0.0);
  s.fitted.assign(un, 0.0);
  for (std::size_t i = 0; i < un; ++i) {
    for (std::size_t k = 0; k < un; ++k) s.residual[i] += m.r[i][k] * py[k];
    s.fitted[i] = m.y[i] - s.residual[i];
  }
  return s;
}

// G = S (x) A with the levels outermost: element ((l, t), (l', t')) =
// S(t, t') A(l, l'), the order of the lines of a solution file.
inline Matrix kronecker_levels(const Matrix& s, const Matrix& a) {
  const std::size_t k = s.size(), nl = a.size();
  Matrix g = zeros(static_cast<int>(k * nl));
  for (std::size_t l = 0; l < nl; ++l)
    for (std::size_t m = 0; m < nl; ++m)
      for (std::size_t t = 0; t < k; ++t)
        for (std::size_t u = 0; u < k; ++u) g[l * k + t][m * k + u] = s[t][u] * a[l][m];
  return g;
}

// One line of a solution file: the identity, the trait (or coefficient),
// the solution and, when given, the standard error and the accuracy.
struct SolutionLine {
  long id = 0;
  int tr = 0;
  double sol = 0.0, se = 0.0, acc = 0.0;
  bool errors = false;
  std::vector<double> after;  // the numbers after the accuracy
};

// The lines of RnSoln_<effect>.dat after its heading, by (identity, Tr).
inline std::map<std::pair<long, int>, SolutionLine> solution_lines(const std::string& text) {
  std::map<std::pair<long, int>, SolutionLine> lines;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream l(line);
    long run = 0;
    SolutionLine s;
    if (!(l >> run >> s.id >> s.tr >> s.sol)) continue;
    s.errors = static_cast<bool>(l >> s.se >> s.acc);
    for (double x; l >> x;) s.after.push_back(x);
    lines[{s.id, s.tr}] = s;
  }
  return lines;
}

// The accuracy as the solution files give it: the square root of
// 1 - PEV / (sii sigma2), within 0 and 1 (0 without a prior variance).
inline double accuracy_of(double pev, double prior) {
  if (!(prior > 0.0)) return 0.0;
  const double r = 1.0 - pev / prior;
  return r <= 0.0 ? 0.0 : r >= 1.0 ? 1.0 : std::sqrt(r);
}

// Checks the lines of a solution file against the dense BLUP: every level
// and trait that at(id, tr) places (a negative place: not in the dense
// model), with solution, standard error and accuracy (prior(place) the
// prior variance of the value). Returns the lines compared.
template <class At, class Prior>
int expect_solution_lines(const std::string& file, const std::string& text, const std::vector<double>& u,
                          const std::vector<double>& pev, At at, Prior prior) {
  int compared = 0, bad = 0;
  for (const auto& [key, s] : solution_lines(text)) {
    const int k = at(key.first, key.second);
    if (k < 0) continue;
    ++compared;
    const std::size_t uk = static_cast<std::size_t>(k);
    const double want_se = std::sqrt(pev[uk]), want_acc = accuracy_of(pev[uk], prior(k));
    // Six significant digits (a relative error up to 5e-6) in the solution
    // and the standard error, the solution of the equations to 1e-6 of the
    // prior standard deviation, three decimals in the accuracy.
    const double floor = 1e-6 * std::sqrt(prior(k));
    const bool ok = std::abs(s.sol - u[uk]) <= 5e-6 * std::abs(u[uk]) + floor && s.errors &&
                    std::abs(s.se - want_se) <= 5e-6 * want_se && std::abs(s.acc - want_acc) <= 6e-4;
    if (!ok && ++bad <= 6)
      ADD_FAILURE() << file << ": level " << key.first << " Tr " << key.second << ": " << s.sol << " s.e. " << s.se
                    << " acc. " << s.acc << "; dense BLUP " << u[uk] << " s.e. " << want_se << " acc. " << want_acc;
  }
  EXPECT_EQ(bad, 0) << file;
  return compared;
}

// Checks the outlier statistics of the lines of a solution file, T_ii,
// (G^-1 u)_i and AOMstat at position first of the numbers after the
// accuracy, against Z'PZ and Z'Py of the dense model (the statistic where
// T_ii is not negligible). T_ii is the difference of two terms of the size
// (A^-1)_ll (G^-1)_kk that cancel where a level has no records (Z'PZ 0):
// rounding(k), for the k of at(), is what their rounding leaves of it.
template <class At, class Rounding>
void expect_outlier_terms(const std::string& file, const std::string& text, const std::vector<double>& zpy,
                          const std::vector<double>& zpz, At at, std::size_t first, Rounding rounding) {
  int bad = 0, seen = 0;
  for (const auto& [key, s] : solution_lines(text)) {
    const int k = at(key.first, key.second);
    if (k < 0) continue;
    ASSERT_GE(s.after.size(), first + 3) << file << ": level " << key.first;
    ++seen;
    const std::size_t uk = static_cast<std::size_t>(k);
    const double tii = s.after[first], gu = s.after[first + 1], stat = s.after[first + 2];
    const double want_stat = zpz[uk] > 1e-6 ? zpy[uk] / std::sqrt(zpz[uk]) : 0.0;
    const bool ok = std::abs(tii - zpz[uk]) <= 5e-6 * std::abs(zpz[uk]) + rounding(k) &&
                    std::abs(gu - zpy[uk]) <= 5e-6 * std::abs(zpy[uk]) + 1e-7 &&
                    (zpz[uk] <= 1e-6 || std::abs(stat - want_stat) <= 1e-5 * (1.0 + std::abs(want_stat)));
    if (!ok && ++bad <= 6)
      ADD_FAILURE() << file << ": level " << key.first << " Tr " << key.second << ": T_ii " << tii << " (G^-1 u)_i "
                    << gu << " AOMstat " << stat << "; dense " << zpz[uk] << " " << zpy[uk] << " " << want_stat;
  }
  EXPECT_GT(seen, 0) << file;
  EXPECT_EQ(bad, 0) << file;
}

// Checks Residuals.dat line by line against the dense residuals and
// fitted values of the records in the order of the data file.
inline void expect_residual_lines(const std::string& text, const std::vector<double>& y, const DenseSolution& s) {
  const std::vector<std::vector<double>> lines = numbers_by_line(text);
  ASSERT_EQ(lines.size(), y.size());
  int bad = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const auto& w = lines[i];
    ASSERT_EQ(w.size(), 3u) << "line " << i + 2;
    // Six significant digits, the solutions to 1e-7 of the observation.
    const double floor = 1e-7 * std::abs(y[i]);
    const bool ok = std::abs(w[2] - y[i]) <= 5e-6 * std::abs(y[i]) &&
                    std::abs(w[0] - s.residual[i]) <= 5e-6 * std::abs(s.residual[i]) + floor &&
                    std::abs(w[1] - s.fitted[i]) <= 5e-6 * std::abs(s.fitted[i]) + floor;
    if (!ok && ++bad <= 6)
      ADD_FAILURE() << "Residuals.dat line " << i + 2 << ": " << w[0] << " " << w[1] << " " << w[2] << "; dense "
                    << s.residual[i] << " " << s.fitted[i] << " " << y[i];
  }
  EXPECT_EQ(bad, 0);
}

// The solutions of a fixed effect in FixSolutions.out by trait: (trait,
// code as written) -> solution; and the covariables' solution and
// standard error by trait.
struct FixedFile {
  std::map<std::pair<int, std::string>, double> level;
  std::map<int, std::pair<double, double>> covariable;
};

inline FixedFile fixed_solutions(const std::string& text) {
  FixedFile f;
  std::istringstream in(text);
  int trait = 0;
  bool covariables = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (!w.empty() && (w[0] == "Covariables" || w[0] == "Fixed")) {
      for (std::size_t k = 0; k + 1 < w.size(); ++k)
        if (w[k] == "no.") trait = std::stoi(w[k + 1]);
      covariables = w[0] == "Covariables";
      continue;
    }
    if (trait == 0 || w.empty() || w[0].find_first_not_of("0123456789") != std::string::npos) continue;
    if (covariables && w.size() >= 5) {
      f.covariable[trait] = {std::stod(w[3]), std::stod(w[4])};
    } else if (!covariables && w.size() >= 6) {
      f.level[{trait, w[2]}] = std::stod(w[4]);
    }
  }
  return f;
}

}  // namespace tarsil::testing
