// A factor in the chart of its columns taken to a new pivot order of its
// rows (free_columns_first): where a column at zero stands before a free
// one, the free columns come first, largest remaining variance first, and
// those at zero last, and G = T T' stands as it was (each element against
// G formed from the chart given, in the rows' new places); a chart whose
// columns at zero are already last (whatever its pivots), or whose new
// pivot would lie at or below its threshold of zero, is left as it stands,
// so that the steps of every other factor go on as before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "estimation/step_rules/factor_columns_layout.h"

namespace tarsil::testing {
namespace {

// G_ab of a chart (places a, b), summed over its columns from its own d
// and l (the loadings of a column's own place 1, those before it 0).
double g_of(const ColumnChart& t, std::int32_t a, std::int32_t b) {
  double v = 0.0;
  for (std::int32_t c = 0; c < t.r; ++c) {
    if (a < c || b < c) continue;
    const double la = a == c ? 1.0 : t.l[static_cast<std::size_t>(c * t.q + a)];
    const double lb = b == c ? 1.0 : t.l[static_cast<std::size_t>(c * t.q + b)];
    v += t.d[static_cast<std::size_t>(c)] * la * lb;
  }
  return v;
}

ColumnChart chart(std::int32_t q, std::int32_t r, std::vector<double> d, std::vector<double> l) {
  ColumnChart t;
  t.q = q;
  t.r = r;
  t.d = std::move(d);
  t.l = std::move(l);
  t.l.resize(static_cast<std::size_t>(q * r), 0.0);
  return t;
}

struct Case {
  std::string what;
  ColumnChart given;
  std::vector<std::int32_t> rows;  // empty: the order stands
};

TEST(FreeColumnsFirst, ColumnsAtZeroGoLastAndTheMatrixStands) {
  const std::vector<Case> cases{
      // Two traits, the first column at zero, the second free: the second
      // trait first.
      {"2 x 2, the first column at zero", chart(2, 2, {0.0, 3.0}, {0.0, 0.0, 0.0, 0.0}), {1, 0}},
      // Three traits of full order, the middle column at zero: the free
      // ones first, largest remaining variance first.
      {"3 x 3, the middle column at zero", chart(3, 3, {4.0, 0.0, 2.0}, {0.0, 0.5, -0.25, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}),
       {0, 2, 1}},
      // Reduced rank two of three traits, the first column at zero and the
      // second free with a loading on the third place.
      {"3 x 2, the first column at zero", chart(3, 2, {0.0, 0.5}, {0.0, 0.0, 0.0, 0.0, 0.0, 2.0}), {2, 0, 1}},
      // Columns at zero after the free ones: the order stands, also where
      // a free column's head is small beside its loadings.
      {"2 x 2, a fair order", chart(2, 2, {4.0, 1.0}, {0.0, 0.5, 0.0, 0.0}), {}},
      {"2 x 2, rank one", chart(2, 2, {4.0, 0.0}, {0.0, 0.9, 0.0, 0.0}), {}},
      {"2 x 1, a small head", chart(2, 1, {0.01}, {0.0, 10.0}), {}},
      {"3 x 3, rank one from a small head", chart(3, 3, {0.04, 0.0, 0.0}, {0.0, 5.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}),
       {}},
      {"3 x 3, every column at zero", chart(3, 3, {0.0, 0.0, 0.0}, {}), {}},
      // Two columns at zero before the last, free one of three.
      {"3 x 3, the first two columns at zero", chart(3, 3, {0.0, 0.0, 5.0}, {}), {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ColumnChart& t = c.given;
    const PivotedColumns p = free_columns_first(t, std::vector<double>(static_cast<std::size_t>(t.q), 1e-12));
    ASSERT_EQ(p.taken, !c.rows.empty());
    if (!p.taken) continue;
    EXPECT_EQ(p.rows, c.rows);
    const ColumnChart& n = p.chart;
    ASSERT_EQ(n.q, t.q);
    ASSERT_EQ(n.r, t.r);
    std::int32_t free = 0;
    for (const double d : t.d) free += d != 0.0 ? 1 : 0;
    // The free columns first, each above zero; those at zero last, 0 whole.
    for (std::int32_t k = 0; k < n.r; ++k) {
      if (k < free) {
        EXPECT_GT(n.d[static_cast<std::size_t>(k)], 0.0) << "column " << k;
        continue;
      }
      EXPECT_EQ(n.d[static_cast<std::size_t>(k)], 0.0) << "column " << k;
      for (std::int32_t b = k + 1; b < n.q; ++b) EXPECT_EQ(n.l[static_cast<std::size_t>(k * n.q + b)], 0.0) << "column " << k;
    }
    // G in the new places is G of the given chart in the old ones.
    double scale = 0.0;
    for (std::int32_t a = 0; a < t.q; ++a) scale = std::max(scale, g_of(t, a, a));
    for (std::int32_t a = 0; a < t.q; ++a)
      for (std::int32_t b = 0; b < t.q; ++b)
        EXPECT_NEAR(g_of(n, a, b), g_of(t, p.rows[static_cast<std::size_t>(a)], p.rows[static_cast<std::size_t>(b)]),
                    1e-14 * scale)
            << "places " << a << ", " << b;
  }
}

// A new pivot at or below its threshold of zero (of the trait of its
// head's old place) leaves the order as it stands.
TEST(FreeColumnsFirst, ANewPivotAtItsThresholdKeepsTheOrder) {
  const ColumnChart t = chart(2, 2, {0.0, 3.0}, {0.0, 0.0, 0.0, 0.0});
  EXPECT_FALSE(free_columns_first(t, {1e-12, 3.0}).taken);
  EXPECT_TRUE(free_columns_first(t, {1e-12, 3.0 * (1.0 - 1e-12)}).taken);
  // (The threshold of the other place does not enter.)
  EXPECT_TRUE(free_columns_first(t, {10.0, 1e-12}).taken);
}

}  // namespace
}  // namespace tarsil::testing
