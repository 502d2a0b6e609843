// The records of a SNP-BLUP run as the equations take them: one pass over
// the recoded data, each subject's records whitened by its residual, each
// record a column over the equations (modes/snp/snp_blup_internal.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/stops.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/recoding/recodedata.h"
#include "linalg/blas_lapack.h"
#include "modes/snp/snp_blup_internal.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace tarsil::snpblup {

namespace {

[[noreturn]] void residual_not_positive_definite(std::int32_t subject) {
  errorlines.errl.put(1, "***** ERROR : Residual covariance matrix not positive definite");
  errorlines.errl.put(2, "      for the records of subject no. " + std::to_string(subject) +
                             " (in data-file order) at the current parameters");
  write_errlines(1, 2, true);
  throw ProgrammedStop("snpb: residual");  // not reached: write_errlines stops the run
}

[[noreturn]] void not_numbers() {
  errorlines.errl.put(1, "***** ERROR : The products of the covariables are not numbers");
  errorlines.errl.put(2, "      (a covariable value in the data is not a number or too large)");
  write_errlines(1, 2, true);
  throw ProgrammedStop("snpb: numbers");  // not reached: write_errlines stops the run
}

// The arrays of one subject's rows, for one pass.
struct RowArrays {
  RowArrays() {
    const std::int64_t top = std::int64_t{numbers.lim1} + numbers.maxnr;
    sparse.row.deallocate();
    sparse.lrow.deallocate();
    sparse.row.allocate(0, top);
    sparse.lrow.allocate(0, top);
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  }
  ~RowArrays() {
    deall_recdata(52, 53);
    sparse.row.deallocate();
    sparse.lrow.deallocate();
  }
  RowArrays(const RowArrays&) = delete;
  RowArrays& operator=(const RowArrays&) = delete;
};

// The current subject (read, its residual inverse and design set up) into
// its status: false when it takes no part (its residual leaves it out).
bool subject_set_up(std::int32_t isubj) {
  get_recdata(isubj, 52, 53);
  std::int32_t status = 0;
  get_rinv_rreg(isubj, 0, 0, true, 0, status);
  if (ddvecs.rinv_invalid != 0) residual_not_positive_definite(ddvecs.rinv_invalid);
  if (status != 0) return false;
  get_dvec_rreg(options.principal);
  if (options.weighted) scale_obs(0);
  return true;
}

}  // namespace

void each_record(std::int32_t neq, const std::function<double*()>& next) {
  const RowArrays arrays;
  if (residualvars.detres.allocated()) residualvars.detres.fill(0.0);
  if (residualvars.trres1.allocated()) residualvars.trres1.fill(0.0);
  weightedanal.detwts = 0.0;
  const std::int32_t lim1 = numbers.lim1;
  // The subject's records by their places in the weighted rows (0 the
  // record, 1..lim1 the covariables, lim1 + e the subject's equation e),
  // record by record (leading dimension the number of its records), and the
  // factor of its residual inverse.
  std::vector<double> rows, factor;
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    if (!subject_set_up(isubj)) continue;
    const DatavecsBlock& d = datavecs;
    const std::int32_t nobs = d.nobs, places = 1 + lim1 + d.nrgg;
    if (nobs < 1) continue;
    rows.assign(static_cast<std::size_t>(nobs) * static_cast<std::size_t>(places), 0.0);
    for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
      const std::int32_t iq = numbers.nq > 1 ? d.ynq(iobs) : 1;
      get_row_rreg(iobs, iq, sparse.row, sparse.lrow);
      const double* r = sparse.row.ptr(0);
      for (std::int32_t p = 0; p < places; ++p)
        rows[static_cast<std::size_t>(p) * nobs + static_cast<std::size_t>(iobs - 1)] = r[p];
    }
    // The weighted rows are R^-1 [y A]; L^-1 of them, R^-1 = L L', are
    // L'[y A]. With one record, 1 / sqrt(w) of its row.
    if (!residualvars.res_identity) {
      const DdvecsBlock& dv = ddvecs;
      if (nobs == 1) {
        const double w = dv.zig(1, 1);
        if (!(w > 0.0) || !std::isfinite(w)) residual_not_positive_definite(isubj);
        const double s = 1.0 / std::sqrt(w);
        for (double& v : rows) v *= s;
      } else {
        factor.assign(static_cast<std::size_t>(nobs) * nobs, 0.0);
        for (std::int32_t j = 1; j <= nobs; ++j)
          for (std::int32_t i = j; i <= nobs; ++i)
            factor[static_cast<std::size_t>(j - 1) * nobs + static_cast<std::size_t>(i - 1)] = dv.zig(i, j);
        int n = nobs, info = 0;
        dpotrf_("L", &n, factor.data(), &n, &info, 1);
        if (info != 0) residual_not_positive_definite(isubj);
        const double one = 1.0;
        int m = places;
        dtrsm_("L", "L", "N", "N", &n, &m, &one, factor.data(), &n, rows.data(), &n, 1, 1, 1, 1);
      }
    }
    for (std::int32_t t = 0; t < nobs; ++t) {
      double* c = next();
      auto at = [&](std::int32_t p) { return rows[static_cast<std::size_t>(p) * nobs + static_cast<std::size_t>(t)]; };
      c[0] = at(0);
      bool finite = std::isfinite(c[0]);
      for (std::int32_t q = 1; q <= lim1; ++q) {
        const double v = at(q);
        finite = finite && std::isfinite(v);
        if (v == 0.0) continue;
        const std::int32_t e = orders.ieqnew(q);
        if (e >= 1 && e <= neq) c[e] += v;
      }
      for (std::int32_t k = 1; k <= d.nrgg; ++k) {
        const double v = at(lim1 + k);
        finite = finite && std::isfinite(v);
        if (v == 0.0) continue;
        const std::int32_t e = d.jvec(k);
        if (e >= 1 && e <= neq) c[e] += v;
      }
      if (!finite) not_numbers();
    }
  }
}

}  // namespace tarsil::snpblup
