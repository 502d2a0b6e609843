// A structured secant update of the curvature a Newton matrix leaves out.
#include "estimation/step_rules/left_out_curvature.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace tarsil::step_rules {

// Turns the step and starting gradient left by the caller into a secant pair, which with_left_out
// later replays on a freshly formed matrix.
void learn_left_out(LeftOutCurvature& left, const std::vector<double>& g) {
  const std::size_t n = g.size();
  std::vector<double> step;
  // Taken out before the checks, so that a step refused below is used up too and cannot be paired
  // with a later gradient.
  step.swap(left.step);
  if (n == 0 || step.size() != n || left.gradient.size() != n) return;
  std::vector<double> y(n);
  double sy = 0.0;
  for (std::size_t u = 0; u < n; ++u) {
    y[u] = left.gradient[u] - g[u];
    sy += y[u] * step[u];
  }
  // Written negated so that a NaN is refused as well.
  if (!(sy > 0.0) || !std::isfinite(sy)) return;
  left.steps.push_back(std::move(step));
  left.falls.push_back(std::move(y));
  while (left.steps.size() > n) {
    left.steps.erase(left.steps.begin());
    left.falls.erase(left.falls.begin());
  }
}

std::vector<double> with_left_out(const LeftOutCurvature& left, const std::vector<double>& base) {
  std::vector<double> m = base;
  for (std::size_t k = 0; k < left.steps.size() && k < left.falls.size(); ++k) {
    const std::vector<double>& s = left.steps[k];
    const std::vector<double>& y = left.falls[k];
    const std::size_t n = s.size();
    if (y.size() != n || m.size() != n * n) continue;
    // Formed whole from m as the earlier pairs left it, before m changes.
    std::vector<double> ms(n, 0.0);
    double sy = 0.0, sms = 0.0;
    for (std::size_t u = 0; u < n; ++u) {
      sy += s[u] * y[u];
      for (std::size_t v = 0; v < n; ++v) ms[u] += m[v * n + u] * s[v];
    }
    for (std::size_t u = 0; u < n; ++u) sms += s[u] * ms[u];
    if (!(sy > 0.0) || !(sms > 0.0)) continue;
    // Afterwards m s = y: with n = 1, m = 4, s = 0.5, y = 3, it becomes 4 + 9/1.5 - 4/1 = 6.
    for (std::size_t u = 0; u < n; ++u)
      for (std::size_t v = 0; v < n; ++v) m[v * n + u] += y[u] * y[v] / sy - ms[u] * ms[v] / sms;
  }
  return m;
}

}  // namespace tarsil::step_rules
