// State block nnrminverse: the numerator relationship inverse (fields used so far).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct NnrminverseBlock {
  std::int32_t maxgen = 24;  // generations of the inbreeding algorithm
  std::int32_t mglen = 0;    // size of the arrays of the inbreeding algorithm
  // Per animal of the relationship matrix being built: the Mendelian-
  // sampling variance after the inbreeding step, the diagonal record of
  // the inverse (1/d, -1 for a level treated as fixed) after the build.
  base::Vec<double> nrmdiag{"nrmdiag"};
  // inbreed(i, k): inbreeding coefficient of animal i of relationship
  // matrix k; inbrset(k): those of matrix k are known.
  base::Mat<double> inbreed{"inbreed"};
  base::Vec<bool> inbrset{"inbrset"};
  // Natural log determinant of the relationship matrix (not its inverse).
  double detl = 0.0;
  // Number of stored elements of the inverse.
  std::int32_t nnrm = 0;
};

inline NnrminverseBlock nnrminverse;

}  // namespace tarsil
