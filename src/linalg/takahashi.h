// Sparse inverse of the coefficient matrix: the elements of C^-1 within the
// pattern of the Cholesky factor of the augmented mixed-model matrix (the
// Takahashi subset), formed in place of the factor in the sparse store
// (see ggsfct.h for the storage), column by column or supernode by
// supernode, with the solutions of the equations on the way.
//
// After either inverse: sparse.dia(j) and the elements of sparse.xspars in
// rows below numbers.nsrow hold the elements of C^-1; the elements in the
// right-hand-side row and sparse.dia(n) keep values of the factor (in the
// LDL' form for the column-wise routine, the Cholesky form for the
// supernodal one); solutions.solns holds the solutions; every element of
// likelihoods.current is -999.99, so that the next likelihood evaluation
// builds and factorises again. The factor is gone.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// The column-wise factor of order n into its LDL' form in place: dia(j)
// becomes L(j,j)^2 and every element of column j is divided by L(j,j). One
// parallel loop over the columns.
void chol2ldl(std::int32_t n);

// The solutions (solutions.solns, all of it cleared first) from the LDL'
// form by one back substitution with the unit triangular factor and the
// right-hand-side row. qq and temp: work vectors of at least n reals.
void backsol_ldl(std::int32_t n, base::Vec<double>& qq, base::Vec<double>& temp);

// The sparse inverse of the column-wise factor of order n.
void takaha_inverse(std::int32_t n);

// The sparse inverse of the supernodal factor of order n over the
// partition in sparse.nnode / sparse.inode: supernode by supernode from the
// last, with dense kernels (and threads on the large supernodes and on the
// independent subtrees). A dense block held in sparse.ttt2 is released
// first; sparse.ttt2 and sparse.fff2 are not allocated on return. A
// diagonal block that LAPACK cannot invert is reported through lapack_rank
// with its switch ("TAKAHA", "DPOTRI"); the run then goes on column-wise.
void takainv_nodes(std::int32_t n);

}  // namespace tarsil
