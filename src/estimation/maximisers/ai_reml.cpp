// The average-information REML iterates: evaluation with the factor kept,
// average information and first derivatives, their transform to the
// parameter scale, the check of the matrix, the modified Newton step, the
// acceptance or line search, the convergence tests and the logs.
#include "estimation/maximisers/ai_reml.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "covariances/data_scale.h"
#include "estimation/information/average_info.h"
#include "estimation/maximisers/caneig_ties.h"
#include "estimation/maximisers/check_hmatrix.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/maximisers/eztimates.h"
#include "estimation/maximisers/jacobians.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/line_search.h"
#include "estimation/maximisers/maximisers.h"
#include "services/trzroutines.h"
#include "estimation/maximisers/print_iterate.h"
#include "estimation/maximisers/rank_curvature.h"
#include "estimation/maximisers/write_avinfo.h"
#include "linalg/qjroutines.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/linesearch.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/times.h"

namespace tarsil {

namespace ai_reml_internal {

void form_derivatives(std::int32_t iterate, bool first_derivatives) {
  if (derivative_steps) {
    derivative_steps(iterate, first_derivatives);
    return;
  }
  average_info(iterate);
  if (first_derivatives) derivatives_mmm();
}

double relative_change(std::int32_t n, const base::Vec<double>& xold, const base::Vec<double>& xnew) {
  double ss = 0.0, sd = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    ss += xnew(i) * xnew(i);
    sd += (xold(i) - xnew(i)) * (xold(i) - xnew(i));
  }
  return ss > 1e-8 ? std::sqrt(sd / ss) : -999.0;
}

double predicted_rise(std::int32_t nparm) {
  const std::int32_t n = derivs.nparm2;
  if (n < 1) return 0.0;
  base::Vec<double> h(1, n * (n + 1) / 2, "predicted rise matrix"), g(1, n, "predicted rise gradient");
  eztimates_internal::get_hessian(nparm, h, g);
  base::Vec<double> lambda(1, n, "predicted rise eigenvalues");
  base::Mat<double> v(n, n, "predicted rise eigenvectors");
  double sum = 0.0;
  std::int32_t low = 0;
  eigem(h, lambda, numbers.zero, numbers.eigzer, sum, n, v, n, low);
  // Directions without curvature (numerically null, or of a matrix that
  // is not positive there) predict nothing: the step does not take them.
  const double least = 1e-8 * std::abs(lambda(1));
  double rise = 0.0;
  for (std::int32_t k = 1; k <= n; ++k) {
    if (!(lambda(k) > least)) continue;
    double vg = 0.0;
    for (std::int32_t i = 1; i <= n; ++i) vg += v(i, k) * g(i);
    rise += vg * vg / lambda(k);
  }
  return 0.5 * rise;
}

bool check_convergence(double current, double previous, double held_rise, double rise_before, double step_promise) {
  maximise.converged = false;
  if (current < previous) return false;
  // The rise to the maximum that the average information predicted at the
  // point the step left, less the rise the step made: in the quadratic
  // model of log L, the rise a further step would make from the point in
  // hand. Neither criterion says converged while it is above the limit on
  // the change in log L (a gradient norm below its limit can still leave
  // the maximum far away when the curvature is small).
  const bool far = rise_before - (current - previous) >= maximise.aiconv_like;
  // A step that made less than a tenth of the rise its own quadratic model
  // promised shows that the model does not hold at this resolution of log
  // L (a factor of reduced rank rebuilt at the point it left, for one).
  // That lets a small change in log L pass after a step of at least a
  // tenth of the Newton step only: a step cut shorter that made a small
  // part of its promise, the predicted rise still above the limit, has not
  // shown a maximum; the iterates have stalled.
  const bool model_holds = current - previous >= 0.1 * step_promise;
  const bool step_cut = aireml_terms.alpha < 0.1;
  auto report = [&](const char* screen, const char* file, double value, double limit, bool fake) {
    if (!options.terse) std::cout << "*** AIREML has converged\n";
    if (options.verbose) std::cout << base::list_line(screen, value, limit);
    ListingFile it("Iterates");
    it << "*** AIREML has converged\n" << base::list_line(file, value, limit);
    if (fake) it << base::list_line("Step size scale factors < 0.1 throughout - fake convergence?");
    maximise.converged = true;
  };
  const double gain = current - previous;
  bool stalled = false;
  if (aireml_terms.norm < maximise.aiconv_norm && !far) {
    report("   Norm of gradient vector", "    Norm of gradient vector =", aireml_terms.norm, maximise.aiconv_norm, false);
  } else if (gain < maximise.aiconv_like && held_rise < maximise.aiconv_like) {
    if (!far || (!model_holds && !step_cut))
      report("   Last change in log L", "    Last change in log L =", gain, maximise.aiconv_like, maximise.fakeconv);
    else
      stalled = !model_holds;  // far, and the cut step fell short of its promise
  }
  for (std::int32_t j = 1; j <= 4; ++j) {
    maximise.cchanges(1, j) = maximise.cchanges(2, j);
    maximise.cchanges(2, j) = maximise.cchanges(3, j);
  }
  maximise.cchanges(3, 1) = gain;
  maximise.cchanges(3, 2) = aireml_terms.pnorm;
  maximise.cchanges(3, 3) = aireml_terms.norm;
  maximise.cchanges(3, 4) = aireml_terms.slope;
  return stalled;
}

void converged_below_rounding(double change, double rounding) {
  if (!options.terse) std::cout << "*** AIREML has converged\n";
  if (options.verbose)
    std::cout << base::list_line("   Change along the step below the rounding of log L", change, rounding);
  ListingFile it("Iterates");
  it << "*** AIREML has converged\n"
     << base::list_line("    Change along the step below the rounding of log L =", change, rounding);
  maximise.converged = true;
}

std::string stalled_parameters(std::int32_t nparm, const base::Vec<double>& from, const base::Vec<double>& to) {
  // The parameters that carry most of the rise the step promised, g_i d_i.
  std::vector<std::pair<double, std::int32_t>> share;
  for (std::int32_t i = 1; i <= nparm; ++i) share.emplace_back(-std::abs(derivs.der1(i) * (to(i) - from(i))), i);
  std::sort(share.begin(), share.end());
  std::string names;
  for (std::size_t k = 0; k < share.size() && k < 3 && share[k].first < 0.0; ++k) {
    std::string name = estimates.parnames.allocated() ? estimates.parnames(share[k].second) : std::string();
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty()) name = "parameter " + std::to_string(share[k].second);
    names += (names.empty() ? "" : ", ") + name;
  }
  return names;
}

std::string unconverged_reason(std::int32_t maxits, bool failed, bool no_better, const std::string& stalled) {
  if (!stalled.empty())
    return "AI-REML: the steps do not realise the rise of log L they promise, the predicted rise still above the "
           "limit (steps cut short along " + stalled + ")";
  if (failed) return "AI-REML: the line search failed";
  if (no_better) {
    char norm[32];
    std::snprintf(norm, sizeof norm, "%.5g", aireml_terms.norm);
    return std::string("AI-REML: no better point could be found along the step (norm of the gradient ") + norm +
           ")";
  }
  return "AI-REML: the limit of " + std::to_string(maxits) + " iterates was reached";
}

void logdiag_transf(std::int32_t r, std::int32_t& k) {
  const bool flagged = estimates.change2logs(r);
  // A diagonal matrix already on the log scale holds logarithms after the
  // conversion from the covariance matrices: they are not taken again.
  const bool holds_logs = model.diagonal(r) && estimates.logdiagonals(r);
  if (flagged) {
    estimates.logdiagonals(r) = true;
    if (options.verbose) std::cout << base::list_line("Switch to log diagonal for RE", r);
  }
  const bool peq = r == residualvars.krndpeq;
  auto transform = [&] {
    if (holds_logs) return;
    if (!flagged && !estimates.parlogs(k)) return;
    estimates.parvec(k) = std::log(std::abs(estimates.parvec(k)));
    estimates.parlogs(k) = true;
  };
  const std::int32_t n = model.kkfit(r);
  if (model.diagonal(r)) {
    // One common variance: one parameter.
    const std::int32_t params = common_variance(r) ? 1 : n;
    for (std::int32_t i = 1; i <= params; ++i) {
      if (peq && numbers.mxobs(i) < 2) continue;
      ++k;
      transform();
    }
    return;
  }
  for (std::int32_t i = 1; i <= model.krfit(r); ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      if (peq && numbers.mxobs(i) < 2 && numbers.mxobs(j) < 2) continue;
      ++k;
      if (i == j) transform();
    }
}

void newlogdiags(double& xlike) {
  if (options.nologdiags) {
    estimates.change2logs.fill(false);
    return;
  }
  bool any = false;
  for (std::int32_t i = 0; i <= numbers.krand; ++i) any = any || estimates.change2logs(i);
  if (!any) return;
  readbestpoint(11, estimates.covvec, xlike, false);
  const bool keep = options.nologdiags;
  options.nologdiags = true;
  covs2parvec(false, false);
  options.nologdiags = keep;
  std::int32_t k = 0;
  for (std::int32_t s = 1; s <= model.rr_resteps; ++s) {
    estimates.mestep = s;
    logdiag_transf(0, k);
  }
  if (residualvars.peq_model) logdiag_transf(residualvars.krndpeq, k);
  for (std::int32_t i = 1; i <= numbers.krand; ++i)
    if (i != residualvars.krndpeq) logdiag_transf(i, k);
  // The best point kept by the evaluator is the same point on the new
  // scale: a phase that ends without a better point restores it as such.
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
}

}  // namespace ai_reml_internal

void ai_reml(std::int32_t maxits, std::int32_t& iter, double& xlike) {
  using namespace ai_reml_internal;
  const std::int32_t nparm = estimates.nparm;
  open_trzlog(99);
  log_unit() << base::list_line("Starting AI-REML Iterates -- log L =", xlike);
  close_trzlog();
  bool failed = false, small_steps = true, no_better = false;
  // Iterates in a row whose cut steps fell short of their promise while
  // the predicted rise stayed above the limit; three end the phase.
  std::int32_t stalls = 0;
  std::string stalled;
  aireml_terms.pnorm = 0.0;
  // On the dense equations every iterate inverts them and keeps the
  // prediction error variances; on the sparse ones only FORCE-SE does.
  solutions.solserrors = options.dense_mme;
  linesrch_init();
  rank_curvature_reset();
  if (iter == 0) print_iterate(0, xlike, xlike, 0.0, 0.0, 0.0, times.tt0, false);

  double current = xlike, previous = xlike, trial = -1e36;
  std::int32_t k = 1;
  for (; k <= maxits; ++k) {
    trztimes(0, nullptr, 0, "");
    times.tt0(1) = times.prev;
    times.tt0(2) = static_cast<double>(times.iprev);
    estimates.parlogs.fill(false);
    likelihoods.lcall = 0;
    newlogdiags(xlike);
    // Canonical eigenvalues that stand at one value move as one.
    untie_steps();
    CaneigGroups met;
    if (maximise.tie_caneigs) {
      met = caneig_groups(estimates.parvec, caneig_equal);
      join_groups(estimates.parvec, met);
    }

    double m2 = 0.0;
    loglike(estimates.parvec, nparm, m2, current, 1);
    form_derivatives(k, true);
    if (options.print_times) trztimes(2, nullptr, 19, "derivatives with AI");
    if (k <= 221) {
      jacob_var2chol(false, aireml_terms.myjacob);
      if (options.details) std::cout << base::list_line("jacob done");
    } else {
      jacob_var2chol(true, "spsjacob");
    }
    check_hmatrix(nparm, derivs.der2, estimates.parvec);
    // Variances held at the pivot limit: their diagonal parameters take no
    // step, and since log L keeps a large slope there, the curvature of
    // the free parameters takes the second-derivative terms of the factor
    // (without them the Newton steps are far too long, each is cut back and
    // the tiny gains look like convergence).
    const base::Vec<bool> without_pivot = derivs.fixpar;
    std::int32_t held = hold_at_pivot_limit(nparm, derivs.der2, derivs.der1, estimates.parvec);
    if (held > 0 && k <= 221) {
      // The pivots to hold were chosen on the information itself, whose
      // quadratic model has a maximum; the matrix with the second-derivative
      // terms need not be positive definite. The same pivots stay held.
      base::Vec<bool> first_held = derivs.fixpar;
      for (std::int32_t i = 1; i <= nparm; ++i) first_held(i) = first_held(i) && !without_pivot(i);
      jacob_var2chol(true, "spsjacob");
      check_hmatrix(nparm, derivs.der2, estimates.parvec);
      held = 0;
      for (std::int32_t i = 1; i <= nparm; ++i)
        if (first_held(i) && !derivs.fixpar(i)) {
          derivs.fixpar(i) = true;
          ++held;
        }
      number_free_parameters(nparm);
    }
    const std::int32_t tied = met.empty() ? 0 : tie_group_steps(nparm, met);
    // The norm of the gradient of log L in the covariances, per unit of
    // the traits' scale squared: the same number whatever the scale.
    aireml_terms.norm = (tied > 0 ? tied_gradient_norm(nparm) : derivs.lnorm) * data_scale() * data_scale();
    options.improved = false;
    aireml_terms.tau = 0.0;
    // A factor of reduced rank: the step takes the curvature that the
    // information leaves out; the files keep the information itself.
    const double best_before = estimates.xbest;
    // The rise to the maximum that the full step predicts from this point,
    // from the matrix the step takes (the convergence tests weigh it).
    double rise_before = 0.0;
    base::Vec<double> information;
    if (held == 0 && rank_curvature_correct(nparm, estimates.parvec, derivs.der1, derivs.der2, information)) {
      eztimates(nparm, aireml_terms.tau, aireml_terms.alpha, aireml_terms.slope, estimates.parvec,
                estimates.parnew, trial);
      rise_before = predicted_rise(nparm);
      derivs.der2 = std::move(information);
    } else {
      eztimates(nparm, aireml_terms.tau, aireml_terms.alpha, aireml_terms.slope, estimates.parvec,
                estimates.parnew, trial);
      rise_before = predicted_rise(nparm);
    }
    if (options.print_times) trztimes(2, nullptr, 7, "AI step");
    aireml_terms.prox = 0.5 * aireml_terms.slope;
    // The files of the average information keep the matrix of the first
    // derivatives of the factor.
    if (held > 0 && k <= 221) jacob_var2chol(false, aireml_terms.myjacob);

    // Accept the trial point, or search along the step.
    bool accepted = false, leave = false, skip_files = false;
    base::Vec<double> derivs_point;
    for (std::int32_t unproductive = 0;;) {
      if (trial > current || (!options.strict_ai && trial > -1e36)) {
        accepted = true;
        break;
      }
      std::int32_t iflag = 0;
      line_search(nparm, current, trial, aireml_terms.alpha, estimates.parvec, estimates.parnew, derivs.newtsteps,
                  aireml_terms.slope, iflag);
      if (iflag == 1) {
        // No step can show a rise above the rounding of log L: converged
        // at the point in hand, by that rule.
        converged_below_rounding(linesearch.last_change, linesearch.rounding);
        leave = true;
        break;
      }
      if (iflag != 0) {
        failed = true;
        leave = true;
        break;
      }
      if (!(trial < current)) {
        if (++unproductive >= 3) break;
        continue;
      }
      bool waiting = false;
      for (std::int32_t i = 0; i <= numbers.krand; ++i) waiting = waiting || estimates.change2logs(i);
      if (!waiting) leave = true;
      skip_files = true;
      break;
    }
    if (leave) {
      no_better = !failed;
      break;
    }

    // A reduced-rank fit: the rise still expected along the step, from the
    // curvature the step met, holds the test of the change of log L; not a
    // step that only returned to the best point found (the factor rebuilt
    // from that point can lie below it by rounding).
    double rise_left = held > 0 ? -aireml_terms.prox : -1.0;
    if (accepted && trial > best_before)
      rise_left = std::max(rise_left, rank_rise_left(nparm, estimates.parvec, estimates.parnew, derivs.der1,
                                                     trial - current));
    if (accepted) {
      aireml_terms.pnorm = relative_change(nparm, estimates.parvec, estimates.parnew);
      ++iter;
      print_iterate(iter, trial, current, aireml_terms.norm, aireml_terms.pnorm, aireml_terms.prox, times.tt0, false);
      if (options.verbose) {
        std::cout << base::format_of("(1x,a,f12.5,2(3x,a,f12.5))")("Estimates for \"tau\" =", aireml_terms.tau,
                                                                 "\"alpha\" =", aireml_terms.alpha, "\"norm\" =",
                                                                 aireml_terms.norm);
        for (std::int32_t i = 1; i <= nparm; ++i) print_estimates(i, 0, estimates.parvec(i), estimates.parnew(i));
      }
      previous = current;
      current = trial;
      // The derivatives in hand belong to the point the step left.
      derivs_point = estimates.parvec;
      for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = estimates.parnew(i);
      options.improved = true;
      if (options.reconstruct) {
        readbestpoint(11, estimates.covvec, xlike, false);
        covs2parvec(false, false);
        // The rebuilt vector may hold the best point in another pivot
        // order or with other diagonals on the log scale: the best point
        // kept by the evaluator, which the exit restores, is taken on the
        // same footing, as after a switch to log-scale diagonals.
        for (std::int32_t i = 1; i <= nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
      }
      // The rise the step taken promised in its own quadratic model: the
      // step's share alpha of its whole rise -prox, (2 alpha - alpha^2).
      const double a = aireml_terms.alpha;
      if (!check_convergence(current, previous, rise_left, rise_before, -aireml_terms.prox * a * (2.0 - a)))
        stalls = 0;
      else if (++stalls >= 3)
        stalled = stalled_parameters(nparm, derivs_point, estimates.parvec);
    }
    if (!skip_files) {
      if (options.improved) write_avinfo(current, derivs_point.allocated() ? derivs_point : estimates.parvec);
      if (maximise.converged) break;
    }
    if (!stalled.empty()) break;
    if (aireml_terms.alpha > 0.1) small_steps = false;
    maximise.fakeconv = small_steps;
  }

  // Exit: the best point, and the note of a phase that did not converge.
  untie_steps();
  for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  maximise.unconv_reason = maximise.converged ? "" : unconverged_reason(maxits, failed, no_better, stalled);
  if (maximise.ncycle == 1 && !maximise.converged) {
    ListingFile it("Iterates");
    if (!failed) std::cout << base::list_line("*** AIREML : No convergence");
    if (!stalled.empty())
      it << base::list_line(maximise.unconv_reason);
    else if (k < maxits)
      it << base::format_of("(1x,2a,g13.5)")("AI: Could not locate better point - not converged?", " norm =",
                                             aireml_terms.norm);
    else
      it << base::list_line("AI: Max. no. of iterates reached - not converged!");
  }
}

}  // namespace tarsil
