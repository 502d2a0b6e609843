// State block geninverse: user-supplied relationship inverses and kernel matrices (fields used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct GeninverseBlock {
  std::int32_t nginprn = 0;  // interval, in elements, of progress lines while reading inverses
  bool ggkernel = false;     // a random effect uses a Gaussian-kernel relationship matrix
};

inline GeninverseBlock geninverse;

}  // namespace tarsil
