// The limit for small pivots of the Cholesky factors of the covariance
// matrices, its one writer, and the pivots held at zero: a matrix whose
// maximum lies on the boundary of the semi-definite matrices is estimated
// at the rank it has there.
//
// Every value here is in standard units (units/data_scale.h): a pivot
// is the variance of its row given the rows before it, over the square of
// its trait's unit, so that the limit is the same fraction of each trait's
// variance in any unit of the records.
#pragma once

#include <cstdint>

#include "base/array.h"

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
// floor of a log-scale diagonal (numbers.xlsmall). These are the only
// writers of either: the run options' default, a limit given with --pivot
// (which the run then keeps), and the lowering of the built-in limit (a
// thousandth of the present one, not below numbers.psmall_floor, 1e-5;
// false when it stands at the floor already, or was given): by an
// estimation whose pivots held at the limit cost more than the criterion,
// so that a pivot whose maximum lies between zero and the limit can stand
// there, and by a continuation from a point such an estimation stored.
void default_pivot_limit();
void give_pivot_limit(double limit);
bool lower_pivot_limit();

// For the life of the value: the built-in limit lowered to its floor, as
// an estimation may have left it, to judge the point BestPoint keeps
// before an estimation that does not start from it; the run's limit comes
// back at its end, an exception's too.
class LimitOfStoredPoint {
 public:
  LimitOfStoredPoint();
  ~LimitOfStoredPoint();
  LimitOfStoredPoint(const LimitOfStoredPoint&) = delete;
  LimitOfStoredPoint& operator=(const LimitOfStoredPoint&) = delete;

 private:
  double limit_;
};

// The ceiling of a log-scale diagonal element of a factor.
inline constexpr double log_factor_ceiling = 21.0;

// A factor's diagonal element below this moves the matrix to the log
// scale (a diagonal matrix moves on a variance below it).
inline constexpr double log_switch = 0.25;

// The pivot of a row held at zero (1e-8 of its trait's variance): the
// factor keeps it, and the matrix stays positive
// definite for its inverse in the equations, while log L differs from
// that at the singular matrix by that fraction of the slope. The point the
// estimation stores, reports and ends at holds it.
double zero_pivot();

// The pivot of a row held at zero during the iterates of AI-REML (1e-6 of
// its trait's variance). The first derivatives of log L come from the
// inverse of the matrix through the equations: at the zero pivot their
// rounding in the directions of the rows at zero grows as the inverse of
// its square and swamps them, at 1e-6 they keep their digits. The other
// parameters' maximum moves with the pivot by the order of the pivot
// itself: the point of the iterates, its rows at zero taken down to the
// zero pivot, is the maximum at that rank.
double working_zero_pivot();

// The diagonal parameters of the columns held at zero in x (laid out as
// estimates.parvec) set to the pivot given (zero_pivot, or
// working_zero_pivot during the iterates).
void put_pivots_at_zero(base::Vec<double>& x, double pivot);

// Whether the run may hold pivots at zero: the limit lies well above the
// working zero pivot (a small --pivot leaves nothing to tell them apart).
bool pivots_may_go_to_zero();

// A pivot of a point the estimation stored or left below which the row is
// at zero: the geometric mean of the limit and the working zero pivot (a
// pivot the estimation holds is at the limit or at zero, up to rounding).
double zero_pivot_threshold();

// The lowest pivot of a value given to a run that takes the point as it
// stands (--blup, --like1, --best): the zero pivot, less the rounding of a
// pivot recomputed from the printed digits of a matrix (a pivot at zero is
// the difference of numbers of the order of the matrix's elements, so it
// keeps some seven of its digits, fewer in a larger matrix).
inline constexpr double given_pivot_rounding = 1e-3;
double given_pivot_floor();

// Whether parameter p of estimates.parvec is an element of a column of a
// factor held at zero (estimates.at_zero): the diagonal at the zero pivot,
// the elements below it 0.
bool parameter_at_zero(std::int32_t p);

// Whether any parameter of estimates.parvec is held at zero.
bool any_parameter_at_zero();

// The number of columns of the factor of matrix irand held at zero.
std::int32_t columns_at_zero(std::int32_t irand);

}  // namespace tarsil
