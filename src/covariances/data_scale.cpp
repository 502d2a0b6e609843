// The scale of the traits that the limits of the estimation follow.
#include "covariances/data_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "services/trzroutines.h"
#include "state/estimates.h"
#include "state/means.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

double scale_of_sd(double sd) {
  if (!(sd > 0.0) || !std::isfinite(sd)) return 1.0;
  const double e = std::round(std::log10(sd));
  if (std::abs(e) <= 1.0 || !std::isfinite(e)) return 1.0;
  return std::pow(10.0, e);
}

void set_data_scale() {
  numbers.data_scale = 1.0;
  if (options.thrmodel || !means.tr_var.allocated()) return;
  double c = 0.0;
  for (std::int32_t t = 1; t <= numbers.nq && t <= means.tr_var.ubound(); ++t) {
    const double sd = std::abs(means.tr_var(t));
    if (!(sd > 0.0)) continue;
    const double s = scale_of_sd(sd);
    c = c == 0.0 ? s : std::min(c, s);
  }
  if (c > 0.0) numbers.data_scale = c;
  if (numbers.data_scale != 1.0)
    log_note(base::list_line(" Limits of the estimation scaled to the traits: factor", numbers.data_scale));
}

double data_scale() { return numbers.data_scale; }

double factor_floor() { return numbers.psmall * numbers.data_scale; }

double pivot_limit() { return numbers.psmall * numbers.data_scale * numbers.data_scale; }

double log_factor_floor() {
  return numbers.data_scale == 1.0 ? numbers.xlsmall : numbers.xlsmall + std::log(numbers.data_scale);
}

double log_factor_ceiling() { return numbers.data_scale == 1.0 ? 21.0 : 21.0 + std::log(numbers.data_scale); }

double log_switch() { return 0.25 * numbers.data_scale; }

double covariance_zero() { return numbers.zero * numbers.data_scale * numbers.data_scale; }

double covariance_eigzer() { return numbers.eigzer * numbers.data_scale * numbers.data_scale; }

double parameter_unit(std::int32_t p) {
  const double c = numbers.data_scale;
  if (c == 1.0) return 1.0;
  if (!estimates.iparnos.allocated() || p < 1 || p > estimates.nparm) return 1.0;
  if (estimates.parlogs.allocated() && p <= estimates.parlogs.ubound() && estimates.parlogs(p)) return 1.0;
  const std::string& form = estimates.para_form(estimates.iparnos(1, p));
  if (base::same_text(form, "Variance") || base::same_text(form, "Cholesky")) return c;
  if (base::same_text(form, "Original")) return c * c;
  return 1.0;
}

}  // namespace tarsil
