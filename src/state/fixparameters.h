// State block fixparameters: covariance components held fixed.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct FixparametersBlock {
  base::Mat<std::int32_t> fix_ivarno{"fix_ivarno"};  // (0:max order, 0:matrices)
  base::Vec<bool> fixedrand{"fixedrand"};            // 0..mrand
  base::Vec<bool> fixcovparm{"fixcovparm"};          // (1..nparm) parameter held fixed
  base::Vec<bool> fixcovcomp{"fixcovcomp"};          // (1..nsigz) component held fixed
};
inline FixparametersBlock fixparameters;

}  // namespace tarsil
