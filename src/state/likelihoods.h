// State block likelihoods: the record of the evaluations of the likelihood
// (fields used so far).
#pragma once

#include "base/array.h"

namespace tarsil {

struct LikelihoodsBlock {
  // The point (1..nparm) whose factor the sparse store holds. Steps that
  // overwrite the factor in place set every element to a marker of their
  // own (the sparse inverse: -999.99), so that the next evaluation builds
  // and factorises again.
  base::Vec<double> current{"current"};
};

inline LikelihoodsBlock likelihoods;

}  // namespace tarsil
