// The curvature of log L in the chart of the factors' columns from
// differences of the analytic gradient (factor_curvature.h).
#include "estimation/boundary/factor_steps/factor_curvature.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "estimation/boundary/probes_not_kept.h"
#include "estimation/step_rules/curvature_from_gradients.h"
#include "state/estimates.h"

namespace tarsil::factor_columns_internal {

// The Newton matrix of the free parameters (their places in the chart,
// nf x nf by columns) from forward differences of the analytic gradient
// in the chart: one derivative pass for each, the parameter moved alone up
// by its step (difference_step: by its information in the chart, af's
// diagonal, within a hundredth of its scale: the largest d of its factor
// for a d_c, the variance for a bounded one, else the larger of 1 and the
// value), so that a d_c or a variance stays inside. Each pass is one of
// the first derivatives alone (slopes_here): the differences read nothing
// of the average information, and the slopes alone are those of the point
// evaluated last, the residual's of a random regression too (its
// log-determinant part formed in the residual passes of the slopes
// themselves). gf: the gradient of the free parameters at theta. Minus the
// Hessian of log L in the chart, the chart's own curvature in it; empty
// where a pass fails. Evaluates points off the path of the estimation (not
// kept); the caller evaluates its own again.
// The steps of the differences of the free parameters, as above.
std::vector<double> difference_steps(const Layout& factors, const Values& theta, const std::vector<std::int32_t>& free,
                                     const std::vector<double>& af, double share) {
  const std::size_t nf = free.size();
  std::vector<double> steps(nf);
  for (std::size_t u = 0; u < nf; ++u) {
    const std::int32_t p = free[u];
    double scale = std::max(1.0, std::abs(theta[static_cast<std::size_t>(p)]));
    if (bounded_variance(p)) scale = theta[static_cast<std::size_t>(p)];
    for (const FactorColumns& f : factors)
      for (std::int32_t c = 0; c < f.r; ++c)
        if (f.at(c, c) == p) {
          scale = 0.0;
          for (std::int32_t k = 0; k < f.r; ++k) scale = std::max(scale, theta[static_cast<std::size_t>(f.at(k, k))]);
        }
    steps[u] = step_rules::difference_step(af[u * nf + u], scale, share);
  }
  return steps;
}

std::vector<double> curvature_by_differences(const Layout& factors, const Values& theta,
                                             const std::vector<std::int32_t>& free, const std::vector<double>& gf,
                                             const std::vector<double>& af, std::int32_t iter, double share) {
  const std::size_t nf = free.size();
  const std::vector<double> steps = difference_steps(factors, theta, free, af, share);
  const ProbesNotKept probes;
  const step_rules::MovedGradient moved = [&](int u, double h) {
    Values probe = theta;
    probe[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])] += h;
    // (A probe the evaluation refuses forms no equations: no slopes.)
    if (!(evaluate(factors, probe) > -1e35)) return std::vector<double>{};
    const Values g = gradient_in_chart(factors, probe, slopes_here(iter));
    std::vector<double> out(nf);
    for (std::size_t v = 0; v < nf; ++v) out[v] = g[static_cast<std::size_t>(free[v])];
    return out;
  };
  return step_rules::curvature_from_gradients(gf, steps, moved);
}

// The Newton matrix nm learnt along its own steps (curvature_along_steps):
// each pass moves the point along the step by as much as lets no free
// parameter move by more than its own difference step (share 1e-3, as
// curvature_by_differences), and reads minus the Hessian times the step
// from the change of the gradient. scale: the free parameters' standard
// errors' inverses (sqrt of af's diagonal). Empty where the steps do not
// meet the tolerance within kLearntPasses passes.
std::vector<double> curvature_along_newton_steps(const Layout& factors, const Values& theta,
                                                 const std::vector<std::int32_t>& free, const std::vector<double>& gf,
                                                 const std::vector<double>& af, const std::vector<double>& nm,
                                                 const std::vector<double>& scale, std::int32_t iter) {
  const std::size_t nf = free.size();
  const std::vector<double> steps = difference_steps(factors, theta, free, af, 1e-3);
  const ProbesNotKept probes;
  const step_rules::TimesDirection times = [&](const std::vector<double>& d) -> std::vector<double> {
    double t = HUGE_VAL;
    for (std::size_t u = 0; u < nf; ++u)
      if (d[u] != 0.0) t = std::min(t, steps[u] / std::abs(d[u]));
    if (!(t > 0.0) || !std::isfinite(t)) return {};
    Values probe = theta;
    for (std::size_t u = 0; u < nf; ++u) probe[static_cast<std::size_t>(free[u])] += t * d[u];
    if (!(evaluate(factors, probe) > -1e35)) return {};
    const Values g = gradient_in_chart(factors, probe, slopes_here(iter));
    std::vector<double> out(nf);
    for (std::size_t v = 0; v < nf; ++v) {
      out[v] = (gf[v] - g[static_cast<std::size_t>(free[v])]) / t;
      if (!std::isfinite(out[v])) return {};
    }
    return out;
  };
  const step_rules::LearntAlongSteps l =
      step_rules::curvature_along_steps(nm, gf, scale, times, kLearntTolerance, kLearntPasses);
  return l.met ? l.matrix : std::vector<double>{};
}

}  // namespace tarsil::factor_columns_internal
