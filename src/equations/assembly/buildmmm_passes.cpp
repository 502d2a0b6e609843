// The data passes that add the subjects' blocks to the store of the
// equations: one subject at a time, in batches filled by one thread and
// added by a team each to its own columns, and by chunks of subjects
// formed side by side; then the right-hand sides and the covariable block
// moved into place.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <new>
#include <vector>

#include "base/format.h"
#include "base/team_chunks.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/buildmmm_store_internal.h"
#include "equations/assembly/mmmrows.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/mmequations.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/sparse.h"

namespace tarsil {

void begin_subject_pass() {
  mmmstore::SubjectPlaces& sp = mmmstore::subject_places;
  sp.noting = mmmstore::notes_for_pass(sp, true) == mmmstore::PassNotes::noting;
}

void subject_block2mmm(std::int32_t isubj, bool& redo) {
  mmmstore::SubjectPlaces& sp = mmmstore::subject_places;
  const std::int32_t nrgg = datavecs.nrgg;
  const std::int32_t* jv = datavecs.jvec.data();
  const double* q = sparse.qhq.ptr(0, 1);
  const std::int64_t ld = sparse.qhq.rows();
  if (sp.kept && isubj >= 1 && isubj <= numbers.nsubject &&
      mmmstore::scatter_noted(sp, isubj, nrgg, jv, q, ld, redo))
    return;
  if (!sp.noting || static_cast<std::int32_t>(sp.eq_start.size()) >= isubj) {
    sp.noting = false;
    qhq2mmm(true, redo);
    return;
  }
  try {
    // Room for every place of the block first: nothing is added before
    // the notes can take all of them.
    std::int64_t eqs = 0;
    for (std::int32_t i = 0; i < nrgg; ++i) eqs += jv[i] >= 1;
    const auto pairs = static_cast<std::size_t>(eqs * (eqs - 1) / 2);
    const auto rows = static_cast<std::size_t>(eqs * std::max(numbers.lim1, 0));
    mmmstore::note_up_to(sp, isubj);
    sp.eqs.insert(sp.eqs.end(), jv, jv + nrgg);
    if (sp.places.capacity() < sp.places.size() + rows + pairs)
      sp.places.reserve(std::max(2 * sp.places.capacity(), sp.places.size() + rows + pairs));
    if (sp.columns.capacity() < sp.columns.size() + pairs)
      sp.columns.reserve(std::max(2 * sp.columns.capacity(), sp.columns.size() + pairs));
    mmmstore::BlockNotes notes{sp.places, sp.columns};
    mmmstore::scatter_block(nrgg, jv, q, ld, true, 1, std::numeric_limits<std::int32_t>::max(), false, redo, &notes);
    if (!mmmstore::notes_fit(sp)) {
      sp.too_large = sp.key;
      sp.clear();
    }
  } catch (const std::bad_alloc&) {
    sp.too_large = sp.key;
    sp.clear();
    qhq2mmm(true, redo);  // nothing of this subject was added yet
  }
}

void end_subject_pass(bool complete) {
  mmmstore::SubjectPlaces& sp = mmmstore::subject_places;
  if (!sp.noting) return;
  sp.noting = false;
  mmmstore::end_noting(sp, complete);
}

void qhq2mmm(bool lhalf, bool& redo) {
  mmmstore::scatter_block(datavecs.nrgg, datavecs.jvec.data(), sparse.qhq.ptr(0, 1), sparse.qhq.rows(), lhalf, 1,
                          std::numeric_limits<std::int32_t>::max(), false, redo);
}

void keep_subject_block(SubjectBlocks& b) {
  const std::int32_t nrgg = datavecs.nrgg;
  const std::int64_t rows = std::int64_t{numbers.lim1} + nrgg + 1;
  b.nrgg.push_back(nrgg);
  b.eq_start.push_back(static_cast<std::int64_t>(b.eqs.size()));
  b.value_start.push_back(static_cast<std::int64_t>(b.values.size()));
  b.eqs.insert(b.eqs.end(), datavecs.jvec.data(), datavecs.jvec.data() + nrgg);
  for (std::int32_t i = 1; i <= nrgg; ++i) {
    const double* col = sparse.qhq.ptr(0, i);
    b.values.insert(b.values.end(), col, col + rows);
  }
  if (b.first.empty()) return;
  // The owners of the columns the subject adds to (see blocks2mmm).
  const std::int32_t lim1 = numbers.lim1;
  const std::int32_t cvm = mmequations.cv_minus;
  std::uint64_t m = 0;
  for (std::int32_t i = 1; i <= nrgg; ++i) {
    const std::int32_t ii = datavecs.jvec(i);
    if (ii < 1) continue;
    m |= std::uint64_t{1} << column_owner(b.first, ii);
    const double* col = sparse.qhq.ptr(0, i);
    for (std::int32_t j = 1; j <= lim1; ++j) {
      if (col[j] == 0.0) continue;
      const std::int32_t jj = orders.ieqnew(cvm + j);
      if (jj > 0) m |= std::uint64_t{1} << column_owner(b.first, std::min(ii, jj));
    }
  }
  b.owners.push_back(m);
}

void subjects2mmm(const std::function<bool(SubjectBlocks&)>& fill, bool lhalf, bool& redo) {
  const int team = std::min(std::max(1, omp_get_max_threads()), max_assembly_team + 1);
  if (team < 3 || omp_in_parallel() || options.details || numbers.nsrow < 2 * team || !sparse.ixvec1.allocated()) {
    SubjectBlocks b;
    bool more = true;
    while (more && !redo) {
      more = fill(b);
      blocks2mmm(b, lhalf, redo);
    }
    return;
  }
  SubjectBlocks two[2];
  std::exception_ptr failure;
  bool missing = false, done = false, more = true;
  int cur = 0;
#pragma omp parallel num_threads(team)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    if (nt < 2) {
      // A team of one: fill and add in turn.
      try {
        while (more && !missing) {
          more = fill(two[0]);
          blocks2mmm(two[0], lhalf, missing);
        }
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
#pragma omp single
      two[0].first = two[1].first = store_column_split(nt - 1);
      while (true) {
        if (t == 0) {
          // This thread fills the current batch.
          if (more) {
            try {
              more = fill(two[cur]);
            } catch (...) {
              failure = std::current_exception();
              more = false;
            }
          }
        } else {
          // The others add the batch filled before, each to its own columns.
          const SubjectBlocks& b = two[1 - cur];
          const int o = t - 1;
          const std::int32_t lo = b.first[o], hi = b.first[o + 1] - 1;
          bool miss = false;
          mmmstore::scatter_owned(b, o, lo, hi, lhalf, miss);
          if (miss) {
#pragma omp atomic write
            missing = true;
          }
        }
#pragma omp barrier
#pragma omp single
        {
          two[1 - cur].clear();
          done = failure || missing || (!more && two[cur].subjects() == 0);
          cur = 1 - cur;
        }
        if (done) break;
      }
    }
  }
  if (failure) rethrow_team_stop(failure);
  if (missing) redo = true;
}

std::int32_t chunks2mmm(std::int32_t nchunks, int team, const std::function<void()>& enter,
                        const std::function<void()>& leave,
                        const std::function<void(std::int32_t, SubjectBlocks&)>& fill, bool lhalf, bool& redo) {
  // Chunks per round: enough for every thread to take several, so that
  // chunks of unequal cost even out, as far as the round's blocks fit in
  // the room of a round (base::chunks_per_round); the batches hold a
  // round's blocks. The first round takes one chunk per thread, the later
  // ones as many as the blocks of the chunks before leave room for.
  const std::int32_t most = std::max(4 * team, 1);
  std::int32_t per_round = std::max(team, 1), next_chunk = 0;
  double chunk_bytes = 0.0;
  std::int64_t chunks_seen = 0;
  std::vector<SubjectBlocks> batch(static_cast<std::size_t>(most));
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(most));
  // The blocks and equations of the batches of each round after the first
  // are taken between the rounds, by one thread while the others wait, at
  // a quarter more than the largest chunk's so far: grown step by step by
  // the forming threads side by side, the steps they outgrew lay scattered
  // between the blocks kept, and the allocator held 10 MB more at 16
  // threads on the test-day model. Where the system gives no more,
  // the forming threads grow them as they need.
  std::size_t most_values = 0, most_eqs = 0;
  auto take_room = [&](std::int32_t n) {
    try {
      for (std::int32_t c = 0; c < n; ++c) {
        SubjectBlocks& b = batch[static_cast<std::size_t>(c)];
        b.values.reserve(most_values + most_values / 4);
        b.eqs.reserve(most_eqs + most_eqs / 4);
      }
    } catch (const std::bad_alloc&) {
    }
  };
  std::exception_ptr failure;
  std::int32_t invalid = 0;
  bool missing = false, done = false;
  std::int32_t upto = 0;  // chunks of the round to add
  const BlasOneThread blas;  // forming a subject may call the library
  // The places of the subjects' blocks: used where noted for this pattern
  // (by a pass of one thread or of a team), else noted by the threads
  // that form the blocks, as they form them.
  mmmstore::SubjectPlaces& sp = mmmstore::subject_places;
  mmmstore::PassNotes notes = mmmstore::notes_for_pass(sp, lhalf);
#pragma omp parallel num_threads(team)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    bool entered = false;
    try {
      enter();
      entered = true;
    } catch (...) {
      keep_first_failure(failure);
    }
#pragma omp barrier
#pragma omp single
    {
      const std::vector<std::int32_t> first = store_column_split(nt);
      for (SubjectBlocks& b : batch) b.first = first;
      done = failure != nullptr;
    }
    while (next_chunk < nchunks && !done) {
      const std::int32_t r0 = next_chunk, rn = std::min(per_round, nchunks - r0);
#pragma omp for schedule(dynamic, 1)
      for (std::int32_t c = 0; c < rn; ++c) {
        const std::size_t k = static_cast<std::size_t>(c);
        try {
          fill(r0 + c, batch[k]);
        } catch (...) {
          failed[k] = std::current_exception();
        }
        if (notes == mmmstore::PassNotes::noting && !failed[k] && batch[k].subject.size() == batch[k].subjects()) {
          try {
            mmmstore::note_batch(batch[k]);
          } catch (const std::bad_alloc&) {
            batch[k].note_place_start.clear();  // added as it comes
          }
        }
      }
      // The round is added up to its first chunk that failed or met an
      // invalid subject (the blocks before that subject included).
#pragma omp single
      {
        upto = rn;
        for (std::int32_t c = 0; c < rn; ++c) {
          const std::size_t k = static_cast<std::size_t>(c);
          if (failed[k]) {
            failure = failed[k];
            upto = c;
            break;
          }
          if (batch[k].invalid != 0) {
            invalid = batch[k].invalid;
            upto = c + 1;
            break;
          }
        }
      }
      const std::vector<std::int32_t>& first = batch[0].first;
      const std::int32_t lo = first[static_cast<std::size_t>(t)], hi = first[static_cast<std::size_t>(t) + 1] - 1;
      bool miss = false;
      for (std::int32_t c = 0; c < upto && !miss; ++c)
        mmmstore::scatter_owned(batch[static_cast<std::size_t>(c)], t, lo, hi, lhalf, miss, notes);
      if (miss) {
#pragma omp atomic write
        missing = true;
      }
#pragma omp barrier
#pragma omp single
      {
        for (std::int32_t c = 0; c < upto; ++c) batch[static_cast<std::size_t>(c)].small.add_all();
        if (notes == mmmstore::PassNotes::noting && !missing)
          for (std::int32_t c = 0; c < upto && notes == mmmstore::PassNotes::noting; ++c)
            if (!mmmstore::noted(batch[static_cast<std::size_t>(c)]) ||
                !mmmstore::keep_batch_notes(sp, batch[static_cast<std::size_t>(c)])) {
              sp.too_large = sp.key;
              sp.clear();
              notes = mmmstore::PassNotes::none;
            }
        for (std::int32_t c = 0; c < rn; ++c) {
          const SubjectBlocks& b = batch[static_cast<std::size_t>(c)];
          chunk_bytes += 8.0 * static_cast<double>(b.values.size()) + 4.0 * static_cast<double>(b.eqs.size());
          ++chunks_seen;
          most_values = std::max(most_values, b.values.size());
          most_eqs = std::max(most_eqs, b.eqs.size());
        }
        for (std::int32_t c = 0; c < rn; ++c) {
          batch[static_cast<std::size_t>(c)].clear();
          failed[static_cast<std::size_t>(c)] = nullptr;
        }
        next_chunk += rn;
        per_round = static_cast<std::int32_t>(std::min<std::int64_t>(
            most, base::chunks_per_round(nt, chunk_bytes / static_cast<double>(std::max<std::int64_t>(chunks_seen, 1)))));
        done = failure || missing || invalid != 0;
        if (!done) take_room(std::min(per_round, nchunks - next_chunk));
      }
    }
    if (entered) leave();
    (void)nt;
  }
  if (notes == mmmstore::PassNotes::noting) mmmstore::end_noting(sp, !failure && !missing && invalid == 0);
  if (failure) rethrow_team_stop(failure);
  if (missing) redo = true;
  return invalid;
}

std::vector<std::int32_t> store_column_split(int team) {
  const std::int32_t n = numbers.nsrow;
  std::vector<std::int32_t> first(static_cast<std::size_t>(team) + 1, n + 1);
  first[0] = 1;
  const std::int64_t* start = sparse.ixvec1.data();  // start[m - 1] = ixvec1(m), m = 1..n+1
  const std::int64_t total = start[n] - start[0];
  for (int t = 1; t < team; ++t) {
    const std::int64_t at = start[0] + total * t / team;
    const std::int32_t m = static_cast<std::int32_t>(std::lower_bound(start, start + n, at) - start) + 1;
    first[t] = std::clamp(m, first[t - 1], n + 1);
  }
  return first;
}

int column_owner(const std::vector<std::int32_t>& first, std::int32_t column) {
  return static_cast<int>(std::upper_bound(first.begin(), first.end(), column) - first.begin()) - 1;
}

void blocks2mmm(SubjectBlocks& b, bool lhalf, bool& redo) {
  const std::size_t count = b.nrgg.size();
  const std::int64_t lim1 = numbers.lim1;
  auto block_of = [&](std::size_t s) { return b.values.data() + b.value_start[s]; };
  auto add_one = [&](std::size_t s, std::int32_t first, std::int32_t last, bool quiet, bool& missing) {
    mmmstore::scatter_block(b.nrgg[s], b.eqs.data() + b.eq_start[s], block_of(s), lim1 + b.nrgg[s] + 1, lhalf, first,
                            last, quiet, missing);
  };
  const int team = std::min(std::max(1, omp_get_max_threads()), max_assembly_team);
  if (team < 2 || omp_in_parallel() || options.details || numbers.nsrow < 2 * team || !sparse.ixvec1.allocated()) {
    for (std::size_t s = 0; s < count && !redo; ++s) add_one(s, 1, std::numeric_limits<std::int32_t>::max(), false, redo);
    b.clear();
    return;
  }
  // Each thread owns the columns of the store of one share of its
  // positions. The threads first mark, for their share of the subjects,
  // the owners of the columns each subject adds to (the right-hand side
  // and diagonal of equation e lie in column e, an element (i, j) in column
  // min(i, j)); then each thread adds, subject by subject in their order,
  // the elements of its own columns of the subjects marked for it. Every
  // element of the store receives its terms in the same order as in one
  // thread.
  std::vector<std::uint64_t> owners(count, 0);
  std::vector<std::int32_t> first;
  const std::int32_t cvm = mmequations.cv_minus;
  const std::int32_t* ieqnew = orders.ieqnew.data();  // ieqnew[e - 1] = orders.ieqnew(e)
  bool missing = false;
#pragma omp parallel num_threads(team) reduction(|| : missing)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
#pragma omp single
    first = store_column_split(nt);
    const std::size_t lo = count * t / nt, hi = count * (t + 1) / nt;
    for (std::size_t s = lo; s < hi; ++s) {
      const std::int32_t nr = b.nrgg[s];
      const std::int32_t* jv = b.eqs.data() + b.eq_start[s];
      const double* q = block_of(s);
      const std::int64_t ld = lim1 + nr + 1;
      std::uint64_t m = 0;
      for (std::int32_t i = 1; i <= nr; ++i) {
        const std::int32_t ii = jv[i - 1];
        if (ii < 1) continue;
        m |= std::uint64_t{1} << column_owner(first, ii);
        const double* col = q + (i - 1) * ld;
        for (std::int32_t j = 1; j <= lim1; ++j) {
          if (col[j] == 0.0) continue;
          const std::int32_t jj = ieqnew[cvm + j - 1];
          if (jj > 0) m |= std::uint64_t{1} << column_owner(first, std::min(ii, jj));
        }
      }
      owners[s] = m;
    }
#pragma omp barrier
    const std::uint64_t mine = std::uint64_t{1} << t;
    if (first[t] < first[t + 1])
      for (std::size_t s = 0; s < count && !missing; ++s)
        if (owners[s] & mine) add_one(s, first[t], first[t + 1] - 1, true, missing);
  }
  if (missing) redo = true;
  b.clear();
}

void xrhs2spar(std::int32_t ncv, bool& redo) {
  const std::int32_t nsrow = numbers.nsrow;
  // Right-hand sides into column nsrow. A value without a place is never
  // dropped: the pattern does not fit the data and the equations must be
  // ordered again.
  // Row nsrow is the last of every column that holds it, so its place is
  // the column's last position; each right-hand side has its own place, and
  // a team of threads moves them.
  std::int32_t missing = nsrow;  // the first equation whose right-hand side has no place (nsrow: none)
  const double* rhs = sparse.xrhs.data();  // rhs[r - 1] = xrhs(r)
  const std::int64_t* start = sparse.ixvec1.data();
  const std::int32_t* col_sub = sparse.ixvec2.data();
  const std::int32_t* sub = sparse.ixsub.data();
  double* xs = sparse.xspars.data();
#pragma omp parallel for schedule(static) reduction(min : missing) if (nsrow > 100000)
  for (std::int32_t irow = 1; irow <= nsrow - 1; ++irow) {
    const double x = rhs[irow - 1];
    if (x == 0.0) continue;
    const std::int64_t len = start[irow] - start[irow - 1];
    if (len > 0 && sub[col_sub[irow - 1] - 1 + len - 1] == nsrow) {
      xs[start[irow] - 2] = x;  // position ixvec1(irow + 1) - 1
    } else {
      missing = std::min(missing, irow);
    }
  }
  if (missing < nsrow) {
    if (options.details) {
      std::cout << base::list_line("xrhs2spar : cov", missing, mmmstore::original_of(missing), sparse.xrhs(missing));
      trz_pause();
    }
    redo = true;
    return;
  }
  // The covariable block. Every element that is not exactly zero is moved:
  // no threshold, whose meaning would depend on the scale of the
  // covariables.
  const std::int32_t base = mudmap.cv_start11 + mmequations.cv_minus;
  for (std::int32_t i = 1; i <= ncv; ++i) {
    const std::int32_t irnew = orders.ieqnew(base + i);
    if (irnew == 0) continue;
    for (std::int32_t j = 1; j < i; ++j) {
      const double x = sparse.xhx(j, i);
      if (x == 0.0) continue;
      const std::int32_t jrow = orders.ieqnew(base + j);
      if (jrow <= 0) continue;
      const std::int64_t kk = isplok(irnew, jrow);
      if (kk == 0) {
        if (options.details) {
          std::cout << base::list_line("xrhs2spar : covxcov", mudmap.cv_start11 + i, i, j, x);
          trz_pause();
        }
        redo = true;
        return;
      }
      sparse.xspars(kk) = x;
    }
    sparse.dia(irnew) = sparse.xhx(i, i);
  }
}

}  // namespace tarsil
