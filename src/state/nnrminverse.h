// State block nnrminverse: the numerator relationship inverse (fields used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct NnrminverseBlock {
  std::int32_t maxgen = 24;  // generations of the inbreeding algorithm
  std::int32_t mglen = 0;    // size of the arrays of the inbreeding algorithm
};

inline NnrminverseBlock nnrminverse;

}  // namespace tarsil
