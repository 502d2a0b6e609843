// The curvature of log L from forward differences of its gradient.
#include "estimation/step_rules/curvature_from_gradients.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tarsil::step_rules {

double difference_step(double info, double scale, double share) {
  const double most = 1e-2 * std::abs(scale);
  return info > 0.0 && std::isfinite(info) ? std::min(share / std::sqrt(info), most) : most;
}

std::vector<double> curvature_from_gradients(const std::vector<double>& g0, const std::vector<double>& steps,
                                             const MovedGradient& moved) {
  const std::size_t n = g0.size();
  if (steps.size() != n) return {};
  std::vector<double> m(n * n, 0.0);
  for (std::size_t u = 0; u < n; ++u) {
    const double h = steps[u];
    if (!(h > 0.0) || !std::isfinite(h)) return {};
    const std::vector<double> g = moved(static_cast<int>(u), h);
    if (g.size() != n) return {};
    for (std::size_t v = 0; v < n; ++v) {
      m[u * n + v] = (g0[v] - g[v]) / h;
      if (!std::isfinite(m[u * n + v])) return {};
    }
  }
  for (std::size_t u = 0; u < n; ++u)
    for (std::size_t v = 0; v < u; ++v) m[u * n + v] = m[v * n + u] = 0.5 * (m[u * n + v] + m[v * n + u]);
  return m;
}

}  // namespace tarsil::step_rules
