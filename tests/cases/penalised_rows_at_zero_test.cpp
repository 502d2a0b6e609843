// A penalised maximum with a row at zero: two traits on fifteen groups of
// six records, the groups' effects of a full matrix (VAR grp 2), the group
// means of trait 2 drawn closer together than its records within groups
// allow, so that REML puts the group matrix at rank 1. The penalty on the
// spread of the canonical eigenvalues on their own scale (PENALTY CANEIG
// ORG, the factors 0 and 20),
//   penalised log L = log L - 20 / (2 x 2) sum_i (lambda_i - mean)^2,
// lambda_i the eigenvalues of (G + E)^-1 G, does not draw the smaller one
// off zero: its slope out of it is below that of log L, and the penalised
// maximum over the semi-definite matrices lies at rank 1 too. The dense
// REML log L of the two traits (V formed from G and E, the mean of each
// trait fixed) and the closed form of the eigenvalues give both maxima: G
// = g g' and E by Newton steps on central differences in g and the factor
// of E. The canonical decomposition held every eigenvalue at least 1e-4
// above zero and ended 0.004 below the penalised maximum, saying it had
// converged; the matrices by their factors hold the row at exactly 0. Each
// estimation of the series reaches its maximum within 1e-6 (AI-REML, which
// the penalised road takes for EM and PX-EM too; Powell's search and the
// simplex, which hold each pivot at the limit for small pivots and end in
// that road from their best point), the log L it states is that of its
// matrices, and every run from the point BestPoint holds (a continuation
// of the series, by each maximiser, --like1 -c, --blup -c, --best) keeps
// that point, as a file of an earlier version does that holds the row at
// zero at the pivot of a row at zero; in two units of the records.
// The validation run (--valid) scores each point of PenBestPoints.dat as
// it stands, the row at zero at 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "sampling_covariances_file.h"
#include "stored_zero_rows.h"
#include "text_files.h"
#include "two_trait_groups.h"

namespace tarsil::testing {
namespace {

constexpr int kGroups = kGroupsOfTwoTraits, kPerGroup = kPerGroupOfTwoTraits, kRecords = kGroups * kPerGroup;
constexpr double kFactor = 20.0;

using Records = TwoTraitGroups;

Records records(double unit) { return two_trait_groups(unit, 0.3); }

using Point = TwoTraitGroupsPoint;
inline double dense_logl(const Records& d, const Point& p) { return two_trait_groups_logl(d, p); }

// The canonical eigenvalues: the roots of det(G - lambda (G + E)) = 0.
std::array<double, 2> canonical_eigenvalues(const Point& p) {
  const double s11 = p.g[0] + p.e[0], s12 = p.g[1] + p.e[1], s22 = p.g[2] + p.e[2];
  const double a = s11 * s22 - s12 * s12, b = -(p.g[0] * s22 + p.g[2] * s11 - 2.0 * p.g[1] * s12),
               c = p.g[0] * p.g[2] - p.g[1] * p.g[1];
  const double root = std::sqrt(std::max(0.0, b * b - 4.0 * a * c));
  return {(-b + root) / (2.0 * a), (-b - root) / (2.0 * a)};
}

// The penalty on log L: factor / (2 q) sum_i (lambda_i - mean)^2, q = 2.
double penalty(const Point& p, double factor) {
  const auto l = canonical_eigenvalues(p);
  const double spread = l[0] - l[1];
  return factor / 4.0 * (0.5 * spread * spread);
}

double penalised_logl(const Records& d, const Point& p, double factor) { return dense_logl(d, p) - penalty(p, factor); }

// G = g g' (rank 1) and E = f f' from x = (g1, g2, f11, f21, f22).
Point at_rank_one(const std::array<double, 5>& x) {
  return {{x[0] * x[0], x[0] * x[1], x[1] * x[1]}, {x[2] * x[2], x[2] * x[3], x[3] * x[3] + x[4] * x[4]}};
}

// The maximum of the penalised log L at rank 1: Newton steps on central
// differences (a ridge where -H is not positive definite), halved until
// log L rises.
Point dense_maximum(const Records& d, double factor, double unit) {
  std::array<double, 5> x{0.8 * unit, 0.2 * unit, 1.5 * unit, 0.1 * unit, 1.7 * unit};
  const auto value = [&](const std::array<double, 5>& y) { return penalised_logl(d, at_rank_one(y), factor); };
  double now = value(x);
  for (int it = 0; it < 100; ++it) {
    std::array<double, 5> grad{}, h{};
    std::array<double, 25> hess{};
    for (int k = 0; k < 5; ++k)
      h[static_cast<std::size_t>(k)] = 1e-4 * std::max(std::abs(x[static_cast<std::size_t>(k)]), 1e-2 * unit);
    const auto shifted = [&](int k, double dk, int l, double dl) {
      std::array<double, 5> y = x;
      y[static_cast<std::size_t>(k)] += dk;
      y[static_cast<std::size_t>(l)] += dl;
      return value(y);
    };
    for (int k = 0; k < 5; ++k) {
      const double hk = h[static_cast<std::size_t>(k)];
      const double up = shifted(k, hk, k, 0.0), down = shifted(k, -hk, k, 0.0);
      grad[static_cast<std::size_t>(k)] = (up - down) / (2.0 * hk);
      hess[static_cast<std::size_t>(k * 5 + k)] = (up - 2.0 * now + down) / (hk * hk);
      for (int l = 0; l < k; ++l) {
        const double hl = h[static_cast<std::size_t>(l)];
        hess[static_cast<std::size_t>(k * 5 + l)] = hess[static_cast<std::size_t>(l * 5 + k)] =
            (shifted(k, hk, l, hl) - shifted(k, hk, l, -hl) - shifted(k, -hk, l, hl) + shifted(k, -hk, l, -hl)) /
            (4.0 * hk * hl);
      }
    }
    std::array<double, 5> step{};
    for (double ridge = 0.0;; ridge = ridge == 0.0 ? 1e-8 : 10.0 * ridge) {
      std::array<double, 25> m{};
      double scale = 0.0;
      for (int k = 0; k < 25; ++k) m[static_cast<std::size_t>(k)] = -hess[static_cast<std::size_t>(k)];
      for (int k = 0; k < 5; ++k) scale = std::max(scale, std::abs(m[static_cast<std::size_t>(k * 5 + k)]));
      for (int k = 0; k < 5; ++k) m[static_cast<std::size_t>(k * 5 + k)] += ridge * scale;
      step = grad;
      int n = 5, one = 1, info = 0;
      dpotrf_("L", &n, m.data(), &n, &info, 1);
      if (info != 0) continue;
      dpotrs_("L", &n, &one, m.data(), &n, step.data(), &n, &info, 1);
      break;
    }
    double gain = 0.0;
    for (int k = 0; k < 5; ++k) gain += 0.5 * grad[static_cast<std::size_t>(k)] * step[static_cast<std::size_t>(k)];
    if (gain < 1e-13) break;
    for (double t = 1.0; t > 1e-6; t *= 0.5) {
      std::array<double, 5> y = x;
      for (int k = 0; k < 5; ++k) y[static_cast<std::size_t>(k)] += t * step[static_cast<std::size_t>(k)];
      const double v = value(y);
      if (v > now) {
        x = y;
        now = v;
        break;
      }
    }
  }
  return at_rank_one(x);
}

void write_case(const TempDir& dir, const Records& d, double unit,
                const std::string& penalty = "CANEIG ORG 2\n0 " + std::to_string(kFactor)) {
  dir.write("d.dat", two_trait_groups_records_file(d));
  dir.write("m.par", two_trait_groups_parfile(unit) + "SPECIAL\nPENALTY " + penalty + "\nEND\n");
}

// A point's records (the residual, then G) from the lines after its first.
Point point_of(const std::vector<std::vector<double>>& lines, std::size_t first) {
  Point p;
  if (lines.size() < first + 2 || lines[first].size() < 3 || lines[first + 1].size() < 3) return p;
  p.e = {lines[first][0], lines[first][1], lines[first][2]};
  p.g = {lines[first + 1][0], lines[first + 1][1], lines[first + 1][2]};
  return p;
}

// The pivot of G's second row after its first, over its variance: 0 at
// rank 1 (up to the rounding of the printed digits).
double relative_pivot(const Point& p) {
  const auto& g = p.g;
  const bool first_larger = g[0] >= g[2];
  const double big = first_larger ? g[0] : g[2], small = first_larger ? g[2] : g[0];
  return (small - g[1] * g[1] / big) / small;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

TEST(PenalisedRowsAtZero, EveryRunOfTheSeriesHoldsTheRowAtExactlyZero) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const Point plain = dense_maximum(d, 0.0, unit), top = dense_maximum(d, kFactor, unit);
    const double plain_max = dense_logl(d, plain), top_max = penalised_logl(d, top, kFactor);
    // Both maxima over the semi-definite matrices lie at rank 1: log L and
    // the penalised log L fall as G leaves it (a second column of a
    // thousandth of g's length squared, along the other trait's axis and
    // along the direction off g).
    for (const double factor : {0.0, kFactor}) {
      const Point& at = factor == 0.0 ? plain : top;
      const double here = penalised_logl(d, at, factor);
      const double len = at.g[0] + at.g[2], g1 = std::sqrt(at.g[0]), g2 = at.g[1] / g1;
      const std::array<std::array<double, 2>, 2> out{{{0.0, 1.0}, {-g2 / std::sqrt(len), g1 / std::sqrt(len)}}};
      for (const auto& v : out) {
        Point up = at;
        const double delta = 1e-3 * len;
        up.g = {at.g[0] + delta * v[0] * v[0], at.g[1] + delta * v[0] * v[1], at.g[2] + delta * v[1] * v[1]};
        ASSERT_LT(penalised_logl(d, up, factor), here - 1e-6) << "factor " << factor;
      }
    }
    // The series by each road that the penalised estimation takes, and by
    // the derivative-free searches (the canonical decomposition's bounds
    // clipped the first elements of the residual's factor in Powell's
    // search, and both ended at the limit for small pivots, 0.039 below).
    for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(*road ? road : "default road");
      TempDir dir;
      write_case(dir, d, unit);
      std::vector<std::string> args{"--batch", "m.par"};
      if (*road) args.insert(args.begin(), road);
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_EQ(r.status, 0) << tail(r.out);
      // PenBestPoints.dat: per factor, the factor, the penalised and the
      // unpenalised log L, the scale, then the matrices.
      const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
      ASSERT_EQ(lines.size(), 6u) << dir.read("PenBestPoints.dat");
      const Point p0 = point_of(lines, 1), p1 = point_of(lines, 4);
      EXPECT_NEAR(lines[0][1], plain_max, 1e-6);
      EXPECT_NEAR(dense_logl(d, p0), plain_max, 1e-6);
      EXPECT_NEAR(lines[3][1], top_max, 1e-6) << dir.read("PenBestPoints.dat");
      EXPECT_NEAR(penalised_logl(d, p1, kFactor), top_max, 1e-6) << dir.read("PenBestPoints.dat");
      // The log L stated is that of the matrices as written (17 digits),
      // the row at zero 0 in the equations.
      EXPECT_NEAR(lines[3][1], penalised_logl(d, p1, kFactor), 1e-8);
      EXPECT_NEAR(lines[3][2], dense_logl(d, p1), 1e-8);
      for (const Point& p : {p0, p1}) EXPECT_LT(std::abs(relative_pivot(p)), 1e-9) << dir.read("PenBestPoints.dat");
      // PenCanEigvalues.dat: the eigenvalues of each factor's matrices as
      // they are (F8.4: within half a unit of the last digit), the smaller
      // one 0.
      const auto eig = numbers_by_line(dir.read("PenCanEigvalues.dat"));
      ASSERT_EQ(eig.size(), 2u) << dir.read("PenCanEigvalues.dat");
      for (std::size_t f = 0; f < 2; ++f) {
        ASSERT_EQ(eig[f].size(), 6u) << dir.read("PenCanEigvalues.dat");
        EXPECT_NEAR(eig[f][4], canonical_eigenvalues(f == 0 ? p0 : p1)[0], 5.0001e-5)
            << dir.read("PenCanEigvalues.dat");
        EXPECT_EQ(eig[f][5], 0.0) << dir.read("PenCanEigvalues.dat");
      }
    }
    // Every run from the point of BestPoint (the last factor's), and from
    // that point as an earlier version wrote it (G's row at zero at its
    // pivot: 1e-8 of its trait's variance in standard units).
    TempDir dir;
    write_case(dir, d, unit);
    ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m.par"}).status, 0);
    const std::string written = dir.read("BestPoint");
    std::string earlier;
    {
      const auto lines = numbers_by_line(written);
      ASSERT_EQ(lines.size(), 3u) << written;
      const Point p = point_of(lines, 1);
      const std::vector<double> units = bestpoint_units(written);
      ASSERT_EQ(units.size(), 2u) << written;
      std::array<double, 4> g{p.g[0], p.g[1], p.g[1], p.g[2]};
      rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(j * 2 + i)]; },
                                  units, {p.e[0], p.e[2]});
      ASSERT_GT(g[3], p.g[2]);
      std::istringstream in(written);
      std::string line;
      std::ostringstream out;
      out.precision(17);
      for (int k = 0; std::getline(in, line); ++k)
        if (k == 2)
          out << " " << g[0] << " " << g[2] << " " << g[3] << "\n";
        else
          out << line << "\n";
      earlier = out.str();
    }
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      for (const std::vector<std::string>& run :
           std::vector<std::vector<std::string>>{{"-c"},
                                                 {"--emalg", "-c"},
                                                 {"--pxem", "-c"},
                                                 {"--powell", "-c"},
                                                 {"--simplex", "-c"},
                                                 {"--like1", "-c"},
                                                 {"--blup", "-c"},
                                                 {"--best"}}) {
        SCOPED_TRACE(run[0]);
        dir.write("BestPoint", file);
        // (Without --batch, standard input empty: a run from the point of
        // its own series asks nothing and notes no pivot it sets.)
        std::vector<std::string> args = run;
        args.push_back("m.par");
        const RunResult c = run_tarsil(dir.path(), args);
        ASSERT_EQ(c.status, 0) << tail(c.out);
        EXPECT_EQ(c.out.find("the file was changed after it was written"), std::string::npos) << tail(c.out);
        for (const char* line : {"Continue setting this pivot", "Continue?", "Programmed \"pause\""})
          EXPECT_EQ(c.out.find(line), std::string::npos) << line << "\n" << tail(c.out);
        if (run[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), top_max, 1e-6);
        }
        const auto lines = numbers_by_line(dir.read("BestPoint"));
        ASSERT_EQ(lines.size(), 3u) << dir.read("BestPoint");
        const Point p = point_of(lines, 1);
        EXPECT_NEAR(lines[0][0], top_max, 1e-6) << dir.read("BestPoint");
        EXPECT_NEAR(penalised_logl(d, p, kFactor), top_max, 1e-6) << dir.read("BestPoint");
        if (run.back() == "-c" && run[0] != "--like1" && run[0] != "--blup") {
          EXPECT_LT(std::abs(relative_pivot(p)), 1e-9) << dir.read("BestPoint");
        }
      }
    }
  }
}

// A single evaluation at the point of BestPoint (--like1 -c) estimates
// nothing and writes no block of the series' result files: it once
// dropped the blocks of BestPoint's factor and above from
// PenBestPoints.dat and PenCanEigvalues.dat (the factor 20 of the series
// 0, 20), which the validation run and a continuation read. The files stay
// as the series wrote them, and the log L it states is the penalised log L
// of BestPoint's matrices (dense); in two units.
TEST(PenalisedRowsAtZero, ASingleEvaluationLeavesTheResultsOfTheSeriesAsTheyAre) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case(dir, d, unit);
    ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m.par"}).status, 0);
    std::vector<std::pair<std::string, std::string>> written;
    for (const char* name : {"PenBestPoints.dat", "PenCanEigvalues.dat", "PenEstimates.dat"})
      written.emplace_back(name, dir.read(name));
    ASSERT_EQ(numbers_by_line(written[0].second).size(), 6u) << written[0].second;
    const RunResult r = run_tarsil(dir.path(), {"--like1", "-c", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const auto lines = numbers_by_line(dir.read("BestPoint"));
    ASSERT_EQ(lines.size(), 3u) << dir.read("BestPoint");
    EXPECT_NEAR(printed_logl(r), penalised_logl(d, point_of(lines, 1), kFactor), 1e-6) << tail(r.out);
    for (const auto& [name, text] : written) EXPECT_EQ(dir.read(name), text) << name;
  }
}

// One tuning factor, whose run gives sampling errors: at its penalised
// maximum at rank 1 AvInfoCovs holds the sampling covariances of the
// components at that rank (v' G v has none, v = (-g12, g11) G's null
// vector), under the log L of BestPoint, and the screen says nothing else
// (it said the file was not written, which the sampling errors then
// wrote), by every maximiser, in two units.
TEST(PenalisedRowsAtZero, AvInfoCovsOfAPointAtLowerRankHoldsTheSamplingCovariancesAtThatRank) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const Point top = dense_maximum(d, kFactor, unit);
    const double top_max = penalised_logl(d, top, kFactor);
    for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(*road ? road : "default road");
      TempDir dir;
      write_case(dir, d, unit, "CANEIG ORG 1\n" + std::to_string(kFactor));
      std::vector<std::string> args{"--batch", "m.par"};
      if (*road) args.insert(args.begin(), road);
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const auto lines = numbers_by_line(dir.read("BestPoint"));
      ASSERT_EQ(lines.size(), 3u) << dir.read("BestPoint");
      const Point p = point_of(lines, 1);
      EXPECT_NEAR(lines[0][0], top_max, 1e-6) << dir.read("BestPoint");
      EXPECT_LT(std::abs(relative_pivot(p)), 1e-9) << dir.read("BestPoint");
      EXPECT_EQ(r.out.find("not written"), std::string::npos) << tail(r.out);
      ASSERT_TRUE(std::filesystem::exists(dir.path() / "AvInfoCovs"));
      const SamplingCovariances c = sampling_covariances(dir.read("AvInfoCovs"));
      ASSERT_EQ(c.n, 6) << dir.read("AvInfoCovs");
      EXPECT_NEAR(c.logl, lines[0][0], 1e-6);
      double variance = 0.0, scale = 0.0;
      variance_along_null_vector(c, 3, {-p.g[1], p.g[0]}, variance, scale);
      EXPECT_LT(std::abs(variance), 1e-8 * scale) << dir.read("AvInfoCovs");
    }
  }
}

// The validation run scores each point of PenBestPoints.dat as written: a
// row at zero at exactly 0 (as the estimation holds it and states its log
// L), a block of an earlier version with the row at the pivot of a row at
// zero (1e-8 of its trait's variance in standard units) the same, and a
// point inside the semi-definite matrices, also one whose pivot lies below
// the limit for small pivots, at its own matrices; blocks of each kind in
// one file, against the dense REML log L of the same records (the file's
// F20.4: within half a unit of its last digit), in two units.
TEST(PenalisedRowsAtZero, TheValidationRunScoresEachPointAsWritten) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case(dir, d, unit);
    ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m.par"}).status, 0);
    const std::string series = dir.read("PenBestPoints.dat");
    const std::vector<double> units = bestpoint_units(dir.read("BestPoint"));
    ASSERT_EQ(units.size(), 2u) << dir.read("BestPoint");
    std::vector<std::string> text;
    {
      std::istringstream in(series);
      for (std::string line; std::getline(in, line);) text.push_back(line);
    }
    ASSERT_EQ(text.size(), 6u) << series;
    const auto lines = numbers_by_line(series);
    struct Block {
      std::string what;
      std::size_t header;  // the line of the series' block it follows
      Point point;         // the matrices it holds
      Point scored;        // the matrices whose log L it must get
    };
    std::vector<Block> blocks;
    for (const std::size_t first : {std::size_t{0}, std::size_t{3}}) {
      const Point p = point_of(lines, first + 1);
      ASSERT_LT(std::abs(relative_pivot(p)), 1e-9) << series;
      blocks.push_back({"a row at zero as written", first, p, p});
      // G's row at zero at its pivot, as an earlier version wrote it.
      Point earlier = p;
      std::array<double, 4> g{p.g[0], p.g[1], p.g[1], p.g[2]};
      rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(j * 2 + i)]; },
                                  units, {p.e[0], p.e[2]});
      earlier.g = {g[0], g[2], g[3]};
      ASSERT_GT(earlier.g[2], p.g[2]);
      blocks.push_back({"a row at zero at its pivot", first, earlier, p});
      // Inside: the second row's pivot a tenth of its variance, and 1e-4
      // of its trait's variance in standard units (below the limit).
      const std::size_t row = p.g[0] >= p.g[2] ? 1 : 0;
      for (const double pivot : {0.1 * p.g[2 * row], 1e-4 * units[row] * units[row]}) {
        Point inside = p;
        inside.g[2 * row] += pivot;
        blocks.push_back({"inside, pivot " + std::to_string(pivot / (units[row] * units[row])), first, inside, inside});
      }
    }
    std::ostringstream file;
    file.precision(17);
    for (const Block& b : blocks)
      file << text[b.header] << "\n"
           << " " << b.point.e[0] << " " << b.point.e[1] << " " << b.point.e[2] << "\n"
           << " " << b.point.g[0] << " " << b.point.g[1] << " " << b.point.g[2] << "\n";
    dir.write("PenBestPoints.dat", file.str());
    // On the sparse equations, and on the dense ones (--dense): both take
    // the points in the factor form, a row at zero at 0.
    for (const bool dense : {false, true}) {
      SCOPED_TRACE(dense ? "dense equations" : "sparse equations");
      std::vector<std::string> args{"--batch", "--valid", "m.par"};
      if (dense) args.insert(args.begin(), "--dense");
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << tail(r.out);
      expect_plain_screen_and_log(r, dir.path());
      EXPECT_NE(r.out.find("The points of \"PenBestPoints.dat\" are evaluated as they stand, a row at zero at 0"),
                std::string::npos)
          << tail(r.out);
      const auto scores = numbers_by_line(dir.read("ValidateLogLike.dat"));
      ASSERT_EQ(scores.size(), blocks.size()) << dir.read("ValidateLogLike.dat");
      for (std::size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE(blocks[k].what);
        ASSERT_EQ(scores[k].size(), 5u) << dir.read("ValidateLogLike.dat");
        EXPECT_NEAR(scores[k][2], dense_logl(d, blocks[k].scored), 5.0001e-5) << dir.read("ValidateLogLike.dat");
      }
    }
  }
}

// Around the pivots the validation run takes: G's second pivot below 0
// (1e-4 of its trait's variance in standard units) is refused on the sparse
// and the dense equations, naming the block's record and line; one of
// 1e-10 of it (above 0, below the pivot of a row at zero less its rounding)
// is scored as written, the factor form carrying the point on the sparse
// and the dense equations; in two units.
TEST(PenalisedRowsAtZero, TheValidationRunRefusesPivotsItCannotTakeAsWritten) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case(dir, d, unit);
    ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m.par"}).status, 0);
    const std::string series = dir.read("PenBestPoints.dat");
    const std::vector<double> units = bestpoint_units(dir.read("BestPoint"));
    ASSERT_EQ(units.size(), 2u) << dir.read("BestPoint");
    const auto lines = numbers_by_line(series);
    ASSERT_EQ(lines.size(), 6u) << series;
    const Point p = point_of(lines, 4);
    // The first line of the last factor's block (the fourth of the file).
    std::string first_line;
    {
      std::istringstream in(series);
      for (int k = 0; k < 4; ++k) std::getline(in, first_line);
    }
    struct Case {
      double pivot;  // G's second pivot over its trait's variance, standard units
      bool dense, scored;
    };
    for (const Case c : {Case{-1e-4, false, false}, Case{-1e-4, true, false}, Case{1e-10, false, true},
                         Case{1e-10, true, true}}) {
      std::ostringstream label;
      label << "pivot " << c.pivot << (c.dense ? ", dense equations" : ", sparse equations");
      SCOPED_TRACE(label.str());
      Point q = p;
      const std::size_t row = p.g[0] >= p.g[2] ? 1 : 0;
      q.g[2 * row] += c.pivot * units[row] * units[row];
      std::ostringstream file;
      file.precision(17);
      file << first_line << "\n " << q.e[0] << " " << q.e[1] << " " << q.e[2] << "\n"
           << " " << q.g[0] << " " << q.g[1] << " " << q.g[2] << "\n";
      dir.write("PenBestPoints.dat", file.str());
      std::vector<std::string> args{"--batch", "--valid", "m.par"};
      if (c.dense) args.insert(args.begin(), "--dense");
      const RunResult r = run_tarsil(dir.path(), args);
      if (c.scored) {
        ASSERT_TRUE(ended_normally(r)) << tail(r.out);
        const auto scores = numbers_by_line(dir.read("ValidateLogLike.dat"));
        ASSERT_EQ(scores.size(), 1u) << dir.read("ValidateLogLike.dat");
        EXPECT_NEAR(scores[0][2], dense_logl(d, q), 5.0001e-5) << dir.read("ValidateLogLike.dat");
      } else {
        const std::string why = c.pivot < 0.0 ? "is not positive definite" : "at 1e-10 times its trait's variance";
        EXPECT_TRUE(stopped_with(r, "the covariance matrix of \"grp\" (record 2 of the block, line 3) "))
            << tail(r.out);
        EXPECT_NE(r.out.find(why), std::string::npos) << tail(r.out);
        if (c.pivot > 0.0) {
          EXPECT_NE(r.out.find("the lowest pivot this run takes is that of a row at zero, 1e-08"), std::string::npos)
              << tail(r.out);
        }
        expect_plain_screen_and_log(r, dir.path());
        EXPECT_FALSE(dir.exists("ValidateLogLike.dat"));
      }
      std::filesystem::remove(dir.path() / "ValidateLogLike.dat");
    }
  }
}

// The penalised forms of the tests below, and the penalised log L of a
// point under each at tuning factor f: the spread of the logarithms of the
// canonical eigenvalues (CANEIG LOG), f / (2 q) sum_i (log lambda_i -
// mean)^2; their order statistics (CANEIG BETA), f / (2 q) P with P =
// -sum_i [(i - 1) log u_i + (q - i) log(1 - u_i)], u_i = (lambda_i - lower)
// / (upper - lower), i = 1 the largest, the range from the unpenalised
// estimates widened by 0.0001 (lower clipped at 0); the penalty towards
// the phenotypic matrix T of the unpenalised estimates (COVARIANCE ...
// PHENV), f / (2 n) [tr(G^-1 T) + w log|G|], n = p = 2, w = (f + p + 1) /
// f. -1e300 outside their domain.
enum class Kind { logs, beta, covariance };

struct Form {
  const char* line;  // the PENALTY line's form
  Kind kind;
};

struct PenalisedForm {
  Kind kind;
  double factor;
  Point plain;  // the unpenalised estimates the range and target come from

  double operator()(const Records& d, const Point& p) const {
    const auto l0 = canonical_eigenvalues(plain);
    const double lower = std::max(0.0, l0[1] - 1e-4), upper = std::min(1.0, l0[0] + 1e-4);
    if (kind == Kind::covariance) {
      const std::array<double, 3> t{plain.g[0] + plain.e[0], plain.g[1] + plain.e[1], plain.g[2] + plain.e[2]};
      const double det = p.g[0] * p.g[2] - p.g[1] * p.g[1];
      if (!(det > 0.0) || !(p.g[0] > 0.0)) return -1e300;
      const double trace = (p.g[2] * t[0] - 2.0 * p.g[1] * t[1] + p.g[0] * t[2]) / det;
      return dense_logl(d, p) - factor / 4.0 * (trace + (factor + 3.0) / factor * std::log(det));
    }
    const auto l = canonical_eigenvalues(p);
    if (!(l[1] > 0.0)) return -1e300;
    double term = 0.0;
    if (kind == Kind::beta) {
      const double u1 = (l[0] - lower) / (upper - lower), u2 = (l[1] - lower) / (upper - lower);
      if (!(u1 < 1.0)) return -1e300;
      term = -(std::log(1.0 - u1) + std::log(u2));
    } else {
      const double spread = std::log(l[0]) - std::log(l[1]);
      term = 0.5 * spread * spread;
    }
    return dense_logl(d, p) - factor / 4.0 * term;
  }
};

// The maximum of a penalised log L over full G and E: Newton steps on
// central differences in their factors, x = (l11, l21, l22, f11, f21, f22),
// G = L L', E = F F', from the point start with G's second pivot set to
// pivot (steps of 1e-4 of each element, at least a thousandth of the
// smallest start).
template <class Value>
Point full_maximum(Value value, const Point& start, double pivot) {
  const auto of = [](const std::array<double, 6>& x) {
    return Point{{x[0] * x[0], x[0] * x[1], x[1] * x[1] + x[2] * x[2]},
                 {x[3] * x[3], x[3] * x[4], x[4] * x[4] + x[5] * x[5]}};
  };
  const auto factor_of = [](const std::array<double, 3>& m) {
    const double a = std::sqrt(m[0]), b = m[1] / a;
    return std::array<double, 3>{a, b, std::sqrt(std::max(m[2] - b * b, 0.0))};
  };
  const auto lg = factor_of(start.g), le = factor_of(start.e);
  std::array<double, 6> x{lg[0], lg[1], std::sqrt(pivot), le[0], le[1], le[2]};
  double floor = 1e300;
  for (const double v : x) floor = std::min(floor, std::abs(v));
  const std::vector<std::size_t> all{0, 1, 2, 3, 4, 5};
  x = newton_on_differences([&](const std::array<double, 6>& y) { return value(of(y)); }, x, all,
                            [&](const std::array<double, 6>& y) {
                              std::vector<double> h;
                              for (const double v : y) h.push_back(1e-4 * std::max(std::abs(v), 1e-3 * floor));
                              return h;
                            },
                            200);
  return of(x);
}

// The penalties on the canonical eigenvalues that are infinite where an
// eigenvalue is 0: CANEIG LOG and BETA (lower 0 here, as the smaller
// eigenvalue of the plain maximum is 0) rise without bound as lambda_2
// goes to 0 ((log lambda_2)^2, and -log u_2 for q = 2), so the penalised
// log L falls without bound there: its maximum lies inside, and no row at
// zero can occur. So does the penalty towards a positive definite matrix
// T (COVARIANCE): as G's smallest eigenvalue mu goes to 0, tr(G^-1 T)
// grows as 1 / mu, faster than w log mu falls. On the records whose plain
// maximum has G at rank 1, a series 0, 2 by AI-REML, Powell's search and
// the simplex ends with status 0 at the dense penalised maximum over full
// G, lambda_2 well inside, in two units, and the two give one analysis:
// the same canonical eigenvalues (whose BETA range, from the unpenalised
// eigenvalues, is free of units too) and the same penalised log L up to
// the unit's constant. (The canonical decomposition's
// AI-REML iterates near that maximum are cut to a third or a half, the
// change in log L falling two- to threefold an iterate: at the default
// criterion of 2.5e-5 on that change they stop up to 1.5e-6 below it, so
// the runs take 1e-8.)
TEST(PenalisedRowsAtZero, PenaltiesInfiniteAtAnEigenvalueOfZeroEndInside) {
  OneThread one;
  constexpr double factor = 2.0;
  // Per form and road, the first unit's canonical eigenvalues and its
  // penalised log L on the records' unit 1: records times c move REML log L
  // by -(n - p) log c (n = 2 x 90 records, p = 2 means) and leave the
  // eigenvalues, so the penalties on them, as they are; COVARIANCE's f / 4
  // w log|G| moves by (f + 3) log c (|G| by c^4). Both units give one
  // analysis.
  std::vector<std::array<double, 3>> first;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    for (const Form form : {Form{"CANEIG LOG", Kind::logs}, Form{"CANEIG BETA", Kind::beta},
                            Form{"COVARIANCE grp PHENV", Kind::covariance}})
      for (const char* road : {"--aireml", "--powell", "--simplex"}) {
        SCOPED_TRACE(std::string(form.line) + " " + road);
        TempDir dir;
        write_case(dir, d, unit, std::string(form.line) + " 2\n0 2");
        const RunResult r = run_tarsil(dir.path(), {road, "--aireml60,1e-8", "--batch", "m.par"});
        ASSERT_EQ(r.status, 0) << tail(r.out);
        const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
        ASSERT_EQ(lines.size(), 6u) << dir.read("PenBestPoints.dat");
        const Point p0 = point_of(lines, 1), p1 = point_of(lines, 4);
        ASSERT_LT(canonical_eigenvalues(p0)[1], 1e-4);
        const PenalisedForm penalised{form.kind, factor, p0};
        const auto value = [&](const Point& p) { return penalised(d, p); };
        // From the unpenalised point with a second pivot of G of a tenth of
        // its variance.
        const Point top = full_maximum(value, p0, 0.1 * p0.g[2]);
        const double top_max = value(top);
        ASSERT_GT(canonical_eigenvalues(top)[1], 0.005) << form.line;
        EXPECT_NEAR(lines[3][1], top_max, 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(value(p1), top_max, 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_GT(canonical_eigenvalues(p1)[1], 0.005) << dir.read("PenBestPoints.dat");
        const auto l1 = canonical_eigenvalues(p1);
        const double shift = 2.0 * kRecords - 2.0 + (form.kind == Kind::covariance ? factor + 3.0 : 0.0);
        const std::array<double, 3> now{l1[0], l1[1], lines[3][1] + shift * std::log(unit)};
        if (unit == 0.007) {
          first.push_back(now);
        } else {
          ASSERT_FALSE(first.empty());
          const std::array<double, 3> then = first.front();
          first.erase(first.begin());
          EXPECT_NEAR(now[0], then[0], 1e-6);
          EXPECT_NEAR(now[1], then[1], 1e-6);
          EXPECT_NEAR(now[2], then[2], 2e-6);
        }
      }
  }
}

// At a small factor the interior maximum of those penalties lies below
// 0.0001, the margin at which the canonical decomposition once held each
// eigenvalue above 0 (CANEIG BETA at 1e-4: lambda_2 near 6e-7, where the
// penalty's slope f / (4 lambda_2) meets that of log L out of 0, near 42
// here; 0.0043 above the point at that margin, where the run stopped
// unconverged). Their barrier at 0 keeps the maximum inside, and with the
// eigenvalues held as themselves (BETA's parameterisation, LOG's with ORG)
// the decomposition now holds an eigenvalue of these penalties 10 times the
// operational zero above 0 (1e-7): the series ends with status 0 at the
// dense penalised maximum over full G, lambda_2 below the old margin, by
// every maximiser and in two units (which give one analysis: the same
// eigenvalues and penalised log L up to the unit's constant, -(n - p) log
// c). (LOG at 1e-5: lambda_2 near f log(lambda_1 / lambda_2) / (4 x 42),
// 7.8e-7.) So does LOG on the logarithms of the eigenvalues, its default:
// its estimation ends held at the margin of 0.0001 the logarithms keep,
// below the maximum, and goes on from its best point with the eigenvalues
// held as themselves, saying so (at the margin of 1e-7 on the logarithms
// the iterates, their Newton matrix without lambda times the slope of log L
// in lambda and a ridge of 0.001 added to what is left, crept and ended
// unconverged at their limit of 25 iterates, or, with that term, at 1.7e-6
// with status 0, 1.5e-5 below the maximum).
TEST(PenalisedRowsAtZero, AnEigenvalueBelowTheFixedMarginIsReachedWhereThePenaltyHasABarrierAtZero) {
  OneThread one;
  struct Case {
    const char* line;
    Kind kind;
    double factor;
    double lambda;  // lambda_2 of the dense maximum, within 15 %
  };
  const std::vector<Case> cases{{"CANEIG BETA 2\n0 1e-4", Kind::beta, 1e-4, 6e-7},
                                {"CANEIG LOG ORG 2\n0 1e-5", Kind::logs, 1e-5, 7.8e-7},
                                {"CANEIG LOG 2\n0 1e-5", Kind::logs, 1e-5, 7.8e-7}};
  std::vector<std::array<double, 3>> first;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    for (const Case& c : cases)
      for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
        SCOPED_TRACE(std::string(c.line) + " " + road);
        TempDir dir;
        write_case(dir, d, unit, c.line);
        const RunResult r = run_tarsil(dir.path(), {road, "--batch", "m.par"});
        ASSERT_EQ(r.status, 0) << tail(r.out);
        EXPECT_EQ(r.out.find("held at the bound"), std::string::npos) << tail(r.out);
        const bool on_logarithms = std::string(c.line).find("LOG 2") != std::string::npos;
        EXPECT_EQ(r.out.find("the eigenvalues are held as themselves (ORG) from the best point on") != std::string::npos,
                  on_logarithms)
            << tail(r.out);
        const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
        ASSERT_EQ(lines.size(), 6u) << dir.read("PenBestPoints.dat");
        const Point p0 = point_of(lines, 1), p1 = point_of(lines, 4);
        const PenalisedForm penalised{c.kind, c.factor, p0};
        const auto value = [&](const Point& p) { return penalised(d, p); };
        EXPECT_NEAR(lines[3][1], value(p1), 1e-6) << dir.read("PenBestPoints.dat");
        // Newton steps from the run's point find nothing higher, and its
        // second pivot of G halved or doubled (lambda_2 with it) lowers the
        // penalised log L: the maximum lies inside.
        const double pivot = p1.g[2] - p1.g[1] * p1.g[1] / p1.g[0];
        const Point top = full_maximum(value, p1, pivot);
        EXPECT_NEAR(value(p1), value(top), 1e-6) << tail(r.out);
        EXPECT_NEAR(canonical_eigenvalues(top)[1], c.lambda, 0.15 * c.lambda);
        for (const double times : {0.5, 2.0}) {
          Point moved = p1;
          moved.g[2] = p1.g[1] * p1.g[1] / p1.g[0] + times * pivot;
          EXPECT_LT(value(moved), value(p1)) << times;
        }
        const auto l1 = canonical_eigenvalues(p1);
        EXPECT_LT(l1[1], 2.0 * c.lambda);
        EXPECT_GT(l1[1], 0.5 * c.lambda);
        // The unpenalised log L and the eigenvalues stated are those of the
        // point (they were of the point with lambda_2 raised to 0.0001, the
        // margin of factor 0, 0.004 lower; PenCanEigvalues.dat gives them to
        // four decimals).
        EXPECT_NEAR(lines[3][2], dense_logl(d, p1), 1e-6) << dir.read("PenBestPoints.dat");
        const auto eig = numbers_by_line(dir.read("PenCanEigvalues.dat"));
        ASSERT_EQ(eig.size(), 2u) << dir.read("PenCanEigvalues.dat");
        ASSERT_EQ(eig[1].size(), 6u) << dir.read("PenCanEigvalues.dat");
        EXPECT_NEAR(eig[1][4], l1[0], 5.0001e-5) << dir.read("PenCanEigvalues.dat");
        EXPECT_NEAR(eig[1][5], l1[1], 5.0001e-5) << dir.read("PenCanEigvalues.dat");
        const std::array<double, 3> now{l1[0], l1[1], lines[3][1] + (2.0 * kRecords - 2.0) * std::log(unit)};
        if (unit == 0.007) {
          first.push_back(now);
        } else {
          ASSERT_FALSE(first.empty());
          const std::array<double, 3> then = first.front();
          first.erase(first.begin());
          EXPECT_NEAR(now[0], then[0], 1e-6);
          EXPECT_NEAR(now[2], then[2], 2e-6);
        }
      }
  }
}

// Where the maximum lies below the margin all the same, the estimation
// stops at it: with the operational zero at 1e-6 (--zero6) the margin is
// 1e-5, above the maxima of CANEIG BETA at 1e-4 (lambda_2 near 6e-7) and
// LOG at 1e-6 (lower still), ORG or on the logarithms (LOG's default, which
// a factor that starts at the margin of 0.0001 of the logarithms, from the
// plain REML's point, takes on the eigenvalues themselves). The run ends
// unconverged (status 4), saying which eigenvalue the bound holds, and the
// dense penalised maximum lies above its point by more than the criterion
// on the change in log L; in two units. (Under the fixed margin such a run
// stated it had converged, status 0.)
TEST(PenalisedRowsAtZero, AnEigenvalueHeldAtTheCanonicalBoundBelowTheMaximumIsNoConvergence) {
  OneThread one;
  struct Case {
    Form form;
    double factor;
    const char* zero;  // the run option of the operational zero, if any
    double bound;      // the bound of the eigenvalues
  };
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    for (const Case c : {Case{{"CANEIG BETA", Kind::beta}, 1e-4, "--zero6", 1e-5},
                         Case{{"CANEIG LOG ORG", Kind::logs}, 1e-6, "--zero6", 1e-5},
                         Case{{"CANEIG LOG", Kind::logs}, 1e-6, "--zero6", 1e-5}}) {
      SCOPED_TRACE(std::string(c.form.line) + " " + c.zero);
      TempDir dir;
      std::ostringstream pen;
      pen << c.form.line << " 2\n0 " << c.factor;
      write_case(dir, d, unit, pen.str());
      std::vector<std::string> args{"--batch", "m.par"};
      if (*c.zero) args.insert(args.begin(), c.zero);
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_EQ(r.status, 4) << tail(r.out);
      EXPECT_NE(r.out.find("canonical eigenvalue 2 is held at the bound of the canonical decomposition"),
                std::string::npos)
          << tail(r.out);
      const auto lines = numbers_by_line(dir.read("PenBestPoints.dat"));
      ASSERT_EQ(lines.size(), 6u) << dir.read("PenBestPoints.dat");
      const Point p0 = point_of(lines, 1), p1 = point_of(lines, 4);
      const PenalisedForm penalised{c.form.kind, c.factor, p0};
      const auto value = [&](const Point& p) { return penalised(d, p); };
      EXPECT_NEAR(lines[3][1], value(p1), 1e-6) << dir.read("PenBestPoints.dat");
      const auto l1 = canonical_eigenvalues(p1);
      EXPECT_LT(l1[1], 2.0 * c.bound) << dir.read("PenBestPoints.dat");
      EXPECT_GT(l1[1], 0.9 * c.bound) << dir.read("PenBestPoints.dat");
      // From the run's point, its second pivot of G a hundredth as large.
      const double pivot = p1.g[2] - p1.g[1] * p1.g[1] / p1.g[0];
      const Point top = full_maximum(value, p1, 0.01 * pivot);
      EXPECT_LT(canonical_eigenvalues(top)[1], c.bound);
      EXPECT_GT(value(top), value(p1) + 2.5e-5) << l1[1];
    }
  }
}

// A factor below 0.0005 (CANEIG BETA at 1e-4 and 1e-5, the series 0, f)
// is written with the digits that hold it (BestPoint's f10.3 once gave
// 0.000) and read back as itself: --like1 -c states the dense penalised log
// L of BestPoint's matrices at that factor (it once took the point for one
// of factor 0 and stated its log L without the penalty, with status 0), and
// -c goes on at the factor rather than starting the series again (by each
// maximiser), ending at the dense penalised maximum, its records in
// PenCanEigvalues.dat and PenBestPoints.dat one each. (It went on from
// lambda_2 raised to the margin of factor 0, 0.0001, with the range of
// BETA from the eigenvalues of factor 0 to 4 decimals: --like1 -c then
// stated 0.004 below the point's penalised log L.) A
// BestPoint of an earlier version, the factor written 0.000, reads as
// before, as the point of factor 0: --like1 -c states its log L without
// penalty, -c starts the series afresh at factor 0. In two units.
TEST(PenalisedRowsAtZero, AFactorBelowTheThirdDecimalIsWrittenAndReadAsItself) {
  OneThread one;
  for (const double unit : {0.007, 37.0})
    for (const auto& [factor, text] : {std::pair{1e-4, "0.0001"}, std::pair{1e-5, "1e-05"}}) {
      SCOPED_TRACE("records times " + std::to_string(unit) + ", factor " + text);
      const Records d = records(unit);
      TempDir dir;
      write_case(dir, d, unit, std::string("CANEIG BETA 2\n0 ") + text);
      ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m.par"}).status, 0);
      const std::string best = dir.read("BestPoint");
      const auto lines = numbers_by_line(best);
      ASSERT_EQ(lines.size(), 3u) << best;
      ASSERT_GE(lines[0].size(), 3u) << best;
      EXPECT_EQ(lines[0][2], factor) << best;
      const auto eig = numbers_by_line(dir.read("PenCanEigvalues.dat"));
      ASSERT_EQ(eig.size(), 2u) << dir.read("PenCanEigvalues.dat");
      EXPECT_EQ(eig[1][1], factor) << dir.read("PenCanEigvalues.dat");
      const auto points = numbers_by_line(dir.read("PenBestPoints.dat"));
      ASSERT_EQ(points.size(), 6u) << dir.read("PenBestPoints.dat");
      const PenalisedForm penalised{Kind::beta, factor, point_of(points, 1)};
      const Point p = point_of(lines, 1);
      // The penalty at the point is well above the tolerance.
      ASSERT_GT(dense_logl(d, p) - penalised(d, p), 2e-5);

      const RunResult once = run_tarsil(dir.path(), {"--like1", "-c", "m.par"});
      ASSERT_EQ(once.status, 0) << tail(once.out);
      EXPECT_NEAR(printed_logl(once), penalised(d, p), 1e-6) << tail(once.out);
      const auto after = numbers_by_line(dir.read("BestPoint"));
      ASSERT_EQ(after.size(), 3u) << dir.read("BestPoint");
      EXPECT_EQ(after[0][2], factor) << dir.read("BestPoint");
      EXPECT_NEAR(after[0][0], penalised(d, point_of(after, 1)), 1e-6) << dir.read("BestPoint");

      for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
        SCOPED_TRACE(road);
        const RunResult on = run_tarsil(dir.path(), {road, "-c", "--batch", "m.par"});
        ASSERT_EQ(on.status, 0) << tail(on.out);
        EXPECT_NE(on.out.find(std::string("holds the penalised estimates of tuning factor ") + text),
                  std::string::npos)
            << tail(on.out);
        const auto again = numbers_by_line(dir.read("PenBestPoints.dat"));
        ASSERT_EQ(again.size(), 6u) << dir.read("PenBestPoints.dat");
        EXPECT_EQ(again[0], points[0]);
        EXPECT_EQ(again[3][0], factor);
        EXPECT_NEAR(again[3][1], penalised(d, point_of(again, 4)), 1e-6) << dir.read("PenBestPoints.dat");
        EXPECT_NEAR(again[3][1], points[3][1], 1e-6);
        EXPECT_EQ(numbers_by_line(dir.read("PenCanEigvalues.dat")).size(), 2u) << dir.read("PenCanEigvalues.dat");
      }

      // An earlier version's BestPoint: the factor 0.000 in its f10.3.
      std::string old = dir.read("BestPoint");
      const std::size_t at = old.find(std::string(10 - std::string(text).size(), ' ') + text);
      ASSERT_NE(at, std::string::npos) << old;
      dir.write("BestPoint", old.replace(at, 10, "     0.000"));
      const RunResult old_once = run_tarsil(dir.path(), {"--like1", "-c", "m.par"});
      ASSERT_EQ(old_once.status, 0) << tail(old_once.out);
      EXPECT_NEAR(printed_logl(old_once), dense_logl(d, point_of(numbers_by_line(old), 1)), 1e-6)
          << tail(old_once.out);
      const RunResult afresh = run_tarsil(dir.path(), {"-c", "--batch", "m.par"});
      ASSERT_EQ(afresh.status, 0) << tail(afresh.out);
      EXPECT_EQ(afresh.out.find("Continuation run (-c): \""), std::string::npos) << tail(afresh.out);
      const auto anew = numbers_by_line(dir.read("PenBestPoints.dat"));
      ASSERT_EQ(anew.size(), 6u) << dir.read("PenBestPoints.dat");
      EXPECT_NEAR(anew[3][1], penalised(d, point_of(anew, 4)), 1e-6) << dir.read("PenBestPoints.dat");
    }
}

}  // namespace
}  // namespace tarsil::testing
