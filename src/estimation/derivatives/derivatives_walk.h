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

// A random effect whose covariance matrix is held at its values as a
// whole (FIXVAR ... ALL): its parameters stand in the parameter vector,
// but take no part in the derivatives.
inline bool held_effect(std::int32_t r) {
  const FixparametersBlock& f = fixparameters;
  return f.fixedrand.allocated() && r <= f.fixedrand.ubound() && f.fixedrand(r) && f.fix_ivarno.allocated() &&
         f.fix_ivarno(0, r) < 0;
}

// A random effect that takes no part in the derivatives: all its
// components fixed, or the effect carried by the residual covariances.
inline bool skipped_effect(std::int32_t r) { return held_effect(r) || r == residualvars.krndpeq; }

// Full rank: (1,1), (1,2) .. (1,q), (2,2) .. (q,q); reduced rank m: the
// pairs i = 1..m, j = i..q; diagonal: the krfit variances; diagonal with one
// common variance: (1,1), the one parameter. The parameters of the effect
// carried by the residual covariances stand among the residual ones and
// are not counted here; those of a matrix held at its values are counted
// (they hold their places in the parameter vector) but not treated.
template <class F>
void walk_random_parameters(F&& f) {
  std::int32_t k = estimates.ngdstrt;
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    if (r == residualvars.krndpeq) continue;
    const bool held = held_effect(r);
    const std::int32_t rows = common_variance(r) ? 1 : model.krfit(r);
    for (std::int32_t i = 1; i <= rows; ++i)
      for (std::int32_t j = i; j <= model.kkfit(r); ++j) {
        if (model.diagonal(r) && j > i) break;
        ++k;
        if (!held) f(r, k);
      }
  }
}

}  // namespace tarsil::derivatives
