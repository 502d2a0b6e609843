// Residual covariances held at zero: elements with a zero starting value
// and covariances between traits that no subject has recorded together.
#include <iostream>

#include "base/format.h"
#include "covariances/covparams.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

void fixresvars() {
  if (options.bestonly) return;
  const std::int32_t n = model.kkfit(0);
  auto& fixres = residualvars.fixres;
  auto& pairs = combinations.pairs;
  bool switch_word = false;
  std::int32_t q = 0;
  estimates.mestep = 1;
  for (; estimates.mestep <= model.rr_resteps; ++estimates.mestep) {
    if (model.diagonal(0)) {
      for (std::int32_t i = 1; i <= n; ++i) {
        if (model.cov(i, 0) == 0.0) fixres(i) = true;
        if (options.details) std::cout << base::list_line("fixres", i, i, bool(fixres(i)));
      }
      continue;
    }
    for (std::int32_t i = 1; i <= n; ++i) {
      for (std::int32_t j = i; j <= n; ++j) {
        ++q;
        if (i != j && pairs(j, i) < 1) {
          model.cov(q, 0) = 0.0;
          fixres(q) = true;
        } else if (model.cov(q, 0) == 0.0) {
          fixres(q) = true;
        }
        if (!switch_word && fixres(q) && !combinations.rrmecovs0) {
          for (std::int32_t k = 1; k < i; ++k)
            if (pairs(j, k) > 0) {
              switch_word = true;
              break;
            }
        }
        if (options.details)
          std::cout << base::list_line("fixres", i, j, bool(fixres(q)), pairs(j, i));
      }
    }
  }
  if (model.rr_resteps < 1) estimates.mestep = 1;
  if (switch_word && !options.force_chol) estimates.para_form(0) = "Original";
}

}  // namespace tarsil
