// The Newton matrix from forward differences of the gradient, checked
// against the closed-form Hessian of a log L that is not quadratic, the
// steps sized by the information, and the matrix learnt along its own
// Newton steps checked against the matrix it learns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "estimation/step_rules/curvature_from_gradients.h"

namespace tarsil::testing {
namespace {

// log L = -(x0^2 + 2 x1^2 + x0 x1) / 2 + log(x0) + log(x2) - x2 + x0 x1 x2 / 4:
// its gradient and minus its Hessian in closed form.
std::vector<double> gradient(const std::vector<double>& x) {
  return {-x[0] - 0.5 * x[1] + 1.0 / x[0] + 0.25 * x[1] * x[2], -2.0 * x[1] - 0.5 * x[0] + 0.25 * x[0] * x[2],
          1.0 / x[2] - 1.0 + 0.25 * x[0] * x[1]};
}
std::vector<double> minus_hessian(const std::vector<double>& x) {  // by columns
  const double a = 1.0 + 1.0 / (x[0] * x[0]), b = 0.5 - 0.25 * x[2], c = -0.25 * x[1], d = -0.25 * x[0];
  return {a, b, c, b, 2.0, d, c, d, 1.0 / (x[2] * x[2])};
}

TEST(CurvatureFromGradients, ForwardDifferencesMeetTheHessianToTheOrderOfTheStep) {
  const std::vector<double> x = {0.8, -0.4, 1.5};
  const std::vector<double> h0 = minus_hessian(x);
  std::vector<double> steps(3);
  for (std::size_t u = 0; u < 3; ++u) steps[u] = step_rules::difference_step(h0[u * 3 + u], 10.0);
  int passes = 0;
  const auto moved = [&](int u, double h) {
    ++passes;
    std::vector<double> y = x;
    y[static_cast<std::size_t>(u)] += h;
    return gradient(y);
  };
  const std::vector<double> m = step_rules::curvature_from_gradients(gradient(x), steps, moved);
  ASSERT_EQ(m.size(), 9u);
  EXPECT_EQ(passes, 3);
  for (std::size_t u = 0; u < 3; ++u)
    for (std::size_t v = 0; v < 3; ++v) {
      EXPECT_EQ(m[u * 3 + v], m[v * 3 + u]);
      // Off by the third derivatives times the step: within 2e-2 here
      // (the steps 1e-2 / sqrt(information), about 6e-3 to 1e-2).
      EXPECT_NEAR(m[u * 3 + v], h0[u * 3 + v], 2e-2) << u << " " << v;
    }
}

TEST(CurvatureFromGradients, StepsFromTheInformationWithinAHundredthOfTheScale) {
  EXPECT_DOUBLE_EQ(step_rules::difference_step(4e4, 1.0), 5e-5);   // 1e-2 / sqrt(4e4)
  EXPECT_DOUBLE_EQ(step_rules::difference_step(1e-4, 2.0), 2e-2);  // 1 by the information, a hundredth of 2
  EXPECT_DOUBLE_EQ(step_rules::difference_step(0.0, 3.0), 3e-2);
  EXPECT_DOUBLE_EQ(step_rules::difference_step(-1.0, 3.0), 3e-2);
  // A share of 1e-3: log L moving by about 5e-7 along the step.
  EXPECT_DOUBLE_EQ(step_rules::difference_step(4e4, 1.0, 1e-3), 5e-6);
  EXPECT_DOUBLE_EQ(step_rules::difference_step(1e-4, 2.0, 1e-3), 2e-2);
}

TEST(CurvatureFromGradients, EmptyWhereAPassFailsOrAStepIsNotPositive) {
  const std::vector<double> g0 = {1.0, 2.0};
  const auto fails_second = [](int u, double) { return u == 1 ? std::vector<double>{} : std::vector<double>{0.0, 0.0}; };
  EXPECT_TRUE(step_rules::curvature_from_gradients(g0, {1e-3, 1e-3}, fails_second).empty());
  const auto fine = [](int, double) { return std::vector<double>{0.0, 0.0}; };
  EXPECT_TRUE(step_rules::curvature_from_gradients(g0, {1e-3, 0.0}, fine).empty());
  EXPECT_TRUE(step_rules::curvature_from_gradients(g0, {1e-3}, fine).empty());
  const auto not_finite = [](int, double) { return std::vector<double>{NAN, 0.0}; };
  EXPECT_TRUE(step_rules::curvature_from_gradients(g0, {1e-3, 1e-3}, not_finite).empty());
}

// A matrix of order n with minus the Hessian of log L h = m + low: m
// definite (a diagonal with a band beside it), low a sum of rank-one terms
// that m leaves out. The products h d by the matrix itself.
struct LeftOutCase {
  const char* what;
  int n;
  std::vector<std::vector<double>> left;  // the rank-one terms' vectors (each of order n), weights below
  std::vector<double> weights;            // positive: log L more curved than m says; negative: less
};

std::vector<double> banded(int n) {
  std::vector<double> m(static_cast<std::size_t>(n * n), 0.0);
  for (int u = 0; u < n; ++u) {
    m[static_cast<std::size_t>(u * n + u)] = 2.0 + 0.1 * u;
    if (u + 1 < n) m[static_cast<std::size_t>(u * n + u + 1)] = m[static_cast<std::size_t>((u + 1) * n + u)] = -0.3;
  }
  return m;
}

std::vector<double> times_matrix(const std::vector<double>& a, const std::vector<double>& d) {
  const std::size_t n = d.size();
  std::vector<double> out(n, 0.0);
  for (std::size_t u = 0; u < n; ++u)
    for (std::size_t v = 0; v < n; ++v) out[u] += a[v * n + u] * d[v];
  return out;
}

// The matrix learnt along its own Newton steps from m: where h is m plus
// k rank-one terms its step meets h s = g within the tolerance in at most
// k + 1 passes (the updates of rank one are exact on a quadratic), far
// fewer than one pass for each parameter; the matrix stays symmetric and
// takes each probed step to h times it. Checked by multiplying by h
// itself, not by the code's own solve.
TEST(CurvatureFromGradients, LearntAlongNewtonStepsSolvesTheNewtonEquations) {
  auto spread = [](int n, int k, double sign) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int u = 0; u < n; ++u) v[static_cast<std::size_t>(u)] = sign * std::cos(0.7 * (u + 1) * (k + 1)) + 0.05 * k;
    return v;
  };
  const std::vector<LeftOutCase> cases = {
      {"one term that m leaves out, order 6", 6, {spread(6, 0, 1.0)}, {0.4}},
      {"two terms, order 36", 36, {spread(36, 0, 1.0), spread(36, 1, -1.0)}, {0.3, 0.25}},
      {"three terms, one less curved than m, order 41", 41, {spread(41, 0, 1.0), spread(41, 1, 1.0), spread(41, 2, -1.0)},
       {0.5, 0.2, -0.08}},
  };
  for (const LeftOutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.n;
    const std::size_t nn = static_cast<std::size_t>(n);
    const std::vector<double> m = banded(n);
    std::vector<double> h = m;
    for (std::size_t k = 0; k < c.left.size(); ++k)
      for (std::size_t u = 0; u < nn; ++u)
        for (std::size_t v = 0; v < nn; ++v) h[v * nn + u] += c.weights[k] * c.left[k][u] * c.left[k][v];
    std::vector<double> g(nn), scale(nn, 1.0);
    for (std::size_t u = 0; u < nn; ++u) g[u] = std::sin(1.3 * static_cast<double>(u) + 0.4);
    std::vector<std::vector<double>> probed;
    const auto times = [&](const std::vector<double>& d) {
      probed.push_back(d);
      return times_matrix(h, d);
    };
    const step_rules::LearntAlongSteps l = step_rules::curvature_along_steps(m, g, scale, times, 1e-8, n);
    ASSERT_TRUE(l.met);
    EXPECT_LE(l.passes, static_cast<int>(c.left.size()) + 1);
    ASSERT_EQ(l.matrix.size(), nn * nn);
    for (std::size_t u = 0; u < nn; ++u)
      for (std::size_t v = 0; v < u; ++v) EXPECT_NEAR(l.matrix[u * nn + v], l.matrix[v * nn + u], 1e-12);
    for (const std::vector<double>& d : probed) {
      const std::vector<double> learnt = times_matrix(l.matrix, d), exact = times_matrix(h, d);
      for (std::size_t u = 0; u < nn; ++u) EXPECT_NEAR(learnt[u], exact[u], 1e-9 * (1.0 + std::abs(exact[u])));
    }
    // The Newton step of the learnt matrix solves h s = g: solved here by
    // Gaussian elimination on h itself.
    std::vector<double> a = h, s = g;
    for (std::size_t k = 0; k < nn; ++k)
      for (std::size_t i = k + 1; i < nn; ++i) {
        const double f = a[k * nn + i] / a[k * nn + k];
        for (std::size_t j = k; j < nn; ++j) a[j * nn + i] -= f * a[j * nn + k];
        s[i] -= f * s[k];
      }
    for (std::size_t k = nn; k-- > 0;) {
      for (std::size_t j = k + 1; j < nn; ++j) s[k] -= a[j * nn + k] * s[j];
      s[k] /= a[k * nn + k];
    }
    const std::vector<double> hs = times_matrix(l.matrix, s);
    for (std::size_t u = 0; u < nn; ++u) EXPECT_NEAR(hs[u], g[u], 1e-7) << u;
  }
}

// Where the products fail (a pass that fails) or the matrix cannot be
// solved, the steps do not meet the tolerance and say so; the update of
// rank one leaves m alone where the step's residual is zero, and takes
// the step to y exactly otherwise.
TEST(CurvatureFromGradients, LearntAlongStepsSaysWhereItFails) {
  const std::vector<double> m = banded(4), g = {1.0, -0.5, 0.25, 2.0}, scale(4, 1.0);
  const auto fails = [](const std::vector<double>&) { return std::vector<double>{}; };
  const step_rules::LearntAlongSteps failed = step_rules::curvature_along_steps(m, g, scale, fails, 1e-6, 10);
  EXPECT_FALSE(failed.met);
  EXPECT_EQ(failed.passes, 1);
  std::vector<double> singular(16, 0.0);
  const auto never = [&](const std::vector<double>& d) { return times_matrix(m, d); };
  EXPECT_FALSE(step_rules::curvature_along_steps(singular, g, scale, never, 1e-6, 10).met);
  // The tolerance not met within the passes allowed: a product by a
  // matrix unlike m in every direction, one pass.
  const auto other = [&](const std::vector<double>& d) {
    std::vector<double> out = times_matrix(m, d);
    for (std::size_t u = 0; u < out.size(); ++u) out[u] += 3.0 * d[u] * static_cast<double>(u + 1);
    return out;
  };
  EXPECT_FALSE(step_rules::curvature_along_steps(m, g, scale, other, 1e-10, 1).met);
  const std::vector<double> s = {0.5, 1.0, -1.0, 0.2};
  EXPECT_EQ(step_rules::symmetric_rank_one(m, s, times_matrix(m, s)), m);
  const std::vector<double> y = {1.0, 2.0, 0.5, -1.0};
  const std::vector<double> moved = step_rules::symmetric_rank_one(m, s, y);
  const std::vector<double> ms = times_matrix(moved, s);
  for (std::size_t u = 0; u < 4; ++u) EXPECT_NEAR(ms[u], y[u], 1e-12);
  EXPECT_TRUE(step_rules::symmetric_rank_one(m, {1.0, 2.0}, y).empty());
}

}  // namespace
}  // namespace tarsil::testing
