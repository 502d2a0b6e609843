// State block pxempc: what the parameter-expanded EM steps keep between
// iterates (fields used so far).
#pragma once

#include "base/array.h"

namespace tarsil {

struct PxempcBlock {
  // The equations were ordered again: the PX-EM step collects its
  // fixed-effect equation numbers anew.
  bool redo_fxnos = false;
  // (mfit, mfit): the new covariance matrix of the effect in hand handed to
  // the PX step, and the expansion matrix of that step.
  base::Mat<double> hh{"hh"}, alpha{"alpha"};

  // Order of the coefficient matrix the PX regression reads its data part
  // from (the ordinary equations unless the model is reduced-rank).
  std::int32_t nsrow2 = 0;
  // Numbers of the PX regression's unknowns: element (k, q) of the
  // expansion matrix of random effect r at ijndx((q - 1) mfit + k, r),
  // r = 0..krand (layer 0 and elements without an unknown hold 0); see
  // px_unknown. npx: the largest number.
  base::Mat<std::int32_t> ijndx{"ijndx"};
  std::int32_t ijndx_mfit = 0;
  // (npx, npx) and (npx): the PX regression's equations.
  base::Mat<double> pxlhs{"pxlhs"};
  base::Vec<double> pxrhs{"pxrhs"};
  // Ordered equation numbers of the fixed effects, means and covariables
  // (1..nnfx meaningful; 0 for a covariable equation not in the system).
  base::Vec<std::int32_t> ieqfx{"ieqfx"};
  std::int32_t nnfx = 0;
  // Per random effect: the data part links no two of its levels.
  base::Vec<bool> noacross{"noacross"};

  std::int32_t& px_unknown(std::int32_t k, std::int32_t q, std::int32_t r) {
    return ijndx((q - 1) * ijndx_mfit + k, r);
  }
};

inline PxempcBlock pxempc;

}  // namespace tarsil
