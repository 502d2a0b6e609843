// State block fixparameters: covariance components held fixed.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct FixparametersBlock {
  base::Mat<std::int32_t> fix_ivarno{"fix_ivarno"};  // (0:max order, 0:matrices)
  base::Vec<bool> fixedrand{"fixedrand"};            // 0..mrand
  // 0..mrand: the line of the parameter file on which the FIXVAR block
  // names matrix k (0: none), for messages.
  base::Vec<std::int32_t> fixvar_line{"fixvar_line"};
  // Per parameter 1..nparm: a fixed covariance component; a component of a
  // full matrix fixed as a whole under a factor parameterisation.
  base::Vec<bool> fixcovparm{"fixcovparm"}, fixcovcomp{"fixcovcomp"};
};
inline FixparametersBlock fixparameters;

}  // namespace tarsil
