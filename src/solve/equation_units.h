// The unit of each equation of the mixed-model equations
// (units/data_scale.h): the equations are built in standard units,
// and a file that shows them gives them in the units of the traits. With
// s_i the unit of equation i, a coefficient C(i, j) in the traits' units is
// C(i, j) / (s_i s_j), an element of its inverse C^ij s_i s_j, a right-hand
// side r_i / s_i and a solution b_i s_i.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsil {

// The unit of every equation by its number before ordering (1 ..
// mmequations.neqns; entry 0 unused): that of the trait of a covariable,
// a level of a fixed effect or an overall mean; that of the trait of its
// row in the effect's covariance matrix for a random coefficient (both
// effects of a factor-analytic pair of --sweet); 1 for a principal
// component. Empty when every trait has the unit 1.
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
