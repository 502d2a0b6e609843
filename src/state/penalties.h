// State block penalties: the defaults the parameter-file reader sets.
#pragma once

namespace tarsil {

struct penalties_block {
  bool no_canon = false, no_unpen = true, read_pentarget = true, kulleib = false;
  bool limitlogl = false, lrange_set = false, splitpen = false;
  double ptune = -1.0, penliklim = 1000.0;
};
inline penalties_block penalties;

}  // namespace tarsil
