// State block ssimulation: settings of the simulation and sampling modes.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

struct SsimulationBlock {
  std::string simfmt;    // 80 characters
  std::string rr_aimat;  // 20 characters
  bool truncate = false;      // samples from the AI matrix are truncated
  bool appendd = false;       // simulated or sampled results are appended
  bool seeds_set = false;     // seeds of the random-number generator are given
  std::int32_t nrepsim = 0;   // number of replicates or samples
  std::int32_t fudgeai = 0;   // modification of the AI matrix before sampling
};

inline SsimulationBlock ssimulation;

}  // namespace tarsil
