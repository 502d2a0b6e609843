// The result files of an estimation with a diagonal covariance matrix on
// the log scale of its variances (DIA, the default scale), whose equations
// hold the coefficients of each random effect on the factor of its matrix:
// a litter effect of two traits (VAR litter 2 DIA) beside the animal's
// genetic effect (NRM, 2 x 2), a fixed interaction of two columns and a
// covariable, records with missing values; and the same for one trait.
// The solution files hold the solutions on the scale of the traits, with
// standard errors and accuracies, as the dense BLUP at the estimates gives
// them; so do the fixed solutions and the residuals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "dense_solutions.h"
#include "example_checks.h"
#include "lcg.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr double missing = -99.0;

struct Line {
  int animal = 0, litter = 0, fa = 0, fb = 0;
  double x = 0.0, y[2] = {0.0, 0.0};
};

// Six sires and six dams, sixteen litters of four, one line per animal.
struct Litters {
  std::string ped;
  std::vector<Line> lines;
};

Litters litters() {
  Litters d;
  Lcg r{20261229};
  std::ostringstream ped;
  std::map<int, std::pair<double, double>> bv;
  for (int i = 1; i <= 12; ++i) {
    ped << i << " 0 0\n";
    bv[i] = {1.1 * r.normal(), 1.0 * r.normal()};
  }
  int id = 13;
  for (int l = 1; l <= 16; ++l) {
    const int s = 1 + (l - 1) % 6, dam = 7 + ((l - 1) * 5) % 6;
    const double le1 = 0.9 * r.normal(), le2 = 0.6 * r.normal();
    for (int k = 0; k < 4; ++k, ++id) {
      ped << id << ' ' << s << ' ' << dam << '\n';
      const double a1 = 0.5 * (bv[s].first + bv[dam].first) + 0.8 * r.normal();
      const double a2 = 0.5 * (bv[s].second + bv[dam].second) + 0.7 * r.normal();
      bv[id] = {a1, a2};
      Line line;
      line.animal = id;
      line.litter = l;
      line.fa = 1 + static_cast<int>(2 * r.uniform());
      line.fb = 1 + static_cast<int>(3 * r.uniform());
      line.x = std::round(100.0 * (1.0 + 4.0 * r.uniform())) / 100.0;
      line.y[0] = 10.0 + 0.5 * line.fa + 0.3 * line.fa * line.fb + 0.4 * line.x + a1 + le1 + r.normal();
      line.y[1] = 20.0 + line.fa + 0.2 * line.x + a2 + 0.2 * a1 + le2 + 1.2 * r.normal();
      const double u = r.uniform();
      if (u < 0.15) line.y[0] = missing;
      else if (u < 0.3) line.y[1] = missing;
      d.lines.push_back(line);
    }
  }
  d.ped = ped.str();
  return d;
}

std::string data_text(const Litters& d) {
  std::ostringstream out;
  out.precision(10);
  for (const Line& l : d.lines)
    out << l.animal << ' ' << l.litter << ' ' << l.fa << ' ' << l.fb << ' ' << l.x << ' ' << l.y[0] << ' ' << l.y[1]
        << '\n';
  return out.str();
}

std::string par_text(int nq, bool outliers) {
  std::string p = "DATA pi.dat\nanimal\nlitter 20\nfa 2\nfb 3\nx\ny1\ny2\nEND\nPEDS pi.ped\n";
  if (nq == 2)
    p += "ANALYSIS MUV 2\nMODEL EQ\nFIX fa*fb\nCOV x(1)\nRAN animal NRM\nRAN litter IDE\nTRAIT y1 1 -99\n"
         "TRAIT y2 2 -99\nEND MODEL\nVAR animal 2\n1.0 0.3\n1.0\nVAR litter 2 DIA\n0.5\n0.3\n"
         "VAR residual 2\n1.0 0.2\n2.0\n";
  else
    p += "ANALYSIS UNI\nMODEL\nFIX fa*fb\nCOV x(1)\nRAN animal NRM\nRAN litter IDE\nTRAIT y1 -99\nEND MODEL\n"
         "VAR animal 1\n1.0\nVAR litter 1 DIA\n0.5\nVAR residual 1\n1.0\n";
  return p + (outliers ? "SPECIAL\nFORCE-SE\nAOM-RAN\nEND\n" : "SPECIAL\nFORCE-SE\nEND\n");
}

struct Case {
  const char* name;
  int nq;
  bool outliers;  // AOM-RAN: the outlier statistics of the random effects
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The records in the order of the data file, traits in order within a
// line, and the dense model of the litters at the matrices rmat, ga, gl
// (residual, animal, litter): X per trait the six cells of fa*fb and the
// covariable.
struct Rec {
  int line, t;
};
struct DenseLitters {
  CodedRelationships rel;
  int na = 0, nl = 16;
  Matrix a;
  std::vector<Rec> recs;
  DenseModel m;
  std::map<std::pair<int, int>, std::size_t> cells;  // (trait, cell code) -> column
  std::map<int, std::size_t> covariable;            // trait -> column
};
DenseLitters dense_litters(const Litters& d, int nq, const Matrix& rmat, const Matrix& ga, const Matrix& gl) {
  DenseLitters dl;
  dl.rel = tabular_nrm_of_codes(d.ped);
  const CodedRelationships& rel = dl.rel;
  const int na = dl.na = static_cast<int>(rel.ids.size()), nl = dl.nl;
  std::vector<Rec>& recs = dl.recs;
  for (std::size_t i = 0; i < d.lines.size(); ++i)
    for (int t = 0; t < nq; ++t)
      if (d.lines[i].y[t] != missing) recs.push_back({static_cast<int>(i), t});
  const int n = static_cast<int>(recs.size());
  DenseModel& m = dl.m;
  m.r = zeros(n);
  Matrix& a = dl.a;
  a = zeros(na);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) a[i][j] = rel.a[static_cast<std::size_t>(j) * na + i];
  DenseModel::Random animal{zeros(n, na * nq), kronecker_levels(ga, a)};
  Matrix ident = zeros(nl);
  for (int l = 0; l < nl; ++l) ident[l][l] = 1.0;
  DenseModel::Random litter{zeros(n, nl * nq), kronecker_levels(gl, ident)};
  for (int i = 0; i < n; ++i) {
    const Line& l = d.lines[static_cast<std::size_t>(recs[i].line)];
    const int t = recs[i].t;
    m.y.push_back(l.y[t]);
    for (int j = 0; j < n; ++j)
      if (recs[j].line == recs[i].line) m.r[i][j] = rmat[t][recs[j].t];
    animal.z[i][static_cast<std::size_t>(rel.at.at(l.animal)) * nq + t] = 1.0;
    litter.z[i][static_cast<std::size_t>(l.litter - 1) * nq + t] = 1.0;
  }
  m.random = {animal, litter};
  auto& cells = dl.cells;
  auto& covariable = dl.covariable;
  for (int t = 0; t < nq; ++t) {
    for (int fa = 1; fa <= 2; ++fa)
      for (int fb = 1; fb <= 3; ++fb) {
        cells[{t, fa * 10 + fb}] = m.x.size();
        std::vector<double> c(static_cast<std::size_t>(n), 0.0);
        for (int i = 0; i < n; ++i) {
          const Line& l = d.lines[static_cast<std::size_t>(recs[i].line)];
          if (recs[i].t == t && l.fa == fa && l.fb == fb) c[static_cast<std::size_t>(i)] = 1.0;
        }
        m.x.push_back(c);
      }
    std::vector<double> c(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      if (recs[i].t == t) c[static_cast<std::size_t>(i)] = d.lines[static_cast<std::size_t>(recs[i].line)].x;
    covariable[t] = m.x.size();
    m.x.push_back(c);
  }
  return dl;
}

class LogScaleSolutions : public ::testing::TestWithParam<Case> {};

TEST_P(LogScaleSolutions, FilesHoldTheDenseBlupOnTheScaleOfTheTraits) {
  const int nq = GetParam().nq;
  const bool outliers = GetParam().outliers;
  const Litters d = litters();
  TempDir dir;
  dir.write("pi.ped", d.ped);
  dir.write("pi.dat", data_text(d));
  dir.write("pi.par", par_text(nq, outliers));
  // The two-trait REML maximum of these records lies on the edge of the
  // parameter space: trait 2's genetic variance given trait 1 ends held at
  // the limit for small pivots, and its residual one falls towards zero.
  // On the natural scale the first Newton steps carry the genetic pivot far
  // past zero and are cut to a few hundredths, until it falls below the
  // switch to the log scale; there the residual pivot creeps as slope and
  // curvature vanish together: 13 iterates where the default limit is 11
  // (1.4 x 8 parameters).
  const RunResult run =
      nq == 2 ? run_tarsil(dir.path(), {"--batch", "--aireml20", "pi.par"}) : run_tarsil(dir.path(), {"--batch", "pi.par"});
  ASSERT_TRUE(ended_normally(run)) << run.out;
  // The matrices at the estimates.
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  std::size_t at = 0;
  const Matrix rmat = take_matrix(best.values, at, nq);
  const Matrix ga = take_matrix(best.values, at, nq);
  Matrix gl = zeros(nq);
  for (int t = 0; t < nq; ++t) gl[t][t] = best.values.at(at++);
  ASSERT_EQ(at, best.values.size());
  for (int t = 0; t < nq; ++t) ASSERT_GT(gl[t][t], 0.01) << "a litter variance at its bound";

  const DenseLitters dl = dense_litters(d, nq, rmat, ga, gl);
  const CodedRelationships& rel = dl.rel;
  const int na = dl.na, nl = dl.nl;
  const Matrix& a = dl.a;
  const std::vector<Rec>& recs = dl.recs;
  const DenseModel& m = dl.m;
  const auto& cells = dl.cells;
  const auto& covariable = dl.covariable;
  const DenseSolution s = solve_dense(m);
  ASSERT_EQ(s.kept.size(), m.x.size()) << "every cell has records";

  // No file of the coefficients on the factor: the solutions are those of
  // the traits.
  EXPECT_FALSE(dir.exists("RnSoln_animal-tr.dat"));
  EXPECT_FALSE(dir.exists("RnSoln_litter-tr.dat"));
  const int animals = expect_solution_lines(
      "RnSoln_animal.dat", dir.read("RnSoln_animal.dat"), s.u[0], s.pev[0],
      [&](long id, int tr) { return rel.at.at(static_cast<int>(id)) * nq + tr - 1; },
      [&](int k) { return ga[static_cast<std::size_t>(k % nq)][static_cast<std::size_t>(k % nq)] * a[k / nq][k / nq]; });
  // Every animal of the equations: those with records and their parents
  // (one trait leaves out the animals that have none and no offspring).
  EXPECT_EQ(animals, static_cast<int>(solution_lines(dir.read("RnSoln_animal.dat")).size()));
  std::map<int, bool> recorded;
  for (const Rec& x : recs) recorded[d.lines[static_cast<std::size_t>(x.line)].animal] = true;
  EXPECT_GE(animals, static_cast<int>(recorded.size()) * nq);
  const int litters_seen = expect_solution_lines(
      "RnSoln_litter.dat", dir.read("RnSoln_litter.dat"), s.u[1], s.pev[1],
      [&](long id, int tr) { return static_cast<int>(id - 1) * nq + tr - 1; },
      [&](int k) { return gl[static_cast<std::size_t>(k % nq)][static_cast<std::size_t>(k % nq)]; });
  EXPECT_EQ(litters_seen, nl * nq);
  expect_residual_lines(dir.read("Residuals.dat"), m.y, s);
  if (outliers) {
    // The rounding of T_ii = (A^-1)_ll (G^-1)_kk - q' C^-1 q, q the column
    // of A^-1 (x) G^-1 of coefficient k of level l, whose two terms cancel
    // where the level has no records: the product through the factor of
    // the equations, of order the number of equations, rounds each by
    // some of its units in the last place (eps times that order times the
    // first term), and the turn to the scale of the traits, by the inverse
    // factor of G, adds q^2 such terms weighted by (sum_i |L^-1_ik|)^2, at
    // most q (G^-1)_kk. (Where G holds a pivot at its limit, (G^-1)_kk is
    // a thousand times the inverse of the trait's variance and more.)
    const double eps = 2.220446049250313e-16;
    const double equations = static_cast<double>(m.x.size()) + static_cast<double>((na + nl) * nq);
    const Matrix ai = inverse(a), gai = inverse(ga), gli = inverse(gl);
    auto rounding = [&](const Matrix& level_inverse, const Matrix& g_inverse) {
      return [&, level_inverse, g_inverse](int k) {
        const std::size_t l = static_cast<std::size_t>(k / nq), t = static_cast<std::size_t>(k % nq);
        return (equations + nq * nq) * nq * eps * level_inverse[l][l] * g_inverse[t][t];
      };
    };
    Matrix li = zeros(nl);
    for (int l = 0; l < nl; ++l) li[l][l] = 1.0;
    // After the accuracy: the inbreeding of the animals, then T_ii,
    // (G^-1 u)_i and AOMstat.
    expect_outlier_terms(
        "RnSoln_animal.dat", dir.read("RnSoln_animal.dat"), s.zpy[0], s.zpz[0],
        [&](long id, int tr) { return rel.at.at(static_cast<int>(id)) * nq + tr - 1; }, 1, rounding(ai, gai));
    expect_outlier_terms(
        "RnSoln_litter.dat", dir.read("RnSoln_litter.dat"), s.zpy[1], s.zpz[1],
        [&](long id, int tr) { return static_cast<int>(id - 1) * nq + tr - 1; }, 0, rounding(li, gli));
  }

  // Fixed effects: the differences between cells, the regression and its
  // standard error.
  const FixedFile fix = fixed_solutions(dir.read("FixSolutions.out"));
  for (int t = 0; t < nq; ++t) {
    const auto [slope, slope_se] = fix.covariable.at(t + 1);
    const std::size_t c = covariable.at(t);
    EXPECT_NEAR(slope, s.b[c], 5e-6 * std::abs(s.b[c])) << "trait " << t + 1;
    EXPECT_NEAR(slope_se, std::sqrt(s.b_cov[c][c]), 5e-6 * std::sqrt(s.b_cov[c][c])) << "trait " << t + 1;
    const double first = fix.level.at({t + 1, "1*1"});
    for (const auto& [key, col] : cells) {
      if (key.first != t) continue;
      const std::string code = std::to_string(key.second / 10) + "*" + std::to_string(key.second % 10);
      const double want = s.b[col] - s.b[cells.at({t, 11})];
      EXPECT_NEAR(fix.level.at({t + 1, code}) - first, want, 5e-6 * (std::abs(first) + std::abs(fix.level.at({t + 1, code}))))
          << "trait " << t + 1 << " cell " << code;
    }
  }
}

// The outlier statistics of random effects (AOM-RAN) at a point with a
// litter variance of 0 (trait 2's) that --blup takes as it stands: the
// random effects enter the equations through the factors of their
// matrices, the litter's a column at zero, and both files give T_ii and
// (G^-1 u)_i as the dense model's diagonal of Z'PZ and Z'Py (what
// G^-1 - G^-1 C G^-1 and G^-1 u are at a singular G too), with the
// statistic, in two units of the records (x 0.007 and x 37). The
// animals' terms come through the inverse of their factor, with the
// rounding of the test above; the litters', from the records, round their
// two terms of the size of Z'R^-1 Z (four records of each litter times the
// largest element of R^-1) by eps times the order of the equations and of
// G. (Before, a layout with these statistics kept the inverse of the
// litter matrix, its variance at the pivot of a row at zero.)
TEST(LogScaleSolutionsAtZero, OutlierStatisticsWithALitterVarianceAtZero) {
  const Litters base = litters();
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE(::testing::Message() << "records times " << unit);
    Litters d = base;
    for (Line& l : d.lines)
      for (double& y : l.y)
        if (y != missing) y *= unit;
    const double u2 = unit * unit;
    const Matrix rmat{{1.0 * u2, 0.2 * u2}, {0.2 * u2, 2.0 * u2}};
    const Matrix ga{{1.0 * u2, 0.3 * u2}, {0.3 * u2, 1.0 * u2}};
    const Matrix gl{{0.5 * u2, 0.0}, {0.0, 0.0}};
    std::ostringstream par;
    par.precision(17);
    par << "DATA pi.dat\nanimal\nlitter 20\nfa 2\nfb 3\nx\ny1\ny2\nEND\nPEDS pi.ped\n"
        << "ANALYSIS MUV 2\nMODEL EQ\nFIX fa*fb\nCOV x(1)\nRAN animal NRM\nRAN litter IDE\nTRAIT y1 1 -99\n"
        << "TRAIT y2 2 -99\nEND MODEL\nVAR animal 2\n" << ga[0][0] << " " << ga[0][1] << "\n" << ga[1][1]
        << "\nVAR litter 2 DIA\n" << gl[0][0] << "\n0\nVAR residual 2\n" << rmat[0][0] << " " << rmat[0][1] << "\n"
        << rmat[1][1] << "\nSPECIAL\nFORCE-SE\nAOM-RAN\nEND\n";
    TempDir dir;
    dir.write("pi.ped", d.ped);
    dir.write("pi.dat", data_text(d));
    dir.write("pi.par", par.str());
    const RunResult run = run_tarsil(dir.path(), {"--batch", "--blup", "pi.par"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
        << run.out;
    const int nq = 2;
    const DenseLitters dl = dense_litters(d, nq, rmat, ga, gl);
    const DenseSolution s = solve_dense(dl.m);
    ASSERT_EQ(s.kept.size(), dl.m.x.size()) << "every cell has records";
    const double eps = 2.220446049250313e-16;
    const double equations = static_cast<double>(dl.m.x.size()) + static_cast<double>((dl.na + dl.nl) * nq);
    const Matrix ai = inverse(dl.a), gai = inverse(ga), ri = inverse(rmat);
    const double largest_ri = std::max({std::abs(ri[0][0]), std::abs(ri[0][1]), std::abs(ri[1][1])});
    expect_outlier_terms(
        "RnSoln_animal.dat", dir.read("RnSoln_animal.dat"), s.zpy[0], s.zpz[0],
        [&](long id, int tr) { return dl.rel.at.at(static_cast<int>(id)) * nq + tr - 1; }, 1,
        [&](int k) {
          const std::size_t l = static_cast<std::size_t>(k / nq), t = static_cast<std::size_t>(k % nq);
          return (equations + nq * nq) * nq * eps * ai[l][l] * gai[t][t];
        });
    expect_outlier_terms(
        "RnSoln_litter.dat", dir.read("RnSoln_litter.dat"), s.zpy[1], s.zpz[1],
        [&](long id, int tr) { return static_cast<int>(id - 1) * nq + tr - 1; }, 0,
        [&](int) { return (equations + nq * nq) * nq * eps * 4.0 * largest_ri; });
  }
}

INSTANTIATE_TEST_SUITE_P(Models, LogScaleSolutions,
                         ::testing::Values(Case{"TwoTraits", 2, false}, Case{"OneTrait", 1, false},
                                           Case{"TwoTraitsWithOutlierStatistics", 2, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarsil::testing
