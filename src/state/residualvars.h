// State block residualvars: the parameter file's settings of residual covariances.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

struct ResidualvarsBlock {
  std::string repeat_resids = "XXXXXXX";
  const std::string rpt_options = "INDESCRALIGNEDZEROALLTSELECT";
  bool repeat_set = false, repeat_rr0 = false;
  std::string repeat_time;
  std::int32_t krndpeq = -99;
};
inline ResidualvarsBlock residualvars;

}  // namespace tarsil
