// State block geninverse: user-supplied relationship inverses and kernel matrices (fields used so far).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct GeninverseBlock {
  std::int32_t nginprn = 0;  // interval, in elements, of progress lines while reading inverses
  bool ggkernel = false;     // a random effect uses a Gaussian-kernel relationship matrix
  // Per random effect: element count of its relationship inverse and the
  // log determinant of its relationship matrix.
  base::Vec<std::int32_t> nnginv{"nnginv"};
  base::Vec<double> detginv{"detginv"};
};

inline GeninverseBlock geninverse;

}  // namespace tarsil
