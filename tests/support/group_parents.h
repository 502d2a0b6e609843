// Genetic groups as the unknown parents of an inbred pedigree, and the
// dense REML of the model they make, written in the test.
//
// Groups 1 and 2 stand for unknown sires, group 3 for unknown dams; 30
// founders, then three generations of 40 from four sires each, so that
// some animals are inbred; a few animals of the later generations have a
// group as one parent. Every animal has a record of trait 1; traits 2 and 3
// are missing for about a quarter of the animals. Herds 1 to 4.
//
// With the groups fixed, the animals' values are u* = u + Q g: Q the
// proportions of genes from each group (1/2 of each parent's, a group
// parent counting 1 for itself), u the animals' own values with the
// relationship matrix A of the animals alone (group parents unknown, by the
// tabular method). The REML of y = X b + Z Q g + Z u + e, with b the herds
// (herd 1 of each trait left out: the groups take the mean) and g fixed:
//   V = Z (G x A) Z' + R per animal,  -2 log L = log|V| + log|X'V^-1 X| + y'Py,
//   d log L / d theta = -1/2 [tr(P dV) - y'P dV P y],  AI = 1/2 B'PB,
// and its maximum by Newton steps on AI in the Cholesky factors of R and
// G. The parameters theta are the upper triangles by rows of R, then of G.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lcg.h"
#include "linalg/blas_lapack.h"

namespace tarsil::testing::group_parents {

constexpr int ngroups = 3, nherds = 4, max_traits = 3;
constexpr double missing = -99.0;

struct Animal {
  int id, sire, dam, herd;           // parents: an animal's code, or a group 1..3
  std::array<double, max_traits> y;  // missing: -99
};

struct Data {
  std::vector<Animal> animals;  // parents before offspring
  std::vector<double> a;        // relationships among the animals, by columns
  std::vector<std::array<double, ngroups>> q;  // proportions of genes from each group
  std::string ped, dat;         // the pedigree (groups first) and the data file
  int n() const { return static_cast<int>(animals.size()); }
  double inbreeding(int i) const { return a[static_cast<std::size_t>(i) * animals.size() + i] - 1.0; }
};

inline Data make_data() {
  Data d;
  Lcg rng{5};
  auto pick = [&](const std::vector<int>& from) {
    return from[static_cast<std::size_t>(rng.uniform() * static_cast<double>(from.size()))];
  };
  std::vector<int> males, females;
  for (int k = 0; k < 30; ++k) {
    const int id = 11 + k;
    d.animals.push_back({id, 1 + k % 2, 3, 0, {}});
    (k < 15 ? males : females).push_back(id);
  }
  int next = 101;
  for (int gen = 0; gen < 3; ++gen) {
    std::vector<int> sires;
    for (int s = 0; s < 4; ++s) sires.push_back(pick(males));
    std::vector<int> new_males, new_females;
    for (int k = 0; k < 40; ++k) {
      int sire = pick(sires), dam = pick(females);
      if (rng.uniform() < 0.1) sire = rng.uniform() < 0.5 ? 1 : 2;
      if (rng.uniform() < 0.1) dam = 3;
      d.animals.push_back({next, sire, dam, 0, {}});
      (k % 2 == 0 ? new_males : new_females).push_back(next);
      ++next;
    }
    males = new_males;
    females.insert(females.end(), new_females.begin(), new_females.end());
  }
  const int n = d.n();
  std::vector<int> row(static_cast<std::size_t>(next), -1);
  for (int i = 0; i < n; ++i) row[static_cast<std::size_t>(d.animals[static_cast<std::size_t>(i)].id)] = i;
  auto animal_row = [&](int code) { return code > ngroups ? row[static_cast<std::size_t>(code)] : -1; };
  // Relationships (groups unknown) and proportions of the groups.
  d.a.assign(static_cast<std::size_t>(n) * n, 0.0);
  d.q.assign(static_cast<std::size_t>(n), {});
  auto A = [&](int i, int j) -> double& { return d.a[static_cast<std::size_t>(j) * n + i]; };
  for (int i = 0; i < n; ++i) {
    const Animal& x = d.animals[static_cast<std::size_t>(i)];
    const int s = animal_row(x.sire), m = animal_row(x.dam);
    for (int j = 0; j < i; ++j) A(i, j) = A(j, i) = 0.5 * ((s >= 0 ? A(j, s) : 0.0) + (m >= 0 ? A(j, m) : 0.0));
    A(i, i) = 1.0 + (s >= 0 && m >= 0 ? 0.5 * A(s, m) : 0.0);
    for (int p : {x.sire, x.dam})
      for (int g = 0; g < ngroups; ++g)
        d.q[static_cast<std::size_t>(i)][static_cast<std::size_t>(g)] +=
            0.5 * (p <= ngroups ? (p == g + 1 ? 1.0 : 0.0) : d.q[static_cast<std::size_t>(row[static_cast<std::size_t>(p)])][static_cast<std::size_t>(g)]);
  }
  // Values: group effects, the animals' own values by Mendelian sampling
  // (G = chol' chol below), herds and residuals.
  const double group_effect[ngroups][max_traits] = {{1.5, 0.8, -0.5}, {-1.0, 0.2, 0.6}, {0.4, -0.6, 0.3}};
  const double herd_effect[nherds][max_traits] = {{10, 5, 2}, {11, 4.5, 2.5}, {9.5, 5.5, 1.8}, {10.5, 5.2, 2.2}};
  const double lg[max_traits][max_traits] = {{1.4, 0, 0}, {0.45, 1.1, 0}, {0.2, 0.3, 0.9}};  // G = L L'
  const double lr[max_traits][max_traits] = {{1.3, 0, 0}, {0.3, 1.25, 0}, {0.15, 0.2, 1.05}};  // R = L L'
  std::vector<std::array<double, max_traits>> u(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Animal& x = d.animals[static_cast<std::size_t>(i)];
    const int s = animal_row(x.sire), m = animal_row(x.dam);
    double var = 1.0;
    for (int p : {s, m})
      if (p >= 0) var -= 0.25 * A(p, p);
    double z[max_traits];
    for (double& v : z) v = rng.normal();
    for (int t = 0; t < max_traits; ++t) {
      double v = 0.0;
      for (int k = 0; k <= t; ++k) v += lg[t][k] * z[k];
      double parents = 0.0;
      for (int p : {x.sire, x.dam})
        parents += 0.5 * (p <= ngroups ? group_effect[p - 1][t] : u[static_cast<std::size_t>(row[static_cast<std::size_t>(p)])][static_cast<std::size_t>(t)]);
      u[static_cast<std::size_t>(i)][static_cast<std::size_t>(t)] = parents + std::sqrt(var) * v;
    }
    x.herd = 1 + static_cast<int>(rng.uniform() * nherds);
    for (double& v : z) v = rng.normal();
    for (int t = 0; t < max_traits; ++t) {
      double e = 0.0;
      for (int k = 0; k <= t; ++k) e += lr[t][k] * z[k];
      const double y = herd_effect[x.herd - 1][t] + u[static_cast<std::size_t>(i)][static_cast<std::size_t>(t)] + e;
      x.y[static_cast<std::size_t>(t)] = t > 0 && rng.uniform() < 0.25 ? missing : std::round(y * 1e4) / 1e4;
    }
  }
  std::ostringstream ped, dat;
  for (int g = 1; g <= ngroups; ++g) ped << g << " 0 0\n";
  for (const Animal& x : d.animals) {
    ped << x.id << " " << x.sire << " " << x.dam << "\n";
    dat << x.id << " " << x.herd;
    for (double y : x.y) dat << " " << y;
    dat << "\n";
  }
  d.ped = ped.str();
  d.dat = dat.str();
  return d;
}

// A symmetric matrix of order k held by rows and columns.
using Matrix = std::vector<std::vector<double>>;

// The matrices R and G of order nt from theta (upper triangles by rows, R
// first), and back.
inline std::array<Matrix, 2> matrices_of(const std::vector<double>& theta, int nt) {
  std::array<Matrix, 2> m{Matrix(static_cast<std::size_t>(nt), std::vector<double>(static_cast<std::size_t>(nt))),
                          Matrix(static_cast<std::size_t>(nt), std::vector<double>(static_cast<std::size_t>(nt)))};
  std::size_t at = 0;
  for (auto& x : m)
    for (int i = 0; i < nt; ++i)
      for (int j = i; j < nt; ++j) x[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = x[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] = theta.at(at++);
  return m;
}

class DenseGroupsReml {
 public:
  // The model of traits 1..nt of the data.
  DenseGroupsReml(const Data& d, int nt) : d_(d), nt_(nt) {
    for (int i = 0; i < d.n(); ++i)
      for (int t = 0; t < nt; ++t)
        if (d.animals[static_cast<std::size_t>(i)].y[static_cast<std::size_t>(t)] != missing) recs_.push_back({i, t});
    n_ = static_cast<int>(recs_.size());
    // X: herds 2..4, then the groups' proportions, trait by trait.
    for (int t = 0; t < nt; ++t) {
      for (int h = 2; h <= nherds; ++h) {
        std::vector<double> c(static_cast<std::size_t>(n_), 0.0);
        for (int r = 0; r < n_; ++r)
          if (recs_[static_cast<std::size_t>(r)].trait == t && animal(r).herd == h) c[static_cast<std::size_t>(r)] = 1.0;
        x_.push_back(std::move(c));
      }
      for (int g = 0; g < ngroups; ++g) {
        std::vector<double> c(static_cast<std::size_t>(n_), 0.0);
        for (int r = 0; r < n_; ++r)
          if (recs_[static_cast<std::size_t>(r)].trait == t)
            c[static_cast<std::size_t>(r)] = d.q[static_cast<std::size_t>(recs_[static_cast<std::size_t>(r)].animal)][static_cast<std::size_t>(g)];
        x_.push_back(std::move(c));
      }
    }
    for (int r = 0; r < n_; ++r) y_.push_back(animal(r).y[static_cast<std::size_t>(recs_[static_cast<std::size_t>(r)].trait)]);
  }

  int records() const { return n_; }
  int parameters() const { return nt_ * (nt_ + 1); }

  // -2 log L without its constant.
  double m2(const std::vector<double>& theta) const {
    std::vector<double> xy;
    for (const auto& c : x_) xy.insert(xy.end(), c.begin(), c.end());
    xy.insert(xy.end(), y_.begin(), y_.end());
    return reml_minus2logl(v_of(theta), xy, n_, static_cast<int>(x_.size()));
  }

  // The gradient of log L and the average information at theta.
  void derivatives(const std::vector<double>& theta, std::vector<double>& grad, std::vector<double>& ai) const {
    const int n = n_, p = static_cast<int>(x_.size()), np = parameters();
    std::vector<double> vi = v_of(theta);
    int info = 0;
    dpotrf_("L", &n, vi.data(), &n, &info, 1);
    EXPECT_EQ(info, 0);
    dpotri_("L", &n, vi.data(), &n, &info, 1);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) vi[at(i, j)] = vi[at(j, i)];
    // W = V^-1 X, P = V^-1 - W (X'W)^-1 W'.
    std::vector<double> w(static_cast<std::size_t>(n) * p, 0.0), xw(static_cast<std::size_t>(p) * p, 0.0);
    for (int k = 0; k < p; ++k)
      for (int b = 0; b < n; ++b) {
        const double xb = x_[static_cast<std::size_t>(k)][static_cast<std::size_t>(b)];
        if (xb == 0.0) continue;
        for (int a = 0; a < n; ++a) w[static_cast<std::size_t>(k) * n + a] += vi[at(a, b)] * xb;
      }
    for (int k = 0; k < p; ++k)
      for (int l = 0; l < p; ++l)
        for (int a = 0; a < n; ++a)
          xw[static_cast<std::size_t>(l) * p + k] += x_[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)] * w[static_cast<std::size_t>(l) * n + a];
    dpotrf_("L", &p, xw.data(), &p, &info, 1);
    EXPECT_EQ(info, 0);
    dpotri_("L", &p, xw.data(), &p, &info, 1);
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < j; ++i) xw[static_cast<std::size_t>(j) * p + i] = xw[static_cast<std::size_t>(i) * p + j];
    std::vector<double> wx(static_cast<std::size_t>(n) * p, 0.0);  // W (X'W)^-1
    for (int l = 0; l < p; ++l)
      for (int k = 0; k < p; ++k)
        for (int a = 0; a < n; ++a)
          wx[static_cast<std::size_t>(l) * n + a] += w[static_cast<std::size_t>(k) * n + a] * xw[static_cast<std::size_t>(l) * p + k];
    std::vector<double> pm = vi;
    for (int k = 0; k < p; ++k)
      for (int b = 0; b < n; ++b)
        for (int a = 0; a < n; ++a)
          pm[at(a, b)] -= wx[static_cast<std::size_t>(k) * n + a] * w[static_cast<std::size_t>(k) * n + b];
    std::vector<double> py(static_cast<std::size_t>(n), 0.0);
    for (int b = 0; b < n; ++b)
      for (int a = 0; a < n; ++a) py[static_cast<std::size_t>(a)] += pm[at(a, b)] * y_[static_cast<std::size_t>(b)];
    // Per parameter: tr(P dV), the working variable dV P y and P times it.
    grad.assign(static_cast<std::size_t>(np), 0.0);
    std::vector<std::vector<double>> b(static_cast<std::size_t>(np)), pb(static_cast<std::size_t>(np));
    for (int k = 0; k < np; ++k) {
      std::vector<double> dv = dv_of(k);
      double tr = 0.0;
      for (std::size_t e = 0; e < dv.size(); ++e) tr += pm[e] * dv[e];
      auto& bk = b[static_cast<std::size_t>(k)];
      bk.assign(static_cast<std::size_t>(n), 0.0);
      for (int c = 0; c < n; ++c)
        for (int a = 0; a < n; ++a) bk[static_cast<std::size_t>(a)] += dv[at(a, c)] * py[static_cast<std::size_t>(c)];
      double q = 0.0;
      for (int a = 0; a < n; ++a) q += py[static_cast<std::size_t>(a)] * bk[static_cast<std::size_t>(a)];
      grad[static_cast<std::size_t>(k)] = -0.5 * (tr - q);
      auto& pk = pb[static_cast<std::size_t>(k)];
      pk.assign(static_cast<std::size_t>(n), 0.0);
      for (int c = 0; c < n; ++c)
        for (int a = 0; a < n; ++a) pk[static_cast<std::size_t>(a)] += pm[at(a, c)] * bk[static_cast<std::size_t>(c)];
    }
    ai.assign(static_cast<std::size_t>(np) * np, 0.0);
    for (int k = 0; k < np; ++k)
      for (int l = 0; l < np; ++l) {
        double s = 0.0;
        for (int a = 0; a < n; ++a) s += b[static_cast<std::size_t>(l)][static_cast<std::size_t>(a)] * pb[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)];
        ai[static_cast<std::size_t>(l) * np + k] = 0.5 * s;
      }
  }

  // The REML maximum from theta: Newton steps on the average information
  // in the elements of the Cholesky factors of R and G (every step a pair
  // of covariance matrices), halved while log L falls, until a step would
  // gain less than 1e-10 in log L.
  std::vector<double> maximum(const std::vector<double>& theta) const {
    const int np = parameters(), per = np / 2;
    // The factors, lower triangles by columns (as the upper triangles of
    // the matrices by rows), and the matrices from them.
    std::vector<double> l;
    for (const Matrix& m : matrices_of(theta, nt_)) {
      std::vector<double> c;
      for (int j = 0; j < nt_; ++j)
        for (int i = 0; i < nt_; ++i) c.push_back(m[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
      int info = 0, order = nt_;
      dpotrf_("L", &order, c.data(), &order, &info, 1);
      EXPECT_EQ(info, 0) << "the starting matrices are not positive definite";
      for (int j = 0; j < nt_; ++j)
        for (int i = j; i < nt_; ++i) l.push_back(c[static_cast<std::size_t>(j) * nt_ + i]);
    }
    // Position of element (i, j), i >= j, of the factor in the list of its
    // matrix: by columns of the lower triangle, which is by rows of the
    // upper one.
    auto pos = [&](int i, int j) { return j * nt_ - j * (j - 1) / 2 + (i - j); };
    auto covariances = [&](const std::vector<double>& f) {
      std::vector<double> t(static_cast<std::size_t>(np));
      for (int m = 0; m < 2; ++m)
        for (int j = 0; j < nt_; ++j)
          for (int i = j; i < nt_; ++i) {
            double x = 0.0;
            for (int k = 0; k <= j; ++k)
              x += f[static_cast<std::size_t>(m * per + pos(i, k))] * f[static_cast<std::size_t>(m * per + pos(j, k))];
            t[static_cast<std::size_t>(m * per + pos(i, j))] = x;
          }
      return t;
    };
    double at_l = -0.5 * m2(covariances(l));
    for (int it = 0; it < 200; ++it) {
      std::vector<double> g, ai;
      derivatives(covariances(l), g, ai);
      // J(c, f): d covariance element c / d factor element f, within a matrix.
      std::vector<double> jac(static_cast<std::size_t>(np) * np, 0.0);
      for (int m = 0; m < 2; ++m)
        for (int b = 0; b < nt_; ++b)
          for (int a = b; a < nt_; ++a) {
            const int f = m * per + pos(a, b);
            // sigma(i, j) = sum_k L(i, k) L(j, k), i >= j.
            for (int j = 0; j < nt_; ++j)
              for (int i = j; i < nt_; ++i) {
                double x = 0.0;
                if (i == a && b <= j) x += l[static_cast<std::size_t>(m * per + pos(j, b))];
                if (j == a && b <= i) x += l[static_cast<std::size_t>(m * per + pos(i, b))];
                jac[static_cast<std::size_t>(f) * np + (m * per + pos(i, j))] = x;
              }
          }
      std::vector<double> gl(static_cast<std::size_t>(np), 0.0), il(static_cast<std::size_t>(np) * np, 0.0);
      for (int f = 0; f < np; ++f)
        for (int c = 0; c < np; ++c) gl[static_cast<std::size_t>(f)] += jac[static_cast<std::size_t>(f) * np + c] * g[static_cast<std::size_t>(c)];
      for (int f = 0; f < np; ++f)
        for (int e = 0; e < np; ++e) {
          double x = 0.0;
          for (int c = 0; c < np; ++c)
            for (int d = 0; d < np; ++d)
              x += jac[static_cast<std::size_t>(f) * np + c] * ai[static_cast<std::size_t>(d) * np + c] * jac[static_cast<std::size_t>(e) * np + d];
          il[static_cast<std::size_t>(e) * np + f] = x;
        }
      std::vector<double> step = gl;
      int info = 0, one = 1, order = np;
      dpotrf_("L", &order, il.data(), &order, &info, 1);
      EXPECT_EQ(info, 0);
      if (info != 0) return covariances(l);
      dpotrs_("L", &order, &one, il.data(), &order, step.data(), &order, &info, 1);
      double gain = 0.0;
      for (int k = 0; k < np; ++k) gain += 0.5 * gl[static_cast<std::size_t>(k)] * step[static_cast<std::size_t>(k)];
      if (gain < 1e-10) return covariances(l);
      for (double s = 1.0; s > 1e-6; s *= 0.5) {
        std::vector<double> t = l;
        for (int k = 0; k < np; ++k) t[static_cast<std::size_t>(k)] += s * step[static_cast<std::size_t>(k)];
        const double x = -0.5 * m2(covariances(t));
        if (x > at_l) {
          l = t;
          at_l = x;
          break;
        }
      }
    }
    ADD_FAILURE() << "the dense REML maximum was not reached";
    return covariances(l);
  }

  // Both matrices of theta are positive definite.
  bool positive_definite(const std::vector<double>& theta) const {
    for (const Matrix& m : matrices_of(theta, nt_)) {
      std::vector<double> c;
      for (int j = 0; j < nt_; ++j)
        for (int i = 0; i < nt_; ++i) c.push_back(m[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
      int info = 0, order = nt_;
      dpotrf_("L", &order, c.data(), &order, &info, 1);
      if (info != 0) return false;
    }
    return true;
  }

 private:
  struct Rec {
    int animal, trait;
  };
  const Animal& animal(int r) const { return d_.animals[static_cast<std::size_t>(recs_[static_cast<std::size_t>(r)].animal)]; }
  std::size_t at(int i, int j) const { return static_cast<std::size_t>(j) * n_ + i; }
  double rel(int r, int s) const {
    return d_.a[static_cast<std::size_t>(recs_[static_cast<std::size_t>(s)].animal) * d_.animals.size() + recs_[static_cast<std::size_t>(r)].animal];
  }

  std::vector<double> v_of(const std::vector<double>& theta) const {
    const auto [r, g] = matrices_of(theta, nt_);
    std::vector<double> v(static_cast<std::size_t>(n_) * n_);
    for (int b = 0; b < n_; ++b)
      for (int a = 0; a < n_; ++a) {
        const auto ta = static_cast<std::size_t>(recs_[static_cast<std::size_t>(a)].trait);
        const auto tb = static_cast<std::size_t>(recs_[static_cast<std::size_t>(b)].trait);
        double x = rel(a, b) * g[ta][tb];
        if (recs_[static_cast<std::size_t>(a)].animal == recs_[static_cast<std::size_t>(b)].animal) x += r[ta][tb];
        v[at(a, b)] = x;
      }
    return v;
  }
  // dV / d theta_k.
  std::vector<double> dv_of(int k) const {
    std::vector<double> unit(static_cast<std::size_t>(parameters()), 0.0);
    unit[static_cast<std::size_t>(k)] = 1.0;
    const int per = nt_ * (nt_ + 1) / 2;
    const auto m = matrices_of(unit, nt_);
    const Matrix& e = k < per ? m[0] : m[1];
    std::vector<double> dv(static_cast<std::size_t>(n_) * n_, 0.0);
    for (int b = 0; b < n_; ++b)
      for (int a = 0; a < n_; ++a) {
        const double x = e[static_cast<std::size_t>(recs_[static_cast<std::size_t>(a)].trait)][static_cast<std::size_t>(recs_[static_cast<std::size_t>(b)].trait)];
        if (x == 0.0) continue;
        if (k >= per)
          dv[at(a, b)] = x * rel(a, b);
        else if (recs_[static_cast<std::size_t>(a)].animal == recs_[static_cast<std::size_t>(b)].animal)
          dv[at(a, b)] = x;
      }
    return dv;
  }

  const Data& d_;
  int nt_, n_ = 0;
  std::vector<Rec> recs_;
  std::vector<std::vector<double>> x_;
  std::vector<double> y_;
};

// The parameter file of traits 1..nt: herd 1 of each trait set to zero,
// the groups (pseudo-animals 1..3) treated as fixed, starting values
// `starts` (the VAR blocks).
inline std::string parameter_file(int nt, const std::string& starts) {
  std::string s = "DATA data.txt\nanimal\nherd 4\ny1\ny2\ny3\nEND\nPEDS animal.ped\n";
  s += nt == 1 ? "ANALYSIS UNI\nMODEL\n" : "ANALYSIS MUV " + std::to_string(nt) + "\nMODEL EQ\n";
  s += "FIX herd\nRAN animal NRM\n";
  for (int t = 1; t <= nt; ++t)
    s += "TRAIT y" + std::to_string(t) + (nt == 1 ? std::string() : " " + std::to_string(t)) + " -99\n";
  s += "END MODEL\n" + starts + "ZEROOUT\n";
  for (int t = 1; t <= nt; ++t) s += nt == 1 ? "herd 1\n" : "herd 1 " + std::to_string(t) + "\n";
  s += "END\nPSEUDOFIX\nanimal 1\nanimal 2\nanimal 3\nEND\n";
  return s;
}

}  // namespace tarsil::testing::group_parents
