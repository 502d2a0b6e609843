// Levels of random effects treated as fixed (pseudo-fixed levels).
#pragma once

#include "base/array.h"

namespace tarsil {

struct RandasfixBlock {
  // Diagonal value of a level treated as fixed (0 unless given).
  double psfixfact = 0.0;
  // Per running number 0..n of the relationship matrix being built.
  base::Vec<bool> asfixed{"asfixed"};
};

inline RandasfixBlock randasfix;

}  // namespace tarsil
