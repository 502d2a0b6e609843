// The sweep inverse of the matrix-inversion mode in a given pivot order and
// the order of its reverse option, against hand-worked values and LAPACK.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "linalg/blas_lapack.h"
#include "modes/inverse/inversion.h"
#include "state/errorlines.h"

namespace tarsil {
namespace {

TEST(Dqjyhf, HandWorkedCases) {
  struct Case {
    std::vector<double> in;  // half storage of order 2
    std::vector<std::int32_t> order;
    std::vector<double> out;
    std::int32_t rank;
    std::int32_t coupled;  // the pivot dropped with a row that is not 0
  };
  const std::vector<Case> cases = {
      // Pivots 1 and -3: the exact inverse, log determinant given up.
      {{1, 2, 1}, {1, 2}, {-1.0 / 3, 2.0 / 3, -1.0 / 3}, 2, 0},
      // Singular: the second pivot vanishes, and so does its row.
      {{1, 1, 1}, {1, 2}, {1, 0, 0}, 1, 0},
      {{1, 1, 1}, {2, 1}, {0, 0, 1}, 1, 0},
      // Zero diagonal: both pivots dropped, the first with its row of 1: the
      // matrix has rank 2.
      {{0, 1, 0}, {1, 2}, {0, 0, 0}, 0, 1},
      // Zero first diagonal, in the given order and by the largest diagonal
      // (row 2 first, then the pivot -1 of row 1: the exact inverse).
      {{0, 1, 1}, {1, 2}, {0, 0, 1}, 1, 1},
      {{0, 1, 1}, {}, {-1, 1, 0}, 2, 0},
      // A pivot within the rounding of a semi-definite remainder: its row
      // (1e-5, below sqrt(4e-8)) does not count.
      {{1e-9, 1e-5, 1}, {1, 2}, {0, 0, 1}, 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> a = c.in;
    double logdet = -1;
    std::int32_t rank = -1;
    const SweepNotes notes = dqjyhf(a, c.order, logdet, 1e-8, rank, 2);
    EXPECT_EQ(rank, c.rank);
    EXPECT_EQ(notes.coupled, c.coupled);
    if (c.coupled != 0) {
      EXPECT_EQ(notes.partner, 3 - c.coupled);
    }
    EXPECT_EQ(logdet, 0.0);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(a[k], c.out[k], 1e-15) << k;
  }
  errorlines.errl.clear();
}

TEST(Dqjyhf, PositiveDefiniteMatchesLapack) {
  const int n = 7;
  std::mt19937 gen(11);
  std::normal_distribution<double> z;
  std::vector<double> b(static_cast<std::size_t>(n * n)), full(static_cast<std::size_t>(n * n), 0.0);
  for (double& x : b) x = z(gen);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = i == j ? 0.5 : 0.0;
      for (int k = 0; k < n; ++k) s += b[static_cast<std::size_t>(i * n + k)] * b[static_cast<std::size_t>(j * n + k)];
      full[static_cast<std::size_t>(j * n + i)] = s;
    }
  std::vector<double> half;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) half.push_back(full[static_cast<std::size_t>(j * n + i)]);
  std::vector<double> ref = full;
  int info = 0;
  dpotrf_("L", &n, ref.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  double ref_logdet = 0;
  for (int i = 0; i < n; ++i) ref_logdet += 2 * std::log(ref[static_cast<std::size_t>(i * n + i)]);
  dpotri_("L", &n, ref.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  for (const std::vector<std::int32_t>& order :
       {std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}, std::vector<std::int32_t>{7, 3, 5, 1, 2, 6, 4}}) {
    std::vector<double> a = half;
    double logdet = 0;
    std::int32_t rank = 0;
    dqjyhf(a, order, logdet, 1e-8, rank, n);
    EXPECT_EQ(rank, n);
    EXPECT_NEAR(logdet, ref_logdet, 1e-10);
    std::size_t p = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j, ++p) EXPECT_NEAR(a[p], ref[static_cast<std::size_t>(i * n + j)], 1e-10);
  }
}

TEST(RevOrder, RowsByCountOfOffDiagonals) {
  // Non-zero off-diagonals (1,2), (1,4), (3,4): counts 2, 1, 1, 2.
  const std::int32_t n = 4;
  std::vector<double> a(10, 0.0);
  for (std::int32_t i = 1; i <= n; ++i) a[static_cast<std::size_t>(half_pos(i, i, n) - 1)] = 1.0;
  a[static_cast<std::size_t>(half_pos(1, 2, n) - 1)] = 0.3;
  a[static_cast<std::size_t>(half_pos(1, 4, n) - 1)] = 0.2;
  a[static_cast<std::size_t>(half_pos(3, 4, n) - 1)] = 0.1;
  EXPECT_EQ(rev_order(a, n), (std::vector<std::int32_t>{3, 2, 1, 4}));
}

TEST(StoragePositions, HalfAndRectangularFullPackedBeyondFourBytes) {
  // The last element of order 70000 and 90000 lies beyond 2^31.
  EXPECT_EQ(half_pos(70000, 70000, 70000), 2450035000LL);
  const std::int64_t n = 90000;
  EXPECT_GT(rfp_pos(n, n, n), 2147483647LL);
  EXPECT_GT(rfp_pos(n - 1, n, n), 2147483647LL);
  // Small orders against the layout LAPACK converts from full storage.
  for (int order : {3, 4}) {
    std::vector<double> full(static_cast<std::size_t>(order * order), 0.0), rfp(static_cast<std::size_t>(order * (order + 1) / 2));
    for (int j = 0; j < order; ++j)
      for (int i = j; i < order; ++i) full[static_cast<std::size_t>(j * order + i)] = 100.0 * (i + 1) + (j + 1);
    int info = 0;
    dtrttf_("N", "L", &order, full.data(), &order, rfp.data(), &info, 1, 1);
    ASSERT_EQ(info, 0);
    for (int i = 1; i <= order; ++i)
      for (int j = 1; j <= i; ++j)
        EXPECT_EQ(rfp[static_cast<std::size_t>(rfp_pos(i, j, order) - 1)], 100.0 * i + j) << order << " " << i << " " << j;
  }
}

}  // namespace
}  // namespace tarsil
