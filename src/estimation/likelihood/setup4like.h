// Set-up of the likelihood evaluation.
#pragma once

namespace tarsil {

// Allocates and initialises the arrays of the likelihood and its
// derivatives, penalties and covariance terms.
void setup4like();

// Sparse branch: allocates the mixed-model equations in the storage of
// their Cholesky factor and partitions the factor into supernodes. Stops at
// once, giving the size of the factor and the memory it needs, when that
// memory is not available.
void setup4mmm();

// How the factorisation treats the end of the matrix, from the structure
// in the sparse block: with options.supernode the supernode partition
// (sparse.nnode, sparse.inode) and, with a dense trailing block asked for,
// its width; otherwise the dense trailing block by fill. Part of setup4mmm;
// to be called again whenever the structure changes (a new ordering).
void partition_factor();

// Allocates the residual terms used by the estimation.
void alloc_resids();

}  // namespace tarsil
