// Approximate sampling covariances of the covariance components of a
// three-trait animal model: the delta method that carries the inverse
// information on the elements of (reduced-rank, pivoted or log-scale)
// Cholesky factors over to the components, against J H J' with J taken
// here by central differences of the matrices the parameters rebuild; and
// the phenotypic covariances and a user function as linear functions of
// the components, against L H L' formed here.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../estimation/likelihood_fixture.h"
#include "gauss_jordan.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "linalg/qjroutines.h"
#include "output/approxai_covs.h"
#include "output/write_estimates.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/options.h"
#include "state/usrdefcovs.h"

namespace tarsil::testing {
namespace {

constexpr int kTraits = 3;

std::string model_of(const std::string& analysis, const std::string& animal_var) {
  return std::string(data_columns) + "ANALYSIS " + analysis +
         "\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
         "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n" +
         animal_var + "VAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n";
}

// Components of residual and animal, upper triangles by rows, from the
// parameters through the program's own rebuilding of the matrices.
std::vector<double> components_of(base::Vec<double> par) {
  std::vector<double> c;
  std::int32_t ipar = 0;
  for (std::int32_t k = 0; k <= 1; ++k) {
    base::Mat<double> vv(kTraits, kTraits, "vv");
    bool bad = false;
    estimates.mestep = 1;
    parvec2covs(par, k, ipar, kTraits, vv, bad);
    EXPECT_FALSE(bad);
    const bool factor = !base::same_text(estimates.para_form(k), "Original");
    for (int i = 1; i <= kTraits; ++i)
      for (int j = i; j <= kTraits; ++j) {
        double s = 0.0;
        if (factor)
          for (int m = 1; m <= kTraits; ++m) s += vv(i, m) * vv(j, m);
        else
          s = vv(i, j);
        c.push_back(s);
      }
  }
  return c;
}

struct DeltaCase {
  const char* what;
  const char* animal_var;
  bool logs;  // the animal factor's diagonal is held on the log scale
};

class FactorDeltaMethod : public Likelihood, public ::testing::WithParamInterface<DeltaCase> {};

TEST_P(FactorDeltaMethod, EqualsTheJacobianByDifferencesAroundTheInverse) {
  const DeltaCase& c = GetParam();
  set_up(model_of("MUV PC 3", c.animal_var), {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  ASSERT_TRUE(options.principal);
  const std::int32_t np = estimates.nparm, ns = estimates.nsigs;
  ASSERT_EQ(ns, 12);
  ASSERT_EQ(estimates.logdiagonals(1), c.logs);
  // A positive definite inverse information on the parameter scale.
  base::Mat<double> h(np, np, "h");
  for (int j = 1; j <= np; ++j)
    for (int i = 1; i <= np; ++i) h(i, j) = (i == j ? 0.05 + 0.01 * i : 0.004 / (1.0 + std::abs(i - j)));
  const base::Vec<double> par = estimates.parvec;
  derivs.hess2.assign(ns, ns, 0.0);
  approxai::delta_method(h, par);

  std::vector<std::vector<double>> jac(static_cast<std::size_t>(ns), std::vector<double>(static_cast<std::size_t>(np)));
  for (int p = 1; p <= np; ++p) {
    const double d = 1e-6 * std::max(1.0, std::abs(par(p)));
    base::Vec<double> up = par, dn = par;
    up(p) += d;
    dn(p) -= d;
    const std::vector<double> cu = components_of(up), cd = components_of(dn);
    for (int k = 0; k < ns; ++k) jac[static_cast<std::size_t>(k)][static_cast<std::size_t>(p - 1)] = (cu[static_cast<std::size_t>(k)] - cd[static_cast<std::size_t>(k)]) / (2 * d);
  }
  for (int a = 0; a < ns; ++a)
    for (int b = 0; b < ns; ++b) {
      double want = 0.0;
      for (int p = 1; p <= np; ++p)
        for (int q = 1; q <= np; ++q)
          want += jac[static_cast<std::size_t>(a)][static_cast<std::size_t>(p - 1)] * h(p, q) * jac[static_cast<std::size_t>(b)][static_cast<std::size_t>(q - 1)];
      EXPECT_NEAR(derivs.hess2(a + 1, b + 1), want, 1e-6 * (1e-3 + std::abs(want))) << c.what << " " << a + 1 << " " << b + 1;
    }
  options.principal = false;
}

INSTANTIATE_TEST_SUITE_P(
    Factors, FactorDeltaMethod,
    ::testing::Values(DeltaCase{"rank 1", "VAR animal 3 1\n2.0 0.5 0.3\n1.5 0.2\n1.0\n", false},
                      DeltaCase{"rank 2 pivoted", "VAR animal 3 2\n1.0 0.2 0.3\n1.5 0.5\n2.0\n", false},
                      DeltaCase{"full rank, log diagonals", "VAR animal 3 3\n0.04 0.01 0.005\n0.05 0.01\n0.03\n",
                                true}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A diagonal residual matrix under a reduced-rank genetic matrix, held as
// its factor as AI-REML holds it: each residual parameter is the square root of
// its variance (or its log), so
// the sampling covariance of variances s and t is J_s J_t H(p_s, p_t) with
// J = d(v^2)/dp = 2 v (times v on the log scale), v = sqrt(variance)
// checked against the starting values.
TEST_F(Likelihood, DiagonalResidualUnderReducedRankTakesTwiceItsSquareRoot) {
  struct Case {
    const char* what;
    std::vector<double> variances;
  };
  for (const Case& c : {Case{"variances of about 2", {3.0, 2.5, 2.0}}, Case{"small variances", {0.04, 0.05, 0.03}}}) {
    SCOPED_TRACE(c.what);
    std::ostringstream res;
    res << "VAR residual 3 DIA\n" << c.variances[0] << " " << c.variances[1] << " " << c.variances[2] << "\n";
    set_up(std::string(data_columns) +
               "ANALYSIS MUV PC 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
               "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
               "VAR animal 3 2\n1.0 0.2 0.3\n1.5 0.5\n2.0\n" + res.str(),
           {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}, {"--aireml"});
    ASSERT_TRUE(options.principal);
    ASSERT_FALSE(base::same_text(estimates.para_form(0), "Original"));
    const std::int32_t np = estimates.nparm, ns = estimates.nsigs;
    base::Mat<double> h(np, np, "h");
    for (int j = 1; j <= np; ++j)
      for (int i = 1; i <= np; ++i) h(i, j) = (i == j ? 0.05 + 0.01 * i : 0.004 / (1.0 + std::abs(i - j)));
    const base::Vec<double> par = estimates.parvec;
    derivs.hess2.assign(ns, ns, 0.0);
    approxai::delta_method(h, par);
    std::vector<int> p(4, 0);
    std::vector<double> jac(4, 0.0);
    for (int k = 1; k <= np; ++k)
      if (estimates.iparnos(1, k) == 0) {
        ASSERT_EQ(estimates.iparnos(2, k), estimates.iparnos(3, k));
        p[static_cast<std::size_t>(estimates.iparnos(2, k))] = k;
      }
    for (int t = 1; t <= 3; ++t) {
      const int k = p[static_cast<std::size_t>(t)];
      ASSERT_GE(k, 1) << t;
      const bool logs = estimates.parlogs.allocated() && estimates.parlogs(k);
      const double v = logs ? std::exp(par(k)) : par(k);
      ASSERT_NEAR(v * v, c.variances[static_cast<std::size_t>(t - 1)], 1e-10) << t;
      jac[static_cast<std::size_t>(t)] = 2.0 * v * (logs ? v : 1.0);
      ASSERT_EQ(approxai::component_number(0, 1, t, t), t);  // the residual comes first
    }
    for (int s = 1; s <= 3; ++s)
      for (int t = 1; t <= 3; ++t) {
        const double want = jac[static_cast<std::size_t>(s)] * jac[static_cast<std::size_t>(t)] *
                            h(p[static_cast<std::size_t>(s)], p[static_cast<std::size_t>(t)]);
        EXPECT_NEAR(derivs.hess2(s, t), want, 1e-12 * (1.0 + std::abs(want))) << s << " " << t;
      }
    options.principal = false;
  }
}

TEST_F(Likelihood, PhenotypicAndUserFunctionsAreLinearFunctionsOfTheComponents) {
  // Residual diagonal: the phenotypic covariances get animal terms only.
  std::string par = std::string(data_columns) +
                    "ANALYSIS MUV 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                    "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
                    "VAR animal 3\n2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR residual 3 DIA\n3.0 2.5 2.0\n"
                    "SE+\nSUM pone 5\nSUM mix 1(2.0) 6(-1.0) 10(0.5)\nEND\n";
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  const std::int32_t ns = estimates.nsigs, nz = estimates.nsigz;
  ASSERT_EQ(ns, 9);                       // 3 residual variances, 6 animal components
  ASSERT_EQ(nz, ns + 6 + 2);
  ASSERT_EQ(estimates.nparm, ns);
  // Minus the average information of the components.
  derivs.devl2.assign(1, ns * (ns + 1) / 2, 0.0);
  base::Mat<double> info(ns, ns, "info");
  for (int j = 1; j <= ns; ++j)
    for (int i = 1; i <= ns; ++i) info(i, j) = (i == j ? 40.0 + 3 * i : 2.0 / (i + j));
  for (int i = 1; i <= ns; ++i)
    for (int j = i; j <= ns; ++j) derivs.devl2(ihmssf(i, j, ns)) = -info(i, j);
  options.serrors = true;
  const Outcome o = capture([] { approxai_covs(); });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  ASSERT_TRUE(options.serrors) << o.out;
  options.serrors = false;

  // The inverse, by Gauss-Jordan here.
  const std::vector<std::vector<double>> inv = gauss_jordan_inverse(ns, [&](int i, int j) { return info(i, j); });
  auto H = [&](int i, int j) { return inv[i - 1][j - 1]; };
  // Rows of the derived functions: phenotypic (s, t) = residual (s, s) if
  // s = t, plus animal (s, t); numbers 10..15; then the two SUM lines.
  auto animal = [](int s, int t) { return 3 + ihmssf(s, t, 3); };
  std::vector<std::vector<double>> L;
  for (int s = 1; s <= 3; ++s)
    for (int t = s; t <= 3; ++t) {
      std::vector<double> row(ns + 1, 0.0);
      if (s == t) row[s] = 1.0;
      row[animal(s, t)] = 1.0;
      EXPECT_EQ(derivs.cov2vec(s, t, 2), ns + static_cast<int>(L.size()) + 1);
      L.push_back(row);
    }
  {
    std::vector<double> row(ns + 1, 0.0);
    row[5] = 1.0;
    L.push_back(row);
    std::vector<double> mix(ns + 1, 0.0);
    mix[1] += 2.0;
    mix[6] -= 1.0;
    for (int c = 1; c <= ns; ++c) mix[c] += 0.5 * L[0][c];  // 10: phenotypic variance of trait 1
    L.push_back(mix);
  }
  EXPECT_EQ(derivs.cov2vec(1, 2, 0), 0);
  for (int f = 0; f < static_cast<int>(L.size()); ++f) {
    for (int c = 1; c <= ns; ++c) {
      double want = 0.0;
      for (int k = 1; k <= ns; ++k) want += L[f][k] * H(k, c);
      EXPECT_NEAR(derivs.hess2(ns + f + 1, c), want, 1e-12) << f << " " << c;
    }
    for (int g = 0; g < static_cast<int>(L.size()); ++g) {
      double want = 0.0;
      for (int k = 1; k <= ns; ++k)
        for (int m = 1; m <= ns; ++m) want += L[f][k] * H(k, m) * L[g][m];
      EXPECT_NEAR(derivs.hess2(ns + f + 1, ns + g + 1), want, 1e-12) << f << " " << g;
    }
  }
  // The phenotypic values and their names share the numbering.
  EXPECT_EQ(std::string(base::trim_right(estimates.covnames(ns + 2))), "COVS T 1 2");
  EXPECT_EQ(std::string(base::trim_right(estimates.covnames(nz))), "mix");
}

}  // namespace
}  // namespace tarsil::testing
