// Penalised estimation: penalty choice and form, tuning factors, targets.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct PenaltiesBlock {
  // The shrinkage target is to be built from an earlier run's estimates.
  bool best2phen = false;
  bool modifyrg = false;     // the genetic correlation matrix may be modified at the start
  bool force_check = false;  // a derivative-free search step is enforced
  bool singlepen = false;    // only a single tuning factor is used
  bool no_canon = false;     // the penalty is not applied to canonical eigenvalues
  double ptune = 0;          // tuning factor
  std::string penchoice;     // kind of penalty (6 characters), e.g. "CANEIG", "PACPAC"
  // Defaults the parameter-file reader sets before the file is read.
  bool no_unpen = true, read_pentarget = true, kulleib = false;
  bool limitlogl = false, lrange_set = false, splitpen = false;
  double penliklim = 1000.0;
  // Tuning factors and the scale of the canonical-eigenvalue penalty.
  std::int32_t npenal = 0;                 // number of tuning factors
  base::Vec<double> ptvec{"ptvec"};        // (0..npenal): the tuning factors from element 1
  std::string pen_form;                    // "ORIGINAL" or "LOGARITH" (8 characters)
  bool bothlogs = false;                   // the penalty works on logarithmic scale
};

inline PenaltiesBlock penalties;

}  // namespace tarsil
