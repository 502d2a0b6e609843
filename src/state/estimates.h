// State block estimates: the reader's part (per covariance matrix flags).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct EstimatesBlock {
  base::Vec<bool> change2logs{"change2logs"};  // 0..mrand
  base::Vec<bool> logdiagonals{"logdiagonals"};  // per random-effect matrix
  bool reorder = false;     // the equations may be re-ordered during the iterations
  std::int32_t nparm = 0;  // number of parameters to estimate
};
inline EstimatesBlock estimates;

}  // namespace tarsil
