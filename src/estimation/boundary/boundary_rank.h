// The end of an AI-REML phase on the boundary of the semi-definite
// matrices (the rows at zero themselves: estimation/step_rules/
// rows_at_zero.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

// A line of the boundary's steps, on the screen and in "Iterates".
void say_in_iterates(const std::string& line);

// The covariance matrices covs (standard units, the layout of model.cov)
// as the parameter vector of AI-REML, the rows at zero of the estimation
// kept there, evaluated: their log L.
double log_l_of_matrices(const base::Mat<double>& covs);

// The end of a converged AI-REML phase (search types 1 and 6): the point
// on the boundary. At the best point, a pivot held at its floor whose slope
// points below it: of a matrix whose rows go to zero (covariances/
// pivot_limit.h), its row goes to zero, the matrix goes on at the rank of
// its other rows (their order in the factor taken afresh, the rows at zero
// last) and AI-REML goes on over the parameters left; of a matrix whose
// rank cannot be lowered (the residual's), held at the limit for small
// pivots where holding it costs (held_pivot_cost) more than the criterion
// on the change in log L, the built-in limit goes down once to its floor
// (lowest_pivot_limit) and AI-REML goes on. Then the slopes out of the
// rows at zero are checked: the directions in which log L rises by more
// than the criterion are freed along a line search and AI-REML goes on. A
// pivot that cannot go to zero held at the floor where it costs more than
// the criterion, or a rising direction along which no higher point is
// found, leaves the run unconverged. Says each step on the screen and in
// Iterates. A matrix fitted at reduced rank whose last column goes to
// zero goes on a rank lower still (in the layouts the steps on the columns
// of a factor do not serve); where the phase at the rank fitted had handed
// its point over before its end, that phase goes on too, and the higher of
// the two settled ends stands. Returns the cost of the pivots held at the limit at the point
// the run ends at (-1 where the phase did not converge or the road ended
// otherwise).
double settle_boundary(std::int32_t ai_its, std::int32_t& iter, double& xlike);

}  // namespace tarsil
