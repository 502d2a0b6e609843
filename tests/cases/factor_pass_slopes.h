// The slopes of log L out of the rows at zero of a covariance matrix by
// the routine of one derivative pass in the factor form, the pass
// supplied by the dense reference (from its derivatives in the components,
// and from central differences of its log L in the elements of the
// factor), each checked against the reference at the singular matrix: its
// derivatives in the components there, and one-sided differences of its
// log L along the semi-definite directions out of the rows at zero.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "estimation/boundary/zero_row_slopes.h"
#include "reference/reference_model.h"

namespace tarsil::testing::factor_pass {

using namespace reference;

// F F' (F by columns).
inline Dense of_factor(const std::vector<double>& f, int q) {
  Dense g(q, q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j)
      for (int k = 0; k < q; ++k) g(i, j) += f[static_cast<std::size_t>(k * q + i)] * f[static_cast<std::size_t>(k * q + j)];
  return g;
}

// D_G of the dense reference at its point: the derivatives in the
// components of matrix a, the covariances halved.
inline Dense dense_dg(Reference& ref, std::size_t a, int q) {
  const std::vector<double> g = ref.gradient();
  Dense d(q, q);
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
inline double slope_along(Reference& ref, const std::vector<Dense>& point, std::size_t a, const std::vector<double>& v, double at,
                   double scale) {
  double vv = 0.0;
  for (const double x : v) vv += x * x;
  const double h = 1e-5 * scale / vv;
  const int q = static_cast<int>(v.size());
  double f[3];
  for (int s = 0; s < 3; ++s) {
    std::vector<Dense> moved = point;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) moved[a](i, j) += (1 << s) * h * v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(j)];
    ref.set_point(moved);
    f[s] = ref.logl();
  }
  ref.set_point(point);
  const double near = (4.0 * f[0] - f[1] - 3.0 * at) / (2.0 * h);
  const double far = (4.0 * f[1] - f[2] - 3.0 * at) / (4.0 * h);
  return (4.0 * near - far) / 3.0;
}

// The chart of a semi-definite matrix: largest conditional variance first,
// a pivot within 1e-9 of the largest at zero (its column of L 0).
inline PivotChart chart_from(const Dense& g) {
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

// The routine at the chart of matrix a of the point (the residual and the
// other matrices as they stand), its pass once from the reference's
// derivatives and once from differences of its log L, each checked
// against the reference at the singular matrix; returns the routine's
// result from the differences.
inline SlopesOutOfZeros checked_slopes(const Description& d, const std::vector<Dense>& point, std::size_t a,
                                       const PivotChart& chart) {
  const int q = chart.q;
  const auto at_qq = [q](int i, int k) { return static_cast<std::size_t>(k * q + i); };
  const auto lv = [&](int i, int k) { return i == k ? 1.0 : i > k ? chart.l[at_qq(i, k)] : 0.0; };
  double largest = 0.0;
  for (const double x : chart.d) largest = std::max(largest, x);
  std::vector<int> zeros;
  for (int k = 0; k < q; ++k)
    if (chart.d[static_cast<std::size_t>(k)] == 0.0) zeros.push_back(k);
  // The direction P sum_b x_b l_(zeros b) in the rows of G.
  const auto out_of_zeros = [&](const std::vector<double>& x) {
    std::vector<double> v(static_cast<std::size_t>(q), 0.0);
    for (std::size_t b = 0; b < zeros.size(); ++b)
      for (int i = zeros[b]; i < q; ++i) v[static_cast<std::size_t>(chart.order[static_cast<std::size_t>(i)])] += x[b] * lv(i, zeros[b]);
    return v;
  };
  Reference ref(d);
  ref.set_point(point);
  const double at = ref.logl();
  const Dense dg0 = dense_dg(ref, a, q);
  double scale = 0.0;
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) scale = std::max(scale, std::abs(dg0(i, j)));

  // The pass from the reference's derivatives at F F'.
  int passes = 0;
  const FactorDerivativePass analytic = [&](const std::vector<double>& f) {
    ++passes;
    std::vector<Dense> p = point;
    p[a] = of_factor(f, q);
    ref.set_point(p);
    const Dense dg = dense_dg(ref, a, q);
    ref.set_point(point);
    std::vector<double> df(static_cast<std::size_t>(q * q), 0.0);
    for (int k = 0; k < q; ++k)
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) df[at_qq(i, k)] += 2.0 * dg(i, j) * f[at_qq(j, k)];
    return df;
  };
  // The pass from central differences of log L in each element of F on
  // and below the diagonal in the pivot order.
  const FactorDerivativePass by_differences = [&](const std::vector<double>& f) {
    const double h = 1e-3 * std::sqrt(largest);
    std::vector<double> df(static_cast<std::size_t>(q * q), 0.0);
    for (int k = 0; k < q; ++k)
      for (int i = k; i < q; ++i) {
        const std::size_t e = at_qq(chart.order[static_cast<std::size_t>(i)], k);
        double side[2];
        for (int s = 0; s < 2; ++s) {
          std::vector<double> moved = f;
          moved[e] += s == 0 ? h : -h;
          std::vector<Dense> p = point;
          p[a] = of_factor(moved, q);
          ref.set_point(p);
          side[s] = ref.logl();
        }
        df[e] = (side[0] - side[1]) / (2.0 * h);
      }
    ref.set_point(point);
    return df;
  };

  const SlopesOutOfZeros one = slopes_out_of_zeros(chart, analytic);
  EXPECT_EQ(passes, 1) << "one derivative pass for every row at zero together";
  EXPECT_EQ(one.nz, static_cast<std::int32_t>(zeros.size()));
  EXPECT_GT(one.nz, 0);
  EXPECT_NEAR(one.eps2, kZeroColumnShare * largest, 1e-12 * largest);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) EXPECT_NEAR(one.dg[at_qq(i, j)], dg0(i, j), 1e-5 * scale) << "D_G(" << i << "," << j << ")";

  const SlopesOutOfZeros two = slopes_out_of_zeros(chart, by_differences);
  EXPECT_EQ(two.nz, one.nz);
  // Each conditional variance at zero: d log L / d d_k along P l_k l_k' P'.
  for (std::size_t b = 0; b < zeros.size() && static_cast<std::int32_t>(b) < two.nz; ++b) {
    std::vector<double> x(zeros.size(), 0.0);
    x[b] = 1.0;
    const double want = slope_along(ref, point, a, out_of_zeros(x), at, largest);
    EXPECT_NEAR(two.dss[b * zeros.size() + b], want, 1e-4 * (scale + std::abs(want))) << "slope by the variance at place " << zeros[b];
  }
  // The direction freed: its slope is the largest eigenvalue.
  const double along = slope_along(ref, point, a, two.direction, at, largest);
  EXPECT_NEAR(two.slope, along, 1e-4 * (scale + std::abs(along)));
  EXPECT_NEAR(one.slope, two.slope, 1e-4 * (scale + std::abs(two.slope)));
  // No other semi-definite direction out of two rows at zero rises faster:
  // P L_Z x for x on a half circle.
  if (zeros.size() == 2)
    for (int s = 0; s < 6; ++s) {
      const double t = 3.14159265358979 * s / 6.0;
      EXPECT_LE(slope_along(ref, point, a, out_of_zeros({std::cos(t), std::sin(t)}), at, largest),
                two.slope + 1e-4 * (scale + std::abs(two.slope)))
          << t;
    }
  return two;
}

}  // namespace tarsil::testing::factor_pass
