// The lower triangle held by tile columns: its positions cover the triangle
// once within the size the layout says, and its rank update, Cholesky
// factor, solves and inverse equal LAPACK's on the same matrix in full
// storage (orders of one tile, of one tile and a row, of several tiles with
// a short last one), the same to the last bit in one thread as in a team;
// a leading minor that fails is named by its order, and a zero pivot leaves
// the factor without an inverse.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "linalg/tile_triangle.h"

namespace tarsil::testing {
namespace {

namespace tt = tile_triangle;

struct Threads {
  int saved = omp_get_max_threads();
  explicit Threads(int n) { omp_set_num_threads(n); }
  ~Threads() { omp_set_num_threads(saved); }
};

// A positive definite matrix of order n (full storage, column by column)
// made as A'A + n I from k random rows, and those rows.
struct Problem {
  std::int64_t n;
  int k;
  std::vector<double> rows, full;
};
Problem problem(std::int64_t n, int k, std::uint64_t seed) {
  Lcg r{seed};
  Problem p{n, k, std::vector<double>(static_cast<std::size_t>(k * n)), {}};
  for (double& v : p.rows) v = r.uniform() - 0.5;
  p.full.assign(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i < n; ++i) {
      double s = i == j ? 0.5 * static_cast<double>(n) : 0.0;
      for (int b = 0; b < k; ++b) s += p.rows[static_cast<std::size_t>(i * k + b)] * p.rows[static_cast<std::size_t>(j * k + b)];
      p.full[static_cast<std::size_t>(j * n + i)] = s;
    }
  return p;
}

// The layout of order n from the lower triangle of a full matrix.
std::vector<double> to_tiles(const std::vector<double>& full, std::int64_t n) {
  std::vector<double> t(static_cast<std::size_t>(tt::size(n)), 0.0);
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = j; i < n; ++i) t[static_cast<std::size_t>(tt::position(i, j, n))] = full[static_cast<std::size_t>(j * n + i)];
  return t;
}

TEST(TileTriangle, PositionsCoverTheTriangleOnceWithinTheSize) {
  for (const std::int64_t n : {1, 7, 256, 257, 600, 16385}) {
    SCOPED_TRACE(n);
    const std::int64_t b = tt::tile_order(n), size = tt::size(n);
    // The lower triangle and the upper half of each diagonal tile.
    EXPECT_LE(size, n * (n + b) / 2);
    EXPECT_GE(size, n * (n + 1) / 2);
    if (n > 2000) continue;
    std::set<std::int64_t> seen;
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t i = j; i < n; ++i) {
        const std::int64_t p = tt::position(i, j, n);
        ASSERT_GE(p, 0);
        ASSERT_LT(p, size);
        ASSERT_TRUE(seen.insert(p).second) << i << " " << j;
      }
  }
  // Orders past 16384 take tiles of 512: the last element of the triangle
  // is the last of the store.
  const std::int64_t n = 16385;
  EXPECT_EQ(tt::tile_order(n), 512);
  EXPECT_EQ(tt::position(n - 1, n - 1, n), tt::size(n) - 1);
}

TEST(TileTriangle, UpdateFactorSolveAndInverseAsLapackInFullStorage) {
  for (const std::int64_t n : {5, 256, 257, 600}) {
    SCOPED_TRACE(n);
    const Problem p = problem(n, 40, static_cast<std::uint64_t>(100 + n));
    // The reference: LAPACK in full storage.
    std::vector<double> lref = p.full;
    int nn = static_cast<int>(n), info = 0;
    dpotrf_("L", &nn, lref.data(), &nn, &info, 1);
    ASSERT_EQ(info, 0);
    std::vector<double> inv = lref;
    dpotri_("L", &nn, inv.data(), &nn, &info, 1);
    ASSERT_EQ(info, 0);
    std::vector<double> b(static_cast<std::size_t>(n)), x(b.size());
    for (std::int64_t i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = std::sin(static_cast<double>(i) + 1.0);
    x = b;
    const int one = 1;
    dpotrs_("L", &nn, &one, lref.data(), &nn, x.data(), &nn, &info, 1);
    ASSERT_EQ(info, 0);

    std::vector<std::vector<double>> results;
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(threads);
      const Threads team(threads);
      // The matrix built in the layout: the diagonal, then 25 of the vectors
      // given as the rows of a matrix and the other 15 as its columns.
      std::vector<double> c(static_cast<std::size_t>(tt::size(n)), 0.0);
      for (std::int64_t i = 0; i < n; ++i) c[static_cast<std::size_t>(tt::position(i, i, n))] = 0.5 * static_cast<double>(n);
      tt::rank_update(n, c.data(), 25, p.rows.data(), p.k, true);
      std::vector<double> columns(static_cast<std::size_t>((n + 2) * 15));
      for (int v = 0; v < 15; ++v)
        for (std::int64_t i = 0; i < n; ++i)
          columns[static_cast<std::size_t>(v * (n + 2) + i)] = p.rows[static_cast<std::size_t>(i * p.k + 25 + v)];
      tt::rank_update(n, c.data(), 15, columns.data(), n + 2);
      const double scale = 0.5 * static_cast<double>(n) + 40.0;
      for (std::int64_t j = 0; j < n; ++j)
        for (std::int64_t i = j; i < n; ++i)
          ASSERT_NEAR(c[static_cast<std::size_t>(tt::position(i, j, n))], p.full[static_cast<std::size_t>(j * n + i)], 1e-13 * scale)
              << i << " " << j;
      ASSERT_EQ(tt::factor(n, c.data()), 0);
      for (std::int64_t j = 0; j < n; ++j)
        for (std::int64_t i = j; i < n; ++i)
          ASSERT_NEAR(c[static_cast<std::size_t>(tt::position(i, j, n))], lref[static_cast<std::size_t>(j * n + i)], 1e-12 * std::sqrt(scale))
              << "factor " << i << " " << j;
      std::vector<double> y = b;
      tt::solve(n, c.data(), y.data());
      for (std::int64_t i = 0; i < n; ++i)
        ASSERT_NEAR(y[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)], 1e-12) << "solution " << i;
      // B L^-T for 700 rows of B (two pieces of rows and a part): the same
      // as the library's solve in full storage.
      const int m = 700, ldb = m + 1;
      std::vector<double> rows(static_cast<std::size_t>(ldb * n)), want;
      for (std::size_t e = 0; e < rows.size(); ++e) rows[e] = std::cos(0.37 * static_cast<double>(e));
      want = rows;
      const double unit = 1.0;
      dtrsm_("R", "L", "T", "N", &m, &nn, &unit, lref.data(), &nn, want.data(), &ldb, 1, 1, 1, 1);
      tt::right_solve(n, c.data(), m, rows.data(), ldb);
      for (std::int64_t j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i)
          ASSERT_NEAR(rows[static_cast<std::size_t>(j * ldb + i)], want[static_cast<std::size_t>(j * ldb + i)], 1e-12)
              << "right solve " << i << " " << j;
      y.insert(y.end(), rows.begin(), rows.end());
      ASSERT_EQ(tt::invert(n, c.data()), 0);
      for (std::int64_t j = 0; j < n; ++j)
        for (std::int64_t i = j; i < n; ++i)
          ASSERT_NEAR(c[static_cast<std::size_t>(tt::position(i, j, n))], inv[static_cast<std::size_t>(j * n + i)], 1e-13)
              << "inverse " << i << " " << j;
      c.insert(c.end(), y.begin(), y.end());
      results.push_back(c);
    }
    // The tiles and their sums do not depend on the team.
    EXPECT_TRUE(results[0] == results[1]);
  }
}

TEST(TileTriangle, AFailingMinorIsNamedAndAZeroPivotLeavesNoInverse) {
  // Order 600: three tile columns; a diagonal of -1 at row 300 makes the
  // leading minor of order 300 the first that is not positive definite.
  const std::int64_t n = 600;
  std::vector<double> full(static_cast<std::size_t>(n * n));
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i < n; ++i) full[static_cast<std::size_t>(j * n + i)] = 1.0 + (i == j ? static_cast<double>(n) : 0.0);
  full[static_cast<std::size_t>(299 * n + 299)] = -1.0;
  for (const int threads : {1, 2}) {
    const Threads team(threads);
    std::vector<double> c = to_tiles(full, n);
    EXPECT_EQ(tt::factor(n, c.data()), 300) << threads;
  }
  // A factor with a zero on its diagonal at row 400 is left as it is.
  std::vector<double> l(static_cast<std::size_t>(tt::size(n)), 0.0);
  for (std::int64_t i = 0; i < n; ++i) l[static_cast<std::size_t>(tt::position(i, i, n))] = i == 399 ? 0.0 : 1.0;
  const std::vector<double> before = l;
  EXPECT_EQ(tt::invert(n, l.data()), 400);
  EXPECT_TRUE(l == before);
}

}  // namespace
}  // namespace tarsil::testing
