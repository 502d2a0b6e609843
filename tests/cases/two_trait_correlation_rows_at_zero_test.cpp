// A penalised maximum with a row at zero under the Beta penalty on the
// correlation of a matrix of two traits towards that of the phenotypic
// matrix (PENALTY KORREL PHENV grp nu). On the -2 log L scale it adds
//   -a log(1 + r) - b log(1 - r) + lgamma(a + 1) + lgamma(b + 1) - lgamma(nu) + (nu - 1) log 2,
// a = c(1 + t), b = c(1 - t), c = (nu - 2) / 2, r the genetic and t the
// phenotypic correlation, both limited to [-0.99, 0.99]: finite at a
// singular matrix of two traits (r = 1 or -1, taken as 0.99 or -0.99),
// and flat in r beyond the limits, so that its maximum can hold a row at
// zero (towards 0 it is not limited, and infinite there). Two traits on
// fifteen groups of six records: a group effect common to both (trait 2
// has 0.8 of it), residuals of correlation 0.5, and the group means of
// trait 2's deviation from 0.8 of trait 1's residual drawn closer together
// than the records within groups allow, so that log L falls out of a
// group matrix of rank 1 with a correlation of 1. The dense REML log L
// (tests/support) with the penalty written out gives the penalised maximum
// at rank 1 by Newton steps on central differences in G = g g' and the
// factor of E. The inverses held the row at the limit for small pivots,
// 0.14 below that maximum, saying they had converged; by the factors every
// maximiser (AI-REML, EM and PX-EM, which the penalised road takes by
// AI-REML, Powell's search and the simplex, which end in that road from
// their best point) reaches it with the row at exactly 0, and every run
// from the point keeps it; in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "sampling_covariances_file.h"
#include "stored_zero_rows.h"
#include "text_files.h"
#include "two_trait_groups.h"

namespace tarsil::testing {
namespace {

constexpr double kNu = 3.0;

TwoTraitGroups records(double unit) {
  Lcg r{7};
  TwoTraitGroups d;
  for (int g = 0; g < kGroupsOfTwoTraits; ++g) {
    const double a = 2.0 * r.normal();
    std::array<double, kPerGroupOfTwoTraits> z{}, e2{};
    double mean = 0.0;
    for (std::size_t k = 0; k < z.size(); ++k) {
      z[k] = r.normal();
      e2[k] = 2.0 * (0.5 * z[k] + std::sqrt(0.75) * r.normal());
      mean += (e2[k] - 1.6 * z[k]) / kPerGroupOfTwoTraits;
    }
    for (std::size_t k = 0; k < z.size(); ++k) {
      d.y1.push_back(unit * (10.0 + a + 2.0 * z[k]));
      d.y2.push_back(unit * (20.0 + 0.8 * a + e2[k] - 0.9 * mean));
    }
  }
  return d;
}

using Point = TwoTraitGroupsPoint;

double limited(double x) { return std::abs(x) > 0.99 ? std::copysign(0.99, x) : x; }

// The penalty on log L (half that on -2 log L), written out; 1e300 where a
// variance of G is not positive.
double penalty(const Point& p) {
  if (!(p.g[0] > 0.0 && p.g[2] > 0.0)) return 1e300;
  const double c = 0.5 * (kNu - 2.0);
  const double r = limited(p.g[1] / std::sqrt(p.g[0] * p.g[2]));
  const double t = limited((p.g[1] + p.e[1]) / std::sqrt((p.g[0] + p.e[0]) * (p.g[2] + p.e[2])));
  const double a = c * (1.0 + t), b = c * (1.0 - t);
  return 0.5 * (-a * std::log(1.0 + r) - b * std::log(1.0 - r) + std::lgamma(a + 1.0) + std::lgamma(b + 1.0) -
                std::lgamma(kNu) + (kNu - 1.0) * std::log(2.0));
}

double penalised_logl(const TwoTraitGroups& d, const Point& p) { return two_trait_groups_logl(d, p) - penalty(p); }

// G = g g' (rank 1) and E = f f' from x = (g1, g2, f11, f21, f22).
Point at_rank_one(const std::array<double, 5>& x) {
  return {{x[0] * x[0], x[0] * x[1], x[1] * x[1]}, {x[2] * x[2], x[2] * x[3], x[3] * x[3] + x[4] * x[4]}};
}

// The penalised maximum at rank 1: Newton steps on central differences,
// from G with a correlation of 1 and E near the records' residual matrix
// (diagonal: E diagonal, f21 held at 0).
Point dense_maximum(const TwoTraitGroups& d, double unit, bool diagonal = false) {
  const std::array<double, 5> start{2.0 * unit, 1.6 * unit, 2.0 * unit, diagonal ? 0.0 : 1.2 * unit, 1.5 * unit};
  const auto value = [&](const std::array<double, 5>& x) { return penalised_logl(d, at_rank_one(x)); };
  const auto steps = [&](const std::array<double, 5>& x) {
    std::vector<double> h;
    for (const double v : x) h.push_back(1e-4 * std::max(std::abs(v), 1e-2 * unit));
    return h;
  };
  const std::vector<std::size_t> free =
      diagonal ? std::vector<std::size_t>{0, 1, 2, 4} : std::vector<std::size_t>{0, 1, 2, 3, 4};
  return at_rank_one(newton_on_differences(value, start, free, steps, 100));
}

// G's pivot of its second row after its first over its variance: 0 at
// rank 1 (up to the rounding of the printed digits).
double relative_pivot(const Point& p) {
  const auto& g = p.g;
  const bool first_larger = g[0] >= g[2];
  const double big = first_larger ? g[0] : g[2], small = first_larger ? g[2] : g[0];
  return (small - g[1] * g[1] / big) / small;
}

// The residual and G of BestPoint (its second and third lines; a diagonal
// residual's line holds its two variances).
Point point_of(const std::string& bestpoint) {
  const auto lines = numbers_by_line(bestpoint);
  Point p;
  if (lines.size() < 3 || lines[1].size() < 2 || lines[2].size() < 3) return p;
  p.e = lines[1].size() == 2 ? std::array<double, 3>{lines[1][0], 0.0, lines[1][1]}
                             : std::array<double, 3>{lines[1][0], lines[1][1], lines[1][2]};
  p.g = {lines[2][0], lines[2][1], lines[2][2]};
  return p;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The parameter file, its residual a diagonal matrix (DIA) of the same
// variances where diagonal.
std::string parfile(double unit, bool diagonal) {
  std::string par = two_trait_groups_parfile(unit);
  const std::size_t at = par.find("VAR residual 2\n");
  if (diagonal && at != std::string::npos) {
    std::ostringstream e;
    e.precision(17);
    e << "VAR residual 2 DIA\n" << 2.0 * unit * unit << " " << 3.0 * unit * unit << "\n";
    par = par.substr(0, at) + e.str();
  }
  std::ostringstream nu;
  nu << kNu;
  return par + "SPECIAL\nPENALTY KORREL PHENV grp " + nu.str() + "\nEND\n";
}

// Every maximiser to the penalised maximum and every run from its point,
// beside a full residual or a diagonal one (diagonal; the dense maximum
// then with E diagonal).
void every_road_and_every_run_from_the_point(bool diagonal) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE(std::string("records times ") + std::to_string(unit) +
                 (diagonal ? ", beside a diagonal residual" : ""));
    const TwoTraitGroups d = records(unit);
    const Point top = dense_maximum(d, unit, diagonal);
    if (diagonal) {
      ASSERT_EQ(top.e[1], 0.0);
    }
    const double top_max = penalised_logl(d, top);
    // The maximum over the semi-definite matrices lies at rank 1, its
    // correlation 1 (the penalty's r at its limit): the penalised log L
    // falls as G leaves it (v v' added, v = (-g12, g11) over its length
    // its null vector, a thousandth and a millionth of G's trace) at first
    // order (by more than 10 times that share), and the penalty is finite.
    ASSERT_LT(std::abs(relative_pivot(top)), 1e-12);
    ASSERT_GT(top.g[1], 0.0);
    ASSERT_LT(penalty(top), 10.0);
    const double len = std::hypot(top.g[0], top.g[1]);
    const std::array<double, 2> v{-top.g[1] / len, top.g[0] / len};
    for (const double share : {1e-3, 1e-6}) {
      const double delta = share * (top.g[0] + top.g[2]);
      Point up = top;
      up.g = {top.g[0] + delta * v[0] * v[0], top.g[1] + delta * v[0] * v[1], top.g[2] + delta * v[1] * v[1]};
      ASSERT_LT(penalised_logl(d, up), top_max - 10.0 * share) << share;
    }
    TempDir dir;
    dir.write("d.dat", two_trait_groups_records_file(d));
    dir.write("m.par", parfile(unit, diagonal));
    ASSERT_NO_FATAL_FAILURE(each_maximiser_to_the_penalised_maximum(
        dir, "m.par", top_max, [&](const std::string& best) { return penalised_logl(d, point_of(best)); },
        [](const std::string& best) { return relative_pivot(point_of(best)); },
        [&](const RunResult&, const std::string& best, const std::vector<std::vector<double>>&) {
          const Point p = point_of(best);
          // AvInfoCovs: the sampling covariances at rank 1 (v' G v has none).
          // (A diagonal residual has its two variances alone.)
          const int residual_components = diagonal ? 2 : 3;
          const SamplingCovariances c = sampling_covariances(dir.read("AvInfoCovs"));
          ASSERT_EQ(c.n, residual_components + 3) << dir.read("AvInfoCovs");
          double variance = 0.0, scale = 0.0;
          variance_along_null_vector(c, residual_components, {-p.g[1], p.g[0]}, variance, scale);
          EXPECT_LT(std::abs(variance), 1e-8 * scale) << dir.read("AvInfoCovs");
        }));
    // Every run from the point of BestPoint, and from that point as an
    // earlier version wrote it (G's row at zero at its pivot: 1e-8 of its
    // trait's variance in standard units).
    const std::string written = dir.read("BestPoint");
    const Point p = point_of(written);
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 2u) << written;
    std::array<double, 4> g{p.g[0], p.g[1], p.g[1], p.g[2]};
    rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(j * 2 + i)]; },
                                units, {p.e[0], p.e[2]});
    Point raised = p;
    raised.g = {g[0], g[2], g[3]};
    ASSERT_GT(relative_pivot(raised), 1e-10);
    const std::string earlier = with_bestpoint_line(written, 2, {raised.g.begin(), raised.g.end()});
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult& r) {
        for (const char* line : {"Continue setting this pivot", "Continue?", "Programmed \"pause\""})
          EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << tail(r.out);
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(r), top_max, 1e-6) << tail(r.out);
        }
        const std::string now = dir.read("BestPoint");
        const auto lines = numbers_by_line(now);
        ASSERT_EQ(lines.size(), 3u) << now;
        EXPECT_NEAR(lines[0][0], top_max, 1e-6) << now;
        // (A run that does not estimate leaves the file as it was given,
        // or writes the point it took.)
        if (run.estimates || now != file) {
          EXPECT_NEAR(penalised_logl(d, point_of(now)), top_max, 1e-6) << now;
          EXPECT_LT(std::abs(relative_pivot(point_of(now))), 1e-9) << now;
        }
      });
    }
  }
}

TEST(TwoTraitCorrelationRowsAtZero, EveryMaximiserAndEveryRunFromThePointHoldTheRowAtExactlyZero) {
  every_road_and_every_run_from_the_point(false);
}

// Beside a diagonal residual (DIA) the same, the penalised maximum over G
// of rank 1 and E diagonal (the inverses held G's row at the limit for
// small pivots, 0.037 below it, saying they had converged).
TEST(TwoTraitCorrelationRowsAtZero, BesideADiagonalResidualEveryMaximiserAndEveryRunFromThePointHoldTheRow) {
  every_road_and_every_run_from_the_point(true);
}

}  // namespace
}  // namespace tarsil::testing
