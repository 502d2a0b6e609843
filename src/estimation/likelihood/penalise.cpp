// The inverse-Wishart and canonical-eigenvalue penalties on the covariance
// matrices of penalised estimation.
#include "estimation/likelihood/penalise.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "units/data_scale.h"
#include "estimation/likelihood/covforms.h"
#include "linalg/qjroutines.h"
#include "penalties/orderstats.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil {

namespace penalise {

// Puts m (p x p) into slice k of a per-matrix penalty array.
void store(base::ArrayND<double, 3>& a, const base::Mat<double>& m, std::int32_t p, std::int32_t k) {
  for (std::int32_t j = 1; j <= p; ++j)
    for (std::int32_t i = 1; i <= p; ++i) a(i, j, k) = m(i, j);
}

void require(const base::ArrayND<double, 3>& a, std::int32_t k) {
  if (!a.allocated() || k < a.lbound(3) || k > a.ubound(3))
    internal_fault("iwish_penalise: the penalty array \"" + a.name() + "\" has no slice for matrix " +
                   std::to_string(k));
}

}  // namespace penalise

void iwish_penalise(double& penalty, base::Vec<double>& x) {
  using penalise::store;
  PenaltiesBlock& pe = penalties;
  const std::int32_t p = numbers.mfit;
  const double nu = pe.ptune;
  const double f = pe.kulleib ? 1.0 : (nu + p + 1.0) / nu;
  pe.ffwish = f;
  penalty = 0.0;
  for (auto* a : {&pe.pensig, &pe.pensiginv, &pe.penprod, &pe.penss})
    if (a->allocated()) a->fill(0.0);
  if (!pe.pentarget.allocated() || pe.pentarget.rows() < p || pe.pentarget.cols() < p)
    internal_fault("iwish_penalise: no target matrix of order " + std::to_string(p));
  const bool correl = base::same_text(pe.penchoice, "CORREL");

  // Position before the parameters of the first matrix taken: after all
  // residual parameters of a random-regression model, whose residual is
  // never penalised (under MECOVS0 each class's variances alone).
  std::int32_t first = 0, ipos = 0;
  if (options.randreg) {
    for (std::int32_t s = 1; s <= model.rr_resteps; ++s)
      for (std::int32_t i = 1; i <= model.krfit(0); ++i)
        for (std::int32_t j = i; j <= model.kkfit(0); ++j) {
          if ((model.diagonal(0) || combinations.rrmecovs0) && j != i) continue;
          ++ipos;
        }
    first = 1;
  }
  estimates.mestep = 1;

  base::Mat<double> vv(p, p, "iwish vv"), m(p, p, "iwish sigma"), h(p, p, "iwish product");
  base::Vec<double> half(std::max<std::int64_t>(static_cast<std::int64_t>(p) * (p + 1) / 2, 1), "iwish half");
  base::Vec<double> eig(std::max(p, 1), "iwish eig");
  for (std::int32_t k = first; k <= numbers.krand; ++k) {
    bool bad = false;
    parvec2covs(x, k, ipos, p, vv, bad);  // for every matrix, to keep the position right
    if (pe.iirndpen(k) == 0) continue;
    for (auto* a : {&pe.pensig, &pe.pensiginv, &pe.penprod, &pe.penss}) penalise::require(*a, k);
    if (k >= 1) {
      varpar2var(estimates.para_form(k), p, vv, m);
    } else {
      m = vv;
      chol2resvar(p, m);
    }
    store(pe.pensig, m, p, k);
    if (correl) {
      penalise::require(pe.pencorr, k);
      for (std::int32_t i = 1; i <= p; ++i) pe.penss(i, i, k) = 1.0 / std::sqrt(m(i, i));
      cov2cor(m, numbers.zero, p, p);
      store(pe.pencorr, m, p, k);
    }
    // Generalised inverse and log determinant of the leading block of the
    // matrix's own order.
    const std::int32_t q = model.kkfit(k);
    full2half(m, half, p, q);
    double logdet = 0.0;
    std::int32_t rank = 0;
    // The matrix is in standard units: the built-in eigenvalue zero holds
    // for covariances and correlations alike.
    ginverse(half, eig, logdet, numbers.eigzer, rank, q, false);
    // The penalty is that of the matrix in the units of the traits, D S D
    // with D the units of its rows (the target entered standard units the
    // same way, so tr(S^-1 T) is the same in both): log|D S D| = log|S| +
    // 2 log|D|, a constant that moves no estimate. (A matrix of reduced
    // rank keeps the log determinant of its nonzero eigenvalues, which the
    // units do not shift by a constant.)
    if (!correl && rank == q)
      for (std::int32_t r = 1; r <= q; ++r) logdet += 2.0 * std::log(row_unit(k, r));
    half2full(half, m, p, q);  // m := G, zero outside the leading block
    for (std::int32_t j = 1; j <= p; ++j)
      for (std::int32_t i = 1; i <= p; ++i) {
        double s = 0.0;
        for (std::int32_t l = 1; l <= p; ++l) s += m(i, l) * pe.pentarget(l, j);
        h(i, j) = s;
      }
    penalty += trace(h, p, p) + f * logdet;
    store(pe.pensiginv, m, p, k);
    store(pe.penprod, h, p, k);
  }
}

void require_betaords_range() {
  const PenaltiesBlock& pe = penalties;
  if (!base::same_text(pe.penchoice, "CANEIG") || !base::same_text(pe.pen_form, "BETAORDS") || pe.lrange_set)
    return;
  std::string form = pe.pen_form;
  form.resize(8, ' ');
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, " Penalty form \"" + form + "\" but range not set!");
  errl.set(2, " ... give the range of the canonical eigenvalues on a line \"PENALTY EIGRANGE <lower> <upper>\"");
  errl.set(3, "     of the SPECIAL block, or begin a list of tuning factors with 0, whose unpenalised");
  errl.set(4, "     estimates then give the range");
  write_errlines(1, 4, true);
  throw ProgrammedStop("require_betaords_range");  // not reached
}

void can1_penalise(double& penalty, base::Vec<double>& x) {
  PenaltiesBlock& pe = penalties;
  const std::int32_t m = numbers.mfit;
  const double s = numbers.caneig_margin, s_low = caneig_lower_margin();
  base::Vec<double> eig(std::max(m, 1), "can1 eig"), eig0(std::max(m, 1), "can1 eig0");
  base::Vec<double> www(std::max<std::int64_t>(static_cast<std::int64_t>(m) * (m + 1) / 2, 1), "can1 www");
  base::Mat<double> vv(m, m, "can1 vv"), ghat(m, m, "can1 ghat"), ehat(m, m, "can1 ehat");
  base::Mat<double> hh1(m, m, "can1 hh1"), hh2(m, m, "can1 hh2"), lmat(m, m, "can1 lmat");

  if (base::same_text(estimates.para_form(1), "CanonDec")) {
    bool failed = false;
    parvec2canon(pe.can_form, x, eig, hh1, hh2, lmat, failed);
  } else {
    std::int32_t k = estimates.npreres;
    bool bad = false;
    // The parameters are laid out as at the first residual step; writing
    // the best point leaves the step counter past the last step.
    estimates.mestep = 1;
    if (!options.randreg) {
      parvec2covs(x, 0, k, m, vv, bad);
      ehat = vv;
      chol2resvar(m, ehat);
    }
    parvec2covs(x, 1, k, m, vv, bad);
    varpar2var(estimates.para_form(1), m, vv, ghat);
    if (options.randreg) {
      parvec2covs(x, 2, k, m, vv, bad);
      varpar2var(estimates.para_form(2), m, vv, ehat);
    }
    // P = G + E and the transformation lmat with lmat' P lmat = I.
    for (std::int32_t j = 1; j <= m; ++j)
      for (std::int32_t i = 1; i <= m; ++i) hh1(i, j) = ghat(i, j) + ehat(i, j);
    double trace_sum = 0.0;
    std::int32_t count = 0;
    full2half(hh1, www, m, m);
    eigem(www, eig, numbers.zero, numbers.eigzer, trace_sum, m, vv, m, count);
    // A singular G + E (in a random regression, two matrices with a
    // direction at zero in common) has no canonical eigenvalues: the point
    // is refused (the evaluation takes a penalty that is not finite so).
    for (std::int32_t j = 1; j <= m; ++j)
      if (!(eig(j) > 0.0)) {
        penalty = std::numeric_limits<double>::infinity();
        return;
      }
    for (std::int32_t j = 1; j <= m; ++j) {
      const double r = 1.0 / std::sqrt(eig(j));
      for (std::int32_t i = 1; i <= m; ++i) lmat(i, j) = vv(i, j) * r;
    }
    // The canonical eigenvalues: those of lmat' G lmat.
    for (std::int32_t j = 1; j <= m; ++j)
      for (std::int32_t i = 1; i <= m; ++i) {
        double t = 0.0;
        for (std::int32_t l = 1; l <= m; ++l) t += lmat(l, i) * ghat(l, j);
        hh1(i, j) = t;
      }
    for (std::int32_t j = 1; j <= m; ++j)
      for (std::int32_t i = 1; i <= m; ++i) {
        double t = 0.0;
        for (std::int32_t l = 1; l <= m; ++l) t += hh1(i, l) * lmat(l, j);
        hh2(i, j) = t;
      }
    full2half(hh2, www, m, m);
    eigem(www, eig, numbers.zero, numbers.eigzer, trace_sum, m, vv, m, count);
    // The canonical vectors lmat vv, for the slopes of the eigenvalues by
    // the factors' elements (penalties/caneig_factors.h).
    if (pe.canvec.rows() != m || pe.canvec.cols() != m) pe.canvec.allocate(m, m);
    for (std::int32_t j = 1; j <= m; ++j)
      for (std::int32_t i = 1; i <= m; ++i) {
        double t = 0.0;
        for (std::int32_t l = 1; l <= m; ++l) t += lmat(i, l) * vv(l, j);
        pe.canvec(i, j) = t;
      }
  }

  // The eigenvalues of the point as computed, then bounded into [s_low, 1 -
  // s] (the canonical decomposition holds them there; s_low below s for a
  // penalty with a barrier at 0, covariances/covparams.h). The spread of the
  // eigenvalues on their own scale of matrices held by their factors takes
  // them as they are: it is smooth on [0, 1], and a matrix at lower rank
  // has an eigenvalue of 0, out of which the penalty draws it as out of any
  // other (bounded at s, the penalty would be flat below s, and a point of
  // lower rank where log L falls out of the row at zero a maximum of its
  // own).
  for (std::int32_t j = 1; j <= m && j <= pe.caneig.ubound(); ++j) pe.caneig(j) = eig(j);
  const base::Vec<std::int32_t> rank = caneig_ranks(eig, m);
  const bool as_they_are = base::same_text(pe.pen_form, "ORIGINAL") &&
                           !base::same_text(estimates.para_form(1), "CanonDec") && given_point_in_factor_form();
  for (std::int32_t i = 1; i <= m && !as_they_are; ++i)
    if (eig(i) < s_low) eig(i) = s_low;
  for (std::int32_t i = 1; i <= m && !as_they_are; ++i)
    if (eig(i) > 1.0 - s) eig(i) = 1.0 - s;

  if (base::same_text(pe.pen_form, "BETAORDS")) {
    // The weights of the i-th smallest of m uniform values go to the
    // eigenvalues ranked largest first at this point, whatever their slots:
    // the largest is drawn down, the smallest up, towards each other.
    const double lo = pe.lambda_low, width = pe.lambda_upp - pe.lambda_low;
    penalty = 0.0;
    for (std::int32_t i = 1; i <= m; ++i) {
      double u = (eig(i) - lo) / width;
      if (u < s_low) u = s_low;
      if (u > 1.0 - s) u = 1.0 - s;
      const std::int32_t r = rank(i);
      penalty -= (r - 1) * std::log(u) + (m - r) * std::log(1.0 - u);
    }
    return;
  }
  // "ORIGINAL" or "LOGARITH": the spread about the mean.
  const bool logs = base::same_text(pe.pen_form, "LOGARITH");
  auto spread = [&](auto value) {
    double mean = 0.0;
    for (std::int32_t i = 1; i <= m; ++i) mean += value(i);
    mean /= m;
    double sum = 0.0;
    for (std::int32_t i = 1; i <= m; ++i) sum += (value(i) - mean) * (value(i) - mean);
    return sum;
  };
  for (std::int32_t i = 1; i <= m; ++i) eig0(i) = eig(i);
  double sum = logs ? spread([&](std::int32_t i) { return std::log(eig0(i)); })
                    : spread([&](std::int32_t i) { return eig(i); });
  if (logs && pe.bothlogs) sum += spread([&](std::int32_t i) { return std::log(1.0 - eig0(i)); });
  // The evaluation weights it by the tuning factor and scale, as the
  // derivatives of the penalty are.
  penalty = sum;
}

}  // namespace tarsil
