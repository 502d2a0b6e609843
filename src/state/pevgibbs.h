// State block pevgibbs: sampling of prediction error variances.
#pragma once

namespace tarsil {

struct pevgibbs_block {
  bool pevonly = false;  // sample prediction error variances only
};

inline pevgibbs_block pevgibbs;

}  // namespace tarsil
