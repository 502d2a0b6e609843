// State block nnrminverse: the numerator relationship inverse (fields used so far).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct NnrminverseBlock {
  std::int32_t maxgen = 24;  // generations of the inbreeding algorithm
  std::int32_t mglen = 0;    // size of the arrays of the inbreeding algorithm
  // Per animal of the relationship matrix being built: the Mendelian-
  // sampling variance.
  base::Vec<double> nrmdiag{"nrmdiag"};
  // inbreed(i, k): inbreeding coefficient of animal i of relationship
  // matrix k; inbrset(k): those of matrix k are known.
  base::Mat<double> inbreed{"inbreed"};
  base::Vec<bool> inbrset{"inbrset"};
};

inline NnrminverseBlock nnrminverse;

}  // namespace tarsil
