// State block ssimulation: the parameter file's settings of simulation and sampling.
#pragma once

#include <string>

namespace tarsil {

struct SsimulationBlock {
  std::string simfmt;    // 80 characters
  std::string rr_aimat;  // 20 characters
  bool truncate = false, appendd = false;
};
inline SsimulationBlock ssimulation;

}  // namespace tarsil
