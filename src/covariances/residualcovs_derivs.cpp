// Derivative matrices of the residual covariance matrix and of the PEQ
// matrix with respect to every residual parameter, under each
// parameterisation, and their products with the residual inverse of every
// trait combination (E^-1 W, -E^-1 W E^-1, the weighted trace and the
// masks of their non-zero elements).
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/residualcovs.h"
#include "covariances/residualcovs_internal.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "units/data_scale.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"

namespace tarsil::residualcovs {

namespace {

// What the passes over the matrices share.
struct Pass {
  std::int32_t nq = 0;
  std::int32_t irand = 0;
  std::int32_t ijpar = 0;
  base::Mat<double> sinv{"sinv"}, hh{"hh"};
  base::Mat<double> ww{"ww"};  // W of one combination, sized for the largest kept
};

std::int32_t combination_records(std::int32_t icombi) {
  std::int32_t nobs = 0;
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) nobs += combinations.nqcombi(iq, icombi);
  return nobs;
}

// The products of the derivative hh of parameter ijpar with the inverse of
// every combination kept.
void build_rdr(std::int32_t irand, std::int32_t ijpar, std::int32_t nq, const base::Mat<double>& hh,
               base::Mat<double>& ww) {
  auto& rv = residualvars;
  for (std::int32_t j = 1; j <= nq; ++j)
    for (std::int32_t i = 1; i <= nq; ++i) rv.rd0(i, j, ijpar) = hh(i, j);
  if (options.carry_tvar) return;
  const bool products = rv.rdr.allocated() && rv.rd.allocated() && rv.llrd.allocated();
  const bool flags = rv.llrdr.allocated() && rv.llrd2.allocated();
  const bool traces = rv.trres1.allocated();
  const int ldw = static_cast<int>(ww.ld());
  for (std::int32_t icombi = 1; icombi <= combinations.ncombi; ++icombi) {
    const std::int32_t nobs = combination_records(icombi);
    if (nobs > numbers.mobx) continue;
    get_wwrdr(irand, nq, nobs,
              {combinations.nqcombi.col(icombi), static_cast<std::size_t>(numbers.nq)}, hh, ww);
    bool nonzero = false;
    for (std::int32_t j = 1; j <= nobs && !nonzero; ++j)
      for (std::int32_t i = 1; i <= nobs; ++i)
        if (!(ww(i, j) == 0.0)) {
          nonzero = true;
          break;
        }
    if (flags) {
      rv.llrdr(icombi, ijpar) = nonzero;
      rv.llrd2(ijpar, icombi) = nonzero;
    }
    if (!nonzero) continue;
    const double subjects = combinations.nncombi(icombi);
    const double* e = rv.eei.block(1, icombi);
    const std::int64_t n = nobs;

    if (rv.zzdiag(icombi)) {
      // Diagonal inverse: the off-diagonal elements of W do not matter.
      double s = 0.0;
      if (products) {
        double* p = rv.rd.block(ijpar, icombi);
        double* q = rv.rdr.block(ijpar, icombi);
        std::fill(p, p + n * n, 0.0);
        std::fill(q, q + n * n, 0.0);
      }
      for (std::int32_t i = 1; i <= nobs; ++i) {
        if (ww(i, i) == 0.0) continue;
        const double ei = e[(i - 1) * (n + 1)];
        const double w = ei * ww(i, i);
        s += w;
        if (products) {
          rv.llrd(i, i, ijpar, icombi) = true;
          rv.rd(i, i, ijpar, icombi) = w;
          rv.rdr(i, i, icombi, ijpar) = -(ei * w);
        }
      }
      if (traces) rv.trres1(ijpar, icombi) = s * subjects;
      continue;
    }

    // P = E^-1 W into rd, then -(P E^-1) into rdr.
    base::Mat<double> local;
    double* p = nullptr;
    if (products) {
      p = rv.rd.block(ijpar, icombi);
    } else {
      local.allocate(nobs, nobs);
      p = local.data();
    }
    const int m = nobs;
    const double one = 1.0, zero = 0.0, minus = -1.0;
    const char left = 'L', right = 'R', upper = 'U';
    if (n > small_order) {
      dsymm_(&left, &upper, &m, &m, &one, e, &m, ww.data(), &ldw, &zero, p, &m, 1, 1);
    } else {
      for (std::int64_t j = 0; j < n; ++j) {
        double* pj = p + j * n;
        std::fill(pj, pj + n, 0.0);
        for (std::int64_t k = 0; k < n; ++k) {
          const double w = ww(static_cast<std::int32_t>(k + 1), static_cast<std::int32_t>(j + 1));
          if (w == 0.0) continue;
          const double* ek = e + k * n;
          for (std::int64_t i = 0; i < n; ++i) pj[i] += ek[i] * w;
        }
      }
    }
    double tr = 0.0;
    for (std::int64_t i = 0; i < n; ++i) tr += p[i * (n + 1)];
    if (traces) rv.trres1(ijpar, icombi) = tr * subjects;
    if (!products) continue;
    for (std::int32_t j = 1; j <= nobs; ++j)
      for (std::int32_t i = 1; i <= nobs; ++i)
        if (!(p[(j - 1) * n + (i - 1)] == 0.0)) rv.llrd(i, j, ijpar, icombi) = true;
    double* q = rv.rdr.block(ijpar, icombi);
    if (n > small_order) {
      dsymm_(&right, &upper, &m, &m, &minus, e, &m, p, &m, &zero, q, &m, 1, 1);
    } else {
      for (std::int64_t j = 0; j < n; ++j) {
        double* qj = q + j * n;
        std::fill(qj, qj + n, 0.0);
        for (std::int64_t k = 0; k < n; ++k) {
          const double x = e[j * n + k];
          if (x == 0.0) continue;
          const double* pk = p + k * n;
          for (std::int64_t i = 0; i < n; ++i) qj[i] -= pk[i] * x;
        }
      }
    }
    // E^-1 W E^-1 is symmetric: both triangles get the mean of the two
    // rounded values.
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t i = j + 1; i < n; ++i) {
        const double x = 0.5 * (q[j * n + i] + q[i * n + j]);
        q[j * n + i] = x;
        q[i * n + j] = x;
      }
  }
}

// Penalty slices of parameter ijpar: the inverse (sinv) times hh, and hh.
// (A penalty the factor form takes by the factors' elements takes ddsig
// in the estimation of tuning factor 0 too, whose information it carries
// to the components: penalties/caneig_factors.h.)
void penalty_slices(const Pass& ps, std::int32_t k1fit) {
  const bool by_factors = given_point_in_factor_form() && penalty_carried_in_factor_form();
  if (!options.penalize && !by_factors) return;
  auto& td00 = penalties.td00;
  auto& ddsig = penalties.ddsig;
  if (!td00.allocated() || !ddsig.allocated()) {
    const std::int32_t mfit = numbers.mfit;
    const std::int32_t np = std::max(estimates.nparm, ps.ijpar);
    td00.allocate({1, 1, 1}, {mfit, mfit, np});
    ddsig.allocate({1, 1, 1}, {mfit, mfit, np});
  }
  for (std::int32_t j = 1; j <= k1fit; ++j)
    for (std::int32_t i = 1; i <= k1fit; ++i) {
      double sum = 0.0;
      for (std::int32_t k = 1; k <= k1fit; ++k) sum += ps.sinv(i, k) * ps.hh(k, j);
      td00(i, j, ps.ijpar) = options.penalize ? sum : 0.0;
      ddsig(i, j, ps.ijpar) = ps.hh(i, j);
    }
}

void invert_sinv(Pass& ps, std::int32_t k1fit) {
  if (!options.penalize) return;
  double det = 0.0;
  std::int32_t rank = 0;
  fdqjxhf(ps.sinv, det, numbers.zero, rank, k1fit, ps.nq, false);
}

// "Variance" and "Original": one parameter per element (i, j), i <= j, of
// the matrix, whose derivative has ones at (i, j) and (j, i).
void element_form(Pass& ps, std::int32_t k1fit) {
  invert_sinv(ps, k1fit);
  const std::int32_t kp = residualvars.krndpeq;
  const bool peq = ps.irand != 0 && ps.irand == kp;
  for (std::int32_t ipar = 1; ipar <= k1fit; ++ipar) {
    if (peq && ipar > numbers.nq_repeats) continue;
    for (std::int32_t jpar = ipar; jpar <= k1fit; ++jpar) {
      if (model.diagonal(ps.irand) && jpar > ipar) break;
      ++ps.ijpar;
      ps.hh.fill(0.0);
      if (!peq) {
        ps.hh(ipar, jpar) = 1.0;
        ps.hh(jpar, ipar) = 1.0;
      } else {
        const std::int32_t i1 = model.kqrun(ipar, kp);
        const std::int32_t j1 = model.kqrun(jpar, kp);
        if (i1 >= 1 && j1 >= 1) {
          ps.hh(i1, j1) = 1.0;
          ps.hh(j1, i1) = 1.0;
        }
      }
      build_rdr(ps.irand, ps.ijpar, ps.nq, ps.hh, ps.ww);
      penalty_slices(ps, k1fit);
    }
  }
}

// "Cholesky": one parameter per element of the factor Q (rows in trait
// order), column by column down the pivot order; d(Q Q')/dtheta. The PEQ
// matrix has no element of its factor between two places whose traits are
// never recorded twice for one individual (as the parameters are taken from
// the vector), and its block of such traits is zero whatever Q holds.
void factor_form(Pass& ps, const base::Mat<double>& qmat, std::int32_t k1fit,
                 std::int32_t m1fit) {
  invert_sinv(ps, k1fit);
  const bool logs = estimates.logdiagonals(ps.irand);
  const bool peq = ps.irand != 0 && ps.irand == residualvars.krndpeq;
  auto no_repeats = [&](std::int32_t place) { return numbers.mxobs(estimates.index(place, ps.irand)) < 2; };
  const std::int32_t repeated = numbers.nq_repeats;
  for (std::int32_t ipar = 1; ipar <= std::min(m1fit, k1fit); ++ipar)
    for (std::int32_t jpar = ipar; jpar <= k1fit; ++jpar) {
      if (model.diagonal(ps.irand) && jpar > ipar) break;
      if (peq && no_repeats(ipar) && no_repeats(jpar)) continue;
      ++ps.ijpar;
      const std::int32_t ll = estimates.index(jpar, ps.irand);
      const double v = logs && ipar == jpar ? qmat(ll, ipar) : 1.0;
      ps.hh.fill(0.0);
      for (std::int32_t m = 1; m <= k1fit; ++m) {
        ps.hh(ll, m) += v * qmat(m, ipar);
        ps.hh(m, ll) += v * qmat(m, ipar);
      }
      if (peq)
        for (std::int32_t a = repeated + 1; a <= k1fit; ++a)
          for (std::int32_t b = repeated + 1; b <= k1fit; ++b) ps.hh(a, b) = 0.0;
      build_rdr(ps.irand, ps.ijpar, ps.nq, ps.hh, ps.ww);
      penalty_slices(ps, k1fit);
    }
}

// "CanonDec": residual matrix T (I - L) T'; parameters the eigenvalues on
// the scale of penalties.can_form, then T column by column.
void canonical_form(Pass& ps, Host& h) {
  const std::int32_t nq = ps.nq;
  const std::int32_t n = std::max(numbers.mfit, nq);  // the decomposition's own order
  base::Vec<double> caneig(n, "caneig");
  base::Mat<double> lambg(n, n, "lambg"), lambe(n, n, "lambe"), tt(n, n, "tt");
  bool flag = false;
  parvec2canon(penalties.can_form, h.xvec, caneig, lambg, lambe, tt, flag);
  ps.ijpar = nq + nq * nq;
  if (flag) {
    // No transformation was read: nothing meaningful can be formed.
    h.invalid = true;
    return;
  }
  const std::string& form = penalties.can_form;
  for (std::int32_t k = 1; k <= nq; ++k) {
    const double lam = caneig(k);
    double d = 0.0;
    if (base::same_text(form, "ORIGINAL")) d = -1.0;
    if (base::same_text(form, "LOGARITH")) d = -lam;
    if (base::same_text(form, "LOGISTIC")) d = -lam * (1.0 - lam);
    for (std::int32_t c = 1; c <= nq; ++c)
      for (std::int32_t r = 1; r <= nq; ++r) ps.hh(r, c) = d * tt(r, k) * tt(c, k);
    build_rdr(ps.irand, k, nq, ps.hh, ps.ww);
  }
  std::int32_t k = nq;
  for (std::int32_t i = 1; i <= nq; ++i)
    for (std::int32_t j = 1; j <= nq; ++j) {
      ++k;
      const double d = 1.0 - caneig(i);
      ps.hh.fill(0.0);
      for (std::int32_t m = 1; m <= nq; ++m) {
        ps.hh(j, m) += d * tt(m, i);
        ps.hh(m, j) += d * tt(m, i);
      }
      build_rdr(ps.irand, k, nq, ps.hh, ps.ww);
    }
}

}  // namespace

void rdr_matrices(Host& h) {
  auto& rv = residualvars;
  if (rv.rd0.allocated()) rv.rd0.fill(0.0);
  if (rv.trres1.allocated()) rv.trres1.fill(0.0);
  if (!options.carry_tvar && rv.rdr.allocated()) {
    rv.rd.fill(0.0);
    rv.rdr.fill(0.0);
    rv.llrd.fill(false);
    if (rv.llrdr.allocated()) rv.llrdr.fill(false);
  }

  Pass ps;
  ps.nq = h.mq;
  ps.sinv.allocate(ps.nq, ps.nq);
  ps.hh.allocate(ps.nq, ps.nq);
  std::int32_t wmax = 1;
  for (std::int32_t order : stored_combination_orders()) wmax = std::max(wmax, order);
  ps.ww.allocate(wmax, wmax);
  ps.sinv = rv.sige;
  for (;;) {
    const std::int32_t k1fit = model.kkfit(ps.irand);
    const std::int32_t m1fit = model.krfit(ps.irand);
    const std::string& word = estimates.para_form(ps.irand);
    if (base::same_text(word, "Variance") || base::same_text(word, "Original")) {
      element_form(ps, k1fit);
    } else if (base::same_text(word, "Cholesky")) {
      factor_form(ps, ps.irand == 0 ? h.qmat : h.peq_factor, k1fit, m1fit);
    } else if (base::same_text(word, "CanonDec")) {
      canonical_form(ps, h);
    }
    if (ps.irand != 0 || rv.krndpeq < 1) break;
    ps.irand = rv.krndpeq;
    ps.sinv = rv.sigr;
  }
}

}  // namespace tarsil::residualcovs
