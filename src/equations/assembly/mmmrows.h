// Equation rows and relationship blocks: the residual-weighted row of a
// record, the dense block of one subject, the compressed store of the
// factor (look-up, scatter of the block, the right-hand sides and the
// covariable block), and the blocks of the random effects (covariance
// inverse times relationship inverse) with the readers of the
// relationship inverses.
//
// The record row covers positions 0 (the observation side), 1..lim1 (the
// covariable equations) and lim1 + m (the subject's m-th equation,
// datavecs.jvec(m)); the subject block sparse.qhq has one column per
// equation of the subject and one row per position of the record row.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string_view>
#include <vector>

#include "base/array.h"

namespace tarsil {

// ---- Record rows and the subject block

// The row of record l of the current subject weighted by the residual
// inverse: row(k) and its non-zero flags lrow(k) for k = 0..lim1 + nrgg;
// positions beyond stay 0 and false. ntrt (the record's trait) is not used.
// In the pattern pass (sparse.llqhq_only) every term enters with its
// magnitude, so that no sum cancels and every place a build can need is
// flagged.
void get_row(std::int32_t l, std::int32_t ntrt, base::Vec<double>& row, base::Vec<bool>& lrow);

// Allocates sparse.qhq, sparse.row and sparse.lrow for mm equations per
// subject (and the genetic-group equations); clears sparse.llqhq_only.
void alloc_qhq(std::int32_t mm);
// Releases them.
void deall_qhq();
// Clears the part of sparse.qhq the current subject uses; without
// couplings only its rows 0 to numbers.lim1 (the right-hand sides and the
// covariables), for a caller that adds the couplings of the subject's
// equations among themselves by itself.
void clear_qhq(bool couplings = true);

// Adds record l's part of the subject to y'R^-1y (sparse.dia(nsrow)), the
// covariables' right-hand sides and block (sparse.xrhs, sparse.xhx) and the
// subject block sparse.qhq, or marks sparse.llqhq in the pattern pass;
// without couplings only rows 0 to numbers.lim1 of the block.
void row2qhq(std::int32_t l, std::int32_t iq, const base::Vec<double>& row, const base::Vec<bool>& lrow,
             bool couplings = true);

// The small sums a subject adds outside its block: y'R^-1y, the
// covariables' right-hand sides and their block. In one thread they go
// straight to their places. In a pass by a team, the thread forming a
// chunk of subjects keeps them in the chunk's batch (small_terms points to
// it) and they are added later chunk by chunk in the order of the data: every
// sum then takes its terms in the same order as in one thread.
struct SmallTerms {
  std::vector<double*> at;
  std::vector<double> value;
  void clear() {
    at.clear();
    value.clear();
  }
  void add_all() const {
    for (std::size_t k = 0; k < at.size(); ++k) *at[k] += value[k];
  }
};
inline thread_local SmallTerms* small_terms = nullptr;
inline void add_small(double& to, double v) {
  if (SmallTerms* t = small_terms) {
    t->at.push_back(&to);
    t->value.push_back(v);
  } else {
    to += v;
  }
}

// ---- The compressed store (ordered equation numbers, 1..numbers.nsrow)

// Position of element (i, j), i != j, in sparse.xspars; 0 when the pattern
// has no place for it (or i = j, or i or j below 1).
std::int64_t isplok(std::int32_t i, std::int32_t j);
// The same; an element without a place stops the run.
std::int64_t isploc(std::int32_t i, std::int32_t j);

// A key of the pattern of the store (its columns and their subscripts):
// what the places of its elements rest on.
std::uint64_t store_pattern_key();

// A data pass of one thread over the subjects in their order, adding each
// subject's block through the places noted at an earlier pass (the same
// sums to the last bit), noting them where the pattern has changed:
// begin_subject_pass, then subject_block2mmm for each subject formed (its
// block in sparse.qhq, its equations in datavecs.jvec), then
// end_subject_pass with whether every subject was added.
void begin_subject_pass();
void subject_block2mmm(std::int32_t isubj, bool& redo);
void end_subject_pass(bool complete);

// Adds the subject block into sparse.xrhs, sparse.dia and sparse.xspars
// (one triangle of the equation part with lhalf). redo: an element has no
// place; nothing further is added.
void qhq2mmm(bool lhalf, bool& redo);
// The blocks of a run of subjects, kept for blocks2mmm: per subject its
// number of equations, its equations (datavecs.jvec) and its block
// (sparse.qhq, rows 0..lim1 + nrgg of each column).
// Aligned to a cache line: the batches of a round are filled by different
// threads side by side.
struct alignas(64) SubjectBlocks {
  std::vector<std::int32_t> nrgg;
  std::vector<std::int64_t> eq_start, value_start;
  std::vector<std::int32_t> eqs;
  std::vector<double> values;
  // With a split of the store's columns (store_column_split) set, per
  // subject the threads that own a column it adds to, one bit per thread.
  std::vector<std::int32_t> first;
  std::vector<std::uint64_t> owners;
  // The small sums of these subjects, in order (a pass by a team).
  SmallTerms small;
  // A pass by a team: the subject of the chunk whose residual matrix is
  // not positive definite (0: none), at which the chunk ended.
  std::int32_t invalid = 0;
  // A pass by a team: the number of each subject, and where the pass notes
  // the places of the blocks (as a pass of one thread notes them), per
  // subject the start of its places and of its pairs' columns (and one
  // more).
  std::vector<std::int32_t> subject;
  std::vector<std::int64_t> note_place_start, note_column_start;
  std::vector<std::int64_t> note_places;
  std::vector<std::uint64_t> note_columns;
  std::size_t subjects() const { return nrgg.size(); }
  void clear() {  // the split stays
    nrgg.clear();
    eq_start.clear();
    value_start.clear();
    eqs.clear();
    values.clear();
    owners.clear();
    small.clear();
    invalid = 0;
    subject.clear();
    note_place_start.clear();
    note_column_start.clear();
    note_places.clear();
    note_columns.clear();
  }
};
// Keeps the current subject's block (as qhq2mmm would add it).
void keep_subject_block(SubjectBlocks& b);
// Adds the kept blocks to the store as qhq2mmm adds each, in the order they
// were kept, and empties the batch: by a team of threads, each adding to
// its own columns of the store, so that every element receives its terms
// in the same order as in one thread. redo: an element has no place (the
// store is then not usable).
void blocks2mmm(SubjectBlocks& b, bool lhalf, bool& redo);
// The data pass with a team of threads: the calling thread fills a batch of
// subject blocks (fill, which returns false when no subject is left) while
// the others add the batch it filled before, each to its own columns, in
// the order of the subjects; the sums are the same as in one thread. A
// stop raised by fill ends the pass and is raised again after it. redo: an
// element has no place.
void subjects2mmm(const std::function<bool(SubjectBlocks&)>& fill, bool lhalf, bool& redo);
// The data pass by a team in which every thread forms blocks: chunks
// 0..nchunks-1 of the subjects are taken by the threads a round at a time,
// fill(c, batch) forming chunk c's blocks into its batch (with its small
// sums; it ends the chunk at a subject whose residual matrix is not
// positive definite, setting batch.invalid); then the team adds the round's
// batches chunk by chunk, each thread to its own columns, and the small sums
// in order. Every element of the store and every small sum receives its
// terms in the order of the data, as in one thread. The pass ends at the
// first invalid subject (its number returned; 0 when none) or the first
// stop raised by fill, raised again after the team has ended, both in the
// order of the data. Each thread calls enter() before it forms and
// leave() at the end (its own readers and work arrays). redo: an element
// has no place.
std::int32_t chunks2mmm(std::int32_t nchunks, int team, const std::function<void()>& enter,
                        const std::function<void()>& leave,
                        const std::function<void(std::int32_t, SubjectBlocks&)>& fill, bool lhalf, bool& redo);
// The largest team that adds to the store (one bit per thread marks the
// owners of a subject's or an element's columns).
constexpr int max_assembly_team = 64;
// The columns of the store split among a team of nt threads where the
// positions of sparse.xspars are split evenly: thread t (from 0) owns
// columns first[t]..first[t + 1] - 1.
std::vector<std::int32_t> store_column_split(int nt);
// The thread that owns a column under that split.
int column_owner(const std::vector<std::int32_t>& first, std::int32_t column);
// ---- A block weighed against the store
//
// The trace of a derivative against weights held at the places of the
// store (the adjoints of the factor) is linear in the blocks that build
// the derivative: each subject's block may be weighed as it is formed, in
// place of being added to a store that is then weighed whole. The places
// of the block of the subject in hand (datavecs.jvec), as scatter_block
// finds them: those of its covariable rows (-1: the covariable is not in
// the system), then those of its pairs of equations, each with its two
// columns of the block (0: no place). Those a data pass noted of subject
// isubj where it has the same equations and noted holds (no subscripts
// of the store searched), else found afresh. noted_places_hold: the
// notes of the data passes rest on the store as it stands (read once for
// a pass: it sums the store's pattern).
struct StorePlaces {
  const std::int64_t* place = nullptr;
  const std::uint64_t* column = nullptr;
  const std::uint64_t* last = nullptr;
  std::vector<std::int64_t> places;  // found afresh
  std::vector<std::uint64_t> columns;
};
bool noted_places_hold();
void places_of_subject(std::int32_t isubj, bool noted, StorePlaces& p);
// Those noted alone: false (p not set) where the notes do not hold the
// subject's block.
bool noted_places_of_subject(std::int32_t isubj, bool noted, StorePlaces& p);
// The sum of the elements that the subject's block (sparse.qhq, as
// qhq2mmm(true) adds it) and then xrhs2spar put in the store, each times
// the weight at its place: wdia[e - 1] for the diagonal of equation e,
// woff[p - 1] for position p of sparse.xspars (the right-hand side of an
// equation at the last position of its column). missing: an element that
// is not 0 has no place (the sum is then not whole).
double subject_block_against(const StorePlaces& p, const double* wdia, const double* woff, bool& missing);
// The same for small sums a subject added (SmallTerms: y'R^-1y, the
// covariables' right-hand sides and block), at the places xrhs2spar gives
// them.
double small_terms_against(const SmallTerms& t, const double* wdia, const double* woff, bool& missing);

// The place of the right-hand side of equation e (1 .. nsrow - 1) in the
// store, as xrhs2spar finds it: the last position of its column, where
// that holds row nsrow (0: no place).
std::int64_t rhs_place(std::int32_t e);
// The weights of the store (the adjoints of the factor: dia[e - 1] of the
// diagonal of equation e, off[p - 1] of position p of sparse.xspars), and
// those of the covariables' block as xrhs2spar places it, found as they
// are asked for.
struct StoreWeights {
  const double* dia = nullptr;
  const double* off = nullptr;
  std::vector<double> covariables;  // of sparse.xhx(j, i) at (i - 1) * lim1 + j - 1
  std::vector<signed char> known;   // 0: not found yet, 1: found, -1: no place
};
// The block of the subject in hand is linear in its residual inverse
// R^-1 (ddvecs.zig): record l's row is sum_i R^-1(i, l) x_i, x_i record
// i's own design row. So its weighed sum (subject_block_against plus
// small_terms_against) is sum_{i,l} R^-1(i, l) phi(i, l), phi(i, l) that
// of the block of record l with x_i for its row. phi (nobs x nobs, by
// columns: phi[(l - 1) nobs + i - 1]) of the subject's records and design
// (get_recdata, get_dvec_muv done) against the weights: one formation for
// every residual inverse and its derivatives. An element of phi whose
// block meets a place the store does not have (its value may be 0 in a
// block formed: the pattern holds every place a block can fill) is NaN.
// False, phi not formed, where the subject's rows take another form
// (genetic groups, splines in the factor form, weights, a residual held at
// the identity): the blocks are then formed for each inverse.
bool subject_phi_against(const StorePlaces& p, StoreWeights& w, std::vector<double>& phi);

// Moves the right-hand sides into the augmented column and the covariable
// block (ncv covariables; 0: right-hand sides only) into the store. redo:
// a non-zero value has no place (the equations must be ordered again).
void xrhs2spar(std::int32_t ncv, bool& redo);

// ---- Relationship blocks

// Streams of relationship-inverse elements with at least this many
// elements, and data passes of the subjects over at least this many records,
// are added to the sparse store by a team of threads, each adding to its own
// columns (same sums to the last bit as in one thread); shorter ones in the
// calling thread. Tests set it to 0.
inline std::int64_t parallel_assembly_min = 20000;
// Records of the data that one thread of a data pass over the subjects
// should have at least (data_pass_team in buildmmm.h): a test-day subject of
// twenty records is twenty times the work of a subject of one.
inline double pass_records_per_thread = 5000;
// Where the subjects' blocks are small (base::small_block_elements), one
// thread per this many times pass_records_per_thread subjects: the
// subjects of 100,000 animals of one record each took 18 ms a pass on one
// thread and longer on a team, those of a million animals a third of one
// thread's time on 16.
inline constexpr double small_block_subjects_per_record = 10.0;
// Elements of a stream of relationship elements that one thread of the
// team adding them should have at least (fewer threads below, down to
// one: waking a thread costs more than it adds). A test sets 0 to add a
// small stream by a whole team.
inline double assembly_elements_per_thread = 50000;
// The file of a relationship inverse is read and added by blocks of this
// many elements (tests lower it to make many blocks).
inline std::int64_t relationship_block_elements = std::int64_t{1} << 20;

// The places in the store of the terms of a relationship inverse are noted
// at the first build of the equations and the later builds add each term
// to its place (the same sums to the last bit); tests set false to add the
// stream as it comes.
inline bool note_relationship_places = true;
// The same for the places of the subjects' blocks in a data pass (of one
// thread, or of a team).
inline bool note_subject_places = true;
// The room that the kept places of the assembly (the relationship terms'
// and the subjects' blocks') may take: a third of what the run may still
// hold under its limits (base::memory_room), less an array the size of the
// store that the evaluations take after the first build and the work of
// the threads of their passes (base::thread_work_bytes each), read as they are
// noted, so that the arrays still to come and the pages of the run's own
// files (the recoded data and the relationship inverse, read again at
// every evaluation) keep the rest; no bound where no limit is known.
// Places that would take more are not kept: the passes then search the
// store, as without them.
double kept_places_room();

// Adds, for every random effect, its covariance inverse times its
// relationship inverse to the equations; resets randomvars.detl.
void mmm_peds_muv();

// Adds the relationship inverse of random effect irand (identity,
// pedigree-based, with single-step additions, user-supplied, or a B-spline
// covariance structure, whose stored log determinant goes to
// randomvars.detl) times zig (pattern llzig) to the equations. False for
// an option without such a part (PEQ, or one not known).
bool add_relationship_blocks(std::int32_t irand, const base::Mat<bool>& llzig, const base::Mat<double>& zig);

// Element (ii, jj, xx) of the relationship inverse of random effect irand
// times the covariance inverse zig (pattern llzig) into the equations of
// levels ii and jj (the sparse store, or the dense one with
// options.dense_mme); lident: an element of the identity (xx not used).
void add_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
               const base::Mat<bool>& llzig, bool lident);
// Element (ii, jj, xx) of B-spline covariance structure ksemip.
void add_block_cov(std::int32_t ii, std::int32_t jj, std::int32_t ksemip, double xx, const base::Mat<double>& zig,
                   const base::Mat<bool>& llzig);

// Where the relationship blocks of the element streams below go when they
// are not for the store of the factor: the adder of the equations of
// another run mode (the row lists of the iterative solution, the stores of
// the single-step equations), which that mode defines and passes down.
// It takes element (ii, jj, xx) of the relationship inverse of random
// effect irand times the covariance inverse zig (pattern llzig): positions
// always, values with lvalues, blocks between different levels with
// loffdiag. nullptr: the store of the factor (add_block), whose builds
// also take the places noted at an earlier build and the passes by a team
// of threads.
using BlockAdder = void (*)(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx,
                            const base::Mat<double>& zig, const base::Mat<bool>& llzig, bool lvalues, bool loffdiag);

// Hands one relationship-inverse element to adder (nullptr: add_block).
void add4x(std::int32_t irand, std::int32_t ii, std::int32_t jj, double xx, const base::Mat<bool>& llzig,
           const base::Mat<double>& zig, bool lvalues, bool loffdiag, BlockAdder adder);

// The element streams of the relationship inverses, each element to add4x:
// the stored (or in-memory) pedigree-based inverse, the user-supplied
// inverse (<name>.gin / <name>.bin, or its copy in memory), and the
// single-step additions (H22grm.bin, or in memory).
void nrm44(std::int32_t irand, const base::Mat<bool>& llzig, const base::Mat<double>& zig, bool lvalues,
           bool loffdiag, BlockAdder adder);
void gin45(std::int32_t irand, const base::Mat<bool>& llzig, const base::Mat<double>& zig, bool lvalues,
           bool loffdiag, BlockAdder adder);
void hinv47(std::int32_t irand, const base::Mat<bool>& llzig, const base::Mat<double>& zig, bool lvalues,
            bool loffdiag, BlockAdder adder);

// ---- Diagnostics

// With options.details: the number of non-zero elements of the equations
// after the label text (first n characters).
void count_mme(std::string_view text, std::int32_t n);
// The non-zero elements of the upper triangle of the equations, in the
// numbering before ordering, one per line.
void write_mmm(std::ostream& out);

}  // namespace tarsil
