// Maximisation of the pooling likelihood: the parameter vector (elements of
// the Cholesky factor of every pooled matrix, or the residual matrix's own
// elements) and its conversion to matrices and back, the projection of a
// point into the parameter space, and rounds of scoring, Powell and simplex
// steps until a round gains less than the convergence criterion.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "covariances/covs2parvec.h"
#include "covariances/covparams.h"
#include "estimation/maximisers/derivative_free/powell.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "modes/pooling/pool_internal.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/eigendec.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/residualvars.h"

namespace tarsil {

// Converts the parameters of matrix irand, which follow position ij in parvec, into the matrix hh
// and its factor chol. On return ij is the last position used, so callers have to go through the
// matrices in ascending order. Values outside their range are corrected in parvec itself, and
// invalid is only ever set to true here, so the caller has to clear it first.
void part_parvec2covs(base::Vec<double>& parvec, std::int32_t irand, std::int32_t& ij, std::int32_t n,
                      base::Mat<double>& hh, base::Mat<double>& chol, bool& invalid) {
  const std::int32_t kk = model.kkfit(irand), kr = model.krfit(irand);
  std::int32_t p = ij;
  hh.fill(0.0);
  chol.fill(0.0);
  const std::string& form = estimates.para_form(irand);
  // A matrix held at a lower rank is positive semi-definite by its factor:
  // its parameters held at 0 stay exactly 0, and no floor stands on it.
  const bool lowered = plpool.is_lowered(irand);
  if (form == "Cholesky" || form == "Variance") {
    // The factor is stored column by column from the diagonal down, kr columns in all: with kk = 3
    // and kr = 2 that is 3 + 2 = 5 parameters. A diagonal matrix has just the first element of
    // each column.
    for (std::int32_t i = 1; i <= kr; ++i)
      for (std::int32_t j = i; j <= kk; ++j) {
        if (model.diagonal(irand) && j > i) break;
        // Rows of the factor may be in pivot order; index gives the row of hh that row j belongs
        // to, so hh comes out in natural order.
        const std::int32_t jj = estimates.index(j + (estimates.mestep - 1) * kk, irand);
        double x = parvec(++p);
        if (lowered && !estimates.notfixed(p)) {
          chol(jj, i) = x;
        } else if (j == i && estimates.logdiagonals(irand)) {
          // A logged diagonal is kept between log(part_small) and 22, which holds exp(x) below
          // about 3.6e9. This also catches minus infinity, the log of a zero diagonal. The
          // corrected value goes back to parvec so that vector and matrix describe the same point.
          const double lo = std::log(plpool.part_small);
          if (x < lo) x = lo;
          if (x > 22.0) x = 22.0;
          parvec(p) = x;
          estimates.parlogs(p) = true;
          chol(jj, i) = std::exp(x);
        } else if (j == i) {
          // An unlogged diagonal may be negative and keeps its sign; only its size is raised, and
          // exactly 0 becomes +part_small.
          if (std::fabs(x) < plpool.part_small) {
            x = x >= 0.0 ? plpool.part_small : -plpool.part_small;
            parvec(p) = x;
          }
          chol(jj, i) = x;
        } else {
          chol(jj, i) = x;
        }
      }
    // hh = chol * chol'. Rows beyond kk were cleared above and give zeros, so the loops can run
    // over the full size n.
    for (std::int32_t b = 1; b <= n; ++b)
      for (std::int32_t a = 1; a <= n; ++a) {
        double s = 0.0;
        for (std::int32_t c = 1; c <= n; ++c) s += chol(a, c) * chol(b, c);
        hh(a, b) = s;
      }
  } else if (form == "Original") {
    // The elements are the covariances themselves, taken row by row from the upper triangle and
    // mirrored; a diagonal matrix uses up kk parameters only.
    for (std::int32_t i = 1; i <= kk; ++i)
      for (std::int32_t j = i; j <= kk; ++j) {
        if (model.diagonal(irand) && j > i) continue;
        const double x = parvec(++p);
        hh(i, j) = x;
        hh(j, i) = x;
      }
  }
  // The floor on the factor's diagonal does not bound the eigenvalues: a factor with rows (1, 0)
  // and (10, 0.1) has squared diagonals 1 and 0.01, but the smallest eigenvalue of its matrix is
  // about 0.0001. Hence the separate check here, which overwrites the shared work space in
  // eigendec.
  if (kk >= 1 && !lowered) {
    base::Vec<double> w(kk * (kk + 1) / 2, "part_parvec2covs w");
    full2half(hh, w, n, kk);
    alloc_eig(numbers.mfit);
    eigem(w, eigendec.eig, numbers.zero, numbers.eigzer, eigendec.es, numbers.mfit, eigendec.vv, kk,
          eigendec.ineg);
    // NaN compares false with any floor and needs its own test to make the point invalid.
    for (std::int32_t i = 1; i <= kk; ++i)
      if (eigendec.eig(i) < plpool.part_small || std::isnan(eigendec.eig(i))) invalid = true;
  }
  ij = p;
}

namespace part_maximise_internal {

// Factor (lower triangular, rows in natural order) of the half-stored
// matrix w of order k, r columns; pivots below plpool.part_small are raised to
// it (a pivot below -0.001 ends the factorisation).
void pool_cholesky(const base::Vec<double>& w, std::int32_t k, std::int32_t r, base::Mat<double>& l) {
  base::Vec<double> a = w;  // factorised in place
  auto elem = [&](std::int32_t i, std::int32_t j) -> double& { return a(ihmssf(i, j, k)); };
  RowOrder order(k);
  // Returning no value stops the factorisation. With part_small = 1e-4, a pivot of -0.0005 counts
  // as rounding and becomes 1e-4, while -0.01 ends it.
  auto judge = [](std::int32_t, std::int32_t, double d) -> std::optional<double> {
    if (d < plpool.part_small) {
      if (d < -0.001) return std::nullopt;
      d = plpool.part_small;
    }
    return d;
  };
  const std::int32_t taken = pivoted_cholesky(elem, order, k, r, false, judge);
  // Columns not reached stay zero, so a factorisation that stops early still gives a factor of
  // full shape.
  l.fill(0.0);
  for (std::int32_t c = 1; c <= taken; ++c)
    for (std::int32_t i = c; i <= k; ++i) l(i, c) = elem(i, c);
}

}  // namespace part_maximise_internal

// The way back from part_parvec2covs: reads every matrix from model.cov and writes its parameters
// to parvec. The order of matrices, columns and rows must match that function exactly, as neither
// stores any positions.
void part_covs2parvec(base::Vec<double>& parvec) {
  std::int32_t nstored = 0;
  estimates.mestep = 1;
  for (std::int32_t irand = 0; irand <= numbers.krand; ++irand) {
    const std::int32_t k = model.kkfit(irand), r = model.krfit(irand);
    if (k < 1) continue;
    // The skipped matrix still advances nstored by the elements it occupies, 2 * (8 - 2 + 1) / 2 =
    // 7 for k = 4 and r = 2, or all later matrices would land in the wrong places.
    if (plpool.is_lowered(irand)) {
      // Kept as the vector holds it, in its pivot order and at its rank.
      nstored += model.diagonal(irand) ? k : r * (2 * k - r + 1) / 2;
      continue;
    }
    base::Vec<double> w(k * (k + 1) / 2, "part_covs2parvec w");
    w.fill(0.0);
    // A diagonal matrix has its k variances packed at the start of model.cov, a full one its
    // half-stored elements; w is in half-stored form for both.
    if (model.diagonal(irand)) {
      for (std::int32_t i = 1; i <= k; ++i) w(ihmii(i, k)) = model.cov(i, irand);
    } else {
      for (std::int32_t i = 1; i <= k * (k + 1) / 2; ++i) w(i) = model.cov(i, irand);
    }
    const std::string& form = estimates.para_form(irand);
    if (form == "Cholesky" || form == "Variance") {
      // The factor made below has its rows in natural order. A pivot order left in index would
      // make part_parvec2covs assign these rows to the wrong traits.
      for (std::int32_t i = 1; i <= k; ++i) estimates.index(i, irand) = i;
      if (model.diagonal(irand)) {
        for (std::int32_t i = 1; i <= k; ++i) {
          // The factor of a diagonal matrix is the standard deviation: a variance of 4 is stored
          // as 2, or as log(2) = 0.693 when logged. The floor keeps a negative variance from
          // giving NaN.
          double v = w(ihmii(i, k));
          if (v < numbers.zero) v = numbers.zero;
          v = std::sqrt(v);
          if (estimates.logdiagonals(irand)) v = std::log(v);
          parvec(++nstored) = v;
        }
      } else {
        base::Mat<double> l(k, k, "factor");
        part_maximise_internal::pool_cholesky(w, k, r, l);
        for (std::int32_t i = 1; i <= r; ++i)
          for (std::int32_t j = i; j <= k; ++j) {
            double v = l(j, i);
            if (i == j && estimates.logdiagonals(irand)) {
              v = std::log(v);
              estimates.parlogs(nstored + 1) = true;
            }
            parvec(++nstored) = v;
          }
      }
    } else if (form == "Original") {
      if (model.diagonal(irand)) {
        for (std::int32_t i = 1; i <= k; ++i) parvec(++nstored) = std::max(numbers.zero, w(ihmii(i, k)));
      } else {
        for (std::int32_t i = 1; i <= k * (k + 1) / 2; ++i) parvec(++nstored) = w(i);
      }
    }
  }
  estimates.mestep = 1;
}

// Moves x into the parameter space. All matrices are built first and corrected where needed; only
// if one was changed are model.cov and x rewritten, both for all matrices. Without such a change x
// can still differ on return, through the limits part_parvec2covs puts on diagonals.
void constrain(base::Vec<double>& x) {
  const std::int32_t q = numbers.mfit;
  base::Mat<double> sig(q, q, "constrain sig"), hh(q, q, "constrain hh");
  base::Vec<double> www(q * (q + 1) / 2, "constrain www");
  alloc_eig(q);
  std::int32_t ij = 0;
  bool reset = false;
  estimates.mestep = 1;
  // Holds the matrices side by side, matrix irand in columns q * irand + 1 to q * irand + q, since
  // rewriting x needs every one of them.
  base::Mat<double> keep(q, q * (numbers.krand + 1), "constrain matrices");
  for (std::int32_t irand = 0; irand <= numbers.krand; ++irand) {
    const std::int32_t kfit = model.kkfit(irand);
    bool invalid = false;
    part_parvec2covs(x, irand, ij, q, sig, hh, invalid);
    if (kfit >= 1 && !plpool.is_lowered(irand)) {
      full2half(sig, www, q, kfit);
      eigem(www, eigendec.eig, numbers.zero, numbers.eigzer, eigendec.es, q, eigendec.vv, kfit, eigendec.ineg);
      bool low = false;
      for (std::int32_t i = 1; i <= kfit; ++i)
        if (eigendec.eig(i) < plpool.part_small) low = true;
      if (low) {
        base::Mat<double> d(q, q, "d");
        d.fill(0.0);
        // Low eigenvalues go slightly above the floor, so that rounding in the rebuilt matrix does
        // not put them back below it. With part_small = 1e-4, an eigenvalue of -0.3 becomes
        // 1.001e-4 and one of 2 stays as it is.
        for (std::int32_t i = 1; i <= kfit; ++i) d(i, i) = std::max(eigendec.eig(i), 1.001 * plpool.part_small);
        // Rebuilds the matrix from the unchanged eigenvectors and the raised eigenvalues.
        for (std::int32_t b = 1; b <= q; ++b)
          for (std::int32_t a = 1; a <= q; ++a) {
            double s = 0.0;
            for (std::int32_t c = 1; c <= kfit; ++c) s += eigendec.vv(a, c) * d(c, c) * eigendec.vv(b, c);
            sig(a, b) = (a <= kfit && b <= kfit) ? s : 0.0;
          }
        reset = true;
      }
      // Residual covariances fixed at zero are cleared after the eigenvalue step, because
      // rebuilding the matrix can fill them again. ielem counts elements in half-stored order, the
      // order fixres is read in.
      if (irand == 0 && residualvars.fixres.allocated()) {
        std::int32_t ielem = 0;
        for (std::int32_t i = 1; i <= kfit; ++i)
          for (std::int32_t j = i; j <= kfit; ++j) {
            ++ielem;
            if (ielem <= residualvars.fixres.ubound() && residualvars.fixres(ielem) && sig(j, i) != 0.0) {
              sig(j, i) = sig(i, j) = 0.0;
              reset = true;
            }
          }
      }
    }
    for (std::int32_t b = 1; b <= q; ++b)
      for (std::int32_t a = 1; a <= q; ++a) keep(a, q * irand + b) = sig(a, b);
  }
  // part_covs2parvec reads model.cov, so the corrected matrices have to be stored there before it
  // is called.
  if (reset) {
    for (std::int32_t irand = 0; irand <= numbers.krand; ++irand) {
      const std::int32_t kfit = model.kkfit(irand);
      if (model.diagonal(irand)) {
        for (std::int32_t i = 1; i <= kfit; ++i) model.cov(i, irand) = keep(i, q * irand + i);
      } else {
        std::int32_t e = 0;
        for (std::int32_t i = 1; i <= kfit; ++i)
          for (std::int32_t j = i; j <= kfit; ++j) model.cov(++e, irand) = keep(j, q * irand + i);
      }
    }
    part_covs2parvec(x);
  }
}

// Up to nscore rounds of scoring on fvalue = -2 log L, each with a step that is halved until it
// gains. parvec changes only when a step is accepted. With nscore below 1 or no free parameter,
// only logl is set, from the fvalue passed in.
void part_mscore(std::int32_t nscore, std::int32_t nparm, const FreeParameters& free, base::Vec<double>& parvec,
                 double& fvalue, double& logl) {
  const std::int32_t n2 = free.nfree;
  if (nscore >= 1 && n2 >= 1) {
    base::Vec<double> parold(nparm, "parold"), parnew(nparm, "parnew"), step(n2, "step");
    for (std::int32_t iround = 1; iround <= nscore; ++iround) {
      // A shared switch: on for the one evaluation that needs derivatives, off again for the trial
      // steps, which need the value only.
      plpool.part_derivs = true;
      part_like(nparm, parvec, fvalue, logl);
      for (std::int32_t i = 1; i <= nparm; ++i) parold(i) = parvec(i);
      // For derivatives of -2 log L these factors give the gradient of log L and the matrix that
      // is inverted for the step, so that the step is added and not subtracted.
      for (std::int32_t i = 1; i <= nparm; ++i) derivs.der1(i) *= -0.5;
      for (auto& v : derivs.der2) v *= 0.5;
      // Packs the derivatives of the free parameters together. pos counts held pairs too, as der2
      // covers all parameters: with the second of three held, elements 1, 3 and 6 of der2 become
      // elements 1, 2 and 3 of hess.
      std::int32_t pos = 0;
      for (std::int32_t i = 1; i <= nparm; ++i) {
        if (!free.held(i)) derivs.grad(free.place(i)) = derivs.der1(i);
        for (std::int32_t j = i; j <= nparm; ++j) {
          ++pos;
          if (!free.held(i) && !free.held(j)) derivs.hess(ihmssf(free.place(i), free.place(j), n2)) = derivs.der2(pos);
        }
      }
      double det = 0.0;
      std::int32_t rank = 0;
      // hess is replaced by its inverse in place, and the product with grad below gives the step.
      dqjxhf(derivs.hess, det, numbers.zero, rank, n2, false);
      for (std::int32_t i = 1; i <= n2; ++i) {
        double s = 0.0;
        for (std::int32_t j = 1; j <= n2; ++j) s += derivs.hess(ihmssf(i, j, n2)) * derivs.grad(j);
        step(i) = s;
      }
      // Steps of 1, 0.5, 0.25 and so on down to 1/256 are tried, nine at most; the next half,
      // 0.00195, is under the limit.
      double alpha = 1.0, fnew = 0.0, xl = 0.0;
      bool accepted = false;
      while (true) {
        // Each trial starts again from parold, since constrain may have altered the previous
        // parnew beyond the step itself.
        for (std::int32_t i = 1; i <= nparm; ++i)
          parnew(i) = free.held(i) ? parold(i) : parold(i) + alpha * step(free.place(i));
        constrain(parnew);
        plpool.part_derivs = false;
        part_like(nparm, parnew, fnew, xl);
        // A value of NaN fails this test as well and leads to a shorter step.
        if (fnew < fvalue) {
          accepted = true;
          break;
        }
        alpha *= 0.5;
        if (alpha < 0.002) break;
      }
      // No step length gained, and another round from the same point would only repeat the
      // failure.
      if (!accepted) break;
      for (std::int32_t i = 1; i <= nparm; ++i) parvec(i) = parnew(i);
      const bool converged = std::fabs(fnew - fvalue) < 1e-5;
      fvalue = fnew;
      if (converged) break;
    }
  }
  logl = -0.5 * fvalue;
}

namespace part_powell_internal {

// A scale for a parameter that starts at exactly 0, so that it can move:
// the mean magnitude of the other free parameters, 1 when there are none.
double zero_start_scale(const base::Vec<double>& x, std::int32_t n) {
  double s = 0.0;
  std::int32_t m = 0;
  // Values that are not finite, such as the log of a zero diagonal, are left out of the mean. Free
  // values 0, 2 and -4 give (2 + 4) / 2 = 3.
  for (std::int32_t i = 1; i <= n; ++i)
    if (estimates.notfixed(i) && x(i) != 0.0 && std::isfinite(x(i))) {
      s += std::fabs(x(i));
      ++m;
    }
  return m > 0 ? s / m : 1.0;
}

}  // namespace part_powell_internal

// Powell's search on the pooled likelihood, with the pooling's constants:
// steps of 0.2 of each parameter's start, converged when a round changes
// -2 log L by less than 1e-4 or no parameter by 0.2 percent.
void part_powell(double& fmin, base::Vec<double>& xvec, std::int32_t nparm, std::int32_t maxround) {
  PowellSettings set;
  set.escale = 0.2;
  set.xconv = 0.2;
  set.flevel = 1e-4;
  set.max_rounds = maxround;
  set.bracket_retries = 5;
  set.fit_retries = 50;
  set.descent_below = numbers.zero;
  set.cap_each_direction = true;
  set.vertex_inside_wide_triplet = false;
  set.stay_when_triplet_full = false;
  set.offset_zero_starts = false;
  set.talk = false;
  base::Vec<double> scales(std::max(nparm, 1), "scalevec");
  // A parameter at exactly 0 would keep the scale 0 and could never move.
  const double zscale = part_powell_internal::zero_start_scale(xvec, nparm);
  // A fixed parameter at 0 keeps the scale 0; only free ones get the substitute.
  for (std::int32_t i = 1; i <= nparm; ++i)
    scales(i) = xvec(i) == 0.0 && estimates.notfixed(i) ? zscale : xvec(i);
  PowellHooks hooks;
  hooks.objective = [nparm](base::Vec<double>& p) {
    double value = 0.0, xl = 0.0;
    part_like(nparm, p, value, xl);
    return value;
  };
  // The start is not evaluated here: its value comes from the best log L so far, so xvec should be
  // that best point. Before any valid point xbest is -1e36, and powell_invalid decides whether the
  // value counts as known.
  const double fstart = -2.0 * estimates.xbest;
  const PowellResult r =
      powell_search(xvec, nparm, scales, estimates.notfixed, !powell_invalid(fstart), fstart, set, hooks);
  // fmin keeps the caller's value when the search had no valid start.
  if (r.invalid_start) return;
  fmin = r.fvalue;
  if (options.details) std::cout << " " << r.rounds << " " << r.fvalue << "\n";
}

// Simplex search (Nelder and Mead) over the free parameters. Each of the kparm + 1 columns of poly
// is a full parameter vector with its value in fcvec; fixed parameters are carried along. An early
// return leaves converged false and xvec at some trial point, which get_partests then replaces by
// the best point.
void part_simplex(double& fmin, base::Vec<double>& xvec, std::int32_t n) {
  maximise.simplx_step = 0.2;
  maximise.simplx_its = 500;
  maximise.simplx_conv = 1e-7;
  plpool.part_derivs = false;
  std::int32_t kparm = 0;
  base::Vec<std::int32_t> jvec(n, "jvec");
  // The number of the vertex that moves parameter i, or 0 if it is fixed: free, fixed, free gives
  // 1, 0, 2.
  for (std::int32_t i = 1; i <= n; ++i) jvec(i) = estimates.notfixed(i) ? ++kparm : 0;
  auto f_of = [n](base::Vec<double>& v) {
    double f = 0.0, xl = 0.0;
    part_like(n, v, f, xl);
    return f;
  };
  maximise.converged = false;
  // Nothing to move: the maximiser ends with the value of the start.
  if (kparm == 0) {
    fmin = f_of(xvec);
    maximise.converged = true;
    return;
  }
  base::Vec<double> step(n, "step"), center(n, "center"), tryvec(n, "tryvec"), fcvec(kparm + 1, "fcvec");
  base::Mat<double> poly(n, kparm + 1, "poly");
  const double zscale = part_powell_internal::zero_start_scale(xvec, n);
  for (std::int32_t i = 1; i <= n; ++i) {
    // A parameter at exactly 0 gets a step of its own, so that it can move.
    const double base_value = xvec(i) != 0.0 ? xvec(i) : zscale;
    step(i) = maximise.simplx_step * base_value;
  }
  // The starting point is the last vertex; the others each differ from it by a step in one
  // parameter.
  fcvec(kparm + 1) = f_of(xvec);
  for (std::int32_t i = 1; i <= n; ++i) poly(i, kparm + 1) = xvec(i);
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t j = jvec(i);
    if (j == 0) continue;
    const double v = xvec(i);
    std::int32_t ntry = 0;
    double f = 0.0;
    // 1e36 marks an invalid point. The step is halved after each such value, and after ten of them
    // the search is given up.
    while (true) {
      xvec(i) = v + step(i);
      ++ntry;
      f = f_of(xvec);
      if (f != 1e36) break;
      step(i) /= 2.0;
      if (ntry >= 10) return;
    }
    fcvec(j) = f;
    // The whole vector is stored after the evaluation, so the vertex holds the point as f_of left
    // it.
    for (std::int32_t l = 1; l <= n; ++l) poly(l, j) = xvec(l);
    xvec(i) = v;
  }
  std::int32_t nround = 0, imin = kparm + 1;
  double fmx = 0.0;
  while (true) {
    ++nround;
    fmin = fmx = fcvec(kparm + 1);
    imin = kparm + 1;
    std::int32_t imax = kparm + 1;
    for (std::int32_t k = 1; k <= kparm; ++k) {
      if (fcvec(k) < fmin) {
        fmin = fcvec(k);
        imin = k;
      }
      if (fcvec(k) > fmx) {
        fmx = fcvec(k);
        imax = k;
      }
    }
    // Finds the second worst value, the limit up to which a reflected point is accepted as it is.
    // imax1 stays 0 when no vertex but the worst lies above the best.
    double fmax1 = fmin;
    std::int32_t imax1 = 0;
    for (std::int32_t k = 1; k <= kparm + 1; ++k)
      if (k != imax && fcvec(k) > fmax1) {
        fmax1 = fcvec(k);
        imax1 = k;
      }
    if (imax1 == 0) {
      if (options.penalize) return;
      errorlines.errl.put(1, "SIMPLEX: Invalid polytope");
      std::int32_t line = 1;
      std::string text;
      for (std::int32_t k = 1; k <= kparm + 1; ++k) {
        text += " " + base::format_of("(g20.10)")(fcvec(k)).substr(0, 20);
        if (k % 5 == 0 || k == kparm + 1) {
          if (line < 125) errorlines.errl.put(++line, text);
          text.clear();
        }
      }
      write_errlines(1, line, true);
    }
    // Centre of all vertices except the worst, hence the division by kparm and not kparm + 1.
    for (std::int32_t i = 1; i <= n; ++i) {
      double s = 0.0;
      for (std::int32_t k = 1; k <= kparm + 1; ++k)
        if (k != imax) s += poly(i, k);
      center(i) = s / kparm;
    }
    // Reflects the worst vertex through the centre. In one dimension, with centre 3 and worst 1,
    // the reflected point is 5, the expanded one 7, and the contracted ones 4 (outside) and 2
    // (inside).
    for (std::int32_t i = 1; i <= n; ++i) xvec(i) = center(i) + (center(i) - poly(i, imax));
    const double fr = f_of(xvec);
    auto replace = [&](const base::Vec<double>& v, double f) {
      for (std::int32_t i = 1; i <= n; ++i) poly(i, imax) = v(i);
      fcvec(imax) = f;
    };
    if (fmin <= fr && fr <= fmax1) {
      replace(xvec, fr);
    } else if (fr < fmin) {
      // A reflection better than every vertex is worth going twice as far; the longer step is kept
      // only if it beats the reflection itself.
      for (std::int32_t i = 1; i <= n; ++i) tryvec(i) = center(i) + 2.0 * (xvec(i) - center(i));
      const double fe = f_of(tryvec);
      if (fe < fr)
        replace(tryvec, fe);
      else
        replace(xvec, fr);
    } else {
      double fref = 0.0;
      // Contracts on the side of the better of the two points, reflected or worst, and has to
      // improve on that point. A reflected value of NaN fails all comparisons and ends in the
      // inside contraction.
      if (fr < fmx) {
        for (std::int32_t i = 1; i <= n; ++i) xvec(i) = center(i) + 0.5 * (xvec(i) - center(i));
        fref = fr;
      } else {
        for (std::int32_t i = 1; i <= n; ++i) xvec(i) = center(i) + 0.5 * (poly(i, imax) - center(i));
        fref = fmx;
      }
      const double fc = f_of(xvec);
      if (fc < fref) {
        replace(xvec, fc);
      } else {
        // Nothing along this line helped, so all vertices move halfway to the best one, which
        // stays and keeps its value.
        for (std::int32_t k = 1; k <= kparm + 1; ++k) {
          if (k == imin) continue;
          for (std::int32_t i = 1; i <= n; ++i) xvec(i) = 0.5 * (poly(i, k) + poly(i, imin));
          const double f = f_of(xvec);
          for (std::int32_t i = 1; i <= n; ++i) poly(i, k) = xvec(i);
          fcvec(k) = f;
        }
      }
    }
    // Sample variance of the kparm + 1 function values. Taking differences from fmin preserves
    // digits and does not change the result: values 10, 10 and 13 give (9 - 9 / 3) / 2 = 3.
    double fsum = 0.0, fss = 0.0;
    for (std::int32_t k = 1; k <= kparm + 1; ++k) {
      const double d = fcvec(k) - fmin;
      fsum += d;
      fss += d * d;
    }
    fss = (fss - fsum * fsum / (kparm + 1)) / kparm;
    // The best vertex is looked up again because this round may have replaced vertices after the
    // first search.
    fmin = fcvec(kparm + 1);
    imin = kparm + 1;
    for (std::int32_t k = 1; k <= kparm; ++k)
      if (fcvec(k) < fmin) {
        fmin = fcvec(k);
        imin = k;
      }
    if (nround > maximise.simplx_its || fss < maximise.simplx_conv) break;
  }
  maximise.converged = true;
  for (std::int32_t i = 1; i <= n; ++i) xvec(i) = poly(i, imin);
  if (options.details) std::cout << " simplex " << nround << " " << fmin << "\n";
}

namespace part_maximise_internal {

[[noreturn]] void no_valid_point(std::int32_t round) {
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, base::list_line("Pooled estimation with tuning factor", penalties.ptune, ": no point of round", round,
                              "gave a valid likelihood"));
  errl.put(2, "  ... every pooled matrix tried was not positive definite for some part: check the partial");
  errl.put(3, "      estimates and the starting values of the parameter file");
  write_errlines(1, 3, true);
  throw ProgrammedStop("get_partests");  // not reached
}

}  // namespace part_maximise_internal

// Runs one pooled estimation from estimates.parvec: sets the degrees of freedom, then repeats the
// maximisers until a round's gain is below part_deltal. The result is left in parbest and xbest,
// and the return value says whether it converged. free and estimates.notfixed must describe the
// same parameters, as scoring uses the first and the other two maximisers the second.
bool get_partests(std::int32_t nscore, const FreeParameters& free) {
  using part_maximise_internal::no_valid_point;
  const std::string& d = plpool.pseudoped;
  const std::int32_t lsire = plpool.lsire, ldam = plpool.ldam, lpro = plpool.lpro;
  // Degrees of freedom by design: for pathalf with lpro = 10 and lsire = 50, dfw is 9 * 50 = 450
  // and dfb is 49.
  if (d == "pathalf") {
    plpool.dfw = static_cast<double>((lpro - 1) * lsire);
    plpool.dfb = static_cast<double>(lsire) - 1.0;
    plpool.dfvec(1) = plpool.dfw;
    plpool.dfvec(2) = plpool.dfb;
  } else if (d == "fullsib") {
    // Widening the first factor makes the whole product 64-bit, so three large counts do not
    // overflow.
    plpool.dfw = static_cast<double>(static_cast<std::int64_t>(lpro - 1) * ldam * lsire);
    plpool.dfc = static_cast<double>((ldam - 1) * lsire);
    plpool.dfb = static_cast<double>(lsire) - 1.0;
    plpool.dfvec(1) = plpool.dfw;
    plpool.dfvec(2) = plpool.dfc;
    plpool.dfvec(3) = plpool.dfb;
  } else if (d == "bondari" || d == "family7" || d == "famil11" || d == "famil17" || d == "userdef" ||
             d == "nonenon") {
    // Held at 1 or more, so that a single lsire does not give zero degrees of freedom.
    plpool.dfb = lsire < 2 ? 1.0 : static_cast<double>(lsire) - 1.0;
    plpool.dfvec(1) = plpool.dfb;
  } else {
    ScreenAndLog() << " pseudoped " << d << "\n";
    stoptarsil();
  }
  const std::int32_t nparm = estimates.nparm;
  if (options.penalize) restore_full_ranks();
  double fvalue = 1e36, logl = 0.0;
  // Far below any real log L, so the first valid point replaces it; the check against -1e35 after
  // each round tells whether one was found.
  estimates.xbest = -1e36;
  // Each maximiser starts from the best point so far, moved into the parameter space, and not from
  // wherever the one before it stopped.
  auto restart = [&]() {
    constrain(estimates.parbest);
    for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  };
  // The best point starts as the starting point, so that a start that no
  // maximiser improves is still a point of this estimation.
  for (std::int32_t i = 1; i <= nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
  bool converged = false;
  std::int32_t round = 0;
  for (round = 1; round <= 100; ++round) {
    // In the first round this is -1e36, so the gain is huge and at least two rounds are run.
    const double xx = estimates.xbest;
    // Scoring takes part in the first nine rounds of an unpenalised run only; after that, and with
    // a penalty throughout, the derivative-free searches work alone.
    if (round <= 9 && !options.penalize) {
      part_mscore(nscore, nparm, free, estimates.parvec, fvalue, logl);
      restart();
    }
    part_powell(fvalue, estimates.parvec, nparm, 10);
    restart();
    part_simplex(fvalue, estimates.parvec, nparm);
    restart();
    if (options.verbose) std::cout << base::format_of("(i12,f20.3)")(round, estimates.xbest);
    // A round without one valid point has nothing that could converge.
    if (!(estimates.xbest > -1e35)) no_valid_point(round);
    if (std::fabs(xx - estimates.xbest) < plpool.part_deltal) {
      converged = true;
      break;
    }
  }
  std::cout << base::format_of("(a,f8.4,f20.3)")("log like", penalties.ptune, estimates.xbest);
  if (!converged) {
    // The round limit is not convergence: said, and the run ends unconverged.
    std::cout << " Pooled estimation with tuning factor " << penalties.ptune
              << ": no convergence within 100 rounds (change in log L still above " << plpool.part_deltal
              << ")\n";
    maximise.unconverged = true;
    maximise.unconv_reason = "pooled estimation: round limit of 100 reached";
  }
  // Ranks are lowered only at a converged, unpenalised maximum; penalised runs call
  // restore_full_ranks before they start.
  if (converged && !options.penalize) lower_pooled_ranks();
  for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  constrain(estimates.parbest);
  writebestpoint(-2, 0, nullptr);
  return converged;
}

}  // namespace tarsil
