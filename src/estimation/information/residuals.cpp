// Residuals of the current subject's records from the solutions.
#include "estimation/information/residuals.h"

#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "equations/assembly/spline_factor_rows.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/randasfix.h"
#include "state/socialeffects.h"
#include "state/solutions.h"

namespace tarsil {

namespace calc_residuals_internal {

// The share of design position j of record i in its fitted value f: the
// solution itself for a coefficient of 1, the coefficient times it for
// another non-zero one. A position without an equation adds nothing.
inline void add_ddxsoln(std::int32_t i, std::int32_t j, double& f) {
  const DdvecsBlock& dv = ddvecs;
  const bool one = dv.l1dd(j, i);
  if (!one && !dv.lldd(j, i)) return;
  const std::int32_t m = datavecs.ieqnr(j, i);
  if (m <= 0) return;
  const double s = solutions.solns(datavecs.jvec(m));
  f += one ? s : dv.dd(j, i) * s;
}

// Number of design positions of slot r of trait q in random-regression
// analyses (before the social-group factor); in the factor form, levels
// treated as fixed on the traits' scale add their groups' coefficients
// (traits_scale_slots).
std::int32_t rr_slot_count(std::int32_t r, std::int32_t q) {
  const std::int32_t k = model.nranno(r, q);
  if (k > 0) return options.principal ? model.krfit(k) + traits_scale_slots(k) : model.ksfit(k, q);
  // (A pair's second effect: its coefficients, or the columns of the
  // joint matrix's factor where the equations carry it by its factor, and
  // the pair's groups' slots after them.)
  if (k == 0 && options.sigam) {
    const std::int32_t pair = model.nranno2(r, q);
    return options.principal ? model.krfit(pair) + traits_scale_slots(pair) : model.kzfit(r, q);
  }
  throw ProgrammedStop("calc_residuals: random-effect slot " + std::to_string(r) + " of trait " +
                       std::to_string(q) + " holds no random effect");
}

}  // namespace calc_residuals_internal

void calc_residuals() {
  using calc_residuals_internal::add_ddxsoln;
  DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const base::Vec<double>& s = solutions.solns;
  const bool gg = geneticgroups.gengroups;
  const std::int32_t rg = geneticgroups.krndggrp;
  for (std::int32_t i = 1; i <= d.nobs; ++i) {
    const std::int32_t q = numbers.nq > 1 ? d.ynq(i) : 1;
    double f = 0.0;
    // Fixed effects.
    for (std::int32_t j = 1; j <= numbers.nfxx(q); ++j) {
      const std::int32_t p = d.ieqnr(j, i);
      if (p <= 0) continue;
      const std::int32_t e = d.jvec(p);
      if (dv.l1dd(j, i))
        f += s(e);
      else if (dv.lldd(j, i))
        f += dv.dd(j, i) * s(e);
    }
    // Random effects.
    if (options.randreg) {
      for (std::int32_t r = 1; r <= numbers.nrand(q); ++r) {
        std::int32_t m = calc_residuals_internal::rr_slot_count(r, q);
        const std::int32_t k0 = dv.kkst(r, q);
        if (socialeffects.social.allocated() && socialeffects.social(r, q)) {
          // The mates' places, then (in the factor form, beside levels
          // treated as fixed on the traits' scale) the groups' slots after
          // every place of the largest group.
          const std::int32_t e = model.nranno(r, q) > 0 ? model.nranno(r, q) : model.nranno2(r, q);
          const std::int32_t groups = options.principal && e > 0 ? traits_scale_slots(e) : 0;
          if (groups > 0) {
            m = model.krfit(e);
            const std::int32_t g0 = k0 + (socialeffects.mxmates - 1) * m;
            for (std::int32_t j = g0 + 1; j <= g0 + groups; ++j) add_ddxsoln(i, j, f);
          }
          m *= socialeffects.nmates(d.igroup(i), q) - 1;
        }
        for (std::int32_t j = k0 + 1; j <= k0 + m; ++j) add_ddxsoln(i, j, f);
      }
      if (gg) throw ProgrammedStop("calc res gengr: residuals of random-regression models with genetic groups");
    } else if (gg && options.principal) {
      // The random effects through the factors of their matrices: each
      // effect's columns at its positions, the groups' effect's by the
      // groups' proportions at the positions after them, group by group,
      // one per column of its factor (as the equations are laid out).
      const std::int32_t t0 = dv.kkst(numbers.nrand(q) + 1, q);
      for (std::int32_t r = 1; r <= numbers.nrand(q); ++r) {
        if (model.nranno(r, q) == rg) continue;
        const std::int32_t end = r < numbers.nrand(q) ? dv.kkst(r + 1, q) : t0;
        for (std::int32_t j = dv.kkst(r, q) + 1; j <= end; ++j) add_ddxsoln(i, j, f);
      }
      if (model.kranno(rg, q) > 0)
        for (std::int32_t k = 1; k <= d.ngg2; ++k)
          if (dv.lldd(t0 + k, i)) f += dv.dd(t0 + k, i) * s(d.jvec(d.nr + k));
    } else if (gg) {
      const std::int32_t nf = numbers.nfxx(q);
      for (std::int32_t j = nf + 1; j <= numbers.neff(q); ++j) {
        if (model.nranno(j - nf, q) != rg) {
          add_ddxsoln(i, j, f);
          continue;
        }
        // The group effect: the groups' proportions times the groups'
        // solutions for the record's trait, one block of the effect's order
        // of fit per group (as the equations are laid out).
        const std::int32_t l = model.kranno(rg, q);
        if (l <= 0) continue;
        const std::int32_t t0 = dv.kkst(numbers.nrand(q) + 1, q);
        const std::int32_t stride = model.krfit(rg);
        for (std::int32_t g = 1; g <= d.ngg1; ++g) {
          const std::int32_t p = d.nr + (g - 1) * stride + model.iqrun(q, l);
          f += dv.dd(t0 + g, i) * s(d.jvec(p));
        }
      }
    } else {
      for (std::int32_t j = numbers.nfxx(q) + 1; j <= numbers.neff(q); ++j) add_ddxsoln(i, j, f);
    }
    // Covariables (penalised splines in the factor form take their
    // coefficients from the solutions of their equations there, until the
    // result files have taken the coefficients themselves).
    if (spline_factor_rows.solutions_in_form()) {
      d.yvec(i) -= f + covariables_fit_in_factor_form(i, s);
      continue;
    }
    for (std::int32_t k = 1; k <= numbers.nfr(q); ++k) {
      const double x = d.xcov(k, i);
      if (x == 0.0) continue;
      const std::int32_t e = orders.ieqnew(d.icov(k, i));
      if (e > 0) f += x * s(e);
    }
    d.yvec(i) -= f;
  }
}

}  // namespace tarsil
