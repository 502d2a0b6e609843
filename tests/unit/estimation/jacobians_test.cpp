// The transform of the derivatives from the covariance scale to the
// parameters: against the closed form of sigma = L L' in the elements of the
// factor L (log-scale diagonals), and with the parameter vector left as it
// was to the last bit, whether the call ends or stops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "estimation/maximisers/jacobians.h"
#include "likelihood_fixture.h"
#include "linalg/qjroutines.h"
#include "state/derivs.h"
#include "state/estimates.h"

namespace tarsil::testing {

namespace {

class Jacobians : public Likelihood {};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The map from the parameters to the covariance elements, written out: the
// element of the factor that parameter p holds and the covariance element
// of position m, as the parameter lists name them.
struct FactorMap {
  int np;
  std::vector<int> matrix, row, col;  // factor row and column of each parameter
  std::vector<int> srow, scol;        // covariance element of each position
  std::vector<bool> logs;

  FactorMap() : np(estimates.nparm) {
    for (int p = 1; p <= np; ++p) {
      const int k = estimates.iparnos(1, p), a = estimates.iparnos(2, p), b = estimates.iparnos(3, p);
      matrix.push_back(k);
      row.push_back(estimates.index(b, k));
      col.push_back(a);
      srow.push_back(a);
      scol.push_back(b);
      logs.push_back(a == b && estimates.logdiagonals(k));
    }
  }
  // d e_p / d theta_p and d2 e_p / d theta_p2 of the factor's element e_p.
  double e1(const base::Vec<double>& t, int p) const { return logs[p] ? std::exp(t(p + 1)) : 1.0; }
  double e2(const base::Vec<double>& t, int p) const { return logs[p] ? std::exp(t(p + 1)) : 0.0; }
  double element(const base::Vec<double>& t, int k, int r, int c) const {
    for (int p = 0; p < np; ++p)
      if (matrix[p] == k && row[p] == r && col[p] == c) return logs[p] ? std::exp(t(p + 1)) : t(p + 1);
    return 0.0;
  }
  // d sigma_m / d e_p of sigma(i, j) = sum_t L(i, t) L(j, t).
  double d1(const base::Vec<double>& t, int m, int p) const {
    if (matrix[p] != matrix[m]) return 0.0;
    const int k = matrix[m], i = srow[m], j = scol[m], r = row[p], c = col[p];
    return (i == r ? element(t, k, j, c) : 0.0) + (j == r ? element(t, k, i, c) : 0.0);
  }
  // d2 sigma_m / d e_p d e_q.
  double d2(int m, int p, int q) const {
    if (matrix[p] != matrix[m] || matrix[q] != matrix[m] || col[p] != col[q]) return 0.0;
    const int i = srow[m], j = scol[m];
    return (i == row[p] && j == row[q] ? 1.0 : 0.0) + (j == row[p] && i == row[q] ? 1.0 : 0.0);
  }
  // J(p, m) = d sigma_m / d theta_p.
  double jac(const base::Vec<double>& t, int p, int m) const { return d1(t, m, p) * e1(t, p); }
  // d2 sigma_m / d theta_p d theta_q.
  double hess(const base::Vec<double>& t, int m, int p, int q) const {
    return d2(m, p, q) * e1(t, p) * e1(t, q) + (p == q ? d1(t, m, p) * e2(t, p) : 0.0);
  }
};

TEST_F(Jacobians, ClosedFormAndTheParametersUntouched) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                          "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
                          "VAR animal 2\n2.0 0.5\n1.5\nVAR residual 2\n3.0 0.8\n2.5\n";
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}, {"--aireml"});
  const int np = estimates.nparm;
  ASSERT_EQ(np, 6);
  ASSERT_EQ(estimates.para_form(0), "Variance");
  ASSERT_EQ(estimates.para_form(1), "Variance");
  // Both matrices with log-scale diagonals, each moved to the nearest value
  // whose exponential does not log back to it.
  estimates.logdiagonals(0) = estimates.logdiagonals(1) = true;
  int moved = 0;
  for (int p = 1; p <= np; ++p) {
    if (estimates.iparnos(2, p) != estimates.iparnos(3, p)) continue;
    double v = std::log(estimates.parvec(p));
    for (int step = 0; step < 1000 && same_bits(std::log(std::exp(v)), v); ++step) v = std::nextafter(v, 10.0);
    ASSERT_FALSE(same_bits(std::log(std::exp(v)), v)) << "parameter " << p;
    estimates.parvec(p) = v;
    ++moved;
  }
  ASSERT_EQ(moved, 4);
  const base::Vec<double> theta = estimates.parvec;
  const FactorMap f;

  std::vector<double> g(static_cast<std::size_t>(np));
  Dense h(np);
  for (int i = 0; i < np; ++i) {
    g[static_cast<std::size_t>(i)] = std::cos(1.3 * i + 0.2);
    for (int j = 0; j <= i; ++j) h(i, j) = h(j, i) = std::sin(0.9 * (i + 1) * (j + 2)) + (i == j ? 2.5 : 0.0);
  }
  auto set_derivatives = [&](const std::vector<double>& d1, const Dense& d2) {
    for (int i = 1; i <= np; ++i) {
      derivs.devl1(i) = d1[static_cast<std::size_t>(i - 1)];
      for (int j = i; j <= np; ++j) derivs.devl2(ihmssf(i, j, np)) = d2(i - 1, j - 1);
    }
  };
  // J g, J H J' and sum_m g_m d2 sigma_m / d theta d theta'.
  std::vector<double> jg(static_cast<std::size_t>(np), 0.0);
  Dense jhj(np), second(np);
  for (int p = 0; p < np; ++p)
    for (int q = 0; q < np; ++q) {
      for (int a = 0; a < np; ++a) {
        if (q == 0) jg[static_cast<std::size_t>(p)] += f.jac(theta, p, a) * g[static_cast<std::size_t>(a)];
        second(p, q) += g[static_cast<std::size_t>(a)] * f.hess(theta, a, p, q);
        for (int b = 0; b < np; ++b) jhj(p, q) += f.jac(theta, p, a) * h(a, b) * f.jac(theta, q, b);
      }
    }
  auto expect_parameters_untouched = [&](const char* what) {
    for (int p = 1; p <= np; ++p)
      EXPECT_TRUE(same_bits(estimates.parvec(p), theta(p)))
          << what << ": parameter " << p << " " << estimates.parvec(p) << " was " << theta(p);
  };
  auto expect_der2 = [&](const Dense& want_info, bool with_second, const std::string& what) {
    for (int p = 1; p <= np; ++p)
      for (int q = p; q <= np; ++q) {
        const double want = -(want_info(p - 1, q - 1) + (with_second ? second(p - 1, q - 1) : 0.0));
        EXPECT_NEAR(derivs.der2(ihmssf(p, q, np)), want, 1e-12 * (1 + std::abs(want))) << what << " " << p << "," << q;
      }
  };

  struct Mode {
    bool lsecond;
    const char* word;
  };
  for (const Mode mode : {Mode{false, "newjacob"}, Mode{false, "spsjacob"}, Mode{true, "spsjacob"}}) {
    const std::string what = std::string(mode.word) + (mode.lsecond ? " second" : "");
    set_derivatives(g, h);
    jacob_var2chol(mode.lsecond, mode.word);
    for (int p = 1; p <= np; ++p)
      EXPECT_NEAR(derivs.der1(p), jg[static_cast<std::size_t>(p - 1)], 1e-12 * (1 + std::abs(jg[static_cast<std::size_t>(p - 1)])))
          << what << " der1 " << p;
    expect_der2(jhj, mode.lsecond, what);
    expect_parameters_untouched(what.c_str());
  }
  // A stop after the Jacobian is formed leaves the vector as it was.
  const Outcome out = capture([] { jacob_var2chol(true, "newjacob"); });
  EXPECT_EQ(out.stop, "spsjacob");
  expect_parameters_untouched("stopped");

  // Under "Cholesky" the steps give the derivatives in the parameters: the
  // second-derivative terms are weighted by the derivatives in the
  // covariances that they imply (here g).
  estimates.para_form(0) = estimates.para_form(1) = "Cholesky";
  set_derivatives(jg, jhj);
  jacob_var2chol(true, "spsjacob");
  for (int p = 1; p <= np; ++p)
    EXPECT_TRUE(same_bits(derivs.der1(p), jg[static_cast<std::size_t>(p - 1)])) << "Cholesky der1 " << p;
  expect_der2(jhj, true, "Cholesky");
  expect_parameters_untouched("Cholesky");
}

}  // namespace

}  // namespace tarsil::testing
