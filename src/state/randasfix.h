// State block randasfix: random effects fitted as fixed effects (fields used so far).
#pragma once

namespace tarsil {

struct RandasfixBlock {
  bool ggmatrix = false;  // a genetic-group covariance matrix is given
};

inline RandasfixBlock randasfix;

}  // namespace tarsil
