// State block residualvars: residual covariance structure and the parameter
// file's settings of residual covariances.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

struct ResidualvarsBlock {
  // Option for residual covariances among repeated records (7 characters);
  // "XXXXXXX" = none; "TSELECT" is one of its values.
  std::string repeat_resids = "XXXXXXX";
  static constexpr const char* rpt_options = "INDESCRALIGNEDZEROALLTSELECT";
  bool res_identity = false;  // the residual covariance matrix is an identity matrix
  bool peq_model = false;     // a random effect with option PEQ is fitted through the residuals
  bool repeat_set = false;    // residual covariances between repeated records are given
  bool repeat_rr0 = false;    // zero residual correlations between repeated records (RR models)
  std::string repeat_time;
  std::int32_t krndpeq = -99;
};

inline ResidualvarsBlock residualvars;

}  // namespace tarsil
