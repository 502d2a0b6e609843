// The triplet of points of a parabolic line search: positions along the
// search direction (ascending) and the function values (-2 log L) there;
// a value equal to the bound marks a point without a valid value.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// The index (1..n) of the smallest element of f(1..n) below bound; the
// lowest index among equal ones; 0 when no element lies below bound.
std::int32_t ipsmin(const base::Vec<double>& f, double bound, std::int32_t n);

// Puts the new point (znew, fnew) into the triplet fvec, zvec (1..3) in
// place of one of the old ones, keeping the positions in order and the
// minimum bracketed. An invalid triplet (both ends equal) stops the run; in
// a penalised estimation it is said, fnew := big, lfail := true and the
// triplet stays; in a pooling run nothing is done.
void triord(base::Vec<double>& fvec, base::Vec<double>& zvec, double& fnew, double znew, double big, bool& lfail);

}  // namespace tarsil
