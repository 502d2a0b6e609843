// The limit for small pivots, its writers, and the pivots held at zero.
#include "covariances/pivot_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "state/estimates.h"
#include "state/numbers.h"

namespace tarsil {

namespace {

void set_limit(double limit) {
  numbers.psmall = limit;
  numbers.xlsmall = 0.5 * std::log(limit);
}

}  // namespace

bool at_pivot_limit(double x, bool logs) {
  // Within a relative pivot_tolerance of the floor, on either scale.
  if (logs) return x <= numbers.xlsmall + 0.5 * std::log1p(pivot_tolerance);
  return std::abs(x) <= std::sqrt(std::abs(numbers.psmall)) * (1.0 + pivot_tolerance);
}

void default_pivot_limit() { set_limit(numbers.psmall); }

void give_pivot_limit(double limit) {
  set_limit(limit);
  numbers.psmall_given = true;
}

bool lower_pivot_limit() {
  if (numbers.psmall_given || limit_up_to_rounding(numbers.psmall) <= numbers.psmall_floor) return false;
  set_limit(std::max(numbers.psmall_floor, 1e-3 * numbers.psmall));
  return true;
}

LimitOfStoredPoint::LimitOfStoredPoint() : limit_(numbers.psmall) {
  if (!numbers.psmall_given) set_limit(std::min(limit_, numbers.psmall_floor));
}

LimitOfStoredPoint::~LimitOfStoredPoint() { set_limit(limit_); }

double zero_pivot() { return 1e-8; }


double working_zero_pivot() { return 1e-6; }

void put_pivots_at_zero(base::Vec<double>& x, double pivot) {
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (parameter_at_zero(p) && estimates.iparnos(2, p) == estimates.iparnos(3, p))
      x(p) = estimates.logdiagonals(estimates.iparnos(1, p)) ? 0.5 * std::log(pivot) : std::sqrt(pivot);
}

bool pivots_may_go_to_zero() { return !numbers.psmall_given && numbers.psmall > zero_pivot_threshold(); }

double zero_pivot_threshold() { return std::sqrt(numbers.psmall_floor * working_zero_pivot()); }

double given_pivot_floor() { return zero_pivot() * (1.0 - given_pivot_rounding); }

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
