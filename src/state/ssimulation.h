// State block ssimulation: the parameter file's settings of simulation and sampling.
#pragma once

#include <string>

namespace tarsil {

struct ssimulation_block {
  std::string simfmt;    // 80 characters
  std::string rr_aimat;  // 20 characters
  bool truncate = false, appendd = false;
};
inline ssimulation_block ssimulation;

}  // namespace tarsil
