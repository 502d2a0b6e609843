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

namespace {

// Entry t of v where it is a usable spread (finite, not 0), else 0.
double spread_in(const base::Vec<double>& v, std::int32_t t) {
  if (!v.allocated() || t < v.lbound() || t > v.ubound() || !std::isfinite(v(t))) return 0.0;
  return std::abs(v(t));
}

}  // namespace

void set_data_scale() {
  numbers.smallest_sd = 1.0;
  numbers.largest_sd = 1.0;
  numbers.trait_scale.assign(1, std::max(numbers.nq, 1), 1.0);
  if (options.thrmodel || !means.tr_var.allocated()) return;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    // The spread of the trait's records within the classes of its fixed
    // effects, that of all its records where the scan found none smaller.
    const double sd = spread_in(means.tr_var, t), within = spread_in(means.tr_within, t);
    const double s = within > 0.0 && (sd == 0.0 || within < sd) ? within : sd;
    if (s > 0.0) numbers.trait_scale(t) = s;
  }
  double least = 0.0, largest = 0.0;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    least = least == 0.0 ? numbers.trait_scale(t) : std::min(least, numbers.trait_scale(t));
    largest = std::max(largest, numbers.trait_scale(t));
  }
  if (least > 0.0) numbers.smallest_sd = least;
  if (largest > 0.0) numbers.largest_sd = largest;
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    log_note(base::list_line(" Scale of trait", t, "(limit for small pivots, unit of the steps):",
                             "its standard deviation within classes", numbers.trait_scale(t)));
}

double data_scale() { return numbers.smallest_sd; }

double pivot_limit() { return numbers.psmall * numbers.smallest_sd * numbers.smallest_sd; }

double factor_floor() { return std::sqrt(std::abs(numbers.psmall)) * numbers.smallest_sd; }

double log_factor_floor() { return numbers.xlsmall + std::log(numbers.smallest_sd); }

namespace {

// The trait of row r of matrix k: r where the matrix has one row per trait
// (the only trait of a univariate analysis); 0 where the row is not one
// trait's (random-regression coefficients).
std::int32_t row_trait(std::int32_t k, std::int32_t r) {
  if (numbers.nq == 1) return 1;
  if (!options.randreg && model.kkfit.allocated() && k >= model.kkfit.lbound() && k <= model.kkfit.ubound() &&
      model.kkfit(k) == numbers.nq && r >= 1 && r <= numbers.nq)
    return r;
  return 0;
}

}  // namespace

double row_scale(std::int32_t k, std::int32_t r) {
  const std::int32_t t = row_trait(k, r);
  if (t == 0 || !numbers.trait_scale.allocated() || t > numbers.trait_scale.ubound()) return numbers.smallest_sd;
  return numbers.trait_scale(t);
}

double in_row_scale(std::int32_t k, std::int32_t r, double variance) {
  const double s = row_scale(k, r);
  return variance / (s * s);
}

double pivot_limit(std::int32_t k, std::int32_t r) {
  const double s = row_scale(k, r);
  return numbers.psmall * s * s;
}

double factor_floor(std::int32_t k, std::int32_t r) { return std::sqrt(std::abs(numbers.psmall)) * row_scale(k, r); }

double log_factor_floor(std::int32_t k, std::int32_t r) { return numbers.xlsmall + std::log(row_scale(k, r)); }

namespace {

bool factor_form(const std::string& form) {
  return base::same_text(form, "Variance") || base::same_text(form, "Cholesky");
}

// The row (in the matrix's own order) of the factor element of parameter p
// of a "Variance"/"Cholesky" matrix k, from its place in the pivot order.
std::int32_t factor_row(std::int32_t p, std::int32_t k) {
  const std::int32_t b = estimates.iparnos(3, p);
  if (!model.diagonal.allocated() || !model.kkfit.allocated() || k < model.diagonal.lbound() ||
      k > model.diagonal.ubound() || model.diagonal(k) || !estimates.index.allocated())
    return b;
  const std::int32_t off = (estimates.iparnos(4, p) - 1) * model.kkfit(k);
  if (off + b < estimates.index.lbound(1) || off + b > estimates.index.ubound(1) || k < estimates.index.lbound(2) ||
      k > estimates.index.ubound(2))
    return b;
  return estimates.index(off + b, k);
}

bool known_parameter(std::int32_t p) {
  return estimates.iparnos.allocated() && p >= 1 && p <= estimates.nparm && p <= estimates.iparnos.ubound(2);
}

}  // namespace

double parameter_row_scale(std::int32_t p) {
  if (!known_parameter(p)) return numbers.smallest_sd;
  const std::int32_t k = estimates.iparnos(1, p);
  if (!factor_form(estimates.para_form(k))) return numbers.smallest_sd;
  return row_scale(k, factor_row(p, k));
}

double natural_factor_floor(std::int32_t p) { return std::sqrt(std::abs(numbers.psmall)) * parameter_row_scale(p); }

double log_parameter_floor(std::int32_t p) { return numbers.xlsmall + std::log(parameter_row_scale(p)); }

bool at_pivot_limit(std::int32_t p, double x, bool logs) {
  // Within a relative pivot_tolerance of the floor, on either scale.
  if (logs) return x <= log_parameter_floor(p) + 0.5 * std::log1p(pivot_tolerance);
  return std::abs(x) <= natural_factor_floor(p) * (1.0 + pivot_tolerance);
}

double log_factor_ceiling() { return 21.0 + std::log(numbers.smallest_sd); }

double log_switch(std::int32_t k, std::int32_t r) { return 0.25 * row_scale(k, r); }

double covariance_zero() { return numbers.zero * numbers.smallest_sd * numbers.smallest_sd; }

double covariance_eigzer() { return numbers.eigzer * numbers.smallest_sd * numbers.smallest_sd; }

double equation_pivot_floor() {
  const double c = numbers.largest_sd;
  return numbers.zero / (c * c);
}

double equation_factor_floor() { return numbers.zero / numbers.largest_sd; }

namespace {

// Under the canonical decomposition, the unit of parameter or component k
// of the canonical block: 1 for an eigenvalue (dimensionless), the unit of
// the row for an element of the transformation T (held column by column);
// 0 for one outside the block (the parameters before it are those of a
// matrix of its own).
double canonical_unit(std::int32_t k) {
  const std::string& form = estimates.para_form(estimates.iparnos(1, k));
  if (!base::same_text(form, "CanonDec") && !base::same_text(estimates.para_form(0), "CanonDec")) return 0.0;
  const std::int32_t q = numbers.mfit, local = k - estimates.npreres;
  if (local < 1) return 0.0;
  if (local <= q) return 1.0;
  return row_scale(1, (local - q - 1) % std::max(q, 1) + 1);
}

}  // namespace

double parameter_unit(std::int32_t p) {
  if (!known_parameter(p)) return 1.0;
  if (estimates.parlogs.allocated() && p <= estimates.parlogs.ubound() && estimates.parlogs(p)) return 1.0;
  const double canonical = canonical_unit(p);
  if (canonical > 0.0) return canonical;
  const std::int32_t k = estimates.iparnos(1, p);
  const std::string& form = estimates.para_form(k);
  if (factor_form(form)) return row_scale(k, factor_row(p, k));
  if (base::same_text(form, "Original")) return row_scale(k, estimates.iparnos(2, p)) * row_scale(k, estimates.iparnos(3, p));
  return 1.0;
}

double component_unit(std::int32_t k) {
  if (!known_parameter(k)) return 1.0;
  const std::int32_t m = estimates.iparnos(1, k);
  const std::string& form = estimates.para_form(m);
  const double canonical = canonical_unit(k);
  if (canonical > 0.0) return canonical;
  if (factor_form(form) || base::same_text(form, "Original")) {
    // Derivatives in the covariances: element (a, b) of the matrix in its
    // own order.
    const std::int32_t a = estimates.iparnos(2, k), b = estimates.iparnos(3, k);
    if (a >= 1 && b >= 1) return row_scale(m, a) * row_scale(m, b);
  }
  return numbers.smallest_sd * numbers.smallest_sd;
}

}  // namespace tarsil
