// State block sparse: compressed storage of the Cholesky factor (fields used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct SparseBlock {
  double denseprop = 0;      // percentage of dense rows forming the dense trailing block; 0 none
  std::int32_t mmdense = 0;  // size of the dense trailing block
};

inline SparseBlock sparse;

}  // namespace tarsil
