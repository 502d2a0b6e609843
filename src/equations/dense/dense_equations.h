// Dense mixed-model equations.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Numbers the equations without reordering (equations set to zero get no
// row; in SNP runs the SNP equations come last), renumbers the recoded
// data and allocates the dense store (take_full_dense_store; not in a
// marker-effects run, whose mode takes the store of its road), the
// right-hand sides and the solution arrays.
void setupdense();
// The dense store in full storage (densemme.zhzfull, nsrow x nsrow), its
// size said first, a store that does not fit refused naming what sizes it.
void take_full_dense_store();
// The SNP numbering: the SNP equations listed in snp_analyses.qtlskip and
// numbered after all others.
void set_jeq4tolp();
// orders.ieqnew and orders.ieqold (n old equations) from orders.jeq.
void set_ieqnew0(std::int32_t n);

// Assembles the mixed-model equations of the current covariance inverses
// as one dense matrix in the lower triangle of densemme.zhzfull, the
// right-hand sides in sparse.xrhs(1..nsrow), y'R^-1y in sparse.dia(nsrow).
// A subject whose residual covariance matrix is not positive definite, or
// covariable products that are not numbers, stop the run.
void build_dense();
// The same; invalid_point: such a point was met, the build ended there and
// the point is invalid for the likelihood.
void build_dense(bool& invalid_point);
// Adds the covariable block sparse.xhx (n covariables, upper triangle) to
// the dense store; every product that is not exactly zero.
void xhx2dense(std::int32_t n);
// Adds the covariance-inverse times relationship-inverse blocks of every
// random effect to the dense store; randomvars.detl := 0.
void mmm_dense_peds();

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
// element once; without couplings only its rows 0 to numbers.lim1 (the
// right-hand sides and the covariables' couplings).
void qhq2dense(bool upper, bool couplings = true);

}  // namespace tarsil
