// The Nelder-Mead simplex search on -2 log L over the free covariance
// parameters, without derivatives.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/maximisers/print_iterate.h"
#include "services/trzroutines.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"

namespace tarsil {

namespace simplex_internal {

template <class... A>
std::string free_line(const A&... a) {
  std::string s = base::list_line(a...);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The polytope's values after "SIMPLEX: Invalid polytope", five to a line
// from line 2; returns the last line used.
std::int32_t put_values(const std::vector<double>& f) {
  std::int32_t line = 1;
  for (std::size_t k = 0; k < f.size() && line < 125; k += 5) {
    std::string s;
    for (std::size_t m = k; m < std::min(f.size(), k + 5); ++m) s += free_line(f[m]);
    errorlines.errl.set(++line, s);
  }
  return line;
}

// The size from which each parameter's first step is taken: its own
// value, and for an element off the diagonal of a covariance matrix (or
// of its factor) at least the geometric mean of the two diagonal elements
// of its row and column, so that a covariance started near 0 moves on the
// scale of its variances. A parameter that starts at 0 with no such
// scale takes the mean magnitude of the other free starting values.
std::vector<double> step_sizes(const base::Vec<double>& x, std::int32_t nparm, const std::vector<std::int32_t>& jvec) {
  const auto at = [](std::int32_t i) { return static_cast<std::size_t>(i); };
  double mean_abs = 0.0;
  std::int32_t nonzero = 0;
  for (std::int32_t i = 1; i <= nparm; ++i)
    if (jvec[at(i)] > 0 && x(i) != 0.0) {
      mean_abs += std::fabs(x(i));
      ++nonzero;
    }
  mean_abs = nonzero > 0 ? mean_abs / nonzero : 1.0;
  std::vector<double> size(at(nparm) + 1, 0.0);
  for (std::int32_t i = 1; i <= nparm; ++i) size[at(i)] = x(i) != 0.0 ? x(i) : mean_abs;
  const EstimatesBlock& e = estimates;
  if (!e.iparnos.allocated() || e.iparnos.cols() < nparm || !e.para_form.allocated()) return size;
  const auto element_form = [&](std::int32_t p) {
    const std::int32_t m = e.iparnos(1, p);
    if (m < e.para_form.lbound() || m > e.para_form.ubound()) return false;
    const std::string& form = e.para_form(m);
    const bool logs = e.parlogs.allocated() && e.parlogs(p);
    return !logs && (base::same_text(form, "Variance") || base::same_text(form, "Cholesky") ||
                     base::same_text(form, "Original"));
  };
  const auto diagonal = [&](std::int32_t p, std::int32_t r) {
    for (std::int32_t q = 1; q <= nparm; ++q)
      if (e.iparnos(1, q) == e.iparnos(1, p) && e.iparnos(4, q) == e.iparnos(4, p) && e.iparnos(2, q) == r &&
          e.iparnos(3, q) == r && element_form(q))
        return std::fabs(x(q));
    return 0.0;
  };
  for (std::int32_t p = 1; p <= nparm; ++p) {
    if (jvec[at(p)] == 0 || e.iparnos(2, p) == e.iparnos(3, p) || !element_form(p)) continue;
    const double d = std::sqrt(diagonal(p, e.iparnos(2, p)) * diagonal(p, e.iparnos(3, p)));
    if (d > std::fabs(x(p))) size[at(p)] = x(p) < 0.0 ? -d : d;
  }
  return size;
}

// Up to 15 free parameters the classic moves (expansion 2, contraction
// and shrink 1/2), without a test of a stall: the searches of 11 to 15
// met their maxima so. Beyond, the moves follow
// the dimension n (expansion 1 + 2/n, contraction 3/4 - 1/(2n), shrink
// 1 - 1/n; the classic ones at n = 2), which keep a polytope of many
// vertices from running flat in a subspace, and a start stalls where its
// best vertex gained less than AI-REML's criterion on log L over the last
// 5n iterates: a new polytope about it goes on. Two traits' random
// regressions of 17 free parameters had met the criterion of --simplex
// 7 below the maximum, and crept on with small polytopes to the limit of
// 5000 iterates on several draws of the records.
Moves moves_of(std::int32_t n) {
  Moves m;
  if (n <= 15) return m;
  m.expansion = 1.0 + 2.0 / n;
  m.contraction = 0.75 - 0.5 / n;
  m.shrink = 1.0 - 1.0 / n;
  m.stall = 5 * n;
  return m;
}

}  // namespace simplex_internal

std::int32_t simplex(double& fmin, base::Vec<double>& xvec, std::int32_t nparm) {
  using namespace simplex_internal;
  constexpr double alpha = 1.0, big = 1e36;
  // A search without derivatives inverts no equations: the dense road has
  // no prediction error variances of its solutions then (FORCE-SE forms
  // them at the final point).
  solutions.solserrors = false;
  errorlines.errl.set(1, free_line("Starting DF search using SIMPLEX -- log L =", estimates.xbest));
  write_errlines(1, 1, false);
  const std::int32_t n1 = std::max(nparm, 1);
  std::vector<std::int32_t> jvec(static_cast<std::size_t>(n1) + 1, 0);
  std::int32_t kparm = 0;
  for (std::int32_t i = 1; i <= nparm; ++i) {
    const bool held = fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(i);
    if (!held) jvec[static_cast<std::size_t>(i)] = ++kparm;
  }
  const Moves moves = moves_of(kparm);
  const double beta = moves.contraction, gamma = moves.expansion;
  base::Mat<double> poly(n1, n1 + 1, "poly");
  std::vector<double> fcvec(static_cast<std::size_t>(n1) + 2, 0.0);
  base::Vec<double> tryvec(n1, "tryvec"), center(n1, "center");
  std::vector<double> step(static_cast<std::size_t>(n1) + 1, 0.0), xvec0(static_cast<std::size_t>(n1) + 1, 0.0);
  const std::vector<double> size = step_sizes(xvec, nparm, jvec);
  for (std::int32_t i = 1; i <= nparm; ++i) {
    step[static_cast<std::size_t>(i)] = maximise.simplx_step * size[static_cast<std::size_t>(i)];
    xvec0[static_cast<std::size_t>(i)] = xvec(i);
  }
  maximise.converged = false;
  auto evaluate = [&](base::Vec<double>& x) {
    if (evaluation_hook) return evaluation_hook(x);
    double f = 0.0, xl = 0.0;
    loglike(x, nparm, f, xl, 0);
    return f;
  };
  auto fc = [&](std::int32_t k) -> double& { return fcvec[static_cast<std::size_t>(k)]; };
  auto set_vertex = [&](std::int32_t k, const base::Vec<double>& x, double f) {
    for (std::int32_t i = 1; i <= nparm; ++i) poly(i, k) = x(i);
    fc(k) = f;
  };
  const double f0 = evaluate(xvec);
  set_vertex(kparm + 1, xvec, f0);
  // The variances held at the limit for small pivots at the start (known
  // once it is evaluated).
  std::vector<bool> held(static_cast<std::size_t>(n1) + 1, false);
  for (std::int32_t i = 1; i <= nparm && &xvec == &estimates.parvec; ++i)
    held[static_cast<std::size_t>(i)] = diagonal_at_pivot_limit(i);
  for (std::int32_t i = 1; i <= nparm; ++i) {
    const std::int32_t j = jvec[static_cast<std::size_t>(i)];
    if (j == 0) continue;
    const double v = xvec(i);
    double f = big;
    for (std::int32_t ntry = 1;; ++ntry) {
      xvec(i) = v + step[static_cast<std::size_t>(i)];
      f = evaluate(xvec);
      if (f != big) break;
      step[static_cast<std::size_t>(i)] *= 0.5;
      if (ntry >= 4) {
        errorlines.errl.put(1, "SIMPLEX: Could not establish initial polytope");
        write_errlines(1, 1, true);
      }
    }
    // A step of a variance held at the limit for small pivots that leaves
    // the function as it is took it further down (a logarithm below 0
    // steps down by its value): the vertex goes the other way, or the
    // polytope has no way off the limit.
    if (held[static_cast<std::size_t>(i)] && std::fabs(f - f0) <= numbers.zero) {
      xvec(i) = v - step[static_cast<std::size_t>(i)];
      const double back = evaluate(xvec);
      if (back != big && std::fabs(back - f0) > numbers.zero)
        f = back;
      else
        xvec(i) = v + step[static_cast<std::size_t>(i)];
    }
    set_vertex(j, xvec, f);
    xvec(i) = v;
  }
  const bool verbose = options.verbose;
  std::int32_t nround = 0, imin = kparm + 1;
  double fss = 0.0;
  bool limit = false, stalled = false;
  std::vector<double> best_by_round;  // -2 log L of the best vertex after each iterate
  for (;;) {
    ++nround;
    likelihoods.lcall = 0;
    imin = kparm + 1;
    std::int32_t imax = kparm + 1;
    fmin = fc(kparm + 1);
    double fmax = fmin;
    for (std::int32_t k = 1; k <= kparm; ++k) {
      if (fc(k) < fmin) {
        fmin = fc(k);
        imin = k;
      } else if (fc(k) > fmax) {
        fmax = fc(k);
        imax = k;
      }
    }
    const double xprev = -0.5 * fmin;
    double fmax1 = fmin;
    std::int32_t imax1 = 0;
    for (std::int32_t k = 1; k <= kparm + 1; ++k) {
      if (k == imax) continue;
      if (fc(k) > fmax1) {
        fmax1 = fc(k);
        imax1 = k;
      }
    }
    if (imax1 == 0) {
      errorlines.errl.put(1, "SIMPLEX: Invalid polytope");
      std::vector<double> f(fcvec.begin() + 1, fcvec.begin() + kparm + 2);
      const std::int32_t last = put_values(f);
      // The search gives up and the caller goes on from here (the AI-REML
      // check of the best point, or the next round of a penalised road): a
      // plain line says so; the values of the polytope are for the
      // detailed output. Vertices of one value arise where steps of a
      // variance near zero meet at its floor.
      if (options.details) {
        write_errlines(1, last, false);
      } else {
        errorlines.errl.clear();
      }
      ScreenAndLog() << base::list_line(
          "Simplex search: its points leave no step to take (equal values); the run goes on from the best point");
      // Outside a penalised road the values agree as a converged polytope's
      // do: the search is done, and the check of its point decides.
      if (!options.penalize) maximise.converged = true;
      return nround;
    }
    for (std::int32_t i = 1; i <= nparm; ++i) {
      double s = 0.0;
      for (std::int32_t k = 1; k <= kparm + 1; ++k)
        if (k != imax) s += poly(i, k);
      center(i) = s / kparm;
    }
    for (std::int32_t i = 1; i <= nparm; ++i) xvec(i) = center(i) + alpha * (center(i) - poly(i, imax));
    const double fvalue = evaluate(xvec);
    if (fmin <= fvalue && fvalue <= fmax1) {
      set_vertex(imax, xvec, fvalue);
    } else if (fvalue < fmin) {
      for (std::int32_t i = 1; i <= nparm; ++i) tryvec(i) = center(i) + gamma * (xvec(i) - center(i));
      const double fexpnd = evaluate(tryvec);
      if (fexpnd < fvalue)
        set_vertex(imax, tryvec, fexpnd);
      else
        set_vertex(imax, xvec, fvalue);
    } else {
      double ff = 0.0;
      if (fvalue < fmax) {
        for (std::int32_t i = 1; i <= nparm; ++i) xvec(i) = center(i) + beta * (xvec(i) - center(i));
        ff = fvalue;
      } else {
        for (std::int32_t i = 1; i <= nparm; ++i) xvec(i) = center(i) + beta * (poly(i, imax) - center(i));
        ff = fmax;
      }
      const double fcontr = evaluate(xvec);
      if (fcontr < ff) {
        set_vertex(imax, xvec, fcontr);
      } else {
        for (std::int32_t k = 1; k <= kparm + 1; ++k) {
          if (k == imin) continue;
          for (std::int32_t i = 1; i <= nparm; ++i)
            xvec(i) = moves.shrink == 0.5 ? 0.5 * (poly(i, k) + poly(i, imin))
                                          : poly(i, imin) + moves.shrink * (poly(i, k) - poly(i, imin));
          set_vertex(k, xvec, evaluate(xvec));
        }
      }
    }
    double fsum = 0.0, fsq = 0.0;
    for (std::int32_t k : {kparm + 1}) {
      const double d = fc(k) - fmin;
      fsum += d;
      fsq += d * d;
    }
    for (std::int32_t k = 1; k <= kparm; ++k) {
      const double d = fc(k) - fmin;
      fsum += d;
      fsq += d * d;
    }
    fss = (fsq - fsum * fsum / (kparm + 1)) / kparm;
    imin = kparm + 1;
    fmin = fc(kparm + 1);
    for (std::int32_t k = 1; k <= kparm; ++k)
      if (fc(k) < fmin) {
        fmin = fc(k);
        imin = k;
      }
    const double xlike = -0.5 * fmin;
    if (nround % 25 == 0)
      std::cout << base::format_of("(a,i5,2x,a,g13.5,2x,a,g15.7)")("Simplex: Iterate=", nround, "Variance=", fss,
                                                                  "log L=", xlike)
                << std::flush;
    for (std::int32_t c = 1; c <= 4; ++c) {
      maximise.cchanges(1, c) = maximise.cchanges(2, c);
      maximise.cchanges(2, c) = maximise.cchanges(3, c);
    }
    maximise.cchanges(3, 1) = xlike - xprev;
    maximise.cchanges(3, 2) = fss;
    if (fss < maximise.simplx_conv) break;
    if (nround >= maximise.simplx_its) {
      limit = true;
      break;
    }
    best_by_round.push_back(fmin);
    const std::size_t rounds = best_by_round.size(), stall = static_cast<std::size_t>(moves.stall);
    if (stall > 0 && rounds > stall && 0.5 * (best_by_round[rounds - 1 - stall] - fmin) < maximise.aiconv_like) {
      stalled = true;
      break;
    }
  }
  if (stalled)
    std::cout << "Simplex: the best vertex gained less than " << base::printed("%g", maximise.aiconv_like)
              << " in log L over the last " << moves.stall << " iterates (" << kparm
              << " free parameters): the polytope has stalled\n";
  // An end at the iterate limit has not met the test on the variance of
  // the vertex values.
  maximise.converged = !limit;
  if (limit) {
    maximise.unconverged = true;
    maximise.unconv_reason = "SIMPLEX: the iterate limit (" + std::to_string(maximise.simplx_its) +
                             ") was reached before the variance of the vertex values fell below " +
                             free_line(maximise.simplx_conv).substr(1);
  } else {
    maximise.unconverged = false;
  }
  for (std::int32_t i = 1; i <= nparm; ++i) xvec(i) = poly(i, imin);
  std::cout << base::list_line("Simplex: no. of iterates     =", nround)
            << base::list_line("         max. log likelihood =", -0.5 * fmin)
            << "         vertex variance of -2 log L = " << base::printed("%g", fss)
            << " (criterion " << base::printed("%g", maximise.simplx_conv)
            << ": --simplex's, /100 per restart)\n"
            << std::flush;
  options.verbose = true;
  for (std::int32_t i = 1; i <= nparm; ++i)
    if (jvec[static_cast<std::size_t>(i)] > 0) print_estimates(Maximiser::derivative_free, i, 0, xvec0[static_cast<std::size_t>(i)], xvec(i));
  options.verbose = verbose;
  return nround;
}

}  // namespace tarsil
