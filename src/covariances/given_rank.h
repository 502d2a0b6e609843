// A point a run takes as it stands (--like1, --blup, from the parameter
// file's values or, with -c, from BestPoint; --best, which builds no
// equations, states such a point so too) with rows at zero: its
// equations carry the random effects as T w (T the factor of each
// matrix, of its full order, w with the relationship matrix of the effect
// and the identity between its columns), so that a row at zero is an
// exact zero column of T and no small pivot stands in the equations.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// The smallest pivot of matrix k held in covs (laid out as model.cov, in
// standard units), its rows taken largest remaining variance first, and
// its row (of the matrix in its own order); 1 (row 0) for a matrix that
// cannot hold rows at zero.
struct SmallestPivot {
  double pivot = 1.0;
  std::int32_t row = 0;
};
SmallestPivot smallest_pivot(const base::Mat<double>& covs, std::int32_t k);

// Whether the equations of this run carry the random effects in the
// factor form because the point it takes as it stands holds rows at zero
// (take_given_point_at_its_rank).
bool given_point_in_factor_form();

// Whether the penalty of a penalised estimation (options.penalize) is one
// the factor form takes by the elements of the factors (given_rank.cpp
// names it): the series of tuning factors then runs in that form from its
// start (take_given_point_at_its_rank), its matrices by their factors.
bool penalty_carried_in_factor_form();

// Stops a penalised estimation whose penalty on canonical eigenvalues of
// two regressions (CANEIG ORG, G1 against G1 + G2) has no value at its
// start, G1 + G2 singular there: at the run's start (factor < 0), from the
// parameter file's values or, with -c, the point of BestPoint, unless the
// series begins with the unpenalised factor 0, naming the lines of the
// starting values and what to give; at the start of a penalised factor
// after another (factor its value), from the estimates before.
void refuse_penalised_start_of_singular_sum(double factor);

// Whether the run is one that carries the joint matrix of a direct and a
// social effect in a random regression of several traits (decided on the
// run options alone, as the parameter file is read): --like1, --blup and
// --best at a point, the iterative solvers (--solvit and its forms, the
// dense --solve), and the estimations by AI-REML (from the start, or
// after a derivative-free search) and EM rounds, the random effects
// entering the equations through the factor of the matrix at every point;
// a simulation, which draws from that factor (simulation_draws_rows_at_zero),
// and sampling, from the sampling covariances of such an estimation; not
// the other run modes (the equations of the inverses hold one trait's
// coefficients per pair).
bool social_matrix_of_traits_carried();

// Whether a simulation (--simul) draws the effects of random effect k as
// T w, T the factor of its matrix as given, w standard normal, with its
// rows at zero (pivots that are exact zeros, exact_zero_pivot) at zero
// columns of T, so that the combinations at zero are drawn as exactly 0:
// the joint matrix of a direct and a social effect in a random regression
// of several traits, which the factor form carries at every point. Other
// matrices are drawn at the rank they are fitted at, every pivot above the
// simulation's tolerance.
bool simulation_draws_rows_at_zero(std::int32_t k);

// Whether the equations of an estimation hold the random effects by the
// columns of their factors at full order from its start, so that EM rounds
// take the new matrices from the columns' solutions (u = T w: T S T'), not
// from the equations of the inverses nor from a reduced-rank regression:
// the joint matrix of a direct and a social effect in a random regression
// of several traits, in the factor form (the equations of the inverses hold
// one trait's coefficients per pair).
bool em_rounds_on_factor_columns();

// Whether the run estimates the matrix of a penalised spline in the factor
// form (given_rank.cpp names the weights and equations of the estimations
// the form carries), in a layout the steps on the factors' columns serve.
// Its EM and PX-EM rounds (run in the equations of the inverses, whose
// update T A T' keeps the column space of the factor T and reaches no row
// at zero) hand a point whose row of that matrix creeps towards zero over
// to AI-REML, which takes the row at zero in the factor form; and the steps
// on the factors' columns take a whole step that rose by more than its
// promise on twice, four times ... as far while log L rises
// (factor_columns.cpp).
bool spline_estimation_carried_in_factor_form();

// Whether EM and PX-EM rounds (run in the equations of the inverses, or
// on the factors' columns of the joint direct-social matrix of several
// traits' regressions, em_rounds_on_factor_columns) hand a point whose row
// of a random effect's matrix of order 2 or more creeps towards zero over
// to AI-REML, which takes the row at zero in the factor form, outside the
// estimation of a penalised spline (spline_estimation_carried_in_factor_form)
// and the principal components the run asks for: a layout the factor form
// carries and the steps on the factors' columns serve. The matrices
// followed are those given_matrix_may_hold_zeros names, not diagonal
// (em_algorithm.cpp). (The rounds on the joint matrix's columns crept to
// their limit of 5000 rounds before.)
bool em_rounds_hand_over_rows_at_zero();

// Whether the run is an estimation by AI-REML (no EM or PX-EM rounds, no
// run mode of its own) that continues from the point of BestPoint (-c).
bool continues_estimation_by_ai_reml();

// Whether the run and its layout are such that take_given_point_at_its_rank
// may take the factor form (decided on the options and the model alone):
// a variance of 0 of a diagonal matrix then takes it.
bool layout_takes_factor_form();
// The layouts of that decision, whatever the run: those whose random
// effects the factor form carries.
bool factor_form_carries_layout();

// Whether the rows at zero of the point of estimates.parvec (estimates.at_zero)
// are those that a continuation by AI-REML from BestPoint, which writes them
// as exact zeros, takes in the factor form (take_given_point_at_its_rank):
// a layout the form carries, matrices of order 2 or more at lower rank,
// none of one common variance (a diagonal one of a random effect is), the
// residual in one step and not diagonal, a PEQ matrix (if any) of order 2
// or more that can hold rows at zero, no
// limit given with --pivot. BestPoint then states the log L of its
// matrices with those rows at 0.
bool rows_at_zero_continue_in_factor_form();

// Whether an estimation that reached covs (the point's matrices, laid out
// as model.cov, in standard units, its rows at zero exact zeros) goes on
// from it in the factor form, set up afresh (take_reached_point_at_its_rank):
// an estimation not yet in that form, of any size, in a layout the factor
// form carries and the steps on the columns of the factors serve, without
// covariables (given_rank.cpp says why), where some matrix of order 2 or
// more holds a row at zero and no single variance has a pivot below the
// limit for small pivots.
bool reached_point_takes_factor_form(const base::Mat<double>& covs);
// The part of that decision that needs no point: whether this estimation
// can go on in the factor form at all (decided before the equations are
// ordered, so that the set-up again can take their order over).
bool estimation_may_reach_factor_form();

// Whether a point with rows at zero that AI-REML on the road of the
// inverses reaches goes on in the factor form though its log L there is
// not below the best point's (reached_point_takes_factor_form deciding
// for the point): the outlier statistics of random effects under weights
// on the design in a random regression, whose terms at the working pivot
// of a row at zero stand some 1e-5 of their size from those at 0, and
// whose log L at 0 the line through the working pivots overstated by some
// 5e-7, so that a continuation kept that point above its own.
bool rows_at_zero_leave_the_inverses();

// Whether AI-REML on the road of the inverses that ends converged at covs
// (as above), a row held at the pivot of a row at zero, goes on from it in
// the factor form, as a continuation by AI-REML from that point would: a
// model whose penalised splines beside other random effects alone keep
// the hand-over at the first row at zero away. Held at the pivot, such a
// row's rows beside it did not reach their maximum: a two-trait spline
// beside a random effect of groups, both matrices at rank one, ended
// converged 0.03 below the maximum the form then reached.
bool converged_end_takes_factor_form(const base::Mat<double>& covs);
// The part of that decision that needs no point.
bool converged_end_may_take_factor_form();

// The starting values become covs (as above) and the equations that are
// set up next carry every random effect in the factor form at its full
// order, as a continuation from such a point takes it: called before the
// equations are numbered again.
void take_reached_point_at_its_rank(const base::Mat<double>& covs);

// Called after the starting values are in standard units and before the
// equations are numbered (by --best once the units of BestPoint are set,
// so that a row at zero stands at 0, as written, not at a pivot): a run
// that takes its point as it stands (or an
// estimation by AI-REML that continues from BestPoint), in which
// a matrix that can hold rows at zero has a pivot below the limit for small
// pivots (numbers.psmall) in the values it takes (those of BestPoint with
// -c), not below 0 beyond the rounding of printed digits (a matrix that is
// not semi-definite is refused as before), fits every random effect in the factor form at its full order
// (options.principal, options.principal_not_asked). Runs whose point is
// inside the semi-definite matrices, and the layouts the factor form does
// not carry, keep the equations of the inverses. A continuation takes the
// form only where a matrix of order 2 or more holds a row at zero (exactly,
// or at the pivot of a row at zero of earlier versions' files), no single
// variance has a pivot below the limit, and the steps on the columns of
// the factors serve the layout (no matrix of one common variance, a
// random effect's diagonal matrix by its variances, the residual in one
// step and not diagonal, a PEQ matrix of order 2 or more that can hold
// rows at zero, no limit given with --pivot); its
// average information then comes from the derivatives of the covariance
// matrices (options.superai).
void take_given_point_at_its_rank();

}  // namespace tarsil
