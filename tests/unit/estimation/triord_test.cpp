// The triplet utilities of the parabolic line searches, on hand-worked
// triplets.
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "base/stops.h"
#include "estimation/maximisers/derivative_free/triord.h"
#include "state/options.h"

namespace tarsil {
namespace {

base::Vec<double> vec3(double a, double b, double c) {
  base::Vec<double> v(3, "v");
  v(1) = a;
  v(2) = b;
  v(3) = c;
  return v;
}

TEST(Triplets, LowestPointBelowTheBound) {
  const double big = 1e36;
  EXPECT_EQ(ipsmin(vec3(3, 1, 1), big, 3), 2);
  EXPECT_EQ(ipsmin(vec3(5, 5, 5), big, 3), 1);
  EXPECT_EQ(ipsmin(vec3(big, 7, big), big, 3), 2);
  EXPECT_EQ(ipsmin(vec3(std::numeric_limits<double>::quiet_NaN(), 9, 4), big, 3), 3);
  EXPECT_EQ(ipsmin(vec3(big, big, big), big, 3), 0);
}

struct Case {
  std::array<double, 3> z, f;
  double znew, fnew;
  std::array<double, 3> zout, fout;
};

TEST(Triplets, NewPointTakesItsPlace) {
  const double big = 1e36;
  const Case cases[] = {
      {{0, 1, 2}, {5, 3, 4}, 0.5, 2, {0, 0.5, 1}, {5, 2, 3}},       // left half of the bracket
      {{0, 1, 2}, {5, 3, 4}, 1.5, 2.5, {1, 1.5, 2}, {3, 2.5, 4}},   // right half
      {{0, 1, 2}, {5, 3, 4}, 1.5, 3.5, {1, 1.5, 2}, {3, 3.5, 4}},   // not below the middle: higher end dropped
      {{-1e12, 0, 0.1}, {big, 10, 12}, -0.1, 11, {-0.1, 0, 0.1}, {11, 10, 12}},  // assumed far end
      {{0, 1, 2}, {5, 3, 4}, 1, 3.2, {1, 1, 2}, {3, 3.2, 4}},      // at the middle, left end higher
      {{0, 1, 2}, {4, 3, 5}, 1, 3.2, {0, 1, 1}, {4, 3.2, 3}},      // at the middle, right end higher
      {{0, 1, 2}, {4, 3, 4}, 0.5, 2, {0, 0.5, 1}, {4, 2, 3}},      // equal ends, yet inside the bracket
      // Both ends invalid about a valid middle: the bracket closes on the
      // new point, the lower value in the middle.
      {{-1e12, 0, 0.1}, {big, 10, big}, -0.05, 9, {-1e12, -0.05, 0}, {big, 9, 10}},
      {{-1e12, 0, 0.1}, {big, 10, big}, -0.05, 11, {-0.05, 0, 0.1}, {11, 10, big}},
      {{-1e12, 0, 0.1}, {big, 10, big}, 0.05, 9, {0, 0.05, 0.1}, {10, 9, big}},
      {{-1e12, 0, 0.1}, {big, 10, big}, 0.05, 11, {-1e12, 0, 0.05}, {big, 10, 11}},
  };
  for (const Case& c : cases) {
    base::Vec<double> z = vec3(c.z[0], c.z[1], c.z[2]), f = vec3(c.f[0], c.f[1], c.f[2]);
    double fnew = c.fnew;
    bool lfail = true;
    triord(f, z, fnew, c.znew, big, lfail);
    EXPECT_FALSE(lfail);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(z(i), c.zout[static_cast<std::size_t>(i - 1)]) << "znew " << c.znew << " slot " << i;
      EXPECT_EQ(f(i), c.fout[static_cast<std::size_t>(i - 1)]) << "znew " << c.znew << " slot " << i;
    }
  }
}

TEST(Triplets, InvalidTripletByKindOfRun) {
  const double big = 1e36;
  const bool pen = options.penalize, pool = options.poolcovs, batch = options.batchrun;
  auto run = [&](double& fnew, bool& lfail, base::Vec<double>& f, base::Vec<double>& z) {
    f = vec3(4, 3, 4);
    z = vec3(0, 1, 2);
    fnew = 5;
    lfail = false;
    triord(f, z, fnew, 2.5, big, lfail);
  };
  base::Vec<double> f, z;
  double fnew = 0;
  bool lfail = false;
  // Plain and penalised: said, flagged (the search goes on from its best
  // point), never waits for an answer.
  options.batchrun = true;
  for (const bool penalised : {false, true}) {
    options.penalize = penalised;
    options.poolcovs = false;
    run(fnew, lfail, f, z);
    EXPECT_TRUE(lfail);
    EXPECT_EQ(fnew, big);
    EXPECT_EQ(f(1), 4);
    EXPECT_EQ(z(3), 2);
  }
  // Pooling: nothing changes.
  options.poolcovs = true;
  run(fnew, lfail, f, z);
  EXPECT_FALSE(lfail);
  EXPECT_EQ(fnew, 5);
  EXPECT_EQ(f(2), 3);
  options.penalize = pen;
  options.poolcovs = pool;
  options.batchrun = batch;
}

}  // namespace
}  // namespace tarsil
