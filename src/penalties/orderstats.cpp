// Ranks of the canonical eigenvalues, largest first.
#include "penalties/orderstats.h"

#include <algorithm>

namespace tarsil {

// Counts, for each slot, the larger values plus equal ones in earlier slots, so 0.5, 0.9, 0.5 get
// ranks 2, 1, 3.
base::Vec<std::int32_t> caneig_ranks(const base::Vec<double>& eig, std::int32_t m) {
  base::Vec<std::int32_t> rank(std::max(m, 1), "caneig ranks");
  for (std::int32_t i = 1; i <= m; ++i) {
    std::int32_t r = 1;
    for (std::int32_t j = 1; j <= m; ++j)
      if (eig(j) > eig(i) || (j < i && eig(j) == eig(i))) ++r;
    rank(i) = r;
  }
  return rank;
}

}  // namespace tarsil
