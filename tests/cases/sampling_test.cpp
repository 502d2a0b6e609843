// The sampling run after the gryphon analysis: the draws against the
// estimates of BestPoint and the inverse of the average-information matrix
// as the test itself inverts it, the files written, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "example_checks.h"
#include "gauss_jordan.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

void copy_example(const TempDir& dir) {
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
}

// The 2 x 2 matrix of an average-information file (lines "i j value"
// after the first) and its inverse.
struct Info2 {
  double a11 = 0, a12 = 0, a22 = 0;
  double i11() const { return a22 / (a11 * a22 - a12 * a12); }
  double i12() const { return -a12 / (a11 * a22 - a12 * a12); }
  double i22() const { return a11 / (a11 * a22 - a12 * a12); }
};
Info2 info_of(const std::string& text) {
  Info2 m;
  const auto lines = numbers_by_line(text);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].size() != 3) break;
    const int i = static_cast<int>(lines[k][0]), j = static_cast<int>(lines[k][1]);
    (i == 1 && j == 1 ? m.a11 : i == 1 && j == 2 ? m.a12 : m.a22) = lines[k][2];
  }
  return m;
}

// AvInfoParms and AvInfoCovs of the 6 parameters and components of a
// bivariate point of log L -2000.5, element (i, j) of each given by
// par(i, j) and cov(i, j); both factors "Variance", natural diagonals,
// pivot order 1 2.
template <class P, class C>
void write_information(const TempDir& dir, P par, C cov) {
  std::ostringstream pars, covs;
  pars << " -2000.5 6\n";
  covs << " -2000.5\n";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) {
      pars << " " << i << " " << j << " " << par(i, j) << "\n";
      covs << " " << i << " " << j << " " << cov(i, j) << "\n";
    }
  pars << " \nVariance F  1  2\nVariance F  1  2\n";
  dir.write("AvInfoParms", pars.str());
  dir.write("AvInfoCovs", covs.str());
}

// Means and covariances (divisor N - 1) of two-column draws.
struct Moments {
  double m1 = 0, m2 = 0, c11 = 0, c12 = 0, c22 = 0;
  std::size_t n = 0;
};
Moments moments(const std::vector<std::vector<double>>& d, std::size_t col1, std::size_t col2) {
  Moments r;
  r.n = d.size();
  for (const auto& v : d) {
    r.m1 += v[col1];
    r.m2 += v[col2];
  }
  r.m1 /= r.n;
  r.m2 /= r.n;
  for (const auto& v : d) {
    r.c11 += (v[col1] - r.m1) * (v[col1] - r.m1);
    r.c12 += (v[col1] - r.m1) * (v[col2] - r.m2);
    r.c22 += (v[col2] - r.m2) * (v[col2] - r.m2);
  }
  r.c11 /= r.n - 1;
  r.c12 /= r.n - 1;
  r.c22 /= r.n - 1;
  return r;
}

class Sampling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    copy_example(*dir_);
    ASSERT_TRUE(ended_normally(run_tarsil(dir_->path(), {"--batch", "gryphon.par"})));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Residual and additive variances of BestPoint (its last two lines).
  static std::vector<double> best_variances() {
    const auto lines = numbers_by_line(dir_->read("BestPoint"));
    return {lines.at(1).at(0), lines.at(2).at(0)};
  }
  static TempDir* dir_;
};
TempDir* Sampling::dir_ = nullptr;

TEST_F(Sampling, ParameterScaleDrawsMatchTheInverseInformation) {
  const RunResult r = run_tarsil(dir_->path(), {"--batch", "--sample20000", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_NE(r.out.find("\"Seed\" values used for random no. generator ="), std::string::npos);
  ASSERT_TRUE(dir_->exists("CovSamples_ALL.dat"));
  ASSERT_TRUE(dir_->exists("SumSampleAI.out"));
  EXPECT_NE(dir_->read("SumSampleAI.out").find("\"Covariance\" scale: Means & variances over replicates"),
            std::string::npos);

  // The parameters: the square roots of the variances (one by one
  // matrices), drawn with the inverse of the information on that scale.
  const auto best = best_variances();
  const Info2 ai = info_of(dir_->read("AvInfoParms"));
  const auto draws = numbers_by_line(dir_->read("ParSamples.dat"));
  ASSERT_GE(draws.size(), 20000u);
  const Moments m = moments(draws, 0, 1);
  const double n = static_cast<double>(m.n);
  EXPECT_NEAR(m.m1, std::sqrt(best[0]), 4.5 * std::sqrt(ai.i11() / n));
  EXPECT_NEAR(m.m2, std::sqrt(best[1]), 4.5 * std::sqrt(ai.i22() / n));
  EXPECT_NEAR(m.c11, ai.i11(), 4.5 * ai.i11() * std::sqrt(2 / n));
  EXPECT_NEAR(m.c22, ai.i22(), 4.5 * ai.i22() * std::sqrt(2 / n));
  EXPECT_NEAR(m.c12, ai.i12(), 4.5 * std::sqrt((ai.i11() * ai.i22() + ai.i12() * ai.i12()) / n));

  // Every accepted sample holds the squares of its parameters.
  const auto covs = numbers_by_line(dir_->read("CovSamples_ALL.dat"));
  ASSERT_EQ(covs.size(), 20000u);
  ASSERT_EQ(draws.size(), 20000u);  // no draw lies 8 sampling errors out
  for (std::size_t k = 0; k < 50; ++k) {
    EXPECT_NEAR(covs[k][0], draws[k][0] * draws[k][0], 1e-12 * covs[k][0]);
    EXPECT_NEAR(covs[k][1], draws[k][1] * draws[k][1], 1e-12 * covs[k][1]);
  }
}

TEST_F(Sampling, CovarianceScaleOfOneMatrix) {
  const std::string par = read_file(dir_->path() / "gryphon.par") + "SPECIAL\nSAMPLEAI animal COVAR\nEND\n";
  dir_->write("one.par", par);
  const RunResult r = run_tarsil(dir_->path(), {"--batch", "--sample20000", "one.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const auto best = best_variances();
  const Info2 ai = info_of(dir_->read("AvInfoCovs"));
  const auto draws = numbers_by_line(dir_->read("CovSamples_animal.dat"));
  ASSERT_EQ(draws.size(), 20000u);
  const Moments m = moments(draws, 0, 0);
  const double n = static_cast<double>(m.n);
  EXPECT_NEAR(m.m1, best[1], 4.5 * std::sqrt(ai.i22() / n));
  EXPECT_NEAR(m.c11, ai.i22(), 4.5 * ai.i22() * std::sqrt(2 / n));
}

// All matrices on the covariance scale: the components of BestPoint drawn
// with the inverse of the information on that scale.
TEST_F(Sampling, CovarianceScaleOfAllMatrices) {
  const RunResult r = run_tarsil(dir_->path(), {"--batch", "--samplecov20000", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const auto best = best_variances();
  const Info2 ai = info_of(dir_->read("AvInfoCovs"));
  const auto draws = numbers_by_line(dir_->read("CovSamples_ALL.dat"));
  ASSERT_EQ(draws.size(), 20000u);
  const Moments m = moments(draws, 0, 1);
  const double n = static_cast<double>(m.n);
  EXPECT_NEAR(m.m1, best[0], 4.5 * std::sqrt(ai.i11() / n));
  EXPECT_NEAR(m.m2, best[1], 4.5 * std::sqrt(ai.i22() / n));
  EXPECT_NEAR(m.c11, ai.i11(), 4.5 * ai.i11() * std::sqrt(2 / n));
  EXPECT_NEAR(m.c22, ai.i22(), 4.5 * ai.i22() * std::sqrt(2 / n));
  EXPECT_NEAR(m.c12, ai.i12(), 4.5 * std::sqrt((ai.i11() * ai.i22() + ai.i12() * ai.i12()) / n));
  EXPECT_NE(dir_->read("SumSampleAI.out").find("*** Sampling elements of COVARIANCE matrix from MVN"), std::string::npos);
}

// Truncation of all matrices on the covariance scale: a genetic matrix
// close to singular (correlation 0.99) with large sampling variances, a
// residual matrix far from it. The draws of the genetic matrix that are not
// positive definite have their eigenvalues below 1e-4 raised to it in
// standard units (the run reads no records: the unit of each trait is the
// square root of its phenotypic variance in BestPoint, 5 and 13), so that
// exactly the samples counted as modified have 1e-4 as the smallest
// eigenvalue of D^-1 G D^-1 (D the units) and no sample has one below
// 1e-6; the residual matrix keeps its draws, with the moments of BestPoint
// and the information given.
TEST(SamplingTruncation, EachMatrixOfAllIsTruncatedOnItsOwn) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/bivariate/") + f)));
  dir.write("b.par", read_file(source_path("examples/bivariate/bivariate.par")) +
                         "SPECIAL\nSAMPLEAI all TRUNCATE COVARIANCES\nEND\n");
  // Residual (4, 1, 12) with sampling variances 0.01, genetic (1, 0.99, 1)
  // with 0.04; no sampling covariances.
  dir.write("BestPoint", " -2000.5 6 1000\n 4.0 1.0 12.0\n 1.0 0.99 1.0\n");
  std::ostringstream info;
  info << " -2000.5\n";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) info << i << " " << j << " " << (i != j ? 0.0 : i <= 3 ? 100.0 : 25.0) << "\n";
  dir.write("AvInfoCovs", info.str());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--samplecov4000", "b.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const auto draws = numbers_by_line(dir.read("CovSamples_ALL.dat"));
  ASSERT_EQ(draws.size(), 4000u);
  std::size_t raised = 0;
  double smallest = 1.0;
  for (const auto& d : draws) {
    ASSERT_EQ(d.size(), 6u);
    const double a = d[3] / 5.0, b = d[4] / std::sqrt(65.0), c = d[5] / 13.0;
    const double low = 0.5 * (a + c) - std::sqrt(0.25 * (a - c) * (a - c) + b * b);
    smallest = std::min(smallest, low);
    if (std::abs(low - 1e-4) < 1e-9) ++raised;
  }
  EXPECT_GT(smallest, 1e-6 * (1 - 1e-9));
  EXPECT_GT(raised, 100u);
  const std::string summary = dir.read("SumSampleAI.out");
  EXPECT_NE(summary.find("No. of samples modified         = 0 0\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("No. of samples modified         = " + std::to_string(raised) + " 1\n"), std::string::npos)
      << summary;
  const double n = static_cast<double>(draws.size());
  const Moments e = moments(draws, 0, 2);
  EXPECT_NEAR(e.m1, 4.0, 4.5 * std::sqrt(0.01 / n));
  EXPECT_NEAR(e.m2, 12.0, 4.5 * std::sqrt(0.01 / n));
  EXPECT_NEAR(e.c11, 0.01, 4.5 * 0.01 * std::sqrt(2 / n));
  EXPECT_NEAR(e.c22, 0.01, 4.5 * 0.01 * std::sqrt(2 / n));
  EXPECT_NEAR(e.c12, 0.0, 4.5 * 0.01 / std::sqrt(n));
}

// The bivariate example with the residual matrix held at its starting
// values (FIXVAR): every sample holds the residual components at the
// values of BestPoint, on both scales, and the animal components (or their
// parameters) are drawn with the inverse of the information of the free
// ones alone, which the test inverts.
class SamplingHeld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const char* f : {"gryphon.dat", "gryphon.ped"})
      dir_->write(f, read_file(source_path(std::string("examples/bivariate/") + f)));
    dir_->write("held.par",
                read_file(source_path("examples/bivariate/bivariate.par")) + "FIXVAR\nresidual ALL\nEND\n");
    // The diagonals of the factors on the log scale (--logdia), which the
    // draws of the parameters then follow.
    ASSERT_TRUE(ended_normally(run_tarsil(dir_->path(), {"--batch", "--logdia", "held.par"})));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The six components of BestPoint: residual, then animal.
  static std::vector<double> best() {
    std::vector<double> v;
    const auto lines = numbers_by_line(dir_->read("BestPoint"));
    for (std::size_t k = 1; k < lines.size(); ++k) v.insert(v.end(), lines[k].begin(), lines[k].end());
    return v;
  }
  // Elements 4..6 of the 6 x 6 information matrix of a file (lines "i j
  // value" after the first), inverted: the sampling covariances of the
  // free elements when the first three are held.
  static std::vector<std::vector<double>> free_inverse(const std::string& text) {
    std::vector<std::vector<double>> a(7, std::vector<double>(7, 0.0));
    const auto lines = numbers_by_line(text);
    for (std::size_t k = 1; k < lines.size() && lines[k].size() == 3; ++k) {
      const int i = static_cast<int>(lines[k][0]), j = static_cast<int>(lines[k][1]);
      a.at(i).at(j) = a.at(j).at(i) = lines[k][2];
    }
    return gauss_jordan_inverse(3, [&](int i, int j) { return a[i + 3][j + 3]; });
  }
  // Draws of columns 3..5 against the mean m and the covariance matrix c.
  static void expect_moments(const std::vector<std::vector<double>>& d, const std::vector<double>& m,
                             const std::vector<std::vector<double>>& c) {
    const double n = static_cast<double>(d.size());
    std::vector<double> mean(3, 0.0);
    for (const auto& v : d)
      for (int i = 0; i < 3; ++i) mean[i] += v.at(3 + i) / n;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(mean[i], m[i], 4.5 * std::sqrt(c[i][i] / n)) << "mean " << i;
      for (int j = i; j < 3; ++j) {
        double s = 0.0;
        for (const auto& v : d) s += (v[3 + i] - mean[i]) * (v[3 + j] - mean[j]);
        s /= n - 1;
        EXPECT_NEAR(s, c[i][j], 4.5 * std::sqrt((c[i][i] * c[j][j] + c[i][j] * c[i][j]) / n)) << i << " " << j;
      }
    }
  }
  static void expect_held(const std::vector<std::vector<double>>& draws, const std::vector<double>& at) {
    for (const auto& d : draws) {
      ASSERT_EQ(d.size(), 6u);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(d[i], at[i]) << "component " << i + 1;
    }
  }
  static TempDir* dir_;
};
TempDir* SamplingHeld::dir_ = nullptr;

TEST_F(SamplingHeld, CovarianceScale) {
  const RunResult r = run_tarsil(dir_->path(), {"--batch", "--fixseeds", "--samplecov20000", "held.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_EQ(r.out.find("not of full rank"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Covariance components held at their values (FIXVAR), not sampled = 3"), std::string::npos);
  const std::vector<double> b = best();
  ASSERT_EQ(b.size(), 6u);
  const auto draws = numbers_by_line(dir_->read("CovSamples_ALL.dat"));
  ASSERT_EQ(draws.size(), 20000u);
  expect_held(draws, b);
  expect_moments(draws, {b[3], b[4], b[5]}, free_inverse(dir_->read("AvInfoCovs")));
  const std::string summary = dir_->read("SumSampleAI.out");
  EXPECT_NE(summary.find(" COVS Z 2 2        3    12.00000        12.00000       held at its value (FIXVAR)\n"),
            std::string::npos)
      << summary;
}

// The parameters: the elements of the Cholesky factors, each matrix's
// traits in the pivot order of AvInfoParms ("1 2": birth weight first, its
// starting variances the larger in the square of its trait's scale), the
// diagonals on the log scale. At the best point tarsus has the larger
// genetic variance in that measure: the sampling run, which converts the
// best point afresh, takes its parameters back to the order of the file.
TEST_F(SamplingHeld, ParameterScale) {
  const RunResult r = run_tarsil(dir_->path(), {"--batch", "--fixseeds", "--sample20000", "held.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_EQ(r.out.find("not of full rank"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("overparameterised"), std::string::npos) << r.out;
  // Both factors with their diagonals on the log scale.
  ASSERT_NE(dir_->read("AvInfoParms").find("Variance T  1  2\nVariance T  1  2"), std::string::npos);
  const std::vector<double> b = best();
  ASSERT_EQ(b.size(), 6u);
  const std::vector<double> s = logged_trait_scales(dir_->read("TARSIL.log"), 2);
  ASSERT_LT(b[3] / (s[0] * s[0]), b[5] / (s[1] * s[1]));
  const auto covs = numbers_by_line(dir_->read("CovSamples_ALL.dat"));
  ASSERT_EQ(covs.size(), 20000u);
  expect_held(covs, b);
  // The factor of the animal matrix at the best point, birth weight first.
  const double l11 = std::sqrt(b[3]), l21 = b[4] / l11, l22 = std::sqrt(b[5] - l21 * l21);
  const auto pars = numbers_by_line(dir_->read("ParSamples.dat"));
  ASSERT_EQ(pars.size(), 20000u);  // no draw lies 8 sampling errors out
  for (const auto& p : pars)
    for (int i = 0; i < 3; ++i) ASSERT_EQ(p.at(i), pars[0][i]);
  expect_moments(pars, {std::log(l11), l21, std::log(l22)}, free_inverse(dir_->read("AvInfoParms")));
}

// A held residual matrix whose Cholesky factor gives back an element
// above its value by rounding (3.41, 1.361, 1.589): the draws are not
// rejected for it, and each sample holds the values of BestPoint exactly;
// the animal parameters are drawn about the factor of (1, 0.3, 1) with the
// inverse of the information of the free parameters alone (25 on the
// diagonal: variances 0.04), whatever the information file gives the held
// ones (with them the variances would be 0.0625).
TEST(SamplingHeldFiles, AHeldMatrixIsKeptAsStored) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/bivariate/") + f)));
  dir.write("h.par", read_file(source_path("examples/bivariate/bivariate.par")) + "FIXVAR\nresidual ALL\nEND\n");
  dir.write("BestPoint", " -2000.5 6 1000\n 3.41 1.361 1.589\n 1.0 0.3 1.0\n");
  write_information(
      dir, [](int i, int j) { return i == j ? 25.0 : j == i + 3 ? 15.0 : 0.0; },
      [](int i, int j) { return i == j ? 1.0 : j == i + 3 ? 0.6 : 0.0; });
  // Columns 3..5 of the draws: means at, variances var, no covariances.
  auto expect_free = [](const std::vector<std::vector<double>>& draws, const std::vector<double>& at, double var) {
    const double n = static_cast<double>(draws.size());
    for (int i = 0; i < 3; ++i) {
      double m = 0.0, v = 0.0;
      for (const auto& d : draws) m += d.at(3 + i) / n;
      for (const auto& d : draws) v += (d[3 + i] - m) * (d[3 + i] - m) / (n - 1);
      EXPECT_NEAR(m, at[i], 4.5 * std::sqrt(var / n)) << i;
      EXPECT_NEAR(v, var, 4.5 * var * std::sqrt(2 / n)) << i;
    }
  };
  for (const char* scale : {"--sample20000", "--samplecov20000"}) {
    SCOPED_TRACE(scale);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", scale, "h.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const auto samples = numbers_by_line(dir.read("CovSamples_ALL.dat"));
    ASSERT_EQ(samples.size(), 20000u);
    for (const auto& d : samples) {
      ASSERT_EQ(d.size(), 6u);
      ASSERT_EQ(d[0], 3.41);
      ASSERT_EQ(d[1], 1.361);
      ASSERT_EQ(d[2], 1.589);
    }
    if (std::string(scale) == "--sample20000") {
      const auto draws = numbers_by_line(dir.read("ParSamples.dat"));
      ASSERT_EQ(draws.size(), 20000u);
      expect_free(draws, {1.0, 0.3, std::sqrt(0.91)}, 0.04);
    } else {
      // The information of the components: 1 on the diagonal (0.6 between
      // a held and a free one), so variances of 1 (with the held ones
      // 1.5625).
      expect_free(samples, {1.0, 0.3, 1.0}, 1.0);
    }
  }
}

// A stored point whose genetic variance of tarsus length (1e-4) lies
// below the limit for small pivots in the units of this run, the square
// roots of the phenotypic variances of BestPoint (0.001 x 12.0001 for
// tarsus), and above the operational zero: the run takes the point as it
// stands, without a word of a small pivot, and draws the factor's last
// element about its value sqrt(1e-4) = 0.01 (information 1e6 of that
// parameter alone: sampling error 0.001), where a pivot raised to the
// limit would put it at sqrt(0.0120001).
TEST(SamplingStoredPivot, BelowTheLimitOfThePointsUnitsIsTakenAsItStands) {
  TempDir dir;
  for (const char* f : {"bivariate.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/bivariate/") + f)));
  dir.write("BestPoint", " -2000.5 6 1000\n 4.0 1.0 12.0\n 1.0 0.0 1e-4\n");
  write_information(
      dir, [](int i, int j) { return i != j ? 0.0 : i == 6 ? 1e6 : 25.0; }, [](int i, int j) { return i != j ? 0.0 : 1.0; });
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--sample4000", "bivariate.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_EQ(r.out.find("small pivot"), std::string::npos) << r.out;
  const auto draws = numbers_by_line(dir.read("ParSamples.dat"));
  ASSERT_EQ(draws.size(), 4000u);
  double mean = 0.0;
  for (const auto& d : draws) mean += d.at(5) / static_cast<double>(draws.size());
  EXPECT_NEAR(mean, 0.01, 4.5 * 0.001 / std::sqrt(4000.0));
}

// The direction w = (1, 1, 0, 0, -1, 1) / 2 of the six components or
// parameters of the bivariate gryphon point, and (P M P)(i, j) + along_w
// w_i w_j, M = diag(1, ..., 6), P = I - w w' (so P w = 0): of full rank
// for along_w > 0, with the true zero direction w for along_w = 0.
constexpr std::array<double, 6> zero_direction = {0.5, 0.5, 0.0, 0.0, -0.5, 0.5};
double projected(int i, int j, double along_w) {
  const auto& w = zero_direction;
  double v = 0.0;
  for (int k = 0; k < 6; ++k) {
    const double pik = (i == k ? 1.0 : 0.0) - w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(k)];
    const double pjk = (j == k ? 1.0 : 0.0) - w[static_cast<std::size_t>(j)] * w[static_cast<std::size_t>(k)];
    v += pik * (k + 1.0) * pjk;
  }
  return v + along_w * w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(j)];
}

// The lines of a sampling summary that say which eigenvalues were taken
// as 0 (none where the matrix is of full rank).
std::vector<std::string> ignored_eigenvalue_lines(const std::string& summary) {
  std::vector<std::string> lines;
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);)
    if (line.find("Ignored eigenvalues") != std::string::npos || line.find("non-zero eigenvalues") != std::string::npos)
      lines.push_back(line + "\n");
  return lines;
}

// The factor of the sampling covariance matrix C of the components drawn
// on the covariance scale drops only the pivots at the rounding of its
// largest diagonal element, and its eigenvalues are taken as 0 by the same
// rule, one of the matrix itself: the same draws (times the unit of each
// component), the same count of valid pivots, the same warning of a
// matrix not of full rank (none where C is of full rank: a fixed level of
// 1e-6 said "Rank = 0 6" of C x 1e-10) and the same summary lines of the
// eigenvalues ignored, with the records in three units (x 1e-4, x 1, x
// 1e4: the components x 1e-8, 1, 1e8, C x their squares). C (the layout of
// AvInfoCovs that holds the sampling covariances themselves, "#" on its
// first line) is 0.01 (P M P + w w') (of projected): of full rank; the same times 1e-10, the sampling
// covariances of a data set 1e10 times as large, whose draws about the
// estimate are those of C times 1e-5 (at a fixed level of 1e-8 every pivot
// of it was dropped, and every draw was the estimate itself); and
// 0.01 P M P, which has the true zero direction w: dropped in every unit
// ("no. of valid pivots = 5 < 6", "Rank = 5 6"), each draw about the
// estimate orthogonal to w to rounding, and so for it times 1e-10.
TEST(SamplingPivots, FactorOfTheSamplingCovariancesFollowsNoUnit) {
  const auto& w = zero_direction;
  const std::array<double, 6> estimate = {4.0, 1.0, 12.0, 3.0, 1.0, 10.0};  // residual, then animal
  const struct {
    const char* what;
    double size, along_w;  // C = size (P M P + along_w w w')
    int valid;
  } cases[] = {
      {"of full rank", 0.01, 1.0, 6},
      {"of a data set 1e10 times as large", 1e-12, 1.0, 6},
      {"with a true zero direction", 0.01, 0.0, 5},
      {"with a true zero direction, of a data set 1e10 times as large", 1e-12, 0.0, 5},
  };
  // The draws in unit 1 of the case of size 0.01 with the same along_w.
  std::vector<std::vector<double>> ordinary[2];
  std::vector<std::string> ordinary_lines[2];  // its summary lines of the eigenvalues ignored
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<double>> unit_one;
    for (const double unit : {1.0, 1e-4, 1e4}) {
      SCOPED_TRACE(unit);
      const double u2 = unit * unit;
      TempDir dir;
      for (const char* f : {"bivariate.par", "gryphon.dat", "gryphon.ped"})
        dir.write(f, read_file(source_path(std::string("examples/bivariate/") + f)));
      std::ostringstream best, info;
      best.precision(17);
      info.precision(17);
      best << " -2000.5 6 1000\n";
      for (int k = 0; k < 6; ++k) best << " " << estimate[static_cast<std::size_t>(k)] * u2 << (k == 2 || k == 5 ? "\n" : "");
      info << "#  Sampling covariances of the components\n -2000.5 6\n";
      for (int i = 0; i < 6; ++i)
        for (int j = i; j < 6; ++j) info << " " << i + 1 << " " << j + 1 << " " << c.size * projected(i, j, c.along_w) * u2 * u2 << "\n";
      dir.write("BestPoint", best.str());
      dir.write("AvInfoCovs", info.str());
      const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--samplecov500", "bivariate.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      const std::string dropped = base::list_line("no. of valid pivots =", c.valid, "<", 6);
      if (c.valid < 6) {
        EXPECT_NE(r.out.find(dropped), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.out.find("no. of valid pivots"), std::string::npos) << r.out;
      }
      // The eigenvalues of C taken as 0 are those of its zero direction,
      // at every size: the warning of a matrix not of full rank (at a fixed
      // level of 1e-8, "Rank = 0 6" for the large data set) and the lines
      // of the summary that count them.
      const std::vector<std::string> ignored = ignored_eigenvalue_lines(dir.read("SumSampleAI.out"));
      if (c.valid < 6) {
        EXPECT_NE(r.out.find("Average inform. matrix COVARIANCES not of full rank!"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(base::list_line("Rank                       =", c.valid, 6)), std::string::npos) << r.out;
        ASSERT_EQ(ignored.size(), 2u) << dir.read("SumSampleAI.out");
        EXPECT_EQ(ignored[1], base::list_line("... no. of non-zero eigenvalues   =", c.valid));
      } else {
        EXPECT_EQ(r.out.find("not of full rank"), std::string::npos) << r.out;
        EXPECT_TRUE(ignored.empty()) << dir.read("SumSampleAI.out");
      }
      if (unit == 1.0 && c.size == 0.01) ordinary_lines[c.along_w > 0.0] = ignored;
      EXPECT_EQ(ignored, ordinary_lines[c.along_w > 0.0]);
      auto draws = numbers_by_line(dir.read("CovSamples_ALL.dat"));
      ASSERT_EQ(draws.size(), 500u);
      for (auto& d : draws) {
        ASSERT_EQ(d.size(), 6u);
        for (double& x : d) x /= u2;
      }
      for (std::size_t k = 0; k < draws.size(); ++k) {
        const auto& d = draws[k];
        double along = 0.0, spread = 0.0;
        for (std::size_t a = 0; a < 6; ++a) {
          along += w[a] * (d[a] - estimate[a]);
          spread = std::max(spread, std::abs(d[a] - estimate[a]));
        }
        // The draws in unit 1 again, to the rounding of the components.
        if (!unit_one.empty()) {
          for (std::size_t a = 0; a < 6; ++a) ASSERT_NEAR(d[a], unit_one[k][a], 1e-13 * estimate[a]) << k << " " << a;
        }
        if (c.along_w == 0.0) {
          ASSERT_GT(spread, 0.0);
          ASSERT_LE(std::abs(along), 1e-12 * spread + 1e-14) << k;
        }
        // The large data set: the draws about the estimate shrunk by 1e-5.
        if (c.size != 0.01) {
          const auto& base = ordinary[c.along_w > 0.0][k];
          for (std::size_t a = 0; a < 6; ++a)
            ASSERT_NEAR(d[a] - estimate[a], 1e-5 * (base[a] - estimate[a]), 1e-14 * estimate[a] + 1e-10 * spread)
                << k << " " << a;
        }
      }
      if (unit_one.empty()) unit_one = draws;
      if (c.size == 0.01 && unit == 1.0) ordinary[c.along_w > 0.0] = draws;
    }
  }
}

// The inverse of an information matrix A the sampling run takes (that of
// the parameters, AvInfoParms, for --sample; that of the components,
// AvInfoCovs, for --samplecov) takes as 0 only the eigenvalues (pivots) at
// the rounding of its largest, a rule of the matrix itself: A x 1e-10
// and A x 1e10 (the information of a data set 1e10 times as small and as
// large: the point, and so the standard units, the same) give the draws
// about the estimate of A itself times 1e5 and 1e-5 (with fixed seeds),
// the same warnings (none where A is of full rank) and the same lines of
// the summary. A is 100 (P M P + w w') (of projected), of full rank, or the
// same with row and column 5 cleared: a parameter (component) without
// information, a true zero direction, held at its estimate in every draw
// while the others take the inverse of the rest of A (the test's own
// Gauss-Jordan inverse: the moments of the draws of A), at every size.
// (The parameters are the elements of the Cholesky factors, natural
// diagonals.) At fixed levels (1e-5 for the eigenvalues of
// A on the parameter scale, 1e-6 for the pivots of A and the eigenvalues of
// its inverse on the scale of the components) every eigenvalue of A x
// 1e-10 was taken as 0, every draw was the estimate and the warning said
// "Rank = 0 6"; the sampling covariances of A x 1e10 were said to be of
// rank 0.
TEST(SamplingPivots, InverseOfTheInformationFollowsNoUnit) {
  const std::array<double, 6> components = {4.0, 1.0, 12.0, 3.0, 1.0, 10.0};  // residual, then animal
  // The Cholesky factors of the two matrices, elements (1, 1), (2, 1), (2, 2).
  const std::array<double, 6> factors = {2.0, 0.5, std::sqrt(11.75), std::sqrt(3.0), 1.0 / std::sqrt(3.0),
                                         std::sqrt(10.0 - 1.0 / 3.0)};
  const double size = 100.0;
  const int n_draws = 4000;
  for (const char* option : {"--sample4000", "--samplecov4000"}) {
    SCOPED_TRACE(option);
    const bool parameters = std::string(option) == "--sample4000";
    const std::array<double, 6>& estimate = parameters ? factors : components;
    for (const bool full_rank : {true, false}) {
      SCOPED_TRACE(full_rank ? "of full rank" : "with a parameter without information");
      const int none = 4;  // (from 0) the parameter or component without information
      auto element = [&](int i, int j) {
        return !full_rank && (i == none || j == none) ? 0.0 : size * projected(i, j, 1.0);
      };
      // The sampling covariances of the parameters or components drawn,
      // by the test's own inversion of A (of the rest of A, 0 for the one
      // without information).
      const auto inverse = gauss_jordan_inverse(6, [&](int i, int j) {
        return !full_rank && (i - 1 == none || j - 1 == none) ? (i == j ? 1.0 : 0.0) : element(i - 1, j - 1);
      });
      auto sampling = [&](int i, int j) {
        return !full_rank && (i == none || j == none) ? 0.0
                                                      : inverse[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
      };
      // The draws and the summary lines with A itself.
      std::vector<std::vector<double>> ordinary;
      std::vector<std::string> ordinary_lines;
      for (const double times : {1.0, 1e-10, 1e10}) {
        SCOPED_TRACE(times);
        // (A failed assertion ends this size alone.)
        [&] {
          TempDir dir;
          for (const char* f : {"bivariate.par", "gryphon.dat", "gryphon.ped"})
            dir.write(f, read_file(source_path(std::string("examples/bivariate/") + f)));
          std::ostringstream best, info;
          best.precision(17);
          info.precision(17);
          best << " -2000.5 6 1000\n";
          for (int k = 0; k < 6; ++k)
            best << " " << components[static_cast<std::size_t>(k)] << (k == 2 || k == 5 ? "\n" : "");
          info << " -2000.5" << (parameters ? " 6" : "") << "\n";
          for (int i = 0; i < 6; ++i)
            for (int j = i; j < 6; ++j)
              info << " " << i + 1 << " " << j + 1 << " " << element(i, j) * times << "\n";
          if (parameters) {
            // The run on this scale reads the information on the components
            // too, whose inverse sets the limit of a drawn component (its
            // estimate plus 8 sampling errors): 0.01 I (times the square of a
            // size below 1), a limit far out.
            info << " \nVariance F  1  2\nVariance F  1  2\n";
            std::ostringstream covs;
            covs.precision(17);
            covs << " -2000.5\n";
            for (int i = 0; i < 6; ++i)
              for (int j = i; j < 6; ++j) covs << " " << i + 1 << " " << j + 1 << " " << (i == j ? 0.01 : 0.0) * std::min(times * times, 1.0) << "\n";
            dir.write("AvInfoCovs", covs.str());
          }
          dir.write("BestPoint", best.str());
          dir.write(parameters ? "AvInfoParms" : "AvInfoCovs", info.str());
          const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", option, "bivariate.par"});
          ASSERT_TRUE(ended_normally(r)) << r.out;
          // The warnings and the summary's lines of the eigenvalues ignored.
          const std::string summary = dir.read("SumSampleAI.out");
          const std::vector<std::string> ignored = ignored_eigenvalue_lines(summary);
          const std::string warning =
              parameters ? "Average inform. matrix PARAMETERS not of full rank!" : "Average inform. matrix COVARIANCES not of full rank!";
          if (full_rank) {
            EXPECT_EQ(r.out.find("not of full rank"), std::string::npos) << r.out;
            EXPECT_TRUE(ignored.empty()) << summary;
          } else {
            EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(base::list_line("Rank                       =", 5, 6)), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Rank                       =      0"), std::string::npos) << r.out;
            ASSERT_EQ(ignored.size(), 2u) << summary;
            EXPECT_EQ(ignored[1], base::list_line("... no. of non-zero eigenvalues   =", 5));
          }
          auto draws = numbers_by_line(dir.read(parameters ? "ParSamples.dat" : "CovSamples_ALL.dat"));
          ASSERT_EQ(draws.size(), static_cast<std::size_t>(n_draws));
          for (const auto& d : draws) ASSERT_EQ(d.size(), 6u);
          for (std::size_t k = 0; k < draws.size(); ++k) {
            const auto& d = draws[k];
            double spread = 0.0;
            for (std::size_t a = 0; a < 6; ++a) spread = std::max(spread, std::abs(d[a] - estimate[a]));
            ASSERT_GT(spread, 0.0) << k;
            if (!full_rank) {
              ASSERT_LE(std::abs(d[none] - estimate[none]), 1e-12 * spread) << k;
            }
            // The draws of A about the estimate over the square root of the
            // size, to the rounding of the estimates.
            if (!ordinary.empty()) {
              for (std::size_t a = 0; a < 6; ++a)
                ASSERT_NEAR(d[a] - estimate[a], (ordinary[k][a] - estimate[a]) / std::sqrt(times),
                            1e-12 * estimate[a] + 1e-10 * spread)
                    << k << " " << a;
            }
          }
          if (times == 1.0) {
            ordinary = draws;
            ordinary_lines = ignored;
            // The means and covariances of the draws against the estimate and
            // the test's inverse of A (4.5 standard errors).
            const double n = static_cast<double>(draws.size());
            std::array<double, 6> mean{};
            for (const auto& d : draws)
              for (std::size_t a = 0; a < 6; ++a) mean[a] += d[a] / n;
            for (int a = 0; a < 6; ++a) {
              const auto ua = static_cast<std::size_t>(a);
              EXPECT_NEAR(mean[ua], estimate[ua], 4.5 * std::sqrt(sampling(a, a) / n) + 1e-12 * estimate[ua]) << "mean " << a;
              for (int b = a; b < 6; ++b) {
                const auto ub = static_cast<std::size_t>(b);
                double c = 0.0;
                for (const auto& d : draws) c += (d[ua] - mean[ua]) * (d[ub] - mean[ub]) / (n - 1);
                EXPECT_NEAR(c, sampling(a, b),
                            4.5 * std::sqrt((sampling(a, a) * sampling(b, b) + sampling(a, b) * sampling(a, b)) / n) + 1e-16)
                    << a << " " << b;
              }
            }
          } else {
            EXPECT_EQ(ignored, ordinary_lines);
          }
        }();
      }
    }
  }
}

TEST_F(Sampling, FixedSeedsRepeatARun) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    const RunResult r = run_tarsil(dir_->path(), {"--batch", "--fixseeds", "--sample50", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_NE(r.out.find("generator = 123456 123456"), std::string::npos);
    const std::string samples = dir_->read("CovSamples_ALL.dat");
    EXPECT_EQ(numbers_by_line(samples).size(), 50u);
    if (run == 0) first = samples;
    else EXPECT_EQ(samples, first);
  }
}

TEST_F(Sampling, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string extra;  // appended to the parameter file
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--sample1"}, "", "at least 2 are needed"},
      {{"--sample"}, "SPECIAL\nSAMPLEAI Animal\nEND\n", " Name not found amongst random effects!"},
      // Nothing left to sample when every matrix sampled is held.
      {{"--samplecov"}, "FIXVAR\nresidual ALL\nanimal ALL\nEND\n",
       "Sampling run: every covariance matrix is held at its values (FIXVAR block)"},
      {{"--sample"}, "FIXVAR\nanimal ALL\nEND\nSPECIAL\nSAMPLEAI animal\nEND\n",
       "Sampling run: the covariance matrix \"animal\" is held at its values (FIXVAR block)"},
  };
  for (const Case& c : cases) {
    dir_->write("refuse.par", read_file(dir_->path() / "gryphon.par") + c.extra);
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("refuse.par");
    EXPECT_TRUE(stopped_with(run_tarsil(dir_->path(), args), c.text)) << c.text;
  }

  // An average-information file of another analysis.
  TempDir other;
  copy_example(other);
  other.write("BestPoint", dir_->read("BestPoint"));
  other.write("AvInfoParms", dir_->read("AvInfoParms"));
  std::string covs = dir_->read("AvInfoCovs");
  covs.replace(0, covs.find('\n'), " -1093.5");
  other.write("AvInfoCovs", covs);
  EXPECT_TRUE(stopped_with(run_tarsil(other.path(), {"--batch", "--sample", "gryphon.par"}),
                           "Mismatch in likelihood values!"));

  // Line 1 holds log L, or log L and the order: a third value is refused,
  // on either scale, before anything is drawn.
  for (const char* option : {"--sample", "--samplecov"}) {
    SCOPED_TRACE(option);
    const std::string file = std::string(option) == "--sample" ? "AvInfoParms" : "AvInfoCovs";
    TempDir third;
    copy_example(third);
    for (const char* f : {"BestPoint", "AvInfoParms", "AvInfoCovs"}) third.write(f, dir_->read(f));
    std::string text = dir_->read(file);
    const std::size_t end = text.find('\n');
    std::string logl;
    std::istringstream(text.substr(0, end)) >> logl;
    text.replace(0, end, " " + logl + " 2 5");
    third.write(file, text);
    const RunResult r = run_tarsil(third.path(), {"--batch", option, "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, "line 1 of \"" + file +
                                    "\" holds 3 values: give log L, alone or with the order of the matrix after it"))
        << r.out;
    EXPECT_FALSE(third.exists("CovSamples_ALL.dat"));
  }
}

// A diagonal covariance matrix takes no sampling: the run stops with status
// 1, naming the matrix and its VAR line, on either scale.
TEST(SamplingRefused, DiagonalMatrixIsNamedWithItsLine) {
  for (const char* option : {"--sample", "--samplecov"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    copy_example(dir);
    std::string par = dir.read("gryphon.par");
    const std::string given = "VAR animal 1\n";
    ASSERT_NE(par.find(given), std::string::npos);
    par.replace(par.find(given), given.size(), "VAR animal 1 DIA\n");
    dir.write("gryphon.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--batch", option, "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, "--sample not implemented for diagonal matrices"));
    EXPECT_TRUE(stopped_with(r, "... the covariance matrix of \"animal\" is diagonal (DIA or DIAG1, VAR animal on "
                                "line 22 of \"gryphon.par\")"));
    EXPECT_TRUE(stopped_with(r, "takes full matrices only: nothing is drawn"));
  }
}

}  // namespace
}  // namespace tarsil::testing
