// Modified Cholesky factorisations that make the Newton step of an
// average-information iterate safe when the matrix is indefinite or nearly
// singular, and the solution with their pivoted factor.
//
// Full arrays are base::Mat with ndim rows (the leading dimension); only the
// diagonal and the strict lower triangle are read and written. Permutations
// are 1-based: position k of the factor stands for row P(k) of the matrix.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// x := the solution of H x = b, where L L' = H(P, P) with the lower
// triangular factor L in a (ndim rows, n columns). x and b may be the same
// vector.
void solve(std::int32_t ndim, std::int32_t n, const base::Mat<double>& a,
           const base::Vec<std::int32_t>& p, base::Vec<double>& x, const base::Vec<double>& b);

// Schnabel-Eskow modified Cholesky factorisation of the symmetric matrix in
// the lower triangle of a: L L' = H(P, P) + diag(E) with E >= 0, written
// over the lower triangle. On entry tau is the exponent of the relative
// tolerance (2 eps)^tau, on return the largest addition E(n).
void modchl(std::int32_t ndim, std::int32_t n, base::Mat<double>& a, base::Vec<std::int32_t>& p,
            double& tau);

// Newton step by the Schnabel-Eskow factorisation. hess: the n x n matrix
// of the n free parameters (half-stored), grad: its right-hand side,
// parameter_at(i): the position in the full parameter vector of free
// parameter i. newtsteps (the full parameter vector) is cleared and
// receives the step at those positions; a dominant element of the step is
// damped. tau returns the largest amount added to a diagonal element.
// principal selects the tolerance exponent 0.6 (else 0.5). Without
// parameters (n < 1) the step is 0 and tau 0.
void eskow_modchol(double& tau, std::int32_t n, const base::Vec<double>& hess,
                   const base::Vec<double>& grad, const base::Vec<std::int32_t>& parameter_at,
                   base::Vec<double>& newtsteps, bool principal);

// Newton step by the Forsgren-Gill-Murray partial Cholesky factorisation:
// columns are factorised, largest remaining diagonal first, while that
// element is not clearly dominated by its row; the rest is replaced by the
// identity. Arguments as for eskow_modchol; tau returns 0. Writes the line
// "forsgren" with n and the number of columns factorised.
void forsgren_parchol(double& tau, std::int32_t n, const base::Vec<double>& hess,
                      const base::Vec<double>& grad, const base::Vec<std::int32_t>& parameter_at,
                      base::Vec<double>& newtsteps);

}  // namespace tarsil
