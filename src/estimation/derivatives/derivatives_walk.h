// The walk over the random-effect covariance parameters shared by the
// first-derivative driver and its tests (included by derivatives.h).
#pragma once

#include <cstdint>

#include "covariances/covparams.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/residualvars.h"

namespace tarsil::derivatives {

// A random effect that takes no part in the derivatives: all its
// components fixed, or the effect carried by the residual covariances.
inline bool skipped_effect(std::int32_t r) {
  const FixparametersBlock& f = fixparameters;
  if (f.fixedrand.allocated() && r <= f.fixedrand.ubound() && f.fixedrand(r) && f.fix_ivarno.allocated() &&
      f.fix_ivarno(0, r) < 0)
    return true;
  return r == residualvars.krndpeq;
}

// Full rank: (1,1), (1,2) .. (1,q), (2,2) .. (q,q); reduced rank m: the
// pairs i = 1..m, j = i..q; diagonal: the krfit variances; diagonal with one
// common variance: (1,1), the one parameter.
template <class F>
void walk_random_parameters(F&& f) {
  std::int32_t k = estimates.ngdstrt;
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    if (skipped_effect(r)) continue;
    const std::int32_t rows = common_variance(r) ? 1 : model.krfit(r);
    for (std::int32_t i = 1; i <= rows; ++i)
      for (std::int32_t j = i; j <= model.kkfit(r); ++j) {
        if (model.diagonal(r) && j > i) break;
        f(r, ++k);
      }
  }
}

}  // namespace tarsil::derivatives
