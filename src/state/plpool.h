// State block plpool: pooling of partial covariance estimates (fields used so far).
#pragma once

namespace tarsil {

struct PlpoolBlock {
  bool pseuped_set = false;  // a pseudo-pedigree is given
  double part_small = 0;     // operational zero of the pooling
};

inline PlpoolBlock plpool;

}  // namespace tarsil
