// The repair of a matrix that is to become a correlation matrix when its
// diagonal is not unity (a bent matrix of correlations, as the pooling of
// part estimates forms it): the diagonal is raised so that the smallest
// eigenvalue becomes the target, then every element is divided by the
// square root of the product of its two diagonal elements; the eigenvalues
// found here by LAPACK.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linalg/blas_lapack.h"
#include "modes/itsum/itsumcov.h"
#include "state/numbers.h"

namespace tarsil {
namespace {

TEST(TweakMatrix, CorrelationsOfAMatrixWithUnequalDiagonal) {
  numbers.zero = 1e-8;
  const int n = 3;
  const std::vector<double> in = {1.2, 0.9, 0.8, 0.9, 0.9, -0.7, 0.8, -0.7, 1.0};
  std::vector<double> a = in, w(n);
  int nn = n, lwork = -1, info = 0;
  double q = 0;
  dsyev_("N", "U", &nn, a.data(), &nn, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("N", "U", &nn, a.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  ASSERT_LT(w[0], 0.0);
  const double eigmin = 0.005, shift = eigmin - w[0];
  base::Mat<double> m(n, n, "m");
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = in[static_cast<std::size_t>((i - 1) * n + j - 1)];
  std::int32_t nneg = 0;
  tweak_matrix(m, eigmin, n, n, nneg, true);
  EXPECT_EQ(nneg, 1);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      const double di = in[static_cast<std::size_t>((i - 1) * n + i - 1)] + shift;
      const double dj = in[static_cast<std::size_t>((j - 1) * n + j - 1)] + shift;
      const double rij = in[static_cast<std::size_t>((i - 1) * n + j - 1)] + (i == j ? shift : 0.0);
      EXPECT_NEAR(m(i, j), rij / std::sqrt(di * dj), 1e-10) << i << " " << j;
    }
}

}  // namespace
}  // namespace tarsil
