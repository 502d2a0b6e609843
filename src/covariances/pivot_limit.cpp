// The limit for small pivots, its writers, and the rows at zero.
#include "covariances/pivot_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "linalg/qjroutines.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "units/data_scale.h"

namespace tarsil {

namespace {

void set_limit(double limit) {
  numbers.psmall = limit;
  numbers.xlsmall = 0.5 * std::log(limit);
}

// The pivot of a row at zero as a share of its trait's residual variance.
constexpr double share_of_residual = 1e-6;

// The residual variance of trait t in standard units (the smallest of its
// classes or steps) in the matrices cov (laid out as model.cov), 1 where
// there is none to read. (In the square of the trait's unit: under MACE
// weights of the residual, whose rows are in the root of the trait's unit,
// units/data_scale.h: residual_row_unit_under_weights, its diagonal over
// the trait's unit, the share an earlier version took, so that its files'
// rows at zero stand at the stored pivot.)
double residual_variance(const base::Mat<double>& cov, std::int32_t t) {
  if (!cov.allocated() || cov.lbound(2) > 0 || !model.kkfit.allocated() || model.kkfit.lbound() > 0) return 1.0;
  const std::int32_t q = model.kkfit(0);
  std::int32_t row = 0;
  for (std::int32_t r = 1; r <= q && row == 0; ++r)
    if (matrix_row_trait(0, r) == t) row = r;
  if (row == 0) return 1.0;
  const bool diagonal = model.diagonal.allocated() && model.diagonal(0);
  const std::int32_t block = diagonal ? q : q * (q + 1) / 2;
  const std::int32_t steps = std::max<std::int32_t>(model.rr_resteps, 1);
  const double unit = residual_row_unit_under_weights(t) > 0.0 ? row_unit(0, row) / trait_unit(t) : 1.0;
  double least = 1.0;
  for (std::int32_t s = 1; s <= steps; ++s) {
    const auto at = static_cast<std::int64_t>(s - 1) * block + (diagonal ? row : ihmii(row, q));
    if (at < cov.lbound(1) || at > cov.ubound(1)) break;
    const double v = cov(at, 0) * unit * unit;
    if (v > 0.0 && std::isfinite(v)) least = std::min(least, v);
  }
  return least;
}

}  // namespace

bool at_pivot_limit(double x, bool logs, double floor) {
  // Within a relative pivot_tolerance of the floor, on either scale.
  if (logs) return x <= 0.5 * std::log(floor) + 0.5 * std::log1p(pivot_tolerance);
  return std::abs(x) <= std::sqrt(floor) * (1.0 + pivot_tolerance);
}

void default_pivot_limit() { set_limit(numbers.psmall); }

void give_pivot_limit(double limit) {
  set_limit(limit);
  numbers.psmall_given = true;
}

double limit_near_rows_at_zero() {
  const double limit = std::abs(numbers.psmall);
  return numbers.psmall_given ? limit : std::max(limit, built_in_pivot_limit);
}

bool lower_pivot_limit() {
  if (numbers.psmall_given || limit_up_to_rounding(numbers.psmall) <= lowest_pivot_limit) return false;
  numbers.psmall_lowered_from = numbers.psmall;
  set_limit(std::max(lowest_pivot_limit, 1e-3 * numbers.psmall));
  return true;
}

LimitOfStoredPoint::LimitOfStoredPoint() : limit_(numbers.psmall), lowered_from_(numbers.psmall_lowered_from) {
  if (!numbers.psmall_given) set_limit(std::min(limit_, lowest_pivot_limit));
}

LimitOfStoredPoint::~LimitOfStoredPoint() {
  set_limit(limit_);
  numbers.psmall_lowered_from = lowered_from_;
}

bool matrix_may_lower_rank(std::int32_t irand) {
  if (irand < 1 || irand > numbers.krand || !estimates.para_form.allocated()) return false;
  const std::string& form = estimates.para_form(irand);
  if (!base::same_text(form, "Variance") && !base::same_text(form, "Cholesky")) return false;
  if (common_variance(irand) || model.krfit(irand) != model.kkfit(irand)) return false;
  const auto& fixed = fixparameters.fixedrand;
  if (fixed.allocated() && irand <= fixed.ubound() && fixed(irand)) return false;
  if (irand == residualvars.krndpeq)
    for (std::int32_t t = 1; t <= model.kkfit(irand); ++t)
      if (numbers.mxobs(t) < 2) return false;
  return true;
}

bool run_takes_point_as_it_stands() {
  return options.bluponly || options.solvitonly || options.loglikeonly || options.bestonly || options.validateonly;
}

bool given_matrix_may_hold_zeros(std::int32_t irand) {
  if (irand < 1 || irand > numbers.krand || !model.krfit.allocated()) return false;
  if (common_variance(irand) || model.krfit(irand) != model.kkfit(irand)) return false;
  if (irand == residualvars.krndpeq)
    for (std::int32_t t = 1; t <= model.kkfit(irand); ++t)
      if (!numbers.mxobs.allocated() || numbers.mxobs(t) < 2) return false;
  return true;
}

bool pivots_may_go_to_zero() { return !numbers.psmall_given; }

bool pivots_go_to_zero(std::int32_t irand) {
  const auto& r = estimates.rank_road;
  return r.allocated() && irand >= r.lbound() && irand <= r.ubound() && r(irand);
}

namespace {

// The stored pivot of a row at zero of random effect irand at the
// residual variances of the matrices cov (laid out as model.cov).
double stored_pivot_in(const base::Mat<double>& cov, std::int32_t irand, std::int32_t row) {
  return std::min(zero_pivot_share_of_trait, share_of_residual * residual_variance(cov, matrix_row_trait(irand, row)));
}

}  // namespace

double zero_pivot(std::int32_t irand, std::int32_t row, ZeroPivot which) {
  const double stored = stored_pivot_in(model.cov, irand, row);
  return which == ZeroPivot::working ? working_pivot_factor * stored : stored;
}

double zero_pivot_threshold(std::int32_t irand, std::int32_t row) {
  return zero_pivot_threshold_factor * zero_pivot(irand, row);
}

bool parameter_below_limit(std::int32_t p) {
  const auto& b = estimates.below_limit;
  return b.allocated() && p >= b.lbound() && p <= b.ubound() && b(p);
}

double parameter_floor(std::int32_t p) {
  return parameter_below_limit(p) ? zero_pivot_threshold(estimates.iparnos(1, p), parameter_row(p))
                                  : std::abs(numbers.psmall);
}

double given_pivot_floor(std::int32_t irand, std::int32_t row) {
  return zero_pivot(irand, row) * (1.0 - given_pivot_rounding);
}

bool exact_zero_pivot(double pivot, std::int32_t irand, std::int32_t row) {
  return std::abs(pivot) < exact_zero_share * zero_pivot(irand, row);
}

bool given_pivot_at_zero(double pivot, std::int32_t irand, std::int32_t row) {
  return stored_pivot_at_zero(pivot, irand, row, model.cov);
}

bool stored_pivot_at_zero(double pivot, std::int32_t irand, std::int32_t row, const base::Mat<double>& covs) {
  const double at = stored_pivot_in(covs, irand, row);
  return exact_zero_pivot(pivot, irand, row) || std::abs(pivot - at) <= given_pivot_rounding * at;
}

std::int32_t parameter_row(std::int32_t p) {
  const std::int32_t irand = estimates.iparnos(1, p), a = estimates.iparnos(2, p);
  const std::int32_t off = (std::max(estimates.iparnos(4, p), 1) - 1) * model.kkfit(irand);
  return estimates.index(off + a, irand);
}

void put_pivots_at_zero(base::Vec<double>& x, ZeroPivot which) {
  // In the factor form of a point with rows at zero (given_rank.h) a
  // column at zero is 0 in the equations, at no pivot.
  if (given_point_in_factor_form()) return;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (!parameter_at_zero(p) || estimates.iparnos(2, p) != estimates.iparnos(3, p)) continue;
    const std::int32_t irand = estimates.iparnos(1, p);
    const double pivot = zero_pivot(irand, parameter_row(p), which);
    x(p) = estimates.logdiagonals(irand) ? 0.5 * std::log(pivot) : std::sqrt(pivot);
  }
}

bool parameter_at_zero(std::int32_t p) {
  const auto& z = estimates.at_zero;
  return z.allocated() && p >= z.lbound() && p <= z.ubound() && z(p);
}

bool any_parameter_at_zero() {
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (parameter_at_zero(p)) return true;
  return false;
}

std::int32_t columns_at_zero(std::int32_t irand) {
  const auto& z = estimates.at_zero;
  if (!z.allocated() || !estimates.iparnos.allocated()) return 0;
  std::int32_t n = 0;
  for (std::int32_t p = z.lbound(); p <= std::min<std::int64_t>(z.ubound(), estimates.nparm); ++p)
    if (z(p) && estimates.iparnos(1, p) == irand && estimates.iparnos(2, p) == estimates.iparnos(3, p)) ++n;
  return n;
}

}  // namespace tarsil
