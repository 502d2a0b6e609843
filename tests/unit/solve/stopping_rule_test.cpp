// The stopping rule the iterative solvers share, judged on sequences of
// the bound on the error and of the measure whose fall shows that the
// iterations still get somewhere, as the solvers hand them over at the
// iterates whose change met its test (and, for the measure, at the
// others): the bound at its limit ends them as converged; a measure that
// has not halved over as many iterates as it took to reach its last
// halving (at least 500, and three times the iterates the rate of
// Gauss-Seidel takes to halve it) ends them as stalled, or with the change
// unmet where it never met its test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "solve/solvers.h"
#include "state/solveits.h"

namespace tarsil {
namespace {

using Verdict = solvers::StoppingRule::Verdict;

const char* named(Verdict v) {
  return v == Verdict::converged      ? "converged"
         : v == Verdict::stalled      ? "stalled"
         : v == Verdict::change_unmet ? "change unmet"
                                      : "go on";
}

struct Judged {
  Verdict verdict = Verdict::go_on;
  std::int32_t at = 0;  // the iterate of the verdict (0: none before the last)
};

// The rule over iterates first..last, the bound and the measure of each,
// at iterates whose change met its test (judge) or did not (the measure
// observed, and watched).
Judged run(std::int32_t first, std::int32_t last, const std::function<double(std::int32_t)>& bound,
           const std::function<double(std::int32_t)>& measure, double halving = 0.0, bool change_met = true) {
  solvers::StoppingRule rule;
  for (std::int32_t k = first; k <= last; ++k) {
    Verdict v = Verdict::go_on;
    if (change_met) {
      v = rule.judge(k, bound(k), measure(k), halving);
    } else {
      rule.observe(k, measure(k));
      v = rule.watch(k, halving);
    }
    if (v != Verdict::go_on) return {v, k};
  }
  return {};
}

class StoppingRuleTest : public ::testing::Test {
 protected:
  void SetUp() override { solveits.c_conver = 1e-7; }  // the bound's limit 1e-5
};

// Sequences of the conjugate gradients on equations with a row at zero,
// each converging where its bound first reaches the limit (the first such
// iterate, found here by a search of its own), whatever the stretches
// between the halvings of the measure:
// - stretches that grow with the iterates: the measure falls to a quarter
//   at iterates 1.8 times the one before (100, 180, 324, 584, 1050, 1890,
//   ...), rising and falling by a fifth within each stretch, the bound 100
//   times it (a rule that waited a fixed number of iterates for a halving
//   gave up: 100 at iterate 281, 500 at 1551);
// - a bound formed at the first iterates from a Lanczos matrix that has not
//   yet found the small eigenvalues, far below those after it (1e-4 at
//   iterate 6, then 100 times the measure): the measure, free of that
//   factor, dates the halvings (the bound dated one at iterate 6, and a
//   wait of 100 gave up at 107);
// - a residual that falls fast at first (the directions of the large
//   eigenvalues) to 0.004 at iterate 6, then rises and falls between 2 and
//   0.0045 every 75 iterates, and falls below half of 0.004 at iterate 206
//   only, halving every 120 iterates from there (a wait of 100 gave up at
//   107).
TEST_F(StoppingRuleTest, HalvingsThatComeLateAreNoStall) {
  const double pi = std::acos(-1.0);
  const struct {
    const char* what;
    std::int32_t first;
    std::function<double(std::int32_t)> measure, bound;
  } cases[] = {
      {"stretches that grow with the iterates", 50,
       [](std::int32_t k) {
         double at = 100.0, m = 0.01;
         while (k >= at) m *= 0.25, at *= 1.8;
         return m * (1.0 + 0.2 * std::sin(0.7 * k));
       },
       nullptr},
      {"an early bound of too large an eigenvalue", 6, [](std::int32_t k) { return 0.05 * std::pow(0.5, k / 60.0); },
       [](std::int32_t k) { return k < 10 ? 1e-4 : 100.0 * 0.05 * std::pow(0.5, k / 60.0); }},
      {"an early dip of the residual", 1,
       [pi](std::int32_t k) {
         if (k <= 6) return 14.0 * std::pow(0.004 / 14.0, (k - 1) / 5.0);
         if (k < 206) return 0.0045 + (1.0 - std::cos(2.0 * pi * (k - 6) / 75.0));
         return 0.0019 * std::pow(0.5, (k - 206) / 120.0);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bound = c.bound ? c.bound : [&](std::int32_t k) { return 100.0 * c.measure(k); };
    std::int32_t expected = 0;
    for (std::int32_t k = c.first; expected == 0; ++k)
      if (bound(k) <= 1e-5) expected = k;
    ASSERT_GT(expected, 1000);
    const Judged j = run(c.first, 100000, bound, c.measure);
    EXPECT_STREQ(named(j.verdict), "converged");
    EXPECT_EQ(j.at, expected);
  }
}

// A measure that stops falling (the precision of the numbers reached):
// falling by 0.45 every 20 iterates up to iterate h, then flat, with the
// bound above its limit, the iterations end as stalled at the first
// iterate past h + max(500, h, 3 x halving); where the change never met
// its test (a criterion below the rounding of the numbers), they end at
// the same iterate with the change unmet, where they ran to their limit.
TEST_F(StoppingRuleTest, MeasureThatStopsFallingIsAStall) {
  const struct {
    const char* what;
    std::int32_t h;
    double halving;
    std::int32_t stalled_at;
  } cases[] = {
      {"a last halving early", 40, 0.0, 541},
      {"a last halving late", 700, 0.0, 1401},
      {"Gauss-Seidel's rate", 40, 500.0, 1541},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto measure = [&](std::int32_t k) { return std::pow(0.45, (std::min(k, c.h) - 20) / 20); };
    auto bound = [&](std::int32_t k) { return 1e-3 + measure(k); };
    const Judged j = run(20, 100000, bound, measure, c.halving);
    EXPECT_STREQ(named(j.verdict), "stalled");
    EXPECT_EQ(j.at, c.stalled_at);
    EXPECT_EQ(solveits.error_bound, bound(c.stalled_at));
    const Judged unmet = run(20, 100000, bound, measure, c.halving, false);
    EXPECT_STREQ(named(unmet.verdict), "change unmet");
    EXPECT_EQ(unmet.at, c.stalled_at);
  }
}

// The conjugate gradients' bound, sqrt(tau / (theta x'b)), bounds nothing
// where the smallest eigenvalue theta of their Lanczos matrix is at or
// below zero (the rounding of nearly singular equations), or where x'b is
// not above zero: no such iterate ends as converged, however small its
// residual (a bound of 0 ended them so). One step of length alpha gives
// the Lanczos matrix [1 / alpha]; a residual of 0 is solved.
TEST_F(StoppingRuleTest, ConjugateGradientsConvergeOnlyOnABoundTheyCanForm) {
  const struct {
    double alpha, tau, xb;
    bool converged;
  } cases[] = {
      {1.0, 1e-30, 1.0, true},      // theta 1, bound 1e-15
      {-1.0, 1e-30, 1.0, false},    // theta -1
      {1.0, 1e-30, -1.0, false},    // x'b below zero
      {1.0, 1e-30, 0.0, false},     // x'b zero
      {1.0, 0.0, 0.0, true},        // the residual is zero
      {1e300, 1e-30, 1.0, false},   // theta 1e-300: bound 1e135
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("alpha " + std::to_string(c.alpha) + ", tau " + std::to_string(c.tau) + ", x'b " +
                 std::to_string(c.xb));
    solvers::CgStoppingRule rule;
    rule.step(1, c.alpha, 0.0, c.tau);
    const Verdict v = rule.judge(1, c.tau, c.xb);
    EXPECT_STREQ(named(v), c.converged ? "converged" : "go on");
  }
}

// The conjugate gradients judge a verdict of convergence on their true
// residual unless the drift of the carried one from it cannot take the
// bound past its limit: k eps (sqrt(tau_0 / (theta x'b)) + lambda / theta)
// after k iterates, lambda and theta the extreme eigenvalues of the Lanczos
// matrix, times 100 beside the carried bound within the limit (1e-5 here).
// Two steps build the matrix [[a, e], [e, a]] (alpha_1 = 1 / a, beta_1 =
// e^2 / a^2, 1 / alpha_2 = a - e^2 / a), of eigenvalues a - e and a + e;
// the first preconditioned square tau_0 is 1, x'b 1, the bound sqrt(tau).
TEST_F(StoppingRuleTest, TrueResidualIsSparedOnlyWhereItsDriftCannotMatter) {
  const double eps = std::ldexp(1.0, -53);
  const struct {
    double smallest, largest, bound;
    bool needed;
  } cases[] = {
      {1.0, 10.0, 5e-6, false},                 // drift 2.4e-15: far below the limit
      {1.0, 10.0, 2e-5, false},                 // the carried bound is above the limit: no convergence to judge
      {1.0, 268435457.0, 3e-6, false},          // 100 drift 6.0e-6 beside 3e-6: within 1e-5
      {1.0, 268435457.0, 5e-6, true},           // beside 5e-6 it is not, though the bound alone is
      {1e-3, 2e6, 1e-9, true},                  // drift 4.4e-7: 100 times it above the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("eigenvalues " + std::to_string(c.smallest) + " and " + std::to_string(c.largest) + ", bound " +
                 std::to_string(c.bound));
    const double a = 0.5 * (c.largest + c.smallest), e = 0.5 * (c.largest - c.smallest);
    solvers::CgStoppingRule rule;
    rule.step(1, 1.0 / a, 0.0, 1.0);
    rule.step(2, 1.0 / (a - e * e / a), e * e / (a * a), 0.5);
    const double tau = c.bound * c.bound;
    const Verdict v = rule.judge(2, tau, 1.0);
    if (c.bound > error_bound_limit()) {
      EXPECT_STREQ(named(v), "go on");
      EXPECT_TRUE(rule.needs_true_residual(2, v));
      continue;
    }
    ASSERT_STREQ(named(v), "converged");
    const double drift = 2.0 * eps * (std::sqrt(1.0 / c.smallest) + c.largest / c.smallest);
    EXPECT_NEAR(rule.drift(), drift, 1e-6 * drift);
    EXPECT_EQ(rule.needs_true_residual(2, v), c.needed);
    EXPECT_EQ(c.bound + 100.0 * drift > error_bound_limit(), c.needed);
    // A verdict of the next iterate (no step left, not judged there) and
    // any other verdict are judged on the true residual.
    EXPECT_TRUE(rule.needs_true_residual(3, v));
    EXPECT_TRUE(rule.needs_true_residual(2, Verdict::change_unmet));
    EXPECT_TRUE(rule.needs_true_residual(2, Verdict::stalled));
  }
  // Once a true residual above the limit has restarted the iterations, the
  // carried residual has shown itself astray: every verdict of convergence
  // after it is judged on the true one, however small the drift.
  solvers::CgStoppingRule rule;
  rule.step(1, 1.0 / 5.5, 0.0, 1.0);
  rule.step(2, 1.0 / (5.5 - 4.5 * 4.5 / 5.5), 4.5 * 4.5 / (5.5 * 5.5), 0.5);
  ASSERT_STREQ(named(rule.judge(2, 1e-12, 1.0)), "converged");
  EXPECT_FALSE(rule.needs_true_residual(2, Verdict::converged));
  ASSERT_EQ(rule.confirm(2, Verdict::converged, 1.0, 1.0), Verdict::restart);
  rule.step(3, 1.0 / 5.5, 0.0, 1e-12);
  ASSERT_STREQ(named(rule.judge(3, 1e-14, 1.0)), "converged");
  EXPECT_TRUE(rule.needs_true_residual(3, Verdict::converged));
}

// The lines of each end short of the rule, for the solvers of the
// conjugate gradients and Gauss-Seidel, at the widest numbers they show:
// within the screen's 120 characters, saying what stopped them; where the
// rounding holds the bound, the criterion whose limit it meets, the
// largest 10^-k with 100 10^-k at or above the bound.
TEST_F(StoppingRuleTest, EndsShortOfTheRuleSayWhatStoppedThem) {
  using Shortfall = SolveitsBlock::Shortfall;
  const struct {
    Shortfall why;
    bool gauss;
    double bound;
    const char* words;
  } cases[] = {
      {Shortfall::bound_stalled, false, 1.2344e-07, "stopped falling above its limit, 1e-12 (100 times the criterion)"},
      {Shortfall::bound_stalled, true, HUGE_VAL, "the changes of the solutions stopped shrinking before they gave a bound"},
      {Shortfall::bound_stalled, true, HUGE_VAL, "the relative change of the solutions, 2.234e-13, did not meet its criterion, 1e-14;"},
      {Shortfall::at_rounding, false, 1.2344e-07, "their true residual, b - C x, is 1.234e-07, above its limit, 1e-12"},
      {Shortfall::change_unmet, false, 3.5e-13, "is within its limit, 1e-12: the criterion asks for more than the"},
      {Shortfall::change_unmet, true, 3.5e-13, "falling above its criterion, 1e-14, where the bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    solveits.c_conver = 1e-14;
    solveits.d_conver = 1e-16;
    solveits.iter = 49999;
    solveits.conver = c.gauss ? 2.2345e-13 : -2.2345e-13;  // (the conjugate gradients' step may be negative)
    solveits.devsq = 1.2345e-10;
    solveits.gauss = c.gauss;
    solveits.error_bound = c.bound;
    solveits.stalled = c.why;
    ::testing::internal::CaptureStdout();
    solvers::say_stalled();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" *** Iterative solution did NOT converge: after 49999 iterates"), std::string::npos) << out;
    std::string flat;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      EXPECT_LE(line.size(), 120u) << line;
      flat += line.substr(line.find_first_not_of(' ') - 1);
    }
    EXPECT_NE(flat.find(c.words), std::string::npos) << out;
    if (c.why == Shortfall::at_rounding) {
      int digits = 1;
      while (100.0 * std::pow(10.0, -(digits + 1)) >= c.bound) ++digits;
      EXPECT_NE(out.find("a criterion of 1e-" + std::to_string(digits) + " (the digits " + std::to_string(digits)),
                std::string::npos)
          << out;
    }
  }
}

}  // namespace
}  // namespace tarsil
