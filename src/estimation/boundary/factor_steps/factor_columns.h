// The maximum over the semi-definite matrices of a matrix fitted at
// reduced rank (G = T T', T of q x r in the design of the equations) by an
// active set: each column of T in the chart T_c = sqrt(d_c) l_c (l_c of 1
// at the column's own place in the factor's pivot order), in which a
// column at zero is d_c of exactly 0, a bound that a step reaches; the
// variances of a diagonal matrix whose rows may go to zero likewise, each
// v >= 0 on its natural scale; every other parameter on its natural scale.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"
#include "estimation/boundary/active_set.h"
#include "estimation/step_rules/factor_columns_layout.h"

namespace tarsil {

// Whether the steps take a point: estimation/step_rules/factor_columns_layout.h.

// The slopes of log L out of a column at zero: the block D_SS of
// D_G = dlog L / dG of matrix m on the places s = column .. q of its
// factor's pivot order (s x s, by columns), at the point x (laid out as
// estimates.parvec, on the natural scale, the column's parameters at
// zero): for a factor of full order (its rows at zero columns at zero in
// the equations) from one derivative pass with every column at zero set to
// a short vector (estimation/boundary/zero_row_slopes.h); for one of
// reduced rank, whose equations have no column for the places after its
// rank, from one pass for each place with the column set to a short vector
// u_j (its gradient there is 2 D_G u_j, to the order of |u_j|^3). Evaluates points off the path of the estimation (none becomes
// the best one); the caller evaluates its own point again.
std::vector<double> slopes_out_of_zero_column(const base::Vec<double>& x, std::int32_t m, std::int32_t column,
                                              std::int32_t& iter);

// From the best point: projected Newton steps of the average information
// (less the chart's own curvature, where that leaves it positive
// definite) in the chart above, each column at zero held there. A step
// that takes some d_c below the threshold of a row at zero puts that
// column at zero, exactly; the step is halved while log L does not rise.
// Where the model promises less than a thousandth of the criterion on the
// change in log L and the last step that rose met its own promise, or the
// last rise is below the criterion with the projected gradient below its
// criterion, or (for factors of full order and beside a diagonal matrix)
// the promise, the last rise and the rises still to come at the rate of
// the last two are below it, as AI-REML judges, and the step of that
// promise then rises by what it promised to a quarter (a small promise
// whose last step did not meet its own is taken that way too), or no step
// rises while the promise or the gradient meets its criterion, the first
// column at zero of each matrix is
// checked: where the largest eigenvalue of D_SS is positive and the
// quadratic model along its eigenvector promises at least the criterion,
// the column is freed along it and the steps go on (a variance of a
// diagonal matrix at zero likewise, by its slope and information there);
// else the point is the maximum. Each iterate is said on the screen and in Iterates; xlike
// receives the log L of the best point. limit: the run's limit of AI-REML
// iterates where the run options gave it (else 30). Where no step rises
// beside a diagonal of the residual at its floor, or along a step that takes
// one through it, the best point goes back to the road before
// (ActiveSetEnd::residual_at_floor). held (where given) receives, at a
// converged end, what the diagonals held at their floor cost in log L.
ActiveSetEnd factor_column_steps(std::int32_t& iter, double& xlike, std::int32_t limit, double* held = nullptr);

}  // namespace tarsil
