// Dense REML written in the test: V = sum_m sigma_m dV_m over the covariance
// components, P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1,
//   -2 log L = log|V| + log|X'V^-1 X| + y'Py,
//   dlogL/dsigma_m = -1/2 [tr(P dV_m) - y'P dV_m P y],
//   AI(m, n) = 1/2 y'P dV_m P dV_n P y,
// and an independent maximisation by Newton steps on the average
// information with step halving. The model is described by records
// (Reference::Record: y and the equations of its design), subjects
// (records sharing residual covariances, with their traits) and random
// effects (start, order q, relationship matrix); X is the fixed equations
// the program keeps. Repeated records: a subject's records carry their
// occasion, the residual covariances join only records of one occasion,
// and the matrix carried by the residuals (peq_matrix) joins every pair of
// records of the subject by their traits. The components follow the program's parameter list
// (estimates.iparnos: matrix, row, column); only this placement is taken
// from the program.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "dense_likelihood.h"
#include "linalg/blas_lapack.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/orders.h"

namespace tarsil::testing {

class DenseReml {
 public:
  struct Subject {
    std::vector<Reference::Record> recs;
    std::vector<int> traits;  // trait (row of the residual matrix) of each record, from 1
    std::vector<int> occasions;  // occasion of each record; none: all records one occasion
  };
  struct Random {
    int matrix;  // number of its covariance matrix
    int start, q;
    Dense a;
  };

  // A component of the covariances: element (row, col) of a matrix, rows
  // in the natural order of the matrix.
  struct Element {
    int matrix, row, col;
  };

  // One component per parameter of the program's list; peq_matrix is the
  // matrix carried by the residuals (a PEQ effect), 0 for none.
  DenseReml(std::vector<Subject> subjects, std::vector<Random> randoms, int peq_matrix = 0)
      : DenseReml(std::move(subjects), std::move(randoms), parameter_elements(), peq_matrix) {}
  // The components given as elements (model_elements below: independent
  // of the program's parameters, their pivot order and their fixing).
  DenseReml(std::vector<Subject> subjects, std::vector<Random> randoms, const std::vector<Element>& elements,
            int peq_matrix = 0)
      : subjects_(std::move(subjects)), randoms_(std::move(randoms)), peq_(peq_matrix) {
    for (const auto& s : subjects_)
      for (std::size_t i = 0; i < s.recs.size(); ++i) {
        recs_.push_back(s.recs[i]);
        trait_.push_back(s.traits[i]);
        occasion_.push_back(s.occasions.empty() ? 0 : s.occasions[i]);
        subject_.push_back(static_cast<int>(&s - subjects_.data()));
      }
    n_ = static_cast<int>(recs_.size());
    std::set<int> fixed;
    for (const auto& r : recs_)
      for (auto [e, x] : r.design)
        if (!random_of(e) && orders.ieqnew(e) > 0) fixed.insert(e);
    fixed_.assign(fixed.begin(), fixed.end());
    for (const auto& e : elements) comps_.push_back({e.matrix, e.row, e.col});
    for (const auto& c : comps_) {
      dv_.push_back(component_matrix(c));
      std::vector<std::pair<std::size_t, double>> nz;
      for (std::size_t k = 0; k < dv_.back().v.size(); ++k)
        if (dv_.back().v[k] != 0.0) nz.push_back({k, dv_.back().v[k]});
      nonzeros_.push_back(std::move(nz));
    }
  }

  // The elements the program's parameters stand for, as its list places
  // them (estimates.iparnos: matrix, row, column).
  static std::vector<Element> parameter_elements() {
    std::vector<Element> e;
    for (int p = 1; p <= estimates.nparm; ++p)
      e.push_back({estimates.iparnos(1, p), estimates.iparnos(2, p), estimates.iparnos(3, p)});
    return e;
  }

  // Every element of every covariance matrix of the model: the upper
  // triangle by rows of a full matrix, the diagonal of a diagonal one.
  static std::vector<Element> model_elements() {
    std::vector<Element> e;
    for (int k = 0; k <= numbers.krand; ++k)
      for (int i = 1; i <= model.kkfit(k); ++i)
        for (int j = i; j <= model.kkfit(k); ++j)
          if (i == j || !model.diagonal(k)) e.push_back({k, i, j});
    return e;
  }

  // The values of the elements at a parameter vector of the program, built
  // here: the matrix itself under "Original"; under the factor words the
  // product of the factor, whose places stand for the rows of the pivot
  // order (estimates.index), its diagonal exponentiated when the matrix is
  // on the log scale. Nothing is held at zero here.
  static std::vector<double> element_values(const base::Vec<double>& theta, const std::vector<Element>& elements) {
    std::map<int, std::map<std::pair<int, int>, double>> value, factor;
    for (int p = 1; p <= estimates.nparm; ++p) {
      const int k = estimates.iparnos(1, p), a = estimates.iparnos(2, p), b = estimates.iparnos(3, p);
      if (estimates.para_form(k) == "Original") {
        value[k][{std::min(a, b), std::max(a, b)}] = theta(p);
        continue;
      }
      double v = theta(p);
      if (a == b && estimates.logdiagonals(k)) v = std::exp(v);
      factor[k][{std::max(a, b), std::min(a, b)}] = v;
    }
    for (const auto& [k, l] : factor) {
      const int n = model.kkfit(k);
      auto row = [&](int t) {
        const int r = estimates.index.allocated() ? estimates.index(t, k) : t;
        return r >= 1 && r <= n ? r : t;
      };
      for (int a = 1; a <= n; ++a)
        for (int b = a; b <= n; ++b) {
          double sum = 0;
          for (int t = 1; t <= a; ++t) {
            auto x = l.find({a, t}), y = l.find({b, t});
            if (x != l.end() && y != l.end()) sum += x->second * y->second;
          }
          value[k][{std::min(row(a), row(b)), std::max(row(a), row(b))}] = sum;
        }
    }
    std::vector<double> s;
    for (const auto& e : elements) {
      auto m = value.find(e.matrix);
      double v = 0;
      if (m != value.end()) {
        auto x = m->second.find({e.row, e.col});
        if (x != m->second.end()) v = x->second;
      }
      s.push_back(v);
    }
    return s;
  }

  int components() const { return static_cast<int>(comps_.size()); }

  // -2 log L, the gradient of log L and the average information at sigma.
  struct Result {
    double m2 = 0;
    std::vector<double> grad;
    std::vector<double> ai;  // full, row-major
    bool ok = true;
  };
  Result evaluate(const std::vector<double>& sigma, bool derivatives = true) const {
    // LAPACK on these small matrices in one thread: a team of threads per
    // call only waits on the machine's other work.
    struct OneThread {
      int was = omp_get_max_threads();
      OneThread() { omp_set_num_threads(1); }
      ~OneThread() { omp_set_num_threads(was); }
    } one_thread;
    Result out;
    const int n = n_, p = static_cast<int>(fixed_.size()), m = components();
    Dense v(n);
    for (int c = 0; c < m; ++c)
      for (auto [k, x] : nonzeros_[static_cast<std::size_t>(c)]) v.v[k] += sigma[static_cast<std::size_t>(c)] * x;
    Dense l = v;
    int info = 0;
    dpotrf_("L", &n, l.v.data(), &n, &info, 1);
    if (info != 0) {
      out.ok = false;
      return out;
    }
    double logdet_v = 0;
    for (int i = 0; i < n; ++i) logdet_v += 2.0 * std::log(l(i, i));
    if (!derivatives) {
      // log L alone: V^-1 [X y] from the factor, then
      // y'Py = y'V^-1 y - y'V^-1 X (X'V^-1 X)^-1 X'V^-1 y.
      const int nrhs = p + 1;
      std::vector<double> xy(static_cast<std::size_t>(n) * nrhs, 0.0);
      for (int a = 0; a < n; ++a) {
        for (auto [e, xv] : recs_[static_cast<std::size_t>(a)].design)
          for (int k = 0; k < p; ++k)
            if (fixed_[static_cast<std::size_t>(k)] == e) xy[static_cast<std::size_t>(k) * n + a] += xv;
        xy[static_cast<std::size_t>(p) * n + a] = recs_[static_cast<std::size_t>(a)].y;
      }
      std::vector<double> vxy = xy;
      dpotrs_("L", &n, &nrhs, l.v.data(), &n, vxy.data(), &n, &info, 1);
      auto dot = [&](int c, int d) {
        double s = 0;
        for (int a = 0; a < n; ++a) s += xy[static_cast<std::size_t>(c) * n + a] * vxy[static_cast<std::size_t>(d) * n + a];
        return s;
      };
      Dense xvx(p);
      std::vector<double> xvy(static_cast<std::size_t>(p));
      for (int k = 0; k < p; ++k) {
        xvy[static_cast<std::size_t>(k)] = dot(k, p);
        for (int j = 0; j < p; ++j) xvx(k, j) = dot(k, j);
      }
      const Dense xvxi = spd_inverse(xvx);
      double ypy = dot(p, p);
      for (int k = 0; k < p; ++k)
        for (int j = 0; j < p; ++j) ypy -= xvy[static_cast<std::size_t>(k)] * xvxi(k, j) * xvy[static_cast<std::size_t>(j)];
      out.m2 = logdet_v + spd_logdet(xvx) + ypy;
      return out;
    }
    Dense vinv = l;
    dpotri_("L", &n, vinv.v.data(), &n, &info, 1);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) vinv(i, j) = vinv(j, i);
    // X (n x p), V^-1 X, X'V^-1 X.
    std::vector<double> x(static_cast<std::size_t>(n) * p, 0.0);
    for (int a = 0; a < n; ++a)
      for (auto [e, xv] : recs_[static_cast<std::size_t>(a)].design)
        for (int k = 0; k < p; ++k)
          if (fixed_[static_cast<std::size_t>(k)] == e) x[static_cast<std::size_t>(k) * n + a] += xv;
    std::vector<double> vx(static_cast<std::size_t>(n) * p, 0.0);
    for (int k = 0; k < p; ++k)
      for (int a = 0; a < n; ++a) {
        double s = 0;
        for (int b = 0; b < n; ++b) s += vinv(a, b) * x[static_cast<std::size_t>(k) * n + b];
        vx[static_cast<std::size_t>(k) * n + a] = s;
      }
    Dense xvx(p);
    for (int k = 0; k < p; ++k)
      for (int j = 0; j < p; ++j) {
        double s = 0;
        for (int a = 0; a < n; ++a) s += x[static_cast<std::size_t>(k) * n + a] * vx[static_cast<std::size_t>(j) * n + a];
        xvx(k, j) = s;
      }
    const double logdet_xvx = spd_logdet(xvx);
    const Dense xvxi = spd_inverse(xvx);
    // W = V^-1 X (X'V^-1 X)^-1, then P = V^-1 - W X'V^-1.
    std::vector<double> w(static_cast<std::size_t>(n) * p, 0.0);
    for (int k = 0; k < p; ++k)
      for (int j = 0; j < p; ++j)
        for (int a = 0; a < n; ++a)
          w[static_cast<std::size_t>(k) * n + a] += vx[static_cast<std::size_t>(j) * n + a] * xvxi(j, k);
    Dense pm = vinv;
    for (int b = 0; b < n; ++b)
      for (int k = 0; k < p; ++k) {
        const double x = vx[static_cast<std::size_t>(k) * n + b];
        for (int a = 0; a < n; ++a) pm(a, b) -= w[static_cast<std::size_t>(k) * n + a] * x;
      }
    std::vector<double> py(static_cast<std::size_t>(n), 0.0);
    double ypy = 0;
    for (int a = 0; a < n; ++a) {
      double s = 0;
      for (int b = 0; b < n; ++b) s += pm(a, b) * recs_[static_cast<std::size_t>(b)].y;
      py[static_cast<std::size_t>(a)] = s;
      ypy += recs_[static_cast<std::size_t>(a)].y * s;
    }
    out.m2 = logdet_v + logdet_xvx + ypy;
    if (!derivatives) return out;
    // dV_m P y, P dV_m P y.
    std::vector<std::vector<double>> dvpy(static_cast<std::size_t>(m)), pdvpy(static_cast<std::size_t>(m));
    out.grad.assign(static_cast<std::size_t>(m), 0.0);
    for (int c = 0; c < m; ++c) {
      const Dense& d = dv_[static_cast<std::size_t>(c)];
      auto& w = dvpy[static_cast<std::size_t>(c)];
      w.assign(static_cast<std::size_t>(n), 0.0);
      double tr = 0;
      for (int a = 0; a < n; ++a) {
        double s = 0;
        for (int b = 0; b < n; ++b) {
          s += d(a, b) * py[static_cast<std::size_t>(b)];
          tr += pm(a, b) * d(b, a);
        }
        w[static_cast<std::size_t>(a)] = s;
      }
      double q = 0;
      for (int a = 0; a < n; ++a) q += py[static_cast<std::size_t>(a)] * w[static_cast<std::size_t>(a)];
      out.grad[static_cast<std::size_t>(c)] = -0.5 * (tr - q);
      auto& z = pdvpy[static_cast<std::size_t>(c)];
      z.assign(static_cast<std::size_t>(n), 0.0);
      for (int a = 0; a < n; ++a) {
        double s = 0;
        for (int b = 0; b < n; ++b) s += pm(a, b) * w[static_cast<std::size_t>(b)];
        z[static_cast<std::size_t>(a)] = s;
      }
    }
    out.ai.assign(static_cast<std::size_t>(m) * m, 0.0);
    for (int c = 0; c < m; ++c)
      for (int d = 0; d < m; ++d) {
        double s = 0;
        for (int a = 0; a < n; ++a) s += dvpy[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] * pdvpy[static_cast<std::size_t>(d)][static_cast<std::size_t>(a)];
        out.ai[static_cast<std::size_t>(c) * m + d] = 0.5 * s;
      }
    return out;
  }

  // The REML maximum from sigma by Newton steps on the average information
  // (step halved while log L falls or V is not positive definite).
  // Components flagged in held keep their values (the maximum of the
  // others).
  std::vector<double> maximise(std::vector<double> sigma, double& m2, const std::vector<bool>& held = {}) const {
    const int m = components();
    auto is_held = [&](int c) { return static_cast<std::size_t>(c) < held.size() && held[static_cast<std::size_t>(c)]; };
    Result r = evaluate(sigma);
    EXPECT_TRUE(r.ok);
    for (int it = 0; it < 100; ++it) {
      for (int c = 0; c < m; ++c)
        if (is_held(c)) r.grad[static_cast<std::size_t>(c)] = 0.0;
      double gnorm = 0;
      for (double g : r.grad) gnorm += g * g;
      if (std::sqrt(gnorm) < 1e-10) break;
      Dense ai(m);
      for (int c = 0; c < m; ++c)
        for (int d = 0; d < m; ++d)
          ai(c, d) = is_held(c) || is_held(d) ? (c == d ? 1.0 : 0.0) : r.ai[static_cast<std::size_t>(c) * m + d];
      const Dense inv = spd_inverse(ai);
      std::vector<double> step(static_cast<std::size_t>(m), 0.0);
      for (int c = 0; c < m; ++c)
        for (int d = 0; d < m; ++d) step[static_cast<std::size_t>(c)] += inv(c, d) * r.grad[static_cast<std::size_t>(d)];
      double f = 1.0;
      bool moved = false;
      for (int h = 0; h < 30 && !moved; ++h, f *= 0.5) {
        std::vector<double> t = sigma;
        for (int c = 0; c < m; ++c) t[static_cast<std::size_t>(c)] += f * step[static_cast<std::size_t>(c)];
        Result rt = evaluate(t);
        if (rt.ok && rt.m2 <= r.m2 + 1e-12) {
          sigma = t;
          r = rt;
          moved = true;
        }
      }
      EXPECT_TRUE(moved) << "dense maximisation stuck";
      if (!moved) break;
    }
    m2 = r.m2;
    return sigma;
  }

  // The components at a parameter vector of the program: matrices held as
  // "Variance" have their Cholesky factor in the parameters (column, then
  // the row's place in the pivot order of estimates.index; diagonals as
  // logarithms when the matrix is on the log scale), others the components.
  static std::vector<double> components_of(const base::Vec<double>& theta) {
    const int np = estimates.nparm;
    std::map<int, std::map<std::pair<int, int>, double>> factors;  // (trait row, column)
    for (int p = 1; p <= np; ++p) {
      const int k = estimates.iparnos(1, p), c = estimates.iparnos(2, p), r = estimates.iparnos(3, p);
      if (estimates.para_form(k) != "Variance") continue;
      double v = theta(p);
      if (r == c && estimates.logdiagonals(k)) v = std::exp(v);
      factors[k][{estimates.index(r, k), c}] = v;
    }
    std::vector<double> s(static_cast<std::size_t>(np), 0.0);
    for (int p = 1; p <= np; ++p) {
      const int k = estimates.iparnos(1, p), r = estimates.iparnos(2, p), c = estimates.iparnos(3, p);
      if (estimates.para_form(k) != "Variance") {
        s[static_cast<std::size_t>(p - 1)] = theta(p);
        continue;
      }
      const auto& l = factors[k];
      double sum = 0;
      for (int t = 1; t <= model.kkfit(k); ++t) {
        auto a = l.find({r, t}), b = l.find({c, t});
        if (a != l.end() && b != l.end()) sum += a->second * b->second;
      }
      s[static_cast<std::size_t>(p - 1)] = sum;
    }
    return s;
  }

 private:
  struct Comp {
    int matrix, row, col;
  };
  const Random* random_of(int e) const {
    for (const auto& r : randoms_)
      if (e > r.start && e <= r.start + r.q * r.a.n) return &r;
    return nullptr;
  }
  Dense component_matrix(const Comp& c) const {
    Dense d(n_);
    auto hit = [&](int i, int j) { return (i == c.row && j == c.col) || (i == c.col && j == c.row); };
    if (c.matrix == 0 || c.matrix == peq_) {
      const bool temporary = c.matrix == 0;
      for (int a = 0; a < n_; ++a)
        for (int b = 0; b < n_; ++b)
          if (subject_[static_cast<std::size_t>(a)] == subject_[static_cast<std::size_t>(b)] &&
              (!temporary || occasion_[static_cast<std::size_t>(a)] == occasion_[static_cast<std::size_t>(b)]) &&
              hit(trait_[static_cast<std::size_t>(a)], trait_[static_cast<std::size_t>(b)]))
            d(a, b) = 1.0;
      return d;
    }
    for (int a = 0; a < n_; ++a)
      for (int b = 0; b < n_; ++b) {
        double s = 0;
        for (auto [ea, xa] : recs_[static_cast<std::size_t>(a)].design)
          for (auto [eb, xb] : recs_[static_cast<std::size_t>(b)].design) {
            const Random* ra = random_of(ea);
            if (!ra || ra != random_of(eb) || ra->matrix != c.matrix) continue;
            const int la = (ea - ra->start - 1) / ra->q, ca = (ea - ra->start - 1) % ra->q + 1;
            const int lb = (eb - ra->start - 1) / ra->q, cb = (eb - ra->start - 1) % ra->q + 1;
            if (hit(ca, cb)) s += xa * xb * ra->a(la, lb);
          }
        d(a, b) = s;
      }
    return d;
  }

  std::vector<Subject> subjects_;
  std::vector<Random> randoms_;
  std::vector<Reference::Record> recs_;
  int peq_ = 0;
  std::vector<int> trait_, subject_, occasion_;
  std::vector<int> fixed_;
  std::vector<Comp> comps_;
  std::vector<Dense> dv_;
  std::vector<std::vector<std::pair<std::size_t, double>>> nonzeros_;  // of each dv_
  int n_ = 0;
};

}  // namespace tarsil::testing
