// State block itsum: iterative summation of partial covariance matrices (fields used so far).
#pragma once

namespace tarsil {

struct ItsumBlock {
  double itsum_diafact = 0;  // factor applied to the diagonals
};

inline ItsumBlock itsum;

}  // namespace tarsil
