// State block estimates: the reader's part (per covariance matrix flags).
#pragma once

#include "base/array.h"

namespace tarsil {

struct EstimatesBlock {
  base::Vec<bool> change2logs{"change2logs"};  // 0..mrand
  base::Vec<bool> logdiagonals{"logdiagonals"};  // per random-effect matrix
};
inline EstimatesBlock estimates;

}  // namespace tarsil
