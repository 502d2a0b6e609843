// The layout of the matrices fitted at reduced rank (G = T T', T of q x r
// in the design of the equations), and of those of full order whose factor
// the equations carry because the point holds rows at zero (covariances/
// given_rank.h; T of q x q, its rows at zero columns at zero), for the
// steps in the chart of their factor's columns (estimation/boundary/
// factor_columns.h), and whether a point stands near the boundary for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/array.h"

namespace tarsil {

// A matrix fitted at reduced rank: its parameters by place b (0 .. q - 1,
// the factor's pivot order) and column c (0 .. r - 1, b >= c).
struct FactorColumns {
  std::int32_t m = 0, q = 0, r = 0;
  std::vector<std::int32_t> p;
  std::int32_t at(std::int32_t b, std::int32_t c) const { return p[static_cast<std::size_t>(c * q + b)]; }
};

// One factor in the chart of its columns, T_c = sqrt(d_c) l_c (places
// 0 .. q - 1 of its pivot order, columns 0 .. r - 1, r <= q): d_c (0 for
// a column at zero) and l_bc, b > c, at l[c * q + b] (the other elements
// are not read).
struct ColumnChart {
  std::int32_t q = 0, r = 0;
  std::vector<double> d, l;
};

// The chart of a factor in a new pivot order of its rows: new place b
// holds old place rows[b] (0-based), G = T T' as it was.
struct PivotedColumns {
  bool taken = false;
  std::vector<std::int32_t> rows;
  ColumnChart chart;
};

// Factor t (its columns free or at zero) factorised again where a column
// at zero stands before a free one (a free column has no element at the
// places before its own, so that the rows of the matrix there could not
// move: the variance of a trait whose column went to zero first, and its
// covariances, would stay at 0 below the maximum, however the free
// columns after it moved): G = T T' is factorised with its rows taken
// largest remaining variance first for as many pivots as t has free
// columns, so that the free columns come first and span every trait they
// can, and the columns at zero come last, 0 whole, the places after the
// free ones in the order they stood. thresholds[b]: the threshold of zero
// of a column whose head is old place b. Not taken where the order stands:
// no column at zero before a free one, or a pivot of the new factor at or
// below its threshold.
PivotedColumns free_columns_first(const ColumnChart& t, const std::vector<double>& thresholds);

// The matrices fitted at reduced rank of the parameter vector in force,
// each of its parameters found once; false where the layout is not one
// the steps serve: every matrix by its factor ("Cholesky"), none of one
// common variance (a diagonal one's variances bounded in the chart; a residual by classes of a random
// regression parameters beside the factors), no permanent
// environment carried with the residuals whose rank cannot be lowered (one
// whose rows may go to zero is carried as a factor of full order, beside
// the factors of another matrix), no penalty, no tied parameters,
// no limit given with --pivot, and some matrix fitted at reduced rank or
// carried by its factor at full order.
bool factor_columns_of_point(std::vector<FactorColumns>& factors);

// Whether parameter p of estimates.parvec is a diagonal element of a
// factor held on the log scale: flagged so (parlogs), or of a matrix whose
// diagonals are on that scale (logdiagonals, which the conversion of the
// parameters to the matrices follows).
bool factor_diagonal_on_log_scale(std::int32_t p);

// Whether the steps take the point x (laid out as estimates.parvec): their
// layout, and a matrix fitted at reduced rank with a column at zero or a
// pivot (the variance of its place given the places before it, in
// standard units) below ten times the limit for small pivots, or a
// diagonal matrix whose rows may go to zero with a variance at zero or
// below ten times that limit.
bool factor_columns_take(const base::Vec<double>& x);

// The diagonal parameters (of n) of the last columns of the factors fitted
// at reduced rank by "Cholesky", in the design of the equations, of the
// matrices not held at their values, each off zero: the columns that the
// driver's fallback takes to zero (lower_reduced_rank, boundary_rank.h).
std::vector<std::int32_t> last_factor_columns(std::int32_t n);

// Whether the steps serve the layout of the point with a diagonal matrix
// beside the factors whose rows may go to zero (its variances bounded in
// their chart), or a PEQ matrix whose rows may go to zero (carried as a
// factor of full order).
bool factor_columns_beside_diagonal();

// The same, in a layout that the steps on the columns of a factor do not
// serve (factor_columns_of_point false), or serve beside a diagonal matrix
// (there the driver hands a point whose information takes a last column
// to zero to those steps as it stands: on the log scale its approach
// creeps); empty where they serve it otherwise or no pivot may go to zero.
std::vector<std::int32_t> last_factor_columns_beside(std::int32_t n);

}  // namespace tarsil
