// Starting values against the raw variances.
#pragma once

namespace tarsil {

// Compares each starting variance with the raw variance of its trait;
// stops the run for values that cannot be right.
void checkraw();

}  // namespace tarsil

namespace tarsil {

// Runs that use the covariance matrices of the parameter file as they stand
// (a simulation draws from every matrix; BLUP inverts the residual matrix)
// check them as soon as the file is read: a matrix they cannot use is
// refused, naming its VAR line and what to give.
void check_matrices_as_given();

}  // namespace tarsil
