// Penalised estimation: penalty choice and form, tuning factors, targets.
#pragma once

namespace tarsil {

struct PenaltiesBlock {
  // The shrinkage target is to be built from an earlier run's estimates.
  bool best2phen = false;
  // Defaults the parameter-file reader sets before the file is read.
  bool no_canon = false, no_unpen = true, read_pentarget = true, kulleib = false;
  bool limitlogl = false, lrange_set = false, splitpen = false;
  double ptune = -1.0, penliklim = 1000.0;
};

inline PenaltiesBlock penalties;

}  // namespace tarsil
