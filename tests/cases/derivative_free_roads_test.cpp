// The derivative-free roads from a start far from the maximum, on a model
// whose REML estimates have a closed form: three traits recorded on every
// subject of a balanced design, sex fixed, a random group effect, each
// group holding three subjects of each sex. The REML estimates are the
// analysis-of-variance ones, E = W / (N - a - 1) and G = (B / (a - 1) - E) / n,
// and log L is formed densely here (V = G x ZZ' + E x I). The start has
// residual covariances near 0, variances a few times too large and group
// variances a few times too small: each road reaches the maximum and ends
// converged, or ends at its iterate limit with the status of an
// unconverged run. The penalty on canonical eigenvalues with a tuning
// factor of 0 is plain REML: the penalised roads reach the same point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "example_checks.h"
#include "lcg.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr int kGroups = 10, kPerGroup = 6, kTraits = 3;
constexpr int kHalf = kTraits * (kTraits + 1) / 2;  // elements of one upper triangle

struct Records {
  std::vector<int> grp, sex;
  std::vector<std::vector<double>> y;  // per trait
};

Records records() {
  Lcg r{20261229};
  Records d;
  d.y.resize(kTraits);
  for (int g = 1; g <= kGroups; ++g) {
    const double u1 = r.normal(), u2 = r.normal(), u3 = r.normal();
    const double gu[kTraits] = {1.6 * u1, 2.0 * (0.5 * u1 + 0.87 * u2), 1.1 * (0.3 * u1 - 0.4 * u2 + 0.87 * u3)};
    for (int k = 0; k < kPerGroup; ++k) {
      const int sex = 1 + k % 2;
      const double a = r.normal(), b = r.normal(), c = r.normal();
      const double e[kTraits] = {2.0 * a, 3.0 * (0.6 * a + 0.8 * b), 1.5 * (-0.4 * a + 0.3 * b + 0.87 * c)};
      d.grp.push_back(g);
      d.sex.push_back(sex);
      for (int t = 0; t < kTraits; ++t) d.y[static_cast<std::size_t>(t)].push_back(10.0 * (t + 1) + sex + gu[t] + e[t]);
    }
  }
  return d;
}

// The place of (i, j), i <= j, in an upper triangle by rows.
int tri(int i, int j) { return i * kTraits - i * (i - 1) / 2 + (j - i); }

// The upper triangle of the residual, then of the group effect.
std::vector<double> reml_estimates(const Records& d) {
  const std::size_t n = d.sex.size();
  std::vector<double> gm(static_cast<std::size_t>(kGroups * kTraits), 0.0), sm(2 * kTraits, 0.0), all(kTraits, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (int t = 0; t < kTraits; ++t) {
      const double y = d.y[static_cast<std::size_t>(t)][i];
      gm[static_cast<std::size_t>((d.grp[i] - 1) * kTraits + t)] += y / kPerGroup;
      sm[static_cast<std::size_t>((d.sex[i] - 1) * kTraits + t)] += y / (static_cast<double>(n) / 2);
      all[static_cast<std::size_t>(t)] += y / static_cast<double>(n);
    }
  std::vector<double> w(kHalf, 0.0), b(kHalf, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double e[kTraits];
    for (int t = 0; t < kTraits; ++t)
      e[t] = d.y[static_cast<std::size_t>(t)][i] - gm[static_cast<std::size_t>((d.grp[i] - 1) * kTraits + t)] -
             sm[static_cast<std::size_t>((d.sex[i] - 1) * kTraits + t)] + all[static_cast<std::size_t>(t)];
    for (int s = 0; s < kTraits; ++s)
      for (int t = s; t < kTraits; ++t) w[static_cast<std::size_t>(tri(s, t))] += e[s] * e[t];
  }
  for (int g = 0; g < kGroups; ++g)
    for (int s = 0; s < kTraits; ++s)
      for (int t = s; t < kTraits; ++t)
        b[static_cast<std::size_t>(tri(s, t))] +=
            kPerGroup * (gm[static_cast<std::size_t>(g * kTraits + s)] - all[static_cast<std::size_t>(s)]) *
            (gm[static_cast<std::size_t>(g * kTraits + t)] - all[static_cast<std::size_t>(t)]);
  std::vector<double> est(2 * kHalf);
  for (int k = 0; k < kHalf; ++k) {
    const auto q = static_cast<std::size_t>(k);
    est[q] = w[q] / (static_cast<double>(n) - kGroups - 1);
    est[kHalf + q] = (b[q] / (kGroups - 1) - est[q]) / kPerGroup;
  }
  return est;
}

// log L at the residual and group triangles c: the records of trait 1,
// then of trait 2 and 3; X the sex of each trait.
double dense_logl(const Records& d, const std::vector<double>& c) {
  const int n = static_cast<int>(d.sex.size()), m = kTraits * n, p = 2 * kTraits;
  std::vector<double> v(static_cast<std::size_t>(m) * m, 0.0), xy(static_cast<std::size_t>(m) * (p + 1), 0.0);
  auto at = [&](int i, int j) -> double& { return v[static_cast<std::size_t>(j) * m + i]; };
  for (int s = 0; s < kTraits; ++s)
    for (int t = 0; t < kTraits; ++t) {
      const auto k = static_cast<std::size_t>(tri(std::min(s, t), std::max(s, t)));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          at(s * n + i, t * n + j) = (i == j ? c[k] : 0.0) + (d.grp[i] == d.grp[j] ? c[kHalf + k] : 0.0);
    }
  for (int t = 0; t < kTraits; ++t)
    for (int i = 0; i < n; ++i) {
      xy[static_cast<std::size_t>(2 * t + d.sex[i] - 1) * m + t * n + i] = 1.0;
      xy[static_cast<std::size_t>(p) * m + t * n + i] = d.y[static_cast<std::size_t>(t)][i];
    }
  return -0.5 * reml_minus2logl(std::move(v), xy, m, p);
}

// Residual, then group: far from the estimates, covariances near 0.
const std::vector<double> start = {12.0, 0.1, 0.1, 30.0, 0.1, 7.0, 0.5, 0.0, 0.0, 1.0, 0.0, 0.2};

void write_case(const TempDir& dir, const Records& d, const std::string& special) {
  std::ostringstream dat;
  dat.precision(17);
  for (std::size_t i = 0; i < d.sex.size(); ++i) {
    dat << i + 1 << " " << d.grp[i] << " " << d.sex[i];
    for (int t = 0; t < kTraits; ++t) dat << " " << d.y[static_cast<std::size_t>(t)][i];
    dat << "\n";
  }
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par << "DATA d.dat\nid\ngrp " << kGroups << "\nsex 2\ny1\ny2\ny3\nEND\nANALYSIS MUV 3\nMODEL EQ\nSUBJ id\n"
      << "FIX sex\nRAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n";
  for (int m = 0; m < 2; ++m) {
    par << (m == 0 ? "VAR residual 3\n" : "VAR grp 3\n");
    for (int i = 0; i < kTraits; ++i) {
      for (int j = i; j < kTraits; ++j) par << start[static_cast<std::size_t>(m * kHalf + tri(i, j))] << " ";
      par << "\n";
    }
  }
  if (!special.empty()) par << "SPECIAL\n" << special << "\nEND\n";
  dir.write("m.par", par.str());
}

// The triangles of BestPoint (residual, then group) and its log L.
std::vector<double> best_point(const TempDir& dir, double& logl) {
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  logl = lines.at(0).at(0);
  std::vector<double> c;
  for (std::size_t k = 1; k < lines.size(); ++k) c.insert(c.end(), lines[k].begin(), lines[k].end());
  return c;
}

struct Road {
  std::string option, special;
};

TEST(DerivativeFreeRoads, EachRoadReachesTheRemlEstimatesFromAFarStart) {
  const Records d = records();
  const std::vector<double> want = reml_estimates(d);
  // The closed form holds inside the parameter space: the group
  // covariance matrix positive definite (leading minors).
  const double g11 = want[kHalf + 0], g12 = want[kHalf + 1], g13 = want[kHalf + 2], g22 = want[kHalf + 3],
               g23 = want[kHalf + 4], g33 = want[kHalf + 5];
  ASSERT_GT(g11, 0.0);
  ASSERT_GT(g11 * g22 - g12 * g12, 0.0);
  ASSERT_GT(g11 * (g22 * g33 - g23 * g23) - g12 * (g12 * g33 - g23 * g13) + g13 * (g12 * g23 - g22 * g13), 0.0);
  const double max_logl = dense_logl(d, want);
  ASSERT_GT(max_logl - dense_logl(d, start), 5.0);
  const std::string noc = "PENALTY CANEIG ORG NOC 0.0";
  // (Without --powell the penalised road makes Powell's search with the
  // settings of the run option.)
  for (const Road& road : {Road{"--simplex5000", ""}, Road{"--powell", ""}, Road{"", noc},
                           Road{"--simplex5000", "PENALTY CANEIG ORG 0.0"}}) {
    SCOPED_TRACE(road.option + " " + road.special);
    TempDir dir;
    write_case(dir, d, road.special);
    std::vector<std::string> args;
    if (!road.option.empty()) args.push_back(road.option);
    args.insert(args.end(), {"--batch", "m.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    double logl = 0.0;
    const std::vector<double> got = best_point(dir, logl);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kHalf)) << dir.read("BestPoint");
    EXPECT_NEAR(logl, max_logl, 2e-3);
    EXPECT_NEAR(dense_logl(d, got), max_logl, 2e-3);
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < kTraits; ++i)
        for (int j = i; j < kTraits; ++j) {
          const auto k = static_cast<std::size_t>(m * kHalf + tri(i, j));
          const double scale = std::sqrt(want[static_cast<std::size_t>(m * kHalf + tri(i, i))] *
                                         want[static_cast<std::size_t>(m * kHalf + tri(j, j))]);
          EXPECT_NEAR(got[k], want[k], 0.05 * scale) << "matrix " << m << " element " << i + 1 << "," << j + 1;
        }
  }
}

// A limit on the iterates is the limit: the search makes that many and no
// more, and a search that it stops has not converged.
TEST(DerivativeFreeRoads, IterateLimitsAreKeptAndEndUnconverged) {
  const Records d = records();
  struct Limit {
    std::string option, special, said;
  };
  for (const Limit& l : {Limit{"--powell2", "", "POWELL: the round limit (2)"},
                         Limit{"--simplex40", "", "SIMPLEX: the iterate limit (40)"},
                         Limit{"--powell1", "PENALTY CANEIG ORG NOC 0.0", "POWELL: the round limit (1)"}}) {
    SCOPED_TRACE(l.option + " " + l.special);
    TempDir dir;
    write_case(dir, d, l.special);
    const RunResult r = run_tarsil(dir.path(), {l.option, "--batch", "m.par"});
    ASSERT_TRUE(ended_unconverged(r)) << r.out << r.err;
    EXPECT_NE(r.out.find(l.said), std::string::npos) << r.out;
    EXPECT_NE(dir.read("Iterates").find(l.said), std::string::npos) << dir.read("Iterates");
    if (l.option.rfind("--simplex", 0) == 0) {
      EXPECT_NE(r.out.find("Simplex: no. of iterates     = 40\n"), std::string::npos) << r.out;
    } else {
      // The round lines " IT=  n   F= ..." of Iterates: as many as the limit.
      const int limit = std::stoi(l.option.substr(8));
      int rounds = 0;
      std::istringstream in(dir.read("Iterates"));
      for (std::string line; std::getline(in, line);)
        if (line.rfind(" IT=", 0) == 0 && line.find(" F=") != std::string::npos) ++rounds;
      EXPECT_EQ(rounds, limit) << dir.read("Iterates");
    }
  }
}

// The group matrix G and the residual E of the triangles c (residual
// first), full.
void matrices_of(const std::vector<double>& c, std::vector<std::vector<double>>& e,
                 std::vector<std::vector<double>>& g) {
  e.assign(kTraits, std::vector<double>(kTraits));
  g = e;
  for (int i = 0; i < kTraits; ++i)
    for (int j = i; j < kTraits; ++j) {
      const auto k = static_cast<std::size_t>(tri(i, j));
      e[i][j] = e[j][i] = c[k];
      g[i][j] = g[j][i] = c[kHalf + k];
    }
}

// The penalised log L of the spread of the canonical eigenvalues (of G
// relative to G + E) about their mean, weighed by the factor over the
// number of traits: log L - factor / (2 q) sum (lambda - mean)^2.
double dense_penalised(const Records& d, const std::vector<double>& c, double factor) {
  std::vector<std::vector<double>> e, g;
  matrices_of(c, e, g);
  std::vector<std::vector<double>> p = g;
  for (int i = 0; i < kTraits; ++i)
    for (int j = 0; j < kTraits; ++j) p[i][j] += e[i][j];
  const std::vector<double> lambda = relative_eigen(g, p);
  double mean = 0.0, spread = 0.0;
  for (double l : lambda) mean += l / kTraits;
  for (double l : lambda) spread += (l - mean) * (l - mean);
  return dense_logl(d, c) - factor / (2.0 * kTraits) * spread;
}

// Penalised REML without the canonical decomposition among the parameters
// (NOC): Powell's search over the factors 0 and 20 from the far start.
// Along the direction that a round of the search extrapolates, the line
// search meets triplets wider than twice its step with the vertex inside:
// the run says nothing of it, and reaches for factor 0 the REML estimates
// and for factor 20 the maximum of the penalised log L that the test finds
// densely (Newton steps on central differences from the program's point).
TEST(DerivativeFreeRoads, PenalisedSearchReachesTheDensePenalisedMaximum) {
  const OneThread one;
  const Records d = records();
  TempDir dir;
  write_case(dir, d, "PENALTY CANEIG ORG NOC 2\n0 20");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  for (const char* internal : {"should not occur", "d1,d3", "lfail", "equations undetermined"}) {
    EXPECT_EQ(r.out.find(internal), std::string::npos) << internal << "\n" << r.out;
    EXPECT_EQ(dir.read("TARSIL.log").find(internal), std::string::npos) << internal;
  }
  for (const double factor : {0.0, 20.0}) {
    SCOPED_TRACE(factor);
    const std::string own = factor == 0.0 ? "BestPoint.tau=0.000" : "BestPoint.tau=20.000";
    ASSERT_TRUE(dir.exists(own));
    const auto lines = numbers_by_line(dir.read(own));
    ASSERT_EQ(lines.size(), 3u) << dir.read(own);
    ASSERT_EQ(lines[0].size(), 3u);
    std::vector<double> got = lines[1];
    got.insert(got.end(), lines[2].begin(), lines[2].end());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kHalf));
    const double pen = lines[0][1], unpen = lines[0][2];
    EXPECT_NEAR(unpen, dense_logl(d, got), 1e-6 * std::fabs(unpen));
    EXPECT_NEAR(pen, dense_penalised(d, got, factor), 1e-6 * std::fabs(pen));
    std::vector<double> top = got;
    const double maximum = newton_maximum([&](const std::vector<double>& c) { return dense_penalised(d, c, factor); }, top);
    EXPECT_NEAR(pen, maximum, 2e-3);
    if (factor == 0.0) {
      const std::vector<double> want = reml_estimates(d);
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(top[k], want[k], 1e-4 * (1.0 + std::fabs(want[k])));
    }
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < kTraits; ++i)
        for (int j = i; j < kTraits; ++j) {
          const auto k = static_cast<std::size_t>(m * kHalf + tri(i, j));
          const double scale = std::sqrt(top[static_cast<std::size_t>(m * kHalf + tri(i, i))] *
                                         top[static_cast<std::size_t>(m * kHalf + tri(j, j))]);
          EXPECT_NEAR(got[k], top[k], 0.05 * scale) << "matrix " << m << " element " << i + 1 << "," << j + 1;
        }
  }
}

}  // namespace
}  // namespace tarsil::testing
