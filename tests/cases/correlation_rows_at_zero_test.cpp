// A penalised maximum with a row at zero under the Beta penalty on the
// correlations of a matrix of three traits (PENALTY KORREL grp nu, towards
// 0). On the -2 log L scale it adds, per pair of traits,
//   -c log(1 + r) - c log(1 - r) + 2 lgamma(c + 1) - lgamma(nu) + (nu - 1) log 2,
// c = (nu - 2) / 2: infinite only where a correlation reaches 1 or -1
// (towards the correlations t of the phenotypic matrix, KORREL PHENV, the
// weights c(1 + t) and c(1 - t), r and t limited to [-0.99, 0.99]). Of
// two traits that is where the matrix is singular; of three it need not be
// (a matrix of rank 2 can have every correlation inside (-1, 1)), so the
// penalised log L stays finite at a row at zero and its maximum can hold
// one. Three traits on twenty groups of six records:
// traits 1 and 2 with group effects of their own, trait 3 a blend of both
// whose own deviation's group means are drawn closer together than its
// records within groups allow, so that log L falls out of a group matrix of
// rank 2, and the penalty does not draw it off. The REML log L of balanced
// groups has a closed form (checked here against the dense reference),
//   -2 log L = k(n - 1) log|E| + (k - 1) log|E + nG| + tr(E^-1 W)
//              + tr((E + nG)^-1 B) + 3 log(kn),
// W and B the sums of squares and products within and between the groups;
// its penalised maximum at rank 2 comes from Newton steps on central
// differences in the factors of G (3 x 2) and E. The matrices held with
// a row at zero at a small pivot in the inverses ended 0.06 below that
// maximum, the pivot at the limit for small pivots, saying they had
// converged; by their factors the row is exactly 0, on every maximiser
// (AI-REML, EM and PX-EM, which the penalised road takes by AI-REML,
// Powell's search and the simplex, which end in that road from their best
// point) and in every run from the point; in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "linalg/blas_lapack.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "sampling_covariances_file.h"
#include "stored_zero_rows.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kTraits = 3, kGroups = 20, kPerGroup = 6, kRecords = kGroups * kPerGroup;

// The records' draws and the penalty's effective sample size nu: the
// second set's penalised maximum was missed (status 4, 0.01 below it) when
// the penalty's curvature in the factors' elements took the terms of G's
// second derivatives.
struct RecordSet {
  const char* what;
  std::uint64_t seed;
  double pull;  // the share of the group means of trait 3's own deviation taken out
  double nu;
  bool phenv;  // towards the correlations of the phenotypic matrix G + E (PHENV), not 0
};
constexpr RecordSet kSets[] = {{"draws 20270104, pull 0.9, nu 3", 20270104, 0.9, 3.0, false},
                               {"draws 7, pull 0.9, nu 4", 7, 0.9, 4.0, false},
                               {"draws 7, pull 0.9, nu 4, towards the phenotypic matrix", 7, 0.9, 4.0, true}};
// Of one trait a record (Apart::every_trait) the first sets' maxima are
// not at rank 2 by a slope; this one's is.
constexpr RecordSet kAloneSet{"draws 13, pull 0.9, nu 3", 13, 0.9, 3.0, false};

// Which traits a record holds: every one; traits 1 and 2 never together
// (trait 1 missing on the records of odd numbers, trait 2 on the others);
// or one trait each (record i holds trait i mod 3 + 1 alone, so that no two
// traits are ever recorded together). The values missing are still drawn.
enum class Apart { none, first_two, every_trait };

// Record i of trait t is y[t][i], group by group.
struct Records {
  std::array<std::vector<double>, kTraits> y;
  Apart apart = Apart::none;
};

bool recorded(const Records& d, int t, int i) {
  switch (d.apart) {
    case Apart::none:
      return true;
    case Apart::first_two: {
      const bool odd = (i + 1) % 2 == 1;
      return !((t == 0 && odd) || (t == 1 && !odd));
    }
    case Apart::every_trait:
      return i % kTraits == t;
  }
  return true;
}

Records records(double unit, const RecordSet& set) {
  Lcg r{set.seed};
  Records d;
  for (int g = 0; g < kGroups; ++g) {
    const double a1 = 2.0 * r.normal(), a2 = 2.0 * r.normal();
    std::array<double, kPerGroup> e{};
    double mean = 0.0;
    for (double& x : e) mean += (x = 2.0 * r.normal()) / kPerGroup;
    for (int k = 0; k < kPerGroup; ++k) {
      d.y[0].push_back(unit * (10.0 + a1 + 1.5 * r.normal()));
      d.y[1].push_back(unit * (20.0 + a2 + 1.5 * r.normal()));
      d.y[2].push_back(unit * (30.0 + 0.7 * a1 + 0.5 * a2 + e[static_cast<std::size_t>(k)] - set.pull * mean));
    }
  }
  return d;
}

std::string records_file(const Records& d) {
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i) {
    dat << i + 1 << " " << 1 + i / kPerGroup << " 1";
    for (int t = 0; t < kTraits; ++t) {
      dat << " ";
      if (recorded(d, t, i))
        dat << d.y[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
      else
        dat << -99;
    }
    dat << "\n";
  }
  return dat.str();
}

// held: the places of the residual's covariances (1: traits 1 and 2, 2:
// 1 and 3, 4: 2 and 3, as in a Sym below) that start at 0, which holds
// them at zero; diagonal: the residual a diagonal matrix (DIA) of its
// variances alone.
std::string parfile(double unit, double nu, bool phenv = false, const std::vector<std::size_t>& held = {},
                    bool diagonal = false) {
  std::ostringstream par;
  par.precision(17);
  const double u2 = unit * unit;
  const auto cov = [&](std::size_t place) {
    return std::find(held.begin(), held.end(), place) != held.end() ? 0.0 : 0.1 * u2;
  };
  par << "DATA d.dat\nid\ngrp " << kGroups << "\none 1\ny1\ny2\ny3\nEND\nANALYSIS MUV 3\nMODEL EQ\nSUBJ id\n"
      << "FIX one\nRAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\nVAR grp 3\n"
      << u2 << " " << 0.1 * u2 << " " << 0.1 * u2 << "\n"
      << u2 << " " << 0.1 * u2 << "\n"
      << u2 << "\n"
      << "VAR residual 3";
  if (diagonal)
    par << " DIA\n" << 2.0 * u2 << " " << 3.0 * u2 << " " << 3.0 * u2;
  else
    par << "\n"
        << 2.0 * u2 << " " << cov(1) << " " << cov(2) << "\n"
        << 3.0 * u2 << " " << cov(4) << "\n"
        << 3.0 * u2;
  // (nu 0: no penalty.)
  if (nu == 0.0)
    par << "\n";
  else
    par << "\nSPECIAL\nPENALTY KORREL " << (phenv ? "PHENV " : "") << "grp " << nu << "\nEND\n";
  return par.str();
}

// A symmetric 3 x 3 matrix, its upper triangle by rows: (11, 12, 13, 22, 23, 33).
using Sym = std::array<double, 6>;
double at(const Sym& s, int i, int j) {
  if (i > j) std::swap(i, j);
  static constexpr int place[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  return s[static_cast<std::size_t>(place[i][j])];
}
struct Point {
  Sym g{}, e{};
};

// The full n x n matrix of s (by columns), for LAPACK.
std::vector<double> full(const Sym& s) {
  std::vector<double> m(9);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) m[static_cast<std::size_t>(j * 3 + i)] = at(s, i, j);
  return m;
}

// log|s| and tr(s^-1 b) for s positive definite; false where it is not.
bool logdet_and_trace(const Sym& s, const std::vector<double>& b, double& logdet, double& trace) {
  std::vector<double> f = full(s), x = b;
  int n = 3, info = 0;
  dpotrf_("L", &n, f.data(), &n, &info, 1);
  if (info != 0) return false;
  logdet = 0.0;
  for (int i = 0; i < 3; ++i) logdet += 2.0 * std::log(f[static_cast<std::size_t>(i * 3 + i)]);
  dpotrs_("L", &n, &n, f.data(), &n, x.data(), &n, &info, 1);
  trace = x[0] + x[4] + x[8];
  return info == 0;
}

// The sums of squares and products within (w) and between (b) the groups
// (of every value drawn), and the penalty's effective sample size; the
// records, where traits 1 and 2 are apart (the closed form then does not
// hold).
struct Sums {
  std::vector<double> w = std::vector<double>(9, 0.0), b = std::vector<double>(9, 0.0);
  double nu = 0.0;
  bool phenv = false;
  Records records;
};
Sums sums(const Records& d, double nu, bool phenv = false) {
  Sums s;
  s.nu = nu;
  s.phenv = phenv;
  s.records = d;
  std::array<double, kTraits> grand{};
  for (int t = 0; t < kTraits; ++t)
    for (const double y : d.y[static_cast<std::size_t>(t)]) grand[static_cast<std::size_t>(t)] += y / kRecords;
  for (int g = 0; g < kGroups; ++g) {
    std::array<double, kTraits> mean{};
    for (int t = 0; t < kTraits; ++t)
      for (int k = 0; k < kPerGroup; ++k)
        mean[static_cast<std::size_t>(t)] +=
            d.y[static_cast<std::size_t>(t)][static_cast<std::size_t>(g * kPerGroup + k)] / kPerGroup;
    for (int i = 0; i < kTraits; ++i)
      for (int j = 0; j < kTraits; ++j) {
        s.b[static_cast<std::size_t>(j * 3 + i)] +=
            kPerGroup * (mean[static_cast<std::size_t>(i)] - grand[static_cast<std::size_t>(i)]) *
            (mean[static_cast<std::size_t>(j)] - grand[static_cast<std::size_t>(j)]);
        for (int k = 0; k < kPerGroup; ++k) {
          const std::size_t r = static_cast<std::size_t>(g * kPerGroup + k);
          s.w[static_cast<std::size_t>(j * 3 + i)] +=
              (d.y[static_cast<std::size_t>(i)][r] - mean[static_cast<std::size_t>(i)]) *
              (d.y[static_cast<std::size_t>(j)][r] - mean[static_cast<std::size_t>(j)]);
        }
      }
  }
  return s;
}

double grouped_logl(const Records& d, const Point& p);

// REML log L by the closed form of balanced groups (of the records apart,
// by their groups: grouped_logl): -1e300 where E or E + nG is not
// positive definite.
double logl(const Sums& s, const Point& p) {
  if (s.records.apart != Apart::none) return grouped_logl(s.records, p);
  Sym v = p.e;
  for (std::size_t k = 0; k < 6; ++k) v[k] += kPerGroup * p.g[k];
  double le = 0.0, te = 0.0, lv = 0.0, tv = 0.0;
  if (!logdet_and_trace(p.e, s.w, le, te) || !logdet_and_trace(v, s.b, lv, tv)) return -1e300;
  const double m2 =
      kGroups * (kPerGroup - 1) * le + (kGroups - 1) * lv + te + tv + kTraits * std::log(double(kRecords));
  return -0.5 * m2;
}

// The same by the dense reference: V of the 360 records (of those
// recorded) formed from G and E, a mean for each trait.
double dense_logl(const Records& d, const Point& p) {
  std::vector<std::array<int, 2>> rows;  // (trait, record)
  for (int t = 0; t < kTraits; ++t)
    for (int i = 0; i < kRecords; ++i)
      if (recorded(d, t, i)) rows.push_back({t, i});
  const int n = static_cast<int>(rows.size());
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * (kTraits + 1), 0.0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      const auto [ti, i] = rows[static_cast<std::size_t>(a)];
      const auto [tj, j] = rows[static_cast<std::size_t>(b)];
      double x = i / kPerGroup == j / kPerGroup ? at(p.g, ti, tj) : 0.0;
      if (i == j) x += at(p.e, ti, tj);
      v[static_cast<std::size_t>(b) * n + static_cast<std::size_t>(a)] = x;
    }
  for (int a = 0; a < n; ++a) {
    const auto [t, i] = rows[static_cast<std::size_t>(a)];
    xy[static_cast<std::size_t>(t) * n + static_cast<std::size_t>(a)] = 1.0;
    xy[static_cast<std::size_t>(kTraits) * n + static_cast<std::size_t>(a)] =
        d.y[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, kTraits);
}

// The same group by group (V is block diagonal by the groups):
// -2 log L = sum_g log|V_g| + log|X'V^-1 X| + y'Py, [X y]'V^-1 [X y]
// summed over the groups; -1e300 where a block or X'V^-1 X is not
// positive definite.
double grouped_logl(const Records& d, const Point& p) {
  double m2 = 0.0;
  std::vector<double> w(16, 0.0);  // [X y]'V^-1 [X y], 4 x 4 by columns
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::array<int, 2>> rows;
    for (int k = 0; k < kPerGroup; ++k)
      for (int t = 0; t < kTraits; ++t)
        if (recorded(d, t, g * kPerGroup + k)) rows.push_back({t, g * kPerGroup + k});
    int n = static_cast<int>(rows.size()), four = 4, info = 0;
    std::vector<double> v(static_cast<std::size_t>(n) * n), xy(static_cast<std::size_t>(n) * 4, 0.0);
    for (int a = 0; a < n; ++a) {
      const auto [ti, i] = rows[static_cast<std::size_t>(a)];
      for (int b = 0; b < n; ++b) {
        const auto [tj, j] = rows[static_cast<std::size_t>(b)];
        v[static_cast<std::size_t>(b) * n + static_cast<std::size_t>(a)] =
            at(p.g, ti, tj) + (i == j ? at(p.e, ti, tj) : 0.0);
      }
      xy[static_cast<std::size_t>(ti) * n + static_cast<std::size_t>(a)] = 1.0;
      xy[static_cast<std::size_t>(3) * n + static_cast<std::size_t>(a)] =
          d.y[static_cast<std::size_t>(ti)][static_cast<std::size_t>(i)];
    }
    dpotrf_("L", &n, v.data(), &n, &info, 1);
    if (info != 0) return -1e300;
    for (int a = 0; a < n; ++a) m2 += 2.0 * std::log(v[static_cast<std::size_t>(a) * n + a]);
    std::vector<double> solved = xy;
    dpotrs_("L", &n, &four, v.data(), &n, solved.data(), &n, &info, 1);
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        for (int a = 0; a < n; ++a)
          w[static_cast<std::size_t>(c * 4 + r)] +=
              xy[static_cast<std::size_t>(r) * n + a] * solved[static_cast<std::size_t>(c) * n + a];
  }
  int four = 4, info = 0;
  dpotrf_("L", &four, w.data(), &four, &info, 1);
  if (info != 0) return -1e300;
  for (int r = 0; r < 3; ++r) m2 += 2.0 * std::log(w[static_cast<std::size_t>(r * 4 + r)]);
  return -0.5 * (m2 + w[15] * w[15]);
}

// The penalty on log L (half that on -2 log L), written out: per pair
// -a log(1 + r) - b log(1 - r) + lgamma(a + 1) + lgamma(b + 1) - lgamma(nu)
// + (nu - 1) log 2, a = c(1 + t), b = c(1 - t), t the target: 0, or the
// correlation of G + E (PHENV; then r and t are limited to [-0.99, 0.99]);
// 1e300 where a variance is not positive or (towards 0) a correlation not
// inside (-1, 1).
double penalty(const Point& p, double nu, bool phenv) {
  if (nu == 0.0) return 0.0;  // no penalty
  const double c = 0.5 * (nu - 2.0);
  const auto& g = p.g;
  Sym total = p.g;
  for (std::size_t k = 0; k < 6; ++k) total[k] += p.e[k];
  const auto limited = [](double x) { return std::abs(x) > 0.99 ? std::copysign(0.99, x) : x; };
  double sum = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      if (!(at(g, i, i) > 0.0 && at(g, j, j) > 0.0)) return 1e300;
      double r = at(g, i, j) / std::sqrt(at(g, i, i) * at(g, j, j)), t = 0.0;
      if (phenv) {
        r = limited(r);
        t = limited(at(total, i, j) / std::sqrt(at(total, i, i) * at(total, j, j)));
      }
      if (!(std::abs(r) < 1.0)) return 1e300;
      const double a = c * (1.0 + t), b = c * (1.0 - t);
      sum += -a * std::log(1.0 + r) - b * std::log(1.0 - r) + std::lgamma(a + 1.0) + std::lgamma(b + 1.0) -
             std::lgamma(nu) + (nu - 1.0) * std::log(2.0);
    }
  return 0.5 * sum;
}

double penalised_logl(const Sums& s, const Point& p) { return logl(s, p) - penalty(p, s.nu, s.phenv); }

// G = L L' with L of 3 x 2 (l11, l21, l31, l22, l32; l12 = 0) and E = F F'
// (f11, f21, f31, f22, f32, f33) from x.
Point at_rank_two(const std::array<double, 11>& x) {
  const auto product = [](const std::array<std::array<double, 3>, 3>& l) {
    Sym s{};
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        double t = 0.0;
        for (int k = 0; k < 3; ++k) t += l[i][k] * l[j][k];
        s[static_cast<std::size_t>(i == 0 ? j : i == 1 ? 2 + j : 5)] = t;
      }
    return s;
  };
  const std::array<std::array<double, 3>, 3> l{{{x[0], 0.0, 0.0}, {x[1], x[3], 0.0}, {x[2], x[4], 0.0}}};
  const std::array<std::array<double, 3>, 3> f{{{x[5], 0.0, 0.0}, {x[6], x[8], 0.0}, {x[7], x[9], x[10]}}};
  return {product(l), product(f)};
}

// The penalised maximum over G of rank 2 (and E): Newton steps on central
// differences of the closed form (a ridge where -H is not positive
// definite), from the moment estimates E = W / (k(n -
// 1)) and nG = B / (k - 1) - E, G cut to its two largest eigenvalues by
// LAPACK (a start far off stopped on a ridge below the maximum).
// held: the places (in a Sym) of E's covariances held at zero; there E
// is taken by its own elements, the held ones 0 (its factor's elements
// would not hold them at zero in every pivot order).
Point dense_maximum(const Sums& s, double unit, const std::vector<std::size_t>& held = {}) {
  std::vector<double> e(9), g(9);
  for (std::size_t k = 0; k < 9; ++k) {
    e[k] = s.w[k] / (kGroups * (kPerGroup - 1));
    g[k] = (s.b[k] / (kGroups - 1) - e[k]) / kPerGroup;
  }
  std::array<double, 3> w{};
  std::array<double, 30> work{};
  int n = 3, lwork = 30, info = 0;
  dsyev_("V", "L", &n, g.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  Sym g2{}, e0{};
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) {
      const std::size_t at = static_cast<std::size_t>(i == 0 ? j : i == 1 ? 2 + j : 5);
      e0[at] = e[static_cast<std::size_t>(j * 3 + i)];
      for (int c = 1; c < 3; ++c)
        g2[at] += std::max(w[static_cast<std::size_t>(c)], 1e-2 * unit * unit) * g[static_cast<std::size_t>(c * 3 + i)] *
                  g[static_cast<std::size_t>(c * 3 + j)];
    }
  // The factors' elements of the start (G's by its first two columns).
  const auto factor = [](const Sym& m, bool two) {
    const double l11 = std::sqrt(m[0]), l21 = m[1] / l11, l31 = m[2] / l11, l22 = std::sqrt(m[3] - l21 * l21),
                 l32 = (m[4] - l21 * l31) / l22;
    return std::array<double, 6>{l11, l21, l31, l22, l32, two ? 0.0 : std::sqrt(m[5] - l31 * l31 - l32 * l32)};
  };
  const std::array<double, 6> lg = factor(g2, true), le = factor(e0, false);
  std::array<double, 11> x{lg[0], lg[1], lg[2], lg[3], lg[4], le[0], le[1], le[2], le[3], le[4], le[5]};
  // By E's elements: x[5 + k] is E's element k, the held ones 0 and not
  // moved.
  const bool by_elements = !held.empty();
  std::vector<std::size_t> free{0, 1, 2, 3, 4};
  if (by_elements)
    for (std::size_t k = 0; k < 6; ++k) {
      const bool zero = std::find(held.begin(), held.end(), k) != held.end();
      x[5 + k] = zero ? 0.0 : e0[k];
      if (!zero) free.push_back(5 + k);
    }
  else
    for (std::size_t k = 5; k < 11; ++k) free.push_back(k);
  const auto point = [&](const std::array<double, 11>& y) {
    Point p = at_rank_two(y);
    if (by_elements)
      for (std::size_t k = 0; k < 6; ++k) p.e[k] = y[5 + k];
    return p;
  };
  // Newton steps with a ridge added to -H until it is positive definite
  // (a ridge where it is not), each halved until the function rises.
  const auto value = [&](const std::array<double, 11>& y) { return penalised_logl(s, point(y)); };
  const std::size_t nf = free.size();
  for (int it = 0; it < 200; ++it) {
    std::vector<double> h, grad;
    std::vector<std::vector<double>> hess;
    for (const std::size_t k : free)
      h.push_back(1e-4 * std::max(std::abs(x[k]), k >= 5 && by_elements ? 1e-2 * unit * unit : 1e-2 * unit));
    central_differences(value, x, free, h, grad, hess);
    double scale = 0.0;
    for (std::size_t k = 0; k < nf; ++k) scale = std::max(scale, std::abs(hess[k][k]));
    std::vector<double> step;
    for (double ridge = 0.0;; ridge = ridge == 0.0 ? 1e-8 : 10.0 * ridge) {
      std::vector<double> m(nf * nf);
      for (std::size_t a = 0; a < nf; ++a)
        for (std::size_t b = 0; b < nf; ++b) m[a * nf + b] = -hess[a][b] + (a == b ? ridge * scale : 0.0);
      int n = static_cast<int>(nf), one = 1, info = 0;
      dpotrf_("L", &n, m.data(), &n, &info, 1);
      if (info != 0) continue;
      step = grad;
      dpotrs_("L", &n, &one, m.data(), &n, step.data(), &n, &info, 1);
      break;
    }
    double gain = 0.0;
    for (std::size_t k = 0; k < nf; ++k) gain += 0.5 * grad[k] * step[k];
    if (gain < 1e-13) break;
    const double now = value(x);
    for (double t = 1.0; t > 1e-6; t *= 0.5) {
      std::array<double, 11> y = x;
      for (std::size_t k = 0; k < nf; ++k) y[free[k]] += t * step[k];
      if (value(y) > now) {
        x = y;
        break;
      }
    }
  }
  return point(x);
}

// The null vector of G of rank 2 (the cross product of two of its rows),
// of length 1.
std::array<double, 3> null_vector(const Sym& g) {
  std::array<double, 3> a{at(g, 0, 0), at(g, 0, 1), at(g, 0, 2)}, b{at(g, 1, 0), at(g, 1, 1), at(g, 1, 2)};
  std::array<double, 3> v{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (double& c : v) c /= len;
  return v;
}

// G's smallest pivot (largest remaining variance first) over its largest
// variance: 0 at rank 2, up to the rounding of the printed digits.
double relative_pivot(const Sym& g) {
  std::vector<double> m = full(g);
  std::array<bool, 3> done{};
  double big = std::max({m[0], m[4], m[8]}), last = 0.0;
  for (int step = 0; step < 3; ++step) {
    int r = -1;
    for (int i = 0; i < 3; ++i)
      if (!done[static_cast<std::size_t>(i)] &&
          (r < 0 || m[static_cast<std::size_t>(i * 4)] > m[static_cast<std::size_t>(r * 4)]))
        r = i;
    done[static_cast<std::size_t>(r)] = true;
    last = m[static_cast<std::size_t>(r * 4)];
    if (!(last > 0.0)) break;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        if (!done[static_cast<std::size_t>(i)] && !done[static_cast<std::size_t>(j)])
          m[static_cast<std::size_t>(j * 3 + i)] -=
              m[static_cast<std::size_t>(r * 3 + i)] * m[static_cast<std::size_t>(j * 3 + r)] / last;
  }
  return last / big;
}

// The residual and G of BestPoint (its second and third lines; a
// diagonal residual's line holds its three variances).
Point point_of(const std::string& bestpoint) {
  const auto lines = numbers_by_line(bestpoint);
  Point p;
  if (lines.size() < 3 || !(lines[1].size() == 3 || lines[1].size() >= 6) || lines[2].size() < 6) return p;
  for (std::size_t k = 0; k < 6; ++k) p.g[k] = lines[2][k];
  if (lines[1].size() == 3)
    p.e = {lines[1][0], 0.0, 0.0, lines[1][1], 0.0, lines[1][2]};
  else
    for (std::size_t k = 0; k < 6; ++k) p.e[k] = lines[1][k];
  return p;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The penalised maximum of the records of set in unit, the residual's
// covariances at the places held at zero (starting at 0, of traits never
// recorded together as apart says, or of a residual given as a diagonal
// matrix), reached by every maximiser and kept by every run from its
// point, the row at exactly zero and the held covariances at exactly 0.
void every_road_to_the_maximum_and_every_run_from_it(const RecordSet& set, double unit,
                                                     const std::vector<std::size_t>& held = {},
                                                     Apart apart = Apart::none, bool diagonal = false) {
  SCOPED_TRACE(std::string(set.what) + ", records times " + std::to_string(unit));
  Records d = records(unit, set);
  d.apart = apart;
  const Sums s = sums(d, set.nu, set.phenv);
  const Point top = dense_maximum(s, unit, held);
  for (const std::size_t k : held) ASSERT_EQ(top.e[k], 0.0);
  const double top_max = penalised_logl(s, top);
  // The closed form (or the groups' blocks) is the dense REML log L (at the
  // maximum, and off it).
  EXPECT_NEAR(logl(s, top), dense_logl(d, top), 1e-8);
  Point off = top;
  off.g[5] *= 1.3;
  off.e[1] += 0.1 * unit * unit;
  EXPECT_NEAR(logl(s, off), dense_logl(d, off), 1e-8);
  // The maximum over the semi-definite matrices lies at rank 2: the
  // penalised log L falls as G leaves it (v v' added, v its null
  // vector, a thousandth and a millionth of G's trace), at first order
  // (by more than 10 times that share: a slope out of the row at zero,
  // not the curvature of a maximum inside), and the penalty is finite
  // there.
  ASSERT_LT(std::abs(relative_pivot(top.g)), 1e-12);
  ASSERT_LT(penalty(top, set.nu, set.phenv), 10.0);
  const std::array<double, 3> v = null_vector(top.g);
  for (const double share : {1e-3, 1e-6}) {
    const double delta = share * (top.g[0] + top.g[3] + top.g[5]);
    Point up = top;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j)
        up.g[static_cast<std::size_t>(i == 0   ? j
                                      : i == 1 ? 2 + j
                                               : 5)] +=
            delta * v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(j)];
    ASSERT_LT(penalised_logl(s, up), top_max - 10.0 * share) << share;
  }
  TempDir dir;
  dir.write("d.dat", records_file(d));
  dir.write("m.par",
            parfile(unit, set.nu, set.phenv, apart != Apart::none ? std::vector<std::size_t>{} : held, diagonal));
  ASSERT_NO_FATAL_FAILURE(each_maximiser_to_the_penalised_maximum(
      dir, "m.par", top_max, [&](const std::string& best) { return penalised_logl(s, point_of(best)); },
      [](const std::string& best) { return relative_pivot(point_of(best).g); },
      [&](const RunResult&, const std::string& best, const std::vector<std::vector<double>>& lines) {
        const Point p = point_of(best);
        for (const std::size_t k : held) EXPECT_EQ(p.e[k], 0.0) << best;
        // AvInfoCovs holds the sampling covariances of the components
        // at rank 2 (the screen said before that it was not written,
        // which the sampling errors then wrote).
        ASSERT_TRUE(std::filesystem::exists(dir.path() / "AvInfoCovs"));
        // (A diagonal residual has its three variances alone.)
        const int residual_components = diagonal ? 3 : 6;
        const SamplingCovariances c = sampling_covariances(dir.read("AvInfoCovs"));
        ASSERT_EQ(c.n, residual_components + 6) << dir.read("AvInfoCovs");
        // (A held covariance has no sampling variance.)
        if (!diagonal) {
          for (const std::size_t k : held) EXPECT_EQ(c.at(int(k) + 1, int(k) + 1), 0.0) << dir.read("AvInfoCovs");
        }
        EXPECT_NEAR(c.logl, lines[0][0], 1e-6);
        const std::array<double, 3> nv = null_vector(p.g);
        double variance = 0.0, scale = 0.0;
        variance_along_null_vector(c, residual_components, {nv.begin(), nv.end()}, variance, scale);
        EXPECT_LT(std::abs(variance), 1e-8 * scale) << dir.read("AvInfoCovs");
      }));
  // Every run from the point of BestPoint, and from that point as an
  // earlier version wrote it (G's row at zero at its pivot: 1e-8 of its
  // trait's variance in standard units).
  const std::string written = dir.read("BestPoint");
  const Point p = point_of(written);
  const std::vector<double> units = bestpoint_units(written);
  ASSERT_EQ(units.size(), 3u) << written;
  Sym raised = p.g;
  rows_at_zero_at_their_pivot(3,
                              [&](int i, int j) -> double& {
                                if (i > j) std::swap(i, j);
                                return raised[static_cast<std::size_t>(i == 0 ? j : i == 1 ? 2 + j : 5)];
                              },
                              units, {p.e[0], p.e[3], p.e[5]});
  ASSERT_GT(relative_pivot(raised), 1e-10);
  const std::string earlier = with_bestpoint_line(written, 2, {raised.begin(), raised.end()});
  for (const std::string& file : {written, earlier}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    each_run_from_point(
        dir, file, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult& r) {
          for (const char* line : {"Continue setting this pivot", "Continue?", "Programmed \"pause\""})
            EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << tail(r.out);
          if (run.options[0] == "--like1") {
            EXPECT_NEAR(printed_logl(r), top_max, 1e-6) << tail(r.out);
          }
          const std::string now = dir.read("BestPoint");
          const auto lines = numbers_by_line(now);
          ASSERT_EQ(lines.size(), 3u) << now;
          EXPECT_NEAR(lines[0][0], top_max, 1e-6) << now;
          EXPECT_NEAR(penalised_logl(s, point_of(now)), top_max, 1e-6) << now;
          for (const std::size_t k : held) EXPECT_EQ(point_of(now).e[k], 0.0) << now;
          if (run.estimates) {
            EXPECT_LT(std::abs(relative_pivot(point_of(now).g)), 1e-9) << now;
          }
        });
  }
}

// One case of the roads to the maximum: what it is, its records, the
// residual's covariances held at zero, which traits a record holds, a
// diagonal residual, and the unit of the records. Each case is a test of
// its own, so that the cases of a table run side by side.
struct RoadCase {
  const char* what;
  const RecordSet* set;
  std::vector<std::size_t> held;
  Apart apart;
  bool diagonal;
  double unit;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.what << ", " << c.set->what << ", records times " << c.unit; }

std::string road_case_name(const ::testing::TestParamInfo<RoadCase>& info) {
  return "Case" + std::to_string(info.index / 2) + (info.param.unit < 1.0 ? "_RecordsTimes0_007" : "_RecordsTimes37");
}

// The cases of a table, each in the two units of the records.
std::vector<RoadCase> in_two_units(const std::vector<RoadCase>& table) {
  std::vector<RoadCase> cases;
  for (const RoadCase& c : table)
    for (const double unit : {0.007, 37.0}) {
      cases.push_back(c);
      cases.back().unit = unit;
    }
  return cases;
}

void every_road_of(const RoadCase& c) {
  OneThread one;
  SCOPED_TRACE(c.what);
  every_road_to_the_maximum_and_every_run_from_it(*c.set, c.unit, c.held, c.apart, c.diagonal);
}

class CorrelationRowHeldAtExactlyZero : public ::testing::TestWithParam<RoadCase> {};

TEST_P(CorrelationRowHeldAtExactlyZero, EveryMaximiserAndEveryRunFromThePoint) { every_road_of(GetParam()); }

INSTANTIATE_TEST_SUITE_P(CorrelationRowsAtZero, CorrelationRowHeldAtExactlyZero,
                         ::testing::ValuesIn(in_two_units({{"the first set", &kSets[0], {}, Apart::none, false, 0.0},
                                                           {"the second set", &kSets[1], {}, Apart::none, false, 0.0},
                                                           {"the third set", &kSets[2], {}, Apart::none, false, 0.0}})),
                         road_case_name);

// Beside a residual matrix that holds elements at zero (covariances that
// start at 0, of two traits never recorded together) the factor form holds
// them there as the inverses do, and reaches the penalised maximum over G
// of rank 2 and E with those covariances at 0 (the inverses held G's row
// at the limit for small pivots, 0.06 below it, saying they had converged;
// of two traits never recorded together the run was refused once the
// equations were set up, as a combination not yet available).
class CorrelationBesideResidualCovariancesHeldAtZero : public ::testing::TestWithParam<RoadCase> {};

TEST_P(CorrelationBesideResidualCovariancesHeldAtZero, EveryMaximiserAndEveryRunFromThePointHoldTheRow) { every_road_of(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    CorrelationRowsAtZero, CorrelationBesideResidualCovariancesHeldAtZero,
    ::testing::ValuesIn(in_two_units(
        {{"the covariance of traits 1 and 2 starts at 0", &kSets[1], {1}, Apart::none, false, 0.0},
         {"every residual covariance starts at 0", &kSets[0], {1, 2, 4}, Apart::none, false, 0.0},
         {"traits 1 and 2 never recorded together", &kSets[0], {1}, Apart::first_two, false, 0.0}})),
    road_case_name);

// Beside a diagonal residual (DIA, or a full matrix of traits never
// recorded together, whose covariances the records hold at zero whatever
// the parameter file states) the factor form reaches the penalised maximum
// over G of rank 2 and E diagonal, G's row at exactly zero and E's
// covariances exactly 0, on every maximiser and in every run from the
// point. (Beside DIA the inverses held G's row at the limit for small
// pivots, 0.06 below that maximum, 0.014 towards the phenotypic matrix,
// saying they had converged; of traits each recorded alone the factors
// reached it, but the covariances held at zero stood at 1e-19 and 5e-35 in
// BestPoint, moved off 0 by AI-REML's steps.)
class CorrelationBesideADiagonalResidual : public ::testing::TestWithParam<RoadCase> {};

TEST_P(CorrelationBesideADiagonalResidual, EveryMaximiserAndEveryRunFromThePointHoldTheRow) { every_road_of(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    CorrelationRowsAtZero, CorrelationBesideADiagonalResidual,
    ::testing::ValuesIn(in_two_units(
        {{"a diagonal residual (DIA)", &kSets[0], {1, 2, 4}, Apart::none, true, 0.0},
         {"a diagonal residual (DIA) towards the phenotypic matrix", &kSets[2], {1, 2, 4}, Apart::none, true, 0.0},
         {"a full residual of traits each recorded alone", &kAloneSet, {1, 2, 4}, Apart::every_trait, false, 0.0}})),
    road_case_name);

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// The validation run (--valid) scores each point of PenBestPoints.dat as it
// stands (by the unpenalised log L): G's row at zero at exactly 0 (the
// dense maximum's, to 17 digits), and at the pivot of a row at zero of an
// earlier version (1e-8 of its trait's variance in standard units) the
// same; a point inside, also one whose pivot lies below the limit for small
// pivots, at its own matrices. Blocks of each kind in one file, on the
// sparse and the dense equations, against the closed form of the records
// (the file's F20.4: within half a unit of its last digit), in two units.
TEST(CorrelationRowsAtZero, TheValidationRunScoresEachPointAsWritten) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const RecordSet& set = kSets[0];
    const Records d = records(unit, set);
    const Sums s = sums(d, set.nu);
    TempDir dir;
    dir.write("d.dat", records_file(d));
    dir.write("m.par", parfile(unit, set.nu));
    // (The units of the traits from the estimation's BestPoint; the
    // points from the dense maximum.)
    ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m.par"}).status, 0);
    const std::string best = dir.read("BestPoint");
    const Point p = dense_maximum(s, unit);
    ASSERT_LT(std::abs(relative_pivot(p.g)), 1e-12);
    const std::vector<double> units = bestpoint_units(best);
    ASSERT_EQ(units.size(), 3u) << best;
    struct Block {
      std::string what;
      Point point;   // the matrices it holds
      Point scored;  // the matrices whose log L it must get
    };
    std::vector<Block> blocks{{"a row at zero as written", p, p}};
    Point earlier = p;
    rows_at_zero_at_their_pivot(3,
                                [&](int i, int j) -> double& {
                                  if (i > j) std::swap(i, j);
                                  return earlier.g[static_cast<std::size_t>(i == 0 ? j : i == 1 ? 2 + j : 5)];
                                },
                                units, {p.e[0], p.e[3], p.e[5]});
    ASSERT_GT(relative_pivot(earlier.g), 1e-10);
    blocks.push_back({"a row at zero at its pivot", earlier, p});
    // Inside: trait 3's variance raised by a tenth of itself, and by 1e-4
    // of its variance in standard units (a pivot below the limit).
    for (const double up : {0.1 * p.g[5], 1e-4 * units[2] * units[2]}) {
      Point inside = p;
      inside.g[5] += up;
      blocks.push_back({"inside, trait 3 raised by " + std::to_string(up / (units[2] * units[2])), inside, inside});
    }
    std::ostringstream file;
    file.precision(17);
    for (const Block& b : blocks) {
      file << " " << set.nu << " " << penalised_logl(s, b.point) << " " << logl(s, b.point) << " 1.0\n";
      for (const Sym* m : {&b.point.e, &b.point.g}) {
        for (const double x : *m) file << " " << x;
        file << "\n";
      }
    }
    dir.write("PenBestPoints.dat", file.str());
    for (const bool dense : {false, true}) {
      SCOPED_TRACE(dense ? "dense equations" : "sparse equations");
      std::vector<std::string> args{"--batch", "--valid", "m.par"};
      if (dense) args.insert(args.begin(), "--dense");
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << tail(r.out);
      EXPECT_NE(r.out.find("The points of \"PenBestPoints.dat\" are evaluated as they stand, a row at zero at 0"),
                std::string::npos)
          << tail(r.out);
      const auto scores = numbers_by_line(dir.read("ValidateLogLike.dat"));
      ASSERT_EQ(scores.size(), blocks.size()) << dir.read("ValidateLogLike.dat");
      for (std::size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE(blocks[k].what);
        ASSERT_EQ(scores[k].size(), 5u) << dir.read("ValidateLogLike.dat");
        EXPECT_NEAR(scores[k][2], logl(s, blocks[k].scored), 5.0001e-5) << dir.read("ValidateLogLike.dat");
      }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// A residual covariance that starts at 0 is held at zero, as the inverses
// held it: the factor form (which once refused the run, saying a penalty
// on canonical eigenvalues estimates every element of the residual
// matrix, and then left the layout to the inverses, which held G's row at
// the limit for small pivots, 0.058 below the maximum, saying they had
// converged) holds its parameter, and the run ends with status 0, the
// covariance at exactly 0, the log L it states that of its matrices by the
// closed form, and at the penalised maximum over G of rank 2 and E with
// that covariance at 0, G's row at exactly zero; in two units. (This set's
// simplex reaches its limit of 1000 iterates at the pivot limit before its
// restarts gain less than AI-REML's criterion: status 4, said so.)
TEST(CorrelationRowsAtZero, AResidualCovarianceHeldAtZeroIsHeldSoInTheFactorForm) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const RecordSet& set = kSets[0];
    const Records d = records(unit, set);
    const Sums s = sums(d, set.nu);
    const Point top = dense_maximum(s, unit, {1});
    ASSERT_LT(std::abs(relative_pivot(top.g)), 1e-12);
    TempDir dir;
    dir.write("d.dat", records_file(d));
    // The residual's covariance of traits 1 and 2 starts at 0.
    dir.write("m.par", parfile(unit, set.nu, false, {1}));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(r.out.find("taken by the elements of the factors"), std::string::npos) << tail(r.out);
    EXPECT_NE(r.out.find("Residual covariance of traits \"y1\" and \"y2\" held at zero: its starting value is 0"),
              std::string::npos)
        << tail(r.out);
    const std::string best = dir.read("BestPoint");
    const auto lines = numbers_by_line(best);
    ASSERT_EQ(lines.size(), 3u) << best;
    const Point p = point_of(best);
    EXPECT_EQ(p.e[1], 0.0) << best;
    EXPECT_NEAR(lines[0][0], penalised_logl(s, p), 5.0001e-7) << best;
    EXPECT_NEAR(lines[0][0], penalised_logl(s, top), 1e-6) << best;
    EXPECT_LT(std::abs(relative_pivot(p.g)), 1e-9) << best;
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// Without a penalty, the records of the first set beside a diagonal
// residual (DIA), every trait recorded or traits 1 and 2 never together:
// REML's maximum over G semi-definite and E diagonal lies at G of rank 2,
// and the factor form reaches it on every maximiser, G's row at exactly
// zero, and every run from the point keeps it, from BestPoint as written
// and as an earlier version wrote it; in two units. (The inverses held the
// row at the stored pivot of a row at zero, 1e-8 of its trait's variance
// in standard units: 1.2e-6 below the maximum of every trait recorded,
// 5e-5 below that of traits apart, and BestPoint stated the log L of that
// pivot beside the point with the row at 0 it wrote.)
// Which traits a record holds and the unit of the records: each its own
// test, so that the four run side by side.
struct WithoutAPenaltyCase {
  Apart apart;
  double unit;
};

void PrintTo(const WithoutAPenaltyCase& c, std::ostream* os) {
  *os << (c.apart == Apart::none ? "every trait recorded" : "traits 1 and 2 never recorded together")
      << ", records times " << c.unit;
}

class DiagonalResidualWithoutAPenalty : public ::testing::TestWithParam<WithoutAPenaltyCase> {};

TEST_P(DiagonalResidualWithoutAPenalty, EveryMaximiserAndEveryRunFromThePointHoldTheRowAtExactlyZero) {
  OneThread one;
  const RecordSet set{"draws 20270104, pull 0.9, no penalty", 20270104, 0.9, 0.0, false};
  const std::vector<std::size_t> off_diagonal{1, 2, 4};
  const Apart apart = GetParam().apart;
  const double unit = GetParam().unit;
  SCOPED_TRACE(std::string(apart == Apart::none ? "every trait recorded" : "traits 1 and 2 never recorded together") +
               ", records times " + std::to_string(unit));
  Records d = records(unit, set);
  d.apart = apart;
  const Sums s = sums(d, set.nu);
  const Point top = dense_maximum(s, unit, off_diagonal);
  const double top_max = logl(s, top);
  EXPECT_NEAR(top_max, dense_logl(d, top), 1e-8);
  Point off = top;
  off.g[5] *= 1.3;
  off.e[3] *= 1.2;
  EXPECT_NEAR(logl(s, off), dense_logl(d, off), 1e-8);
  // At rank 2 by a slope: log L falls as G leaves it along its null
  // vector by more than ten times the share of G's trace added.
  ASSERT_LT(std::abs(relative_pivot(top.g)), 1e-12);
  const std::array<double, 3> v = null_vector(top.g);
  for (const double share : {1e-3, 1e-6}) {
    const double delta = share * (top.g[0] + top.g[3] + top.g[5]);
    Point up = top;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j)
        up.g[static_cast<std::size_t>(i == 0 ? j : i == 1 ? 2 + j : 5)] +=
            delta * v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(j)];
    ASSERT_LT(logl(s, up), top_max - 10.0 * share) << share;
  }
  TempDir dir;
  dir.write("d.dat", records_file(d));
  dir.write("m.par", parfile(unit, 0.0, false, {}, true));
  for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
    SCOPED_TRACE(*road ? road : "default road");
    std::filesystem::remove(dir.path() / "BestPoint");
    std::filesystem::remove(dir.path() / "AvInfoCovs");
    std::vector<std::string> args{"--batch", "m.par"};
    if (*road) args.insert(args.begin(), road);
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::string best = dir.read("BestPoint");
    const auto lines = numbers_by_line(best);
    ASSERT_EQ(lines.size(), 3u) << best;
    ASSERT_EQ(lines[1].size(), 3u) << best;  // the residual's three variances
    // AvInfoCovs: the sampling covariances of E's three variances and G's
    // six elements at rank 2, none along G's null vector.
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "AvInfoCovs")) << tail(r.out);
    const SamplingCovariances c = sampling_covariances(dir.read("AvInfoCovs"));
    ASSERT_EQ(c.n, 9) << dir.read("AvInfoCovs");
    EXPECT_NEAR(c.logl, lines[0][0], 1e-6);
    const std::array<double, 3> nv = null_vector(point_of(best).g);
    double variance = 0.0, scale = 0.0;
    variance_along_null_vector(c, 3, {nv.begin(), nv.end()}, variance, scale);
    EXPECT_GT(scale, 0.0);
    EXPECT_LT(std::abs(variance), 1e-8 * scale) << dir.read("AvInfoCovs");
    EXPECT_NEAR(lines[0][0], top_max, 1e-6) << best;
    EXPECT_NEAR(logl(s, point_of(best)), top_max, 1e-6) << best;
    EXPECT_NEAR(lines[0][0], logl(s, point_of(best)), 5.0001e-7) << best;
    EXPECT_LT(std::abs(relative_pivot(point_of(best).g)), 1e-9) << best;
    // (The row at zero is a zero column of G's factor in the equations.)
    EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"),
              std::string::npos)
        << tail(r.out);
  }
  const std::string written = dir.read("BestPoint");
  const Point p = point_of(written);
  const std::vector<double> units = bestpoint_units(written);
  ASSERT_EQ(units.size(), 3u) << written;
  Sym raised = p.g;
  rows_at_zero_at_their_pivot(3,
                              [&](int i, int j) -> double& {
                                if (i > j) std::swap(i, j);
                                return raised[static_cast<std::size_t>(i == 0 ? j : i == 1 ? 2 + j : 5)];
                              },
                              units, {p.e[0], p.e[3], p.e[5]});
  ASSERT_GT(relative_pivot(raised), 1e-10);
  const std::string earlier = with_bestpoint_line(written, 2, {raised.begin(), raised.end()});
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
      EXPECT_NEAR(logl(s, point_of(now)), top_max, 1e-6) << now;
      if (run.estimates) {
        EXPECT_LT(std::abs(relative_pivot(point_of(now).g)), 1e-9) << now;
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(DiagonalResidualRowsAtZero, DiagonalResidualWithoutAPenalty,
                         ::testing::Values(WithoutAPenaltyCase{Apart::none, 0.007}, WithoutAPenaltyCase{Apart::none, 37.0},
                                           WithoutAPenaltyCase{Apart::first_two, 0.007},
                                           WithoutAPenaltyCase{Apart::first_two, 37.0}),
                         [](const ::testing::TestParamInfo<WithoutAPenaltyCase>& info) {
                           return std::string(info.param.apart == Apart::none ? "EveryTraitRecorded" : "FirstTwoApart") +
                                  (info.param.unit < 1.0 ? "_RecordsTimes0_007" : "_RecordsTimes37");
                         });

}  // namespace
}  // namespace tarsil::testing
