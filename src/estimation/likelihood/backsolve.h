// Solutions of the mixed-model equations from the Cholesky factor of the
// augmented matrix.
#pragma once

namespace tarsil {

// The factor in the sparse store carries the forward-solved right-hand
// sides in its last row (numbers.nsrow); one backward pass over its
// columns gives solutions.solns(1..nsrow-1) in the factor's numbering, with
// solns(0) and solns(nsrow) 0. The factor is not changed; every diagonal
// element must be positive (the factor of a valid point).
void mmm_backsolve();

}  // namespace tarsil
