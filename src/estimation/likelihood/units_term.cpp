// The exact term between log L in standard units and in the user's units.
#include "estimation/likelihood/units_term.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "units/data_scale.h"
#include "covariances/randomcovs.h"
#include "equations/assembly/spline_structure.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"

namespace tarsil {

namespace {

// The rows of matrix k that belong to trait t.
std::int32_t rows_of_trait(std::int32_t k, std::int32_t t) {
  std::int32_t n = 0;
  for (std::int32_t r = 1; r <= model.kkfit(k); ++r) n += matrix_row_trait(k, r) == t;
  return n;
}

// The equations of the fixed part of trait t in the factor: its fixed
// effects, covariables and mean, less those set to zero (marked in
// zeroed, by equation).
std::int64_t fixed_part_equations(std::int32_t t, const std::vector<bool>& zeroed) {
  std::int64_t n = 0;
  auto count = [&](std::int64_t first, std::int64_t length) {
    for (std::int64_t e = first + 1; e <= first + length; ++e)
      n += !(e < static_cast<std::int64_t>(zeroed.size()) && zeroed[static_cast<std::size_t>(e)]);
  };
  const std::int32_t jq = options.equal_model ? 1 : t;
  for (std::int32_t j = 1; j <= numbers.nfix(jq); ++j) count(mudmap.fx_start(j, t), levels.fx_nlev(j, t));
  for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
    if (mudmap.cv_start(j, t) < 0) continue;
    std::int32_t nlev = 1;
    if (mudmap.cv_nested(j, t)) {
      const std::int32_t ie = mudmap.cv_nesteffno(j, t);
      nlev = ie > 0 ? levels.fx_nlev(ie, t) : ie < 0 ? levels.ex_nlev(-ie, t) : 1;
    }
    count(mudmap.cv_start(j, t), std::int64_t{model.nreg(j, t) - model.nreg0(j, t) + 1} * nlev);
  }
  if (mmequations.neq_mean.allocated() && mmequations.neq_mean(t) > 0) count(mmequations.neq_mean(t) - 1, 1);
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
  double term = 0.0;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    const double log_unit = std::log(trait_unit(t));
    if (log_unit == 0.0) continue;
    double r = static_cast<double>(fixed_part_equations(t, zeroed));
    for (std::int32_t k = 1; k <= numbers.krand; ++k) {
      // Levels treated as fixed hold equations of the fixed part (those of
      // a matrix held as its factor in the design are equations of its
      // components, free of the units: log L takes log|Q'Q| of the factor
      // in the traits' units for them); the coefficients of a penalised
      // spline, equations of a covariable, are random in as many variances
      // as enter log|G|.
      if (!factor_in_design(k)) r += static_cast<double>(pseudo_fixed_levels(k)) * rows_of_trait(k, t);
      if (is_spline_effect(k) && rows_of_trait(k, t) > 0) r -= logdet_levels(k);
    }
    term -= (static_cast<double>(means.nrec(t)) - r) * log_unit;
  }
  likelihoods.units_term = term;
}

}  // namespace tarsil
