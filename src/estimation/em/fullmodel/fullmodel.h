// The full model of a reduced-rank analysis: the same model with every
// random effect fitted at its full order of fit instead of its leading
// principal components. Its equations are numbered once, the data are
// recoded once more against that numbering (recoded4.bin, or memory), and
// every round of the EM algorithm rebuilds the data part of its
// coefficient matrix (X'R^-1X, X'R^-1Z, Z'R^-1Z and the right-hand side)
// from those recoded data into the second row store px_lnklst, or densely.
//
// The full-model data pass (px_mmm_data, declared with the PX-EM steps)
// runs in two modes: the pattern pass (add and lookup false) only places
// the positions of the off-diagonal elements in the row lists; the value
// pass (both true) clears the matrix and accumulates it afresh for the
// current covariance matrices.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsil {

// Numbers the equations of the full model (pxempc.fx_start2, cv_start2,
// rn_start2, neq_mean2, ieqzero2/nzero2); neq receives their number, the
// means included. The arrays are allocated by the caller.
void equation_nos_full(std::int32_t& neq);

// Recodes the data file against the full numbering into recoded4.bin (or
// the in-memory store with the data in core); sets pxempc.neff2, meff2,
// maxnr2, numbers.mreg and numbers.nsubject and rebuilds the trait
// combinations.
void data_recode_full();

// The offsets of the random effects in a record's full-model coefficient
// vector (pxempc.kkst2) and the per-subject coefficient tables.
void dpositions2();

// The residual inverses at the current parameters (estimates.parvec) for a
// full-model pass. Parameters that give no valid residual covariance
// matrix stop the run with a message: the pass would otherwise build the
// equations with the inverses of another point.
void px_rinverse();

// The residual inverses of every trait combination at the current
// parameters and the coefficient patterns per combination
// (pxempc.dd_all2, lldd_all2, l1dd_all2).
void dvec_combs_muv2();

// The full-model data pass of univariate and multivariate analyses, and of
// random-regression analyses.
void px_data_muv(bool add, bool lookup);
void px_data_rreg(bool add, bool lookup);

// Adds the subject block sparse.qhq into the full-model matrix (add), or
// places the positions of its non-zero off-diagonal elements in the row
// lists (pattern pass). Returns the number of non-zero values of a value
// pass that found no position (none when the pattern is complete).
std::int64_t qhq2lnk(bool add, bool lookup);

// The positions found by the pattern pass, (row << 32) | column with
// row > column, gathered while active (the set-up sorts them into the
// compressed rows); otherwise the pattern pass places them with lnkloc.
struct FullPattern {
  bool active = false;
  std::vector<std::uint64_t> pairs;
  std::size_t next_compaction = 0;
  void add(std::int32_t row, std::int32_t col);
  // Sorts the pairs and drops repeats.
  void compact();
};
inline FullPattern full_pattern;

// Non-zero values of the current value pass that found no position in
// the pattern (counted by the passes, checked by px_mmm_data).
inline std::int64_t full_pass_dropped = 0;

// Adds x to element (i, j) of the dense full-model matrix.
void add22_densemme(std::int32_t i, std::int32_t j, double x);

// Position of element (max(row, col), min(row, col)) in the second row
// store px_lnklst (the dense position when px_lnklst.dense_mme2): placed
// when values is false, looked up in the compressed rows (0 when absent)
// when it is true; px_lnklst.iplace holds where the search stopped. The
// row lists of the iterative solution share the store (solve/llbuild).
std::int32_t lnkloc(std::int32_t row, std::int32_t col, bool values);

// Flags, per random effect, that no element of the full-model matrix links
// two of its levels (pxempc.noacross) for a reduced-rank model.
void set_noacross_full();

}  // namespace tarsil
