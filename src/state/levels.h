// State block levels: numbers and codes of the levels of the effects
// (filled by the first data pass), and the level limits with which that pass
// sizes its code tables (set by model mapping).
#pragma once

#include <cstdint>

namespace tarsil {

struct LevelsBlock {
  std::int32_t fx_maxlev = 0;  // fixed effects (with a margin)
  std::int32_t tv_maxlev = 0;  // time indicator of repeated records
  std::int32_t ex_maxlev = 0;  // extra effects
  std::int32_t rn_maxlev = 0;  // random effects other than those with "NRM" or "SEX"
  std::int32_t mm_maxlev = 0;  // control variables of random regression
};

inline LevelsBlock levels;

}  // namespace tarsil
