// Half storage, conversions, traces and the half-stored inverse.
#include "linalg/qjroutines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/stops.h"
#include "dense_reference.h"

using namespace tarsil;
using dense_reference::Kind;
using dense_reference::Square;

// A counter k walks the upper triangle row by row and must meet every position in turn. For order
// 4, row 1 takes places 1 to 4, row 2 takes 5 to 7, row 3 takes 8 and 9 and row 4 takes 10, so
// ihmii gives the place of each row's diagonal element.
TEST(HalfStorage, PositionsFollowTheUpperTriangleByRows) {
  for (std::int32_t n = 1; n <= 7; ++n) {
    std::int32_t k = 0;
    for (std::int32_t i = 1; i <= n; ++i) {
      EXPECT_EQ(ihmii(i, n), k + 1) << i << " " << n;
      for (std::int32_t j = i; j <= n; ++j) {
        ++k;
        EXPECT_EQ(ihmssf(i, j, n), k);
        // Swapped subscripts name the same stored element, so callers need not order them.
        EXPECT_EQ(ihmssf(j, i, n), k);
      }
    }
    EXPECT_EQ(ihmssf(n, n, n), n * (n + 1) / 2);
  }
  EXPECT_EQ(ihmii(1, 4), 1);
  EXPECT_EQ(ihmii(2, 4), 5);
  EXPECT_EQ(ihmii(3, 4), 8);
  EXPECT_EQ(ihmii(4, 4), 10);
}

TEST(HalfStorage, LargestOrdersAndOverflow) {
  // Here n * (n + 1) is 2147627306, beyond a signed 32-bit integer, though its half fits; the
  // halving must not come after a 32-bit product.
  EXPECT_EQ(ihmssf(46342, 46342, 46342), 1073813653);
  // The last order whose final position fits in 32 signed bits: the next, 65536, would need
  // 2147516416, above the limit of 2147483647.
  EXPECT_EQ(ihmssf(65535, 65535, 65535), 2147450880);
  EXPECT_EQ(ihmii(65535, 65535), 2147450880);
  try {
    ihmssf(65536, 65536, 65536);
    ADD_FAILURE() << "no stop";
  } catch (const ProgrammedStop& s) {
    EXPECT_EQ(s.text(), "ihmssf overflow");
  }
}

TEST(HalfStorage, ConversionsReadTheLowerTriangleAndClearSpareRows) {
  const int n = 3, ndim = 5;
  const Square sym = dense_reference::make_matrix(Kind::indefinite, n, 7).a;
  // The order is 3 inside a store of 5 by 5, so rows and columns 4 and 5 are spare. Square counts
  // from 0 and Mat from 1, hence the shifts by one in the comparisons.
  base::Mat<double> full = dense_reference::to_mat(sym, ndim);
  for (int j = 1; j <= ndim; ++j)
    for (int i = 1; i < j; ++i) full(i, j) = 1e30;  // rubbish above the diagonal
  // A value in the spare part, which half2full has to overwrite with 0.
  full(5, 5) = 9;
  base::Vec<double> half(6, "half");
  full2half(full, half, ndim, n);
  const base::Vec<double> expected = dense_reference::to_half(sym);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(half(k), expected(k));

  half2full(half, full, ndim, n);
  for (int j = 1; j <= ndim; ++j)
    for (int i = 1; i <= ndim; ++i)
      EXPECT_EQ(full(i, j), i <= n && j <= n ? sym(i - 1, j - 1) : 0.0) << i << "," << j;

  // At order 0 the whole matrix is spare, so everything is cleared.
  half2full(half, full, ndim, 0);
  for (double x : full) EXPECT_EQ(x, 0.0);
}

TEST(HalfStorage, DiagonalFromVectorAndTraces) {
  base::Vec<double> v(3, "v");
  v(1) = 2, v(2) = -1, v(3) = 5;
  base::Mat<double> d(4, 4, "d");
  // The fill makes visible any element that vec2diag leaves untouched, off the diagonal as well as
  // in the spare row and column.
  d.fill(8);
  vec2diag(v, d, 4, 3);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(d(i, j), i == j && i <= 3 ? v(i) : 0.0);
  vec2diag(v, d, 4, 0);
  for (double x : d) EXPECT_EQ(x, 0.0);

  const int n = 4, ndim = 6;
  const Square sa = dense_reference::make_matrix(Kind::indefinite, n, 1).a;
  // Only one factor has to be symmetric: the sum of a(i, j) * b(i, j) is then already the trace of
  // the product, and the order of the factors does not matter.
  Square sb(n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) sb(i, j) = std::sin(1.0 + i + 3.0 * j);  // not symmetric
  base::Mat<double> a = dense_reference::to_mat(sa, ndim), b = dense_reference::to_mat(sb, ndim);
  a(5, 5) = b(6, 6) = 100;  // spare rows do not count
  const Square ab = dense_reference::multiply(sa, sb);
  double tr_a = 0, tr_ab = 0;
  for (int i = 0; i < n; ++i) tr_a += sa(i, i), tr_ab += ab(i, i);
  EXPECT_NEAR(trace(a, ndim, n), tr_a, 1e-14);
  EXPECT_NEAR(two_trace(a, b, ndim, n), tr_ab, 1e-13);
  EXPECT_NEAR(two_trace(b, a, ndim, n), tr_ab, 1e-13);
  base::Mat<double> id(ndim, ndim, "identity");
  for (int i = 1; i <= ndim; ++i) id(i, i) = 1;
  EXPECT_NEAR(two_trace(a, id, ndim, n), tr_a, 1e-14);
  EXPECT_EQ(trace(a, ndim, 0), 0.0);
  EXPECT_EQ(two_trace(a, b, ndim, 0), 0.0);
}

// The cases the routine's description singles out, with the messages.
TEST(HalfStoredInverse, SmallCases) {
  struct Case {
    const char* what;
    std::vector<double> half;  // on entry
    double tol;
    std::vector<double> result;
    std::int32_t rank;
    double logdet;
    std::string lines;  // with msg
  };
  // The values are the upper triangle by rows. In the tie, pivoting on row 1 leaves 1 - 1 * 1 / 1
  // = 0 for row 2, which stays zero. For diagonal 2 and -3 the log determinant uses absolute
  // values, log(2 * 3). A negative element is refused only at order 1.
  const std::vector<Case> cases = {
      {"order 1", {4}, 1e-8, {0.25}, 1, std::log(4.0), ""},
      {"order 1 negative", {-4}, 1e-8, {0}, 0, 0, ""},
      {"tie goes to row 1", {1, 1, 1}, 1e-8, {1, 0, 0}, 1, 0,
       " GENERALISED INVERSE OF MATRIX WITH ORDER =    2   AND RANK =    1\n"},
      {"negative pivot", {2, 0, -3}, 1e-8, {0.5, 0, -1.0 / 3}, 2, std::log(6.0),
       " NEGATIVE PIVOT, IGNORE SIGN FOR LOG DET 1 2 -3\n"
       " NO. OF NEGATIVE PIVOTS = 1\n"
       " dqjxhf : uneven no. of negative pivots - log determinant not correct !\n"},
      {"pivot equal to tol ends", {1, 0, 1e-8}, 1e-8, {1, 0, 0}, 1, 0,
       " GENERALISED INVERSE OF MATRIX WITH ORDER =    2   AND RANK =    1\n"},
      {"small pivot", {1, 0, 5e-7}, 1e-8, {1, 0, 2e6}, 2, std::log(5e-7),
       " dqjxhf: small pivot 2 5e-07\n"},
      {"all zero", {0, 0, 0, 0, 0, 0}, 1e-8, {0, 0, 0, 0, 0, 0}, 0, 0,
       " GENERALISED INVERSE OF MATRIX WITH ORDER =    3   AND RANK =    0\n"},
      {"order 0", {}, 1e-8, {}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    for (bool msg : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (msg ? " with messages" : ""));
      // Solves n (n + 1) / 2 = length for n: six values give (sqrt(49) - 1) / 2 = 3, and none give
      // 0. Rounding protects against a root that falls just under the whole number.
      const std::int32_t n = static_cast<std::int32_t>(std::lround((std::sqrt(8.0 * c.half.size() + 1) - 1) / 2));
      base::Vec<double> a(static_cast<base::index_t>(c.half.size()), "a");
      for (std::size_t k = 0; k < c.half.size(); ++k) a(k + 1) = c.half[k];
      // Start values that no case expects, so that an output left unset fails, at order 0 too.
      double logdet = -99;
      std::int32_t rank = -1;
      testing::internal::CaptureStdout();
      dqjxhf(a, logdet, c.tol, rank, n, msg);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(rank, c.rank);
      EXPECT_NEAR(logdet, c.logdet, 1e-12);
      // The relative part suits large results such as 2e6; the small absolute part keeps the bound
      // above zero where 0 is expected.
      for (std::size_t k = 0; k < c.result.size(); ++k) EXPECT_NEAR(a(k + 1), c.result[k], 1e-9 * std::abs(c.result[k]) + 1e-15);
      EXPECT_EQ(out, msg ? c.lines : "");
    }
  }
}

// Random symmetric matrices of every kind and order 1..12 against LAPACK.
TEST(HalfStoredInverse, AgreesWithLapack) {
  const Kind kinds[] = {Kind::positive_definite, Kind::indefinite, Kind::singular,
                        Kind::singular_indefinite};
  for (Kind kind : kinds)
    for (int n = 1; n <= 12; ++n) {
      SCOPED_TRACE(std::string(dense_reference::kind_name(kind)) + " order " + std::to_string(n));
      const auto t = dense_reference::make_matrix(kind, n, 100 + n);
      base::Vec<double> a = dense_reference::to_half(t.a);
      double logdet = 0;
      std::int32_t rank = -1;
      dqjxhf(a, logdet, 1e-8, rank, n, false);
      const Square g = dense_reference::from_half(a, n);

      // A single element must be positive; otherwise the rank is what was built.
      const int expected_rank = n == 1 && t.a(0, 0) < 0 ? 0 : t.rank;
      ASSERT_EQ(rank, expected_rank);
      // Full rank is compared with the ordinary inverse, reduced rank with the inverse of the
      // pivoted submatrix; at rank 0 the rank is the sole check.
      if (rank == n) {
        const Square inv = dense_reference::lapack_inverse(t.a);
        EXPECT_LT(dense_reference::max_diff(g, inv), 1e-10 * inv.max_abs());
        // The bound is relative, but with a floor of 1 so that a log determinant near 0 does not
        // demand an impossible accuracy.
        EXPECT_NEAR(logdet, dense_reference::lapack_logdet(t.a), 1e-10 * std::max(1.0, std::abs(logdet)));
      } else if (rank > 0) {
        // A G A = A, and logdet belongs to the submatrix of the pivoted rows.
        const Square aga = dense_reference::multiply(dense_reference::multiply(t.a, g), t.a);
        EXPECT_LT(dense_reference::max_diff(aga, t.a), 1e-10 * t.a.max_abs());
        // A nonzero diagonal element of g marks a pivoted row; the list stays in ascending order,
        // whatever order the pivots were taken in.
        std::vector<int> rows;
        for (int i = 0; i < n; ++i)
          if (g(i, i) != 0.0) rows.push_back(i);
        // Has to hold before the submatrix is built, since the loops below index rows up to rank -
        // 1.
        ASSERT_EQ(static_cast<int>(rows.size()), rank);
        Square sub(rank);
        for (int j = 0; j < rank; ++j)
          for (int i = 0; i < rank; ++i) sub(i, j) = t.a(rows[i], rows[j]);
        EXPECT_NEAR(logdet, dense_reference::lapack_logdet(sub), 1e-9);
        // On the pivoted rows and columns g must be the plain inverse of that part of the matrix,
        // not merely some generalised inverse.
        const Square sub_inv = dense_reference::lapack_inverse(sub);
        for (int j = 0; j < rank; ++j)
          for (int i = 0; i < rank; ++i)
            EXPECT_NEAR(g(rows[i], rows[j]), sub_inv(i, j), 1e-10 * sub_inv.max_abs());
        // Rows never pivoted are zero.
        for (int i = 0; i < n; ++i)
          if (g(i, i) == 0.0) {
            for (int j = 0; j < n; ++j) EXPECT_EQ(g(i, j), 0.0);
          }
      }
    }
}

TEST(HalfStoredInverse, FullStorageReadsLowerTriangleAndClearsSpareRows) {
  const int n = 5, ndim = 7;
  const auto t = dense_reference::make_matrix(Kind::indefinite, n, 3);
  base::Mat<double> full(ndim, ndim, "full");
  // Leaves 5 in the spare rows and columns 6 and 7, which must come back as 0.
  full.fill(5);
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) full(i, j) = t.a(i - 1, j - 1);
  // Huge values above the diagonal would spoil the inverse if they were read; on return that
  // triangle must hold the mirrored result.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i) full(i, j) = 1e30;
  double logdet = 0;
  std::int32_t rank = 0;
  fdqjxhf(full, logdet, 1e-8, rank, n, ndim, false);
  EXPECT_EQ(rank, n);
  EXPECT_NEAR(logdet, dense_reference::lapack_logdet(t.a), 1e-10);
  const Square inv = dense_reference::lapack_inverse(t.a);
  for (int j = 1; j <= ndim; ++j)
    for (int i = 1; i <= ndim; ++i) {
      const double expected = i <= n && j <= n ? inv(i - 1, j - 1) : 0.0;
      EXPECT_NEAR(full(i, j), expected, 1e-10 * inv.max_abs());
    }
}

