// The part of the pattern of the equations that comes from the data: one
// pass over the recoded data with the row builders of the assembly in
// pattern mode (sparse.llqhq_only), which mark the non-zero elements of
// each subject's block instead of adding values.
//
// The pairs of a chunk of subjects are kept as keys, sorted and free of
// repeats, and handed to the pattern's rows (pattern_rows.h), which merges
// them at the end of the pass. Where every thread can read and form
// subjects a team forms the chunks, each thread with its own readers and
// subject arrays; what a chunk adds outside its pairs (the rows with a
// right-hand side, the marks of the dense rows, the covariables' sums) is
// added chunk by chunk in the order of the data. The pattern is the set of
// the pairs, so it is the same for any number of threads.

#include <omp.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "units/data_scale.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/ordering/adjacency.h"
#include "equations/assembly/buildmmm.h"
#include "equations/numbering/dpositions.h"
#include "equations/ordering/pattern_rows.h"
#include "linalg/qjroutines.h"
#include "services/threads.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "services/trzroutines.h"
#include "equations/assembly/mmm_data_rr.h"
#include "state/combinations.h"
#include "state/data_incore.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/denseadjac.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars.h"
#include "state/sparse.h"

namespace tarsil {

namespace adjacdata {

// What the subjects of one chunk add to the pattern.
struct ChunkPattern {
  std::vector<std::uint64_t> keys;        // pairs (row, column), row > column
  std::vector<std::int32_t> rhs_rows;      // rows with a right-hand side
  std::vector<std::pair<std::int32_t, std::int32_t>> dense;  // (column, dense row slot)
  SmallTerms small;                        // the covariables' sums, in a team
  void clear() {
    keys.clear();
    rhs_rows.clear();
    dense.clear();
    small.clear();
  }
};

// Column cols of row irow: marks of a dense row (entered after the pass),
// otherwise pairs.
void enter_row(ChunkPattern& out, std::int32_t irow, const std::vector<std::int32_t>& cols) {
  if (cols.empty()) return;
  if (denseadjac.dense_adjacency && denseadjac.idense_seq.allocated() && irow <= denseadjac.idense_seq.ubound()) {
    const std::int32_t s = denseadjac.idense_seq(irow);
    if (s >= 1) {
      for (std::int32_t c : cols)
        if (c >= 1) out.dense.emplace_back(c, s);
      return;
    }
  }
  for (std::int32_t c : cols)
    if (c >= 1 && c < irow) out.keys.push_back(pattern_key_of(irow, c));
}

// The chunk's pairs sorted and free of repeats.
void sort_chunk(ChunkPattern& b) {
  std::sort(b.keys.begin(), b.keys.end());
  b.keys.erase(std::unique(b.keys.begin(), b.keys.end()), b.keys.end());
}

// The chunk's pairs (sorted) handed to the rows, its other parts added to
// their places.
void add_chunk(ChunkPattern& b) {
  pattern_rows().add_keys(std::move(b.keys));
  b.keys = std::vector<std::uint64_t>();
  for (std::int32_t r : b.rhs_rows) sparse.llxrhs(r, 1) = -1;
  for (auto [c, s] : b.dense) sparse.llxrhs(c, s) = -1;
  b.small.add_all();
  b.clear();
}

// With the parameter-expanded EM steps, the equations of every level of a
// random effect that a subject's records reach are linked with all the
// subject's equations, those of traits the subject has not recorded too:
// the regression of those steps needs the elements of the inverse between
// them (a level's coefficients with the fixed effects and other effects of
// the records), and the inverse is held only within the pattern of the
// factor. The covariables a subject reaches are marked in the rows 1..lim1
// of its columns of sparse.llqhq.
void link_whole_levels(ChunkPattern& feed, const DatavecsBlock& d, std::int32_t lim1, std::int32_t cvbase,
                       const base::Vec<std::int32_t>& jeq) {
  std::vector<std::int32_t> own, extra, cols, one(1);
  std::vector<bool> cov(static_cast<std::size_t>(lim1) + 1, false);
  for (std::int32_t p = 1; p <= d.nrgg; ++p) {
    const std::int32_t e = d.jvec(p);
    if (e >= 1 && jeq(e) > 0) own.push_back(jeq(e));
    const bool* marks = sparse.llqhq.ptr(0, p);
    for (std::int32_t q = 1; q <= lim1; ++q)
      if (marks[q]) cov[static_cast<std::size_t>(q)] = true;
    if (e < 1) continue;
    for (std::int32_t r = 1; r <= numbers.krand; ++r) {
      if (r == residualvars.krndpeq) continue;
      const std::int32_t q = model.kkfit(r), s = mudmap.rn_start(r);
      const std::int64_t end = static_cast<std::int64_t>(s) + static_cast<std::int64_t>(levels.rn_nlev(r, 1)) * q;
      if (q < 2 || e <= s || e > end) continue;
      const std::int32_t first = s + (e - s - 1) / q * q;
      for (std::int32_t k = 1; k <= q; ++k)
        if (jeq(first + k) > 0) extra.push_back(jeq(first + k));
      break;
    }
  }
  if (extra.empty()) return;
  for (std::int32_t q = 1; q <= lim1; ++q)
    if (cov[static_cast<std::size_t>(q)] && jeq(cvbase + q) > 0) own.push_back(jeq(cvbase + q));
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  extra.erase(std::remove_if(extra.begin(), extra.end(),
                             [&](std::int32_t x) { return std::binary_search(own.begin(), own.end(), x); }),
              extra.end());
  for (std::int32_t x : extra) {
    cols.clear();
    auto link = [&](std::int32_t y) {
      if (y == x) return;
      if (y < x) {
        cols.push_back(y);
        return;
      }
      one[0] = x;
      enter_row(feed, y, one);
    };
    for (std::int32_t y : own) link(y);
    for (std::int32_t y : extra) link(y);
    enter_row(feed, x, cols);
  }
}

// The pairs, right-hand-side rows and dense marks of subject isubj, read
// into this thread's datavecs and formed in its subject arrays (marks in
// its sparse.llqhq) and record row.
void subject_pattern(std::int32_t isubj, bool getrinv, bool whole_levels, std::int32_t lim1, std::int32_t cvbase,
                     base::Vec<double>& row, base::Vec<bool>& lrow, ChunkPattern& out) {
  thread_local std::vector<std::int32_t> cols;
  thread_local std::vector<std::int32_t> one(1);
  const base::Vec<std::int32_t>& jeq = orders.jeq;
  get_recdata(isubj, 52, 53);
  DatavecsBlock& d = datavecs;
  if (options.dat_incore) {
    const std::int32_t nr = data_incore.cor_nr(isubj);
    d.nr = nr;
    for (std::int32_t k = 1; k <= nr; ++k) d.jvec(k) = data_incore.cor1_jvec(k, isubj);
    if (!geneticgroups.gengroups) d.nrgg = nr;
  }
  if (options.randreg) {
    std::int32_t status = 0;
    if (getrinv) get_rinv_rreg(isubj, 0, 0, true, 0, status);
    get_dvec_rreg(options.principal);
  } else {
    get_dvec_muv(0, d.icombi);
    if (getrinv) {
      bool skip = false;
      get_rinv_muv(0, d.icombi, d.nobs, skip);
      if (ddvecs.rinv_invalid != 0) {
        // No inverse at these parameters: every pair of records linked.
        for (std::int32_t j = 1; j <= d.nobs; ++j)
          for (std::int32_t i = 1; i <= d.nobs; ++i) {
            ddvecs.zig(i, j) = 1.0;
            ddvecs.llzig(i, j) = true;
          }
        ddvecs.rinv_invalid = 0;
      }
    }
  }
  const std::int32_t nrgg = d.nrgg;
  const std::int64_t kmax = std::int64_t{lim1} + nrgg;
  for (std::int32_t p = 1; p <= nrgg; ++p)
    std::fill(sparse.llqhq.ptr(0, p), sparse.llqhq.ptr(0, p) + (kmax + 1), false);
  for (std::int32_t iobs = 1; iobs <= d.nobs; ++iobs) {
    const std::int32_t iq = d.ynq(iobs);
    if (options.randreg) {
      get_row_rreg(iobs, iq, row, lrow);
    } else {
      residualvars.zigdiag = residualvars.zzdiag(d.icombi);
      get_row(iobs, iq, row, lrow);
    }
    row2qhq(iobs, iq, row, lrow);
  }
  for (std::int32_t p = 1; p <= nrgg; ++p) {
    const std::int32_t e = d.jvec(p);
    const std::int32_t irow = e >= 1 ? jeq(e) : 0;
    if (irow == 0) continue;
    out.rhs_rows.push_back(irow);
    cols.clear();
    const bool* marks = sparse.llqhq.ptr(0, p);
    for (std::int32_t q = 1; q <= lim1; ++q)
      if (marks[q]) cols.push_back(jeq(cvbase + q));
    for (std::int32_t k = 1; k <= nrgg; ++k) {
      const std::int32_t ek = d.jvec(k);
      const std::int32_t g = ek >= 1 ? jeq(ek) : 0;
      if (marks[lim1 + k]) cols.push_back(g);
      if (k > d.nr && g > 0 && g != irow) {
        // Every equation of the subject meets every genetic-group
        // equation of the subject.
        if (g < irow) {
          cols.push_back(g);
        } else {
          one[0] = irow;
          enter_row(out, g, one);
        }
      }
    }
    cols.erase(std::remove_if(cols.begin(), cols.end(), [&](std::int32_t c) { return c < 1 || c >= irow; }),
               cols.end());
    enter_row(out, irow, cols);
  }
  if (whole_levels) link_whole_levels(out, d, lim1, cvbase, jeq);
}

// The pass by a team: all threads read and form subjects. A random
// regression forms each subject's residual inverse in the thread's own
// arrays (its log determinant a small sum of the chunk); the other analyses
// copy it from those stored per trait combination, where it is formed at
// all.
bool pattern_by_team(bool getrinv) {
  const int team = std::min(omp_get_max_threads(), max_assembly_team);
  const bool rr = model.anal_type == 3 || model.anal_type == 4;
  const bool muv = model.anal_type == 1 || model.anal_type == 2;
  return team > 1 && !omp_in_parallel() && !options.details && data_pass_records() >= pattern_team_min &&
         recoded_by_threads() && (rr || (muv && (!getrinv || subject_rinv_stored())));
}

}  // namespace adjacdata

void rinv_structure(bool true_res, bool& ddiagonal, bool& getrinv) {
  ResidualvarsBlock& rv = residualvars;
  const std::int32_t ncombi = std::max(combinations.ncombi, 0);
  if (!rv.zzdiag.allocated()) {
    try {
      rv.zzdiag.assign(1, ncombi, false);
    } catch (const ProgrammedStop&) {
      throw ProgrammedStop("zzdiag: no room for the flags of " + std::to_string(ncombi) + " trait combinations");
    }
  }
  // A diagonal residual leaves the records of a subject unlinked, but
  // beside a PEQ effect of a full matrix, whose covariances join the
  // residual's in them (records of two traits of a subject covary).
  const bool peq_links = rv.peq_model && !model.diagonal(rv.krndpeq);
  const bool diag0 = model.diagonal.allocated() && model.diagonal(0) && !peq_links;
  ddiagonal = (numbers.nq == 1 && options.randreg) || (numbers.nq == 1 && !rv.peq_model) || diag0;
  bool formed = false;
  if (!ddiagonal && true_res) {
    alloc_rinverse_store(false);
    if (rv.detres.allocated()) rv.detres.fill(0.0);
    if (options.randreg && !rv.eevec.allocated()) {
      try {
        rv.eevec.allocate(1, std::int64_t{numbers.nq} * (numbers.nq + 1) / 2, 1, model.rr_resteps);
      } catch (const ProgrammedStop&) {
        throw ProgrammedStop("all eevec: no room for the residual matrices of the steps");
      }
    }
    bool invalid = false;
    rinverse(estimates.parvec, estimates.nparm, 0, invalid);
    // Residual matrices that could not be formed give no zero pattern: the
    // records are then all linked.
    formed = !invalid;
    ddiagonal = diag0 || (model.identity.allocated() && model.identity(0));
  }
  const std::int32_t mobs = static_cast<std::int32_t>(ddvecs.zig.rows());
  for (std::int32_t j = 1; j <= mobs; ++j)
    for (std::int32_t i = 1; i <= mobs; ++i) {
      const bool on = ddiagonal ? i == j : true;
      ddvecs.llzig(i, j) = on;
      ddvecs.zig(i, j) = on ? 1.0 : 0.0;
    }
  ddvecs.zig_extent = mobs;
  getrinv = true_res && !ddiagonal && formed;
  if (options.details) std::cout << base::list_line("getrinv", getrinv);
}

namespace adjacdata {

// The sums of the covariables (XHX) and their right-hand sides (XRHS),
// allocated to the size of this pass where they are not.
void allocate_covariable_sums(std::int32_t lim1, std::int32_t nsrow) {
  if (!sparse.xhx.allocated() || sparse.xhx.rows() != lim1 || sparse.xhx.cols() != lim1) {
    reported_alloc("XHX", {lim1, lim1}, [&] {
      sparse.xhx.deallocate();
      sparse.xhx.allocate(1, lim1, 1, lim1);
    });
  }
  const std::int64_t nrhs = std::max<std::int64_t>({sparse.llxrhs.rows(), std::int64_t{nsrow}, 1});
  if (!sparse.xrhs.allocated() || sparse.xrhs.lbound() != 1 || sparse.xrhs.size() < nrhs) {
    reported_alloc("XRHS", {nrhs}, [&] {
      sparse.xrhs.deallocate();
      sparse.xrhs.allocate(1, nrhs);
    });
  }
}

// The covariance matrices of the random effects at their starting values
// inverted; values that cannot be inverted stop the run, saying what the
// test of the matrix takes.
void invert_starting_covariances() {
  std::int32_t currnd = 0;
  bool invalid = false;
  g_inverse(estimates.parvec, estimates.nparm, 0, currnd, invalid);
  if (invalid) {
    const std::string name =
        currnd >= 1 && currnd <= model.krandom.ubound() ? std::string(base::trim_right(model.krandom(currnd))) : "";
    errorlines.errl.set(1, base::list_line("Invalid covariance matrix for RE", currnd, "\"" + name + "\":",
                                           "its starting values cannot be inverted"));
    std::int32_t last = 1;
    const auto& place = model.cov_place;
    if (place.allocated() && currnd >= place.lbound() && currnd <= place.ubound() && !place(currnd).empty())
      errorlines.errl.set(++last, base::list_line("... its starting values:", place(currnd)));
    // What the test of the matrix takes: its eigenvalues (a variance of
    // a matrix of order 1) above the eigenvalue zero, in standard units:
    // in the units of its traits that zero times the smallest variance of
    // its rows' traits within classes. Its variances in standard units are
    // those over the variances of their traits within classes.
    double least = 0.0, largest = 0.0;
    const std::int32_t q = currnd >= 1 ? model.kkfit(currnd) : 0;
    for (std::int32_t r = 1; r <= q; ++r) {
      const double u = row_unit(currnd, r);
      least = r == 1 ? u * u : std::min(least, u * u);
      const std::int32_t e = model.diagon1(currnd) ? 1 : model.diagonal(currnd) ? r : ihmii(r, q);
      largest = std::max(largest, model.cov(e, currnd));
    }
    if (q >= 1 && largest > 0.0)
      errorlines.errl.set(++last, " ... its largest variance is " + base::four_digits(largest) +
                                      " times the variance of its trait within the classes of its fixed effects");
    errorlines.errl.set(++last, " ... its smallest eigenvalue (for one row: its variance) must lie above " +
                                    base::four_digits(numbers.eigzer * (q >= 1 ? least : 1.0)) + ",");
    errorlines.errl.set(++last, "     " + base::four_digits(numbers.eigzer) +
                                    " times the smallest variance of the traits within the classes of their");
    errorlines.errl.set(++last, "     fixed effects: give larger starting values");
    write_errlines(1, last, true);
  }
}

// The pattern formed by a team: each thread forms whole chunks of subjects
// with its own readers and subject arrays, and the chunks are added in the
// order of the data.
void team_pass(bool getrinv, bool whole_levels, std::int32_t lim1, std::int32_t cvbase, std::int32_t maxnrgg,
               std::int64_t row_hi) {
  const int team = std::min(omp_get_max_threads(), max_assembly_team);
  const std::int32_t nchunks = recoded_chunks();
  const SubjectArrays main = subject_arrays();
  const DdvecsBlock* main_dv = &ddvecs;
  const std::int32_t per_round = std::max(4 * team, 1);
  std::vector<ChunkPattern> batch(static_cast<std::size_t>(per_round));
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(per_round));
  std::exception_ptr failure;
  bool done = false;
  const BlasOneThread blas;
#pragma omp parallel num_threads(team)
  {
    const bool is_main = &ddvecs == main_dv;
    std::optional<ChunkReader> reader;
    base::Vec<double> trow;
    base::Vec<bool> tlrow;
    bool entered = false;
    try {
      if (!is_main) {
        subject_arrays_like(main);
        // The records' links that rinv_structure set in the calling thread.
        ddvecs.zig = main_dv->zig;
        ddvecs.llzig = main_dv->llzig;
        ddvecs.zig_extent = main_dv->zig_extent;
        sparse.llqhq.deallocate();
        sparse.llqhq.allocate(0, row_hi, 1, maxnrgg);
      }
      trow.allocate(0, row_hi);
      tlrow.allocate(0, row_hi);
      reader.emplace();
      entered = true;
    } catch (...) {
      keep_first_failure(failure);
    }
#pragma omp barrier
#pragma omp single
    done = failure != nullptr;
    for (std::int32_t r0 = 0; r0 < nchunks && !done; r0 += per_round) {
      const std::int32_t rn = std::min(per_round, nchunks - r0);
#pragma omp for schedule(dynamic, 1)
      for (std::int32_t c = 0; c < rn; ++c) {
        const auto k = static_cast<std::size_t>(c);
        try {
          ChunkPattern& b = batch[k];
          const auto [first, last] = reader->start(r0 + c);
          small_terms = &b.small;
          for (std::int32_t isubj = first; isubj <= last; ++isubj)
            adjacdata::subject_pattern(isubj, getrinv, whole_levels, lim1, cvbase, trow, tlrow, b);
          small_terms = nullptr;
          reader->finish(r0 + c);
          adjacdata::sort_chunk(b);
        } catch (...) {
          small_terms = nullptr;
          failed[k] = std::current_exception();
        }
      }
      // Added in the order of the data, up to the first chunk that failed.
#pragma omp single
      {
        for (std::int32_t c = 0; c < rn; ++c) {
          const auto k = static_cast<std::size_t>(c);
          if (failed[k]) {
            failure = failed[k];
            break;
          }
          adjacdata::add_chunk(batch[k]);
        }
        for (std::int32_t c = 0; c < rn; ++c) {
          batch[static_cast<std::size_t>(c)].clear();
          failed[static_cast<std::size_t>(c)] = nullptr;
        }
        done = failure != nullptr;
      }
    }
    reader.reset();
    if (!is_main) sparse.llqhq.deallocate();
    (void)entered;
  }
  if (failure) rethrow_team_stop(failure);
}

// The pattern formed subject by subject in the calling thread, a chunk of
// subjects at a time.
void pass_in_order(bool getrinv, bool whole_levels, std::int32_t lim1, std::int32_t cvbase, base::Vec<double>& row,
                   base::Vec<bool>& lrow) {
  adjacdata::ChunkPattern chunk;
  const std::int32_t per = std::max(recoded_chunk_subjects, 1);
  std::int64_t found = 0;
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    adjacdata::subject_pattern(isubj, getrinv, whole_levels, lim1, cvbase, row, lrow, chunk);
    if (isubj % per == 0 || isubj == numbers.nsubject) {
      adjacdata::sort_chunk(chunk);
      found += static_cast<std::int64_t>(chunk.keys.size());
      adjacdata::add_chunk(chunk);
    }
    if ((options.verbose && isubj % 2000 == 0) || (options.details && isubj % 500 == 0))
      std::cout << base::list_line("at", isubj, "  pairs", static_cast<long long>(found + static_cast<std::int64_t>(chunk.keys.size())),
                                   "  cpu", processor_seconds());
  }
}

// The rows of the covariables, from their block, and the dense rows, each
// entered once from its marks (no other step enters pairs in their rows).
void covariable_and_dense_rows(std::int32_t lim1, std::int32_t cvbase, std::int32_t nxrhs, bool lprint) {
  const base::Vec<std::int32_t>& jeq = orders.jeq;

  // Covariables with a right-hand side.
  for (std::int32_t i = 1; i <= lim1; ++i) {
    const std::int32_t r = jeq(cvbase + i);
    if (r > 0 && sparse.xrhs(r) != 0.0) sparse.llxrhs(r, 1) = -1;
  }
  // Covariable rows, from the covariable block.
  std::vector<std::int32_t> ivec;
  for (std::int32_t i = 1; i <= lim1; ++i) {
    const std::int32_t irow = jeq(cvbase + i);
    if (irow <= 0) continue;
    ivec.clear();
    for (std::int32_t j = 1; j < i; ++j) {
      const std::int32_t jrow = jeq(cvbase + j);
      if (jrow > 0 && sparse.xhx(j, i) != 0.0) ivec.push_back(jrow);
    }
    pattern_rows().add_row(irow, ivec);
  }
  merge_pattern();
  // Dense rows, each entered once from its marks (no other step enters
  // pairs in their rows).
  std::int64_t count = linked_list.nrczhz;
  for (std::int32_t s = 2; s <= nxrhs; ++s) {
    const std::int32_t irow = denseadjac.idense_nos(s);
    ivec.clear();
    for (std::int32_t j = 1; j < irow; ++j)
      if (sparse.llxrhs(j, s) != 0) ivec.push_back(j);
    const std::int64_t nn = static_cast<std::int64_t>(ivec.size());
    if (options.details)
      std::cout << base::list_line("dense", s, irow, static_cast<long long>(nn), irow > 1 ? nn * 100 / (irow - 1) : 0);
    pattern_rows().add_row(irow, ivec);
    count += nn;
    if (lprint)
      std::cout << base::format_of("(1x,a,i3,t46,i14)")("Elements of the equations after dense row", s, count);
  }
  if (nxrhs >= 2) merge_pattern();
}

}  // namespace adjacdata

void data2adjac(bool true_res, bool lprint, std::int32_t nxrhs) {
  const std::int32_t lim1 = numbers.lim1;
  const std::int32_t nsrow = numbers.nsrow;
  const std::int32_t cvbase = std::max(mudmap.cv_start11, 0) + mmequations.cv_minus;
  if (options.details) std::cout << base::list_line("BEGIN \"data2adjac\"", true_res, lprint, nxrhs);
  linked_list.lnktxt = "DAdjac";
  geneticgroups.ggadjac = false;

  if (options.details)
    std::cout << base::list_line("call setup_recdata", numbers.meff, numbers.maxnr, filenames.recdatfil2);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  dpositions();

  const std::int32_t maxnrgg = std::max(numbers.maxnrgg, numbers.maxnr);
  if (options.details) std::cout << base::list_line("attempt alloc llqhq", maxnrgg, lim1);
  try {
    sparse.llqhq.deallocate();
    sparse.llqhq.allocate(0, std::int64_t{lim1} + maxnrgg, 1, maxnrgg);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc llqhq: no room for the pattern of one subject (" + std::to_string(maxnrgg) +
                         " equations)");
  }
  if (options.details) std::cout << base::list_line("success alloc llqhq");
  sparse.llqhq_only = true;
  base::Vec<double> row(0, std::int64_t{lim1} + maxnrgg, "row adjac");
  base::Vec<bool> lrow(0, std::int64_t{lim1} + maxnrgg, "lrow adjac");

  adjacdata::allocate_covariable_sums(lim1, nsrow);
  bool ddiagonal = false, getrinv = false;
  rinv_structure(true_res, ddiagonal, getrinv);

  adjacdata::invert_starting_covariances();
  if (!options.randreg) dvec_combs_muv(options.principal);

  sparse.xhx.fill(0.0);
  sparse.xrhs.fill(0.0);
  sparse.llxrhs.fill(0);
  // The right-hand sides of the covariables are indexed by their rows in
  // this pass (as the marks are), whatever order the equations had before.
  const bool had_ieqnew = orders.ieqnew.allocated();
  base::Vec<std::int32_t> saved_ieqnew("ieqnew saved");
  if (had_ieqnew) saved_ieqnew = orders.ieqnew;
  if (!had_ieqnew || orders.ieqnew.size() < mmequations.neqns)
    orders.ieqnew.assign(1, std::max(mmequations.neqns, 1), 0);
  for (std::int32_t e = 1; e <= mmequations.neqns; ++e) orders.ieqnew(e) = orders.jeq(e);
  datavecs.ndprint /= 10;

  const bool whole_levels = options.pxem && !options.principal && !options.randreg;
  const std::int64_t row_hi = std::int64_t{lim1} + maxnrgg;
  if (adjacdata::pattern_by_team(getrinv))
    adjacdata::team_pass(getrinv, whole_levels, lim1, cvbase, maxnrgg, row_hi);
  else
    adjacdata::pass_in_order(getrinv, whole_levels, lim1, cvbase, row, lrow);
  adjacdata::covariable_and_dense_rows(lim1, cvbase, nxrhs, lprint);

  if (had_ieqnew)
    orders.ieqnew = std::move(saved_ieqnew);
  else
    orders.ieqnew.deallocate();
  deall_recdata(52, 53);
  sparse.llqhq.deallocate();
  sparse.llqhq_only = false;
  geneticgroups.ggadjac = true;
  datavecs.ndprint *= 10;
  if (options.details) std::cout << base::list_line("END \"data2adjac\"");
}

}  // namespace tarsil
