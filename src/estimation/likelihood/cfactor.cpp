// The factor provider of the likelihood evaluation and the output steps,
// the record of the held point, the memo look-up and the re-ordering of
// the equations during estimation.
#include "estimation/likelihood/cfactor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "units/data_scale.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "equations/ordering/eqnorders.h"
#include "equations/recoding/new_eqnnos.h"
#include "estimation/likelihood/factorise.h"
#include "estimation/likelihood/setup4like.h"
#include "linalg/blas_lapack.h"
#include "services/trzroutines.h"
#include "equations/dense/dense_equations.h"
#include "linalg/dense_blocks.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pxempc.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/times.h"

namespace tarsil {

namespace cfactor {

// The memo look-up: the newest column whose point equals parvec exactly
// (its residual rows compared with residualvars.varvecres).
void lookuplike(const base::Vec<double>& parvec, std::int32_t npar, bool& found, double& logl, double& m2logl) {
  found = false;
  const LikelihoodsBlock& lk = likelihoods;
  const std::int32_t nrparm = estimates.nrparm;
  const base::Vec<double>& res = residualvars.varvecres;
  for (std::int32_t i = lk.nlogl; i >= 1; --i) {
    bool same = true;
    for (std::int32_t j = 1; j <= nrparm && same; ++j) same = lk.likesav(j, i) == res(j);
    for (std::int32_t j = nrparm + 1; j <= npar && same; ++j) same = lk.likesav(j, i) == parvec(j);
    if (!same) continue;
    found = true;
    logl = lk.likesav(0, i);
    m2logl = -2.0 * logl;
    if (options.verbose)
      std::cout << " log L = " << base::printed("%.6f", logl) << " of this point, kept from evaluation " << i
                << " of the points before\n";
    return;
  }
}

// The re-ordering of the equations for the point being evaluated. The
// ordering reads the parameters (which of them are zero, and the residual
// and random-effect inverses it forms) from estimates.parvec, which holds
// the point only while the re-ordering runs; the inverses are then formed
// anew for the point, with the derivative matrices the evaluation asked
// for.
void reorder_for_point(base::Vec<double>& parvec, std::int32_t npar, std::int32_t ider,
                       std::int32_t& ntry_redo, bool& invalid) {
  base::Vec<double>& held = estimates.parvec;
  const bool other = &parvec != &held;
  base::Vec<double> saved("parvec saved");
  if (other) {
    saved = held;
    for (std::int32_t i = 1; i <= npar; ++i) held(i) = parvec(i);
  }
  struct Restore {
    bool other;
    base::Vec<double>& held;
    const base::Vec<double>& saved;
    ~Restore() {
      if (other) std::copy(saved.begin(), saved.end(), held.begin());
    }
  } restore{other, held, saved};
  rebuild_mmm(ntry_redo);
  pxempc.redo_fxnos = true;
  rinverse(parvec, npar, ider, invalid);
  if (invalid) return;
  std::int32_t currnd = 0;
  g_inverse(parvec, npar, ider, currnd, invalid);
}

// The sparse road: assemble (ordering the equations again, for the point,
// while the store lacks an element), factorise, and after a supernodal
// failure assemble again and factorise this matrix by columns.
void sparse_road(base::Vec<double>& parvec, std::int32_t npar, std::int32_t ider, bool& invalid) {
  std::int32_t ntry_redo = 0;
  bool by_columns = false;
  for (;;) {
    bool redo_adj = false, invalid_point = false;
    build_mmm(redo_adj, invalid_point);
    if (options.print_times) trztimes(2, nullptr, 8, "assembly");
    if (invalid_point) {
      invalid = true;
      return;
    }
    if (redo_adj) {
      reorder_for_point(parvec, npar, ider, ntry_redo, invalid);
      if (invalid) return;
      continue;
    }
    if (options.fudge_diags) {
      base::Vec<double>& dia = sparse.dia;
      for (std::int64_t k = dia.lbound(); k <= dia.ubound(); ++k) dia(k) += numbers.fudge_factor;
    }
    factorise_mmm(likelihoods.detc, likelihoods.ypy, invalid, by_columns);
    if (options.print_times) trztimes(2, nullptr, 13, "factorisation");
    if (options.details && invalid) std::cout << base::list_line("factorise_mmm invalid");
    // The first evaluation that fails is the invalid start, whose report
    // says why; a later one is a trial point that the maximiser passes by.
    if (invalid && !options.firstlogl && !likelihoods.failed_factorisation.empty())
      log_note(" The equations could not be factorised at a trial point of the estimation, which is passed by (" +
               likelihoods.failed_factorisation + ")");
    // In the log, one line for each (the end of the run counts them).
    if (by_columns && !invalid)
      log_note(" The equations were factorised column by column: their factorisation by super-nodes met a block that "
               "was not positive definite");
    if (!options.switch2old) return;
    // The supernodal scheme gave up on this matrix, which the failed
    // attempt has overwritten: it is assembled again and factorised by
    // columns; the next point goes by supernodes again.
    if (likelihoods.current.allocated()) likelihoods.current.fill(-1.0);
    options.switch2old = false;
    by_columns = true;
  }
}

namespace {
// A dense factorisation that stopped at its leading minor of order info:
// false, the note for support made.
bool dense_failed(int info) {
  note_dense_failure(info);
  return false;
}
}  // namespace

bool factor_dense(bool dosolve) {
  DensemmeBlock& dm = densemme;
  const int n = numbers.nsrow;
  const int one = 1;
  int info = 0;
  likelihoods.failed_factorisation.clear();
  const std::string how(base::trim_right(dm.how_factor));
  std::string rout;
  auto check = [&](const char* name) {
    if (info == 0) return;
    lapack_rank(info, 6, "FACTOR", 6, name, false);
    throw ProgrammedStop(std::string("LAPACK ") + name);  // not reached: lapack_rank stops the run
  };
  base::Vec<double>& s = solutions.solns;
  auto load_rhs = [&] {
    s(0) = 0.0;
    for (int i = 1; i <= n; ++i) s(i) = sparse.xrhs(i);
  };
  if (how == "dpptrf") {
    dpptrf_("L", &n, dm.zdense.data(), &info, 1);
    if (info > 0) return dense_failed(info);
    check("DPPTRF");
    if (dosolve) {
      load_rhs();
      dpptrs_("L", &n, &one, dm.zdense.data(), s.data() + 1, &n, &info, 1);
      check("DPPTRS");
    }
  } else if (how == "dpftrf") {
    dpftrf_("N", "L", &n, dm.zdense.data(), &info, 1, 1);
    if (info > 0) return dense_failed(info);
    check("DPFTRF");
    if (dosolve) {
      load_rhs();
      dpftrs_("N", "L", &n, &one, dm.zdense.data(), s.data() + 1, &n, &info, 1, 1);
      check("DPFTRS");
    }
  } else if (how == "dpotrf") {
    const int ld = static_cast<int>(dm.zhzfull.ubound(1));
    // A store of other equations (fewer rows than these) is a fault of the
    // set-up, said in words before LAPACK would refuse its arguments.
    if (n > 0 && (!dm.zhzfull.allocated() || ld < n || dm.zhzfull.cols() < n))
      internal_fault("The dense mixed model equations have " + std::to_string(n) + " rows, their store " +
                     std::to_string(dm.zhzfull.allocated() ? std::min<std::int64_t>(ld, dm.zhzfull.cols()) : 0) +
                     ": the store was not set up for the equations of this point");
    if (options.fudge_diags)
      for (int i = 1; i <= n; ++i) dm.zhzfull(i, i) += numbers.fudge_factor;
    info = dense_blocks::potrf_lower(n, dm.zhzfull.data(), ld, true);
    if (info > 0) return dense_failed(info);
    check("DPOTRF");
    if (dosolve) {
      load_rhs();
      dpotrs_("L", &n, &one, dm.zhzfull.data(), &ld, s.data() + 1, &n, &info, 1);
      check("DPOTRS");
    }
  } else {
    internal_fault("setget_cfactor: no dense factorisation for the storage \"" + how + "\"");
  }
  return true;
}

}  // namespace cfactor

void setget_cfactor(base::Vec<double>& parvec, std::int32_t npar, std::int32_t ider, bool& refactor, bool dosolve,
                    bool timing, bool& found, bool& invalid, double& logl, double& m2logl) {
  refactor = false;
  found = false;
  invalid = false;
  if (timing) {
    trztimes(0, nullptr, 0, "");
    times.tt0(1) = times.prev;
    times.tt0(2) = times.iprev;
  }
  rinverse(parvec, npar, ider, invalid);
  if (invalid) return;
  std::int32_t currnd = 0;
  g_inverse(parvec, npar, ider, currnd, invalid);
  if (invalid) return;
  check_current(refactor, npar, estimates.nrparm, parvec, residualvars.varvecres);
  if (ider == 0 && !options.penalize) {
    cfactor::lookuplike(parvec, npar, found, logl, m2logl);
    if (found) return;
  }
  if (refactor) {
    if (options.dense_mme) {
      bool invalid_point = false;
      build_dense(invalid_point);
      if (invalid_point) {
        invalid = true;
        return;
      }
      if (!cfactor::factor_dense(dosolve)) {
        // A leading minor that is not positive definite: the point is
        // given up, as the sparse road gives up a matrix it cannot factorise.
        if (options.details) std::cout << base::list_line("factor_dense invalid");
        invalid = true;
        return;
      }
    } else {
      cfactor::sparse_road(parvec, npar, ider, invalid);
      if (invalid) return;
    }
    ++likelihoods.nfactor;
    set_current(npar, estimates.nrparm, parvec, residualvars.varvecres);
  } else {
    ++likelihoods.nreuse;
  }
  if (timing) {
    trztimes(0, nullptr, 0, "");
    const double secs = times.rate > 0 ? (times.iprev - times.tt0(2)) / times.rate : 0.0;
    std::cout << base::list_line("Rebuild L: time for factorization =", secs, " secs");
  }
}

void set_current(std::int32_t npar, std::int32_t nrparm, const base::Vec<double>& parvec,
                 const base::Vec<double>& varvecres) {
  base::Vec<double>& cur = likelihoods.current;
  for (std::int32_t i = 1; i <= nrparm; ++i) cur(i) = varvecres(i);
  for (std::int32_t i = nrparm + 1; i <= npar; ++i) cur(i) = parvec(i);
  if (!search_holds_factor(maximise.search_type)) cur.fill(0.0);
}

bool search_holds_factor(std::int32_t search_type) {
  const std::int32_t t = search_type;
  return !(t == 2 || t == 3 || t == 9 || t == 10);
}

namespace cfactor {

bool same_to_rounding(double a, double held) {
  constexpr double ulps = 4.0 * std::numeric_limits<double>::epsilon();
  return a == held || std::abs(a - held) <= ulps * std::abs(held);
}

}  // namespace cfactor

void check_current(bool& refactor, std::int32_t npar, std::int32_t nrparm, const base::Vec<double>& parvec,
                   const base::Vec<double>& varvecres) {
  refactor = false;
  const base::Vec<double>& cur = likelihoods.current;
  // The same point, to the rounding of its components. The covariance
  // inverses of the point, with their log determinants and derivative
  // matrices, are formed before this check: the factor of any other point,
  // however near, would give log L a mixture of the two points (a move of
  // 3e-9 in one component once changed it by a hundred times its slope
  // times the move). A point rebuilt from the held one through its
  // covariance matrices (the best point under --reconst) differs from it by
  // an ulp or so, which moves log L by no more than its own rounding.
  // Penalised AI-REML reuses the factor for the point it was made for only,
  // bit for bit: its series factorised every point anew, and a point an ulp
  // off answered from the factor would move its estimates in their last
  // bits.
  const bool exact = maximise.search_type == 8;
  auto same = [exact](double a, double held) { return exact ? a == held : cfactor::same_to_rounding(a, held); };
  for (std::int32_t i = 1; i <= nrparm; ++i)
    if (!same(varvecres(i), cur(i))) {
      refactor = true;
      return;
    }
  for (std::int32_t i = nrparm + 1; i <= npar; ++i)
    if (!same(parvec(i), cur(i))) {
      refactor = true;
      return;
    }
}

void rebuild_mmm(std::int32_t& ntry_redo) {
  ++ntry_redo;
  MessageBuffer& errl = errorlines.errl;
  if (ntry_redo > 3) {
    errl.put(1, "Tried too many times to re-order equations");
    errl.put(2, " ... this could be a model problem or a bug");
    write_errlines(1, 2, true);
    throw ProgrammedStop("rebuild_mmm");  // not reached: write_errlines stops the run
  }
  sparse.xspars.deallocate();
  if (options.details) std::cout << base::list_line("reorder mmm", ntry_redo);

  // The positions of the equations in the order about to be replaced, so
  // that the solutions kept by position can follow them.
  const base::Vec<std::int32_t> old_eq = orders.ieqold;
  redo_eqnorders();
  new_eqnnos();

  errorlines.m1 = {static_cast<std::int32_t>(std::min<std::int64_t>(sparse.maxlnz, numbers.ibig)), 0, 0};
  std::int32_t status = 0;
  try {
    sparse.xspars.allocate(1, sparse.maxlnz);
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  trz_noalloc(status, "XSPARS", 6, 1, errorlines.m1);

  // The supernode partition (or the dense trailing block) of the new
  // structure: the factorisations rely on it.
  partition_factor();

  // Solutions are held by position in the order of the factor: those kept
  // at the best point (and their errors) move with their equations.
  auto follow = [&](base::Vec<double>& v) {
    if (!v.allocated() || !old_eq.allocated()) return;
    base::Vec<double> moved(v.lbound(), v.ubound(), "solutions moved");
    moved.fill(0.0);
    for (std::int64_t p = std::max<std::int64_t>(v.lbound(), 1); p <= v.ubound() && p <= old_eq.ubound(); ++p) {
      const std::int32_t e = old_eq(p);
      if (e < 1 || e > orders.ieqnew.ubound()) continue;
      const std::int32_t q = orders.ieqnew(e);
      if (q >= moved.lbound() && q <= moved.ubound()) moved(q) = v(p);
    }
    std::copy(moved.begin(), moved.end(), v.begin());
  };
  follow(solutions.solsave);
  follow(solutions.solerrs);
}

void count_true_nnz() {
  std::int64_t count = 0;
  const SparseBlock& sp = sparse;
  for (std::int32_t i = 1; i <= numbers.nsrow; ++i)
    for (std::int64_t j = sp.ixvec1(i); j < sp.ixvec1(i + 1); ++j)
      if (sp.xspars(j) != 0.0) ++count;
  std::cout << base::list_line("Count of non-zero off-diagonal elements in MMM");
  std::cout << base::list_line("  Number found = ", static_cast<long long>(count));
  std::cout << base::list_line("  Max. number  = ", static_cast<long long>(sp.maxlnz));
  tarsildone();
}

}  // namespace tarsil
