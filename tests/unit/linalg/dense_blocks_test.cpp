// The Cholesky factorisation of a large dense block by tiles: a block of
// more than one tile column whose leading minor fails in the second
// column names that minor's order, in one thread (by panels) as in a team
// (by tasks), as LAPACK's own routine on the same block does.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstddef>
#include <vector>

#include "linalg/blas_lapack.h"
#include "linalg/dense_blocks.h"

namespace tarsil::testing {
namespace {

TEST(DenseBlocks, FailingMinorInASecondPanelIsNamedByItsOrder) {
  // Order 600: three tile columns of 256, 256 and 88. A matrix of ones plus
  // n on the diagonal is positive definite; a diagonal of -1 at row 300
  // makes the leading minor of order 300 the first that is not.
  const int n = 600, lda = n + 3;
  std::vector<double> a(static_cast<std::size_t>(lda) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(j) * lda + i] = 1.0 + (i == j ? n : 0.0);
  a[static_cast<std::size_t>(299) * lda + 299] = -1.0;
  std::vector<double> ref = a;
  int want = 0, order = n;
  dpotrf_("L", &order, ref.data(), &lda, &want, 1);
  ASSERT_EQ(want, 300);
  const int saved = omp_get_max_threads();
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    std::vector<double> b = a;
    EXPECT_EQ(dense_blocks::potrf_lower(n, b.data(), lda, true), 300);
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace tarsil::testing
