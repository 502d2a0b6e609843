// Derivative-free maximisation of a model whose REML estimates have a
// closed form: two traits recorded on every subject of a balanced design,
// sex fixed, a random group effect, each group holding three subjects of
// each sex. The REML estimates are then the analysis-of-variance ones:
// E = W / (N - a - 1) from the residuals of the fit of group and sex,
// G = (B / (a - 1) - E) / n from the deviations of the group means; log L
// is formed densely here (V = G x ZZ' + E x I). Both searches start with
// the covariance of the group effect at 0; each round of Powell's searches
// in Iterates gives log L after the round and its change in the round.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lcg.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr int kGroups = 8, kPerGroup = 6;

struct Records {
  std::vector<int> grp, sex;
  std::vector<double> y1, y2;
};

Records records() {
  Lcg r{20240611};
  Records d;
  for (int g = 1; g <= kGroups; ++g) {
    const double u = r.normal(), v = r.normal();
    for (int k = 0; k < kPerGroup; ++k) {
      const int sex = 1 + k % 2;
      const double a = r.normal(), b = r.normal();
      d.grp.push_back(g);
      d.sex.push_back(sex);
      d.y1.push_back(10.0 + sex + 1.2 * u + 2.0 * a);
      d.y2.push_back(5.0 - sex + 0.9 * (0.5 * u + 0.85 * v) + 1.5 * (0.6 * a + 0.8 * b));
    }
  }
  return d;
}

// (1,1), (1,2), (2,2) of the residual, then of the group effect.
std::vector<double> reml_estimates(const Records& d) {
  const std::size_t n = d.sex.size();
  double gm[kGroups][2] = {}, sm[2][2] = {}, all[2] = {0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const double y[2] = {d.y1[i], d.y2[i]};
    for (int t = 0; t < 2; ++t) {
      gm[d.grp[i] - 1][t] += y[t] / kPerGroup;
      sm[d.sex[i] - 1][t] += y[t] / (static_cast<double>(n) / 2);
      all[t] += y[t] / static_cast<double>(n);
    }
  }
  double w[3] = {0, 0, 0}, b[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const double y[2] = {d.y1[i], d.y2[i]};
    double e[2];
    for (int t = 0; t < 2; ++t) e[t] = y[t] - gm[d.grp[i] - 1][t] - sm[d.sex[i] - 1][t] + all[t];
    w[0] += e[0] * e[0];
    w[1] += e[0] * e[1];
    w[2] += e[1] * e[1];
  }
  for (int g = 0; g < kGroups; ++g) {
    const double e0 = gm[g][0] - all[0], e1 = gm[g][1] - all[1];
    b[0] += kPerGroup * e0 * e0;
    b[1] += kPerGroup * e0 * e1;
    b[2] += kPerGroup * e1 * e1;
  }
  std::vector<double> est(6);
  for (int k = 0; k < 3; ++k) {
    est[static_cast<std::size_t>(k)] = w[k] / (static_cast<double>(n) - kGroups - 1);
    est[static_cast<std::size_t>(3 + k)] = (b[k] / (kGroups - 1) - est[static_cast<std::size_t>(k)]) / kPerGroup;
  }
  return est;
}

// log L at residual (e11, e12, e22) and group (g11, g12, g22): records of
// trait 1, then of trait 2; X the sex of each trait.
double dense_logl(const Records& d, const std::vector<double>& c) {
  const int n = static_cast<int>(d.sex.size()), m = 2 * n;
  std::vector<double> v(static_cast<std::size_t>(m) * m, 0.0), xy(static_cast<std::size_t>(m) * 5, 0.0);
  auto at = [&](int i, int j) -> double& { return v[static_cast<std::size_t>(j) * m + i]; };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double same_group = d.grp[i] == d.grp[j] ? 1.0 : 0.0, same = i == j ? 1.0 : 0.0;
      at(i, j) = c[0] * same + c[3] * same_group;
      at(n + i, n + j) = c[2] * same + c[5] * same_group;
      at(n + i, j) = at(j, n + i) = c[1] * same + c[4] * same_group;
    }
    xy[static_cast<std::size_t>(d.sex[i] - 1) * m + i] = 1.0;
    xy[static_cast<std::size_t>(2 + d.sex[i] - 1) * m + n + i] = 1.0;
    xy[static_cast<std::size_t>(4) * m + i] = d.y1[i];
    xy[static_cast<std::size_t>(4) * m + n + i] = d.y2[i];
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, m, 4);
}

// Residual, then group effect; the group covariance starts at 0.
const std::vector<double> start = {3.0, 0.5, 2.0, 1.0, 0.0, 0.5};

RunResult run(const TempDir& dir, const Records& d, const std::string& option) {
  std::ostringstream dat;
  dat.precision(17);
  for (std::size_t i = 0; i < d.sex.size(); ++i)
    dat << i + 1 << " " << d.grp[i] << " " << d.sex[i] << " " << d.y1[i] << " " << d.y2[i] << "\n";
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par << "DATA d.dat\nid\ngrp " << kGroups << "\nsex 2\ny1\ny2\nEND\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nFIX sex\n"
      << "RAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR residual 2\n"
      << start[0] << " " << start[1] << "\n" << start[2] << "\nVAR grp 2\n"
      << start[3] << " " << start[4] << "\n" << start[5] << "\n";
  dir.write("m.par", par.str());
  return run_tarsil(dir.path(), {option, "--batch", "m.par"});
}

// The components of BestPoint (residual, then group) and its log L.
std::vector<double> best_point(const TempDir& dir, double& logl) {
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  logl = lines.at(0).at(0);
  std::vector<double> c;
  for (std::size_t k = 1; k < lines.size(); ++k) c.insert(c.end(), lines[k].begin(), lines[k].end());
  return c;
}

TEST(DerivativeFreeClosedForm, BothSearchesReachTheRemlEstimates) {
  const Records d = records();
  const std::vector<double> want = reml_estimates(d);
  // The closed form holds inside the parameter space only.
  ASSERT_GT(want[3] * want[5] - want[4] * want[4], 0.0);
  ASSERT_GT(want[3], 0.0);
  const double max_logl = dense_logl(d, want);
  for (const char* option : {"--simplex1000,1e-12", "--powell"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    const RunResult r = run(dir, d, option);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    double logl = 0.0;
    const std::vector<double> got = best_point(dir, logl);
    ASSERT_EQ(got.size(), 6u) << dir.read("BestPoint");
    for (int k = 0; k < 6; ++k) {
      const std::size_t d0 = k < 3 ? 0 : 3;
      const double scale = std::sqrt(want[d0] * want[d0 + 2]);
      EXPECT_NEAR(got[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)], 2e-3 * scale) << k;
    }
    EXPECT_NEAR(logl, max_logl, 1e-4);
  }
}

TEST(DerivativeFreeClosedForm, PowellRoundsGiveLogLikelihoodAndItsChange) {
  const Records d = records();
  TempDir dir;
  const RunResult r = run(dir, d, "--powell");
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // " IT=  n   F=  log L   D=  change  CH=  % change of the parameters"
  std::vector<double> f, change;
  int last_round = 0;
  std::istringstream in(dir.read("Iterates"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string it, ff, dd;
    int round = 0;
    double fv = 0, dv = 0;
    if (!(w >> it >> round >> ff >> fv >> dd >> dv) || it != "IT=" || ff != "F=" || dd != "D=") continue;
    // Each search from the best point numbers its rounds from 1.
    EXPECT_TRUE(round == 1 || round == last_round + 1) << line;
    last_round = round;
    f.push_back(fv);
    change.push_back(dv);
  }
  ASSERT_GE(f.size(), 2u) << dir.read("Iterates");
  double before = dense_logl(d, start);
  for (std::size_t k = 0; k < f.size(); ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_GT(change[k], -1e-6);
    EXPECT_NEAR(change[k], f[k] - before, 2e-5);
    before = f[k];
  }
  double logl = 0.0;
  best_point(dir, logl);
  EXPECT_NEAR(f.back(), logl, 2e-5);
}

}  // namespace
}  // namespace tarsil::testing
