// The parabolic line search of Powell's method on functions of one
// variable, against the hand-worked steps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "estimation/maximisers/derivative_free/powell.h"
#include "state/estimates.h"
#include "state/penalties.h"

namespace tarsil {
namespace {

class LineSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = estimates.notfixed;
    estimates.notfixed.assign(1, 1, true);
    zvec_.assign(1, 3, 0.0);
    fvec_.assign(1, 3, 0.0);
  }
  void TearDown() override {
    powell_internal::evaluation_hook = nullptr;
    estimates.notfixed = saved_;
  }
  void use(double (*f)(double)) {
    points_.clear();
    powell_internal::evaluation_hook = [this, f](const base::Vec<double>& p) {
      points_.push_back(p(1));
      return f(p(1));
    };
  }
  base::Vec<bool> saved_;
  base::Vec<double> zvec_, fvec_;
  std::vector<double> points_;
};

TEST_F(LineSearch, ParabolaFoundAfterTwoFittingTrials) {
  // f = (z - 1)^2 + 10 from f(0) = 11, zscale 4, zcap 1: first step 0.4,
  // then 0.8, then the vertex 1, where the next fit ends the search.
  use([](double z) { return (z - 1.0) * (z - 1.0) + 10.0; });
  const auto end = powell_internal::line_search_1d(11.0, 4.0, 1.0, 0.001, false, zvec_, fvec_);
  ASSERT_EQ(points_.size(), 3u);
  EXPECT_DOUBLE_EQ(points_[0], 0.4);
  EXPECT_DOUBLE_EQ(points_[1], 0.8);
  EXPECT_NEAR(points_[2], 1.0, 1e-12);
  EXPECT_NEAR(end.position, 1.0, 1e-12);
  EXPECT_NEAR(end.fvalue, 10.0, 1e-12);
  EXPECT_NEAR(end.dcurv, 2.0, 1e-9);
}

TEST_F(LineSearch, MinimumBehindTheStartAndFlatFunction) {
  use([](double z) { return (z + 1.0) * (z + 1.0); });
  auto end = powell_internal::line_search_1d(1.0, 4.0, 1.0, 0.001, false, zvec_, fvec_);
  EXPECT_DOUBLE_EQ(points_[0], 0.4);
  EXPECT_DOUBLE_EQ(points_[1], -0.4);  // higher ahead: the next trial is behind
  EXPECT_NEAR(end.position, -1.0, 1e-3);
  // A constant: steps 1, 2, 4, 8 and 16 times 0.4 forwards, the same
  // backwards, then no move.
  use([](double) { return 5.0; });
  end = powell_internal::line_search_1d(5.0, 4.0, 1.0, 0.001, false, zvec_, fvec_);
  ASSERT_EQ(points_.size(), 10u);
  EXPECT_DOUBLE_EQ(points_[4], 6.4);
  EXPECT_DOUBLE_EQ(points_[5], -0.4);
  EXPECT_DOUBLE_EQ(points_[9], -6.4);
  EXPECT_EQ(end.position, 0.0);
  EXPECT_EQ(end.fvalue, 5.0);
}

// Flat ahead (a variance held at the limit for small pivots, stepped
// further down) and falling behind: the steps forwards leave the function
// as it is, and the search finds the minimum behind, at -1; one that rises
// behind stays at the start.
TEST_F(LineSearch, FlatAheadAndFallingOrRisingBehind) {
  struct Case {
    double (*f)(double);
    double want, value;
  };
  for (const Case c : {Case{[](double z) { return z >= 0.0 ? 1.0 : (z + 1.0) * (z + 1.0); }, -1.0, 0.0},
                       Case{[](double z) { return z >= 0.0 ? 1.0 : 2.0 - (z + 1.0) * (z + 1.0); }, 0.0, 1.0}}) {
    SCOPED_TRACE(c.want);
    use(c.f);
    const auto end = powell_internal::line_search_1d(1.0, 4.0, 1.0, 0.001, false, zvec_, fvec_);
    ASSERT_GE(points_.size(), 6u);
    EXPECT_DOUBLE_EQ(points_[4], 6.4);
    EXPECT_DOUBLE_EQ(points_[5], -0.4);
    EXPECT_NEAR(end.position, c.want, 1e-3);
    EXPECT_NEAR(end.fvalue, c.value, 1e-6);
  }
}

TEST_F(LineSearch, KnownTripletAndInvalidPoints) {
  // A triplet given: no bracketing, the first evaluation is the vertex.
  use([](double z) { return (z - 0.3) * (z - 0.3); });
  zvec_(1) = -1.0;
  zvec_(2) = 0.0;
  zvec_(3) = 1.0;
  fvec_(1) = 1.69;
  fvec_(2) = 0.09;
  fvec_(3) = 0.49;
  auto end = powell_internal::line_search_1d(0.09, 1.0, 1.0, 0.001, true, zvec_, fvec_);
  ASSERT_GE(points_.size(), 1u);
  EXPECT_NEAR(points_[0], 0.3, 1e-12);
  EXPECT_NEAR(end.position, 0.3, 1e-12);
  // Everything beyond 0.1 invalid: the retries of a trial are bounded and
  // the search ends at the best valid point.
  use([](double z) { return z > 0.1 ? 1e36 : (z - 1.0) * (z - 1.0); });
  end = powell_internal::line_search_1d(1.0, 0.5, 1.0, 0.001, false, zvec_, fvec_);
  EXPECT_LT(points_.size(), 40u);
  EXPECT_LE(end.position, 0.1);
  EXPECT_LT(end.fvalue, 1.0);
}

// The triplet -1, 0, 1 that Powell's method hands over along its new
// direction is wider than twice the step limit when the direction's scale
// is small (here the limit is 0.3): a vertex inside it but more than the
// limit from both ends is the next trial, whether or not a penalty is in
// force (its factor), and the search says nothing on the screen.
TEST_F(LineSearch, VertexWithinAWideKnownTriplet) {
  const double saved_tune = penalties.ptune;
  static double vertex = 0.0;
  for (const double tune : {-1.0, 0.0, 5.0})
    for (const double v : {0.6, -0.45, 0.05}) {
      SCOPED_TRACE("vertex " + std::to_string(v) + " factor " + std::to_string(tune));
      penalties.ptune = tune;
      vertex = v;
      use([](double z) { return (z - vertex) * (z - vertex) + 3.0; });
      zvec_(1) = -1.0;
      zvec_(2) = 0.0;
      zvec_(3) = 1.0;
      fvec_(1) = (1.0 + v) * (1.0 + v) + 3.0;
      fvec_(2) = v * v + 3.0;
      fvec_(3) = (1.0 - v) * (1.0 - v) + 3.0;
      ::testing::internal::CaptureStdout();
      const auto end = powell_internal::line_search_1d(fvec_(2), 0.3, 1.0, 0.001, true, zvec_, fvec_);
      const std::string said = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(said, "");
      ASSERT_GE(points_.size(), 1u);
      EXPECT_NEAR(points_[0], v, 1e-12);
      EXPECT_NEAR(end.position, v, 1e-12);
      EXPECT_NEAR(end.fvalue, 3.0, 1e-12);
      EXPECT_NEAR(end.dcurv, 2.0, 1e-9);
    }
  penalties.ptune = saved_tune;
}

}  // namespace
}  // namespace tarsil
