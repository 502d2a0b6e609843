// State block plpool: settings of the pooling run modes (the reader's part).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct PlpoolBlock {
  std::int32_t nfam = 0;  // pseudo family size: order of each pseudo-family matrix
  std::int32_t nff = 0;   // stored elements of one such matrix
  base::Mat<double> pseucov{"pseucov"};  // (1..nff, 0..krand), half storage
  bool pseuped_set = false;  // a pseudo-pedigree is given
  double part_small = 0;     // operational zero of the pooling
};
inline PlpoolBlock plpool;

}  // namespace tarsil
