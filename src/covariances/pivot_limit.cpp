// The limit for small pivots and the test of a diagonal at it.
#include "covariances/pivot_limit.h"

#include <algorithm>
#include <cmath>

#include "state/numbers.h"

namespace tarsil {

void set_pivot_limit(double limit) {
  numbers.psmall = limit;
  numbers.xlsmall = 0.5 * std::log(limit);
}

double next_lower_pivot_limit() { return std::max(numbers.psmall_floor, 1e-3 * numbers.psmall); }

bool at_pivot_limit(double x, bool logs) {
  // Within a relative pivot_tolerance of the floor, on either scale.
  if (logs) return x <= numbers.xlsmall + 0.5 * std::log1p(pivot_tolerance);
  return std::abs(x) <= std::sqrt(std::abs(numbers.psmall)) * (1.0 + pivot_tolerance);
}

}  // namespace tarsil
