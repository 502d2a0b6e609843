// State block socialeffects: social (indirect genetic) effects.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil {

struct SocialeffectsBlock {
  bool dilset = false;         // a dilution factor for social effects is given
  std::int32_t kksocial = -1;  // random effect of the social effect; -1 none
  std::string social_group;    // name (20 characters) of the data column of the social-group code
  std::int32_t mxmates = 0;  // largest social group: places per group
  base::Arr3<std::int32_t> idmates{"idmates"};  // (place, group, trait): level of the member; 0 empty
  base::Mat<bool> social{"social"};  // (random effect, trait): the effect is a social effect
};

inline SocialeffectsBlock socialeffects;

}  // namespace tarsil
