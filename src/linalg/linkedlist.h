// Row linked lists: assembly of sparse symmetric matrices whose pattern is
// found while they are built (state block linked_list), their compression
// into compressed rows, and the capacity of the lists of the whole
// mixed-model equations.
#pragma once

#include <cstdint>
#include <span>

#include "base/array.h"

namespace tarsil {

// Adds vals(j) to element (irow, cols(j)) of the list for j = 1..n, creating
// an element that is absent in its place in the row's ascending chain.
// cols must be strictly ascending; the walk for one pair goes on where the
// previous one ended. Values are read and stored only with lvals. Nothing
// happens for n < 1 or irow < 1. lerror is always false on return: a full
// list stops the run through lnk_toobig, a row beyond the row heads stops it
// with "lnkzhz row/col no".
void lnkzhz(std::int32_t irow, std::int32_t n, std::span<const std::int32_t> ivec,
            std::span<const double> rvec, bool lvals, bool& lerror);
// The same, for callers that do not look at the error flag.
void lnkzhz(std::int32_t irow, std::int32_t n, std::span<const std::int32_t> ivec,
            std::span<const double> rvec, bool lvals);

// The insertion of the least-squares pass: the capacity is always lmxcol,
// tested before the progress line, which is a free-format line.
void llnkzhz(std::int32_t irow, std::int32_t n, std::span<const std::int32_t> ivec,
             std::span<const double> rvec, bool lvals);

// Reports that the list has run out of slots while inserting into row irow
// and stops the run. count is the slot count of the list that ran out
// (linked_list.nrczhz when negative).
[[noreturn]] void lnk_toobig(std::int32_t irow, std::int64_t count = -1);

// Compresses a row linked list of nr rows in place into compressed rows:
// afterwards the elements of row r are positions ifirst(r)..ifirst(r+1)-1 of
// ivcol (and xvals), in chain order; inext is left as scratch.
void sort_lnklst(std::int32_t nr, std::int32_t nel, base::Vec<std::int32_t>& ifirst,
                 base::Vec<std::int32_t>& inext, base::Vec<std::int32_t>& ivcol);
void sort_lnklst2(std::int32_t nr, std::int32_t nel, base::Vec<std::int32_t>& ifirst,
                  base::Vec<std::int32_t>& inext, base::Vec<std::int32_t>& ivcol,
                  base::Vec<double>& xvals);

// Capacity of the lists of the whole mixed-model equations, from the size
// of the problem, the file MaxNonZeros of an iterative-solution run, or the
// user (run option --choozhz).
void set_mzhz(std::int32_t& mzhz);
// Lets the user replace the automatic capacity nn (only with --choozhz).
void choose_zhz(std::int32_t& nn);

// Whole rows put into an empty row list (linked_list.nrczhz 0) at once, as
// one lnkzhz call per row, rows ascending, would put them: row r (1..nrows)
// holds the elements start[r-1] .. start[r]-1 of cols (strictly ascending)
// and, with lvals, of vals. The elements take consecutive slots row after
// row, filled by a team of threads; the progress lines and the stop of a
// list too small for them are those of lnkzhz.
void insert_whole_rows(std::int32_t nrows, std::span<const std::int64_t> start, std::span<const std::int32_t> cols,
                       std::span<const double> vals, bool lvals);
// The progress lines and the stop of a full list (limit slots) that the
// insertion of such rows into an empty list would give, without the list.
void account_whole_rows(std::int32_t nrows, std::span<const std::int64_t> start, std::int64_t limit);

// Many single-element contributions to the rows of linked_list, gathered in
// two passes over the same sequence of contributions (first counted, then
// added) and then inserted with one lnkzhz call per row, rows ascending.
// Contributions to one element are summed in the order in which they came,
// so the values are those of inserting them one by one, but a row is walked
// once instead of once per contribution: a parent with many mates no longer
// makes the build quadratic in its number of offspring.
class RowContributions {
 public:
  explicit RowContributions(std::int32_t nrows);
  // First pass: one call per contribution to row.
  void count(std::int32_t row);
  // Between the passes.
  void start_adding();
  // Second pass: the same contributions in the same order, with columns and
  // values.
  void add(std::int32_t row, std::int32_t col, double value);
  // Inserts every row's contributions into linked_list, duplicates of one
  // column summed (with lvals; without, only the pattern is inserted);
  // rows without contributions are left alone. The object is spent
  // afterwards.
  void insert_all(bool lvals = true);

 private:
  std::int32_t nrows_;
  base::Vec<std::int64_t> start_;  // 1..nrows+1: first position of each row
  base::Vec<std::int64_t> fill_;   // 1..nrows: next free position of each row
  base::Vec<std::int32_t> col_;
  base::Vec<double> val_;
};

}  // namespace tarsil
