// Conversions of one covariance matrix shared across the program: from the
// matrix of its parameters to the covariance matrix, and from a covariance
// matrix to its correlations. Full storage, column by column.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/array.h"

namespace tarsil {

// The covariance matrix v (n x n, both triangles) from the matrix of
// parameters x under the eight-character word pform: x x' for "Variance"
// and "Cholesky" (x a factor), a copy of x for "Original"; any other word
// leaves v as it was.
void varpar2var(std::string_view pform, std::int32_t n, const base::Mat<double>& x, base::Mat<double>& v);

// The correlation matrix of the covariance matrix in the leading n x n
// block of c (stored with ndim rows), in place; the lower triangle is the
// source. A product of two variances below tol stops the run with two
// message lines.
void cov2cor(base::Mat<double>& c, double tol, std::int32_t n, std::int32_t ndim);

}  // namespace tarsil
