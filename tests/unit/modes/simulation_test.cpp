// The factor and the vectors of the simulation run, and the names of its
// replicate files. Expected values are worked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modes/simulation/qjvnormal.h"
#include "modes/simulation/simulation.h"
#include "scratch_dir.h"
#include "services/randnos.h"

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
  EXPECT_REFUSAL(r, "***** Routine \"QJVNINITIAL\": negative/small pivot encountered");
  EXPECT_NE(r.out.find("Pivot no.         = 2 0"), std::string::npos) << r.out;
}

TEST_F(SimulationOps, ReplicateFileNames) {
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {1, "SimData001.dat"}, {10, "SimData010.dat"}, {100, "SimData100.dat"},
      {999, "SimData999.dat"}, {1000, "SimData1000.dat"}, {12345, "SimData12345.dat"}};
  for (const auto& [r, name] : cases) EXPECT_EQ(simulate_data_ops::replicate_file_name(r), name);
}

}  // namespace
}  // namespace tarsil
