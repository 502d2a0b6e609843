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
  // Residual elements held at zero: upper triangle by rows, one block per
  // residual step (diagonal residual matrix: one flag per trait).
  base::Vec<bool> fixres{"fixres"};
  bool peq_model = false;     // a random effect with option PEQ is fitted through the residuals
};
inline ResidualvarsBlock residualvars;

}  // namespace tarsil
