// The penalty on the spread of the canonical eigenvalues on their own
// scale (PENALTY CANEIG ORG) in a random regression of two traits
// (ANALYSIS MRR 2, both on one line): a genetic and a permanent
// environmental regression of each trait on Legendre polynomials of order
// 2 (matrices G1 and G2 of order 4), the residual a matrix of the two
// traits, 80 animals with 3 or 4 records each (two_trait_regressions.h),
// the records drawn at a genetic matrix of rank 2. The canonical
// eigenvalues are those of G1 against G1 + G2,
//   penalised log L = log L - factor / (2 x 4) sum_i (lambda_i - mean)^2,
// and at factor 1 its maximum over the semi-definite matrices lies at rank
// 3 of G1 (lambda_1 = 0), G2 positive definite: the dense climb over
// factors of G1 of rank 3, out of which a column along G1's null vector
// lowers it. The canonical decomposition held lambda_1 at its margin above
// 0 and ended 1.3e-3 below that maximum by AI-REML, EM and PX-EM (1.4e-3 by
// Powell's search, 0.04 by the simplex, whose factor 0 stopped 1.07 below
// its own), each saying it had not converged. With the matrices held by
// their factors, the residual's too, every maximiser reaches the maximum
// within 1e-6 with status 0, G1's row at exactly 0, and states the dense
// penalised log L of the matrices it writes; every run from the point
// BestPoint holds keeps it, as a file of an earlier version does that holds
// the row at the pivot of a row at zero; AvInfoCovs at a point of full rank
// holds the information of the covariance components (the residual's
// among them); in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lower_rank_runs.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "dense_loglike.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"
#include "two_trait_regressions.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

constexpr double kFactor = 1.0;
constexpr int kOrder = 4;

// The truth: residual, G1 (rank 2), G2 (the coefficients trait by trait).
std::vector<Dense> truth() {
  return {from_upper(2, {0.3, 0.05, 0.4}), of_loadings({{1.1, 0.4, 0.5, 0.1}, {0.2, -0.3, 0.9, 0.3}}),
          from_upper(4, {1.5, 0.2, 0.3, 0.0, 1.0, 0.0, 0.1, 1.5, 0.2, 1.0})};
}

// A case whose penalised maximum at factor 1 lies inside: G1 drawn at full
// rank and larger.
std::vector<Dense> truth_of_full_rank() {
  return {from_upper(2, {0.3, 0.05, 0.4}), from_upper(4, {3.0, 0.5, 0.8, 0.1, 2.0, 0.1, 0.5, 3.0, 0.5, 2.0}),
          from_upper(4, {1.5, 0.2, 0.3, 0.0, 1.0, 0.0, 0.1, 1.5, 0.2, 1.0})};
}

const GeneratedCase& the_case() {
  static const GeneratedCase g = two_trait_regressions(truth(), 1, 16, 64);
  return g;
}

double penalised(const Description& d, const std::vector<Dense>& pt, double factor) {
  Reference r(d);
  r.set_point(pt);
  r.set_canonical_penalty({1, 2, factor});
  return r.penalised_logl();
}

std::vector<Dense> scaled(std::vector<Dense> pt, double unit) {
  for (Dense& m : pt)
    for (double& x : m.a) x *= unit * unit;
  return pt;
}

// A null vector of a symmetric matrix of order 4 and rank 3: the column of
// largest norm of its adjugate.
std::array<double, 4> null_vector(const Dense& g) {
  auto minor = [&](int row, int col) {
    int r[3], c[3];
    for (int i = 0, k = 0; i < 4; ++i)
      if (i != row) r[k++] = i;
    for (int j = 0, k = 0; j < 4; ++j)
      if (j != col) c[k++] = j;
    auto m = [&](int i, int j) { return g(r[i], c[j]); };
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  };
  std::array<double, 4> best{};
  double norm = -1.0;
  for (int j = 0; j < 4; ++j) {
    std::array<double, 4> v{};
    double n = 0.0;
    for (int i = 0; i < 4; ++i) {
      v[static_cast<std::size_t>(i)] = ((i + j) % 2 ? -1.0 : 1.0) * minor(j, i);
      n += v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(i)];
    }
    if (n > norm) {
      norm = n;
      best = v;
    }
  }
  for (double& x : best) x /= std::sqrt(norm);
  return best;
}

// The dense maxima in the records' own units, climbed once: of the
// penalised log L at factor 1 over G1 of rank 3, of log L (factor 0) over
// G1 of rank 3 too (its maximum also lies there), each from the truth; a
// column of G1 along its null vector (a thousandth of its trace) lowers
// each. A maximum in another unit is the point times the unit squared,
// scored by the dense model of that unit.
struct Maxima {
  std::vector<Dense> top, plain;
};

const Maxima& maxima() {
  static const Maxima m = [] {
    Maxima x;
    const Description& d = the_case().description;
    for (const double factor : {kFactor, 0.0}) {
      Reference r(d);
      r.set_point(truth());
      r.set_canonical_penalty({1, 2, factor});
      const double top = r.maximise_by_factors({-1, 3, -1});
      std::vector<Dense> up = r.point();
      const auto l = Reference::canonical_eigenvalues(up[1], up[2]);
      EXPECT_LT(l.at(0), 1e-9) << "factor " << factor;
      EXPECT_GT(l.at(1), 1e-3) << "factor " << factor;
      EXPECT_LT(l.at(3), 1.0 - 1e-3) << "G2 positive definite, factor " << factor;
      (factor == 0.0 ? x.plain : x.top) = r.point();
      const std::array<double, 4> v = null_vector(up[1]);
      const double len = up[1](0, 0) + up[1](1, 1) + up[1](2, 2) + up[1](3, 3);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) up[1](i, j) += 1e-3 * len * v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(j)];
      EXPECT_LT(penalised(d, up, factor), top - 1e-6) << "factor " << factor;
    }
    return x;
  }();
  return m;
}

struct UnitCase {
  Description d;
  double unit = 1.0, top = 0.0, plain = 0.0;
};

UnitCase unit_case(double unit) {
  UnitCase c;
  c.unit = unit;
  c.d = in_units(the_case().description, {unit, unit});
  c.top = penalised(c.d, scaled(maxima().top, unit), kFactor);
  c.plain = penalised(c.d, scaled(maxima().plain, unit), 0.0);
  return c;
}

// The point of a block of PenBestPoints.dat or of BestPoint: the residual,
// G1, G2 on the lines after first.
std::vector<Dense> point_at(const std::vector<std::vector<double>>& lines, std::size_t first) {
  std::vector<Dense> pt(3);
  if (lines.size() < first + 3 || lines[first].size() != 3 || lines[first + 1].size() != 10 || lines[first + 2].size() != 10) {
    ADD_FAILURE() << "no point on lines " << first + 1 << " to " << first + 3;
    return truth();
  }
  pt[0] = from_upper(2, lines[first]);
  pt[1] = from_upper(kOrder, lines[first + 1]);
  pt[2] = from_upper(kOrder, lines[first + 2]);
  return pt;
}

// The smallest pivot of g's Cholesky factorisation, largest remaining
// variance first, over the variance of its row: 0 at a row at zero (up to
// the rounding of 17 digits).
double smallest_relative_pivot(const Dense& g) {
  Dense a = g;
  std::vector<bool> done(static_cast<std::size_t>(a.rows), false);
  double smallest = 1.0;
  for (int k = 0; k < a.rows; ++k) {
    int p = -1;
    for (int i = 0; i < a.rows; ++i)
      if (!done[static_cast<std::size_t>(i)] && (p < 0 || a(i, i) > a(p, p))) p = i;
    smallest = std::min(smallest, a(p, p) / g(p, p));
    done[static_cast<std::size_t>(p)] = true;
    if (!(a(p, p) > 0.0)) break;
    for (int i = 0; i < a.rows; ++i)
      for (int j = 0; j < a.rows; ++j)
        if (!done[static_cast<std::size_t>(i)] && !done[static_cast<std::size_t>(j)]) a(i, j) -= a(i, p) * a(p, j) / a(p, p);
  }
  return smallest;
}

void write_penalised_case(const UnitCase& c, const TempDir& dir, const std::string& factors = "0 1") {
  write_case(c.d, dir.path(), {"PENALTY CANEIG ORG " + std::to_string(std::count(factors.begin(), factors.end(), ' ') + 1), factors});
}

// Each unit of the records a test of its own.
class TwoTraitRegressionsInUnit : public ::testing::TestWithParam<double> {};

std::string unit_name(const ::testing::TestParamInfo<double>& info) {
  return info.param < 1.0 ? "RecordsTimes0_007" : "RecordsTimes37";
}

TEST_P(TwoTraitRegressionsInUnit, EveryMaximiserReachesTheMaximumWithAGeneticRowAtExactlyZero) {
  OneThread one;
  const double unit = GetParam();
  SCOPED_TRACE("records times " + std::to_string(unit));
  const UnitCase c = unit_case(unit);
  for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
    SCOPED_TRACE(*road ? road : "default road");
    TempDir dir;
    write_penalised_case(c, dir);
    std::vector<std::string> args{"--batch", "m"};
    if (*road) args.insert(args.begin(), road);
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(r.out.find("The penalty on canonical eigenvalues is taken by the elements of the factors"), std::string::npos)
        << tail(r.out);
    EXPECT_EQ(r.out.find("not written"), std::string::npos) << tail(r.out);
    // PenBestPoints.dat: per factor, the factor, the penalised and the
    // unpenalised log L, the scale, the orders, then the matrices.
    const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
    ASSERT_EQ(lines.size(), 8u) << dir.read("PenBestPoints.dat");
    const std::vector<Dense> p0 = point_at(lines, 1), p1 = point_at(lines, 5);
    EXPECT_NEAR(lines[0][1], c.plain, 1e-6) << dir.read("PenBestPoints.dat");
    EXPECT_NEAR(penalised(c.d, p0, 0.0), c.plain, 1e-6);
    EXPECT_NEAR(lines[4][1], c.top, 1e-6) << dir.read("PenBestPoints.dat");
    EXPECT_NEAR(penalised(c.d, p1, kFactor), c.top, 1e-6) << dir.read("PenBestPoints.dat");
    // The log L stated is that of the matrices as written (17 digits),
    // the row at zero 0 in the equations.
    EXPECT_NEAR(lines[4][1], penalised(c.d, p1, kFactor), 1e-8);
    EXPECT_NEAR(lines[4][2], penalised(c.d, p1, 0.0), 1e-8);
    for (const auto* pt : {&p0, &p1}) EXPECT_LT(std::abs(smallest_relative_pivot((*pt)[1])), 1e-9) << dir.read("PenBestPoints.dat");
    EXPECT_GT(smallest_relative_pivot(p1[2]), 1e-3) << dir.read("PenBestPoints.dat");
  }
}

TEST_P(TwoTraitRegressionsInUnit, EveryRunFromThePointKeepsIt) {
  OneThread one;
  const double unit = GetParam();
  SCOPED_TRACE("records times " + std::to_string(unit));
  const UnitCase c = unit_case(unit);
  TempDir dir;
  write_penalised_case(c, dir);
  ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m"}).status, 0);
  const std::string written = dir.read("BestPoint");
  // The point as an earlier version wrote it: G1's row at zero at its
  // pivot, 1e-8 of its trait's variance in standard units.
  std::string earlier;
  {
    const auto lines = numbers_by_line(written);
    ASSERT_EQ(lines.size(), 4u) << written;
    const std::vector<Dense> pt = point_at(lines, 1);
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 2u) << written;
    Dense g1 = pt[1];
    const double before = g1(0, 0) + g1(1, 1) + g1(2, 2) + g1(3, 3);
    rows_at_zero_at_their_pivot(kOrder, [&](int i, int j) -> double& { return g1(i, j); }, {units[0], units[0], units[1], units[1]},
                                {pt[0](0, 0), pt[0](0, 0), pt[0](1, 1), pt[0](1, 1)});
    ASSERT_GT(g1(0, 0) + g1(1, 1) + g1(2, 2) + g1(3, 3), before);
    std::istringstream in(written);
    std::ostringstream out;
    out.precision(17);
    std::string line;
    for (int k = 0; std::getline(in, line); ++k)
      if (k == 2) {
        for (const double x : upper_of(g1)) out << " " << x;
        out << "\n";
      } else {
        out << line << "\n";
      }
    earlier = out.str();
  }
  for (const std::string& file : {written, earlier}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    each_run_from_point(dir, file, every_run_from_point(), "m", [&](const RunFromPoint& run, const RunResult& r) {
      if (run.options[0] == "--like1") {
        EXPECT_NEAR(printed_logl(r), c.top, 1e-6) << tail(r.out);
      }
      const auto lines = numbers_by_line(dir.read("BestPoint"));
      ASSERT_EQ(lines.size(), 4u) << dir.read("BestPoint");
      const std::vector<Dense> pt = point_at(lines, 1);
      EXPECT_NEAR(lines[0][0], c.top, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(penalised(c.d, pt, kFactor), c.top, 1e-6) << dir.read("BestPoint");
      if (run.estimates) {
        EXPECT_LT(std::abs(smallest_relative_pivot(pt[1])), 1e-9) << dir.read("BestPoint");
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(PenalisedTwoTraitRegressionsRowsAtZero, TwoTraitRegressionsInUnit, ::testing::Values(0.007, 37.0),
                         unit_name);

// Starting values of a singular G2 beside G1 + G2 positive definite (its
// last variance at 1e-5 of the others, below the limit for small pivots,
// or G2 of rank 3 exactly, the sum of three columns' squares): the
// matrices are held by their factors from the start, and every maximiser
// ends status 0 at the dense maxima of both factors (within 1e-6), the
// log L stated that of the matrices written, G1's row at exactly 0 (the
// canonical decomposition, which such a start had kept, ended status 4
// 1.3e-3 below the maximum, 2.5 below by the simplex); in two units.
// (Each start and unit a test of its own.)
struct StartInUnit {
  bool rank_three;  // G2 of rank 3, else a variance at 1e-5
  double unit;
};

void PrintTo(const StartInUnit& c, std::ostream* os) {
  *os << (c.rank_three ? "rank 3" : "a variance at 1e-5") << ", records times " << c.unit;
}

class TwoTraitRegressionsFromASingularSecondMatrix : public ::testing::TestWithParam<StartInUnit> {};

TEST_P(TwoTraitRegressionsFromASingularSecondMatrix, BesideAPositiveDefiniteSumReachesTheMaximum) {
  OneThread one;
  const std::pair<const char*, Dense> start =
      GetParam().rank_three
          ? std::pair<const char*, Dense>{"rank 3",
                                          of_loadings({{1.0, 0.1, 0.2, 0.0}, {0.0, 0.7, 0.0, 0.1}, {0.0, 0.0, 1.0, 0.1}})}
          : std::pair<const char*, Dense>{"a variance at 1e-5",
                                          from_upper(4, {1.0, 0.1, 0.2, 0.0, 0.5, 0.0, 0.0, 1.0, 0.0, 1e-5})};
  SCOPED_TRACE(std::string("G2 starting at ") + start.first);
  const double unit = GetParam().unit;
  SCOPED_TRACE("records times " + std::to_string(unit));
  UnitCase c = unit_case(unit);
  Dense& g2 = c.d.matrices[1].value;
  g2 = start.second;
  for (double& x : g2.a) x *= unit * unit;
  for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
    SCOPED_TRACE(*road ? road : "default road");
    TempDir dir;
    write_penalised_case(c, dir);
    std::vector<std::string> args{"--batch", "m"};
    if (*road) args.insert(args.begin(), road);
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_NE(r.out.find("The penalty on canonical eigenvalues is taken by the elements of the factors"), std::string::npos)
        << tail(r.out);
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
    ASSERT_EQ(lines.size(), 8u) << dir.read("PenBestPoints.dat");
    const std::vector<Dense> p0 = point_at(lines, 1), p1 = point_at(lines, 5);
    EXPECT_NEAR(lines[0][1], c.plain, 1e-6) << dir.read("PenBestPoints.dat");
    EXPECT_NEAR(penalised(c.d, p1, kFactor), c.top, 1e-6) << dir.read("PenBestPoints.dat");
    EXPECT_NEAR(lines[4][1], penalised(c.d, p1, kFactor), 1e-8);
    EXPECT_LT(std::abs(smallest_relative_pivot(p1[1])), 1e-9) << dir.read("PenBestPoints.dat");
  }
}

INSTANTIATE_TEST_SUITE_P(PenalisedTwoTraitRegressionsRowsAtZero, TwoTraitRegressionsFromASingularSecondMatrix,
                         ::testing::Values(StartInUnit{false, 0.007}, StartInUnit{false, 37.0}, StartInUnit{true, 0.007},
                                           StartInUnit{true, 37.0}),
                         [](const ::testing::TestParamInfo<StartInUnit>& info) {
                           return std::string(info.param.rank_three ? "RankThree_" : "AVarianceAt1e_5_") +
                                  (info.param.unit < 1.0 ? "RecordsTimes0_007" : "RecordsTimes37");
                         });

// The estimation of tuning factor 0 (no penalty) of records drawn at G1 of
// rank 2 (48 offspring, seed 3): AI-REML in the form holds a pivot of G1
// going to zero at the limit for small pivots and hands the point to the
// steps on the factors' columns, which take that column to zero at their
// entry (as the inverses' hand-over did); the steps at the rank fitted
// from it found no step that rose (status 4, 35 below the maximum). The
// maximum over the semi-definite matrices, by the dense climb at G1 of
// rank 2 and G2 of rank 3 from the truth: no direction out of either
// matrix's null space raises log L there (slope_into_semidefinite at most
// 0, its scale relative to the largest eigenvalue), and a column along
// each null vector lowers it. Every maximiser ends status 0 within 1e-6
// of that maximum, the matrices written of that log L, G1's rows at
// exactly 0; in two units.
TEST(PenalisedTwoTraitRegressionsRowsAtZero, FactorZeroFromAPivotHeldAtTheLimitReachesTheMaximumAtLowerRank) {
  OneThread one;
  const GeneratedCase g = two_trait_regressions(truth(), 3, 16, 48);
  Reference r(g.description);
  r.set_point(truth());
  const double top = r.maximise_by_factors({-1, 2, 3});
  const std::vector<Dense> at_top = r.point();
  EXPECT_LE(r.slope_into_semidefinite(1e-9, true), 1e-7);
  for (int m = 1; m <= 2; ++m) {
    const Eigen e = eigen(at_top[static_cast<std::size_t>(m)]);
    const double len = e.values[0];
    for (int k = m == 1 ? 2 : 3; k < 4; ++k) {
      std::vector<Dense> up = at_top;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) up[static_cast<std::size_t>(m)](i, j) += 1e-3 * len * e.vectors(i, k) * e.vectors(j, k);
      EXPECT_LT(penalised(g.description, up, 0.0), top - 1e-7) << "matrix " << m << ", null vector " << k;
    }
  }
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    UnitCase c;
    c.unit = unit;
    c.d = in_units(g.description, {unit, unit});
    c.plain = penalised(c.d, scaled(at_top, unit), 0.0);
    for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(*road ? road : "default road");
      TempDir dir;
      write_penalised_case(c, dir, "0");
      std::vector<std::string> args{"--batch", "m"};
      if (*road) args.insert(args.begin(), road);
      const RunResult run = run_tarsil(dir.path(), args);
      ASSERT_EQ(run.status, 0) << tail(run.out);
      const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
      ASSERT_EQ(lines.size(), 4u) << dir.read("PenBestPoints.dat");
      const std::vector<Dense> p0 = point_at(lines, 1);
      EXPECT_NEAR(lines[0][1], c.plain, 1e-6) << dir.read("PenBestPoints.dat");
      EXPECT_NEAR(lines[0][1], penalised(c.d, p0, 0.0), 1e-8) << dir.read("PenBestPoints.dat");
      EXPECT_LT(std::abs(smallest_relative_pivot(p0[1])), 1e-9) << dir.read("PenBestPoints.dat");
    }
  }
}

// The half-stored matrix of AvInfoCovs (lines "i j value" after its title
// or its log L), as a full matrix of order n by columns.
std::vector<double> read_info(const std::string& text, int n) {
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  std::istringstream in(text);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    int i = 0, j = 0;
    double v = 0.0;
    std::string rest;
    if (!(l >> i >> j >> v) || (l >> rest) || i < 1 || j < i || j > n) continue;
    a[static_cast<std::size_t>(j - 1) * n + (i - 1)] = a[static_cast<std::size_t>(i - 1) * n + (j - 1)] = v;
    ++count;
  }
  EXPECT_EQ(count, n * (n + 1) / 2) << text;
  return a;
}

// Records drawn at a G1 of full rank (truth_of_full_rank): the run of the
// one tuning factor 1 ends at a point of full rank (the canonical
// eigenvalues above 0.05 and below 0.99), where AvInfoCovs holds the
// information of the 23 covariance components (the residual's, then G1's
// and G2's, each its upper triangle by rows): the dense average
// information of log L there plus the penalty's curvature by the chain
// rule, factor / 4 x sum_ij (delta_ij - 1/4) dlambda_i/dc dlambda_j/dd,
// its slopes of the eigenvalues by central differences in the components.
// The residual's components are carried from the elements of its factor;
// in two units.
TEST(PenalisedTwoTraitRegressionsRowsAtZero, AvInfoCovsAtAPointOfFullRankHoldsTheInformationOfTheComponents) {
  OneThread one;
  constexpr double factor = kFactor;
  constexpr int n = 23;
  const GeneratedCase g = two_trait_regressions(truth_of_full_rank(), 3, 16, 64);
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const UnitCase c{in_units(g.description, {unit, unit}), unit};
    TempDir dir;
    write_penalised_case(c, dir, "1");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(r.out.find("The penalty on canonical eigenvalues is taken by the elements of the factors"), std::string::npos)
        << tail(r.out);
    EXPECT_EQ(r.out.find("not written"), std::string::npos) << tail(r.out);
    const auto lines = numbers_by_line(dir.read("BestPoint"));
    ASSERT_EQ(lines.size(), 4u) << dir.read("BestPoint");
    const std::vector<Dense> pt = point_at(lines, 1);
    const auto l = Reference::canonical_eigenvalues(pt[1], pt[2]);
    ASSERT_EQ(l.size(), 4u);
    ASSERT_GT(l[0], 0.05) << dir.read("BestPoint");
    ASSERT_LT(l[3], 0.99) << dir.read("BestPoint");
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "AvInfoCovs"));
    const std::vector<double> info = read_info(dir.read("AvInfoCovs"), n);
    Reference ref(c.d);
    ref.set_point(pt);
    const std::vector<std::vector<double>> ai = ref.average_information();
    // The program's order of the components.
    std::map<std::tuple<int, int, int>, int> place;
    {
      int k = 0;
      for (int m = 0; m < 3; ++m) {
        const int q = m == 0 ? 2 : kOrder;
        for (int i = 0; i < q; ++i)
          for (int j = i; j < q; ++j) place[{m, i, j}] = k++;
      }
    }
    const auto& comps = ref.components();
    ASSERT_EQ(comps.size(), static_cast<std::size_t>(n));
    std::vector<double> dense(static_cast<std::size_t>(n) * n, 0.0);
    std::vector<int> at(static_cast<std::size_t>(n));
    for (std::size_t a = 0; a < comps.size(); ++a)
      at[a] = place.at({comps[a].matrix, std::min(comps[a].row, comps[a].col), std::max(comps[a].row, comps[a].col)});
    for (std::size_t a = 0; a < comps.size(); ++a)
      for (std::size_t b = 0; b < comps.size(); ++b)
        dense[static_cast<std::size_t>(at[b]) * n + static_cast<std::size_t>(at[a])] = ai[a][b];
    // The slopes of the eigenvalues by the components of G1 and G2.
    std::vector<std::array<double, 4>> slope(static_cast<std::size_t>(n), std::array<double, 4>{});
    for (const auto& [key, k] : place) {
      const auto [m, i, j] = key;
      if (m == 0) continue;
      const double h = 1e-5 * std::max(std::abs(pt[static_cast<std::size_t>(m)](i, j)), 1e-2 * pt[static_cast<std::size_t>(m)](0, 0));
      std::vector<Dense> up = pt, down = pt;
      for (auto* p : {&up, &down}) {
        const double s = p == &up ? h : -h;
        (*p)[static_cast<std::size_t>(m)](i, j) += s;
        if (i != j) (*p)[static_cast<std::size_t>(m)](j, i) += s;
      }
      const auto lu = Reference::canonical_eigenvalues(up[1], up[2]), ld = Reference::canonical_eigenvalues(down[1], down[2]);
      for (int e = 0; e < 4; ++e)
        slope[static_cast<std::size_t>(k)][static_cast<std::size_t>(e)] =
            (lu[static_cast<std::size_t>(e)] - ld[static_cast<std::size_t>(e)]) / (2.0 * h);
    }
    const auto diagonal = [&](int a) {
      const auto& x = slope[static_cast<std::size_t>(a)];
      double same = 0.0, sx = 0.0;
      for (const double v : x) {
        same += v * v;
        sx += v;
      }
      return dense[static_cast<std::size_t>(a) * (n + 1)] + factor / 4.0 * (same - sx * sx / 4.0);
    };
    for (int a = 0; a < n; ++a)
      for (int b = a; b < n; ++b) {
        SCOPED_TRACE(std::to_string(a + 1) + " " + std::to_string(b + 1));
        const auto& x = slope[static_cast<std::size_t>(a)];
        const auto& y = slope[static_cast<std::size_t>(b)];
        double same = 0.0, sx = 0.0, sy = 0.0;
        for (int e = 0; e < 4; ++e) {
          same += x[static_cast<std::size_t>(e)] * y[static_cast<std::size_t>(e)];
          sx += x[static_cast<std::size_t>(e)];
          sy += y[static_cast<std::size_t>(e)];
        }
        const double curvature = factor / 4.0 * (same - sx * sy / 4.0);
        const double want = dense[static_cast<std::size_t>(b) * n + a] + curvature;
        EXPECT_NEAR(info[static_cast<std::size_t>(b) * n + a], want, 1e-6 * std::sqrt(diagonal(a) * diagonal(b)));
      }
  }
}


// Starting values of G1 and G2 with rows at zero in common, G1 + G2
// singular: trait 2's rows of both at zero, or the second coefficient of
// trait 1 in both. A list of tuning factors that begins with 0 takes the
// matrices by their factors from the start: factor 0 frees the rows where
// log L rises out of them, and every maximiser ends status 0 at the dense
// penalised maximum of factor 1 (within 1e-6), the log L stated that of
// the matrices written, G1's row at exactly 0 (the equations of the
// inverses, which such a start had kept, ended status 4 on every
// maximiser, 1.3e-3 below it by AI-REML, EM and PX-EM, 1.4e-3 by Powell's
// search, 3.4 and 0.55 by the simplex). Factor 0 is the unpenalised
// estimation, which stops where the change in log L and the rise its
// model promises are below its criterion on the change in log L (the
// built-in 5e-4; the penalised factors take a twentieth of it), by
// AI-REML in the form whatever the maximiser: it ends 8.6e-6 below its
// maximum from trait 2's rows at zero (records times 37) and 1.5e-6 from
// coefficient 2's (times 0.007), on every road (the equations of the
// inverses had ended it 4.5e-5 below by AI-REML, 7.9 and 3.0 by the
// simplex). A list of factor 1
// alone is refused before any estimation, naming both VAR lines (it ended
// status 1 saying the equations could not be factorised). In two units.
TEST(PenalisedTwoTraitRegressionsRowsAtZero, ASingularSumAtTheStartReachesTheMaximumAfterFactorZeroOrIsRefused) {
  OneThread one;
  const std::vector<std::pair<const char*, Dense>> starts{
      {"trait 2's rows at zero in both", from_upper(4, {1.0, 0.1, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0})},
      {"coefficient 2 of trait 1 at zero in both", from_upper(4, {1.0, 0.0, 0.2, 0.0, 0.0, 0.0, 0.0, 1.0, 0.1, 0.5})}};
  for (const auto& [name, start] : starts) {
    SCOPED_TRACE(name);
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE("records times " + std::to_string(unit));
      UnitCase c = unit_case(unit);
      for (std::size_t m : {0u, 1u}) {
        c.d.matrices[m].value = start;
        for (double& x : c.d.matrices[m].value.a) x *= unit * unit;
      }
      for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
        SCOPED_TRACE(*road ? road : "default road");
        std::vector<std::string> args{"--batch", "m"};
        if (*road) args.insert(args.begin(), road);
        {
          TempDir dir;
          write_penalised_case(c, dir, "1");
          const RunResult r = run_tarsil(dir.path(), args);
          EXPECT_NE(r.status, 0) << tail(r.out);
          for (const char* said : {"PENALTY CANEIG", "(VAR animal on line", "(VAR pe on line", "sum is singular",
                                   "give starting values whose sum is positive definite"})
            EXPECT_NE(as_one_line(r.err).find(said), std::string::npos) << said << "\n" << r.err;
          EXPECT_FALSE(std::filesystem::exists(dir.path() / "PenBestPoints.dat"));
        }
        TempDir dir;
        write_penalised_case(c, dir);
        const RunResult r = run_tarsil(dir.path(), args);
        ASSERT_EQ(r.status, 0) << tail(r.out) << r.err;
        EXPECT_NE(r.out.find("The penalty on canonical eigenvalues is taken by the elements of the factors"), std::string::npos)
            << tail(r.out);
        const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
        ASSERT_EQ(lines.size(), 8u) << dir.read("PenBestPoints.dat");
        const std::vector<Dense> p0 = point_at(lines, 1), p1 = point_at(lines, 5);
        EXPECT_LT(lines[0][1], c.plain + 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_GT(lines[0][1], c.plain - 5e-4) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(penalised(c.d, p0, 0.0), lines[0][1], 1e-8) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(lines[4][1], c.top, 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(penalised(c.d, p1, kFactor), c.top, 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(lines[4][1], penalised(c.d, p1, kFactor), 1e-8);
        EXPECT_LT(std::abs(smallest_relative_pivot(p1[1])), 1e-9) << dir.read("PenBestPoints.dat");
      }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
