// Starting values against the raw variances.
#pragma once

#include <cstdint>

namespace tarsil {

// Compares each starting variance with the raw variance of its trait;
// stops the run for values that cannot be right.
void checkraw();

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
