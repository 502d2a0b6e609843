// The set-up of the iterative-solution mode.
#include "solve/solvit_setup.h"

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/numbering/dpositions.h"
#include "estimation/likelihood/setup4like.h"
#include "relationships/nrm_dispatch.h"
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

// Fills the shared state blocks in a fixed sequence: residual inverses, random-effect inverses,
// the genetic-group inverse if ggmatrix is set, position tables, then the equation order. Both
// covariance inversions take the same parameter vector, estimates.parvec, and report failure
// through a flag that is turned into a message here.
void setup_solvit() {
  if (options.details) std::cout << base::list_line("Start set-up SOLVIT");
  ResidualvarsBlock& rv = residualvars;
  alloc_resids();
  const bool randreg = model.anal_type == 3 || model.anal_type == 4;
  // Only analysis types 3 and 4 need this array, and one already allocated is kept. Its rows hold
  // a half-stored symmetric matrix: nq = 3 gives 3 * 4 / 2 = 6 rows for each step. Negative counts
  // are taken as 0.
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
  // Extents are raised to at least 1, so the arrays below have an element even when there are no
  // random effects (krand = 0 gives detl one column).
  const std::int32_t krand = std::max(numbers.krand, 1), mfit = std::max(numbers.mfit, 1);
  if (!rn.detl.allocated()) rn.detl.assign(1, krand, 0.0);
  if (!rn.sigs.allocated()) rn.sigs.allocate({1, 1, 1}, {mfit, mfit, krand});
  if (!rn.detran.allocated()) rn.detran.assign(1, krand, 0.0);
  std::int32_t currnd = 0;
  // Cleared again so that the test after g_inverse reflects that call alone, not the outcome of
  // rinverse.
  invalid = false;
  g_inverse(estimates.parvec, estimates.nparm, 0, currnd, invalid);
  if (invalid) {
    errorlines.errl.put(1, "\"SOLVIT\": Invalid matrix of random effects covariances");
    write_errlines(1, 1, true);
  }
  if (randasfix.ggmatrix) ggenmatinv();
  dpositions();
  const std::int32_t n = mmequations.neqns;
  // The order is the identity: for n = 3 it holds 1, 2, 3. With no equations one element remains,
  // at 0.
  orders.ieqnew.assign(1, std::max(n, 1), 0);
  for (std::int32_t i = 1; i <= n; ++i) orders.ieqnew(i) = i;
}

namespace {

// Whether the covariance matrix of random effect k, as the equations hold
// it, has a row at zero at the pivot of a row at zero (its inverse in the
// equations, not the factor form of covariances/given_rank.h).
bool row_at_zero_in_equations(std::int32_t k) {
  // Either condition settles the answer without looking for the smallest pivot.
  if (given_point_in_factor_form() || !given_matrix_may_hold_zeros(k)) return false;
  const SmallestPivot p = smallest_pivot(model.cov, k);
  // A pivot below psmall is not enough by itself; it must also be recognised as the one given to a
  // row at zero.
  return p.pivot < numbers.psmall && given_pivot_at_zero(p.pivot, k, p.row);
}

}  // namespace

void refuse_fixed_levels_beside_row_at_zero(const std::string& mode, const std::string& asked, const std::string& give) {
  if (!options.pseudofix) return;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    // Fixed levels are tested first, so effects without them never reach the pivot search.
    if (!has_fixed_level_entries(k) || !row_at_zero_in_equations(k)) continue;
    const std::string name(base::trim_right(model.krandom(k)));
    std::string level;
    // Stops at the first entry belonging to effect k: if entries 1 and 2 belong to other effects
    // and 3 and 4 to k, only entry 3 is named.
    for (std::int32_t i = 1; i <= randasfix.npsfix && level.empty(); ++i) {
      if (!fixed_level_entry_of(i, k)) continue;
      level = "level " + std::to_string(randasfix.psfixcode(i));
      // The place is optional text; the bound is checked before the element is read, as the list
      // may be shorter than npsfix.
      if (randasfix.psfixplace.allocated() && i <= randasfix.psfixplace.ubound() && !randasfix.psfixplace(i).empty())
        level += ", " + randasfix.psfixplace(i);
    }
    errorlines.errl.put(1, "\"" + mode + "\": the covariance matrix of \"" + covariance_matrix_name(k) +
                               "\" has a row at zero, held in the equations at the pivot of a row at zero,");
    errorlines.errl.put(2, "  and levels of \"" + name + "\" are treated as fixed (PSEUDOFIX " + level + "):");
    errorlines.errl.put(3, "  along the row at zero their effects rest on the records alone, beside the inverse of that pivot,");
    errorlines.errl.put(4, "  and " + asked + " not converge on such equations");
    errorlines.errl.put(5, "  " + give);
    // The range must match the lines put above, 1 to 5.
    write_errlines(1, 5, true);
  }
}

}  // namespace tarsil
