// The permanent environmental effect of repeated records carried with the
// residuals (covariance option PEQ). It has no equations: the residual
// covariance matrix of a subject's records is R = Z S Z' + E (S the
// covariance matrix of the effect between traits, Z the records' traits,
// E the temporary part), and the effect of the subject is predicted from
// the residuals of the equations, e* = y - W b (all other effects taken
// out), as
//   p = S Z' R^-1 e*,
// with prediction error variances S - S Z' P Z S, P = R^-1 - R^-1 W C^-1
// W' R^-1 the subject's block (C the coefficient matrix). The residual of
// a record is then e* - Z p, its fitted value W b + Z p.
#pragma once

#include <cstdint>

#include "base/array.h"
#include "equations/assembly/buildmmm.h"

namespace tarsil {

namespace peq {

// The PEQ effect is fitted and is random effect irand.
bool is_peq(std::int32_t irand);

// The prediction p (1..numbers.nq) of the subject held in datavecs and
// ddvecs, after get_dvec_muv, get_rinv_muv, scale_obs (in a weighted
// analysis, its roots in roots) and calc_residuals: datavecs.yvec holds e*,
// ddvecs.zig R^-1 (only its diagonal where the combination's matrix is
// diagonal); 0 for a trait without repeated records.
void subject_prediction(const ResidualWeightRoots& roots, base::Vec<double>& p);

// The level of the PEQ effect of the subject held in datavecs (0 when its
// records carry none).
std::int32_t subject_level();

// The predictions of every level of the PEQ effect, sol(trait, level), and
// with pev also their prediction error variances, from one pass over the
// recoded data at the solutions in solutions.solsave (0, with variance 0,
// for a trait without repeated records, whose permanent part the residual
// carries). The prediction error
// variances need the inverse of the coefficient matrix in the store
// (inverse_held). Stops when a level of the effect stands in the records
// of two subjects, or a subject's records carry two levels: the effect is
// the subject's.
void peq_predictions(bool with_pev, base::Mat<double>& sol, base::Mat<double>& pev);

}  // namespace peq

}  // namespace tarsil
