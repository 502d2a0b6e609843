// The mixed-model equations of the iterative solution, built in the row
// lists of px_lnklst in two passes over the same data: the placing pass
// (values false) only inserts the positions of the non-zero off-diagonal
// elements into the row linked lists; after the lists are compressed into
// rows the value pass (values true) finds the same positions and adds the
// values. The diagonal goes to px_lnklst.zdia, the right-hand side to
// sparse.xrhs, all under the numbers orders.ieqnew (0: left out).
//
// Within a pass: the data part subject by subject, then the covariable
// block (assigned), then the random-effect and penalty blocks (added).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/array.h"

namespace tarsil {

// One pass of the build (offdiag is true in every call).
void build_llmme(bool values, bool offdiag);
// The data passes of univariate and multivariate, and of random-regression
// analyses.
void llmmm_data_muv(bool values, bool offdiag);
void llmmm_data_rreg(bool values, bool offdiag);

// The coefficient patterns of every trait combination for the data pass.
void lldvec_combs_muv(bool principal);

// The current subject's block sparse.qhq into the equations.
void qhq2llmmm(bool values, bool offdiag);
// The covariable block sparse.xhx (n covariable equations) into the
// equations: its elements are assigned.
void zrhs2spar(std::int32_t n, bool values, bool offdiag);

// The covariance-inverse times relationship-inverse blocks of every random
// effect, with the genetic-group and factor-analytic variants.
void llmmm_peds_muv(bool values, bool offdiag);

// The block of relationship-inverse element (ii, jj, xx) of random effect
// irand times zig (pattern llzig) in the row lists: positions always,
// values with lvalues, blocks between different levels with loffdiag;
// lident: an element of the identity.
void lladd_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
                 const base::Mat<bool>& llzig, bool lident, bool lvalues, bool loffdiag);
// The block xx D between levels ii and jj of the factor-analytic pair
// (irand, irand + 1), D = diag(weight) over the rows of a level (those of
// irand, then those of irand + 1): a factor has unit variance in the units
// of its trait, so in standard units the inverse variance s^2 of its row
// (units/data_scale.h); pair_weights gives them.
void lladd_block_fa(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, std::span<const double> weight,
                    bool values, bool offdiag);
std::vector<double> pair_weights(std::int32_t irand);
// The block xx zig between coefficients ii and jj of B-spline structure
// isemip.
void lladd_block_cov(std::int32_t ii, std::int32_t jj, std::int32_t isemip, double xx, const base::Mat<double>& zig,
                     const base::Mat<bool>& llzig, bool values, bool offdiag);

// The inverse of the covariance matrix of the genetic groups fitted as
// random (randasfix.siggg, llziggg); a matrix that is not positive
// definite stops the run.
void ggenmatinv();

// Sorts ivec(1..n) ascending, carrying rvec along when values is set.
// Repeated indices are merged, their values summed; n receives the number
// of distinct indices, so that the caller passes on the true count.
void sort_iivec(std::int32_t& n, bool values, base::Vec<std::int32_t>& ivec, base::Vec<double>& rvec);

// Position of element (row, col) of the lists. In the placing pass the
// pair is gathered (ll_pattern); in the value pass it is found in the
// compressed rows, and an element without a place is an internal fault
// that stops the run.
std::int64_t ll_locate(std::int32_t row, std::int32_t col, bool values);

// The positions of the placing pass, (row << 32) | column with row >
// column, gathered and now and then sorted with repeats dropped, so that
// the list grows with the pattern and placing an element never walks a
// row; compressed into px_lnklst.jfirst/jvcol after the pass.
//
// The rows of many columns (a fixed effect's level crossed with the levels
// of another, such as a sex level with every herd-year-season) get a direct
// look-up of their columns with the compressed rows: found by a binary
// search, each element of such a row would cost a cache miss at every step
// of the search, once per record of the value pass.
struct LlPattern {
  std::vector<std::uint64_t> pairs;
  std::size_t next_compaction = std::size_t{1} << 22;
  void clear(std::size_t reserve);
  void compact();
  // Sorts, drops repeats and fills jfirst (1..n+1) and jvcol with the
  // compressed rows, and the look-up of the long rows; returns the number
  // of elements.
  std::int64_t to_rows(std::int32_t n);

  // Rows of at least long_row columns whose columns fill at least a
  // quarter of the span from their first to their last: for each, its
  // first column and where its look-up starts in position, which holds
  // the position of every column of the span (0: not in the row).
  static constexpr std::int32_t long_row = 256;
  struct Long {
    std::int32_t row = 0, first_col = 0, last_col = 0;
    std::size_t start = 0;
  };
  std::vector<Long> long_rows;
  std::vector<std::int32_t> position;
  const std::int32_t* rows_built = nullptr;  // px_lnklst.jvcol when the look-up was made
  // Position of column col in row (a long row of the look-up), or 0 when
  // the look-up has no answer or belongs to other lists.
  std::int32_t long_position(std::int32_t row, std::int32_t col) const;
};
inline LlPattern ll_pattern;

// The build's progress lines count the subjects of the data and the levels
// of the random effects, in each pass: the units of one pass.
double build_units();

}  // namespace tarsil
