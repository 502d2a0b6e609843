// A factor-analytic fit whose specific variances lie at zero at the REML
// maximum: three traits on fifteen groups of six records, the groups'
// effects a common factor (PC rank 1) plus a specific effect per trait (a
// diagonal matrix of the same codes). The group means of traits 2 and 3
// are drawn closer together than their records within groups allow, so
// that log L falls out of a specific variance of 0 for both. The dense REML
// log L of the three traits (V formed from the loadings, the specific
// variances and the residual matrix, the mean of each trait fixed) gives
// the maximum over the loadings and the semi-definite specific matrix:
// those two variances at 0 (log L falls out of them), the others by Newton
// steps on central differences. Every maximiser reaches it within 1e-6,
// BestPoint writes the two variances as 0, and every run from its point (a
// continuation by each maximiser, --best, --blup -c, --like1 -c) keeps it,
// as from a file of an earlier version that held them at 1e-8 of their
// trait's variance; in two units of the records.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "central_differences.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kTraits = 3, kGroups = 15, kPerGroup = 6, kRecords = kGroups * kPerGroup;

// y[t][i]: trait t of record i, group by group.
using Records = std::array<std::vector<double>, kTraits>;

Records records(double unit) {
  Lcg r{20270104};
  Records d;
  const std::array<double, kTraits> loading{1.0, 0.8, 0.6}, mean{10.0, 20.0, 30.0};
  for (int g = 0; g < kGroups; ++g) {
    const double a = 1.5 * r.normal(), s1 = r.normal();
    std::array<std::array<double, kTraits>, kPerGroup> e{};
    std::array<double, kTraits> within{};
    for (auto& row : e)
      for (int t = 0; t < kTraits; ++t) within[static_cast<std::size_t>(t)] += (row[static_cast<std::size_t>(t)] = 1.5 * r.normal()) / kPerGroup;
    for (const auto& row : e)
      for (std::size_t t = 0; t < kTraits; ++t) {
        const double own = t == 0 ? s1 : -0.8 * within[t];
        d[t].push_back(unit * (mean[t] + loading[t] * a + own + row[t]));
      }
  }
  return d;
}

// The genetic matrix of the groups and the residual matrix, each its upper
// triangle by rows (11, 12, 13, 22, 23, 33).
using Upper = std::array<double, 6>;
constexpr std::size_t up(int i, int j) {
  return static_cast<std::size_t>(i <= j ? i * kTraits - i * (i - 1) / 2 + (j - i) : j * kTraits - j * (j - 1) / 2 + (i - j));
}

// Dense REML log L (-1/2 of -2 log L) of the matrices, -inf where the
// residual matrix is not positive definite or the groups' is not
// semi-definite.
double dense_logl(const Records& d, const Upper& g, const Upper& r) {
  const auto definite = [](const Upper& m, bool strictly) {
    const double d1 = m[up(0, 0)], d2 = d1 * m[up(1, 1)] - m[up(0, 1)] * m[up(0, 1)];
    const double d3 = m[up(0, 0)] * (m[up(1, 1)] * m[up(2, 2)] - m[up(1, 2)] * m[up(1, 2)]) -
                      m[up(0, 1)] * (m[up(0, 1)] * m[up(2, 2)] - m[up(1, 2)] * m[up(0, 2)]) +
                      m[up(0, 2)] * (m[up(0, 1)] * m[up(1, 2)] - m[up(1, 1)] * m[up(0, 2)]);
    return strictly ? d1 > 0.0 && d2 > 0.0 && d3 > 0.0 : m[up(0, 0)] >= 0.0 && m[up(1, 1)] >= 0.0 && m[up(2, 2)] >= 0.0;
  };
  if (!definite(r, true) || !definite(g, false)) return -1e300;
  const int n = kTraits * kRecords;
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * (kTraits + 1), 0.0);
  for (int t = 0; t < kTraits; ++t)
    for (int u = 0; u < kTraits; ++u)
      for (int i = 0; i < kRecords; ++i) {
        const std::size_t row = static_cast<std::size_t>(t * kRecords + i);
        v[static_cast<std::size_t>(u * kRecords + i) * n + row] += r[up(t, u)];
        for (int j = (i / kPerGroup) * kPerGroup; j < (i / kPerGroup + 1) * kPerGroup; ++j)
          v[static_cast<std::size_t>(u * kRecords + j) * n + row] += g[up(t, u)];
      }
  for (int t = 0; t < kTraits; ++t)
    for (int i = 0; i < kRecords; ++i) {
      const std::size_t row = static_cast<std::size_t>(t * kRecords + i);
      xy[static_cast<std::size_t>(t) * n + row] = 1.0;
      xy[static_cast<std::size_t>(kTraits) * n + row] = d[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
    }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, kTraits);
}

// The parameters of the fit: loadings l1..l3, specific variances s1..s3,
// then the residual matrix's upper triangle.
using Point = std::array<double, 12>;

double dense_logl(const Records& d, const Point& p) {
  Upper g{}, r{};
  for (int i = 0; i < kTraits; ++i)
    for (int j = i; j < kTraits; ++j) {
      g[up(i, j)] = p[static_cast<std::size_t>(i)] * p[static_cast<std::size_t>(j)] + (i == j ? p[static_cast<std::size_t>(3 + i)] : 0.0);
      r[up(i, j)] = p[6 + up(i, j)];
    }
  return dense_logl(d, g, r);
}

// The maximum with s2 and s3 held at 0: Newton steps on central differences
// in the other ten parameters from start, halved until log L rises.
Point dense_maximum(const Records& d, Point x) {
  x[4] = x[5] = 0.0;
  const std::vector<std::size_t> free{0, 1, 2, 3, 6, 7, 8, 9, 10, 11};
  return newton_on_differences([&](const Point& p) { return dense_logl(d, p); }, x, free, [&](const Point& y) {
    const double scale = std::abs(y[6]) + std::abs(y[9]) + std::abs(y[11]);
    std::vector<double> h;
    for (const std::size_t a : free) h.push_back(1e-4 * (std::abs(y[a]) + 1e-3 * std::sqrt(scale)));
    return h;
  });
}

void write_case(const TempDir& dir, const Records& d, double unit) {
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < kRecords; ++i) {
    dat << i + 1 << " " << 1 + i / kPerGroup << " " << 1 + i / kPerGroup << " 1";
    for (const auto& y : d) dat << " " << y[static_cast<std::size_t>(i)];
    dat << "\n";
  }
  dir.write("d.dat", dat.str());
  const double u2 = unit * unit;
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nid\nCgrp " << kGroups << "\nSgrp " << kGroups << "\none 1\ny1\ny2\ny3\nEND\n"
      << "ANALYSIS MUV PC 3\nMODEL EQ\nSUBJ id\nFIX one\nRAN Cgrp IDE\nRAN Sgrp IDE\n"
      << "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
      << "VAR Cgrp 3 1\n" << u2 << " " << 0.5 * u2 << " " << 0.5 * u2 << "\n" << u2 << " " << 0.5 * u2 << "\n" << u2 << "\n"
      << "VAR Sgrp 3 3 DIA\n" << u2 << " " << u2 << " " << u2 << "\n"
      << "VAR residual 3\n" << 2.0 * u2 << " " << 0.1 * u2 << " " << 0.1 * u2 << "\n" << 2.0 * u2 << " " << 0.1 * u2 << "\n"
      << 2.0 * u2 << "\n";
  dir.write("m.par", par.str());
}

struct Stored {
  double logl = 0.0;
  Upper common{}, residual{};
  std::array<double, kTraits> specific{};
  bool ok = false;
};

// BestPoint: log L, then the residual matrix, the common factors' matrix
// (each its upper triangle) and the specific variances.
Stored stored_point(const TempDir& dir) {
  Stored s;
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  if (lines.size() < 4 || lines[1].size() < 6 || lines[2].size() < 6 || lines[3].size() < 3) return s;
  s.logl = lines[0][0];
  for (std::size_t e = 0; e < 6; ++e) {
    s.residual[e] = lines[1][e];
    s.common[e] = lines[2][e];
  }
  for (std::size_t t = 0; t < kTraits; ++t) s.specific[t] = lines[3][t];
  s.ok = true;
  return s;
}

double dense_logl(const Records& d, const Stored& s) {
  Upper g = s.common;
  for (int t = 0; t < kTraits; ++t) g[up(t, t)] += s.specific[static_cast<std::size_t>(t)];
  return dense_logl(d, g, s.residual);
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

TEST(FactorAnalyticRowsAtZero, EveryMaximiserAndEveryRunFromThePointKeepTheSpecificVariancesAtZero) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Records d = records(unit);
    const double u2 = unit * unit;
    const Point top = dense_maximum(d, {unit, 0.5 * unit, 0.5 * unit, u2, u2, u2, 2.0 * u2, 0.1 * u2, 0.1 * u2, 2.0 * u2,
                                        0.1 * u2, 2.0 * u2});
    const double maximum = dense_logl(d, top);
    // The maximum lies at s2 = s3 = 0: log L falls out of each (a one-sided
    // difference of a thousandth of the trait's common variance), and
    // trait 1's specific variance stands well inside.
    for (const std::size_t s : {std::size_t{4}, std::size_t{5}}) {
      Point out = top;
      out[s] = 1e-3 * top[s - 3] * top[s - 3];
      ASSERT_LT(dense_logl(d, out), maximum - 1e-6);
    }
    ASSERT_GT(top[3], 1e-2 * top[0] * top[0]);
    const auto expect_at_maximum = [&](const TempDir& dir) {
      const Stored s = stored_point(dir);
      ASSERT_TRUE(s.ok) << dir.read("BestPoint");
      EXPECT_NEAR(s.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense_logl(d, s), maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_EQ(s.specific[1], 0.0) << dir.read("BestPoint");
      EXPECT_EQ(s.specific[2], 0.0) << dir.read("BestPoint");
    };
    // Each maximiser from the values of the parameter file (the simplex
    // with room for twelve parameters).
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex8000"}) {
      SCOPED_TRACE(road);
      TempDir dir;
      write_case(dir, d, unit);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      expect_at_maximum(dir);
    }
    // AI-REML, then every run from its point, and from the point as an
    // earlier version wrote it (the two variances at 1e-8 of the variance
    // of their trait's records).
    TempDir dir;
    write_case(dir, d, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored first = stored_point(dir);
    const std::string written = dir.read("BestPoint");
    std::array<double, kTraits> variance{};
    for (std::size_t t = 0; t < kTraits; ++t) {
      double mean = 0.0, ss = 0.0;
      for (const double y : d[t]) mean += y / kRecords;
      for (const double y : d[t]) ss += (y - mean) * (y - mean);
      variance[t] = ss / (kRecords - 1);
    }
    const std::string earlier = with_bestpoint_line(written, 3, {first.specific[0], 1e-8 * variance[1], 1e-8 * variance[2]});
    std::vector<RunFromPoint> runs = every_run_from_point();
    runs.insert(runs.begin() + 1, {{"--aireml60,1e-9", "-c"}, true});
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), maximum, 1e-6);
        }
        if (run.estimates) {
          expect_at_maximum(dir);
        } else {
          EXPECT_EQ(dir.read("BestPoint"), file);
        }
      });
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
