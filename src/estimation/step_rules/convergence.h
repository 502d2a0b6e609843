// The stopping rules of the iterates of the average-information REML (and
// the relative change of the parameters that the EM forms share): when an
// accepted step ends the iterates as converged, what the quadratic model
// still predicts, and how an unconverged end is explained.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

namespace step_rules {

// Relative change of the parameters: sqrt(sum (xold - xnew)^2 / sum
// xnew^2) over those not held at their values (FIXVAR,
// fixparameters.fixcovparm), free of the parameters' unit; -999
// (undefined, never a small change) when every element of xnew is zero.
// A held parameter changes by nothing and would only scale the change of
// the others by its size (genetic groups held at 1e10: by 1e-5).
double relative_change(std::int32_t n, const base::Vec<double>& xold, const base::Vec<double>& xnew);

// The convergence tests after an accepted step (gradient norm at the point
// the step was taken from below maximise.aiconv_norm, or rise in log L
// below maximise.aiconv_like; none when log L fell) with their lines in
// Iterates (and on the screen with -v: the estimation says once at its end
// that it converged), and the history of the last three iterates in
// maximise.cchanges. Sets maximise.converged. held_rise (below 0: none):
// with variances held at the pivot limit, the rise of log L that the Newton
// step of the free parameters promised; the test on the rise in log L then
// needs it below its limit as well, since a small gain along a step cut
// short does not make the held point a maximum. rise_before: the rise to
// the maximum that the full average-information step predicted at the
// point the step was taken from (predicted_rise); no test says converged
// while that rise less the step's gain is at or above maximise.aiconv_like,
// except the test on the change in log L after a step that made less than
// a tenth of step_promise, the rise the step taken promised in its own
// quadratic model (the model does not hold there), when that step was at
// least a tenth of the Newton step. Returns true where the iterates have
// stalled: the change in log L is below its limit, the predicted rise is
// not, and a step cut below a tenth made less than a tenth of its promise.
// previous_gain (0: none) is the rise of the accepted iterate before: no
// test says converged after a full step while the rises still to come at
// the rate the last two show (rises_to_come) are at or above
// maximise.aiconv_like, nor after a step the line search cut back to a
// tenth of its length or more that followed a rise at or above it.
// new_bound: the step was taken with a pivot held at the limit for small
// pivots that was not at the limit when the iterate before began (the step
// before brought it there); no test says converged after it, since the
// rises before belong to another set of free parameters. cut_shortfall
// (0: none): where the line search cut the accepted step before to a tenth
// of its length or more, the rise its Newton step predicted less the rise
// it made; no test says converged while that less the step's gain is at or
// above maximise.aiconv_like.
bool check_convergence(double current, double previous, double held_rise = -1.0, double rise_before = 0.0,
                       double step_promise = 0.0, double previous_gain = 0.0, bool new_bound = false,
                       double cut_shortfall = 0.0);

// The sum of the rises still to come where each iterate's rise is r times
// the one before, r = gain / previous_gain (at most 0.95): gain r / (1 - r);
// 0 without two rises.
double rises_to_come(double gain, double previous_gain);

// The norm of the gradient g of log L in the covariance components (n of
// them), each times its unit (component_unit: c_i c_j for a covariance,
// 1 for a canonical eigenvalue), so that it is the same number in any unit
// of the traits. A component k with tied_to(k) != 0 (tied_to allocated)
// takes its gradient into that of the component it moves with.
double gradient_norm(std::int32_t n, const base::Vec<double>& g, const base::Vec<std::int32_t>& tied_to);

// Half of g' H^-1 g over the n free parameters of a step, H the packed
// information matrix h and g the gradient (as eztimates forms them from
// derivs.der1 and der2): the rise of log L to the maximum of its quadratic
// model, which the full average-information step predicts. Directions of
// no curvature (eigenvalues not above 1e-8 of the largest) predict nothing.
double predicted_rise(std::int32_t n, const base::Vec<double>& h, const base::Vec<double>& g);

// Whether the pivots held at their limit, costing held_cost in log L
// (held_pivot_cost), decide the maximum, so that an AI-REML phase hands its
// point to the driver that settles the boundary: they cost more than the
// criterion on the change in log L and ten times the rise to the maximum
// that the step of the other parameters promises (rise_before); while the
// others' step gains more, the phase goes on with them.
bool boundary_decides(double held_cost, double rise_before);

// The criterion that the cost of the pivots held at the lowest limit for
// small pivots (in standard units, that no phase lowers further) is judged
// by at the end of a phase on the boundary: AI-REML's own criterion on the
// change in log L, also where AI-REML checks the end of an EM, PX-EM,
// Powell or simplex road at the finer criterion of that road
// (maximise.aiconv_of_run), so that the check ends where the AI-REML road
// ends at the same point. (EM's 1e-6 once judged a residual's pivots held
// at 1e-5 of their traits' variances, costing 9.9e-5, and the check ended
// with status 4 at the maximum AI-REML ends at with status 0.)
double held_cost_criterion();

// Why a phase ended without converging, for the note of an unconverged
// end: the line search failed, no better point was found along the step,
// or the limit of maxits iterates was used up; then, where log L still rose
// (gain the rise of the last iterate, previous_gain that of the one
// before), by how much, and how many more iterates would reach the
// maximum at the rate of those two (iterates_still_needed).
std::string unconverged_reason(std::int32_t maxits, bool failed, bool no_better, const std::string& stalled = "",
                               double gain = 0.0, double previous_gain = 0.0);

// The iterates still needed where the rises of log L fall by the ratio r of
// the last two (gain, then previous_gain before it) an iterate: the first k
// with gain r^k below limit (1 where gain is below it already); 0 where the
// rises do not fall or there are not two.
std::int32_t iterates_still_needed(double gain, double previous_gain, double limit);
// The names of the (up to three) parameters that carry most of the rise the
// step from from to to promised, for the note of a stalled phase.
std::string stalled_parameters(std::int32_t nparm, const base::Vec<double>& from, const base::Vec<double>& to);
// Convergence where the line search found that no step can show a change
// of log L above its rounding: the change along the step in hand and the
// rounding, on the screen and in "Iterates".
void converged_below_rounding(double change, double rounding);
// Convergence where a step that found no better point promised a rise of
// log L below the criterion on its change (limit): the point is within the
// criterion of the maximum of its quadratic model.
void converged_by_promise(double rise, double limit);

}  // namespace step_rules

}  // namespace tarsil
