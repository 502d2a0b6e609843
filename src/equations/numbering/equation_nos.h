// Equation numbering, the fixed-effect equations set to zero, and the
// least-squares check of the fixed effects.
//
// Layout of the mixed-model equations (before ordering): covariables first
// (SNP covariables ahead of the others), then the fixed effects trait by
// trait, then the random effects ("IDE" effects, the others, the marker
// effect last; "PEQ" effects get none), then one equation per trait with an
// overall mean. A start value is the number of equations that precede an
// effect's first: level l of fixed effect j of trait iq is equation
// mudmap.fx_start(j, iq) + l; coefficient m of level l of random effect k is
// mudmap.rn_start(k) + (l - 1) x K + m.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Numbers every equation of the mixed-model equations; sets the sizes in
// mmequations, numbers.n2fr and numbers.lim1, and the first list of
// fixed-effect equations set to zero. Stops the run when the equations
// exceed the limit.
void equation_nos();

// Number one effect each, advancing the running counter neq and writing the
// effect's report line (with options.details, or options.verbose with
// options.setup_only). The callers pass valid effect and trait numbers.
void update_fx_start(std::int32_t j, std::int32_t iq, std::int32_t& neq,
                     base::Mat<std::int32_t>& fx_start);
// (update_cv_start returns the count of the covariable's equations, which
// the caller adds to its own count of the trait's covariable equations.)
std::int32_t update_cv_start(std::int32_t j, std::int32_t iq, std::int32_t& neq,
                             base::Mat<std::int32_t>& cv_start);
void update_rn_start(std::int32_t k, std::int32_t nfit, std::int32_t& neq,
                     base::Vec<std::int32_t>& rn_start);

// Appends to list(1..count), for trait iq with nfix fixed effects, the
// equation of the first level of each fixed effect that needs one (all of
// them with an overall mean, all but the first without), then the levels
// the ZER block names for the trait. Capacity: mmequations.mmfix.
void zero_out_fix(std::int32_t nfix, std::int32_t iq, const base::Mat<std::int32_t>& fx_start,
                  base::Vec<std::int32_t>& list, std::int32_t& count);

// The order in which the fixed effects of a trait are taken (ind) and its
// inverse (jnd): the model order.
void order_fixeff(std::int32_t nfix, std::int32_t iq, std::int32_t length,
                  base::Vec<std::int32_t>& ind, base::Vec<std::int32_t>& jnd);

// Over how many levels the regression on covariable j of trait iq is
// repeated (nlev) and within which effect (ie: fixed effect ie > 0, extra
// effect -ie, 0 not nested).
void get_cvnest_lev(std::int32_t j, std::int32_t iq, std::int32_t& nlev, std::int32_t& ie);

// Least-squares pass over the fixed part of the model; sets dependent
// equations to zero.
void lsq_fixed();

}  // namespace tarsil
