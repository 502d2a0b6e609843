// Derivative matrices of the random-effect covariance matrices with
// respect to their parameters, under each parameterisation: the elements
// of the matrix ("Variance", "Original"), the elements of its factor
// ("Cholesky") and the canonical decomposition of a pair ("CanonDec"); and
// the zero-skipping product they are formed with.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/randomcovs.h"
#include "covariances/randomcovs_internal.h"
#include "linalg/qjroutines.h"
#include "units/data_scale.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/randomvars.h"

namespace tarsil {

bool acc_matmul(const base::Mat<double>& a, const base::Mat<double>& b, base::Mat<double>& c,
                std::int32_t nrow, std::int32_t ncol, std::int32_t ninner, std::int32_t na,
                std::int32_t nb, std::int32_t nc) {
  if (na < nrow || na < ninner) {
    std::cout << base::list_line("acc_matmul", nrow, ncol, ninner, na, nb, nc);
    throw ProgrammedStop("acc_matmul: the first factor's order " + std::to_string(na) +
                         " is too small for the product (accmul na)");
  }
  if (nb < ncol || nb < ninner)
    throw ProgrammedStop("acc_matmul: the second factor's order " + std::to_string(nb) +
                         " is too small for the product (accmul nb)");
  for (std::int32_t j = 1; j <= nc; ++j)
    for (std::int32_t i = 1; i <= nc; ++i) c(i, j) = 0.0;
  bool numbers_ok = true;
  for (std::int32_t i = 1; i <= nrow; ++i)
    for (std::int32_t j = 1; j <= ncol; ++j) {
      double s = 0.0;
      for (std::int32_t k = 1; k <= ninner; ++k) {
        const double x = a(i, k);
        if (x == 0.0) continue;
        const double y = b(k, j);
        if (y == 0.0) continue;
        if (x == 1.0) {
          s += y;
        } else if (y == 1.0) {
          s += x;
        } else {
          s += x * y;
        }
      }
      if (std::isnan(s)) {
        c(i, j) = s;
        numbers_ok = false;
      } else if (std::abs(s) > 1e-14) {
        c(i, j) = s;
      }
    }
  return numbers_ok;
}

// In the factor form at full order a matrix may stand at lower rank, its
// rows at zero exact zero columns of the factor Q. The working value of an
// element q_ij from the solutions of the components w (u = Q w) is
// dK K^- Q w = dK K^- u, with dK = e_i q_j' + q_j e_i': the first term
// gives e_i w_j, exact, but the second needs the i-th element of
// (I x A) Z'R^-1 e at each level, which u = K (I x A) Z'R^-1 e keeps only
// within the columns of Q. Its part outside them (read wherever a column
// that is not at zero turns out of the space of the columns) is whatever
// the generalised inverse K^- puts there: in a random regression of order
// 3 at lower rank two rows of the information came out alike up to a
// factor, and the steps along the direction they missed crept. No choice of K^- mends
// that, since the solutions hold no digit of that part; the residual sums
// hold it whole, at any rank.
bool information_from_residual_sums() { return options.superai || given_point_in_factor_form(); }

namespace randomcovs {

namespace {

struct Work {
  explicit Work(std::int32_t n)
      : tt(n, n, "TT"), qq(n, n, "QQ"), hh2(n, n, "HH2"), hh1(n, n, "HH1"), hh(n, n, "HH") {}
  base::Mat<double> tt, qq, hh2, hh1, hh;
};

void store(base::ArrayND<double, 3>& a, const base::Mat<double>& m, std::int32_t n,
           std::int32_t k) {
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) a(i, j, k) = m(i, j);
}

void penalty_arrays() {
  if (penalties.td00.allocated() && penalties.ddsig.allocated()) return;
  const std::int32_t m = numbers.mfit;
  penalties.td00.allocate({1, 1, 1}, {m, m, estimates.nparm});
  penalties.ddsig.allocate({1, 1, 1}, {m, m, estimates.nparm});
}

// "Variance" and "Original".
bool element_form(Work& w, std::int32_t irand, std::int32_t& lastpar, std::int32_t nfit,
                  std::int32_t nrank, const base::Mat<double>& sig) {
  auto& r = randomvars;
  bool ok = true;
  // One common variance: a single parameter, whose derivative is the
  // identity.
  const bool common = common_variance(irand);
  for (std::int32_t i = 1; i <= (common ? 1 : nrank); ++i)
    for (std::int32_t j = i; j <= nfit; ++j) {
      if (model.diagonal(irand) && j > i) break;
      const std::int32_t k = ++lastpar;
      w.hh.fill(0.0);
      w.hh(j, i) = 1.0;
      w.hh(i, j) = 1.0;
      if (common)
        for (std::int32_t l = 1; l <= nfit; ++l) w.hh(l, l) = 1.0;
      store(r.td0, w.hh, nfit, k);
      ok = acc_matmul(sig, w.hh, w.hh2, nfit, nfit, nfit, numbers.mfit, nfit, nfit) && ok;
      store(r.td, w.hh2, nfit, k);
      r.trran1(k) = trace(w.hh2, nfit, nrank);
      if (options.penalize) {
        penalty_arrays();
        store(penalties.ddsig, w.hh, nfit, k);
        store(penalties.td00, w.hh2, nfit, k);
      }
    }
  return ok;
}

// "Cholesky": the parameters are the elements of the factor F.
bool factor_form(Work& w, std::int32_t irand, std::int32_t& lastpar, std::int32_t nfit,
                 std::int32_t nrank, const base::Mat<double>& qmat, const base::Mat<double>& sig) {
  auto& r = randomvars;
  const bool logs = estimates.logdiagonals(irand);
  const std::int32_t off = nfit * (estimates.mestep - 1);
  bool ok = true;
  // One common variance: a single parameter, the factor element of every
  // diagonal place.
  const bool common = common_variance(irand);
  for (std::int32_t i = 1; i <= (common ? 1 : nrank); ++i)
    for (std::int32_t j = i; j <= nfit; ++j) {
      if (model.diagonal(irand) && j > i) break;
      const std::int32_t k = ++lastpar;
      w.hh.fill(0.0);
      w.hh1.fill(0.0);
      const std::int32_t rr = estimates.index(off + j, irand);
      w.hh1(rr, i) = logs && j == i ? qmat(rr, i) : 1.0;
      if (common)
        for (std::int32_t l = 1; l <= nfit; ++l) w.hh1(l, l) = logs ? qmat(l, l) : 1.0;
      store(r.td0, w.hh1, nfit, k);
      for (std::int32_t b = 1; b <= nfit; ++b)
        for (std::int32_t a = 1; a <= nfit; ++a) w.hh(a, b) = qmat(b, a);
      ok = acc_matmul(w.hh1, w.hh, w.hh2, nfit, nfit, nfit, nfit, nfit, nfit) && ok;
      for (std::int32_t b = 1; b <= nfit; ++b)
        for (std::int32_t a = 1; a <= nfit; ++a) w.hh(a, b) = w.hh2(a, b) + w.hh2(b, a);
      if (information_from_residual_sums()) {
        store(r.td, w.hh, nfit, k);
      } else {
        ok = acc_matmul(w.hh, w.qq, w.hh1, nfit, nfit, nfit, nfit, nfit, nfit) && ok;
        store(r.td, w.hh1, nfit, k);
      }
      // (And a penalty the factor form takes by the factors' elements, in
      // the estimation of tuning factor 0 too: residualcovs_derivs.cpp.)
      if (options.penalize || (given_point_in_factor_form() && penalty_carried_in_factor_form())) {
        penalty_arrays();
        store(penalties.ddsig, w.hh, nfit, k);
        for (std::int32_t b = 1; b <= nfit; ++b)
          for (std::int32_t a = 1; a <= nfit; ++a) {
            double sum = 0.0;
            for (std::int32_t l = 1; l <= nfit; ++l) sum += sig(a, l) * w.hh(l, b);
            penalties.td00(a, b, k) = sum;
          }
      }
    }
  return ok;
}

// "CanonDec": random effect 1 is T L T', random effect 2 of a
// random-regression pair T (I - L) T'. The work arrays have the order of
// the decomposition, which g_inverse has checked to equal nfit.
bool canonical_form(Inverse& g, std::int32_t irand, std::int32_t& lastpar, std::int32_t nfit,
                    const base::Mat<double>& sig) {
  auto& r = randomvars;
  const std::int32_t n = numbers.mfit;
  Work w(n);
  base::Vec<double> caneig(n, "CANEIG");
  bool flag = false;
  parvec2canon(penalties.can_form, g.xvec, caneig, w.qq, w.hh, w.tt, flag);
  if (flag) return false;
  const bool first = irand == 1;
  const bool second = irand == 2 && options.canrreg;
  auto keep = [&](std::int32_t k) {
    if (first) {
      store(r.td0, w.hh, nfit, k);
      store(r.td, w.hh2, nfit, k);
      r.trran1(k) = trace(w.hh2, nfit, nfit);
    } else if (second) {
      store(r.td0cc, w.hh, nfit, k);
      store(r.tdcc, w.hh2, nfit, k);
      r.trran1cc(k) = trace(w.hh2, nfit, nfit);
    }
  };
  const std::string& form = penalties.can_form;
  bool ok = true;
  std::int32_t k = estimates.ngdstrt;
  for (std::int32_t i = 1; i <= nfit; ++i) {
    const double lam = caneig(i);
    double f = 0.0;
    if (base::same_text(form, "ORIGINAL")) f = 1.0;
    if (base::same_text(form, "LOGARITH")) f = lam;
    if (base::same_text(form, "LOGISTIC")) f = lam * (1.0 - lam);
    if (second) {
      f = -f;
      w.qq(i, i) = 1.0 - w.qq(i, i);
    }
    // d Sigma / d theta_i = f t t', t column i of T.
    for (std::int32_t b = 1; b <= nfit; ++b)
      for (std::int32_t a = 1; a <= nfit; ++a) w.hh(a, b) = f * w.tt(a, i) * w.tt(b, i);
    ok = acc_matmul(sig, w.hh, w.hh2, nfit, nfit, nfit, numbers.mfit, n, n) && ok;
    keep(++k);
  }
  for (std::int32_t c = 1; c <= nfit; ++c)
    for (std::int32_t rr = 1; rr <= nfit; ++rr) {
      ++k;
      const double d = w.qq(c, c);
      w.hh.fill(0.0);
      for (std::int32_t m = 1; m <= nfit; ++m) {
        w.hh(rr, m) += d * w.tt(m, c);
        w.hh(m, rr) += d * w.tt(m, c);
      }
      ok = acc_matmul(sig, w.hh, w.hh2, nfit, nfit, nfit, numbers.mfit, n, n) && ok;
      keep(k);
    }
  lastpar = k;
  return ok;
}

}  // namespace

bool td_matrix_muv(Inverse& g, std::int32_t irand, std::int32_t& lastpar, std::int32_t nfit,
                   std::int32_t nrank, const base::Mat<double>& qmat, base::Mat<double>& sig,
                   bool lfactor) {
  Work w(nfit);
  bool ok = true;
  if (lfactor) {
    // The covariance matrix from the factor's first nrank columns, its
    // (generalised) inverse, and the inverse times the factor.
    const std::int32_t mfit = numbers.mfit;
    for (std::int32_t j = 1; j <= nfit; ++j)
      for (std::int32_t i = 1; i <= nfit; ++i) {
        double sum = 0.0;
        for (std::int32_t l = 1; l <= nrank; ++l) sum += qmat(i, l) * qmat(j, l);
        w.hh(i, j) = sum;
      }
    sig.fill(0.0);
    for (std::int32_t j = 1; j <= nfit; ++j)
      for (std::int32_t i = 1; i <= nfit; ++i) sig(i, j) = w.hh(i, j);
    double det = 0.0;
    std::int32_t rank = 0;
    fdqjxhf(sig, det, numbers.zero, rank, nfit, mfit, false);
    ok = acc_matmul(sig, qmat, w.qq, nfit, nfit, nfit, mfit, mfit, nfit);
  }
  const std::string& word = estimates.para_form(irand);
  if (base::same_text(word, "Variance") || base::same_text(word, "Original"))
    return element_form(w, irand, lastpar, nfit, nrank, sig) && ok;
  if (base::same_text(word, "Cholesky"))
    return factor_form(w, irand, lastpar, nfit, nrank, qmat, sig) && ok;
  if (base::same_text(word, "CanonDec")) return canonical_form(g, irand, lastpar, nfit, sig) && ok;
  return ok;
}

}  // namespace randomcovs

}  // namespace tarsil
