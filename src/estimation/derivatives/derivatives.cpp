// The first-derivative driver and its trace kernels: for every covariance
// parameter the derivative of the augmented coefficient matrix is
// assembled in the store of the equations and reduced to one number, the
// adjoints of the differentiated factor, the sparse inverse or the dense
// inverse serving as the partner matrix.

#include "estimation/derivatives/derivatives.h"
#include "estimation/information/weight_derivs.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/randomcovs.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "linalg/autodiff.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "linalg/shared_work.h"
#include "linalg/takahashi.h"
#include "penalties/caneig_factors.h"
#include "penalties/orderstats.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/dense/dense_equations.h"
#include "equations/assembly/spline_factor_rows.h"
#include "equations/assembly/spline_structure.h"
#include "linalg/nodes_sweep.h"
#include "state/penfiles.h"
#include "state/combinations.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/mudmap.h"
#include "state/orders.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/times.h"

namespace tarsil {

namespace derivatives {

namespace {

// Dot product of the first n elements of two vectors through BLAS.
double dot(std::int64_t n, const double* x, const double* y) {
  if (n <= 0) return 0.0;
  const int nn = static_cast<int>(n), one = 1;
  return ddot_(&nn, x, &one, y, &one);
}

constexpr std::int64_t trace_chunk = std::int64_t{1} << 15;

// The team for a pass over n positions of the store.
int store_team(std::int64_t n) {
  return team_for_work(static_cast<double>(n), static_cast<double>(trace_positions_per_thread));
}

// The sum of x[p] y[p] over the p < n with x[p] != 0, by chunks of a fixed
// number of positions, each summed in order in one thread (four running
// sums), the chunks' sums then added in order: the same to the last bit
// for any number of threads. Long vectors are shared by the team. With
// clear, each x[p] != 0 is set to 0 once read, so that x is left all zero
// without a pass of its own.
template <bool clear>
double masked_dot(std::int64_t n, std::conditional_t<clear, double*, const double*> x, const double* y) {
  const std::int64_t nch = n > 0 ? (n + trace_chunk - 1) / trace_chunk : 0;
  if (nch == 0) return 0.0;
  auto term = [&](std::int64_t p, double& s) {
    if (x[p] != 0.0) {
      s += x[p] * y[p];
      if constexpr (clear) x[p] = 0.0;
    }
  };
  auto sum_of = [&](std::int64_t c) {
    const std::int64_t p0 = c * trace_chunk, p1 = std::min(n, p0 + trace_chunk);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::int64_t p = p0;
    // y is read only where x is not 0 (most of a derivative's store is).
    for (; p + 4 <= p1; p += 4) {
      term(p, s0);
      term(p + 1, s1);
      term(p + 2, s2);
      term(p + 3, s3);
    }
    for (; p < p1; ++p) term(p, s0);
    return (s0 + s1) + (s2 + s3);
  };
  std::vector<double> part(static_cast<std::size_t>(nch));
  const int team = store_team(n);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
  for (std::int64_t c = 0; c < nch; ++c) part[static_cast<std::size_t>(c)] = sum_of(c);
  double s = 0.0;
  for (double v : part) s += v;
  return s;
}

// Sets x[0..n) to zero, long arrays by chunks shared by the team.
void clear_long(double* x, std::int64_t n) {
  const std::int64_t nch = n > 0 ? (n + trace_chunk - 1) / trace_chunk : 0;
  const int team = store_team(n);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
  for (std::int64_t c = 0; c < nch; ++c) {
    const std::int64_t p0 = c * trace_chunk, p1 = std::min(n, p0 + trace_chunk);
    std::fill(x + p0, x + p1, 0.0);
  }
}

// Allocates v (1..n) unless it exists at that size; the outcome through
// the allocation report under name. True when v was allocated afresh (all
// zero, its pages not yet taken from the system).
bool take(base::Vec<double>& v, std::int64_t n, const char* name) {
  if (v.allocated() && v.lbound() == 1 && v.ubound() == n) return false;
  if (options.details && n > 1000000) {
    const std::int32_t dims[1] = {static_cast<std::int32_t>(std::min<std::int64_t>(n, 2147483647))};
    trz_tryalloc(name, static_cast<std::int32_t>(std::string(name).size()), 1, dims);
  }
  v.deallocate();
  std::int32_t status = 0;
  try {
    v.allocate(1, std::max<std::int64_t>(n, 1));
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  const std::int32_t dims[1] = {static_cast<std::int32_t>(std::min<std::int64_t>(n, 2147483647))};
  trz_noalloc(status, name, static_cast<std::int32_t>(std::string(name).size()), 1, dims);
  return true;
}

// Clears the value store of the equations (diagonal, off-diagonals,
// right-hand sides, covariable block) before a derivative is assembled;
// with cleared, the off-diagonals and the diagonal are zero already (the
// trace of the derivative before cleared them).
void clear_store(bool cleared = false) {
  SparseBlock& sp = sparse;
  if (!cleared) {
    if (sp.xspars.allocated()) clear_long(sp.xspars.data(), sp.xspars.size());
    if (sp.dia.allocated()) sp.dia.fill(0.0);
  }
  if (sp.xrhs.allocated()) sp.xrhs.fill(0.0);
  if (sp.xhx.allocated()) sp.xhx.fill(0.0);
}

// One data pass of the derivative with respect to residual parameter k
// (sparse store), from the first subject on.
void sparse_data_pass(std::int32_t k, bool& flag) {
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  switch (model.anal_type) {
    case 1:
    case 2:
      mmm_data_muv(k, flag);
      break;
    case 3:
    case 4:
      mmm_data_rreg(k, flag);
      break;
    default:
      break;  // no data pass for other analysis types
  }
}

bool is_canondec() {
  return estimates.para_form.allocated() && estimates.para_form.ubound() >= 1 &&
         base::same_text(estimates.para_form(1), "CanonDec");
}

// Whether the relationship part of every covariance parameter of random
// effect r goes through the block adders with one coefficient per pair of
// the effect's covariance rows (add_block: its relationship inverse, or the
// identity, times d G^-1 / d theta), so that one assembly with every
// coefficient 1 and one trace by those pairs give all of them.
bool traces_by_rows(std::int32_t r) {
  if (options.principal || options.canrreg || options.dense_mme || is_spline_effect(r)) return false;
  if (!mudmap.rn_start.allocated() || r > mudmap.rn_start.ubound() || model.krfit(r) < 1) return false;
  const std::string kov = (model.kovrnd(r) + "   ").substr(0, 3);
  return kov == "IDE" || kov == "NRM" || kov == "SEX" || kov == "HIN" || kov == "GIN";
}

// The relationship part of random effect r with every coefficient of its
// covariance rows 1 (of a diagonal matrix the coefficients of its
// diagonal only: its derivatives are diagonal, and the pattern of the
// equations holds no place for the pairs of two different rows of one
// level or the crossed rows of two levels), assembled in the cleared
// store, reduced against the
// adjoints by pairs of those rows: t(u, v) is the sum of element times
// adjoint over the stored elements whose row is an equation of the
// effect's row u and whose column one of its row v (the diagonal in (u,
// u)). Since every element of the part for parameter k is the one of this
// assembly times d G^-1 / d theta_k at its pair of rows, its trace is the
// sum of d G^-1 / d theta_k (u, v) t(u, v). Each element is cleared as it
// is read. The columns go by fixed chunks, each summed in order in one
// thread and the chunks added in order: the same bits for any team.
base::Mat<double> traces_of_rows(std::int32_t r) {
  SparseBlock& sp = sparse;
  const std::int32_t n = numbers.nsrow, kr = model.krfit(r);
  const std::int32_t m = std::max(numbers.mfit, kr);
  {
    base::Mat<double> ones(m, m, "zig rows");
    base::Mat<bool> all(m, m, "llzig rows");
    const bool diagonal = model.diagonal.allocated() && model.diagonal(r);
    for (std::int32_t j = 1; j <= kr; ++j)
      for (std::int32_t i = 1; i <= kr; ++i) {
        if (diagonal && i != j) continue;
        ones(i, j) = 1.0;
        all(i, j) = true;
      }
    add_relationship_blocks(r, all, ones);
  }
  bool redo = false;
  xrhs2spar(0, redo);
  // The row of each equation of the effect (0: another equation).
  std::vector<std::int32_t> row_of(static_cast<std::size_t>(n) + 1, 0);
  const std::int32_t start = mudmap.rn_start(r), nlev = levels.rn_nlev(r, 1);
  for (std::int32_t lev = 1; lev <= nlev; ++lev)
    for (std::int32_t u = 1; u <= kr; ++u) {
      const std::int32_t e = orders.ieqnew(start + (lev - 1) * kr + u);
      if (e >= 1 && e <= n) row_of[static_cast<std::size_t>(e)] = u;
    }
  // Chunks of whole columns of at least so many positions, at most about
  // a thousand of them.
  const std::int64_t per = std::max<std::int64_t>(std::max<std::int64_t>(rows_chunk_positions, 1), sp.maxlnz / 1024 + 1);
  std::vector<std::int32_t> cut{1};
  for (std::int32_t j = 1; j <= n; ++j)
    if (sp.ixvec1(j + 1) - sp.ixvec1(cut.back()) >= per && j < n) cut.push_back(j + 1);
  cut.push_back(n + 1);
  const auto nch = static_cast<std::int64_t>(cut.size()) - 1;
  const std::int64_t tt = static_cast<std::int64_t>(kr) * kr;
  std::vector<double> part(static_cast<std::size_t>(nch * tt), 0.0);
  std::atomic<std::int32_t> stray{0};  // a column holding an element outside the effect's equations
  const int team = store_team(sp.maxlnz);
  const std::int32_t* rows = row_of.data();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (std::int64_t c = 0; c < nch; ++c) {
    // The chunk's sums in a block of the thread's own, put in part at the
    // end: the chunks side by side in part share cache lines, which the
    // threads would pass back and forth at every term.
    std::vector<double> own(static_cast<std::size_t>(tt), 0.0);
    double* t = own.data();  // t[(u - 1) + (v - 1) kr]
    for (std::int32_t j = cut[static_cast<std::size_t>(c)]; j < cut[static_cast<std::size_t>(c) + 1]; ++j) {
      const std::int32_t v = rows[j];
      if (const double x = sp.dia(j); x != 0.0) {
        if (v == 0) stray.store(j, std::memory_order_relaxed);
        else t[(v - 1) * (kr + 1)] += x * sp.fdia(j);
        sp.dia(j) = 0.0;
      }
      std::int64_t q = sp.ixvec2(j);
      for (std::int64_t p = sp.ixvec1(j); p < sp.ixvec1(j + 1); ++p, ++q) {
        const double x = sp.xspars(p);
        if (x == 0.0) continue;
        const std::int32_t u = rows[sp.ixsub(static_cast<std::int32_t>(q))];
        if (u == 0 || v == 0) stray.store(j, std::memory_order_relaxed);
        else t[(u - 1) + static_cast<std::int64_t>(v - 1) * kr] += x * sp.foff(p);
        sp.xspars(p) = 0.0;
      }
    }
    std::copy(own.begin(), own.end(), part.begin() + c * tt);
  }
  if (redo || stray.load() != 0)
    internal_fault("derivatives_mmm: the relationship part of random effect " + std::to_string(r) +
                   " has an element outside the effect's equations (column " + std::to_string(stray.load()) + ")");
  base::Mat<double> t(kr, kr, "traces by rows");
  for (std::int64_t c = 0; c < nch; ++c)
    for (std::int32_t v = 1; v <= kr; ++v)
      for (std::int32_t u = 1; u <= kr; ++u) t(u, v) += part[static_cast<std::size_t>(c * tt + (u - 1) + (v - 1) * kr)];
  return t;
}

// The dense route: C^-1 by LAPACK, then one trace per parameter.
void dense_route(Driver& d) {
  const std::int32_t n = numbers.nsrow;
  DensemmeBlock& dm = densemme;
  {
    int nn = n, lda = static_cast<int>(dm.zhzfull.rows()), info = 0;
    if (n > 0) info = nodes_sweep::dense_inverse_of_factor(nn, dm.zhzfull.data(), lda);
    if (info != 0) lapack_rank(info, 13, "Dense Inverse", 6, "DPOTRI", false);
  }
  likelihoods.current.fill(-999.99);
  if (solutions.solserrors && solutions.solerrs.allocated())
    for (std::int32_t i = 1; i <= n; ++i) solutions.solerrs(i) = dm.zhzfull(i, i);
  zhz_low2upp(true);
  base::Vec<double> inverse_diagonal(std::max(n, 1), "dense inverse diagonal");
  for (std::int32_t i = 1; i <= n; ++i) inverse_diagonal(i) = dm.zhzdia(i);

  residualvars.accum_trres1 = false;
  for (std::int32_t k = 1; k <= estimates.nrderivs; ++k) {
    if (fixparameters.fixcovparm(k)) continue;
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    init_densemme(k);
    likelihoods.current.fill(0.0);
    if (model.anal_type == 1 || model.anal_type == 2)
      mmm_dense_muv(k);
    else if (model.anal_type == 3 || model.anal_type == 4)
      mmm_dense_rreg(k);
    else
      throw ProgrammedStop("error mmm_data: analysis type " + std::to_string(model.anal_type) +
                           " has no derivatives of its equations");
    d.k = k;
    dense_trace(d);
  }
  if (options.print_times) trztimes(2, nullptr, 15, "1st - residuals");
  // Every random-effect parameter is treated by the walk over the effects,
  // "CanonDec" included. Under the canonical decomposition the residual
  // passes above have already given these parameters their data part: the
  // walk's trace is added to it, never put in its place.
  const bool canon = is_canondec();
  if (numbers.krand > 0 && canon) {
    // As on the sparse route: every canonical parameter moves the matrix of
    // the first random effect (and of the second in a random regression).
    for (std::int32_t k = estimates.ngdstrt + 1; k <= estimates.ngdend; ++k) {
      init_densemme(k);
      mmm_peds_der1(1, k);
      if (options.canrreg) mmm_peds_der1(2, k);
      d.k = k;
      const double before = derivs.devc(k);
      dense_trace(d);
      if (k <= estimates.nrderivs) derivs.devc(k) += before;
    }
  } else if (numbers.krand > 0) {
    walk_random_parameters([&](std::int32_t r, std::int32_t k) {
      init_densemme(k);
      if (options.principal) {
        mmm_princ_der1(k, r, model.kkfit(r), model.krfit(r));
        ypy_princ_der1(k);
      } else {
        mmm_peds_der1(r, k);
      }
      d.k = k;
      const double before = derivs.devc(k);
      dense_trace(d);
      if (canon && k <= estimates.nrderivs) derivs.devc(k) += before;
    });
  }
  zero_trres1();
  der1_ypy();
  if (options.principal) {
    zhz_low2upp(false);
    for (std::int32_t i = 1; i <= n; ++i) dm.zhzfull(i, i) = inverse_diagonal(i);
    for (std::int32_t i = 1; i <= n; ++i) dm.zhzdia(i) = inverse_diagonal(i);
  }
}

// The adjoints (FOFF) of a sparse route, taken for the sweep: on the
// supernodal backward route from the work array the sweep shares with the
// factorisation (linalg/shared_work.h, lent in lend), unless they are
// allocated already; else arrays of their own. What stays from one iterate
// to the next is decided at the first sweep (derivs.adjoints.rule). True where
// they were allocated afresh (all zero).
bool take_adjoints(std::optional<shared_work::Lend>& lend, bool shared) {
  SparseBlock& sp = sparse;
  const std::int64_t count = std::max<std::int64_t>(sp.maxlnz, 1);
  const std::int32_t threads = std::max(1, omp_get_max_threads());
  const std::string threads_work =
      "the work of its " + std::to_string(threads) + " threads (fewer threads, OMP_NUM_THREADS, take less)";
  const bool fresh = [&] {
    const base::RoomBeside work(base::thread_work_bytes * static_cast<std::uint64_t>(threads), threads_work);
    const base::SizedBy by("the factor of the equations (" + std::to_string(sp.maxlnz) + " elements below its diagonal)");
    if (!shared) return take(sp.foff, count, "FOFF");
    lend.emplace(sp.foff, count, "FOFF");
    return lend->fresh();
  }();
  // Kept adjoints are held already: the iterate checks the room for the
  // work of its threads beside them, as it would beside fresh ones.
  if (!fresh) base::check_memory_for(base::thread_work_bytes * static_cast<std::uint64_t>(threads), threads_work);
  return fresh;
}

// The sparse routes.
void sparse_route(Driver& d) {
  SparseBlock& sp = sparse;
  DerivsBlock::KeptAdjoints& keep = derivs.adjoints;
  const std::int32_t n = numbers.nsrow;
  take(sp.fdia, n, "FDIA");
  d.route = options.supernode2 ? "audiff" : "invert";
  // The supernodal sweep is told that its seeds below the diagonal are
  // zero and writes every adjoint before it reads one, so that adjoints
  // held from the last iterate (kept, or lent from the shared array with
  // whatever its pages hold) are not cleared first. The other routes clear
  // kept adjoints.
  const bool shared = d.route == "audiff" && options.supernode && !sp.foff.allocated();
  const bool deciding = !keep.decided;
  if (deciding) keep.peak_before = base::resident_peak();
  std::optional<shared_work::Lend> lend;
  const bool fresh = take_adjoints(lend, shared);
  bool adjoints_late = false;
  if (d.route == "audiff") {
    if (!fresh) {
      // What the passes since the last sweep freed goes back to the system
      // where the check of fresh adjoints would give it back (64 MB or
      // more): the sweep's own arrays then take its place. Judged by the
      // adjoints, not by the shared array, which the factorisation's
      // blocks may make longer: on the test day of 50,000 records
      // (adjoints of 45 MB in an array of 74 MB) the pools given back every
      // iterate were taken again by the sweep's smaller blocks, the peak
      // the same; on the million animals they hold the peak down (by 30 -
      // 70 MB).
      const std::int64_t adjoints = shared ? std::max<std::int64_t>(sp.maxlnz, 1) : sp.foff.size();
      if (8 * static_cast<std::uint64_t>(adjoints) >= base::large_block_bytes) base::give_back_free_memory();
      if (!options.supernode) clear_long(sp.foff.data(), sp.foff.size());
    }
    for (std::int32_t i = 1; i <= n; ++i) sp.fdia(i) = 1.0 / sp.dia(i);
    sp.fdia(n) = sp.dia(n);
    if (options.supernode) {
      // The store is cleared for the derivative matrices next: the factor
      // is spent once differentiated. Where the sweep took the pages of the
      // adjoints only as the factor's widest supernodes gave theirs back,
      // the adjoints go with this iterate, so that the next factor is not
      // built beside them.
      adjoints_late = autodiff_2(n, sp.maxlnz, sp.dia, sp.xspars, sp.fdia, sp.foff, sp.ixvec1, sp.ixvec2, sp.maxsub,
                                 sp.ixsub, true, OffDiagonalSeeds::zero, d.memory);
    } else {
      autodiff_1(n, sp.maxlnz, sp.dia, sp.xspars, sp.fdia, sp.foff, d.xvec, sp.ixvec1, sp.ixvec2, sp.maxsub,
                 sp.ixsub);
    }
    if (options.details) std::cout << " Auto differentiation complete\n";
  } else {
    if (options.supernode)
      takainv_nodes(n);
    else
      takaha_inverse(n);
    std::copy(sp.dia.begin(), sp.dia.begin() + n, sp.fdia.begin());
    std::copy(sp.xspars.begin(), sp.xspars.begin() + sp.maxlnz, sp.foff.begin());
    if (solutions.solserrors && solutions.solerrs.allocated())
      for (std::int32_t i = 1; i <= std::min<std::int64_t>(n, solutions.solerrs.ubound()); ++i)
        solutions.solerrs(i) = sp.dia(i);
    if (options.details) std::cout << " Inverse complete\n";
  }
  likelihoods.current.fill(0.0);
  if (options.print_times) trztimes(2, nullptr, 16, "autodiff/inverse");

  const bool invert = d.route == "invert";
  // The trace of one assembled derivative and, on the inverse route, its
  // quadratic part from the solutions. On the other route the trace clears
  // what it reads, so that the store is zero for the next derivative
  // without a pass of its own (the first one clears it whole).
  bool zero = false;
  auto clear_store = [&] { derivatives::clear_store(zero); };
  auto reduce = [&](std::int32_t k, bool residual) {
    spar_trace(d, k, !invert);
    zero = !invert;
    if (invert && residual) derivs.devc(k) += store_quadratic();
  };

  // In random regressions each residual pass below adds the traces
  // tr(R^-1 dR) of its subjects as it forms their derivatives: the
  // log-determinant part of the residual slopes is that of this point,
  // never one left by an earlier pass (the information's, at this or
  // another point, or none after an evaluation alone).
  if (options.randreg && residualvars.trres1.allocated()) residualvars.trres1.fill(0.0);
  zero_trres1();
  const bool by_subject = !invert && residual_traces_apply();
  if (by_subject) residual_traces();
  for (std::int32_t k = 1; k <= estimates.nrderivs && !by_subject; ++k) {
    if (fixparameters.fixcovparm(k)) continue;
    clear_store();
    // The derivative has the pattern of the equations themselves: an
    // element without a place in the factor is a fault, never skipped.
    bool flag = false;
    sparse_data_pass(k, flag);
    if (flag)
      internal_fault("derivatives_mmm: the derivative of the data part for residual parameter " + std::to_string(k) +
                     " has an element outside the factor");
    bool redo = false;
    xrhs2spar(numbers.lim1, redo);
    if (redo) internal_fault("derivatives_mmm: the derivative of the data part has an element outside the factor");
    reduce(k, true);
  }
  if (options.print_times) trztimes(2, nullptr, 15, "1st - residuals");
  if (numbers.krand > 0) {
    // Reduced-rank parameters act through the design: their quadratic
    // part on the inverse route comes from the store as for the residual
    // ones.
    // (A penalised spline's parameters in the factor form move the
    // covariables' block too.)
    auto finish = [&](std::int32_t k, std::int32_t r) {
      bool redo = false;
      xrhs2spar(spline_factor_rows.active() && r > 0 && is_spline_effect(r) ? numbers.lim1 : 0, redo);
      reduce(k, options.principal);
    };
    if (!is_canondec() && !invert && factor_traces_apply()) {
      // Effects held in the design by their factors: every parameter's
      // trace from one pass over the data.
      factor_traces();
      if (options.details)
        walk_random_parameters(
            [](std::int32_t, std::int32_t k) { std::cout << base::list_line("devc", k, derivs.devc(k)); });
    } else if (!is_canondec()) {
      // On route "audiff" the parameters of an effect whose blocks go by
      // pairs of its covariance rows take their traces from one assembly.
      std::int32_t held = 0;  // the effect whose traces by rows are in rows
      base::Mat<double> rows;
      walk_random_parameters([&](std::int32_t r, std::int32_t k) {
        if (!invert && traces_by_rows(r)) {
          if (held != r) {
            clear_store();
            rows = traces_of_rows(r);
            zero = true;  // every element read was cleared
            held = r;
          }
          base::Mat<double> zig;
          base::Mat<bool> llzig;
          covariance_inverse_derivative(r, k, zig, llzig);
          double s = 0.0;
          for (std::int32_t v = 1; v <= rows.cols(); ++v)
            for (std::int32_t u = 1; u <= rows.rows(); ++u) s += zig(u, v) * rows(u, v);
          derivs.devc(k) += s;
          if (options.details) std::cout << base::list_line("devc", k, derivs.devc(k));
          return;
        }
        clear_store();
        if (options.principal)
          mmm_princ_der1(k, r, model.kkfit(r), model.krfit(r));
        else
          mmm_peds_der1(r, k);
        finish(k, r);
      });
    } else {
      for (std::int32_t k = estimates.ngdstrt + 1; k <= estimates.ngdend; ++k) {
        clear_store();
        mmm_peds_der1(1, k);
        if (options.canrreg) mmm_peds_der1(2, k);
        finish(k, 0);
      }
    }
  }
  if (!invert) {
    // The seeds carry (log|C| + y'Py)/2, so every trace of this route is
    // half the derivative, whatever the parameterisation (the canonical
    // random-regression pair included).
    for (std::int32_t k = 1; k <= estimates.nparm; ++k) derivs.devc(k) *= 2.0;
  } else {
    if (!options.daredevil) {
      errorlines.errl.put(1, "Run option \"--derinv\": first derivatives from the sparse inverse are not released in "
                             "this version");
      errorlines.errl.put(2, "... give \"--dare\" as well to use them, or leave out \"--derinv\" (the default: "
                             "backward differentiation)");
      write_errlines(1, 2, false);
      trz_notyet();
    }
    // The residual quadratic parts came with the residual passes (from the
    // solutions, no second pass over the data); the random-effect ones
    // from the effects' solutions.
    random_quadratics(false);
  }
  sp.fdia.deallocate();
  if (deciding) {
    // Kept where this sweep and its passes raised the peak by at least
    // their size: the next factorisation, with them beside it, stays within
    // the peak.
    const double bytes = 8.0 * static_cast<double>(sp.foff.size());
    const double rise = static_cast<double>(base::resident_peak()) - static_cast<double>(keep.peak_before);
    keep.kept = keep.rule == DerivsBlock::Rule::always ||
                (keep.rule == DerivsBlock::Rule::by_peak && keep.peak_before > 0 && rise >= bytes);
    keep.decided = true;
  }
  if (shared) {
    // Where the sweep took the adjoints' pages only as the factor gave its
    // own back, the array goes with this iterate, so that the next factor
    // is not built beside it. Not kept, the array keeps resident what the
    // next factorisation takes of it (held at the factorisation's own peak
    // anyway; the passes between the sweep and the factorisation hold less
    // than it) and gives the rest of its pages back.
    const std::int64_t whole = sp.foff.size();
    lend->give_back(adjoints_late ? 0 : keep.kept ? whole : shared_work::last_take());
    return;
  }
  if (adjoints_late || !keep.kept) sp.foff.deallocate();
}

}  // namespace

void zero_trres1() {
  ResidualvarsBlock& rv = residualvars;
  if (rv.trres1.allocated()) {
    if (options.carry_tvar) {
      rv.trres1.fill(0.0);
    } else {
      for (std::int32_t c = 1; c <= std::min<std::int64_t>(combinations.ncombi, rv.trres1.cols()); ++c) {
        std::int32_t order = 0;
        for (std::int32_t t = 1; t <= numbers.nq; ++t) order += combinations.nqcombi(t, c);
        if (order > numbers.mobx)
          for (std::int32_t k = 1; k <= rv.trres1.rows(); ++k) rv.trres1(k, c) = 0.0;
      }
    }
  }
  rv.accum_trres1 = true;
}

void spar_trace(Driver& d, std::int32_t k, bool clear) {
  SparseBlock& sp = sparse;
  const std::int32_t n = numbers.nsrow;
  double* xv = d.xvec.data();
  double* fv = d.fvec.data();
  double s = 0.0;
  if (d.route == "audiff") {
    if (clear)
      s = masked_dot<true>(n, sp.dia.data(), sp.fdia.data()) +
          masked_dot<true>(sp.maxlnz, sp.xspars.data(), sp.foff.data());
    else
      s = masked_dot<false>(n, sp.dia.data(), sp.fdia.data()) +
          masked_dot<false>(sp.maxlnz, sp.xspars.data(), sp.foff.data());
    derivs.devc(k) += s;
  } else {
    const double dd = n > 1 ? dot(n - 1, sp.dia.data(), sp.fdia.data()) : 0.0;
    double o = 0.0;
    for (std::int32_t i = 1; i < n; ++i) {
      std::int64_t m = 0;
      std::int64_t q = sp.ixvec2(i);
      for (std::int64_t p = sp.ixvec1(i); p < sp.ixvec1(i + 1); ++p, ++q) {
        const double v = sp.xspars(p);
        if (v == 0.0) continue;
        if (sp.ixsub(static_cast<std::int32_t>(q)) == n) break;
        xv[m] = v;
        fv[m] = sp.foff(p);
        ++m;
      }
      o += dot(m, xv, fv);
    }
    derivs.devc(k) += dd + o + o;
  }
  if (options.verbose) {
    const double t = processor_seconds();
    if (t - d.prev > 150.0) std::cout << base::format_of("(1x,a,i4,2x,a,g16.8)")("1st deriv", k, " time =", t);
    d.prev = t;
  }
  if (options.details) std::cout << base::list_line("devc", k, derivs.devc(k));
}

double store_quadratic() {
  const SparseBlock& sp = sparse;
  const base::Vec<double>& s = solutions.solns;
  const std::int32_t n = numbers.nsrow;
  // [s; -1]' dM [s; -1] over the lower triangle: the diagonal once, every
  // stored pair twice; the right-hand-side row and column carry -1.
  auto value = [&](std::int32_t i) { return i == n ? -1.0 : s(i); };
  double diag = 0.0, off = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double v = sp.dia(i);
    if (v != 0.0) diag += v * value(i) * value(i);
  }
  for (std::int32_t i = 1; i < n; ++i) {
    const double si = s(i);
    std::int64_t q = sp.ixvec2(i);
    double col = 0.0;
    for (std::int64_t p = sp.ixvec1(i); p < sp.ixvec1(i + 1); ++p, ++q) {
      const double v = sp.xspars(p);
      if (v != 0.0) col += v * value(sp.ixsub(static_cast<std::int32_t>(q)));
    }
    off += si * col;
  }
  return diag + off + off;
}

void dense_trace(Driver& d) {
  const std::int32_t n = numbers.nsrow;
  const DensemmeBlock& dm = densemme;
  double* xv = d.xvec.data();
  double* fv = d.fvec.data();
  std::int64_t m = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double z = dm.zhzfull(i, i);
    if (z != 0.0) {
      fv[m] = dm.zhzdia(i);
      xv[m] = z;
      ++m;
    }
  }
  const double dsum = dot(m, xv, fv);
  double y = dsum;
  for (std::int32_t i = 1; i <= n; ++i) {
    m = 0;
    for (std::int32_t j = 1; j < i; ++j) {
      const double z = dm.zhzfull(j, i);
      if (z != 0.0) {
        fv[m] = dm.zhzfull(i, j);
        xv[m] = z;
        ++m;
      }
    }
    y += dot(m, xv, fv);
  }
  derivs.devc(d.k) = (y + y) - dsum;
  if (options.details) std::cout << base::list_line("devc", d.k, derivs.devc(d.k));
}

void add_pen4der1() {
  const PenaltiesBlock& pe = penalties;
  base::Vec<double>& devl1 = derivs.devl1;
  if (!penpac.pacpac && pe.ptune == 0.0) return;
  const std::string choice = (pe.penchoice + "      ").substr(0, 6);
  const double psi = pe.ptune, s = pe.penscale;
  const std::int32_t m = numbers.mfit;
  if (choice == "PACPAC" || choice == "KORREL" || choice == "KANEIG") {
    if (!penfiles.derivs_current)
      internal_fault("add_pen4der1: the derivatives of the penalty belong to another point");
    for (std::int32_t k = 1; k <= estimates.nparm; ++k) devl1(k) += penpac.d1pen(k);
    return;
  }
  if (choice == "CANEIG" && given_point_in_factor_form()) {
    // The matrices by their factors: the chain rule through the slopes of
    // the eigenvalues by the matrices.
    add_caneig_factor_slopes(devl1);
    return;
  }
  if (choice == "CANEIG") {
    const bool orig = base::same_text(pe.pen_form, "ORIGINAL");
    const bool logs = base::same_text(pe.pen_form, "LOGARITH");
    const bool beta = base::same_text(pe.pen_form, "BETAORDS");
    const bool c_orig = base::same_text(pe.can_form, "ORIGINAL");
    const bool c_log = base::same_text(pe.can_form, "LOGARITH");
    const bool c_lgt = base::same_text(pe.can_form, "LOGISTIC");
    base::Vec<double> tt(std::max(m, 1), "tt pen"), tt2(std::max(m, 1), "tt2 pen");
    double ebar = 0.0, ebar2 = 0.0;
    if (orig) {
      for (std::int32_t i = 1; i <= m; ++i) ebar += pe.caneig(i);
      ebar /= m;
    } else if (logs) {
      for (std::int32_t i = 1; i <= m; ++i) {
        tt(i) = std::log(pe.caneig(i));
        ebar += tt(i);
        if (pe.bothlogs) {
          tt2(i) = std::log(1.0 - pe.caneig(i));
          ebar2 += tt2(i);
        }
      }
      ebar /= m;
      ebar2 /= m;
    }
    // The combinations without a derivative stop before anything is added.
    if (beta && (c_log || c_lgt)) trz_notyet();
    if (logs && pe.bothlogs && c_lgt) {
      ScreenAndLog() << " both penalties; logistic param\n";
      trz_notyet();
    }
    const double c = 2.0 * psi * s;
    const base::Vec<std::int32_t> rank = caneig_ranks(pe.caneig, m);
    for (std::int32_t i = 1; i <= m; ++i) {
      const double lam = pe.caneig(i);
      double y = 0.0;
      if (orig) {
        y = c * (lam - ebar);
        if (c_log) y *= lam;
        if (c_lgt) y *= lam * (1.0 - lam);
      } else if (logs) {
        y = c * (tt(i) - ebar);
        if (c_orig) y /= lam;
        if (c_lgt) y *= 1.0 - lam;
        if (pe.bothlogs) {
          const double z = c * (tt2(i) - ebar2);
          if (c_orig) y -= z / (1.0 - lam);
          if (c_log) y -= z * lam / (1.0 - lam);
        }
      } else if (beta) {
        // No term is defined on the scale of matrices that are not
        // canonically decomposed.
        if (!c_orig) continue;
        // The weights by the eigenvalue's rank at this point (largest
        // first), as the value takes them.
        y = psi * s * betaords_slope(lam, rank(i), m, pe.lambda_low, pe.lambda_upp, numbers.caneig_margin,
                            caneig_lower_margin());
      } else {
        continue;
      }
      const std::int32_t ii = estimates.npreres + i;
      if (options.details)
        std::cout << base::format_of("(a,2i3,3f15.5)")("Pen", i, ii, devl1(ii), y, devl1(ii) + y);
      devl1(ii) += y;
    }
    return;
  }
  if (choice == "COVARM" || choice == "CORREL") {
    std::int32_t ijpar = 0, kstart = 0;
    if (options.randreg) {
      // (The residual's parameters, each class's variances alone under
      // MECOVS0.)
      for (std::int32_t st = 1; st <= model.rr_resteps; ++st)
        for (std::int32_t i = 1; i <= model.krfit(0); ++i)
          for (std::int32_t j = i; j <= model.kkfit(0); ++j) {
            if ((model.diagonal(0) || combinations.rrmecovs0) && j > i) break;
            ++ijpar;
          }
      kstart = 1;
    }
    for (std::int32_t r = kstart; r <= numbers.krand; ++r) {
      const std::int32_t q = model.kkfit(r);
      // One common variance (DIAG1) is one parameter, as in the walk over
      // the random-effect parameters.
      const std::int32_t rows = common_variance(r) ? 1 : model.krfit(r);
      for (std::int32_t i = 1; i <= rows; ++i)
        for (std::int32_t j = i; j <= q; ++j) {
          if (model.diagonal(r) && j > i) break;
          ++ijpar;
          if (pe.iirndpen(r) == 0) continue;
          // tr(D_k) and tr(D_k P_r) over the leading block of the matrix's
          // own order (the slices are zero beyond it).
          double xx = 0.0, yy = 0.0;
          for (std::int32_t a = 1; a <= q; ++a) {
            xx += pe.td00(a, a, ijpar);
            for (std::int32_t b = 1; b <= m; ++b) yy += pe.td00(a, b, ijpar) * pe.penprod(b, a, r);
          }
          const double term = psi * s * (pe.ffwish * xx - yy);
          if (options.details)
            std::cout << base::format_of("(a,i3,2f15.5)")("Pen", ijpar, devl1(ijpar), devl1(ijpar) + term);
          devl1(ijpar) += term;
        }
    }
  }
}

}  // namespace derivatives

void derivatives_mmm(SweepMemory memory) {
  using namespace derivatives;
  const std::int32_t n = numbers.nsrow;
  const std::int32_t nparm = estimates.nparm;
  check_point_weights("derivatives_mmm");
  Driver d;
  d.memory = memory;
  d.xvec.allocate(1, std::max(n, 1));
  d.fvec.allocate(1, std::max(n, 1));
  trztimes(0, nullptr, 0, "");
  d.prev = times.prev;
  if (!derivs.devc.allocated() || derivs.devc.size() < nparm) derivs.devc.assign(1, std::max(nparm, 1), 0.0);
  if (!derivs.devl1.allocated() || derivs.devl1.size() < nparm) derivs.devl1.assign(1, std::max(nparm, 1), 0.0);
  derivs.devc.fill(0.0);
  if (likelihoods.current.allocated()) likelihoods.current.fill(0.0);
  alloc_qhq(numbers.maxnr);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);

  if (options.dense_mme)
    dense_route(d);
  else
    sparse_route(d);

  deall_qhq();
  if (ddvecs.d1_all.allocated()) ddvecs.d1_all.deallocate();
  deall_recdata(52, 53);

  // The covariance-matrix part: residual and random-effect log
  // determinants.
  base::Vec<double>& devl1 = derivs.devl1;
  const ResidualvarsBlock& rv = residualvars;
  devl1.fill(0.0);
  for (std::int32_t k = 1; k <= estimates.nrdend; ++k) {
    if (fixparameters.fixcovparm(k) || !rv.trres1.allocated()) continue;
    if (options.carry_tvar || options.randreg) {
      devl1(k) = rv.trres1(k, 1);
    } else {
      double s = 0.0;
      for (std::int32_t c = 1; c <= combinations.ncombi; ++c) s += rv.trres1(k, c);
      devl1(k) = s;
    }
  }
  if (!options.principal) {
    for (std::int32_t k = estimates.ngdstrt + 1; k <= estimates.ngdend; ++k) {
      const std::int32_t r = estimates.iparnos(1, k);
      if (r < 1 || r > numbers.krand || skipped_effect(r)) continue;
      devl1(k) += logdet_levels(r) * randomvars.trran1(k);
      if (options.canrreg) devl1(k) += levels.rn_nlev(2, 1) * randomvars.trran1cc(k);
    }
  }
  // A matrix held as its factor in the design: the levels treated as fixed
  // take back their log|Q'Q| (as in log L), and so its slope; not those on
  // the traits' scale beside the factor form, the groups' own equations,
  // which log L takes no such term for.
  for (std::int32_t k = estimates.ngdstrt + 1; k <= estimates.ngdend; ++k) {
    const std::int32_t r = estimates.iparnos(1, k);
    if (r < 1 || r > numbers.krand || skipped_effect(r) || fixparameters.fixcovparm(k)) continue;
    const std::int32_t fixed = pseudo_fixed_levels(r);
    if (fixed > 0 && factor_in_design(r) && traits_scale_groups(r) < 1)
      devl1(k) -= fixed * factor_logdet_slope(r, k);
  }
  // Weights scaled by variances of the point: those variances' derivatives
  // take the part through the residual covariances.
  add_weight_path_gradient(devl1);
  add_weight_path_gradient(derivs.devc);
  if (options.details) {
    double sum = 0.0;
    for (std::int32_t k = 1; k <= nparm; ++k) {
      const double g = -0.5 * (devl1(k) + derivs.devc(k));
      std::cout << base::format_of("(i3,3f15.5)")(k, devl1(k), derivs.devc(k), g);
      sum += g * g;
    }
    std::cout << base::format_of("(a,f15.5)")("Norm of gradient vector =", std::sqrt(sum));
  }
  if (options.penalize) add_pen4der1();
  double sum = 0.0;
  for (std::int32_t k = 1; k <= nparm; ++k) {
    devl1(k) = -0.5 * (devl1(k) + derivs.devc(k));
    sum += devl1(k) * devl1(k);
  }
  derivs.lnorm = std::sqrt(sum);
  if (options.print_times) trztimes(2, nullptr, 9, "1st - all");
}

void release_adjoints() {
  sparse.foff.deallocate();
  shared_work::release();
  derivs.adjoints = {.rule = derivs.adjoints.rule};
}

}  // namespace tarsil
