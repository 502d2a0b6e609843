// Dense mixed-model equations.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Numbers the equations without reordering and allocates the dense
// coefficient matrix.
void setupdense();

// Builds, factorises and solves the dense equations. Ends the run.
void denseblup();

// Assembles the mixed-model equations of the current covariance inverses
// as one dense matrix in the storage of densemme.how_factor (densemme.zhzfull
// or densemme.zdense), the right-hand sides in sparse.xrhs(1..nsrow).
void build_dense();

// Adds v to element (max(i, j), min(i, j)) of the dense coefficient matrix
// (ordered equation numbers; 0 stops the run).
void add2_densemme(std::int32_t i, std::int32_t j, double v);
// The number of elements of the dense coefficient matrix that are not 0.
std::int64_t densemme_nonzeros();
// Element (max(i, j), min(i, j)) of the dense coefficient matrix (its lower
// triangle or diagonal); 0 when i or j is 0. n is not used.
double get4_densemme(std::int32_t i, std::int32_t j, std::int32_t n);

// Clears the dense coefficient matrix (k < 1), or only its lower triangle
// with the diagonal (k >= 1, the strict upper triangle kept), then
// sparse.xrhs and sparse.xhx.
void init_densemme(std::int32_t k);
// densemme.zhzdia := the diagonal of densemme.zhzfull; then the lower
// triangle copied into the upper one (to_upper) or the upper into the
// lower.
void zhz_low2upp(bool to_upper);
// One pass over the recoded data into the dense store: the equations
// (k = 0) or their derivative with respect to residual parameter k;
// analysis types 1 and 2, and 3 and 4 (random regression).
void mmm_dense_muv(std::int32_t k);
void mmm_dense_rreg(std::int32_t k);
// Adds the subject block sparse.qhq onto the dense coefficient matrix (row
// 0 to sparse.xrhs): every non-zero element (upper false) or each pair's
// element once.
void qhq2dense(bool upper);

}  // namespace tarsil
