// The Beta penalty on the partial autocorrelations ("PACPAC") or the
// correlations ("KORREL") of the penalised covariance matrices, towards
// zero or towards those of the phenotypic covariance matrix. Its first and
// second derivatives are carried exactly through the correlations and
// partial autocorrelations by numbers with two infinitesimal parts, seeded
// with the first and second derivatives of the covariance matrices by
// their parameters (of matrices held by their factors, the first alone);
// nothing of the size mfit^2 x parameter pairs is kept.
#include "penalties/pacpac.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "linalg/qjroutines.h"
#include "penalties/betagamma.h"
#include "penalties/pen4der2.h"
#include "services/trzroutines.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/penfiles.h"
#include "state/penpac.h"

namespace tarsil {

namespace pac_penalise_internal {

// x + a e1 + b e2 + ab e1 e2 with e1^2 = e2^2 = 0.
struct Dual2 {
  double v = 0.0, a = 0.0, b = 0.0, ab = 0.0;
};
Dual2 operator+(const Dual2& x, const Dual2& y) { return {x.v + y.v, x.a + y.a, x.b + y.b, x.ab + y.ab}; }
Dual2 operator-(const Dual2& x, const Dual2& y) { return {x.v - y.v, x.a - y.a, x.b - y.b, x.ab - y.ab}; }
Dual2 operator*(const Dual2& x, const Dual2& y) {
  return {x.v * y.v, x.a * y.v + x.v * y.a, x.b * y.v + x.v * y.b, x.ab * y.v + x.a * y.b + x.b * y.a + x.v * y.ab};
}
Dual2 operator*(double s, const Dual2& x) { return {s * x.v, s * x.a, s * x.b, s * x.ab}; }
// f(x) from f, f', f'' at x.v.
Dual2 apply(const Dual2& x, double f, double f1, double f2) {
  return {f, f1 * x.a, f1 * x.b, f1 * x.ab + f2 * x.a * x.b};
}
Dual2 inverse(const Dual2& x) {
  const double r = 1.0 / x.v;
  return apply(x, r, -r * r, 2.0 * r * r * r);
}
Dual2 operator/(const Dual2& x, const Dual2& y) { return x * inverse(y); }
Dual2 sqrt_of(const Dual2& x) {
  const double s = std::sqrt(x.v);
  return apply(x, s, 0.5 / s, -0.25 / (s * x.v));
}
Dual2 log_of(const Dual2& x) { return apply(x, std::log(x.v), 1.0 / x.v, -1.0 / (x.v * x.v)); }
Dual2 lgamma_of(const Dual2& x) { return apply(x, ddlgama(x.v), digamma(x.v), trigamma(x.v)); }
double value(double x) { return x; }
double value(const Dual2& x) { return x.v; }
template <class T>
T from(double x) {
  if constexpr (std::is_same_v<T, double>) {
    return x;
  } else {
    return Dual2{x, 0.0, 0.0, 0.0};
  }
}
double sqrt_of(double x) { return std::sqrt(x); }

// A symmetric matrix of order n, column by column, 0-based.
template <class T>
struct Sym {
  std::int32_t n = 0;
  std::vector<T> e;
  explicit Sym(std::int32_t order) : n(order), e(static_cast<std::size_t>(order) * order) {}
  T& operator()(std::int32_t i, std::int32_t j) { return e[static_cast<std::size_t>(j) * n + i]; }
  const T& operator()(std::int32_t i, std::int32_t j) const { return e[static_cast<std::size_t>(j) * n + i]; }
};

// The correlations of s, or false when a variance is not positive.
template <class T>
bool correlations(const Sym<T>& s, Sym<T>& r) {
  const std::int32_t n = s.n;
  std::vector<T> d(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    if (!(value(s(i, i)) > 0.0)) return false;
    d[static_cast<std::size_t>(i)] = from<T>(1.0) / sqrt_of(s(i, i));
  }
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = 0; i < n; ++i)
      r(i, j) = i == j ? from<T>(1.0) : d[static_cast<std::size_t>(i)] * s(i, j) * d[static_cast<std::size_t>(j)];
  return true;
}

// The partial autocorrelations of the correlation matrix r (for i < j the
// partial correlation given i+1..j-1); false when a block between cannot be
// inverted or a residual variance is not positive.
template <class T>
bool partials(const Sym<T>& r, Sym<T>& p) {
  const std::int32_t n = r.n;
  for (std::int32_t i = 0; i < n; ++i) p(i, i) = from<T>(1.0);
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = i + 1; j < n; ++j) {
      const std::int32_t m = j - i - 1;
      if (m == 0) {
        p(i, j) = p(j, i) = r(i, j);
        continue;
      }
      // Solve the block between for [r_i r_j] by Gauss-Jordan elimination
      // with pivoting on the largest remaining diagonal.
      std::vector<T> a(static_cast<std::size_t>(m) * m), x(static_cast<std::size_t>(m) * 2);
      for (std::int32_t c = 0; c < m; ++c) {
        for (std::int32_t k = 0; k < m; ++k) a[static_cast<std::size_t>(c) * m + k] = r(i + 1 + k, i + 1 + c);
        x[static_cast<std::size_t>(c)] = r(i + 1 + c, i);
        x[static_cast<std::size_t>(m + c)] = r(i + 1 + c, j);
      }
      for (std::int32_t c = 0; c < m; ++c) {
        std::int32_t piv = c;
        for (std::int32_t k = c + 1; k < m; ++k)
          if (std::fabs(value(a[static_cast<std::size_t>(c) * m + k])) >
              std::fabs(value(a[static_cast<std::size_t>(c) * m + piv])))
            piv = k;
        if (!(std::fabs(value(a[static_cast<std::size_t>(c) * m + piv])) > numbers.zero)) return false;
        if (piv != c) {
          for (std::int32_t cc = 0; cc < m; ++cc)
            std::swap(a[static_cast<std::size_t>(cc) * m + c], a[static_cast<std::size_t>(cc) * m + piv]);
          std::swap(x[static_cast<std::size_t>(c)], x[static_cast<std::size_t>(piv)]);
          std::swap(x[static_cast<std::size_t>(m + c)], x[static_cast<std::size_t>(m + piv)]);
        }
        const T inv = from<T>(1.0) / a[static_cast<std::size_t>(c) * m + c];
        for (std::int32_t k = 0; k < m; ++k) {
          if (k == c) continue;
          const T f = a[static_cast<std::size_t>(c) * m + k] * inv;
          for (std::int32_t cc = c; cc < m; ++cc)
            a[static_cast<std::size_t>(cc) * m + k] =
                a[static_cast<std::size_t>(cc) * m + k] - f * a[static_cast<std::size_t>(cc) * m + c];
          x[static_cast<std::size_t>(k)] = x[static_cast<std::size_t>(k)] - f * x[static_cast<std::size_t>(c)];
          x[static_cast<std::size_t>(m + k)] =
              x[static_cast<std::size_t>(m + k)] - f * x[static_cast<std::size_t>(m + c)];
        }
        x[static_cast<std::size_t>(c)] = x[static_cast<std::size_t>(c)] * inv;
        x[static_cast<std::size_t>(m + c)] = x[static_cast<std::size_t>(m + c)] * inv;
      }
      // x holds G r_i and G r_j (the rows in the order of the block).
      T cc = r(i, j), vi = from<T>(1.0), vj = from<T>(1.0);
      for (std::int32_t k = 0; k < m; ++k) {
        cc = cc - r(i + 1 + k, i) * x[static_cast<std::size_t>(m + k)];
        vi = vi - r(i + 1 + k, i) * x[static_cast<std::size_t>(k)];
        vj = vj - r(i + 1 + k, j) * x[static_cast<std::size_t>(m + k)];
      }
      if (!(value(vi) > 0.0) || !(value(vj) > 0.0)) return false;
      p(i, j) = p(j, i) = cc / sqrt_of(vi * vj);
    }
  return true;
}

// The penalised values (partial autocorrelations or correlations) of the
// covariance matrix s; false when s does not give them.
template <class T>
bool penalised_values(const Sym<T>& s, bool pac, Sym<T>& out) {
  Sym<T> r(s.n);
  if (!correlations(s, r)) return false;
  if (!pac) {
    out = r;
    return true;
  }
  return partials(r, out);
}

// Minus the log density of (1 + r)/2 ~ Beta(1 + c(1 + t), 1 + c(1 - t)),
// c = (nu - 2)/2, scaled to (-1, 1).
template <class T>
T element_penalty(const T& r, const T& t, double nu) {
  const double c = 0.5 * (nu - 2.0), ln2 = 0.6931471805599453;
  const T one = from<T>(1.0);
  const T alpha = c * (one + t), beta = c * (one - t);
  if constexpr (std::is_same_v<T, double>) {
    return -alpha * std::log(1.0 + r) - beta * std::log(1.0 - r) + ddlgama(alpha + 1.0) + ddlgama(beta + 1.0) -
           ddlgama(nu) + (nu - 1.0) * ln2;
  } else {
    return from<T>(0.0) - alpha * log_of(one + r) - beta * log_of(one - r) + lgamma_of(alpha + one) +
           lgamma_of(beta + one) + from<T>(-ddlgama(nu) + (nu - 1.0) * ln2);
  }
}

// A value limited to [-0.99, 0.99]: beyond the limits a constant, whose
// derivatives are 0 (the penalty is flat there in that value); at the
// limits themselves the value and derivatives of the inside.
template <class T>
T clipped(T x) {
  if constexpr (std::is_same_v<T, double>) {
    return std::fabs(x) > 0.99 ? std::copysign(0.99, x) : x;
  } else {
    if (std::fabs(x.v) > 0.99) return T{std::copysign(0.99, x.v), 0.0, 0.0, 0.0};
    return x;
  }
}

}  // namespace pac_penalise_internal

bool pac_penalise(std::int32_t mode, double& penalty, const base::Vec<double>& x) {
  using namespace pac_penalise_internal;
  PenaltiesBlock& pe = penalties;
  PenpacBlock& pp = penpac;
  if (options.randreg) throw ProgrammedStop("pac randreg");
  penalty = 0.0;
  penfiles.derivs_current = false;
  const bool pac = base::same_text(pe.penchoice, "PACPAC");
  const bool target = pp.make_target;
  const std::int32_t mfit = numbers.mfit, krand = numbers.krand, np = estimates.nparm;

  // The covariance matrices of the point (from a copy: the point being
  // evaluated is never rewritten).
  base::Vec<double> xv(x.lbound(), x.ubound(), "pac_penalise point");
  for (std::int64_t i = x.lbound(); i <= x.ubound(); ++i) xv(i) = x(i);
  std::vector<Sym<double>> sig;
  base::Mat<double> vv(mfit, mfit, "pac_penalise vv");
  std::int32_t kpos = 0;
  estimates.mestep = 1;
  for (std::int32_t k = 0; k <= krand; ++k) {
    bool invalid = false;
    parvec2covs(xv, k, kpos, mfit, vv, invalid);
    if (invalid) return false;
    const std::string& w = estimates.para_form(k);
    Sym<double> s(mfit);
    if (k == 0) {
      base::Mat<double> m = vv;
      chol2resvar(mfit, m);
      for (std::int32_t j = 1; j <= mfit; ++j)
        for (std::int32_t i = 1; i <= mfit; ++i) s(i - 1, j - 1) = m(i, j);
    } else {
      const bool factor = base::same_text(w, "Variance") || base::same_text(w, "Cholesky");
      for (std::int32_t j = 1; j <= mfit; ++j)
        for (std::int32_t i = 1; i <= mfit; ++i) {
          double t = 0.0;
          if (factor)
            for (std::int32_t c = 1; c <= mfit; ++c) t += vv(i, c) * vv(j, c);
          else
            t = vv(i, j);
          s(i - 1, j - 1) = t;
        }
    }
    sig.push_back(s);
  }
  Sym<double> phen(mfit), tau(mfit);
  if (target) {
    for (std::int32_t k = 0; k <= krand; ++k)
      for (std::size_t e = 0; e < phen.e.size(); ++e) phen.e[e] += sig[static_cast<std::size_t>(k)].e[e];
    if (!penalised_values(phen, pac, tau)) return false;
  }

  // The value.
  for (std::int32_t k = 0; k <= krand; ++k) {
    if (pe.iirndpen(k) == 0) continue;
    const std::int32_t q = model.kkfit(k);
    Sym<double> s(q), r(q);
    for (std::int32_t j = 0; j < q; ++j)
      for (std::int32_t i = 0; i < q; ++i) s(i, j) = sig[static_cast<std::size_t>(k)](i, j);
    if (!penalised_values(s, pac, r)) return false;
    const double nu = pp.xness(k);
    for (std::int32_t i = 0; i < q; ++i)
      for (std::int32_t j = i + 1; j < q; ++j) {
        double v = r(j, i);
        if (target) {
          penalty += element_penalty(clipped(v), clipped(tau(j, i)), nu);
        } else {
          if (!(std::fabs(v) < 1.0)) return false;
          penalty += element_penalty(v, 0.0, nu);
        }
      }
  }
  if (!std::isfinite(penalty)) return false;
  if (mode <= 0) return true;

  // The derivatives: one pass per pair of parameters, seeded with dSigma
  // and d2 Sigma of the matrices the parameters belong to.
  pp.d1pen.fill(0.0);
  pp.d2pen.fill(0.0);
  base::Mat<double> d1(mfit, mfit, "pac d1"), d2(mfit, mfit, "pac d2");
  // Matrices held by their factors (covariances/given_rank.h): the
  // curvature in the covariance components carried by the chain rule,
  // J' H J, J the derivatives of the components by the factors' elements;
  // without the terms of the components' second derivatives, which weigh
  // the penalty's slopes and vanish in the components' own chart, so that
  // the information carried back to the components (K' I K, K = J^-1) is
  // that of the components. (With them, at a column of a factor near zero,
  // AI-REML's steps stopped short of the penalised maximum.)
  const bool by_factors = given_point_in_factor_form();
  auto matrix_of = [&](std::int32_t p) { return estimates.iparnos(1, p); };
  for (std::int32_t k = 0; k <= krand; ++k) {
    if (pe.iirndpen(k) == 0) continue;
    const std::int32_t q = model.kkfit(k);
    const double nu = pp.xness(k);
    // The parameters the penalty of matrix k depends on: its own, and with
    // the phenotypic target every parameter.
    std::vector<std::int32_t> params;
    for (std::int32_t p = 1; p <= np; ++p)
      if (target || matrix_of(p) == k) params.push_back(p);
    for (std::size_t a = 0; a < params.size(); ++a)
      for (std::size_t b = a; b < params.size(); ++b) {
        const std::int32_t p1 = params[a], p2 = params[b];
        const std::int32_t k1 = matrix_of(p1), k2 = matrix_of(p2);
        // Seeds of the covariance matrices of the pair.
        std::vector<Sym<Dual2>> ds;
        for (std::int32_t m = 0; m <= krand; ++m) {
          Sym<Dual2> s(mfit);
          for (std::size_t e = 0; e < s.e.size(); ++e) s.e[e].v = sig[static_cast<std::size_t>(m)].e[e];
          bool lz = true;
          if (k1 == m) {
            get_d1sigma(p1, m, mfit, lz, d1);
            for (std::int32_t j = 1; j <= mfit; ++j)
              for (std::int32_t i = 1; i <= mfit; ++i) s(i - 1, j - 1).a = d1(i, j);
          }
          if (k2 == m) {
            get_d1sigma(p2, m, mfit, lz, d1);
            for (std::int32_t j = 1; j <= mfit; ++j)
              for (std::int32_t i = 1; i <= mfit; ++i) s(i - 1, j - 1).b = d1(i, j);
          }
          if (k1 == m && k2 == m && !by_factors) {
            get_d2sigma(p1, p2, m, mfit, lz, d2);
            for (std::int32_t j = 1; j <= mfit; ++j)
              for (std::int32_t i = 1; i <= mfit; ++i) s(i - 1, j - 1).ab = d2(i, j);
          }
          ds.push_back(s);
        }
        Sym<Dual2> s(q), r(q), t(mfit);
        for (std::int32_t j = 0; j < q; ++j)
          for (std::int32_t i = 0; i < q; ++i) s(i, j) = ds[static_cast<std::size_t>(k)](i, j);
        if (!penalised_values(s, pac, r)) return false;
        if (target) {
          Sym<Dual2> ph(mfit);
          for (std::int32_t m = 0; m <= krand; ++m)
            for (std::size_t e = 0; e < ph.e.size(); ++e) ph.e[e] = ph.e[e] + ds[static_cast<std::size_t>(m)].e[e];
          if (!penalised_values(ph, pac, t)) return false;
        }
        Dual2 sum;
        for (std::int32_t i = 0; i < q; ++i)
          for (std::int32_t j = i + 1; j < q; ++j)
            sum = sum + (target ? element_penalty(clipped(r(j, i)), clipped(t(j, i)), nu)
                                : element_penalty(r(j, i), Dual2{}, nu));
        if (p1 == p2) pp.d1pen(p1) += sum.a;
        pp.d2pen(ihmssf(p1, p2, np)) += sum.ab;
      }
  }
  penfiles.derivs_current = true;
  return true;
}

}  // namespace tarsil
