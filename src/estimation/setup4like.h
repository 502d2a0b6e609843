// Set-up of the likelihood evaluation.
#pragma once

namespace tarsil {

// Allocates and initialises the arrays of the likelihood and its
// derivatives, penalties and covariance terms.
void setup4like();

// Sparse branch: allocates the mixed-model equations in the storage of
// their Cholesky factor and partitions the factor into supernodes.
void setup4mmm();

// Allocates the residual terms used by the estimation.
void alloc_resids();

}  // namespace tarsil
