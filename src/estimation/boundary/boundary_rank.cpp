// The end of an AI-REML phase on the boundary of the semi-definite
// matrices: pivots held at their floor set to zero, the limit of a matrix
// whose rank cannot be lowered lowered once, and the directions out of the
// rows at zero in which log L rises freed along a line search.
#include "estimation/boundary/boundary_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "covariances/stored_form.h"
#include "estimation/boundary/active_set.h"
#include "estimation/boundary/factor_steps/factor_columns.h"
#include "estimation/boundary/factor_form_hand_over.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/maximisers/jacobians.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/step_rules/check_hmatrix.h"
#include "estimation/step_rules/convergence.h"
#include "estimation/step_rules/factor_columns_layout.h"
#include "estimation/step_rules/rows_at_zero.h"
#include "services/trzroutines.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/options.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/residualvars.h"

namespace tarsil {

void say_in_iterates(const std::string& line) {
  std::cout << line << '\n';
  ListingFile("Iterates") << line << '\n';
}

namespace {

bool same_forms(const std::vector<StoredForm>& a, const std::vector<StoredForm>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t m = 0; m < a.size(); ++m)
    if (a[m].logs != b[m].logs || a[m].index != b[m].index) return false;
  return true;
}

// The conversion of other matrices may take a factor in another pivot
// order (or its diagonals on another scale) than the one the best point
// was held in (held, with its parameters' scales held_logs). The best
// point, which a trial replaces only where it rises above it (a
// continuation from the point of its own file keeps that point where none
// does), is taken to the form of the point in hand, so that the two stay
// one parameterisation. Read in the new order, the old vector is another
// matrix (a factor of three rows, two of them at zero, whose rows at zero
// swapped places: 0.13 of log L below the point). Its rows at zero stay at
// the working pivot, as the iterates hold them.
void best_point_to_form_in_hand(const std::vector<StoredForm>& held, const base::Vec<bool>& held_logs) {
  auto& e = estimates;
  const std::vector<StoredForm> in_hand = forms_held();
  if (same_forms(held, in_hand) || !e.parbest.allocated() || e.parbest.size() < e.parvec.size()) return;
  // (The parameters' scales and marks of the point in hand come back
  // whatever the conversion of the best point sets.)
  const base::Vec<bool> logs_in_hand = e.parlogs;
  const base::Vec<bool> zeros_in_hand = e.at_zero;
  const auto index_in_hand = e.index;
  const auto diagonals_in_hand = e.logdiagonals;
  for (std::int32_t m = 0; m < static_cast<std::int32_t>(held.size()); ++m) {
    e.logdiagonals(m) = held[static_cast<std::size_t>(m)].logs;
    for (std::size_t r = 0; r < held[static_cast<std::size_t>(m)].index.size(); ++r)
      e.index(static_cast<std::int32_t>(e.index.lbound(1) + static_cast<std::int64_t>(r)), m) =
          held[static_cast<std::size_t>(m)].index[r];
  }
  e.parlogs = held_logs;
  base::Vec<double> best = e.parbest;
  std::string why;
  const bool taken = parameters_as_stored(in_hand, best, why);
  e.parlogs = logs_in_hand;
  e.at_zero = zeros_in_hand;
  e.index = index_in_hand;
  e.logdiagonals = diagonals_in_hand;
  if (!taken) return;
  put_pivots_at_zero(best, ZeroPivot::working);
  e.parbest = best;
}

}  // namespace

// The covariance matrices covs (standard units, the layout of model.cov)
// become the parameter vector of AI-REML (its rows at zero, if any, the
// estimation's, kept there), evaluated: their log L. The best point is
// taken to the same form.
double log_l_of_matrices(const base::Mat<double>& covs) {
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    for (auto e = model.cov.lbound(1); e <= model.cov.ubound(1); ++e) model.cov(e, k) = covs(e, k);
  const std::vector<StoredForm> held = forms_held();
  const base::Vec<bool> held_logs = estimates.parlogs;
  estimates.parlogs.fill(false);
  covs2parvec(false, false, Maximiser::aireml, true, false, true);
  best_point_to_form_in_hand(held, held_logs);
  double f = 0.0, xlike = 0.0;
  loglike(estimates.parvec, estimates.nparm, f, xlike, 1);
  return xlike;
}

namespace boundary_rank_internal {

// Whether log L xlike is not below the best point's (by more than its
// rounding).
bool not_below_best(double xlike, double best) { return xlike >= best - 1e-9 * std::max(1.0, std::abs(best)); }

// The point evaluated last becomes the best one.
void take_as_best(double xlike) {
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
  estimates.xbest = std::max(estimates.xbest, xlike);
}

// Back to the best point, in its own form (xlike its log L).
void back_to_best(double& xlike) {
  estimates.parlogs.fill(false);
  readbestpoint(11, estimates.covvec, xlike, false);
  covs2parvec(false, false, Maximiser::aireml, true, false, any_parameter_at_zero());
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
}

// The run goes on from the covariance matrices covs: true when their log L
// (xlike) is not below the best point's; else it stays at the best point.
// The equations of the inverses hold the rows at zero of covs (exact
// zeros) at their working pivot, which can put the point below the best one
// where it lies above it: a point below it goes on in the factor form,
// which holds them at exactly 0, where the estimation can take that form
// (reached_point_takes_factor_form; FactorFormHandOver, thrown, iter the
// AI-REML iterates so far). That form goes on at full order, and frees
// those rows again where log L rises out of them.
// A point not below the best one goes on in that form too, said first
// (said, with its log L): kept in the inverses, its rows stood at the
// working pivot to the end, and the other components and the statistics
// of the end carried that offset (the diagonal case of two traits ended
// with trait 2's group solutions 6e-11 off 0). So does one beside a
// diagonal matrix among other random effects: kept in the inverses, its
// variance at zero stood in the summary at the pivot (2e-12 for 0 in
// records times 0.007), its group solutions 2e-11 off 0 and its row of
// AvInfoParms some 1e-5 off 0.
bool go_on_from(const base::Mat<double>& covs, double& xlike, std::int32_t iter,
                const std::function<void(double)>& said) {
  const double best = estimates.xbest;
  xlike = log_l_of_matrices(covs);
  const bool factor_form = FactorFormHandOverTaken::taken() && reached_point_takes_factor_form(covs);
  // (A layout whose rows at zero leave the inverses goes on in the factor
  // form from any such point: rows_at_zero_leave_the_inverses.)
  if (factor_form && rows_at_zero_leave_the_inverses()) throw FactorFormHandOver{covs, iter, xlike, std::nullopt};
  if (not_below_best(xlike, best)) {
    said(xlike);
    if (factor_form) throw FactorFormHandOver{covs, iter, xlike, std::nullopt};
    take_as_best(xlike);
    return true;
  }
  if (factor_form) throw FactorFormHandOver{covs, iter, xlike, std::nullopt};
  back_to_best(xlike);
  return false;
}

// Beside a permanent environment carried with the residuals (PEQ), whose
// layout the active-set steps do not serve (they hand a point with rows at
// zero over to the factor form elsewhere), an AI-REML phase that ends
// unconverged short of its iterate limit at a best point with rows at zero
// hands that point over to the factor form, where the rows stand at
// exactly 0 (reached_point_takes_factor_form; FactorFormHandOver, thrown).
// With the rows held at the working pivot, AI-REML under a tight criterion
// ended there with status 4: its line search found no rise along steps
// that promised less than the offset of the pivot from zero.
// So does such an end beside penalised splines and other random effects
// (converged_end_takes_factor_form): in records times 0.007 the line
// search of AI-REML found no rise with both rows held, 0.03 below the
// maximum the form then reached.
void hand_over_unconverged_end(std::int32_t iter) {
  const bool peq = residualvars.peq_model;
  if (!(peq || converged_end_may_take_factor_form()) || !FactorFormHandOverTaken::taken() || maximise.converged ||
      maximise.last_phase != Maximiser::aireml || !any_parameter_at_zero() ||
      maximise.unconv_reason.starts_with("AI-REML: the limit of"))
    return;
  base::Mat<double> covs = matrices_with_pivots_at_zero(estimates.parbest, {});
  if (peq ? reached_point_takes_factor_form(covs) : converged_end_takes_factor_form(covs))
    throw FactorFormHandOver{std::move(covs), iter, estimates.xbest, std::nullopt};
}

// How a line search along the directions out of the rows at zero ended.
enum class Freed { higher, no_rise, not_found };

// The directions out of the rows at zero in which log L rises, freed
// together along a line search on log L: the whole step of each (to the
// maximum of its quadratic model) first; where that lies below the best
// point, the parabola through log L at zero, its slope there and log L at
// the step puts the maximum along the line, which is tried next (no
// shorter than a hundredth of the step before, while the shortest pivot
// freed stays above the threshold of a row at zero; four trials). higher:
// a point above the best one (xlike its log L), from which the run goes
// on; no_rise: the parabola promises less than the criterion on the change
// in log L (the information of the rows at zero, formed at their working
// pivot, can misjudge their curvature), so that the point is the maximum
// within it; not_found: neither. The run stays at the best point but for
// higher.
Freed free_along(const std::vector<RisingDirection>& rising, double criterion, double& xlike) {
  const double best = estimates.xbest;
  const base::Vec<double> from = estimates.parbest;
  double slope = 0.0, shortest = 1.0;
  for (const RisingDirection& d : rising) {
    slope += d.slope * d.step;
    shortest = std::min(shortest, d.least_scale);
  }
  Freed end = Freed::not_found;
  double scale = 1.0;
  for (std::int32_t trial = 1; trial <= 4 && scale >= shortest; ++trial) {
    xlike = log_l_of_matrices(matrices_freed_along(from, rising, scale));
    if (xlike > best && not_below_best(xlike, best)) {
      take_as_best(xlike);
      return Freed::higher;
    }
    // log L along the scale u of the step: best + slope u + c u^2 through
    // (scale, xlike), c < 0 where the step went too far.
    const double c = (xlike - best - slope * scale) / (scale * scale);
    if (!(c < 0.0) || !std::isfinite(xlike)) {
      scale *= 0.25;
      continue;
    }
    if (-slope * slope / (4.0 * c) < criterion) {
      end = Freed::no_rise;
      break;
    }
    scale = std::max(-slope / (2.0 * c), 0.01 * scale);
  }
  back_to_best(xlike);
  return end;
}

// The lines of the rows at zero of each matrix, for the notes of the steps.
void say_ranks() {
  for (const std::string& line : rank_note())
    if (line.rfind(" *** ", 0) == 0) say_in_iterates("    " + line.substr(4));
}

// The diagonal parameters in held of matrices whose rows go to zero (to)
// and of the others (left).
void split_held(const std::vector<std::int32_t>& held, std::vector<std::int32_t>& to, std::vector<std::int32_t>& left) {
  for (const std::int32_t p : held) (pivots_go_to_zero(estimates.iparnos(1, p)) ? to : left).push_back(p);
}

// What the pivots held at their limit in held cost (held_pivot_cost).
double cost_of(const std::vector<std::int32_t>& held) {
  double cost = 0.0;
  for (const std::int32_t p : held)
    cost += 0.5 * std::abs(derivs.der1(p)) * (estimates.parlogs(p) ? 1.0 : std::abs(estimates.parvec(p)));
  return cost;
}

// The limit for small pivots lowered once, for the pivots held at it of
// matrices whose rank cannot be lowered (held, parameters): they go down
// at once, to a tenth, a hundredth or a thousandth of the old limit (not
// below the new one), whichever has the highest log L above the point in
// hand (the evaluator keeps the best point). False where the limit stands
// at its floor already or was given.
bool lower_limit_for(const std::vector<std::int32_t>& held, double cost, double& xlike) {
  const double before = numbers.psmall;
  if (!lower_pivot_limit()) return false;
  const double start_like = estimates.xbest;
  for (const double share : {1e-3, 1e-2, 1e-1}) {
    const double to = std::max(share, numbers.psmall / before);
    base::Vec<double> moved = estimates.parvec;
    for (const std::int32_t p : held)
      moved(p) = estimates.parlogs(p) ? moved(p) + 0.5 * std::log(to) : moved(p) * std::sqrt(to);
    double f = 0.0, moved_like = 0.0;
    loglike(moved, estimates.nparm, f, moved_like, 1);
  }
  if (estimates.xbest > start_like) {
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    xlike = estimates.xbest;
  }
  say_in_iterates(" *** A variance held at the limit for small pivots, " + base::printed("%.1e", before) +
      " times its trait's variance, costs about " + base::printed("%.1e", cost) + " in log L: AI-REML goes on with the limit " +
      base::printed("%.1e", numbers.psmall) + " from log L = " + base::printed("%.6f", xlike));
  return true;
}

// The derivatives at the best point, its rows at zero at their working
// pivot: log L into xlike.
void derivatives_at_best(std::int32_t& iter, double& xlike) {
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  put_pivots_at_zero(estimates.parvec, ZeroPivot::working);
  double f = 0.0;
  loglike(estimates.parvec, estimates.nparm, f, xlike, 1);
  ai_reml_internal::form_derivatives(iter, true);
  jacob_var2chol(false, aireml_terms.myjacob);
}

// The pivots free below the limit whose maximum the information of the
// point in hand (derivs.der1, der2) puts at zero (pivots_modelled_at_zero),
// over the free parameters of the point.
std::vector<std::int32_t> modelled_at_zero(std::int32_t n) {
  FreeParameters free = check_hmatrix(n, derivs.der2, estimates.parvec);
  (void)hold_at_pivot_limit(n, derivs.der2, derivs.der1, estimates.parvec, free);
  return pivots_modelled_at_zero(n, derivs.der2, derivs.der1, estimates.parvec, free);
}

// The diagonal parameters of the last columns of the factors fitted at
// reduced rank (in the design of the equations) that the information of the
// point in hand (derivs) takes to zero (pivots_modelled_at_zero): log L
// rises towards a lower rank still, where the information of a column
// near zero, of the order of its square, makes every step fall far short.
std::vector<std::int32_t> reduced_columns_to_zero(std::int32_t n) {
  const std::vector<std::int32_t> last = last_factor_columns(n);
  if (last.empty()) return last;
  FreeParameters free = check_hmatrix(n, derivs.der2, estimates.parvec);
  (void)hold_at_pivot_limit(n, derivs.der2, derivs.der1, estimates.parvec, free);
  std::vector<std::int32_t> to_zero = pivots_modelled_at_zero(n, derivs.der2, derivs.der1, estimates.parvec, free, last);
  // Or held at the limit, its slope pointing below it.
  for (const std::int32_t p : outward_pivots_at_limit(n, derivs.der1, estimates.parvec))
    if (std::find(last.begin(), last.end(), p) != last.end() && std::find(to_zero.begin(), to_zero.end(), p) == to_zero.end())
      to_zero.push_back(p);
  return to_zero;
}

// A matrix fitted at reduced rank whose last column the information takes
// to zero at the best point (reduced_columns_to_zero): AI-REML goes on from
// the best point with that column at zero (0 whole: the factor stands in
// the design), and the run keeps the lower rank where that phase ends no
// lower than the best point at the rank fitted; else it goes back to that
// point, its phase's end as it was. Where the phase at the rank fitted
// handed its point over before its end (maximise.boundary_exit), the point
// at the lower rank, higher than where that phase stood, need not be
// higher than where it would have ended: true, the matrices at the rank
// fitted in kept, and settle_boundary compares the two ends.
bool lower_reduced_rank(std::int32_t ai_its, std::int32_t& iter, double& xlike, base::Mat<double>& kept) {
  if (!options.principal || !pivots_may_go_to_zero()) return false;
  derivatives_at_best(iter, xlike);
  const std::vector<std::int32_t> columns = reduced_columns_to_zero(estimates.nparm);
  if (columns.empty()) {
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    return false;
  }
  const double before = estimates.xbest;
  base::Vec<double> best = estimates.parbest;
  point_matrices(best, kept);
  const bool converged = maximise.converged, fake = maximise.fakeconv, handed = maximise.boundary_exit;
  const std::string why = maximise.unconv_reason;
  const base::Mat<double> lower = matrices_with_columns_at_zero(best, columns);
  xlike = log_l_of_matrices(lower);
  take_as_best(xlike);
  estimates.xbest = xlike;
  std::string names;
  for (std::size_t k = 0; k < columns.size(); ++k)
    names += std::string(k == 0 ? "" : ", ") + "\"" + std::string(base::trim_right(model.krandom(estimates.iparnos(1, columns[k])))) + "\"";
  say_in_iterates(" *** The last column of the factor of " + names + ", fitted at reduced rank, goes to zero: AI-REML goes on at a " +
      "rank lower still from log L = " + base::printed("%.6f", xlike));
  say_ranks();
  maximise.converged = false;
  maximise.fakeconv = false;
  ai_reml(ai_its, iter, xlike, false, true);
  if (handed) return true;
  if (not_below_best(estimates.xbest, before)) return false;
  // Lower than the point at the rank fitted: back to it.
  xlike = log_l_of_matrices(kept);
  take_as_best(xlike);
  estimates.xbest = xlike;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  maximise.converged = converged;
  maximise.fakeconv = fake;
  maximise.boundary_exit = handed;
  maximise.unconv_reason = why;
  maximise.last_phase = Maximiser::aireml;
  say_in_iterates(" *** At the lower rank log L stays below " + base::printed("%.6f", before) + ": the estimates at the rank fitted stand");
  return false;
}

}  // namespace boundary_rank_internal

namespace boundary_rank_internal {

// The end of a phase on the boundary from the best point: the active-set
// steps near it, then the rounds that set pivots to zero, lower the limit
// for small pivots and free the rising directions (settle_boundary).
double settle_rounds(std::int32_t ai_its, std::int32_t& iter, double& xlike) {
  const double criterion = maximise.aiconv_like;
  // Each pivot may go to zero and come back a few times, no more.
  const std::int32_t rounds = 4 + 2 * numbers.mfit;
  // The point the run goes on with: the best one.
  const auto at_rest = [](double cost) {
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    return cost;
  };
  // AI-REML again from the point in hand, with the second-derivative terms
  // of the factor: near the boundary the variances near zero (a row freed
  // from zero, a pivot of another matrix going to zero beside rows at zero)
  // make the information alone promise steps far too long. Those terms hold
  // the curvature of the rows at zero too. A phase that the boundary ended
  // where the boundary then changes nothing goes on to the ordinary
  // stopping rule (plain).
  const auto go_on = [&](bool plain) {
    if (plain) {
      for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
      double f = 0.0;
      loglike(estimates.parvec, estimates.nparm, f, xlike, 1);
    }
    maximise.converged = false;
    maximise.fakeconv = false;
    ai_reml(ai_its, iter, xlike, !plain, !plain);
  };
  // Near the boundary, the active-set steps from the best point (true
  // where they converged); where they do not settle, the rounds below go
  // on from the best point they reached.
  // (So does a point whose phase handed it over where a factor's pivot crept
  // towards zero on the log scale, above ten times the limit.)
  const auto active_set_settles = [&] {
    if (!maximise.boundary_exit) maximise.pivots_creeping.clear();
    const bool creeping = !maximise.pivots_creeping.empty();
    if (!maximise.converged || maximise.last_phase != Maximiser::aireml ||
        !(creeping || near_the_boundary(estimates.parbest))) {
      maximise.pivots_creeping.clear();
      return false;
    }
    const ActiveSetEnd end = active_set_steps(iter, xlike, ai_its);
    maximise.pivots_creeping.clear();
    if (end == ActiveSetEnd::converged) return true;
    if (end == ActiveSetEnd::unconverged) {
      maximise.converged = true;
      maximise.unconv_reason.clear();
      for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    }
    return false;
  };
  if (active_set_settles()) return at_rest(0.0);
  // Once the limit went down for a matrix that cannot lower its rank (whose
  // pivot held at the old limit kept these steps off), the steps are tried
  // again where the phase right after it handed its point over with
  // nothing else to settle: a pivot of another matrix on its way to zero
  // would creep there on the log scale, each rise a steady share of the
  // last, until the change in log L fell below the criterion far below
  // the maximum.
  bool lowered = false;
  for (std::int32_t round = 1;; ++round) {
    const bool just_lowered = lowered;
    lowered = false;
    if (!maximise.converged || maximise.last_phase != Maximiser::aireml) {
      hand_over_unconverged_end(iter);
      return at_rest(-1.0);
    }
    const std::int32_t n = estimates.nparm;
    // Nothing held at its floor, no rows at zero: nothing to settle (no
    // derivatives of the point are formed).
    bool any_held = false;
    for (std::int32_t p = 1; p <= n && !any_held; ++p) any_held = diagonal_at_pivot_limit(p);
    if (!any_held && !any_parameter_at_zero() && !maximise.boundary_exit) return 0.0;
    derivatives_at_best(iter, xlike);
    std::vector<std::int32_t> to_zero, held;
    split_held(outward_pivots_at_limit(n, derivs.der1, estimates.parvec), to_zero, held);
    const double cost = cost_of(held), zero_cost = cost_of(to_zero);
    const std::size_t at_limit = to_zero.size();
    for (const std::int32_t p : modelled_at_zero(n))
      if (std::find(to_zero.begin(), to_zero.end(), p) == to_zero.end()) to_zero.push_back(p);
    std::vector<RisingDirection> rising;
    for (const RisingDirection& d : rising_directions_at_zero())
      if (d.rise > criterion) rising.push_back(d);
    if (round > rounds && (!to_zero.empty() || !rising.empty() || cost > criterion)) {
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: pivots went on moving between their floor and zero after " +
                               std::to_string(rounds) + " rounds";
      return at_rest(cost);
    }
    // A pivot that cannot go to zero, held at the limit where it costs more
    // than the criterion: the limit goes down once to its floor, first (a
    // residual held at the limit takes up variance that the other matrices
    // then lack).
    if (cost > criterion && lower_limit_for(held, cost, xlike)) {
      lowered = true;
      go_on(false);
      continue;
    }
    // A pivot held at its floor in a matrix whose rows go to zero, or free
    // below the limit where the information puts its maximum at zero, is at
    // zero: the matrix goes on at the rank of its other rows.
    // Where the equations of the inverses judge that point below the best
    // one, it goes on in the factor form (go_on_from): a growth curve whose
    // maximum lies at rank 1, reached after EM with the two other pivots at
    // the limit, 1.3e-3 below that maximum, had the point with those rows
    // at their working pivot 0.024 below it, and stopped there.
    const auto said = [&](double at) {
      const std::string from = "AI-REML goes on at lower rank from log L = " + base::printed("%.6f", at);
      if (at_limit > 0)
        say_in_iterates(" *** " + std::string(at_limit == 1 ? "A variance" : "Variances") +
            " held at the limit for small pivots cost about " + base::printed("%.1e", zero_cost) + " in log L: set to zero, " +
            from);
      if (to_zero.size() > at_limit)
        say_in_iterates(" *** " + std::string(to_zero.size() - at_limit == 1 ? "A variance" : "Variances") +
            " below the limit for small pivots moving towards zero: set to zero, " + from);
    };
    if (!to_zero.empty() && go_on_from(matrices_with_pivots_at_zero(estimates.parbest, to_zero), xlike, iter, said)) {
      say_ranks();
      go_on(false);
      continue;
    }
    // The directions out of the rows at zero in which log L rises: freed,
    // one for each matrix, along a line search.
    const Freed freed = rising.empty() ? Freed::no_rise : free_along(rising, criterion, xlike);
    if (freed == Freed::higher) {
      std::string names;
      double rise = 0.0;
      for (std::size_t k = 0; k < rising.size(); ++k) {
        names += std::string(k == 0 ? "" : k + 1 == rising.size() ? " and " : ", ") + "\"" +
                 std::string(base::trim_right(model.krandom(rising[k].matrix))) + "\"";
        rise += rising[k].rise;
      }
      say_in_iterates(" *** From the pivots at zero of " + names + " log L rises by about " + base::printed("%.1e", rise) +
          ": freed, AI-REML goes on from log L = " + base::printed("%.6f", xlike));
      go_on(false);
      continue;
    }
    if (maximise.boundary_exit && just_lowered && active_set_settles()) return at_rest(0.0);
    if (maximise.boundary_exit) {
      go_on(true);
      continue;
    }
    // A limit given with --pivot stays as given: the note says what it
    // costs.
    if (cost > step_rules::held_cost_criterion() && !numbers.psmall_given) {
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: a variance held at the lowest limit for small pivots, " +
                               base::printed("%.1e", numbers.psmall) + ", costs " + base::printed("%.1e", cost) +
                               " in log L, more than the criterion on its change";
    } else if (freed == Freed::not_found) {
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: log L rises out of the rows at zero by about " + base::printed("%.1e", rising.front().rise) +
                               ", but no point along the direction was higher";
    }
    return at_rest(cost);
  }
}

// The phase at the rank fitted that handed its point over before its end
// goes on from its point (kept, the matrices at the rank fitted) to its own
// end, settled as the point at the lower rank was (cost, its cost); the run
// keeps the higher of the two ends, with the state of the road that reached
// it. Returns the cost of the end kept.
double keep_higher_end(std::int32_t ai_its, std::int32_t& iter, double& xlike, const base::Mat<double>& kept,
                       double cost) {
  base::Mat<double> lower("point at the lower rank");
  point_matrices(estimates.parbest, lower);
  const double lower_like = estimates.xbest;
  const bool converged = maximise.converged, fake = maximise.fakeconv, unconverged = maximise.unconverged;
  const std::string why = maximise.unconv_reason;
  const Maximiser phase = maximise.last_phase;
  xlike = log_l_of_matrices(kept);
  take_as_best(xlike);
  estimates.xbest = xlike;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  say_in_iterates(" *** AI-REML goes on at the rank fitted from log L = " + base::printed("%.6f", xlike) +
      ", to compare its end with the one at the lower rank, " + base::printed("%.6f", lower_like));
  maximise.converged = false;
  maximise.fakeconv = false;
  maximise.last_phase = Maximiser::aireml;
  ai_reml(ai_its, iter, xlike, false, true);
  const double other = settle_rounds(ai_its, iter, xlike);
  if (not_below_best(estimates.xbest, lower_like)) {
    say_in_iterates(" *** At the lower rank log L stays below " + base::printed("%.6f", estimates.xbest) +
        ": the estimates at the rank fitted stand");
    return other;
  }
  xlike = log_l_of_matrices(lower);
  take_as_best(xlike);
  estimates.xbest = xlike;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  maximise.converged = converged;
  maximise.fakeconv = fake;
  maximise.unconverged = unconverged;
  maximise.boundary_exit = false;
  maximise.unconv_reason = why;
  maximise.last_phase = phase;
  say_in_iterates(" *** At the rank fitted log L stays below " + base::printed("%.6f", lower_like) +
      ": the estimates at the lower rank stand, log L = " + base::printed("%.6f", xlike));
  say_ranks();
  return cost;
}

// Beside a diagonal matrix whose variances the steps on the factor's
// columns bound: a point whose information takes a last column to zero is
// handed to those steps at the rank fitted, as it stands, where d_c on its
// natural scale reaches zero by a step, or stays off it at the maximum of
// that rank (on the log scale either approach creeps; the steps take D on
// the places after the rank for the curvature of a small last column).
bool column_to_zero_beside_diagonal(std::int32_t& iter, double& xlike) {
  if (!options.principal || !factor_columns_beside_diagonal()) return false;
  derivatives_at_best(iter, xlike);
  const bool to_zero = !reduced_columns_to_zero(estimates.nparm).empty();
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  return to_zero;
}

}  // namespace boundary_rank_internal

double settle_boundary(std::int32_t ai_its, std::int32_t& iter, double& xlike) {
  using namespace boundary_rank_internal;
  // A matrix fitted at reduced rank near the boundary: the steps in the
  // chart of its factor's columns (factor_columns.h), each column at zero
  // held there, from the best point.
  // So does a point whose phase handed it over where variances crept
  // towards zero on the log scale (ai_reml_internal::creeps_to_zero).
  const bool creeping = maximise.last_phase == Maximiser::aireml && maximise.boundary_exit && !maximise.creeping.empty();
  if (creeping) {
    std::string names;
    for (std::size_t k = 0; k < maximise.creeping.size(); ++k) {
      const std::int32_t p = maximise.creeping[k];
      names += std::string(k == 0 ? "" : ", ") + "\"" + std::string(base::trim_right(model.krandom(estimates.iparnos(1, p)))) +
               "\" " + std::to_string(parameter_row(p));
    }
    say_in_iterates(std::string(" *** ") + (maximise.creeping.size() == 1 ? "Variance " : "Variances ") + names +
        " creeping to zero on the log scale: the steps on the factors' columns go on");
  }
  bool gave_way = false;
  if (maximise.last_phase == Maximiser::aireml &&
      (factor_columns_take(estimates.parbest) || creeping || column_to_zero_beside_diagonal(iter, xlike))) {
    // (A converged end returns what its pivots held at their floor cost,
    // for the note of the held pivots.)
    double held = 0.0;
    const ActiveSetEnd end = factor_column_steps(iter, xlike, ai_its, &held);
    gave_way = end == ActiveSetEnd::residual_at_floor;
    if (end != ActiveSetEnd::not_taken && !gave_way) {
      for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
      return end == ActiveSetEnd::converged ? held : -1.0;
    }
  }
  base::Mat<double> kept("point at the rank fitted");
  const bool compare = maximise.last_phase == Maximiser::aireml && lower_reduced_rank(ai_its, iter, xlike, kept);
  const double cost = settle_rounds(ai_its, iter, xlike);
  // Steps on the factors' columns that gave their point back where the
  // residual went singular go on from the rounds' end, its pivots held at
  // the floor there, once: the factor's columns go to their maximum (at
  // the end of the rounds alone the joint matrix of a direct and a social
  // effect stood at full rank, its last pivot small, 3e-4 below the
  // maximum at its rank, and -c from that point ended with status 4).
  // Where they give it back again, no step rose from a point whose step
  // promised more than the criterion: the end is unconverged, as the
  // steps' own end is there (taken as the rounds' end after Powell's
  // search, it ended with status 0 0.008 below the maximum).
  if (gave_way && !compare && maximise.last_phase == Maximiser::aireml) {
    double held = 0.0;
    const ActiveSetEnd again = factor_column_steps(iter, xlike, ai_its, &held);
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    if (again == ActiveSetEnd::converged) return held;
    if (again == ActiveSetEnd::unconverged) return -1.0;
    if (again == ActiveSetEnd::residual_at_floor) {
      for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
      xlike = estimates.xbest;
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: no point along the step of the factors of reduced rank raises log L";
      return -1.0;
    }
  }
  const double end = compare ? keep_higher_end(ai_its, iter, xlike, kept, cost) : cost;
  // A converged end with rows held at the pivot of a row at zero, in a
  // layout that kept the hand-over at the first row at zero away (penalised
  // splines beside other random effects): the point goes on in the factor
  // form, where the rows stand at exactly 0 and the rows beside them reach
  // their maximum (converged_end_takes_factor_form).
  if (maximise.converged && maximise.last_phase == Maximiser::aireml && FactorFormHandOverTaken::taken() &&
      any_parameter_at_zero()) {
    base::Mat<double> covs = matrices_with_pivots_at_zero(estimates.parbest, {});
    if (converged_end_takes_factor_form(covs)) throw FactorFormHandOver{std::move(covs), iter, estimates.xbest, std::nullopt};
  }
  return end;
}

}  // namespace tarsil
