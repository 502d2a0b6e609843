// The pivoted Cholesky factorisation of small symmetric matrices: the
// factor reproduces the matrix in the pivot order, the order takes the
// largest remaining diagonal first (or an eligible row), and a pivot below
// the limit stops the factorisation, is raised to the limit, is taken or
// leaves its row of the factor 0.
#include "linalg/pivoted_cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

using namespace tarsil;

namespace {

// A full symmetric matrix by rows and its factorisation in place.
struct Dense {
  std::int32_t n;
  std::vector<double> a;
  std::vector<std::int32_t> order;
  Dense(std::int32_t size, std::vector<double> values) : n(size), a(std::move(values)) {
    for (std::int32_t i = 1; i <= n; ++i) order.push_back(i);
  }
  double& at(std::int32_t i, std::int32_t j) {
    if (i < j) std::swap(i, j);
    return a[static_cast<std::size_t>((i - 1) * n + j - 1)];
  }
  template <class Judge, class Eligible = AnyRow>
  std::int32_t factorise(std::int32_t steps, bool choose, Judge&& judge, Eligible&& eligible = Eligible{}) {
    return pivoted_cholesky([this](std::int32_t i, std::int32_t j) -> double& { return at(i, j); },
                            [this](std::int32_t k) -> std::int32_t& { return order[static_cast<std::size_t>(k - 1)]; },
                            n, steps, choose, judge, eligible);
  }
  // The factor by steps: row i, column k of L in the pivot order.
  double l(std::int32_t i, std::int32_t k) {
    return i < k ? 0.0 : at(order[static_cast<std::size_t>(i - 1)], order[static_cast<std::size_t>(k - 1)]);
  }
};

const std::vector<double> matrix3 = {4.0, 2.0, -2.0,  //
                                     2.0, 10.0, 3.0,  //
                                     -2.0, 3.0, 9.0};

TEST(PivotedCholesky, FactorReproducesTheMatrixInThePivotOrder) {
  for (const bool choose : {false, true}) {
    Dense d(3, matrix3);
    PivotLimit limit{1e-8, SmallPivot::stop};
    EXPECT_EQ(d.factorise(3, choose, limit), 3);
    EXPECT_EQ(limit.first_small, 0);
    for (std::int32_t i = 1; i <= 3; ++i)
      for (std::int32_t j = 1; j <= 3; ++j) {
        double x = 0.0;
        for (std::int32_t k = 1; k <= 3; ++k) x += d.l(i, k) * d.l(j, k);
        const std::int32_t ri = d.order[static_cast<std::size_t>(i - 1)], rj = d.order[static_cast<std::size_t>(j - 1)];
        EXPECT_NEAR(x, matrix3[static_cast<std::size_t>((ri - 1) * 3 + rj - 1)], 1e-12) << i << " " << j;
      }
  }
}

TEST(PivotedCholesky, LargestRemainingDiagonalFirstOrAnEligibleRow) {
  // Row 2 first (10); then rows 1 and 3 given row 2: 4 - 0.4 = 3.6 and
  // 9 - 0.9 = 8.1: row 3; last row 1, 4 - 0.4 - (-2 - 0.6)^2 / 8.1.
  Dense d(3, matrix3);
  std::vector<double> pivots;
  auto note = [&](std::int32_t, std::int32_t, double p) -> std::optional<double> {
    pivots.push_back(p);
    return p;
  };
  d.factorise(3, true, note);
  EXPECT_EQ(d.order, (std::vector<std::int32_t>{2, 3, 1}));
  ASSERT_EQ(pivots.size(), 3U);
  EXPECT_NEAR(pivots[0], 10.0, 1e-14);
  EXPECT_NEAR(pivots[1], 8.1, 1e-14);
  EXPECT_NEAR(pivots[2], 3.6 - 2.6 * 2.6 / 8.1, 1e-14);
  // Row 2 not eligible: row 3 first (9), then row 2 before row 1 only
  // when no eligible row is left.
  Dense e(3, matrix3);
  e.factorise(3, true, note, [](std::int32_t r) { return r != 2; });
  EXPECT_EQ(e.order[0], 3);
  EXPECT_EQ(e.order[1], 1);
  EXPECT_EQ(e.order[2], 2);
}

TEST(PivotedCholesky, PivotBelowTheLimit) {
  // [4 2; 2 1 + eps]: the second pivot is eps.
  struct Case {
    SmallPivot below;
    double eps;
    std::int32_t taken;
    double l22;  // the second diagonal element of the factor when taken
  };
  const std::vector<Case> cases = {
      {SmallPivot::stop, 0.01, 1, 0.0},
      {SmallPivot::raise, 0.01, 2, std::sqrt(0.25)},
      {SmallPivot::raise, -0.5, 2, std::sqrt(0.25)},
      {SmallPivot::take, 0.01, 2, std::sqrt(0.01)},
      {SmallPivot::take, -0.5, 1, 0.0},
      {SmallPivot::zero, 0.01, 2, 0.0},
      {SmallPivot::stop, 1.0, 2, 1.0},  // above the limit: no rule applies
  };
  for (const Case& c : cases) {
    Dense d(2, {4.0, 2.0, 2.0, 1.0 + c.eps});
    PivotLimit limit{0.25, c.below};
    EXPECT_EQ(d.factorise(2, false, limit), c.taken);
    EXPECT_EQ(limit.first_small, c.eps < 0.25 ? 2 : 0);
    if (c.eps < 0.25) {
      EXPECT_NEAR(limit.small_value, c.eps, 1e-14);
    }
    EXPECT_DOUBLE_EQ(d.l(1, 1), 2.0);
    EXPECT_DOUBLE_EQ(d.l(2, 1), 1.0);
    if (c.taken == 2) {
      EXPECT_NEAR(d.l(2, 2), c.l22, 1e-14);
    }
  }
  // A value that is not a number is below every limit.
  Dense d(2, {std::nan(""), 0.0, 0.0, 1.0});
  PivotLimit limit{0.25, SmallPivot::stop};
  EXPECT_EQ(d.factorise(2, false, limit), 0);
  EXPECT_EQ(limit.first_small, 1);
}

}  // namespace
