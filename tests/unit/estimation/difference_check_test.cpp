// The Newton steps on central differences that end a penalised search, on
// a criterion given as a function of the parameters: a quadratic -2 log L
// whose maximum and gain are known in closed form.
#include "estimation/em/difference_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace tarsil::testing {
namespace {

// -2 log L = 2 (x1 - 1)^2 + (x2 + 0.5)^2 + (x1 - 1)(x2 + 0.5) + (x3 - 0.5)^2
// + 100: the maximum of log L -50 at (1, -0.5, 0.5); with x3 held, at the
// same x1, x2.
double quadratic(const std::vector<double>& x) {
  const double a = x[0] - 1.0, b = x[1] + 0.5, c = x[2] - 0.5;
  return 2.0 * a * a + b * b + a * b + c * c + 100.0;
}

struct Case {
  std::string name;
  std::vector<double> start;
  std::vector<bool> free;
  std::vector<bool> at_limit;
  bool confirmed;
  std::vector<double> end;  // the best point the check reaches
};

TEST(DifferenceCheck, NewtonStepsReachTheMaximumOfAQuadraticOrSayWhyNot) {
  const double criterion = 1e-6;
  const std::vector<Case> cases = {
      {"from below the maximum", {0.2, 0.7, 0.1}, {true, true, true}, {false, false, false}, true, {1.0, -0.5, 0.5}},
      {"at the maximum", {1.0, -0.5, 0.5}, {true, true, true}, {false, false, false}, true, {1.0, -0.5, 0.5}},
      {"a parameter not free stays", {0.2, 0.7, 0.3}, {true, true, false}, {false, false, false}, true,
       {1.0, -0.5, 0.3}},
      // x3 at the limit at 0.01, where log L rises as it leaves it (away
      // from 0): no end; the step off the limit (10 steps of 1e-4, the
      // least step) is the best point found.
      {"log L rises off the limit", {1.0, -0.5, 0.01}, {true, true, true}, {false, false, true}, false,
       {1.0, -0.5, 0.011}},
      // x1 at the limit at 1, where log L falls as it leaves it: it stays.
      {"log L falls off the limit", {1.0, 0.7, 0.3}, {true, true, true}, {true, false, false}, true,
       {1.0, -0.5, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> best = c.start;
    double best_f = quadratic(c.start);
    PenalisedSearch search;
    search.point = c.start;
    search.logl = -0.5 * best_f;
    search.free = c.free;
    search.logs = {false, false, false};
    search.minus2 = [&](const std::vector<double>& x) {
      const double f = quadratic(x);
      if (f < best_f) {
        best_f = f;
        best = x;
      }
      return f;
    };
    search.at_limit = [&](const std::vector<double>&) { return c.at_limit; };
    search.best_logl = [&] { return -0.5 * best_f; };
    const DifferenceCheck end = check_by_differences("POWELL", criterion, search);
    EXPECT_EQ(end.confirmed, c.confirmed);
    EXPECT_EQ(end.unconverged_reason.empty(), c.confirmed);
    ASSERT_FALSE(end.lines.empty());
    EXPECT_NE(end.lines[0].find("POWELL"), std::string::npos);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(best[i], c.end[i], 1e-6) << "parameter " << i + 1;
    // The gain: half the fall of -2 log L from the start to the end point.
    const double gain = std::max(0.0, 0.5 * (quadratic(c.start) - quadratic(c.end)));
    EXPECT_NEAR(end.found.gain, gain, 1e-7);
    EXPECT_EQ(end.found.criterion, criterion);
    if (c.confirmed) {
      EXPECT_NE(end.lines[0].find(gain < criterion ? "has converged" : "below the penalised maximum"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
