// A maximum on the boundary of the semi-definite matrices: pivots that go
// to zero are set to zero, the matrix estimated at the rank of its other
// columns, and the point checked against every direction of the
// semi-definite matrices that leaves it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"
#include "estimation/step_rules/free_parameters.h"

namespace tarsil {

// A direction at a matrix held at lower rank in which log L rises: the
// covariance matrix of its rows at zero (their variances given the other
// rows) grows by t v v' from 0. slope is dlog L / dt there, rise the gain
// of the quadratic model along it (slope^2 / 2 information).
struct RisingDirection {
  std::int32_t matrix = 0;
  std::vector<std::int32_t> rows;  // the rows at zero
  std::vector<double> v;           // unit vector on them
  double slope = 0.0, information = 0.0, rise = 0.0;
};

// The directions in which log L rises from the pivots held at zero of
// each matrix, one per matrix (the leading eigenvector of the slopes of
// log L in the covariances of its rows at zero, where its eigenvalue is
// positive), from the first derivatives (derivs.devl1) and the average
// information (derivs.devl2) in the covariance components at the point
// estimates.parvec. Empty when no slope points back into the semi-definite
// matrices: the point is then the maximum over them, to the first order.
std::vector<RisingDirection> rising_directions_at_zero();

// Whether a pivot held for the step (free.held, at the limit for small
// pivots) belongs to a matrix whose rows may be held at zero while the
// limit stands at its floor (the run lowered it): such a pivot is at zero,
// and the driver sets it there.
bool pivots_at_floor_go_to_zero(std::int32_t nparm, const FreeParameters& free);

// The curvature that the average information leaves out in the loadings
// of the rows held at zero (the elements of their rows of the factor in
// the columns of the other rows): the second derivative of log L in two
// loadings L(s, c), L(s', c) on one column holds 2 D_ss' besides the
// information, D_SS = dlog L / dG on the rows at zero, negative
// semi-definite at a maximum on the boundary, while the information of a
// loading on a small column is small. Its part below zero, from the first
// derivatives in the components (derivs.devl1), is taken into the
// information der2 (half-stored, nparm parameters): true where any was.
bool add_zero_row_curvature(std::int32_t nparm, base::Vec<double>& der2);

// The covariance matrices (the layout of model.cov, standard units) of the
// point x with the diagonal parameters listed (those of pivots held at the
// limit for small pivots) set to zero: each such row becomes a combination
// of the rows before it in its factor's order, the other rows keep their
// variances and covariances.
base::Mat<double> matrices_with_pivots_at_zero(const base::Vec<double>& x, const std::vector<std::int32_t>& pivots);

// The covariance matrices of the point x with t v v' added on the rows at
// zero of each rising direction given (t: to the maximum of its quadratic
// model, and a pivot at least twice the limit for small pivots).
base::Mat<double> matrices_freed_along(const base::Vec<double>& x, const std::vector<RisingDirection>& directions);

// The end of a converged AI-REML phase (search types 1 and 6): the point
// on the boundary. At the best point, the variances held at the limit for
// small pivots whose slope points below it cost (held_pivot_cost) what
// log L would rise with them at zero. Where that is above the criterion on
// the change in log L, the built-in limit goes down once to its floor
// (numbers.psmall_floor) and AI-REML goes on, so that a pivot whose maximum
// lies between zero and the limit can stand there. A pivot of a random
// effect's matrix held at the floor goes to zero: the matrix goes on at the
// rank of its other rows (their order in the factor taken afresh, the rows
// at zero last) and AI-REML goes on over the parameters left, with the
// ordinary stopping rule. At the end the slopes out of the rows at zero
// are checked: the directions in which log L rises by more than the
// criterion are freed (their pivots to the maximum of their quadratic
// model) and AI-REML goes on. A pivot that cannot go to zero (the
// residual's) held at the floor where it costs more than the criterion
// leaves the run unconverged. Says each step on the screen and in
// Iterates. Returns the cost of the pivots held at the limit at the point
// the run ends at (-1 where the phase did not converge or the road ended
// otherwise).
double settle_boundary(std::int32_t ai_its, std::int32_t& iter, double& xlike);

// The lines that say which matrix is estimated at which rank, and which of
// its rows stand at zero (their variance given the rows before them), for
// the screen, the log and SumEstimates.out; empty when none is.
std::vector<std::string> rank_note();

}  // namespace tarsil
