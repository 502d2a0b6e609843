// The mixed-model equations: their size and the capacity chosen for them.
#pragma once

#include <cstdint>

namespace tarsil {

struct MmequationsBlock {
  std::int32_t neqns = 0;   // number of equations
  std::int32_t savenn = 0;  // capacity typed at the last prompt of this run
};

inline MmequationsBlock mmequations;

}  // namespace tarsil
