// The exact term between log L in standard units and in the user's units:
// what it takes of the equations.
#include "estimation/likelihood/units_term.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "covariances/randomcovs.h"
#include "equations/assembly/spline_structure.h"
#include "equations/numbering/equation_units.h"
#include "state/likelihoods.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/randasfix.h"
#include "units/data_scale.h"
#include "units/logl_term.h"

namespace tarsil {

namespace {

// The equations of row r of random effect k's levels treated as fixed
// that are set to zero (groups that the fixed effects absorb): they are no
// equations of the fixed part.
std::int32_t zeroed_fixed_levels(std::int32_t k, std::int32_t r) {
  if (pseudo_fixed_levels(k) < 1 || !mudmap.rn_start.allocated()) return 0;
  const std::int64_t first = mudmap.rn_start(k), order = std::max(model.krfit(k), 1);
  const std::int64_t last = first + std::int64_t{levels.rn_nlev(k, 1)} * order;
  std::int32_t n = 0;
  for (std::int32_t i = 1; i <= mmequations.nzero; ++i) {
    const std::int64_t e = mmequations.ieqzero(i);
    if (e <= first || e > last) continue;
    n += (e - first - 1) % order + 1 == r;
  }
  return n;
}

}  // namespace

void set_logl_units_term() {
  likelihoods.units_term = 0.0;
  if (units_all_one()) return;
  std::vector<bool> zeroed(static_cast<std::size_t>(mmequations.neqns) + 1, false);
  for (std::int32_t i = 1; i <= mmequations.nzero; ++i) {
    const std::int32_t e = mmequations.ieqzero(i);
    if (e >= 1 && e <= mmequations.neqns) zeroed[static_cast<std::size_t>(e)] = true;
  }
  LoglUnits units;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) units.records.push_back({trait_unit(t), static_cast<double>(means.nrec(t))});
  // The equations of the fixed part, less those set to zero.
  fixed_part_units([&](std::int64_t first, std::int64_t count, double unit) {
    std::int64_t kept = 0;
    for (std::int64_t e = first + 1; e <= first + count; ++e)
      kept += !(e < static_cast<std::int64_t>(zeroed.size()) && zeroed[static_cast<std::size_t>(e)]);
    units.equations.push_back({unit, static_cast<double>(kept)});
  });
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    // Levels treated as fixed hold equations of the fixed part, each row
    // of its unit (those of a matrix held as its factor in the design are
    // equations of its components, free of the units: log L takes
    // log|Q'Q| of the factor in the traits' units for them); the
    // coefficients of a penalised spline, equations of a covariable, are
    // random in as many variances as enter log|G|, for each trait of its
    // rows.
    // (Levels treated as fixed on the traits' scale beside the factor form
    // hold the groups' equations, of the units of the traits.)
    const std::int32_t fixed_levels =
        factor_in_design(k) && traits_scale_groups(k) < 1 ? 0 : pseudo_fixed_levels(k);
    std::vector<std::int32_t> traits;
    for (std::int32_t r = 1; r <= model.kkfit(k); ++r) {
      if (fixed_levels > 0)
        units.equations.push_back({row_unit(k, r), static_cast<double>(fixed_levels - zeroed_fixed_levels(k, r))});
      const std::int32_t t = matrix_row_trait(k, r);
      if (t >= 1 && std::find(traits.begin(), traits.end(), t) == traits.end()) traits.push_back(t);
    }
    if (is_spline_effect(k))
      for (const std::int32_t t : traits) units.equations.push_back({trait_unit(t), -static_cast<double>(logdet_levels(k))});
  }
  likelihoods.units_term = logl_units_term(units);
}

}  // namespace tarsil
