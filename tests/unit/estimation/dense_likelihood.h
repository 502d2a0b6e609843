// The REML log likelihood of a small mixed model computed densely in the
// test, for comparison with the program's sparse evaluation. Two
// independent forms:
//   V form: -2 log L = log|V| + log|X'V^-1 X| + y'Py,  V = Z G Z' + R,
//           X the fixed-effect equations the program keeps (full rank);
//   C form: -2 log L = log|C| + y'Py + sum_i (q_i log|A_i| + m_i log|G_i|)
//           + sum over subjects log|R_s|,
// with C the mixed-model equations assembled densely from the records
// (mme_fixture.h) and y'Py = y'R^-1y - r'C^-1 r. Only the placement of the
// equations (effect starts, level numbers, the equations kept) is taken
// from the program.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "../equations/mme_fixture.h"
#include "linalg/blas_lapack.h"
#include "state/mmequations.h"
#include "state/orders.h"

namespace tarsil::testing {

// log det of a symmetric positive definite matrix (LAPACK Cholesky).
inline double spd_logdet(Dense a) {
  const int n = a.n;
  if (n == 0) return 0.0;
  int info = 0;
  dpotrf_("L", &n, a.v.data(), &n, &info, 1);
  EXPECT_EQ(info, 0) << "reference matrix not positive definite";
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += 2.0 * std::log(a(i, i));
  return s;
}

class DenseLikelihood {
 public:
  explicit DenseLikelihood(int neqns) : neqns_(neqns), ref_(neqns) {}

  // A subject's records with the covariance matrix of their residuals.
  void subject(const std::vector<Reference::Record>& recs, const Dense& r) {
    ref_.subject(recs, spd_inverse(r));
    subjects_.push_back({static_cast<int>(records_.size()), r});
    for (const auto& rec : recs) records_.push_back(rec);
    log_det_r_ += spd_logdet(r);
  }
  // A random effect whose level l, coefficient i is equation
  // start + (l - 1) q + i, with covariance matrix g (x) a.
  void random(int start, const Dense& g, const Dense& a) {
    ref_.random(start, spd_inverse(g), spd_inverse(a));
    randoms_.push_back({start, g, a});
    c_terms_ += a.n * spd_logdet(g) + g.n * spd_logdet(a);
  }
  // The same with the inverse of the relationship matrix given (any
  // symmetric matrix) and the log determinant that goes with it; only the
  // C form is then available.
  void random_inverse(int start, const Dense& g, const Dense& ainv, double log_det_a) {
    ref_.random(start, spd_inverse(g), ainv);
    c_terms_ += ainv.n * spd_logdet(g) + g.n * log_det_a;
    v_form_ = false;
  }

  // The equations of the fixed part that the program keeps.
  std::vector<int> kept_fixed() const {
    std::set<int> eqs;
    for (const auto& rec : records_)
      for (auto [e, x] : rec.design)
        if (!is_random(e) && orders.ieqnew(e) > 0) eqs.insert(e);
    return {eqs.begin(), eqs.end()};
  }

  double v_form() const {
    EXPECT_TRUE(v_form_);
    const int n = static_cast<int>(records_.size());
    const std::vector<int> fixed = kept_fixed();
    const int p = static_cast<int>(fixed.size());
    Dense v(n);
    for (const auto& s : subjects_)
      for (int a = 0; a < s.r.n; ++a)
        for (int b = 0; b < s.r.n; ++b) v(s.first + a, s.first + b) = s.r(a, b);
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b)
        for (auto [ea, xa] : records_[static_cast<std::size_t>(a)].design)
          for (auto [eb, xb] : records_[static_cast<std::size_t>(b)].design)
            for (const auto& r : randoms_) {
              const int q = r.g.n;
              const int la = ea - r.start - 1, lb = eb - r.start - 1;
              if (la < 0 || lb < 0 || la >= q * r.a.n || lb >= q * r.a.n) continue;
              v(a, b) += xa * xb * r.g(la % q, lb % q) * r.a(la / q, lb / q);
            }
    // [X y] and V^-1 [X y].
    const int m = p + 1;
    std::vector<double> xy(static_cast<std::size_t>(n) * m, 0.0);
    for (int a = 0; a < n; ++a) {
      for (auto [e, x] : records_[static_cast<std::size_t>(a)].design)
        for (int k = 0; k < p; ++k)
          if (fixed[static_cast<std::size_t>(k)] == e) xy[static_cast<std::size_t>(k) * n + a] += x;
      xy[static_cast<std::size_t>(p) * n + a] = records_[static_cast<std::size_t>(a)].y;
    }
    const double log_det_v = spd_logdet(v);
    Dense chol = v;
    int info = 0;
    dpotrf_("L", &n, chol.v.data(), &n, &info, 1);
    std::vector<double> vxy = xy;
    dpotrs_("L", &n, &m, chol.v.data(), &n, vxy.data(), &n, &info, 1);
    // X'V^-1X and X'V^-1y, y'V^-1y.
    Dense xvx(p);
    std::vector<double> xvy(static_cast<std::size_t>(p));
    double yvy = 0.0;
    for (int a = 0; a < n; ++a) yvy += xy[static_cast<std::size_t>(p) * n + a] * vxy[static_cast<std::size_t>(p) * n + a];
    for (int k = 0; k < p; ++k) {
      for (int l = 0; l < p; ++l) {
        double s = 0.0;
        for (int a = 0; a < n; ++a) s += xy[static_cast<std::size_t>(k) * n + a] * vxy[static_cast<std::size_t>(l) * n + a];
        xvx(k, l) = s;
      }
      double s = 0.0;
      for (int a = 0; a < n; ++a) s += xy[static_cast<std::size_t>(k) * n + a] * vxy[static_cast<std::size_t>(p) * n + a];
      xvy[static_cast<std::size_t>(k)] = s;
    }
    const double log_det_xvx = spd_logdet(xvx);
    std::vector<double> b = xvy;
    const int one = 1;
    dpotrf_("L", &p, xvx.v.data(), &p, &info, 1);
    dpotrs_("L", &p, &one, xvx.v.data(), &p, b.data(), &p, &info, 1);
    double bxvy = 0.0;
    for (int k = 0; k < p; ++k) bxvy += b[static_cast<std::size_t>(k)] * xvy[static_cast<std::size_t>(k)];
    return log_det_v + log_det_xvx + (yvy - bxvy);
  }

  // The equations kept by the program (numbering before ordering, from 1).
  std::vector<int> kept() const {
    std::vector<int> k;
    for (int e = 1; e <= neqns_; ++e)
      if (orders.ieqnew(e) > 0) k.push_back(e);
    return k;
  }

  // log|C| of the kept equations and y'Py = y'R^-1y - r'C^-1 r.
  void c_parts(double& log_det_c, double& ypy) const {
    const std::vector<int> k = kept();
    const int n = static_cast<int>(k.size());
    const Dense& c = ref_.matrix();
    Dense ck(n);
    std::vector<double> r(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      r[static_cast<std::size_t>(i)] = c(k[static_cast<std::size_t>(i)] - 1, neqns_);
      for (int j = 0; j < n; ++j) ck(i, j) = c(k[static_cast<std::size_t>(i)] - 1, k[static_cast<std::size_t>(j)] - 1);
    }
    const std::vector<double> s = solve(ck, r);
    double rs = 0.0;
    for (int i = 0; i < n; ++i) rs += r[static_cast<std::size_t>(i)] * s[static_cast<std::size_t>(i)];
    log_det_c = spd_logdet(ck);
    ypy = ref_.yry() - rs;
  }

  double c_form() const {
    double log_det_c = 0.0, ypy = 0.0;
    c_parts(log_det_c, ypy);
    return log_det_c + ypy + c_terms_ + log_det_r_;
  }

  // The solutions C^-1 r of the kept equations, by equation number
  // (numbering before ordering; 0 for the others).
  std::vector<double> solutions() const {
    const std::vector<int> k = kept();
    const int n = static_cast<int>(k.size());
    const Dense& c = ref_.matrix();
    Dense ck(n);
    std::vector<double> r(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      r[static_cast<std::size_t>(i)] = c(k[static_cast<std::size_t>(i)] - 1, neqns_);
      for (int j = 0; j < n; ++j) ck(i, j) = c(k[static_cast<std::size_t>(i)] - 1, k[static_cast<std::size_t>(j)] - 1);
    }
    const std::vector<double> s = solve(ck, r);
    std::vector<double> out(static_cast<std::size_t>(neqns_) + 1, 0.0);
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(k[static_cast<std::size_t>(i)])] = s[static_cast<std::size_t>(i)];
    return out;
  }

  // The diagonal of C^-1 of the kept equations (prediction error
  // variances of the random effects, sampling variances of the fixed
  // ones), by equation number (numbering before ordering; 0 for the
  // others).
  std::vector<double> inverse_diagonal() const {
    const std::vector<int> k = kept();
    const int n = static_cast<int>(k.size());
    const Dense& c = ref_.matrix();
    Dense ck(n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) ck(i, j) = c(k[static_cast<std::size_t>(i)] - 1, k[static_cast<std::size_t>(j)] - 1);
    const Dense ci = spd_inverse(ck);
    std::vector<double> out(static_cast<std::size_t>(neqns_) + 1, 0.0);
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(k[static_cast<std::size_t>(i)])] = ci(i, i);
    return out;
  }

 private:
  struct Block {
    int first;
    Dense r;
  };
  struct Random {
    int start;
    Dense g, a;
  };
  bool is_random(int e) const {
    for (const auto& r : randoms_)
      if (e > r.start && e <= r.start + r.g.n * r.a.n) return true;
    return false;
  }
  static std::vector<double> solve(Dense a, std::vector<double> b) {
    const int n = a.n, one = 1;
    int info = 0;
    if (n == 0) return b;
    dpotrf_("L", &n, a.v.data(), &n, &info, 1);
    EXPECT_EQ(info, 0) << "coefficient matrix not positive definite";
    dpotrs_("L", &n, &one, a.v.data(), &n, b.data(), &n, &info, 1);
    return b;
  }

  int neqns_;
  Reference ref_;
  std::vector<Reference::Record> records_;
  std::vector<Block> subjects_;
  std::vector<Random> randoms_;
  double log_det_r_ = 0.0, c_terms_ = 0.0;
  bool v_form_ = true;
};

}  // namespace tarsil::testing
