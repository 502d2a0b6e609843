// Prediction error variances of all solutions on request (FORCE-SE) after an
// estimation that did not leave them: the coefficient matrix of the final
// parameters is factorised (or its factor reused), inverted in place within
// the pattern of its factor, and its diagonal kept in solutions.solerrs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "estimation/likelihood/cfactor.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_address.h"
#include "linalg/nodes_sweep.h"
#include "linalg/takahashi.h"
#include "services/trzroutines.h"
#include "output/write_randsolns.h"
#include "state/errorlines.h"
#include "state/densemme.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

void force_solerrors() {
  const bool no_factor = likelihoods.current.allocated() && likelihoods.current.size() > 0 &&
                         likelihoods.current(likelihoods.current.lbound()) == -999.99;
  if (options.principal && options.dense_mme && no_factor) return;
  // The dense equations give the standard errors of every estimation; those
  // that its derivative passes left belong to the point of the last pass,
  // the start of the last iterate: they are formed at the estimates.
  if (options.dense_mme && solutions.solserrors) {
    invert_for_solerrors();
    return;
  }
  if (!options.force_solerrs) return;
  if (solutions.solserrors && !options.principal) return;
  errorlines.errl.put(1, "Forcing calculation of standard errors for solutions");
  write_errlines(1, 1, false);
  invert_for_solerrors();
}

void invert_for_solerrors() {
  bool refactor = false, found = false, invalid = false;
  double logl = 0.0, m2logl = 0.0;
  setget_cfactor(estimates.parvec, estimates.nparm, -1, refactor, false, true, found, invalid, logl, m2logl);
  if (invalid) {
    // Not reached after an estimation, whose estimates are a valid point.
    errorlines.errl.put(1, "The coefficient matrix at the estimates is not positive definite:");
    errorlines.errl.put(2, "... the standard errors of the solutions cannot be formed");
    write_errlines(1, 2, true);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t nsrow = numbers.nsrow;
  if (!solutions.solerrs.allocated()) solutions.solerrs.allocate(1, nsrow);
  if (options.dense_mme) {
    // The dense factor is inverted in place.
    const std::string how(base::trim_right(densemme.how_factor));
    int n = nsrow, info = 0;
    if (how == "dpotrf") {
      const int ld = static_cast<int>(std::max<std::int64_t>(densemme.zhzfull.rows(), 1));
      if (n > 0) info = nodes_sweep::dense_inverse_of_factor(n, densemme.zhzfull.data(), ld);
      if (info != 0) lapack_rank(info, 13, "Dense Inverse", 6, "DPOTRI", false);
      for (std::int32_t i = 1; i <= nsrow; ++i) solutions.solerrs(i) = densemme.zhzfull(i, i);
    } else if (how == "dpptrf" || how == "dpftrf") {
      if (how == "dpptrf") {
        if (n > 0) dpptri_("L", &n, densemme.zdense.data(), &info, 1);
        if (info != 0) lapack_rank(info, 13, "Dense Inverse", 6, "DPPTRI", false);
      } else {
        if (n > 0) dpftri_("N", "L", &n, densemme.zdense.data(), &info, 1, 1);
        if (info != 0) lapack_rank(info, 13, "Dense Inverse", 6, "DPFTRI", false);
      }
      for (std::int32_t i = 1; i <= nsrow; ++i) solutions.solerrs(i) = densemme.zdense(ijdense(i, i, nsrow, how));
    } else {
      throw ProgrammedStop("force_se: the dense store \"" + how + "\" cannot be inverted");
    }
  } else {
    if (options.supernode)
      takainv_nodes(nsrow);
    else
      takaha_inverse(nsrow);
    for (std::int32_t i = 1; i <= nsrow; ++i) solutions.solerrs(i) = sparse.dia(i);
  }
  solutions.solserrors = true;
  for (std::int32_t i = likelihoods.current.lbound(); likelihoods.current.allocated() && i <= likelihoods.current.ubound();
       ++i)
    likelihoods.current(i) = -999.99;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  errorlines.errl.set(1, base::list_line("Coefficient matrix inverted: Time =", secs, " secs"));
  write_errlines(1, 1, false);
}

}  // namespace tarsil
