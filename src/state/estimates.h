// State block estimates: the parameter vector and its description.
#pragma once

#include <cstdint>
#include "base/array.h"

namespace tarsil {

struct EstimatesBlock {
  base::Vec<bool> change2logs{"change2logs"};  // 0..mrand
  bool reorder = false;  // the equations may be re-ordered during the iterations
  // Per covariance matrix (0 = residual, 0..7): estimate the diagonals of
  // its Cholesky factor on the log scale.
  base::Vec<bool> logdiagonals{"logdiagonals"};
  std::int32_t nparm = 0;  // number of parameters to estimate
};

inline EstimatesBlock estimates;

}  // namespace tarsil
