// The sparse check of a user inverse: the verdict of its sparse Cholesky
// factor against a dense LAPACK factor of the same matrix, the level it
// names, and the factor too large to be formed.
#include "equations/ordering/gin_posdef.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "lcg.h"
#include "linalg/blas_lapack.h"

namespace tarsil::testing {
namespace {

using gin_posdef_internal::SparseCheck;
using gin_posdef_internal::sparse_check_elements;

struct Elements {
  std::int32_t n = 0;
  std::vector<std::int32_t> cols, rows;
  std::vector<double> values;
  void add(std::int32_t c, std::int32_t r, double v) {
    cols.push_back(c);
    rows.push_back(r);
    values.push_back(v);
  }
};

// A random sparse matrix of order n: about three neighbours a row, values
// -1..1 off the diagonal, each diagonal the sum of its row's absolute
// values times dominance (above 1 positive definite) and scaled by a
// factor of its own, so that the check cannot lean on the scale.
Elements random_matrix(std::int32_t n, double dominance, std::uint64_t seed) {
  Lcg random{seed};
  Elements e;
  e.n = n;
  std::vector<double> row_sum(static_cast<std::size_t>(n) + 1, 0.0), scale(static_cast<std::size_t>(n) + 1);
  for (std::int32_t i = 1; i <= n; ++i) scale[static_cast<std::size_t>(i)] = std::exp(4.0 * random.uniform() - 2.0);
  std::set<std::pair<std::int32_t, std::int32_t>> seen;
  for (std::int32_t k = 0; k < 3 * n / 2; ++k) {
    const auto a = static_cast<std::int32_t>(1 + random.uniform() * n), b = static_cast<std::int32_t>(1 + random.uniform() * n);
    if (a == b || a > n || b > n || !seen.insert({std::min(a, b), std::max(a, b)}).second) continue;
    const double v = 2.0 * random.uniform() - 1.0;
    e.add(std::min(a, b), std::max(a, b), v * std::sqrt(scale[static_cast<std::size_t>(a)] * scale[static_cast<std::size_t>(b)]));
    row_sum[static_cast<std::size_t>(a)] += std::abs(v);
    row_sum[static_cast<std::size_t>(b)] += std::abs(v);
  }
  for (std::int32_t i = 1; i <= n; ++i)
    e.add(i, i, (dominance * row_sum[static_cast<std::size_t>(i)] + 1e-3) * scale[static_cast<std::size_t>(i)]);
  return e;
}

bool dense_positive_definite(const Elements& e) {
  const auto n = static_cast<std::size_t>(e.n);
  std::vector<double> a(n * n, 0.0);
  for (std::size_t k = 0; k < e.values.size(); ++k)
    a[static_cast<std::size_t>(e.cols[k] - 1) * n + static_cast<std::size_t>(e.rows[k] - 1)] = e.values[k];
  int order = e.n, info = 0;
  dpotrf_("L", &order, a.data(), &order, &info, 1);
  return info == 0;
}

TEST(UserInverseSparseCheck, AgreesWithTheDenseFactor) {
  // Dominance 1.05 is positive definite; 0.3 and 0.6 mostly are not.
  int indefinite = 0;
  for (const double dominance : {1.05, 0.6, 0.3})
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(::testing::Message() << "dominance " << dominance << " seed " << seed);
      const Elements e = random_matrix(300, dominance, seed);
      const SparseCheck c = sparse_check_elements(e.n, e.cols, e.rows, e.values);
      ASSERT_TRUE(c.formed);
      const bool pd = dense_positive_definite(e);
      EXPECT_EQ(c.failed_level == 0, pd);
      EXPECT_GE(c.failed_level, 0);
      EXPECT_LE(c.failed_level, e.n);
      indefinite += pd ? 0 : 1;
    }
  EXPECT_GE(indefinite, 4);
}

// One element of a chain too large: the level named is one of its two.
TEST(UserInverseSparseCheck, NamesALevelOfThePlantedElement) {
  for (const std::int32_t k : {1, 17, 299}) {
    SCOPED_TRACE(k);
    Elements e;
    e.n = 300;
    for (std::int32_t i = 1; i <= e.n; ++i) {
      if (i > 1) e.add(i - 1, i, i - 1 == k ? -2.5 : -1.0);
      e.add(i, i, 2.0);
    }
    const SparseCheck c = sparse_check_elements(e.n, e.cols, e.rows, e.values);
    ASSERT_TRUE(c.formed);
    EXPECT_TRUE(c.failed_level == k || c.failed_level == k + 1) << c.failed_level;
  }
}

// A positive definite matrix whose order of elimination moves levels far
// from their place, with one pair of levels made indefinite by their
// element (its square above the product of their diagonals): the factor
// fails where the later of the two is eliminated, and the level named is
// one of the pair, not the one at its place in the order.
TEST(UserInverseSparseCheck, NamesALevelOfThePlantedPairWhateverTheOrder) {
  struct Pair {
    std::int32_t a, b;
  };
  for (const Pair pair : {Pair{17, 250}, Pair{120, 121}, Pair{1, 300}, Pair{45, 200}}) {
    SCOPED_TRACE(::testing::Message() << "pair " << pair.a << " " << pair.b);
    Elements e = random_matrix(300, 1.05, 5);
    ASSERT_TRUE(dense_positive_definite(e));
    double da = 0.0, db = 0.0;
    for (std::size_t k = 0; k < e.values.size(); ++k)
      if (e.cols[k] == e.rows[k]) {
        if (e.cols[k] == pair.a) da = e.values[k];
        if (e.cols[k] == pair.b) db = e.values[k];
      }
    const double v = 1.5 * std::sqrt(da * db);
    bool placed = false;
    for (std::size_t k = 0; k < e.values.size(); ++k)
      if (e.cols[k] == pair.a && e.rows[k] == pair.b) {
        e.values[k] = v;
        placed = true;
      }
    if (!placed) e.add(pair.a, pair.b, v);
    ASSERT_FALSE(dense_positive_definite(e));
    const SparseCheck c = sparse_check_elements(e.n, e.cols, e.rows, e.values);
    ASSERT_TRUE(c.formed);
    EXPECT_TRUE(c.failed_level == pair.a || c.failed_level == pair.b) << c.failed_level;
  }
}

TEST(UserInverseSparseCheck, FactorBeyondTheLimitIsNotFormed) {
  const Elements e = random_matrix(200, 0.3, 9);
  const std::int64_t limit = gin_posdef_internal::max_factor_elements;
  gin_posdef_internal::max_factor_elements = 10;
  const SparseCheck c = sparse_check_elements(e.n, e.cols, e.rows, e.values);
  gin_posdef_internal::max_factor_elements = limit;
  EXPECT_FALSE(c.formed);
  EXPECT_GT(c.factor_elements, 10);
}

}  // namespace
}  // namespace tarsil::testing
