// The scale of the traits that the limits of the estimation follow.
//
// The built-in limits (the smallest pivot of a covariance factor, the
// operational zero of the covariance matrices, the switch to log-scale
// diagonals, the gradient and curvature limits of the maximisers) were set
// for traits whose standard deviation is of the order of 1. A trait
// recorded on another scale (grams instead of kilograms) takes them
// multiplied by its scale, so that it gets the same analysis: estimates
// scaled by the square of the factor, log L shifted by a constant.
//
// The scale is a power of ten, 10^e with e the standard deviation of the
// trait's records rounded to a power of ten, 1 while |e| <= 1 (a standard
// deviation from about 0.03 to 30), so that the analyses of such traits
// are exactly those of the built-in limits. The spread of the records takes
// in what the fixed effects explain, and a starting value may be far off:
// of that scale and the one of the square root of the starting residual
// variance the one nearer to 1 holds, and 1 where they lie on either side
// of 1. With several traits the
// smallest of their scales holds: a limit never binds on the trait of the
// smallest scale before it would on that trait alone.
#pragma once

#include <cstdint>

namespace tarsil {

// Sets numbers.data_scale, data_scale_max and trait_scale from the
// standard deviations of the first data scan (means.tr_var) and the
// starting residual variances (model.cov); 1 for a threshold model and for
// traits without variation. Says the scale in the log when it is not 1.
void set_data_scale();

// The scale of a trait whose records have standard deviation sd.
double scale_of_sd(double sd);

// numbers.data_scale: c.
double data_scale();

// The smallest diagonal element of a covariance factor on the natural
// scale: numbers.psmall * c.
double factor_floor();

// The smallest pivot of a covariance matrix (a conditional variance) in its
// Cholesky factorisation: numbers.psmall * c^2.
double pivot_limit();

// The floor of a log-scale diagonal element of a covariance factor:
// numbers.xlsmall + ln c (a pivot of numbers.psmall * c^2).
double log_factor_floor();

// The ceiling of a log-scale diagonal element: 21 + ln c.
double log_factor_ceiling();

// A factor's diagonal element below this moves to the log scale: 0.25 c.
double log_switch();

// The operational zero of a covariance matrix (of its elements and
// eigenvalues): numbers.zero * c^2; and the eigenvalue zero
// numbers.eigzer * c^2.
double covariance_zero();
double covariance_eigzer();

// Whether every trait has scale 1: the limits are the built-in ones.
bool unit_scales();

// The unit of parameter p of the estimation, for the steps of the
// maximisers: 1 for a log-scale diagonal element and every form other than
// "Variance", "Cholesky" and "Original"; for an element of a factor the
// scale of the trait of its row; for an element of a matrix under
// "Original" the product of the scales of the traits of its row and
// column. A row is of trait r where the matrix has one row per trait (of
// the only trait with one trait); any other row takes c.
double parameter_unit(std::int32_t p);

}  // namespace tarsil
