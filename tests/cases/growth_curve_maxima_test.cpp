// Growth curves whose random regressions have their maximum at a lower
// rank or inside: heights of 14 seed lots at six ages, the lots' random
// regressions on the powers of age (POL) of order 2 or 3, a fixed trend of
// order 1 to 3, age in days, hours or minutes. Each run ends with status 0
// at the dense reference's maximum over the semi-definite matrices (within
// 1e-6 in log L at `--aireml60,1e-9`, within the built-in criterion
// without one). The trend holds thousands of times the residual variance
// in the spread of the heights within classes, so the residual lies far
// below the spread of the records in every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "lower_rank_runs.h"
#include "row_matrix.h"
#include "seed_lots.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;


// The polynomials of degree 0 .. 5 orthonormal over the six ages, by
// Gram-Schmidt on the powers of age over 25 years: their values at the
// ages, value[k][a], and their coefficients on those powers, coef[k][j].
struct Orthonormal {
  std::vector<std::vector<double>> value, coef;
};
Orthonormal orthonormal_over_ages() {
  Orthonormal q;
  for (int k = 0; k < 6; ++k) {
    std::vector<double> v(6), c(6, 0.0);
    for (int a = 0; a < 6; ++a) v[static_cast<std::size_t>(a)] = std::pow(seed_lots::ages[a] / 25.0, k);
    c[static_cast<std::size_t>(k)] = 1.0;
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t u = 0; u < q.value.size(); ++u) {
        double dot = 0.0;
        for (std::size_t a = 0; a < 6; ++a) dot += v[a] * q.value[u][a];
        for (std::size_t a = 0; a < 6; ++a) v[a] -= dot * q.value[u][a];
        for (std::size_t j = 0; j < 6; ++j) c[j] -= dot * q.coef[u][j];
      }
    double norm = 0.0;
    for (const double x : v) norm += x * x;
    for (double& x : v) x /= std::sqrt(norm);
    for (double& x : c) x /= std::sqrt(norm);
    q.value.push_back(v);
    q.coef.push_back(c);
  }
  return q;
}

// The variance of the heights as given.
double heights_variance() {
  double mean = 0.0, ss = 0.0;
  for (const double h : seed_lots::heights) mean += h / 84.0;
  for (const double h : seed_lots::heights) ss += (h - mean) * (h - mean);
  return ss / 83.0;
}

struct Shape {
  int trend;  // the order of the fixed POL trend of age
  int order;  // the order of the lots' random regression
  int rank;   // the rank of its maximum (order: inside)
};

// The heights rebuilt so that the lots' deviations from the mean at each
// age hold no component of the degrees rank .. order - 1 (their variance
// in those directions has its maximum at zero); those of degree order and
// above are the residual's, as the model takes them.
Description growth_curve(const Shape& s, double per_year) {
  const std::vector<std::vector<double>> q = orthonormal_over_ages().value;
  double mean[6] = {0, 0, 0, 0, 0, 0};
  for (int l = 0; l < 14; ++l)
    for (int a = 0; a < 6; ++a) mean[a] += seed_lots::heights[l * 6 + a] / 14.0;
  Description d = seed_lots::lots_on_age("heights of seed lots, lots' curves at a chosen rank");
  for (int l = 0; l < 14; ++l) {
    double dev[6];
    for (int a = 0; a < 6; ++a) dev[a] = seed_lots::heights[l * 6 + a] - mean[a];
    for (int k = s.rank; k < s.order; ++k) {
      const std::vector<double>& u = q[static_cast<std::size_t>(k)];
      double c = 0.0;
      for (int a = 0; a < 6; ++a) c += dev[a] * u[static_cast<std::size_t>(a)];
      for (int a = 0; a < 6; ++a) dev[a] -= c * u[static_cast<std::size_t>(a)];
    }
    for (int a = 0; a < 6; ++a)
      d.lines.push_back({0, {double(l + 1), std::round(seed_lots::ages[a] * per_year), 1.0, std::round(1e6 * (mean[a] + dev[a])) / 1e6}});
  }
  d.fixed.push_back({"one", "", {}});
  d.covariables.push_back({"age", s.trend, Basis::pol, "", {}});
  d.randoms.push_back({"lot", Structure::identity, {}, s.order, Basis::pol, {}});
  CovarianceMatrix k;
  k.effects = {0};
  // Starting values of a level, a slope per year and a curvature per year
  // squared, in the unit of time.
  const double p2 = per_year * per_year;
  k.value = s.order == 2 ? from_upper(2, {2.0, 0.0, 0.05 / p2}) : from_upper(3, {2.0, 0.0, 0.0, 0.05 / p2, 0.0, 1e-4 / (p2 * p2)});
  d.matrices.push_back(k);
  ResidualClass r;
  r.value = from_upper(1, {0.5});
  d.residual.push_back(r);
  return d;
}

// The rank of a matrix of the lots' coefficients with the powers of age
// taken over the oldest age (the matrix of a unit of time of years times
// per_year in the unit of 25 years), so that its eigenvalues compare in
// every unit of time.
int rank_over_ages(Dense m, double per_year) {
  const double t = 25.0 * per_year;
  for (int i = 0; i < m.rows; ++i)
    for (int j = 0; j < m.cols; ++j) m(i, j) *= std::pow(t, i) * std::pow(t, j);
  return rank_of(m);
}

// The model of growth_curve with age in years and the lots' regressions on
// the orthonormal polynomials of degree 0 .. order - 1 in place of the
// powers of age: the same space of curves, so the same V at the matrix
// M G M' of the powers (M of coefficients_of_powers), and the same log L;
// there the reference's Newton steps and the eigenvalues of the matrix
// are of one size.
Description on_orthonormal_basis(const Shape& s) {
  const Orthonormal q = orthonormal_over_ages();
  Description d = growth_curve(s, 1.0);
  RandomTerm& lots = d.randoms[0];
  lots.basis = Basis::table;
  for (int a = 0; a < 6; ++a) {
    std::vector<double> row;
    for (int k = 0; k < s.order; ++k) row.push_back(q.value[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)]);
    lots.table[seed_lots::ages[a]] = row;
  }
  Dense start(s.order, s.order);
  for (int k = 0; k < s.order; ++k) start(k, k) = 12.0 / (k + 1);
  d.matrices[0].value = start;
  return d;
}

// M: the orthonormal polynomial k as the powers of age in a unit per_year
// times finer than years, column k (its coefficient on the power j over
// (25 per_year)^j).
Dense coefficients_of_powers(int order, double per_year) {
  const Orthonormal q = orthonormal_over_ages();
  Dense m(order, order);
  for (int j = 0; j < order; ++j)
    for (int k = 0; k < order; ++k)
      m(j, k) = q.coef[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] / std::pow(25.0 * per_year, j);
  return m;
}

// The dense maximum over the semi-definite matrices on the orthonormal
// basis: the best of the reference's maxima at each rank and of its search
// over the ranks (the lowest rank among those within 1e-7 of the best),
// with the largest slope of log L out of it (below 0 at a lower rank that
// is the maximum over those matrices).
struct Top {
  double logl = 0.0, slope = 0.0;
  int rank = 0;
  std::vector<Dense> point;
};
Top semidefinite_top(const Shape& s) {
  const Description d = on_orthonormal_basis(s);
  const std::vector<Dense> start = {d.residual[0].value, d.matrices[0].value};
  std::vector<Top> found;
  for (int r = 1; r <= s.order; ++r) {
    const RankedMaximum m = maximum_at_ranks(d, start, {r == s.order ? 0 : r}, 80);
    found.push_back({m.logl, m.slope, std::min(r, rank_of(m.point[1])), m.point});
  }
  Reference all(d);
  all.set_point(start);
  const double logl = all.maximise_semidefinite(80);
  found.push_back({logl, all.slope_into_semidefinite(1e-6, true), rank_of(all.point()[1]), all.point()});
  // Each of these opened to every higher rank, a hundredth of its mean
  // variance added to its diagonal (a maximum inside, near the boundary,
  // that the climb from the starting values does not reach).
  for (std::size_t f = 0, n = found.size(); f < n; ++f)
    for (int r = found[f].rank + 1; r <= s.order; ++r) {
      std::vector<Dense> from = found[f].point;
      double mean = 0.0;
      for (int i = 0; i < s.order; ++i) mean += from[1](i, i) / s.order;
      for (int i = 0; i < s.order; ++i) from[1](i, i) += 1e-2 * mean;
      const RankedMaximum m = maximum_at_ranks(d, from, {r == s.order ? 0 : r}, 80);
      found.push_back({m.logl, m.slope, std::min(r, rank_of(m.point[1])), m.point});
    }
  // A climb that ran away (the lots' variance summed over the six ages a
  // hundred times that of the heights, where the reference's log L loses
  // its digits) is no maximum.
  std::erase_if(found, [&](const Top& t) {
    double trace = 0.0;
    for (int i = 0; i < s.order; ++i) trace += t.point[1](i, i);
    return !(trace < 100.0 * 6.0 * heights_variance());
  });
  double best = -1e300;
  for (const Top& t : found) best = std::max(best, t.logl);
  Top top{best, 0.0, s.order + 1, {}};
  for (const Top& t : found)
    if (t.logl >= best - 1e-7 && t.rank < top.rank) top = t;
  return top;
}

// log L with age in a unit per_year times finer than years, at the same
// matrices of the records: the columns of powers 1 .. trend of the fixed
// trend are times per_year to those powers, so -1/2 log|X' V^-1 X| falls by
// the sum of those logarithms.
double shift_from_years(const Shape& s, double per_year) {
  double shift = 0.0;
  for (int j = 1; j <= s.trend; ++j) shift -= j * std::log(per_year);
  return shift;
}

struct Row {
  Shape shape;
  const char* time;
  double per_year;
  const char* criterion;  // "" for the built-in one
};

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  const Row& r = info.param;
  return "trend" + std::to_string(r.shape.trend) + "_order" + std::to_string(r.shape.order) + "_rank" +
         std::to_string(r.shape.rank) + "_" + r.time + (r.criterion[0] ? "_tight" : "_builtin");
}

std::vector<Row> rows() {
  std::vector<Row> v;
  for (const char* c : {"1e-9", ""})
    for (const Shape s : {Shape{1, 2, 1}, Shape{2, 2, 1}, Shape{3, 2, 1}, Shape{1, 2, 2}, Shape{2, 2, 2}, Shape{3, 2, 2},
                          Shape{1, 3, 1}, Shape{2, 3, 1}, Shape{3, 3, 1}, Shape{1, 3, 2}, Shape{2, 3, 2}, Shape{3, 3, 2}})
      for (const auto& [name, per_year] : {std::pair{"days", 365.0}, std::pair{"hours", 365.0 * 24.0}, std::pair{"minutes", 365.0 * 1440.0}})
        v.push_back({s, name, per_year, c});
  return v;
}

class GrowthCurve : public ::testing::TestWithParam<Row> {};

// Status 0 at the dense maximum: within 1e-6 of it at the criterion 1e-9
// (the rounding of the printed point), within the built-in criterion on the
// change in log L (5e-4) without one; never status 4 at the maximum.
TEST_P(GrowthCurve, EndsAtTheDenseMaximum) {
  OneThread one;
  const Row& row = GetParam();
  const Description d = growth_curve(row.shape, row.per_year);
  Top top = semidefinite_top(row.shape);
  if (top.rank < row.shape.order) {
    ASSERT_LT(top.slope, 0.0) << "log L rises out of rank " << top.rank << " at the dense point";
  }
  top.logl += shift_from_years(row.shape, row.per_year);
  // The shift and the basis checked: the reference's log L in the model
  // of the row at M G M'.
  const Dense m = coefficients_of_powers(row.shape.order, row.per_year);
  std::vector<Dense> in_unit = top.point;
  for (int i = 0; i < row.shape.order; ++i)
    for (int j = 0; j < row.shape.order; ++j) {
      double x = 0.0;
      for (int k = 0; k < row.shape.order; ++k)
        for (int l = 0; l < row.shape.order; ++l) x += m(i, k) * top.point[1](k, l) * m(j, l);
      in_unit[1](i, j) = x;
    }
  Reference at(d);
  at.set_point(in_unit);
  ASSERT_NEAR(at.logl(), top.logl, 1e-6 * std::abs(top.logl));
  TempDir dir;
  write_case(d, dir.path(), {});
  const std::string option = row.criterion[0] ? std::string("--aireml60,") + row.criterion : std::string("--aireml60");
  const RunResult r = run_tarsil(dir.path(), {"--batch", option, "m"});
  const Stored p = stored_point(d, dir.path());
  ASSERT_TRUE(p.ok) << dir.read("BestPoint") << tail(r.out);
  const double allowed = row.criterion[0] ? 1e-6 : 5e-4;
  EXPECT_EQ(r.status, 0) << "log L " << top.logl - p.logl << " below the dense maximum\n" << tail(r.out);
  // Every point the reference reaches is a lower bound of the maximum: the
  // run's point may lie above it (where the reference's climb near the
  // boundary creeps), never below it by more than the criterion allows.
  EXPECT_LE(top.logl - p.logl, allowed) << tail(r.out);
  if (p.logl <= top.logl + 1e-7) {
    EXPECT_EQ(rank_over_ages(p.point[1], row.per_year), top.rank);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GrowthCurve, ::testing::ValuesIn(rows()), row_name);

// The same maximum on the other roads: the default one, EM and PX-EM,
// Powell's search and the simplex (which hand their point to AI-REML at
// their criterion; after EM at rank 1 that point has the other two pivots
// at the limit, and the rows at zero go on in the factor form),
// a continuation (-c) of a run at the criterion 1e-9, and the results of
// its best point (--best): status 0 within the built-in criterion of the
// dense maximum (the continuation within 1e-6, --best at the continuation's
// point), for curves whose maximum lies at rank 1 and 2, age in days and
// minutes.
struct Road {
  const char* name;
  std::vector<std::string> options;
};

class GrowthCurveRoads : public ::testing::TestWithParam<std::tuple<Shape, double>> {};

TEST_P(GrowthCurveRoads, EndAtTheDenseMaximum) {
  OneThread one;
  const auto [shape, per_year] = GetParam();
  const Description d = growth_curve(shape, per_year);
  Top top = semidefinite_top(shape);
  top.logl += shift_from_years(shape, per_year);
  for (const Road& road : {Road{"default", {}}, Road{"EM", {"--emalg"}}, Road{"PX-EM", {"--pxem"}}, Road{"Powell", {"--powell"}},
                           Road{"simplex", {"--simplex"}}}) {
    SCOPED_TRACE(road.name);
    TempDir dir;
    const RunResult r = run_case(d, dir, road.options);
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << tail(r.out);
    EXPECT_EQ(r.status, 0) << tail(r.out);
    EXPECT_LE(top.logl - p.logl, 5e-4) << tail(r.out);
  }
  TempDir dir;
  write_case(d, dir.path(), {});
  (void)run_tarsil(dir.path(), {"--batch", "--aireml60,1e-9", "m"});
  const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "--aireml60,1e-9", "m"});
  const Stored p = stored_point(d, dir.path());
  ASSERT_TRUE(p.ok) << tail(c.out);
  EXPECT_EQ(c.status, 0) << tail(c.out);
  EXPECT_LE(top.logl - p.logl, 1e-6) << tail(c.out);
  const RunResult b = run_tarsil(dir.path(), {"--batch", "--best", "m"});
  EXPECT_EQ(b.status, 0) << tail(b.out);
  // "Maximum log L so far" to six decimals: that of BestPoint.
  const std::string report = as_one_line(dir.read("BestSoFar.out"));
  const std::size_t at = report.find("Maximum log L so far");
  ASSERT_NE(at, std::string::npos) << report;
  const std::vector<double> v = numbers_in(report.substr(at, 80));
  ASSERT_FALSE(v.empty()) << report;
  EXPECT_NEAR(v[0], p.printed, 6e-7) << report;
}

INSTANTIATE_TEST_SUITE_P(Curves, GrowthCurveRoads,
                         ::testing::Combine(::testing::Values(Shape{3, 3, 1}, Shape{2, 3, 2}),
                                            ::testing::Values(365.0, 365.0 * 1440.0)),
                         [](const ::testing::TestParamInfo<std::tuple<Shape, double>>& i) {
                           const Shape& s = std::get<0>(i.param);
                           return "trend" + std::to_string(s.trend) + "_order" + std::to_string(s.order) + "_rank" +
                                  std::to_string(s.rank) + (std::get<1>(i.param) > 1e4 ? "_minutes" : "_days");
                         });

// The records in other units (times 1e-4 and 1e4, and 0.007 and 37):
// status 0 within 1e-6 of the dense maximum at the criterion 1e-9, log L
// shifted by the exact term of the unit (logl_shift), the same rank; EM and
// PX-EM with status 0 within the built-in criterion of it.
class GrowthCurveInUnits : public ::testing::TestWithParam<std::tuple<Shape, double>> {};

TEST_P(GrowthCurveInUnits, EndAtTheDenseMaximum) {
  OneThread one;
  const auto [shape, factor] = GetParam();
  const Description base = growth_curve(shape, 365.0);
  const Description d = in_units(base, {factor});
  Top top = semidefinite_top(shape);
  top.logl += shift_from_years(shape, 365.0) + logl_shift(base, {factor});
  TempDir dir;
  write_case(d, dir.path(), {});
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60,1e-9", "m"});
  const Stored p = stored_point(d, dir.path());
  ASSERT_TRUE(p.ok) << tail(r.out);
  EXPECT_EQ(r.status, 0) << tail(r.out);
  EXPECT_LE(top.logl - p.logl, 1e-6) << tail(r.out);
  if (p.logl <= top.logl + 1e-7) {
    EXPECT_EQ(rank_over_ages(p.point[1], 365.0), top.rank);
  }
  for (const Road& road : {Road{"EM", {"--emalg"}}, Road{"PX-EM", {"--pxem"}}}) {
    SCOPED_TRACE(road.name);
    TempDir em;
    const RunResult e = run_case(d, em, road.options);
    const Stored q = stored_point(d, em.path());
    ASSERT_TRUE(q.ok) << tail(e.out);
    EXPECT_EQ(e.status, 0) << tail(e.out);
    EXPECT_LE(top.logl - q.logl, 5e-4) << tail(e.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, GrowthCurveInUnits,
                         ::testing::Combine(::testing::Values(Shape{3, 3, 1}, Shape{2, 3, 2}),
                                            ::testing::Values(1e-4, 1e4, 0.007, 37.0)),
                         [](const ::testing::TestParamInfo<std::tuple<Shape, double>>& i) {
                           const Shape& s = std::get<0>(i.param);
                           const double f = std::get<1>(i.param);
                           const std::string unit = f == 1e-4 ? "times_1e_4" : f == 1e4 ? "times_1e4" : f == 0.007 ? "times_0_007" : "times_37";
                           return "trend" + std::to_string(s.trend) + "_order" + std::to_string(s.order) + "_rank" +
                                  std::to_string(s.rank) + "_" + unit;
                         });

}  // namespace
}  // namespace tarsil::testing
