// Repair of a covariance matrix that is not positive definite.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Makes the symmetric matrix of order n, half-stored in w, positive definite
// in place, keeping its zero elements at zero: eigenvalues below small are
// raised to it and the non-zero elements rebuilt, at most three times.
// changed: w was modified. failed: an eigenvalue below small / 2 remains
// after three rebuilds; two lines saying so have then been printed (and logged).
// Never stops the run.
void modify_sigma(double zero, double small, base::Vec<double>& w, std::int32_t n, bool& changed,
                  bool& failed);

}  // namespace tarsil
