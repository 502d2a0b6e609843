// The parameters an average-information matrix carries information on.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"
#include "estimation/step_rules/free_parameters.h"

namespace tarsil {

// Factorises a copy of the half-stored matrix hmat (order n, positive
// definite at a maximum) by a Cholesky factorisation with diagonal pivoting,
// largest remaining pivot first (ties to the later position), stopping at
// the first pivot below numbers.zero. A parameter whose pivot was not taken
// is held fixed for the step when its value qq(i) is exactly 0 or it is a
// component held at its starting value. Returns the free parameters so
// found (every one when all n pivots are taken). No usable pivot at all
// stops the run, saying so in plain words (the matrix's elements in the
// log).
FreeParameters check_hmatrix(std::int32_t n, const base::Vec<double>& hmat, const base::Vec<double>& qq);

// After check_hmatrix, on the free parameters it returned: holds for the
// step every free diagonal parameter of a "Variance"/"Cholesky" factor
// that stands at the limit for small pivots (diagonal_at_pivot_limit)
// while its first derivative der1 (parameter scale) asks to go below it,
// so that the Newton step is that of the free parameters with the pivot
// held, not one that parvec2covs would cut back afterwards. A pivot is
// held only while it stays outward at the maximum of the quadratic model
// (matrix hmat, half-stored, parameter scale) over the other free
// parameters; one whose slope the others' step turns back inside stays
// free. The pivots held are marked in free, which is numbered again;
// returns the number of parameters held (0: free unchanged).
std::int32_t hold_at_pivot_limit(std::int32_t n, const base::Vec<double>& hmat, const base::Vec<double>& der1,
                                 const base::Vec<double>& qq, FreeParameters& free);

// After a Newton step of the free parameters free (steps, all n places):
// holds every free diagonal parameter that stands at the limit for small
// pivots (diagonal_at_pivot_limit) while both its first derivative der1
// and its step point beyond the limit: a pivot that hold_at_pivot_limit
// released because the others' steps turn its slope inside, and that
// steps outward all the same, where several were released at once or the
// step's matrix is not the one they were judged on. parvec2covs would cut
// such a step back at the floor, leaving a trial point off the step's
// line on which no shortened step gains. A pivot whose own slope points
// inside stays free (the bound is not the one that holds it). The pivots
// held are marked in free, which is numbered again; returns their number
// (0: free unchanged).
std::int32_t hold_outward_steps(std::int32_t n, const base::Vec<double>& steps, const base::Vec<double>& der1,
                                const base::Vec<double>& qq, FreeParameters& free);

// The log L that the variances held at the limit for small pivots cost at
// the point qq: for every diagonal parameter at the limit
// (diagonal_at_pivot_limit) whose first derivative der1 (parameter scale)
// asks to go below it, the rise of log L to a pivot of zero on the line
// of its slope. With the pivot p = l^2 (l the factor's diagonal, or
// exp(x) on the log scale) the rise is p |dL/dp| = l |dL/dl| / 2 =
// |dL/dx| / 2, the same in every unit of the traits. 0 when none is held.
double held_pivot_cost(std::int32_t n, const base::Vec<double>& der1, const base::Vec<double>& qq);

// The free diagonal parameters (free) of pivots that stand free below the
// limit for small pivots (parameter_below_limit, covariances/
// pivot_limit.h) whose maximum the quadratic model of log L (matrix hmat,
// half-stored, gradient der1, parameter scale, at the point qq) puts at
// zero or below: with d the Newton step of the free parameters, the model
// in the pivot P = l^2 (l the factor's diagonal, or exp(x) on the log
// scale), linear in P, has its maximum at P (1 + 2 d / l), or P (1 + 2 d),
// so at zero or below where the step would halve l (or lower x by a half).
// A pivot whose logarithm goes on to minus infinity takes steps that shrink
// it by a share of itself an iterate, each gaining less than the one before
// (on the log scale, with the second-derivative terms, a quarter to a half
// of its logarithm's unit). Their parameters, in order; none where the
// model has no maximum.
std::vector<std::int32_t> pivots_modelled_at_zero(std::int32_t n, const base::Vec<double>& hmat,
                                                  const base::Vec<double>& der1, const base::Vec<double>& qq,
                                                  const FreeParameters& free);
// The same for the diagonal parameters of the list given.
std::vector<std::int32_t> pivots_modelled_at_zero(std::int32_t n, const base::Vec<double>& hmat,
                                                  const base::Vec<double>& der1, const base::Vec<double>& qq,
                                                  const FreeParameters& free,
                                                  const std::vector<std::int32_t>& candidates);

// The parameters held_pivot_cost counts: the diagonal parameters at the
// limit whose slope der1 asks to go below it, in their order.
std::vector<std::int32_t> outward_pivots_at_limit(std::int32_t n, const base::Vec<double>& der1,
                                                  const base::Vec<double>& qq);

}  // namespace tarsil
