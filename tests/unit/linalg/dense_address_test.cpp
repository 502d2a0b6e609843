// Positions of the one-dimensional layouts of a symmetric matrix: the
// rectangular full packed positions against LAPACK's own conversion of a
// full triangle, packed positions against the column-by-column count, those
// of the tile columns worked by hand, and orders beyond the 4-byte range of
// n(n+1)/2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/stops.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_address.h"

namespace tarsil {
namespace {

TEST(DenseAddress, RectangularFullPackedPositionsMatchLapack) {
  for (int n = 1; n <= 9; ++n) {
    // Element (i, j), i >= j, carries the value 1000 i + j; LAPACK places
    // the lower triangle in the rectangular layout.
    std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
    for (int j = 1; j <= n; ++j)
      for (int i = j; i <= n; ++i) a[static_cast<std::size_t>(j - 1) * n + (i - 1)] = 1000.0 * i + j;
    std::vector<double> arf(static_cast<std::size_t>(n) * (n + 1) / 2, -1.0);
    int info = 0;
    dtrttf_("N", "L", &n, a.data(), &n, arf.data(), &info, 1, 1);
    ASSERT_EQ(info, 0);
    std::set<std::int64_t> seen;
    for (int j = 1; j <= n; ++j)
      for (int i = j; i <= n; ++i) {
        const std::int64_t p = ijfprf(i, j, n);
        ASSERT_GE(p, 1);
        ASSERT_LE(p, static_cast<std::int64_t>(arf.size()));
        EXPECT_EQ(arf[static_cast<std::size_t>(p - 1)], 1000.0 * i + j) << "n " << n << " (" << i << "," << j << ")";
        EXPECT_EQ(ijfprf(j, i, n), p);
        seen.insert(p);
      }
    EXPECT_EQ(seen.size(), arf.size());
  }
  // The worked positions for n = 4, row by row of the lower triangle.
  const std::int64_t four[10] = {2, 3, 8, 4, 9, 1, 5, 10, 6, 7};
  int k = 0;
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= i; ++j) EXPECT_EQ(ijfprf(i, j, 4), four[k++]);
}

TEST(DenseAddress, SchemesAndLargeOrders) {
  std::int64_t expect = 0;
  for (int j = 1; j <= 5; ++j)
    for (int i = j; i <= 5; ++i) {
      EXPECT_EQ(ijdense(i, j, 5, "dpptrf"), ++expect);
      EXPECT_EQ(ijdense(j, i, 5, "dpptrf"), expect);
    }
  EXPECT_EQ(ijdense(3, 2, 3, "direct"), 5);
  // Orders past 65535: the last element lies beyond 2^31 - 1 and is still
  // addressed exactly.
  const std::int64_t n = 70000;
  EXPECT_EQ(ijdense(n, n, n, "direct"), n * (n + 1) / 2);
  EXPECT_EQ(ijdense(n, n, n, "dpftrf") , ijfprf(n, n, n));
  EXPECT_GT(ijfprf(n, n - 1, n), std::int64_t{2147483647} / 2);
  // The tile columns: the lower triangle of 600 in three tile columns of
  // 256, 256 and 88, element (257, 2) (1-based) in the first at row 257 of
  // its second column, (300, 260) in the second.
  EXPECT_EQ(ijdense(1, 1, 600, "tiles"), 1);
  EXPECT_EQ(ijdense(2, 257, 600, "tiles"), 600 + 257);
  EXPECT_EQ(ijdense(300, 260, 600, "tiles"), 256 * 600 + 3 * (600 - 256) + (300 - 256));
  EXPECT_EQ(ijdense(600, 600, 600, "tiles"), 256 * 600 + 256 * 344 + 88 * 88);
  EXPECT_THROW(ijdense(601, 1, 600, "tiles"), ProgrammedStop);
  EXPECT_THROW(ijdense(1, 1, 3, "dpotrf"), ProgrammedStop);
  EXPECT_THROW(ijdense(4, 1, 3, "dpptrf"), ProgrammedStop);
}

}  // namespace
}  // namespace tarsil
