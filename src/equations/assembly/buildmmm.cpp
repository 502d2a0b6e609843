// The build of the mixed-model equations of the current parameters: the
// data part subject by subject, the right-hand sides and the covariable
// block, and the relationship blocks, in the store of the factor.

#include "equations/assembly/buildmmm.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/team_chunks.h"
#include "equations/assembly/mmmrows.h"
#include "equations/assembly/spline_factor_rows.h"
#include "equations/recoding/recodedata.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "equations/assembly/mmm_data_rr.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace buildmmm {

// The size of a batch of subject blocks of the data pass: at most this
// many subjects or values (a few megabytes).
constexpr std::size_t batch_subjects = 8192;
constexpr std::size_t batch_values = std::size_t{1} << 20;

// Sets every element of v to 0, in parallel for long vectors.
void clear(base::Vec<double>& v) {
  // Optional stores may be absent in the current run mode; clearing one then does nothing.
  if (!v.allocated()) return;
  double* p = v.data();
  const std::int64_t n = v.size();
#pragma omp parallel for schedule(static) if (n > 4000000)
  for (std::int64_t k = 0; k < n; ++k) p[k] = 0.0;
}

// The data pass of the analysis type, ending early at a missing element
// or an invalid residual matrix.
void data_part(bool& redo_adj) {
  switch (model.anal_type) {
    case 1:
    case 2:
      mmm_data_muv(0, redo_adj);
      break;
    case 3:
    case 4:
      mmm_data_rreg(0, redo_adj);
      break;
    default:
      throw ProgrammedStop("error mmm_data: the equations of analysis type " + std::to_string(model.anal_type) +
                           " are not built from the data");
  }
}

}  // namespace buildmmm

// Runs in a fixed order: stores are allocated and zeroed, the data part is added, then the
// relationship blocks on top. The caller must check both flags: if either comes back true, the
// function returned before mmm_peds_muv and the equations are incomplete.
void build_mmm(bool& redo_adj, bool& invalid_point) {
  if (options.details) std::cout << base::list_line("start build_mmm");
  alloc_mmm_store();
  alloc_qhq(numbers.maxnr);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  buildmmm::clear(sparse.xspars);
  buildmmm::clear(sparse.dia);
  buildmmm::clear(sparse.xrhs);
  if (sparse.xhx.allocated()) sparse.xhx.fill(0.0);
  weightedanal.detwts = 0.0;
  redo_adj = false;
  invalid_point = false;
  // Must be zero before the pass: form_subject_block tests it after each get_rinv_muv, so a value
  // left from an earlier build would reject the first subject.
  ddvecs.rinv_invalid = 0;

  prepare_spline_factor_rows();
  buildmmm::data_part(redo_adj);
  invalid_point = ddvecs.rinv_invalid != 0;
  if (options.bluponly) count_mme("after data", 10);
  if (!redo_adj && !invalid_point) xrhs2spar(numbers.lim1, redo_adj);
  // Released ahead of both early returns, so that no exit leaves the work arrays allocated for the
  // next build.
  deall_qhq();
  deall_recdata(52, 53);
  if (invalid_point) return;
  if (redo_adj) {
    std::cout << base::list_line("build redo");
    return;
  }
  // Has to come before mmm_peds_muv, which adds to the same store; afterwards the data part could
  // no longer be told apart.
  if (!options.principal && sparse.keep_data_part && sparse.fdia.allocated()) keep_data_part();
  mmm_peds_muv();
  if (options.bluponly) count_mme("after peds", 10);
}

// Saves the diagonal in full and the off-diagonal store as pairs of position and value for its
// nonzero elements. Two parallel passes over the same chunks do this: the first counts, the second
// writes.
void keep_data_part() {
  SparseBlock& sp = sparse;
  std::copy(sp.dia.begin(), sp.dia.begin() + std::min(sp.dia.size(), sp.fdia.size()), sp.fdia.begin());
  const std::int64_t m = std::min<std::int64_t>(sp.maxlnz, sp.xspars.size());
  const double* x = sp.xspars.data();
  // Chunks of the store counted, then filled, each by one thread.
  constexpr std::int64_t chunks = 256;
  // The count of chunk c goes to slot c + 1, so that the running sum turns first[c] into the
  // chunk's start and the last slot into the total: counts 3, 0, 2 become 0, 3, 3, 5.
  std::vector<std::int64_t> first(chunks + 1, 0);
#pragma omp parallel for schedule(dynamic, 4)
  for (std::int64_t c = 0; c < chunks; ++c) {
    std::int64_t k = 0;
    // Integer division makes neighbouring chunks meet without gap or overlap: with m = 1000, chunk
    // 0 covers 0 to 2 and chunk 1 covers 3 to 6. With m below 256 some chunks are empty.
    for (std::int64_t p = c * m / chunks; p < (c + 1) * m / chunks; ++p) k += x[p] != 0.0;
    first[static_cast<std::size_t>(c) + 1] = k;
  }
  for (std::int64_t c = 0; c < chunks; ++c) first[static_cast<std::size_t>(c) + 1] += first[static_cast<std::size_t>(c)];
  const std::int64_t nz = first[chunks];
  // Arrays that are large enough are reused, so their size can exceed the number of valid pairs;
  // ndata holds that number.
  if (!sp.data_pos.allocated() || sp.data_pos.size() < nz || sp.data_val.size() < nz) {
    sp.data_pos.deallocate();
    sp.data_val.deallocate();
    sp.data_pos.allocate(1, std::max<std::int64_t>(nz, 1));
    sp.data_val.allocate(1, std::max<std::int64_t>(nz, 1));
  }
  std::int64_t* pos = sp.data_pos.data();
  double* val = sp.data_val.data();
#pragma omp parallel for schedule(dynamic, 4)
  for (std::int64_t c = 0; c < chunks; ++c) {
    // Each chunk writes only from first[c] up to first[c + 1], so the threads need no lock. This
    // relies on the bounds and the nonzero test being identical to those of the counting loop.
    std::int64_t k = first[static_cast<std::size_t>(c)];
    for (std::int64_t p = c * m / chunks; p < (c + 1) * m / chunks; ++p)
      if (x[p] != 0.0) {
        // Positions are kept counted from 1, while p counts from 0.
        pos[k] = p + 1;
        val[k] = x[p];
        ++k;
      }
  }
  sp.ndata = nz;
}

// For callers that cannot go on with an invalid residual matrix: it becomes a stop of the run,
// whereas redo_adj is still handed back.
void build_mmm(bool& redo_adj) {
  bool invalid = false;
  build_mmm(redo_adj, invalid);
  if (!invalid) return;
  errorlines.errl.put(1, "***** ERROR : Residual covariance matrix not positive definite");
  errorlines.errl.put(2, "      for the records of subject no. " + std::to_string(ddvecs.rinv_invalid) +
                             " (in data-file order) at the current parameters");
  write_errlines(1, 2, true);
  throw ProgrammedStop("build_mmm");  // not reached: write_errlines stops the run
}

// Works on the subject currently loaded in datavecs. Scaling follows get_dvec_muv and precedes the
// row loop, and the block is cleared first because the rows of one subject accumulate in it.
void subject_rows_to_qhq() {
  get_dvec_muv(0, datavecs.icombi);
  if (options.weighted) scale_obs(0);
  clear_qhq();
  for (std::int32_t iobs = 1; iobs <= datavecs.nobs; ++iobs) {
    const std::int32_t iq = datavecs.ynq(iobs);
    get_row(iobs, iq, sparse.row, sparse.lrow);
    row2qhq(iobs, iq, sparse.row, sparse.lrow);
  }
}

SubjectBlock form_subject_block(std::int32_t isubj, std::int32_t iparm) {
  get_recdata(isubj, 52, 53);
  bool no_contrib = false;
  get_rinv_muv(iparm, datavecs.icombi, datavecs.nobs, no_contrib);
  // Tested before no_contrib, so an invalid matrix is reported and not passed over as a subject
  // without contribution.
  if (ddvecs.rinv_invalid != 0) return SubjectBlock::invalid;
  if (no_contrib) return SubjectBlock::none;
  subject_rows_to_qhq();
  return SubjectBlock::formed;
}

std::int64_t data_pass_records() {
  std::int64_t records = 0;
  if (means.nrec.allocated())
    for (std::int64_t t = means.nrec.lbound(); t <= means.nrec.ubound(); ++t) records += means.nrec(t);
  // The subject count is the lower bound, and the whole result when nrec is not allocated.
  return std::max<std::int64_t>(records, numbers.nsubject);
}

base::PassWork data_pass_work() {
  base::PassWork w = mmequations.pass_work;
  w.records = data_pass_records();
  // Counts noted for a different number of subjects are stale; zeros mark them as unknown.
  if (w.subjects != numbers.nsubject) w.subjects = w.elements = 0;
  return w;
}

int data_pass_team() {
  if (omp_in_parallel() || options.details) return 1;
  const base::PassWork w = data_pass_work();
  if (w.records < parallel_assembly_min) return 1;
  return std::min(base::team_by_work(w, pass_records_per_thread, small_block_subjects_per_record * pass_records_per_thread),
                  max_assembly_team);
}

bool subjects_formed_by_threads() {
  if (!recoded_by_threads()) return false;
  // Analysis types 1 and 2 also need the stored residual inverses; types 3 and 4 need only the
  // recoded data.
  if (model.anal_type == 1 || model.anal_type == 2) return subject_rinv_stored();
  return model.anal_type == 3 || model.anal_type == 4;
}

bool subjects_by_team() {
  const int team = data_pass_team();
  // Asks for at least two rows per thread: a team of 8 needs nsrow of 16 or more.
  return team > 1 && !sparse.llqhq_only && numbers.nsrow >= 2 * team && sparse.ixvec1.allocated() &&
         subjects_formed_by_threads();
}

namespace buildmmm {

// The work arrays of one thread of a team pass: its readers and subject
// (ChunkReader) and its coefficient vectors, residual inverse, record row
// and subject block, shaped as the main thread's.
struct ThreadPass {
  ChunkReader reader;
  explicit ThreadPass(const SubjectArrays& main) { subject_arrays_like(main); }
};
// Optional, so that the arrays exist only between enter and leave of a pass.
thread_local std::optional<ThreadPass> thread_pass;

}  // namespace buildmmm

// Takes one of three roads: threads form and add whole chunks of subjects, the calling thread
// forms batches that a team adds, or one thread does both. On the first road form runs in several
// threads at once, so it must touch only per-thread state.
void subjects_data_pass(const std::function<SubjectBlock(std::int32_t)>& form, bool& redo_adj) {
  // The elements of the subjects' blocks, the work by which the teams of
  // the later passes are chosen: noted where the pass went through (the
  // threads of the team road add their chunks' counts).
  std::atomic<std::int64_t> elements{0};
  // Elements of one triangle with its diagonal: nrgg = 4 gives 10. Widened before multiplying to
  // avoid 32-bit overflow.
  const auto block_elements = [](std::int32_t nrgg) { return std::int64_t{nrgg} * (nrgg + 1) / 2; };
  const auto note = [&](bool whole, std::int64_t counted) {
    // An incomplete pass leaves the earlier counts in place, as its own would be too low.
    if (whole && !redo_adj) mmequations.pass_work = {0, numbers.nsubject, counted};
  };
  const int team = data_pass_team();
  if (subjects_by_team()) {
    const std::int32_t nchunks = recoded_chunks();
    // Taken on the calling thread, whose arrays serve as the pattern for those of the team.
    const SubjectArrays main = subject_arrays();
    auto enter = [&] { buildmmm::thread_pass.emplace(main); };
    auto leave = [] { buildmmm::thread_pass.reset(); };
    auto fill = [&](std::int32_t c, SubjectBlocks& b) {
      ChunkReader& r = buildmmm::thread_pass->reader;
      const auto [first, last] = r.start(c);
      small_terms = &b.small;
      std::int64_t counted = 0;
      // The destructor runs on every way out of the chunk, including the return at an invalid
      // subject and an exception, so small_terms never keeps pointing at a finished chunk.
      // Declared after counted, it sees the final count.
      struct Reset {
        std::atomic<std::int64_t>& total;
        const std::int64_t& counted;
        ~Reset() {
          small_terms = nullptr;
          total += counted;
        }
      } reset{elements, counted};
      for (std::int32_t isubj = first; isubj <= last; ++isubj) {
        const SubjectBlock formed = form(isubj);
        if (formed == SubjectBlock::invalid) {
          b.invalid = isubj;
          return;
        }
        if (formed == SubjectBlock::formed) {
          keep_subject_block(b);
          b.subject.push_back(isubj);
          counted += block_elements(b.nrgg.back());
        }
      }
      r.finish(c);
    };
    const std::int32_t invalid = chunks2mmm(nchunks, team, enter, leave, fill, true, redo_adj);
    // Passes the subject number to build_mmm, which reads this field after the pass.
    if (invalid != 0) ddvecs.rinv_invalid = invalid;
    note(invalid == 0, elements.load());
    return;
  }
  const bool batched = omp_get_max_threads() > 1 && team > 1;
  if (batched) {
    // Lives outside fill, so each call resumes after the last subject of the previous batch.
    std::int32_t isubj = 0;
    std::int64_t counted = 0;  // by the calling thread, which fills the batches
    bool whole = true;
    auto fill = [&](SubjectBlocks& batch) {
      while (isubj < numbers.nsubject) {
        ++isubj;
        const SubjectBlock formed = form(isubj);
        if (formed == SubjectBlock::invalid) {
          whole = false;
          return false;
        }
        if (formed == SubjectBlock::none) continue;
        keep_subject_block(batch);
        counted += block_elements(batch.nrgg.back());
        // Checked after the block is added, so a batch can exceed the value limit by part of one
        // block. The result says whether subjects remain; it is false if the last one has just
        // been taken.
        if (batch.subjects() >= buildmmm::batch_subjects || batch.values.size() >= buildmmm::batch_values)
          return isubj < numbers.nsubject;
      }
      return false;
    };
    subjects2mmm(fill, true, redo_adj);
    note(whole, counted);
    return;
  }
  begin_subject_pass();
  std::int64_t counted = 0;
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    const SubjectBlock formed = form(isubj);
    if (formed == SubjectBlock::invalid) {
      // Every exit from this loop closes the pass begun above; false marks it as cut short.
      end_subject_pass(false);
      return;
    }
    if (formed == SubjectBlock::none) continue;
    counted += block_elements(datavecs.nrgg);
    subject_block2mmm(isubj, redo_adj);
    if (redo_adj) {
      end_subject_pass(false);
      return;
    }
  }
  end_subject_pass(true);
  note(true, counted);
}

void mmm_data_muv(std::int32_t iparm, bool& redo_adj) {
  if (options.details) std::cout << base::list_line("start mmm_data_muv");
  // Needed before the first subject is formed, and only for iparm 0, the build of the equations
  // themselves.
  if (iparm == 0) dvec_combs_muv(options.principal);
  subjects_data_pass([iparm](std::int32_t isubj) { return form_subject_block(isubj, iparm); }, redo_adj);
}

}  // namespace tarsil
