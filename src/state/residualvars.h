// State block residualvars: the parameter file's settings of residual covariances.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct ResidualvarsBlock {
  std::string repeat_resids = "XXXXXXX";
  static inline const std::string rpt_options = "INDESCRALIGNEDZEROALLTSELECT";
  bool repeat_set = false, repeat_rr0 = false;
  std::string repeat_time;
  std::int32_t krndpeq = -99;
  bool res_identity = false;  // the residual covariance matrix is an identity matrix
  base::Vec<std::int32_t> iitime{"iitime"};  // per record of the subject: its time code
  bool peq_model = false;     // a random effect with option PEQ is fitted through the residuals
  // Residual component held at its starting value, one flag per component
  // of each step in half-storage order, steps one after another.
  base::Vec<bool> fixres{"fixres"};
};
inline ResidualvarsBlock residualvars;

}  // namespace tarsil
