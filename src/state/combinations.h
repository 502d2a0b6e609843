// State block combinations: the reader's part.
#pragma once

namespace tarsil {

struct combinations_block {
  bool rrmecovs0 = false;  // ME covariances between RR traits are zero
};
inline combinations_block combinations;

}  // namespace tarsil
