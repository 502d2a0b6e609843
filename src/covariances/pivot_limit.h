// The limit for small pivots of the Cholesky factors of the covariance
// matrices, its one writer, and the rows at zero: the one place that
// decides what a pivot at zero is.
//
// Every value here is in standard units (units/data_scale.h): a pivot
// is the variance of its row given the rows before it, over the square of
// its trait's unit, so that the limit is the same fraction of each trait's
// variance in any unit of the records.
//
// Two kinds of matrix. One whose rank cannot be lowered (the residual,
// whose inverse every record needs; a matrix held with FIXVAR; a matrix
// fitted at reduced rank; a common variance) keeps every pivot at or above
// the limit for small pivots, numbers.psmall (the run options' default,
// or --pivot). A random effect's matrix that AI-REML estimates without a
// limit given (pivots_go_to_zero) is estimated over the semi-definite
// matrices: a pivot held at the limit whose slope points below it is at
// zero (the row a combination of the rows before it in the factor's order,
// its column of the factor held at the pivot of a row at zero and 0 below
// it), and a row that log L frees from zero again stands free down to the
// threshold of a row at zero (parameter_below_limit). The limit thus bounds
// the first steps of a pivot (a Newton step from far away that would take
// it near zero goes to the limit), and nothing holds a pivot of such a
// matrix at a limit at the end.
//
// What each level below serves. In the factor form (given_rank.h) a row
// at zero is exactly 0 in the equations, so that no pivot of a row at
// zero stands there; the levels stay for what that form does not take:
// - The built-in limit and a limit given with --pivot: every matrix whose
//   rank cannot be lowered, on either road, and the first steps of a pivot
//   of one whose rank can (a limit given holds every pivot at it).
// - The lowered limit (lower_pivot_limit, LimitOfStoredPoint): the
//   matrices whose rank cannot be lowered alone: AI-REML's pivots held at
//   the limit on the road of the inverses (boundary_rank.cpp) and on the
//   factors' columns (factor_columns.cpp), the pivot of a point an
//   estimation stored after lowering it (cholesky.cpp), and the judging of
//   the point BestPoint keeps (get_estimates.cpp).
// - The working pivot: an estimation on the road of the inverses holds a
//   row at zero there, from its start up to the hand-over to the factor
//   form (boundary_rank.cpp, active_set.cpp), and to its end where no
//   hand-over comes: a layout layout_carries_factor_form leaves out, one
//   the steps on the factors' columns do not serve (a diagonal residual,
//   one common variance, a PEQ matrix with gaps), a covariable whose trend
//   the starting values are brought to, a pivot below the limit of a
//   random effect of one trait. It enters the factor of such a point
//   (cholesky.cpp), the best point taken to the form in hand and the
//   derivatives at it (boundary_rank.cpp), the conversion of a point
//   (transform_covs.cpp), a diagonal matrix's variance at zero in the
//   chart of the steps (factor_chart.cpp), and the average information at
//   the end where the residual sums do not take the model (social
//   effects, genetic groups fitted explicitly). In the factor form too, the
//   slope out of a diagonal matrix's variance at zero comes from a pass
//   off the point with that variance at the working pivot (its slope by
//   the factor is 0 at 0: factor_freeing.cpp), no candidate for the best
//   point.
// - The stored pivot: the point every result and BestPoint give on the
//   road of the inverses (get_estimates.cpp: the first evaluation, the
//   log L stated at 0 by the line through the working pivots), a row at
//   zero of an earlier version's file (1e-8 of the trait's variance, or
//   1e-6 of its residual's; bestpoint.cpp takes the units of a file that
//   keeps none from it), and the runs that take a point as it stands
//   (--like1, --blup, --best, sampling, validation, the solvers, SNP-BLUP)
//   in a layout the factor form does not carry.
// - The threshold, 316 times the stored pivot: the test of a row at zero
//   of any point, on both roads, and the floor of a pivot free below the
//   limit (the steps on the factors' columns and the active-set steps hold
//   a column there); sampling judges a point at lower rank by it at its
//   largest share of the trait's variance.
// - given_pivot_rounding and exact_zero_share: the reading of values given
//   to a run and of BestPoint (an exact 0 as written, or the stored pivot
//   within the rounding of printed digits), in every layout.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// A factor's diagonal element x (on the log scale when logs) stands at the
// floor of its row, pivot_floor (the square of x), within a relative
// pivot_tolerance: the one test of "at the limit".
inline constexpr double pivot_tolerance = 1e-4;
bool at_pivot_limit(double x, bool logs, double floor);

// A pivot of a factorisation within rounding of its limit (a variance held
// there, its matrix factorised again or read back from a stored point) is
// taken at the limit: the lowest pivot that counts as at limit.
inline constexpr double pivot_rounding = 1e-9;
inline double limit_up_to_rounding(double limit) { return limit * (1.0 - pivot_rounding); }

// The lowest limit the run lowers the built-in limit for small pivots to by
// itself, where a variance of a matrix that cannot lower its rank held at
// the limit costs more log L than the criterion (a residual far below its
// trait's unit).
inline constexpr double lowest_pivot_limit = 1e-5;

// The built-in limit for small pivots (the run options' default), and the
// limit by which a matrix whose rows go to zero is judged near the
// boundary (step_rules/rows_at_zero.h): the built-in one, or the run's
// where that is higher. The lowering of the limit serves the matrices
// that cannot lower their rank; a pivot of the others that creeps towards
// zero on the log scale creeps as slowly under the lower limit, and is
// taken to the steps that reach zero where it stood before.
inline constexpr double built_in_pivot_limit = 1e-3;
double limit_near_rows_at_zero();

// The limit for small pivots (numbers.psmall) and half its logarithm, the
// floor of a log-scale diagonal (numbers.xlsmall). These are the only
// writers of either: the run options' default, a limit given with --pivot
// (which the run then keeps), and the lowering of the built-in limit (a
// thousandth of the present one, not below lowest_pivot_limit; false when
// it stands there already, or was given): by an estimation whose pivots of
// a matrix that cannot lower its rank, held at the limit, cost more than
// the criterion (on either road: the equations of the inverses, the steps
// on the factors' columns), and by a run that starts from a point such an
// estimation stored (a continuation, or a run that takes the point of
// BestPoint as it stands) for a pivot of such a matrix (a pivot of a
// matrix whose rows go to zero lowers nothing: the estimation holds it
// free below the limit). The lowering keeps the limit it lowered
// (numbers.psmall_lowered_from), which the estimates summary states.
void default_pivot_limit();
void give_pivot_limit(double limit);
bool lower_pivot_limit();

// For the life of the value: the built-in limit lowered to its floor, as
// an estimation may have left it, to judge the point BestPoint keeps
// before an estimation that does not start from it; the run's limit comes
// back at its end, an exception's too (and so does the limit a lowering
// started from).
class LimitOfStoredPoint {
 public:
  LimitOfStoredPoint();
  ~LimitOfStoredPoint();
  LimitOfStoredPoint(const LimitOfStoredPoint&) = delete;
  LimitOfStoredPoint& operator=(const LimitOfStoredPoint&) = delete;

 private:
  double limit_;
  double lowered_from_;
};

// The ceiling of a log-scale diagonal element of a factor.
inline constexpr double log_factor_ceiling = 21.0;

// A factor's diagonal element below this moves the matrix to the log
// scale (a diagonal matrix moves on a variance below it).
inline constexpr double log_switch = 0.25;

// ---- Rows at zero.

// Whether matrix irand can hold rows at zero: a random effect's matrix
// ("Variance"/"Cholesky") fitted at its order, not one common variance,
// not held with FIXVAR, and not a permanent environment carried with the
// residuals that has a trait never recorded twice (whose layout has gaps).
bool matrix_may_lower_rank(std::int32_t irand);

// Whether the run takes the point it is given as it stands, estimating
// nothing: --blup, --solvit, --like1, --best (at the values given or stored
// in BestPoint), and the validation run (--valid), at each point of
// PenBestPoints.dat. Their pivots are taken down to the pivot of a row at
// zero (or from 0 up in the factor form, given_rank.h), never raised to
// the limit of an estimation.
bool run_takes_point_as_it_stands();

// Whether a point given to a run that takes it as it stands (--like1,
// --blup, --best, sampling) may hold rows at zero in matrix irand: a random
// effect's matrix fitted at its order, not one common variance, and not a
// permanent environment carried with the residuals whose layout has gaps.
bool given_matrix_may_hold_zeros(std::int32_t irand);

// Whether the run may hold pivots at zero: no limit given with --pivot (a
// limit the user gives holds every pivot at it, in every maximiser).
bool pivots_may_go_to_zero();

// Whether the pivots of matrix irand go down to zero in the parameter
// vector in force (estimates.rank_road): AI-REML's conversion of a matrix
// that can hold rows at zero, in a run that may hold them.
bool pivots_go_to_zero(std::int32_t irand);

// The pivot of a row at zero: row (of the matrix in its own order) of
// matrix irand, in standard units. Stored: the point every result, the
// evaluation of the final point and BestPoint give, 1e-8 of the trait's
// variance, or 1e-6 of the trait's residual variance where that is smaller
// (so that its share of the variance of each record, which the other
// parameters feel, is at most 1e-6 however far the trait's unit lies above
// its residual). The matrix keeps an inverse in the equations, and log L
// differs from that at the singular matrix by that share of its slope.
// Working: the pivot the iterates of AI-REML on the road of the inverses
// hold, a hundred times the stored one: the first derivatives come from the inverse of the matrix
// through the equations, and their rounding in the directions of the rows
// at zero grows as the inverse of its square (at the stored pivot it
// swamps them, at the working one they keep their digits); the other
// parameters' maximum moves with it by that share of the records'
// variance, 1e-4 at most.
enum class ZeroPivot { stored, working };
// The stored pivot as a share of the trait's variance (the pivot of every
// row at zero of an earlier version's file), the working pivot over the
// stored one, and the threshold of a row at zero over the stored pivot (the
// geometric mean of the working pivot and the lowest limit, at that share).
inline constexpr double zero_pivot_share_of_trait = 1e-8;
inline constexpr double working_pivot_factor = 100.0;
inline constexpr double zero_pivot_threshold_factor = 316.227766016838;
static_assert(zero_pivot_threshold_factor * zero_pivot_threshold_factor * zero_pivot_share_of_trait >
                      lowest_pivot_limit * working_pivot_factor * (1.0 - 1e-12) &&
                  zero_pivot_threshold_factor * zero_pivot_threshold_factor * zero_pivot_share_of_trait <
                      lowest_pivot_limit * working_pivot_factor * (1.0 + 1e-12),
              "the threshold of a row at zero is the geometric mean of the working pivot and the lowest limit");
double zero_pivot(std::int32_t irand, std::int32_t row, ZeroPivot which = ZeroPivot::stored);

// The threshold below which a pivot of row of matrix irand is a row at
// zero: 316 times the stored pivot (the geometric mean of the working pivot
// and 1e-5 of the trait's variance, the lowest limit of an earlier version
// that lowered its limit by itself). It recognises the rows at zero of a
// point an estimation left (rows stored by earlier versions at 1e-8 of
// the trait's variance too), and is the floor of a pivot that stands free
// below the limit (a pivot held there is at zero).
double zero_pivot_threshold(std::int32_t irand, std::int32_t row);

// Whether the diagonal parameter p of a factor stands free below the limit
// for small pivots (estimates.below_limit): a row of a matrix whose rows go
// to zero that log L freed from zero, or that a point of the estimation
// holds there (a continuation, a restart from the best point; a point
// stored by an earlier version that lowered its limit). Its floor is the
// threshold of a row at zero.
bool parameter_below_limit(std::int32_t p);

// The floor of the pivot of diagonal parameter p of a factor, in standard
// units: the threshold of a row at zero where it stands below the limit,
// else the limit for small pivots.
double parameter_floor(std::int32_t p);

// The diagonal parameters of the columns held at zero in x (laid out as
// estimates.parvec) set to the pivot of a row at zero (stored, or working
// during the iterates).
void put_pivots_at_zero(base::Vec<double>& x, ZeroPivot which);

// The lowest pivot of a value given to a run that takes the point as it
// stands (--blup, --like1, --best): the stored pivot of a row at zero,
// less the rounding of a pivot recomputed from the printed digits of a
// matrix (a pivot at zero is the difference of numbers of the order of the
// matrix's elements, so it keeps some seven of its digits, fewer in a
// larger matrix).
inline constexpr double given_pivot_rounding = 1e-3;
double given_pivot_floor(std::int32_t irand, std::int32_t row);

// Whether a pivot of row of matrix irand, as a factorisation of a stored or
// given matrix finds it, is a row at zero written as an exact zero (a
// combination of the rows before it, as BestPoint writes a row at zero):
// within 1e-5 of the pivot of a row at zero of 0 (1e-13 of the trait's
// variance at most), on either side, above the rounding of the printed
// digits of a matrix of elements up to some hundred times the traits'
// variances; a pivot between that and the pivot of a row at zero is none.
inline constexpr double exact_zero_share = 1e-5;
bool exact_zero_pivot(double pivot, std::int32_t irand, std::int32_t row);

// The variance by which the simulation judges the pivot of a row of a
// matrix it draws from (its check before the data, in the traits' own
// units, and its factor, in standard units): the row's own variance, or
// the matrix's largest where that is not above zero (1 where none is).
// A pivot over it is the share of the row's variance that the rows
// before it leave free, the same in every unit of every trait.
inline double simulation_row_scale(double own_variance, double largest_variance) {
  return own_variance > 0.0 ? own_variance : largest_variance > 0.0 ? largest_variance : 1.0;
}

// Whether a pivot of row of matrix irand in values a run takes as given
// (--like1, --blup, --best, sampling) is a row at zero: an exact zero
// (exact_zero_pivot, on either side), or the pivot of a row at zero within
// the rounding of printed digits (given_pivot_rounding); such a pivot
// stands at the pivot of a row at zero, as in an estimation. (A pivot
// between the two is none: it is refused, as a pivot below that of a row
// at zero in values given.) Where the run carries the point through the
// factors of its matrices (given_rank.h) every pivot from 0 up is taken as
// written instead, and --best takes one above 0 as written.
bool given_pivot_at_zero(double pivot, std::int32_t irand, std::int32_t row);

// The same for a point read from BestPoint before the run takes it (covs,
// laid out as model.cov): the pivot of a row at zero an earlier version
// stored is a share of the residual variance of that point (where that is
// below 1e-8 of the trait's variance), not of the parameter file's.
bool stored_pivot_at_zero(double pivot, std::int32_t irand, std::int32_t row, const base::Mat<double>& covs);

// Whether parameter p of estimates.parvec is an element of a column of a
// factor held at zero (estimates.at_zero): the diagonal at the zero pivot,
// the elements below it 0.
bool parameter_at_zero(std::int32_t p);

// Whether any parameter of estimates.parvec is held at zero.
bool any_parameter_at_zero();

// The number of columns of the factor of matrix irand held at zero.
std::int32_t columns_at_zero(std::int32_t irand);

// The row (of its matrix in its own order) of the diagonal parameter p of
// a factor, through the pivot order of its residual step.
std::int32_t parameter_row(std::int32_t p);

}  // namespace tarsil
