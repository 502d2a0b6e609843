// Numbering of the equations of the full model: the blocks of the ordinary
// numbering in the same order (covariables, fixed effects, random effects
// with identity covariance, the other random effects, the means), every
// random effect taking model.kkfit coefficients per level.
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "estimation/em/fullmodel/fullmodel.h"
#include "equations/numbering/equation_nos.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pxempc.h"

namespace tarsil {

void equation_nos_full(std::int32_t& neq) {
  const std::int32_t nq = numbers.nq, krand = numbers.krand;
  if (options.details) std::cout << base::list_line("pxem-setup: full equation nos");
  pxempc.fx_start2.fill(0);
  pxempc.cv_start2.fill(0);
  pxempc.rn_start2.fill(0);  // an effect without equations keeps 0
  pxempc.neq_mean2.fill(0);
  pxempc.nzero2 = 0;
  // (numbers.n2fr stays the count of the ordinary numbering.)
  std::int32_t e = 0;
  for (std::int32_t q = 1; q <= nq; ++q)
    for (std::int32_t i = 1; i <= numbers.ncov(q); ++i) update_cv_start(i, q, e, pxempc.cv_start2);
  // The covariable entries of a record carry the positions of the ordinary
  // numbering: the full numbering must give the covariables the same ones.
  for (std::int32_t q = 1; q <= nq; ++q)
    for (std::int32_t i = 1; i <= numbers.ncov(q); ++i)
      if (pxempc.cv_start2(i, q) != mudmap.cv_start(i, q))
        internal_fault("equation_nos_full: covariable " + std::to_string(i) + " of trait " + std::to_string(q) +
                       " starts after equation " + std::to_string(pxempc.cv_start2(i, q)) +
                       " in the full model but after " + std::to_string(mudmap.cv_start(i, q)) +
                       " in the ordinary equations");
  for (std::int32_t q = 1; q <= nq; ++q) {
    const std::int32_t r = options.equal_model ? 1 : q;
    for (std::int32_t f = 1; f <= numbers.nfix(r); ++f) update_fx_start(f, q, e, pxempc.fx_start2);
    zero_out_fix(numbers.nfix(r), q, pxempc.fx_start2, pxempc.ieqzero2, pxempc.nzero2);
  }
  for (std::int32_t k = 1; k <= krand; ++k)
    if (base::same_text(model.kovrnd(k), "IDE")) update_rn_start(k, model.kkfit(k), e, pxempc.rn_start2);
  for (std::int32_t k = 1; k <= krand; ++k)
    if (!base::same_text(model.kovrnd(k), "IDE") && !base::same_text(model.kovrnd(k), "PEQ"))
      update_rn_start(k, model.kkfit(k), e, pxempc.rn_start2);
  std::int32_t count = e;
  const bool listing = (options.verbose && options.setup_only) || options.details;
  for (std::int32_t q = 1; q <= nq; ++q) {
    if (!model.mean(q)) continue;
    count += 1;
    pxempc.neq_mean2(q) = count;
    if (listing) {
      static const base::Format f("(1x,a12,i2,4x,a4,t34,a4,i8,a4,i8)");
      std::cout << f("EquationNos:", q, "Mean", "From", count, "  To", count);
    }
  }
  neq = count;
}

}  // namespace tarsil
