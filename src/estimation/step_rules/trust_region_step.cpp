// The step of a quadratic model within a trust region.
#include "estimation/step_rules/trust_region_step.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "linalg/symmetric_eigen.h"

namespace tarsil::step_rules {

TrustStep trust_region_step(const std::vector<double>& h, const std::vector<double>& g, const std::vector<double>& scale,
                            double radius) {
  TrustStep out;
  const std::size_t n = g.size();
  if (h.size() != n * n || scale.size() != n || !(radius > 0.0)) return out;
  for (const double d : scale)
    if (!(d > 0.0) || !std::isfinite(d)) return out;
  // In z = D s: A = D^-1 H D^-1 over its eigenvectors (the columns of a),
  // b = D^-1 g, c its part along each.
  std::vector<double> a(n * n), b(n), w;
  for (std::size_t j = 0; j < n; ++j) {
    b[j] = g[j] / scale[j];
    for (std::size_t i = 0; i < n; ++i) a[j * n + i] = h[j * n + i] / (scale[i] * scale[j]);
  }
  if (!linalg::symmetric_eigen(a, static_cast<int>(n), w)) return out;
  std::vector<double> c(n, 0.0);
  double bnorm = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < n; ++i) c[k] += a[k * n + i] * b[i];
    bnorm += b[k] * b[k];
  }
  bnorm = std::sqrt(bnorm);
  const double lowest = n > 0 ? w[0] : 0.0;
  const double top = n > 0 ? std::max({std::abs(w[n - 1]), std::abs(lowest), 1e-300}) : 1.0;
  const double tiny = 1e-12 * top;
  // The eigenvectors of the lowest eigenvalue (within tiny of it), and b's
  // part along them.
  std::size_t group = 0;
  double along_lowest = 0.0;
  while (group < n && w[group] - lowest <= tiny) {
    along_lowest += c[group] * c[group];
    ++group;
  }
  along_lowest = std::sqrt(along_lowest);
  // |z(mu)|, z(mu) = (A + mu I)^-1 b, from the eigenvector `from` on, and
  // its slope in mu.
  const auto length_at = [&](double mu, std::size_t from, double* slope) {
    double s = 0.0, ds = 0.0;
    for (std::size_t k = from; k < n; ++k) {
      const double e = w[k] + mu;
      s += c[k] * c[k] / (e * e);
      ds -= c[k] * c[k] / (e * e * e);
    }
    const double len = std::sqrt(s);
    if (slope != nullptr) *slope = len > 0.0 ? ds / len : 0.0;
    return len;
  };
  double mu = 0.0;
  bool hard = false;
  if (n == 0 || (lowest > 1e-10 * top && length_at(0.0, 0, nullptr) <= radius)) {
    out.newton = true;
  } else {
    double lo = std::max(0.0, -lowest), hi = lo + bnorm / radius + top;
    // The hard case: b has no part along the lowest eigenvectors of a
    // matrix not definite, and the rest of z at mu = -lowest lies within
    // the region; the step then goes on to the boundary along them.
    hard = !(lowest > 1e-10 * top) && along_lowest <= 1e-12 * bnorm && length_at(lo, group, nullptr) <= radius;
    if (hard) {
      mu = lo;
    } else {
      // The root of 1 / |z(mu)| - 1 / radius on (lo, hi): |z| falls from
      // infinity (or from above the radius) at lo to below it at hi.
      mu = 0.5 * (lo + hi);
      for (int i = 0; i < 200; ++i) {
        double slope = 0.0;
        const double len = length_at(mu, 0, &slope);
        if (std::abs(len - radius) <= 1e-12 * radius) break;
        if (len > radius) lo = mu; else hi = mu;
        if (!(hi - lo > 1e-15 * std::max(1.0, hi))) break;
        // Newton's rule on phi = 1/|z| - 1/radius: phi' = -|z|' / |z|^2.
        double next = slope < 0.0 ? mu - (1.0 / len - 1.0 / radius) * len * len / (-slope) : 0.5 * (lo + hi);
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        mu = next;
      }
    }
  }
  std::vector<double> z(n, 0.0);
  for (std::size_t k = hard ? group : 0; k < n; ++k) {
    const double e = w[k] + mu;
    if (!(std::abs(e) > 0.0)) continue;
    for (std::size_t i = 0; i < n; ++i) z[i] += a[k * n + i] * c[k] / e;
  }
  if (hard) {
    double zz = 0.0, zv = 0.0;
    for (std::size_t i = 0; i < n; ++i) zz += z[i] * z[i], zv += z[i] * a[i];
    const double tau = -zv + std::sqrt(std::max(0.0, zv * zv + radius * radius - zz));
    for (std::size_t i = 0; i < n; ++i) z[i] += tau * a[i];
  }
  out.step.assign(n, 0.0);
  double len = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    out.step[i] = z[i] / scale[i];
    len += z[i] * z[i];
  }
  out.length = std::sqrt(len);
  for (std::size_t i = 0; i < n; ++i) {
    double hs = 0.0;
    for (std::size_t j = 0; j < n; ++j) hs += h[j * n + i] * out.step[j];
    out.promise += out.step[i] * (g[i] - 0.5 * hs);
  }
  return out;
}

}  // namespace tarsil::step_rules
