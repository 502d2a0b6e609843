// The numerator relationship inverse being counted, built or loaded, and the
// inbreeding coefficients of every relationship matrix.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct NnrminverseBlock {
  // Generation limit of Tier's inbreeding algorithm and the resulting
  // number of positions of its linear pedigree (2^maxgen + 24).
  std::int32_t maxgen = 24;
  std::int32_t mglen = 0;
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
