// Penalties on partial autocorrelations, correlations and canonical
// eigenvalues with an effective sample size (their own strength), with
// their first and second derivatives.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// The penalty on the partial autocorrelations ("PACPAC") or correlations
// ("KORREL") of the penalised matrices at x; with mode >= 1 also its
// derivatives in penpac.d1pen and penpac.d2pen. Returns false when the
// point cannot be penalised (it is then an invalid point); x is not
// changed.
bool pac_penalise(std::int32_t mode, double& penalty, const base::Vec<double>& x);

// The Beta penalty on the canonical eigenvalues ("KANEIG") at x; with
// mode >= 1 also its derivatives. Returns false when the eigenvalues of x
// are refused (an invalid point); x is not changed.
bool can_penalise(std::int32_t mode, double& penalty, const base::Vec<double>& x);

}  // namespace tarsil

namespace tarsil {

// Partial autocorrelations of the correlation matrix in the leading n x n
// block of hh (both triangles), in place: for i < j the partial correlation
// of i and j given the variables between them. xcc, xvi, xvj (ld x ld)
// receive per pair the partial covariance and the two residual variances.
// tol: pivot tolerance of the generalised inverses of the blocks between.
void cor2pac(base::Mat<double>& hh, base::Mat<double>& xcc, base::Mat<double>& xvi, base::Mat<double>& xvj,
             double tol, std::int32_t n, std::int32_t ld);

// The correlation matrix of the partial autocorrelations in the leading
// n x n block of hh, in place (the inverse of cor2pac); all ld x ld elements
// are written.
void pac2cor(base::Mat<double>& hh, double tol, std::int32_t n, std::int32_t ld);

// The vectors of the correlations of variables i1 - 1 and j1 + 1 with the
// variables i1..j1 between them, and the block of those variables, cut out
// of rmat (order n) in place (zero elsewhere).
void rrrsubs(std::int32_t i1, std::int32_t j1, std::int32_t n, base::Vec<double>& r1i, base::Vec<double>& r1j,
             base::Mat<double>& r2, const base::Mat<double>& rmat);

// r1i' W r1j over the block i1..j1, W symmetric with the elements of rinv
// on and below its diagonal.
double rrrmult(std::int32_t i1, std::int32_t j1, std::int32_t n, const base::Vec<double>& r1i,
               const base::Vec<double>& r1j, const base::Mat<double>& rinv);

}  // namespace tarsil
