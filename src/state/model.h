// The model as the parameter file gives it.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct ModelBlock {
  // The word after the analysis keyword (at most 15 characters); "XXX"
  // before the parameter file is read.
  std::string analysis = "XXX";
  // The parameter file's comment line (at most 75 characters).
  std::string commentline;
  // The parameter file's RUNOP line (at most 90 characters), left-adjusted,
  // its keyword in capitals.
  std::string runopline;
  std::int32_t subset_type = 0;  // kind of subsets of traits for split analyses
  std::int32_t anal_type = 0;    // 1 UNI, 2 MUV, 3 RR, 4 MRR
  base::Vec<std::int32_t> krfit{"krfit"};  // per random effect: principal components fitted
  base::Vec<std::int32_t> kkfit{"kkfit"};  // per random effect: order of fit
  base::Vec<bool> mean{"mean"};            // per trait: the means option is set
};

inline ModelBlock model;

}  // namespace tarsil
