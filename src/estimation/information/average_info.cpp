// The average-information matrix: the driver, the record step and the
// absorption of the working variables through the factor.
#include "estimation/information/average_info.h"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/team_chunks.h"
#include "base/text.h"
#include "covariances/given_rank.h"
#include "covariances/randomcovs.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/spline_factor_rows.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "estimation/information/average_info_internal.h"
#include "estimation/information/residuals.h"
#include "estimation/information/weight_derivs.h"
#include "linalg/blas_lapack.h"
#include "linalg/nodes_solve.h"
#include "linalg/qjroutines.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "penalties/pen4der2.h"
#include "equations/assembly/mmm_data_rr.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace averinfo {

Work& work() {
  static Work w;
  return w;
}

bool weigh_type_is(const char* type) {
  const std::string& t = weightedanal.weigh_type;
  std::size_t n = 0;
  for (; type[n] != '\0'; ++n)
    if (n >= t.size() || std::tolower(static_cast<unsigned char>(t[n])) != type[n]) return false;
  for (std::size_t k = n; k < t.size(); ++k)
    if (t[k] != ' ') return false;
  return true;
}

namespace {

// A small array: a failure stops the run with its tag.
template <class F>
void take_small(const char* tag, F&& alloc) {
  try {
    alloc();
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop(std::string(tag) + ": no memory for the work arrays of the average-information matrix");
  }
}

bool held_fixed(std::int32_t p) {
  const base::Vec<bool>& f = fixparameters.fixcovparm;
  return f.allocated() && p >= f.lbound() && p <= f.ubound() && f(p);
}

// Residual covariance matrix held fixed as an identity matrix: the record
// step then takes R^-1 = I.
bool residual_identity() { return residualvars.res_identity; }

// The residual inverse of the current subject's records before the
// weights on the residuals scale it (random regression).
thread_local base::Mat<double> unweighted_rinv{"unweighted rinv"};

void keep_unweighted_rinv() {
  const std::int32_t n = datavecs.nobs;
  if (unweighted_rinv.rows() < n) unweighted_rinv.assign(n, n, 0.0);
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) unweighted_rinv(i, j) = ddvecs.zig(i, j);
}

void swap_unweighted_rinv() {
  const std::int32_t n = datavecs.nobs;
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) std::swap(unweighted_rinv(i, j), ddvecs.zig(i, j));
}

// The residual-parameter columns of B for the current subject from the
// residuals in datavecs.yvec.
void residual_columns(std::int32_t isubj, bool covres) {
  Work& w = work();
  DatavecsBlock& d = datavecs;
  const std::int32_t nobs = d.nobs;
  const bool point_weights = weights_follow_point();
  // Random regression: R^-1 dR, and its trace (the log-determinant part of
  // the first derivatives), come from the residual inverse in ddvecs.zig.
  // With weights on the residuals they are those of the unweighted matrix,
  // which the weights then scale as on the other roads (the trace is the
  // same for both matrices); with the weighted inverse each record's weight
  // would be taken twice.
  const bool unweighted = options.randreg && covres;
  if (unweighted) swap_unweighted_rinv();
  for (std::int32_t k = 1; k <= estimates.nrdend; ++k) {
    if (options.randreg) {
      std::int32_t status = 0;
      get_rinv_rreg(isubj, k, 0, false, 0, status);
      if (status != 0) continue;
      for (std::int32_t j = 1; j <= nobs; ++j)
        for (std::int32_t i = 1; i <= nobs; ++i) w.hh(i, j) = ddvecs.rdrr(i, j);
    } else if (options.carry_tvar || nobs > numbers.mobx) {
      for (std::int32_t j = 1; j <= nobs; ++j)
        for (std::int32_t i = 1; i <= nobs; ++i) w.hh(i, j) = ddvecs.zig(i, j);
      const bool diag = residualvars.zigdiag;
      bool skip = false;
      get_rinv_muv(k, d.icombi, nobs, skip);
      // The subject's residual inverse is needed again by the record step.
      for (std::int32_t j = 1; j <= nobs; ++j)
        for (std::int32_t i = 1; i <= nobs; ++i) std::swap(w.hh(i, j), ddvecs.zig(i, j));
      const bool diag_k = residualvars.zigdiag;
      residualvars.zigdiag = diag;
      if (skip) continue;
      for (std::int32_t j = 1; j <= nobs; ++j)
        for (std::int32_t i = 1; i <= nobs; ++i) w.hh(i, j) = ddvecs.rdnow(i, j);
      (void)diag_k;
    } else {
      if (!residualvars.llrd2(k, d.icombi)) continue;
      for (std::int32_t j = 1; j <= nobs; ++j)
        for (std::int32_t i = 1; i <= nobs; ++i) w.hh(i, j) = residualvars.rd(i, j, k, d.icombi);
    }
    if (covres) scale_resvar();
    if (point_weights) scale_resvar_point();
    const base::Vec<double>& e = d.yvec;
    if (residualvars.zigdiag) {
      for (std::int32_t i = 1; i <= nobs; ++i) {
        const double h = w.hh(i, i);
        w.b(i, k) = h == 0.0 ? 0.0 : h * e(i);
      }
    } else {
      for (std::int32_t i = 1; i <= nobs; ++i) {
        double s = 0.0;
        for (std::int32_t j = 1; j <= nobs; ++j) {
          const double h = w.hh(j, i);
          if (h != 0.0) s += h * e(j);
        }
        w.b(i, k) = s;
      }
    }
  }
  if (unweighted) swap_unweighted_rinv();
}

// Adds x times the weighted working variables of the record (w.xx) into
// the right-hand sides of ordered equation e.
inline void add2brx(std::int32_t e, double x, bool one, const std::vector<std::int32_t>& free) {
  if (e < 1) return;
  Work& w = work();
  double* col = w.brx.ptr(1, e);
  const double* xx = w.xx.data();
  if (one) {
    for (std::int32_t p : free) col[p - 1] += xx[p - 1];
  } else {
    for (std::int32_t p : free) col[p - 1] += x * xx[p - 1];
  }
}

// Sends the record's design positions to sink(e, x, one): the design of
// the equations as assembled (fixed and random positions with an equation,
// the genetic groups, the covariables), e the ordered equation.
template <class Sink>
void record_design(std::int32_t i, Sink&& sink) {
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const std::int32_t iq = d.ynq(i);
  // Covariables (in the factor form of penalised splines, its design).
  if (spline_factor_rows.active()) {
    thread_local std::vector<std::pair<std::int32_t, double>> design;
    covariables_design_in_factor_form(i, design);
    for (const auto& [q, x] : design) {
      const std::int32_t e = orders.ieqnew(q + mmequations.cv_minus);
      if (e > 0) sink(e, x, false);
    }
  }
  for (std::int32_t k = 1; !spline_factor_rows.active() && k <= numbers.nfr(iq); ++k) {
    const double x = d.xcov(k, i);
    if (x == 0.0) continue;
    const std::int32_t e = orders.ieqnew(d.icov(k, i));
    if (e > 0) sink(e, x, false);
  }
  // Fixed and random effects: every position with an equation.
  for (std::int32_t j = 1; j <= numbers.neff(iq); ++j) {
    if (!dv.lldd(j, i)) continue;
    const std::int32_t m = d.ieqnr(j, i);
    if (m > 0) sink(d.jvec(m), dv.dd(j, i), dv.l1dd(j, i));
  }
  // Genetic groups, one block of the group effect's order of fit per group.
  if (!geneticgroups.gengroups) return;
  const std::int32_t rg = geneticgroups.krndggrp;
  const std::int32_t kk = dv.kkst(numbers.nrand(iq) + 1, iq);
  if (options.principal) {
    for (std::int32_t g = 1; g <= d.ngg2; ++g)
      if (dv.lldd(kk + g, i)) sink(d.jvec(d.nr + g), dv.dd(kk + g, i), dv.l1dd(kk + g, i));
    return;
  }
  const std::int32_t jg = model.kranno(rg, iq);
  if (jg <= 0) return;
  const std::int32_t stride = model.krfit(rg);
  const std::int32_t off = model.iqrun(iq, jg);
  for (std::int32_t g = 1; g <= d.ngg1; ++g)
    if (dv.lldd(kk + g, i)) sink(d.jvec(d.nr + (g - 1) * stride + off), dv.dd(kk + g, i), dv.l1dd(kk + g, i));
}

// XX = R^-1 B of record i for every free parameter into w.xx; false when
// all of them are zero.
bool record_xx(std::int32_t i, const std::vector<std::int32_t>& free) {
  Work& w = work();
  const DdvecsBlock& dv = ddvecs;
  const std::int32_t nobs = datavecs.nobs;
  bool any = false;
  for (std::int32_t p : free) {
    double x = 0.0;
    if (residual_identity()) {
      x = w.b(i, p);
    } else if (residualvars.zigdiag) {
      const double bp = w.b(i, p);
      x = bp == 0.0 ? 0.0 : dv.zig(i, i) * bp;
    } else {
      for (std::int32_t j = 1; j <= nobs; ++j) {
        const double z = dv.zig(j, i), bp = w.b(j, p);
        if (z != 0.0 && bp != 0.0) x += z * bp;
      }
    }
    w.xx(p) = x;
    if (x != 0.0) any = true;
  }
  return any;
}

// Record step for record i: XX = R^-1 B for every free parameter, their
// cross-products with B into derivs.dypy2, and the record's design times
// XX into the right-hand sides.
void record_step(std::int32_t i, const std::vector<std::int32_t>& free) {
  Work& w = work();
  const std::int32_t np = estimates.nparm;
  if (!record_xx(i, free)) return;
  for (std::int32_t p : free) {
    const double x = w.xx(p);
    if (x == 0.0) continue;
    for (std::int32_t q = p; q <= np; ++q) {
      const double bq = w.b(i, q);
      if (bq != 0.0) derivs.dypy2(ihmssf(p, q, np)) += x * bq;
    }
  }
  record_design(i, [&](std::int32_t e, double x, bool one) { add2brx(e, x, one, free); });
}

// Asks the memory for the solutions and the per-equation working values
// of the current subject's equations before the residuals and the working
// variables read them. A subject's equations lie far apart in the order of
// the factor, so on large models each is a cache miss; asked for together,
// the misses overlap instead of following one another. Only a hint: nothing
// is read or written. with_rhs: also the right-hand sides of the working
// variables, when this thread adds the subject to them itself.
void prefetch_subject(bool with_rhs) {
  const DatavecsBlock& d = datavecs;
  const Work& w = work();
  const base::Vec<double>& sol = solutions.solns;
  const double* s = sol.allocated() ? sol.data() : nullptr;
  const std::int64_t s_lo = s ? sol.lbound() : 1, s_hi = s ? sol.ubound() : 0;
  const double* bm = w.bmat.allocated() && w.bmat.size() > 0 ? w.bmat.data() : nullptr;
  const std::int64_t b_lo = bm ? w.bmat.lbound(2) : 1, b_hi = bm ? w.bmat.ubound(2) : 0;
  const std::int64_t b_ld = bm ? w.bmat.rows() : 0;
  const double* rx = with_rhs && w.brx.allocated() && w.brx.size() > 0 ? w.brx.data() : nullptr;
  const std::int64_t r_lo = rx ? w.brx.lbound(2) : 1, r_hi = rx ? w.brx.ubound(2) : 0;
  const std::int64_t r_ld = rx ? w.brx.rows() : 0;
  const std::int32_t nr = std::min<std::int64_t>(d.nr, d.jvec.size());
  for (std::int32_t m = 1; m <= nr; ++m) {
    const std::int64_t e = d.jvec(m);
    if (e >= s_lo && e <= s_hi) __builtin_prefetch(s + (e - s_lo));
    if (e >= b_lo && e <= b_hi) __builtin_prefetch(bm + (e - b_lo) * b_ld);
    if (e >= r_lo && e <= r_hi) __builtin_prefetch(rx + (e - r_lo) * r_ld, 1);
  }
}

// ---- The data pass by a team of threads

// One design position of a kept record: the record (within its batch),
// the ordered equation, negative when the coefficient is one (the record's
// XX is then added as it stands), and the coefficient.
struct DesignEntry {
  std::int32_t rec = 0, eq = 0;
  double coef = 0.0;
};

// The records of a run of subjects, kept by a forming thread for the
// adding ones: per record with a non-zero XX its XX (by parameter, all np)
// and its row of B; its design positions, kept in the order of the records
// and then put in the order of the bins of their equations (bins of
// consecutive equations, the records' order kept within each:
// bin_entries), so that the thread that adds a bin reads that bin alone.
// Three arrays a batch, whatever the number of bins (an array per bin,
// eight bins per thread, grew and freed as many small blocks as there are
// bins in every forming thread).
struct alignas(64) RecordBatch {  // a cache line of its own: filled side by side
  std::vector<double> xx, brow;
  std::vector<DesignEntry> design;
  std::vector<std::size_t> bin_start;  // bin k: design[bin_start[k] .. bin_start[k + 1]), once binned
  std::size_t nrec = 0, entries = 0;
  // The small sums of the chunk's subjects (their residual log
  // determinants and traces under random regression), in order: a pass by
  // a team adds them chunk after chunk in the order of the data.
  SmallTerms small;
  std::size_t records() const { return nrec; }
  bool full() const { return nrec >= pass_batch_records || xx.size() + entries >= (std::size_t{1} << 20); }
  std::size_t bin_size(std::size_t k) const { return bin_start[k + 1] - bin_start[k]; }
  const DesignEntry* bin_begin(std::size_t k) const { return design.data() + bin_start[k]; }
  const DesignEntry* bin_end(std::size_t k) const { return design.data() + bin_start[k + 1]; }
  void clear(std::size_t nbins) {
    xx.clear();
    brow.clear();
    design.clear();
    bin_start.assign(nbins + 1, 0);
    nrec = entries = 0;
    small.clear();
  }
};

// The bins of the equations of a pass: bin k of nbins holds the ordered
// equations e with (e - 1) nbins / nsrow = k.
struct EquationBins {
  std::int64_t nbins = 1, ns = 1;
  std::size_t of(std::int32_t e) const { return static_cast<std::size_t>((std::int64_t{e} - 1) * nbins / ns); }
};

void keep_record(std::int32_t i, const std::vector<std::int32_t>& free, const EquationBins& eb, RecordBatch& b) {
  Work& w = work();
  const std::int32_t np = estimates.nparm;
  if (!record_xx(i, free)) return;
  const auto rec = static_cast<std::int32_t>(b.nrec);
  b.xx.insert(b.xx.end(), w.xx.data(), w.xx.data() + np);
  for (std::int32_t q = 1; q <= np; ++q) b.brow.push_back(w.b(i, q));
  record_design(i, [&](std::int32_t e, double x, bool one) {
    if (e < 1) return;
    b.design.push_back({rec, one ? -e : e, x});
    ++b.bin_start[eb.of(e) + 1];
    ++b.entries;
  });
  ++b.nrec;
}

// Puts the batch's design positions in the order of their bins, each bin
// in the order of the records, in place: to (the forming thread's) takes
// each position's place, a quarter of the bytes of a second array of the
// positions, and the positions then move along the cycles of that
// permutation.
void bin_entries(RecordBatch& b, const EquationBins& eb, std::vector<std::uint32_t>& to) {
  const std::size_t nbins = b.bin_start.size() - 1;
  for (std::size_t k = 1; k <= nbins; ++k) b.bin_start[k] += b.bin_start[k - 1];
  const std::size_t n = b.design.size();
  to.resize(n);
  std::vector<std::size_t> at(b.bin_start.begin(), b.bin_start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const DesignEntry& d = b.design[i];
    to[i] = static_cast<std::uint32_t>(at[eb.of(d.eq < 0 ? -d.eq : d.eq)]++);
  }
  for (std::size_t i = 0; i < n; ++i)
    while (to[i] != i) {
      const std::size_t j = to[i];
      std::swap(b.design[i], b.design[j]);
      std::swap(to[i], to[j]);
    }
}

// The units of the adding: first the elements of dypy2 (one unit per pair
// of free parameters, over every record), then the bins of equations of
// brx. A unit is added by one thread at a time, batch after batch in the
// order of the data; which thread takes it does not change the sums.
struct AddUnits {
  std::vector<std::int32_t> pidx, q, pos;  // per pair: index into free of p, q, position in dypy2
  std::size_t pairs() const { return pos.size(); }
};

AddUnits add_units(const std::vector<std::int32_t>& free) {
  const std::int32_t np = estimates.nparm;
  AddUnits u;
  for (std::size_t f = 0; f < free.size(); ++f)
    for (std::int32_t q = free[f]; q <= np; ++q) {
      u.pidx.push_back(static_cast<std::int32_t>(f));
      u.q.push_back(q);
      u.pos.push_back(ihmssf(free[f], q, np));
    }
  return u;
}

// Cuts the units 0 .. pairs + nbins - 1 into parts consecutive units of
// about equal work over batches [b0, b1): cut[t] .. cut[t + 1] - 1 for
// adding thread t (cut has parts + 1 places).
void cut_units(const AddUnits& u, const std::vector<RecordBatch>& batch, std::size_t b0, std::size_t b1,
               std::size_t nbins, std::size_t nfree, int parts, std::vector<std::size_t>& cut) {
  const std::size_t n = u.pairs() + nbins;
  std::vector<double> work(n, 0.0);
  for (std::size_t c = b0; c < b1; ++c) {
    const RecordBatch& b = batch[c];
    for (std::size_t k = 0; k < u.pairs(); ++k) work[k] += static_cast<double>(b.nrec);
    for (std::size_t k = 0; k < nbins; ++k) work[u.pairs() + k] += static_cast<double>(b.bin_size(k) * (nfree + 1));
  }
  double total = 0.0;
  for (double x : work) total += x;
  cut.assign(static_cast<std::size_t>(parts) + 1, n);
  cut[0] = 0;
  double sum = 0.0;
  std::size_t k = 0;
  for (int t = 1; t < parts; ++t) {
    const double goal = total * t / parts;
    while (k < n && sum + work[k] / 2 < goal) sum += work[k++];
    cut[static_cast<std::size_t>(t)] = k;
  }
}

// Adds units [u0, u1) of batches [b0, b1) to dypy2 and brx, each unit
// batch after batch and record after record, as record_step adds: every
// element receives its terms in the same order as in one thread.
void add_batches(const std::vector<RecordBatch>& batch, std::size_t b0, std::size_t b1, const AddUnits& u,
                 std::size_t u0, std::size_t u1, const std::vector<std::int32_t>& free) {
  Work& w = work();
  const std::size_t np = static_cast<std::size_t>(estimates.nparm);
  double* dy = derivs.dypy2.data() - 1;  // 1-based
  // The pairs record after record (each record's XX and row of B read once,
  // as they lie), each element of dypy2 taking its terms in the order of
  // the records.
  const std::size_t k1 = std::min(u1, u.pairs());
  if (u0 < k1) {
    std::vector<std::size_t> pp, qq;
    for (std::size_t k = u0; k < k1; ++k) {
      pp.push_back(static_cast<std::size_t>(free[static_cast<std::size_t>(u.pidx[k])]) - 1);
      qq.push_back(static_cast<std::size_t>(u.q[k]) - 1);
    }
    const std::size_t nk = k1 - u0;
    for (std::size_t c = b0; c < b1; ++c) {
      const RecordBatch& b = batch[c];
      for (std::size_t r = 0; r < b.nrec; ++r) {
        const double* xr = b.xx.data() + r * np;
        const double* br = b.brow.data() + r * np;
        for (std::size_t j = 0; j < nk; ++j) {
          const double x = xr[pp[j]];
          if (x == 0.0) continue;
          const double bq = br[qq[j]];
          if (bq != 0.0) dy[u.pos[u0 + j]] += x * bq;
        }
      }
    }
  }
  for (std::size_t k = std::max(u0, u.pairs()); k < u1; ++k)
    for (std::size_t c = b0; c < b1; ++c) {
      const RecordBatch& b = batch[c];
      for (const DesignEntry* e = b.bin_begin(k - u.pairs()); e != b.bin_end(k - u.pairs()); ++e) {
        const DesignEntry& d = *e;
        const double* xx = b.xx.data() + static_cast<std::size_t>(d.rec) * np;  // xx[p - 1]
        if (d.eq < 0) {
          double* col = w.brx.ptr(1, -d.eq);
          for (std::int32_t p : free) col[p - 1] += xx[p - 1];
        } else {
          double* col = w.brx.ptr(1, d.eq);
          const double x = d.coef;
          for (std::int32_t p : free) col[p - 1] += x * xx[p - 1];
        }
      }
    }
}

// The threads of the data pass, chosen by its work alone (never by a
// clock): one per pass_records_per_thread records of the data, at most
// max_assembly_team; 1 inside a parallel region, without free parameters
// or below parallel_pass_min records. (Unlike the assembly's passes, its
// subjects' small blocks do not make a team slower: the million animals
// took 0.36 - 0.43 s of wall in this pass on 16 threads, 0.62 on 4.)
int pass_team(std::int32_t np) {
  if (np < 1 || omp_in_parallel()) return 1;
  const std::int64_t records = data_pass_records();
  if (records < parallel_pass_min) return 1;
  return std::min(team_for_work(static_cast<double>(records), pass_records_per_thread), max_assembly_team);
}

}  // namespace

PassRoom pass_room(int team, std::int32_t chunks, double records, std::int32_t np, std::int32_t meff) {
  PassRoom r;
  const double chunk_records = records / std::max(chunks, 1);
  // Each kept record holds its XX and its row of B and its design positions.
  const double record_bytes = 16.0 * (np + std::max(meff, 1)) + 16.0;
  // Two rounds are held at once: each takes half the room of a round.
  r.per_round =
      static_cast<std::size_t>(base::chunks_per_round(team, chunk_records * record_bytes, 32.0 * (1 << 20)));
  r.batches = std::min(2 * r.per_round, static_cast<std::size_t>(std::max(chunks, 0)));
  // A quarter more than the average chunk's records.
  r.records = static_cast<std::size_t>(std::ceil(1.25 * chunk_records)) + 16;
  r.np = static_cast<std::size_t>(std::max(np, 0));
  r.entries = r.records * static_cast<std::size_t>(std::max(meff, 1));
  r.team = static_cast<std::size_t>(std::max(team, 1));
  return r;
}

std::size_t PassRoom::bytes() const {
  return batches * (2 * records * np * sizeof(double) + entries * sizeof(DesignEntry)) +
         team * entries * sizeof(std::uint32_t);
}

namespace {

// The data pass by a team in which every thread reads and forms subjects:
// true for the analyses whose subjects every thread can read and form (no
// weights, no recording times; residual inverses stored per trait
// combination, or formed subject by subject under random regression), on
// the equations' own working values (no reduced rank, no --super road),
// or in a random regression on any road.
bool subjects_by_team(int team) {
  if (team < 2 || options.details || !subjects_formed_by_threads()) return false;
  // A random regression's working values read only the subject, the
  // solutions and, from the residual sums, arrays formed before the pass.
  return options.randreg || (!options.principal && !information_from_residual_sums());
}

// That pass: the chunks of the subjects (recoded_chunks) are taken by the
// threads a round at a time, each forming its chunk's records into the
// chunk's batch with its own readers and subject arrays. While the team
// forms a round, each thread first adds its units of the round before
// (cut by their work in that round) to dypy2 and brx, then takes chunks
// to form: the threads with less to add form more. Every element of brx
// and dypy2 receives its terms in the order of the data, as in one thread.
// A stop raised for a subject is raised again after the team has ended:
// the first in the order of the data.
void subjects_pass_by_team(int team, const std::vector<std::int32_t>& free,
                           const std::function<std::int32_t(std::int32_t)>& subject) {
  Work& w = work();
  const std::int32_t nchunks = recoded_chunks();
  const SubjectArrays main = subject_arrays();
  const PassRoom room = pass_room(team, nchunks, static_cast<double>(data_pass_records()), estimates.nparm,
                                  numbers.meff);
  const std::size_t per_round = room.per_round;
  // Two rounds of batches: one formed while the other is added.
  std::vector<RecordBatch> batch(2 * per_round);
  std::vector<std::exception_ptr> failed(2 * per_round);
  const AddUnits units = add_units(free);
  EquationBins eb;
  eb.ns = std::max(numbers.nsrow, 1);
  eb.nbins = std::min<std::int64_t>(std::int64_t{pass_bins_per_thread} * team, eb.ns);
  const auto nbins = static_cast<std::size_t>(eb.nbins);
  std::vector<std::size_t> cut;
  // The arrays of the batches that the pass fills and each thread's
  // binning array, taken here at the room of the plan, once, rather than
  // grown step by step by the forming threads (where the system gives no
  // more, the forming threads grow them as they need).
  std::vector<std::vector<std::uint32_t>> spares(static_cast<std::size_t>(team));
  try {
    for (std::size_t c = 0; c < room.batches; ++c) {
      RecordBatch& kb = batch[c];
      kb.xx.reserve(room.records * room.np);
      kb.brow.reserve(room.records * room.np);
      kb.design.reserve(room.entries);
    }
    for (std::vector<std::uint32_t>& spare : spares) spare.reserve(room.entries);
  } catch (const std::bad_alloc&) {
  }
  std::exception_ptr failure;
  bool done = false, stop = false;
  std::size_t added = 0, upto = 0;  // the batches of the round to add: [added, added + upto)
  const base::Mat<double>& b0 = w.b;
  const base::Mat<double>& hh0 = w.hh;
  const base::Vec<double>& xx0 = w.xx;
  const base::Vec<double>& sv0 = w.svec;
  const BlasOneThread blas;
#pragma omp parallel num_threads(team)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    const bool main_thread = &w.b == &b0;
    std::optional<ChunkReader> reader;
    std::vector<std::uint32_t>& spare = spares[static_cast<std::size_t>(t)];
    try {
      subject_arrays_like(main);
      if (!main_thread) {
        base::shape_like(w.b, b0);
        base::shape_like(w.hh, hh0);
        base::shape_like(w.xx, xx0);
        base::shape_like(w.svec, sv0);
      }
      reader.emplace();
    } catch (...) {
      keep_first_failure(failure);
    }
#pragma omp barrier
#pragma omp single
    stop = failure != nullptr;
    for (std::size_t round = 0; !done; ++round) {
      if (upto > 0) {
        const auto tt = static_cast<std::size_t>(t);
        add_batches(batch, added, added + upto, units, cut[tt], cut[tt + 1], free);
      }
      const std::size_t r0 = round * per_round, at = (round % 2) * per_round;
      const std::size_t rn = stop || r0 >= static_cast<std::size_t>(nchunks)
                                 ? 0
                                 : std::min(per_round, static_cast<std::size_t>(nchunks) - r0);
#pragma omp for schedule(dynamic, 1) nowait
      for (std::size_t c = 0; c < rn; ++c) {
        RecordBatch& kb = batch[at + c];
        kb.clear(nbins);
        small_terms = &kb.small;
        try {
          const auto chunk = static_cast<std::int32_t>(r0 + c);
          const auto [first, last] = reader->start(chunk);
          for (std::int32_t isubj = first; isubj <= last; ++isubj) {
            const std::int32_t nobs = subject(isubj);
            for (std::int32_t i = 1; i <= nobs; ++i) keep_record(i, free, eb, kb);
          }
          bin_entries(kb, eb, spare);
          reader->finish(chunk);
        } catch (...) {
          failed[at + c] = std::current_exception();
        }
        small_terms = nullptr;
      }
#pragma omp barrier
#pragma omp single
      {
        added = at;
        upto = rn;
        for (std::size_t c = 0; c < rn; ++c)
          if (failed[at + c]) {
            failure = failed[at + c];
            upto = c;
            stop = true;
            break;
          }
        for (std::size_t c = 0; c < upto; ++c) batch[at + c].small.add_all();
        if (upto > 0) cut_units(units, batch, added, added + upto, nbins, free.size(), nt, cut);
        done = rn == 0;
      }
    }
    reader.reset();
    if (!main_thread) {
      w.b.deallocate();
      w.hh.deallocate();
      w.xx.deallocate();
      w.svec.deallocate();
    }
  }
  if (failure) rethrow_team_stop(failure);
}

}  // namespace

void scale_resids() {
  DatavecsBlock& d = datavecs;
  for (std::int32_t i = 1; i <= d.nobs; ++i) d.yvec(i) /= weightedanal.weight(i);
}

// Weights scaled by variances of the point: R_w = F^1/2 R F^1/2, so the
// residual working variables dR_w R_w^-1 e take element (j, i) of the
// record-by-record matrix in hh times sqrt(f_i / f_j).
void scale_resvar_point() {
  Work& w = work();
  const std::int32_t nobs = datavecs.nobs;
  std::vector<double> f(static_cast<std::size_t>(std::max(nobs, 0)) + 1);
  for (std::int32_t i = 1; i <= nobs; ++i) f[static_cast<std::size_t>(i)] = point_residual_factor(i);
  for (std::int32_t i = 1; i <= nobs; ++i)
    for (std::int32_t j = 1; j <= nobs; ++j)
      if (j != i && w.hh(j, i) != 0.0)
        w.hh(j, i) *= std::sqrt(f[static_cast<std::size_t>(i)] / f[static_cast<std::size_t>(j)]);
}

// With R = W^1/2 S W^1/2 the working variables dR R^-1 e are W^1/2 (dS
// S^-1) W^-1/2 e: element (j, i) of the matrix dS S^-1 in hh, which is
// not symmetric when the subject's records are of several traits, times
// sqrt(w_i w_j), applied to e / w (scale_resids). Each triangle keeps its
// own elements.
void scale_resvar() {
  Work& w = work();
  const std::int32_t nobs = datavecs.nobs;
  std::vector<double> tt(static_cast<std::size_t>(std::max(nobs, 0)) + 1);
  for (std::int32_t i = 1; i <= nobs; ++i) tt[static_cast<std::size_t>(i)] = std::sqrt(weightedanal.weight(i));
  for (std::int32_t i = 1; i <= nobs; ++i) {
    const double ww = weightedanal.weight(i);
    if (ww != 1.0) w.hh(i, i) *= ww;
    for (std::int32_t j = 1; j <= nobs; ++j) {
      if (j == i || w.hh(j, i) == 0.0) continue;
      w.hh(j, i) *= tt[static_cast<std::size_t>(i)] * tt[static_cast<std::size_t>(j)];
    }
  }
}

}  // namespace averinfo

std::optional<InfoRefusal> unsupported_info_model() {
  if (!options.randreg && !options.principal) return std::nullopt;
  if (options.sigam && model.ksigam.allocated()) {
    for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
      if (irand > model.ksigam.ubound() || model.ksigam(irand) == 0) continue;
      std::string pair = "correlated pair of random effect " + std::to_string(irand);
      if (model.krandom.allocated() && irand <= model.krandom.ubound())
        pair += " (" + std::string(base::trim(model.krandom(irand))) + ")";
      if (options.randreg && numbers.nq > 1) {
        // (The joint matrix of a direct and a social effect in the factor
        // form: its working values come from the residual sums, each
        // effect's coefficients of a record's trait at their own rows.)
        if (options.socialint && given_point_in_factor_form()) continue;
        if (!options.principal)
          return InfoRefusal{"correlated random regressions are not available with more than one trait", pair,
                             "nq>1 for sigam randreg"};
        return InfoRefusal{"correlated random regressions at reduced rank are not available with more than one trait",
                           pair, "mrr-sigam-avinfo"};
      }
      // (The factor form's working values come from the residual sums,
      // which take a trait with either effect of a pair alone.)
      if (given_point_in_factor_form()) continue;
      for (std::int32_t iq = 1; iq <= numbers.nq; ++iq)
        if (!(model.kranno2.allocated() && irand <= model.kranno2.ubound(1) && iq <= model.kranno2.ubound(2) &&
              model.kranno2(irand, iq) != 0))
          return InfoRefusal{"the second effect of a correlated pair is not fitted for trait " + std::to_string(iq),
                             pair, "sigam 88"};
    }
  }
  // (A penalised spline in the factor form takes its working values from
  // the residual sums, b_matrix_muv.)
  if (model.semiprnd.allocated() && !(given_point_in_factor_form() && spline_factor_rows.active()))
    for (std::int32_t irand = 1; irand <= numbers.krand && irand <= model.semiprnd.ubound(); ++irand)
      if (model.semiprnd(irand) != 0)
        return InfoRefusal{std::string("a penalised spline has no working variables ") +
                               (options.randreg ? "in a random-regression analysis" : "in an analysis at reduced rank"),
                           "penalised spline of random effect " + std::to_string(irand) + " (" +
                               std::string(base::trim(model.krandom(irand))) + ")",
                           "semip avinfo"};
  if (options.randreg && geneticgroups.gengroups)
    return InfoRefusal{"genetic groups are not available with random regressions",
                       "a random-regression analysis with genetic groups in the pedigree",
                       "genetic groups with random regression"};
  return std::nullopt;
}

void refuse_unsupported_info_models() {
  const std::optional<InfoRefusal> r = unsupported_info_model();
  if (!r) return;
  // Message lines hold 120 characters: the cause, then what it concerns.
  errorlines.errl.put(1, "Average information: " + r->cause);
  errorlines.errl.put(2, r->which);
  errorlines.errl.put(3, r->tag);
  write_errlines(1, 3, true);
  throw ProgrammedStop(r->tag);  // not reached: write_errlines stops
}

bool residual_sums_take_model() {
  using averinfo::all_held;
  // An explicit genetic-group effect, unless its matrix is held (its
  // parameters follow those of the effects before it, the permanent
  // environment carried with the residual left out).
  if (geneticgroups.gengroups && !options.randreg) {
    const std::int32_t g = geneticgroups.krndggrp;
    std::int32_t first = estimates.ngdstrt + 1;
    for (std::int32_t k = 1; k < g; ++k)
      if (k != residualvars.krndpeq) first += estimates.nnparm(k);
    if (g < 1 || !all_held(first, first + estimates.nnparm(g) - 1)) return false;
  }
  if (socialeffects.social.allocated())
    for (const bool s : socialeffects.social)
      if (s) return false;
  if (options.sigam && model.ksigam.allocated() && model.kranno.allocated() && model.kranno2.allocated())
    for (std::int32_t irand = 1; irand <= numbers.krand && irand <= model.ksigam.ubound(); ++irand) {
      if (model.ksigam(irand) == 0) continue;
      for (std::int32_t iq = 1; iq <= numbers.nq; ++iq)
        if (model.kranno(irand, iq) != 0 && model.kranno2(irand, iq) == 0) return false;
    }
  return true;
}

void average_info(std::int32_t /*iterate*/) {
  using namespace averinfo;
  refuse_unsupported_info_models();
  Work& w = work();
  const std::int32_t np = estimates.nparm;
  const std::int32_t nsrow = numbers.nsrow;
  const std::int64_t npp = std::int64_t{np} * (np + 1) / 2;
  trztimes(0, nullptr, 0, "");
  check_point_weights("average_info");

  set_fixed_level_parts();
  if (!options.principal && !options.randreg) set_bmat();

  const std::int32_t mobs = std::max(numbers.mobs, 1);
  take_small("all b", [&] {
    w.b.allocate(1, mobs, 1, std::max(np, 1));
    w.hh.allocate(1, mobs, 1, mobs);
    w.xx.allocate(1, std::max(np, 1));
    w.svec.allocate(1, std::max(numbers.mfit, 1));
  });

  // The parameters that are not held fixed.
  std::vector<std::int32_t> free;
  for (std::int32_t p = 1; p <= np; ++p)
    if (!held_fixed(p)) free.push_back(p);
  if (options.fixvariances && options.details) {
    const std::int32_t first = free.empty() ? 0 : free.front();
    const std::int32_t last = free.empty() ? 0 : free.back();
    std::cout << base::list_line("reduced brx", first, last);
  }

  reported_alloc("brx", {nsrow, np}, [&] { w.brx.allocate(1, std::max(np, 1), 1, std::max(nsrow, 1)); }, true);
  if (!derivs.dypy2.allocated() || derivs.dypy2.size() < npp)
    reported_alloc("dypy2", {npp, npp, npp}, [&] { derivs.dypy2.allocate(1, std::max<std::int64_t>(npp, 1)); }, false);
  derivs.dypy2.fill(0.0);
  w.brx.fill(0.0);
  if ((options.randreg || options.carry_tvar) && residualvars.detres.allocated()) residualvars.detres.fill(0.0);
  residualvars.zigdiag = false;
  // The weights' log terms of the likelihood are not this pass's business:
  // the likelihood of the point stays as it was evaluated.
  const double detwts = weightedanal.detwts;

  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  if (information_from_residual_sums()) {
    set_group_parts();
    get_zre();
    // The residual inverses of that pass have added the subjects' log
    // determinants already; the pass below adds them once.
    if ((options.randreg || options.carry_tvar) && residualvars.detres.allocated()) residualvars.detres.fill(0.0);
  }
  residualvars.accum_trres1 = false;
  const bool covres = options.weighted && weigh_type_is("covres");

  // The working variables of subject isubj in w.b; its number of records.
  const int full_team = pass_team(np);
  const int team = std::min(full_team, pass_team_max);
  const bool serial = team < 2;
  auto subject = [&](std::int32_t isubj) -> std::int32_t {
    get_recdata(isubj, 52, 53);
    prefetch_subject(serial);
    bool flag = false;
    if (model.anal_type == 1 || model.anal_type == 2) {
      get_rinv_muv(0, datavecs.icombi, datavecs.nobs, flag);
      if (ddvecs.rinv_invalid != 0)
        throw ProgrammedStop("average_info: the residual covariance matrix of subject " + std::to_string(isubj) +
                             " is not positive definite at the current point");
      get_dvec_muv(0, datavecs.icombi);
    } else if (model.anal_type == 3 || model.anal_type == 4) {
      get_dvec_rreg(options.principal);
      std::int32_t status = 0;
      get_rinv_rreg(isubj, 0, 0, true, 0, status);
    } else {
      throw ProgrammedStop("error avinfo: the average-information matrix has no road for analysis type " +
                           std::to_string(model.anal_type));
    }
    if (datavecs.nobs < 1) return 0;
    if (covres && options.randreg) keep_unweighted_rinv();
    if (options.weighted) scale_obs(0);
    calc_residuals();
    if (covres) scale_resids();
    const std::int32_t nobs = datavecs.nobs;
    for (std::int32_t p = 1; p <= np; ++p)
      for (std::int32_t i = 1; i <= nobs; ++i) w.b(i, p) = 0.0;
    residual_columns(isubj, covres);
    std::int32_t kparm = estimates.ngdstrt;
    for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
      if (irand == residualvars.krndpeq) continue;
      if (options.randreg)
        b_matrix_rreg(irand, model.kkfit(irand), model.krfit(irand), kparm);
      else
        b_matrix_muv(irand, model.kkfit(irand), model.krfit(irand), kparm);
    }
    return nobs;
  };

  if (subjects_by_team(full_team)) {
    subjects_pass_by_team(full_team, free, subject);
  } else if (serial) {
    for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
      const std::int32_t nobs = subject(isubj);
      for (std::int32_t i = 1; i <= nobs; ++i) record_step(i, free);
    }
  } else {
    // The calling thread (thread 0) works out the subjects' records and
    // keeps them in a batch while the others add the batch kept before,
    // each to its own equations of brx and elements of dypy2; then all
    // meet and the batches change roles.
    std::vector<RecordBatch> two(2);
    const AddUnits units = add_units(free);
    EquationBins eb;
    eb.ns = std::max(numbers.nsrow, 1);
    eb.nbins = std::min<std::int64_t>(std::int64_t{pass_bins_per_thread} * team, eb.ns);
    const auto nbins = static_cast<std::size_t>(eb.nbins);
    const std::size_t nunits = units.pairs() + nbins;
    two[0].clear(nbins);
    two[1].clear(nbins);
    std::vector<std::size_t> cut;
    std::exception_ptr failure;
    std::int32_t next = 1;
    bool done = false;
    std::size_t cur = 0;
    std::vector<std::uint32_t> spare;  // the forming thread's
#pragma omp parallel num_threads(team)
    {
      const int nt = omp_get_num_threads(), t = omp_get_thread_num();
#pragma omp single
      cut_units(units, two, 1, 2, nbins, free.size(), std::max(nt - 1, 1), cut);
      while (true) {
        if (t == 0) {
          try {
            RecordBatch& kb = two[cur];
            while (next <= numbers.nsubject && !kb.full()) {
              const std::int32_t nobs = subject(next++);
              for (std::int32_t i = 1; i <= nobs; ++i) keep_record(i, free, eb, kb);
            }
            bin_entries(kb, eb, spare);
          } catch (...) {
            failure = std::current_exception();
            next = numbers.nsubject + 1;
          }
          // A team of one adds its own batch.
          if (nt < 2 && !failure) add_batches(two, cur, cur + 1, units, 0, nunits, free);
        } else {
          const auto a = static_cast<std::size_t>(t - 1);
          add_batches(two, 1 - cur, 2 - cur, units, cut[a], cut[a + 1], free);
        }
#pragma omp barrier
#pragma omp single
        {
          two[1 - cur].clear(nbins);
          if (nt < 2) two[cur].clear(nbins);
          done = failure || (next > numbers.nsubject && two[cur].records() == 0);
          if (!done && nt >= 2) cut_units(units, two, cur, cur + 1, nbins, free.size(), nt - 1, cut);
          cur = 1 - cur;
        }
        if (done) break;
      }
    }
    if (failure) rethrow_team_stop(failure);
  }
  weightedanal.detwts = detwts;

  w.bmat.deallocate();
  b_chol_factor();
  // Weights scaled by variances of the point: the working variables of
  // those variances take the part through the residual covariances.
  add_weight_path_info(derivs.dypy2);
  if (options.penalize) add_pen4der2();
  // Parameters held fixed (in the parameter file, or residual elements held
  // at zero) have no row: the residual columns of B are formed for all.
  for (std::int32_t p = 1; p <= np; ++p)
    if (held_fixed(p))
      for (std::int32_t q = 1; q <= np; ++q) derivs.dypy2(ihmssf(p, q, np)) = 0.0;
  if (!derivs.devl2.allocated() || derivs.devl2.size() < npp)
    reported_alloc("devl2", {npp}, [&] { derivs.devl2.allocate(1, std::max<std::int64_t>(npp, 1)); }, false);
  for (std::int64_t m = 1; m <= npp; ++m) derivs.devl2(m) = -0.5 * derivs.dypy2(m);

  // Its own processor and wall-clock time, as every other step of an
  // iterate has.
  if (options.print_times && !options.terse) trztimes(2, nullptr, 9, "AI matrix");

  w.b.deallocate();
  w.hh.deallocate();
  w.xx.deallocate();
  w.svec.deallocate();
  w.brx.deallocate();
  derivs.dypy2.deallocate();
  if (options.details) std::cout << base::list_line("end of ainfo: brx", w.brx.allocated());
  deall_recdata(52, 53);
  w.group_part.clear();
  w.fixed_level_part.clear();
  w.group_zre.clear();
  if (w.zre.allocated()) {
    w.zre.deallocate();
    w.nrmdiag.deallocate();
    if (options.details) std::cout << base::list_line("ZRE deallocated");
  }
}

// ---- Absorption through the factor

namespace averinfo {

void b_chol_factor() {
  Work& w = work();
  const std::int32_t np = estimates.nparm;
  const std::int32_t ns = numbers.nsrow;
  if (np < 1) return;
  double* x = w.brx.data();
  std::int32_t m = 0;
  if (options.dense_mme) {
    // The dense factor (lower triangle of densemme.zhzfull) holds no
    // augmented row: all ns rows take part.
    const base::Mat<double>& z = densemme.zhzfull;
    const double one = 1.0;
    const int ld = static_cast<int>(z.ld());
    if (ns > 0) dtrsm_("R", "L", "T", "N", &np, &ns, &one, z.data(), &ld, x, &np, 1, 1, 1, 1);
    m = ns;
  } else {
    // The last row (the right-hand sides of the equations) is not
    // eliminated.
    m = ns - 1;
    nodes_forward_rhs(ns, m, np, x);
  }
  // S'S over the solved rows (lower triangle of ss), subtracted from dypy2.
  std::vector<double> ss(static_cast<std::size_t>(np) * np, 0.0);
  if (m > 0) {
    const double one = 1.0, zero = 0.0;
    dsyrk_("L", "N", &np, &m, &one, x, &np, &zero, ss.data(), &np, 1, 1);
  }
  std::int64_t pos = 0;
  for (std::int32_t i = 1; i <= np; ++i)
    for (std::int32_t jj = i; jj <= np; ++jj)
      derivs.dypy2(++pos) -= ss[static_cast<std::size_t>(i - 1) * np + (jj - 1)];
}

}  // namespace averinfo

}  // namespace tarsil
