// The pooling likelihood: every partial estimate is taken as the observed
// mean-square (or family covariance) matrix M of a balanced pseudo pedigree
// and compared with its expectation V under the pooled matrices,
//   S = sum over parts p and kinds k of w_pk (log|V_k| + tr(V_k^-1 M_k)),
// w_pk = (traits of p) x (degrees of freedom of k) x (weight of p), and
// log L = -S/2. With plpool.part_derivs the first and expected second
// derivatives of S go to derivs.der1 / der2; a penalised run adds the
// penalty (and its derivatives).
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "units/data_scale.h"
#include "linalg/qjroutines.h"
#include "modes/pooling/pool_internal.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/itsum.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/plpool.h"

namespace tarsil {

namespace part_like_internal {

// Cholesky factor of the leading m x m block of a (lower triangle read):
// inverse into inv (whole array cleared), log determinant. False when the
// matrix is not positive definite (or not finite).
bool chol_inverse(const base::Mat<double>& a, std::int32_t m, base::Mat<double>& inv, double& logdet) {
  inv.fill(0.0);
  logdet = 0.0;
  if (m < 1) return true;
  base::Mat<double> l(m, m, "chol work");
  l.fill(0.0);
  for (std::int32_t j = 1; j <= m; ++j) {
    double d = a(j, j);
    for (std::int32_t k = 1; k < j; ++k) d -= l(j, k) * l(j, k);
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double ljj = std::sqrt(d);
    l(j, j) = ljj;
    logdet += 2.0 * std::log(ljj);
    for (std::int32_t i = j + 1; i <= m; ++i) {
      double s = a(i, j);
      for (std::int32_t k = 1; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / ljj;
    }
  }
  // L^-1 by columns, then inv = L^-T L^-1.
  base::Mat<double> li(m, m, "chol inverse");
  li.fill(0.0);
  for (std::int32_t c = 1; c <= m; ++c) {
    li(c, c) = 1.0 / l(c, c);
    for (std::int32_t i = c + 1; i <= m; ++i) {
      double s = 0.0;
      for (std::int32_t k = c; k < i; ++k) s -= l(i, k) * li(k, c);
      li(i, c) = s / l(i, i);
    }
  }
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = j; i <= m; ++i) {
      double s = 0.0;
      for (std::int32_t k = i; k <= m; ++k) s += li(k, i) * li(k, j);
      inv(i, j) = s;
      inv(j, i) = s;
    }
  return true;
}

bool is_family_design(const std::string& d) {
  return d == "bondari" || d == "family7" || d == "famil11" || d == "famil17" || d == "userdef";
}

// A derivative sub-matrix with a non-zero (or non-finite) element.
bool touches(const base::Mat<double>& t, std::int32_t m) {
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = 1; i <= m; ++i)
      if (t(i, j) != 0.0 || std::isnan(t(i, j))) return true;
  return false;
}

// The pooling works in standard units: log|V| of a part's matrix V in the
// units of the traits is that in standard units plus 2 log|D| (D the units
// of V's rows: the part's traits, once per member of a family), and
// tr(V^-1 M) is the same in both. The sum that S differs by.
double units_term(const std::string& design) {
  const bool sire = design == "pathalf" || design == "fullsib";
  const double df = sire ? plpool.dfw + plpool.dfb + (design == "fullsib" ? plpool.dfc : 0.0) : plpool.dfb;
  const double copies = sire || design == "nonenon" ? 1.0 : static_cast<double>(plpool.nfam);
  double term = 0.0;
  for (std::int32_t p = 1; p <= itsum.nfiles; ++p) {
    double logd = 0.0;
    for (std::int32_t i = 1; i <= plpool.itr(0, p); ++i) logd += std::log(row_unit(0, plpool.itr(i, p)));
    term += static_cast<double>(plpool.itr(0, p)) * df * itsum.weights(p) * copies * 2.0 * logd;
  }
  return term;
}

}  // namespace part_like_internal

// The leading qp x qp block of pick_submat alone (the rest of ss is not
// read by the callers of the derivative terms).
void pick_block(std::int32_t p, const double* sig, base::Mat<double>& ss) {
  const std::int32_t q = numbers.mfit, nq = plpool.itr(0, p);
  for (std::int32_t i = 1; i <= nq; ++i) {
    const std::int32_t i1 = plpool.itr(i, p);
    ss(i, i) = sig[(i1 - 1) + q * (i1 - 1)];
    for (std::int32_t j = i + 1; j <= nq; ++j) {
      const std::int32_t j1 = plpool.itr(j, p);
      const double v = sig[(j1 - 1) + q * (i1 - 1)];
      ss(j, i) = v;
      ss(i, j) = v;
    }
  }
}

void pick_submat(std::int32_t p, const double* sig, base::Mat<double>& ss) {
  ss.fill(0.0);
  pick_block(p, sig, ss);
}

void get_phsmat(std::int32_t m, const base::Mat<double>& g, const base::Mat<double>& e, base::Mat<double>& v1,
                base::Mat<double>& v2) {
  const double b = plpool.lpro * 0.25;
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = 1; i <= m; ++i) {
      v1(i, j) = 0.75 * g(i, j) + e(i, j);
      v2(i, j) = b * g(i, j) + v1(i, j);
    }
}

void get_hfsmat(std::int32_t m, const base::Mat<double>& g, const base::Mat<double>& e, const base::Mat<double>& c,
                base::Mat<double>& v1, base::Mat<double>& v2, base::Mat<double>& v3) {
  const double a = plpool.lpro;
  const double s = static_cast<double>(static_cast<std::int64_t>(plpool.lpro) * plpool.ldam) * 0.25;
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = 1; i <= m; ++i) {
      v1(i, j) = 0.5 * g(i, j) + e(i, j);
      v2(i, j) = a * (0.25 * g(i, j) + c(i, j)) + v1(i, j);
      v3(i, j) = s * g(i, j) + v2(i, j);
    }
}

void add_gg2vv(std::int32_t kk, std::int32_t m, const base::Mat<double>& g, base::Mat<double>& vvv) {
  const std::int32_t f = plpool.nfam;
  for (std::int32_t a = 1; a <= f; ++a)
    for (std::int32_t b = 1; b <= f; ++b) {
      const double pp = plpool.pseucov(ihmssf(a, b, f), kk);
      if (pp == 0.0) continue;
      for (std::int32_t iq = 1; iq <= m; ++iq) {
        const std::int32_t irow = (a - 1) * m + iq;
        for (std::int32_t jq = 1; jq <= m; ++jq) vvv((b - 1) * m + jq, irow) += pp * g(jq, iq);
      }
    }
}

double trace_ahb(std::int32_t nq, const base::Vec<double>& a, const base::Mat<double>& b) {
  double xx = 0.0, yy = 0.0;
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= nq; ++i) {
    ++ij;
    xx += a(ij) * b(i, i);
    for (std::int32_t j = i + 1; j <= nq; ++j) {
      ++ij;
      yy += a(ij) * b(j, i);
    }
  }
  return (xx + yy) + yy;
}

void add_likep(std::int32_t ipart, std::int32_t nq, double& fvalue, double df, base::Mat<double>& hh,
               base::Mat<double>& vv, bool& invalid) {
  const double ddf = (static_cast<double>(plpool.itr(0, ipart)) * df) * itsum.weights(ipart);
  if (nq < 1) return;
  base::Mat<double> inv(nq, nq, "vinv");
  double det = 0.0;
  // A V that is not positive definite gives no finite likelihood: the point
  // is invalid (no term from the absolute values of negative pivots).
  if (!part_like_internal::chol_inverse(vv, nq, inv, det)) {
    invalid = true;
    return;
  }
  double t = 0.0;
  if (plpool.part_derivs) {
    // V^-1 in the leading block (nothing reads the rest).
    for (std::int32_t j = 1; j <= nq; ++j)
      for (std::int32_t i = 1; i <= nq; ++i) vv(i, j) = inv(i, j);
    base::Mat<double> tt(nq, nq, "vinvm");
    for (std::int32_t c = 1; c <= nq; ++c)
      for (std::int32_t r = 1; r <= nq; ++r) {
        double s = 0.0;
        for (std::int32_t l = 1; l <= nq; ++l) s += vv(r, l) * hh(l, c);
        tt(r, c) = s;
      }
    for (std::int32_t c = 1; c <= nq; ++c)
      for (std::int32_t r = 1; r <= nq; ++r) hh(r, c) = tt(r, c);
    for (std::int32_t i = 1; i <= nq; ++i) t += tt(i, i);
  } else {
    // tr(V^-1 M) from V^-1 in half storage and the lower triangle of M:
    // m(m+1)/2 products.
    base::Vec<double> ww(nq * (nq + 1) / 2, "vinvh");
    full2half(inv, ww, nq, nq);
    t = trace_ahb(nq, ww, hh);
  }
  fvalue += ddf * (det + t);
}

namespace part_like_internal {

// First-derivative term of one kind; keeps V^-1 D in qqall.
void add_der1(std::int32_t ipart, std::int32_t nq, std::int32_t iparm, std::int32_t ims, double df,
              const base::Mat<double>& hh, const base::Mat<double>& vv, const base::Mat<double>& dd) {
  const double ddf = (static_cast<double>(plpool.itr(0, ipart)) * df) * itsum.weights(ipart);
  base::Mat<double> qq(nq, nq, "qq");
  for (std::int32_t c = 1; c <= nq; ++c)
    for (std::int32_t r = 1; r <= nq; ++r) {
      double s = 0.0;
      for (std::int32_t l = 1; l <= nq; ++l) s += vv(r, l) * dd(l, c);
      qq(r, c) = s;
      plpool.qqall(r, c, iparm, ims) = s;
    }
  double trq = 0.0, trt = 0.0;
  for (std::int32_t i = 1; i <= nq; ++i) {
    trq += qq(i, i);
    for (std::int32_t l = 1; l <= nq; ++l) trt += qq(i, l) * hh(l, i);
  }
  derivs.der1(iparm) += ddf * (trq - trt);
}

// Expected second derivatives of one kind: tr(Q_i Q_j) as a sum of element
// products, pairs of parameters that enter the part only.
void add_der2(std::int32_t ipart, std::int32_t nq, std::int32_t ims, double df,
              const std::vector<std::int32_t>& touched) {
  const double ddf = (df * static_cast<double>(plpool.itr(0, ipart))) * itsum.weights(ipart);
  const std::int32_t n = estimates.nparm;
  for (std::size_t a1 = 0; a1 < touched.size(); ++a1) {
    const std::int32_t i = touched[a1];
    for (std::size_t a2 = a1; a2 < touched.size(); ++a2) {
      const std::int32_t j = touched[a2];
      double t = 0.0;
      for (std::int32_t b = 1; b <= nq; ++b)
        for (std::int32_t a = 1; a <= nq; ++a) t += plpool.qqall(a, b, i, ims) * plpool.qqall(b, a, j, ims);
      derivs.der2(ihmssf(i, j, n)) += ddf * t;
    }
  }
}

void set_block(const base::Mat<double>* src, std::int32_t m, base::Mat<double>& dst) {
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = 1; i <= m; ++i) dst(i, j) = src ? (*src)(i, j) : 0.0;
}

void copy_block(const double* src, std::int32_t ld, std::int32_t m, base::Mat<double>& dst) {
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = 1; i <= m; ++i) dst(i, j) = src[(i - 1) + ld * (j - 1)];
}

}  // namespace part_like_internal

void get_der1sig(std::int32_t irand, std::int32_t& iparm, std::int32_t nq, const base::Mat<double>& hh) {
  const std::int32_t kfit = model.kkfit(irand);
  const std::string& form = estimates.para_form(irand);
  if (form == "Cholesky") {
    for (std::int32_t i = 1; i <= model.krfit(irand); ++i)
      for (std::int32_t j = i; j <= kfit; ++j) {
        if (model.diagonal(irand) && j > i) break;
        ++iparm;
        const std::int32_t k = estimates.index(j, irand);
        const double s = (estimates.logdiagonals(irand) && i == j) ? hh(k, i) : 1.0;
        // d(L L')/d theta = s (e_k l' + l e_k'), l column i of L.
        for (std::int32_t b = 1; b <= nq; ++b)
          for (std::int32_t a = 1; a <= nq; ++a) plpool.der1sig(a, b, iparm) = 0.0;
        for (std::int32_t b = 1; b <= nq; ++b) {
          plpool.der1sig(k, b, iparm) += s * hh(b, i);
          plpool.der1sig(b, k, iparm) += s * hh(b, i);
        }
      }
  } else if (form == "Original" || form == "Variance") {
    for (std::int32_t i = 1; i <= kfit; ++i)
      for (std::int32_t j = i; j <= kfit; ++j) {
        if (model.diagonal(irand) && j > i) break;
        ++iparm;
        for (std::int32_t b = 1; b <= nq; ++b)
          for (std::int32_t a = 1; a <= nq; ++a) plpool.der1sig(a, b, iparm) = 0.0;
        plpool.der1sig(i, j, iparm) = 1.0;
        plpool.der1sig(j, i, iparm) = 1.0;
      }
  } else if (form == "CanonDec") {
    trz_notyet();
  }
}

namespace part_like_internal {

// The matrices of one part: the pooled (vv) and partial (hh) matrices of
// its groups, their derivatives (dd), and the blocks of the residual,
// genetic and common-environment matrices (ee, gg, cc) and of a
// derivative (tt).
struct PartWork {
  base::Mat<double> ee, gg, cc, tt, vv1, vv2, vv3, hh1, hh2, hh3, dd1, dd2, dd3;
  base::Mat<double> vv, hh, dd;
  std::vector<std::int32_t> touched;  // the parameters that enter the part
  PartWork(std::int32_t q, std::int32_t lobs_dim)
      : ee(q, q, "EE"), gg(q, q, "GG"), cc(q, q, "CC"), tt(q, q, "TT"), vv1(q, q, "VV1"), vv2(q, q, "VV2"),
        vv3(q, q, "VV3"), hh1(q, q, "HH1"), hh2(q, q, "HH2"), hh3(q, q, "HH3"), dd1(q, q, "DD1"), dd2(q, q, "DD2"),
        dd3(q, q, "DD3"), vv(lobs_dim, lobs_dim, "VV"), hh(lobs_dim, lobs_dim, "HH"), dd(lobs_dim, lobs_dim, "DD") {}
};

// The parameters (of n, those not fixed) whose derivative of the pooled
// matrices enters part p (of qp traits), each with that derivative's
// block of the part in `block`, handed to f(ip) and listed in touched:
// only the slices of qqall of these parameters are written and read; the
// others keep their flag in qqall0.
template <class F>
void each_parameter_of_part(std::int32_t p, std::int32_t qp, std::int32_t n, base::Mat<double>& block,
                            std::vector<std::int32_t>& touched, F&& f) {
  plpool.qqall0.fill(true);
  touched.clear();
  for (std::int32_t ip = 1; ip <= n; ++ip) {
    if (!estimates.notfixed(ip)) continue;
    pick_block(p, &plpool.der1sig(1, 1, ip), block);
    if (!touches(block, qp)) continue;
    plpool.qqall0(ip) = false;
    touched.push_back(ip);
    f(ip);
  }
}

// Part p under a paternal half-sib or full-sib design: the likelihood of
// its within-family, common-environment (full sibs) and between-family
// matrices added to s, with their derivatives where they are wanted.
void sib_design_part(std::int32_t p, std::int32_t n, bool full, bool derivs_wanted, PartWork& w, double& s,
                     bool& invalid) {
  const std::int32_t q = numbers.mfit;
  const std::int32_t qp = plpool.itr(0, p);
  w.cc.fill(0.0);
  pick_submat(p, slice3(plpool.sigall, plpool.ires), w.ee);
  pick_submat(p, slice3(plpool.sigall, plpool.igen), w.gg);
  if (full && plpool.icsq >= 0) pick_submat(p, slice3(plpool.sigall, plpool.icsq), w.cc);
  if (full)
    get_hfsmat(qp, w.gg, w.ee, w.cc, w.vv1, w.vv2, w.vv3);
  else
    get_phsmat(qp, w.gg, w.ee, w.vv1, w.vv2);
  w.ee.fill(0.0);
  w.gg.fill(0.0);
  copy_block(slice4(plpool.pcovs, plpool.ires, p), q, qp, w.ee);
  copy_block(slice4(plpool.pcovs, plpool.igen, p), q, qp, w.gg);
  if (full && plpool.icsq >= 0) copy_block(slice4(plpool.pcovs, plpool.icsq, p), q, qp, w.cc);
  if (full)
    get_hfsmat(qp, w.gg, w.ee, w.cc, w.hh1, w.hh2, w.hh3);
  else
    get_phsmat(qp, w.gg, w.ee, w.hh1, w.hh2);
  add_likep(p, qp, s, plpool.dfw, w.hh1, w.vv1, invalid);
  if (full) add_likep(p, qp, s, plpool.dfc, w.hh2, w.vv2, invalid);
  add_likep(p, qp, s, plpool.dfb, full ? w.hh3 : w.hh2, full ? w.vv3 : w.vv2, invalid);
  if (invalid || !derivs_wanted) return;
  each_parameter_of_part(p, qp, n, w.tt, w.touched, [&](std::int32_t ip) {
    const std::int32_t irand = estimates.iparnos(1, ip);
    set_block(irand == plpool.ires ? &w.tt : nullptr, qp, w.ee);
    set_block(irand == plpool.igen && irand != plpool.ires ? &w.tt : nullptr, qp, w.gg);
    set_block(full && irand == plpool.icsq && irand != plpool.ires && irand != plpool.igen ? &w.tt : nullptr, qp,
              w.cc);
    if (full) {
      get_hfsmat(qp, w.gg, w.ee, w.cc, w.dd1, w.dd2, w.dd3);
      add_der1(p, qp, ip, 1, plpool.dfw, w.hh1, w.vv1, w.dd1);
      add_der1(p, qp, ip, 2, plpool.dfc, w.hh2, w.vv2, w.dd2);
      add_der1(p, qp, ip, 3, plpool.dfb, w.hh3, w.vv3, w.dd3);
    } else {
      get_phsmat(qp, w.gg, w.ee, w.dd1, w.dd2);
      add_der1(p, qp, ip, 1, plpool.dfw, w.hh1, w.vv1, w.dd1);
      add_der1(p, qp, ip, 2, plpool.dfb, w.hh2, w.vv2, w.dd2);
    }
  });
  for (std::int32_t k = 1; k <= plpool.ll; ++k) add_der2(p, qp, k, plpool.dfvec(k), w.touched);
}

// Part p under a family design (or none): the likelihood of the family
// matrices under the pooled matrices and from the partial estimates added
// to s, with its derivatives where they are wanted.
void family_design_part(std::int32_t p, std::int32_t n, const std::string& design, bool derivs_wanted, PartWork& w,
                        double& s, bool& invalid) {
  const std::int32_t q = numbers.mfit, krand = numbers.krand;
  const std::int32_t qp = plpool.itr(0, p);
  const std::int32_t lobs = design == "nonenon" ? qp : plpool.nfam * qp;
  set_block(nullptr, lobs, w.vv);
  set_block(nullptr, lobs, w.hh);
  for (std::int32_t slot = 0; slot <= krand; ++slot) {
    const std::int32_t kk = plpool.kqvec(slot);
    pick_submat(p, slice3(plpool.sigall, kk), w.gg);
    add_gg2vv(kk, qp, w.gg, w.vv);
    w.gg.fill(0.0);
    copy_block(slice4(plpool.pcovs, kk, p), q, qp, w.gg);
    add_gg2vv(kk, qp, w.gg, w.hh);
  }
  add_likep(p, lobs, s, plpool.dfb, w.hh, w.vv, invalid);
  if (invalid || !derivs_wanted) return;
  each_parameter_of_part(p, qp, n, w.gg, w.touched, [&](std::int32_t ip) {
    const std::int32_t irand = estimates.iparnos(1, ip);
    set_block(nullptr, lobs, w.dd);
    add_gg2vv(irand, qp, w.gg, w.dd);
    add_der1(p, lobs, ip, 1, plpool.dfb, w.hh, w.vv, w.dd);
  });
  add_der2(p, lobs, 1, plpool.dfb, w.touched);
}

}  // namespace part_like_internal

void part_like(std::int32_t n, base::Vec<double>& x, double& f, double& logl) {
  using namespace part_like_internal;
  const std::int32_t q = numbers.mfit, krand = numbers.krand;
  const std::int32_t lobs_dim = std::max(numbers.mobs, 1);
  const std::string& design = plpool.pseudoped;
  std::int32_t ij = 0, ijpar = 0;
  estimates.mestep = 1;
  bool invalid = false;
  plpool.sigall.fill(0.0);
  double s = 0.0;
  const bool derivs_wanted = plpool.part_derivs;
  if (derivs_wanted) {
    plpool.der1sig.fill(0.0);
    derivs.der1.fill(0.0);
    derivs.der2.fill(0.0);
  }
  PartWork w(q, lobs_dim);
  base::Mat<double> sig(q, q, "sig");
  for (std::int32_t irand = 0; irand <= krand; ++irand) {
    part_parvec2covs(x, irand, ij, q, sig, w.hh1, invalid);
    double* dst = slice3(plpool.sigall, irand);
    for (std::int32_t jj = 1; jj <= q; ++jj)
      for (std::int32_t ii = 1; ii <= q; ++ii) dst[(ii - 1) + q * (jj - 1)] = sig(ii, jj);
    if (invalid) {
      f = 1e36;
      logl = -1e36;
      return;
    }
    if (derivs_wanted) get_der1sig(irand, ijpar, q, w.hh1);
  }

  const bool sire = design == "pathalf" || design == "fullsib";
  const bool family = is_family_design(design) || design == "nonenon";
  if (!sire && !family) {
    ScreenAndLog() << " invalid pseudoped " << design << "\n";
    stoptarsil();
  }
  for (std::int32_t p = 1; p <= itsum.nfiles; ++p) {
    if (sire)
      sib_design_part(p, n, design == "fullsib", derivs_wanted, w, s, invalid);
    else
      family_design_part(p, n, design, derivs_wanted, w, s, invalid);
    if (invalid) break;
  }
  if (invalid) {
    f = 1e36;
    logl = -1e36;
    return;
  }
  // The likelihood of the partial estimates as the files give them.
  s += units_term(design);
  if (options.penalize) {
    addpen_likep(s);
    if (derivs_wanted) addpen_derivs();
  }
  f = s;
  logl = -(0.5 * s);
  if (logl > estimates.xbest) {
    estimates.xbest = logl;
    for (std::int32_t i = 1; i <= n; ++i) estimates.parbest(i) = x(i);
  }
}

}  // namespace tarsil
