// The triplet of points of a parabolic line search: the smallest valid
// value of a triplet, and the insertion of a new point into it.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Index (1..n) of the smallest element of f strictly below bound, the first
// on ties.
std::int32_t ipsmin(const base::Vec<double>& f, double bound, std::int32_t n);

// Takes the point (znew, fnew) into the triplet fvec / zvec (1..3, zvec
// ascending); big is the placeholder value of a missing point.
void triord(base::Vec<double>& fvec, base::Vec<double>& zvec, double& fnew, double znew, double big,
            bool& lfail);

}  // namespace tarsil
