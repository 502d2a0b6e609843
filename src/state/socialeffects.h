// State block socialeffects: social (indirect genetic) effects (fields used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct SocialeffectsBlock {
  bool dilset = false;         // a dilution factor for social effects is given
  std::int32_t kksocial = -1;  // random effect of the social effect; -1 none
};

inline SocialeffectsBlock socialeffects;

}  // namespace tarsil
