// The coefficient vectors of a subject's records: the patterns per trait
// combination (built once per build of the equations and copied per
// subject), the genetic-group slots of the subject, and the vectors built
// from the records' traits when the residual matrix is held fixed at the
// identity (one combination for all subjects).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "equations/assembly/buildmmm.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/residualvars.h"

namespace tarsil {

namespace dvecs {

bool is_peq(std::int32_t r, std::int32_t t) { return base::same_text(model.covrand(r, t), "PEQ"); }

// The residual covariance matrix is held fixed, as a whole, at the identity.
bool residual_fixed_identity() {
  const auto& fr = fixparameters.fixedrand;
  const auto& fi = fixparameters.fix_ivarno;
  return fr.allocated() && fr(0) && fi.allocated() && fi(0, 0) < 0 && model.identity.allocated() &&
         model.identity(0);
}

// The joint matrix of the second effect of a pair must join two effects;
// otherwise the model is not one this build handles.
std::int32_t joint_matrix(std::int32_t r, std::int32_t t) {
  const std::int32_t e = model.nranno2(r, t);
  if (e < 1 || !model.ksigam.allocated() || e > model.ksigam.ubound() || model.ksigam(e) == 0) stoptarsil();
  return e;
}

// Columns 1..nobs of the subject's coefficient arrays: rows from first on
// reset (-99, unflagged).
void reset_rows(std::int32_t first, std::int32_t nobs) {
  DdvecsBlock& dv = ddvecs;
  const std::int64_t rows = dv.dd.rows();
  for (std::int32_t i = 1; i <= nobs; ++i) {
    if (first > rows) break;
    std::fill(dv.dd.ptr(first, i), dv.dd.ptr(1, i) + rows, -99.0);
    std::fill(dv.lldd.ptr(first, i), dv.lldd.ptr(1, i) + rows, false);
    std::fill(dv.l1dd.ptr(first, i), dv.l1dd.ptr(1, i) + rows, false);
  }
}

}  // namespace dvecs

void dvec_combs_muv(bool principal) {
  DdvecsBlock& dv = ddvecs;
  const std::int32_t meff = std::max(numbers.meff, 0);
  const std::int32_t mobs = std::max(numbers.mobs, 0);
  const std::int32_t ncombi = std::max(combinations.ncombi, 0);
  if (!dv.dd_all.allocated() || dv.dd_all.extent(1) != meff || dv.dd_all.extent(2) != mobs ||
      dv.dd_all.extent(3) != ncombi) {
    try {
      dv.dd_all.deallocate();
      dv.lldd_all.deallocate();
      dv.l1dd_all.deallocate();
      dv.dd_all.allocate(meff, mobs, ncombi);
      dv.lldd_all.allocate(meff, mobs, ncombi);
      dv.l1dd_all.allocate(meff, mobs, ncombi);
    } catch (const ProgrammedStop&) {
      throw ProgrammedStop("alloc dd_all: no room for the coefficient patterns of " + std::to_string(ncombi) +
                           " trait combinations");
    }
  }
  dv.dd_all.fill(0.0);
  if (meff > 0 && mobs > 0 && ncombi > 0) dv.lldd_all.fill(false);
  // A reduced-rank effect's coefficients are the loadings of its factor:
  // every trait's loading on every component is marked present, also while
  // it is 0 (a loading at 0 in the start, or above the diagonal of the
  // factor in its present pivot order, which a new factor of the matrices
  // may change), so that the pattern of the equations built from these
  // marks holds every element the loadings can fill and the derivative
  // with respect to a loading at 0 has its place. A loading at 0 is
  // assembled as an explicit 0.
  for (std::int32_t c = 1; c <= ncombi; ++c) {
    std::int32_t m = 0;
    for (std::int32_t t = 1; t <= numbers.nq; ++t) {
      for (std::int32_t rep = 1; rep <= combinations.nqcombi(t, c); ++rep) {
        ++m;
        for (std::int32_t p = 1; p <= numbers.nfxx(t); ++p) dv.dd_all(p, m, c) = 1.0;
        for (std::int32_t r = 1; r <= numbers.nrand(t); ++r) {
          if (dvecs::is_peq(r, t) || base::same_text(model.random(r, t), geneticgroups.rr_ggroups)) continue;
          const std::int32_t k0 = dv.kkst(r, t);
          if (!principal) {
            dv.dd_all(k0 + 1, m, c) = 1.0;
            continue;
          }
          std::int32_t e = model.nranno(r, t);
          std::int32_t i = model.iqrun(t, r);
          if (e < 1) {
            e = dvecs::joint_matrix(r, t);
            i += model.add_sigam(r, t);
          }
          for (std::int32_t k = 1; k <= model.krfit(e); ++k) {
            dv.dd_all(k0 + k, m, c) = randomvars.sigs(i, k, e);
            dv.lldd_all(k0 + k, m, c) = true;
          }
        }
      }
    }
  }
  const double* d = dv.dd_all.allocated() && meff * mobs * ncombi > 0 ? dv.dd_all.col(1, 1) : nullptr;
  const std::int64_t n = std::int64_t{meff} * mobs * ncombi;
  if (n > 0) {
    bool* nz = dv.lldd_all.col(1, 1);
    bool* one = dv.l1dd_all.col(1, 1);
    for (std::int64_t k = 0; k < n; ++k) {
      nz[k] = nz[k] || !(d[k] == 0.0);
      one[k] = d[k] == 1.0;
    }
  }
  if (options.carry_tvar && residualvars.detres.allocated()) residualvars.detres.fill(0.0);
}

namespace {

// Levels treated as fixed on the traits' scale (randasfix.traits_scale):
// the slots of the groups' equations in each record of their effect take
// the groups' proportions of the record's level, and a record on a level
// treated as fixed takes nothing through the factor (its effect is the
// group's own, 1 in its slot). The derivatives by the factor's elements
// leave the groups' slots at 0.
void traits_scale_group_slots(std::int32_t kpar) {
  if (randasfix.traits_scale.empty()) return;
  DdvecsBlock& dv = ddvecs;
  const DatavecsBlock& d = datavecs;
  for (std::int32_t i = 1; i <= d.nobs; ++i) {
    const std::int32_t iq = d.ynq(i);
    for (std::int32_t r = 1; r <= numbers.nrand(iq); ++r) {
      // (The second effect of a joint pair: the pair's groups, at its own
      // level, the dam's.)
      std::int32_t e = model.nranno(r, iq);
      if (e == 0 && options.sigam && model.mark_sigam(r, iq) == 2) e = model.nranno2(r, iq);
      const std::int32_t ng = traits_scale_groups(e);
      if (ng < 1) continue;
      const std::int32_t l = d.iraand(r, i);
      if (l < 1) continue;
      const TraitsScaleShares& rf = traits_scale_shares(e);
      const std::int32_t k0 = dv.kkst(r, iq), kk = model.krfit(e);
      if (rf.group_of_level(l) > 0)
        for (std::int32_t m = 1; m <= kk; ++m) {
          dv.dd(k0 + m, i) = 0.0;
          dv.lldd(k0 + m, i) = false;
          dv.l1dd(k0 + m, i) = false;
          if (kpar > 0) dv.d1vec(k0 + m, i) = 0.0;
        }
      for (std::int32_t g = 1; g <= ng; ++g) {
        const std::int32_t k = k0 + kk + g;
        dv.dd(k, i) = 0.0;
        dv.lldd(k, i) = false;
        dv.l1dd(k, i) = false;
        if (kpar > 0) dv.d1vec(k, i) = 0.0;
      }
      for (base::index_t s = rf.share_start(l); s < rf.share_start(l + 1); ++s) {
        const double x = rf.share_value(s);
        const std::int32_t k = k0 + kk + rf.share_group(s);
        dv.dd(k, i) = x;
        dv.lldd(k, i) = true;
        dv.l1dd(k, i) = x == 1.0;
      }
    }
  }
}

}  // namespace

void get_dvec_muv(std::int32_t kpar, std::int32_t jcomb) {
  DdvecsBlock& dv = ddvecs;
  DatavecsBlock& d = datavecs;
  const std::int32_t nobs = d.nobs;
  const std::int32_t meff = numbers.meff;
  dvecs::reset_rows(meff + 1, nobs);
  if (dvecs::residual_fixed_identity()) {
    setup_dvec(kpar);
  } else {
    for (std::int32_t i = 1; i <= nobs; ++i) {
      if (meff < 1) break;
      std::copy_n(dv.dd_all.col(i, jcomb), meff, dv.dd.ptr(1, i));
      std::copy_n(dv.lldd_all.col(i, jcomb), meff, dv.lldd.ptr(1, i));
      std::copy_n(dv.l1dd_all.col(i, jcomb), meff, dv.l1dd.ptr(1, i));
      if (kpar > 0) std::copy_n(dv.d1_all.col(i, jcomb), meff, dv.d1vec.ptr(1, i));
    }
  }
  traits_scale_group_slots(kpar);
  if (!geneticgroups.gengroups) return;
  const std::int32_t r = geneticgroups.krndggrp;
  // The derivatives by the parameters of other matrices leave the groups'
  // coefficients as they are (their derivative rows are 0); in the factor
  // form those by the elements of the groups' own factor T are the
  // proportions times dT (randomvars.td0), in the equations of the
  // inverses they are not formed.
  const bool own = kpar > 0 && (!estimates.iparnos.allocated() || kpar > estimates.iparnos.ubound(2) ||
                                estimates.iparnos(1, kpar) == r);
  if (own && !options.principal)
    throw ProgrammedStop("no 1st dev for gen groups: derivatives of the genetic-group coefficients are not provided");
  std::int32_t i = 0;
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) {
    for (std::int32_t rep = 1; rep <= combinations.nqcombi(iq, jcomb); ++rep) {
      ++i;
      const std::int32_t jr = model.kranno(r, iq);
      if (jr <= 0) continue;
      const std::int32_t k0 = dv.kkst(numbers.nrand(iq) + 1, iq);
      if (options.principal) {
        const std::int32_t q = model.iqrun(iq, jr);
        std::int32_t k = k0;
        for (std::int32_t j = 1; j <= d.ngg1; ++j)
          for (std::int32_t m = 1; m <= model.krfit(r); ++m) {
            ++k;
            dv.lldd(k, i) = true;
            dv.dd(k, i) = d.genprops(j) * randomvars.sigs(q, m, r);
            if (kpar > 0) dv.d1vec(k, i) = own ? d.genprops(j) * randomvars.td0(q, m, kpar) : 0.0;
          }
      } else {
        for (std::int32_t j = 1; j <= d.ngg1; ++j) {
          const std::int32_t k = k0 + j;
          dv.dd(k, i) = d.genprops(j);
          dv.lldd(k, i) = true;
          dv.l1dd(k, i) = d.genprops(j) == 1.0;
        }
      }
    }
  }
  d.ngg2 = options.principal ? model.krfit(r) * d.ngg1 : d.ngg1;
}

void setup_dvec(std::int32_t kpar) {
  DdvecsBlock& dv = ddvecs;
  const DatavecsBlock& d = datavecs;
  const std::int32_t nobs = d.nobs;
  const std::int64_t rows = dv.dd.rows();
  for (std::int32_t i = 1; i <= nobs; ++i) std::fill(dv.dd.ptr(1, i), dv.dd.ptr(1, i) + rows, 0.0);
  for (std::int32_t i = 1; i <= nobs; ++i) std::fill(dv.lldd.ptr(1, i), dv.lldd.ptr(1, i) + rows, false);
  for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
    const std::int32_t iq = d.ynq(iobs);
    for (std::int32_t p = 1; p <= numbers.nfxx(iq); ++p) dv.dd(p, iobs) = 1.0;
    for (std::int32_t irand = 1; irand <= numbers.nrand(iq); ++irand) {
      if (dvecs::is_peq(irand, iq)) continue;
      const std::int32_t k0 = dv.kkst(irand, iq);
      if (!options.principal) {
        dv.dd(k0 + 1, iobs) = 1.0;
        continue;
      }
      std::int32_t jrand = model.nranno(irand, iq);
      std::int32_t k = model.iqrun(iq, irand);
      if (jrand < 1) {
        if (!options.sigam) stoptarsil();
        jrand = model.nranno2(irand, iq);
        k += model.add_sigam(irand, iq);
      }
      // Every loading present, also at 0 (as in the patterns of the
      // combinations).
      for (std::int32_t jq = 1; jq <= model.krfit(jrand); ++jq) {
        dv.dd(k0 + jq, iobs) = randomvars.sigs(k, jq, jrand);
        dv.lldd(k0 + jq, iobs) = true;
      }
    }
  }
  for (std::int32_t i = 1; i <= nobs; ++i)
    for (std::int64_t p = 1; p <= rows; ++p) {
      const double x = dv.dd(p, i);
      dv.lldd(p, i) = dv.lldd(p, i) || !(x == 0.0);
      dv.l1dd(p, i) = x == 1.0;
    }
  if (kpar == 0) return;

  // Derivatives: the factor of the parameter's matrix differs from zero in
  // one element, 1 (or exp of the parameter for a diagonal on the log scale);
  // for one common variance (DIAG1) in every diagonal element, which all
  // hold the one parameter.
  const std::int32_t m = estimates.iparnos(1, kpar);
  const std::int32_t ipar = estimates.iparnos(2, kpar);
  const std::int32_t jpar = estimates.iparnos(3, kpar);
  const std::int32_t step = estimates.iparnos(4, kpar);
  const std::int32_t order = model.kkfit(m);
  const std::int32_t ielem = ipar;
  const std::int32_t jelem = estimates.index(order * (step - 1) + jpar, m);
  const bool logscale = estimates.logdiagonals.allocated() && m >= estimates.logdiagonals.lbound() &&
                        m <= estimates.logdiagonals.ubound() && estimates.logdiagonals(m) && ipar == jpar;
  const double hvalue = logscale ? std::exp(estimates.parvec(kpar)) : 1.0;
  const bool common = common_variance(m);
  auto hh = [&](std::int32_t row, std::int32_t col) {
    if (common) return row == col ? hvalue : 0.0;
    return (row == jelem && col == ielem) ? hvalue : 0.0;
  };
  for (std::int32_t i = 1; i <= nobs; ++i) std::fill(dv.d1vec.ptr(1, i), dv.d1vec.ptr(1, i) + rows, 0.0);
  for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
    const std::int32_t iq = d.ynq(iobs);
    for (std::int32_t irand = 1; irand <= numbers.nrand(iq); ++irand) {
      if (dvecs::is_peq(irand, iq)) continue;
      std::int32_t jrand = model.nranno(irand, iq);
      const std::int32_t k = model.iqrun(iq, irand);
      std::int32_t ii = 0;
      if (jrand == 0) {
        if (!options.sigam) stoptarsil();
        jrand = model.nranno2(irand, iq);
        ii = model.add_sigam(irand, iq);
      }
      if (jrand != m) continue;
      const std::int32_t k0 = dv.kkst(irand, iq);
      for (std::int32_t jq = 1; jq <= model.krfit(m); ++jq) dv.d1vec(k0 + jq, iobs) = hh(k + ii, jq);
    }
  }
}

}  // namespace tarsil
