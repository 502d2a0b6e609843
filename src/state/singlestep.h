// State block singlestep: the parameter file's part.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

struct SinglestepBlock {
  bool h22_incore = false;
  std::int32_t krndmark = -1, krndgin = -1;
  std::string how_precond = "imprssor";  // preconditioner of the solvers (9 characters)
};
inline SinglestepBlock singlestep;

}  // namespace tarsil
