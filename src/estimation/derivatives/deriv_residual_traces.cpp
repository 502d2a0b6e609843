// The traces of the first derivatives for every residual parameter from
// one pass over the subjects (univariate and multivariate analyses, route
// "audiff", a data pass of one thread).
//
// The derivative of the augmented matrix for residual parameter k is the
// sum over the subjects of their blocks W_s' dR_s^-1 W_s (dR^-1 = -R^-1 dR
// R^-1 of the subject's records, a permanent environment carried with the
// residuals included), and its trace against the adjoints F of the factor
// is linear in those blocks:
//   sum over the store of F dM_k = sum over subjects of F . (block of s for k).
// So each subject is read once and its block for each parameter weighed
// against F at its places as it is formed, in place of one pass over the
// data for each parameter that adds its blocks to the store, moves the
// right-hand sides and weighs the store whole (and clears it). On the
// three-trait model with a PEQ effect at lower rank (12 residual
// parameters, its factor steps a slopes pass per free parameter) the
// passes per parameter were a quarter of the run.
//
// Each subject's traces are formed on their own and added to the sums in
// the order of the data: the same bits from one thread and from a team
// (each thread forms the chunks it takes, a round of chunks at a time).

#include <cmath>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/stops.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "estimation/derivatives/derivatives.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/sparse.h"

namespace tarsil::derivatives {

namespace {

// A thread's work for the subjects' traces.
struct TraceWork {
  StorePlaces places;
  StoreWeights weights;
  std::vector<double> phi;
  SmallTerms small;
};

// How a subject's traces were formed.
enum class SubjectTraces : char { formed, invalid, unplaced };

// The traces of subject isubj for each residual parameter ks[u] into
// out[u] (zero on entry). invalid: its residual matrix is not positive
// definite (each pass per parameter ended there). In a team (by_team) the
// subject's residual inverses are the stored ones of its combination,
// whose diagonal flag is read from that (residualvars.zigdiag is the
// calling thread's), and a block that meets a place the store lacks is
// not formed (unplaced: the pass is made again in one thread, which forms
// it). missing: a value of such a block has no place.
SubjectTraces subject_traces(std::int32_t isubj, const std::vector<std::int32_t>& ks, bool noted, bool by_team,
                             TraceWork& w, double* out, bool& missing) {
  get_recdata(isubj, 52, 53);
  const std::int32_t nobs = datavecs.nobs, icombi = datavecs.icombi;
  // The subject's records against the adjoints once (subject_phi_against),
  // each parameter's trace then sum R_k^-1 . phi; else its block formed
  // for each parameter.
  get_dvec_muv(0, icombi);
  places_of_subject(isubj, noted, w.places);
  const bool by_phi = subject_phi_against(w.places, w.weights, w.phi);
  for (std::size_t u = 0; u < ks.size(); ++u) {
    bool no_contrib = false;
    get_rinv_muv(ks[u], icombi, nobs, no_contrib);
    if (ddvecs.rinv_invalid != 0) return SubjectTraces::invalid;
    if (no_contrib) continue;
    if (by_phi) {
      const bool diagonal = by_team ? residualvars.zzdiag(icombi) : residualvars.zigdiag;
      double t = 0.0;
      for (std::int32_t l = 1; l <= nobs; ++l) {
        const double* p = w.phi.data() + static_cast<std::size_t>(l - 1) * static_cast<std::size_t>(nobs) - 1;
        if (diagonal) {
          t += ddvecs.zig(l, l) * p[l];
          continue;
        }
        for (std::int32_t i = 1; i <= nobs; ++i)
          if (ddvecs.llzig(i, l)) t += ddvecs.zig(i, l) * p[i];
      }
      if (std::isfinite(t)) {
        out[u] = t;
        continue;
      }
    }
    if (by_team) return SubjectTraces::unplaced;
    w.small.clear();
    subject_rows_to_qhq();
    const double* wdia = w.weights.dia;
    const double* woff = w.weights.off;
    out[u] = subject_block_against(w.places, wdia, woff, missing) + small_terms_against(w.small, wdia, woff, missing);
  }
  return SubjectTraces::formed;
}

// The small sums of the blocks formed are kept (in w.small) and weighed at
// their places, not added; the pointer is the thread's own.
struct KeepSmall {
  SmallTerms* before = small_terms;
  explicit KeepSmall(SmallTerms& s) { small_terms = &s; }
  ~KeepSmall() { small_terms = before; }
  KeepSmall(const KeepSmall&) = delete;
  KeepSmall& operator=(const KeepSmall&) = delete;
};

}  // namespace

bool residual_traces_apply() {
  // Weights scale the subject's records in place as its block is formed
  // (scale_obs), once per formation: each parameter's block would take
  // them again.
  if (!residual_traces_by_subject || options.dense_mme || !options.supernode2 || options.weighted || options.details)
    return false;
  if (model.anal_type != 1 && model.anal_type != 2) return false;
  return sparse.fdia.allocated() && sparse.foff.allocated() && sparse.foff.size() >= sparse.maxlnz;
}

void residual_traces() {
  const std::int32_t nk = estimates.nrderivs;
  std::vector<std::int32_t> ks;
  for (std::int32_t k = 1; k <= nk; ++k)
    if (!fixparameters.fixcovparm(k)) ks.push_back(k);
  if (ks.empty()) return;
  const std::size_t size = ks.size();
  std::vector<double> sums(size, 0.0);
  auto add_part = [&](const double* part) {
    for (std::size_t u = 0; u < size; ++u) sums[u] += part[u];
  };
  const bool noted = noted_places_hold();
  auto start_work = [&](TraceWork& w) {
    w.weights.dia = sparse.fdia.data();
    w.weights.off = sparse.foff.data();
  };
  bool missing = false;
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  const int team = data_pass_team();
  bool alone = true;
  if (team > 1 && numbers.nsrow >= 2 * team && subjects_formed_by_threads()) {
    const std::int32_t nchunks = recoded_chunks();
    const SubjectArrays main = subject_arrays();
    const std::int32_t per_round = 4 * team;
    std::vector<std::vector<double>> parts(static_cast<std::size_t>(per_round));
    std::vector<std::vector<SubjectTraces>> how(static_cast<std::size_t>(per_round));
    std::exception_ptr failure;
    std::atomic<bool> stopped{false};
    bool ended = false, unplaced = false;
    const BlasOneThread blas;
#pragma omp parallel num_threads(team)
    {
      std::optional<ChunkReader> reader;
      TraceWork w;
      start_work(w);
      std::optional<KeepSmall> keep;
      try {
        reader.emplace();
        subject_arrays_like(main);
        keep.emplace(w.small);
      } catch (...) {
        keep_first_failure(failure);
        stopped = true;
      }
      for (std::int32_t r0 = 0; r0 < nchunks && !ended; r0 += per_round) {
        const std::int32_t rn = std::min(per_round, nchunks - r0);
#pragma omp for schedule(dynamic, 1)
        for (std::int32_t c = 0; c < rn; ++c) {
          if (stopped || !reader) continue;
          try {
            const auto [first, last] = reader->start(r0 + c);
            const auto n = static_cast<std::size_t>(std::max(last - first + 1, 0));
            std::vector<double>& kept = parts[static_cast<std::size_t>(c)];
            std::vector<SubjectTraces>& h = how[static_cast<std::size_t>(c)];
            kept.assign(n * size, 0.0);
            h.assign(n, SubjectTraces::formed);
            bool no_place = false;
            for (std::int32_t isubj = first; isubj <= last; ++isubj) {
              const auto at = static_cast<std::size_t>(isubj - first);
              h[at] = subject_traces(isubj, ks, noted, true, w, kept.data() + at * size, no_place);
              if (h[at] != SubjectTraces::formed) break;
            }
            reader->finish(r0 + c);
          } catch (...) {
            keep_first_failure(failure);
            stopped = true;
          }
        }
        // (the loop's barrier: every chunk of the round is formed)
#pragma omp single
        if (!stopped)
          for (std::int32_t c = 0; c < rn && !ended; ++c) {
            const std::vector<double>& kept = parts[static_cast<std::size_t>(c)];
            const std::vector<SubjectTraces>& h = how[static_cast<std::size_t>(c)];
            for (std::size_t s = 0; s < h.size() && !ended; ++s) {
              if (h[s] == SubjectTraces::unplaced) unplaced = true;
              if (h[s] != SubjectTraces::formed) ended = true;
              else add_part(kept.data() + s * size);
            }
          }
      }
    }
    if (failure) rethrow_team_stop(failure);
    alone = unplaced;
    if (unplaced) {
      std::fill(sums.begin(), sums.end(), 0.0);
      setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    }
  }
  if (alone) {
    TraceWork w;
    start_work(w);
    const KeepSmall keep(w.small);
    std::vector<double> part(size);
    for (std::int32_t isubj = 1; isubj <= numbers.nsubject && !missing; ++isubj) {
      std::fill(part.begin(), part.end(), 0.0);
      if (subject_traces(isubj, ks, noted, false, w, part.data(), missing) != SubjectTraces::formed) break;
      add_part(part.data());
    }
  }
  if (missing)
    internal_fault("derivatives_mmm: the derivative of the data part for a residual parameter has an element "
                   "outside the factor");
  for (std::size_t u = 0; u < size; ++u) derivs.devc(ks[u]) += sums[u];
}

}  // namespace tarsil::derivatives
