// State block model: the model as the parameter file gives it (fields used so far).
#pragma once

#include <cstdint>
#include <string>
#include "base/array.h"

namespace tarsil {

struct model_block {
  std::string runopline;           // the parameter file's RUNOP line (90 characters)
  std::int32_t subset_type = 0;    // kind of subsets for split analyses
  std::int32_t anal_type = 0;      // 1 UNI, 2 MUV, 3 RR, 4 MRR
  base::Vec<std::int32_t> krfit{"krfit"};  // per random effect: principal components fitted
  base::Vec<std::int32_t> kkfit{"kkfit"};  // per random effect: order of fit
  base::Vec<bool> mean{"mean"};            // per trait: the means option is set
};

inline model_block model;

}  // namespace tarsil
