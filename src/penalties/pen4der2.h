// Second derivatives of the penalty of penalised estimation, and the
// derivatives of covariance matrices with respect to their parameters.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Adds the second derivatives of the penalty at the current point to
// derivs.dypy2 (upper triangle by rows), by the penalty chosen.
void add_pen4der2();

// d1sig (n x n) := dSigma / d theta_ipar of the matrix that parameter ipar
// belongs to, for the point whose covariance inverses were formed last;
// lzero: every element is zero. iran is not used.
void get_d1sigma(std::int32_t ipar, std::int32_t iran, std::int32_t n, bool& lzero, base::Mat<double>& d1sig);

// d2sig (n x n) := d2 Sigma / d theta_ipar d theta_jpar of matrix iran (a
// negative iran: the phenotypic matrix, zero for parameters of two
// matrices); lzero: every element is zero.
void get_d2sigma(std::int32_t ipar, std::int32_t jpar, std::int32_t iran, std::int32_t n, bool& lzero,
                 base::Mat<double>& d2sig);

// The eigenvalues of a half-stored matrix of order estimates.nparm (the
// second derivatives of y'Py), largest first, ten to a line.
void dypy2eig(const base::Vec<double>& dypy2);

}  // namespace tarsil
