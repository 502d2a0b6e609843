// State block ggibbs: settings of the Gibbs-sampling options.
#pragma once

#include <cstdint>

namespace tarsil {

struct GgibbsBlock {
  std::int32_t nrgibbs = 0;  // number of samples
  std::int32_t nburn = 0;    // burn-in rounds
  std::int32_t nthin = 0;    // thinning interval
  std::int32_t ninter = 0;   // interval set by a run option
  std::int32_t ndump = 20;   // interval at which the chain is dumped (SPECIAL GIBBS)
  bool muvsample = false;    // multivariate sampling
  bool blox = false;         // blocked sampling
};

inline GgibbsBlock ggibbs;

}  // namespace tarsil
