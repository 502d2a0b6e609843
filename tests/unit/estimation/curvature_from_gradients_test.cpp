// The Newton matrix from forward differences of the gradient, checked
// against the closed-form Hessian of a log L that is not quadratic, and the
// steps sized by the information.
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

}  // namespace
}  // namespace tarsil::testing
