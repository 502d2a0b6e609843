// The one Powell search of the estimation and the pooling, with either
// caller's manner of search, on a function given as a callable: a
// quadratic whose minimum is known in closed form, from a start with a
// parameter at 0 and with a parameter held.
#include "estimation/maximisers/derivative_free/powell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil::testing {
namespace {

// f = (p1 - 3)^2 + 2 (p2 + 1)^2 + (p1 - 3)(p2 + 1) + (p3 - 0.5)^2 + 7:
// minimum 7 at (3, -1, 0.5); with p3 held at h, at the same p1, p2.
double quadratic(const base::Vec<double>& p) {
  const double a = p(1) - 3.0, b = p(2) + 1.0, c = p(3) - 0.5;
  return a * a + 2.0 * b * b + a * b + c * c + 7.0;
}

PowellSettings manner(bool estimation) {
  PowellSettings s;
  s.flevel = 1e-14;
  s.xconv = 1e-9;
  s.max_rounds = 60;
  if (estimation) {
    s.bracket_retries = 4;
    s.bracket_step_back = true;
    s.fit_retries = 20;
    s.descent_below = -1e-8;
    s.cap_each_direction = false;
    s.vertex_inside_wide_triplet = true;
    s.offset_zero_starts = true;
  } else {
    s.descent_below = 1e-8;
  }
  return s;
}

TEST(PowellSearch, EitherMannerReachesTheMinimumOfAQuadratic) {
  for (const bool estimation : {false, true})
    for (const bool hold : {false, true}) {
      base::Vec<double> x(3, "x"), scales(3, "scales");
      x(1) = 1.0;
      x(2) = 0.0;  // moves on the scale given
      x(3) = hold ? 2.0 : 1.0;
      scales(1) = 1.0;
      scales(2) = 0.5;
      scales(3) = x(3);
      base::Vec<bool> free(3, "free");
      free.fill(true);
      free(3) = !hold;
      std::int32_t evaluations = 0;
      PowellHooks hooks;
      hooks.objective = [&](base::Vec<double>& p) {
        ++evaluations;
        return quadratic(p);
      };
      const PowellResult r = powell_search(x, 3, scales, free, false, 0.0, manner(estimation), hooks);
      SCOPED_TRACE(::testing::Message() << "estimation " << estimation << " hold " << hold);
      EXPECT_TRUE(r.converged);
      EXPECT_FALSE(r.invalid_start);
      EXPECT_GT(evaluations, 0);
      const double p3 = hold ? 2.0 : 0.5;
      EXPECT_NEAR(x(1), 3.0, 1e-4);
      EXPECT_NEAR(x(2), -1.0, 1e-4);
      EXPECT_NEAR(x(3), p3, hold ? 0.0 : 1e-4);
      EXPECT_NEAR(r.fvalue, 7.0 + (p3 - 0.5) * (p3 - 0.5), 1e-7);
    }
}

TEST(PowellSearch, AnInvalidStartLeavesThePointAsGiven) {
  base::Vec<double> x(2, "x"), scales(2, "scales");
  x(1) = 2.0;
  x(2) = 0.0;
  scales(1) = 2.0;
  scales(2) = 1.0;
  base::Vec<bool> free(2, "free");
  free.fill(true);
  for (const bool estimation : {false, true}) {
    PowellHooks hooks;
    hooks.objective = [](base::Vec<double>&) { return 1e36; };
    base::Vec<double> y = x;
    const PowellResult r = powell_search(y, 2, scales, free, false, 0.0, manner(estimation), hooks);
    EXPECT_TRUE(r.invalid_start);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(y(1), 2.0);
    EXPECT_EQ(y(2), 0.0);
  }
  EXPECT_TRUE(powell_invalid(1e36));
  EXPECT_TRUE(powell_invalid(std::nan("")));
  EXPECT_TRUE(powell_invalid(INFINITY));
  EXPECT_FALSE(powell_invalid(1e30));
}

// A direction along which the function does not change (p2 moves nothing)
// and one along which every point but the start is invalid: the search
// says in words what it met and what it does, and names none of its
// routines; it still reaches the minimum in p1.
TEST(PowellSearch, DirectionsWithoutAStepAreSaidInWords) {
  base::Vec<double> x(2, "x"), scales(2, "scales");
  x(1) = 1.0;
  x(2) = 1.0;
  scales.fill(1.0);
  base::Vec<bool> free(2, "free");
  free.fill(true);
  const struct {
    bool invalid_off_the_line;
    const char* words;
  } cases[] = {
      {false, "Powell's search: even the longest step tried along this direction leaves log L as it is;\n"
              " ... the search stays at its point and takes the next direction"},
      {true, "Powell's search: no valid point along this direction after 20 shorter steps (a covariance matrix\n"
             " ... or the equations not positive definite there): the search goes on from its best point so far"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invalid_off_the_line ? "invalid off p2 = 1" : "flat in p2");
    PowellHooks hooks;
    hooks.objective = [&](base::Vec<double>& p) {
      if (c.invalid_off_the_line && p(2) != 1.0) return 1e36;
      return (p(1) - 3.0) * (p(1) - 3.0) + 7.0;
    };
    PowellSettings s = manner(true);
    s.talk = true;
    s.max_rounds = 3;
    base::Vec<double> y = x;
    ::testing::internal::CaptureStdout();
    const PowellResult r = powell_search(y, 2, scales, free, false, 0.0, s, hooks);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NEAR(y(1), 3.0, 1e-4);
    EXPECT_NEAR(r.fvalue, 7.0, 1e-7);
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    EXPECT_EQ(out.find("dflmin"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tarsil::testing
