// The average-information matrix of a small mixed model computed densely in
// the test: V(theta) = sum of the random effects' Z (Sigma_k x A_k) Z' plus
// the residual (and PEQ) blocks of the subjects, P = V^-1 - V^-1 X
// (X'V^-1X)^-1 X'V^-1, working variables b_p = dV/dtheta_p P y and
// AI = 1/2 B'PB, on the scale of the covariance elements (the element of
// each parameter's matrix, row and column), also where the parameters are
// the elements of a factor. Only the
// placement of equations and parameters (effect starts, levels, the
// equations kept, the matrix, row and column of each parameter, the pivot
// order of a factor and which diagonals are on the log scale) is taken from
// the program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../equations/mme_fixture.h"
#include "base/text.h"
#include "dense_likelihood.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/orders.h"

namespace tarsil::testing {

class DenseAi {
 public:
  struct Effect {
    int matrix;  // covariance matrix (parameter placement)
    int start;   // equations before its first
    Dense a;     // relationship matrix of its levels
  };

  // A record of subject s and trait t (row of the residual matrix), with
  // its design in the program's equation numbers (fixed and random).
  // rscale: factor of its residual variance (weighted analyses); the
  // residual covariance of two records carries the square roots of both.
  void record(const Reference::Record& r, int s, int t, double rscale = 1.0) {
    recs_.push_back(r);
    subj_.push_back(s);
    trait_.push_back(t);
    rscale_.push_back(std::sqrt(rscale));
  }
  void effect(int matrix, int start, const Dense& a) { effects_.push_back({matrix, start, a}); }
  // The working variables of the parameters themselves (elements of
  // factors, as in reduced-rank models) rather than of the covariance
  // elements: dV by central differences of V, which is quadratic in the
  // elements of a factor.
  void by_differences(bool on) { by_differences_ = on; }
  // The PEQ effect's matrix (a subject's records share its covariances).
  void peq(int matrix) { peq_ = matrix; }

  int n() const { return static_cast<int>(recs_.size()); }

  // Covariance matrix k (order ord) of the parameter vector theta: its
  // elements, or, in the factor forms ("Variance", "Cholesky"), L L' with
  // the parameters the elements of L (row in the pivot order of the
  // matrix, the diagonal on the log scale where the program keeps it so).
  static Dense sigma(const std::vector<double>& theta, int k, int ord) {
    const std::string& form = estimates.para_form(k);
    const bool factor = base::same_text(form, "Variance") || base::same_text(form, "Cholesky");
    Dense s(ord), l(ord);
    for (int p = 1; p <= estimates.nparm; ++p) {
      if (estimates.iparnos(1, p) != k) continue;
      const int r = estimates.iparnos(2, p), c = estimates.iparnos(3, p);
      EXPECT_TRUE(r >= 1 && c >= 1 && r <= ord && c <= ord) << "parameter " << p;
      const double x = theta[static_cast<std::size_t>(p)];
      if (factor) {
        const bool logs = estimates.parlogs.allocated() && estimates.parlogs(p);
        const base::Mat<std::int32_t>& ix = estimates.index;
        const bool placed = ix.allocated() && k >= ix.lbound(2) && k <= ix.ubound(2) && c <= ix.ubound(1) &&
                            ix(c, k) >= 1 && ix(c, k) <= ord;
        l((placed ? ix(c, k) : c) - 1, r - 1) = logs ? std::exp(x) : x;
      } else {
        s(r - 1, c - 1) = s(c - 1, r - 1) = x;
      }
    }
    if (factor)
      for (int a = 0; a < ord; ++a)
        for (int b = 0; b < ord; ++b) {
          double t = 0.0;
          for (int m = 0; m < ord; ++m) t += l(a, m) * l(b, m);
          s(a, b) = t;
        }
    return s;
  }

  // The derivative of covariance matrix k with respect to the covariance
  // element of parameter p (its row and column; both places).
  static Dense unit(int p, int k, int ord) {
    Dense s(ord);
    if (estimates.iparnos(1, p) != k) return s;
    const int r = estimates.iparnos(2, p) - 1, c = estimates.iparnos(3, p) - 1;
    s(r, c) = s(c, r) = 1.0;
    return s;
  }

  // V at theta (1-based, theta[0] unused); residual_only: the residual and
  // PEQ blocks alone; wrt > 0: dV with respect to the covariance element of
  // parameter wrt.
  Dense v(const std::vector<double>& theta, bool residual_only = false, int wrt = 0) const {
    const int nr = n();
    Dense out(nr);
    auto cov = [&](int k, int ord) { return wrt > 0 ? unit(wrt, k, ord) : sigma(theta, k, ord); };
    const Dense s0 = cov(0, numbers.nq);
    const Dense sp = peq_ > 0 ? cov(peq_, model.kkfit(peq_)) : Dense(0);
    for (int a = 0; a < nr; ++a)
      for (int b = 0; b < nr; ++b) {
        if (subj_[a] != subj_[b]) continue;
        // Residuals of two records of a subject covary only between traits
        // (records taken at the same time); repeated records of one trait
        // share the PEQ effect alone.
        if (a == b || trait_[a] != trait_[b]) out(a, b) += s0(trait_[a] - 1, trait_[b] - 1) * rscale_[a] * rscale_[b];
        if (peq_ > 0) out(a, b) += sp(trait_[a] - 1, trait_[b] - 1);
      }
    if (residual_only) return out;
    for (const Effect& e : effects_) {
      const int q = model.kkfit(e.matrix);
      const Dense s = cov(e.matrix, q);
      const int neq = q * e.a.n;
      for (int a = 0; a < nr; ++a)
        for (auto [ea, xa] : recs_[a].design) {
          const int la = ea - e.start - 1;
          if (la < 0 || la >= neq) continue;
          for (int b = 0; b < nr; ++b)
            for (auto [eb, xb] : recs_[b].design) {
              const int lb = eb - e.start - 1;
              if (lb < 0 || lb >= neq) continue;
              out(a, b) += xa * xb * s(la % q, lb % q) * e.a(la / q, lb / q);
            }
        }
    }
    return out;
  }

  // P, P y and the average-information matrix at the program's parameters.
  void compute() {
    const int nr = n(), np = estimates.nparm;
    std::vector<double> theta(static_cast<std::size_t>(np) + 1);
    for (int p = 1; p <= np; ++p) theta[static_cast<std::size_t>(p)] = estimates.parvec(p);
    const Dense vv = v(theta);
    // The fixed equations the program keeps.
    std::set<int> fixed;
    for (const auto& r : recs_)
      for (auto [e, x] : r.design)
        if (!is_random(e) && orders.ieqnew(e) > 0) fixed.insert(e);
    const std::vector<int> fx(fixed.begin(), fixed.end());
    const int nx = static_cast<int>(fx.size());
    std::vector<double> x(static_cast<std::size_t>(nr) * nx, 0.0);
    for (int a = 0; a < nr; ++a)
      for (auto [e, c] : recs_[a].design)
        for (int k = 0; k < nx; ++k)
          if (fx[k] == e) x[static_cast<std::size_t>(k) * nr + a] += c;
    const Dense vi = spd_inverse(vv);
    // P = Vi - Vi X (X'Vi X)^-1 X' Vi.
    std::vector<double> vix(static_cast<std::size_t>(nr) * nx, 0.0);
    for (int k = 0; k < nx; ++k)
      for (int a = 0; a < nr; ++a) {
        double s = 0.0;
        for (int b = 0; b < nr; ++b) s += vi(a, b) * x[static_cast<std::size_t>(k) * nr + b];
        vix[static_cast<std::size_t>(k) * nr + a] = s;
      }
    Dense xvx(nx);
    for (int k = 0; k < nx; ++k)
      for (int l = 0; l < nx; ++l) {
        double s = 0.0;
        for (int a = 0; a < nr; ++a) s += x[static_cast<std::size_t>(k) * nr + a] * vix[static_cast<std::size_t>(l) * nr + a];
        xvx(k, l) = s;
      }
    const Dense xvxi = spd_inverse(xvx);
    p_ = Dense(nr);
    m2_ = spd_logdet(vv) + spd_logdet(xvx);
    for (int a = 0; a < nr; ++a)
      for (int b = 0; b < nr; ++b) {
        double s = vi(a, b);
        for (int k = 0; k < nx; ++k)
          for (int l = 0; l < nx; ++l)
            s -= vix[static_cast<std::size_t>(k) * nr + a] * xvxi(k, l) * vix[static_cast<std::size_t>(l) * nr + b];
        p_(a, b) = s;
      }
    py_ = mul(p_, ys());
    {
      const std::vector<double> y = ys();
      for (int a = 0; a < nr; ++a) m2_ += y[static_cast<std::size_t>(a)] * py_[static_cast<std::size_t>(a)];
    }
    // Working variables and their quadratic forms through P.
    std::vector<std::vector<double>> bcols;
    gradient_.clear();
    for (int p = 1; p <= np; ++p) {
      if (!by_differences_) {
        bcols.push_back(mul(v(theta, false, p), py_));
        continue;
      }
      const double h = 1e-5 * std::max(1.0, std::abs(theta[static_cast<std::size_t>(p)]));
      std::vector<double> up = theta, down = theta;
      up[static_cast<std::size_t>(p)] += h;
      down[static_cast<std::size_t>(p)] -= h;
      Dense dv = v(up);
      const Dense vd = v(down);
      for (std::size_t i = 0; i < dv.v.size(); ++i) dv.v[i] = (dv.v[i] - vd.v[i]) / (2 * h);
      bcols.push_back(mul(dv, py_));
      // d log L / d theta_p = -(tr(P dV) - y'P dV P y) / 2.
      double tr = 0.0, q = 0.0;
      for (int a = 0; a < nr; ++a) {
        for (int b = 0; b < nr; ++b) tr += p_(a, b) * dv(b, a);
        q += py_[static_cast<std::size_t>(a)] * bcols.back()[static_cast<std::size_t>(a)];
      }
      gradient_.push_back(-0.5 * (tr - q));
    }
    ai_ = Dense(np);
    for (int p = 0; p < np; ++p) {
      const std::vector<double> pb = mul(p_, bcols[static_cast<std::size_t>(p)]);
      for (int q = 0; q < np; ++q) {
        double s = 0.0;
        for (int a = 0; a < nr; ++a) s += bcols[static_cast<std::size_t>(q)][static_cast<std::size_t>(a)] * pb[static_cast<std::size_t>(a)];
        ai_(p, q) = 0.5 * s;
      }
    }
    residuals_ = mul(v(theta, true), py_);
  }

  const Dense& ai() const { return ai_; }
  // -2 log L = log|V| + log|X'V^-1 X| + y'Py (constants left out).
  double m2() const { return m2_; }
  // With by_differences: the gradient of log L in the parameters.
  const std::vector<double>& gradient() const { return gradient_; }
  // e = y - Xb - Zu = R P y.
  const std::vector<double>& residuals() const { return residuals_; }

 private:
  bool is_random(int e) const {
    for (const Effect& f : effects_)
      if (e > f.start && e <= f.start + model.kkfit(f.matrix) * f.a.n) return true;
    return false;
  }
  std::vector<double> ys() const {
    std::vector<double> y;
    for (const auto& r : recs_) y.push_back(r.y);
    return y;
  }
  static std::vector<double> mul(const Dense& m, const std::vector<double>& x) {
    std::vector<double> out(static_cast<std::size_t>(m.n), 0.0);
    for (int b = 0; b < m.n; ++b)
      for (int a = 0; a < m.n; ++a) out[static_cast<std::size_t>(a)] += m(a, b) * x[static_cast<std::size_t>(b)];
    return out;
  }

  std::vector<Reference::Record> recs_;
  std::vector<int> subj_, trait_;
  std::vector<double> rscale_;
  std::vector<Effect> effects_;
  int peq_ = -1;
  bool by_differences_ = false;
  Dense p_, ai_;
  double m2_ = 0.0;
  std::vector<double> py_, residuals_, gradient_;
};

// The program's information matrix (derivs.devl2, half stored) against
// the dense one of d, element by element, within tol times its largest
// element.
inline void expect_ai_matrix(DenseAi& d, double tol) {
  d.compute();
  const int np = estimates.nparm;
  double big = 0.0;
  for (double x : d.ai().v) big = std::max(big, std::abs(x));
  ASSERT_GT(big, 0.0);
  for (int p = 1; p <= np; ++p)
    for (int q = p; q <= np; ++q)
      EXPECT_NEAR(derivs.devl2(ihmssf(p, q, np)), -d.ai()(p - 1, q - 1), tol * big) << "element " << p << ", " << q;
}

}  // namespace tarsil::testing
