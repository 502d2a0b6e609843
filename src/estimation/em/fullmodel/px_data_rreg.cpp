// The full-model data pass of random-regression analyses: the coefficient
// vectors of a record are the values of the basis functions of each random
// effect at the record's level of the effect's control variable.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "estimation/em/fullmodel/fullmodel.h"
#include "equations/recoding/recodedata.h"
#include "equations/assembly/mmm_data_rr.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/pxempc.h"
#include "state/residualvars.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace px_data_rreg_internal {

// The coefficient vectors of all records of the subject in hand.
void get_dvec2_rreg() {
  // Slots of dd2 follow kkst2: the fixed effects come first, then ksfit slots for each random
  // effect. With nfxx = 2 and orders of fit 3 and 2, the random effects start after slots 2 and 5,
  // so they fill slots 3 to 5 and 6 to 7.
  const DatavecsBlock& d = datavecs;
  // Slots of skipped effects and of records beyond nobs must read as zero, because the flags
  // further down are taken from the whole table.
  pxempc.dd2.fill(0.0);
  for (std::int32_t m = 1; m <= d.nobs; ++m) {
    const std::int32_t q = d.ynq(m);
    for (std::int32_t e = 1; e <= numbers.nfxx(q); ++e) pxempc.dd2(e, m) = 1.0;
    for (std::int32_t i = 1; i <= numbers.nrand(q); ++i) {
      if (base::same_text(model.covrand(i, q), "PEQ")) continue;
      const std::int32_t j = model.nranno(i, q);
      if (j == 0) continue;
      const std::int32_t s = model.kkmeta(j);
      // The record's level of the control variable picks the row of phi(s); column t of that row
      // is the t-th basis function.
      const std::int32_t v = d.imeta(model.irmeta(s, q), m);
      for (std::int32_t t = 1; t <= model.ksfit(j, q); ++t)
        pxempc.dd2(pxempc.kkst2(i, q) + t, m) = phimat.phi(s)(v, t);
    }
  }
  // dpositions2 gives the three tables the same shape, so one running index over their flat
  // storage meets the same slot in each.
  const std::int64_t n = pxempc.dd2.size();
  const double* v = pxempc.dd2.data();
  bool* nz = pxempc.lldd2.data();
  bool* one = pxempc.l1dd2.data();
  for (std::int64_t i = 0; i < n; ++i) {
    nz[i] = v[i] != 0.0;
    one[i] = v[i] == 1.0;
  }
}

// The residual-weighted design row of record iobs.
// The pattern pass links every record of the subject with every other,
// with unit weights and magnitudes, so that the positions it places do not
// depend on the residual covariances of the moment.
void get_row2_rreg(std::int32_t iobs, base::Vec<double>& row, base::Vec<bool>& lrow, bool pattern) {
  const DatavecsBlock& d = datavecs;
  const std::int32_t lim1 = numbers.lim1;
  // Position 0 is the observation side, 1..lim1 are the covariables and lim1 + l is the subject's
  // l-th equation. With lim1 = 3 and nr = 4 the row runs from 0 to 7.
  const std::int64_t top = std::int64_t{lim1} + d.nr;
  double* r = row.ptr(0);
  std::fill(r, r + top + 1, 0.0);
  for (std::int32_t j = 1; j <= d.nobs; ++j) {
    if (!pattern && !ddvecs.llzig(j, iobs)) continue;
    const double e = pattern ? 1.0 : ddvecs.zig(j, iobs);
    // Magnitudes keep terms of opposite sign from cancelling in the pattern pass: coefficients 0.5
    // and -0.5 on one equation give 1.0 there instead of 0, so the position is still placed.
    const auto term = [pattern](double x) { return pattern ? std::abs(x) : x; };
    const std::int32_t c = j;  // each record keeps its own code column
    const std::int32_t q = d.ynq(j);
    r[0] += pattern ? 0.0 : e * d.yvec(j);
    for (std::int32_t k = 1; k <= numbers.nfr(q); ++k) r[d.icov(k, c)] += e * term(d.xcov(k, c));
    for (std::int32_t k = 1; k <= numbers.nfxx(q); ++k) {
      const std::int32_t l = d.ieqnr(k, c);
      if (l > 0) r[lim1 + l] += e * term(pxempc.dd2(k, j));
    }
    for (std::int32_t k = 1; k <= numbers.nrand(q); ++k) {
      const std::int32_t re = model.nranno(k, q);
      if (re == 0) continue;
      for (std::int32_t m = pxempc.kkst2(k, q) + 1; m <= pxempc.kkst2(k, q) + model.ksfit(re, q); ++m) {
        // A zero basis value is passed over before its equation is looked at; only a non-zero
        // coefficient must have one.
        if (!pxempc.lldd2(m, j)) continue;
        const std::int32_t l = d.ieqnr(m, c);
        if (l <= 0)
          throw ProgrammedStop("full-model data pass: a random-regression coefficient of subject " +
                               std::to_string(d.isub) + " has no equation");
        r[lim1 + l] += e * term(pxempc.dd2(m, j));
      }
    }
  }
  bool* f = lrow.ptr(0);
  for (std::int64_t k = 0; k <= top; ++k) f[k] = !(r[k] == 0.0);
}

}  // namespace px_data_rreg_internal

// Each subject is loaded, its coefficient vectors are built, its block is summed record by record
// in sparse.qhq, and qhq2lnk moves the block into the matrix or the pattern. The block and the
// recoded data must be set up beforehand, as px_mmm_data does.
void px_data_rreg(bool add, bool lookup) {
  using namespace px_data_rreg_internal;
  const bool pattern = !add;
  ResidualvarsBlock& rv = residualvars;
  if (!rv.eevec.allocated()) {
    const std::int64_t nq = numbers.nq, steps = std::max(model.rr_resteps, 0), p = std::max(estimates.nrparm, 0);
    try {
      // A symmetric matrix of order nq has nq(nq+1)/2 distinct elements, 6 for three traits, and
      // each step takes one column of them.
      rv.eevec.assign(nq * (nq + 1) / 2, steps, 0.0);
      if (!rv.detres.allocated()) rv.detres.assign(1, 1, 0.0);
      rv.qqemat.allocate({1, 1, 1, 1}, {nq, nq, p, steps});
      if (!rv.varvecres.allocated()) rv.varvecres.assign(1, p, 0.0);
    } catch (const std::exception&) {
      throw ProgrammedStop("all eevec: not enough memory for the residual covariances of the steps");
    }
  }
  if (!rv.detres.allocated()) rv.detres.assign(1, 1, 0.0);
  rv.detres.fill(0.0);
  px_rinverse();
  datavecs.ynq.fill(1);
  // The destructor clears the flag even when a stop thrown inside the loop leaves the function.
  struct Scale2 {
    Scale2() { weightedanal.scale2 = true; }
    ~Scale2() { weightedanal.scale2 = false; }
  } scale2;
  const std::int32_t lim1 = numbers.lim1;
  for (std::int32_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 55, 55);
    // The pattern rows use unit weights, so the subject's residual inverse is needed for values
    // only.
    if (!pattern) {
      std::int32_t status = 0;
      get_rinv_rreg(s, 0, 0, true, 0, status);
    }
    get_dvec2_rreg();
    if (options.weighted && !pattern) scale_obs(0);
    const std::int32_t nr = datavecs.nr;
    if (nr > sparse.qhq.ubound(2))
      throw ProgrammedStop("full-model data pass: subject " + std::to_string(s) + " has " + std::to_string(nr) +
                           " equations, more than the " + std::to_string(sparse.qhq.ubound(2)) + " of its block");
    const std::int64_t top = std::int64_t{lim1} + nr;
    for (std::int32_t m = 1; m <= nr; ++m) std::fill(sparse.qhq.ptr(0, m), sparse.qhq.ptr(0, m) + top + 1, 0.0);
    for (std::int32_t i = 1; i <= datavecs.nobs; ++i) {
      const std::int32_t q = datavecs.ynq(i);
      get_row2_rreg(i, sparse.row, sparse.lrow, pattern);
      const double* row = sparse.row.ptr(0);
      const bool* lrow = sparse.lrow.ptr(0);
      for (std::int32_t k = 1; k <= pxempc.neff2(q); ++k) {
        // Fixed-effect slots hold 1.0 and need no flag test; a random slot with a zero basis value
        // would add nothing.
        if (k > numbers.nfxx(q) && !pxempc.lldd2(k, i)) continue;
        const std::int32_t c = datavecs.ieqnr(k, i);
        if (c <= 0) continue;
        const double x = pattern ? std::abs(pxempc.dd2(k, i)) : pxempc.dd2(k, i);
        double* col = sparse.qhq.ptr(0, c);
        // Column c gains the record's coefficient times its weighted row, so after all records it
        // holds one column of the subject's coefficient block, with the right-hand side in
        // position 0.
        for (std::int64_t p = 0; p <= top; ++p)
          if (lrow[p]) col[p] += x == 1.0 ? row[p] : x * row[p];
      }
    }
    full_pass_dropped += qhq2lnk(add, lookup);
  }
}

}  // namespace tarsil
