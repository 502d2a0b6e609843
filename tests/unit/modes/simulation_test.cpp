// The factor and the vectors of the simulation run, and the names of its
// replicate files. Expected values are worked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "modes/simulation/qjvnormal.h"
#include "modes/simulation/simulation.h"
#include "scratch_dir.h"
#include "base/records.h"
#include "services/randnos.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"

namespace tarsil {
namespace {

using testing::capture;

class SimulationOps : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_generator();
  }
  void TearDown() override {
    reset_generator();
    ScratchDirTest::TearDown();
  }
};

// Half storage of a full matrix given by rows.
base::Vec<double> half(const std::vector<std::vector<double>>& a) {
  const auto n = static_cast<std::int32_t>(a.size());
  base::Vec<double> v(n * (n + 1) / 2, "half");
  std::int32_t h = 0;
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = i; j < n; ++j) v(++h) = a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  return v;
}

TEST_F(SimulationOps, PivotedFactorOfACovarianceMatrix) {
  // Variances 1, 4, 9: pivots 3, 2, 1.
  base::Mat<double> chol(4, 4, "chol");
  base::Mat<bool> ll(4, 4, "ll");
  chol.fill(7.0);
  const base::Vec<double> d = half({{1, 0, 0}, {0, 4, 0}, {0, 0, 9}});
  qjvninitial(d, chol, 1e-11, ll, 3, 3, 4);
  for (std::int32_t i = 1; i <= 4; ++i)
    for (std::int32_t j = 1; j <= 4; ++j) {
      const double want = (i == 1 && j == 3) ? 3 : (i == 2 && j == 2) ? 2 : (i == 3 && j == 1) ? 1 : 0;
      EXPECT_EQ(chol(i, j), want) << i << " " << j;
      EXPECT_EQ(ll(i, j), want != 0) << i << " " << j;
    }
  // The first deviate feeds the largest variance.
  setall(123456, 123456);
  base::Vec<double> v(3, "v");
  qjvnormal(chol, ll, v, 3, 3, 4);
  setall(123456, 123456);
  const double z1 = snorm(), z2 = snorm(), z3 = snorm();
  EXPECT_EQ(v(1), z3);
  EXPECT_EQ(v(2), 2 * static_cast<double>(z2));
  EXPECT_EQ(v(3), 3 * static_cast<double>(z1));

  // A full matrix: chol' chol gives it back.
  const std::vector<std::vector<double>> a = {{4, 2, 1}, {2, 5, 1.5}, {1, 1.5, 2.75}};
  base::Mat<double> c3(3, 3, "c3");
  base::Mat<bool> l3(3, 3, "l3");
  qjvninitial(half(a), c3, 1e-11, l3, 3, 3, 3);
  for (std::int32_t i = 1; i <= 3; ++i)
    for (std::int32_t j = 1; j <= 3; ++j) {
      double s = 0;
      for (std::int32_t k = 1; k <= 3; ++k) s += c3(k, i) * c3(k, j);
      EXPECT_NEAR(s, a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)], 1e-12);
    }

  // Rank 2 of order 3 with two pivots: the third is never examined.
  const std::vector<std::vector<double>> r2 = {{1, 1, 0}, {1, 1, 0}, {0, 0, 4}};
  qjvninitial(half(r2), c3, 1e-11, l3, 3, 2, 3);
  for (std::int32_t j = 1; j <= 3; ++j) EXPECT_EQ(c3(3, j), 0);
  for (std::int32_t i = 1; i <= 3; ++i)
    for (std::int32_t j = 1; j <= 3; ++j) {
      double s = 0;
      for (std::int32_t k = 1; k <= 2; ++k) s += c3(k, i) * c3(k, j);
      EXPECT_NEAR(s, r2[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)], 1e-12);
    }

  // Variances 0 and 1: the second pivot is 0 and stops the run.
  base::Mat<double> c2(2, 2, "c2");
  base::Mat<bool> l2(2, 2, "l2");
  const auto r = capture([&] { qjvninitial(half({{0, 0}, {0, 1}}), c2, 1e-11, l2, 2, 2, 2); });
  EXPECT_REFUSAL(r, "***** The Cholesky factor of the covariance matrix to sample from has a negative or small pivot:");
  EXPECT_NE(r.out.find("Pivot no.         = 2 0"), std::string::npos) << r.out;

  // The matrices come in standard units, of order 1 in any unit of the
  // records (the end-to-end simulation in grams shows the run): one with a
  // conditional variance of 1e-3 of a variance factorises, and chol' chol
  // gives it back.
  const std::vector<std::vector<double>> g = {{1.0, 0.9995}, {0.9995, 1.0}};
  const auto ok = capture([&] { qjvninitial(half(g), c2, 1e-11, l2, 2, 2, 2); });
  EXPECT_EQ(ok.out, "");
  for (std::int32_t i = 1; i <= 2; ++i)
    for (std::int32_t j = 1; j <= 2; ++j) {
      double s = 0;
      for (std::int32_t k = 1; k <= 2; ++k) s += c2(k, i) * c2(k, j);
      EXPECT_NEAR(s, g[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)], 1e-12);
    }
}

// Each pivot is judged as a share of its row's variance: the matrix
// [[s, 0.5 s], [0.5 s, (0.25 + x) s]] has the second pivot x s, a share
// x / (0.25 + x) of its row's variance, the same at every size s of the
// matrix (a trait whose records' spread lies far from its variances
// gives such a matrix in standard units). A share below the tolerance,
// 1e-11, stops the run, saying the share; a pivot of 0 or below too; any
// other factorises, chol' chol giving the matrix back. (Before, the
// pivot x s itself was judged: 1e-9 refused at s = 1e-4, 1e-15 taken at
// s = 1e8.)
TEST_F(SimulationOps, PivotsAreJudgedAsSharesOfTheirRowsVariance) {
  struct Pivot {
    double x;
    bool accepted;
  };
  const Pivot pivots[] = {{0.0, false}, {1e-15, false}, {1e-9, true}, {1e-3, true}, {-1e-3, false}};
  base::Mat<double> c2(2, 2, "c2");
  base::Mat<bool> l2(2, 2, "l2");
  for (const double size : {1e-8, 1e-4, 1.0, 1e4, 1e8})
    for (const Pivot& p : pivots) {
      std::ostringstream what;
      what << "size " << size << ", share of trait " << p.x;
      SCOPED_TRACE(what.str());
      const std::vector<std::vector<double>> m = {{size, 0.5 * size}, {0.5 * size, (0.25 + p.x) * size}};
      const auto r = capture([&] { qjvninitial(half(m), c2, 1e-11, l2, 2, 2, 2); });
      if (!p.accepted) {
        EXPECT_REFUSAL(r, "***** The Cholesky factor of the covariance matrix to sample from has a negative or small pivot:");
        EXPECT_NE(r.out.find("Share of its row's variance left free ="), std::string::npos) << r.out;
        continue;
      }
      EXPECT_EQ(r.out, "");
      for (std::int32_t i = 1; i <= 2; ++i)
        for (std::int32_t j = 1; j <= 2; ++j) {
          double s = 0;
          for (std::int32_t k = 1; k <= 2; ++k) s += c2(k, i) * c2(k, j);
          EXPECT_NEAR(s, m[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)], 1e-14 * size);
        }
    }
}

TEST_F(SimulationOps, ReplicateFileNames) {
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {1, "SimData001.dat"}, {10, "SimData010.dat"}, {100, "SimData100.dat"},
      {999, "SimData999.dat"}, {1000, "SimData1000.dat"}, {12345, "SimData12345.dat"}};
  for (const auto& [r, name] : cases) EXPECT_EQ(simulate_data_ops::replicate_file_name(r), name);
}

// The dense factor of a user-supplied relationship inverse.
class GinFactor : public SimulationOps {
 protected:
  void SetUp() override {
    SimulationOps::SetUp();
    options.batchrun = true;
    numbers.krand = 2;
    model.kovrnd.assign(1, 2, "NRM");
    model.kovrnd(2) = "GIN";
    model.krandom.assign(1, 2, "animal");
    model.krandom(2) = "plot";
    levels.rn_nlev.allocate(1, 2, 1, 1);
    levels.rn_nlev.fill(3);
    geninverse.gincore.assign(1, 2, false);
  }
  void TearDown() override {
    numbers.krand = 0;
    model = ModelBlock{};
    levels = LevelsBlock{};
    geninverse = GeninverseBlock{};
    SimulationOps::TearDown();
  }
  static void write(const std::string& text) { std::ofstream("plot.gin") << text; }
};

TEST_F(GinFactor, TextAndBinaryFilesGiveTheFactorOfTheMatrixRead) {
  // G = [[4, 2, 0.4], [2, 5, 1], [0.4, 1, 3]]; the pair (2, 1) is given
  // first with another value, which the later (1, 2) replaces.
  const double g[3][3] = {{4, 2, 0.4}, {2, 5, 1}, {0.4, 1, 3}};
  auto check = [&](const base::Mat<double>& l) {
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= i; ++j) {
        double p = 0;
        for (int m = 1; m <= j; ++m) p += l(i, m) * l(j, m);
        EXPECT_NEAR(p, g[i - 1][j - 1], 1e-12) << i << " " << j;
      }
    EXPECT_NEAR(l(1, 1), 2.0, 1e-14);  // sqrt 4
    EXPECT_NEAR(l(2, 1), 1.0, 1e-14);  // 2 / 2
    EXPECT_NEAR(l(2, 2), 2.0, 1e-14);  // sqrt(5 - 1)
  };
  write("-1.0\n1 1 4\n2 1 9\n1 2 2\n2 2 5\n1 3 0.4\n3 2 1\n3 3 3\n");
  base::Mat<double> l("l");
  auto r = capture([&] { l = gin_cholesky(gin_effect()); });
  ASSERT_FALSE(r.stopped) << r.stop << r.out;
  check(l);
  EXPECT_FALSE(geninverse.bin45);

  std::remove("plot.gin");
  {
    base::RecordWriter out("plot.bin");
    out.write(-1.0);
    for (const auto& [i, j, v] : {std::tuple{1, 1, 4.0}, {1, 2, 2.0}, {2, 2, 5.0}, {3, 1, 0.4}, {2, 3, 1.0}, {3, 3, 3.0}})
      out.write(std::int32_t{i}, std::int32_t{j}, v);
  }
  r = capture([&] { l = gin_cholesky(2); });
  ASSERT_FALSE(r.stopped) << r.stop << r.out;
  check(l);
  EXPECT_TRUE(geninverse.bin45);
  r = capture([] { get_gindec(); });
  EXPECT_FALSE(r.stopped) << r.stop;
}

TEST_F(GinFactor, Refusals) {
  // An index outside 1..3: the file and the line (text) or record (binary).
  write("-1.0\n1 1 4\n2 2 5\n4 1 0.5\n3 3 3\n");
  auto r = capture([] { get_gindec(); });
  EXPECT_REFUSAL(r, "Error reading file \"plot.gin\", line 4:");
  EXPECT_NE(r.out.find("element (4,1) lies outside the matrix of order 3"), std::string::npos) << r.out;
  write("-1.0\n1 1 4\n2\n0 5\n");
  r = capture([] { get_gindec(); });
  EXPECT_REFUSAL(r, "\"plot.gin\", line 3:");
  std::remove("plot.gin");
  {
    base::RecordWriter out("plot.bin");
    out.write(-1.0);
    out.write(std::int32_t{1}, std::int32_t{1}, 4.0);
    out.write(std::int32_t{2}, std::int32_t{-1}, 4.0);
  }
  r = capture([] { get_gindec(); });
  EXPECT_REFUSAL(r, "Error reading file \"plot.bin\", record 3:");
  std::remove("plot.bin");

  // Only the first line: the zero matrix fails at its first pivot.
  write("-1.0\n");
  r = capture([] { get_gindec(); });
  EXPECT_REFUSAL(r, "GIN effect to simulate");
  EXPECT_NE(r.out.find("The relationship matrix of the GIN effect to simulate is not positive definite: no positive pivot in "
                       "row 1"),
            std::string::npos)
      << r.out;
  // The file and what is wrong with it come before the factorisation's lines.
  const std::size_t named =
      r.out.find("Error reading file \"plot.gin\": the matrix it gives (order 3) is not positive definite (rows 1 to 1)");
  EXPECT_NE(named, std::string::npos) << r.out;
  EXPECT_LT(named, r.out.find("GIN effect to simulate")) << r.out;
  // Not positive definite at order 2: [[1, 2], [2, 1]].
  write("-1.0\n1 1 1\n2 1 2\n2 2 1\n3 3 1\n");
  r = capture([] { get_gindec(); });
  EXPECT_NE(r.out.find("no positive pivot in row 2"), std::string::npos) << r.out;

  // Held in memory; two effects with the option; none.
  geninverse.gincore(2) = true;
  r = capture([] { get_gindec(); });
  EXPECT_REFUSAL(r, "In-core storage for GIN matrix not implemented for simulation");
  geninverse.gincore(2) = false;
  model.kovrnd(1) = "GIN";
  r = capture([] { get_gindec(); });
  EXPECT_REFUSAL(r, "No. of random effects with GIN option found =");
  EXPECT_NE(r.out.find("= 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("... > 1 not implemented for simulating data"), std::string::npos);
  model.kovrnd(1) = "NRM";
  model.kovrnd(2) = "IDE";
  std::remove("plot.gin");
  r = capture([] { get_gindec(); });
  EXPECT_FALSE(r.stopped) << r.stop;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tarsil
