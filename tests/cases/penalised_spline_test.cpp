// A penalised spline of age (quadratic B-splines, four coefficients after
// the first function) next to a fixed herd effect, run from a parameter
// file. Against it, a dense REML built here: the spline coefficients are
// c = U0 b + U+ u with U0 the null space of the penalty (fixed) and
// u ~ N(0, sigma^2 L+^-1) on its range (difference penalties D'D), or
// c ~ N(0, sigma^2 M) for the structure M(i, j) = 1 - |i - j| / n; then
// -2 log L = log|V| + log|X'V^-1 X| + y'Py with the bases from a
// Cox-de Boor recursion written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "basis_reference.h"
#include "dense_loglike.h"
#include "herd_age_records.h"
#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

std::string data_text(const std::vector<HerdAgeRecord>& recs) {
  std::ostringstream d;
  d.precision(12);
  for (std::size_t i = 0; i < recs.size(); ++i) d << i + 1 << " " << recs[i].herd << " " << recs[i].age << " " << recs[i].y << "\n";
  return d.str();
}

std::string par_text(const std::string& code, double vs, double ve) {
  std::ostringstream p;
  p.precision(12);
  p << "DATA ps.dat\nid 90\nherd 3\nage\ny\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nCOV age(4,PSPQ) " << code
    << "\nTR y\nEND\nVAR age 1\n" << vs << "\nVAR residual 1\n" << ve << "\n";
  return p.str();
}

constexpr int kCoef = 4;  // spline coefficients: functions 2..5 of five

// The covariance structure K of the coefficients (its pseudo-inverse for
// a difference penalty) and the null-space vectors of the penalty, by
// LAPACK.
void structure(const std::string& code, std::vector<double>& k, std::vector<std::vector<double>>& null) {
  const int n = kCoef;
  std::vector<double> a(n * n, 0.0);
  if (code == "CAN") {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[j * n + i] = 1.0 - std::abs(i - j) / static_cast<double>(n);
    k = a;
    null.clear();
    return;
  }
  const int order = code == "DD1" ? 1 : 2;
  // D: (n - order) rows of differences.
  std::vector<std::vector<double>> d;
  for (int r = 0; r + order < n; ++r) {
    std::vector<double> row(n, 0.0);
    if (order == 1) row[r] = -1.0, row[r + 1] = 1.0;
    else row[r] = 1.0, row[r + 1] = -2.0, row[r + 2] = 1.0;
    d.push_back(row);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (const auto& row : d) a[j * n + i] += row[i] * row[j];
  std::vector<double> w(n);
  int nn = n, lwork = -1, info = 0;
  double q = 0;
  dsyev_("V", "U", &nn, a.data(), &nn, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(lwork);
  dsyev_("V", "U", &nn, a.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  k.assign(n * n, 0.0);
  null.clear();
  for (int e = 0; e < n; ++e) {
    const double* v = &a[e * n];
    if (w[e] < 1e-9) {
      null.emplace_back(v, v + n);
      continue;
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) k[j * n + i] += v[i] * v[j] / w[e];
  }
  ASSERT_EQ(static_cast<int>(null.size()), order);
}

// With groups (one per record), V gains vg for two records of a group.
double dense_minus2logl(const std::vector<HerdAgeRecord>& recs, const std::string& code, double vs, double ve,
                        const std::vector<int>& groups = {}, double vg = 0.0) {
  std::vector<double> k;
  std::vector<std::vector<double>> null;
  structure(code, k, null);
  const int n = static_cast<int>(recs.size());
  const int p = 3 + static_cast<int>(null.size()), cols = p + 1;
  std::vector<std::vector<double>> b;
  for (const HerdAgeRecord& r : recs) {
    const std::vector<double> all = bspline_row(1, 10, 2, kCoef + 1, r.age);
    b.emplace_back(all.begin() + 1, all.end());
  }
  std::vector<double> xy(static_cast<std::size_t>(n) * cols, 0.0), v(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    xy[static_cast<std::size_t>(recs[i].herd - 1) * n + i] = 1.0;
    for (std::size_t z = 0; z < null.size(); ++z) {
      double s = 0.0;
      for (int c = 0; c < kCoef; ++c) s += b[i][c] * null[z][c];
      xy[(3 + z) * n + i] = s;
    }
    xy[static_cast<std::size_t>(p) * n + i] = recs[i].y;
    for (int j = 0; j < n; ++j) {
      double g = 0.0;
      for (int s = 0; s < kCoef; ++s)
        for (int t = 0; t < kCoef; ++t) g += b[i][s] * k[t * kCoef + s] * b[j][t];
      const bool grouped = !groups.empty() && groups[static_cast<std::size_t>(i)] == groups[static_cast<std::size_t>(j)];
      v[static_cast<std::size_t>(j) * n + i] = vs * g + (grouped ? vg : 0.0) + (i == j ? ve : 0.0);
    }
  }
  return reml_minus2logl(std::move(v), xy, n, p);
}

TEST(PenalisedSpline, LogLikelihoodAgainstTheDenseModelForEachStructure) {
  const std::vector<HerdAgeRecord> recs = herd_age_records();
  for (const char* code : {"DD1", "DD2", "CAN"})
    for (const auto& [vs, ve] : {std::pair{0.8, 1.5}, std::pair{6.0, 0.7}}) {
      SCOPED_TRACE(std::string(code) + " " + std::to_string(vs));
      TempDir dir;
      dir.write("ps.dat", data_text(recs));
      dir.write("ps.par", par_text(code, vs, ve));
      const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "ps.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      const double want = -0.5 * dense_minus2logl(recs, code, vs, ve);
      EXPECT_NEAR(printed_logl(r), want, 1e-8 * std::abs(want));
    }
}

// By AI-REML from two starts (the second also with the working variables
// of --super) and by EM: BestPoint (log L, counts, then the residual
// variance and the spline's) at one maximum of the dense log L.
TEST(PenalisedSpline, EstimatesFromTwoStartsAtTheDenseMaximum) {
  const std::vector<HerdAgeRecord> recs = herd_age_records();
  std::vector<double> maxima;
  const struct {
    double vs, ve;
    const char* maximiser;
  } starts[] = {{0.8, 1.5, "--aireml"}, {20.0, 0.3, "--aireml"}, {20.0, 0.3, "--emalg"}, {20.0, 0.3, "--super"}};
  for (const auto& [vs, ve, maximiser] : starts) {
    SCOPED_TRACE(std::string(maximiser) + " " + std::to_string(vs));
    TempDir dir;
    dir.write("ps.dat", data_text(recs));
    dir.write("ps.par", par_text("DD2", vs, ve));
    const RunResult r = run_tarsil(dir.path(), {"--batch", maximiser, "ps.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    std::istringstream in(dir.read("BestPoint"));
    double logl = 0.0, best_ve = 0.0, best_vs = 0.0;
    int nparm = 0, neqns = 0;
    in >> logl >> nparm >> neqns;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
    in >> best_ve >> best_vs;
    ASSERT_EQ(nparm, 2);
    const double at = -0.5 * dense_minus2logl(recs, "DD2", best_vs, best_ve);
    EXPECT_NEAR(logl, at, 1e-7 * std::abs(at));
    EXPECT_GT(logl, -0.5 * dense_minus2logl(recs, "DD2", vs, ve));
    // A maximum of the dense log L: no step of 1 % in either variance
    // climbs.
    for (const auto& [fs, fe] : {std::pair{1.01, 1.0}, std::pair{0.99, 1.0}, std::pair{1.0, 1.01}, std::pair{1.0, 0.99}})
      EXPECT_LE(-0.5 * dense_minus2logl(recs, "DD2", fs * best_vs, fe * best_ve), at + 1e-9);
    maxima.push_back(logl);
  }
  ASSERT_EQ(maxima.size(), 4u);
  for (std::size_t i = 1; i < maxima.size(); ++i) EXPECT_NEAR(maxima[0], maxima[i], 1e-4);
}

// Beside the spline, an effect of fifteen groups of six records (IDE, its
// values added to the records here), whose first-derivative traces come
// from one assembly of its part, read and cleared before the spline's
// part is assembled into the same store: AI-REML ends at a maximum of the
// dense log L with V = vs B K B' + vg Z Z' + ve I.
TEST(PenalisedSpline, BesideAnEffectOfGroupsAtTheDenseMaximum) {
  std::vector<HerdAgeRecord> recs = herd_age_records();
  const int n = static_cast<int>(recs.size());
  std::vector<int> groups;  // of each record
  for (int i = 0; i < n; ++i) groups.push_back(1 + i / 6);
  Lcg r{2718281};
  std::vector<double> effect(16);
  for (double& u : effect) u = 1.5 * r.normal();
  for (int i = 0; i < n; ++i) recs[static_cast<std::size_t>(i)].y += effect[static_cast<std::size_t>(groups[i])];
  std::ostringstream d;
  d.precision(12);
  for (int i = 0; i < n; ++i)
    d << i + 1 << " " << recs[i].herd << " " << groups[i] << " " << recs[i].age << " " << recs[i].y << "\n";
  TempDir dir;
  dir.write("ps.dat", d.str());
  dir.write("ps.par",
            "DATA ps.dat\nid 90\nherd 3\ngrp 15\nage\ny\nEND\nANALYSIS UNI\nMODEL EQ\nFIX herd\nRAN grp IDE\n"
            "COV age(4,PSPQ) DD2\nTR y\nEND\nVAR grp 1\n1.0\nVAR age 1\n1.0\nVAR residual 1\n2.0\n");
  const RunResult run = run_tarsil(dir.path(), {"--batch", "--aireml", "ps.par"});
  ASSERT_TRUE(ended_normally(run)) << run.out << run.err;
  // -2 log L at (ve, vg, vs).
  auto minus2logl = [&](double ve, double vg, double vs) { return dense_minus2logl(recs, "DD2", vs, ve, groups, vg); };
  std::istringstream in(dir.read("BestPoint"));
  double logl = 0.0;
  int nparm = 0;
  in >> logl >> nparm;
  in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  std::vector<double> t(3);
  for (double& x : t) in >> x;  // residual, groups, spline
  ASSERT_EQ(nparm, 3);
  const double at = -0.5 * minus2logl(t[0], t[1], t[2]);
  EXPECT_NEAR(logl, at, 1e-7 * std::abs(at));
  // No step of 2 % in any variance climbs.
  for (int m = 0; m < 3; ++m)
    for (const double f : {0.98, 1.02}) {
      std::vector<double> moved = t;
      moved[static_cast<std::size_t>(m)] *= f;
      EXPECT_LT(-0.5 * minus2logl(moved[0], moved[1], moved[2]), at) << "variance " << m << " times " << f;
    }
}

// A spline nested within an effect would take its structure in one level
// only: the run stops before any equations, naming the effect.
TEST(PenalisedSpline, NestedWithinAnEffectIsNotYetAvailable) {
  TempDir dir;
  dir.write("ps.dat", data_text(herd_age_records()));
  std::string par = par_text("DD2", 0.8, 1.5);
  par.replace(par.find("COV age"), 7, "COV herd*age");
  par.replace(par.find("VAR age"), 7, "VAR herd*age");
  dir.write("ps.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "ps.par"});
  EXPECT_TRUE(stopped_with(r, "penalised spline nested within an effect: \"herd*age\"")) << r.out;
  EXPECT_TRUE(stopped_with(r, "TARSIL is work in progress"));
}

}  // namespace
}  // namespace tarsil::testing
