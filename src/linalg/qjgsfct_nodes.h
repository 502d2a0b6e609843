// Supernodal sparse Cholesky factorisation of the augmented mixed-model
// matrix in the compressed-column storage of its factor (see ggsfct.h for
// the storage), supernode by supernode with dense kernels on each
// supernode's block, for the partition in sparse.nnode / sparse.inode
// (supernode k covers the columns inode(k+1)+1 .. inode(k); the diagonal
// block of every supernode is full in the structure).
//
// Neither routine has a pivot tolerance: a diagonal block that is not
// positive definite is recorded through supernodal_block_failed, which
// sets options.switch2old and keeps the scheme; the
// routine then returns at once with the factor incomplete and no dense
// block held in sparse.ttt2.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Right-looking: each supernode, once factorised, subtracts its update from
// the later columns. The scheme of the likelihood evaluation. Large blocks
// are worked on by all threads; with sparse.mmdense of 1 or more the
// factored diagonal block of the last supernode stays in sparse.ttt2.
// The update panels of all the threads of a factorisation take at most
// this much together, their products formed in runs of rows below their
// triangle to keep within it (512 rows at least; qjgsfct_right_nodes.cpp).
// Tests set it to 0, so that small matrices take the runs.
inline double factor_panels_bytes = 16.0 * (1 << 20);

void qjgsfct_right_nodes(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
                         const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
                         base::Vec<double>& dia);

// Left-looking: each supernode gathers the contributions of the earlier
// columns that touch it before its block is factorised; runs in the calling
// thread. iflag is set to 0; sparse.ttt2 is never held on return.
void qjgsfct_left_nodes(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
                        const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
                        base::Vec<double>& dia, std::int32_t& iflag);

}  // namespace tarsil
