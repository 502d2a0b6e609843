// A diagonal matrix with a variance at zero at the REML maximum: two traits
// on fifteen groups of six records, the groups' effects of a diagonal
// matrix (VAR grp 2 DIA), the group means of trait 2 drawn closer together
// than its records within groups allow, so that log L falls out of a group
// variance of 0 for trait 2. The dense REML log L of the two traits (V
// formed from the group variances and the residual matrix, the mean of
// each trait fixed) gives the maximum over the semi-definite matrices:
// trait 2's group variance at 0 (its slope there below 0), the others by
// Newton steps on central differences. Every maximiser reaches it within
// 1e-6; BestPoint writes the variance at zero as 0 and states the log L of
// the matrices with it at 0 in the equations, and every run from it
// (a continuation by each maximiser, --best, --blup -c, --like1 -c) keeps
// that point, as a file of an earlier version does that holds the variance
// at 1e-8 of its trait's variance; in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "dense_loglike.h"
#include "dense_solutions.h"
#include "lcg.h"
#include "reference/reference_files.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "text_files.h"
#include "two_trait_groups.h"

namespace tarsil::testing {
namespace {

constexpr int kGroups = kGroupsOfTwoTraits, kPerGroup = kPerGroupOfTwoTraits, kRecords = kGroups * kPerGroup;

using Records = TwoTraitGroups;

Records records(double unit) { return two_trait_groups(unit, 0.0); }

// The parameters: the group variances v1, v2 and the residual matrix r11,
// r12, r22.
using Point = std::array<double, 5>;

// How the records are weighted: not at all, on the residuals (WEIGHT w
// RESIDUAL: the residual matrix of the record w times the model's) or on
// the design (WEIGHT w DESIGN: the record's rows of the mean and of the
// groups w times the unweighted ones, the record taken raw), or following
// the residual variances of the point (WEIGHT w MACE residual: the
// residual variance of trait t of the record that of the model times its
// own over w, the covariance of the two traits their elements' times the
// roots of both variances over w), or following the groups' variances of
// the point (WEIGHT w MACE grp: as MACE residual, the groups' variance of
// each trait in place of the residual's).
enum class Weights { none, residual, design, mace, mace_groups };

// The weight of record i where the records are weighted, 0.5, 1 and 2.5 in
// turn (not a function of the group); 1 where they are not.
double weight_of(int i, Weights weighted) {
  return weighted == Weights::none ? 1.0 : i % 3 == 0 ? 0.5 : i % 3 == 1 ? 1.0 : 2.5;
}
// The factors of record i's residual matrix and of its design rows.
double residual_weight(int i, Weights weighted) { return weighted == Weights::residual ? weight_of(i, weighted) : 1.0; }
double design_weight(int i, Weights weighted) { return weighted == Weights::design ? weight_of(i, weighted) : 1.0; }

// Record i's residual matrix r11, r12, r22 at point p.
std::array<double, 3> residual_matrix(int i, Weights weighted, const Point& p) {
  if (weighted == Weights::mace) {
    const double w = weight_of(i, weighted);
    return {p[2] * p[2] / w, p[3] * std::sqrt(p[2] * p[4]) / w, p[4] * p[4] / w};
  }
  if (weighted == Weights::mace_groups) {
    const double w = weight_of(i, weighted);
    return {p[2] * p[0] / w, p[3] * std::sqrt(p[0] * p[1]) / w, p[4] * p[1] / w};
  }
  const double w = residual_weight(i, weighted);
  return {w * p[2], w * p[3], w * p[4]};
}

// Dense REML log L (-1/2 of -2 log L), -inf where V is not positive definite.
double dense_logl(const Records& d, const Point& p, Weights weighted = Weights::none) {
  const int n = 2 * kRecords;
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 3, 0.0);
  auto at = [&](int i, int j) -> double& { return v[static_cast<std::size_t>(j) * n + i]; };
  for (int i = 0; i < kRecords; ++i) {
    for (int j = 0; j < kRecords; ++j)
      if (i / kPerGroup == j / kPerGroup) {
        const double ww = design_weight(i, weighted) * design_weight(j, weighted);
        at(i, j) += ww * p[0];
        at(kRecords + i, kRecords + j) += ww * p[1];
      }
    const double x = design_weight(i, weighted);
    const std::array<double, 3> r = residual_matrix(i, weighted, p);
    at(i, i) += r[0];
    at(kRecords + i, kRecords + i) += r[2];
    at(i, kRecords + i) = at(kRecords + i, i) = r[1];
    xy[static_cast<std::size_t>(i)] = x;
    xy[static_cast<std::size_t>(n) + kRecords + i] = x;
    xy[static_cast<std::size_t>(2 * n) + i] = d.y1[static_cast<std::size_t>(i)];
    xy[static_cast<std::size_t>(2 * n) + kRecords + i] = d.y2[static_cast<std::size_t>(i)];
  }
  if (!(p[0] >= 0.0 && p[1] >= 0.0 && p[2] > 0.0 && p[4] > 0.0 && p[2] * p[4] > p[3] * p[3])) return -1e300;
  return -0.5 * reml_minus2logl(std::move(v), xy, n, 2);
}

// The maximum with v2 held at 0: Newton steps on central differences in
// v1 and the residual matrix from start, halved until log L rises.
Point dense_maximum(const Records& d, Point x, Weights weighted = Weights::none) {
  x[1] = 0.0;
  const std::vector<std::size_t> free{0, 2, 3, 4};
  const auto logl = [&](const Point& p) { return dense_logl(d, p, weighted); };
  return newton_on_differences(logl, x, free, [&](const Point& y) {
    std::vector<double> h;
    for (const std::size_t a : free) h.push_back(1e-4 * (std::abs(y[a]) + 1e-3 * std::abs(y[2])));
    return h;
  });
}

// The dense maximum of the model weighted so from start, and its log L:
// trait 2's group variance lies at zero there (raised to 1e-3 of trait
// 1's, log L falls by more than 1e-6).
void dense_maximum_at_zero(const Records& d, const Point& start, Weights weighted, Point& top, double& maximum) {
  top = dense_maximum(d, start, weighted);
  maximum = dense_logl(d, top, weighted);
  Point up = top;
  up[1] = 1e-3 * top[0];
  ASSERT_LT(dense_logl(d, up, weighted), maximum - 1e-6);
}

// The starting values of the case in the order of Point: unit^2 (1, 1,
// 2, 0.1, 3), the residual's on the scale of 1 under weights that follow
// the groups' matrix (there a record's residual variance is the
// residual's times the groups' variance over w: the residual is a ratio,
// free of the records' unit).
Point case_start(double unit, Weights weighted) {
  const double u2 = unit * unit, r = weighted == Weights::mace_groups ? 1.0 : u2;
  return Point{u2, u2, 2.0 * r, 0.1 * r, 3.0 * r};
}

// The case's files, the starting values case_start's, or start where
// given.
void write_case(const TempDir& dir, const Records& d, double unit, const std::string& special = "",
                Weights weighted = Weights::none, const Point* start = nullptr) {
  const Point p = start != nullptr ? *start : case_start(unit, weighted);
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i) {
    dat << i + 1 << " " << 1 + i / kPerGroup << " 1 " << d.y1[static_cast<std::size_t>(i)] << " "
        << d.y2[static_cast<std::size_t>(i)];
    if (weighted != Weights::none) dat << " " << weight_of(i, weighted);
    dat << "\n";
  }
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nid\ngrp " << kGroups << "\none 1\ny1\ny2\n" << (weighted != Weights::none ? "w\n" : "")
      << "END\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nFIX one\n"
      << "RAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR grp 2 DIA\n" << p[0] << "\n"
      << p[1] << "\nVAR residual 2\n" << p[2] << " " << p[3] << "\n" << p[4] << "\n";
  if (!special.empty() || weighted != Weights::none)
    par << "SPECIAL\n" << special
        << (weighted == Weights::residual ? "WEIGHT w RESIDUAL\n"
            : weighted == Weights::design ? "WEIGHT w DESIGN\n"
            : weighted == Weights::mace   ? "WEIGHT w MACE residual\n"
            : weighted == Weights::mace_groups ? "WEIGHT w MACE grp\n"
                                          : "")
        << "END\n";
  dir.write("m.par", par.str());
}

struct Stored {
  double logl = 0.0;
  Point p{};
  std::vector<std::vector<double>> lines;
};

// BestPoint: log L, then the residual matrix (upper triangle), then the
// group variances.
Stored stored_point(const TempDir& dir) {
  Stored s;
  s.lines = numbers_by_line(dir.read("BestPoint"));
  if (s.lines.size() < 3 || s.lines[1].size() < 3 || s.lines[2].size() < 2) return s;
  s.logl = s.lines[0][0];
  s.p = {s.lines[2][0], s.lines[2][1], s.lines[1][0], s.lines[1][1], s.lines[1][2]};
  return s;
}

// The pivot at which earlier versions stored trait 2's variance at zero:
// 1e-8 of the variance of its records.
double stored_pivot(const Records& d) {
  double mean2 = 0.0, ss2 = 0.0;
  for (const double y : d.y2) mean2 += y / kRecords;
  for (const double y : d.y2) ss2 += (y - mean2) * (y - mean2);
  return 1e-8 * ss2 / (kRecords - 1);
}

// BestPoint as an earlier version wrote the point p of written: the
// variance at zero at its stored pivot.
std::string earlier_version(const std::string& written, const Records& d, const Point& p) {
  return with_bestpoint_line(written, 2, {p[0], stored_pivot(d)});
}

// The rounding of a number printed to ten significant digits.
double printed_rounding(double x) { return 0.5 * std::pow(10.0, std::floor(std::log10(std::abs(x))) - 9.0); }

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

TEST(DiagonalRowsAtZero, EveryMaximiserAndEveryRunFromThePointKeepTheVarianceAtZero) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    Point start{unit * unit, unit * unit, 2.0 * unit * unit, 0.1 * unit * unit, 3.0 * unit * unit};
    // The maximum over the semi-definite matrices lies at v2 = 0: log L
    // falls out of it (a one-sided difference of a thousandth of v1).
    Point top{};
    double maximum = 0.0;
    ASSERT_NO_FATAL_FAILURE(dense_maximum_at_zero(d, start, Weights::none, top, maximum));
    // Each maximiser from the values of the parameter file.
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(road);
      TempDir dir;
      write_case(dir, d, unit);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const Stored s = stored_point(dir);
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
    }
    // AI-REML, then every run from its point, and from the point as an
    // earlier version wrote it (the variance at 1e-8 of the variance of
    // trait 2's records).
    TempDir dir;
    write_case(dir, d, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored first = stored_point(dir);
    EXPECT_EQ(first.p[1], 0.0) << dir.read("BestPoint");
    EXPECT_NEAR(first.logl, maximum, 1e-6);
    // The log L BestPoint states is that of its matrices as written, the
    // variance at zero 0 in the equations: within the rounding of its ten
    // printed digits (5e-8 here), where a variance held at the pivot of a
    // row at zero would be some 4e-7 below.
    EXPECT_NEAR(first.logl, dense_logl(d, first.p), 1e-7);
    const std::string written = dir.read("BestPoint");
    const std::string earlier = earlier_version(written, d, first.p);
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        EXPECT_EQ(c.out.find("the file was changed after it was written"), std::string::npos) << tail(c.out);
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), maximum, 1e-6);
        }
        const Stored s = stored_point(dir);
        EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
        EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
        if (run.estimates && run.options[0] == "-c") {
          EXPECT_EQ(s.p[1], 0.0) << dir.read("BestPoint");
          EXPECT_NEAR(s.logl, dense_logl(d, s.p), 1e-7);
        }
      });
    }
  }
}

// The dense model of the records at point p: the groups' effects (level
// by level, trait 1 then trait 2) and the residual matrix of each record.
DenseModel dense_model(const Records& d, const Point& p, Weights weighted = Weights::none) {
  DenseModel m;
  const int n = 2 * kRecords;
  m.r = zeros(n);
  DenseModel::Random grp{zeros(n, 2 * kGroups), zeros(2 * kGroups)};
  std::vector<double> one1(static_cast<std::size_t>(n), 0.0), one2(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < kRecords; ++i) {
    const int g = i / kPerGroup;
    for (int t = 0; t < 2; ++t) {
      const int k = 2 * i + t;
      m.y.push_back(t == 0 ? d.y1[static_cast<std::size_t>(i)] : d.y2[static_cast<std::size_t>(i)]);
      (t == 0 ? one1 : one2)[static_cast<std::size_t>(k)] = design_weight(i, weighted);
      grp.z[k][2 * g + t] = design_weight(i, weighted);
    }
    const std::array<double, 3> r = residual_matrix(i, weighted, p);
    m.r[2 * i][2 * i] = r[0];
    m.r[2 * i][2 * i + 1] = m.r[2 * i + 1][2 * i] = r[1];
    m.r[2 * i + 1][2 * i + 1] = r[2];
  }
  for (int g = 0; g < kGroups; ++g) {
    grp.g[2 * g][2 * g] = p[0];
    grp.g[2 * g + 1][2 * g + 1] = p[1];
  }
  m.x = {one1, one2};
  m.random = {grp};
  return m;
}

// The outlier statistics of the groups (AOM-RAN) at the point of BestPoint
// against the dense model there: T_ii and (G^-1 u)_i of every group and
// trait are the diagonal of Z'PZ and Z'Py (what G^-1 - G^-1 C G^-1 and
// G^-1 u are at a variance of 0 too), with the statistic. Six digits as
// printed; the terms of a group have six records' worth of R^-1, whose
// two parts in T_ii round by eps times the order of the equations and of
// G, times that size.
void expect_group_outlier_terms(const TempDir& dir, const Records& d, const Point& p, Weights weighted = Weights::none) {
  const DenseSolution s = solve_dense(dense_model(d, p, weighted));
  // (The largest term of a record, z'R^-1z, over the records' residual
  // matrices and weights on the design.)
  double largest_ri = 0.0;
  for (int i = 0; i < 3; ++i) {
    const std::array<double, 3> r = residual_matrix(i, weighted, p);
    const Matrix ri = inverse(Matrix{{r[0], r[1]}, {r[1], r[2]}});
    const double z2 = design_weight(i, weighted) * design_weight(i, weighted);
    largest_ri = std::max({largest_ri, z2 * std::abs(ri[0][0]), z2 * std::abs(ri[0][1]), z2 * std::abs(ri[1][1])});
  }
  const double eps = 2.220446049250313e-16, equations = 2.0 + 2.0 * kGroups;
  expect_outlier_terms(
      "RnSoln_grp.dat", dir.read("RnSoln_grp.dat"), s.zpy[0], s.zpz[0],
      [](long id, int tr) { return static_cast<int>(id - 1) * 2 + tr - 1; }, 0,
      [&](int) { return (equations + 4.0) * 2.0 * eps * kPerGroup * largest_ri; });
}

// The outlier statistics of the groups (AOM-RAN) beside the variance at
// zero: every maximiser ends with status 0 within 1e-6 of the dense
// maximum, the files holding the dense terms at BestPoint's point, and so
// do a continuation by AI-REML and --blup -c from it, in two units. (Before,
// this layout kept the inverse of the matrix, the variance at the pivot of
// a row at zero.)
TEST(DiagonalRowsAtZero, OutlierStatisticsOfTheGroupsBesideTheVarianceAtZero) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    Point start{unit * unit, unit * unit, 2.0 * unit * unit, 0.1 * unit * unit, 3.0 * unit * unit};
    const double maximum = dense_logl(d, dense_maximum(d, start));
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(road);
      TempDir dir;
      write_case(dir, d, unit, "FORCE-SE\nAOM-RAN\n");
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const Stored s = stored_point(dir);
      EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
      expect_group_outlier_terms(dir, d, s.p);
      if (std::string(road) != "--aireml") continue;
      EXPECT_EQ(s.p[1], 0.0) << dir.read("BestPoint");
      for (const std::vector<std::string>& run : {std::vector<std::string>{"-c"}, std::vector<std::string>{"--blup", "-c"}}) {
        SCOPED_TRACE(run[0]);
        std::vector<std::string> args = run;
        args.insert(args.end(), {"--batch", "m.par"});
        const RunResult c = run_tarsil(dir.path(), args);
        ASSERT_EQ(c.status, 0) << tail(c.out);
        EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
                  std::string::npos)
            << tail(c.out);
        const Stored t = stored_point(dir);
        EXPECT_NEAR(dense_logl(d, t.p), maximum, 1e-6) << dir.read("BestPoint");
        expect_group_outlier_terms(dir, d, t.p);
      }
    }
  }
}

// The outlier statistics of the groups (AOM-RAN) with the records
// weighted so, from the BestPoint of AI-REML (its variance at zero
// exactly 0), as written and as an earlier version wrote it (the variance
// at 1e-8 of its trait's variance): every run from it (and a continuation
// and --blup -c on the dense equations) ends within 1e-6 of the dense
// maximum of the weighted model, those that write the statistics with the
// dense Z'PZ and Z'Py (V with the weights) at BestPoint's point, the
// continuations in the factor form with the variance exactly 0.
void expect_weighted_runs_from_point(const Records& d, double unit, Weights weighted, double maximum,
                                     const std::string& aireml = "--aireml") {
  TempDir dir;
  write_case(dir, d, unit, "FORCE-SE\nAOM-RAN\n", weighted);
  const RunResult r = run_tarsil(dir.path(), {"--batch", aireml, "m.par"});
  ASSERT_EQ(r.status, 0) << tail(r.out);
  const Stored first = stored_point(dir);
  EXPECT_EQ(first.p[1], 0.0) << dir.read("BestPoint");
  const std::string written = dir.read("BestPoint");
  for (const std::string& file : {written, earlier_version(written, d, first.p)}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    std::vector<RunFromPoint> runs = every_run_from_point();
    runs.push_back({{"-c", "--dense"}, true});
    runs.push_back({{"--blup", "-c", "--dense"}, false});
    each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
      if (run.options[0] == "--like1") {
        EXPECT_NEAR(printed_logl(c), maximum, 1e-6);
      }
      const Stored s = stored_point(dir);
      EXPECT_NEAR(dense_logl(d, s.p, weighted), maximum, 1e-6) << dir.read("BestPoint");
      if (run.options[0] == "-c") {
        EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
                  std::string::npos)
            << tail(c.out);
      }
      if (run.estimates && run.options[0] == "-c") {
        EXPECT_EQ(s.p[1], 0.0) << dir.read("BestPoint");
        // The log L BestPoint states is that of its matrices with the
        // variance 0 in the equations, within the rounding of its ten
        // printed digits.
        EXPECT_NEAR(s.logl, dense_logl(d, s.p, weighted), printed_rounding(s.logl)) << dir.read("BestPoint");
      }
      if (run.options[0] != "--like1" && run.options[0] != "--best") expect_group_outlier_terms(dir, d, s.p, weighted);
    });
  }
}

// The estimation by each road (the options before --batch m.par) of the
// case written with FORCE-SE and AOM-RAN under the weights given, from
// start where given: it ends with status 0, check(road, result) follows,
// and the point of BestPoint lies within 1e-6 of the dense maximum, with
// RnSoln_grp.dat holding the dense terms there.
template <class Check>
void expect_each_road_at_the_maximum(const Records& d, double unit, Weights weighted, const Point* start,
                                     double maximum, const std::vector<std::vector<std::string>>& roads,
                                     Check check) {
  for (const std::vector<std::string>& road : roads) {
    SCOPED_TRACE(road.back());
    TempDir dir;
    write_case(dir, d, unit, "FORCE-SE\nAOM-RAN\n", weighted, start);
    std::vector<std::string> args = road;
    args.insert(args.end(), {"--batch", "m.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_EQ(r.status, 0) << tail(r.out);
    check(road, r);
    const Stored s = stored_point(dir);
    EXPECT_NEAR(dense_logl(d, s.p, weighted), maximum, 1e-6) << dir.read("BestPoint");
    expect_group_outlier_terms(dir, d, s.p, weighted);
  }
}

// The same outlier statistics with the records weighted (WEIGHT w
// RESIDUAL: a record's residual matrix w times the model's), whose
// maximum still holds trait 2's group variance at zero: every maximiser
// ends with status 0 within 1e-6 of the dense maximum of the weighted
// model, RnSoln_grp.dat holding the dense Z'PZ and Z'Py (V with the
// weights) at BestPoint's point; from the estimation's BestPoint, as
// written and as an earlier version wrote it (the variance at 1e-8 of its
// trait's variance), every run ends there with the dense terms, the
// continuations in the factor form with the variance exactly 0, in two
// units. (Before, a weighted layout with these statistics kept the inverse
// of the matrix, the variance at the pivot of a row at zero.)
TEST(DiagonalRowsAtZero, OutlierStatisticsOfWeightedRecordsBesideTheVarianceAtZero) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    Point start{unit * unit, unit * unit, 2.0 * unit * unit, 0.1 * unit * unit, 3.0 * unit * unit};
    Point top{};
    double maximum = 0.0;
    ASSERT_NO_FATAL_FAILURE(dense_maximum_at_zero(d, start, Weights::residual, top, maximum));
    ASSERT_NO_FATAL_FAILURE(expect_each_road_at_the_maximum(
        d, unit, Weights::residual, nullptr, maximum, {{"--aireml"}, {"--emalg"}, {"--pxem"}, {"--powell"}, {"--simplex"}},
        [](const std::vector<std::string>&, const RunResult&) {}));
    expect_weighted_runs_from_point(d, unit, Weights::residual, maximum);
  }
}

// The same case with the records weighted on the design (WEIGHT w
// DESIGN: a record's rows of the mean and of the groups w times the
// unweighted ones, the record taken raw). Its REML residual variance of
// trait 2 lies far above the variance of the records (38 times it: the
// records do not follow the weights about their mean). AI-REML (given the
// iterates it takes from the parameter file's start, 23 on the records
// times 37: its default limit of 10 ends that unit with status 4), EM and
// PX-EM (which hand such weights to AI-REML), Powell and the simplex end
// with status 0 within 1e-6 of the dense maximum of the model weighted
// so, RnSoln_grp.dat holding the dense Z'PZ and Z'Py (Z with the weights)
// at BestPoint's point; from the BestPoint of AI-REML, as written and as
// an earlier version wrote it, every run ends there with the dense terms,
// the continuations in the factor form with the variance exactly 0 and
// the log L of the dense model there, in two units. (Before, this layout
// kept the inverses of the matrices, the variance at the pivot of a row
// at zero in the equations: the log L of a continuation some 6e-8 below
// that of its point, on the records times 0.007.)
TEST(DiagonalRowsAtZero, OutlierStatisticsOfRecordsWeightedOnTheDesign) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    // Newton's steps start from the residual matrix of the least squares
    // fit of each trait's records on its weights (b = sum w y / sum w^2),
    // the groups' variance of trait 1 a hundredth of its residual variance
    // (from a tenth the first step meets no rise).
    Point start{};
    {
      std::array<double, 2> wy{}, ww{};
      for (int i = 0; i < kRecords; ++i) {
        const double w = weight_of(i, Weights::design);
        wy[0] += w * d.y1[static_cast<std::size_t>(i)];
        wy[1] += w * d.y2[static_cast<std::size_t>(i)];
        ww[0] += w * w;
      }
      const double b1 = wy[0] / ww[0], b2 = wy[1] / ww[0];
      for (int i = 0; i < kRecords; ++i) {
        const double w = weight_of(i, Weights::design), e1 = d.y1[static_cast<std::size_t>(i)] - w * b1,
                     e2 = d.y2[static_cast<std::size_t>(i)] - w * b2;
        start[2] += e1 * e1 / (kRecords - 1);
        start[3] += e1 * e2 / (kRecords - 1);
        start[4] += e2 * e2 / (kRecords - 1);
      }
      start[0] = 0.01 * start[2];
    }
    Point top{};
    double maximum = 0.0;
    ASSERT_NO_FATAL_FAILURE(dense_maximum_at_zero(d, start, Weights::design, top, maximum));
    // (EM and PX-EM under weights on the design hand the estimation to
    // AI-REML, which takes its limit of iterates given.)
    ASSERT_NO_FATAL_FAILURE(expect_each_road_at_the_maximum(
        d, unit, Weights::design, nullptr, maximum,
        {{"--aireml50"}, {"--aireml50", "--emalg"}, {"--aireml50", "--pxem"}, {"--powell"}, {"--simplex"}},
        [](const std::vector<std::string>& road, const RunResult& r) {
          if (road.back() == "--emalg" || road.back() == "--pxem") {
            EXPECT_NE(r.out.find("switching to AI-REML only"), std::string::npos) << tail(r.out);
          }
        }));
    expect_weighted_runs_from_point(d, unit, Weights::design, maximum, "--aireml50");
  }
}

// The dense average information of log L at p under the weighting given,
// in the order of Point: AI_ab = 1/2 y'P V_a P V_b P y, V_a the derivative
// of V in parameter a (the groups' rows of trait 1 or 2 times the
// weights' products on the design, the residual matrix's element), P =
// V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1 with X the weighted means.
std::array<std::array<double, 5>, 5> dense_average_information(const Records& d, const Point& p, Weights weighted) {
  const int n = 2 * kRecords;
  std::array<Matrix, 5> dv{zeros(n), zeros(n), zeros(n), zeros(n), zeros(n)};
  for (int i = 0; i < kRecords; ++i) {
    for (int j = 0; j < kRecords; ++j)
      if (i / kPerGroup == j / kPerGroup) {
        const double ww = design_weight(i, weighted) * design_weight(j, weighted);
        dv[0][i][j] = ww;
        dv[1][kRecords + i][kRecords + j] = ww;
      }
    const double w = residual_weight(i, weighted);
    dv[2][i][i] = w;
    dv[3][i][kRecords + i] = dv[3][kRecords + i][i] = w;
    dv[4][kRecords + i][kRecords + i] = w;
  }
  Matrix v = zeros(n);
  for (int a = 0; a < 5; ++a)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) v[i][j] += p[static_cast<std::size_t>(a)] * dv[a][i][j];
  const Matrix vi = inverse(v);
  const auto times = [&](const Matrix& m, const std::vector<double>& b) {
    std::vector<double> r(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) r[i] += m[i][j] * b[j];
    return r;
  };
  std::array<std::vector<double>, 2> x{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  std::vector<double> y(static_cast<std::size_t>(n));
  for (int i = 0; i < kRecords; ++i) {
    x[0][i] = x[1][kRecords + i] = design_weight(i, weighted);
    y[i] = d.y1[static_cast<std::size_t>(i)];
    y[kRecords + i] = d.y2[static_cast<std::size_t>(i)];
  }
  const std::array<std::vector<double>, 2> vix{times(vi, x[0]), times(vi, x[1])};
  Matrix xvx = zeros(2);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i < n; ++i) xvx[a][b] += x[a][i] * vix[b][i];
  const Matrix xvxi = inverse(xvx);
  const auto project = [&](const std::vector<double>& b) {
    std::vector<double> r = times(vi, b);
    std::array<double, 2> c{};
    for (int a = 0; a < 2; ++a)
      for (int i = 0; i < n; ++i) c[a] += vix[a][i] * b[i];
    for (int a = 0; a < 2; ++a)
      for (int b2 = 0; b2 < 2; ++b2)
        for (int i = 0; i < n; ++i) r[i] -= vix[a][i] * xvxi[a][b2] * c[b2];
    return r;
  };
  const std::vector<double> py = project(y);
  std::array<std::vector<double>, 5> working, projected;
  for (int a = 0; a < 5; ++a) {
    working[a] = times(dv[a], py);
    projected[a] = project(working[a]);
  }
  std::array<std::array<double, 5>, 5> ai{};
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      for (int i = 0; i < n; ++i) ai[a][b] += 0.5 * working[a][i] * projected[b][i];
  return ai;
}

// The average information that AI-REML forms under weights on the design
// is that of the model weighted so: AvInfoCovs of --best at the point of
// one AI-REML iterate from the parameter file's start (far from the
// maximum: log L some 830 below it, trait 2's group variance at its pivot
// limit), against the dense average information of the two traits there
// (the sampling covariances, its inverse, where the file is titled so),
// element by element over the square root of the product of its
// diagonals; in two units of the records. They agree to some 4e-15: the
// matrix so scaled has a condition of about 3, and its elements are sums
// over 180 records, eps times both some 1e-13; 1e-10 leaves room for
// that, where a weight left out of the working values moves them by more
// than 1. (The Newton matrix of that iterate, the information in the
// factor's elements less the second-derivative terms of the factor that a
// pivot held at its limit brings in, is not positive definite there: the
// slope of log L far from the maximum gives it a negative eigenvalue, -63
// in standard units, which the screen shows as that of the Newton
// matrix: TheScreenNamesTheMatrixOfEachStep.)
TEST(DiagonalRowsAtZero, AverageInformationOfRecordsWeightedOnTheDesign) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case(dir, d, unit, "FORCE-SE\nAOM-RAN\n", Weights::design);
    (void)run_tarsil(dir.path(), {"--batch", "--aireml1", "m.par"});
    ASSERT_TRUE(dir.exists("BestPoint"));
    const RunResult r = run_tarsil(dir.path(), {"--best", "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored s = stored_point(dir);
    const double logl = dense_logl(d, s.p, Weights::design);
    ASSERT_NEAR(s.logl, logl, 1e-6) << dir.read("BestPoint");
    const reference::InfoMatrix im = reference::read_info_matrix(dir.read("AvInfoCovs"));
    ASSERT_TRUE(im.ok) << dir.read("AvInfoCovs");
    ASSERT_EQ(im.order, 5) << dir.read("AvInfoCovs");
    EXPECT_NEAR(im.logl, s.logl, 1e-6);
    // The components by their names, in the order of Point.
    const std::array<std::string, 5> wanted{"COVS A 1 1", "COVS A 2 2", "COVS Z 1 1", "COVS Z 1 2", "COVS Z 2 2"};
    std::array<int, 5> number{};
    for (const auto& [k, name] : reference::read_list_of_covs(dir.read("ListofCovs")))
      for (std::size_t w = 0; w < wanted.size(); ++w)
        if (name.rfind(wanted[w], 0) == 0) number[w] = k;
    for (const int k : number) ASSERT_GE(k, 1) << dir.read("ListofCovs");
    const auto ai = dense_average_information(d, s.p, Weights::design);
    Matrix want = zeros(5);
    for (int a = 0; a < 5; ++a)
      for (int b = 0; b < 5; ++b) want[a][b] = ai[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)];
    if (im.titled) want = inverse(want);
    const auto file = [&](int a, int b) {
      const int i = std::min(number[a], number[b]), j = std::max(number[a], number[b]);
      const auto at = im.at.find({i, j});
      return at == im.at.end() ? std::nan("") : at->second;
    };
    for (int a = 0; a < 5; ++a)
      for (int b = a; b < 5; ++b)
        EXPECT_NEAR(file(a, b), want[a][b], 1e-10 * std::sqrt(want[a][a] * want[b][b]))
            << wanted[static_cast<std::size_t>(a)] << " by " << wanted[static_cast<std::size_t>(b)] << "\n"
            << dir.read("AvInfoCovs");
  }
}

// The screen names the matrix whose eigenvalues it shows for each step of
// AI-REML (-v, and the warning of an indefinite or ill-conditioned
// matrix): the average information, a sum of products of the working
// variables (y'P V_a P V_b P y / 2, positive semi-definite), or the matrix
// of a Newton step with the second-derivative terms of the factors that a
// pivot held at its limit brings in, which need not be definite. On the
// case weighted on the design from the parameter file's start, in two
// units: no matrix named the average information shows a negative
// eigenvalue (beyond the rounding of its largest, 1e-10 of it), and the
// steps with the pivot of trait 2's group variance held show the Newton
// matrix, -63 at its smallest in the first (in standard units, both
// units). (Before, every such line named the average information, -4064
// at its smallest on the records times 37.)
TEST(DiagonalRowsAtZero, TheScreenNamesTheMatrixOfEachStep) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case(dir, d, unit, "FORCE-SE\nAOM-RAN\n", Weights::design);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "-v", "--aireml50", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    int average = 0, newton = 0;
    double least_newton = 0.0;
    std::istringstream lines(r.out);
    std::string line, before;
    for (; std::getline(lines, line); before = line) {
      // The label and the two eigenvalues after the text that leads them.
      std::string label;
      std::size_t at = std::string::npos;
      if (const std::size_t k = line.find(": smallest and largest eigenvalue"); k != std::string::npos) {
        label = line.substr(0, k);
        at = k + std::string(": smallest and largest eigenvalue").size();
      } else if (const std::size_t m = line.find("Min & max eigenvalue ="); m != std::string::npos) {
        label = before;
        at = m + std::string("Min & max eigenvalue =").size();
      }
      if (at == std::string::npos) continue;
      std::istringstream values(line.substr(at));
      double smallest = 0.0, largest = 0.0;
      ASSERT_TRUE(values >> smallest >> largest) << line;
      if (label.find("Average information") != std::string::npos) {
        ++average;
        EXPECT_GE(smallest, -1e-10 * largest) << label << "\n" << line;
      } else {
        ASSERT_NE(label.find("Newton matrix"), std::string::npos) << label << "\n" << line;
        ++newton;
        least_newton = std::min(least_newton, smallest);
      }
    }
    EXPECT_GE(average, 1) << tail(r.out);
    EXPECT_GE(newton, 1) << tail(r.out);
    EXPECT_LT(least_newton, -60.0) << tail(r.out);
  }
}

// Under weights that follow the residual variances of the point (WEIGHT w
// MACE residual) a record's residual variance is the residual's times its
// own over w: the residual's values are not on the scale of the records'
// variance (the REML maximum, records times 0.007, holds trait 1's at 85
// times the raw variance of its records). A run from the BestPoint of
// Powell's search takes its values as they stand: --like1 -c gives the
// dense log L of the point (within the rounding of its ten printed
// digits), in two units. (Before, the records times 0.007 refused the
// point as a starting variance beyond five times the raw variance.)
TEST(DiagonalRowsAtZero, RunsFromThePointOfWeightsThatFollowTheResidualTakeItsValues) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case(dir, d, unit, "", Weights::mace);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--powell", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored s = stored_point(dir);
    const RunResult c = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m.par"});
    ASSERT_EQ(c.status, 0) << tail(c.out);
    const double logl = dense_logl(d, s.p, Weights::mace);
    EXPECT_NEAR(printed_logl(c), logl, printed_rounding(logl)) << tail(c.out);
  }
}

// Weights that follow the groups' diagonal matrix (WEIGHT w MACE grp): a
// single evaluation at the parameter file's values gives the dense log L
// of the model weighted so (trait t's residual variance of a record the
// model's times the groups' variance of t over w), within the rounding of
// its ten printed digits, in two units. (Before, the weights read trait
// 2's variance of a diagonal matrix at the place of an element of a full
// one, 0, and the run refused the starting values as a residual matrix
// that is not positive definite.)
TEST(DiagonalRowsAtZero, WeightsThatFollowTheGroupsDiagonalMatrix) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case(dir, d, unit, "", Weights::mace_groups);
    const Point p = case_start(unit, Weights::mace_groups);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const double logl = dense_logl(d, p, Weights::mace_groups);
    EXPECT_NEAR(printed_logl(r), logl, printed_rounding(logl)) << tail(r.out);
  }
}

// Weights that follow the groups' diagonal matrix (WEIGHT w MACE grp)
// where the records hold no group variance of trait 2: a record's
// residual variance of trait t is r_tt v_t / w, so that log L has no
// maximum the model holds. Along v_t -> v_t / 2, r_tt -> 2 r_tt, r12 ->
// r12 sqrt 2 the residual matrices of the records stand still and only the
// groups' part of trait t falls (the road goes on towards v_t = 0, where
// the weights have no value), and the dense log L at the end of each run
// rises along it or along a step of one of the parameters; no maximiser
// may end normally there: AI-REML, Powell and the
// simplex end unconverged (status 4), each with both variances above 0
// in BestPoint, and where the end holds the groups' variance at
// the limit for small pivots the screen says that this bound, which the
// weights follow, is no maximum, and states no cost of holding it there
// against a pivot of 0 (where the weights have no value); in two units.
// (Before, AI-REML on the records times 37 set the variance to zero and
// the equations up again in the factors of the matrices, where the weights
// have no value, and stopped, status 1, calling the residual matrix not
// positive definite; with the information's factors of the records in the
// ratio of the traits' own variances it met its criteria there with both
// variances held, status 0, and a cost of 0.0e+00 against a pivot of 0.)
TEST(DiagonalRowsAtZero, WeightsThatFollowAVarianceGoingToZeroEndUnconvergedSayingWhy) {
  OneThread one;
  for (const double unit : {0.007, 37.0})
    for (const char* road : {"--aireml", "--powell", "--simplex"}) {
      SCOPED_TRACE(std::string(road) + ", records times " + std::to_string(unit));
      const Records d = records(unit);
      TempDir dir;
      write_case(dir, d, unit, "", Weights::mace_groups);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      EXPECT_EQ(r.status, 4) << tail(r.out);
      EXPECT_EQ(r.out.find("(not positive definite)"), std::string::npos) << tail(r.out);
      const Stored s = stored_point(dir);
      ASSERT_EQ(s.lines.size(), 3u) << dir.read("BestPoint");
      EXPECT_GT(s.p[0], 0.0) << dir.read("BestPoint");
      EXPECT_GT(s.p[1], 0.0) << dir.read("BestPoint");
      // The end is no maximum: the road of either trait's variance, or a
      // step of 1e-3 of any one parameter, raises the dense log L (by more
      // than its rounding, some 1e-11).
      double higher = -1e300;
      for (const std::size_t t : {0u, 1u}) {
        Point on = s.p;
        on[t] = s.p[t] / 2.0;
        on[t == 0 ? 2 : 4] = 2.0 * s.p[t == 0 ? 2 : 4];
        on[3] = std::sqrt(2.0) * s.p[3];
        higher = std::max(higher, dense_logl(d, on, Weights::mace_groups));
      }
      for (std::size_t a = 0; a < 5; ++a)
        for (const double sign : {-1.0, 1.0}) {
          Point on = s.p;
          on[a] = s.p[a] * (1.0 + sign * 1e-3);
          higher = std::max(higher, dense_logl(d, on, Weights::mace_groups));
        }
      EXPECT_GT(higher, dense_logl(d, s.p, Weights::mace_groups) + 1e-9) << "the end is a maximum\n"
                                                                        << dir.read("BestPoint");
      const std::string said = as_one_line(r.out);
      if (said.find("Variance held at its lower bound: random effect \"grp\"") != std::string::npos) {
        EXPECT_NE(said.find("The MACE weights (\"WEIGHT w MACE grp\") follow this variance: at 0 they have no value"),
                  std::string::npos)
            << tail(r.out);
        EXPECT_NE(said.find("so the bound is no maximum of log L"), std::string::npos) << tail(r.out);
        // (No cost against a pivot of 0, where the weights have no value.)
        EXPECT_EQ(said.find("Holding it there costs about"), std::string::npos) << tail(r.out);
      }
    }
}

// Weights that follow the groups' diagonal matrix (WEIGHT w MACE grp) at
// a point with trait 2's group variance at 0: a record's residual
// variance of trait 2 is r22 v2 / w, 0 there, so V has no inverse and the
// weights no value; nor is there a limit towards it (the records'
// residual variances held, r22 would have to go to infinity). Every run
// that takes such a point as it stands is refused in words that name the
// matrix's values, the row and its trait, the WEIGHT line and what to
// give: the parameter file's values (--like1, --blup, --solvit; beside
// the outlier statistics of the groups, AOM-RAN, and without them), and
// BestPoint holding the variance as written (0) and as an earlier version
// stored a row at zero (1e-8 of the variance of the trait's records) with
// -c and --best. Just above zero (1e-4 of the square of the unit) the
// point stands: --like1 gives the dense log L of the model weighted so. In
// two units. (Before, --like1 beside AOM-RAN held the variance at the
// pivot of a row at zero and ended with status 0 and log L some -1e9,
// that of weights some 1e8 times the user's; without AOM-RAN the runs
// stopped calling the residual matrix not positive definite, or "BLUP:
// Invalid residual covariance matrix", with nothing on the weights.)
TEST(DiagonalRowsAtZero, AVarianceAtZeroThatMaceWeightsFollowIsRefusedInWords) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double u2 = unit * unit;
    auto expect_refused = [&](const RunResult& r, const TempDir& dir, const std::string& place) {
      EXPECT_EQ(r.status, 1) << tail(r.out);
      const std::string said = r.out;
      EXPECT_NE(said.find(place + ": the variance of row 2 (trait 2 \"y2\") is 0,"), std::string::npos) << tail(said);
      EXPECT_NE(said.find("and the MACE weights of \"m.par\" (WEIGHT w MACE grp) follow it"), std::string::npos)
          << tail(said);
      EXPECT_NE(said.find("times that variance over the record's weight, 0 there:"), std::string::npos) << tail(said);
      EXPECT_NE(said.find("-> give that variance a value above 0"), std::string::npos) << tail(said);
      EXPECT_EQ(said.find("Single log L evaluation"), std::string::npos) << tail(said);
      EXPECT_EQ(said.find("not positive definite"), std::string::npos) << tail(said);
      EXPECT_FALSE(dir.exists("RnSoln_grp.dat"));
    };
    const Point at_zero{u2, 0.0, 2.0 * u2, 0.1 * u2, 3.0 * u2};
    for (const char* special : {"", "FORCE-SE\nAOM-RAN\n"})
      for (const char* mode : {"--like1", "--blup", "--solvit"}) {
        if (std::string(special).empty() == false && std::string(mode) == "--solvit") continue;  // (AOM-RAN: no --solvit)
        SCOPED_TRACE(std::string(mode) + (std::string(special).empty() ? "" : ", AOM-RAN"));
        TempDir dir;
        write_case(dir, d, unit, special, Weights::mace_groups, &at_zero);
        const RunResult r = run_tarsil(dir.path(), {"--batch", mode, "m.par"});
        expect_refused(r, dir, "of \"m.par\"");
      }
    // BestPoint of the point with v2 = 1 (written by --like1), holding v2
    // at 0 as written, and at the pivot of a row at zero of an earlier
    // version.
    const Point above{u2, u2, 2.0 * u2, 0.1 * u2, 3.0 * u2};
    TempDir dir;
    write_case(dir, d, unit, "FORCE-SE\nAOM-RAN\n", Weights::mace_groups, &above);
    const RunResult first = run_tarsil(dir.path(), {"--batch", "--like1", "m.par"});
    ASSERT_EQ(first.status, 0) << tail(first.out);
    const std::string written = dir.read("BestPoint");
    for (const double v2 : {0.0, stored_pivot(d)})
      for (const std::vector<std::string>& run :
           std::vector<std::vector<std::string>>{{"--like1", "-c"}, {"--blup", "-c"}, {"--best"}}) {
        SCOPED_TRACE(run[0] + ", BestPoint's variance " + std::to_string(v2));
        dir.write("BestPoint", with_bestpoint_line(written, 2, {u2, v2}));
        std::vector<std::string> words{"--batch"};
        words.insert(words.end(), run.begin(), run.end());
        words.push_back("m.par");
        expect_refused(run_tarsil(dir.path(), words), dir, "\"BestPoint\", line 3");
      }
    // Just above zero the point stands, log L that of the dense model.
    const Point near_zero{u2, 1e-4 * u2, 2.0 * u2, 0.1 * u2, 3.0 * u2};
    TempDir near;
    write_case(near, d, unit, "FORCE-SE\nAOM-RAN\n", Weights::mace_groups, &near_zero);
    const RunResult r = run_tarsil(near.path(), {"--batch", "--like1", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const double logl = dense_logl(d, near_zero, Weights::mace_groups);
    EXPECT_NEAR(printed_logl(r), logl, printed_rounding(logl)) << tail(r.out);
  }
}

// The same case with weights that follow the residual variances of the
// point (WEIGHT w MACE residual: trait t's residual variance of a record
// that of the model times its own over w), whose maximum holds trait 2's
// group variance at zero too (the residual's variances, which scale the
// weights, stay positive). From starting values on the records' scale
// (the residual variances the roots of the records' variances, the
// groups' a tenth of them), AI-REML, Powell and the simplex end with
// status 0 within 1e-6 of the dense maximum of the model weighted so,
// RnSoln_grp.dat holding the dense Z'PZ and Z'Py (V with the weights at
// BestPoint's point); from AI-REML's BestPoint, as written and as an
// earlier version wrote it (the variance at 1e-8 of its trait's
// variance), a continuation by each, --best, --blup -c and --like1 -c end
// there with the dense terms, the continuations and --blup in the factor
// form with the variance exactly 0 and the log L of the dense model
// there, in two units (two models: such weights are not free of the
// units); so do a continuation and --blup -c on the dense equations.
// (Before, this layout kept the inverses of the matrices, the variance at
// the pivot of a row at zero in the equations.)
TEST(DiagonalRowsAtZero, OutlierStatisticsOfRecordsWeightedByTheResidualVariances) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    // Newton's steps start from residual variances whose weighted values
    // (their squares over w) are those of the records about their means,
    // the groups' variance of trait 1 a tenth of trait 1's.
    Point start{};
    {
      std::array<double, 2> mean{}, var{};
      for (int i = 0; i < kRecords; ++i) {
        mean[0] += d.y1[static_cast<std::size_t>(i)] / kRecords;
        mean[1] += d.y2[static_cast<std::size_t>(i)] / kRecords;
      }
      for (int i = 0; i < kRecords; ++i) {
        var[0] += std::pow(d.y1[static_cast<std::size_t>(i)] - mean[0], 2) / (kRecords - 1);
        var[1] += std::pow(d.y2[static_cast<std::size_t>(i)] - mean[1], 2) / (kRecords - 1);
      }
      start = {0.1 * var[0], 0.1 * var[1], std::sqrt(var[0]), 0.05 * std::sqrt(var[0]), std::sqrt(var[1])};
    }
    Point top{};
    double maximum = 0.0;
    ASSERT_NO_FATAL_FAILURE(dense_maximum_at_zero(d, start, Weights::mace, top, maximum));
    ASSERT_NO_FATAL_FAILURE(expect_each_road_at_the_maximum(d, unit, Weights::mace, &start, maximum,
                                                            {{"--aireml"}, {"--powell"}, {"--simplex"}},
                                                            [](const std::vector<std::string>&, const RunResult&) {}));
    // (EM and PX-EM rounds refuse weights that follow the point.)
    TempDir dir;
    write_case(dir, d, unit, "FORCE-SE\nAOM-RAN\n", Weights::mace, &start);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored first = stored_point(dir);
    ASSERT_EQ(first.p[1], 0.0) << dir.read("BestPoint");
    const std::string written = dir.read("BestPoint");
    const std::vector<RunFromPoint> runs{{{"-c"}, true},          {{"--powell", "-c"}, true},
                                         {{"--simplex", "-c"}, true}, {{"--best"}, false},
                                         {{"--blup", "-c"}, false},   {{"--like1", "-c"}, false},
                                         {{"-c", "--dense"}, true},   {{"--blup", "-c", "--dense"}, false}};
    for (const std::string& file : {written, earlier_version(written, d, first.p)}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        const Stored s = stored_point(dir);
        EXPECT_NEAR(dense_logl(d, s.p, Weights::mace), maximum, 1e-6) << dir.read("BestPoint");
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), maximum, 1e-6);
          return;
        }
        if (run.options[0] == "--best") return;
        EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
                  std::string::npos)
            << tail(c.out);
        expect_group_outlier_terms(dir, d, s.p, Weights::mace);
        if (!run.estimates) return;
        EXPECT_EQ(s.p[1], 0.0) << dir.read("BestPoint");
        EXPECT_NEAR(s.logl, dense_logl(d, s.p, Weights::mace), printed_rounding(s.logl)) << dir.read("BestPoint");
      });
    }
  }
}

// The groups' solutions of a run's end, written without their errors: each
// against the dense u within six digits and 1e-6 of its group's standard
// deviation (trait 2's groups exactly 0 at a variance of 0); at: a line's
// place in u, -1 for no group; prior: a place's variance. The number of
// lines compared.
template <class At, class Prior>
int expect_group_solutions_to_six_digits(const std::string& text, const std::vector<double>& u, At at, Prior prior) {
  int compared = 0;
  for (const auto& [key, line] : solution_lines(text)) {
    const int k = at(key.first, key.second);
    if (k < 0) continue;
    ++compared;
    const double x = u[static_cast<std::size_t>(k)];
    EXPECT_NEAR(line.sol, x, 5e-6 * std::abs(x) + 1e-6 * std::sqrt(prior(k)))
        << "group " << key.first << " trait " << key.second;
  }
  return compared;
}

// The runs that take the point of BestPoint as it stands (--blup -c,
// --solvit -c, --like1 -c) at the maximum with the variance at zero, from
// BestPoint as written and as an earlier version wrote it (the variance at
// 1e-8 of its trait's variance): both are the point with the variance at
// exactly 0, whose dense BLUP of trait 2's groups is 0 with a prediction
// error of 0, and whose log L is that of the dense model there (the
// earlier version's pivot taken as written shifts trait 1's solutions by
// some 1e-5 of their size and log L by some 4e-7); in two units. Run
// without --batch, standard input empty, none asks whether to continue.
// The same variance given in the parameter file is the user's and stands
// as written.
TEST(DiagonalRowsAtZero, RunsThatTakeThePointReadAnEarlierVersionsRowAsZero) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case(dir, d, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored first = stored_point(dir);
    ASSERT_EQ(first.p[1], 0.0) << dir.read("BestPoint");
    const DenseSolution s = solve_dense(dense_model(d, first.p));
    const double maximum = dense_logl(d, first.p);
    const auto at = [](long id, int tr) { return id >= 1 && id <= kGroups ? 2 * static_cast<int>(id - 1) + tr - 1 : -1; };
    const auto prior = [&](int k) { return k % 2 == 0 ? first.p[0] : first.p[1]; };
    const std::string written = dir.read("BestPoint");
    for (const std::string& file : {written, earlier_version(written, d, first.p)}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      for (const char* run : {"--blup", "--solvit", "--like1"}) {
        SCOPED_TRACE(run);
        dir.write("BestPoint", file);
        // (Without --batch, standard input empty: the variance at zero, a
        // row at zero the run takes as written, asks nothing.)
        const RunResult c = run_tarsil(dir.path(), {run, "-c", "m.par"});
        ASSERT_EQ(c.status, 0) << tail(c.out);
        for (const char* line : {"Smallest eigenvalue is close to zero", "Continue?", "Programmed \"pause\""})
          EXPECT_EQ(c.out.find(line), std::string::npos) << line << "\n" << tail(c.out);
        if (std::string(run) == "--like1") {
          // Ten significant digits printed: 5e-8 at most here.
          EXPECT_NEAR(printed_logl(c), maximum, 1e-7) << tail(c.out);
        } else if (std::string(run) == "--blup") {
          EXPECT_EQ(expect_solution_lines("RnSoln_grp.dat", dir.read("RnSoln_grp.dat"), s.u[0], s.pev[0], at, prior),
                    2 * kGroups);
        } else {
          // The iterative solution.
          EXPECT_EQ(expect_group_solutions_to_six_digits(dir.read("RnSoln_grp.dat"), s.u[0], at, prior), 2 * kGroups);
        }
      }
    }
    // The same values in the parameter file are the user's, taken as
    // written: --like1 gives the dense log L at the variance of 1e-8 of
    // its trait's variance, some 4e-7 below the maximum.
    Point given = first.p;
    given[1] = stored_pivot(d);
    const double at_given = dense_logl(d, given);
    ASSERT_GT(maximum - at_given, 2e-7);
    std::ostringstream par;
    par.precision(17);
    par << "DATA d.dat\nid\ngrp " << kGroups << "\none 1\ny1\ny2\nEND\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nFIX one\n"
        << "RAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR grp 2 DIA\n" << given[0] << "\n" << given[1]
        << "\nVAR residual 2\n" << given[2] << " " << given[3] << "\n" << given[4] << "\n";
    dir.write("m.par", par.str());
    const RunResult l = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
    ASSERT_EQ(l.status, 0) << tail(l.out);
    EXPECT_NEAR(printed_logl(l), at_given, 1e-7) << tail(l.out);
  }
}

// A continuation by EM or PX-EM rounds (-c --emalg, -c --pxem) from
// BestPoint at the maximum, trait 2's group variance at zero, as written
// and as an earlier version wrote it (1e-8 of the variance of trait 2's
// records): the rounds hold no variance at zero, and the run goes on at
// once with AI-REML from the point, in the factor form: every iterate
// within 1e-6 of the dense maximum, status 0, BestPoint's variance exactly
// 0 within 1e-6 of that maximum, stating the log L of its matrices, in
// records times 0.007 and 37. (Before, the rounds raised the variance to
// the limit for small pivots and started 0.04 below the file's point.)
TEST(DiagonalRowsAtZero, ContinuationByEmRoundsTakesTheVarianceAtZeroOfItsPoint) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    Point start{unit * unit, unit * unit, 2.0 * unit * unit, 0.1 * unit * unit, 3.0 * unit * unit};
    Point top{};
    double maximum = 0.0;
    ASSERT_NO_FATAL_FAILURE(dense_maximum_at_zero(d, start, Weights::none, top, maximum));
    TempDir dir;
    write_case(dir, d, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored first = stored_point(dir);
    ASSERT_EQ(first.p[1], 0.0) << dir.read("BestPoint");
    const std::string written = dir.read("BestPoint");
    for (const std::string& file : {written, earlier_version(written, d, first.p)}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      for (const char* rounds : {"--emalg", "--pxem"}) {
        SCOPED_TRACE(rounds);
        dir.write("BestPoint", file);
        const RunResult c = run_tarsil(dir.path(), {"--batch", rounds, "-c", "m.par"});
        ASSERT_EQ(c.status, 0) << tail(c.out);
        EXPECT_EQ(c.out.find("raised"), std::string::npos) << tail(c.out);
        EXPECT_NE(c.out.find("AI-REML goes on from that point at once"), std::string::npos) << tail(c.out);
        // The log L of each factor iterate on the screen.
        int iterates = 0;
        const std::string key = "Factor iterate ";
        for (std::size_t at = c.out.find(key); at != std::string::npos; at = c.out.find(key, at + 1), ++iterates) {
          const std::size_t l = c.out.find("log L = ", at);
          ASSERT_NE(l, std::string::npos);
          EXPECT_GE(std::strtod(c.out.c_str() + l + 8, nullptr), maximum - 1e-6) << tail(c.out);
        }
        EXPECT_GT(iterates, 0) << tail(c.out);
        const Stored s = stored_point(dir);
        EXPECT_EQ(s.p[1], 0.0) << dir.read("BestPoint");
        EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
        EXPECT_NEAR(s.logl, dense_logl(d, s.p), 1e-7) << dir.read("BestPoint");
      }
    }
  }
}

// AI-REML from the parameter file's start: after its third iterate trait
// 2's group variance, held at the limit for small pivots, is set to zero,
// and the point with it at 0 lies above the best one. The run goes on from
// there in the factor form (the variance exactly 0 in the equations), as it
// does where that point lies below the best one: BestPoint states the
// dense maximum with the variance at 0 (within 1e-6) and the log L of its
// matrices, and the solutions of the run's end are the dense BLUP there,
// trait 2's groups exactly 0; in two units. (Kept in the inverses, the
// variance stood at its working pivot, 1e-6 of its trait's variance, to
// the end: trait 2's groups' solutions some 1e-10 of the records' units
// off 0, 6e-11 at the first group in units of 0.007.)
TEST(DiagonalRowsAtZero, TheVarianceSetToZeroAtAHigherPointGoesOnInTheFactorForm) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    TempDir dir;
    write_case(dir, d, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    // (The road of the case: the variance set to zero at a higher point.)
    const std::string iterates = dir.read("Iterates");
    ASSERT_NE(iterates.find("held at the limit for small pivots cost about"), std::string::npos) << iterates;
    const Stored s = stored_point(dir);
    ASSERT_EQ(s.p[1], 0.0) << dir.read("BestPoint");
    const Point top = dense_maximum(d, s.p);
    EXPECT_NEAR(s.logl, dense_logl(d, top), 1e-6) << dir.read("BestPoint");
    // (Ten significant digits printed: 5e-8 at most here.)
    EXPECT_NEAR(s.logl, dense_logl(d, s.p), 1e-7);
    const DenseSolution sol = solve_dense(dense_model(d, s.p));
    const auto at = [](long id, int tr) { return id >= 1 && id <= kGroups ? 2 * static_cast<int>(id - 1) + tr - 1 : -1; };
    const auto prior = [&](int k) { return k % 2 == 0 ? s.p[0] : s.p[1]; };
    // (The run's end writes the solutions without their errors.)
    EXPECT_EQ(expect_group_solutions_to_six_digits(dir.read("RnSoln_grp.dat"), sol.u[0], at, prior), 2 * kGroups);
  }
}

// Weights that follow the residual variances of the point (WEIGHT w MACE
// residual: a record's residual variance of trait t r_tt^2 / w), on
// records whose groups' variance of trait 2 is far from zero (trait 1's
// group effect added to trait 2's records), so that the maximum lies
// inside. r_tt is in the trait's unit, not its square: records times u
// move the maximum to the groups' variances times u^2 and the residual's
// elements times u, log L by -(N - 2) log u (N the 180 records, two
// means), which the dense maximum in each unit shows against that of the
// unit 1. AI-REML, EM and Powell end with status 0 at it, BestPoint's log L and
// its dense log L within 1e-6 of the maximum and each value within 2e-3 of
// the maximum's (a relative change d of one value lowers log L by about
// N d^2 / 4 along its own axis, 1e-6 at d = 1.5e-4; its correlated
// directions allow ten times that), from values on the records' scale
// (EM rounds hand weights that follow the point to AI-REML), in
// units 1e-4, 0.007, 1, 37 and 1e4. (Before, the residual was judged in the
// square of the trait's unit: on the records times 37 and 1e4 its pivots,
// some 1/u of the limit's scale, were held at the limit for small pivots
// and the end lay off the maximum; on the records times 1e-4 they stood
// 1e4 above it.)
TEST(DiagonalRowsAtZero, WeightsThatFollowTheResidualReachTheMaximumInsideInEveryUnit) {
  OneThread one;
  constexpr double records_less_means = 2.0 * kRecords - 2.0;
  // The dense maximum of the records times u, from values on their scale.
  const auto maximum_of = [](const Records& d, double u, Point& top) {
    const Point start{1.5 * u * u, u * u, 1.8 * u, 0.1 * u, 2.0 * u};
    const auto logl = [&](const Point& p) { return dense_logl(d, p, Weights::mace); };
    top = newton_on_differences(logl, start, {0, 1, 2, 3, 4}, [&](const Point& y) {
      std::vector<double> h;
      for (const double v : y) h.push_back(1e-4 * (std::abs(v) + 1e-2 * y[2]));
      return h;
    });
    // A maximum: a step of 1e-3 of any one value lowers log L.
    for (std::size_t a = 0; a < 5; ++a)
      for (const double sign : {-1.0, 1.0}) {
        Point on = top;
        on[a] = top[a] + sign * 1e-3 * (std::abs(top[a]) + 1e-2 * top[2]);
        EXPECT_LT(logl(on), logl(top)) << a;
      }
    return logl(top);
  };
  Point one_top{};
  const double one_max = maximum_of(two_trait_groups(1.0, 1.0), 1.0, one_top);
  // Inside: each variance and the residual's correlation well off 0 and 1.
  ASSERT_GT(one_top[0], 0.5);
  ASSERT_GT(one_top[1], 0.5);
  ASSERT_LT(std::abs(one_top[3]) / std::sqrt(one_top[2] * one_top[4]), 0.9);
  for (const double unit : {1e-4, 0.007, 1.0, 37.0, 1e4}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = two_trait_groups(unit, 1.0);
    Point top{};
    const double maximum = maximum_of(d, unit, top);
    const Point scale{unit * unit, unit * unit, unit, unit, unit};
    Point scaled{};
    for (std::size_t a = 0; a < 5; ++a) scaled[a] = one_top[a] * scale[a];
    EXPECT_NEAR(maximum, one_max - records_less_means * std::log(unit), 1e-6);
    EXPECT_NEAR(dense_logl(d, scaled, Weights::mace), maximum, 1e-6);
    const Point start{1.5 * unit * unit, unit * unit, 1.8 * unit, 0.1 * unit, 2.0 * unit};
    for (const char* road : {"--aireml", "--powell", "--emalg"}) {
      SCOPED_TRACE(road);
      TempDir dir;
      write_case(dir, d, unit, "", Weights::mace, &start);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_EQ(r.out.find("held at its lower bound"), std::string::npos) << tail(r.out);
      const Stored s = stored_point(dir);
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(d, s.p, Weights::mace), maximum, 1e-6) << dir.read("BestPoint");
      for (std::size_t a = 0; a < 5; ++a)
        EXPECT_NEAR(s.p[a] / scale[a], one_top[a], 2e-3 * std::abs(one_top[a == 3 ? 2 : a])) << dir.read("BestPoint");
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
