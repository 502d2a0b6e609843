// The stopping rule the iterative solvers share, judged on sequences of
// the bound on the error and of the measure whose fall shows that the
// iterations still get somewhere, as the solvers hand them over at the
// iterates whose change met its test: the bound at its limit ends them as
// converged; a measure that has not halved over as many iterates as it took
// to reach its last halving (at least 500, and three times the iterates the
// rate of Gauss-Seidel takes to halve it) ends them as stalled.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "solve/solvers.h"
#include "state/solveits.h"

namespace tarsil {
namespace {

using Verdict = solvers::StoppingRule::Verdict;

const char* named(Verdict v) {
  return v == Verdict::converged ? "converged" : v == Verdict::stalled ? "stalled" : "go on";
}

struct Judged {
  Verdict verdict = Verdict::go_on;
  std::int32_t at = 0;  // the iterate of the verdict (0: none before the last)
};

// The rule over iterates first..last, the bound and the measure of each.
Judged run(std::int32_t first, std::int32_t last, const std::function<double(std::int32_t)>& bound,
           const std::function<double(std::int32_t)>& measure, double halving = 0.0) {
  solvers::StoppingRule rule;
  for (std::int32_t k = first; k <= last; ++k) {
    const Verdict v = rule.judge(k, bound(k), measure(k), halving);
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
// iterate past h + max(500, h, 3 x halving).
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
  }
}

}  // namespace
}  // namespace tarsil
