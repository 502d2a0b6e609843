// Starting values against the raw variances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

// Compares each starting variance with the raw variance of its own trait
// (every row of every matrix; in random regressions each class of the
// residual and the variance the coefficients of each trait imply through
// their basis); stops the run for values that cannot be right, naming for
// each trait whose values together are 5 times its variance or more the
// factor and the VAR lines.
void checkraw();

// An estimation refuses a starting variance of this many times the raw
// variance of its trait or more (checkraw): not a variance held at its
// value (FIXVAR), nor one of a penalised spline.
inline constexpr double refused_start_ratio = 5.0;

// A variance of the matrices given that an estimation would refuse as its
// start: matrix (0 the residual) and trait, their names, and the ratio of
// the variance to the raw variance of the trait.
struct StartRefused {
  std::int32_t matrix = 0;
  std::int32_t trait = 0;
  std::string matrix_name;
  std::string trait_name;
  double ratio = 0.0;
};

// The variances of covs (in the layout and units of model.cov) that the
// check of the starting values of an estimation refuses (as checkraw
// does); model.cov is left as it stands.
std::vector<StartRefused> starts_refused(const base::Mat<double>& covs);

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
