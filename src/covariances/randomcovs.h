// Random-effect covariance inverses: from the parameter vector to the
// inverse (or, under "Cholesky", the factor) and log determinant of every
// random effect's covariance matrix, and their derivatives (state block
// randomvars).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Rebuilds randomvars.sigs and randomvars.detran from xvec (nparm
// parameters); with ideriv >= 1 also the derivative arrays (td0, td,
// trran1, their companions ...cc, and the mask lltd). currnd receives the
// number of each random effect as it is converted, so that after a failure
// it names the offending one. invalid: the parameters of a random effect
// give no valid covariance matrix, or a derivative product is not a number.
void g_inverse(base::Vec<double>& xvec, std::int32_t nparm, std::int32_t ideriv,
               std::int32_t& currnd, bool& invalid);

// Whether random effect irand is held as a factor Q of its covariance
// matrix (randomvars.sigs under "Cholesky", as in reduced-rank fits): Q then
// sits in the design of the equations, and log|C| takes log|Q'Q| (the log
// of the product of the non-zero eigenvalues of Q Q') once for each level
// of the effect.
bool factor_in_design(std::int32_t irand);
// log|Q'Q| over the rank fitted (model.krfit); false when Q'Q is not
// positive definite.
bool factor_logdet(std::int32_t irand, double& logdet);
// d log|Q'Q| / d theta_k for parameter k of the effect, from the
// derivative of the factor in randomvars.td0 (g_inverse with ideriv >= 1).
double factor_logdet_slope(std::int32_t irand, std::int32_t k);

// Whether the average information takes the working values of the random
// effects' parameters from the relationship-weighted residual sums
// (dK/dtheta times (I x A) Z'R^-1 e at each level) rather than from the
// solutions (dK/dtheta K^-1 u): under the run option --super, and wherever
// the equations carry the matrices by their factors at full order
// (covariances/given_rank.h), whose matrices may stand at lower rank. The
// covariance set-up forms randomvars.td for the road this names.
bool information_from_residual_sums();

// c := a b over the leading nrow x ninner and ninner x ncol blocks of a (of
// order na) and b (of order nb); the whole of c (order nc) is cleared
// first. Terms with an exact zero factor are skipped, a factor of exactly 1
// is not multiplied, and only sums above 1e-14 in magnitude are stored.
// A sum that is not a number is stored as it is and the result is false.
// Orders too small for the product stop the run.
bool acc_matmul(const base::Mat<double>& a, const base::Mat<double>& b, base::Mat<double>& c,
                std::int32_t nrow, std::int32_t ncol, std::int32_t ninner, std::int32_t na,
                std::int32_t nb, std::int32_t nc);

}  // namespace tarsil
