// The structured secant update of the curvature a Newton matrix leaves out,
// checked against a quadratic log L of known curvature H: the pairs a step
// gives, the secant condition of the last pair, and H itself after a pair
// along each of n directions conjugate in H (the update keeps every earlier
// pair's condition when the steps are conjugate, so n of them fix the
// matrix whatever the base).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "estimation/step_rules/left_out_curvature.h"
#include "linalg/symmetric_eigen.h"

namespace tarsil::testing {
namespace {

using step_rules::LeftOutCurvature;
using Matrix = std::vector<double>;  // n x n by columns

constexpr std::size_t kOrder = 4;

// The curvature of the quadratic (minus its Hessian) and a base that
// overstates it by some 10 to 40 % in every direction, as the average
// information does: both positive definite.
Matrix curvature() {
  return {4.0, 1.0, 0.5, 0.0,  //
          1.0, 3.0, 0.2, 0.4,  //
          0.5, 0.2, 2.0, 0.3,  //
          0.0, 0.4, 0.3, 1.5};
}
Matrix overstated() {
  Matrix b = curvature();
  const double by[kOrder] = {1.1, 1.4, 1.2, 1.3};
  for (std::size_t i = 0; i < kOrder; ++i)
    for (std::size_t j = 0; j < kOrder; ++j) b[j * kOrder + i] *= std::sqrt(by[i] * by[j]);
  b[1 * kOrder + 0] = b[0 * kOrder + 1] = 1.6;
  return b;
}

std::vector<double> times(const Matrix& m, const std::vector<double>& x) {
  std::vector<double> y(kOrder, 0.0);
  for (std::size_t i = 0; i < kOrder; ++i)
    for (std::size_t j = 0; j < kOrder; ++j) y[i] += m[j * kOrder + i] * x[j];
  return y;
}
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The gradient of log L = c'x - x'Hx / 2 at x.
std::vector<double> gradient(const std::vector<double>& x) {
  const std::vector<double> c = {1.0, -2.0, 0.5, 3.0};
  std::vector<double> g = times(curvature(), x);
  for (std::size_t i = 0; i < kOrder; ++i) g[i] = c[i] - g[i];
  return g;
}

// The pair of a step s from x, as the steps keep it and learn it at the end.
void take_step(LeftOutCurvature& left, std::vector<double>& x, const std::vector<double>& s) {
  left.step = s;
  left.gradient = gradient(x);
  for (std::size_t i = 0; i < kOrder; ++i) x[i] += s[i];
  step_rules::learn_left_out(left, gradient(x));
}

double smallest_eigenvalue(Matrix m) {
  std::vector<double> w;
  EXPECT_TRUE(linalg::symmetric_eigen(m, static_cast<int>(kOrder), w));
  return w.empty() ? 0.0 : w.front();
}

TEST(LeftOutCurvature, KeepsThePairsOfStepsAlongWhichLogLIsConcave) {
  LeftOutCurvature left;
  std::vector<double> x(kOrder, 0.0);
  EXPECT_EQ(step_rules::with_left_out(left, overstated()), overstated()) << "no pair: the base";
  const std::vector<double> s = {0.3, -0.1, 0.2, 0.05};
  take_step(left, x, s);
  ASSERT_EQ(left.steps.size(), 1u);
  EXPECT_TRUE(left.step.empty()) << "the step is learnt once";
  // The fall of the gradient along s is H s (closed form).
  const std::vector<double> hs = times(curvature(), s);
  for (std::size_t i = 0; i < kOrder; ++i) EXPECT_NEAR(left.falls[0][i], hs[i], 1e-14);
  // Learning again with no step kept adds nothing.
  step_rules::learn_left_out(left, gradient(x));
  EXPECT_EQ(left.steps.size(), 1u);
  // A fall that is not positive along the step (log L convex along it) is
  // passed over.
  left.step = s;
  left.gradient = gradient(x);
  std::vector<double> rising = left.gradient;
  for (std::size_t i = 0; i < kOrder; ++i) rising[i] += hs[i];
  step_rules::learn_left_out(left, rising);
  EXPECT_EQ(left.steps.size(), 1u);
  // At most n pairs, the oldest going first.
  for (std::size_t k = 0; k < kOrder + 2; ++k) {
    std::vector<double> e(kOrder, 0.01 * static_cast<double>(k + 1));
    e[k % kOrder] = 0.5;
    take_step(left, x, e);
  }
  ASSERT_EQ(left.steps.size(), kOrder);
  EXPECT_DOUBLE_EQ(left.steps.back()[(kOrder + 1) % kOrder], 0.5);
  EXPECT_DOUBLE_EQ(left.steps.front()[2 % kOrder], 0.5);
}

TEST(LeftOutCurvature, MeetsTheLastSecantConditionAndStaysDefinite) {
  LeftOutCurvature left;
  std::vector<double> x(kOrder, 0.0);
  take_step(left, x, {0.3, -0.1, 0.2, 0.05});
  take_step(left, x, {-0.05, 0.2, 0.1, -0.3});
  const Matrix m = step_rules::with_left_out(left, overstated());
  const std::vector<double> ms = times(m, left.steps.back());
  const std::vector<double> hs = times(curvature(), left.steps.back());
  for (std::size_t i = 0; i < kOrder; ++i) EXPECT_NEAR(ms[i], hs[i], 1e-12) << i;
  for (std::size_t i = 0; i < kOrder; ++i)
    for (std::size_t j = 0; j < kOrder; ++j) EXPECT_NEAR(m[j * kOrder + i], m[i * kOrder + j], 1e-12);
  EXPECT_GT(smallest_eigenvalue(m), 0.0);
}

TEST(LeftOutCurvature, LearnsTheWholeCurvatureFromConjugateSteps) {
  // Steps conjugate in H: the unit vectors made H-orthogonal in turn.
  const Matrix h = curvature();
  std::vector<std::vector<double>> steps;
  for (std::size_t k = 0; k < kOrder; ++k) {
    std::vector<double> s(kOrder, 0.0);
    s[k] = 1.0;
    for (const std::vector<double>& p : steps) {
      const double c = dot(s, times(h, p)) / dot(p, times(h, p));
      for (std::size_t i = 0; i < kOrder; ++i) s[i] -= c * p[i];
    }
    steps.push_back(s);
  }
  LeftOutCurvature left;
  std::vector<double> x = {0.2, 0.1, -0.4, 0.3};
  for (const std::vector<double>& s : steps) take_step(left, x, s);
  ASSERT_EQ(left.steps.size(), kOrder);
  const Matrix m = step_rules::with_left_out(left, overstated());
  for (std::size_t i = 0; i < kOrder * kOrder; ++i) EXPECT_NEAR(m[i], h[i], 1e-10) << i;
  // The step of the matrix so learnt goes to the maximum of the quadratic.
  const std::vector<double> g = gradient(x);
  const std::vector<double> step = linalg::solve_over_eigenvectors(m, g, static_cast<int>(kOrder));
  for (std::size_t i = 0; i < kOrder; ++i) x[i] += step[i];
  for (const double gi : gradient(x)) EXPECT_NEAR(gi, 0.0, 1e-10);
}

}  // namespace
}  // namespace tarsil::testing
