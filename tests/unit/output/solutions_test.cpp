// Lines of the random-effect solution files (standard error, accuracy,
// inbreeding), the reading of stored inbreeding coefficients, and the
// delta-method sampling errors of ratios and correlations against a
// numerical delta method formed here.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/text.h"
#include "output/covmat_report.h"
#include "output/write_randsolns.h"
#include "scratch_dir.h"
#include "state/derivs.h"
#include "state/fixparameters.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/residualvars.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/solutions.h"

namespace tarsil::testing {
namespace {

class SolutionLines : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    model = ModelBlock{};
    solutions = SolutionsBlock{};
    options = OptionsBlock{};
    model.kovrnd.allocate(1, 1);
    model.diagonal.allocate(1, 1);
    model.kkfit.allocate(1, 1);
    model.krfit.allocate(1, 1);
    model.cov.allocate(3, 1);
    model.kkfit(1) = model.krfit(1) = 2;
    model.diagonal(1) = false;
    model.cov(1, 1) = 8.0;  // variances 8 and 2
    model.cov(2, 1) = 1.0;
    model.cov(3, 1) = 2.0;
    solutions.solserrors = true;
    solutions.solerrs.allocate(1, 4);
  }
  void TearDown() override {
    model = ModelBlock{};
    solutions = SolutionsBlock{};
    options = OptionsBlock{};
    ScratchDirTest::TearDown();
  }
};

TEST_F(SolutionLines, StandardErrorAccuracyAndInbreeding) {
  struct Case {
    const char* kov;
    double pev, ff, sii;  // sii: the level's diagonal of the relationship matrix
    int itr;
    const char* stars;
    std::string se, acc;
  };
  // sigma2 = 8 for coefficient 1 and 2 for coefficient 2. An accuracy never
  // leaves [0, 1].
  const std::vector<Case> cases = {
      {"NRM", 0.0, 0.0, 1.0, 1, "   ", "0.00000", "1.000"},     // no error: accuracy 1
      {"NRM", 8.0, 0.0, 1.0, 1, "   ", "2.82843", "0.000"},     // PEV = sigma2: accuracy 0
      {"NRM", 10.0, 0.0, 1.0, 1, "   ", "3.16228", "0.000"},    // beyond: 0, not 1 - PEV/sigma2 = -0.25
      {"NRM", 1.0, 0.25, 1.25, 2, "   ", "1.00000", "0.775"},   // F = 0.25, PEV = sigma2 / 2: sqrt(1 - 0.5 / 1.25)
      {"NRM", -0.5, 0.0, 1.0, 1, "   ", "-0.500000", "1.000"},  // a negative PEV: 1, not sqrt(1 + 0.5 / 8)
      {"NRM", 1.0, 0.0, 1.0, 2, "fix", "1.00000", "0.000"},     // a level treated as fixed: no accuracy
      {"NRM", 10.0, 0.0, 1.0, 1, "fix", "3.16228", "0.000"},
      // X-linked: a male's diagonal is 1/2 whatever his autosomal F, an
      // inbred female's 1 + F of the X-linked matrix: sqrt(1 - 0.25 / (0.5 * 2))
      // and sqrt(1 - 2.5 / (1.5 * 2)); the column shows the X-linked F.
      {"NRM", 0.25, 0.0, 0.5, 2, "   ", "0.500000", "0.866"},
      {"NRM", 2.5, 0.5, 1.5, 2, "   ", "1.58114", "0.408"},
      {"NRM", 1.25, 0.0, 0.5, 2, "   ", "1.11803", "0.000"},    // a PEV beyond the male's variance
      {"GIN", 2.0, 0.0, 1.0, 1, "   ", "1.41421", "0.000"},     // user inverse: no accuracy
      {"IDE", 0.5, 0.0, 1.0, 2, "   ", "0.707107", "0.866"},
  };
  for (const Case& c : cases) {
    model.kovrnd(1) = c.kov;
    solutions.solerrs(3) = c.pev;
    const std::string line =
        randsolns::solution_line(1, 7, 1234, c.itr, 3, 1, 0.5, c.ff, c.sii, 0.0, 0.0, 0.0, c.stars);
    SCOPED_TRACE(line);
    const bool ped = c.kov == std::string("NRM");
    EXPECT_EQ(line.size(), ped ? 78u : 66u);  // 77 or 65 columns and the line end
    EXPECT_EQ(line.substr(0, 25), "       7          1234  " + std::to_string(c.itr));
    std::string se = line.substr(41, 16);
    se.erase(0, se.find_first_not_of(' '));
    se.erase(se.find_last_not_of(' ') + 1);
    EXPECT_EQ(se, c.se);
    std::string acc = line.substr(57, 8);
    acc.erase(0, acc.find_first_not_of(' '));
    EXPECT_EQ(acc, c.acc);
    if (ped) {
      EXPECT_EQ(line.substr(65, 12), base::format_of("(f8.3,1x,a)")(100.0 * c.ff, c.stars).substr(0, 12));
    }
    // The line through the general formatter says the same.
    EXPECT_EQ(
        randsolns::formatted_solution_line(1, 7, 1234, c.itr, 3, 1, 0.5, c.ff, c.sii, 0.0, 0.0, 0.0, c.stars)
            .substr(57, 8),
        line.substr(57, 8));
  }
  EXPECT_NEAR(randsolns::accuracy_of(1.0, 1.25, 2.0), std::sqrt(0.6), 1e-15);
  EXPECT_NEAR(randsolns::accuracy_of(0.25, 0.5, 2.0), std::sqrt(0.75), 1e-15);
  EXPECT_EQ(randsolns::accuracy_of(3.0, 1.0, 2.0), 0.0);
  EXPECT_EQ(randsolns::accuracy_of(-1.0, 1.0, 2.0), 1.0);
  EXPECT_EQ(randsolns::accuracy_of(1.0, 0.0, 2.0), 0.0);  // no prior variance: nothing to scale by
}

TEST_F(SolutionLines, WithoutStandardErrorsAndHeadings) {
  solutions.solserrors = false;
  model.kovrnd(1) = "NRM";
  const std::string line = randsolns::solution_line(1, 3, 42, 1, 3, 1, 0.0, 0.125, 1.125, 0.0, 0.0, 0.0, "   ");
  EXPECT_EQ(line, "       3            42  1     0.00000      12.500    \n");
  EXPECT_EQ(randsolns::solution_line(1, 3, -42, 1, 3, 1, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, "   ").substr(8, 14),
            "            42");
  const std::string head = randsolns::heading_line(1);
  EXPECT_EQ(head.size(), 121u);
  EXPECT_EQ(head.substr(0, 49), " Run No.   Original ID Tr     Solution     Inbr %");
  solutions.solserrors = true;
  model.kovrnd(1) = "IDE";
  EXPECT_EQ(randsolns::heading_line(1).substr(41, 24), "     St.Error   Accuracy");
}

// Stored inbreeding coefficients: taken only from a file of this pedigree
// that fits the run's arrays; any other file leaves the coefficients and
// the run's counts of animals as they were.
class StoredInbreeding : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    nnrminverse = NnrminverseBlock{};
    pedigreelist = PedigreelistBlock{};
    options = OptionsBlock{};
    filenames = FilenamesBlock{};
    filenames.pedfile = "p.ped";
    nnrminverse.inbrset.allocate(1, 1);
    nnrminverse.inbrset(1) = false;
    nnrminverse.inbreed.allocate(4, 1);
    nnrminverse.inbreed.fill(0.0);
    pedigreelist.nannew.allocate(1, 1);
    pedigreelist.nannew(1) = 4;
  }
  void TearDown() override {
    nnrminverse = NnrminverseBlock{};
    pedigreelist = PedigreelistBlock{};
    options = OptionsBlock{};
    filenames = FilenamesBlock{};
    ScratchDirTest::TearDown();
  }
  // As the run stores it: a hand-over file with its checksum record.
  static void store(std::int32_t nanim, const std::string& ped) {
    base::RecordWriter out = base::RecordWriter::handover("inbreed.bin");
    base::Vec<std::int32_t> counts(1, "counts");
    counts(1) = nanim;
    out.write(std::int32_t{1}, nanim, counts);
    out.write(base::pad(ped, 30));
    base::Mat<double> f(nanim, 1, "f");
    for (std::int32_t i = 1; i <= nanim; ++i) f(i, 1) = 0.125 * i;
    out.write(f);
    out.commit();
  }
};

TEST_F(StoredInbreeding, FileOfThisRunIsRead) {
  store(4, "p.ped");
  const Outcome o = capture([] { randsolns::get_inbreed(); });
  ASSERT_FALSE(o.stopped) << o.stop;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(nnrminverse.inbreed(3, 1), 0.375);
}

TEST_F(StoredInbreeding, FilesThatDoNotFitAreIgnored) {
  struct Case {
    std::int32_t nanim;
    const char* ped;
    const char* message;
  };
  const std::vector<Case> cases = {
      {6, "p.ped", " Mismatch: dimension for \"inbreed\"?"},
      {4, "other.ped", " Mismatch: pedigree file/ inbreed file ?"},
  };
  for (const Case& c : cases) {
    store(c.nanim, c.ped);
    const Outcome o = capture([] { randsolns::get_inbreed(); });
    ASSERT_FALSE(o.stopped) << o.stop;
    EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" ... all inbreeding coefficients will be shown as zero"), std::string::npos);
    EXPECT_EQ(pedigreelist.nannew(1), 4);  // the run's count stays
    EXPECT_EQ(nnrminverse.inbreed(3, 1), 0.0);
  }
  // A coefficient changed on disc after the file was written.
  {
    store(4, "p.ped");
    std::fstream f("inbreed.bin", std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = (4 + 12 + 4) + (4 + 30 + 4) + 4 + 8 * 2 + 6;  // inside coefficient 3
    f.seekp(at);
    f.put('\x55');
  }
  {
    const Outcome o = capture([] { randsolns::get_inbreed(); });
    ASSERT_FALSE(o.stopped) << o.stop;
    EXPECT_NE(o.out.find(" Read error for  \"inbreed.bin\" (checksum does not match the records)"), std::string::npos)
        << o.out;
    EXPECT_EQ(nnrminverse.inbreed(3, 1), 0.0);
  }
  std::filesystem::remove("inbreed.bin");
  const Outcome o = capture([] { randsolns::get_inbreed(); });
  EXPECT_NE(o.out.find(" Cannot find file with inbreeding coefficients"), std::string::npos);
}

// The delta method by central differences of the function in the
// components: g' H g.
double numeric_se(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& x,
                  const std::vector<std::vector<double>>& h) {
  const std::size_t n = x.size();
  std::vector<double> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> a = x, b = x;
    const double d = 1e-6 * (1.0 + std::abs(x[i]));
    a[i] += d;
    b[i] -= d;
    g[i] = (f(a) - f(b)) / (2.0 * d);
  }
  double v = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) v += g[i] * h[i][j] * g[j];
  return std::sqrt(v);
}

class DeltaMethod : public ::testing::Test {
 protected:
  void SetUp() override {
    derivs = DerivsBlock{};
    fixparameters = FixparametersBlock{};
  }
  void TearDown() override {
    derivs = DerivsBlock{};
    fixparameters = FixparametersBlock{};
  }
};

// A correlation of +-1, that of a matrix of rank 1 (x = a b, y = a^2,
// z = b^2) whose sampling covariances are those of (a, b): the correlation
// is +-1 wherever (a, b) lies, so its sampling error is 0 (closed form),
// not a failure where rounding leaves the delta method's sum below 0.
TEST(DeltaMethodAtRankOne, CorrelationOfOneHasSamplingErrorZero) {
  for (const double a : {0.98, 1.0, 1.7, -0.31, 3.3e-3}) {
    for (const double b : {0.41, -0.2, 1.0, 7.0, -2.9e4}) {
      const double s[2][2] = {{0.013, 0.004}, {0.004, 0.021}};
      // Rows: the derivatives of (x, y, z) by (a, b).
      const double j[3][2] = {{b, a}, {2.0 * a, 0.0}, {0.0, 2.0 * b}};
      double h[3][3];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
          h[r][c] = 0.0;
          for (int k = 0; k < 2; ++k)
            for (int l = 0; l < 2; ++l) h[r][c] += j[r][k] * s[k][l] * j[c][l];
        }
      const double se = correl_se(a * b, a * a, b * b, h[0][0], h[1][1], h[2][2], h[0][1], h[0][2], h[1][2]);
      EXPECT_GE(se, 0.0) << "a " << a << ", b " << b;
      EXPECT_LT(se, 1e-6) << "a " << a << ", b " << b;
    }
  }
}

TEST_F(DeltaMethod, RatiosAndCorrelationsAgainstNumericalDerivatives) {
  // Sampling covariances of (covariance x, variance y, variance z).
  const std::vector<std::vector<double>> h = {{0.30, 0.05, -0.04}, {0.05, 0.50, 0.10}, {-0.04, 0.10, 0.20}};
  derivs.hess2.allocate(3, 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) derivs.hess2(i, j) = h[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
  const std::vector<std::vector<double>> points = {{1.2, 3.0, 2.0}, {-0.7, 1.5, 4.0}, {0.0, 2.0, 2.5}};
  for (const auto& x : points) {
    SCOPED_TRACE(x[0]);
    double se = 0.0;
    corr_se(1, 2, 3, x[0], x[1], x[2], se);
    const auto corr = [](const std::vector<double>& v) { return v[0] / std::sqrt(v[1] * v[2]); };
    EXPECT_NEAR(se, numeric_se(corr, x, h), 1e-7);
    EXPECT_NEAR(correl_se(x[0], x[1], x[2], h[0][0], h[1][1], h[2][2], h[0][1], h[0][2], h[1][2]), se, 1e-12);
    // Ratio of the variance z to the variance y.
    hsq_se(3, 2, x[2], x[1], se);
    const std::vector<double> zy = {x[2], x[1]};
    const std::vector<std::vector<double>> hzy = {{h[2][2], h[2][1]}, {h[1][2], h[1][1]}};
    const auto ratio = [](const std::vector<double>& v) { return v[0] / v[1]; };
    EXPECT_NEAR(se, numeric_se(ratio, zy, hzy), 1e-7);
    EXPECT_NEAR(vratio_se(x[2], x[1], h[2][2], h[2][1], h[1][1]), se, 1e-12);
  }
  // Failures and a fixed numerator.
  double se = 0.0;
  corr_se(1, 2, 3, 1.0, -1.0, 2.0, se);
  EXPECT_EQ(se, -1.0);
  hsq_se(1, 2, 1.0, 0.0, se);
  EXPECT_EQ(se, -1.0);
  EXPECT_EQ(vratio_se(1.0, 0.0, 1.0, 0.0, 1.0), -1.0);
  fixparameters.fixcovcomp.allocate(1, 3);
  fixparameters.fixcovcomp.fill(false);
  fixparameters.fixcovcomp(1) = true;
  corr_se(1, 2, 3, 1.0, -1.0, 2.0, se);
  EXPECT_EQ(se, 0.0);
}

TEST_F(DeltaMethod, CorrelationOfAMatrixOfRankOneHasNoSamplingError) {
  // G = l l': the correlation is +-1 whatever the estimates of l. The
  // sampling covariances of (x, y, z) = (l1 l2, l1^2, l2^2) are J S J' for
  // those S of l; the delta method's terms cancel up to rounding, which
  // falls either side of 0 (below it for the first two).
  const double s[2][2] = {{0.3, 0.1}, {0.1, 0.2}};
  for (const auto& [l1, l2] : std::vector<std::pair<double, double>>{{0.3, -2.9}, {0.3, -1.3}, {0.7, 1.3}, {1.6, 0.4}}) {
    SCOPED_TRACE(l2);
    const double j[3][2] = {{l2, l1}, {2.0 * l1, 0.0}, {0.0, 2.0 * l2}};
    derivs.hess2.allocate(3, 3);
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        double h = 0.0;
        for (int p = 0; p < 2; ++p)
          for (int q = 0; q < 2; ++q) h += j[a][p] * s[p][q] * j[b][q];
        derivs.hess2(a + 1, b + 1) = h;
      }
    double se = -2.0;
    corr_se(1, 2, 3, l1 * l2, l1 * l1, l2 * l2, se);
    EXPECT_EQ(se, 0.0);
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// Full matrices of a point: a diagonal matrix with one common variance puts
// it in every diagonal place; a residual element held at zero is forced to
// zero, with a line when it was not.
class CovarianceMatrices : public ScratchDirTest {
 protected:
  void TearDown() override {
    model = ModelBlock{};
    numbers = NumbersBlock{};
    residualvars = ResidualvarsBlock{};
    ScratchDirTest::TearDown();
  }
};

TEST_F(CovarianceMatrices, CommonVarianceAndFixedResidualElements) {
  numbers.krand = 2;
  numbers.mfit = 3;
  model.kkfit.allocate(0, 2);
  model.kkfit(0) = 2;
  model.kkfit(1) = 3;
  model.kkfit(2) = 2;
  model.diagonal.allocate(0, 2);
  model.diagonal.fill(false);
  model.diagonal(1) = true;
  model.diagon1.allocate(0, 2);
  model.diagon1.fill(false);
  model.diagon1(1) = true;  // one variance for all three places
  model.cov.allocate(1, 6, 0, 2);
  model.cov.fill(0.0);
  model.cov(1, 0) = 4.0;
  model.cov(2, 0) = 0.5;  // held at zero
  model.cov(3, 0) = 3.0;
  model.cov(1, 1) = 2.5;
  model.cov(1, 2) = 1.0;
  model.cov(2, 2) = 0.2;
  model.cov(3, 2) = 0.8;
  residualvars.fixres.allocate(1, 3);
  residualvars.fixres.fill(false);
  residualvars.fixres(2) = true;
  CovArray sig("sig");
  alloc_sig(sig);
  const Outcome o = capture([&] { covvec2sig(sig); });
  ASSERT_FALSE(o.stopped) << o.stop;
  EXPECT_NE(o.out.find(" 2 1 2 0.5"), std::string::npos) << o.out;
  EXPECT_EQ(model.cov(2, 0), 0.0);
  EXPECT_EQ(sig(1, 2, 0), 0.0);
  EXPECT_EQ(sig(2, 2, 0), 3.0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(sig(i, i, 1), 2.5) << i;
  EXPECT_EQ(sig(1, 2, 1), 0.0);
  EXPECT_EQ(sig(2, 1, 2), 0.2);
  EXPECT_EQ(sig(3, 3, 2), 0.0);  // beyond the order of the matrix

  // The residual matrix with one common variance: every diagonal place.
  model.diagon1(0) = true;
  model.diagonal(0) = true;
  model.cov(1, 0) = 4.0;
  model.cov(2, 0) = 0.0;
  residualvars.fixres.fill(false);
  const Outcome d = capture([&] { covvec2sig(sig); });
  ASSERT_FALSE(d.stopped) << d.stop;
  EXPECT_EQ(sig(1, 1, 0), 4.0);
  EXPECT_EQ(sig(2, 2, 0), 4.0);
  EXPECT_EQ(sig(1, 2, 0), 0.0);
}

// The residual matrices of the steps of a random regression in the units
// of two traits (2 and 10): each element times the units of its row and
// column, returned, while the matrices the likelihood takes stay in
// standard units.
TEST_F(CovarianceMatrices, UserUnitsOfTheResidualStepsLeaveTheStandardOnes) {
  const OptionsBlock saved = options;
  options.randreg = true;
  numbers.nq = 2;
  numbers.krand = 0;
  numbers.mfit = 2;
  numbers.trait_scale.assign(1, 2, 1.0);
  numbers.trait_scale(1) = 2.0;
  numbers.trait_scale(2) = 10.0;
  model.kkfit.assign(0, 0, 2);
  model.diagonal.assign(0, 0, false);
  model.diagon1.assign(0, 0, false);
  model.rr_resteps = 2;
  model.cov.allocate(1, 6, 0, 0);
  model.cov.fill(0.0);
  const double standard[6] = {1.0, 0.25, 2.0, 3.0, -0.5, 4.0};
  for (int e = 1; e <= 6; ++e) model.cov(e, 0) = standard[e - 1];
  residualvars.eevec.assign(3, 2, 0.0);
  CovArray sig("sig");
  alloc_sig(sig);
  covvec2sig(sig);
  const UserCovariances user = sig_to_user(sig);
  const double units[3] = {4.0, 20.0, 100.0};  // (1, 1), (1, 2), (2, 2)
  ASSERT_TRUE(user.residual_steps.allocated());
  for (int s = 1; s <= 2; ++s)
    for (int e = 1; e <= 3; ++e) {
      EXPECT_EQ(residualvars.eevec(e, s), standard[(s - 1) * 3 + e - 1]) << e << " " << s;
      EXPECT_DOUBLE_EQ(user.residual_steps(e, s), standard[(s - 1) * 3 + e - 1] * units[e - 1]) << e << " " << s;
    }
  options = saved;
}

}  // namespace
}  // namespace tarsil::testing
