// State block ssimulation: the parameter file's settings of simulation and sampling.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

struct SsimulationBlock {
  std::string simfmt;    // 80 characters
  std::string rr_aimat;  // 20 characters
  bool truncate = false, appendd = false;
  bool seeds_set = false;     // seeds of the random-number generator are given
  std::int32_t iseed1 = 0, iseed2 = 0;  // the generator's two seeds
  std::int32_t nrepsim = 0;   // number of replicates or samples
  std::int32_t fudgeai = 0;   // modification of the AI matrix before sampling
};
inline SsimulationBlock ssimulation;

}  // namespace tarsil
