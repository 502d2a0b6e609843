// Dense blocks of the sparse factorisations: the run-wide work block
// sparse.ttt2 and the Cholesky factorisation of a large dense block by
// threads.
//
// Threads: the program links the OpenMP flavour of OpenBLAS, which runs a
// kernel single-threaded when it is called inside an active parallel region
// and otherwise with as many threads as OpenMP allows. Threaded BLAS inside
// our own parallel regions would oversubscribe the cores, and the library's
// own threaded Cholesky degrades badly when the machine is loaded, so the
// factorisations split large blocks into tiles themselves and run one
// single-threaded kernel per tile as OpenMP tasks.
#pragma once

#include <cstdint>

namespace tarsil::dense_blocks {

// Makes sparse.ttt2 the zeroed block with rows and columns lo..hi: a held
// block of those bounds is reused, a block of other bounds is released
// first; a failed allocation is reported as "TTT2" and stops the run.
void hold_ttt2(std::int32_t lo, std::int32_t hi);

// Cholesky factorisation of the lower triangle of the n x n block a
// (leading dimension lda), as LAPACK dpotrf with uplo "L" does it; returns
// its error code (i > 0: the leading minor of order i is not positive
// definite). With tiles, a large block is factorised in tiles by tasks of
// the current team (or of a team opened here when called outside a
// parallel region), or with one thread by panels of a tile column that sum
// every element as the tiles do: the tiles depend only on n, so the factor
// is the same to the last bit at any number of threads; a smaller block by
// one LAPACK call in one thread.
// Without tiles, one LAPACK call as the caller's threads have it.
int potrf_lower(int n, double* a, int lda, bool tiles);

}  // namespace tarsil::dense_blocks
