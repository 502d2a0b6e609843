// State block singlestep: the parameter file's part.
#pragma once

#include <cstdint>

namespace tarsil {

struct SinglestepBlock {
  bool h22_incore = false;
  std::int32_t krndmark = -1, krndgin = -1;
};
inline SinglestepBlock singlestep;

}  // namespace tarsil
