// State block means: counts, means, standard deviations and ranges of the
// traits, covariables, control variables and weights, found by the first
// scan of the data, and the records skipped per trait.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct MeansBlock {
  // Per trait (1..nq): records that the data-file reader skipped in the
  // first scan.
  base::Vec<std::int32_t> nrecskip{"nrecskip"};
};

inline MeansBlock means;

}  // namespace tarsil
