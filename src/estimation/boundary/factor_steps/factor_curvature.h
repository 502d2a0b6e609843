// The curvature of log L in the chart of the factors' columns from
// differences of the analytic gradient: forward differences along each free
// parameter, or along the Newton steps themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "estimation/boundary/factor_steps/factor_chart.h"

namespace tarsil::factor_columns_internal {

// The Newton matrix of the free parameters (their places in the chart,
// nf x nf by columns) from forward differences of the analytic gradient
// in the chart, each parameter moved alone by its difference step (share
// of its scale); gf: the gradient of the free parameters at theta. Minus
// the Hessian of log L in the chart; empty where a pass fails (a probe
// the evaluation refuses among them). Evaluates points off the path of
// the estimation; the caller evaluates its own again.
std::vector<double> curvature_by_differences(const Layout& factors, const Values& theta,
                                             const std::vector<std::int32_t>& free, const std::vector<double>& gf,
                                             const std::vector<double>& af, std::int32_t iter, double share = 1e-2);

// The Newton matrix nm learnt along its own steps (curvature_along_steps):
// each pass moves the point along the step by as much as lets no free
// parameter move by more than its own difference step (share 1e-3, as
// curvature_by_differences), and reads minus the Hessian times the step
// from the change of the gradient. scale: the free parameters' standard
// errors' inverses (sqrt of af's diagonal). Empty where the steps do not
// meet the tolerance within kLearntPasses passes.
inline constexpr int kLearntPasses = 12;
inline constexpr double kLearntTolerance = 1e-3;
std::vector<double> curvature_along_newton_steps(const Layout& factors, const Values& theta,
                                                 const std::vector<std::int32_t>& free, const std::vector<double>& gf,
                                                 const std::vector<double>& af, const std::vector<double>& nm,
                                                 const std::vector<double>& scale, std::int32_t iter);

}  // namespace tarsil::factor_columns_internal
