// Sparse Cholesky factorisation of a symmetric positive definite matrix held
// in the compressed-column storage of its factor, column by column.
//
// The storage (1-based): dia(j) is the diagonal of column j; the values of
// column j below the diagonal are xspars(ixvec1(j) .. ixvec1(j+1) - 1) in
// ascending row order, the value at position p lying in row
// ixsub(ixvec2(j) + p - ixvec1(j)). The structure is that of the complete
// factor (fill included) and is closed under elimination. Every routine
// overwrites the matrix with its factor L (L L' = matrix) in the same places.
//
// A column-wise routine tests each pivot (the modified diagonal before its
// square root) against tol: a pivot below tol fails, iflag returns the
// failing column and no later column is computed; a pivot that is not a
// number passes. iflag is 0 when the factor is complete.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Left-looking column factorisation with a linked list of waiting columns
// per row. The last ndense columns (0..n) are factorised as one dense block
// (sparse.ttt2, which keeps their factor afterwards) once all earlier columns
// are final; a block that is not positive definite fails as a pivot does.
// A failure writes nothing: the caller says what it means for its matrix.
// progress: a line every sparse.gsfct_int columns.
void ggsfct(std::int32_t ndense, std::int32_t n, const base::Vec<std::int64_t>& ixvec1,
            base::Vec<double>& xspars, const base::Vec<std::int32_t>& ixvec2,
            const base::Vec<std::int32_t>& ixsub, base::Vec<double>& dia, std::int32_t& iflag,
            double tol, bool progress);

// The same factorisation with other loop orders, no dense block and the
// one-line failure report "QJGSFCT invalid pivot - at row": right-looking
// (each finished column updates the later columns at once), left-looking
// scanning every earlier column, and left-looking with a resume position
// for every earlier column. Progress lines with options.verbose.
void qjgsfct(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
             const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
             base::Vec<double>& dia, std::int32_t& iflag, double tol);
void qjgsfct_left(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
                  const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
                  base::Vec<double>& dia, std::int32_t& iflag, double tol);
void qjgsfct_left2(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
                   const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
                   base::Vec<double>& dia, std::int32_t& iflag, double tol);

}  // namespace tarsil
