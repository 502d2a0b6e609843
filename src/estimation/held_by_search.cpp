// The variances a derivative-free search holds at the limit for small
// pivots, taken down by the search itself where no AI-REML can check its
// end (held_by_search.h).
#include "estimation/held_by_search.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/pivot_limit.h"
#include "estimation/em/maximum_check.h"
#include "estimation/information/weight_derivs.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace held_by_search {

// The pivot of parameter p (a factor's diagonal) of the best point, in
// standard units (on the scale of its trait's variance).
double pivot_of(std::int32_t p) {
  const double x = estimates.parbest(p);
  return estimates.parlogs(p) ? std::exp(2.0 * x) : x * x;
}

// The factors' diagonal of the best point that stands within twice the
// limit for small pivots (a search's best point stands at the limit or
// near it: the simplex's vertices close in on it) with the largest pivot,
// 0 where none.
std::int32_t held_parameter() {
  if (!estimates.iparnos.allocated() || !estimates.parlogs.allocated() || !estimates.parbest.allocated()) return 0;
  std::int32_t held = 0;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (estimates.iparnos(2, p) != estimates.iparnos(3, p) || parameter_at_zero(p)) continue;
    const std::string& form = estimates.para_form(estimates.iparnos(1, p));
    if (!base::same_text(form, "Variance") && !base::same_text(form, "Cholesky")) continue;
    if (pivot_of(p) <= 2.0 * parameter_floor(p) && (held == 0 || pivot_of(p) > pivot_of(held))) held = p;
  }
  return held;
}

}  // namespace held_by_search

bool held_variances_go_down_by_search() {
  using namespace held_by_search;
  if (!options.weighted || weightedanal.weigh_type.substr(0, 6) != "sirdam" || point_weights_refusal().empty())
    return false;
  return !numbers.psmall_given && held_parameter() > 0;
}

double held_variances_down_by_search(const std::function<void()>& search) {
  using namespace held_by_search;
  double cost = -1.0;
  const double criterion = maximise.aiconv_like;
  for (std::int32_t p = held_parameter(); p > 0; p = held_parameter()) {
    const double before = estimates.xbest, limit = std::abs(numbers.psmall), from = pivot_of(p);
    if (!lower_pivot_limit()) break;
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    say_on_screen_and_in_iterates(
        {" *** A variance at the limit for small pivots, " + base::printed("%.1e", limit) + " times its trait's variance:",
         "     the weights follow it and keep a value at 0, so the search goes on from its best point",
         "     (log L = " + base::printed("%.6f", before) + ") at the limit " + base::printed("%.1e", std::abs(numbers.psmall))});
    search();
    if (maximise.unconverged) return -1.0;
    const double rise = std::max(0.0, estimates.xbest - before), to = pivot_of(p);
    // (A variance that rose from the limit stands inside: no cost.)
    cost = to < from ? rise * to / (from - to) : 0.0;
    if (cost < criterion) return cost;
  }
  if (cost >= criterion) {
    maximise.unconverged = true;
    maximise.unconv_reason = "a variance held at the lowest limit for small pivots, " +
                             base::printed("%.1e", std::abs(numbers.psmall)) + " times its trait's variance, costs about " +
                             base::printed("%.1e", cost) + " in log L against 0, above the criterion " +
                             base::printed("%g", criterion) + ": run option --pivot<value> moves the limit lower";
  }
  return cost;
}

}  // namespace tarsil
