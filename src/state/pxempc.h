// State block pxempc: what the parameter-expanded EM steps keep between
// iterates (fields used so far).
#pragma once

#include "base/array.h"

namespace tarsil {

struct PxempcBlock {
  // The equations were ordered again: the PX-EM step collects its
  // fixed-effect equation numbers anew.
  bool redo_fxnos = false;
  // (mfit, mfit): the new covariance matrix of the effect in hand handed to
  // the PX step, and the expansion matrix of that step.
  base::Mat<double> hh{"hh"}, alpha{"alpha"};
};

inline PxempcBlock pxempc;

}  // namespace tarsil
