// The pooling run's penalty towards a target correlation matrix ("CORREL"):
// for each matrix Sigma, tr(R^-1 T) + log|R| with R the correlation matrix
// of Sigma (variances unequal and away from 1), times the tuning factor,
// against R formed and inverted here by LAPACK.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../equations/reset_state.h"
#include "linalg/blas_lapack.h"
#include "modes/pooling/pool_internal.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace tarsil::testing {
namespace {

using Matrix = std::vector<std::vector<double>>;

// tr(R^-1 T) + log|R|, R the correlation matrix of s.
double correlation_term(const Matrix& s, const Matrix& t) {
  const int n = static_cast<int>(s.size());
  std::vector<double> f(static_cast<std::size_t>(n * n));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) f[static_cast<std::size_t>(i + n * j)] = s[i][j] / std::sqrt(s[i][i] * s[j][j]);
  int info = 0;
  dpotrf_("L", &n, f.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  double logdet = 0.0;
  for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(f[static_cast<std::size_t>(i + n * i)]);
  dpotri_("L", &n, f.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  double tr = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) tr += f[static_cast<std::size_t>(std::max(i, j) + n * std::min(i, j))] * t[j][i];
  return tr + logdet;
}

TEST(PoolPenalty, CorrelationTargetValueOfMatricesWithUnequalVariances) {
  reset_all_state();
  const int q = 3, krand = 1;
  numbers.krand = krand;
  numbers.mfit = q;
  numbers.nq = q;
  plpool.part_small = 1e-4;
  numbers.zero = 1e-8;
  numbers.eigzer = 1e-6;
  model.kkfit.assign(0, krand, q);
  const std::vector<Matrix> sig = {{{4.0, 1.2, 0.6}, {1.2, 2.5, -0.4}, {0.6, -0.4, 9.0}},
                                   {{1.5, 0.3, 0.2}, {0.3, 0.6, 0.1}, {0.2, 0.1, 3.0}}};
  const Matrix target = {{1.0, 0.3, 0.1}, {0.3, 1.0, 0.2}, {0.1, 0.2, 1.0}};
  plpool.part_derivs = false;
  plpool.sigall.allocate({1, 1, 0}, {q, q, krand});
  penalties.pentarget.assign(q, q, 0.0);
  for (int i = 1; i <= q; ++i)
    for (int j = 1; j <= q; ++j) {
      penalties.pentarget(i, j) = target[i - 1][j - 1];
      for (int r = 0; r <= krand; ++r) plpool.sigall(i, j, r) = sig[r][i - 1][j - 1];
    }
  penalties.penchoice = "CORREL";
  penalties.ptune = 0.8;
  double f = 1.0;
  addpen_likep(f);
  EXPECT_NEAR(f, 1.0 + 0.8 * (correlation_term(sig[0], target) + correlation_term(sig[1], target)), 1e-10);
  reset_all_state();
}

}  // namespace
}  // namespace tarsil::testing
