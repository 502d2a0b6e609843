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
#include "base/text.h"
#include "covariances/given_rank.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "covariances/pivot_limit.h"
#include "units/data_scale.h"
#include "estimation/information/average_info.h"
#include "estimation/step_rules/rows_at_zero.h"
#include "estimation/step_rules/factor_columns_layout.h"
#include "estimation/maximisers/caneig_ties.h"
#include "estimation/step_rules/check_hmatrix.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/maximisers/eztimates.h"
#include "estimation/maximisers/jacobians.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/line_search.h"
#include "estimation/maximisers/maximisers.h"
#include "services/trzroutines.h"
#include "estimation/maximisers/print_iterate.h"
#include "estimation/step_rules/rank_curvature.h"
#include "estimation/maximisers/write_avinfo.h"
#include "estimation/step_rules/convergence.h"
#include "linalg/qjroutines.h"
#include "state/aireml_terms.h"
#include "state/combinations.h"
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

void form_derivatives(std::int32_t iterate, bool first_derivatives, SweepMemory sweep) {
  if (derivative_steps) {
    derivative_steps(iterate, first_derivatives);
    return;
  }
  average_info(iterate);
  if (first_derivatives) derivatives_mmm(sweep);
}

void form_first_derivatives(std::int32_t iterate) {
  if (derivative_steps) {
    derivative_steps(iterate, true);
    return;
  }
  derivatives_mmm();
}

// The rise to the maximum that the full step predicts, from the matrix and
// gradient of the free parameters the step took.
static double predicted_rise_of_step(std::int32_t nparm, const FreeParameters& free) {
  const std::int32_t n = free.nfree;
  if (n < 1) return 0.0;
  base::Vec<double> h(1, n * (n + 1) / 2, "predicted rise matrix"), g(1, n, "predicted rise gradient");
  eztimates_internal::get_hessian(nparm, free, h, g);
  return step_rules::predicted_rise(n, h, g);
}

void logdiag_transf(std::int32_t r, std::int32_t& k) {
  const bool flagged = estimates.change2logs(r);
  // A diagonal matrix already on the log scale holds logarithms after the
  // conversion from the covariance matrices: they are not taken again.
  const bool holds_logs = model.diagonal(r) && estimates.logdiagonals(r);
  if (flagged) {
    estimates.logdiagonals(r) = true;
    if (options.verbose)
      std::cout << " The diagonal of the covariance matrix of random effect " << r << " goes on on the log scale\n";
  }
  const bool peq = r == residualvars.krndpeq;
  auto transform = [&] {
    if (holds_logs) return;
    if (!flagged && !estimates.parlogs(k)) return;
    // A column held at zero as an exact 0 (the factor form) stays 0: its
    // logarithm is not a number the steps can take.
    if (parameter_at_zero(k) && estimates.parvec(k) == 0.0) return;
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
  // (Under MECOVS0 the covariances of a random regression's residual
  // between traits have no parameters: each step holds its variances alone.)
  const bool variances_alone = r == 0 && options.randreg && combinations.rrmecovs0;
  for (std::int32_t i = 1; i <= model.krfit(r); ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      if (peq && numbers.mxobs(i) < 2 && numbers.mxobs(j) < 2) continue;
      if (variances_alone && j != i) continue;
      ++k;
      if (i == j) transform();
    }
}

void newlogdiags(double& xlike, std::vector<bool>* reordered) {
  bool any = false;
  for (std::int32_t i = 0; i <= numbers.krand; ++i) any = any || estimates.change2logs(i);
  if (options.nologdiags) {
    // The diagonals stay on the natural scale, but a factor with a small
    // pivot is rebuilt from the best point in a fresh pivot order (largest
    // remaining variance first, as a switch to the log scale takes it; a
    // matrix keeps its order where a fresh one would move a variance held
    // at the limit), once in a phase, as the switch is made once. Kept in the order of the
    // starting values, a factor whose rank falls short can bring a pivot to
    // the limit that belongs inside it, with a later one that belongs there
    // free: the steps then turn the columns of the two into each other only
    // by small steps along a curved ridge of log L (the covariances hardly
    // change there), with rises that fall slowly enough to look like
    // convergence far below the maximum under the limit.
    bool fresh = false;
    for (std::int32_t i = 0; i <= numbers.krand && reordered != nullptr; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (!estimates.change2logs(i) || at >= reordered->size() || (*reordered)[at]) continue;
      (*reordered)[at] = true;
      fresh = true;
      if (options.verbose) std::cout << base::list_line("Fresh pivot order for RE", i);
    }
    estimates.change2logs.fill(false);
    if (!fresh || options.reconstruct) return;
    readbestpoint(11, estimates.covvec, xlike, false);
    covs2parvec(false, false, Maximiser::aireml, true, false, any_parameter_at_zero());
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
    return;
  }
  if (!any) return;
  readbestpoint(11, estimates.covvec, xlike, false);
  covs2parvec(false, false, Maximiser::aireml, false, false, any_parameter_at_zero());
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

bool creeps_to_zero(const std::vector<double>& v, const std::vector<double>& logl) {
  const std::size_t n = v.size();
  if (n < 5 || logl.size() != n) return false;
  for (std::size_t i = n - 4; i < n; ++i)
    if (!(v[i] > 0.0 && v[i] < v[i - 1])) return false;
  const double last = std::log(v[n - 3] / v[n - 1]), before = std::log(v[n - 5] / v[n - 3]);
  const double rise = logl[n - 1] - logl[n - 3], rise_before = logl[n - 3] - logl[n - 5];
  return last >= 0.05 && last >= 0.5 * before && rise > 0.0 && rise < rise_before && rise >= 0.2 * rise_before;
}

namespace {

// The state of one AI-REML phase as its iterates go on.
struct Phase {
  bool failed = false;       // a line search failed
  bool no_better = false;    // the step of the last iterate found no better point
  bool small_steps = true;   // every step so far was cut to a tenth or less
  // Iterates in a row whose cut steps fell short of their promise while
  // the predicted rise stayed above the limit; three end the phase, named
  // by the parameters that carry most of that rise.
  std::int32_t stalls = 0;
  std::string stalled;
  // Accepted steps in a row that the line search cut to a twentieth of the
  // Newton step or less.
  std::int32_t slivers = 0;
  // log L of the point in hand and of the one before it; of the trial
  // point of the step.
  double current = 0.0, previous = 0.0, trial = -1e36;
  double gain_before = 0.0;  // the rise of the accepted iterate before the last
  // Where the line search cut the last accepted step to a tenth of the
  // Newton step or more: the rise that Newton step predicted less the rise
  // the cut step made (0 after a whole step, or a shorter cut, whose model
  // failed at far less than its length).
  double cut_shortfall = 0.0;
  double reached = -1e36;    // log L of the point the last accepted iterate reached
  // The last accepted whole step (empty when the iterate before took none,
  // or took the point between two steps).
  std::vector<double> last_step;
  // The diagonal parameters at the limit for small pivots when the iterate
  // before began (at the first, those of the phase's start).
  std::vector<bool> at_limit_before;
  // The matrices rebuilt in a fresh pivot order under --nologd.
  std::vector<bool> reordered;
  // The variances of diagonal matrices whose rows may go to zero beside a
  // factor of reduced rank (their parameters), their values at the start of
  // each iterate, and log L there.
  std::vector<std::int32_t> small_variances;
  std::vector<std::vector<double>> variances;
  std::vector<double> logls;
  // The factors whose pivots may creep towards zero on the log scale in
  // the layout of the active-set steps (their matrices), the smallest pivot
  // of each at the start of each iterate, and log L there.
  std::vector<std::int32_t> small_pivots;
  std::vector<std::vector<double>> pivots;
  std::vector<double> pivot_logls;
};

// The variances that may creep towards zero on the log scale: those of the
// diagonal matrices whose rows may go to zero, in a layout whose steps on
// the columns of a factor of reduced rank bound them at zero on their
// natural scale (factor_columns_beside_diagonal); none elsewhere.
std::vector<std::int32_t> variances_that_may_creep(std::int32_t nparm) {
  std::vector<std::int32_t> p;
  if (!options.principal || !pivots_may_go_to_zero() || !factor_columns_beside_diagonal()) return p;
  for (std::int32_t i = 1; i <= nparm; ++i) {
    const std::int32_t m = estimates.iparnos(1, i);
    if (m < 1 || !model.diagonal(m) || common_variance(m) || !pivots_go_to_zero(m) || !matrix_may_lower_rank(m)) continue;
    if (estimates.iparnos(2, i) == estimates.iparnos(3, i)) p.push_back(i);
  }
  return p;
}

// The point in hand at the start of an iterate, for creeps_to_zero: the
// variances (their parameters) that creep towards zero on the log scale,
// below a hundred times the limit for small pivots.
std::vector<std::int32_t> variances_creeping(Phase& ph) {
  std::vector<std::int32_t> creeps;
  if (ph.small_variances.empty()) return creeps;
  ph.variances.resize(ph.small_variances.size());
  ph.logls.push_back(ph.current);
  for (std::size_t k = 0; k < ph.small_variances.size(); ++k) {
    const std::int32_t p = ph.small_variances[k];
    const bool logs = factor_diagonal_on_log_scale(p);
    const double t = logs ? std::exp(estimates.parvec(p)) : estimates.parvec(p);
    ph.variances[k].push_back(t * t);
    if (logs && t * t < 100.0 * std::abs(numbers.psmall) && creeps_to_zero(ph.variances[k], ph.logls)) creeps.push_back(p);
  }
  return creeps;
}

// The factors whose pivots may creep towards zero where the active-set
// steps can take the point (active_set_layout): those of the matrices
// whose rows go to zero; none elsewhere.
std::vector<std::int32_t> factors_that_may_creep() {
  std::vector<std::int32_t> m;
  if (!pivots_may_go_to_zero() || !active_set_layout()) return m;
  for (std::int32_t r = 1; r <= numbers.krand; ++r)
    if (!model.diagonal(r) && model.kkfit(r) > 1 && pivots_go_to_zero(r) && matrix_may_lower_rank(r)) m.push_back(r);
  return m;
}

// The smallest pivot (standard units) of the factor of matrix m in x, its
// diagonal parameter on the log scale or on its natural scale.
double smallest_pivot(const base::Vec<double>& x, std::int32_t m) {
  double smallest = -1.0;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (estimates.iparnos(1, p) != m || estimates.iparnos(2, p) != estimates.iparnos(3, p)) continue;
    const bool on_logs = estimates.parlogs(p) || estimates.logdiagonals(m);
    const double pivot = on_logs ? std::exp(2.0 * x(p)) : x(p) * x(p);
    if (smallest < 0.0 || pivot < smallest) smallest = pivot;
  }
  return smallest;
}

// The point in hand at the start of an iterate, for creeps_to_zero: the
// factors (their matrices) whose smallest pivot creeps towards zero, below
// a hundred times the limit for small pivots. The test is on the pivot
// itself, whichever scale its diagonal is on: with the diagonal on its
// natural scale (--nologd) the information of the diagonal falls with the
// square of it, and the Newton steps creep the same way (the animal matrix
// of a random regression with its maximum at rank 1: each iterate lowered
// the pivot by 15 to 25% and each rise was 0.7 to 0.75 of the last).
std::vector<std::int32_t> pivots_creeping(Phase& ph) {
  std::vector<std::int32_t> creeps;
  if (ph.small_pivots.empty()) return creeps;
  ph.pivots.resize(ph.small_pivots.size());
  ph.pivot_logls.push_back(ph.current);
  for (std::size_t k = 0; k < ph.small_pivots.size(); ++k) {
    const std::int32_t m = ph.small_pivots[k];
    const double pivot = smallest_pivot(estimates.parvec, m);
    ph.pivots[k].push_back(pivot);
    if (pivot < 100.0 * std::abs(numbers.psmall) && creeps_to_zero(ph.pivots[k], ph.pivot_logls)) creeps.push_back(m);
  }
  return creeps;
}

// The start of an iterate: the clocks, the log-scale switch (xlike the log
// L of the point it rebuilds from) and, with canonical eigenvalues moved in
// groups, the groups of those that stand at one value, joined.
CaneigGroups start_iterate(double& xlike, std::vector<bool>& reordered) {
  trztimes(0, nullptr, 0, "");
  times.tt0(1) = times.prev;
  times.tt0(2) = static_cast<double>(times.iprev);
  estimates.parlogs.fill(false);
  likelihoods.lcall = 0;
  newlogdiags(xlike, &reordered);
  untie_steps();
  CaneigGroups met;
  if (maximise.tie_caneigs) {
    met = caneig_groups(estimates.parvec, caneig_equal);
    join_groups(estimates.parvec, met);
  }
  return met;
}

// The evaluation of the point in hand with its factor kept (log L into
// current), its average information and first derivatives, and their
// transform to the parameter scale (with the second-derivative terms of
// the factor from the 222nd iterate: late).
void derivatives_at_point(std::int32_t nparm, std::int32_t k, bool late, double& current, SweepMemory sweep) {
  double m2 = 0.0;
  loglike(estimates.parvec, nparm, m2, current, 1);
  form_derivatives(k, true, sweep);
  if (options.print_times) trztimes(2, nullptr, 19, "derivatives with AI");
  if (!late) {
    jacob_var2chol(false, aireml_terms.myjacob);
    if (options.details) std::cout << base::list_line("jacob done");
  } else {
    jacob_var2chol(true, "spsjacob");
  }
}

// The free parameters of the iterate: those the information carries, less
// the pivots held at their limit (held: how many) and the tied canonical
// eigenvalues of the groups met. Variances held at the pivot limit take no
// step, and since log L keeps a large slope there, the curvature of the
// free parameters takes the second-derivative terms of the factor (without
// them the Newton steps are far too long, each is cut back and the tiny
// gains look like convergence). Sets maximise.nfree and the gradient norm.
// The same where curvature asks for the second-derivative terms with no
// pivot held (a phase below a lowered limit). without_pivot := the
// parameters the information itself leaves out; to_zero := the pivots free
// below the limit whose maximum the information puts at zero
// (pivots_modelled_at_zero).
FreeParameters free_parameters_of_iterate(std::int32_t nparm, bool late, bool curvature, const CaneigGroups& met,
                                          std::int32_t& held, base::Vec<bool>& without_pivot,
                                          std::vector<std::int32_t>& to_zero) {
  FreeParameters free = check_hmatrix(nparm, derivs.der2, estimates.parvec);
  without_pivot = free.held;
  held = hold_at_pivot_limit(nparm, derivs.der2, derivs.der1, estimates.parvec, free);
  to_zero = pivots_modelled_at_zero(nparm, derivs.der2, derivs.der1, estimates.parvec, free);
  if ((held > 0 || curvature) && !late) {
    // The pivots to hold were chosen on the information itself, whose
    // quadratic model has a maximum; the matrix with the second-derivative
    // terms need not be positive definite. The same pivots stay held.
    base::Vec<bool> first_held = free.held;
    for (std::int32_t i = 1; i <= nparm; ++i) first_held(i) = first_held(i) && !without_pivot(i);
    jacob_var2chol(true, "spsjacob");
    free = check_hmatrix(nparm, derivs.der2, estimates.parvec);
    held = 0;
    for (std::int32_t i = 1; i <= nparm; ++i)
      if (first_held(i) && !free.held(i)) {
        free.held(i) = true;
        ++held;
      }
    free.renumber();
  }
  const std::int32_t tied = met.empty() ? 0 : tie_group_steps(nparm, met, free);
  maximise.nfree = free.nfree;
  // The norm of the gradient of log L in standard units: the same number
  // whatever the units of the traits. At a matrix with rows at zero, in the
  // directions its free parameters move it in (the slopes out of the rows
  // at zero stay).
  static const base::Vec<std::int32_t> untied;
  aireml_terms.norm = step_rules::gradient_norm(nparm, any_parameter_at_zero() ? gradient_at_rank(derivs.devl1) : derivs.devl1,
                                                tied > 0 ? derivs.tied_to : untied);
  return free;
}

// A step taken whole that carries a diagonal element of a factor on the
// natural scale from one side of zero to the other passes its pivot
// through zero: the quadratic model of log L in the factor sends the
// variance below 0 and back (a Newton step from a variance far above one
// near zero), and the next steps turn the sign again. A matrix whose rank
// cannot be lowered (a residual; pivot_limit.h) moves to the log scale, as
// one whose diagonal falls below the switch does (parvec2covs): there a
// step cannot cross zero. (The pivots of a matrix whose rows go to zero
// are taken there by the steps of the rows at zero.)
static void flag_diagonals_through_zero(std::int32_t nparm, const base::Vec<double>& from, const base::Vec<double>& to) {
  if (!estimates.iparnos.allocated() || !estimates.parlogs.allocated() || !estimates.change2logs.allocated()) return;
  for (std::int32_t p = 1; p <= nparm && p <= from.ubound() && p <= to.ubound(); ++p) {
    if (estimates.parlogs(p) || parameter_at_zero(p) || estimates.iparnos(2, p) != estimates.iparnos(3, p)) continue;
    const std::int32_t irand = estimates.iparnos(1, p);
    if (irand < estimates.change2logs.lbound() || irand > estimates.change2logs.ubound() || model.diagonal(irand) ||
        estimates.logdiagonals(irand) || pivots_go_to_zero(irand))
      continue;
    const std::string& form = estimates.para_form(estimates.iparnos(1, p));
    if (!base::same_text(form, "Variance") && !base::same_text(form, "Cholesky")) continue;
    if ((from(p) > 0.0 && to(p) < 0.0) || (from(p) < 0.0 && to(p) > 0.0)) estimates.change2logs(irand) = true;
  }
}

// The modified Newton step of the free parameters and its trial point
// (log L into trial). A factor of reduced rank: the step takes the
// curvature that the information leaves out; the files keep the
// information itself, formed with the first derivatives of the factor.
// Returns the rise to the maximum that the full step predicts from the
// point in hand, from the matrix the step takes (the convergence tests
// weigh it). Pivots at their limit that the step would take beyond it are
// held too (marked in free; held_by_step: how many).
double newton_step_of_iterate(std::int32_t nparm, bool late, bool curvature, FreeParameters& free, std::int32_t held,
                              double& trial, std::int32_t& held_by_step) {
  options.improved = false;
  aireml_terms.tau = 0.0;
  double rise_before = 0.0;
  base::Vec<double> information;
  // Rows held at zero: the curvature of their loadings, for the step only,
  // where the matrix does not hold the second-derivative terms of the
  // factor already (which have it).
  base::Vec<double> plain = derivs.der2;
  const bool second_terms = late || held > 0 || curvature;
  const bool zero_rows = !second_terms && add_zero_row_curvature(nparm, derivs.der2);
  if (held == 0 && rank_curvature_correct(nparm, estimates.parvec, derivs.der1, derivs.der2, information)) {
    held_by_step = eztimates(nparm, free, aireml_terms.tau, aireml_terms.alpha, aireml_terms.slope,
                             estimates.parvec, estimates.parnew, trial);
    rise_before = predicted_rise_of_step(nparm, free);
    derivs.der2 = std::move(information);
  } else {
    held_by_step = eztimates(nparm, free, aireml_terms.tau, aireml_terms.alpha, aireml_terms.slope,
                             estimates.parvec, estimates.parnew, trial);
    rise_before = predicted_rise_of_step(nparm, free);
  }
  if (zero_rows) derivs.der2 = std::move(plain);
  maximise.nfree = free.nfree;
  if (options.print_times) trztimes(2, nullptr, 7, "AI step");
  aireml_terms.prox = 0.5 * aireml_terms.slope;
  if ((held > 0 || curvature) && !late) jacob_var2chol(false, aireml_terms.myjacob);
  return rise_before;
}

// The resolution of log L at a point with rows held at zero: each such
// row stands at its working pivot t, not at 0, and log L, linear in t
// there (the matrix is), differs from its value at the boundary by the
// slope of log L in t times t; a rise promised below the sum of those over
// the rows at zero is not told from where the rows stand. From the first
// derivative g in the diagonal parameter x of the row: on the natural
// scale of a factor's diagonal (t = x^2) the slope in t is g / (2 x), the
// term g x / 2; on the log scale (t = exp(2 x)) g / 2; a variance (t = x)
// g x.
static double logl_resolution_at_rows_at_zero(std::int32_t nparm) {
  double sum = 0.0;
  for (std::int32_t p = 1; p <= nparm; ++p) {
    if (!parameter_at_zero(p) || estimates.iparnos(2, p) != estimates.iparnos(3, p)) continue;
    const double g = derivs.der1(p), x = estimates.parvec(p);
    const std::int32_t irand = estimates.iparnos(1, p);
    if (estimates.parlogs(p) || estimates.logdiagonals(irand))
      sum += 0.5 * std::abs(g);
    else if (base::same_text(estimates.para_form(irand), "Variance"))
      sum += std::abs(g * x);
    else
      sum += 0.5 * std::abs(g * x);
  }
  return sum;
}

// How the step of an iterate ended.
struct StepEnd {
  bool accepted = false;    // at the trial point or a point of the line search
  bool leave = false;       // the phase ends here
  bool skip_files = false;  // a point below the one in hand, taken while a matrix waits for log-scale diagonals
};

// The trial point accepted, or a search along the step. No step that can
// show a rise above the rounding of log L ends the phase as converged at
// the point in hand; a failed search ends it unconverged (but at lower
// rank, below); a search that ends below the point in hand is taken only
// while a matrix waits for log-scale diagonals. rise_before: the rise to
// the maximum that the full step predicted (predicted_rise).
StepEnd accept_or_search(std::int32_t nparm, Phase& ph, double rise_before) {
  StepEnd e;
  for (std::int32_t unproductive = 0;;) {
    if (ph.trial > ph.current || (!options.strict_ai && ph.trial > -1e36)) {
      e.accepted = true;
      return e;
    }
    std::int32_t iflag = 0;
    line_search(nparm, ph.current, ph.trial, aireml_terms.alpha, estimates.parvec, estimates.parnew, derivs.newtsteps,
                aireml_terms.slope, iflag);
    if (iflag == 1) {
      // No step can show a rise above the rounding of log L: converged at
      // the point in hand, by that rule.
      step_rules::converged_below_rounding(linesearch.last_change, linesearch.rounding);
      e.leave = true;
      return e;
    }
    if (iflag != 0) {
      // At lower rank, a step that finds no better point while the whole
      // step promises less than the criterion on the change in log L (its
      // own quadratic model, or that of the information of the free
      // parameters where the step is no ascent: the matrix with the
      // second-derivative terms need not be positive definite) leaves the
      // point within it of the maximum at that rank (the driver then checks
      // the rows at zero). So does one whose promise lies below the
      // resolution of log L that the rows at zero leave, under a criterion
      // tighter than that.
      const double promise = -aireml_terms.prox >= 0.0 ? std::min(-aireml_terms.prox, rise_before) : rise_before;
      const double limit = any_parameter_at_zero()
                               ? std::max(maximise.aiconv_like, logl_resolution_at_rows_at_zero(nparm))
                               : maximise.aiconv_like;
      if (any_parameter_at_zero() && promise >= 0.0 && promise < limit) {
        // (Its own rule: not the test on the change in log L, whose steps
        // all cut to a tenth or less do not show a maximum. A continuation
        // from the maximum takes such steps only.)
        maximise.fakeconv = false;
        step_rules::converged_by_promise(promise, limit);
        e.leave = true;
        return e;
      }
      ph.failed = true;
      e.leave = true;
      return e;
    }
    if (!(ph.trial < ph.current)) {
      if (++unproductive >= 3) return e;
      continue;
    }
    bool waiting = false;
    for (std::int32_t i = 0; i <= numbers.krand; ++i) waiting = waiting || estimates.change2logs(i);
    if (!waiting) e.leave = true;
    e.skip_files = true;
    return e;
  }
}

// An accepted step: its record, the new point in hand (rebuilt from the
// best point under --reconst, xlike its log L), and the convergence tests.
// A reduced-rank fit: the rise still expected along the step, from the
// curvature the step met, holds the test of the change of log L; not a
// step that only returned to the best point found (the factor rebuilt from
// that point can lie below it by rounding). new_bound: a pivot held at its
// limit that the step before brought there. Returns the point the step
// left, whose derivatives are in hand.
base::Vec<double> take_step(std::int32_t nparm, std::int32_t& iter, double& xlike, std::int32_t held, double best_before,
                            double rise_before, bool new_bound, Phase& ph) {
  double rise_left = held > 0 ? -aireml_terms.prox : -1.0;
  if (ph.trial > best_before)
    rise_left = std::max(rise_left, rank_rise_left(nparm, estimates.parvec, estimates.parnew, derivs.der1,
                                                   ph.trial - ph.current));
  aireml_terms.pnorm = step_rules::relative_change(nparm, estimates.parvec, estimates.parnew);
  ++iter;
  print_iterate(Maximiser::aireml, iter, ph.trial, ph.current, aireml_terms.norm, aireml_terms.pnorm,
                aireml_terms.prox, times.tt0, false);
  if (options.verbose) {
    std::cout << base::format_of("(1x,a,f12.5,2(3x,a,f12.5))")("Estimates for \"tau\" =", aireml_terms.tau,
                                                             "\"alpha\" =", aireml_terms.alpha, "\"norm\" =",
                                                             aireml_terms.norm);
    for (std::int32_t i = 1; i <= nparm; ++i)
      print_estimates(Maximiser::aireml, i, 0, estimates.parvec(i), estimates.parnew(i));
  }
  ph.gain_before = ph.current - ph.previous;
  ph.previous = ph.current;
  ph.current = ph.trial;
  // The derivatives in hand belong to the point the step left.
  base::Vec<double> derivs_point = estimates.parvec;
  for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = estimates.parnew(i);
  options.improved = true;
  if (options.reconstruct) {
    readbestpoint(11, estimates.covvec, xlike, false);
    covs2parvec(false, false, Maximiser::aireml, true, false, any_parameter_at_zero());
    // The rebuilt vector may hold the best point in another pivot order or
    // with other diagonals on the log scale: the best point kept by the
    // evaluator, which the exit restores, is taken on the same footing, as
    // after a switch to log-scale diagonals.
    for (std::int32_t i = 1; i <= nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
  }
  // The rise the step taken promised in its own quadratic model: the step's
  // share alpha of its whole rise -prox, (2 alpha - alpha^2).
  const double a = aireml_terms.alpha;
  if (!step_rules::check_convergence(ph.current, ph.previous, rise_left, rise_before,
                                     -aireml_terms.prox * a * (2.0 - a), ph.gain_before, new_bound, ph.cut_shortfall))
    ph.stalls = 0;
  else if (++ph.stalls >= 3)
    ph.stalled = step_rules::stalled_parameters(nparm, derivs_point, estimates.parvec);
  ph.cut_shortfall = a < 1.0 && a >= 0.1 ? std::max(0.0, rise_before - (ph.current - ph.previous)) : 0.0;
  return derivs_point;
}

// A factor fitted at reduced rank in a layout that the steps on its
// columns do not serve, with rows at zero (the factor below the rank
// fitted, or a pivot of a matrix beside it at zero): where two whole steps in a
// row point nearly opposite ways (the cosine of their angle below -0.7) and
// the second rose by less than 1, the average information misjudges the
// curvature along them by about a factor of two, and the iterates swing
// about the maximum, each swing a little shorter (rises about 0.96 of the
// last, to the iterate limit). The point half way along the second step,
// where the swings meet, is evaluated, and taken where it is higher. from:
// the point the step left.
void between_swinging_steps(std::int32_t nparm, const base::Vec<double>& from, Phase& ph) {
  std::vector<double> step(static_cast<std::size_t>(nparm));
  for (std::int32_t i = 1; i <= nparm; ++i) step[static_cast<std::size_t>(i - 1)] = estimates.parvec(i) - from(i);
  std::vector<double> before;
  before.swap(ph.last_step);
  if (!(aireml_terms.alpha >= 1.0) || !options.principal || !any_parameter_at_zero()) return;
  std::vector<FactorColumns> factors;
  if (factor_columns_of_point(factors)) return;
  ph.last_step = step;
  if (before.size() != step.size() || !(ph.current - ph.previous < 1.0)) return;
  double ss = 0.0, sb = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < step.size(); ++i) {
    ss += step[i] * step[i];
    sb += step[i] * before[i];
    bb += before[i] * before[i];
  }
  if (!(ss > 0.0 && bb > 0.0) || !(sb < -0.7 * std::sqrt(ss * bb))) return;
  base::Vec<double> half = estimates.parvec;
  for (std::int32_t i = 1; i <= nparm; ++i) half(i) = from(i) + 0.5 * step[static_cast<std::size_t>(i - 1)];
  double m2 = 0.0, like = 0.0;
  const bool improved = options.improved;
  loglike(half, nparm, m2, like, 1);
  options.improved = improved || options.improved;
  if (!(like > ph.current)) return;
  for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = half(i);
  ph.current = like;
  ph.reached = like;
  ph.last_step.clear();
}

// The exit of the phase: the best point, and the lines of a phase that did
// not converge (k: the iterate it ended in).
void finish_phase(std::int32_t nparm, std::int32_t maxits, std::int32_t k, const Phase& ph) {
  untie_steps();
  for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  maximise.unconv_reason =
      maximise.converged ? ""
                         : step_rules::unconverged_reason(maxits, ph.failed, ph.no_better, ph.stalled,
                                                          ph.current - ph.previous, ph.gain_before);
  if (maximise.ncycle == 1 && !maximise.converged) {
    ListingFile it("Iterates");
    if (!ph.failed) std::cout << base::list_line("*** AIREML : No convergence");
    if (!ph.stalled.empty())
      it << base::list_line(maximise.unconv_reason);
    else if (k < maxits)
      it << base::format_of("(1x,2a,g13.5)")("AI: Could not locate better point - not converged?", " norm =",
                                             aireml_terms.norm);
    else
      it << base::list_line("AI: Max. no. of iterates reached - not converged!");
  }
  if (!maximise.converged && ph.slivers >= 3 && maximise.modify_chol <= 2) {
    // The Newton step runs far along a direction in which the information
    // is nearly singular, and every step is cut back to a sliver of it.
    std::cout << "     The last " << ph.slivers
              << " steps were cut to 5% of their length or less: the average information is nearly singular\n"
              << "     along the step; a modified Cholesky factorisation of it (run option --modaim4) may reach "
                 "the maximum"
              << (options.nologdiags ? ",\n     as may the diagonals of the factors on the log scale (without --nologd)\n"
                                     : "\n");
  }
}

}  // namespace

}  // namespace ai_reml_internal

void ai_reml(std::int32_t maxits, std::int32_t& iter, double& xlike, bool second_terms, bool settles_boundary,
             SweepMemory sweep) {
  using namespace ai_reml_internal;
  const std::int32_t nparm = estimates.nparm;
  open_trzlog(99);
  log_unit() << base::list_line("Starting AI-REML Iterates -- log L =", xlike);
  close_trzlog();
  Phase ph;
  maximise.boundary_exit = false;
  maximise.creeping.clear();
  aireml_terms.pnorm = 0.0;
  // On the dense equations every iterate inverts them and keeps the
  // prediction error variances; on the sparse ones only FORCE-SE does.
  solutions.solserrors = options.dense_mme;
  linesrch_init();
  rank_curvature_reset();
  if (iter == 0) print_iterate(Maximiser::aireml, 0, xlike, xlike, 0.0, 0.0, 0.0, times.tt0, false);

  ph.current = ph.previous = xlike;
  ph.reordered.assign(static_cast<std::size_t>(numbers.krand) + 1, false);
  if (settles_boundary) ph.small_variances = variances_that_may_creep(nparm);
  if (settles_boundary) ph.small_pivots = factors_that_may_creep();
  maximise.pivots_creeping.clear();
  std::int32_t k = 1;
  double logl_before = ph.current;
  for (; k <= maxits; ++k) {
    // A matrix that can lower its rank near the boundary, once an iterate
    // rises by less than 1: the active-set steps (estimation/boundary/
    // active_set.h) take the point on, in the chart in which its pivots
    // reach zero, where steps on the log scale would creep.
    const double rise = ph.current - logl_before;
    logl_before = ph.current;
    // A run that starts from a point with rows at zero (a continuation)
    // goes to those steps from its first iterate: an ordinary step there
    // would judge log L with the pivots of the rows at zero in the
    // equations, and could move the point below the one it started from.
    // (So does an estimation whose point was handed over to the factor
    // form, its iterates counted on.)
    const bool handed = k > 1 ? rise < 1.0 : (iter == 0 || given_point_in_factor_form()) && any_parameter_at_zero();
    if (handed && settles_boundary && pivots_may_go_to_zero() &&
        (active_set_takes(estimates.parvec) || factor_columns_take(estimates.parvec))) {
      maximise.converged = true;
      maximise.boundary_exit = true;
      break;
    }
    // A variance of a diagonal matrix beside a factor of reduced rank that
    // creeps towards zero on the log scale, each step lowering it by about
    // the same share and each rise a steady share of the last: the average
    // information puts its curvature towards zero far too high, and the
    // rule above would take it only once it stands below ten times the
    // limit, after more iterates than a default run has (a maximum with
    // the variance at zero, 1.4e-3 above the point where the limit of 19
    // iterates stopped). The steps on the factors' columns take the point
    // on, the variance bounded at zero on its natural scale.
    std::vector<std::int32_t> creeping = variances_creeping(ph);
    if (!creeping.empty() && k > 1 && rise < 1.0) {
      maximise.converged = true;
      maximise.boundary_exit = true;
      maximise.creeping = std::move(creeping);
      break;
    }
    // The smallest pivot of a factor that the active-set steps can take
    // creeping towards zero on the log scale, each step lowering it by
    // about the same share and each rise a steady share of the last: there
    // the information of the log pivot falls with the pivot as fast as its
    // slope does, so each Newton step on it keeps about the same length,
    // and the rule above takes the point only once the pivot stands below
    // ten times the limit (a maximum at rank 1, 0.005 above the point where
    // the default limit of 10 iterates stopped). The same holds with the
    // diagonals of the factors on their natural scale (--nologd: 0.005
    // below that maximum too). The active-set steps take the point on, the
    // pivot on its natural scale and bounded at zero.
    std::vector<std::int32_t> factors_creeping = pivots_creeping(ph);
    if (!factors_creeping.empty() && k > 1 && rise < 1.0) {
      maximise.converged = true;
      maximise.boundary_exit = true;
      maximise.pivots_creeping = std::move(factors_creeping);
      break;
    }
    const CaneigGroups met = start_iterate(xlike, ph.reordered);
    std::vector<bool> at_limit(static_cast<std::size_t>(nparm) + 1, false);
    for (std::int32_t i = 1; i <= nparm; ++i) at_limit[static_cast<std::size_t>(i)] = diagonal_at_pivot_limit(i);
    if (ph.at_limit_before.size() != at_limit.size()) ph.at_limit_before = at_limit;
    // The second-derivative terms of the factor: from the 222nd iterate, or
    // in the steps where the phase asks for them.
    const bool late = k > 221;
    derivatives_at_point(nparm, k, late, ph.current, sweep);
    // A matrix held at lower rank keeps a slope of log L out of its rows at
    // zero: its steps take the second-derivative terms of the factor.
    bool curvature = second_terms;
    std::int32_t held = 0;
    base::Vec<bool> without_pivot;
    std::vector<std::int32_t> to_zero;
    FreeParameters free = free_parameters_of_iterate(nparm, late, curvature, met, held, without_pivot, to_zero);
    // A factor fitted at reduced rank in a layout that the steps on its
    // columns do not serve, once an iterate rises by less than 1: where the
    // information takes its last column to zero, the same (the driver takes
    // the matrix a rank lower), where steps on the log scale would creep.
    if (to_zero.empty() && k > 1 && rise < 1.0 && settles_boundary)
      to_zero = pivots_modelled_at_zero(nparm, derivs.der2, derivs.der1, estimates.parvec, free,
                                        last_factor_columns_beside(nparm));
    // A pivot free below the limit that the information takes to zero is at
    // zero: the phase hands the point to the driver that sets it there, and
    // takes no more steps that would shrink it by a share of itself.
    if (!to_zero.empty() && settles_boundary && pivots_may_go_to_zero()) {
      maximise.converged = true;
      maximise.boundary_exit = true;
      break;
    }
    const double best_before = estimates.xbest;
    std::int32_t held_by_step = 0;
    // What the pivots held at the limit cost (held_pivot_cost), against
    // what the step of the others promises: where they cost ten times as
    // much and more than the criterion, the boundary decides the maximum
    // and the phase hands the point to the driver that settles it. A pivot
    // held at its floor in a matrix whose rows go to zero is at zero
    // (covariances/pivot_limit.h): the same. A limit the user gave holds
    // its pivots to the end.
    const bool settles = held > 0 && settles_boundary && pivots_may_go_to_zero();
    const double held_cost = settles ? held_pivot_cost(nparm, derivs.der1, estimates.parvec) : 0.0;
    const bool at_floor = settles && pivots_at_floor_go_to_zero(nparm, free);
    const double rise_before = newton_step_of_iterate(nparm, late, curvature, free, held, ph.trial, held_by_step);
    if (!options.nologdiags && ph.trial > ph.current) flag_diagonals_through_zero(nparm, estimates.parvec, estimates.parnew);
    const bool to_boundary = at_floor || step_rules::boundary_decides(held_cost, rise_before);
    // A pivot held at the limit that the step before brought there.
    bool new_bound = false;
    for (std::int32_t i = 1; i <= nparm; ++i) {
      const auto at = static_cast<std::size_t>(i);
      new_bound = new_bound || (free.held(i) && !without_pivot(i) && at_limit[at] && !ph.at_limit_before[at]);
    }
    ph.at_limit_before = std::move(at_limit);
    const StepEnd e = accept_or_search(nparm, ph, rise_before);
    if (e.leave) {
      ph.no_better = !ph.failed;
      break;
    }
    base::Vec<double> derivs_point;
    const double reached_before = ph.current;
    if (e.accepted) derivs_point = take_step(nparm, iter, xlike, held + held_by_step, best_before, rise_before, new_bound, ph);
    // A factor fitted at reduced rank in a layout that the steps on its
    // columns do not serve: an iterate that only returns to the point the
    // one before reached (its log L the same to the last bit; the point in
    // hand, rebuilt from that best point with a pivot at its limit, lies
    // below it) goes round the same loop to the iterate limit. The phase
    // hands the point to the driver that settles it.
    if (e.accepted && ph.current == ph.reached && ph.current > reached_before && settles_boundary &&
        !last_factor_columns_beside(nparm).empty()) {
      maximise.converged = true;
      maximise.boundary_exit = true;
      break;
    }
    if (e.accepted) ph.reached = ph.current;
    if (e.accepted && !maximise.converged && settles_boundary) between_swinging_steps(nparm, derivs_point, ph);
    if (!e.skip_files) {
      if (options.improved) write_avinfo(ph.current, derivs_point.allocated() ? derivs_point : estimates.parvec);
      if (maximise.converged) break;
    }
    if (e.accepted && to_boundary) {
      maximise.converged = true;
      maximise.boundary_exit = true;
      break;
    }
    if (!ph.stalled.empty()) break;
    if (e.accepted) ph.slivers = aireml_terms.alpha <= 0.05 ? ph.slivers + 1 : 0;
    if (aireml_terms.alpha > 0.1) ph.small_steps = false;
    maximise.fakeconv = ph.small_steps;
  }
  finish_phase(nparm, maxits, k, ph);
}

}  // namespace tarsil
