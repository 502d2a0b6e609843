// The step of a quadratic model within a trust region, checked against the
// maximum of the model over the region found by a search of its own (a
// fine scan of the boundary of the ellipse in two parameters, random
// points of the region in three) and against the Newton step inside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "estimation/step_rules/trust_region_step.h"

namespace tarsil::testing {
namespace {

double model(const std::vector<double>& h, const std::vector<double>& g, const std::vector<double>& s) {
  const std::size_t n = g.size();
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double hs = 0.0;
    for (std::size_t j = 0; j < n; ++j) hs += h[j * n + i] * s[j];
    m += s[i] * (g[i] - 0.5 * hs);
  }
  return m;
}

double scaled_length(const std::vector<double>& d, const std::vector<double>& s) {
  double l = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) l += d[i] * d[i] * s[i] * s[i];
  return std::sqrt(l);
}

struct Case2 {
  const char* what;
  std::vector<double> h, g, d;
  double radius;
  bool newton;  // the Newton step inside the region
};

TEST(TrustRegionStep, TwoParametersMeetTheMaximumOverTheRegion) {
  const std::vector<Case2> cases = {
      {"definite, Newton step inside", {2.0, 0.5, 0.5, 1.0}, {0.3, -0.2}, {1.0, 2.0}, 10.0, true},
      {"definite, Newton step outside", {2.0, 0.5, 0.5, 1.0}, {0.3, -0.2}, {1.0, 2.0}, 0.05, false},
      {"indefinite", {1.0, 0.0, 0.0, -2.0}, {0.5, 0.3}, {1.0, 1.0}, 1.0, false},
      {"indefinite, scales far apart", {40.0, 3.0, 3.0, -0.02}, {2.0, 0.01}, {10.0, 0.1}, 0.7, false},
      {"hard case: no slope along the negative curvature", {1.0, 0.0, 0.0, -1.0}, {0.5, 0.0}, {1.0, 1.0}, 2.0, false},
      {"semi-definite, no slope along the null direction", {1.0, 0.0, 0.0, 0.0}, {0.1, 0.0}, {1.0, 1.0}, 3.0, false},
      {"negative definite", {-1.0, 0.2, 0.2, -0.5}, {0.1, 0.1}, {1.0, 3.0}, 0.4, false},
  };
  for (const Case2& c : cases) {
    SCOPED_TRACE(c.what);
    const step_rules::TrustStep t = step_rules::trust_region_step(c.h, c.g, c.d, c.radius);
    ASSERT_EQ(t.step.size(), 2u);
    EXPECT_EQ(t.newton, c.newton);
    EXPECT_NEAR(t.length, scaled_length(c.d, t.step), 1e-12 * c.radius);
    EXPECT_NEAR(t.promise, model(c.h, c.g, t.step), 1e-12 * (1.0 + std::abs(t.promise)));
    EXPECT_LE(t.length, c.radius * (1.0 + 1e-9));
    // The model's maximum over the region: on its boundary (a scan of the
    // ellipse), or the stationary point inside where H is definite.
    double best = 0.0;
    const int points = 200000;
    for (int k = 0; k < points; ++k) {
      const double a = 2.0 * M_PI * k / points;
      best = std::max(best, model(c.h, c.g, {c.radius * std::cos(a) / c.d[0], c.radius * std::sin(a) / c.d[1]}));
    }
    const double det = c.h[0] * c.h[3] - c.h[1] * c.h[2];
    if (c.h[0] > 0.0 && det > 0.0) {
      const std::vector<double> inside = {(c.h[3] * c.g[0] - c.h[2] * c.g[1]) / det, (c.h[0] * c.g[1] - c.h[1] * c.g[0]) / det};
      if (scaled_length(c.d, inside) <= c.radius) {
        best = std::max(best, model(c.h, c.g, inside));
        if (c.newton) {
          for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(t.step[i], inside[i], 1e-12 * (1.0 + std::abs(inside[i])));
        }
      }
    }
    // The scan's grid leaves it short of the maximum by the order of
    // (2 pi / points)^2 times the model's scale.
    EXPECT_GE(t.promise, best - 1e-9 * (1.0 + std::abs(best)));
    EXPECT_LE(t.promise, best + 1e-6 * (1.0 + std::abs(best)));
  }
}

TEST(TrustRegionStep, ThreeParametersNoPointOfTheRegionDoesBetter) {
  // An indefinite matrix with a slope along every eigenvector, and a
  // definite one whose Newton step lies outside.
  const std::vector<std::vector<double>> hs = {{2.0, 0.3, -0.4, 0.3, -1.0, 0.2, -0.4, 0.2, 0.5},
                                               {4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 0.05}};
  const std::vector<double> g = {0.4, -0.7, 0.9}, d = {1.0, 0.5, 2.0};
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const auto& h : hs)
    for (const double radius : {0.1, 1.0, 5.0}) {
      SCOPED_TRACE(radius);
      const step_rules::TrustStep t = step_rules::trust_region_step(h, g, d, radius);
      ASSERT_EQ(t.step.size(), 3u);
      EXPECT_LE(t.length, radius * (1.0 + 1e-9));
      for (int k = 0; k < 100000; ++k) {
        std::vector<double> z = {u(random), u(random), u(random)};
        const double norm = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
        if (!(norm > 0.0) || norm > 1.0) continue;
        // Points of the region, half of them on its boundary.
        const double scale = (k % 2 == 0 ? 1.0 / norm : 1.0) * radius;
        const std::vector<double> s = {scale * z[0] / d[0], scale * z[1] / d[1], scale * z[2] / d[2]};
        ASSERT_LE(model(h, g, s), t.promise + 1e-12) << k;
      }
    }
}

TEST(TrustRegionStep, NoStepForALayoutItCannotTake) {
  const std::vector<double> h = {1.0, 0.0, 0.0, 1.0}, g = {1.0, 1.0};
  EXPECT_TRUE(step_rules::trust_region_step(h, g, {1.0, 0.0}, 1.0).step.empty());     // a scale not positive
  EXPECT_TRUE(step_rules::trust_region_step(h, g, {1.0, 1.0}, 0.0).step.empty());     // no region
  EXPECT_TRUE(step_rules::trust_region_step({1.0}, g, {1.0, 1.0}, 1.0).step.empty()); // the matrix of another order
  const step_rules::TrustStep none = step_rules::trust_region_step({}, {}, {}, 1.0);
  EXPECT_TRUE(none.step.empty());
  EXPECT_TRUE(none.newton);
}

}  // namespace
}  // namespace tarsil::testing
