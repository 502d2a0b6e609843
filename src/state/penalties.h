// Penalised estimation: penalty choice and form, tuning factors, targets.
#pragma once

namespace tarsil {

struct PenaltiesBlock {
  // The shrinkage target is to be built from an earlier run's estimates.
  bool best2phen = false;
};

inline PenaltiesBlock penalties;

}  // namespace tarsil
