// Covariances and correlations between all levels of the control variable
// of a two-trait random regression with heterogeneous residual steps,
// against covariances formed here from the full coefficient matrix of the
// stacked basis vectors (Phi K Phi') and the residual step matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/arraynd.h"
#include "output/rrvariances.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/phimat.h"
#include "state/residualvars.h"

namespace tarsil::testing {
namespace {

// Three levels (codes 5, 15, 40); effect 1 has two coefficients for trait
// 1 and one for trait 2 (a 3 x 3 matrix); residual steps: level 1 in step
// 1, levels 2 and 3 in step 2.
struct AllLevels : ::testing::Test {
  const double phi[3][2] = {{1.0, -0.8}, {1.0, 0.1}, {1.0, 0.9}};
  const int codes[3] = {5, 15, 40};
  const double k[3][3] = {{2.0, 0.3, 0.6}, {0.3, 0.5, -0.2}, {0.6, -0.2, 1.2}};
  // Half-stored (1,1) (1,2) (2,2) per step.
  const double e[2][3] = {{1.0, 0.2, 2.0}, {1.5, -0.3, 0.8}};
  base::ArrayND<double, 3> sig{"sig"};

  void SetUp() override {
    numbers.nq = 2;
    numbers.krand = 1;
    numbers.mmeta = 1;
    model.kkmeta.assign(0, 1, 1);
    model.ksfit.assign(1, 2, 0);
    model.ksfit(1, 1) = 2;
    model.ksfit(1, 2) = 1;
    model.krandom.assign(1, 1, "animal");
    model.rr_resvar = "HET";
    model.me_runno.assign(1, 3, 2);
    model.me_runno(1) = 1;
    phimat.kkphi.assign(4, 1, 0);
    phimat.kkphi(1, 1) = 1;
    phimat.phi.allocate(1, 1);
    phimat.phi(1).assign(3, 2, 0.0);
    for (int a = 1; a <= 3; ++a)
      for (int j = 1; j <= 2; ++j) phimat.phi(1)(a, j) = phi[a - 1][j - 1];
    levels.mm_nlev.assign(1, 1, 3);
    levels.mm_codes.allocate(3, 1, 1);
    for (int a = 1; a <= 3; ++a) levels.mm_codes(a, 1, 1) = codes[a - 1];
    residualvars.eevec.assign(3, 2, 0.0);
    for (int s = 1; s <= 2; ++s)
      for (int p = 1; p <= 3; ++p) residualvars.eevec(p, s) = e[s - 1][p - 1];
    sig.allocate({1, 1, 0}, {3, 3, 1});
    sig.fill(0.0);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) sig(i, j, 1) = k[i - 1][j - 1];
  }
  void TearDown() override {
    numbers = NumbersBlock{};
    model = ModelBlock{};
    phimat = PhimatBlock{};
    levels = LevelsBlock{};
    residualvars = ResidualvarsBlock{};
  }

  // Stacked design row of trait t at level a over the three coefficients.
  std::vector<double> z(int t, int a) const {
    if (t == 1) return {phi[a][0], phi[a][1], 0.0};
    return {0.0, 0.0, phi[a][0]};
  }
  double genetic(int t, int a, int u, int b) const {
    const std::vector<double> x = z(t, a), y = z(u, b);
    double s = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s += x[i] * k[i][j] * y[j];
    return s;
  }
  double residual(int t, int a, int u, int b) const {
    if (a != b) return 0.0;
    const int s = a == 0 ? 0 : 1;
    return e[s][t == u ? (t == 1 ? 0 : 2) : 1];
  }

  static std::vector<std::vector<std::string>> lines(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      EXPECT_EQ(l.size(), 86u) << l;
      std::istringstream w(l);
      std::vector<std::string> v;
      for (std::string x; w >> x;) v.push_back(x);
      out.push_back(v);
    }
    return out;
  }
};

TEST_F(AllLevels, BlocksOfTheResidualTheEffectAndTheirSum) {
  std::ostringstream out;
  {
    RrAllLevels all(out);
    all.rrqq(0, sig, residualvars.eevec);
    all.rrqq(1, sig, residualvars.eevec);
    all.rrqq(-1, sig, residualvars.eevec);
  }
  const auto w = lines(out.str());
  // Three pairs of traits: 3 residual lines each, 9 for the effect and the
  // phenotype.
  ASSERT_EQ(w.size(), 9u + 27u + 27u) << out.str();
  std::size_t n = 0;
  const int pairs[3][2] = {{1, 1}, {1, 2}, {2, 2}};
  for (const std::string block : {"residual", "animal", "phenotypic"}) {
    for (int ij = 0; ij < 3; ++ij) {
      const int t = pairs[ij][0], u = pairs[ij][1];
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
          if (block == "residual" && b != a) continue;
          SCOPED_TRACE(::testing::Message() << block << " traits " << t << " " << u << " levels " << a << " " << b);
          auto cov = [&](int t1, int a1, int u1, int b1) {
            double s = 0.0;
            if (block != "animal") s += residual(t1, a1, u1, b1);
            if (block != "residual") s += genetic(t1, a1, u1, b1);
            return s;
          };
          const double c = cov(t, a, u, b), r = c / std::sqrt(cov(t, a, t, a) * cov(u, b, u, b));
          const auto& l = w[n++];
          ASSERT_EQ(l.size(), 8u);
          EXPECT_EQ(l[0], block);
          EXPECT_EQ(std::stoi(l[1]), t);
          EXPECT_EQ(std::stoi(l[2]), u);
          EXPECT_EQ(std::stoi(l[3]), ij + 1);
          EXPECT_EQ(std::stoi(l[4]), codes[a]);
          EXPECT_EQ(std::stoi(l[5]), codes[b]);
          EXPECT_NEAR(std::stod(l[6]), c, 1e-7 * std::fabs(c) + 1e-12);
          EXPECT_NEAR(std::stod(l[7]), r, 6e-4);
        }
    }
  }
}

TEST_F(AllLevels, ZeroVarianceFailsAndSeveralControlVariablesHaveNoPhenotype) {
  // Trait 2 without coefficients: its variances are zero, so every
  // correlation that uses one shows "fail"; its covariances read 0.
  for (int i = 1; i <= 3; ++i) sig(3, i, 1) = sig(i, 3, 1) = 0.0;
  std::ostringstream out;
  {
    RrAllLevels all(out);
    all.rrqq(1, sig, residualvars.eevec);
  }
  const auto w = lines(out.str());
  ASSERT_EQ(w.size(), 27u);
  for (std::size_t n = 0; n < w.size(); ++n) {
    const bool trait1 = n < 9;
    EXPECT_EQ(w[n][7] == "fail", !trait1) << out.str();
    if (!trait1) {
      EXPECT_EQ(std::stod(w[n][6]), 0.0);
    }
  }
  // With two control variables the phenotype call finds no records.
  numbers.mmeta = 2;
  std::ostringstream two;
  {
    RrAllLevels all(two);
    all.rrqq(0, sig, residualvars.eevec);
    all.rrqq(1, sig, residualvars.eevec);
    all.rrqq(-1, sig, residualvars.eevec);
  }
  const auto v = lines(two.str());
  ASSERT_EQ(v.size(), 9u + 27u + 27u);
  // Without the residual and the effect the phenotype is all zero.
  for (std::size_t n = 36; n < v.size(); ++n) {
    EXPECT_EQ(std::stod(v[n][6]), 0.0);
    EXPECT_EQ(v[n][7], "fail");
  }
}

}  // namespace
}  // namespace tarsil::testing
