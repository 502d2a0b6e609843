// Penalties on partial autocorrelations.
#pragma once

#include "base/array.h"
#include "base/arraynd.h"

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

  // ---- Derivatives of the penalty (half storage over parameter pairs,
  // npp = nparm(nparm+1)/2)
  base::Vec<double> d1pen{"d1pen"};  // (nparm) first derivatives of the penalty
  base::Vec<double> d2pen{"d2pen"};  // (npp) second derivatives
  // (mfit, mfit, first slot..krand): partial autocorrelations (correlations
  // for "KORREL") of each matrix.
  base::ArrayND<double, 3> ppac{"ppac"};
  // (mfit, mfit, parameter) and (mfit, mfit, parameter pair): derivatives
  // of the partial autocorrelations, correlations and inverse standard
  // deviations of the matrix processed last, and of the target.
  base::ArrayND<double, 3> d1pac{"d1pac"}, d2pac{"d2pac"}, d1corr{"d1corr"}, d2corr{"d2corr"};
  base::ArrayND<double, 3> d1ss{"d1ss"}, d2ss{"d2ss"}, d1tau{"d1tau"}, d2tau{"d2tau"};
};

inline PenpacBlock penpac;

}  // namespace tarsil
