// The two-trait penalised spline of the spline cases (tests/cases/
// spline_rows_at_zero_test.cpp, spline_estimation_roads_test.cpp): ninety
// records of three herds over ages 1..10, both traits following one curve
// with a bend in it (trait 2 at 0.6 of trait 1's), each with its herd
// effect, the spline of age (quadratic B-splines, the four coefficients
// after the first function, difference penalty of order 2: its null space
// fitted as fixed for each trait) of one 2 x 2 matrix, and a residual
// matrix of two traits; the dense REML log L of that model under the
// weightings of the cases, its maximum by steps of Levenberg and
// Marquardt, the parameter file and the reading of BestPoint.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "basis_reference.h"
#include "central_differences.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing::spline_cases {

constexpr int kRecords = 90, kCoef = 4;

struct Records {
  std::vector<int> herd, age;
  std::vector<double> y1, y2;
};

inline Records records(double unit) {
  Lcg r{20270104};
  Records d;
  for (int i = 1; i <= kRecords; ++i) {
    const int herd = 1 + i % 3, age = 1 + (i * 7) % 10;
    const double curve = 0.25 * (age - 5.5) * (age - 5.5) + 1.5 * std::sin(age);
    const double e1 = r.normal(), e2 = 0.4 * e1 + 0.9 * r.normal();
    d.herd.push_back(herd);
    d.age.push_back(age);
    d.y1.push_back(unit * (10.0 + herd + curve + e1));
    d.y2.push_back(unit * (20.0 - 0.5 * herd + 0.6 * curve + e2));
  }
  return d;
}

// The structure K of the coefficients (the pseudo-inverse of the penalty
// D'D of second differences) and the null space of the penalty, by LAPACK.
inline void structure(std::vector<double>& k, std::vector<std::vector<double>>& null) {
  const int n = kCoef;
  std::vector<double> a(static_cast<std::size_t>(n * n), 0.0);
  for (int row = 0; row + 2 < n; ++row) {
    std::array<double, kCoef> d{};
    d[static_cast<std::size_t>(row)] = 1.0, d[static_cast<std::size_t>(row + 1)] = -2.0, d[static_cast<std::size_t>(row + 2)] = 1.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(j * n + i)] += d[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(j)];
  }
  std::vector<double> w(static_cast<std::size_t>(n));
  int nn = n, lwork = -1, info = 0;
  double q = 0;
  dsyev_("V", "U", &nn, a.data(), &nn, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &nn, a.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  k.assign(static_cast<std::size_t>(n * n), 0.0);
  null.clear();
  for (int e = 0; e < n; ++e) {
    const double* v = &a[static_cast<std::size_t>(e * n)];
    if (w[static_cast<std::size_t>(e)] < 1e-9) {
      null.emplace_back(v, v + n);
      continue;
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) k[static_cast<std::size_t>(j * n + i)] += v[i] * v[j] / w[static_cast<std::size_t>(e)];
  }
  ASSERT_EQ(null.size(), 2u);
}

// The spline matrix (s11, s12, s22) and the residual matrix (r11, r12, r22).
struct Point {
  std::array<double, 3> s{}, r{};
};

// The groups of five records in the order of the data, for a random
// effect of groups beside the spline.
constexpr int kPerGroup = 5, kGroups = kRecords / kPerGroup;

// How the records are weighted: not at all, on the residuals (WEIGHT w
// RESIDUAL: both traits' residual matrix of the record w times the
// model's), on the design (WEIGHT w DESIGN: the record's rows of the
// herds, of the spline's null space and of its coefficients w times the
// unweighted ones, the record taken raw), before the analysis (WEIGHT w:
// the record of trait t taken as w (y - mean of trait t's records),
// unweighted), or following the residual variances of the point (WEIGHT
// w MACE residual: the record's residual variance of trait t the model's
// times its own over w, the covariance of the two traits their element
// times the roots of both variances over w) or the spline's (WEIGHT w
// MACE age: as MACE residual, the spline's variance of each trait in
// place of the residual's). The weight of record i (from 0) is 0.5, 1
// and 2.5 in turn, a function of neither the herd nor the age.
enum class Weights { none, residual, design, prior, mace, mace_spline };
inline double weight_of(int i, Weights weighted) {
  return weighted == Weights::none ? 1.0 : i % 3 == 0 ? 0.5 : i % 3 == 1 ? 1.0 : 2.5;
}
inline double residual_weight(int i, Weights weighted) { return weighted == Weights::residual ? weight_of(i, weighted) : 1.0; }
inline double design_weight(int i, Weights weighted) { return weighted == Weights::design ? weight_of(i, weighted) : 1.0; }

// The WEIGHT line of the parameter file (empty: none).
inline std::string weight_line(Weights weighted) {
  switch (weighted) {
    case Weights::none: return "";
    case Weights::residual: return "WEIGHT w RESIDUAL";
    case Weights::design: return "WEIGHT w DESIGN";
    case Weights::prior: return "WEIGHT w";
    case Weights::mace: return "WEIGHT w MACE residual";
    case Weights::mace_spline: return "WEIGHT w MACE age";
  }
  return "";
}
inline std::string weights_said(Weights weighted) {
  return weighted == Weights::none ? std::string("unweighted") : weight_line(weighted);
}

// The factor of trait t's row and column of record i's residual matrix
// at the spline's and the residual's matrices (s, r): its residual matrix
// is residual_weight(i) times r with each element (t, u) times f_t f_u
// (under MACE weights the root of trait t's variance in the residual's or
// the spline's matrix over the root of w).
inline double residual_root(int i, int t, Weights weighted, const std::array<double, 3>& s, const std::array<double, 3>& r) {
  if (weighted != Weights::mace && weighted != Weights::mace_spline) return 1.0;
  const std::array<double, 3>& m = weighted == Weights::mace ? r : s;
  return std::sqrt((t == 0 ? m[0] : m[2]) / weight_of(i, weighted));
}

// The value of trait t (0, 1) of record i as the analysis takes it.
inline double record_value(const std::vector<double>& y, int i, Weights weighted) {
  const auto ui = static_cast<std::size_t>(i);
  if (weighted != Weights::prior) return y[ui];
  double mean = 0.0;
  for (const double x : y) mean += x / static_cast<double>(y.size());
  return weight_of(i, weighted) * (y[ui] - mean);
}

// Dense REML log L (-1/2 of -2 log L), -inf where R is not positive
// definite or the spline matrix not semi-definite; with groups, the
// matrix (g11, g12, g22) of a random effect of the groups of kPerGroup
// records as well; the records weighted so.
inline double dense_logl(const Records& d, const Point& at, const std::array<double, 3>* groups = nullptr,
                  Weights weighted = Weights::none) {
  const auto& s = at.s;
  const auto& r = at.r;
  if (!(r[0] > 0.0 && r[2] > 0.0 && r[0] * r[2] > r[1] * r[1])) return -1e300;
  if (!(s[0] >= 0.0 && s[2] >= 0.0 && s[0] * s[2] - s[1] * s[1] >= -1e-12 * s[0] * s[2])) return -1e300;
  const std::array<double, 3> g0{};
  const std::array<double, 3>& gr = groups != nullptr ? *groups : g0;
  if (!(gr[0] >= 0.0 && gr[2] >= 0.0 && gr[0] * gr[2] - gr[1] * gr[1] >= -1e-12 * gr[0] * gr[2])) return -1e300;
  const std::array<double, 4> gm{gr[0], gr[1], gr[1], gr[2]};
  std::vector<double> k;
  std::vector<std::vector<double>> null;
  structure(k, null);
  const int n = 2 * kRecords, p = 2 * (3 + 2);
  std::vector<std::vector<double>> b;  // the coefficients' functions at each record's age
  for (int i = 0; i < kRecords; ++i) {
    const std::vector<double> all = bspline_row(1, 10, 2, kCoef + 1, d.age[static_cast<std::size_t>(i)]);
    b.emplace_back(all.begin() + 1, all.end());
  }
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * (p + 1), 0.0);
  const std::array<double, 4> sm{s[0], s[1], s[1], s[2]}, rm{r[0], r[1], r[1], r[2]};
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < kRecords; ++i) {
      const int row = t * kRecords + i;
      const auto ui = static_cast<std::size_t>(i);
      const double wi = design_weight(i, weighted);
      xy[static_cast<std::size_t>(t * 5 + d.herd[ui] - 1) * n + row] = wi;
      for (std::size_t z = 0; z < 2; ++z) {
        double x = 0.0;
        for (int c = 0; c < kCoef; ++c) x += b[ui][static_cast<std::size_t>(c)] * null[z][static_cast<std::size_t>(c)];
        xy[static_cast<std::size_t>(t * 5 + 3 + static_cast<int>(z)) * n + row] = wi * x;
      }
      xy[static_cast<std::size_t>(p) * n + row] = record_value(t == 0 ? d.y1 : d.y2, i, weighted);
      for (int u = 0; u < 2; ++u)
        for (int j = 0; j < kRecords; ++j) {
          const auto uj = static_cast<std::size_t>(j);
          double g = 0.0;
          for (int a = 0; a < kCoef; ++a)
            for (int c = 0; c < kCoef; ++c)
              g += b[ui][static_cast<std::size_t>(a)] * k[static_cast<std::size_t>(c * kCoef + a)] * b[uj][static_cast<std::size_t>(c)];
          const double ww = wi * design_weight(j, weighted);
          v[static_cast<std::size_t>(u * kRecords + j) * n + row] =
              ww * sm[static_cast<std::size_t>(2 * t + u)] * g +
              (i == j ? residual_weight(i, weighted) * residual_root(i, t, weighted, s, r) *
                            residual_root(i, u, weighted, s, r) * rm[static_cast<std::size_t>(2 * t + u)]
                      : 0.0) +
              (i / kPerGroup == j / kPerGroup ? ww * gm[static_cast<std::size_t>(2 * t + u)] : 0.0);
        }
    }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, p);
}

// The point of the spline's factor at rank one (l1, l2) and the residual.
inline Point at_rank_one(const std::array<double, 5>& x) {
  Point p;
  p.s = {x[0] * x[0], x[0] * x[1], x[1] * x[1]};
  p.r = {x[2], x[3], x[4]};
  return p;
}

// Steps of Levenberg and Marquardt on central differences of f from x,
// (-H + lambda diag|H|) s = g with lambda raised until f rises and lowered
// after each step that does, until no step of any lambda rises; the
// difference step of element a is 1e-4 of |x_a|, or of 1e-3 of
// |x_lead(a)| where that is larger.
template <std::size_t M, class F, class Lead>
inline std::array<double, M> levenberg_marquardt_maximum(const F& f, std::array<double, M> x, const Lead& lead) {
  std::vector<std::size_t> all(M);
  for (std::size_t a = 0; a < M; ++a) all[a] = a;
  double lambda = 1e-3;
  for (int it = 0; it < 400; ++it) {
    std::vector<double> h, g;
    for (std::size_t a = 0; a < M; ++a) h.push_back(1e-4 * std::max(std::abs(x[a]), 1e-3 * std::abs(x[lead(a)])));
    std::vector<std::vector<double>> neg;  // -H
    central_differences(f, x, all, h, g, neg);
    for (auto& row : neg)
      for (double& e : row) e = -e;
    const double f0 = f(x);
    bool rose = false;
    for (int tries = 0; tries < 60 && !rose; ++tries) {
      // (-H + lambda diag|H|) s = g.
      std::vector<std::vector<double>> sys = neg;
      for (std::size_t a = 0; a < M; ++a) sys[a][a] += lambda * std::abs(neg[a][a]);
      const std::vector<double> step = gauss_jordan_solve(sys, g);
      std::array<double, M> next = x;
      for (std::size_t a = 0; a < M; ++a) next[a] += step[a];
      const double f1 = f(next);
      if (f1 > f0) {
        rose = true;
        x = next;
        lambda = std::max(lambda / 10.0, 1e-9);
        if (f1 - f0 < 1e-12) return x;
      } else {
        lambda *= 10.0;
      }
    }
    if (!rose) break;
  }
  return x;
}

// The maximum at rank one by those steps, in l and the residual matrix
// from start.
inline std::array<double, 5> dense_maximum(const Records& d, std::array<double, 5> x, Weights weighted = Weights::none) {
  return levenberg_marquardt_maximum(
      [&](const std::array<double, 5>& y) { return dense_logl(d, at_rank_one(y), nullptr, weighted); }, x,
      [](std::size_t a) -> std::size_t { return a < 2 ? 0 : 2; });
}

// The parameter file's starting values: (s11, s12, s22) of the spline and
// (r11, r12, r22) of the residual, in the units of the records; empty:
// those of the order of the traits' raw variances; the records weighted
// so (a column w after the traits).
inline void write_case(const TempDir& dir, const Records& d, double unit, const Point* start = nullptr,
                Weights weighted = Weights::none) {
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i) {
    const auto u = static_cast<std::size_t>(i);
    dat << i + 1 << " " << d.herd[u] << " " << d.age[u] << " " << d.y1[u] << " " << d.y2[u];
    if (weighted != Weights::none) dat << " " << weight_of(i, weighted);
    dat << "\n";
  }
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  const double u2 = unit * unit;
  par << "DATA d.dat\nid " << kRecords << "\nherd 3\nage\ny1\ny2\n" << (weighted != Weights::none ? "w\n" : "")
      << "END\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nFIX herd\n"
      << "COV age(4,PSPQ) DD2\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR age 2\n";
  if (start == nullptr)
    par << u2 << " " << 0.2 * u2 << "\n" << u2 << "\nVAR residual 2\n" << 2.0 * u2 << " " << 0.3 * u2 << "\n" << 2.0 * u2
        << "\n";
  else
    par << start->s[0] << " " << start->s[1] << "\n" << start->s[2] << "\nVAR residual 2\n" << start->r[0] << " "
        << start->r[1] << "\n" << start->r[2] << "\n";
  if (weighted != Weights::none) par << "SPECIAL\n" << weight_line(weighted) << "\nEND\n";
  dir.write("m.par", par.str());
}

// The residual's starting values (r11, r12, r22) of write_case's
// parameter file: those of the order of the traits' raw variances (2 u^2
// and a covariance of 0.3 u^2, u the unit of the records), but under
// weights that follow the point, where a record's residual variance is
// the residual's element times a variance of the point over w: under MACE
// residual the root of 2 u^2 (its square 2 u^2) and the covariance 0.3 u^2
// over it, under MACE age (the spline's variances at the start u^2) 2 and
// 0.3.
inline std::array<double, 3> residual_start(Weights weighted, double unit) {
  const double u2 = unit * unit;
  if (weighted == Weights::mace) return {std::sqrt(2.0) * unit, 0.3 * unit / std::sqrt(2.0), std::sqrt(2.0) * unit};
  if (weighted == Weights::mace_spline) return {2.0, 0.3, 2.0};
  return {2.0 * u2, 0.3 * u2, 2.0 * u2};
}

// write_case with the starting values of the weighting: under weights that
// follow the point the spline's of the default and residual_start.
inline void write_case_weighted(const TempDir& dir, const Records& d, double unit, Weights weighted) {
  if (weighted != Weights::mace && weighted != Weights::mace_spline) return write_case(dir, d, unit, nullptr, weighted);
  Point start;
  start.s = {unit * unit, 0.2 * unit * unit, unit * unit};
  start.r = residual_start(weighted, unit);
  write_case(dir, d, unit, &start, weighted);
}

struct Stored {
  double logl = 0.0;
  Point p{};
  bool read = false;
};

// BestPoint: log L, then the residual matrix (upper triangle), then the
// spline's.
inline Stored stored_point(const TempDir& dir) {
  Stored s;
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  if (lines.size() < 3 || lines[1].size() < 3 || lines[2].size() < 3) return s;
  s.logl = lines[0][0];
  s.p.r = {lines[1][0], lines[1][1], lines[1][2]};
  s.p.s = {lines[2][0], lines[2][1], lines[2][2]};
  s.read = true;
  return s;
}

inline std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

}  // namespace tarsil::testing::spline_cases
