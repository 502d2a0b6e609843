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
#include <utility>
#include <vector>

#include "base/array.h"

namespace tarsil {

// One spline set in the factor form: its set, its random effect, the
// number of its coefficients and of its occurrences (the rows of its
// matrix), the projection N N' and the covariance structure K of the
// coefficients' range parts (the pseudo-inverse of the penalty P), column
// major.
struct SplineFactorSet {
  std::int32_t set = 0, irand = 0, ncoef = 0, occurrences = 0;
  std::vector<double> null_projection, structure;
};

struct SplineFactorRows {
  std::vector<SplineFactorSet> sets;
  // Per place of a covariable's equation in the record row (its number
  // less mmequations.cv_minus, 1..lim1): 0, or its set's index in sets
  // + 1, and its occurrence and coefficient.
  std::vector<std::int32_t> place, occurrence, coefficient;
  // Set once the solutions the result files take hold the coefficients b
  // (spline_coefficients_from_factor_form): the records' covariables then
  // fit them by their own values.
  bool coefficients_taken = false;
  bool active() const { return !sets.empty(); }
  // Whether the solutions of the equations are theta, fitted by the
  // design of the factor form.
  bool solutions_in_form() const { return active() && !coefficients_taken; }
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

// The fitted value of record i's covariables (datavecs, the current
// subject) from the solutions s (indexed by the equations' numbers after
// ordering): x'b of each spline set's coefficients b of the record's
// occurrence, from theta as above, and the other covariables' values times
// their solutions.
double covariables_fit_in_factor_form(std::int32_t i, const base::Vec<double>& s);

// Record i's covariables' design in the factor form: each spline set's
// basis values x of the record's occurrence e split into N N' x on the
// equations of (e, a) and T(e, m) (x - N N' x)(a) on those of (m, a) for
// every column m, the other covariables' values on their own equations; as
// (equation q - cv_minus, value), each equation once, the values exactly
// those of the equations' rows.
void covariables_design_in_factor_form(std::int32_t i, std::vector<std::pair<std::int32_t, double>>& out);

// The derivative of record i's covariables' design with respect to the
// factor T of the matrix of spline effect irand, dT(e, m) = dt(e, m): the
// part of the record's basis values in the range of the penalty, times
// dt(e, m) for its occurrence e, on the equations of (m, a) for every
// column m; as (equation q - cv_minus, value), each equation once (none
// where the record has no values of that set).
void spline_design_derivative(std::int32_t i, std::int32_t irand,
                              const std::function<double(std::int32_t, std::int32_t)>& dt,
                              std::vector<std::pair<std::int32_t, double>>& out);

// The coefficients b of the spline sets from the solutions theta of the
// equations in the factor form, in place in sol (indexed by the equations'
// numbers after ordering), and with pev their prediction error variances
// (the diagonal of J C^-1 J', J the map of theta to b) from the elements of
// the inverse that element(i, j, x) gives (false: not held, where the
// variances are set to 0, no standard error). For the result files:
// coefficients_taken is set.
void spline_coefficients_from_factor_form(base::Vec<double>& sol, base::Vec<double>* pev,
                                          const std::function<bool(std::int32_t, std::int32_t, double&)>& element);

}  // namespace tarsil
