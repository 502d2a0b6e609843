// State block singlestep: single-step analyses.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

struct SinglestepBlock {
  bool h22_incore = false;
  std::string how_precond = "imprssor";  // preconditioner of the solvers (9 characters)
  std::int32_t krndgin = -1;             // random effect with the genomic inverse; -1 none
  std::int32_t krndmark = -1;            // random effect of the markers; -1 none
};

inline SinglestepBlock singlestep;

}  // namespace tarsil
