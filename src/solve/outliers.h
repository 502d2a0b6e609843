// Outlier statistics of residuals and of random-effect levels: the terms
// that the solution and residual writers combine into the statistics.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// solutions.uv (krfit(irand) rows, one column per level, allocated by the
// caller) := G^-1 u of random effect irand: its inverse covariance matrix
// across coefficients times its inverse relationship matrix across levels,
// times the effect's solutions in solutions.solsave.
void aom_numerator(std::int32_t irand);

// tdia(1..krfit) := the terms T_ii of the coefficients of one level of
// random effect irand, through the Cholesky factor of the coefficient
// matrix at the estimates. full: the caller's retained switch handed on to
// the products with the factor.
void calc_tdiag(bool& full, std::int32_t irand, std::int32_t level, std::int32_t krfit, base::Vec<double>& tdia);

// tblock(1..krfit, 1..krfit) := the whole block of those terms among the
// coefficients of the level: the covariance matrix of the level's part of
// G^-1 u, G^-1 - G^-1 C^uu G^-1 (the diagonal that of calc_tdiag).
void calc_tblock(bool& full, std::int32_t irand, std::int32_t level, std::int32_t krfit, base::Mat<double>& tblock);

// pdia(i) := the diagonal element P_ii of R^-1 - R^-1 W C^-1 W' R^-1 for
// every record i of the subject held in datavecs / ddvecs.
void calc_pdiag(bool& full, base::Vec<double>& pdia);

// Whether the terms of the outlier statistics of a random effect carried
// through the factor of its matrix can be formed from the records
// (outlier_terms_by_records): the equations of the factors, not dense,
// weights on the residuals (RESIDUAL, MACE) or on the design (DESIGN) if
// any. (Social effects come only in random regressions, whose records'
// designs lay out the mates' slots.)
bool outlier_terms_from_records();

// gu(k, l) := (G^-1 u) and tii(k, l) := the diagonal of G^-1 - G^-1 C G^-1
// of coefficient k of level l of random effect irand, on the scale of its
// matrix, where the equations carry the effect through the factor T of its
// matrix, of any rank: Z'Py = Z'R^-1 e and Z'PZ = Z'R^-1 Z - (W'R^-1 Z)'
// C^-1 (W'R^-1 Z), Z the design of the coefficient itself (not of the
// factor's columns), from one pass over the records' residuals under the
// solutions in solutions.solsave, with the quadratic forms through the
// factor of the equations. At a singular T, where G^-1 does not exist,
// these are the terms the statistic stands for, the limit of those of
// G^-1 as a row of G goes to zero.
// The columns of the levels in the equations are held for as many levels
// at a time as make up this many (row, value) pairs (16 bytes each), one
// pass over the records for each such batch after a first that counts them.
void outlier_terms_by_records(bool& full, std::int32_t irand, base::Mat<double>& gu, base::Mat<double>& tii);
inline std::int64_t outlier_pairs_per_pass = std::int64_t{1} << 23;

namespace outliers_internal {
// q' C^-1 q = ||L^-1 q||^2 through the current Cholesky factor of the
// coefficient matrix (dense, or sparse of the augmented order n, whose last
// row is not part of q); elements of q before i0 are zero. The sparse solve
// overwrites qvec(i0..n-1).
double mul_cholxvec(bool full, std::int32_t n, std::int32_t i0, base::Vec<double>& qvec);
}  // namespace outliers_internal

}  // namespace tarsil
