// State block pxempc: what the parameter-expanded EM steps keep between
// iterates (fields used so far).
#pragma once

#include "base/array.h"
#include "base/array3.h"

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
  // Reduced-rank models: the same equations in the numbering of the full
  // model (entry m names the equation of ieqfx(m)).
  base::Vec<std::int32_t> ieqfx2{"ieqfx2"};
  // Per random effect: the data part links no two of its levels.
  base::Vec<bool> noacross{"noacross"};

  // ---- The full model of a reduced-rank analysis: every random effect at
  // its full order of fit (kkfit coefficients per level).
  // Start values (the equation before the first) of covariable (i, q),
  // fixed effect (f, q) and random effect k (0 for an effect without
  // equations of its own); equation of the mean of trait q (0: none).
  base::Mat<std::int32_t> fx_start2{"fx_start2"}, cv_start2{"cv_start2"};
  base::Vec<std::int32_t> rn_start2{"rn_start2"};
  base::Vec<std::int32_t> neq_mean2{"neq_mean2"};
  // Fixed-effect equations of the full model set to zero (1..nzero2).
  base::Vec<std::int32_t> ieqzero2{"ieqzero2"};
  std::int32_t nzero2 = 0;
  // Entries of the coefficient vector of a record per trait (neff2), the
  // largest (meff2), and the most equations of one subject (maxnr2).
  base::Vec<std::int32_t> neff2{"neff2"};
  std::int32_t meff2 = 0;
  std::int32_t maxnr2 = 0;
  // (random effect of the trait, trait): entries before the effect's first
  // coefficient in a record's coefficient vector.
  base::Mat<std::int32_t> kkst2{"kkst2"};
  // (entry, record) of the subject in hand: coefficient, not zero, exactly 1.
  base::Mat<double> dd2{"dd2"};
  base::Mat<bool> lldd2{"lldd2"}, l1dd2{"l1dd2"};
  // The same per trait combination (entry, record, combination).
  base::Arr3<double> dd_all2{"dd_all2"};
  base::Arr3<bool> lldd_all2{"lldd_all2"}, l1dd_all2{"l1dd_all2"};
  // Per random effect, from the full recoding: no subject holds equations
  // of two different levels of the effect, so that no element of the
  // full-model matrix can link two of its levels.
  base::Vec<bool> noacross_full{"noacross_full"};

  std::int32_t& px_unknown(std::int32_t k, std::int32_t q, std::int32_t r) {
    return ijndx((q - 1) * ijndx_mfit + k, r);
  }
};

inline PxempcBlock pxempc;

}  // namespace tarsil
