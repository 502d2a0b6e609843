// Canonical eigenvalues that meet under the penalty on their order
// statistics: which of them stand together, the Newton step that moves a
// group as one against the dense solution of the reduced equations, and
// the step cut where two of them meet.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "estimation/maximisers/caneig_ties.h"
#include "estimation/step_rules/convergence.h"
#include "estimation/step_rules/check_hmatrix.h"
#include "estimation/step_rules/free_parameters.h"
#include "estimation/maximisers/eztimates.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil::testing {
namespace {

// Three traits under the order statistics of their canonical eigenvalues
// on [0.1, 0.9]: the eigenvalues are parameters 1 to 3, the
// transformation the nine after them.
void order_statistics_of_three() {
  options.penalize = true;
  penalties.ptune = 4.0;
  penalties.penchoice = "CANEIG";
  penalties.pen_form = "BETAORDS";
  penalties.can_form = "ORIGINAL";
  penalties.lambda_low = 0.1;
  penalties.lambda_upp = 0.9;
  numbers.mfit = 3;
  numbers.krand = 1;
  estimates.npreres = 0;
  estimates.nparm = 12;
  estimates.para_form.allocate(0, 1);
  estimates.para_form(0) = "CanonDec";
  estimates.para_form(1) = "CanonDec";
}

base::Vec<double> point(const std::vector<double>& values) {
  base::Vec<double> x(1, static_cast<std::int64_t>(values.size()), "point");
  for (std::size_t i = 0; i < values.size(); ++i) x(static_cast<std::int64_t>(i) + 1) = values[i];
  return x;
}

TEST(CaneigTies, GroupsOfEigenvaluesThatStandTogether) {
  order_statistics_of_three();
  std::vector<double> v(12, 0.5);
  v[0] = 0.3;
  v[1] = 0.6;
  v[2] = 0.3 + 1e-10;
  const base::Vec<double> x = point(v);
  CaneigGroups g = caneig_groups(x, caneig_equal);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (std::vector<std::int32_t>{3, 1}));  // largest value first
  // A thousandth of the range joins eigenvalues 8e-4 apart, not 1e-3.
  EXPECT_DOUBLE_EQ(caneig_meeting_distance(), 8e-4);
  v[1] = 0.3 + 7e-4;
  v[2] = 0.3 + 1.4e-3;  // a chain: each within the distance of the next
  g = caneig_groups(point(v), caneig_meeting_distance());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (std::vector<std::int32_t>{3, 2, 1}));
  v[2] = 0.3 + 1.8e-3;
  g = caneig_groups(point(v), caneig_meeting_distance());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (std::vector<std::int32_t>{2, 1}));
  base::Vec<double> y = point(v);
  join_groups(y, g);
  EXPECT_EQ(y(1), y(2));
  EXPECT_DOUBLE_EQ(y(1), 0.3 + 3.5e-4);
  EXPECT_EQ(y(3), v[2]);
  // Other penalties have no kinks: no groups.
  penalties.pen_form = "ORIGINAL";
  EXPECT_TRUE(caneig_groups(x, caneig_equal).empty());
  order_statistics_of_three();
  penalties.ptune = 0.0;
  EXPECT_TRUE(caneig_groups(x, caneig_equal).empty());
}

// The step of two free parameters tied into one is A z with A the 4 x 3
// map (z1, z2, z2, z3) and z the solution of A'HA z = A'g.
TEST(CaneigTies, TiedParametersTakeOneNewtonStep) {
  const int n = 4;
  const double hfull[4][4] = {{6.0, 1.0, 0.5, 0.2}, {1.0, 5.0, 1.5, 0.3}, {0.5, 1.5, 4.0, 0.7}, {0.2, 0.3, 0.7, 3.0}};
  const double g[4] = {1.0, -0.5, 2.0, 0.25};
  derivs.der2.assign(1, n * (n + 1) / 2, 0.0);
  derivs.der1.assign(1, n, 0.0);
  for (int i = 1; i <= n; ++i) {
    derivs.der1(i) = g[i - 1];
    for (int j = i; j <= n; ++j) derivs.der2(ihmssf(i, j, n)) = hfull[i - 1][j - 1];
  }
  derivs.hess.assign(1, n * (n + 1) / 2, 0.0);
  derivs.grad.assign(1, n, 0.0);
  derivs.newtsteps.assign(1, n, 0.0);
  derivs.tied_to.assign(1, n, 0);
  derivs.tied_to(3) = 2;
  derivs.ntied = 1;
  base::Vec<bool> held(1, n, "held");
  held.fill(false);
  held(3) = true;
  const FreeParameters free = number_free_parameters(std::move(held));
  ASSERT_EQ(free.nfree, 3);
  eztimates_internal::get_hessian(n, free, derivs.hess, derivs.grad);
  double tau = 0.0;
  const double slope = eztimates_internal::newton_step(2, n, free, derivs.hess, derivs.grad, tau);
  EXPECT_EQ(tau, 0.0);

  const int a[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}};
  std::vector<double> m(9, 0.0), z(3, 0.0);
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 4; ++k) z[static_cast<std::size_t>(r)] += a[k][r] * g[k];
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) m[static_cast<std::size_t>(c * 3 + r)] += a[k][r] * hfull[k][l] * a[l][c];
  }
  int three = 3, one = 1, info = 0;
  dpotrf_("L", &three, m.data(), &three, &info, 1);
  ASSERT_EQ(info, 0);
  dpotrs_("L", &three, &one, m.data(), &three, z.data(), &three, &info, 1);
  ASSERT_EQ(info, 0);
  double want_slope = 0.0;
  for (int k = 0; k < 4; ++k) {
    double d = 0.0;
    for (int r = 0; r < 3; ++r) d += a[k][r] * z[static_cast<std::size_t>(r)];
    EXPECT_NEAR(derivs.newtsteps(k + 1), d, 1e-9) << "parameter " << k + 1;
    want_slope -= g[k] * d;
  }
  EXPECT_EQ(derivs.newtsteps(2), derivs.newtsteps(3));
  EXPECT_NEAR(slope, want_slope, 1e-9);
  untie_steps();
  EXPECT_EQ(derivs.ntied, 0);
  EXPECT_EQ(derivs.tied_to(3), 0);
}

// A group leaves the free parameters but for its first free member; a
// group with a member held stays as it is. The gradient norm takes the
// group as one parameter.
TEST(CaneigTies, StepsOfAGroupAndItsGradient) {
  order_statistics_of_three();
  const int n = 12;
  FreeParameters free = all_parameters_free(n);
  derivs.devl1.assign(1, n, 0.0);
  derivs.devl1(1) = 3.0;
  derivs.devl1(2) = -1.0;
  derivs.devl1(3) = 2.0;
  derivs.devl1(7) = 4.0;
  EXPECT_EQ(tie_group_steps(n, {{3, 1, 2}}, free), 2);
  EXPECT_EQ(derivs.tied_to(1), 3);
  EXPECT_EQ(derivs.tied_to(2), 3);
  EXPECT_EQ(derivs.tied_to(3), 0);
  EXPECT_EQ(free.nfree, 10);
  EXPECT_FALSE(free.held(3));
  EXPECT_TRUE(free.held(1));
  EXPECT_TRUE(free.held(2));
  // The free places close up over the tied members.
  EXPECT_EQ(free.place(3), 1);
  EXPECT_EQ(free.parameter_at(1), 3);
  EXPECT_EQ(free.place(4), 2);
  EXPECT_NEAR(step_rules::gradient_norm(n, derivs.devl1, derivs.tied_to), std::sqrt(4.0 * 4.0 + 4.0 * 4.0), 1e-14);
  base::Vec<bool> held(1, n, "held");
  held.fill(false);
  held(2) = true;
  free = number_free_parameters(std::move(held));
  EXPECT_EQ(tie_group_steps(n, {{3, 1, 2}}, free), 0);
  EXPECT_EQ(derivs.tied_to(1), 0);
  EXPECT_EQ(free.nfree, n - 1);
  EXPECT_FALSE(free.held(1));
}

// The step ends where the first two eigenvalues that stand apart meet,
// with the two put at one value; a step within which none meet is left.
TEST(CaneigTies, StepCutWhereTwoEigenvaluesMeet) {
  order_statistics_of_three();
  std::vector<double> v(12, 0.0), s(12, 0.0);
  for (int k = 3; k < 12; ++k) {
    v[static_cast<std::size_t>(k)] = 0.1 * k;
    s[static_cast<std::size_t>(k)] = 0.01 * k;
  }
  v[0] = 0.5;
  v[1] = 0.3;
  v[2] = 0.2;
  s[0] = -0.3;
  s[1] = 0.1;  // eigenvalues 1 and 2 meet at half the step, at 0.35
  s[2] = 0.0;  // 2 and 3 part
  const base::Vec<double> x = point(v), step = point(s);
  base::Vec<double> xnew = point(std::vector<double>(12, -1.0));
  EXPECT_DOUBLE_EQ(cut_at_meeting(x, step, xnew), 0.5);
  EXPECT_EQ(xnew(1), xnew(2));
  EXPECT_DOUBLE_EQ(xnew(1), 0.35);
  EXPECT_DOUBLE_EQ(xnew(3), 0.2);
  for (int k = 4; k <= 12; ++k) EXPECT_DOUBLE_EQ(xnew(k), v[static_cast<std::size_t>(k - 1)] + 0.5 * s[static_cast<std::size_t>(k - 1)]);
  // Eigenvalue 3 overtakes 2 first, at a quarter of the step.
  s[2] = 0.5;
  s[1] = 0.1;
  EXPECT_DOUBLE_EQ(cut_at_meeting(x, point(s), xnew), 0.25);
  EXPECT_EQ(xnew(2), xnew(3));
  // None meet within the step.
  s = std::vector<double>(12, 0.0);
  s[0] = -0.05;
  xnew = point(std::vector<double>(12, -1.0));
  EXPECT_EQ(cut_at_meeting(x, point(s), xnew), 1.0);
  EXPECT_EQ(xnew(1), -1.0);
}

}  // namespace
}  // namespace tarsil::testing
