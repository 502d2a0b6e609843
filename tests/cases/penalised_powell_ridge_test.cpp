// Powell's search on the penalised road (a penalty on a matrix's
// correlation, PENALTY KORREL grp 5, towards 0) along a ridge: two traits
// on thirty groups of six records whose group effects (correlated 0.8)
// are fitted twice, by the groups (grp, penalised) and by a second
// grouping (grq) that moves one record in a hundred to another group, so
// that the two matrices trade their variances and covariance against each
// other along a ridge of the penalised log L, where the penalty draws the
// correlation of grp towards 0 and grq takes it up. Each of the three
// searches met its own criteria and each still raised the penalised log L
// by 5e-4 or more: the estimation ended unconverged, status 4, 2.5e-4
// below the penalised maximum in both units of the records. The check of
// a search that settled now goes on from its best point in the penalised
// estimation's own terms (penalised AI-REML), and the run ends with status
// 0 within its criterion (5e-4) of the dense penalised maximum, 1.8e-4
// below it, as a continuation by Powell's search does: REML log L of the two traits (V formed
// from the three matrices, each trait's mean fixed) less half the penalty
// on -2 log L, -a log(1 + r) - b log(1 - r) + lgamma(a + 1) + lgamma(b + 1)
// - lgamma(n) + (n - 1) log 2, a = b = (n - 2) / 2, n = 5, r the
// correlation of grp; maximised by Newton steps on central differences in
// the factors of the matrices. In two units of the records.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kGroups = 30, kPerGroup = 6, kRecords = kGroups * kPerGroup;
constexpr double kNu = 5.0;

// The records: each line's group, its group of the second grouping, and
// its two traits.
struct Ridge {
  std::vector<int> grp, grq;
  std::vector<double> y1, y2;
};

Ridge ridge_records(double unit) {
  Lcg r{62ULL * 7919ULL + 13};
  // (Draws of effects of the second grouping's own, of variance 0 here.)
  for (int g = 0; g < 2 * kGroups; ++g) (void)r.normal();
  Ridge d;
  for (int g = 0; g < kGroups; ++g) {
    const double a1 = r.normal(), a2 = 0.8 * a1 + 0.6 * r.normal();
    for (int k = 0; k < kPerGroup; ++k) {
      int h = g;
      if (r.uniform() < 0.01) h = static_cast<int>(r.uniform() * kGroups) % kGroups;
      const double e1 = r.normal(), e2 = r.normal();
      d.grp.push_back(g);
      d.grq.push_back(h);
      d.y1.push_back(unit * (10.0 + a1 + 1.5 * e1));
      d.y2.push_back(unit * (20.0 + a2 + 1.5 * e2));
    }
  }
  return d;
}

// A point: the residual's, grp's and grq's matrices (upper triangles).
using Sym = std::array<double, 3>;
struct Point {
  Sym e, a, b;
};

// REML log L of the records at p.
double dense_logl(const Ridge& d, const Point& p) {
  const int n = 2 * kRecords;
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 3, 0.0);
  auto at = [&](int i, int j) -> double& { return v[static_cast<std::size_t>(j) * n + i]; };
  const auto add = [&](int i, int j, const Sym& m) {
    at(i, j) += m[0];
    at(kRecords + i, kRecords + j) += m[2];
    at(i, kRecords + j) += m[1];
    at(kRecords + i, j) += m[1];
  };
  for (int i = 0; i < kRecords; ++i) {
    for (int j = 0; j < kRecords; ++j) {
      if (d.grp[static_cast<std::size_t>(i)] == d.grp[static_cast<std::size_t>(j)]) add(i, j, p.a);
      if (d.grq[static_cast<std::size_t>(i)] == d.grq[static_cast<std::size_t>(j)]) add(i, j, p.b);
    }
    add(i, i, p.e);
    xy[static_cast<std::size_t>(i)] = 1.0;
    xy[static_cast<std::size_t>(n) + kRecords + i] = 1.0;
    xy[static_cast<std::size_t>(2 * n) + i] = d.y1[static_cast<std::size_t>(i)];
    xy[static_cast<std::size_t>(2 * n) + kRecords + i] = d.y2[static_cast<std::size_t>(i)];
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, 2);
}

// The penalty on log L: half that on -2 log L.
double penalty(const Point& p) {
  const double r = p.a[1] / std::sqrt(p.a[0] * p.a[2]), a = 0.5 * (kNu - 2.0), b = a;
  return 0.5 * (-a * std::log(1.0 + r) - b * std::log(1.0 - r) + std::lgamma(a + 1.0) + std::lgamma(b + 1.0) -
                std::lgamma(kNu) + (kNu - 1.0) * std::log(2.0));
}

double penalised_logl(const Ridge& d, const Point& p) {
  for (const Sym* m : {&p.e, &p.a, &p.b})
    if (!((*m)[0] > 0.0 && (*m)[0] * (*m)[2] > (*m)[1] * (*m)[1])) return -1e300;
  return dense_logl(d, p) - penalty(p);
}

// The matrices from the elements of their factors (l11, l21, l22 each:
// the residual's, grp's, grq's).
using Factors = std::array<double, 9>;
Point of_factors(const Factors& x) {
  const auto m = [&](std::size_t k) {
    return Sym{x[k] * x[k], x[k] * x[k + 1], x[k + 1] * x[k + 1] + x[k + 2] * x[k + 2]};
  };
  return {m(0), m(3), m(6)};
}

// The dense penalised maximum from the factors' elements x (in the unit):
// Newton steps on central differences, -H shifted by a ridge until it is
// positive definite (on the ridge of the case it is not), each step halved
// until the penalised log L rises, until a step promises less than 1e-12.
Point dense_maximum_from(const Ridge& d, double unit, Factors x) {
  const auto value = [&](const Factors& y) { return penalised_logl(d, of_factors(y)); };
  std::vector<std::size_t> free;
  for (std::size_t k = 0; k < 9; ++k) free.push_back(k);
  double now = value(x);
  for (int it = 0; it < 200; ++it) {
    std::vector<double> h, g;
    for (const std::size_t k : free) h.push_back(1e-4 * std::max(std::abs(x[k]), 1e-2 * unit));
    std::vector<std::vector<double>> hess;
    central_differences(value, x, free, h, g, hess);
    std::vector<double> step;
    double scale = 0.0;
    for (std::size_t k = 0; k < 9; ++k) scale = std::max(scale, std::abs(hess[k][k]));
    for (double ridge = 0.0;; ridge = ridge == 0.0 ? 1e-10 : 10.0 * ridge) {
      std::vector<double> m(81);
      for (std::size_t a = 0; a < 9; ++a)
        for (std::size_t b = 0; b < 9; ++b) m[a * 9 + b] = -hess[a][b] + (a == b ? ridge * scale : 0.0);
      int n = 9, one = 1, info = 0;
      dpotrf_("L", &n, m.data(), &n, &info, 1);
      if (info != 0) continue;
      step = g;
      dpotrs_("L", &n, &one, m.data(), &n, step.data(), &n, &info, 1);
      break;
    }
    double promise = 0.0;
    for (std::size_t k = 0; k < 9; ++k) promise += 0.5 * g[k] * step[k];
    if (promise < 1e-12) break;
    for (double t = 1.0; t > 1e-8; t *= 0.5) {
      Factors y = x;
      for (std::size_t k = 0; k < 9; ++k) y[k] += t * step[k];
      const double v = value(y);
      if (v > now) {
        x = y;
        now = v;
        break;
      }
    }
  }
  return of_factors(x);
}

// The better of the maxima from two starts, E = 2.25 I and the groups'
// matrix (1, 0.8; 1) taken by grq beside 0.09 I of grp, or shared
// uncorrelated in grp and correlated in grq (in the unit squared): along
// the ridge the penalised log L has more than one maximum (from grp's
// matrix (1, 0.8; 1) beside 0.09 I of grq the steps end 0.019 below the
// best, grq at 0), and both starts end at the same one.
Point dense_maximum(const Ridge& d, double unit) {
  const double u = unit, s = std::sqrt(0.5) * unit;
  const std::vector<Factors> starts{
      {1.5 * u, 0.0, 1.5 * u, 0.3 * u, 0.0, 0.3 * u, u, 0.8 * u, 0.6 * u},
      {1.5 * u, 0.0, 1.5 * u, s, 0.0, s, s, 0.8 * s, 0.6 * s}};
  Point best;
  double top = -1e300;
  for (const Factors& x : starts) {
    const Point p = dense_maximum_from(d, unit, x);
    const double v = penalised_logl(d, p);
    if (v > top) {
      top = v;
      best = p;
    }
  }
  return best;
}

void write_case(const TempDir& dir, const Ridge& d, double unit) {
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i)
    dat << i + 1 << " " << d.grp[static_cast<std::size_t>(i)] + 1 << " " << d.grq[static_cast<std::size_t>(i)] + 1
        << " 1 " << d.y1[static_cast<std::size_t>(i)] << " " << d.y2[static_cast<std::size_t>(i)] << "\n";
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  const double u2 = unit * unit;
  par << "DATA d.dat\nid\ngrp " << kGroups << "\ngrq " << kGroups << "\none 1\ny1\ny2\nEND\nANALYSIS MUV 2\n"
      << "MODEL EQ\nSUBJ id\nFIX one\nRAN grp IDE\nRAN grq IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
      << "VAR grp 2\n" << u2 << " " << 0.1 * u2 << "\n" << u2 << "\nVAR grq 2\n" << u2 << " " << 0.1 * u2 << "\n"
      << u2 << "\nVAR residual 2\n" << 2.0 * u2 << " " << 0.1 * u2 << "\n" << 3.0 * u2 << "\n"
      << "SPECIAL\nPENALTY KORREL grp " << kNu << "\nEND\n";
  dir.write("m.par", par.str());
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The gains of Powell's searches as Iterates lists them ("DF -<search>
// log L gain").
std::vector<double> search_gains(const std::string& iterates) {
  std::vector<double> gains;
  std::istringstream in(iterates);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string code;
    int search = 0;
    double logl = 0.0, gain = 0.0;
    if (words >> code >> search >> logl >> gain && code == "DF" && search < 0) gains.push_back(gain);
  }
  return gains;
}

TEST(PenalisedPowellOnARidge, CreptSearchesAreCheckedInThePenalisedTerms) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Ridge d = ridge_records(unit);
    const Point top = dense_maximum(d, unit);
    const double maximum = penalised_logl(d, top);
    TempDir dir;
    write_case(dir, d, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--powell", "m.par"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    // The searches creep: each of the three gains 5e-4 or more.
    const std::vector<double> gains = search_gains(dir.read("Iterates"));
    ASSERT_EQ(gains.size(), 3u) << dir.read("Iterates");
    for (const double g : gains) EXPECT_GE(g, 5e-4) << dir.read("Iterates");
    // BestPoint: the penalised log L, the factor, ..., log L and the
    // penalty on its first line, then the residual's, grp's and grq's
    // matrices.
    const auto lines = numbers_by_line(dir.read("BestPoint"));
    ASSERT_GE(lines.size(), 4u) << dir.read("BestPoint");
    ASSERT_GE(lines[0].size(), 6u) << dir.read("BestPoint");
    Point p;
    for (std::size_t m = 0; m < 3; ++m) {
      ASSERT_GE(lines[m + 1].size(), 3u) << dir.read("BestPoint");
      Sym& s = m == 0 ? p.e : m == 1 ? p.a : p.b;
      s = {lines[m + 1][0], lines[m + 1][1], lines[m + 1][2]};
    }
    const double at = penalised_logl(d, p);
    // (BestPoint states log L to its sixth decimal.)
    EXPECT_NEAR(lines[0][0], at, 1e-6) << dir.read("BestPoint");
    EXPECT_NEAR(lines[0][4], dense_logl(d, p), 1e-6) << dir.read("BestPoint");
    // Within the criterion on the change in the penalised log L (5e-4,
    // that of the check by penalised AI-REML, whose last step along the
    // ridge gained 6e-5) of the dense penalised maximum.
    EXPECT_LT(at, maximum + 1e-6) << dir.read("BestPoint");
    EXPECT_GT(at, maximum - 5e-4) << "below the dense penalised maximum by " << maximum - at;
    // A continuation by Powell's search from that point ends there too.
    const RunResult c = run_tarsil(dir.path(), {"--batch", "--powell", "-c", "m.par"});
    EXPECT_EQ(c.status, 0) << tail(c.out);
    const auto again = numbers_by_line(dir.read("BestPoint"));
    ASSERT_FALSE(again.empty() || again[0].empty()) << dir.read("BestPoint");
    EXPECT_GE(again[0][0], lines[0][0] - 1e-6) << dir.read("BestPoint");
    EXPECT_LT(again[0][0], maximum + 1e-6) << dir.read("BestPoint");
  }
}

}  // namespace
}  // namespace tarsil::testing
