// The canonical eigenvalues as order statistics ("BETAORDS"): the rank of
// each eigenvalue among them at the point, which decides the weights of its
// terms in the value, the first derivatives and the average-information
// share of the penalty.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/array.h"

namespace tarsil {

// rank(i) of eig(i) among eig(1..m), largest first: 1 for the largest, m
// for the smallest; equal values take their ranks in the order of their
// slots. The slot of an eigenvalue in the parameter vector says nothing of
// its rank: two eigenvalues change places during the iterates.
base::Vec<std::int32_t> caneig_ranks(const base::Vec<double>& eig, std::int32_t m);

// The slope of the term of rank r (of m) at eigenvalue lam, on [low, upp]:
// -d/d lam [(r - 1) log(lam - low) + (m - r) log(upp - lam)], the distance
// from upp at least small, that from low at least small_low (the lower
// margin of the canonical eigenvalues, caneig_lower_margin). The penalty on
// -2 log L moves by tuning factor x scale x this per unit of lam.
inline double betaords_slope(double lam, std::int32_t r, std::int32_t m, double low, double upp, double small,
                             double small_low) {
  return (m - r) / std::max(upp - lam, small) - (r - 1) / std::max(lam - low, small_low);
}

}  // namespace tarsil
