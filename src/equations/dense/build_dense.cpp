// The dense mixed-model equations from the data: one pass over the recoded
// data, subject by subject, into the lower triangle of the dense store and
// the right-hand sides; the covariable block once at the end of the pass;
// then the covariance-inverse times relationship-inverse blocks of the
// random effects.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/assembly/mmmrows.h"
#include "equations/assembly/spline_factor_rows.h"
#include "equations/assembly/spline_structure.h"
#include "equations/dense/dense_equations.h"
#include "equations/recoding/recodedata.h"
#include "linalg/blas_lapack.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace build_dense_internal {

// Set when a pass meets a value that is not a number in the covariable
// block: the equations of this point cannot be solved.
bool nan_met = false;

void data_pass() {
  switch (model.anal_type) {
    case 1:
    case 2:
      mmm_dense_muv(0);
      break;
    case 3:
    case 4:
      mmm_dense_rreg(0);
      break;
    default:
      throw ProgrammedStop("error mmm_data: the dense equations of analysis type " +
                           std::to_string(model.anal_type) + " are not built from the data");
  }
}

// Whether the note on the keyword MENDEL has been written in this run.
bool mendel_said = false;

// The couplings of the subjects of one record in a marker-effects run, by
// rank updates of the dense store with a batch of records (dsyrk) in place
// of the block of each: the block of such a record is w d d' (w its
// residual inverse, d its design row over the subject's equations), and
// its row sqrt(w) d in the batch gives the same couplings. The store (of
// the order squared of the markers) is then walked once for a batch, not
// once for every record.
class RecordRows {
 public:
  explicit RecordRows(std::int32_t n) : n_(n), u_(static_cast<std::size_t>(batch) * static_cast<std::size_t>(n), 0.0) {}
  ~RecordRows() = default;
  // The subject in hand, of one record of residual inverse w, its weighted
  // row in sparse.row.
  void add(double w) {
    const DatavecsBlock& d = datavecs;
    const std::int32_t lim1 = numbers.lim1;
    const double s = 1.0 / std::sqrt(w);
    for (std::int32_t e = 1; e <= d.nrgg; ++e) {
      const std::int32_t eq = d.jvec(e);
      if (eq < 1) continue;
      u_[static_cast<std::size_t>(eq - 1) * batch + static_cast<std::size_t>(rows_)] = sparse.row(lim1 + e) * s;
    }
    if (++rows_ == batch) flush();
  }
  // The rows held so far into the lower triangle of the store.
  void flush() {
    if (rows_ == 0 || n_ < 1) return;
    base::Mat<double>& z = densemme.zhzfull;
    const int n = n_, k = rows_, lda = batch, ldc = static_cast<int>(z.rows());
    const double one = 1.0;
    dsyrk_("L", "T", &n, &k, &one, u_.data(), &lda, &one, z.data(), &ldc, 1, 1);
    std::fill(u_.begin(), u_.end(), 0.0);
    rows_ = 0;
  }

 private:
  static constexpr std::int32_t batch = 256;
  std::int32_t n_, rows_ = 0;
  std::vector<double> u_;  // batch x n, column by column: row b of record b
};

// Whether the pass adds the couplings of one-record subjects by rank
// updates: a marker-effects run of one trait, the equations themselves
// (option 0), without weights or genetic groups.
bool by_record_rows(std::int32_t iopt) {
  return options.snpblup && iopt == 0 && numbers.nq == 1 && !options.weighted && !geneticgroups.gengroups &&
         !sparse.llqhq_only && densemme.zhzfull.allocated();
}

}  // namespace build_dense_internal

namespace build_dense_internal {

// The couplings of the subject's equations among themselves, columns
// first..last of its block, into the dense store: element (irow, jrow) at
// row max, column min, in tiles of the block so that the rows and columns
// of the store that a tile writes stay in the cache (a record of a marker
// effect couples every marker with every other one).
void couplings_to_dense(std::int32_t first, std::int32_t last, bool lower, const std::vector<std::int32_t>& start) {
  const DatavecsBlock& d = datavecs;
  const std::int32_t lim1 = numbers.lim1;
  base::Mat<double>& z = densemme.zhzfull;
  // With lower, each element of the store takes one product of the block:
  // the tiles leave every sum as it was. Without, the two products of an
  // element are added in the order of the columns, as one tile does.
  const std::int32_t tile = lower ? 64 : std::max({last - first + 1, d.nrgg, 1});
  for (std::int32_t i0 = 1; i0 <= d.nrgg; i0 += tile) {
    const std::int32_t i1 = std::min(d.nrgg, i0 + tile - 1);
    for (std::int32_t k0 = first; k0 <= last; k0 += tile) {
      const std::int32_t k1 = std::min(last, k0 + tile - 1);
      for (std::int32_t i = i0; i <= i1; ++i) {
        const std::int32_t irow = d.jvec(i);
        if (irow < 1 || start[static_cast<std::size_t>(i)] == 0) continue;
        const double* col = sparse.qhq.ptr(0, i);
        for (std::int32_t k = std::max(k0, start[static_cast<std::size_t>(i)]); k <= k1; ++k) {
          if (col[k] == 0.0) continue;
          const std::int32_t jrow = d.jvec(k - lim1);
          if (jrow < 1) continue;
          if (lower && jrow > irow) continue;
          z(std::max(irow, jrow), std::min(irow, jrow)) += col[k];
        }
      }
    }
  }
}

}  // namespace build_dense_internal

void qhq2dense(bool lower, bool couplings) {
  const DatavecsBlock& d = datavecs;
  const std::int32_t lim1 = numbers.lim1;
  const std::int32_t top = lim1 + (couplings ? d.nrgg : 0);
  // Per column of the subject's block, its first element that is not
  // exactly zero (a value that is not a number counts), 0 for none.
  std::vector<std::int32_t> start(static_cast<std::size_t>(d.nrgg) + 1, 0);
  for (std::int32_t i = 1; i <= d.nrgg; ++i) {
    const std::int32_t irow = d.jvec(i);
    if (irow < 1) continue;
    const double* col = sparse.qhq.ptr(0, i);
    sparse.xrhs(irow) += col[0];
    std::int32_t jj1 = 0;
    for (std::int32_t j = 1; j <= top; ++j)
      if (col[j] != 0.0 || std::isnan(col[j])) {
        jj1 = j;
        break;
      }
    if (jj1 == 0) continue;
    for (std::int32_t j = jj1; j <= lim1; ++j) {
      if (col[j] == 0.0) continue;
      const std::int32_t jrow = orders.ieqnew(j);
      if (jrow > 0) add2_densemme(irow, jrow, col[j]);
    }
    start[static_cast<std::size_t>(i)] = std::max(lim1 + 1, jj1);
  }
  if (couplings) build_dense_internal::couplings_to_dense(lim1 + 1, top, lower, start);
}

void xhx2dense(std::int32_t n) {
  const std::int32_t s = std::max(0, mudmap.cv_start11) + mmequations.cv_minus;
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t irow = orders.ieqnew(s + i);
    if (irow <= 0) continue;
    // Every product that is not exactly zero is kept: a threshold would
    // depend on the scale of the covariables.
    for (std::int32_t j = 1; j < i; ++j) {
      const double v = sparse.xhx(j, i);
      if (std::isnan(v)) build_dense_internal::nan_met = true;
      if (v == 0.0) continue;
      const std::int32_t jrow = orders.ieqnew(s + j);
      if (jrow > 0) add2_densemme(irow, jrow, v);
    }
    if (std::isnan(sparse.xhx(i, i))) build_dense_internal::nan_met = true;
    add2_densemme(irow, irow, sparse.xhx(i, i));
  }
}

void mmm_dense_muv(std::int32_t iopt) {
  if (options.details) std::cout << base::list_line("start mmm_dense_muv") << std::flush;
  if (iopt == 0) dvec_combs_muv(options.principal);
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    const SubjectBlock formed = form_subject_block(isubj, iopt);
    if (formed == SubjectBlock::invalid) return;  // the point is invalid: the caller stops or rejects it
    if (formed == SubjectBlock::none) continue;
    qhq2dense(true);
  }
  xhx2dense(numbers.lim1);
}

void mmm_dense_rreg(std::int32_t iopt) {
  if (iopt == 0) {
    if (residualvars.detres.allocated()) residualvars.detres.fill(0.0);
    if (residualvars.trres1.allocated()) residualvars.trres1.fill(0.0);
  }
  std::optional<build_dense_internal::RecordRows> rows;
  if (build_dense_internal::by_record_rows(iopt)) rows.emplace(numbers.nsrow);
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    get_recdata(isubj, 52, 53);
    std::int32_t status = 0;
    get_rinv_rreg(isubj, iopt, 0, true, 0, status);
    if (ddvecs.rinv_invalid != 0) return;
    if (status != 0) continue;
    get_dvec_rreg(options.principal);
    if (options.weighted) scale_obs(0);
    const double w = residualvars.res_identity ? 1.0 : ddvecs.zig(1, 1);
    const bool rank_one = rows && datavecs.nobs == 1 && w > 0.0 && std::isfinite(w);
    clear_qhq(!rank_one);
    for (std::int32_t iobs = 1; iobs <= datavecs.nobs; ++iobs) {
      const std::int32_t iq = numbers.nq >= 2 ? datavecs.ynq(iobs) : 1;
      get_row_rreg(iobs, iq, sparse.row, sparse.lrow);
      row2qhq(iobs, iq, sparse.row, sparse.lrow, !rank_one);
    }
    qhq2dense(true, !rank_one);
    if (rank_one) rows->add(w);
  }
  if (rows) rows->flush();
  xhx2dense(numbers.lim1);
}

void mmm_dense_peds() {
  RandomvarsBlock& rv = randomvars;
  const std::int32_t krand = numbers.krand;
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  if (!rv.detl.allocated() || rv.detl.size() < krand) rv.detl.assign(1, std::max(krand, 1), 0.0);
  rv.detl.fill(0.0);
  base::Mat<double> zig(mfit, mfit, "zig");
  base::Mat<bool> llzig(mfit, mfit, "llzig");
  for (std::int32_t r = 1; r <= krand; ++r) {
    for (std::int32_t j = 1; j <= mfit; ++j)
      for (std::int32_t i = 1; i <= mfit; ++i) {
        zig(i, j) = rv.sigs(i, j, r);
        llzig(i, j) = !(zig(i, j) == 0.0);
      }
    const std::string kov = (model.kovrnd(r) + "   ").substr(0, 3);
    if (kov == "IDE") {
      for (std::int32_t l = 1; l <= levels.rn_nlev(r, 1); ++l) add_block(l, l, r, 1.0, zig, llzig, true);
    } else if (kov == "NRM" || kov == "SEX") {
      // The dense equations are those of the sparse road: the keyword MENDEL
      // leaves the relationship blocks in place (without them the equations
      // are those of another model, and may have no Cholesky factor).
      if (options.mendel && !build_dense_internal::mendel_said) {
        build_dense_internal::mendel_said = true;
        log_note(" MENDEL has no effect: the dense equations hold the relationship blocks of"
                 " every random effect, as the sparse equations do");
      }
      nrm44(r, llzig, zig, true, true, nullptr);
    } else if (kov == "GIN") {
      gin45(r, llzig, zig, true, true, nullptr);
    } else if (kov == "PEQ") {
      continue;
    } else if (is_spline_effect(r)) {
      // A penalised spline: the structure of its coefficients, as on the
      // sparse road.
      const std::int32_t k = model.semipno(r);
      each_spline_element(k, rv.detl(r), [&](std::int32_t a, std::int32_t b, double v, const base::RecordReader&) {
        add_block_cov(a, b, k, v, zig, llzig);
      });
    } else {
      char num[16];
      std::snprintf(num, sizeof num, "%8d", r);
      errorlines.errl.put(1, "DensePEDS: invalid covariance structure option " + kov + num);
      write_errlines(1, 1, true);
    }
  }
}

void build_dense(bool& invalid_point) {
  invalid_point = false;
  build_dense_internal::nan_met = false;
  ddvecs.rinv_invalid = 0;
  alloc_qhq(numbers.maxnr);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  init_densemme(0);
  prepare_spline_factor_rows();
  weightedanal.detwts = 0.0;
  if (sparse.dia.allocated()) sparse.dia.fill(0.0);
  build_dense_internal::data_pass();
  deall_qhq();
  deall_recdata(52, 53);
  if (ddvecs.rinv_invalid != 0 || build_dense_internal::nan_met) {
    invalid_point = true;
    return;
  }
  if (!options.principal && sparse.keep_data_part) {
    if (sparse.fdia.allocated())
      for (std::int64_t i = sparse.fdia.lbound(); i <= sparse.fdia.ubound(); ++i)
        sparse.fdia(i) = i <= sparse.xrhs.ubound() ? sparse.xrhs(i) : 0.0;
    zhz_low2upp(true);
  }
  mmm_dense_peds();
}

void build_dense() {
  bool invalid = false;
  build_dense(invalid);
  if (!invalid) return;
  if (ddvecs.rinv_invalid != 0) {
    errorlines.errl.put(1, "***** ERROR : Residual covariance matrix not positive definite");
    errorlines.errl.put(2, "      for the records of subject no. " + std::to_string(ddvecs.rinv_invalid) +
                               " (in data-file order) at the current parameters");
  } else {
    errorlines.errl.put(1, "***** ERROR : The products of the covariables are not numbers");
    errorlines.errl.put(2, "      (a covariable value in the data is not a number or too large)");
  }
  write_errlines(1, 2, true);
  throw ProgrammedStop("build_dense");  // not reached: write_errlines stops the run
}

}  // namespace tarsil
