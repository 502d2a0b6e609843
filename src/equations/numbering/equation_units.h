// The unit of each equation of the mixed-model equations
// (units/data_scale.h), from the layout of the equation numbering: the
// equations are built in standard units, and what shows them in the user's
// terms takes them back. With s_i the unit of equation i, a solution in the
// user's terms is b_i s_i, a coefficient C(i, j) is C(i, j) / (s_i s_j), an
// element of its inverse C^ij s_i s_j and a right-hand side r_i / s_i; an
// equation of the fixed part of unit s_i moves log L of the records as
// given by ln s_i (units/logl_term.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tarsil {

// The equations of the fixed part, run by run of one unit: visit(first,
// count, unit) for the equations first + 1 .. first + count (numbers before
// ordering). The coefficients of each covariable (each power of the
// deviation from the mean its own unit: that of its trait over the
// covariable's to the power, coefficient_unit, in each level of a nested
// one; the equation of an orthogonal polynomial of the powers, which maps
// onto them by a triangular matrix, that unit times the coefficient of its
// highest power, equations/recoding/power_basis.h), the levels of each
// fixed effect and the overall means (the unit of their trait).
void fixed_part_units(const std::function<void(std::int64_t first, std::int64_t count, double unit)>& visit);

// The unit of every equation by its number before ordering (1 ..
// mmequations.neqns; entry 0 unused): those of the fixed part above; that
// of its row in the effect's covariance matrix for a random coefficient
// (row_unit; both effects of a factor-analytic pair of --sweet); 1 for a
// principal component. Empty when every unit is 1 (units_all_one).
std::vector<double> equation_units();

// The same units by the position of each equation: position[e] (0: none)
// of equation e, 1 .. positions.
std::vector<double> units_by_position(const std::vector<double>& by_equation,
                                      const std::vector<std::int32_t>& position, std::int32_t positions);

// The unit at index k of a table of units; 1 for an empty table (every
// unit 1) or an index outside it.
inline double unit_at(const std::vector<double>& units, std::int64_t k) {
  return k >= 0 && k < static_cast<std::int64_t>(units.size()) ? units[static_cast<std::size_t>(k)] : 1.0;
}

}  // namespace tarsil
