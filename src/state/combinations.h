// State block combinations: the reader's part.
#pragma once

namespace tarsil {

struct CombinationsBlock {
  bool rrmecovs0 = false;  // ME covariances between RR traits are zero
};
inline CombinationsBlock combinations;

}  // namespace tarsil
