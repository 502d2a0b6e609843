// State block itsum: iterative summation of partial covariance matrices (fields used so far).
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct ItsumBlock {
  double itsum_diafact = 0;  // factor applied to the diagonals
  std::int32_t nfiles = 0;   // number of partial analyses
  base::Vec<std::string> fnames{"fnames"};  // (1..nfiles) estimates file of each partial analysis
  base::Vec<double> weights{"weights"};     // (1..nfiles) weight of each partial analysis (1 by default)
};

inline ItsumBlock itsum;

}  // namespace tarsil
