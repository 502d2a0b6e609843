// The stopping rules of the average-information REML iterates.
#include "estimation/step_rules/convergence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "units/data_scale.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace step_rules {

double relative_change(std::int32_t n, const base::Vec<double>& xold, const base::Vec<double>& xnew) {
  const base::Vec<bool>& held = fixparameters.fixcovparm;
  double ss = 0.0, sd = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (held.allocated() && i >= held.lbound() && i <= held.ubound() && held(i)) continue;
    ss += xnew(i) * xnew(i);
    sd += (xold(i) - xnew(i)) * (xold(i) - xnew(i));
  }
  return ss > 0.0 ? std::sqrt(sd / ss) : -999.0;
}

double gradient_norm(std::int32_t n, const base::Vec<double>& g, const base::Vec<std::int32_t>& tied_to) {
  std::vector<double> sum(static_cast<std::size_t>(std::max(n, 0)) + 1, 0.0);
  for (std::int32_t k = 1; k <= n; ++k) {
    const std::int32_t t = tied_to.allocated() && k <= tied_to.ubound() ? tied_to(k) : 0;
    sum[static_cast<std::size_t>(t != 0 ? t : k)] += g(k);
  }
  double ss = 0.0;
  for (std::int32_t k = 1; k <= n; ++k) ss += sum[static_cast<std::size_t>(k)] * sum[static_cast<std::size_t>(k)];
  return std::sqrt(ss);
}

double predicted_rise(std::int32_t n, const base::Vec<double>& h, const base::Vec<double>& g) {
  if (n < 1) return 0.0;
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

double rises_to_come(double gain, double previous_gain) {
  if (!(previous_gain > 0.0) || !(gain > 0.0)) return 0.0;
  const double r = std::min(gain / previous_gain, 0.95);
  return gain * r / (1.0 - r);
}

bool check_convergence(double current, double previous, double held_rise, double rise_before, double step_promise,
                       double previous_gain, bool new_bound, double cut_shortfall) {
  maximise.converged = false;
  if (current < previous) return false;
  const double gain = current - previous;
  // The rise to the maximum that the average information predicted at the
  // point the step left, less the rise the step made: in the quadratic
  // model of log L, the rise a further step would make from the point in
  // hand. Neither criterion says converged while it is above the limit on
  // the change in log L (a gradient norm below its limit can still leave
  // the maximum far away when the curvature is small).
  //
  // The quadratic model can misjudge the curvature (a pivot creeping to
  // its limit on the log scale). Where full steps make rises that fall by
  // a steady factor r an iterate, those still to come sum to gain r / (1 -
  // r); a step the line search cut back (to a tenth or more: shorter cuts
  // are judged by the step's promise below) after a rise above the limit
  // shows only that the model failed at the length of the full step.
  // Neither says converged. Rises below a fiftieth of the limit are
  // rounding, whose ratios mean nothing.
  const bool full_step = aireml_terms.alpha >= 1.0;
  const bool measured = previous_gain > 0.0 && gain >= 0.02 * maximise.aiconv_like;
  const bool linear_far = full_step && measured && rises_to_come(gain, previous_gain) >= maximise.aiconv_like;
  const bool cut_after_rise = !full_step && aireml_terms.alpha >= 0.1 && previous_gain >= maximise.aiconv_like;
  // A pivot held at its limit for the first time in this iterate (the
  // step before brought it there, cut back at the floor) changes the
  // parameters the steps move: the rises before, of other free
  // parameters, tell nothing of those to come.
  // A step that follows one the line search cut: the rise the Newton step
  // of that cut step predicted, less what the cut step and this one made,
  // is still to come in that model. Where the rises alternate between cut
  // steps and whole ones, the whole step's own model (from the point the
  // cut step reached) can promise little while the approach goes on, the
  // next cut step again promising more.
  const bool cut_unmet = cut_shortfall - gain >= maximise.aiconv_like;
  const bool far = rise_before - gain >= maximise.aiconv_like || linear_far || cut_after_rise || new_bound || cut_unmet;
  // A step that made less than a tenth of the rise its own quadratic model
  // promised shows that the model does not hold at this resolution of log
  // L (a factor of reduced rank rebuilt at the point it left, for one).
  // That lets a small change in log L pass after a step of at least a
  // tenth of the Newton step only, and not while a cut step's prediction
  // before it is still unmet: a step cut shorter that made a small part of
  // its promise, the predicted rise still above the limit, has not shown a
  // maximum; the iterates have stalled.
  const bool model_holds = current - previous >= 0.1 * step_promise;
  const bool step_cut = aireml_terms.alpha < 0.1;
  auto report = [&](const char* screen, const char* file, double value, double limit, bool fake) {
    if (options.verbose) std::cout << "*** AIREML has converged\n" << base::list_line(screen, value, limit);
    ListingFile it("Iterates");
    it << "*** AIREML has converged\n" << base::list_line(file, value, limit);
    if (fake) it << base::list_line("Step size scale factors < 0.1 throughout - fake convergence?");
    maximise.converged = true;
  };
  bool stalled = false;
  if (aireml_terms.norm < maximise.aiconv_norm && !far) {
    report("   Norm of gradient vector", "    Norm of gradient vector =", aireml_terms.norm, maximise.aiconv_norm, false);
  } else if (gain < maximise.aiconv_like && held_rise < maximise.aiconv_like) {
    if (!far || (!model_holds && !step_cut && !cut_unmet))
      report("   Last change in log L", "    Last change in log L =", gain, maximise.aiconv_like, maximise.fakeconv);
    else
      stalled = !model_holds && step_cut;  // far, and the cut step fell short of its promise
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
  if (options.verbose)
    std::cout << "*** AIREML has converged\n"
              << base::list_line("   Change along the step below the rounding of log L", change, rounding);
  ListingFile it("Iterates");
  it << "*** AIREML has converged\n"
     << base::list_line("    Change along the step below the rounding of log L =", change, rounding);
  maximise.converged = true;
}

void converged_by_promise(double rise, double limit) {
  if (options.verbose)
    std::cout << "*** AIREML has converged\n" << base::list_line("   Rise the step promised, no better point along it", rise, limit);
  ListingFile it("Iterates");
  it << "*** AIREML has converged\n" << base::list_line("    Rise the step promised, no better point along it =", rise, limit);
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

bool boundary_decides(double held_cost, double rise_before) {
  return held_cost > maximise.aiconv_like && held_cost > 10.0 * rise_before;
}

double held_cost_criterion() {
  return maximise.aiconv_of_run > 0.0 ? maximise.aiconv_of_run : maximise.aiconv_like;
}

std::int32_t iterates_still_needed(double gain, double previous_gain, double limit) {
  if (!(gain > 0.0) || !(previous_gain > 0.0)) return 0;
  if (gain < limit) return 1;
  const double r = gain / previous_gain;
  if (!(r < 1.0)) return 0;
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(std::ceil(std::log(limit / gain) / std::log(r))));
}

std::string unconverged_reason(std::int32_t maxits, bool failed, bool no_better, const std::string& stalled,
                               double gain, double previous_gain) {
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
  std::string reason = "AI-REML: the limit of " + std::to_string(maxits) + " iterates was reached";
  if (!(gain > 0.0)) return reason;
  // Still rising: by how much, and how many more iterates would reach the
  // maximum at the rate of the last ones.
  char rise[32];
  std::snprintf(rise, sizeof rise, "%.3g", gain);
  reason += std::string(" with log L rising ") + rise + " an iterate";
  if (!(previous_gain > 0.0)) return reason;
  const std::int32_t more = iterates_still_needed(gain, previous_gain, maximise.aiconv_like);
  return reason + (more > 0 ? ": some " + std::to_string(more) + " more at that rate" : ", the rises not yet falling");
}

}  // namespace step_rules

}  // namespace tarsil
