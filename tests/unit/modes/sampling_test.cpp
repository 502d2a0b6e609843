// Inner operations of the sampling run on small matrices: statistics over
// replicates, the pivoted factor, the draws, the truncation of eigenvalues
// and the readers of the average-information files. Expected values are
// worked by hand or formed densely in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "modes/sampling/sampling.h"
#include "scratch_dir.h"
#include "services/randnos.h"
#include "state/eigendec.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"

namespace tarsil {
namespace {

using sample_aimatrix_ops::work;
using testing::capture;

class SamplingOps : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    sample_aimatrix_ops::reset();
    reset_generator();
    estimates = EstimatesBlock{};
    numbers = NumbersBlock{};
    model = ModelBlock{};
  }
  void TearDown() override {
    sample_aimatrix_ops::reset();
    reset_generator();
    estimates = EstimatesBlock{};
    numbers = NumbersBlock{};
    model = ModelBlock{};
    ScratchDirTest::TearDown();
  }
};

base::Vec<double> vec(std::initializer_list<double> v) {
  base::Vec<double> out(static_cast<base::index_t>(v.size()), "v");
  std::int32_t i = 0;
  for (double x : v) out(++i) = x;
  return out;
}

TEST_F(SamplingOps, ReplicateStatistics) {
  base::Vec<double> sums = vec({0, 0}), var = vec({0, 0, 0});
  accumreps(2, vec({1, 2}), sums, var);
  accumreps(2, vec({3, 6}), sums, var);
  EXPECT_EQ(sums(1), 4);
  EXPECT_EQ(sums(2), 8);
  EXPECT_EQ(var(1), 10);
  EXPECT_EQ(var(2), 20);
  EXPECT_EQ(var(3), 40);
  empirical(2, 2, sums, var);
  EXPECT_EQ(sums(1), 2);
  EXPECT_EQ(sums(2), 4);
  EXPECT_EQ(var(1), 2);
  EXPECT_EQ(var(2), 4);
  EXPECT_EQ(var(3), 8);

  // Fewer than two replicates have no covariances.
  base::Vec<double> one = vec({1}), v1 = vec({1});
  EXPECT_INTERNAL_FAULT(capture([&] { empirical(1, 1, one, v1); }), "replicates");
}

// Fills work.www (half storage) from a full matrix given by rows and
// factorises it.
void factor(const std::vector<std::vector<double>>& a) {
  const auto n = static_cast<std::int32_t>(a.size());
  work.www.allocate(n * (n + 1) / 2);
  work.low.allocate(n, n);
  std::int32_t h = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) work.www(++h) = a[i - 1][j - 1];
  sample_aimatrix_ops::get_qqlow(n);
}

TEST_F(SamplingOps, PivotedFactor) {
  // [[1, 2], [2, 9]]: the second element is the first pivot.
  auto r = capture([] { factor({{1, 2}, {2, 9}}); });
  EXPECT_EQ(r.out, "");
  EXPECT_DOUBLE_EQ(work.low(2, 2), 3);
  EXPECT_DOUBLE_EQ(work.low(1, 2), 2.0 / 3);
  EXPECT_DOUBLE_EQ(work.low(1, 1), std::sqrt(5.0 / 9));
  EXPECT_EQ(work.low(2, 1), 0);

  // The pivots dropped are those at the rounding of the largest diagonal
  // element (n times the machine epsilon of it): the same in any units of
  // the matrix, every element times a scale (at a fixed level of 1e-8 a
  // matrix of sampling covariances of 1e-10, those of a large data set,
  // lost every pivot, and a real pivot of 1e-10 of a diagonal of 1 went).
  struct Case {
    std::vector<std::vector<double>> a;
    std::int32_t valid;
  };
  const std::vector<Case> cases = {
      {{{4, 0, 0}, {0, 0, 0}, {0, 0, 1}}, 2},
      {{{1, 1}, {1, 1}}, 1},
      {{{1e-10, 0}, {0, 1e-10}}, 2},
      {{{1, 0}, {0, 1e-10}}, 2},
      // Rank one: the second pivot, 1/3 - (1/sqrt(3))^2, is rounding.
      {{{3, 1}, {1, 1.0 / 3}}, 1},
      {{{1e-8, 0}, {0, -1}}, 1},
      {{{4, 2, 1, 1}, {2, 5, 1.5, 0}, {1, 1.5, 2.75, -0.25}, {1, 0, -0.25, 1.375}}, 4},
  };
  for (const Case& c : cases)
    for (const double scale : {1.0, 1e-12, 1e12}) {
      SCOPED_TRACE(scale);
      const auto n = static_cast<std::int32_t>(c.a.size());
      std::vector<std::vector<double>> a = c.a;
      double largest = 0;
      for (std::int32_t i = 0; i < n; ++i) {
        for (double& x : a[static_cast<std::size_t>(i)]) x *= scale;
        largest = std::max(largest, std::abs(a[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)]));
      }
      r = capture([&] { factor(a); });
      EXPECT_EQ(work.npivots, c.valid);
      if (c.valid < n) {
        EXPECT_NE(r.out.find(base::list_line("no. of valid pivots =", c.valid, "<", n)), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.out, "");
      }
      // low low' gives the matrix back where the valid pivots explain it:
      // every dropped part of these cases is zero (to rounding) or a
      // negative pivot (its row of low 0).
      for (std::int32_t i = 1; i <= n; ++i)
        for (std::int32_t j = 1; j <= n; ++j) {
          double s = 0;
          for (std::int32_t k = 1; k <= n; ++k) s += work.low(i, k) * work.low(j, k);
          const double aij = a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
          const double want = i == j && aij < 0 ? 0 : aij;
          EXPECT_NEAR(s, want, 1e-12 * largest) << i << " " << j;
        }
    }
  // Diagonal 4, 0, 1: low is diagonal 2, 0, 1.
  factor({{4, 0, 0}, {0, 0, 0}, {0, 0, 1}});
  EXPECT_EQ(work.low(1, 1), 2);
  EXPECT_EQ(work.low(2, 2), 0);
  EXPECT_EQ(work.low(3, 3), 1);
}

TEST_F(SamplingOps, DrawsHaveTheMeanAndCovariance) {
  const std::vector<std::vector<double>> a = {{2.0, 0.6, -0.3}, {0.6, 1.0, 0.2}, {-0.3, 0.2, 0.5}};
  factor(a);
  work.gg = vec({1.5, -2.0, 0.25});
  work.ss.allocate(3);
  setall(2718, 31415);
  const std::int32_t nrep = 20000;
  base::Vec<double> bar = vec({0, 0, 0}), var = vec({0, 0, 0, 0, 0, 0});
  work.ndraws = 0;
  auto r = capture([&] {
    for (std::int32_t k = 0; k < nrep; ++k) {
      sample_aimatrix_ops::sample_mvn(3);
      accumreps(3, work.ss, bar, var);
    }
  });
  EXPECT_EQ(r.out, "");  // the progress line comes at 25000
  empirical(3, nrep, bar, var);
  std::int32_t h = 0;
  for (std::int32_t i = 1; i <= 3; ++i) {
    EXPECT_NEAR(bar(i), work.gg(i), 4.5 * std::sqrt(a[i - 1][i - 1] / nrep));
    for (std::int32_t j = i; j <= 3; ++j) {
      const double aij = a[i - 1][j - 1];
      const double sd = std::sqrt((a[i - 1][i - 1] * a[j - 1][j - 1] + aij * aij) / nrep);
      EXPECT_NEAR(var(++h), aij, 4.5 * sd) << i << " " << j;
    }
  }
  // Every draw takes exactly three deviates.
  setall(2718, 31415);
  for (int k = 0; k < 3 * nrep; ++k) (void)snorm();
  const std::int32_t next = ignlgi();
  setall(2718, 31415);
  work.ndraws = 0;
  r = capture([&] {
    for (std::int32_t k = 0; k < nrep; ++k) sample_aimatrix_ops::sample_mvn(3);
  });
  EXPECT_EQ(ignlgi(), next);
  r = capture([&] {
    for (std::int32_t k = 0; k < 5000; ++k) sample_aimatrix_ops::sample_mvn(3);
  });
  EXPECT_EQ(r.out, " at sample 25000\n");
}

TEST_F(SamplingOps, TruncationOfEigenvalues) {
  model.krfit.allocate(0, 1);
  model.krfit(1) = 2;
  work.ntrunc.allocate(0, 1);
  work.ntrunc.fill(0);
  work.kksing = 2;
  alloc_eig(2);
  // Eigenvalues 3 and -0.5 with eigenvectors (1, 1)/sqrt2, (1, -1)/sqrt2.
  base::Vec<double> s = vec({1.25, 1.75, 1.25});
  sample_aimatrix_ops::truncate_ss(s, 2, 1);
  EXPECT_EQ(work.ntrunc(1), 1);
  const double e1 = 3, e2 = 1e-4;
  EXPECT_NEAR(s(1), (e1 + e2) / 2, 1e-12);
  EXPECT_NEAR(s(2), (e1 - e2) / 2, 1e-12);
  EXPECT_NEAR(s(3), (e1 + e2) / 2, 1e-12);
  // A smallest eigenvalue of 5e-5 is left as drawn.
  base::Vec<double> t = vec({(2 + 5e-5) / 2, (2 - 5e-5) / 2, (2 + 5e-5) / 2});
  const base::Vec<double> t0 = t;
  sample_aimatrix_ops::truncate_ss(t, 2, 1);
  EXPECT_EQ(work.ntrunc(1), 1);
  for (std::int32_t h = 1; h <= 3; ++h) EXPECT_EQ(t(h), t0(h));
}

void write_file(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

TEST_F(SamplingOps, AverageInformationFiles) {
  estimates.xbest = -100.0;
  estimates.nsigs = 3;
  estimates.nparm = 3;
  numbers.krand = 1;
  base::Vec<double> a(6, "a");

  // "#" header form.
  write_file("AvInfoCovs", "#  Average information matrix: covariances\n -100.00005 3\n"
                           " 1 1 4.0\n 1 2 0.5\n 1 3 0.25\n 2 2 3.0\n 2 3 0.1\n 3 3 2.0\n");
  auto r = capture([&] { read_aicovs(a); });
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(a(1), 4.0);
  EXPECT_EQ(a(5), 0.1);
  EXPECT_EQ(a(6), 2.0);
  EXPECT_NE(r.out.find("Have read AI matrix COVARIANCES for 3  components"), std::string::npos) << r.out;

  // The count from the last element line; a likelihood 1.5e-4 away stops.
  struct Case {
    std::string text;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {" -100.00015\n 1 1 4\n 1 2 0\n 1 3 0\n 2 2 1\n 2 3 0\n 3 3 1\n", "Mismatch in likelihood values!"},
      {" -100.0\n 1 1 4\n 1 2 0\n 2 2 1\n", "No. of covariance components disagree!"},
      {"#\n -100.0 3\n 1 1 4\n 1 2 0\n 1 3 0\n 2 2 1\n", "\"AvInfoCovs\" ends after line 6, before element 2 3 of 3"},
      {"", "AvInfoCovs"},
  };
  for (const Case& c : cases) {
    write_file("AvInfoCovs", c.text);
    r = capture([&] { read_aicovs(a); });
    EXPECT_REFUSAL(r, c.stop);
  }

  // AvInfoParms: the matrix, a separator, then per matrix its word, flag and
  // pivot order; 45 numbers take two lines.
  estimates.para_form.allocate(0, 1);
  estimates.logdiagonals.allocate(0, 1);
  estimates.index.allocate(1, 45, 0, 1);
  std::string m0 = "Cholesky T", m1 = "Variance F";
  for (int k = 1; k <= 40; ++k) m0 += "  " + std::to_string(k % 10);
  m0 += "\n";
  for (int k = 41; k <= 45; ++k) m0 += "  " + std::to_string(k % 10);
  m0 += "\n";
  for (int k = 1; k <= 40; ++k) m1 += "  1";
  m1 += "\n  1  1  1  1  2\n";
  const std::string triangle = " 1 1 4.0\n 1 2 0.5\n 1 3 0.25\n 2 2 3.0\n 2 3 0.1\n 3 3 2.0\n \n";
  write_file("AvInfoParms", " -100.0 3\n" + triangle + m0 + m1);
  r = capture([&] { read_aipars(a); });
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(estimates.para_form(0), "Cholesky");
  EXPECT_EQ(estimates.para_form(1), "Variance");
  EXPECT_TRUE(estimates.logdiagonals(0));
  EXPECT_FALSE(estimates.logdiagonals(1));
  EXPECT_EQ(estimates.index(40, 0), 0);
  EXPECT_EQ(estimates.index(41, 0), 1);
  EXPECT_EQ(estimates.index(45, 0), 5);
  EXPECT_EQ(estimates.index(45, 1), 2);
  EXPECT_NE(r.out.find("Have read AI matrix PARAMETERS for 3  components"), std::string::npos) << r.out;

  // A blank line between two matrix lines is passed over.
  estimates.index.deallocate();
  estimates.index.allocate(1, 2, 0, 1);
  write_file("AvInfoParms", " -100.0\n" + triangle + "Variance F  2  1\n\nOriginalT  1  2\n");
  r = capture([&] { read_aipars(a); });
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(estimates.para_form(1), "Original");
  EXPECT_TRUE(estimates.logdiagonals(1));
  EXPECT_EQ(estimates.index(1, 0), 2);
  EXPECT_EQ(estimates.index(2, 1), 2);

  // The file ends before the last matrix line.
  write_file("AvInfoParms", " -100.0\n" + triangle + "Variance F  2  1\n");
  r = capture([&] { read_aipars(a); });
  EXPECT_REFUSAL(r, "Error reading add. information for --sample from\"AvInfoParms\"");
}

}  // namespace
}  // namespace tarsil
