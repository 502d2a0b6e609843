// State block pevgibbs: sampling of prediction error variances.
#pragma once

namespace tarsil {

struct PevgibbsBlock {
  bool pevonly = false;  // sample prediction error variances only
};

inline PevgibbsBlock pevgibbs;

}  // namespace tarsil
