// The information of the factors' elements carried to the covariance
// components under the penalty the factor form takes by them, in a random
// regression of two traits: a residual matrix of the two traits in each of
// two classes (the elements of each class's factor, rows in a pivot order
// of their own, trait 2 first in class 1, one diagonal on the log scale),
// then G1 and G2 of order 2. The components are the classes' elements in
// the traits' order, then G1's and G2's, each its upper triangle by rows;
// with J their Jacobian in the parameters by central differences of the
// map written out here, the information I' carried satisfies J' I' J = I.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "linalg/qjroutines.h"
#include "penalties/caneig_factors.h"
#include "penalties_fixture.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil::testing {
namespace {

constexpr int kTraits = 2, kSteps = 2, kOrder = 2;
constexpr int kResidual = kSteps * kTraits * (kTraits + 1) / 2;  // 6
constexpr int kHalf = kOrder * (kOrder + 1) / 2;                 // 3
constexpr int kParms = kResidual + 2 * kHalf;                    // 12

// The residual's rows in pivot order, class by class.
constexpr std::array<std::array<int, 2>, kSteps> kPivots{{{2, 1}, {1, 2}}};

// Component c (1-based) of the point x: the residual's classes, then G1
// and G2, from their factors (a parameter of the residual is the element
// (pivot row b, column a) of its class's factor, its diagonal on the log
// scale where logs says so; G's factor lower triangular in the rows' own
// order).
std::vector<double> components(const std::vector<double>& x, const std::vector<bool>& logs) {
  std::vector<double> c;
  int p = 0;
  for (int s = 0; s < kSteps; ++s) {
    double f[2][2] = {{0.0, 0.0}, {0.0, 0.0}};  // f[row][column], rows in the traits' order
    for (int a = 0; a < kTraits; ++a)
      for (int b = a; b < kTraits; ++b, ++p) {
        const double v = logs[static_cast<std::size_t>(p)] && a == b ? std::exp(x[static_cast<std::size_t>(p)]) : x[static_cast<std::size_t>(p)];
        f[kPivots[static_cast<std::size_t>(s)][static_cast<std::size_t>(b)] - 1][a] = v;
      }
    for (int i = 0; i < kTraits; ++i)
      for (int j = i; j < kTraits; ++j) c.push_back(f[i][0] * f[j][0] + f[i][1] * f[j][1]);
  }
  for (int m = 0; m < 2; ++m) {
    double l[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    for (int a = 0; a < kOrder; ++a)
      for (int b = a; b < kOrder; ++b) l[b][a] = x[static_cast<std::size_t>(p++)];
    for (int i = 0; i < kOrder; ++i)
      for (int j = i; j < kOrder; ++j) c.push_back(l[i][0] * l[j][0] + l[i][1] * l[j][1]);
  }
  return c;
}

TEST_F(PenaltyRoutines, FactorInformationCarriedToTheComponentsOfAResidualOfTwoTraitsInClasses) {
  options.randreg = true;
  numbers.krand = 2;
  numbers.mfit = kOrder;
  model.kkfit.assign(0, 2, kOrder);
  model.kkfit(0) = kTraits;
  model.rr_resteps = kSteps;
  estimates.nparm = kParms;
  estimates.npreres = kResidual;
  estimates.parvec.assign(1, kParms, 0.0);
  estimates.parlogs.assign(1, kParms, false);
  estimates.iparnos.assign(4, kParms, 0);
  estimates.index.allocate(1, kOrder * kSteps, 0, 2);
  estimates.index.fill(0);
  const std::vector<double> x{0.9, -0.3, 0.7, std::log(1.2), 0.4, 0.5, 1.1, 0.2, 0.8, 0.6, -0.25, 0.45};
  std::vector<bool> logs(kParms, false);
  logs[3] = true;  // the first diagonal of class 2
  int p = 0;
  for (int s = 1; s <= kSteps; ++s) {
    for (int t = 1; t <= kTraits; ++t)
      estimates.index(kTraits * (s - 1) + t, 0) = kPivots[static_cast<std::size_t>(s - 1)][static_cast<std::size_t>(t - 1)];
    for (int a = 1; a <= kTraits; ++a)
      for (int b = a; b <= kTraits; ++b) {
        ++p;
        estimates.iparnos(1, p) = 0;
        estimates.iparnos(2, p) = a;
        estimates.iparnos(3, p) = b;
        estimates.iparnos(4, p) = s;
      }
  }
  for (int m = 1; m <= 2; ++m) {
    for (int t = 1; t <= kOrder; ++t) estimates.index(t, m) = t;
    for (int a = 1; a <= kOrder; ++a)
      for (int b = a; b <= kOrder; ++b) {
        ++p;
        estimates.iparnos(1, p) = m;
        estimates.iparnos(2, p) = a;
        estimates.iparnos(3, p) = b;
        estimates.iparnos(4, p) = 1;
      }
  }
  for (int q = 1; q <= kParms; ++q) {
    estimates.parvec(q) = x[static_cast<std::size_t>(q - 1)];
    estimates.parlogs(q) = logs[static_cast<std::size_t>(q - 1)];
  }
  // J by central differences of the map.
  std::vector<std::vector<double>> jac(kParms, std::vector<double>(kParms, 0.0));  // jac[c][q]
  for (int q = 0; q < kParms; ++q) {
    const double h = 1e-6;
    std::vector<double> up = x, down = x;
    up[static_cast<std::size_t>(q)] += h;
    down[static_cast<std::size_t>(q)] -= h;
    const std::vector<double> cu = components(up, logs), cd = components(down, logs);
    for (int c = 0; c < kParms; ++c)
      jac[static_cast<std::size_t>(c)][static_cast<std::size_t>(q)] = (cu[static_cast<std::size_t>(c)] - cd[static_cast<std::size_t>(c)]) / (2 * h);
  }
  // penalties.ddsig: G1's and G2's slices of their parameters (from J).
  penalties.ddsig.allocate({1, 1, 1}, {kOrder, kOrder, kParms});
  penalties.ddsig.fill(0.0);
  for (int q = kResidual + 1; q <= kParms; ++q) {
    const int first = kResidual + (estimates.iparnos(1, q) - 1) * kHalf;
    for (int a = 1; a <= kOrder; ++a)
      for (int b = a; b <= kOrder; ++b)
        penalties.ddsig(a, b, q) = penalties.ddsig(b, a, q) =
            jac[static_cast<std::size_t>(first + ihmssf(a, b, kOrder) - 1)][static_cast<std::size_t>(q - 1)];
  }
  // I: positive definite, every pair coupled.
  std::vector<std::vector<double>> info(kParms, std::vector<double>(kParms, 0.0));
  for (int i = 0; i < kParms; ++i)
    for (int j = 0; j < kParms; ++j) info[i][j] = (i == j ? 3.0 + 0.5 * i : 0.0) + 0.4 / (1.0 + std::abs(i - j)) * (i == j ? 0.0 : 1.0);
  base::Vec<double> half(kParms * (kParms + 1) / 2, "information");
  for (int i = 1; i <= kParms; ++i)
    for (int j = i; j <= kParms; ++j) half(ihmssf(i, j, kParms)) = info[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
  std::string why;
  ASSERT_TRUE(factor_info_to_covariances(half, why)) << why;
  const std::vector<ResidualComponent> res = factor_residual_components();
  ASSERT_EQ(res.size(), static_cast<std::size_t>(kResidual));
  for (int c = 0; c < kResidual; ++c) {
    const ResidualComponent want{1 + c / 3, c % 3 == 2 ? 2 : 1, c % 3 == 0 ? 1 : 2};
    EXPECT_EQ(res[static_cast<std::size_t>(c)].step, want.step) << c;
    EXPECT_EQ(res[static_cast<std::size_t>(c)].row, want.row) << c;
    EXPECT_EQ(res[static_cast<std::size_t>(c)].col, want.col) << c;
  }
  // J' I' J against I.
  for (int a = 0; a < kParms; ++a)
    for (int b = a; b < kParms; ++b) {
      double s = 0.0;
      for (int c = 0; c < kParms; ++c)
        for (int d = 0; d < kParms; ++d)
          s += jac[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] * half(ihmssf(std::min(c, d) + 1, std::max(c, d) + 1, kParms)) *
               jac[static_cast<std::size_t>(d)][static_cast<std::size_t>(b)];
      EXPECT_NEAR(s, info[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)], 1e-7 * (3.0 + 0.5 * kParms)) << a + 1 << " " << b + 1;
    }
}

}  // namespace
}  // namespace tarsil::testing
