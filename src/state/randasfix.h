// State block randasfix: random effects fitted as fixed effects (fields used so far).
#pragma once

namespace tarsil {

struct randasfix_block {
  bool ggmatrix = false;  // a genetic-group covariance matrix is given
};

inline randasfix_block randasfix;

}  // namespace tarsil
