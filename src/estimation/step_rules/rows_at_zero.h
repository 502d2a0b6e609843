// The rows of a matrix held at zero (covariances/pivot_limit.h): a matrix
// G whose rows S stand at zero is L_r L_r' plus the pivot of a row at zero
// on the rows S, the columns of the factor of the other rows first in its
// order; every semi-definite matrix near it is L_r L_r' plus the covariance
// matrix T of the rows S given the others, so that the point is the
// maximum over the semi-definite matrices when it is the maximum over L_r
// and the slope of log L in T has no positive eigenvalue.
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
  // The t of the maximum of the quadratic model (at least one that takes
  // the pivot freed to twice the threshold of a row at zero), and the
  // shortest share of it that keeps the pivot above the threshold.
  double step = 0.0, least_scale = 1.0;
};

// The directions in which log L rises from the pivots held at zero of
// each matrix, one per matrix (the leading eigenvector of the slopes of
// log L in the covariances of its rows at zero, where its eigenvalue is
// positive), from the first derivatives (derivs.devl1) and the average
// information (derivs.devl2) in the covariance components at the point
// estimates.parvec. Empty when no slope points back into the semi-definite
// matrices: the point is then the maximum over them, to the first order.
std::vector<RisingDirection> rising_directions_at_zero();

// The first derivatives of log L in the covariance components (the layout
// of derivs.devl1) in the directions that the free parameters move the
// matrices in: for each matrix with rows at zero, D = dlog L / dG less its
// part on the complement of the columns of its other rows, N D N (N the
// projector on that complement), which no free parameter moves (the slopes
// out of the rows at zero, which stay at a maximum on the boundary); the
// other matrices' as they are. At a matrix of full rank, devl1 itself.
base::Vec<double> gradient_at_rank(const base::Vec<double>& devl1);

// Whether a pivot held for the step (free.held, at its floor) belongs to a
// matrix whose rows go to zero (covariances/pivot_limit.h): such a pivot
// is at zero, and the driver sets it there.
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

// The covariance matrices (the layout of model.cov, standard units) of the
// point x with the whole columns of the factors whose diagonal parameters
// are listed set to zero: a factor of reduced rank at the rank of its other
// columns (the rows at zero of the other matrices kept there).
base::Mat<double> matrices_with_columns_at_zero(const base::Vec<double>& x, const std::vector<std::int32_t>& columns);

// The covariance matrices of the point x with t v v' added on the rows at
// zero of each rising direction given (t: scale times its step).
base::Mat<double> matrices_freed_along(const base::Vec<double>& x, const std::vector<RisingDirection>& directions,
                                       double scale);

// Whether a matrix whose rows go to zero stands near the boundary at the
// point x (laid out as estimates.parvec): a row at zero, or a pivot (the
// variance of its row given the rows before it, in standard units) below
// ten times the limit for small pivots, where steps on the log scale of
// its factor's diagonal creep towards zero.
bool near_the_boundary(const base::Vec<double>& x);

// Whether the active-set steps (estimation/boundary/active_set.h) serve
// the model: every covariance matrix by "Variance" or "Original", at its
// order, none of one common variance (a residual by classes of a random
// regression a matrix for each class), no
// permanent environment carried with the residuals, no penalty, and some
// matrix whose rows go to zero.
bool active_set_layout();

// Whether the active-set steps take the point x: their layout, a matrix
// near the boundary (or, creeping, a factor whose pivot AI-REML found
// creeping towards zero on the log scale, wherever it stands), and no
// matrix whose rank cannot be lowered held at the limit for small pivots
// (diagonal_at_pivot_limit, on estimates.parvec, which x is to be).
bool active_set_takes(const base::Vec<double>& x, bool creeping = false);

// The lines that say which matrix is estimated at which rank, and which of
// its rows stand at zero (their variance given the rows before them), for
// the screen, the log and SumEstimates.out; empty when none is. Checked:
// the end of an estimation that converged, where the slopes out of the
// rows at zero were checked, says that no direction raises log L; other
// notes (a report of a stored point, a row going to zero on the way, a
// run that did not converge) do not.
std::vector<std::string> rank_note(bool checked = false);

}  // namespace tarsil
