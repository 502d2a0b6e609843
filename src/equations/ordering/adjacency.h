// The non-zero pattern of the mixed-model equations for the ordering: built
// as compressed rows (pattern_rows.h) from the data records, the covariance
// and relationship blocks, the dense equations and the right-hand side,
// stored in adjacency.bin (in the layout of linked row lists) and taken over
// from it when its header fits, and handed over as full adjacency lists in
// linked_list.ifirst / linked_list.ivcol.
#pragma once

#include <cstdint>
#include <optional>

#include "state/orders.h"

namespace tarsil {

// Builds (or takes over) the pattern of rows 1..numbers.nsrow (rows given by
// orders.jeq), with the right-hand-side row nsrow when lrhs, and leaves the
// full adjacency lists in linked_list.ifirst(1..nsrow+1) and
// linked_list.ivcol, with at least 2 x (nsrow + nrczhz) entries in ivcol.
// lfind: a stored pattern is looked for first (a misfit said with
// say_misfit, find_adjacency).
void adjacency(std::int32_t n, std::int32_t mzhz, bool true_res, bool true_ran, bool lrhs, bool lprint,
               bool lfind, bool say_misfit = true);

// The key of what the pattern is built from: the recoded data (trait values
// left out), the equations set to zero, each random effect's covariance
// option, order of fit and levels with what its relationship inverse is
// built from (the pedigree's checksum; size and time of a user-supplied
// inverse and of the single-step additions), the switches that shape the
// pattern and which starting parameters are zero. Stored with
// adjacency.bin, eqnsorder.bin and symbfact.bin, and compared when they are
// read back, so that a changed data record or pedigree line gives a new
// pattern and order even where every count stays the same. The ordering
// takes it once (orders.pattern_key) at its start.
std::int64_t pattern_key();
// The key of the wider pattern of PX-EM iterates, in a run that makes none
// (0 otherwise): files made under it serve this run too.
std::int64_t wider_pattern_key();
// A stored file's key is this run's or that of the wider pattern.
inline bool pattern_key_fits(std::int64_t key) {
  return key == orders.pattern_key || (orders.pattern_key_wider != 0 && key == orders.pattern_key_wider);
}

// Takes over adjacency.bin into pattern_rows() when its header fits the
// current equations and every count, position and column in it is
// consistent; adjfound tells. A file that does not fit is said in one line
// with say_misfit (not at a set-up again of the run: the file is the one
// its set-up before stored for other equations).
void find_adjacency(bool lrhs, bool& adjfound, bool say_misfit = true);
// Stores the rows of pattern_rows() after a merge (before the
// right-hand-side row), as linked lists, and the right-hand-side marks in
// adjacency.bin.
void write_adjacency();

// A call without the right-hand side keeps the pattern it built or took
// over, so that the next call with it (the second call of the same
// ordering) takes it over from memory; this lets it go (the ordering ends).
void forget_kept_pattern();

// What tells two patterns apart: a checksum of the kept pattern's rows,
// columns and right-hand-side marks, with its counts of rows and pairs.
struct PatternDigest {
  std::uint64_t sum = 0;
  std::int32_t rows = 0;
  std::int64_t pairs = 0;
  bool operator==(const PatternDigest&) const = default;
};
// The digest of the pattern kept since the last call without the
// right-hand side; none where no pattern is kept.
std::optional<PatternDigest> kept_pattern_digest();

// Merges the pairs the steps have found into the rows of pattern_rows(),
// sets linked_list.nrczhz to their count and shows the progress lines.
void merge_pattern();

// The data part of the pattern: one pass over the recoded data, by a team
// of threads where every thread can read and form subjects (see
// pattern_team_min), merged into the rows at the end.
void data2adjac(bool true_res, bool lprint, std::int32_t nxrhs);
// Records at least (data_pass_records: the trait values, at least one per
// subject) for the pass of data2adjac by a team (the tests lower it to 0).
inline std::int64_t pattern_team_min = 20000;
// Decides how the records of a subject are linked in that pass: ddiagonal,
// each record to itself only (the residual inverse is diagonal by the
// model); otherwise all records, unless getrinv, when every subject's
// residual inverse is formed and its zeros leave records unlinked. Sets
// ddvecs.zig and ddvecs.llzig to the pattern used without getrinv.
void rinv_structure(bool true_res, bool& ddiagonal, bool& getrinv);

// The blocks that random effect irand's covariance structure and
// relationship inverse put into the equations (and, with penalised
// B-spline covariables, their penalty structures), held in pattern_rows()
// until the next merge. iwhich receives the number of the matrix used.
void covar2adjac(bool true_ran, std::int32_t irand, std::int32_t& iwhich);
// The block of level pair (a, b), a >= b, of random effect r with q
// equations per level.
void add_nrmblox(std::int32_t r, std::int32_t a, std::int32_t b, std::int32_t q, bool ddiagonal);
// The blocks of penalty element (c1, c2) of B-spline covariable l.
void add_semiblox(std::int32_t c1, std::int32_t c2, std::int32_t l);

// Half-stored compressed pattern in linked_list (each pair once, in the row
// of the larger number, columns ascending; nrczhz pairs) to full adjacency
// lists, in place, rows ascending; by a team when the pattern is large.
void adjac2full(std::int32_t n);

// The equations of the effect named with DENSEROWS: their rows and their
// columns of the indicator array; nxrhs is raised by one per dense row.
void set_dense_nos(std::int32_t nsrow, std::int32_t& nxrhs);

}  // namespace tarsil
