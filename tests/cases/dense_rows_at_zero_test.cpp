// The dense equations (--dense) at a maximum with a row at zero: two traits
// on fifteen groups of six records, the groups' effects of a full matrix
// (VAR grp 2), the group means of trait 2 drawn closer together than its
// records within groups allow, plus a share of trait 1's group effect, so
// that REML puts the group matrix at rank 1. The dense REML log L of the two
// traits (V formed from G and E, the mean of each trait fixed) gives the
// maximum over the semi-definite matrices: G = g g' and E = f f' by Newton
// steps on central differences in g and f. Each maximiser on the dense
// equations reaches it within 1e-6 with status 0, holding the row at
// exactly zero (the dense route sets its equations up again in the factor
// form, as the sparse one does), and so does every run from the point
// BestPoint keeps, as written and as an earlier version wrote it (the row
// at the pivot of a row at zero); the dense and the sparse equations reach
// the same point; the outlier statistics of the groups and their BLUP at
// the point are those of the dense model there; in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "dense_loglike.h"
#include "dense_solutions.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"
#include "two_trait_groups.h"

namespace tarsil::testing {
namespace {

constexpr int kGroups = kGroupsOfTwoTraits, kPerGroup = kPerGroupOfTwoTraits, kRecords = kGroups * kPerGroup;

using Records = TwoTraitGroups;

Records records(double unit) { return two_trait_groups(unit, 0.3); }

using Point = TwoTraitGroupsPoint;
inline double dense_logl(const Records& d, const Point& p) { return two_trait_groups_logl(d, p); }

// G = g g' (rank 1) and E = f f' from x = (g1, g2, f11, f21, f22).
using Factors = std::array<double, 5>;
Point at_rank_one(const Factors& x) {
  return {{x[0] * x[0], x[0] * x[1], x[1] * x[1]}, {x[2] * x[2], x[2] * x[3], x[3] * x[3] + x[4] * x[4]}};
}

// The maximum at rank 1: Newton steps on central differences in the
// factors, halved until log L rises.
Point dense_maximum(const Records& d, double unit) {
  const Factors start{0.8 * unit, 0.2 * unit, 1.5 * unit, 0.1 * unit, 1.7 * unit};
  const std::vector<std::size_t> free{0, 1, 2, 3, 4};
  const Factors x = newton_on_differences([&](const Factors& y) { return dense_logl(d, at_rank_one(y)); }, start, free,
                                          [&](const Factors& y) {
                                            std::vector<double> h;
                                            for (const std::size_t a : free) h.push_back(1e-4 * std::max(std::abs(y[a]), 1e-2 * unit));
                                            return h;
                                          });
  return at_rank_one(x);
}

void write_case(const TempDir& dir, const Records& d, double unit, const std::string& special = "") {
  dir.write("d.dat", two_trait_groups_records_file(d));
  dir.write("m.par", two_trait_groups_parfile(unit) + (special.empty() ? "" : "SPECIAL\n" + special + "END\n"));
}

struct Stored {
  double logl = 0.0;
  Point p;
  bool ok = false;
};

// BestPoint: log L, then the residual matrix, then G (upper triangles).
Stored stored_point(const TempDir& dir) {
  Stored s;
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  if (lines.size() < 3 || lines[0].empty() || lines[1].size() < 3 || lines[2].size() < 3) return s;
  s.logl = lines[0][0];
  s.p.e = {lines[1][0], lines[1][1], lines[1][2]};
  s.p.g = {lines[2][0], lines[2][1], lines[2][2]};
  s.ok = true;
  return s;
}

// The pivot of G's second row after its first, over its variance: 0 at
// rank 1 (up to the rounding of the written digits).
double relative_pivot(const Point& p) {
  const auto& g = p.g;
  const bool first_larger = g[0] >= g[2];
  const double big = first_larger ? g[0] : g[2], small = first_larger ? g[2] : g[0];
  return (small - g[1] * g[1] / big) / small;
}

// BestPoint as an earlier version wrote the point p of written: G's row at
// zero at its pivot (1e-8 of its trait's variance in standard units).
std::string earlier_version(const std::string& written, const Point& p) {
  const std::vector<double> units = bestpoint_units(written);
  EXPECT_EQ(units.size(), 2u) << written;
  if (units.size() != 2u) return written;
  std::array<double, 4> g{p.g[0], p.g[1], p.g[1], p.g[2]};
  rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(j * 2 + i)]; }, units,
                              {p.e[0], p.e[2]});
  EXPECT_GT(g[3] + g[0], p.g[2] + p.g[0]) << written;
  return with_bestpoint_line(written, 2, {g[0], g[2], g[3]});
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The dense maximum at rank 1 and every run from the point AI-REML on the
// dense equations reaches (the maximisers on them, each from the
// parameter file, in the test of the dense and sparse equations below,
// which runs them).
TEST(DenseRowsAtZero, EveryRunFromThePointKeepsTheRowAtZero) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const Point top = dense_maximum(d, unit);
    const double maximum = dense_logl(d, top);
    // The maximum over the semi-definite matrices lies at rank 1: at its
    // stationary point on the matrices of rank 1 the slope of log L along
    // G + t w w' is, for any direction v v' out of rank 1, that along w w'
    // (w orthogonal to g) times a square, and log L falls along w w'.
    {
      const double g1 = std::sqrt(top.g[0]), g2 = top.g[1] / g1, t = 1e-3 * (top.g[0] + top.g[2]);
      const double w1 = -g2 / std::hypot(g1, g2), w2 = g1 / std::hypot(g1, g2);
      Point out = top;
      out.g = {top.g[0] + t * w1 * w1, top.g[1] + t * w1 * w2, top.g[2] + t * w2 * w2};
      ASSERT_LT(dense_logl(d, out), maximum - 1e-6);
    }
    // AI-REML on the dense equations, then every run from its point (each
    // on the dense equations), and from the point as an earlier version
    // wrote it.
    TempDir dir;
    write_case(dir, d, unit);
    const RunResult r = run_tarsil(dir.path(), {"--dense", "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(r.out.find("the equations are set up again with the random effects through the factors"), std::string::npos)
        << tail(r.out);
    const Stored first = stored_point(dir);
    ASSERT_TRUE(first.ok) << dir.read("BestPoint");
    EXPECT_LT(std::abs(relative_pivot(first.p)), 1e-9) << dir.read("BestPoint");
    EXPECT_NEAR(first.logl, maximum, 1e-6);
    // The log L BestPoint states is that of its matrices as written, the
    // row at zero 0 in the equations: within the rounding of its ten
    // printed digits.
    EXPECT_NEAR(first.logl, dense_logl(d, first.p), 1e-7);
    const std::string written = dir.read("BestPoint");
    const std::string earlier = earlier_version(written, first.p);
    std::vector<RunFromPoint> runs = every_run_from_point();
    for (RunFromPoint& run : runs) run.options.push_back("--dense");
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), maximum, 1e-6);
        }
        const Stored s = stored_point(dir);
        ASSERT_TRUE(s.ok) << dir.read("BestPoint");
        EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
        EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
        if (run.estimates && run.options[0] == "-c") {
          EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
                    std::string::npos)
              << tail(c.out);
          EXPECT_LT(std::abs(relative_pivot(s.p)), 1e-9) << dir.read("BestPoint");
          EXPECT_NEAR(s.logl, dense_logl(d, s.p), 1e-7);
        }
      });
    }
  }
}

// Each maximiser on the dense and on the sparse equations from the same
// start: on the dense equations the dense maximum at rank 1 within 1e-6,
// with status 0, and on both the same point (every element within 1e-8 of
// the trait's scale, the unit squared) and the same log L of it (1e-8 by
// the dense reference), in two units. (Each run once: the dense ones are
// those whose maximum the test of the runs from the point needs too.)
TEST(DenseRowsAtZero, EveryMaximiserOnDenseAndSparseEquationsReachesTheMaximumAtTheSamePoint) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double maximum = dense_logl(d, dense_maximum(d, unit));
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(road);
      std::array<Stored, 2> s;
      for (const bool dense : {false, true}) {
        TempDir dir;
        write_case(dir, d, unit);
        std::vector<std::string> args{"--batch", road, "m.par"};
        if (dense) args.insert(args.begin(), "--dense");
        const RunResult r = run_tarsil(dir.path(), args);
        ASSERT_EQ(r.status, 0) << (dense ? "dense: " : "sparse: ") << tail(r.out);
        s[dense ? 1 : 0] = stored_point(dir);
        ASSERT_TRUE(s[dense ? 1 : 0].ok) << dir.read("BestPoint");
        if (dense) {
          EXPECT_NEAR(s[1].logl, maximum, 1e-6) << dir.read("BestPoint");
          EXPECT_NEAR(dense_logl(d, s[1].p), maximum, 1e-6) << dir.read("BestPoint");
        }
      }
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(s[1].p.g[k], s[0].p.g[k], 1e-8 * unit * unit) << "G element " << k;
        EXPECT_NEAR(s[1].p.e[k], s[0].p.e[k], 1e-8 * unit * unit) << "E element " << k;
      }
      EXPECT_NEAR(dense_logl(d, s[1].p), dense_logl(d, s[0].p), 1e-8);
      EXPECT_NEAR(s[1].logl, s[0].logl, 1e-8);
    }
  }
}

// The dense model of the records at point p: the groups' effects (level
// by level, trait 1 then trait 2) and the residual matrix of each record.
DenseModel dense_model(const Records& d, const Point& p) {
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
      (t == 0 ? one1 : one2)[static_cast<std::size_t>(k)] = 1.0;
      grp.z[k][2 * g + t] = 1.0;
    }
    m.r[2 * i][2 * i] = p.e[0];
    m.r[2 * i][2 * i + 1] = m.r[2 * i + 1][2 * i] = p.e[1];
    m.r[2 * i + 1][2 * i + 1] = p.e[2];
  }
  for (int g = 0; g < kGroups; ++g) {
    grp.g[2 * g][2 * g] = p.g[0];
    grp.g[2 * g][2 * g + 1] = grp.g[2 * g + 1][2 * g] = p.g[1];
    grp.g[2 * g + 1][2 * g + 1] = p.g[2];
  }
  m.x = {one1, one2};
  m.random = {grp};
  return m;
}

// On the dense equations with the outlier statistics of the groups
// (FORCE-SE, AOM-RAN): AI-REML ends with status 0 at the dense maximum, the
// row at zero exactly 0, and the files of the estimation and of --blup -c
// from its point hold the dense model's terms there: T_ii and (G^-1 u)_i
// of every group and trait are the diagonal of Z'PZ and Z'Py (what
// G^-1 - G^-1 C G^-1 and G^-1 u are at a row at zero too), with the
// statistic, and the BLUP of the groups with its errors; in two units.
// Both runs take the equations in the factor form (the terms from the
// records, as the sparse equations form them there).
TEST(DenseRowsAtZero, OutlierStatisticsAndSolutionsOfTheGroupsAtThePoint) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double maximum = dense_logl(d, dense_maximum(d, unit));
    TempDir dir;
    write_case(dir, d, unit, "FORCE-SE\nAOM-RAN\n");
    const auto at = [](long id, int tr) { return id >= 1 && id <= kGroups ? 2 * static_cast<int>(id - 1) + tr - 1 : -1; };
    for (const std::vector<std::string>& run : {std::vector<std::string>{"--batch", "--dense", "m.par"},
                                                std::vector<std::string>{"--blup", "-c", "--batch", "--dense", "m.par"}}) {
      SCOPED_TRACE(run[0]);
      const RunResult r = run_tarsil(dir.path(), run);
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"),
                std::string::npos)
          << tail(r.out);
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.ok) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_LT(std::abs(relative_pivot(s.p)), 1e-9) << dir.read("BestPoint");
      const DenseSolution x = solve_dense(dense_model(d, s.p));
      const auto prior = [&](int k) { return k % 2 == 0 ? s.p.g[0] : s.p.g[2]; };
      EXPECT_EQ(expect_solution_lines("RnSoln_grp.dat", dir.read("RnSoln_grp.dat"), x.u[0], x.pev[0], at, prior),
                2 * kGroups);
      // T_ii is the difference of two terms of six records' worth of
      // R^-1, rounded by eps times the order of the equations and of G.
      const Matrix ri = inverse(Matrix{{s.p.e[0], s.p.e[1]}, {s.p.e[1], s.p.e[2]}});
      const double largest_ri = std::max({std::abs(ri[0][0]), std::abs(ri[0][1]), std::abs(ri[1][1])});
      const double eps = 2.220446049250313e-16, equations = 2.0 + 2.0 * kGroups;
      expect_outlier_terms("RnSoln_grp.dat", dir.read("RnSoln_grp.dat"), x.zpy[0], x.zpz[0], at, 0,
                           [&](int) { return (equations + 4.0) * 2.0 * eps * kPerGroup * largest_ri; });
    }
  }
}


// The same records under weights that follow the groups' variances of
// the point (WEIGHT w MACE grp, w 0.5, 1 and 2.5 in turn): record i's
// residual matrix has e_tu sqrt(g_tt g_uu) / w_i for element (t, u), so
// that at a row at zero of G (rank 1, both variances positive) the weights
// keep their values. The dense REML log L of that model.
double weight_of(int i) { return i % 3 == 0 ? 0.5 : i % 3 == 1 ? 1.0 : 2.5; }

std::array<double, 3> mace_residual(int i, const Point& p) {
  const double w = weight_of(i);
  return {p.e[0] * p.g[0] / w, p.e[1] * std::sqrt(p.g[0] * p.g[2]) / w, p.e[2] * p.g[2] / w};
}

double mace_logl(const Records& d, const Point& p) {
  const int n = 2 * kRecords;
  if (!(p.e[0] > 0.0 && p.e[0] * p.e[2] > p.e[1] * p.e[1] && p.g[0] > 0.0 && p.g[2] > 0.0 &&
        p.g[0] * p.g[2] - p.g[1] * p.g[1] >= -1e-12 * p.g[0] * p.g[2]))
    return -1e300;
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 3, 0.0);
  auto at = [&](int i, int j) -> double& { return v[static_cast<std::size_t>(j) * n + i]; };
  for (int i = 0; i < kRecords; ++i) {
    for (int j = 0; j < kRecords; ++j)
      if (i / kPerGroup == j / kPerGroup) {
        at(i, j) += p.g[0];
        at(kRecords + i, kRecords + j) += p.g[2];
        at(i, kRecords + j) += p.g[1];
        at(kRecords + j, i) += p.g[1];
      }
    const std::array<double, 3> r = mace_residual(i, p);
    at(i, i) += r[0];
    at(kRecords + i, kRecords + i) += r[2];
    at(i, kRecords + i) += r[1];
    at(kRecords + i, i) += r[1];
    xy[static_cast<std::size_t>(i)] = 1.0;
    xy[static_cast<std::size_t>(n) + kRecords + i] = 1.0;
    xy[static_cast<std::size_t>(2 * n) + i] = d.y1[static_cast<std::size_t>(i)];
    xy[static_cast<std::size_t>(2 * n) + kRecords + i] = d.y2[static_cast<std::size_t>(i)];
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, 2);
}

// Its dense model at p (dense_model's, the residual matrices weighted).
DenseModel mace_model(const Records& d, const Point& p) {
  DenseModel m = dense_model(d, p);
  for (int i = 0; i < kRecords; ++i) {
    const std::array<double, 3> r = mace_residual(i, p);
    m.r[2 * i][2 * i] = r[0];
    m.r[2 * i][2 * i + 1] = m.r[2 * i + 1][2 * i] = r[1];
    m.r[2 * i + 1][2 * i + 1] = r[2];
  }
  return m;
}

// The weighted records and their parameter file: E starts at (2, 0.1; 3)
// on the scale of 1 (a record's residual variance is e_tt g_tt / w), G at
// (1, 0.1; g22) times the unit squared; the SPECIAL block's lines after
// the WEIGHT line.
void write_weighted_case(const TempDir& dir, const Records& d, double unit, const std::string& special,
                         double g22 = 1.0) {
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i)
    dat << i + 1 << " " << 1 + i / kPerGroup << " 1 " << d.y1[static_cast<std::size_t>(i)] << " "
        << d.y2[static_cast<std::size_t>(i)] << " " << weight_of(i) << "\n";
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  const double u2 = unit * unit;
  par << "DATA d.dat\nid\ngrp " << kGroups << "\none 1\ny1\ny2\nw\nEND\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\n"
      << "FIX one\nRAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR grp 2\n"
      << u2 << " " << 0.1 * u2 << "\n" << g22 * u2 << "\nVAR residual 2\n2 0.1\n3\n"
      << "SPECIAL\nWEIGHT w MACE grp\n" << special << "END\n";
  dir.write("m.par", par.str());
}

// The outlier statistics of the groups (AOM-RAN) of the records under
// MACE weights of the groups' full matrix, whose maximum holds G at rank 1
// (checked as in the test of the runs from the point: log L falls out of
// rank 1 along w w'), both variances of G positive there. The maximum lies
// at the end of a long ridge: along it G's second variance falls as the
// residual's element of trait 2 rises against it, the records' residual
// variances held (from the start g_22 goes down some 50 times and e_22 up
// as much), and the residual's elements are ratios, of unit 1 beside the
// groups' in the unit squared. AI-REML from the parameter file at
// a criterion of 1e-8 on log L ends with status 0 within 1e-6 of the dense
// maximum of the model so weighted, the row at zero exactly 0,
// RnSoln_grp.dat holding the dense Z'PZ and Z'Py at BestPoint's point.
// Each maximiser at its default criterion (5e-4): AI-REML, EM and PX-EM
// (which switch to AI-REML under such weights), Powell's search and the
// simplex end with status 0 within the criterion of the maximum (the last
// steps along the ridge rise some 0.05 to 0.4 of the step before: AI-REML
// ends 5e-7 below it, the simplex 4.6e-6, in both units), or, the
// searches, unconverged saying why (Powell's search, some 1e-4 below in
// both units); AI-REML goes on from
// each end to the maximum. From AI-REML's BestPoint as written and as an
// earlier version wrote it (the row at its pivot) a continuation by
// AI-REML, Powell's search and the simplex, --best, --blup -c and
// --like1 -c end there with those terms; in two units. The same estimation without the
// outlier statistics reaches the maximum too. (Before, AI-REML took 60
// iterates to end 0.81 below it with status 4, the shift of its steps
// cutting those along the ridge, and in the factor form a step along it
// was left out as an eigenvector of the Newton matrix below 1e-10 of its
// largest eigenvalue; the outlier statistics kept the inverses of the
// matrices, the row at zero at its pivot.)
// The dense maximum at rank 1 of the records under those weights: Newton
// steps on central differences in the factors of G (in the unit) and of E
// (a ratio, on the scale of 1).
Point mace_maximum(const Records& d, double unit) {
  const Factors start{0.8 * unit, 0.2 * unit, 1.7, 0.1, 1.7};
  const std::vector<std::size_t> free{0, 1, 2, 3, 4};
  const Factors x = newton_on_differences([&](const Factors& y) { return mace_logl(d, at_rank_one(y)); }, start, free,
                                          [&](const Factors& y) {
                                            std::vector<double> h;
                                            for (const std::size_t a : free)
                                              h.push_back(1e-4 * std::max(std::abs(y[a]), a < 2 ? 1e-2 * unit : 1e-2));
                                            return h;
                                          });
  return at_rank_one(x);
}

TEST(DenseRowsAtZero, OutlierStatisticsUnderWeightsThatFollowTheGroupsMatrix) {
  OneThread one;
  const std::string tight = "--aireml60,1e-8";
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const Point top = mace_maximum(d, unit);
    const double maximum = mace_logl(d, top);
    ASSERT_GT(top.g[2], 0.0);
    {
      const double g1 = std::sqrt(top.g[0]), g2 = top.g[1] / g1, t = 1e-3 * (top.g[0] + top.g[2]);
      const double w1 = -g2 / std::hypot(g1, g2), w2 = g1 / std::hypot(g1, g2);
      Point out = top;
      out.g = {top.g[0] + t * w1 * w1, top.g[1] + t * w1 * w2, top.g[2] + t * w2 * w2};
      ASSERT_LT(mace_logl(d, out), maximum - 1e-6);
    }
    const auto at = [](long id, int tr) { return id >= 1 && id <= kGroups ? 2 * static_cast<int>(id - 1) + tr - 1 : -1; };
    // The terms of the outlier statistics in the files of a run at p.
    const auto expect_terms = [&](const TempDir& dir, const Point& p) {
      const DenseSolution s = solve_dense(mace_model(d, p));
      double largest_ri = 0.0;
      for (int i = 0; i < 3; ++i) {
        const std::array<double, 3> r = mace_residual(i, p);
        const Matrix ri = inverse(Matrix{{r[0], r[1]}, {r[1], r[2]}});
        largest_ri = std::max({largest_ri, std::abs(ri[0][0]), std::abs(ri[0][1]), std::abs(ri[1][1])});
      }
      const double eps = 2.220446049250313e-16, equations = 2.0 + 2.0 * kGroups;
      expect_outlier_terms("RnSoln_grp.dat", dir.read("RnSoln_grp.dat"), s.zpy[0], s.zpz[0], at, 0,
                           [&](int) { return (equations + 4.0) * 2.0 * eps * kPerGroup * largest_ri; });
    };
    const auto at_maximum = [&](const TempDir& dir) {
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.ok) << dir.read("BestPoint");
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(mace_logl(d, s.p), maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_LT(std::abs(relative_pivot(s.p)), 1e-9) << dir.read("BestPoint");
    };
    TempDir dir;
    write_weighted_case(dir, d, unit, "FORCE-SE\nAOM-RAN\n");
    {
      const RunResult r = run_tarsil(dir.path(), {"--batch", tight, "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"),
                std::string::npos)
          << tail(r.out);
      at_maximum(dir);
      expect_terms(dir, stored_point(dir).p);
    }
    const std::string written = dir.read("BestPoint");
    // Each maximiser from the parameter file at its default criterion
    // (5e-4 on log L): AI-REML, and EM and PX-EM, which switch to it under
    // these weights, end converged below the maximum by no more than the
    // criterion; Powell's search and the simplex so too, or unconverged,
    // saying why; AI-REML goes on from each end to the maximum.
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(road);
      const bool derivative_free = std::string(road) == "--powell" || std::string(road) == "--simplex";
      TempDir other;
      write_weighted_case(other, d, unit, "FORCE-SE\nAOM-RAN\n");
      const RunResult r = run_tarsil(other.path(), {"--batch", road, "m.par"});
      if (r.status != 0 && derivative_free) {
        EXPECT_EQ(r.status, 4) << tail(r.out);
        EXPECT_NE(r.out.find("Estimation ended WITHOUT CONVERGENCE"), std::string::npos) << tail(r.out);
        EXPECT_NE(r.out.find("continue the estimation from it with run option -c"), std::string::npos) << tail(r.out);
      } else {
        ASSERT_EQ(r.status, 0) << tail(r.out);
        if (!derivative_free && std::string(road) != "--aireml") {
          EXPECT_NE(r.out.find("switching to AI-REML only"), std::string::npos) << tail(r.out);
        }
      }
      const Stored s = stored_point(other);
      ASSERT_TRUE(s.ok) << other.read("BestPoint");
      // (BestPoint states log L to its seventh decimal.)
      EXPECT_NEAR(s.logl, mace_logl(d, s.p), 1e-6) << other.read("BestPoint");
      EXPECT_LT(s.logl, maximum + 1e-6) << other.read("BestPoint");
      if (r.status == 0) {
        EXPECT_GT(s.logl, maximum - 5e-4) << other.read("BestPoint");
        EXPECT_LT(std::abs(relative_pivot(s.p)), 1e-9) << other.read("BestPoint");
      }
      const RunResult c = run_tarsil(other.path(), {"--batch", tight, "-c", "m.par"});
      ASSERT_EQ(c.status, 0) << tail(c.out);
      at_maximum(other);
      expect_terms(other, stored_point(other).p);
    }
    const std::vector<RunFromPoint> runs{{{"-c"}, true},      {{"--powell", "-c"}, true}, {{"--simplex", "-c"}, true},
                                         {{"--best"}, false}, {{"--blup", "-c"}, false},  {{"--like1", "-c"}, false}};
    const Point point = stored_point(dir).p;
    for (const std::string& file : {written, earlier_version(written, point)}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        if (run.options[0] == "--best") return;
        EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
                  std::string::npos)
            << tail(c.out);
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), maximum, 1e-6);
          return;
        }
        // (The runs at the point as it stands take the row at zero as 0,
        // from either file: the terms of the point as written.)
        if (run.estimates) at_maximum(dir);
        expect_terms(dir, run.estimates ? stored_point(dir).p : point);
      });
    }
    // Without the outlier statistics: the same estimation.
    TempDir plain;
    write_weighted_case(plain, d, unit, "");
    const RunResult r = run_tarsil(plain.path(), {"--batch", tight, "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    at_maximum(plain);
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// Under MACE weights of the groups' full matrix a record's residual
// variance is e_tu sqrt(g_tt g_uu) / w: E is a ratio, free of the records'
// unit, and the same records in another unit are the same model, G times
// the unit squared, E as it stands, log L moved by a constant. So each
// maximiser from the same parameter file (E at (2, 0.1; 3), G at the unit
// squared times (1, 0.1; 1)) ends converged in both units, within the
// criterion (5e-4) of the dense maximum of its unit, and Powell's search
// from its BestPoint (-c) ends there too. (Before, Powell's three searches
// each met their own criteria and each still gained more than 5e-4 as they
// crept along the ridge: they ended unconverged, status 4, 9.8e-5 and
// 9.1e-5 below the maximum, where the check by AI-REML that follows a
// search that settled reached it from the simplex's end. Before that, the
// analysis held E as a variance of the trait, in the square of its unit:
// in standard units it stood some 1 / u^2 apart in the two units, the
// limit for small pivots raised its start in the unit 37 alone, and
// Powell's search ended converged in the unit 37 and unconverged, status
// 4, in the unit 0.007, the simplex too.) So too from a start low in
// trait 2, G at (1, 0.1; 0.01) times the unit squared (at rank 1, its
// second pivot raised to a hundredth of the variance as the start is
// fixed): the Newton steps of AI-REML there, solved scaled to a unit
// diagonal, have a slope (the rise they promise) far below the limit at
// which a step is halved (six iterates, and the steps at rank 1, reach
// the maximum). (Before, the halving read the slope of the scaled step by
// the unscaled gradient, and halved the first step three times where its
// own slope, -590, asked for none: AI-REML, EM and PX-EM ended at the
// limit of 10 iterates, status 4, 2.76 below the maximum in both units;
// before the residual was held as a ratio, 0.60 and 0.20 below in the
// units 0.007 and 37.) (Each maximiser a test of its own.)
class MaceWeightsOfTheGroupsMatrix : public ::testing::TestWithParam<const char*> {};

TEST_P(MaceWeightsOfTheGroupsMatrix, EndTheSameInEveryUnit) {
  OneThread one;
  const char* road = GetParam();
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double maximum = mace_logl(d, mace_maximum(d, unit));
    const auto converged = [&](const TempDir& dir, const RunResult& r) {
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.ok) << dir.read("BestPoint");
      const double logl = mace_logl(d, s.p);
      // (BestPoint states log L to its seventh decimal.)
      EXPECT_NEAR(s.logl, logl, 1e-6) << dir.read("BestPoint");
      EXPECT_LT(logl, maximum + 1e-6) << dir.read("BestPoint");
      EXPECT_GT(logl, maximum - 5e-4) << dir.read("BestPoint");
    };
    for (const double g22 : {1.0, 0.01}) {
      SCOPED_TRACE("g22 starting at " + std::to_string(g22) + " times the unit squared");
      TempDir dir;
      write_weighted_case(dir, d, unit, "", g22);
      {
        SCOPED_TRACE(road);
        converged(dir, run_tarsil(dir.path(), {"--batch", road, "m.par"}));
      }
      SCOPED_TRACE("--powell -c from its BestPoint");
      converged(dir, run_tarsil(dir.path(), {"--batch", "--powell", "-c", "m.par"}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DenseRowsAtZero, MaceWeightsOfTheGroupsMatrix,
                         ::testing::Values("--aireml", "--emalg", "--pxem", "--powell", "--simplex"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param + 2;
                           name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
                           return name;
                         });

}  // namespace
}  // namespace tarsil::testing
