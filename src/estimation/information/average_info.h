// The average-information matrix of REML at the current point.
//
// For every covariance parameter k a working variable per record,
// b_k = dV/dtheta_k P y, is formed; the matrix is 1/2 B'PB. It is obtained
// without forming P: one pass over the recoded data accumulates B'R^-1B
// and the right-hand sides W'R^-1B of the working variables in the
// mixed-model equations; these are then solved through the Cholesky factor
// of the coefficient matrix held for the point (L S = W'R^-1B) and S'S is
// subtracted. The result is kept with the opposite sign, -1/2 B'PB, in
// derivs.devl2 (upper triangle by rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarsil {

// Forms derivs.devl2 for the point whose factor, solutions and covariance
// inverses (with their derivative matrices) are current: the estimation
// driver calls it after loglike at that point. iterate is the caller's
// iterate number (999 after convergence); the result does not depend on it.
void average_info(std::int32_t iterate);

// The models whose records the information pass cannot take: a correlated
// pair of random regressions with more than one trait, a pair whose second
// effect is not fitted for one of the traits in a random-regression or
// reduced-rank model, a penalised spline there, and genetic groups with
// random regressions. unsupported_info_model gives the cause (what it is,
// what it concerns, the program's label), none for a model the pass takes;
// refuse_unsupported_info_models stops with it, and average_info calls it
// first.
struct InfoRefusal {
  std::string cause, which, tag;
};
std::optional<InfoRefusal> unsupported_info_model();
void refuse_unsupported_info_models();

// Whether the working variables of every random effect of the model can be
// formed from the relationship-weighted residual sums (options.superai),
// the road that never goes through the inverse of a covariance matrix: all
// but an explicit genetic-group effect, a correlated pair whose second
// effect is not fitted for one of the traits, and social random
// regressions.
bool residual_sums_take_model();

}  // namespace tarsil
