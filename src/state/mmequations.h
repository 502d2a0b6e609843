// State block mmequations: the reader's part (additional zero-out levels).
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct MmequationsBlock {
  std::int32_t naddzer = 0;
  base::Vec<std::string> addzername{"addzername"};  // 1..499
  base::Mat<std::int32_t> iaddzer{"iaddzer"};       // (1:2, 1..499): code, trait
  std::int32_t neqns = 0;   // number of equations
  base::Vec<std::int32_t> neq_mean{"neq_mean"};  // per trait: equation of the overall mean; 0 none
  std::int32_t savenn = 0;  // capacity typed at the last prompt of this run
};
inline MmequationsBlock mmequations;

}  // namespace tarsil
