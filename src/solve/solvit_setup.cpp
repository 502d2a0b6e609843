// The set-up of the iterative-solution mode.
#include "solve/solvit_setup.h"

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "base/format.h"
#include "base/stops.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/numbering/dpositions.h"
#include "estimation/likelihood/setup4like.h"
#include "services/trzroutines.h"
#include "solve/llbuild.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/residualvars.h"

namespace tarsil {

void setup_solvit() {
  if (options.details) std::cout << base::list_line("Start set-up SOLVIT");
  ResidualvarsBlock& rv = residualvars;
  alloc_resids();
  const bool randreg = model.anal_type == 3 || model.anal_type == 4;
  if (randreg && !rv.eevec.allocated()) {
    const std::int64_t nq = std::max(numbers.nq, 0), steps = std::max(model.rr_resteps, 0);
    reported_alloc("eevec", {nq * (nq + 1) / 2, steps}, [&] { rv.eevec.assign(nq * (nq + 1) / 2, steps, 0.0); });
  }
  bool invalid = false;
  rinverse(estimates.parvec, estimates.nparm, 0, invalid);
  if (invalid) {
    errorlines.errl.put(1, "\"SOLVIT\": Invalid matrix of error covariances");
    write_errlines(1, 1, true);
  }
  RandomvarsBlock& rn = randomvars;
  const std::int32_t krand = std::max(numbers.krand, 1), mfit = std::max(numbers.mfit, 1);
  if (!rn.detl.allocated()) rn.detl.assign(1, krand, 0.0);
  if (!rn.sigs.allocated()) rn.sigs.allocate({1, 1, 1}, {mfit, mfit, krand});
  if (!rn.detran.allocated()) rn.detran.assign(1, krand, 0.0);
  std::int32_t currnd = 0;
  invalid = false;
  g_inverse(estimates.parvec, estimates.nparm, 0, currnd, invalid);
  if (invalid) {
    errorlines.errl.put(1, "\"SOLVIT\": Invalid matrix of random effects covariances");
    write_errlines(1, 1, true);
  }
  if (randasfix.ggmatrix) ggenmatinv();
  dpositions();
  const std::int32_t n = mmequations.neqns;
  orders.ieqnew.assign(1, std::max(n, 1), 0);
  for (std::int32_t i = 1; i <= n; ++i) orders.ieqnew(i) = i;
}

}  // namespace tarsil
