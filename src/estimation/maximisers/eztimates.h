// The modified Newton step of an average-information iterate and the
// repairs of trial points.
#pragma once

#include <cstdint>

#include "base/array.h"
#include "estimation/step_rules/free_parameters.h"

namespace tarsil {

// From derivs.der2 and derivs.der1 of the free parameters free (as
// check_hmatrix and the holds after it leave them) forms the Newton step
// derivs.newtsteps = M^-1 g with M the average-information matrix made
// safely positive definite in the way maximise.modify_chol chooses:
//   0  tau = 0, added to the diagonal (grown only when M is short of rank)
//   1  eigenvalues below tau raised to tau
//   2  tau = 0: exact inverse through the eigen decomposition; tau > 0:
//      tau (adjusted by the smallest eigenvalue) added to the diagonal
//   3  Schnabel-Eskow modified Cholesky factorisation
//   4  Forsgren-Gill-Murray partial Cholesky factorisation
// tau derived from the extreme eigenvalues (set_tau); modes 0 to 2 halve the
// step while its slope lies below -10000. alpha := 1, slope := -der1'd,
// parnew := parvec + d (with maximise.tie_caneigs cut where two canonical
// eigenvalues meet, alpha the fraction taken), repaired (damage control),
// and xlike := its log L. A diagonal parameter at the limit for small
// pivots whose slope and step point beyond the limit is held
// (step_within_limits: marked in free, which is numbered again) and the
// step of the others taken again, until none does; returns the number of
// pivots so held.
// parvec is estimates.parvec, the point the step leaves.
// A mode outside 0..4 stops the run with a message.
std::int32_t eztimates(std::int32_t nparm, FreeParameters& free, double& tau, double& alpha, double& slope,
                       base::Vec<double>& parvec, base::Vec<double>& parnew, double& xlike);

namespace eztimates_internal {

// H (half-stored, order free.nfree) and g of the free parameters from
// derivs.der2 and der1. A parameter tied to another (derivs.tied_to)
// moves with it: the two are one parameter, whose curvature and slope are
// those of the sum of their moves.
void get_hessian(std::int32_t nparm, const FreeParameters& free, base::Vec<double>& h, base::Vec<double>& g);

// tau from the largest and smallest eigenvalues of the matrix (zero for a
// well-conditioned matrix), scaled by maximise.ff_aimfact when
// maximise.aim_factor is set and the factor is positive.
double set_tau(double lambda1, double lambdan);

// The step d (newtsteps, all nparm positions; a tied parameter takes the
// step of the one it is tied to) and the tau used, from the free-parameter
// matrix h (half-stored, order free.nfree) and gradient g, in mode `mode`;
// no evaluation. Returns the slope -der1'd after the slope control.
double newton_step(std::int32_t mode, std::int32_t nparm, const FreeParameters& free, base::Vec<double>& h,
                   const base::Vec<double>& g, double& tau);

// The Newton step of newton_step from h and g (as get_hessian forms them
// for free), with every diagonal parameter at the limit for small pivots
// whose slope (derivs.der1) and step both point beyond it held
// (hold_outward_steps, qq the point the step leaves) and the step of the
// others taken again, h and g formed afresh, until no such step is left.
// Returns the slope of the last step; held := the number of pivots so
// held.
double step_within_limits(std::int32_t mode, std::int32_t nparm, FreeParameters& free, base::Vec<double>& h,
                          base::Vec<double>& g, const base::Vec<double>& qq, double& tau, std::int32_t& held);

// A matrix held at lower rank, or a pivot free below the limit
// (covariances/pivot_limit.h): a free pivot on the log scale that goes to
// zero takes a Newton step (derivs.newtsteps, from the point parvec) far
// below its floor (its logarithm has no maximum, and its information, of
// the order of its square, says nothing of how far); its step goes to the
// floor, where the next iterate holds it (and the driver sets it to zero),
// the steps of the others as they are, or, where the steps of the others
// (coupled to those cut) would then no longer raise log L, the whole step
// is shortened to the first floor it meets. Returns the slope of the step
// (that of the whole step given: slope).
double steps_to_floors(std::int32_t nparm, const base::Vec<double>& parvec, double slope);

// Before that cut: a free diagonal on the log scale whose step goes below
// its floor as steps_to_floors takes it, beside another diagonal of its
// matrix that the iterate holds at the limit (a matrix going singular, its
// pivots one by one to their floor), goes to its floor, and the other free
// parameters take the step of the quadratic model given that move, H_FF
// d_F = g_F - H_FC d_C (h and g formed afresh for them, mode and tau as for
// newton_step), where that step still raises log L (slope below 0); else
// the step stays as it was. Returns the slope of the step. (Cut alone,
// the others' whole step assumed the diagonal went far below its floor: a
// residual going singular, its second pivot held, took its first diagonal
// to the floor at every iterate, the line search cut each step to a tenth
// or less, and a continuation crept to its iterate limit 0.28 below the
// maximum.)
double steps_onto_floors(std::int32_t mode, std::int32_t nparm, const FreeParameters& free, base::Vec<double>& h,
                         base::Vec<double>& g, const base::Vec<double>& parvec, double& tau, double slope);

// The matrix of a penalised spline's coefficients (semi-parametric
// effects): the variances of the coefficients carry little information
// (a few directions of the basis), and far below their maximum (starting
// values of the order of the traits' variances, where those of the
// coefficients stand some hundred times above) the Newton step of their
// factor runs a thousand times its size, through zero, to a plateau of
// huge variances of opposite correlation, where log L creeps back by some
// hundredths an iterate (the spline of age of two traits: 11 below its
// maximum after the default 10 iterates). The step is shortened as a whole
// so that it moves each such factor by at most its own size (the root of
// the sum of squares of its elements on their natural scale), and a
// diagonal on the log scale grows by at most a factor of two: the factor
// at most doubles in an iterate, and shrinks as the step takes it. Returns
// the slope of the step.
double steps_within_spline_factors(std::int32_t nparm, const base::Vec<double>& parvec, double slope);

// The matrix of explicit genetic groups (GENGROUPS) estimated: a few
// levels, some of them all but absorbed by the fixed effects, carry
// little information on it, and from starting values tens of times its
// maximum the Newton step of its factor ran a hundred thousand times the
// matrix's size, to a plateau of huge variances at a correlation near one
// where log L falls as the matrix grows but the steps no longer brought it
// back (two traits: 15 below the maximum, unconverged, the end note saying
// the groups' variance rose towards no finite point). The step is
// shortened as a whole so that the factor's size (the root of the sum of
// squares of its elements, a diagonal on the log scale by its value) at
// most doubles in an iterate; a step that shrinks or turns the factor is
// taken whole. (A bound on every move, as the spline's, held an element
// near zero there and ended a case 5 below its maximum.) Returns the
// slope of the step.
double steps_within_group_factors(std::int32_t nparm, const base::Vec<double>& parvec, double slope);

// Repairs the trial vector in place: an "Original" residual matrix made
// positive definite with its zero elements kept, else canonical eigenvalues
// held within their bounds.
void damage_control(base::Vec<double>& parnew);

}  // namespace eztimates_internal

// Holds the canonical eigenvalue parameters (after estimates.npreres) within
// [ceig_min + small/10, ceig_max - small/10] on the scale of
// penalties.can_form (the lower end ceig_min + caneig_lower_margin() / 10
// where that margin lies below numbers.caneig_margin).
void constrain_caneig(double small, base::Vec<double>& parvec);

}  // namespace tarsil
