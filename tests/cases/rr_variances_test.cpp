// A random-regression analysis of simulated test-day records (Legendre
// polynomials of order 2 for the animal, homogeneous residual) run to its
// end: the variances along the control variable in RanRegVariances.dat, the
// ratios in RanRegVarRatios.dat, the correlations between levels in
// RanRegCorrels.dat, and their sampling errors, against phi' K phi and a
// delta method worked out here from the estimates in BestPoint and the
// inverse of the information matrix in AvInfoCovs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"
#include "test_day_records.h"

namespace tarsil::testing {
namespace {

void write_model(TempDir& dir, const std::string& extra = "") {
  write_test_day_records(dir, {12345, 400, 0.3, 4, true});
  dir.write("td.par",
            "DATA td.dat\nanimal\nherd 4\ndim 300\ny\nEND\nPEDS td.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
            "RAN animal(2,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 2\n2.0 0.2 0.5\nVAR residual 1 HOM\n2.0\n" + extra);
}

std::vector<double> numbers_after_first_line(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// Inverse of the information matrix (upper triangle lines i j value).
std::vector<std::vector<double>> inverse_information(const std::string& text, int n) {
  const std::vector<double> v = numbers_after_first_line(text);
  std::vector<std::vector<double>> a(n, std::vector<double>(2 * n, 0.0));
  for (std::size_t k = 0; k + 2 < v.size(); k += 3) {
    const int i = static_cast<int>(v[k]) - 1, j = static_cast<int>(v[k + 1]) - 1;
    a[i][j] = a[j][i] = v[k + 2];
  }
  for (int i = 0; i < n; ++i) a[i][n + i] = 1.0;
  for (int k = 0; k < n; ++k) {
    const double p = a[k][k];
    for (double& x : a[k]) x /= p;
    for (int i = 0; i < n; ++i)
      if (i != k) {
        const double f = a[i][k];
        for (int j = 0; j < 2 * n; ++j) a[i][j] -= f * a[k][j];
      }
  }
  std::vector<std::vector<double>> h(n, std::vector<double>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) h[i][j] = a[i][n + j];
  return h;
}

TEST(RandomRegressionOutput, VariancesRatiosAndSamplingErrorsAlongTheControlVariable) {
  TempDir dir;
  write_model(dir);
  const RunResult run = run_tarsil(dir.path(), {"--batch", "td.par"});
  ASSERT_TRUE(ended_normally(run)) << run.out;
  // Components: 1 residual variance, 2..4 the animal matrix k11 k12 k22.
  const std::vector<double> c = numbers_after_first_line(dir.read("BestPoint"));
  ASSERT_GE(c.size(), 4u);
  const auto h = inverse_information(dir.read("AvInfoCovs"), 4);
  // The parameter of the residual (step 1) is its standard deviation, an
  // element of its Cholesky factor, as the note under the table says.
  const std::string sum = dir.read("SumEstimates.out");
  const std::size_t z = sum.find("COVS Z 1 1 1");
  ASSERT_NE(z, std::string::npos) << sum;
  EXPECT_NEAR(std::pow(std::stod(sum.substr(z + 12)), 2), c[0], 1e-4 * c[0]);
  EXPECT_NE(sum.find("COVS Z i j s (three numbers) = element (i, j) of the Cholesky factor of the residual", z),
            std::string::npos) << sum;
  EXPECT_EQ(sum.find("COVS = the covariance component itself."), std::string::npos);
  const auto vars = words_by_line(dir.read("RanRegVariances.dat"));
  const auto ratios = words_by_line(dir.read("RanRegVarRatios.dat"));
  ASSERT_EQ(vars.size(), 7u) << dir.read("RanRegVariances.dat");
  ASSERT_EQ(ratios.size(), 7u);
  for (int l = 1; l <= 6; ++l) {
    SCOPED_TRACE(l);
    const std::vector<double> p = legendre(kDays[l - 1]);
    // d var / d (k11, k12, k22) and d pheno / d (e, k11, k12, k22).
    const double g[4] = {0.0, p[0] * p[0], 2 * p[0] * p[1], p[1] * p[1]};
    const double gp[4] = {1.0, g[1], g[2], g[3]};
    const double va = g[1] * c[1] + g[2] * c[2] + g[3] * c[3], vp = c[0] + va;
    double sa = 0, sp = 0, cap = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        sa += g[i] * h[i][j] * g[j];
        sp += gp[i] * h[i][j] * gp[j];
        cap += g[i] * h[i][j] * gp[j];
      }
    const double ratio = va / vp;
    const double se_ratio = std::sqrt((sa * vp * vp + sp * va * va - 2 * va * vp * cap) / std::pow(vp, 4));
    const auto& w = vars[static_cast<std::size_t>(l)];
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(std::stoi(w[0]), l);
    EXPECT_EQ(std::stoi(w[1]), kDays[l - 1]);
    EXPECT_NEAR(std::stod(w[2]), c[0], 1e-5 * c[0]);
    EXPECT_NEAR(std::stod(w[3]), std::sqrt(h[0][0]), 1e-5 * std::sqrt(h[0][0]));
    EXPECT_NEAR(std::stod(w[4]), va, 1e-5 * va);
    EXPECT_NEAR(std::stod(w[5]), std::sqrt(sa), 1e-5 * std::sqrt(sa));
    EXPECT_NEAR(std::stod(w[6]), vp, 1e-5 * vp);
    EXPECT_NEAR(std::stod(w[7]), std::sqrt(sp), 1e-5 * std::sqrt(sp));
    const auto& rw = ratios[static_cast<std::size_t>(l)];
    ASSERT_EQ(rw.size(), 4u);
    EXPECT_NEAR(std::stod(rw[2]), ratio, 6e-4);
    EXPECT_NEAR(std::stod(rw[3]), se_ratio, 6e-4);
  }
  // The correlations file opens with the block of level 1 (six levels: all
  // are selected), the correlation of a level with itself 1.
  const auto cors = words_by_line(dir.read("RanRegCorrels.dat"));
  ASSERT_GE(cors.size(), 8u);
  EXPECT_EQ(cors[2][0], "1");
  EXPECT_EQ(cors[2][2], "1.000");

  // Every correlation between two levels and its sampling error, of the
  // animal effect and of the phenotype (the residual is not correlated
  // between levels): r = x / sqrt(y z) of the covariance x and the
  // variances y, z, its error by the delta method over the components,
  // dr = dx / sqrt(y z) - r dy / (2 y) - r dz / (2 z).
  auto gradient = [](int a, int b, bool phenotype) {
    const std::vector<double> p = legendre(kDays[a - 1]), q = legendre(kDays[b - 1]);
    return std::vector<double>{phenotype && a == b ? 1.0 : 0.0, p[0] * q[0], p[0] * q[1] + p[1] * q[0], p[1] * q[1]};
  };
  auto value = [&](const std::vector<double>& g) {
    double s = 0.0;
    for (int k = 0; k < 4; ++k) s += g[static_cast<std::size_t>(k)] * c[static_cast<std::size_t>(k)];
    return s;
  };
  int blocks = 0;
  for (std::size_t at = 0; at < cors.size(); ++at) {
    const auto& head = cors[at];
    if (head.size() < 9 || head[0] != "Correlations" || head[1] != "&") continue;
    const int level = std::stoi(head[8]);
    ++blocks;
    ASSERT_LT(at + 2 + 6, cors.size() + 1) << dir.read("RanRegCorrels.dat");
    for (int i = 1; i <= 6; ++i) {
      const auto& w = cors[at + 1 + static_cast<std::size_t>(i)];
      SCOPED_TRACE("level " + std::to_string(level) + " with level " + std::to_string(i));
      ASSERT_EQ(w.size(), 6u) << dir.read("RanRegCorrels.dat");
      ASSERT_EQ(std::stoi(w[0]), i);
      if (i == level) continue;
      for (int col = 0; col < 2; ++col) {
        const bool phen = col == 1;
        const std::vector<double> gx = gradient(level, i, phen), gy = gradient(i, i, phen), gz = gradient(level, level, phen);
        const double x = value(gx), y = value(gy), z = value(gz), r = x / std::sqrt(y * z);
        std::vector<double> gr(4);
        for (int k = 0; k < 4; ++k)
          gr[static_cast<std::size_t>(k)] = gx[static_cast<std::size_t>(k)] / std::sqrt(y * z) -
                                            r * gy[static_cast<std::size_t>(k)] / (2 * y) -
                                            r * gz[static_cast<std::size_t>(k)] / (2 * z);
        double var = 0.0;
        for (int k = 0; k < 4; ++k)
          for (int l = 0; l < 4; ++l)
            var += gr[static_cast<std::size_t>(k)] * h[k][l] * gr[static_cast<std::size_t>(l)];
        EXPECT_NEAR(std::stod(w[static_cast<std::size_t>(2 + 2 * col)]), r, 6e-4) << (phen ? "phenotype" : "animal");
        ASSERT_NE(w[static_cast<std::size_t>(3 + 2 * col)], "fail") << (phen ? "phenotype" : "animal");
        EXPECT_NEAR(std::stod(w[static_cast<std::size_t>(3 + 2 * col)]), std::sqrt(var), 6e-4)
            << (phen ? "phenotype" : "animal");
      }
    }
  }
  EXPECT_EQ(blocks, 6) << dir.read("RanRegCorrels.dat");
}

TEST(RandomRegressionOutput, CovariancesAndCorrelationsBetweenAllLevels) {
  TempDir dir;
  write_model(dir, "SPECIAL\nRRCORR-ALL\nEND\n");
  const RunResult run = run_tarsil(dir.path(), {"--batch", "td.par"});
  ASSERT_TRUE(ended_normally(run)) << run.out;
  const std::vector<double> c = numbers_after_first_line(dir.read("BestPoint"));
  ASSERT_GE(c.size(), 4u);
  // Covariance of the animal effect between days a and b: phi(a)' K phi(b).
  auto animal = [&](int a, int b) {
    const std::vector<double> p = legendre(a), q = legendre(b);
    return p[0] * q[0] * c[1] + (p[0] * q[1] + p[1] * q[0]) * c[2] + p[1] * q[1] * c[3];
  };
  const auto lines = words_by_line(dir.read("RanRegCorrAll.dat"));
  {
    std::istringstream in(dir.read("RanRegCorrAll.dat"));
    for (std::string l; std::getline(in, l);) EXPECT_EQ(l.size(), 86u) << l;
  }
  // Residual: one line per level; animal and phenotype: every pair of levels.
  ASSERT_EQ(lines.size(), 6u + 36u + 36u) << dir.read("RanRegCorrAll.dat");
  std::size_t n = 0;
  for (const std::string block : {"residual", "animal", "phenotypic"}) {
    SCOPED_TRACE(block);
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b) {
        if (block == "residual" && b != a) continue;
        const int da = kDays[a], db = kDays[b];
        double cov = 0.0, va = 0.0, vb = 0.0;
        if (block != "animal") {
          cov += a == b ? c[0] : 0.0;
          va += c[0];
          vb += c[0];
        }
        if (block != "residual") {
          cov += animal(da, db);
          va += animal(da, da);
          vb += animal(db, db);
        }
        const auto& w = lines[n++];
        ASSERT_EQ(w.size(), 8u);
        EXPECT_EQ(w[0], block);
        EXPECT_EQ(w[1] + w[2] + w[3], "111");
        EXPECT_EQ(std::stoi(w[4]), da);
        EXPECT_EQ(std::stoi(w[5]), db);
        EXPECT_NEAR(std::stod(w[6]), cov, 1e-6 * std::fabs(cov) + 1e-12);
        EXPECT_NEAR(std::stod(w[7]), cov / std::sqrt(va * vb), 6e-4);
      }
  }
  // Every level's correlations are listed: six blocks of seven lines.
  const auto cors = words_by_line(dir.read("RanRegCorrels.dat"));
  EXPECT_EQ(cors.size(), 6u * 8u) << dir.read("RanRegCorrels.dat");
}

}  // namespace
}  // namespace tarsil::testing
