// The penalty on the spread of the canonical eigenvalues on their own
// scale (PENALTY CANEIG ORG, the factors 0 and 1) in a random regression
// with two random effects: a genetic and a permanent environmental
// regression of one trait on Legendre polynomials of order 2, the records
// drawn at a genetic matrix of rank 1. The canonical eigenvalues are those
// of the genetic matrix G1 against G1 + G2, G2 the permanent
// environment's,
//   penalised log L = log L - 1 / (2 x 2) sum_i (lambda_i - mean)^2,
// and its maximum over the semi-definite matrices lies at rank 1 of G1
// (as does the REML maximum of factor 0): the dense reference's climb over
// factors of full rank from inside ends at its climb's point at rank 1
// (lambda_2 = 0). The canonical decomposition held lambda_2 at 0.0001 above
// 0 at least and ended 7e-5 below that maximum (AI-REML, EM, PX-EM; 4e-5
// by Powell's search and the simplex), unconverged. With G2 positive
// definite the matrices are held by their factors: every maximiser's run
// reaches the maximum within 1e-6 with status 0, G1's row at exactly 0,
// and states the dense penalised log L of the matrices it writes; every
// run from the point BestPoint holds (a continuation by each maximiser,
// --like1 -c, --blup -c, --best) keeps that point, as a file of an
// earlier version does that holds the row at zero at the pivot of a row at
// zero; in two units of the records. So do starting values of a singular
// G2 beside G1 + G2 positive definite.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lower_rank_runs.h"
#include "reference/reference_files.h"
#include "dense_loglike.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

constexpr double kFactor = 1.0;

// The genetic (animal) and permanent environmental (pe) regressions of
// order 2, the genetic matrix drawn at rank 1.
GeneratedCase two_regressions() {
  GeneratedCase g = generate({Feature::random_regression}, 5);
  Description& d = g.description;
  const std::size_t a = matrix_index(d, "animal"), p = matrix_index(d, "pe");
  RandomTerm& ra = d.randoms[static_cast<std::size_t>(d.matrices[a - d.residual.size()].effects[0])];
  RandomTerm& rp = d.randoms[static_cast<std::size_t>(d.matrices[p - d.residual.size()].effects[0])];
  ra.rr_order = rp.rr_order = 2;
  rp.basis = ra.basis;
  d.matrices[a - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
  d.matrices[p - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.5});
  g.truth[a] = of_loadings({{1.1, 0.4}});
  g.truth[p] = from_upper(2, {0.8, 0.1, 0.4});
  for (double& x : g.truth[0].a) x *= 0.5;
  redraw(g, 5, 1.0);
  return g;
}

// The case in a unit of its records with the dense maxima: of the
// penalised log L at factor 1 and of log L (factor 0), each climbed at rank
// 1 of G1 from the truth in that unit, and the penalised one over full
// rank from inside too.
struct UnitCase {
  Description d;
  int a = 0, p = 0;
  double plain = 0.0, top = 0.0;
};

UnitCase unit_case(const GeneratedCase& g, double unit) {
  UnitCase c;
  c.d = in_units(g.description, {unit});
  c.a = static_cast<int>(matrix_index(c.d, "animal"));
  c.p = static_cast<int>(matrix_index(c.d, "pe"));
  std::vector<Dense> truth = g.truth;
  for (Dense& m : truth)
    for (double& x : m.a) x *= unit * unit;
  std::vector<int> ranks(truth.size(), -1);
  ranks[static_cast<std::size_t>(c.a)] = 1;
  Reference plain(c.d), at_one(c.d), at_two(c.d);
  plain.set_point(truth);
  c.plain = plain.maximise_by_factors(ranks);
  at_one.set_point(truth);
  at_one.set_canonical_penalty({c.a, c.p, kFactor});
  c.top = at_one.maximise_by_factors(ranks);
  std::vector<Dense> inside = at_one.point();
  inside[static_cast<std::size_t>(c.a)](1, 1) += 0.05 * unit * unit;
  at_two.set_point(inside);
  at_two.set_canonical_penalty({c.a, c.p, kFactor});
  ranks[static_cast<std::size_t>(c.a)] = 2;
  const double full = at_two.maximise_by_factors(ranks);
  EXPECT_LT(full, c.top + 1e-7);
  const auto l = Reference::canonical_eigenvalues(at_two.point()[static_cast<std::size_t>(c.a)],
                                                  at_two.point()[static_cast<std::size_t>(c.p)]);
  EXPECT_LT(l.at(0), 1e-6);
  // log L and the penalised log L fall as G1 leaves rank 1 (a second
  // column of a thousandth of its trace, off its first).
  for (const double factor : {0.0, kFactor}) {
    Reference r(c.d);
    r.set_point(factor == 0.0 ? plain.point() : at_one.point());
    r.set_canonical_penalty({c.a, c.p, factor});
    const double here = r.penalised_logl();
    std::vector<Dense> up = r.point();
    Dense& g1 = up[static_cast<std::size_t>(c.a)];
    const double len = g1(0, 0) + g1(1, 1), u = std::sqrt(g1(0, 0)), v = g1(0, 1) / u, n = std::sqrt(u * u + v * v);
    const std::array<double, 2> off{-v / n, u / n};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) g1(i, j) += 1e-3 * len * off[static_cast<std::size_t>(i)] * off[static_cast<std::size_t>(j)];
    r.set_point(up);
    EXPECT_LT(r.penalised_logl(), here - 1e-6) << "factor " << factor;
  }
  return c;
}

// The point of a block of PenBestPoints.dat or of BestPoint: the residual,
// G1, G2 on the lines after first.
std::vector<Dense> point_at(const UnitCase& c, const std::vector<std::vector<double>>& lines, std::size_t first) {
  std::vector<Dense> pt = Reference(c.d).point();
  if (lines.size() < first + 3 || lines[first].size() != 1 || lines[first + 1].size() != 3 || lines[first + 2].size() != 3) {
    ADD_FAILURE() << "no point on lines " << first + 1 << " to " << first + 3;
    return pt;
  }
  pt[0] = from_upper(1, lines[first]);
  pt[static_cast<std::size_t>(c.a)] = from_upper(2, lines[first + 1]);
  pt[static_cast<std::size_t>(c.p)] = from_upper(2, lines[first + 2]);
  return pt;
}

double penalised(const UnitCase& c, const std::vector<Dense>& pt, double factor) {
  Reference r(c.d);
  r.set_point(pt);
  r.set_canonical_penalty({c.a, c.p, factor});
  return r.penalised_logl();
}

// The pivot of G1's second row after its first (largest variance first),
// over its variance: 0 at rank 1 (up to the rounding of 17 digits).
double relative_pivot(const Dense& g) {
  const bool first = g(0, 0) >= g(1, 1);
  const double big = first ? g(0, 0) : g(1, 1), small = first ? g(1, 1) : g(0, 0);
  return (small - g(0, 1) * g(0, 1) / big) / small;
}

void write_penalised_case(const UnitCase& c, const TempDir& dir) {
  write_case(c.d, dir.path(), {"PENALTY CANEIG ORG 2", "0 " + std::to_string(kFactor)});
}

// A unit of the records and a maximiser: each its own test, so that the
// ten run side by side.
struct UnitAndRoad {
  double unit;
  const char* road;
};

void PrintTo(const UnitAndRoad& c, std::ostream* os) {
  *os << "records times " << c.unit << ", " << (*c.road ? c.road : "default road");
}

std::vector<UnitAndRoad> every_unit_and_road() {
  std::vector<UnitAndRoad> cases;
  for (const double unit : {0.007, 37.0})
    for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) cases.push_back({unit, road});
  return cases;
}

std::string unit_and_road_name(const ::testing::TestParamInfo<UnitAndRoad>& info) {
  std::string road = *info.param.road ? std::string(info.param.road + 2) : std::string("default");
  road[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(road[0])));
  return (info.param.unit < 1.0 ? "RecordsTimes0_007_" : "RecordsTimes37_") + road;
}

class RegressionsEveryMaximiser : public ::testing::TestWithParam<UnitAndRoad> {};

TEST_P(RegressionsEveryMaximiser, ReachesTheMaximumWithTheGeneticRowAtExactlyZero) {
  OneThread one;
  const GeneratedCase g = two_regressions();
  const double unit = GetParam().unit;
  const char* road = GetParam().road;
  SCOPED_TRACE("records times " + std::to_string(unit));
  const UnitCase c = unit_case(g, unit);
  SCOPED_TRACE(*road ? road : "default road");
  TempDir dir;
  write_penalised_case(c, dir);
  std::vector<std::string> args{"--batch", "m"};
  if (*road) args.insert(args.begin(), road);
  const RunResult r = run_tarsil(dir.path(), args);
  ASSERT_EQ(r.status, 0) << tail(r.out);
  EXPECT_NE(r.out.find("The penalty on canonical eigenvalues is taken by the elements of the factors"), std::string::npos)
      << tail(r.out);
  // PenBestPoints.dat: per factor, the factor, the penalised and the
  // unpenalised log L, the scale, then the matrices.
  const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
  ASSERT_EQ(lines.size(), 8u) << dir.read("PenBestPoints.dat");
  const std::vector<Dense> p0 = point_at(c, lines, 1), p1 = point_at(c, lines, 5);
  EXPECT_NEAR(lines[0][1], c.plain, 1e-6);
  EXPECT_NEAR(penalised(c, p0, 0.0), c.plain, 1e-6);
  EXPECT_NEAR(lines[4][1], c.top, 1e-6) << dir.read("PenBestPoints.dat");
  EXPECT_NEAR(penalised(c, p1, kFactor), c.top, 1e-6) << dir.read("PenBestPoints.dat");
  // The log L stated is that of the matrices as written (17 digits),
  // the row at zero 0 in the equations.
  EXPECT_NEAR(lines[4][1], penalised(c, p1, kFactor), 1e-8);
  EXPECT_NEAR(lines[4][2], penalised(c, p1, 0.0), 1e-8);
  for (const auto* pt : {&p0, &p1})
    EXPECT_LT(std::abs(relative_pivot((*pt)[static_cast<std::size_t>(c.a)])), 1e-9) << dir.read("PenBestPoints.dat");
}

INSTANTIATE_TEST_SUITE_P(PenalisedRegressionsRowsAtZero, RegressionsEveryMaximiser,
                         ::testing::ValuesIn(every_unit_and_road()), unit_and_road_name);

// A unit of the records and the file the runs start from (BestPoint as
// written or as an earlier version wrote it): each its own test, so that
// the four run side by side.
struct UnitAndFile {
  double unit;
  bool earlier;
};

void PrintTo(const UnitAndFile& c, std::ostream* os) {
  *os << "records times " << c.unit << (c.earlier ? ", an earlier version's file" : ", BestPoint as written");
}

class RegressionsEveryRunFromThePoint : public ::testing::TestWithParam<UnitAndFile> {};

TEST_P(RegressionsEveryRunFromThePoint, KeepsIt) {
  OneThread one;
  const GeneratedCase g = two_regressions();
  const double unit = GetParam().unit;
  SCOPED_TRACE("records times " + std::to_string(unit));
  const UnitCase c = unit_case(g, unit);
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
    const std::vector<Dense> pt = point_at(c, lines, 1);
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 1u) << written;
    Dense g1 = pt[static_cast<std::size_t>(c.a)];
    const double before = g1(1, 1) + g1(0, 0);
    rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return g1(i, j); }, {units[0], units[0]},
                                {pt[0](0, 0), pt[0](0, 0)});
    ASSERT_GT(g1(1, 1) + g1(0, 0), before);
    std::istringstream in(written);
    std::ostringstream out;
    out.precision(17);
    std::string line;
    for (int k = 0; std::getline(in, line); ++k)
      if (k == 2)
        out << " " << g1(0, 0) << " " << g1(0, 1) << " " << g1(1, 1) << "\n";
      else
        out << line << "\n";
    earlier = out.str();
  }
  {
    const std::string& file = GetParam().earlier ? earlier : written;
    SCOPED_TRACE(GetParam().earlier ? "BestPoint of an earlier version" : "BestPoint as written");
    each_run_from_point(dir, file, every_run_from_point(), "m", [&](const RunFromPoint& run, const RunResult& r) {
      if (run.options[0] == "--like1") {
        EXPECT_NEAR(printed_logl(r), c.top, 1e-6) << tail(r.out);
      }
      const auto lines = numbers_by_line(dir.read("BestPoint"));
      ASSERT_EQ(lines.size(), 4u) << dir.read("BestPoint");
      const std::vector<Dense> pt = point_at(c, lines, 1);
      EXPECT_NEAR(lines[0][0], c.top, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(penalised(c, pt, kFactor), c.top, 1e-6) << dir.read("BestPoint");
      if (run.estimates) {
        EXPECT_LT(std::abs(relative_pivot(pt[static_cast<std::size_t>(c.a)])), 1e-9) << dir.read("BestPoint");
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(PenalisedRegressionsRowsAtZero, RegressionsEveryRunFromThePoint,
                         ::testing::Values(UnitAndFile{0.007, false}, UnitAndFile{0.007, true}, UnitAndFile{37.0, false},
                                           UnitAndFile{37.0, true}),
                         [](const ::testing::TestParamInfo<UnitAndFile>& info) {
                           return std::string(info.param.unit < 1.0 ? "RecordsTimes0_007" : "RecordsTimes37") +
                                  (info.param.earlier ? "_AnEarlierVersionsFile" : "_BestPointAsWritten");
                         });

// At factor 4 the penalty draws lambda_2 off 0: the penalised maximum lies
// inside (lambda_2 near 0.0128, the dense climb over factors of full rank
// from inside; at rank 1 of G1 it is lower). The canonical decomposition,
// its eigenvalues held as their logarithms from factor 0's point at their
// bound of 0.0001, crept up to 0.0002 and stopped there saying it had
// converged (status 0), 0.0014 below the maximum, by AI-REML, EM and
// PX-EM; by the factors each reaches it within 1e-6, in two units.
TEST(PenalisedRegressionsRowsAtZero, AMaximumInsideIsReachedFromFactorZerosPointAtRankOne) {
  OneThread one;
  const GeneratedCase g = two_regressions();
  constexpr double factor = 4.0;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    UnitCase c;
    c.d = in_units(g.description, {unit});
    c.a = static_cast<int>(matrix_index(c.d, "animal"));
    c.p = static_cast<int>(matrix_index(c.d, "pe"));
    std::vector<Dense> inside = g.truth;
    for (Dense& m : inside)
      for (double& x : m.a) x *= unit * unit;
    inside[static_cast<std::size_t>(c.a)](1, 1) += 0.05 * unit * unit;
    Reference r(c.d), low(c.d);
    r.set_point(inside);
    r.set_canonical_penalty({c.a, c.p, factor});
    const double top = r.maximise_by_factors(std::vector<int>(inside.size(), -1));
    const auto l = Reference::canonical_eigenvalues(r.point()[static_cast<std::size_t>(c.a)], r.point()[static_cast<std::size_t>(c.p)]);
    ASSERT_GT(l.at(0), 0.005);
    std::vector<int> ranks(inside.size(), -1);
    ranks[static_cast<std::size_t>(c.a)] = 1;
    low.set_point(r.point());
    low.set_canonical_penalty({c.a, c.p, factor});
    ASSERT_LT(low.maximise_by_factors(ranks), top - 1e-4);
    for (const char* road : {"", "--emalg", "--pxem"}) {
      SCOPED_TRACE(*road ? road : "default road");
      TempDir dir;
      write_case(c.d, dir.path(), {"PENALTY CANEIG ORG 2", "0 4"});
      std::vector<std::string> args{"--batch", "m"};
      if (*road) args.insert(args.begin(), road);
      const RunResult run = run_tarsil(dir.path(), args);
      ASSERT_EQ(run.status, 0) << tail(run.out);
      const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
      ASSERT_EQ(lines.size(), 8u) << dir.read("PenBestPoints.dat");
      EXPECT_NEAR(lines[4][1], top, 1e-6) << dir.read("PenBestPoints.dat");
      EXPECT_NEAR(penalised(c, point_at(c, lines, 5), factor), top, 1e-6) << dir.read("PenBestPoints.dat");
    }
  }
}

// Starting values of G2 at rank 1 beside G1 + G2 positive definite: the
// matrices are held by their factors from the start too (the canonical
// decomposition, which such a start had kept, ended status 4 on every
// maximiser, the canonical eigenvalue held at its margin above 0, 7e-5
// below the maximum by AI-REML, EM and PX-EM, 4e-5 by Powell's search and
// the simplex): every maximiser ends status 0 at the dense penalised
// maximum (within 1e-6), the log L it states the dense penalised log L of
// the matrices it writes, in two units of the records.
// (Each unit and maximiser a test of its own.)
class RegressionsFromASingularSecondMatrix : public ::testing::TestWithParam<UnitAndRoad> {};

TEST_P(RegressionsFromASingularSecondMatrix, BesideAPositiveDefiniteSumReachesTheMaximum) {
  OneThread one;
  GeneratedCase g = two_regressions();
  {
    Description& d = g.description;
    const std::size_t p = matrix_index(d, "pe");
    d.matrices[p - d.residual.size()].value = from_upper(2, {1.0, 0.1, 0.01});
  }
  const double unit = GetParam().unit;
  const char* road = GetParam().road;
  SCOPED_TRACE("records times " + std::to_string(unit));
  const UnitCase c = unit_case(g, unit);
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
  const double stated = lines[4][1], dense = penalised(c, point_at(c, lines, 5), kFactor);
  EXPECT_NEAR(stated, dense, 1e-6) << dir.read("PenBestPoints.dat");
  EXPECT_NEAR(dense, c.top, 1e-6) << dir.read("PenBestPoints.dat");
  EXPECT_NEAR(lines[0][1], c.plain, 1e-6) << dir.read("PenBestPoints.dat");
}

INSTANTIATE_TEST_SUITE_P(PenalisedRegressionsRowsAtZero, RegressionsFromASingularSecondMatrix,
                         ::testing::ValuesIn(every_unit_and_road()), unit_and_road_name);

// Starting values of G1 and G2 with a row at zero for the same
// coefficient in both (the second, or the first), G1 + G2 singular there:
// the canonical eigenvalues, and the penalty, have no value at the start.
// A list of tuning factors that begins with 0 takes the matrices by their
// factors from the start: factor 0, unpenalised, frees the rows where log
// L rises out of them, and factor 1 starts from its point, G1 + G2
// positive definite; every maximiser ends status 0 at both dense maxima
// (within 1e-6), the log L stated that of the matrices written, G1's row
// at exactly 0. (The equations of the inverses, which such a start had
// kept, ended status 4 on every maximiser, 7e-5 below the penalised
// maximum by AI-REML, EM and PX-EM, 4e-5 by Powell's search and the
// simplex.) A list of factor 1 alone is refused before any estimation,
// naming both VAR lines and what to give (it ended status 1 too, but
// saying the equations could not be factorised, that effects the data
// cannot tell apart made them singular); so is every estimation and the
// evaluation (--like1 -c) from a BestPoint whose sum is singular, naming
// the file. In two units of the records.
TEST(PenalisedRegressionsRowsAtZero, ASingularSumAtTheStartReachesTheMaximumAfterFactorZeroOrIsRefused) {
  OneThread one;
  const std::vector<std::pair<const char*, Dense>> starts{{"row 2 at zero in both", from_upper(2, {1.0, 0.0, 0.0})},
                                                          {"row 1 at zero in both", from_upper(2, {0.0, 0.0, 0.5})}};
  for (const auto& [name, start] : starts) {
    SCOPED_TRACE(name);
    GeneratedCase g = two_regressions();
    {
      Description& d = g.description;
      for (const char* effect : {"animal", "pe"}) d.matrices[matrix_index(d, effect) - d.residual.size()].value = start;
    }
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE("records times " + std::to_string(unit));
      const UnitCase c = unit_case(g, unit);
      for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
        SCOPED_TRACE(*road ? road : "default road");
        std::vector<std::string> args{"--batch", "m"};
        if (*road) args.insert(args.begin(), road);
        {
          TempDir dir;
          write_case(c.d, dir.path(), {"PENALTY CANEIG ORG 1", "1"});
          const RunResult r = run_tarsil(dir.path(), args);
          EXPECT_NE(r.status, 0) << tail(r.out);
          for (const char* said : {"PENALTY CANEIG", "VAR animal on line", "VAR pe on line", "sum is singular",
                                   "give starting values whose sum is positive definite", "begin the list of tuning factors with 0"})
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
        const std::vector<Dense> p0 = point_at(c, lines, 1), p1 = point_at(c, lines, 5);
        EXPECT_NEAR(lines[0][1], c.plain, 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(penalised(c, p0, 0.0), c.plain, 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(lines[4][1], c.top, 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(penalised(c, p1, kFactor), c.top, 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(lines[4][1], penalised(c, p1, kFactor), 1e-8);
        EXPECT_LT(std::abs(relative_pivot(p1[static_cast<std::size_t>(c.a)])), 1e-9) << dir.read("PenBestPoints.dat");
      }
      // BestPoint of the series with both matrices' row of the start at
      // zero again: the penalty has no value at its point.
      TempDir dir;
      write_penalised_case(c, dir);
      ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m"}).status, 0);
      const std::string written = dir.read("BestPoint");
      const auto lines = numbers_by_line(written);
      ASSERT_EQ(lines.size(), 4u) << written;
      std::vector<double> g1 = lines[2], g2 = lines[3];
      const std::vector<std::size_t> zeros = start(0, 0) == 0.0 ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{1, 2};
      for (const std::size_t e : zeros) g1[e] = g2[e] = 0.0;
      const std::string file = with_bestpoint_line(with_bestpoint_line(written, 2, g1), 3, g2);
      std::vector<RunFromPoint> runs = every_run_from_point();
      std::erase_if(runs, [](const RunFromPoint& run) { return !run.estimates && run.options[0] != "--like1"; });
      for (const RunFromPoint& run : runs) {
        SCOPED_TRACE(run.options[0]);
        dir.write("BestPoint", file);
        std::vector<std::string> args = run.options;
        args.insert(args.end(), {"--batch", "m"});
        const RunResult r = run_tarsil(dir.path(), args);
        EXPECT_NE(r.status, 0) << tail(r.out);
        for (const char* said : {"\"BestPoint\", PENALTY CANEIG", "\"animal\" and \"pe\"", "sum is singular", "a point whose sum is positive definite"})
          EXPECT_NE(as_one_line(r.err).find(said), std::string::npos) << said << "\n" << r.err << tail(r.out);
        EXPECT_EQ(dir.read("BestPoint"), file);
      }
    }
  }
}


// Records drawn without a permanent environmental variance (G2 = 0): from
// starting values whose sum is positive definite, factor 0 reaches its
// dense maximum with G1 and G2 both at rank 1, their second rows at zero
// in one direction, G1 + G2 singular. Factor 1 has no point to start
// from: the run stops there, saying so and what to do, with an exit status
// other than 0 (before, the penalised road took that point, freed G1's
// column out of it and crept along the edge where the sum goes singular,
// ending status 4 after 11 iterates, the penalised log L still rising). In
// two units of the records.
TEST(PenalisedRegressionsRowsAtZero, FactorZerosMaximumWithASingularSumStopsTheSeriesBeforeFactorOne) {
  OneThread one;
  GeneratedCase g = two_regressions();
  g.truth[matrix_index(g.description, "pe")] = from_upper(2, {0.0, 0.0, 0.0});
  redraw(g, 8, 1.0);
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    UnitCase c;
    c.d = in_units(g.description, {unit});
    c.a = static_cast<int>(matrix_index(c.d, "animal"));
    c.p = static_cast<int>(matrix_index(c.d, "pe"));
    // The dense maximum at rank 1 of both, from the truth with a small G2
    // along G1.
    std::vector<Dense> start = g.truth;
    start[static_cast<std::size_t>(c.p)] = start[static_cast<std::size_t>(c.a)];
    for (double& x : start[static_cast<std::size_t>(c.p)].a) x *= 0.1;
    for (Dense& m : start)
      for (double& x : m.a) x *= unit * unit;
    std::vector<int> ranks(start.size(), -1);
    ranks[static_cast<std::size_t>(c.a)] = ranks[static_cast<std::size_t>(c.p)] = 1;
    Reference r(c.d);
    r.set_point(start);
    const double plain = r.maximise_by_factors(ranks);
    TempDir dir;
    write_penalised_case(c, dir);
    const RunResult run = run_tarsil(dir.path(), {"--batch", "m"});
    EXPECT_NE(run.status, 0) << tail(run.out);
    for (const char* said : {"starting point of tuning factor 1", "\"animal\"", "\"pe\"", "sum is singular",
                             "fit the regressions at a lower order, or estimate without the penalty"})
      EXPECT_NE(as_one_line(run.err).find(said), std::string::npos) << said << "\n" << run.err;
    const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
    ASSERT_EQ(lines.size(), 4u) << dir.read("PenBestPoints.dat");
    EXPECT_NEAR(lines[0][1], plain, 1e-6) << dir.read("PenBestPoints.dat");
    const std::vector<Dense> p0 = point_at(c, lines, 1);
    EXPECT_NEAR(penalised(c, p0, 0.0), plain, 1e-6);
    for (const int m : {c.a, c.p}) EXPECT_LT(std::abs(relative_pivot(p0[static_cast<std::size_t>(m)])), 1e-9) << dir.read("PenBestPoints.dat");
  }
}

// Records drawn without a permanent environmental variance (G2 = 0, seed
// 6) from the parameter file's starting values: the maximum of factor 0
// (unpenalised) lies at G1 of full rank and G2 of rank 1, G1 + G2 positive
// definite (the dense climb at those ranks from inside; a column of G2
// along its null vector lowers log L), and factor 1 starts from it. The
// iterates of AI-REML in the form take G2 towards rank 1 along a direction
// far from that of the maximum, both its pivots (row 2 first) at the limit
// for small pivots, and hand the point to the steps on the factors'
// columns, whose chart there holds G2's pivot at 1e-3 (its information
// 1e7) beside loadings whose information is 0.09: the step, solved
// over the eigenvectors of that matrix, left the directions below 1e-10 of
// its largest eigenvalue out, and from the rest no point rose (status 4,
// factor 0 11.3 below its maximum, by AI-REML, EM and PX-EM; Powell's
// search and the simplex reached it). Every maximiser ends
// status 0, factor 0 within its criterion (5e-4 on the change in log L)
// of its dense maximum with G2's row at exactly 0, factor 1 within 1e-6
// of the dense penalised maximum, the log L stated that of the matrices
// written; in two units. (Each unit and maximiser a test of its own.)
struct WithoutPermanentVariance {
  UnitCase c;
  double plain = 0.0, top = 0.0;
};

WithoutPermanentVariance without_permanent_variance(double unit) {
  GeneratedCase g = two_regressions();
  g.truth[matrix_index(g.description, "pe")] = from_upper(2, {0.0, 0.0, 0.0});
  redraw(g, 6, 1.0);
  WithoutPermanentVariance w;
  UnitCase& c = w.c;
  c.d = in_units(g.description, {unit});
  c.a = static_cast<int>(matrix_index(c.d, "animal"));
  c.p = static_cast<int>(matrix_index(c.d, "pe"));
  const auto a = static_cast<std::size_t>(c.a), p = static_cast<std::size_t>(c.p);
  std::vector<Dense> start = g.truth;
  start[p] = start[a];
  for (double& x : start[p].a) x *= 0.1;
  for (Dense& m : start)
    for (double& x : m.a) x *= unit * unit;
  start[a](1, 1) += 0.05 * unit * unit;
  std::vector<int> ranks(start.size(), -1);
  ranks[p] = 1;
  Reference plain(c.d), at_one(c.d), at_two(c.d);
  plain.set_point(start);
  w.plain = plain.maximise_by_factors(ranks);
  {
    const std::vector<Dense> pt = plain.point();
    const double l0 = pt[a](0, 0) * pt[a](1, 1) - pt[a](0, 1) * pt[a](0, 1);
    EXPECT_GT(l0, 1e-3 * pt[a](0, 0) * pt[a](1, 1)) << "G1 of full rank";
    const Dense& g2 = pt[p];
    const double len = g2(0, 0) + g2(1, 1), u = std::sqrt(g2(0, 0)), v = g2(0, 1) / u, n = std::hypot(u, v);
    const std::array<double, 2> off{-v / n, u / n};
    std::vector<Dense> up = pt;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) up[p](i, j) += 1e-3 * len * off[static_cast<std::size_t>(i)] * off[static_cast<std::size_t>(j)];
    EXPECT_LT(penalised(c, up, 0.0), w.plain - 1e-6) << "a column of G2 off its first";
  }
  at_one.set_point(plain.point());
  at_one.set_canonical_penalty({c.a, c.p, kFactor});
  w.top = at_one.maximise_by_factors(ranks);
  // (Over G2 of full rank from inside the penalised log L rises no higher.)
  std::vector<Dense> inside = at_one.point();
  inside[p](1, 1) += 0.05 * inside[p](0, 0);
  at_two.set_point(inside);
  at_two.set_canonical_penalty({c.a, c.p, kFactor});
  EXPECT_LT(at_two.maximise_by_factors(std::vector<int>(start.size(), -1)), w.top + 1e-7);
  return w;
}

class RegressionsWithoutPermanentVariance : public ::testing::TestWithParam<UnitAndRoad> {};

TEST_P(RegressionsWithoutPermanentVariance, FactorZeroReachesItsMaximumFromPivotsAtTheLimit) {
  OneThread one;
  const double unit = GetParam().unit;
  const char* road = GetParam().road;
  SCOPED_TRACE("records times " + std::to_string(unit));
  SCOPED_TRACE(*road ? road : "default road");
  const WithoutPermanentVariance w = without_permanent_variance(unit);
  const UnitCase& c = w.c;
  TempDir dir;
  write_penalised_case(c, dir);
  std::vector<std::string> args{"--batch", "m"};
  if (*road) args.insert(args.begin(), road);
  const RunResult r = run_tarsil(dir.path(), args);
  ASSERT_EQ(r.status, 0) << tail(r.out) << r.err;
  const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
  ASSERT_EQ(lines.size(), 8u) << dir.read("PenBestPoints.dat");
  const std::vector<Dense> p0 = point_at(c, lines, 1), p1 = point_at(c, lines, 5);
  EXPECT_LT(lines[0][1], w.plain + 1e-6) << dir.read("PenBestPoints.dat");
  EXPECT_GT(lines[0][1], w.plain - 5e-4) << dir.read("PenBestPoints.dat");
  EXPECT_NEAR(penalised(c, p0, 0.0), lines[0][1], 1e-6) << dir.read("PenBestPoints.dat");
  EXPECT_LT(std::abs(relative_pivot(p0[static_cast<std::size_t>(c.p)])), 1e-9) << dir.read("PenBestPoints.dat");
  EXPECT_NEAR(lines[4][1], w.top, 1e-6) << dir.read("PenBestPoints.dat");
  EXPECT_NEAR(penalised(c, p1, kFactor), lines[4][1], 1e-6) << dir.read("PenBestPoints.dat");
}

INSTANTIATE_TEST_SUITE_P(PenalisedRegressionsRowsAtZero, RegressionsWithoutPermanentVariance,
                         ::testing::ValuesIn(every_unit_and_road()), unit_and_road_name);

}  // namespace
}  // namespace tarsil::testing
