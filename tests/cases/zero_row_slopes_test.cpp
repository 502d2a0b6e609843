// The slopes of log L out of the rows at zero of a covariance matrix from
// one derivative pass in the factor form (estimation/boundary/
// zero_row_slopes.h), the pass supplied by the dense reference and each
// result checked against it at the singular matrix (factor_pass_slopes.h):
// charts given by hand below the maximum, and the dense maxima of rank 1
// and 2 of records whose maximum has rank 2; three traits, in two units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "estimation/boundary/zero_row_slopes.h"
#include "factor_pass_slopes.h"
#include "lower_rank_runs.h"
#include "row_matrix.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;
using namespace factor_pass;

// A chart of order 3 given by hand: the rows of G in its pivot order, L
// below the diagonal by columns, the conditional variances.
struct ChartCase {
  const char* name;
  std::vector<std::int32_t> order;
  std::vector<double> below;  // L(1,0), L(2,0), L(2,1)
  std::vector<double> d;
  double unit;                // of the records
};

void PrintTo(const ChartCase& c, std::ostream* os) { *os << c.name; }

PivotChart chart_of(const ChartCase& c) {
  PivotChart p;
  p.q = 3;
  p.order = c.order;
  p.l.assign(9, 0.0);
  for (int k = 0; k < 3; ++k) p.l[static_cast<std::size_t>(4 * k)] = 1.0;
  p.l[1] = c.below[0];
  p.l[2] = c.below[1];
  p.l[5] = c.below[2];
  p.d = c.d;
  for (double& x : p.d) x *= c.unit * c.unit;
  return p;
}

// The matrix of the chart, from its own algebra: P L D L' P'.
Dense matrix_of(const PivotChart& p) {
  std::vector<double> f(9, 0.0);
  for (int k = 0; k < 3; ++k)
    for (int i = k; i < 3; ++i)
      f[static_cast<std::size_t>(k * 3 + p.order[static_cast<std::size_t>(i)])] =
          (i == k ? 1.0 : p.l[static_cast<std::size_t>(k * 3 + i)]) * std::sqrt(p.d[static_cast<std::size_t>(k)]);
  return of_factor(f, 3);
}

class ZeroRowSlopes : public ::testing::TestWithParam<ChartCase> {};

TEST_P(ZeroRowSlopes, OnePassGivesTheSlopesOfTheSingularMatrix) {
  OneThread one_thread;
  const ChartCase& c = GetParam();
  const GeneratedCase g = generate({Feature::three_traits}, 11);
  const std::size_t a = matrix_index(g.description, "animal");
  const PivotChart chart = chart_of(c);
  std::vector<Dense> point = g.truth;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) point[0](i, j) *= c.unit * c.unit;
  point[a] = matrix_of(chart);
  const SlopesOutOfZeros s = checked_slopes(in_units(g.description, {c.unit, c.unit, c.unit}), point, a, chart);
  // The points given lie below the maximum: log L rises out of the zeros.
  EXPECT_GT(s.slope, 0.0);
}

// A chart without a row at zero takes the pass at its own factor, once: D_G
// is the reference's, and there is no slope out of zeros.
TEST(ZeroRowSlopesAtFullRank, OnePassAtTheFactorItself) {
  OneThread one_thread;
  const GeneratedCase g = generate({Feature::three_traits}, 11);
  const std::size_t a = matrix_index(g.description, "animal");
  const PivotChart chart = chart_of(ChartCase{"full", {2, 0, 1}, {0.6, -0.4, 0.2}, {1.3, 0.4, 0.1}, 1.0});
  std::vector<Dense> point = g.truth;
  point[a] = matrix_of(chart);
  Reference ref(g.description);
  ref.set_point(point);
  const Dense dg0 = dense_dg(ref, a, 3);
  int passes = 0;
  const SlopesOutOfZeros s = slopes_out_of_zeros(chart, [&](const std::vector<double>& f) {
    ++passes;
    const Dense at = of_factor(f, 3);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(at(i, j), point[a](i, j), 1e-12);
    std::vector<double> df(9, 0.0);
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) df[static_cast<std::size_t>(k * 3 + i)] += 2.0 * dg0(i, j) * f[static_cast<std::size_t>(k * 3 + j)];
    return df;
  });
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(s.nz, 0);
  EXPECT_EQ(s.eps2, 0.0);
  EXPECT_TRUE(std::isinf(s.slope) && s.slope < 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(s.dg[static_cast<std::size_t>(j * 3 + i)], dg0(i, j), 1e-10 * (1.0 + std::abs(dg0(i, j))));
}

// Records drawn with the genetic matrix at rank 1 whose maximum over the
// semi-definite matrices has rank 2 (the dense maximum over every rank
// finds it there): at the dense maximum over the matrices of rank 2 no
// direction out of the row at zero raises log L; at the maximum over
// those of rank 1 one does. In two units.
TEST(ZeroRowSlopesAtTheMaximum, NoDirectionOutOfTheZerosRises) {
  OneThread one_thread;
  GeneratedCase g = generate({Feature::three_traits}, 11);
  const std::size_t a = matrix_index(g.description, "animal");
  g.truth[a] = of_loadings({{0.9, 0.6, -0.45}});
  redraw(g, 11, 1.0);
  for (const double unit : {1.0, 1e3})
    for (const int rank : {2, 1}) {
      SCOPED_TRACE(::testing::Message() << "records times " << unit << ", maximum of rank " << rank);
      const Description d = in_units(g.description, {unit, unit, unit});
      Description at_rank = d;
      at_rank.reduced_rank = true;
      at_rank.matrices[a - d.residual.size()].rank = rank;
      Reference ref(at_rank);
      ref.maximise();
      const std::vector<Dense> point = ref.point();
      const PivotChart chart = chart_from(point[a]);
      ASSERT_EQ(chart.d[static_cast<std::size_t>(rank)], 0.0) << "the maximum holds the genetic matrix above its rank";
      ASSERT_GT(chart.d[static_cast<std::size_t>(rank - 1)], 0.0) << "the maximum holds the genetic matrix below its rank";
      const SlopesOutOfZeros s = checked_slopes(d, point, a, chart);
      if (rank == 2) {
        EXPECT_LT(s.slope, 0.0);
      } else {
        EXPECT_GT(s.slope, 0.0);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Charts, ZeroRowSlopes,
    ::testing::Values(ChartCase{"rank2_of_3", {2, 0, 1}, {0.6, -0.4, 0.0}, {1.3, 0.4, 0.0}, 1.0},
                      ChartCase{"rank2_of_3_records_times_1e3", {2, 0, 1}, {0.6, -0.4, 0.0}, {1.3, 0.4, 0.0}, 1e3},
                      ChartCase{"rank1_of_3", {1, 2, 0}, {0.7, 0.5, 0.3}, {0.9, 0.0, 0.0}, 1.0},
                      ChartCase{"rank1_of_3_records_times_0_01", {1, 2, 0}, {0.7, 0.5, 0.3}, {0.9, 0.0, 0.0}, 1e-2},
                      // A row at zero before a free one: its loading below
                      // it moves nothing in G but the direction out of it.
                      ChartCase{"zero_before_a_free_row", {0, 2, 1}, {0.6, -0.4, 0.5}, {1.3, 0.0, 0.4}, 1.0}),
    [](const ::testing::TestParamInfo<ChartCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarsil::testing
