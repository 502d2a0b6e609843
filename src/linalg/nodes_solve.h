// Forward substitution of a block of right-hand sides through the
// supernodal factor held in the sparse block (sparse.dia, sparse.xspars
// with their subscripts, the partition in sparse.nnode / sparse.inode):
// L S = X for np right-hand sides at once, each supernode's diagonal block
// by dtrsm and its rows below by dgemm on the whole block of right-hand
// sides.
#pragma once

#include <cstdint>

namespace tarsil {

// x holds the right-hand sides equation by equation: x[(r-1)*np + k] is
// right-hand side k (0 .. np-1) of equation r (1 .. n). Columns 1 .. m
// (m <= n) of the factor are eliminated; rows beyond m receive their
// updates but are not divided by their diagonal. Without a partition that
// covers the factor the solve goes column by column.
//
// Factors of at least nodes_solve::parallel_min equations are solved by
// subtrees of the supernode tree (each on one thread, its updates of the
// rows above it kept apart and added in a fixed order) and then the
// supernodes above them in order, their rows below in fixed blocks shared
// by the threads. The sums do not depend on the number of threads: the
// result is the same to the last bit for any team. Smaller factors are
// solved in the calling thread with the BLAS in one thread, the same to
// the last bit whatever the threads of the program.
void nodes_forward_rhs(std::int32_t n, std::int32_t m, std::int32_t np, double* x);

namespace nodes_solve {
// Orders from which the solve goes by subtrees (tests lower it).
inline std::int32_t parallel_min = 20000;
// Rows of one piece of the update of a wide supernode's rows below.
inline std::int32_t row_block = 256;
// Rows below times columns times right-hand sides from which a block of a
// supernode above the subtrees is worked by the team (tests set it to 0).
inline std::int64_t team_work_min = std::int64_t{1} << 16;
}  // namespace nodes_solve

}  // namespace tarsil
