// The scale of the traits that the limits of the estimation follow.
//
// Each trait's pivot scale (numbers.trait_scale) is the standard deviation
// of its records within the classes of its fixed effects (the first scan
// of the data, means.tr_within; that of all its records where the scan
// found none smaller), continuous: the limit for small pivots (run option
// --pivot) is relative to it. A pivot (a conditional variance) is held at
// numbers.psmall times the square of the scale of its row's trait, on the
// log scale of a factor's diagonal and on its natural scale alike (the
// diagonal at sqrt(psmall) times the scale), so that a variance held there
// is the same fraction of the trait's variance in every unit and in either
// form. The spread within
// classes leaves out what the fixed effects explain, which can be far more
// than the variances estimated.
//
// The same scale is the unit of the steps of the maximisers, of the
// operational zeros of the covariance matrices and of the sampling errors:
// the built-in limits hold as they stand for a trait of standard deviation
// 1 and scale with it, so that any unit of any trait gives the same
// analysis. The starting values play no part. The gradient of log L is
// taken per unit of each component.
//
// Where the rows of a matrix are traits, each row takes its trait's scale;
// other rows (random-regression coefficients) take the smallest, so that a
// limit never binds on the trait of the smallest scale before it would on
// that trait alone.
#pragma once

#include <cstdint>

namespace tarsil {

// Sets numbers.trait_scale, smallest_sd and largest_sd from the standard
// deviations of the first data scan (means.tr_within, means.tr_var); 1 for
// a threshold model and for traits without variation. Says the scales in
// the log.
void set_data_scale();

// c, the smallest of the traits' scales (numbers.smallest_sd).
double data_scale();

// The smallest pivot of a covariance matrix (a conditional variance) in its
// Cholesky factorisation: numbers.psmall * s^2, s the smallest of the
// traits' scales (numbers.smallest_sd). A factor's diagonal element is held
// on the log scale at half its logarithm (log_factor_floor,
// numbers.xlsmall + ln s), on the natural scale at sqrt(numbers.psmall) * s
// (factor_floor).
double pivot_limit();
double factor_floor();
double log_factor_floor();

// The scale of row r (1 .. order, in the matrix's own order) of covariance
// matrix k (0 the residual): that of its trait, the smallest of the traits'
// where the row is not one trait's; and the limits of that row.
double row_scale(std::int32_t k, std::int32_t r);
double pivot_limit(std::int32_t k, std::int32_t r);

// A variance of row r of matrix k over the square of the row's scale: what
// the pivot order of a factor compares (the largest first), the same in
// any unit of each trait.
double in_row_scale(std::int32_t k, std::int32_t r, double variance);
double factor_floor(std::int32_t k, std::int32_t r);
double log_factor_floor(std::int32_t k, std::int32_t r);

// The scale of the trait of the row of the factor that parameter p of the
// estimation belongs to ("Variance" and "Cholesky"), the smallest of the
// traits' scales for any other.
double parameter_row_scale(std::int32_t p);

// The floor of a factor's diagonal element on the natural scale, parameter
// p: sqrt(numbers.psmall) times the scale of its row's trait; and on the log
// scale, its logarithm (numbers.xlsmall + ln s).
double natural_factor_floor(std::int32_t p);
double log_parameter_floor(std::int32_t p);

// Whether a factor's diagonal element x (parameter p, on the log scale when
// logs) stands at its floor for small pivots (that of its row's trait),
// within a relative pivot_tolerance: the one test of "at the limit".
inline constexpr double pivot_tolerance = 1e-4;
bool at_pivot_limit(std::int32_t p, double x, bool logs);

// A pivot of a factorisation within rounding of its limit (a variance held
// there, its matrix factorised again or read back from a stored point) is
// taken at the limit: the lowest pivot that counts as at limit.
inline constexpr double pivot_rounding = 1e-9;
inline double limit_up_to_rounding(double limit) { return limit * (1.0 - pivot_rounding); }

// The ceiling of a log-scale diagonal element: 21 + ln c.
double log_factor_ceiling();

// A factor's diagonal element of row r of matrix k below this moves the
// matrix to the log scale: 0.25 times the scale of the row (a diagonal
// matrix moves on a variance below 0.25 times the square of the scale).
double log_switch(std::int32_t k, std::int32_t r);

// The operational zero of a covariance matrix (of its elements and
// eigenvalues): numbers.zero * c^2; and the eigenvalue zero
// numbers.eigzer * c^2.
double covariance_zero();
double covariance_eigzer();

// The mixed-model equations hold inverse variances: the smallest pivot of
// their factorisation in the column scheme, numbers.zero / c_max^2 (c_max
// the largest of the traits' scales, numbers.largest_sd), and the
// smallest diagonal element of their factor that enters log|C|,
// numbers.zero / c_max.
double equation_pivot_floor();
double equation_factor_floor();

// The unit of parameter p of the estimation, for the steps of the
// maximisers: 1 for a log-scale diagonal element and a canonical
// eigenvalue; for an element of a factor, and of the canonical
// transformation T, the scale of its row; for an element of a matrix
// under "Original" the product of the scales of its row and column; 1 for
// any other form.
double parameter_unit(std::int32_t p);

// The unit of the covariance component k that the first derivatives of
// log L (derivs.devl1) are taken in: the product of the units of the
// traits of its row and column for an element of a covariance matrix; 1 for
// a canonical eigenvalue (dimensionless), the unit of the row for an
// element of the canonical transformation. The gradient times these units
// is the same in any unit of the traits.
double component_unit(std::int32_t k);

}  // namespace tarsil
