// State block residualvars: residual covariance structure (fields used so far).
#pragma once

#include <string>

namespace tarsil {

struct ResidualvarsBlock {
  bool res_identity = false;  // the residual covariance matrix is an identity matrix
  bool peq_model = false;     // a random effect with option PEQ is fitted through the residuals
  bool repeat_set = false;    // residual covariances between repeated records are given
  bool repeat_rr0 = false;    // zero residual correlations between repeated records (RR models)
  // Option for residual covariances among repeated records (7 characters);
  // "XXXXXXX" = none; "TSELECT" is one of its values.
  std::string repeat_resids = "XXXXXXX";
};

inline ResidualvarsBlock residualvars;

}  // namespace tarsil
