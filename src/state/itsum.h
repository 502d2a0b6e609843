// State block itsum: iterative summation of partial covariance matrices (fields used so far).
#pragma once

namespace tarsil {

struct itsum_block {
  double itsum_diafact = 0;  // factor applied to the diagonals
};

inline itsum_block itsum;

}  // namespace tarsil
