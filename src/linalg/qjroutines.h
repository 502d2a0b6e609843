// Dense utilities for small symmetric matrices.
//
// Half storage: a symmetric matrix of order n kept as its upper triangle,
// row by row, in n(n+1)/2 elements (1,1), (1,2) .. (1,n), (2,2) .. (n,n) of
// a 1-based vector; positions are found only through ihmssf and ihmii.
// Full storage: a base::Mat of ndim rows (the leading dimension), column by
// column; a matrix of order n <= ndim occupies its leading n x n block.
//
// Every routine works on its arguments only and keeps nothing between calls.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Stops the run with "ihmssf overflow".
[[noreturn]] void ihmssf_overflow();

// Position of element (i, j) (either order) of a half-stored matrix of
// order n. A position beyond the 4-byte range stops the run.
inline std::int32_t ihmssf(std::int32_t i, std::int32_t j, std::int32_t n) {
  const std::int64_t lo = std::min(i, j);
  const std::int64_t hi = std::max(i, j);
  const std::int64_t pos = hi + static_cast<std::int64_t>(n) * (lo - 1) - lo * (lo - 1) / 2;
  if (pos < 0 || pos > 2147483647) ihmssf_overflow();
  return static_cast<std::int32_t>(pos);
}

// Position of diagonal element (i, i) of a half-stored matrix of order n.
inline std::int32_t ihmii(std::int32_t i, std::int32_t n) {
  const std::int64_t k = i;
  return static_cast<std::int32_t>((k - 1) * n + (3 - k) * k / 2);
}

// Half storage from the lower triangle (with diagonal) of the leading n x n
// block of full; the upper triangle of full is not read.
void full2half(const base::Mat<double>& full, base::Vec<double>& half, std::int32_t ndim,
               std::int32_t n);

// Clears the whole ndim x ndim array full, then fills both triangles of its
// leading block from half.
void half2full(const base::Vec<double>& half, base::Mat<double>& full, std::int32_t ndim,
               std::int32_t n);

// full (n x n) := 0, then full(k, k) := v(k) for k = 1..m (m <= n).
void vec2diag(const base::Vec<double>& v, base::Mat<double>& full, std::int32_t n, std::int32_t m);

// Trace of the leading n x n block of a; 0 for n <= 0.
double trace(const base::Mat<double>& a, std::int32_t ndim, std::int32_t n);

// Trace of the product a b of the leading n x n blocks, without forming it.
double two_trace(const base::Mat<double>& a, const base::Mat<double>& b, std::int32_t ndim,
                 std::int32_t n);

// Inverts the half-stored symmetric matrix a in place by sweeping with
// complete diagonal pivoting. logdet receives the log of the absolute
// determinant of the pivoted part, rank the number of pivots taken (a pivot
// must exceed tol in absolute value). Below full rank a holds the inverse of
// the pivoted principal submatrix embedded in zeros, a generalised inverse;
// callers compare rank with n. Negative pivots are accepted. With msg, small
// and negative pivots and a deficient rank are reported on standard output.
// With signs, the negative pivots taken: their number, and the first of
// them with its row (a positive semi-definite matrix has none).
struct NegativePivots {
  std::int32_t count = 0;
  std::int32_t first_row = 0;
  double first_value = 0.0;
};
void dqjxhf(base::Vec<double>& a, double& logdet, double tol, std::int32_t& rank, std::int32_t n,
            bool msg, NegativePivots* signs = nullptr);

// dqjxhf for the leading n x n block of a full array (only its lower
// triangle is read); the whole ndim x ndim array is cleared before the
// result is written into both triangles of that block.
void fdqjxhf(base::Mat<double>& a, double& logdet, double tol, std::int32_t& rank, std::int32_t n,
             std::int32_t ndim, bool msg);

// Eigenvalues (largest first) and eigenvectors (columns 1..n, rows 1..n of
// vv) of the half-stored symmetric matrix sig, by LAPACK (dsyev: to a few
// units of rounding of the largest element, on any scale and any spread of
// the elements); es := their sum, ineg := the number strictly below eigzer.
// Each vector has its element of largest size positive (of equal sizes the
// first); equal values come in the order of the rows of those elements (for
// a diagonal matrix, the diagonal order). zero is not used. A row whose
// diagonal is not a finite number and whose other elements are 0 gives
// that diagonal as an eigenvalue (a value that is not a number before all
// others) and its unit vector. Stops the run for n < 1, and for any other
// value that is not a finite number ("numerical problems", after a line
// that says what is wrong).
void eigem(const base::Vec<double>& sig, base::Vec<double>& eig, double zero, double eigzer,
           double& es, std::int32_t ndim, base::Mat<double>& vv, std::int32_t n,
           std::int32_t& ineg);
// The same: the decomposition is relative to the size of the matrix in
// either form (a matrix of variances of 1e-6 or of 1e6, records on another
// scale, is decomposed as one of variances near 1). For the reports of the
// results.
void eigem_relative(const base::Vec<double>& sig, base::Vec<double>& eig, double zero, double eigzer,
                    double& es, std::int32_t ndim, base::Mat<double>& vv, std::int32_t n,
                    std::int32_t& ineg);

// Inverts the leading n x n block of a (any square matrix) in place by
// Gauss-Jordan elimination with row pivoting. A pivot column whose largest
// candidate is below 1e-12 gives singular = true and, where asked for, its
// column in singular_column (a column that depends on those before it;
// 0 otherwise); nothing is written, the caller says which equations are
// singular. a is then left partly transformed.
void invvert(base::Mat<double>& a, std::int32_t ndim, std::int32_t n, bool& singular,
             std::int32_t* singular_column = nullptr);

// Generalised inverse of the half-stored symmetric matrix sig, in place,
// from its eigen decomposition, dropping eigenvalues below 1.01 x zero.
// eig receives all eigenvalues (largest first), rank the number kept and
// logdet the sum of their logarithms. With report, these go to standard
// output as well.
void ginverse(base::Vec<double>& sig, base::Vec<double>& eig, double& logdet, double zero,
              std::int32_t& rank, std::int32_t n, bool report);

}  // namespace tarsil
