// The scale of the traits that the limits of the estimation follow.
#include "covariances/data_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "linalg/qjroutines.h"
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

namespace {

// The starting residual variance of trait t, where the residual matrix has
// one row per trait (or the analysis one trait); 0 when not known.
double starting_residual_variance(std::int32_t t) {
  if (!model.cov.allocated() || !model.kkfit.allocated() || model.kkfit.ubound() < 0) return 0.0;
  const std::int32_t k = model.kkfit(0);
  std::int32_t at = 0;
  if (numbers.nq == 1)
    at = 1;
  else if (!options.randreg && k == numbers.nq)
    at = model.diagonal(0) ? t : ihmii(t, k);
  if (at < model.cov.lbound(1) || at > model.cov.ubound(1)) return 0.0;
  const double v = model.cov(at, 0);
  return std::isfinite(v) && v > 0.0 ? v : 0.0;
}

}  // namespace

void set_data_scale() {
  numbers.data_scale = 1.0;
  numbers.data_scale_max = 1.0;
  numbers.trait_scale.assign(1, std::max(numbers.nq, 1), 1.0);
  if (options.thrmodel || !means.tr_var.allocated()) return;
  double c = 0.0, largest = 0.0;
  for (std::int32_t t = 1; t <= numbers.nq && t <= means.tr_var.ubound(); ++t) {
    const double sd = std::abs(means.tr_var(t));
    if (!(sd > 0.0)) continue;
    // The raw variance takes in what the fixed effects explain, and a
    // starting value may be far off: the scale is the one nearest to 1
    // that both the records and the starting residual variance support
    // (1 where they point different ways).
    double s = scale_of_sd(sd);
    const double start = starting_residual_variance(t);
    if (start > 0.0) {
      const double s_start = scale_of_sd(std::sqrt(start));
      s = s > 1.0 && s_start > 1.0 ? std::min(s, s_start) : s < 1.0 && s_start < 1.0 ? std::max(s, s_start) : 1.0;
    }
    numbers.trait_scale(t) = s;
    c = c == 0.0 ? s : std::min(c, s);
    largest = std::max(largest, s);
  }
  if (c > 0.0) {
    numbers.data_scale = c;
    numbers.data_scale_max = largest;
  }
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

bool unit_scales() { return numbers.data_scale == 1.0 && numbers.data_scale_max == 1.0; }

namespace {

// The scale of the trait of row r (1 .. order) of matrix k.
double row_scale(std::int32_t k, std::int32_t r) {
  std::int32_t t = 0;
  if (numbers.nq == 1)
    t = 1;
  else if (!options.randreg && model.kkfit.allocated() && model.kkfit(k) == numbers.nq && r >= 1 && r <= numbers.nq)
    t = r;
  if (t == 0 || !numbers.trait_scale.allocated() || t > numbers.trait_scale.ubound()) return numbers.data_scale;
  return numbers.trait_scale(t);
}

}  // namespace

double parameter_unit(std::int32_t p) {
  if (unit_scales()) return 1.0;
  if (!estimates.iparnos.allocated() || p < 1 || p > estimates.nparm) return 1.0;
  if (estimates.parlogs.allocated() && p <= estimates.parlogs.ubound() && estimates.parlogs(p)) return 1.0;
  const std::int32_t k = estimates.iparnos(1, p), a = estimates.iparnos(2, p), b = estimates.iparnos(3, p);
  const std::string& form = estimates.para_form(k);
  if (base::same_text(form, "Variance") || base::same_text(form, "Cholesky")) {
    // The element of the factor in column a and row b (places in its pivot
    // order): of the trait of row b.
    const std::int32_t order = model.kkfit(k);
    const std::int32_t off = (estimates.iparnos(4, p) - 1) * order;
    std::int32_t row = b;
    if (!model.diagonal(k) && estimates.index.allocated() && off + b >= estimates.index.lbound(1) &&
        off + b <= estimates.index.ubound(1))
      row = estimates.index(off + b, k);
    return row_scale(k, row);
  }
  if (base::same_text(form, "Original")) return row_scale(k, a) * row_scale(k, b);
  return 1.0;
}

}  // namespace tarsil
