// The pattern of the equations while it is built: every pair of rows that
// share a non-zero once, as the smaller row in the row of the larger, held
// as compressed rows (columns ascending) and the pairs found since, which a
// merge adds to the rows. The pairs come in any order and any number of
// times, from one thread or from the chunks of a team: the rows after a
// merge are the set of the pairs and nothing else, so they are the same
// whatever the order of the pairs and the number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarsil {

// The key of pair (r, c), r > c >= 1: the row in the high 32 bits.
inline std::uint64_t pattern_key_of(std::int32_t r, std::int32_t c) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r)) << 32) | static_cast<std::uint32_t>(c);
}

// Pairs at least per thread of a merge (the tests lower it to 1 so that a
// team merges the smallest pattern).
inline std::int64_t pattern_merge_per_thread = 200000;

class PatternRows {
 public:
  // Empty rows 1..nrows.
  void start(std::int32_t nrows);
  std::int32_t rows() const { return nrows_; }

  // Pair of rows i and j, in either order; nothing when either is below 1
  // or they are the same row.
  void add(std::int32_t i, std::int32_t j) {
    if (i < 1 || j < 1 || i == j) return;
    held_.push_back(i > j ? pattern_key_of(i, j) : pattern_key_of(j, i));
  }
  // Columns cols (each below r, repeats allowed; columns below 1 are left
  // out) of row r.
  void add_row(std::int32_t r, std::span<const std::int32_t> cols);
  // Keys of pairs formed elsewhere (a chunk of subjects), any order.
  void add_keys(std::vector<std::uint64_t>&& keys);

  // Adds the pairs held to the rows; returns the number of pairs in the
  // rows. A pattern of more than 2^31 - 1 pairs stops the run.
  std::int64_t merge();
  std::int64_t pairs() const { return static_cast<std::int64_t>(col_.size()); }

  // The rows after a merge: the columns of row r (1-based) are
  // columns()[start()[r - 1] .. start()[r] - 1], ascending.
  const std::vector<std::int64_t>& start() const { return start_; }
  const std::vector<std::int32_t>& columns() const { return col_; }
  // The row that holds the pair at position p (0-based) of columns().
  std::int32_t row_of(std::int64_t p) const;

  // A new last row nrows + 1 with columns cols (ascending, each from 1 to
  // nrows), entered straight into the rows after a merge.
  void append_row(std::span<const std::int32_t> cols);

  // Rows given whole (taken over from a stored pattern): start (nrows + 1
  // entries from 0) and the columns of each row, ascending and below it.
  void assign(std::vector<std::int64_t> start, std::vector<std::int32_t> cols);

  void release();

 private:
  std::int32_t nrows_ = 0;
  std::vector<std::int64_t> start_{0};  // nrows + 1
  std::vector<std::int32_t> col_;
  std::vector<std::uint64_t> held_;                 // single pairs
  std::vector<std::vector<std::uint64_t>> batches_;  // keys of chunks
};

// The pattern being built by the adjacency routines.
PatternRows& pattern_rows();

}  // namespace tarsil
