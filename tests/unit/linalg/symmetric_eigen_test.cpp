// The solves of a x = g over the eigenvectors of a small symmetric matrix:
// as it stands, and scaled to a unit diagonal first, for charts whose
// parameters stand on scales far apart.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linalg/symmetric_eigen.h"

using namespace tarsil;

namespace {

// a = S^-1 C S^-1 (2 x 2, by columns) for C = (1, -r; -r, 1) and scales
// s1, s2 of the two parameters, and the solution of a x = g by Cramer's
// rule.
struct TwoByTwo {
  std::vector<double> a;
  double det = 0.0;
};

TwoByTwo scaled_pair(double r, double s1, double s2) {
  const double a11 = 1.0 / (s1 * s1), a22 = 1.0 / (s2 * s2), a12 = -r / (s1 * s2);
  return {{a11, a12, a12, a22}, a11 * a22 - a12 * a12};
}

std::vector<double> cramer(const TwoByTwo& m, const std::vector<double>& g) {
  return {(m.a[3] * g[0] - m.a[1] * g[1]) / m.det, (m.a[0] * g[1] - m.a[1] * g[0]) / m.det};
}

// Two parameters whose scales stand 1e6 apart (a residual's element of 1e3
// beside a loading of 1e-3, as under weights that follow a matrix's
// variances) and whose correlation is -0.9999: a's eigenvalues stand 2e-16
// apart, so the plain solve leaves the small one out (the way along which
// both move together) and calls the matrix not definite; scaled to a unit
// diagonal the eigenvalues are 1.9999 and 1e-4 and the solve is that of
// Cramer's rule. Where the scales agree both solves give it.
TEST(SolveOverEigenvectors, ScaledToAUnitDiagonalKeepsTheDirectionThatScalesAloneWouldLeaveOut) {
  const std::vector<double> g{2.5e-5, 0.033};
  {
    const TwoByTwo m = scaled_pair(0.9999, 1e3, 1e-3);
    const std::vector<double> x = cramer(m, g);
    bool plain_definite = true, scaled_definite = false;
    const std::vector<double> plain = linalg::solve_over_eigenvectors(m.a, g, 2, &plain_definite);
    const std::vector<double> scaled = linalg::solve_equilibrated_over_eigenvectors(m.a, g, 2, &scaled_definite);
    EXPECT_FALSE(plain_definite);
    EXPECT_TRUE(scaled_definite);
    EXPECT_GT(std::abs(plain[0] - x[0]), 0.5 * std::abs(x[0]));
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(scaled[i], x[i], 1e-9 * std::abs(x[i])) << i;
  }
  {
    const TwoByTwo m = scaled_pair(0.5, 1.0, 2.0);
    const std::vector<double> x = cramer(m, g);
    bool plain_definite = false, scaled_definite = false;
    const std::vector<double> plain = linalg::solve_over_eigenvectors(m.a, g, 2, &plain_definite);
    const std::vector<double> scaled = linalg::solve_equilibrated_over_eigenvectors(m.a, g, 2, &scaled_definite);
    EXPECT_TRUE(plain_definite);
    EXPECT_TRUE(scaled_definite);
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(plain[i], x[i], 1e-13 * std::abs(x[i])) << i;
      EXPECT_NEAR(scaled[i], x[i], 1e-13 * std::abs(x[i])) << i;
    }
  }
}

// A diagonal element that is not positive keeps the scale 1 of its
// parameter: an indefinite matrix is solved over its positive eigenvalues
// as the plain solve does, and is not called definite.
TEST(SolveOverEigenvectors, ScaledSolveOfAnIndefiniteMatrixKeepsTheScaleOfANonPositiveDiagonal) {
  // a = (4, 0; 0, -1): the second parameter's direction left out.
  const std::vector<double> a{4.0, 0.0, 0.0, -1.0}, g{2.0, 3.0};
  bool definite = true;
  const std::vector<double> x = linalg::solve_equilibrated_over_eigenvectors(a, g, 2, &definite);
  EXPECT_FALSE(definite);
  EXPECT_NEAR(x[0], 0.5, 1e-15);
  EXPECT_EQ(x[1], 0.0);
}

}  // namespace
