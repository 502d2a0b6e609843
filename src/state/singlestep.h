// State block singlestep: the parameter file's part.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct SinglestepBlock {
  bool h22_incore = false;
  std::string how_precond = "imprssor";  // preconditioner of the solvers (9 characters)
  std::int32_t krndgin = -1;             // random effect with the genomic inverse; -1 none
  std::int32_t krndmark = -1;            // random effect of the markers; -1 none
  std::int32_t krndpoly = -1;            // polygenic random effect; -1 none
  // Per running number: 1 not genotyped, 2 genotyped.
  base::Vec<std::int32_t> itvec{"itvec"};
};

inline SinglestepBlock singlestep;

}  // namespace tarsil
