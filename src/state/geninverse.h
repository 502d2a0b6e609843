// User-supplied relationship inverses and Gaussian-kernel matrices, and the
// per-effect results of every relationship inverse.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct GeninverseBlock {
  // Per random effect: element count of its relationship inverse and the
  // log determinant of its relationship matrix.
  base::Vec<std::int32_t> nnginv{"nnginv"};
  base::Vec<double> detginv{"detginv"};
};

inline GeninverseBlock geninverse;

}  // namespace tarsil
