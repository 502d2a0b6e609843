// The unit of each equation, from the layout of the equation numbering.
#include "equations/numbering/equation_units.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/text.h"
#include "equations/assembly/spline_structure.h"
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/power_basis.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "units/covariable_units.h"
#include "units/data_scale.h"

namespace tarsil {

void fixed_part_units(const std::function<void(std::int64_t first, std::int64_t count, double unit)>& visit) {
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) {
    const double u = trait_unit(iq);
    for (std::int32_t j = 1; j <= numbers.ncov(iq); ++j) {
      if (mudmap.cv_start(j, iq) < 0) continue;
      std::int32_t nlev = 1, ie = 0;
      get_cvnest_lev(j, iq, nlev, ie);
      const std::int32_t p0 = model.nreg0(j, iq), p1 = model.nreg(j, iq);
      if (covariable_unit(j, iq) == 1.0 && !within_levels(j, iq) && power_basis_of(j, iq) == nullptr &&
          !base::same_text(mudmap.cv_type(j, iq), "USR")) {
        visit(mudmap.cv_start(j, iq), std::int64_t{p1 - p0 + 1} * nlev, u);
        continue;
      }
      // Level by level of the nesting effect, the coefficients in the order
      // of their powers; an orthogonal polynomial of the powers takes the
      // coefficient of its highest power too.
      for (std::int32_t l = 1; l <= nlev; ++l)
        for (std::int32_t p = p0; p <= p1; ++p)
          visit(mudmap.cv_start(j, iq) + std::int64_t{l - 1} * (p1 - p0 + 1) + (p - p0), 1,
                coefficient_unit_in_level(j, iq, p, l) * std::abs(basis_lead(j, iq, p)));
    }
    const std::int32_t jq = options.equal_model ? 1 : iq;
    for (std::int32_t j = 1; j <= numbers.nfix(jq); ++j) visit(mudmap.fx_start(j, iq), levels.fx_nlev(j, iq), u);
    if (mmequations.neq_mean.allocated() && mmequations.neq_mean(iq) > 0) visit(mmequations.neq_mean(iq) - 1, 1, u);
  }
}

std::vector<double> equation_units() {
  if (units_all_one()) return {};
  const std::int32_t neq = std::max(mmequations.neqns, 0);
  std::vector<double> unit(static_cast<std::size_t>(neq) + 1, 1.0);
  // Equations first + 1 .. first + count, of unit u.
  auto put = [&](std::int64_t first, std::int64_t count, double u) {
    for (std::int64_t e = std::max<std::int64_t>(first + 1, 1); e <= std::min<std::int64_t>(first + count, neq); ++e)
      unit[static_cast<std::size_t>(e)] = u;
  };
  fixed_part_units(put);
  // A random coefficient: the unit of its row of the effect's matrix; a
  // principal component has none.
  auto row = [&](std::int32_t k, std::int32_t m) { return options.principal ? 1.0 : row_unit(k, m); };
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (base::same_text(model.kovrnd(k), "PEQ") || is_spline_effect(k)) continue;
    const std::int32_t nlev = levels.rn_nlev(k, 1);
    if (options.sweetfa && k <= 2 * numbers.isweet) {
      // A pair shares the levels of its first effect: per level the rows
      // of the first effect, then those of the second.
      if (k % 2 == 0) continue;
      const std::int32_t k1 = model.krfit(k), k2 = model.krfit(k + 1), nb = k1 + k2;
      for (std::int32_t l = 1; l <= nlev; ++l)
        for (std::int32_t m = 1; m <= nb; ++m)
          put(mudmap.rn_start(k) + std::int64_t{l - 1} * nb + m - 1, 1, m <= k1 ? row(k, m) : row(k + 1, m - k1));
      continue;
    }
    const std::int32_t nb = model.krfit(k);
    for (std::int32_t l = 1; l <= nlev; ++l)
      for (std::int32_t m = 1; m <= nb; ++m) put(mudmap.rn_start(k) + std::int64_t{l - 1} * nb + m - 1, 1, row(k, m));
  }
  return unit;
}

std::vector<double> units_by_position(const std::vector<double>& by_equation,
                                      const std::vector<std::int32_t>& position, std::int32_t positions) {
  if (by_equation.empty()) return {};
  std::vector<double> unit(static_cast<std::size_t>(std::max(positions, 0)) + 1, 1.0);
  for (std::size_t e = 1; e < by_equation.size() && e < position.size(); ++e) {
    const std::int32_t p = position[e];
    if (p >= 1 && p <= positions) unit[static_cast<std::size_t>(p)] = by_equation[e];
  }
  return unit;
}

}  // namespace tarsil
