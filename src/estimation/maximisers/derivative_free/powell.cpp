// Powell's method of conjugate directions without derivatives, over a
// scaled copy of the parameters, with its parabolic line search: the one
// search of the estimation (on -2 log L, below) and of the pooling of
// partial estimates.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/eztimates.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/maximisers/derivative_free/powell.h"
#include "estimation/maximisers/derivative_free/triord.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/penalties.h"

namespace tarsil {

namespace powell_internal {

constexpr double big = 1e36;
// A vertex this close (relative) to the best point of the triplet ends the
// line search.
constexpr double reltol = 0.03;
// Shorter steps tried after an invalid trial of the fitting phase.
constexpr std::int32_t max_fit_retries = 20;

// The scale of each parameter: its starting value, or, for one that starts
// at 0, the mean magnitude of the non-zero starting values of its own
// covariance matrix (1 when there is none), so that it can move.
base::Vec<double> start_scales(const base::Vec<double>& x, std::int32_t n) {
  base::Vec<double> s(std::max(n, 1), "scalevec");
  for (std::int32_t i = 1; i <= n; ++i) s(i) = x(i);
  // Blocks of parameters: the residual ones first, then each matrix.
  std::vector<std::int32_t> first{1};
  const EstimatesBlock& e = estimates;
  if (e.nnparm.allocated()) {
    std::int32_t p = 1 + std::max(e.nnparm(e.nnparm.lbound()), 0);
    if (e.nnparm(e.nnparm.lbound()) <= 0) p = 1 + e.nrparm;
    for (std::int64_t k = e.nnparm.lbound() + 1; k <= e.nnparm.ubound() && p <= n; ++k) {
      first.push_back(p);
      p += std::max(e.nnparm(k), 0);
    }
  }
  first.push_back(n + 1);
  for (std::size_t b = 0; b + 1 < first.size(); ++b) {
    const std::int32_t lo = std::min(first[b], n + 1), hi = std::min(first[b + 1] - 1, n);
    double sum = 0.0;
    std::int32_t count = 0;
    for (std::int32_t i = lo; i <= hi; ++i)
      if (x(i) != 0.0) {
        sum += std::fabs(x(i));
        ++count;
      }
    const double fill = count > 0 ? sum / count : 1.0;
    for (std::int32_t i = lo; i <= hi; ++i)
      if (x(i) == 0.0) s(i) = fill;
  }
  return s;
}

struct Search {
  Search(const PowellSettings& s, const PowellHooks& h, const base::Vec<bool>& f) : set(s), hooks(h), freemask(f) {}
  const PowellSettings& set;
  const PowellHooks& hooks;
  const base::Vec<bool>& freemask;
  std::int32_t nparm = 0;
  base::Vec<double> scalevec{"scalevec"}, parvec{"parvec"}, xvec0{"xvec0"}, xtry{"xtry"}, dirvec{"dirvec"},
      stpvec{"stpvec"}, evec{"evec"};
  base::Mat<double> direct{"direct"};
  base::Vec<double> zvec{"zvec"}, fvec{"fvec"};
  base::Vec<double>* xvec = nullptr;
  // Starting offsets: a parameter that started at 0 with offsets has
  // scaled value (x - 1) about its offset 0, so parvec = scale (x - 1).
  base::Vec<bool> zero_start{"zero_start"};
  double fstart = 0, dcurv = 0, zscale = 0, zmin = 0, zcap = 0;
  std::int32_t evaluations = 0;
  bool free(std::int32_t i) const { return freemask(i); }

  void x2par(const base::Vec<double>& x) {
    for (std::int32_t i = 1; i <= nparm; ++i) parvec(i) = (zero_start(i) ? x(i) - 1.0 : x(i)) * scalevec(i);
    if (hooks.project) hooks.project(parvec);
  }
  double evaluate(const base::Vec<double>& x) {
    x2par(x);
    ++evaluations;
    return hooks.objective(parvec);
  }
  static bool invalid(double f) { return powell_invalid(f); }
  void dflmin(bool known);
};

// The line search along dirvec from the point *xvec with value fstart:
// steps out until the function rises on one side and falls on the other
// (or, when known, from the triplet zvec/fvec), then parabolas through the
// best three points until the vertex settles; moves to the best point.
void Search::dflmin(bool known) {
  const double zero = numbers.zero;
  base::Vec<double>& x = *xvec;
  zscale = std::fabs(zscale);
  double zstep = std::min(zcap, 0.1 * zscale);
  zstep = std::max(zstep, 20.0 * zmin);
  std::int32_t ntrial = 0;
  const double zlimit = 10.0 * zstep;
  std::int32_t ii = 0;
  double znew = 0.0, fnew = 0.0;
  auto eval_at = [&](double z, bool all) {
    for (std::int32_t i = 1; i <= nparm; ++i)
      if (all || free(i)) xtry(i) = x(i) + z * dirvec(i);
    return evaluate(xtry);
  };
  for (std::int32_t i = 1; i <= nparm; ++i) xtry(i) = x(i);
  bool go_fit = known;
  bool trial = false;
  if (!known) {
    znew = zstep;
    std::int32_t ntry = 0;
    // A direction can be flat on one side only: one that takes a variance
    // held at the limit for small pivots further down leaves the function
    // as it is, while the other way raises it. With flat_tries_back the
    // steps go out backwards once the forward ones reach the longest.
    bool backwards = false;
    for (;;) {
      fnew = eval_at(znew, true);
      if (invalid(fnew)) {
        if (ntry < set.bracket_retries) {
          znew *= 0.95;
          ++ntry;
          continue;
        }
        if (set.bracket_step_back) znew *= 0.95;
      }
      const double diff = fnew - fstart;
      if (diff > zero && backwards) return;  // flat forwards, rising backwards: the point stays
      if (diff > zero) {
        zvec(2) = 0.0;
        fvec(2) = fstart;
        zvec(3) = znew;
        fvec(3) = fnew;
        znew = -zstep;
        zvec(1) = -1e12;
        fvec(1) = big;
        trial = true;
        break;
      }
      if (diff < set.descent_below && backwards) {
        // Descending backwards: the triplet mirrors the forward one.
        zvec(1) = -1e12;
        fvec(1) = big;
        zvec(2) = znew;
        fvec(2) = fnew;
        zvec(3) = 0.0;
        fvec(3) = fstart;
        znew -= zstep;
        trial = true;
        break;
      }
      if (diff < set.descent_below) {
        zvec(1) = 0.0;
        fvec(1) = fstart;
        zvec(2) = znew;
        fvec(2) = fnew;
        znew += zstep;
        zvec(3) = 1e12;
        fvec(3) = big;
        trial = true;
        break;
      }
      if (std::fabs(znew) > zlimit && set.flat_tries_back && !backwards) {
        backwards = true;
        znew = -zstep;
        ntry = 0;
        continue;
      }
      if (std::fabs(znew) > zlimit) {
        if (set.talk)
          std::cout << " Powell's search: even the longest step tried along this direction leaves log L as it is;\n"
                       " ... the search stays at its point and takes the next direction\n";
        return;  // flat: the point stays where it is
      }
      znew *= 2.0;
    }
  }
  while (trial || go_fit) {
    if (trial) {
      trial = false;
      ++ntrial;
      fnew = eval_at(znew, false);
      // An invalid trial is retried nearer the current point, a bounded
      // number of times; then the search ends at the lowest valid point.
      std::int32_t retries = 0;
      while (invalid(fnew) && retries < set.fit_retries) {
        znew *= 0.95;
        ++ntrial;
        ++retries;
        fnew = eval_at(znew, false);
      }
      if (invalid(fnew)) {
        if (set.talk)
          std::cout << " Powell's search: no valid point along this direction after " << set.fit_retries
                    << " shorter steps (a covariance matrix\n ... or the equations not positive definite there):"
                       " the search goes on from its best point so far\n"
                    << std::flush;
        break;
      }
      bool lfail = false;
      triord(fvec, zvec, fnew, znew, big, lfail);
      // The triplet could take no further point (triord has said so): a
      // caller that asks stays where it was along this direction, the
      // others go to the best valid point of the triplet.
      if (lfail && set.stay_when_triplet_full) return;
      if (lfail) break;
      if (fnew == big) break;
    }
    go_fit = false;
    // The parabola through the triplet.
    const double z23 = zvec(2) - zvec(3), z31 = zvec(3) - zvec(1), z12 = zvec(1) - zvec(2);
    const double zz23 = zvec(2) * zvec(2) - zvec(3) * zvec(3), zz31 = zvec(3) * zvec(3) - zvec(1) * zvec(1),
                 zz12 = zvec(1) * zvec(1) - zvec(2) * zvec(2);
    const double det2 = z23 * fvec(1) + z31 * fvec(2) + z12 * fvec(3);
    const bool details = set.talk && options.details;
    if (details) std::cout << base::list_line(zvec(1), zvec(2), zvec(3), fvec(1), fvec(2), fvec(3));
    // Three values on a line: no parabola; the search ends at the best.
    if (std::fabs(det2) < zero) {
      if (details) std::cout << base::list_line("dflmin: no parabola through the triplet", det2);
      break;
    }
    const double det = z12 * z23 * z31;
    dcurv = -2.0 * det2 / det;
    if (std::fabs(det) < zero && dcurv < zero) dcurv = zero;
    bool next = false;
    if (dcurv < zero) {
      ii = fvec(3) > fvec(1) ? 1 : 3;
      next = true;
    } else {
      znew = 0.5 * (zz23 * fvec(1) + zz31 * fvec(2) + zz12 * fvec(3)) / det2;
      if (!std::isfinite(znew)) break;
      const double d1 = std::fabs(zvec(1) - znew), d3 = std::fabs(zvec(3) - znew);
      // The vertex is the next trial when it lies beyond an end by no more
      // than the step limit, or (for a caller that asks) anywhere within
      // the triplet, however wide: the triplet of the extrapolated
      // direction spans -1 to 1, which can exceed twice the limit. Farther
      // out the step goes the limit beyond the nearer end; a vertex far
      // within a wide triplet ends the others' search.
      const bool within = zvec(1) <= znew && znew <= zvec(3);
      if ((within && set.vertex_inside_wide_triplet) || std::min(d1, d3) <= zlimit) {
        ii = 0;
        if (d1 < zmin || d3 < zmin || std::fabs(zvec(2) - znew) < zmin) break;
        const std::int32_t im = ipsmin(fvec, big, 3);
        if (im >= 1 && std::fabs(znew - zvec(im)) > reltol * std::fabs(znew))
          next = true;
        else
          break;
      } else if (!within) {
        ii = znew < zvec(1) ? 1 : 3;
        next = true;
      }
    }
    if (!next) break;
    if (ii != 0) znew = zvec(ii) + std::copysign(zlimit, zvec(ii) - zvec(2) == 0.0 ? 1.0 : zvec(ii) - zvec(2));
    if (ntrial >= 12) break;
    trial = true;
  }
  const std::int32_t im = ipsmin(fvec, big, 3);
  if (im >= 1) {
    fstart = fvec(im);
    for (std::int32_t i = 1; i <= nparm; ++i)
      if (free(i)) x(i) += zvec(im) * dirvec(i);
  }
}

// The estimation's manner of line search (see powell below).
PowellSettings estimation_settings() {
  PowellSettings s;
  s.escale = maximise.powell_scale;
  s.xconv = maximise.powell_conv;
  s.flevel = maximise.powell_fdiff;
  s.bracket_retries = 4;
  s.bracket_step_back = true;
  s.fit_retries = max_fit_retries;
  s.descent_below = -numbers.zero;
  s.cap_each_direction = false;
  s.vertex_inside_wide_triplet = true;
  s.stay_when_triplet_full = options.penalize;
  s.offset_zero_starts = true;
  s.flat_tries_back = true;
  s.talk = true;
  return s;
}

LineSearchEnd line_search_1d(double fstart, double zscale, double zcap, double zmin, bool known,
                             base::Vec<double>& zvec, base::Vec<double>& fvec) {
  const PowellSettings set = estimation_settings();
  PowellHooks hooks;
  hooks.objective = [](base::Vec<double>& p) { return evaluation_hook(p); };
  Search s(set, hooks, estimates.notfixed);
  s.nparm = 1;
  base::Vec<double> x(1, "x");
  x(1) = 0.0;
  s.xvec = &x;
  s.scalevec.assign(1, 1, 1.0);
  s.parvec.assign(1, 1, 0.0);
  s.xtry.assign(1, 1, 0.0);
  s.dirvec.assign(1, 1, 1.0);
  s.zero_start.assign(1, 1, false);
  s.zvec = zvec;
  s.fvec = fvec;
  s.fstart = fstart;
  s.zscale = zscale;
  s.zcap = zcap;
  s.zmin = zmin;
  s.dflmin(known);
  zvec = s.zvec;
  fvec = s.fvec;
  return {x(1), s.fstart, s.dcurv, s.evaluations};
}

}  // namespace powell_internal

bool powell_invalid(double f) {
  return std::fabs(f - powell_internal::big) < 20.0 * numbers.zero || !(f < powell_internal::big);
}

PowellResult powell_search(base::Vec<double>& xvec, std::int32_t nparm, const base::Vec<double>& scales,
                           const base::Vec<bool>& free, bool known, double fstart, const PowellSettings& set,
                           const PowellHooks& hooks) {
  using namespace powell_internal;
  Search s(set, hooks, free);
  s.nparm = nparm;
  s.xvec = &xvec;
  const std::int32_t n1 = std::max(nparm, 1);
  try {
    s.scalevec.assign(1, n1, 1.0);
    s.parvec.assign(1, n1, 0.0);
    s.xvec0.assign(1, n1, 0.0);
    s.xtry.assign(1, n1, 0.0);
    s.dirvec.assign(1, n1, 0.0);
    s.stpvec.assign(1, n1, 0.0);
    s.evec.assign(1, n1, 0.0);
    s.direct.assign(n1, n1, 0.0);
    s.zvec.assign(1, 3, 0.0);
    s.fvec.assign(1, 3, 0.0);
    s.zero_start.assign(1, n1, false);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc powell");
  }
  const double escale = set.escale, esca10 = 0.1 * escale, ascale = 0.05 / escale;
  const std::int32_t mround = set.max_rounds >= 1 ? set.max_rounds : nparm + 10;
  // The scaled parameters: 1 at the start (0 for one that starts at 0,
  // unless offset), each unit its own scale.
  for (std::int32_t i = 1; i <= nparm; ++i) {
    s.scalevec(i) = scales(i);
    s.zero_start(i) = set.offset_zero_starts && xvec(i) == 0.0;
    xvec(i) = s.zero_start(i) ? 1.0 : xvec(i) / s.scalevec(i);
    if (!std::isfinite(xvec(i))) xvec(i) = 1.0;
  }
  auto finish = [&]() {
    s.x2par(xvec);
    for (std::int32_t i = 1; i <= nparm; ++i) xvec(i) = s.parvec(i);
  };
  PowellResult result;
  s.evec.fill(esca10);
  s.stpvec.fill(escale);
  for (std::int32_t i = 1; i <= nparm; ++i)
    if (s.free(i)) s.direct(i, i) = std::fabs(s.evec(i));
  s.zcap = esca10;
  s.fstart = known ? fstart : s.evaluate(xvec);
  if (s.invalid(s.fstart)) {
    result.invalid_start = true;
    finish();
    return result;
  }
  std::int32_t nround = 0;
  PowellStop stop = PowellStop::none;
  for (;;) {
    ++nround;
    if (hooks.round_start) hooks.round_start();
    for (std::int32_t i = 1; i <= nparm; ++i) s.xvec0(i) = xvec(i);
    const double fval0 = s.fstart;
    double delmax = 0.0;
    std::int32_t iinew = 0;
    for (std::int32_t idir = 1; idir <= nparm; ++idir) {
      if (!s.free(idir)) continue;
      const double fpre = s.fstart;
      for (std::int32_t i = 1; i <= nparm; ++i) s.dirvec(i) = s.direct(i, idir);
      s.zscale = s.stpvec(idir);
      s.zmin = ascale * s.zscale;
      if (set.cap_each_direction) s.zcap = esca10;
      s.dcurv = 0.0;
      s.dflmin(false);
      const double delta = fpre - s.fstart;
      if (delta > delmax) {
        delmax = delta;
        iinew = idir;
      }
      if (s.dcurv > numbers.zero) {
        const double dd = std::sqrt(0.5 * s.dcurv);
        for (std::int32_t i = 1; i <= nparm; ++i) s.direct(i, idir) /= dd;
        s.stpvec(idir) *= dd;
      }
      if (hooks.direction_done) hooks.direction_done(nround, idir, s.fstart);
    }
    // The extrapolated point; its direction replaces the one of the
    // largest fall when the function is low enough there.
    for (std::int32_t i = 1; i <= nparm; ++i) s.xtry(i) = 2.0 * xvec(i) - s.xvec0(i);
    const double fval2 = s.evaluate(s.xtry);
    const double ff1 = (fval0 - 2.0 * s.fstart + fval2) * (fval0 - s.fstart - delmax) * (fval0 - s.fstart - delmax);
    const double ff2 = 0.5 * delmax * (fval0 - fval2) * (fval0 - fval2);
    if (fval2 < fval0 && ff1 < ff2 && iinew != 0) {
      for (std::int32_t i = 1; i <= nparm; ++i) s.dirvec(i) = s.free(i) ? xvec(i) - s.xvec0(i) : 0.0;
      std::int32_t kk = iinew;
      for (std::int32_t ii = iinew; ii <= nparm; ++ii) {
        if (!s.free(ii)) continue;
        std::int32_t jj = ii + 1;
        while (jj <= nparm && !s.free(jj)) ++jj;
        if (jj > nparm) {
          kk = ii;
          break;
        }
        for (std::int32_t i = 1; i <= nparm; ++i) s.direct(i, ii) = s.direct(i, jj);
        s.stpvec(ii) = s.stpvec(jj);
      }
      double xx = 0.0;
      for (std::int32_t i = 1; i <= nparm; ++i)
        if (s.free(i)) xx = std::max(xx, std::fabs(s.dirvec(i) / s.evec(i)));
      s.stpvec(kk) = xx > 0.0 ? escale / xx : escale;
      s.zvec(1) = -1.0;
      s.zvec(2) = 0.0;
      s.zvec(3) = 1.0;
      s.fvec(1) = fval0;
      s.fvec(2) = s.fstart;
      s.fvec(3) = fval2;
      s.zscale = s.stpvec(kk);
      s.zmin = ascale * s.zscale;
      s.zcap = 1.0;
      s.dflmin(true);
      if (s.dcurv > numbers.zero) {
        const double dd = std::sqrt(0.5 * s.dcurv);
        for (std::int32_t i = 1; i <= nparm; ++i) s.direct(i, kk) = s.dirvec(i) / dd;
        s.stpvec(kk) *= dd;
      } else {
        for (std::int32_t i = 1; i <= nparm; ++i) s.direct(i, kk) = s.dirvec(i);
      }
    }
    double xdel = 0.0;
    for (std::int32_t i = 1; i <= nparm; ++i) {
      if (!s.free(i)) continue;
      const double r = std::fabs((xvec(i) - s.xvec0(i)) / s.xvec0(i));
      if (!std::isnan(r)) xdel = std::max(xdel, 100.0 * r);
    }
    if (std::fabs(fval0 - s.fstart) < set.flevel)
      stop = PowellStop::function;
    else if (xdel < set.xconv)
      stop = PowellStop::parameters;
    else
      stop = PowellStop::none;
    if (hooks.round_done) hooks.round_done(nround, s.fstart, fval0, xdel, stop);
    if (stop != PowellStop::none || nround >= mround) break;
  }
  result.fvalue = s.fstart;
  result.rounds = nround;
  result.converged = stop != PowellStop::none;
  finish();
  return result;
}

std::int32_t powell(double& fvalue, base::Vec<double>& xvec, std::int32_t nparm, std::int32_t its, bool& converged) {
  using namespace powell_internal;
  // A search without derivatives inverts no equations: the dense road has
  // no prediction error variances of its solutions then (FORCE-SE forms
  // them at the final point).
  solutions.solserrors = false;
  open_trzlog(99);
  log_unit() << base::list_line("Starting DF search using POWELL -- log L =", estimates.xbest);
  close_trzlog();
  PowellSettings set = estimation_settings();
  set.max_rounds = its;
  const std::int32_t mround = its >= 1 ? its : nparm + 10;
  const base::Vec<double> scales = start_scales(xvec, nparm);
  PowellHooks hooks;
  hooks.objective = [nparm](base::Vec<double>& p) {
    if (evaluation_hook) return evaluation_hook(p);
    double f = 0.0, xlike = 0.0;
    loglike(p, nparm, f, xlike, 0);
    return f;
  };
  // The canonical decomposition's eigenvalues are held within their
  // bounds; matrices held by their factors (a penalty the factor form
  // takes by the factors' elements) have no such parameters: the bounds
  // would clip the residual factor's first elements.
  if (options.penalize && penalties.penchoice.substr(0, 6) == "CANEIG" &&
      (penalties.can_form + "        ").substr(0, 8) != "NO-CANON" && estimates.para_form.allocated() &&
      estimates.para_form.ubound() >= 1 && base::same_text(estimates.para_form(1), "CanonDec"))
    hooks.project = [](base::Vec<double>& p) { constrain_caneig(numbers.caneig_margin, p); };
  hooks.round_start = [] { likelihoods.lcall = 0; };
  hooks.direction_done = [](std::int32_t nround, std::int32_t idir, double f) {
    const std::string line =
        base::format_of("(1x,a,i5,a,i4,a,g20.11)")("IT=", nround, " DIR=", idir, " max.L", -0.5 * f);
    std::cout << line << std::flush;
    ListingFile dirs("directions");
    dirs << line;
  };
  hooks.round_done = [&set](std::int32_t nround, double f, double fval0, double xdel, PowellStop stop) {
    const std::string round = base::format_of("(a,i4,3x,a,f20.5,3x,a,f15.7,a,f10.3)")(
        " IT=", nround, "F=", -0.5 * f, "D=", -0.5 * (f - fval0), "  CH=", xdel);
    std::cout << round << std::flush;
    ListingFile it("Iterates");
    it << round;
    if (stop == PowellStop::function) {
      it << base::list_line("CONVERGENCE : Change in function value", set.flevel);
      std::cout << base::list_line("CONVERGENCE : CHANGE IN FUNCTION VALUE", set.flevel);
    } else if (stop == PowellStop::parameters) {
      it << base::list_line("CONVERGENCE : Change in parameters", set.xconv, xdel);
      std::cout << base::list_line("CONVERGENCE : CHANGE IN PARAMETERS", set.xconv);
    }
  };
  const bool known = estimates.xbest > -1e35;
  if (known) std::cout << base::format_of("(a,g20.10)")("Start: log l = ", estimates.xbest);
  const PowellResult r =
      powell_search(xvec, nparm, scales, estimates.notfixed, known, -2.0 * estimates.xbest, set, hooks);
  if (r.invalid_start) {
    errorlines.errl.put(1, "Powell's search cannot start: log L cannot be evaluated at its starting point");
    errorlines.errl.put(2, " ... give starting values of positive definite covariance matrices");
    write_errlines(1, 2, true);
  }
  fvalue = r.fvalue;
  converged = r.converged;
  // The round limit ended the search: the run says so at its end.
  maximise.unconverged = !converged;
  maximise.unconv_reason =
      converged ? "" : "POWELL: the round limit (" + std::to_string(mround) + ") was reached before convergence";
  return r.rounds;
}

}  // namespace tarsil
