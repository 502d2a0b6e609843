// The exact term between log L of the records as the user gave them and log
// L of the records in standard units.
//
// Dividing the records of trait t by its unit s_t takes log|V| down by
// 2 n_t ln s_t (n_t its records). An equation whose solution in the user's
// terms is u times that in standard units (units/data_scale.h: s_t for a
// level of a fixed effect or an overall mean of trait t, s_t / c^p for the
// coefficient of power p of a covariable of unit c, a row's unit for a level
// treated as fixed) takes log|C| up by 2 ln u, and log|G| takes as much back
// for each variance of a random effect that enters it; y'Py stays as it is.
// So log L of the user's records is that of the standard ones plus
//   - sum_t n_t ln s_t + sum over the equations left in the factor of ln u
//   - sum over the variances in log|G| of the ln u of their rows.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsil {

// What the term takes of the analysis: a count of numbers that share one
// unit.
struct UnitCount {
  double unit = 1.0;
  double count = 0.0;
};

struct LoglUnits {
  // The records of each trait, with the trait's unit.
  std::vector<UnitCount> records;
  // The equations left in the factor whose unit does not cancel against
  // log|G|: those of the fixed part, the levels treated as fixed; a
  // penalised spline, whose coefficients are equations of a covariable,
  // takes off (a negative count) the variances that enter log|G|.
  std::vector<UnitCount> equations;
};

// The term: log L of the records as given less log L of the standard ones.
double logl_units_term(const LoglUnits& units);

}  // namespace tarsil
