// Kernels of the matrix-inversion mode on a symmetric matrix held as its
// upper triangle by rows (half storage) with 8-byte positions, open to the
// tests.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsil {

// Position (from 1) of element (i, j), either order, of a half-stored
// symmetric matrix of order n.
inline std::int64_t half_pos(std::int64_t i, std::int64_t j, std::int64_t n) {
  const std::int64_t p = i < j ? i : j, q = i < j ? j : i;
  return q + n * (p - 1) - p * (p - 1) / 2;
}

// Position (from 1) of element (i, j) in rectangular full packed storage
// (TRANSR "N", UPLO "L") of a symmetric matrix of order n.
inline std::int64_t rfp_pos(std::int64_t i, std::int64_t j, std::int64_t n) {
  const std::int64_t p = i < j ? i : j, q = i < j ? j : i, k = n / 2;
  if (n % 2 == 1) return p > k + 1 ? p + n * (q - k - 1) - k - 1 : q + n * (p - 1);
  return p > k ? p + (n + 1) * (q - k - 1) - k : q + (n + 1) * (p - 1) + 1;
}

// What a sweep found besides its result.
struct SweepNotes {
  std::int32_t positive = 0;  // positive pivots taken
  // The first pivot dropped whose row still held an element with a row
  // still to come (not within the rounding of a positive semi-definite
  // remainder), and that row; 0 when none. The matrix then has a rank
  // above the pivots taken, and the result is no inverse of it.
  std::int32_t coupled = 0, partner = 0;
};

// Generalised inverse by symmetric sweeps in the given pivot order
// (order[0..n-1], rows 1..n; empty: at each step the row of the largest
// remaining diagonal in size, the first of equals), in place on the
// half-stored matrix a (a[0] is element 1). A pivot within zero of 0 (or
// not a number) is dropped: its row and column become 0. rank: pivots
// taken; logdet: the log determinant of the swept part, 0 when a pivot
// was negative (with a note unless notes is false).
SweepNotes dqjyhf(std::vector<double>& a, const std::vector<std::int32_t>& order, double& logdet, double zero,
                  std::int32_t& rank, std::int32_t n, bool notes = true);

// The rows 1..n in ascending order of their numbers of non-zero
// off-diagonal elements in the half-stored matrix a; among equal counts a
// row goes after the rows listed before it, except that a row inserted
// before a larger count goes before the rows of its own count already
// listed (the pivot order of the reverse inversion).
std::vector<std::int32_t> rev_order(const std::vector<double>& a, std::int32_t n);

}  // namespace tarsil
