// The conversion of covariance matrices into the parameter vector: the
// choice of parameterisation, the bookkeeping arrays, the names of the
// covariance components, the list file ListofCovs and the canonical block,
// on small models set by hand in the state blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "covariances/covs2parvec.h"
#include "scratch_dir.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/usrdefcovs.h"

namespace tarsil::testing {
namespace {

std::string read_text(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pad14(std::string s) {
  s.resize(14, ' ');
  return s;
}

class Covs2ParvecTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    estimates = EstimatesBlock{};
    model = ModelBlock{};
    numbers = NumbersBlock{};
    fixparameters = FixparametersBlock{};
    residualvars = ResidualvarsBlock{};
    penalties = PenaltiesBlock{};
    usrdefcovs = UsrdefcovsBlock{};
    combinations = CombinationsBlock{};
    filenames = FilenamesBlock{};
    options.estimate = true;
  }

  // A model of nq traits with the given orders of fit of matrices
  // 0..krand, every matrix full, no PEQ effect, every trait recorded once.
  void make_model(std::int32_t nq, const std::vector<std::int32_t>& orders, std::int32_t anal_type) {
    numbers.nq = nq;
    numbers.krand = static_cast<std::int32_t>(orders.size()) - 1;
    model.anal_type = anal_type;
    const std::int32_t kr = numbers.krand;
    model.kkfit.allocate(0, kr);
    model.krfit.allocate(0, kr);
    model.diagonal.allocate(0, kr);
    model.diagon1.allocate(0, kr);
    model.identity.allocate(0, kr);
    model.ksigam.allocate(1, kr + 2);
    model.ksigam.fill(0);
    std::int32_t mfit = 0;
    for (std::int32_t k = 0; k <= kr; ++k) {
      model.kkfit(k) = model.krfit(k) = orders[static_cast<std::size_t>(k)];
      mfit = std::max(mfit, model.kkfit(k));
    }
    model.cov.allocate(1, mfit * (mfit + 1) / 2 * 3, 0, kr);
    numbers.mxobs.allocate(1, nq);
    numbers.mxobs.fill(1);
    numbers.mfit = mfit;
    fixparameters.fixedrand.allocate(0, kr);
    fixparameters.fix_ivarno.allocate(0, mfit, 0, kr);
  }

  // Names of matrix i (and the running count) from a fresh start at kk.
  std::vector<std::string> names_of(std::int32_t i, std::int32_t& kk) {
    const std::int32_t start = kk;
    write_covname(i, kk);
    std::vector<std::string> out;
    for (std::int32_t c = start + 1; c <= kk; ++c) out.push_back(estimates.covnames(c));
    return out;
  }

  void room_for_names(std::int32_t n) {
    estimates.covnames.allocate(1, n);
    fixparameters.fixcovcomp.allocate(1, n);
    fixparameters.fixcovcomp.fill(false);
  }
};

// ---- Choice of parameterisation -------------------------------------------

struct ParaformCase {
  const char* what;
  bool poolcovs, gibbsonly, thrmodel, emalgorithm, peq, principal, penalize, no_canon, randreg;
  const char* residual;
  const char* random;
};

TEST_F(Covs2ParvecTest, WordsFollowTheRunSwitches) {
  const ParaformCase cases[] = {
      {"pooling", true, false, false, true, false, false, false, false, false, "Cholesky", "Cholesky"},
      {"pooling, canonical penalty", true, false, false, false, false, false, true, false, false, "CanonDec", "CanonDec"},
      {"pooling, canonical penalty, RR", true, false, false, false, false, false, true, false, true, "Cholesky", "CanonDec"},
      {"Gibbs sampling", false, true, false, false, false, true, false, false, false, "Original", "Original"},
      {"threshold model under EM", false, false, true, true, false, false, false, false, false, "Original", "Original"},
      {"AI-REML", false, false, false, false, false, false, false, false, false, "Variance", "Variance"},
      {"AI-REML, reduced rank", false, false, false, false, false, true, false, false, false, "Cholesky", "Cholesky"},
      {"EM with a PEQ effect", false, false, false, true, true, false, false, false, false, "Variance", "Variance"},
      {"EM with a PEQ effect, reduced rank", false, false, false, true, true, true, false, false, false, "Cholesky", "Cholesky"},
      {"EM", false, false, false, true, false, false, false, false, false, "Original", "Original"},
      {"EM, reduced rank", false, false, false, true, false, true, false, false, false, "Original", "Cholesky"},
      {"penalty, NO-CANON", false, false, false, false, false, false, true, true, false, "Variance", "Variance"},
      {"canonical penalty under EM", false, false, false, true, false, false, true, false, false, "CanonDec", "CanonDec"},
      {"canonical penalty, RR, EM", false, false, false, true, false, false, true, false, true, "Original", "CanonDec"},
  };
  make_model(2, {2, 2, 2}, 2);
  for (const auto& c : cases) {
    options = OptionsBlock{};
    options.poolcovs = c.poolcovs;
    options.gibbsonly = c.gibbsonly;
    options.thrmodel = c.thrmodel;
    residualvars.peq_model = c.peq;
    options.principal = c.principal;
    options.penalize = c.penalize;
    penalties.no_canon = c.no_canon;
    options.randreg = c.randreg;
    covs2pv::set_paraform(c.emalgorithm ? Maximiser::em : Maximiser::aireml);
    EXPECT_EQ(estimates.para_form(0), c.residual) << c.what;
    EXPECT_EQ(estimates.para_form(1), c.random) << c.what;
    EXPECT_EQ(estimates.para_form(2), c.random) << c.what;
  }
}

TEST_F(Covs2ParvecTest, WordsChangeWithTheMaximiserWithoutNewArray) {
  make_model(1, {1}, 1);  // residual only
  // The maximiser of the phase chooses the words, whatever the run options
  // say: EM rounds the components, the others a factor.
  options.emalgorithm = false;
  covs2pv::set_paraform(Maximiser::pxem);
  ASSERT_EQ(estimates.para_form.lbound(), 0);
  ASSERT_EQ(estimates.para_form.ubound(), 0);
  EXPECT_EQ(estimates.para_form(0), "Original");
  const std::string* before = estimates.para_form.data();
  options.emalgorithm = true;  // the run's choice stays; the phase is AI-REML
  covs2pv::set_paraform(Maximiser::aireml);
  EXPECT_EQ(estimates.para_form(0), "Variance");
  EXPECT_EQ(estimates.para_form.data(), before);
  covs2pv::set_paraform(Maximiser::derivative_free);
  EXPECT_EQ(estimates.para_form(0), "Variance");
}

TEST_F(Covs2ParvecTest, DetailsListEightItemsToALine) {
  make_model(1, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1);  // nine matrices
  options.details = true;
  const Outcome r = capture([] { covs2pv::set_paraform(Maximiser::aireml); });
  std::string first = "para_form  ";
  for (int k = 0; k < 7; ++k) first += "Variance  ";
  EXPECT_EQ(r.out, first + "\nVariance  Variance  \n");
}

// ---- Component names --------------------------------------------------------

TEST_F(Covs2ParvecTest, NamesOfATwoTraitModel) {
  make_model(2, {2, 2}, 2);
  room_for_names(6);
  std::int32_t kk = 0;
  EXPECT_EQ(names_of(0, kk), (std::vector<std::string>{pad14("COVS Z 1 1"), pad14("COVS Z 1 2"), pad14("COVS Z 2 2")}));
  EXPECT_EQ(names_of(1, kk), (std::vector<std::string>{pad14("COVS A 1 1"), pad14("COVS A 1 2"), pad14("COVS A 2 2")}));
  EXPECT_EQ(kk, 6);
  for (std::int32_t c = 1; c <= 6; ++c) EXPECT_FALSE(fixparameters.fixcovcomp(c));
  // A residual covariance held at zero is a fixed component.
  residualvars.fixres.assign(1, 3, false);
  residualvars.fixres(2) = true;
  kk = 0;
  names_of(0, kk);
  for (std::int32_t c = 1; c <= 6; ++c) EXPECT_EQ(fixparameters.fixcovcomp(c), c == 2) << c;
}

TEST_F(Covs2ParvecTest, NamesOfDiagonalAndSingleValueMatrices) {
  make_model(3, {3, 3, 3}, 2);
  model.diagonal(1) = true;
  model.diagonal(2) = model.diagon1(2) = true;
  room_for_names(10);
  std::int32_t kk = 0;
  EXPECT_EQ(names_of(1, kk), (std::vector<std::string>{pad14("COVS A 1 1"), pad14("COVS A 2 2"), pad14("COVS A 3 3")}));
  EXPECT_EQ(names_of(2, kk), (std::vector<std::string>{pad14("COVS B 1 1")}));
  EXPECT_EQ(kk, 4);
}

TEST_F(Covs2ParvecTest, PeqEffectNamesOnlyPairsWithRepeatedRecords) {
  make_model(2, {2, 2, 2}, 2);
  residualvars.peq_model = true;
  residualvars.krndpeq = 2;
  numbers.mxobs(2) = 3;  // only trait 2 is recorded repeatedly
  room_for_names(12);
  std::int32_t kk = 0;
  EXPECT_EQ(names_of(2, kk), (std::vector<std::string>{pad14("COVS B 1 2"), pad14("COVS B 2 2")}));
  // The rule belongs to the PEQ effect alone: the residual and the other
  // random effect keep all their components.
  EXPECT_EQ(names_of(0, kk).size(), 3u);
  EXPECT_EQ(names_of(1, kk).size(), 3u);
  numbers.mxobs(2) = 1;  // no repeated records at all
  const std::int32_t before = kk;
  EXPECT_TRUE(names_of(2, kk).empty());
  EXPECT_EQ(kk, before);
}

TEST_F(Covs2ParvecTest, RandomRegressionResidualNamesCarryTheStep) {
  make_model(1, {1, 10}, 3);
  options.randreg = true;
  model.rr_resteps = 3;
  room_for_names(60);
  std::int32_t kk = 0;
  std::vector<std::string> names;
  for (estimates.mestep = 1; estimates.mestep <= 3; ++estimates.mestep)
    for (const auto& n : names_of(0, kk)) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{pad14("COVS Z 1 1 1"), pad14("COVS Z 1 1 2"), pad14("COVS Z 1 1 3")}));
  // Random-effect names carry no step; indices of 10 fill their field.
  estimates.mestep = 1;
  const auto coeffs = names_of(1, kk);
  ASSERT_EQ(coeffs.size(), 55u);
  EXPECT_EQ(coeffs[9], pad14("COVS A 110"));
  EXPECT_EQ(coeffs.back(), pad14("COVS A1010"));
}

TEST_F(Covs2ParvecTest, ComponentsHeldFixedAreFlagged) {
  make_model(3, {3, 3, 3}, 2);
  fixparameters.fixedrand(1) = true;
  fixparameters.fix_ivarno(0, 1) = -99;  // ALL
  fixparameters.fixedrand(2) = true;     // variance 2 of a diagonal matrix
  model.diagonal(2) = true;
  fixparameters.fix_ivarno(2, 2) = 1;
  room_for_names(9);
  std::int32_t kk = 0;
  write_covname(1, kk);
  write_covname(2, kk);
  ASSERT_EQ(kk, 9);
  for (std::int32_t c = 1; c <= 6; ++c) EXPECT_TRUE(fixparameters.fixcovcomp(c)) << c;
  EXPECT_FALSE(fixparameters.fixcovcomp(7));
  EXPECT_TRUE(fixparameters.fixcovcomp(8));
  EXPECT_FALSE(fixparameters.fixcovcomp(9));
}

// ---- Run-long arrays ------------------------------------------------------

TEST_F(Covs2ParvecTest, ArraysAreCreatedOnceWithTheirFirstContents) {
  make_model(2, {2, 2}, 2);
  model.rr_resteps = 1;
  estimates.nparm = 6;
  estimates.nsigz = 9;
  covs2pv::alloc_1stime();
  EXPECT_EQ(estimates.parvec.size(), 6);
  EXPECT_EQ(estimates.parnames(6), "abcdefghijklmn");
  EXPECT_EQ(estimates.covnames.size(), 9);
  EXPECT_EQ(fixparameters.fixcovcomp.size(), 9);
  EXPECT_EQ(estimates.iparnos.rows(), 4);
  EXPECT_EQ(estimates.iparnos.cols(), 6);
  EXPECT_EQ(estimates.jparnos.lbound(3), 0);
  EXPECT_EQ(estimates.jparnos.ubound(3), 1);
  EXPECT_EQ(estimates.jparnos.ubound(4), 1);
  EXPECT_EQ(estimates.index.ubound(1), 2);
  EXPECT_EQ(residualvars.fixres.size(), 3);
  for (bool f : residualvars.fixres) EXPECT_FALSE(f);
  for (bool f : fixparameters.fixcovparm) EXPECT_FALSE(f);
  const Outcome again = capture([] { covs2pv::alloc_1stime(); });
  EXPECT_INTERNAL_FAULT(again, "alloc_1stime");
}

// Pooling a random regression analysis names the sums of matrices although
// the parameter count leaves no room for them: the arrays get room for
// every name.
TEST_F(Covs2ParvecTest, PoolingOfRandomRegressionHasRoomForTheSums) {
  make_model(1, {1, 3}, 3);
  options.poolcovs = true;
  estimates.nparm = 7;
  estimates.nsigz = 7;  // residual 1 + random effect 6
  covs2pv::alloc_1stime();
  EXPECT_EQ(estimates.covnames.size(), 13);
  covs2pv::name_components();
  options.estimate = false;
  covs2pv::write_covlist();
  EXPECT_EQ(estimates.covnames(8), pad14("COVS T 1 1"));
  EXPECT_EQ(estimates.covnames(13), pad14("COVS T 3 3"));
}

// ---- The list of components -------------------------------------------------

TEST_F(Covs2ParvecTest, ListOfCovsOfATwoTraitModel) {
  make_model(2, {2, 2}, 2);
  const double residual[] = {1.5, 0.25, 12.0};
  const double animal[] = {0.01, -0.5, 123456789.0};
  for (int c = 0; c < 3; ++c) {
    model.cov(c + 1, 0) = residual[c];
    model.cov(c + 1, 1) = animal[c];
  }
  usrdefcovs.naddsigs = 1;
  usrdefcovs.addcovname(1) = "h2bwt";
  estimates.nparm = 6;
  estimates.nsigz = 10;
  covs2pv::alloc_1stime();
  covs2pv::name_components();
  covs2pv::write_covlist();
  EXPECT_EQ(read_text("ListofCovs"),
            "   1  COVS Z 1 1           1.5000000    \n"
            "   2  COVS Z 1 2          0.25000000    \n"
            "   3  COVS Z 2 2           12.000000    \n"
            "   4  COVS A 1 1          0.10000000E-01\n"
            "   5  COVS A 1 2         -0.50000000    \n"
            "   6  COVS A 2 2          0.12345679E+09\n"
            "   7  COVS T 1 1    \n"
            "   8  COVS T 1 2    \n"
            "   9  COVS T 2 2    \n"
            "  10  h2bwt         \n");
}

TEST_F(Covs2ParvecTest, ListWithoutEstimationOrWithDetails) {
  make_model(3, {3, 3}, 2);
  model.diagonal(1) = true;
  model.ksigam(1) = -1;  // joined to another effect: no sums
  for (int c = 1; c <= 6; ++c) model.cov(c, 0) = c;
  for (int c = 1; c <= 3; ++c) model.cov(c, 1) = 10 * c;
  estimates.nparm = 9;
  estimates.nsigz = 9;
  covs2pv::alloc_1stime();
  covs2pv::name_components();
  options.estimate = false;
  options.details = true;
  const Outcome r = capture([] { covs2pv::write_covlist(); });
  EXPECT_FALSE(std::ifstream("ListofCovs").good());
  EXPECT_EQ(estimates.covnames(7), pad14("COVS A 1 1"));
  EXPECT_EQ(estimates.covnames(9), pad14("COVS A 3 3"));
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], " Covariances to be estimated & their starting values");
  EXPECT_EQ(got[9], "   9  COVS A 3 3      30.0000    ");
}

// ---- Index and derivative ranges --------------------------------------------

TEST_F(Covs2ParvecTest, IndexLaysResidualStepsEndToEnd) {
  make_model(1, {2, 3}, 3);
  model.rr_resteps = 2;
  estimates.nparm = 12;
  estimates.nsigz = 12;
  covs2pv::alloc_1stime();
  covs2pv::fill_index();
  const std::int32_t expect_res[] = {1, 2, 1, 2, 0, 0};
  for (std::int32_t r = 1; r <= 6; ++r) EXPECT_EQ(estimates.index(r, 0), expect_res[r - 1]) << r;
  for (std::int32_t r = 1; r <= 3; ++r) EXPECT_EQ(estimates.index(r, 1), r);
  EXPECT_EQ(estimates.index(4, 1), 0);
}

TEST_F(Covs2ParvecTest, DerivativeRangesByCase) {
  make_model(1, {2, 2, 2}, 3);
  struct Case {
    bool canonical, randreg;
    std::int32_t nrderivs, nrdend, ngdstrt, ngdend, ngderivs, npreres, nnparm;
  };
  // nparm 15, nrparm 3 (residual 3)
  const Case cases[] = {{false, false, 3, 3, 3, 15, 15, 0, -1},
                        {false, true, 3, 3, 3, 15, 15, 3, -1},
                        {true, false, 15, 15, 0, 15, 15, 0, 15},
                        {true, true, 3, 3, 3, 15, 12, 3, 12}};
  for (const auto& c : cases) {
    options.randreg = c.randreg;
    options.canrreg = false;
    estimates.nparm = 15;
    estimates.nrparm = estimates.nrparm1 = 3;
    estimates.nnparm.allocate(0, 2);
    estimates.nnparm.fill(-1);
    covs2pv::set_derivative_ranges(c.canonical);
    const auto& e = estimates;
    EXPECT_EQ(std::vector<std::int32_t>({e.nrderivs, e.nrdend, e.ngdstrt, e.ngdend, e.ngderivs, e.npreres}),
              std::vector<std::int32_t>({c.nrderivs, c.nrdend, c.ngdstrt, c.ngdend, c.ngderivs, c.npreres}))
        << c.canonical << c.randreg;
    for (std::int32_t k = 0; k <= 2; ++k) EXPECT_EQ(e.nnparm(k), c.nnparm);
    EXPECT_EQ(options.canrreg, c.canonical && c.randreg);
  }
}

// ---- Residual components held fixed ---------------------------------------

// Residual parameters as the placement leaves them: parameter p belongs to
// element (rows[p], cols[p]) of the residual, step 1.
void place_residual_by_hand(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols) {
  estimates.jparnos.fill(-99);
  for (std::size_t p = 1; p <= rows.size(); ++p) {
    const auto ip = static_cast<std::int32_t>(p);
    estimates.iparnos(1, ip) = 0;
    estimates.iparnos(2, ip) = rows[p - 1];
    estimates.iparnos(3, ip) = cols[p - 1];
    estimates.iparnos(4, ip) = 1;
    estimates.jparnos(rows[p - 1], cols[p - 1], 0, 1) = ip;
    estimates.jparnos(cols[p - 1], rows[p - 1], 0, 1) = ip;
    estimates.notfixed(ip) = true;
  }
  estimates.nrparm1 = estimates.nrparm = static_cast<std::int32_t>(rows.size());
}

// With the residual covariances of a random regression held at zero only
// the variances are parameters; a zero covariance held fixed must not make
// the variance that stands at its position in the vector fixed.
TEST_F(Covs2ParvecTest, ZeroResidualCovarianceOfRandomRegressionFixesNoVariance) {
  make_model(2, {2, 2}, 4);
  options.randreg = true;
  combinations.rrmecovs0 = true;
  estimates.nparm = 5;
  estimates.nsigz = 6;
  covs2pv::alloc_1stime();
  model.cov(1, 0) = 1.0;
  model.cov(2, 0) = 0.0;
  model.cov(3, 0) = 2.0;
  residualvars.fixres(2) = true;  // covariance (1, 2) held at zero
  place_residual_by_hand({1, 2}, {1, 2});
  covs2pv::hold_residuals_fixed();
  EXPECT_TRUE(estimates.notfixed(1));
  EXPECT_TRUE(estimates.notfixed(2));
  // A variance held at zero is its own parameter's business.
  model.cov(3, 0) = 0.0;
  residualvars.fixres(3) = true;
  covs2pv::hold_residuals_fixed();
  EXPECT_TRUE(estimates.notfixed(1));
  EXPECT_FALSE(estimates.notfixed(2));
  EXPECT_FALSE(residualvars.res_identity);
}

// A diagonal residual has one parameter per variance; its flags stand one
// per variance, as fixresvars sets them and chol2resvar applies them.
TEST_F(Covs2ParvecTest, HeldVarianceOfDiagonalResidual) {
  make_model(3, {3}, 2);
  model.diagonal(0) = true;
  estimates.nparm = 3;
  estimates.nsigz = 3;
  covs2pv::alloc_1stime();
  place_residual_by_hand({1, 2, 3}, {1, 2, 3});
  residualvars.fixres(2) = true;  // variance 2
  covs2pv::hold_residuals_fixed();
  for (std::int32_t p = 1; p <= 3; ++p) {
    EXPECT_EQ(estimates.notfixed(p), p != 2) << p;
    EXPECT_EQ(fixparameters.fixcovparm(p), p == 2) << p;  // what the maximisers read
  }
}

// A held residual element is found through the pivot order of the factor:
// the parameter at places (a, b) stands for rows index(a) and index(b).
// Every maximiser holds it (fixcovparm); a later set-up with another pivot
// order moves the flag with the element.
TEST_F(Covs2ParvecTest, HeldResidualCovarianceFollowsThePivotOrder) {
  make_model(3, {3}, 2);
  estimates.nparm = 6;
  estimates.nsigz = 6;
  covs2pv::alloc_1stime();
  residualvars.fixres(2) = true;  // element (1, 2)
  struct Case {
    std::vector<std::int32_t> order;  // row at each place
    std::int32_t held;                // the parameter of element (1, 2)
  };
  // Parameters by places, column by column: (1,1) (1,2) (1,3) (2,2) (2,3) (3,3).
  const Case cases[] = {{{1, 2, 3}, 2}, {{3, 1, 2}, 5}, {{2, 3, 1}, 3}};
  for (const Case& c : cases) {
    for (std::int32_t t = 1; t <= 3; ++t) estimates.index(t, 0) = c.order[static_cast<std::size_t>(t - 1)];
    place_residual_by_hand({1, 2, 3, 2, 3, 3}, {1, 1, 1, 2, 2, 3});
    covs2pv::hold_residuals_fixed();
    for (std::int32_t p = 1; p <= 6; ++p) {
      EXPECT_EQ(estimates.notfixed(p), p != c.held) << c.held << " " << p;
      EXPECT_EQ(fixparameters.fixcovparm(p), p == c.held) << c.held << " " << p;
    }
  }
  // A residual matrix fixed in the parameter file keeps its flags.
  fixparameters.fixedrand(0) = true;
  fixparameters.fixcovparm.fill(true);
  covs2pv::hold_residuals_fixed();
  for (std::int32_t p = 1; p <= 6; ++p) EXPECT_TRUE(fixparameters.fixcovparm(p)) << p;
}

TEST_F(Covs2ParvecTest, ResidualFixedAtIdentity) {
  struct Case {
    bool randreg, identity;
    double value;
    bool expected;
  };
  const Case cases[] = {{true, false, 1.0, true}, {true, false, 1.0000001, false}, {false, true, 4.0, true},
                        {false, false, 1.0, false}};
  for (const auto& c : cases) {
    estimates = EstimatesBlock{};
    fixparameters = FixparametersBlock{};
    residualvars = ResidualvarsBlock{};
    make_model(1, {1}, c.randreg ? 3 : 1);
    options.randreg = c.randreg;
    model.identity(0) = c.identity;
    fixparameters.fixedrand(0) = true;
    model.cov(1, 0) = c.value;
    estimates.nparm = 1;
    estimates.nsigz = 1;
    covs2pv::alloc_1stime();
    place_residual_by_hand({1}, {1});
    const Outcome r = capture([] { covs2pv::hold_residuals_fixed(); });
    EXPECT_EQ(residualvars.res_identity, c.expected) << c.randreg << c.value;
    EXPECT_EQ(r.out, c.expected ? " residual cov. matrix fixed at identity\n" : "");
  }
}

// ---- The canonical block ------------------------------------------------------

TEST_F(Covs2ParvecTest, CanonicalBlockBoundsEigenvaluesAndNamesParameters) {
  numbers.caneig_margin = 1e-4;
  const double small = numbers.caneig_margin;
  estimates.parvec.allocate(1, 9);
  estimates.parnames.allocate(1, 9);
  estimates.parvec.fill(-999.0);
  estimates.npreres = 3;  // e.g. the residual of a random regression
  base::Vec<double> lambda(2, "lambda");
  base::Mat<double> tt(2, 2, "tt");
  tt(1, 1) = 1;
  tt(2, 1) = 2;
  tt(1, 2) = 3;
  tt(2, 2) = 4;

  struct Case {
    const char* form;
    double l1, l2, p1, p2;
    const char* prefix;
  };
  const Case cases[] = {
      {"LOGARITH", 1e-6, 0.5, std::log(1.01 * small), std::log(0.5), "LEIG"},
      {"LOGISTIC", 0.3, 1.0, std::log(0.3 / 0.7), std::log((1 - 1.01 * small) / (1.01 * small)), "TEIG"},
      // Between small and 1.01 small (and the mirror at the top) stays.
      {"ORIGINAL", 1.005 * small, 1 - 1.005 * small, 1.005 * small, 1 - 1.005 * small, "CEIG"},
  };
  for (const auto& c : cases) {
    penalties.can_form = c.form;
    lambda(1) = c.l1;
    lambda(2) = c.l2;
    covs2pv::place_canon(2, lambda, tt);
    EXPECT_NEAR(estimates.parvec(4), c.p1, 1e-10) << c.form;
    EXPECT_NEAR(estimates.parvec(5), c.p2, 1e-10) << c.form;
    EXPECT_EQ(estimates.parnames(4), pad14(std::string(c.prefix) + " Q 1"));
    EXPECT_EQ(estimates.parnames(5), pad14(std::string(c.prefix) + " Q 2"));
  }
  EXPECT_EQ(estimates.parvec(3), -999.0);  // the residual's positions are not touched
  // The columns of T one after another.
  EXPECT_EQ(std::vector<double>({estimates.parvec(6), estimates.parvec(7), estimates.parvec(8), estimates.parvec(9)}),
            std::vector<double>({1, 2, 3, 4}));
  EXPECT_EQ(estimates.parnames(7), pad14("CTRA Q 1 2"));
  EXPECT_EQ(estimates.parnames(8), pad14("CTRA Q 2 1"));
}

// A random regression needs a second random effect to pair with the first;
// without one the run stops with a message instead of reading a matrix
// that is not there. With a pair the decomposition is asked for.
TEST_F(Covs2ParvecTest, CanonicalPairNeedsTwoRandomRegressions) {
  options.details = true;
  penalties.pen_form = penalties.can_form = "LOGARITH";
  options.randreg = true;
  make_model(1, {3, 3}, 3);
  const Outcome lone = capture([] { covs2pv::covs2canon(); });
  EXPECT_REFUSAL(lone, "needs two random effects");
  EXPECT_EQ(lone.out.rfind(" Canonical decomposition of the covariance matrices (penalty form LOGARITH", 0), 0u)
      << lone.out;
  EXPECT_EQ(penalties.caneig.size(), 3);

  penalties.caneig.deallocate();
  make_model(1, {3, 3, 2}, 3);
  numbers.mfit = 3;
  const Outcome orders = capture([] { covs2pv::covs2canon(); });
  EXPECT_NE(orders.stop.find("its PENALTY line of canonical eigenvalues (CANEIG, KANEIG): the covariance matrices of "
                            "random effect 2 (order 2) and of the largest order (3) differ"),
            std::string::npos)
      << orders.stop;
}

TEST_F(Covs2ParvecTest, ParameterListLines) {
  estimates.nparm = 2;
  estimates.parvec = base::Vec<double>(2, "parvec");
  estimates.parnames = base::Vec<std::string>(2, "parnames");
  estimates.parlogs = base::Vec<bool>(2, "parlogs");
  estimates.parvec(1) = std::log(2.0);
  estimates.parvec(2) = 0.5;
  estimates.parnames(1) = pad14("COVS Z 1 1");
  estimates.parnames(2) = pad14("COVS A 1 1");
  estimates.parlogs(1) = true;
  const Outcome r = capture([] { covs2pv::write_parlist(); });
  EXPECT_EQ(r.out,
            " Parameters to be estimated & their starting values\n"
            "    1  COVS Z 1 1          0.69314718      T\n"
            "    2  COVS A 1 1          0.50000000      F\n");
}

}  // namespace
}  // namespace tarsil::testing
