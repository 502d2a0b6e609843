// Penalties on partial autocorrelations.
#pragma once

#include "base/array.h"

namespace tarsil {

struct PenpacBlock {
  // Penalties on partial autocorrelations are used.
  bool pacpac = false;

  // Read from the PENALTY lines of the SPECIAL block.
  bool make_target = false;  // targets are formed from the phenotypic covariance matrix
  // (matrix 0..): effective sample size of the penalty on the matrix, 0 when not penalised.
  base::Vec<double> xness{"xness"};
  // (matrix 0..): the matrix is shrunk towards the phenotypic target (PHENV).
  base::Vec<bool> phentarg{"phentarg"};
};

inline PenpacBlock penpac;

}  // namespace tarsil
