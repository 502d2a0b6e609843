// The limit for small pivots of the factors of covariance matrices, the
// test of a factor's diagonal at that limit, and the scale limits of a
// factor's diagonal.
#pragma once

namespace tarsil {

// A factor's diagonal element x (on the log scale when logs) stands at its
// floor for small pivots, within a relative pivot_tolerance: the one test
// of "at the limit".
inline constexpr double pivot_tolerance = 1e-4;
bool at_pivot_limit(double x, bool logs);

// A pivot of a factorisation within rounding of its limit (a variance held
// there, its matrix factorised again or read back from a stored point) is
// taken at the limit: the lowest pivot that counts as at limit.
inline constexpr double pivot_rounding = 1e-9;
inline double limit_up_to_rounding(double limit) { return limit * (1.0 - pivot_rounding); }

// The limit for small pivots (numbers.psmall) and half its logarithm, the
// floor of a log-scale diagonal (numbers.xlsmall), set together.
void set_pivot_limit(double limit);

// The limit a run lowers the built-in one to, a thousandth of the present
// one, not below numbers.psmall_floor.
double next_lower_pivot_limit();

// The ceiling of a log-scale diagonal element of a factor.
inline constexpr double log_factor_ceiling = 21.0;

// A factor's diagonal element below this moves the matrix to the log
// scale (a diagonal matrix moves on a variance below it).
inline constexpr double log_switch = 0.25;

}  // namespace tarsil
