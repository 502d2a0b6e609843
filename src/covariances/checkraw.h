// Starting values against the raw variances.
#pragma once

#include <cstdint>

namespace tarsil {

// Compares each starting variance with the raw variance of its own trait
// (every row of every matrix; in random regressions each class of the
// residual and the variance the coefficients of each trait imply through
// their basis); stops the run for values that cannot be right, naming for
// each trait whose values together are 5 times its variance or more the
// factor and the VAR lines.
void checkraw();

// A trait whose free starting values together give it less than this share
// of the variance of its records within the classes of its fixed effects
// starts far from its records.
inline constexpr double far_below_records = 0.1;

// Starting values far below the records (values of another unit, for
// example): the free matrices of the parameter file are taken times one
// factor in the rows and columns of each such trait, so that the variances
// of the trait add up to that of its records within classes, their
// correlations and shares kept; said on the screen and in the log. A trait
// with a variance held at its value (FIXVAR) is left as given, and so are
// the values of a run that uses them as they stand (BLUP, the solvers,
// --like1, a simulation), of a continuation and of a penalised estimation.
// Runs once, in standard units, after the first data scan and before the
// parameter vector is formed.
void scale_starts_to_records();

// Whether variance j of matrix i (0 the residual) is held at its starting
// value with FIXVAR: the whole matrix, or that variance of a diagonal one.
// Such a value is used as it stands, whatever its size.
bool held_at_start(std::int32_t i, std::int32_t j);

}  // namespace tarsil

namespace tarsil {

// Runs that use the covariance matrices of the parameter file as they stand
// (a simulation draws from every matrix; BLUP inverts the residual matrix)
// check them as soon as the file is read: a matrix they cannot use is
// refused, naming its VAR line and what to give.
void check_matrices_as_given();

}  // namespace tarsil
