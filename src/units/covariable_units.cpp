// The units of nested covariables, level by level.
#include "units/covariable_units.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/text.h"
#include "services/trzroutines.h"
#include "state/covmeans.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/usrfuncs.h"
#include "units/data_scale.h"

namespace tarsil {

// Finds the scales that bring covariable columns to order 1 and looks them up again for single
// levels, basis functions and coefficients. One pass over the counts and sums of squares of the
// levels fills covmeans.cnest_unit, and must run after cnest_nrec is set. The same test of nesting
// guards both the filling and the reading by level, so an entry is used only for a covariable that
// takes its deviations within levels. The lookups change nothing; where a store or an index does
// not apply they fall back to the covariable's overall unit or to 1.
bool within_levels(std::int32_t j, std::int32_t t) {
  if (options.snipit || !mudmap.cv_nested.allocated() || !mudmap.cv_type.allocated()) return false;
  if (j < 1 || t < 1 || j > mudmap.cv_nested.ubound(1) || t > mudmap.cv_nested.ubound(2)) return false;
  return mudmap.cv_nested(j, t) && base::same_text(mudmap.cv_type(j, t), "POL");
}

void set_nested_covariable_units(std::int32_t nlev,
                                 const std::function<double(std::int32_t, std::int32_t, std::int32_t)>& m2) {
  CovmeansBlock& m = covmeans;
  const std::int32_t nq = numbers.nq, mcov = numbers.mcov;
  m.cnest_unit.allocate(nlev, mcov, nq);
  // Filled before the early return, so that entries the loop skips, and all of them when units are
  // held at one, divide by 1.
  m.cnest_unit.fill(1.0);
  if (means.units_at_one) return;
  for (std::int32_t t = 1; t <= nq; ++t)
    for (std::int32_t j = 1; j <= numbers.ncov(t) && j <= mcov; ++j) {
      if (!within_levels(j, t)) continue;
      // The spread pooled over the levels, for the levels without one.
      double ss = 0.0, df = 0.0;
      // Counts the levels with a usable spread of their own; while it is 0, the first such level
      // sets both low and high.
      std::int32_t spread = 0;
      double low = 0.0, high = 0.0;
      for (std::int32_t l = 1; l <= nlev; ++l)
        if (const std::int32_t n = m.cnest_nrec(l, j, t); n >= 2) {
          ss += m2(l, j, t);
          df += n - 1;
        }
      // Levels with 3 and 2 values and sums of squares 8 and 1 give sqrt(9 / 3) = 1.73 here, while
      // their own units are 2 and 1; a level with a single value takes the 1.73.
      const double pooled = df > 0.0 && ss > 0.0 ? std::sqrt(ss / df) : 1.0;
      for (std::int32_t l = 1; l <= nlev; ++l) {
        const std::int32_t n = m.cnest_nrec(l, j, t);
        const double s = n >= 2 ? std::sqrt(m2(l, j, t) / (n - 1)) : 0.0;
        // A zero spread must not be stored, as the unit is a divisor.
        if (s > 0.0 && std::isfinite(s)) {
          m.cnest_unit(l, j, t) = s;
          low = spread == 0 ? s : std::min(low, s);
          high = spread == 0 ? s : std::max(high, s);
          ++spread;
        } else {
          m.cnest_unit(l, j, t) = pooled;
        }
      }
      std::ostringstream range;
      range.precision(8);
      if (spread > 0)
        range << low << " to " << high << " in " << spread << " levels";
      else
        range << "none: no level has two distinct values";
      log_note(" Unit of covariable \"" + std::string(base::trim_right(model.covar(j, t))) + "\" of trait " +
               std::to_string(t) +
               " in each level of its nesting effect (the analysis takes the powers of its deviation from the"
               " level's mean over it): the standard deviation of its values in the level, " +
               range.str());
    }
}

double unit_in_level(std::int32_t j, std::int32_t t, std::int32_t l) {
  const base::Arr3<double>& u = covmeans.cnest_unit;
  if (!within_levels(j, t) || !u.allocated() || l < 1 || l > u.extent(1) || j > u.extent(2) || t > u.extent(3))
    return covariable_unit(j, t);
  return u(l, j, t);
}

double basis_function_unit(std::int32_t k, std::int32_t r) {
  const base::Mat<double>& u = phimat.function_unit;
  if (!options.randreg || k < 1 || r < 1 || !u.allocated() || !model.kkmeta.allocated() || !model.ksfit.allocated() ||
      k > model.kkmeta.ubound() || k > model.ksfit.ubound(1))
    return 1.0;
  const std::int32_t functions = model.krfit.allocated() && k <= model.krfit.ubound() ? model.krfit(k) : 0;
  const std::int32_t b = model.kkmeta(k);
  if (JointRow joint; joint_row_of_traits(k, r, joint))
    return b >= 1 && b <= u.ubound(2) && joint.place <= u.ubound(1) ? u(joint.place, b) : 1.0;
  // The row's place in the block of its trait (or past the blocks, the
  // second effect of a joint matrix of one trait): the coefficients of the
  // functions of the matrix's basis in their order, those of the second
  // effect of a joint matrix after the first's.
  std::int32_t start = 0;
  // With blocks of 3 rows for each of two traits and 3 functions, row 5 leaves start at 3 and
  // gives function (5 - 3 - 1) % 3 + 1 = 2.
  for (std::int32_t q = 1; q <= numbers.nq && q <= model.ksfit.ubound(2); ++q) {
    const std::int32_t n = model.ksfit(k, q);
    if (r <= start + n) break;
    start += n;
  }
  // Keeps the remainder below from dividing by zero when the matrix has no count of functions.
  if (functions < 1) return 1.0;
  const std::int32_t f = (r - start - 1) % functions + 1;
  return b >= 1 && b <= u.ubound(2) && f <= u.ubound(1) ? u(f, b) : 1.0;
}

double function_unit(std::int32_t j, std::int32_t t, std::int32_t k) {
  if (!mudmap.cv_type.allocated() || !base::same_text(mudmap.cv_type(j, t), "USR") || !usrfuncs.usrfno.allocated())
    return 1.0;
  const std::int32_t f = usrfuncs.usrfno(j, t);
  const base::Mat<double>& u = usrfuncs.unit;
  if (!u.allocated() || f < 1 || f > u.ubound(2) || k < 1 || k > u.ubound(1)) return 1.0;
  return u(k, f);
}

double coefficient_unit_in_level(std::int32_t j, std::int32_t t, std::int32_t p, std::int32_t l) {
  // Here p picks a function rather than a power, and the level plays no part.
  if (mudmap.cv_type.allocated() && base::same_text(mudmap.cv_type(j, t), "USR")) return trait_unit(t) / function_unit(j, t, p);
  const double c = unit_in_level(j, t, l);
  // A trait unit of 10 and a covariable unit of 2 give the quadratic coefficient (p = 2) the unit
  // 10 / 4 = 2.5.
  return c == 1.0 ? trait_unit(t) : trait_unit(t) / std::pow(c, p);
}

}  // namespace tarsil
