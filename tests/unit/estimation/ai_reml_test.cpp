// The average-information REML driver: the Jacobian between the covariance
// and the parameter scale against finite differences, the modified Newton
// step in its modes against dense LAPACK inverses, the check of the
// matrix, the line search on known functions, the checks of trial vectors,
// and the layout of the iterate records (small models maximised to the
// REML maximum of a dense computation: ai_reml_fit_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/step_rules/check_hmatrix.h"
#include "estimation/step_rules/convergence.h"
#include "estimation/maximisers/eztimates.h"
#include "estimation/get_estimates.h"
#include "estimation/maximisers/jacobians.h"
#include "estimation/maximisers/line_search.h"
#include "estimation/maximisers/maximisers.h"
#include "likelihood_fixture.h"
#include "linalg/qjroutines.h"
#include "estimation/maximisers/print_iterate.h"
#include "state/aireml_terms.h"
#include "state/combinations.h"
#include "state/fixparameters.h"
#include "state/linesearch.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/times.h"
#include "state/penalties.h"

namespace tarsil::testing {

namespace {

// ---- Dense linear algebra of the references ------------------------------

std::vector<double> solve_spd(Dense a, std::vector<double> b) {
  const int n = a.n, one = 1;
  int info = 0;
  dpotrf_("L", &n, a.v.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotrs_("L", &n, &one, a.v.data(), &n, b.data(), &n, &info, 1);
  return b;
}

// Eigenvalues (ascending) and eigenvectors (columns) by LAPACK.
void eigen(Dense a, std::vector<double>& w, Dense& v) {
  const int n = a.n;
  int lwork = -1, info = 0;
  w.assign(static_cast<std::size_t>(n), 0.0);
  double q = 0;
  dsyev_("V", "L", &n, a.v.data(), &n, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, a.v.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  v = a;
}

Dense from_eigen(const std::vector<double>& lambda, int seed) {
  // A fixed orthogonal matrix from the eigenvectors of a symmetric matrix.
  const int n = static_cast<int>(lambda.size());
  Dense s(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) s(i, j) = s(j, i) = std::sin(1.3 * (i + 1) * (j + 2) + seed);
  std::vector<double> w;
  Dense v;
  eigen(s, w, v);
  Dense h(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) h(i, j) += v(i, k) * lambda[static_cast<std::size_t>(k)] * v(j, k);
  return h;
}

// The state of the Newton step for a matrix h and gradient g of
// parameters that are all free; returns those free parameters.
FreeParameters load_step_state(const Dense& h, const std::vector<double>& g) {
  const int n = h.n;
  derivs.der2.assign(1, n * (n + 1) / 2, 0.0);
  derivs.der1.assign(1, n, 0.0);
  derivs.hess.assign(1, n * (n + 1) / 2, 0.0);
  derivs.grad.assign(1, n, 0.0);
  derivs.newtsteps.assign(1, n, 0.0);
  for (int i = 1; i <= n; ++i) {
    derivs.der1(i) = g[static_cast<std::size_t>(i - 1)];
    for (int j = i; j <= n; ++j) derivs.der2(ihmssf(i, j, n)) = h(i - 1, j - 1);
  }
  return all_parameters_free(n);
}

std::vector<double> step_of(int mode, const Dense& h, const std::vector<double>& g, double& tau, double& slope) {
  const FreeParameters free = load_step_state(h, g);
  const int n = h.n;
  for (int i = 1; i <= n * (n + 1) / 2; ++i) derivs.hess(i) = derivs.der2(i);
  for (int i = 1; i <= n; ++i) derivs.grad(i) = derivs.der1(i);
  tau = 0;
  slope = eztimates_internal::newton_step(mode, n, free, derivs.hess, derivs.grad, tau);
  std::vector<double> d(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) d[static_cast<std::size_t>(i - 1)] = derivs.newtsteps(i);
  return d;
}

void expect_near_vec(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::abs(want[i]))) << "element " << i + 1;
}

class Clean : public ScratchDirTest {
 protected:
  void TearDown() override {
    derivs = DerivsBlock{};
    maximise = MaximiseBlock{};
    line_search_internal::evaluator = nullptr;
    ScratchDirTest::TearDown();
  }
};

}  // namespace

// ---- Modified Newton step -------------------------------------------------

TEST_F(Clean, NewtonStepModes) {
  const std::vector<double> g{1.0, -2.0, 0.5};
  double tau = 0, slope = 0;
  // Well conditioned: the exact Newton step through the eigen decomposition.
  const Dense good = from_eigen({10.0, 5.0, 2.0}, 1);
  for (int mode : {0, 1, 2}) {
    const auto d = step_of(mode, good, g, tau, slope);
    expect_near_vec(d, solve_spd(good, g), 1e-10);
    EXPECT_EQ(tau, 0.0) << "mode " << mode;
    double s = 0;
    for (int i = 0; i < 3; ++i) s -= g[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(i)];
    EXPECT_NEAR(slope, s, 1e-12);
  }
  // Indefinite (eigenvalues 10, 2, -1): tau from the extreme eigenvalues is
  // 0.001; mode 2 shifts the diagonal by 0.001 + 1.02, mode 1 raises the
  // negative eigenvalue to 0.001.
  const Dense bad = from_eigen({10.0, 2.0, -1.0}, 2);
  {
    const auto d = step_of(2, bad, g, tau, slope);
    EXPECT_NEAR(tau, 1.021, 1e-12);
    Dense shifted = bad;
    for (int i = 0; i < 3; ++i) shifted(i, i) += 1.021;
    expect_near_vec(d, solve_spd(shifted, g), 1e-10);
  }
  {
    const auto d = step_of(1, bad, g, tau, slope);
    EXPECT_NEAR(tau, 0.001, 1e-15);
    std::vector<double> w;
    Dense v;
    eigen(bad, w, v);
    std::vector<double> want(3, 0.0);
    for (int k = 0; k < 3; ++k) {
      double vg = 0;
      for (int i = 0; i < 3; ++i) vg += v(i, k) * g[static_cast<std::size_t>(i)];
      for (int i = 0; i < 3; ++i) want[static_cast<std::size_t>(i)] += v(i, k) * vg / std::max(w[static_cast<std::size_t>(k)], 0.001);
    }
    expect_near_vec(d, want, 1e-9);
  }
  // Modified Cholesky factorisations: a step uphill however indefinite.
  for (int mode : {3, 4}) {
    step_of(mode, bad, g, tau, slope);
    EXPECT_LT(slope, 0.0) << "mode " << mode;
  }
  // Singular matrix in mode 0: the diagonal shift grows until the matrix is
  // of full rank (by 0.001 x the largest eigenvalue), and ends.
  const Dense singular = from_eigen({4.0, 1.0, 0.0}, 3);
  {
    const auto d = step_of(0, singular, g, tau, slope);
    EXPECT_NEAR(tau, 0.004, 1e-9);
    Dense shifted = singular;
    for (int i = 0; i < 3; ++i) shifted(i, i) += tau;
    expect_near_vec(d, solve_spd(shifted, g), 1e-6);
  }
}

TEST_F(Clean, NewtonStepSlopeControlAndTau) {
  // Slope -50000 is halved three times; -10000 is kept.
  Dense one(1);
  one(0, 0) = 1.0;
  double tau = 0, slope = 0;
  auto d = step_of(2, one, {std::sqrt(50000.0)}, tau, slope);
  EXPECT_NEAR(slope, -6250.0, 1e-8);
  d = step_of(2, one, {100.0}, tau, slope);
  EXPECT_NEAR(slope, -10000.0, 1e-8);
  d = step_of(3, one, {std::sqrt(50000.0)}, tau, slope);  // no halving in mode 3
  EXPECT_LT(slope, -10000.0);

  struct Case {
    double l1, ln, want;
  };
  for (const Case c : {Case{16000.0, 0.05, 0.44 * 0.1 * 1e-4 * 16000.0}, Case{100.0, 2.0, 0.0},
                       Case{1e6, 2.0, 0.0}, Case{1e6, 10.0, 0.0}, Case{1e6, 0.5, 0.44 * 0.08 * 1e-4 * 1e6 * 0.8},
                       Case{100.0, -3.0, 0.001}})
    EXPECT_NEAR(eztimates_internal::set_tau(c.l1, c.ln), c.want, 1e-12) << c.l1 << " " << c.ln;
  maximise.aim_factor = true;
  maximise.ff_aimfact = 2.0;
  EXPECT_NEAR(eztimates_internal::set_tau(100.0, -3.0), 0.002, 1e-15);
  maximise.ff_aimfact = -1.0;  // a factor that is not positive is not applied
  EXPECT_NEAR(eztimates_internal::set_tau(100.0, -3.0), 0.001, 1e-15);
}

TEST_F(Clean, NewtonStepRefusesUnknownMode) {
  maximise.modify_chol = -1;
  base::Vec<double> x(1, 1, "x"), y(1, 1, "y");
  double tau = 0, alpha = 0, slope = 0, xl = 0;
  FreeParameters free = all_parameters_free(1);
  const Outcome out = capture([&] { eztimates(1, free, tau, alpha, slope, x, y, xl); });
  EXPECT_TRUE(out.stopped);
  EXPECT_NE(out.stop.find("mode -1 is not one of 0 to 4"), std::string::npos) << out.stop;
}

// ---- Check of the average-information matrix ------------------------------

TEST_F(Clean, CheckHmatrix) {
  base::Vec<double> h(1, 3, "h"), q(1, 2, "q");
  h(1) = 4.0;  // (1,1)
  h(2) = 2.0;  // (1,2)
  h(3) = 1.0;  // (2,2): the second pivot is 0
  q(1) = 1.0;
  q(2) = 0.0;
  FreeParameters free = check_hmatrix(2, h, q);
  EXPECT_EQ(free.nfree, 1);
  EXPECT_FALSE(free.held(1));
  EXPECT_TRUE(free.held(2));
  EXPECT_EQ(free.place(1), 1);
  EXPECT_EQ(free.place(2), 0);
  EXPECT_EQ(free.parameter_at(1), 1);
  q(2) = 0.5;  // not zero, not held: released
  free = check_hmatrix(2, h, q);
  EXPECT_EQ(free.nfree, 2);
  EXPECT_FALSE(free.held(2));
  EXPECT_EQ(free.place(2), 2);
  EXPECT_EQ(free.parameter_at(2), 2);
  // Positive definite: every parameter free, each at its own place.
  h(3) = 2.0;
  free = check_hmatrix(2, h, q);
  EXPECT_EQ(free.nfree, 2);
  for (int p = 1; p <= 2; ++p) {
    EXPECT_FALSE(free.held(p)) << p;
    EXPECT_EQ(free.place(p), p) << p;
    EXPECT_EQ(free.parameter_at(p), p) << p;
  }
  // No usable pivot at all.
  h(1) = h(3) = -2e10;
  const Outcome out = capture([&] { check_hmatrix(2, h, q); });
  EXPECT_TRUE(out.stopped);
  EXPECT_NE(out.out.find("The average-information matrix has no usable pivot left"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("Routine"), std::string::npos) << out.out;
}

namespace {

// n parameters of the residual's variance form, all zero on the natural
// scale; the caller numbers them.
void variance_parameters(int n) {
  estimates.nparm = n;
  estimates.para_form.allocate(0, 0);
  estimates.para_form(0) = "Variance";
  estimates.iparnos.allocate(1, 4, 1, n);
  estimates.parvec.assign(1, n, 0.0);
  estimates.parlogs.assign(1, n, false);
}

}  // namespace

// A diagonal parameter of a factor at the limit for small pivots is held
// for the step while log L rises beyond the limit (on the log scale below
// it, on the natural scale towards zero); every other parameter stays free
// and the free places close up.
TEST_F(Clean, HoldAtPivotLimit) {
  const EstimatesBlock saved_e = estimates;
  const NumbersBlock saved_n = numbers;
  numbers.psmall = 1e-3;
  numbers.xlsmall = 0.5 * std::log(1e-3);
  struct Case {
    const char* what;
    bool logs, diagonal;
    double value, der1;
    bool held;
  };
  const Case cases[] = {
      {"log scale at the limit, log L rising below it", true, true, numbers.xlsmall, -2.0, true},
      {"log scale at the limit, log L rising above it", true, true, numbers.xlsmall, 2.0, false},
      {"log scale just above the limit", true, true, numbers.xlsmall + 1e-3, -2.0, false},
      {"natural scale at the limit, log L rising towards zero", false, true, 1e-3, -2.0, true},
      {"natural scale at minus the limit, log L rising towards zero", false, true, -1e-3, 2.0, true},
      {"natural scale at minus the limit, log L rising away from zero", false, true, -1e-3, -2.0, false},
      {"an off-diagonal element as small", false, false, 1e-3, -2.0, false},
  };
  const int n = static_cast<int>(std::size(cases));
  variance_parameters(n);
  base::Vec<double> der1(1, n, "der1");
  for (int p = 1; p <= n; ++p) {
    const Case& c = cases[p - 1];
    estimates.iparnos(1, p) = 0;
    estimates.iparnos(2, p) = 1;
    estimates.iparnos(3, p) = c.diagonal ? 1 : 2;
    estimates.parvec(p) = c.value;
    estimates.parlogs(p) = c.logs;
    der1(p) = c.der1;
  }
  FreeParameters free = all_parameters_free(n);
  int held = 0;
  for (const Case& c : cases) held += c.held;
  // Parameters without covariances in the model: each one's slope is its
  // multiplier.
  base::Vec<double> h(1, n * (n + 1) / 2, "average information");
  h.fill(0.0);
  for (int p = 1; p <= n; ++p) h(ihmii(p, n)) = 1.0;
  EXPECT_EQ(hold_at_pivot_limit(n, h, der1, estimates.parvec, free), held);
  int places = 0;
  for (int p = 1; p <= n; ++p) {
    const Case& c = cases[p - 1];
    EXPECT_EQ(free.held(p), c.held) << c.what;
    if (c.held) {
      EXPECT_EQ(free.place(p), 0) << c.what;
    } else {
      EXPECT_EQ(free.place(p), ++places) << c.what;
      EXPECT_EQ(free.parameter_at(places), p) << c.what;
    }
  }
  EXPECT_EQ(free.nfree, places);
  // Nothing at the limit: nothing changes.
  for (int p = 1; p <= n; ++p) estimates.parvec(p) = 0.5;
  free = all_parameters_free(n);
  EXPECT_EQ(hold_at_pivot_limit(n, h, der1, estimates.parvec, free), 0);
  EXPECT_EQ(free.nfree, n);
  for (int p = 1; p <= n; ++p) {
    EXPECT_FALSE(free.held(p)) << p;
    EXPECT_EQ(free.place(p), p) << p;
    EXPECT_EQ(free.parameter_at(p), p) << p;
  }
  estimates = saved_e;
  numbers = saved_n;
}

// A log-scale pivot at the limit whose own slope points below it, beside a
// free parameter it is coupled with: it stays held only if the slope of the
// quadratic model g'd - d'Hd/2 in it, at the model's maximum over the free
// parameter (d2 = g2 / h22), still points below the limit. Where the free
// parameter's step turns that slope back inside, the pivot is released.
TEST_F(Clean, HoldAtPivotLimitJudgesTheSlopeAfterTheOtherSteps) {
  const EstimatesBlock saved_e = estimates;
  const NumbersBlock saved_n = numbers;
  numbers.psmall = 1e-3;
  numbers.xlsmall = 0.5 * std::log(1e-3);
  const int n = 2;
  variance_parameters(n);
  // Parameter 1: the log-scale diagonal at the limit; 2: an off-diagonal.
  estimates.iparnos(1, 1) = 0, estimates.iparnos(2, 1) = 1, estimates.iparnos(3, 1) = 1;
  estimates.iparnos(1, 2) = 0, estimates.iparnos(2, 2) = 1, estimates.iparnos(3, 2) = 2;
  estimates.parvec(1) = numbers.xlsmall;
  estimates.parlogs(1) = true;
  estimates.parvec(2) = 0.3;
  base::Vec<double> der1(1, n, "der1");
  der1(1) = -0.5;
  der1(2) = 2.0;
  for (const double coupling : {1.0, -1.0}) {
    base::Vec<double> h(1, 3, "average information");
    h(ihmii(1, n)) = 2.0;
    h(ihmssf(1, 2, n)) = coupling;
    h(ihmii(2, n)) = 1.0;
    const double slope_after = der1(1) - coupling * der1(2) / 1.0;
    const bool held = slope_after < 0.0;  // log L still rising below the limit
    FreeParameters free = all_parameters_free(n);
    EXPECT_EQ(hold_at_pivot_limit(n, h, der1, estimates.parvec, free), held ? 1 : 0) << coupling;
    EXPECT_EQ(free.held(1), held) << coupling;
    EXPECT_FALSE(free.held(2)) << coupling;
    EXPECT_EQ(free.nfree, held ? 1 : 2) << coupling;
    EXPECT_EQ(free.place(2), held ? 1 : 2) << coupling;
  }
  estimates = saved_e;
  numbers = saved_n;
}

// A diagonal parameter at the limit for small pivots whose slope and
// Newton step both point beyond the limit is held there and the step of
// the others taken again: two pivots held together, each with its slope
// outward, are both released (each one's multiplier points inside), but
// their joint step takes one of them out, on the log scale and, with the
// signs of its row turned, on the natural scale at minus the limit. A
// pivot whose own slope points inside stays free wherever the step takes
// it. The steps are the Newton steps of the parameters left free, solved
// here by hand.
TEST_F(Clean, StepHoldsThePivotsItWouldTakeBeyondTheLimit) {
  const EstimatesBlock saved_e = estimates;
  const NumbersBlock saved_n = numbers;
  numbers.psmall = 1e-3;
  numbers.xlsmall = 0.5 * std::log(1e-3);
  maximise.modify_chol = 0;
  struct Case {
    const char* what;
    std::vector<int> pivot;  // 1: log-scale diagonal at the limit; -1: natural scale at minus the limit; 0: off-diagonal
    std::vector<double> h;   // row by row
    std::vector<double> g;
    bool released_by_multipliers;
    std::vector<bool> held;
    std::vector<double> steps;
  };
  const Case cases[] = {
      // Held together, multipliers (0.5, 1.5): both go; the joint step is
      // (-4/3, 17/6, 25/6); with the first held, [[2, -1], [-1, 1]] d = (-0.5, 2).
      {"two pivots released together, one stepping out",
       {1, 1, 0},
       {2.0, 1.5, -0.5, 1.5, 2.0, -1.0, -0.5, -1.0, 1.0},
       {-0.5, -0.5, 2.0},
       true,
       {true, false, false},
       {0.0, 1.5, 3.5}},
      // The same with the first row's signs turned: towards zero is a
      // positive step at minus the limit, and the joint step (4/3, ...) goes there.
      {"natural scale at minus the limit, released with another and stepping towards zero",
       {-1, 1, 0},
       {2.0, -1.5, 0.5, -1.5, 2.0, -1.0, 0.5, -1.0, 1.0},
       {0.5, -0.5, 2.0},
       true,
       {true, false, false},
       {0.0, 1.5, 3.5}},
      // The full step (-1.5, 3.5) takes the pivot out, its slope inside.
      {"a pivot with its slope inside, stepping out", {1, 0}, {2.0, 1.0, 1.0, 1.0}, {0.5, 2.0}, false, {false, false},
       {-1.5, 3.5}},
      // The full step (-1.5, 3.5) takes it away from zero.
      {"natural scale at minus the limit, stepping away from zero",
       {-1, 0},
       {2.0, 1.0, 1.0, 1.0},
       {0.5, 2.0},
       false,
       {false, false},
       {-1.5, 3.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.g.size());
    variance_parameters(n);
    Dense h(n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) h(i, j) = c.h[static_cast<std::size_t>(i * n + j)];
    FreeParameters free = load_step_state(h, c.g);
    for (int p = 1; p <= n; ++p) {
      const int kind = c.pivot[static_cast<std::size_t>(p - 1)];
      estimates.iparnos(1, p) = 0;
      estimates.iparnos(2, p) = p;
      estimates.iparnos(3, p) = kind != 0 ? p : p + 1;
      estimates.parlogs(p) = kind == 1;
      estimates.parvec(p) = kind == 1 ? numbers.xlsmall : kind == -1 ? -std::sqrt(numbers.psmall) : 0.3;
    }
    if (c.released_by_multipliers) {
      // Both pivots ask to go below the limit on their own slopes, and the
      // multipliers let both go.
      EXPECT_EQ(hold_at_pivot_limit(n, derivs.der2, derivs.der1, estimates.parvec, free), 0);
    }
    double tau = 0.0;
    std::int32_t held = 0;
    eztimates_internal::get_hessian(n, free, derivs.hess, derivs.grad);
    const double slope = eztimates_internal::step_within_limits(0, n, free, derivs.hess, derivs.grad,
                                                                estimates.parvec, tau, held);
    int want_held = 0;
    double want_slope = 0.0;
    for (int p = 1; p <= n; ++p) {
      const auto i = static_cast<std::size_t>(p - 1);
      EXPECT_EQ(free.held(p), c.held[i]) << p;
      EXPECT_NEAR(derivs.newtsteps(p), c.steps[i], 1e-12) << p;
      want_held += c.held[i];
      want_slope -= c.g[i] * c.steps[i];
    }
    EXPECT_EQ(held, want_held);
    EXPECT_EQ(free.nfree, n - want_held);
    EXPECT_NEAR(slope, want_slope, 1e-12);
  }
  estimates = saved_e;
  numbers = saved_n;
}

// ---- Convergence decision ---------------------------------------------------

// The test on the change in log L after a step that made less than a tenth
// of its promise, the full step still predicting a rise above the limit:
// it passes after a step of at least a tenth of the Newton step, and after
// a step cut shorter the iterates have stalled instead.
TEST_F(Clean, ConvergenceAfterAStepShortOfItsPromise) {
  const AiremlTermsBlock saved = aireml_terms;
  maximise.aiconv_like = 5e-4;
  maximise.aiconv_norm = 1e-3;
  aireml_terms.norm = 64.0;  // the gradient test out of reach
  struct Case {
    double alpha, gain, promise, rise_before;
    bool converged, stalled;
  } const cases[] = {
      {0.01, 3.7e-5, 0.039, 1.96, false, true},     // cut short, far from the maximum
      {1.0, 3.7e-5, 0.039, 1.96, true, false},      // a full step: the model does not hold
      {0.01, 3.7e-5, 4.0e-5, 1.96, false, false},   // the cut step bore its model out: go on
      {0.01, 3.7e-5, 0.039, 2.0e-4, true, false},   // the predicted rise is within the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    aireml_terms.alpha = c.alpha;
    const bool stalled = step_rules::check_convergence(-100.0 + c.gain, -100.0, -1.0, c.rise_before, c.promise);
    EXPECT_EQ(maximise.converged, c.converged) << c.promise << " " << c.rise_before;
    EXPECT_EQ(stalled, c.stalled) << c.promise << " " << c.rise_before;
  }
  aireml_terms = saved;
}

// A gradient norm below its limit after a step that gained more than the
// limit on the change in log L: the gradient test says converged only
// where the rise the quadratic model still predicts (the rise before the
// step less its gain) is within the limit on the change in log L.
TEST_F(Clean, GradientNormBelowItsLimitAfterAStepThatGainedMore) {
  const AiremlTermsBlock saved = aireml_terms;
  maximise.aiconv_like = 5e-4;
  maximise.aiconv_norm = 1e-4;
  aireml_terms.norm = 1e-5;
  aireml_terms.alpha = 1.0;
  struct Case {
    double gain, rise_before;
    bool converged;
  } const cases[] = {
      {0.01, 0.0102, true},  // 2e-4 left: the maximum is nearer than the limit
      {0.01, 0.5, false},    // 0.49 left: the curvature is small, the maximum far
      {0.01, 0.0, true},     // the step made more than its model promised
  };
  // The lines of a phase that converged: in Iterates.
  auto said = [] {
    std::ifstream it("Iterates");
    const std::string text((std::istreambuf_iterator<char>(it)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (std::size_t at = text.find("*** AIREML has converged"); at != std::string::npos;
         at = text.find("*** AIREML has converged", at + 1))
      ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rise_before);
    const std::size_t before = said();
    capture([&] { step_rules::check_convergence(-100.0 + c.gain, -100.0, -1.0, c.rise_before, c.gain); });
    EXPECT_EQ(maximise.converged, c.converged);
    EXPECT_EQ(said() > before, c.converged);
  }
  aireml_terms = saved;
}

// Rises below the limit on the change in log L that do not show the
// maximum near: full steps whose rises fall by a steady factor r leave
// gain r / (1 - r) to come, and a step the line search cut back to a
// tenth or more after a rise above the limit shows only that the model
// failed. The quadratic model itself predicts no more than the step made.
TEST_F(Clean, ConvergenceWhereTheRisesFallSlowly) {
  const AiremlTermsBlock saved = aireml_terms;
  maximise.aiconv_like = 5e-4;
  maximise.aiconv_norm = 1e-4;
  aireml_terms.norm = 4.1;  // the gradient test out of reach (pivots held)
  struct Case {
    const char* what;
    double alpha, gain, previous_gain;
    bool converged;
  } const cases[] = {
      {"rises falling by 3/4: 9.9e-4 to come", 1.0, 3.3e-4, 4.4e-4, false},
      {"rises falling by 3/4: 4.2e-4 to come", 1.0, 1.4e-4, 1.87e-4, true},
      {"rises falling by a tenth: the maximum is near", 1.0, 3.0e-4, 3.0e-3, true},
      {"a rise larger than the one before", 1.0, 3.0e-4, 2.0e-4, false},
      {"rises at the rounding of log L", 1.0, 5.0e-6, 5.1e-6, true},
      {"no rise before", 1.0, 3.0e-4, 0.0, true},
      {"a step cut to half after a rise above the limit", 0.49, 2.9e-4, 7.2e-4, false},
      {"a step cut to half after a rise below it", 0.49, 2.9e-4, 3.0e-4, true},
      {"a sliver after a rise above the limit, its model borne out", 0.01, 2.9e-4, 7.2e-4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    aireml_terms.alpha = c.alpha;
    capture([&] { step_rules::check_convergence(-100.0 + c.gain, -100.0, -1.0, c.gain, c.gain, c.previous_gain); });
    EXPECT_EQ(maximise.converged, c.converged);
  }
  EXPECT_DOUBLE_EQ(step_rules::rises_to_come(1.0, 2.0), 1.0);     // r = 1/2: 1/2 + 1/4 + ...
  EXPECT_NEAR(step_rules::rises_to_come(2.0, 1.0), 38.0, 1e-12);  // r taken at 0.95
  EXPECT_DOUBLE_EQ(step_rules::rises_to_come(1.0, 0.0), 0.0);     // one rise: no rate
  aireml_terms = saved;
}

// A whole step after one the line search cut: the Newton step of the cut
// step predicted a rise that the cut step fell short of (cut_shortfall);
// while that shortfall less the whole step's rise is at or above the limit
// on the change in log L, a small rise on the whole step is no convergence,
// even where it made less than a tenth of its own promise.
TEST_F(Clean, ConvergenceAfterAWholeStepThatFollowsACutOne) {
  const AiremlTermsBlock saved = aireml_terms;
  maximise.aiconv_like = 5e-4;
  maximise.aiconv_norm = 1e-4;
  aireml_terms.norm = 0.07;  // the gradient test out of reach
  aireml_terms.alpha = 1.0;
  struct Case {
    const char* what;
    double gain, rise_before, shortfall;
    bool converged;
  } const cases[] = {
      {"1.8e-3 of the cut step's prediction still to come", 3.0e-4, 4.2e-4, 2.1e-3, false},
      {"4e-4 of it still to come: within the limit", 3.0e-4, 4.2e-4, 7.0e-4, true},
      {"after a whole step", 3.0e-4, 4.2e-4, 0.0, true},
      {"a rise short of a tenth of its promise, 2.9e-3 still to come", 3.5e-5, 6.1e-4, 2.9e-3, false},
      {"a rise short of a tenth of its promise after a whole step", 3.5e-5, 6.1e-4, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool stalled = true;
    capture([&] {
      stalled = step_rules::check_convergence(-100.0 + c.gain, -100.0, -1.0, c.rise_before, c.rise_before, 0.0,
                                              false, c.shortfall);
    });
    EXPECT_EQ(maximise.converged, c.converged);
    EXPECT_FALSE(stalled);  // a whole step has not stalled
  }
  aireml_terms = saved;
}

// The iterates still needed where the rises fall by a steady ratio: the
// first k with gain r^k below the limit, r the ratio of the last two rises
// (rises of 1, then 0.5: 0.5, 0.25, ... reach 5e-4 after 10 more, 2^-11
// being the first below it); a rise already below the limit needs one;
// rises that do not fall, or a single rise, give no rate.
TEST(IteratesStillNeeded, AtTheRateOfTheLastTwoRises) {
  struct Case {
    double gain, previous_gain;
    std::int32_t more;
  } const cases[] = {
      {0.5, 1.0, 10},   {0.1, 1.0, 3},    {1e-3, 1e-2, 1},  {4e-4, 1e-3, 1},
      {2.0, 1.0, 0},    {1.0, 1.0, 0},    {0.5, 0.0, 0},    {0.0, 1.0, 0},
  };
  for (const Case& c : cases) {
    // The geometric series, counted here.
    std::int32_t k = 0;
    if (c.gain > 0.0 && c.previous_gain > 0.0 && c.gain < c.previous_gain) {
      const double r = c.gain / c.previous_gain;
      for (double g = c.gain; g >= 5e-4; g *= r) ++k;
      k = std::max(k, 1);
    }
    EXPECT_EQ(k, c.more) << c.gain << " after " << c.previous_gain;
    EXPECT_EQ(step_rules::iterates_still_needed(c.gain, c.previous_gain, 5e-4), c.more) << c.gain << " after " << c.previous_gain;
  }
}

// A variance creeping towards zero on the log scale against one that
// converges: five points (four steps) of the variance and of log L, built
// from the two regimes. A creep lowers the variance by a steady share each
// step, or by two shares in turn (a step cut to a fifth, then a whole
// one), with rises a steady share of the ones before; Newton steps to a
// maximum inside shrink quadratically, and so do their rises; a share of
// 0.99 a step (0.02 in log v over two) is a variance that the others'
// steps move, held by its own curvature.
TEST(CreepToZero, SteadySharesAgainstNewtonSteps) {
  struct Case {
    const char* what;
    std::vector<double> v, logl;
    bool creeps;
  };
  auto geometric = [](double first, double ratio, int n) {
    std::vector<double> x;
    for (int k = 0; k < n; ++k) x.push_back(first * std::pow(ratio, k));
    return x;
  };
  // log L below the maximum by c r^k.
  auto rising = [](double c, double r, int n) {
    std::vector<double> l;
    for (int k = 0; k < n; ++k) l.push_back(-100.0 - c * std::pow(r, k));
    return l;
  };
  // Quadratic convergence to 0.03: the error 0.01, then ten times its
  // square each step, log L below the maximum by ten times its square.
  std::vector<double> newton_v, newton_l;
  for (double e = 0.01; newton_v.size() < 5; e = 10.0 * e * e) {
    newton_v.push_back(0.03 + e);
    newton_l.push_back(-100.0 - 10.0 * e * e);
  }
  // Steps of a fifth and whole ones in turn: shares 0.98 and 0.88 of the
  // variance, rises 8e-4, 1.4e-3, 6.4e-4, 5.1e-4.
  const std::vector<double> turns_v = {0.05, 0.049, 0.04312, 0.0422576, 0.037186688};
  const std::vector<double> turns_l = {-100.0, -99.9992, -99.9978, -99.99716, -99.99665};
  std::vector<double> rose_once = geometric(0.05, 0.9, 5);
  rose_once[2] = 0.06;
  const Case cases[] = {
      {"a steady share of 0.9, rises 0.7 of the last", geometric(0.05, 0.9, 5), rising(1e-2, 0.7, 5), true},
      {"cut and whole steps in turn", turns_v, turns_l, true},
      {"Newton steps to a maximum inside", newton_v, newton_l, false},
      {"a variance that rose once", rose_once, rising(1e-2, 0.7, 5), false},
      {"rises that do not fall", geometric(0.05, 0.9, 5), rising(1e-2, 1.0, 5), false},
      {"rises that fall a hundredfold", geometric(0.05, 0.9, 5), rising(1e-2, 0.1, 5), false},
      {"falls that shrink to a tenth", {0.05, 0.03, 0.02, 0.019, 0.0185}, rising(1e-2, 0.7, 5), false},
      {"a steady share of 0.99", geometric(0.05, 0.99, 5), rising(1e-2, 0.7, 5), false},
      {"four points only", geometric(0.05, 0.9, 4), rising(1e-2, 0.7, 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ai_reml_internal::creeps_to_zero(c.v, c.logl), c.creeps) << c.what;
}

// The boundary decides the maximum (the phase hands its point to the
// driver) where the pivots held at their limit cost more than the
// criterion and ten times the rise the step of the others promises.
TEST_F(Clean, BoundaryDecidesWhereTheHeldPivotsCostTenTimesTheRestOfTheStep) {
  maximise.aiconv_like = 5e-4;
  struct Case {
    double cost, rise;
    bool decides;
  } const cases[] = {
      {0.2, 0.0195, true},   // 10.3 times
      {0.2, 0.0205, false},  // 9.8 times: the others' step first
      {4e-4, 0.0, false},    // within the criterion
      {6e-4, 5e-5, true},
  };
  for (const Case& c : cases) EXPECT_EQ(step_rules::boundary_decides(c.cost, c.rise), c.decides) << c.cost << " " << c.rise;
}

// A pivot free below the limit (its floor the threshold of a row at zero)
// goes to zero where the quadratic model of log L, over it and a coupled
// free parameter, has its maximum at a pivot of zero or below. The model
// is set here in the pivot P itself (slope a, curvature c in P; coupling e
// with the other parameter y, of slope b and curvature h): its maximum
// P* = P + (a h - b e) / (c h - e^2); the rule sees it through the chain
// rule on the log scale (x = log l, P = exp(2x)) and on the natural one
// (P = l^2), with the information in P carried over as the average
// information is.
TEST_F(Clean, PivotBelowTheLimitGoesToZeroWhereItsModelPutsItThere) {
  const EstimatesBlock saved_e = estimates;
  const int n = 2;
  variance_parameters(n);
  estimates.below_limit.assign(1, n, false);
  estimates.iparnos(1, 1) = 1, estimates.iparnos(2, 1) = 1, estimates.iparnos(3, 1) = 1;
  estimates.iparnos(1, 2) = 1, estimates.iparnos(2, 2) = 1, estimates.iparnos(3, 2) = 2;
  estimates.below_limit(1) = true;
  const double pivot = 4e-5, c = 2e7, e = 3e3, h = 5.0, b = 0.2;
  for (const bool logs : {true, false}) {
    // Slopes a in P that put the model's maximum a little above and a
    // little below zero.
    for (const double target : {2e-6, -2e-6}) {
      SCOPED_TRACE(std::string(logs ? "log scale " : "natural scale ") + (target > 0 ? "inside" : "beyond zero"));
      const double a = ((target - pivot) * (c * h - e * e) + b * e) / h;
      ASSERT_NEAR(pivot + (a * h - b * e) / (c * h - e * e), target, 1e-12);
      // dP/dx = 2P (log scale), dP/dl = 2l (natural).
      const double l = std::sqrt(pivot), jac = logs ? 2.0 * pivot : 2.0 * l;
      estimates.parlogs(1) = logs;
      estimates.parvec(1) = logs ? std::log(l) : l;
      estimates.parvec(2) = 0.3;
      base::Vec<double> der1(1, n, "der1"), der2(1, 3, "information");
      der1(1) = a * jac;
      der1(2) = b;
      der2(ihmii(1, n)) = c * jac * jac;
      der2(ihmssf(1, 2, n)) = e * jac;
      der2(ihmii(2, n)) = h;
      const FreeParameters free = all_parameters_free(n);
      const std::vector<std::int32_t> at_zero = pivots_modelled_at_zero(n, der2, der1, estimates.parvec, free);
      EXPECT_EQ(at_zero.size(), target > 0.0 ? 0u : 1u);
      // A pivot at or above the limit is not judged so (the limit holds it).
      estimates.below_limit(1) = false;
      EXPECT_TRUE(pivots_modelled_at_zero(n, der2, der1, estimates.parvec, free).empty());
      estimates.below_limit(1) = true;
    }
  }
  estimates = saved_e;
}

// The gradient norm of the components (in standard units, where every
// trait has the unit 1): tied components move as one, their gradients
// added before the square.
TEST_F(Clean, GradientNormOfTiedComponents) {
  base::Vec<double> g(1, 3, "g");
  g(1) = 0.3;
  g(2) = -0.5;
  g(3) = 0.4;
  const base::Vec<std::int32_t> untied;
  EXPECT_NEAR(step_rules::gradient_norm(3, g, untied), std::sqrt(0.09 + 0.25 + 0.16), 1e-12);
  base::Vec<std::int32_t> tied(1, 3, "tied");
  tied.fill(0);
  tied(3) = 1;
  EXPECT_NEAR(step_rules::gradient_norm(3, g, tied), std::sqrt(0.7 * 0.7 + 0.25), 1e-12);
}

// ---- Line search ------------------------------------------------------------

namespace {
int evaluations = 0;
double (*line_function)(double) = nullptr;  // log L along the line, -1e36 invalid
void along_line(base::Vec<double>& x, std::int32_t, double& m2, double& logl) {
  ++evaluations;
  logl = line_function(x(1));
  m2 = logl <= -1e36 ? 1e36 : -2.0 * logl;
}
struct LineRun {
  double lambda, logl1;
  std::int32_t iflag;
  std::string out;
};
LineRun run_line(double (*f)(double), double lambda, double slope) {
  line_function = f;
  line_search_internal::evaluator = along_line;
  evaluations = 0;
  linesrch_init();
  base::Vec<double> x0(1, 1, "x0"), xn(1, 1, "xn"), st(1, 1, "st");
  x0(1) = 0.0;
  st(1) = 1.0;
  LineRun r{lambda, f(lambda), 0, ""};
  const Outcome o = capture([&] { line_search(1, f(0.0), r.logl1, r.lambda, x0, xn, st, slope, r.iflag); });
  r.out = o.out;
  return r;
}
}  // namespace

TEST_F(Clean, LineSearch) {
  linesrch_init();
  EXPECT_DOUBLE_EQ(linesearch.steptl, 3.666852862501032e-11);
  // -log L = -10 x + 40 x^2: slope -10, 30 above the start at 1; the
  // quadratic backtrack goes to 0.125, the minimum, which is accepted.
  LineRun r = run_line([](double x) { return 10.0 * x - 40.0 * x * x; }, 1.0, -10.0);
  EXPECT_EQ(r.iflag, 0);
  EXPECT_DOUBLE_EQ(r.lambda, 0.125);
  EXPECT_NEAR(r.logl1, 0.625, 1e-12);
  EXPECT_EQ(evaluations, 1);
  // Invalid beyond 0.45: shortened by 0.8 until valid and better (0.4096).
  r = run_line([](double x) { return x > 0.45 ? -1e36 : 10.0 * x - 10.0 * x * x; }, 1.0, -10.0);
  EXPECT_EQ(r.iflag, 0);
  EXPECT_NEAR(r.lambda, 0.4096, 1e-12);
  EXPECT_EQ(evaluations, 4);
  // A step far beyond the valid region (as from a start near the boundary
  // of the parameter space): shortened by 0.8 five times, then halved,
  // until valid and better: 0.32768 / 2^9 = 0.00064.
  r = run_line([](double x) { return x > 1e-3 ? -1e36 : 10.0 * x - 10.0 * x * x; }, 1.0, -10.0);
  EXPECT_EQ(r.iflag, 0);
  EXPECT_NEAR(r.lambda, 0.32768 / 512.0, 1e-15);
  EXPECT_EQ(evaluations, 14);
  // Invalid everywhere: the search fails only once the factor is below
  // the smallest step that changes the parameters (steptl here).
  r = run_line([](double x) { return x > 0.0 ? -1e36 : 0.0; }, 1.0, -10.0);
  EXPECT_EQ(r.iflag, -1);
  EXPECT_LT(r.lambda, linesearch.steptl);
  EXPECT_GT(r.lambda, 0.5 * linesearch.steptl);
  EXPECT_NE(r.out.find("line search failed"), std::string::npos);
  // Said in words, the search's own numbers left to the detailed output.
  EXPECT_NE(r.out.find("AI-REML: the line search failed: no point along the step raised log L above 0.000000"),
            std::string::npos)
      << r.out;
  // A valid but worse trial whose backtrack is invalid: shortened by 0.99
  // 25 times, then halved until valid (and accepted when better), ...
  r = run_line([](double x) { return x == 1.0 ? -30.0 : x > 1e-3 ? -1e36 : 10.0 * x; }, 1.0, -10.0);
  EXPECT_EQ(r.iflag, 0);
  EXPECT_LE(r.lambda, 1e-3);
  EXPECT_GT(r.lambda, 0.5e-3);
  // ... and when no point of the step is valid, the search fails once the
  // factor is too short to change the parameters.
  r = run_line([](double x) { return x == 1.0 ? -30.0 : x > 0.0 ? -1e36 : 0.0; }, 1.0, -10.0);
  EXPECT_EQ(r.iflag, -1);
  EXPECT_LT(r.lambda, linesearch.steptl);
  EXPECT_NE(r.out.find("AI-REML: no valid point along the step after"), std::string::npos) << r.out;
  // In words: no label of the search on the screen.
  EXPECT_EQ(r.out.find("line search:"), std::string::npos) << r.out;
  // No rise along the step: nothing is evaluated.
  r = run_line([](double x) { return -x; }, 1.0, 0.0);
  EXPECT_EQ(r.iflag, -1);
  EXPECT_EQ(evaluations, 0);
  // Cubic backtracks on a function with a cubic term reach sufficient
  // decrease within the bounds [0.1, 0.5] of each factor.
  r = run_line([](double x) { return x - 30.0 * x * x * x; }, 1.0, -1.0);
  EXPECT_EQ(r.iflag, 0);
  EXPECT_GT(r.logl1, 0.0);
  // Near the maximum of a large log L the step promises a change below
  // what the rounding of log L can show, eps |log L| sqrt(equations): the
  // search ends at once (iflag 1), rather than cutting the step to nothing
  // on a log L that the rounding lowers along it, and says the change and
  // the rounding.
  const double rounding = line_search_internal::logl_rounding(-1e6, numbers.nsrow);
  EXPECT_DOUBLE_EQ(rounding, 0x1p-52 * 1e6);
  r = run_line([](double x) { return -1e6 - 1e-9 * x; }, 1.0, -1e-10);
  EXPECT_EQ(r.iflag, 1);
  EXPECT_EQ(evaluations, 0);
  EXPECT_DOUBLE_EQ(linesearch.last_change, 1e-10);
  EXPECT_DOUBLE_EQ(linesearch.rounding, rounding);
  // A promise above the rounding at the whole step: the backtracks go on
  // until the step in hand promises less than the rounding shows.
  r = run_line([](double x) { return -1e6 - 1e-9 * x; }, 1.0, -1e-9);
  EXPECT_EQ(r.iflag, 1);
  EXPECT_GE(evaluations, 1);
  EXPECT_LT(-r.lambda * -1e-9, rounding);
  EXPECT_GE(-r.lambda * -1e-9 / linesearch.ll, rounding);
  // With more equations the rounding is larger: 10,000 equations, 100
  // times as large.
  EXPECT_DOUBLE_EQ(line_search_internal::logl_rounding(-1e6, 10000), 100.0 * rounding);
  // The run ends converged by that rule, and says so.
  maximise.converged = false;
  capture([&] { step_rules::converged_below_rounding(1e-10, rounding); });
  EXPECT_TRUE(maximise.converged);
  std::ifstream iterates("Iterates");
  const std::string listed((std::istreambuf_iterator<char>(iterates)), std::istreambuf_iterator<char>());
  EXPECT_NE(listed.find("*** AIREML has converged\n     Change along the step below the rounding of log L ="),
            std::string::npos)
      << listed;
  // The cubic without its cubic term: the minimiser of the quadratic, not a
  // division by zero.
  EXPECT_DOUBLE_EQ(line_search_internal::cubic_factor(0.5, 1.0, 0.0, 0.5, 3.0, -1.0), 0.125);
}

// ---- Checks of trial vectors ------------------------------------------------

TEST_F(Clean, TrialVectorChecks) {
  const EstimatesBlock saved_e = estimates;
  const NumbersBlock saved_n = numbers;
  const ModelBlock saved_m = model;
  const PenaltiesBlock saved_p = penalties;
  estimates.nparm = 5;
  estimates.para_form.allocate(0, 1);
  estimates.para_form(0) = "Variance";
  estimates.para_form(1) = "CanonDec";
  estimates.iparnos.allocate(1, 4, 1, 5);
  estimates.parlogs.assign(1, 5, false);
  const int rows[5][3] = {{0, 1, 1}, {0, 1, 1}, {0, 1, 1}, {0, 1, 2}, {1, 1, 1}};
  for (int p = 1; p <= 5; ++p)
    for (int c = 1; c <= 3; ++c) estimates.iparnos(c, p) = rows[p - 1][c - 1];
  estimates.parlogs(1) = estimates.parlogs(2) = true;
  // Canonical eigenvalues held within the bounds on their scale.
  model.kkfit.allocate(0, 1);
  model.kkfit(1) = 3;
  estimates.npreres = 1;
  penalties.ceig_min = 1e-4;
  penalties.ceig_max = 1 - 1e-4;
  penalties.can_form = "LOGARITH";
  base::Vec<double> c(1, 5, "c");
  const double cv[5] = {-50.0, -50.0, std::log(1.1e-4), 0.5, 7.0};
  for (int p = 1; p <= 5; ++p) c(p) = cv[p - 1];
  constrain_caneig(1e-4, c);
  EXPECT_DOUBLE_EQ(c(1), -50.0);  // before the canonical block
  EXPECT_DOUBLE_EQ(c(2), std::log(1.1e-4));
  EXPECT_DOUBLE_EQ(c(3), std::log(1.1e-4));
  EXPECT_NEAR(c(4), std::log(1 - 1.1e-4), 1e-15);
  EXPECT_DOUBLE_EQ(c(5), 7.0);  // after it
  penalties.can_form = "NO-CANON";
  c(2) = -50.0;
  constrain_caneig(1e-4, c);
  EXPECT_DOUBLE_EQ(c(2), -50.0);
  estimates = saved_e;
  numbers = saved_n;
  model = saved_m;
  penalties = saved_p;
}

// ---- Log-scale diagonals ------------------------------------------------------

// The switch of one matrix at a time: a flagged full matrix takes the
// logarithms of its diagonal factor elements (only the rank's columns of a
// reduced-rank one); a diagonal matrix already on the log scale keeps its
// values; the running index counts every parameter.
TEST_F(Clean, LogScaleSwitch) {
  const ModelBlock saved_m = model;
  const EstimatesBlock saved_e = estimates;
  const ResidualvarsBlock saved_r = residualvars;
  model.kkfit.allocate(0, 3);
  model.krfit.allocate(0, 3);
  model.diagonal.allocate(0, 3);
  const int order[4] = {1, 2, 2, 3}, rank[4] = {1, 2, 2, 1};
  const bool diag[4] = {false, true, false, false};
  for (int k = 0; k <= 3; ++k) {
    model.kkfit(k) = order[k];
    model.krfit(k) = rank[k];
    model.diagonal(k) = diag[k];
  }
  residualvars.krndpeq = -99;
  estimates.change2logs.assign(0, 3, false);
  estimates.logdiagonals.assign(0, 3, false);
  estimates.change2logs(2) = estimates.change2logs(3) = true;
  estimates.logdiagonals(1) = true;  // diagonal matrix held as logarithms
  // Parameters: residual 1; matrix 1: 2 (logs); matrix 2: l11 l21 l22;
  // matrix 3 (rank 1): l11 l21 l31.
  const double x[9] = {2.0, std::log(0.5), std::log(0.7), -0.4, 0.3, 0.6, 0.2, 0.1, 0.5};
  estimates.parvec.assign(1, 9, 0.0);
  estimates.parlogs.assign(1, 9, false);
  for (int p = 1; p <= 9; ++p) estimates.parvec(p) = x[p - 1];
  estimates.parlogs(2) = estimates.parlogs(3) = true;
  std::int32_t k = 0;
  for (int r = 0; r <= 3; ++r) ai_reml_internal::logdiag_transf(r, k);
  EXPECT_EQ(k, 9);
  const double want[9] = {2.0, std::log(0.5), std::log(0.7), std::log(0.4), 0.3, std::log(0.6), std::log(0.2), 0.1, 0.5};
  for (int p = 1; p <= 9; ++p) EXPECT_DOUBLE_EQ(estimates.parvec(p), want[p - 1]) << "parameter " << p;
  EXPECT_TRUE(estimates.logdiagonals(2));
  EXPECT_TRUE(estimates.logdiagonals(3));
  EXPECT_FALSE(estimates.logdiagonals(0));
  EXPECT_TRUE(estimates.parlogs(4));
  EXPECT_FALSE(estimates.parlogs(5));
  model = saved_m;
  estimates = saved_e;
  residualvars = saved_r;
}

// ---- Iterate records --------------------------------------------------------

TEST(IterateRecord, DecimalsFollowTheValues) {
  struct Case {
    double change, s1, s2, s3;
    int ncall;
    const char* want;
  };
  const Case cases[] = {
      {1000.0, 0, 0, 0, 1, "(a2,i5,f14.3,f10.1,f9.4,f11.6,f9.4,f8.4,2i7,i5,g12.5,i2)"},
      {1000.5, 0, 0, 0, 1, "(a2,i5,f14.3,f10.0,f9.4,f11.6,f9.4,f8.4,2i7,i5,g12.5,i2)"},
      {0.1, 0, 0, 0, 1, "(a2,i5,f14.3,f10.5,f9.4,f11.6,f9.4,f8.4,2i7,i5,g12.5,i2)"},
      {-3.0, -150.0, 0.001, -150.0, 1, "(a2,i5,f14.3,f10.6,f9.4,f11.6,f9.1,f8.4,2i7,i5,g12.5,i2)"},
      {0.0, 2000.0, 2000.0, 5.0, 10000, "(a2,i5,f14.3,f10.6,f9.0,f11.2,f9.3,f8.4,2i7,i6,g12.5,i2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(iterate_format(c.change, c.s1, c.s2, c.s3, c.ncall), c.want);
}

// A derivative-free record holds code, iterate, log L and change only; an
// AI record the full 101 characters. The code is the phase's maximiser, not
// the run options' (those of the default road: PX-EM rounds, then AI-REML).
TEST_F(Clean, IterateRecords) {
  const OptionsBlock saved = options;
  options.terse = true;
  options.aireml = options.emalgorithm = options.pxem = true;
  print_iterate(Maximiser::derivative_free, -1, 10.0, 9.0, 0.0, 0.0, 0.0, times.tt0, false);
  print_iterate(Maximiser::aireml, 3, -25.5, -26.0, 0.01, 0.002, -0.3, times.tt0, false);
  print_iterate(Maximiser::em, 4, -25.0, -25.5, 0.0, 0.002, 0.0, times.tt0, false);
  print_iterate(Maximiser::pxem, 5, -24.5, -25.0, 0.0, 0.002, 0.0, times.tt0, true);
  options = saved;
  std::ifstream it("Iterates");
  std::string df, ai, em, px;
  std::getline(it, df);
  std::getline(it, ai);
  std::getline(it, em);
  std::getline(it, px);
  EXPECT_EQ(df, "DF   -1        10.000    1.0000");
  EXPECT_EQ(ai.size(), 101u) << ai;
  EXPECT_EQ(ai.substr(0, 31), "AI    3       -25.500    0.5000") << ai;
  EXPECT_EQ(em.substr(0, 31), "EM    4       -25.000    0.5000") << em;
  EXPECT_EQ(px.substr(0, 31), "PX    5       -24.500    0.5000") << px;
}

// ---- Jacobians ---------------------------------------------------------------

// Three traits with missing values, "Variance" matrices; the animal matrix
// on the log scale.
class Jacobian : public Likelihood {};

TEST_F(Jacobian, AgainstFiniteDifferences) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS MUV 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                          "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
                          "VAR animal 3\n2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n";
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}, {"--aireml"});
  const int np = estimates.nparm;
  ASSERT_EQ(np, 12);
  ASSERT_EQ(estimates.para_form(0), "Variance");
  // Switch the animal matrix to log-scale diagonals.
  estimates.logdiagonals(1) = true;
  for (int p = 1; p <= np; ++p)
    if (estimates.iparnos(1, p) == 1 && estimates.iparnos(2, p) == estimates.iparnos(3, p))
      estimates.parvec(p) = std::log(estimates.parvec(p));
  const base::Vec<double> theta = estimates.parvec;
  std::vector<double> g(static_cast<std::size_t>(np));
  Dense h(np);
  for (int i = 0; i < np; ++i) {
    g[static_cast<std::size_t>(i)] = std::cos(1.1 * i + 0.3);
    for (int j = 0; j <= i; ++j) h(i, j) = h(j, i) = std::sin(0.7 * (i + 1) * (j + 1)) + (i == j ? 3.0 : 0.0);
  }
  for (int i = 1; i <= np; ++i) {
    derivs.devl1(i) = g[static_cast<std::size_t>(i - 1)];
    for (int j = i; j <= np; ++j) derivs.devl2(ihmssf(i, j, np)) = h(i - 1, j - 1);
  }
  // dsigma_m / dtheta_k and the second derivatives weighted by g, by
  // central differences of the map from the parameters to the components.
  auto sigma = [&](base::Vec<double> t) { return DenseReml::components_of(t); };
  const double e = 1e-5;
  Dense jac(np);  // jac(k, m)
  Dense second(np);
  auto weighted = [&](const base::Vec<double>& t) {
    const auto s = sigma(t);
    double w = 0;
    for (int m = 0; m < np; ++m) w += g[static_cast<std::size_t>(m)] * s[static_cast<std::size_t>(m)];
    return w;
  };
  for (int k = 1; k <= np; ++k) {
    base::Vec<double> up = theta, dn = theta;
    up(k) += e;
    dn(k) -= e;
    const auto su = sigma(up), sd = sigma(dn);
    for (int m = 0; m < np; ++m) jac(k - 1, m) = (su[static_cast<std::size_t>(m)] - sd[static_cast<std::size_t>(m)]) / (2 * e);
    for (int l = 1; l <= np; ++l) {
      base::Vec<double> pp = theta, pm = theta, mp = theta, mm = theta;
      const double f = 1e-4;
      pp(k) += f, pp(l) += f, pm(k) += f, pm(l) -= f, mp(k) -= f, mp(l) += f, mm(k) -= f, mm(l) -= f;
      second(k - 1, l - 1) = (weighted(pp) - weighted(pm) - weighted(mp) + weighted(mm)) / (4 * f * f);
    }
  }
  std::vector<double> want1(static_cast<std::size_t>(np), 0.0);
  Dense jhj(np);
  for (int k = 0; k < np; ++k)
    for (int m = 0; m < np; ++m) {
      want1[static_cast<std::size_t>(k)] += jac(k, m) * g[static_cast<std::size_t>(m)];
      for (int a = 0; a < np; ++a)
        for (int b = 0; b < np; ++b) jhj(k, m) += jac(k, a) * h(a, b) * jac(m, b);
    }
  struct Mode {
    bool lsecond;
    const char* word;
  };
  for (const Mode mode : {Mode{false, "newjacob"}, Mode{false, "spsjacob"}, Mode{true, "spsjacob"}}) {
    jacob_var2chol(mode.lsecond, mode.word);
    for (int k = 1; k <= np; ++k) {
      EXPECT_NEAR(derivs.der1(k), want1[static_cast<std::size_t>(k - 1)], 1e-7) << mode.word << " der1 " << k;
      for (int m = k; m <= np; ++m) {
        const double want = -(jhj(k - 1, m - 1) + (mode.lsecond ? second(k - 1, m - 1) : 0.0));
        EXPECT_NEAR(derivs.der2(ihmssf(k, m, np)), want, 2e-5 * (1 + std::abs(want)))
            << mode.word << (mode.lsecond ? " second" : "") << " der2 " << k << "," << m;
      }
      EXPECT_DOUBLE_EQ(estimates.parvec(k), theta(k));  // the vector comes back on its scale
    }
  }
  const Outcome out = capture([] { jacob_var2chol(true, "newjacob"); });
  EXPECT_EQ(out.stop, "spsjacob");
  // Under "Cholesky" the derivative steps give the derivatives in the
  // parameters themselves: the first-order terms pass unchanged, and the
  // second-derivative terms are those of the same components, weighted by
  // the first derivatives in the components that the parameters imply.
  for (int k = 0; k <= numbers.krand; ++k) estimates.para_form(k) = "Cholesky";
  estimates.parvec = theta;
  for (int i = 1; i <= np; ++i) {
    derivs.devl1(i) = want1[static_cast<std::size_t>(i - 1)];
    for (int j = i; j <= np; ++j) derivs.devl2(ihmssf(i, j, np)) = jhj(i - 1, j - 1);
  }
  for (const bool lsecond : {false, true}) {
    jacob_var2chol(lsecond, "spsjacob");
    for (int k = 1; k <= np; ++k) {
      EXPECT_DOUBLE_EQ(derivs.der1(k), want1[static_cast<std::size_t>(k - 1)]) << "Cholesky der1 " << k;
      for (int m = k; m <= np; ++m) {
        const double want = -(jhj(k - 1, m - 1) + (lsecond ? second(k - 1, m - 1) : 0.0));
        EXPECT_NEAR(derivs.der2(ihmssf(k, m, np)), want, 2e-5 * (1 + std::abs(want)))
            << "Cholesky" << (lsecond ? " second" : "") << " der2 " << k << "," << m;
      }
      EXPECT_DOUBLE_EQ(estimates.parvec(k), theta(k));
    }
  }
}

// Position list: each matrix numbered by its own parameters, so that a
// reduced-rank matrix does not shift the matrices after it.
TEST_F(Clean, PositionList) {
  const ModelBlock saved_m = model;
  const NumbersBlock saved_n = numbers;
  const ResidualvarsBlock saved_r = residualvars;
  struct Case {
    std::vector<int> order, rank;
    std::vector<bool> diag;
    std::vector<int> want;
  };
  const Case cases[] = {
      {{3, 2}, {3, 2}, {false, true}, {0, 2, 3, 3, 3}},
      {{3, 3, 2}, {3, 2, 2}, {false, false, true}, {0, 2, 3, 3, 5, 6, 5, 5}},
  };
  for (const Case& c : cases) {
    const int nm = static_cast<int>(c.order.size());
    numbers.krand = nm - 1;
    model.rr_resteps = 1;
    residualvars.peq_model = false;
    residualvars.krndpeq = -99;
    model.kkfit.allocate(0, nm - 1);
    model.krfit.allocate(0, nm - 1);
    model.diagonal.allocate(0, nm - 1);
    for (int k = 0; k < nm; ++k) {
      model.kkfit(k) = c.order[static_cast<std::size_t>(k)];
      model.krfit(k) = c.rank[static_cast<std::size_t>(k)];
      model.diagonal(k) = c.diag[static_cast<std::size_t>(k)];
    }
    const auto list = jacob_var2chol_internal::position_list();
    std::vector<int> got;
    for (int i = 1; i <= list.size(); ++i) got.push_back(list(i));
    EXPECT_EQ(got, c.want);
    // The elements of each matrix follow one another without gaps.
    int next = 1, row = 0;
    for (int k = 0; k < nm; ++k) {
      const int n = c.order[static_cast<std::size_t>(k)];
      if (c.diag[static_cast<std::size_t>(k)]) {
        for (int i = 1; i <= n; ++i) EXPECT_EQ(row + i + list(row + i), next++);
      } else {
        for (int i = 1; i <= c.rank[static_cast<std::size_t>(k)]; ++i)
          for (int j = i; j <= n; ++j) EXPECT_EQ(std::max(row + i, row + j) + list(row + i), next++);
      }
      row += n;
    }
  }
  model = saved_m;
  numbers = saved_n;
  residualvars = saved_r;
}

}  // namespace tarsil::testing
