// The coefficients of penalised splines in the factor form. The equations
// of a spline's coefficients are those of its covariable, one block of the
// coefficients per occurrence (trait) of the set. In the form the block of
// occurrence m holds theta_m: its part in the null space of the penalty P
// (fitted as fixed for each trait) stays the trait's own, and its part in
// the range of P is the column m of the factor's coordinates, so that a
// record of trait t takes the coefficients
//   b_t = N N' theta_t + sum_m T(t, m) R R' theta_m
// (N N' the projection onto the null space, R R' = I - N N', T the factor
// of the spline's matrix), and the structure block is P (x) I. A column of
// T at zero then leaves its range part with its penalty only: exactly 0 in
// the solutions, with no pivot of the matrix's inverse in the equations.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/array.h"

namespace tarsil {

// One spline set in the factor form: its set, its random effect, the
// number of its coefficients and of its occurrences (the rows of its
// matrix), the projection N N' (column major).
struct SplineFactorSet {
  std::int32_t set = 0, irand = 0, ncoef = 0, occurrences = 0;
  std::vector<double> null_projection;
};

struct SplineFactorRows {
  std::vector<SplineFactorSet> sets;
  // Per place of a covariable's equation in the record row (its number
  // less mmequations.cv_minus, 1..lim1): 0, or its set's index in sets
  // + 1, and its occurrence and coefficient.
  std::vector<std::int32_t> place, occurrence, coefficient;
  bool active() const { return !sets.empty(); }
};

// The sets of the equations now being built (empty outside the factor
// form): set before the data pass, read by the record rows.
inline SplineFactorRows spline_factor_rows;

// Sets spline_factor_rows for the equations about to be built: the spline
// sets in the factor form, none elsewhere.
void prepare_spline_factor_rows();

// The equation (its number before ordering) of coefficient a of
// occurrence m of spline set s.
std::int32_t spline_coefficient_equation(std::int32_t s, std::int32_t m, std::int32_t a);

// The coefficients b of the spline sets from the solutions theta of the
// equations in the factor form, in place in sol (indexed by the equations'
// numbers after ordering), and with pev their prediction error variances
// (the diagonal of J C^-1 J', J the map of theta to b) from the elements of
// the inverse that element(i, j, x) gives (false: not held, where the
// variances are set to 0, no standard error).
void spline_coefficients_from_factor_form(base::Vec<double>& sol, base::Vec<double>* pev,
                                          const std::function<bool(std::int32_t, std::int32_t, double&)>& element);

}  // namespace tarsil
