// The penalty's share of the average-information matrix, and the first and
// second derivatives of covariance matrices with respect to their
// parameters on which it is built.
#include "penalties/pen4der2.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "linalg/qjroutines.h"
#include "penalties/caneig_factors.h"
#include "penalties/orderstats.h"
#include "services/trzroutines.h"
#include "state/penfiles.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/randomvars.h"

namespace tarsil {

namespace pen4der2 {

using Mat = base::Mat<double>;

// c := a b over the leading n x n blocks.
void mul(const Mat& a, const Mat& b, Mat& c, std::int32_t n) {
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) {
      double s = 0.0;
      for (std::int32_t m = 1; m <= n; ++m) s += a(i, m) * b(m, j);
      c(i, j) = s;
    }
}
// tr(a b) over the leading n x n blocks.
double trace_of_product(const Mat& a, const Mat& b, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t m = 1; m <= n; ++m) s += a(i, m) * b(m, i);
  return s;
}
void slice(const base::ArrayND<double, 3>& a, std::int32_t k, Mat& m, std::int32_t n) {
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) m(i, j) = a(i, j, k);
}
bool all_zero(const Mat& m, std::int32_t n) {
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i)
      if (m(i, j) != 0.0) return false;  // a NaN counts as non-zero
  return true;
}

// The work space of one call.
struct Work {
  explicit Work(std::int32_t q)
      : a(q, q, "pen4der2 A"), d(q, q, "pen4der2 D"), ti(q, q, "pen4der2 Ti"), tj(q, q, "pen4der2 Tj"),
        h1(q, q, "pen4der2 hh1"), h2(q, q, "pen4der2 hh2"), m(q, q, "pen4der2 M"), p(q, q, "pen4der2 P") {}
  Mat a, d, ti, tj, h1, h2, m, p;
};

// Second derivative at (i, j) of f log|M| + tr(M^-1 S) from M^-1 (w.m),
// M^-1 S (w.p), D = d2 M, and Tk = M^-1 dM/d theta_k in td00.
double iwish_term(Work& w, std::int32_t i, std::int32_t j, std::int32_t q) {
  const PenaltiesBlock& pe = penalties;
  mul(w.m, w.d, w.a, q);
  slice(pe.td00, i, w.ti, q);
  slice(pe.td00, j, w.tj, q);
  double x = 0.0;
  for (std::int32_t l = 1; l <= q; ++l) x += w.a(l, l);
  x -= trace_of_product(w.tj, w.ti, q);
  // (Ti Tj + Tj Ti - A) P
  mul(w.ti, w.tj, w.h1, q);
  mul(w.tj, w.ti, w.h2, q);
  for (std::int32_t c = 1; c <= q; ++c)
    for (std::int32_t r = 1; r <= q; ++r) w.h1(r, c) += w.h2(r, c) - w.a(r, c);
  const double y = trace_of_product(w.h1, w.p, q);
  return pe.ffwish * x + y;
}

// The pairs (i, j), i <= j, of parameters of one penalised matrix.
template <class F>
void for_penalised_pairs(F&& body) {
  const std::int32_t np = estimates.nparm;
  for (std::int32_t i = 1; i <= np; ++i) {
    const std::int32_t r = estimates.iparnos(1, i);
    if (r < 0 || r > penalties.iirndpen.ubound() || penalties.iirndpen(r) == 0) continue;
    for (std::int32_t j = i; j <= np && estimates.iparnos(1, j) == r; ++j) body(r, i, j);
  }
}

// Adds the penalty's term of every penalised pair (i, j) to dypy2, with
// d2(r, i, j, q, d) the second derivatives of the matrix of random effect r.
template <class D2>
void add_iwish_seconds(std::int32_t q, D2 d2) {
  PenaltiesBlock& pe = penalties;
  Work w(q);
  const double factor = pe.ptune * pe.penscale;
  std::int32_t held = -1;
  for_penalised_pairs([&](std::int32_t r, std::int32_t i, std::int32_t j) {
    if (r != held) {
      slice(pe.pensiginv, r, w.m, q);
      slice(pe.penprod, r, w.p, q);
      held = r;
    }
    d2(r, i, j, q, w.d);
    derivs.dypy2(ihmssf(i, j, estimates.nparm)) += factor * iwish_term(w, i, j, q);
  });
}

void covarm(std::int32_t q) {
  add_iwish_seconds(q, [](std::int32_t r, std::int32_t i, std::int32_t j, std::int32_t q, base::Mat<double>& d) {
    bool lzero = true;
    get_d2sigma(i, j, r, q, lzero, d);
  });
}

// d2 R / d theta_i d theta_j of R = S Sigma S, S = diag(sigma_mm^-1/2), by
// the product rule, from dSigma (ddsig), d2 Sigma (get_d2sigma) and the
// derivatives of S (d1sinv and the second derivative formed here).
void get_d2corr(std::int32_t r, std::int32_t i, std::int32_t j, std::int32_t q, Mat& hh) {
  const PenaltiesBlock& pe = penalties;
  Mat sig(q, q, "d2corr Sigma"), s(q, q, "d2corr S"), si(q, q, "d2corr Si"), sj(q, q, "d2corr Sj");
  Mat gi(q, q, "d2corr Sigma_i"), gj(q, q, "d2corr Sigma_j"), gij(q, q, "d2corr Sigma_ij"), sij(q, q, "d2corr Sij");
  Mat t1(q, q, "d2corr t1"), t2(q, q, "d2corr t2");
  slice(pe.pensig, r, sig, q);
  slice(pe.penss, r, s, q);
  slice(pe.d1sinv, i, si, q);
  slice(pe.d1sinv, j, sj, q);
  bool lz = true;
  get_d1sigma(i, r, q, lz, gi);
  get_d1sigma(j, r, q, lz, gj);
  get_d2sigma(i, j, r, q, lz, gij);
  sij.fill(0.0);
  for (std::int32_t m = 1; m <= q; ++m) {
    const double v = sig(m, m);
    if (!(v > 0.0)) continue;
    sij(m, m) = 0.75 * std::pow(v, -2.5) * gi(m, m) * gj(m, m) - 0.5 * std::pow(v, -1.5) * gij(m, m);
  }
  hh.fill(0.0);
  // hh += a b c over the leading block.
  auto add3 = [&](const Mat& a, const Mat& b, const Mat& c) {
    mul(a, b, t1, q);
    mul(t1, c, t2, q);
    for (std::int32_t cc = 1; cc <= q; ++cc)
      for (std::int32_t rr = 1; rr <= q; ++rr) hh(rr, cc) += t2(rr, cc);
  };
  add3(s, gij, s);
  add3(si, gj, s);
  add3(s, gj, si);
  add3(sj, gi, s);
  add3(s, gi, sj);
  add3(si, sig, sj);
  add3(sj, sig, si);
  add3(sij, sig, s);
  add3(s, sig, sij);
}

void correl(std::int32_t q) {
  PenaltiesBlock& pe = penalties;
  const std::int32_t np = estimates.nparm;
  pe.td00.fill(0.0);
  if (!pe.d1sinv.allocated()) pe.d1sinv.allocate({1, 1, 1}, {q, q, np});
  pe.d1sinv.fill(0.0);
  Mat h(q, q, "correl H"), sig(q, q, "correl Sigma"), g(q, q, "correl dSigma"), e(q, q, "correl E");
  Mat ds(q, q, "correl dS"), dr(q, q, "correl dR"), rinv(q, q, "correl R^-1"), t1(q, q, "correl t1");
  // The first derivatives of S and of R, and R^-1 dR in td00.
  for (std::int32_t k = 1; k <= np; ++k) {
    const std::int32_t r = estimates.iparnos(1, k);
    if (r < 0 || r > pe.iirndpen.ubound() || pe.iirndpen(r) == 0) continue;
    slice(pe.penss, r, h, q);
    slice(pe.pensig, r, sig, q);
    slice(pe.pensiginv, r, rinv, q);
    bool lz = true;
    get_d1sigma(k, r, q, lz, g);
    ds.fill(0.0);
    for (std::int32_t m = 1; m <= q; ++m) {
      const double v = sig(m, m);
      if (v > 0.0 && g(m, m) != 0.0) ds(m, m) = -0.5 * g(m, m) / (v * std::sqrt(v));
      pe.d1sinv(m, m, k) = ds(m, m);
    }
    mul(h, sig, t1, q);
    mul(t1, ds, e, q);
    mul(h, g, t1, q);
    mul(t1, h, dr, q);
    for (std::int32_t c = 1; c <= q; ++c)
      for (std::int32_t rr = 1; rr <= q; ++rr) dr(rr, c) += e(rr, c) + e(c, rr);
    mul(rinv, dr, t1, q);
    for (std::int32_t c = 1; c <= q; ++c)
      for (std::int32_t rr = 1; rr <= q; ++rr) pe.td00(rr, c, k) = t1(rr, c);
  }
  add_iwish_seconds(q, [](std::int32_t r, std::int32_t i, std::int32_t j, std::int32_t q, base::Mat<double>& d) {
    get_d2corr(r, i, j, q, d);
  });
}

// The spread of canonical eigenvalues, or their order statistics.
void caneig_terms() {
  const PenaltiesBlock& pe = penalties;
  // The matrices by their factors: the chain rule through the slopes of the
  // eigenvalues by the matrices.
  if (given_point_in_factor_form()) {
    add_caneig_factor_information(derivs.dypy2);
    return;
  }
  const std::int32_t q = numbers.mfit, np = estimates.nparm, p0 = estimates.npreres;
  const bool beta = base::same_text(pe.pen_form, "BETAORDS");
  const bool plog = base::same_text(pe.pen_form, "LOGARITH");
  const bool c_orig = base::same_text(pe.can_form, "ORIGINAL");
  const bool c_log = base::same_text(pe.can_form, "LOGARITH");
  const bool c_lgt = base::same_text(pe.can_form, "LOGISTIC");
  if (!c_orig && !c_log && !c_lgt) return;  // the eigenvalues are no parameters
  if (beta) {
    // As the first derivatives: only on the scale of the eigenvalues, with
    // the tuning factor and scale of the value.
    if (!c_orig) trz_notyet();
    // The weights by the eigenvalues' ranks at the point, largest first.
    const double w = pe.ptune * pe.penscale;
    const base::Vec<std::int32_t> rank = caneig_ranks(pe.caneig, q);
    for (std::int32_t i = 1; i <= q; ++i) {
      const double lam = pe.caneig(i);
      const double x1 = std::max(lam - pe.lambda_low, caneig_lower_margin());
      const double x2 = std::max(pe.lambda_upp - lam, numbers.caneig_margin);
      const std::int32_t r = rank(i);
      derivs.dypy2(ihmii(p0 + i, np)) += w * ((r - 1) / (x1 * x1) + (q - r) / (x2 * x2));
    }
    return;
  }
  if (plog && pe.bothlogs && c_lgt) {
    ScreenAndLog() << " both penalties; logistic param\n";
    trz_notyet();
  }
  // The weight of the first derivatives: tuning factor and scale.
  const double t = 2.0 * pe.ptune * pe.penscale, c = 1.0 - 1.0 / q, s = t / q;
  base::Vec<double> f(q, "caneig f"), f1(q, "caneig f'"), f2(q, "caneig f''");
  base::Vec<double> g(q, "caneig g"), g1(q, "caneig g'"), g2(q, "caneig g''");
  double fbar = 0.0, gbar = 0.0;
  for (std::int32_t i = 1; i <= q; ++i) {
    const double l = pe.caneig(i), el = l * (1.0 - l);
    if (plog) {
      f(i) = std::log(l);
      f1(i) = c_orig ? 1.0 / l : c_log ? 1.0 : 1.0 - l;
      f2(i) = c_orig ? -1.0 / (l * l) : c_log ? 0.0 : -el;
    } else {
      f(i) = l;
      f1(i) = c_orig ? 1.0 : c_log ? l : el;
      f2(i) = c_orig ? 0.0 : c_log ? l : el * (1.0 - 2.0 * l);
    }
    g(i) = std::log(1.0 - l);
    const double m1 = 1.0 - l;
    g1(i) = c_orig ? -1.0 / m1 : -l / m1;
    g2(i) = c_orig ? -1.0 / (m1 * m1) : -l / (m1 * m1);
    fbar += f(i) / q;
    gbar += g(i) / q;
  }
  const bool both = plog && pe.bothlogs;
  for (std::int32_t i = 1; i <= q; ++i) {
    double dia = t * (c * f1(i) * f1(i) + (f(i) - fbar) * f2(i));
    if (both) dia += t * (c * g1(i) * g1(i) + (g(i) - gbar) * g2(i));
    derivs.dypy2(ihmii(p0 + i, np)) += dia;
    for (std::int32_t j = i + 1; j <= q; ++j) {
      double off = -s * f1(i) * f1(j);
      if (both) off -= s * g1(i) * g1(j);
      derivs.dypy2(ihmssf(p0 + i, p0 + j, np)) += off;
    }
  }
}

}  // namespace pen4der2

void get_d1sigma(std::int32_t ipar, std::int32_t iran, std::int32_t n, bool& lzero, base::Mat<double>& d1sig) {
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) d1sig(i, j) = penalties.ddsig(i, j, ipar);
  lzero = pen4der2::all_zero(d1sig, n);
}

void get_d2sigma(std::int32_t ipar, std::int32_t jpar, std::int32_t iran, std::int32_t n, bool& lzero,
                 base::Mat<double>& d2sig) {
  lzero = true;
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) d2sig(i, j) = 0.0;
  // The matrix of the parameters, and its own parameterisation.
  std::int32_t k = iran;
  if (iran < 0) {
    k = estimates.iparnos(1, ipar);
    if (estimates.iparnos(1, jpar) != k) return;
  }
  const std::string& w = estimates.para_form(k);
  if (base::same_text(w, "Variance") || base::same_text(w, "Original")) return;
  if (!base::same_text(w, "Cholesky") || k == 0) {
    std::string words;
    for (std::int64_t m = estimates.para_form.lbound(); m <= estimates.para_form.ubound(); ++m)
      words += " " + estimates.para_form(m);
    std::cout << base::list_line("pen4der2 ", iran, words);
    if (k == 0)
      ScreenAndLog() << " Second derivatives of a residual matrix parameterised by the elements of its Cholesky"
                   " factor are not available for the penalty\n";
    stoptarsil();
  }
  // Sigma = L L': d2 Sigma = Ta Tb' + Tb Ta', Tk = dL/d theta_k; a
  // diagonal element on the log scale with itself adds dSigma/d theta.
  const auto& td0 = randomvars.td0;
  for (std::int32_t c = 1; c <= n; ++c)
    for (std::int32_t r = 1; r <= n; ++r) {
      double h = 0.0, ht = 0.0;
      for (std::int32_t m = 1; m <= n; ++m) {
        h += td0(r, m, ipar) * td0(c, m, jpar);
        ht += td0(c, m, ipar) * td0(r, m, jpar);
      }
      d2sig(r, c) = h + ht;
    }
  if (ipar == jpar && estimates.logdiagonals(k) && estimates.iparnos(2, ipar) == estimates.iparnos(3, ipar))
    for (std::int32_t c = 1; c <= n; ++c)
      for (std::int32_t r = 1; r <= n; ++r) d2sig(r, c) += penalties.ddsig(r, c, ipar);
  lzero = pen4der2::all_zero(d2sig, n);
}

void add_pen4der2() {
  const PenaltiesBlock& pe = penalties;
  if (pe.ptune == 0.0 && !penpac.pacpac) return;
  const std::string& choice = pe.penchoice;
  const std::int32_t q = numbers.mfit;
  if (base::same_text(choice, "PACPAC") || base::same_text(choice, "KORREL") || base::same_text(choice, "KANEIG")) {
    if (!penfiles.derivs_current)
      internal_fault("add_pen4der2: the derivatives of the penalty belong to another point");
    const std::int64_t n = std::min(derivs.dypy2.ubound(), penpac.d2pen.ubound());
    for (std::int64_t m = 1; m <= n; ++m) derivs.dypy2(m) += penpac.d2pen(m);
  } else if (base::same_text(choice, "CANEIG")) {
    pen4der2::caneig_terms();
  } else if (base::same_text(choice, "COVARM")) {
    pen4der2::covarm(q);
  } else if (base::same_text(choice, "CORREL")) {
    pen4der2::correl(q);
  }
}

void dypy2eig(const base::Vec<double>& dypy2) {
  const std::int32_t n = estimates.nparm;
  const std::int64_t nh = static_cast<std::int64_t>(n) * (n + 1) / 2;
  base::Vec<double> ww(std::max<std::int64_t>(nh, 1), "dypy2eig ww");
  for (std::int64_t m = 1; m <= nh; ++m) ww(m) = dypy2(m);
  base::Vec<double> eig(std::max(n, 1), "dypy2eig eig");
  base::Mat<double> vv(std::max(n, 1), std::max(n, 1), "dypy2eig vv");
  double s = 0.0;
  std::int32_t k = 0;
  eigem(ww, eig, numbers.zero, numbers.eigzer, s, n, vv, n, k);
  std::cout << base::format_of("(10g13.6)")(std::span<const double>(eig.ptr(1), static_cast<std::size_t>(n)));
}

}  // namespace tarsil
