// The variances that a derivative-free search holds at the limit for small
// pivots, where no AI-REML checks its end: the limit lowered and the
// search taken on from its best point, the cost of the last limit judged
// by log L itself.
#pragma once

#include <functional>

namespace tarsil {

// Whether the end of a converged derivative-free search takes that road:
// weights that follow the point whose derivatives AI-REML does not take
// (sire-dam weights, point_weights_refusal: AI-REML, and so the check of
// the search and the settling of its boundary, are not available) but
// which keep a value at a variance of 0 (the sire and dam variances enter
// as F_s s2_s + F_d s2_d over s2_s + s2_d + s2_e), a variance held at the
// limit for small pivots, and the limit not given by the run options.
bool held_variances_go_down_by_search();

// While a variance of the best point stands at the limit (within twice
// it; lower_pivot_limit lowers the limit to a thousandth, down to the
// lowest), the search (which starts from estimates.parvec) goes on from
// the best point at the lower limit. log L is linear in a pivot near 0
// (the weights as smooth in it as V), so a rise d as the pivot goes from
// a to b < a puts the cost of holding it at b, against 0, at
// d b / (a - b); the road stops where that cost is below the criterion on
// log L (maximise.aiconv_like). Returns that cost (-1 where no search
// ran, a search ended unconverged or the variance left the limit); where
// it stays above the criterion at the lowest limit the end is unconverged,
// the reason said (maximise.unconv_reason).
double held_variances_down_by_search(const std::function<void()>& search);

}  // namespace tarsil
