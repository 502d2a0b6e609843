// The curvature of log L from forward differences of its gradient.
#include "estimation/step_rules/curvature_from_gradients.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "linalg/symmetric_eigen.h"

namespace tarsil::step_rules {

namespace {
std::vector<double> definite_rank_two(const std::vector<double>& m, const std::vector<double>& s,
                                      const std::vector<double>& y);
}  // namespace

// A scale of zero gives a step of zero, which curvature_from_gradients turns down. With scale 1
// and share 0.01, info 400 gives 0.01 / 20 = 0.0005, while info 0.25 would give 0.02 and is cut to
// 0.01.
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
    // Written as a negation so that a NaN step is turned down too.
    if (!(h > 0.0) || !std::isfinite(h)) return {};
    const std::vector<double> g = moved(static_cast<int>(u), h);
    if (g.size() != n) return {};
    for (std::size_t v = 0; v < n; ++v) {
      m[u * n + v] = (g0[v] - g[v]) / h;
      if (!std::isfinite(m[u * n + v])) return {};
    }
  }
  // The forward differences err differently by column, so the two values of a pair disagree
  // slightly; their mean goes to both places at once, and v < u visits each pair once.
  for (std::size_t u = 0; u < n; ++u)
    for (std::size_t v = 0; v < u; ++v) m[u * n + v] = m[v * n + u] = 0.5 * (m[u * n + v] + m[v * n + u]);
  return m;
}

std::vector<double> symmetric_rank_one(const std::vector<double>& m, const std::vector<double>& s,
                                       const std::vector<double>& y) {
  const std::size_t n = s.size();
  if (y.size() != n || m.size() != n * n) return {};
  std::vector<double> r(n);
  double rs = 0.0, rr = 0.0, ss = 0.0;
  for (std::size_t u = 0; u < n; ++u) {
    double ms = 0.0;
    for (std::size_t v = 0; v < n; ++v) ms += m[v * n + u] * s[v];
    r[u] = y[u] - ms;
    rs += r[u] * s[u];
    rr += r[u] * r[u];
    ss += s[u] * s[u];
  }
  if (!std::isfinite(rs) || !std::isfinite(rr) || !std::isfinite(ss)) return {};
  std::vector<double> out = m;
  // r = 0 needs its own test: both sides of the comparison are then 0, it would pass, and the
  // update would divide 0 by 0.
  if (rr == 0.0 || !(std::abs(rs) >= 1e-8 * std::sqrt(rr * ss))) return out;
  // rs may be negative, so a definite m can come out indefinite; curvature_along_steps checks for
  // that.
  for (std::size_t u = 0; u < n; ++u)
    for (std::size_t v = 0; v < n; ++v) out[v * n + u] += r[u] * r[v] / rs;
  return out;
}

namespace {
// m - m s s' m / (s' m s) + y y' / (y' s): definite with m where y' s > 0;
// empty where y' s or s' m s is not positive.
std::vector<double> definite_rank_two(const std::vector<double>& m, const std::vector<double>& s,
                                      const std::vector<double>& y) {
  const std::size_t n = s.size();
  std::vector<double> ms(n, 0.0);
  double sms = 0.0, ys = 0.0;
  for (std::size_t u = 0; u < n; ++u) {
    for (std::size_t v = 0; v < n; ++v) ms[u] += m[v * n + u] * s[v];
    sms += s[u] * ms[u];
    ys += y[u] * s[u];
  }
  // Empty here, not m unchanged as in symmetric_rank_one, so that the caller stops with the matrix
  // it had.
  if (!(sms > 0.0) || !(ys > 0.0) || !std::isfinite(sms) || !std::isfinite(ys)) return {};
  std::vector<double> out = m;
  // Applied to s, the two terms give y - m s, so the new matrix takes s to y, as the update of
  // rank one does.
  for (std::size_t u = 0; u < n; ++u)
    for (std::size_t v = 0; v < n; ++v) out[v * n + u] += y[u] * y[v] / ys - ms[u] * ms[v] / sms;
  return out;
}
}  // namespace

LearntAlongSteps curvature_along_steps(std::vector<double> m, const std::vector<double>& g,
                                       const std::vector<double>& scale, const TimesDirection& times, double tolerance,
                                       int most) {
  const std::size_t n = g.size();
  LearntAlongSteps out;
  if (m.size() != n * n || scale.size() != n) return out;
  // The gradient stays that of the starting point throughout, since the steps are only tried and
  // never taken; one norm serves every pass.
  double gg = 0.0;
  for (std::size_t u = 0; u < n; ++u) gg += (g[u] / scale[u]) * (g[u] / scale[u]);
  for (int k = 0; k < most; ++k) {
    bool definite = false;
    const std::vector<double> s = linalg::solve_over_eigenvectors(m, g, static_cast<int>(n), &definite);
    if (!definite || s.size() != n) break;
    const std::vector<double> hs = times(s);
    // Counted before the result is looked at, so a failed pass is included.
    ++out.passes;
    if (hs.size() != n) break;
    double rr = 0.0;
    for (std::size_t u = 0; u < n; ++u) rr += ((g[u] - hs[u]) / scale[u]) * ((g[u] - hs[u]) / scale[u]);
    if (!std::isfinite(rr)) break;
    std::vector<double> moved = symmetric_rank_one(m, s, hs);
    if (moved.empty()) break;
    // The update of rank one can leave the matrix indefinite (near the
    // maximum, where the step's residual is nearly orthogonal to it): the
    // update of rank two that keeps it definite where s' H s > 0.
    bool still = false;
    // Only the flag is wanted; the solution is dropped.
    linalg::solve_over_eigenvectors(moved, g, static_cast<int>(n), &still);
    if (!still) moved = definite_rank_two(m, s, hs);
    if (moved.empty()) break;
    m = std::move(moved);
    // Tested after the update, so that the matrix handed back has learnt from the last pass too.
    // Both sides are squared: tolerance 0.1 asks for rr at most 0.01 gg.
    if (rr <= tolerance * tolerance * gg) {
      out.met = true;
      break;
    }
  }
  // After an early break this is the last matrix accepted, with met false.
  out.matrix = std::move(m);
  return out;
}

}  // namespace tarsil::step_rules
