// The sampling covariances of the phenotypic covariances of a two-trait
// model with a correlated pair of random effects (direct and maternal
// genetic, one covariance matrix of order 4): each phenotypic covariance is
// the sum of the residual and effect components of its two traits, the
// covariance between the direct effect of one trait and the maternal
// effect of the other with half weight; its sampling covariances are
// L H L' with H the inverse of an information matrix set here and L
// written out in the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../estimation/likelihood_fixture.h"
#include "gauss_jordan.h"
#include "linalg/qjroutines.h"
#include "output/approxai_covs.h"
#include "output/write_estimates.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

TEST_F(Likelihood, PhenotypicCovariancesOfACorrelatedPair) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\nRAN dam NRM\n"
                          "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
                          "VAR animal+dam 4\n2.0 0.4 0.3 0.1\n1.5 0.2 0.25\n1.0 0.3\n0.8\n"
                          "VAR residual 2\n3.0 0.6\n2.5\n";
  set_up(par, {{"d.dat", data_text(false)}, {"p.ped", ped_text(false)}});
  const int ns = estimates.nsigs;
  // Residual 1..3, then the pair's matrix of rows a1, a2, m1, m2: 4..13.
  ASSERT_EQ(ns, 13);
  ASSERT_EQ(estimates.nparm, ns);
  ASSERT_GE(estimates.nsigz, ns + 3);
  derivs.devl2.assign(1, ns * (ns + 1) / 2, 0.0);
  std::vector<std::vector<double>> info(ns + 1, std::vector<double>(ns + 1));
  for (int i = 1; i <= ns; ++i)
    for (int j = 1; j <= ns; ++j) info[i][j] = i == j ? 30.0 + 2 * i : 1.0 / (i + j);
  for (int i = 1; i <= ns; ++i)
    for (int j = i; j <= ns; ++j) derivs.devl2(ihmssf(i, j, ns)) = -info[i][j];
  options.serrors = true;
  const Outcome o = capture([] { approxai_covs(); });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  ASSERT_TRUE(options.serrors) << o.out;
  options.serrors = false;

  // H: the inverse by Gauss-Jordan here.
  const std::vector<std::vector<double>> inv = gauss_jordan_inverse(ns, [&](int i, int j) { return info[i][j]; });
  auto H = [&](int i, int j) { return inv[i - 1][j - 1]; };
  // Component numbers: residual (s, t); pair element (u, v) of rows
  // a1 = 1, a2 = 2, m1 = 3, m2 = 4.
  auto res = [](int s, int t) { return ihmssf(s, t, 2); };
  auto pair = [](int u, int v) { return 3 + ihmssf(u, v, 4); };
  std::vector<std::vector<double>> L;
  for (int s = 1; s <= 2; ++s)
    for (int t = s; t <= 2; ++t) {
      std::vector<double> row(ns + 1, 0.0);
      row[res(s, t)] = 1.0;
      row[pair(s, t)] = 1.0;          // direct
      row[pair(2 + s, 2 + t)] = 1.0;  // maternal
      if (s == t) {
        row[pair(s, 2 + s)] = 1.0;
      } else {
        row[pair(s, 2 + t)] = 0.5;
        row[pair(t, 2 + s)] = 0.5;
      }
      L.push_back(row);
    }
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    for (int c = 1; c <= ns; ++c) {
      double want = 0.0;
      for (int k = 1; k <= ns; ++k) want += L[f][k] * H(k, c);
      EXPECT_NEAR(derivs.hess2(ns + f + 1, c), want, 1e-12) << c;
    }
    for (int g = 0; g < 3; ++g) {
      double want = 0.0;
      for (int k = 1; k <= ns; ++k)
        for (int m = 1; m <= ns; ++m) want += L[f][k] * H(k, m) * L[g][m];
      EXPECT_NEAR(derivs.hess2(ns + f + 1, ns + g + 1), want, 1e-12) << g;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
