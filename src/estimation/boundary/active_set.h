// The maximum over the semi-definite matrices by an active set: the
// random effects' matrices that can lower their rank (covariances/
// pivot_limit.h) in the chart G = L D L' (L unit lower triangular in the
// matrix's pivot order, D diagonal), in which a row at zero is a
// conditional variance d_k of exactly 0, a bound; the other matrices by
// their elements.
#pragma once

#include <cstdint>

namespace tarsil {

// How the active-set steps ended: not taken (the point has no matrix on the
// rank road, or a layout they do not serve: the road before them decides),
// converged, or not; the steps on the factors' columns also give their best
// point back to the road before them where the residual goes singular
// (residual_at_floor: its rounds take the residual's pivots to their
// floor, and the steps go on from their end).
enum class ActiveSetEnd { not_taken, converged, unconverged, residual_at_floor };

// The equations up to which the boundary steps take derivatives from
// differences, a pass for each parameter (or three or four evaluations of
// log L), where those of one pass lose digits or leave out curvature: the
// slopes of a matrix with a row at zero from log L (active_set.cpp), the
// Newton matrix of the steps on the factors' columns from differences of
// the gradient (factor_curvature.cpp). Above, such passes cost what users
// notice (some forty on the two-trait test day of the benchmarks, 139,242
// equations at 1.5 s each, where its steps take 37 s in all), and the
// derivatives of one pass stand.
inline constexpr std::int32_t kDifferencesUpTo = 20000;

// From the best point: projected Newton steps of the average information in
// the chart above. The bound set holds every conditional variance at 0
// whose slope of log L (l_k' D_G l_k, D_G = dlog L / dG) is not above the
// criterion on the gradient; the elements of L below a variance at 0 carry
// no information and stay. The step of the free parameters goes to the
// maximum of the quadratic model; a variance that it takes below 0 is put
// at 0 (the projection), and the step is halved while log L does not rise.
// Converged when the rise that the model promises from the point is below
// a thousandth of the criterion on the change in log L (or its rounding),
// or when no step along it raises log L while it promises less than the
// criterion. Each iterate is said on the screen and in Iterates; xlike
// receives the log L of the best point, which the evaluator keeps. limit:
// the run's limit of AI-REML iterates, which bounds these steps where the
// run options gave it (else 30).
ActiveSetEnd active_set_steps(std::int32_t& iter, double& xlike, std::int32_t limit);

}  // namespace tarsil
