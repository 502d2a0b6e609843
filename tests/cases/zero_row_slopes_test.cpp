// The slopes of log L out of the rows at zero of a covariance matrix from
// one derivative pass in the factor form (estimation/boundary/
// zero_row_slopes.h), the pass supplied by the dense reference: once from
// its derivatives in the covariance components (d log L / dF = 2 D_G F),
// once from central differences of its log L in the elements of the
// factor. Checked against the dense reference at the singular matrix
// itself: its derivatives in the components there, and one-sided
// differences of log L along the semi-definite directions out of the rows
// at zero (the chart's columns of the rows at zero, and the direction the
// routine frees).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "estimation/boundary/zero_row_slopes.h"
#include "lower_rank_runs.h"
#include "row_matrix.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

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

// F F' (F by columns).
Dense of_factor(const std::vector<double>& f, int q) {
  Dense g(q, q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j)
      for (int k = 0; k < q; ++k) g(i, j) += f[static_cast<std::size_t>(k * q + i)] * f[static_cast<std::size_t>(k * q + j)];
  return g;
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

// D_G of the dense reference at its point: the derivatives in the
// components of matrix a, the covariances halved.
Dense dense_dg(Reference& ref, std::size_t a) {
  const std::vector<double> g = ref.gradient();
  Dense d(3, 3);
  for (std::size_t c = 0; c < g.size(); ++c) {
    const Reference::Component& k = ref.components()[c];
    if (k.matrix != static_cast<int>(a)) continue;
    const double v = k.row == k.col ? g[c] : 0.5 * g[c];
    d(k.row, k.col) = d(k.col, k.row) = v;
  }
  return d;
}

// One-sided slope of log L at the point along G + t v v' (t = h, 2h, 4h,
// the second-order differences at h and 2h extrapolated), h v v' of 1e-5
// of the matrix's scale (its largest conditional variance).
double slope_along(Reference& ref, const std::vector<Dense>& point, std::size_t a, const std::vector<double>& v, double at,
                   double scale) {
  double vv = 0.0;
  for (const double x : v) vv += x * x;
  const double h = 1e-5 * scale / vv;
  double f[3];
  for (int s = 0; s < 3; ++s) {
    std::vector<Dense> moved = point;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) moved[a](i, j) += (1 << s) * h * v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(j)];
    ref.set_point(moved);
    f[s] = ref.logl();
  }
  ref.set_point(point);
  const double near = (4.0 * f[0] - f[1] - 3.0 * at) / (2.0 * h);
  const double far = (4.0 * f[1] - f[2] - 3.0 * at) / (4.0 * h);
  return (4.0 * near - far) / 3.0;
}

// The routine at the chart of matrix a of the point (the residual and the
// other matrices as they stand), its pass once from the reference's
// derivatives and once from differences of its log L, each checked
// against the reference at the singular matrix; returns the routine's
// result from the differences.
SlopesOutOfZeros checked_slopes(const Description& d, const std::vector<Dense>& point, std::size_t a,
                                const PivotChart& chart) {
  double largest = 0.0;
  for (const double x : chart.d) largest = std::max(largest, x);
  Reference ref(d);
  ref.set_point(point);
  const double at = ref.logl();
  const Dense dg0 = dense_dg(ref, a);
  double scale = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) scale = std::max(scale, std::abs(dg0(i, j)));

  // The pass from the reference's derivatives at F F'.
  const FactorDerivativePass analytic = [&](const std::vector<double>& f) {
    std::vector<Dense> p = point;
    p[a] = of_factor(f, 3);
    ref.set_point(p);
    const Dense dg = dense_dg(ref, a);
    ref.set_point(point);
    std::vector<double> df(9, 0.0);
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) df[static_cast<std::size_t>(k * 3 + i)] += 2.0 * dg(i, j) * f[static_cast<std::size_t>(k * 3 + j)];
    return df;
  };
  // The pass from central differences of log L in each element of F on
  // and below the diagonal in the pivot order.
  const FactorDerivativePass by_differences = [&](const std::vector<double>& f) {
    const double h = 1e-3 * std::sqrt(largest);
    std::vector<double> df(9, 0.0);
    for (int k = 0; k < 3; ++k)
      for (int i = k; i < 3; ++i) {
        const std::size_t e = static_cast<std::size_t>(k * 3 + chart.order[static_cast<std::size_t>(i)]);
        double side[2];
        for (int s = 0; s < 2; ++s) {
          std::vector<double> moved = f;
          moved[e] += s == 0 ? h : -h;
          std::vector<Dense> p = point;
          p[a] = of_factor(moved, 3);
          ref.set_point(p);
          side[s] = ref.logl();
        }
        df[e] = (side[0] - side[1]) / (2.0 * h);
      }
    ref.set_point(point);
    return df;
  };

  const SlopesOutOfZeros one = slopes_out_of_zeros(chart, analytic);
  EXPECT_GT(one.nz, 0);
  EXPECT_NEAR(one.eps2, kZeroColumnShare * largest, 1e-12 * largest);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(one.dg[static_cast<std::size_t>(j * 3 + i)], dg0(i, j), 1e-5 * scale) << "D_G(" << i << "," << j << ")";

  const SlopesOutOfZeros two = slopes_out_of_zeros(chart, by_differences);
  EXPECT_EQ(two.nz, one.nz);
  // Each conditional variance at zero: d log L / d d_k along P l_k l_k' P'.
  for (int b = 0; b < two.nz; ++b) {
    const int k = 3 - two.nz + b;
    std::vector<double> v(3, 0.0);
    for (int i = k; i < 3; ++i)
      v[static_cast<std::size_t>(chart.order[static_cast<std::size_t>(i)])] = i == k ? 1.0 : chart.l[static_cast<std::size_t>(k * 3 + i)];
    const double want = slope_along(ref, point, a, v, at, largest);
    EXPECT_NEAR(two.dss[static_cast<std::size_t>(b * two.nz + b)], want, 1e-4 * (scale + std::abs(want)))
        << "slope by the variance at place " << k;
  }
  // The direction freed: its slope is the largest eigenvalue.
  const double along = slope_along(ref, point, a, two.direction, at, largest);
  EXPECT_NEAR(two.slope, along, 1e-4 * (scale + std::abs(along)));
  EXPECT_NEAR(one.slope, two.slope, 1e-4 * (scale + std::abs(two.slope)));
  // No other semi-definite direction out of the rows at zero rises faster:
  // the slope along P L_Z x for x on a half circle (two rows at zero).
  if (two.nz == 2)
    for (int s = 0; s < 6; ++s) {
      const double t = 3.14159265358979 * s / 6.0, x0 = std::cos(t), x1 = std::sin(t);
      std::vector<double> v(3, 0.0);
      v[static_cast<std::size_t>(chart.order[1])] = x0;
      v[static_cast<std::size_t>(chart.order[2])] = x0 * chart.l[5] + x1;
      EXPECT_LE(slope_along(ref, point, a, v, at, largest), two.slope + 1e-4 * (scale + std::abs(two.slope))) << t;
    }
  return two;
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

// The chart of a semi-definite matrix: largest conditional variance first,
// a pivot within 1e-9 of the largest at zero (its column of L 0).
PivotChart chart_from(const Dense& g) {
  const int q = g.rows;
  PivotChart p;
  p.q = q;
  p.l.assign(static_cast<std::size_t>(q * q), 0.0);
  p.d.assign(static_cast<std::size_t>(q), 0.0);
  std::vector<std::int32_t> rows;
  for (int i = 0; i < q; ++i) rows.push_back(i);
  Dense w = g;
  double top = 0.0;
  for (int i = 0; i < q; ++i) top = std::max(top, g(i, i));
  for (int k = 0; k < q; ++k) {
    int best = k;
    for (int s = k; s < q; ++s)
      if (w(rows[static_cast<std::size_t>(s)], rows[static_cast<std::size_t>(s)]) >
          w(rows[static_cast<std::size_t>(best)], rows[static_cast<std::size_t>(best)]))
        best = s;
    std::swap(rows[static_cast<std::size_t>(k)], rows[static_cast<std::size_t>(best)]);
    for (int j = 0; j < k; ++j) std::swap(p.l[static_cast<std::size_t>(j * q + k)], p.l[static_cast<std::size_t>(j * q + best)]);
    p.l[static_cast<std::size_t>(k * q + k)] = 1.0;
    const int r = rows[static_cast<std::size_t>(k)];
    const double dk = w(r, r);
    if (!(dk > 1e-9 * top)) continue;
    p.d[static_cast<std::size_t>(k)] = dk;
    for (int s = k + 1; s < q; ++s) p.l[static_cast<std::size_t>(k * q + s)] = w(rows[static_cast<std::size_t>(s)], r) / dk;
    for (int s = k + 1; s < q; ++s)
      for (int t = k + 1; t < q; ++t) {
        const int rs = rows[static_cast<std::size_t>(s)], rt = rows[static_cast<std::size_t>(t)];
        w(rs, rt) -= p.l[static_cast<std::size_t>(k * q + s)] * dk * p.l[static_cast<std::size_t>(k * q + t)];
      }
  }
  p.order = rows;
  return p;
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
                      ChartCase{"rank1_of_3_records_times_0_01", {1, 2, 0}, {0.7, 0.5, 0.3}, {0.9, 0.0, 0.0}, 1e-2}),
    [](const ::testing::TestParamInfo<ChartCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarsil::testing
