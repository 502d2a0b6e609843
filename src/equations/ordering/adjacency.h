// The non-zero pattern of the mixed-model equations for the ordering: built
// in the row linked list (data records, covariance and relationship blocks,
// dense equations, the right-hand side), stored in adjacency.bin and taken
// over from it when its header fits, and handed over as full adjacency
// lists in linked_list.ifirst / linked_list.ivcol.
#pragma once

#include <cstdint>

namespace tarsil {

// Builds (or takes over) the pattern of rows 1..numbers.nsrow (rows given by
// orders.jeq), with the right-hand-side row nsrow when lrhs, and leaves the
// full adjacency lists in linked_list.ifirst(1..nsrow+1) and
// linked_list.ivcol, with at least 2 x (nsrow + nrczhz) entries in ivcol.
void adjacency(std::int32_t n, std::int32_t mzhz, bool true_res, bool true_ran, bool lrhs, bool lprint,
               bool lfind);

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

// Takes over adjacency.bin when its header fits the current equations and
// every count, position and column in it is consistent; adjfound tells.
void find_adjacency(bool lrhs, bool& adjfound);
// Stores the current pattern (linked lists before the right-hand-side row)
// and the right-hand-side marks in adjacency.bin.
void write_adjacency();

// The data part of the pattern: one pass over the recoded data.
void data2adjac(bool true_res, bool lprint, std::int32_t nxrhs);
// Decides how the records of a subject are linked in that pass: ddiagonal,
// each record to itself only (the residual inverse is diagonal by the
// model); otherwise all records, unless getrinv, when every subject's
// residual inverse is formed and its zeros leave records unlinked. Sets
// ddvecs.zig and ddvecs.llzig to the pattern used without getrinv.
void rinv_structure(bool true_res, bool& ddiagonal, bool& getrinv);

// The blocks that random effect irand's covariance structure and
// relationship inverse put into the equations (and, with penalised
// B-spline covariables, their penalty structures). iwhich receives the
// number of the matrix used.
void covar2adjac(bool true_ran, std::int32_t irand, std::int32_t& iwhich);
// The block of level pair (a, b), a >= b, of random effect r with q
// equations per level.
void add_nrmblox(std::int32_t r, std::int32_t a, std::int32_t b, std::int32_t q, bool ddiagonal);
// The blocks of penalty element (c1, c2) of B-spline covariable l.
void add_semiblox(std::int32_t c1, std::int32_t c2, std::int32_t l);

// Half-stored compressed pattern (each pair once, in the row of the larger
// number) to full adjacency lists, in place.
void adjac2full(std::int32_t n);

// The equations of the effect named with DENSEROWS: their rows and their
// columns of the indicator array; nxrhs is raised by one per dense row.
void set_dense_nos(std::int32_t nsrow, std::int32_t& nxrhs);

}  // namespace tarsil
