// Parameter counts, covariance matrices into parameters, the Cholesky
// factorisation with pivot repair, residual covariances held at zero and the
// canonical decomposition of a pair of matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/freereader.h"
#include "base/stops.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "covmodel_fixture.h"
#include "state/bestpoint_reads.h"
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

using namespace tarsil;
using tarsil::testing::capture;

namespace {

using tarsil::testing::contains;

// The model of the fixture, with the bounds of canonical eigenvalues a
// penalty line leaves.
class CovParams : public tarsil::testing::CovModelTest {
 protected:
  void reset() {
    CovModelTest::reset();
    penalties.ceig_min = 1e-4;
    penalties.ceig_max = 1 - 1e-4;
  }
  void SetUp() override {
    CovModelTest::SetUp();
    reset();
  }
};

base::Vec<double> half(std::vector<double> v) {
  base::Vec<double> h(static_cast<std::int32_t>(v.size()), "half");
  for (std::size_t i = 0; i < v.size(); ++i) h(static_cast<std::int32_t>(i) + 1) = v[i];
  return h;
}

// ---- Parameter counts ------------------------------------------------------

struct CountCase {
  const char* what;
  std::vector<std::int32_t> order, rank;
  std::int32_t nq;
  std::vector<int> diag;  // 0 full, 1 diagonal, 2 single variance
  std::int32_t peq = -99;
  std::vector<std::int32_t> mxobs;
  bool randreg = false, mecovs0 = false;
  std::int32_t steps = 1;
  std::vector<std::int32_t> nnparm;
  std::int32_t nrparm2, nsigs, nsigz;
};

TEST_F(CovParams, ParameterCountsFollowStructureAndRank) {
  const std::vector<CountCase> cases = {
      {"univariate", {1, 1}, {1, 1}, 1, {0, 0}, -99, {1}, false, false, 1, {1, 1}, 0, 2, 3},
      {"three traits", {3, 3}, {3, 3}, 3, {0, 0}, -99, {1, 1, 1}, false, false, 1, {6, 6}, 0, 12,
       18 + 2},
      {"rank 2 of 4, rank 1 of 4", {4, 4, 4}, {4, 2, 1}, 4, {0, 0, 0}, -99, {1, 1, 1, 1}, false,
       false, 1, {10, 7, 4}, 0, 30, 30 + 10 + 2},
      {"diagonal, single variance", {5, 5, 5}, {5, 5, 5}, 5, {0, 1, 2}, -99, {1, 1, 1, 1, 1},
       false, false, 1, {15, 5, 1}, 0, 21, 21 + 15 + 2},
      {"PEQ, trait 1 repeated", {3, 3, 3}, {3, 3, 3}, 3, {0, 0, 0}, 2, {3, 1, 1}, false, false, 1,
       {6, 6, 3}, 3, 15, 15 + 6 + 2},
      {"PEQ, nothing repeated", {3, 3}, {3, 3}, 3, {0, 0}, 1, {1, 1, 1}, false, false, 1, {6, 0}, 0,
       6, 6 + 6 + 2},
      {"RR residual, 3 steps", {2, 3}, {2, 3}, 2, {0, 0}, -99, {1, 1}, true, false, 3, {9, 6}, 0,
       15, 15 + 2},
      {"RR residual, MECOVS0", {2, 3}, {2, 3}, 2, {0, 0}, -99, {1, 1}, true, true, 3, {6, 6}, 0,
       15, 15 + 2},
      {"RR residual, one trait", {1, 3}, {1, 3}, 1, {0, 0}, -99, {1}, true, true, 3, {3, 6}, 0, 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    make_model(c.order, c.nq, c.steps);
    usrdefcovs.naddsigs = c.nq > 1 ? 2 : 0;
    if (c.randreg) model.anal_type = 4;
    options.randreg = c.randreg;
    combinations.rrmecovs0 = c.mecovs0;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      const auto m = static_cast<std::int32_t>(i);
      model.krfit(m) = c.rank[i];
      model.diagonal(m) = c.diag[i] > 0;
      model.diagon1(m) = c.diag[i] == 2;
    }
    if (c.peq > 0) {
      residualvars.peq_model = true;
      residualvars.krndpeq = c.peq;
      model.kovrnd(c.peq) = "PEQ";
    }
    for (std::size_t t = 0; t < c.mxobs.size(); ++t)
      numbers.mxobs(static_cast<std::int32_t>(t) + 1) = c.mxobs[t];
    std::int32_t total = -1;
    set_nparms(total);
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < c.nnparm.size(); ++i) {
      EXPECT_EQ(estimates.nnparm(static_cast<std::int32_t>(i)), c.nnparm[i]) << "matrix " << i;
      sum += c.nnparm[i];
    }
    EXPECT_EQ(total, sum);
    EXPECT_EQ(estimates.nparm, sum);
    EXPECT_EQ(estimates.nrparm1, c.nnparm[0]);
    EXPECT_EQ(estimates.nrparm2, c.nrparm2);
    EXPECT_EQ(estimates.nrparm, c.nnparm[0] + c.nrparm2);
    EXPECT_EQ(estimates.ngparm, sum - c.nnparm[0] - c.nrparm2);
    EXPECT_EQ(estimates.nsigs, c.nsigs);
    EXPECT_EQ(estimates.nsigz, c.nsigz);
    EXPECT_EQ(numbers.mfit, c.order[1] > c.order[0] ? c.order[1] : c.order[0]);
    // A second call gives the same and keeps the array.
    const std::int32_t* kept = estimates.nnparm.data();
    set_nparms(total);
    EXPECT_EQ(estimates.nnparm.data(), kept);
    EXPECT_EQ(total, sum);
  }
}

TEST_F(CovParams, ParameterCountsStopOnPeqOfWrongOrder) {
  make_model({3, 2}, 3);
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  model.kovrnd(1) = "PEQ";
  std::int32_t total = 0;
  auto r = capture([&] { set_nparms(total); });
  EXPECT_REFUSAL(r, "peq: nq /= kfit");
}

// ---- Cholesky factorisation ------------------------------------------------

// The factor in natural order from the half-stored result: L(i, k) for
// places i >= k.
base::Mat<double> factor_by_places(const base::Vec<double>& ww, std::int32_t n,
                                   std::int32_t irand = 1) {
  base::Mat<double> l(n, n, "L");
  for (std::int32_t k = 1; k <= n; ++k)
    for (std::int32_t i = k; i <= n; ++i)
      l(i, k) = ww(ihmssf(estimates.index(k, irand), estimates.index(i, irand), n));
  return l;
}

TEST_F(CovParams, CholeskyOfPositiveDefiniteMatrixMatchesLapack) {
  make_model({3, 3}, 3);
  make_parameters(6);
  const std::vector<double> a = {2, 0.5, 0.3, 4, 0.8, 4};  // diagonal (2, 4, 4)
  for (bool reorder : {true, false}) {
    SCOPED_TRACE(reorder ? "pivoting" : "natural order");
    estimates.reorder = reorder;
    auto ww = half(a);
    bool modified = true, failed = true;
    auto r = capture([&] { cholesky(ww, 1e-3, 3, 3, -1, 1, true, true, modified, failed); });
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(modified);
    EXPECT_FALSE(failed);
    // With re-ordering the first of the two largest diagonals (row 2) comes
    // first, then the largest updated one (row 3); the factor must be
    // LAPACK's factor of A(P, P) in that order.
    const std::vector<std::int32_t> want = reorder ? std::vector<std::int32_t>{2, 3, 1}
                                                   : std::vector<std::int32_t>{1, 2, 3};
    for (std::int32_t t = 1; t <= 3; ++t)
      EXPECT_EQ(estimates.index(t, 1), want[static_cast<std::size_t>(t - 1)]);
    base::Mat<double> ap(3, 3, "A(P,P)");
    auto full_a = half(a);
    for (std::int32_t i = 1; i <= 3; ++i)
      for (std::int32_t j = 1; j <= 3; ++j)
        ap(i, j) = full_a(ihmssf(estimates.index(i, 1), estimates.index(j, 1), 3));
    int n = 3, info = 0;
    dpotrf_("L", &n, ap.data(), &n, &info, 1);
    ASSERT_EQ(info, 0);
    auto l = factor_by_places(ww, 3);
    for (std::int32_t k = 1; k <= 3; ++k)
      for (std::int32_t i = k; i <= 3; ++i) EXPECT_NEAR(l(i, k), ap(i, k), 1e-14);
  }
}

TEST_F(CovParams, CholeskyLogStepMarksDiagonalPlaces) {
  make_model({4, 4, 2}, 4);
  make_parameters(20);
  // Order 4, rank 2, a small diagonal: parameters ipar+1 and ipar+5.
  auto ww = half({1, 0, 0, 0, 0.01, 0, 0, 0.01, 0, 0.01});
  bool modified = false, failed = false;
  cholesky(ww, 1e-3, 4, 2, 10, 1, true, true, modified, failed);
  EXPECT_TRUE(estimates.logdiagonals(1));
  for (std::int32_t p = 1; p <= 20; ++p) EXPECT_EQ(estimates.parlogs(p), p == 11 || p == 15) << p;
  // The two pivots taken (rows 1 and 2) are on the log scale.
  EXPECT_EQ(ww(ihmii(1, 4)), 0.0);
  EXPECT_NEAR(ww(ihmii(2, 4)), std::log(0.1), 1e-14);
  EXPECT_EQ(ww(ihmii(3, 4)), 0.01);  // what is left of the matrix
  // A diagonal matrix with 0.04: factor 0.2, every diagonal a logarithm.
  model.diagonal(2) = true;
  estimates.parlogs.fill(false);
  auto wd = half({0.04, 0, 1});
  cholesky(wd, 1e-3, 2, 2, 3, 2, true, true, modified, failed);
  EXPECT_TRUE(estimates.logdiagonals(2));
  EXPECT_NEAR(wd(ihmii(2, 2)), 0.0, 1e-15);  // row 2 (diagonal 1) first
  EXPECT_NEAR(wd(ihmii(1, 2)), std::log(0.2), 1e-14);
  EXPECT_TRUE(estimates.parlogs(4) && estimates.parlogs(5));
  EXPECT_FALSE(estimates.parlogs(3) || estimates.parlogs(6));
  // With --nologd nothing is put on the log scale.
  options.nologdiags = true;
  estimates.logdiagonals(0) = false;
  auto wn = half({0.04, 0, 1});
  cholesky(wn, 1e-3, 2, 2, 0, 0, true, true, modified, failed);
  EXPECT_FALSE(estimates.logdiagonals(0));
  EXPECT_NEAR(wn(ihmii(1, 2)), 0.2, 1e-15);
}

// Repairs of the second pivot x of diag(1, x) under the various runs.
struct PivotCase {
  const char* what;
  double x;  // the second pivot
  bool start;
  void (*flags)();
  bool stops, failed, modified;
  double pivot_after;  // the second diagonal of the factor squared, when not failed
  std::vector<std::string> shown, not_shown;
};

TEST_F(CovParams, CholeskyRepairsRefusesOrStopsOnSmallPivots) {
  const std::vector<PivotCase> cases = {
      {"limit itself is accepted", 1e-3, true, [] {}, false, false, false, 1e-3, {}, {"Cholesky factor of the matrix"}},
      {"starting values: 0.01 fix", 5e-4, true, [] {}, false, false, true, 0.01,
       {"The Cholesky factor of the matrix has a negative or small pivot:", "Pivot no.         = 2",
        "Matrix of starting values not safely positive definite",
        "Automatic fix: setting this pivot to 0.01 ..."},
       {}},
      {"continuation: the limit", 5e-4, true, [] { options.continew = true; }, false, false, true,
       1e-3, {"Automatic fix: setting this pivot to"}, {"to 0.01 ..."}},
      {"negative starting pivot", -0.05, true, [] {}, false, false, true, 0.01,
       {"\"Invalid\" matrix of starting values: must be positive definite"}, {}},
      {"indefinite starting matrix stops", -0.5, true, [] {}, true, false, false, 0,
       {"(check that UPPER triangle of matrix is given)"}, {}},
      // The runs that take a point as it stands take a pivot down to the
      // zero pivot of an estimation (1e-8) as given, saying how far below
      // the limit it lies, and refuse one below it.
      {"--best takes the values as given", 5e-4, true, [] { options.bestonly = true; }, false, false, false,
       5e-4, {"Pivot 2 of the covariance matrix", "is 0.0005 times its trait's variance", "taken as given"},
       {"Cholesky factor of the matrix"}},
      {"--norgmod refuses silently", -0.05, true, [] { penalties.modifyrg = false; }, false, true,
       false, 0, {}, {"Cholesky factor of the matrix"}},
      {"not starting values: to the limit", -5e-4, false, [] {}, false, false, true, 1e-3,
       {"Continue setting this pivot to"}, {}},
      {"not starting values, terse", -5e-4, false, [] { options.terse = true; }, false, false, true,
       1e-3, {}, {"Cholesky factor of the matrix"}},
      {"not starting values: refused", -2e-3, false, [] {}, false, true, false, 0, {}, {"Cholesky factor of the matrix"}},
      {"BLUP only: taken as given", 1e-5, true, [] { options.bluponly = true; }, false, false, false, 1e-5,
       {"is 1e-05 times its trait's variance, below the limit for small pivots of an estimation (0.001): taken as given"},
       {"automatic fix", "Continue"}},
      {"BLUP only: the zero pivot is given", 1e-8, false, [] { options.bluponly = true; }, false, false, false,
       1e-8, {}, {"Cholesky factor of the matrix", "Continue"}},
      {"BLUP only: below the zero pivot refused", 5e-13, true, [] { options.solvitonly = true; }, true, false,
       false, 0, {"--solvit solves at the values given, and pivot 2", "where the values are taken down to a pivot of 1e-08"},
       {}},
      {"--like1: below the zero pivot refused", 5e-13, true, [] { options.loglikeonly = true; }, true, false,
       false, 0, {"--like1 evaluates log L at the values given"}, {}},
      {"BLUP only: upper range accepted", 5e-4, true, [] { options.bluponly = true; }, false,
       false, false, 5e-4, {}, {"Cholesky factor of the matrix"}},
      // A pivot of BestPoint below the zero pivot (half of it): a
      // continuation by a maximiser that holds no row at zero starts from
      // it raised to the limit; a run that takes the point as it stands
      // refuses it, as it refuses one of the parameter file (they raised it
      // to the limit, saying that their maximiser held no row at zero, and
      // evaluated or solved at another point).
      {"continuation by EM: a row at zero of BestPoint raised", 5e-9, true,
       [] {
         options.continew = true;
         bestpoint_reads.starting_values_read = true;
       },
       false, false, true, 1e-3, {"holds no row at zero: it starts from the pivot", "raised to the limit, 0.001"}, {}},
      {"--like1 -c: below the zero pivot of BestPoint refused", 5e-9, true,
       [] {
         options.loglikeonly = options.continew = true;
         bestpoint_reads.starting_values_read = true;
       },
       true, false, false, 0, {"--like1 evaluates log L at the values given"}, {"holds no row at zero"}},
      {"--blup -c: below the zero pivot of BestPoint refused", 5e-9, true,
       [] {
         options.bluponly = options.continew = true;
         bestpoint_reads.starting_values_read = true;
       },
       true, false, false, 0, {"--blup solves at the values given"}, {"holds no row at zero"}},
      {"--solvit -c: below the zero pivot of BestPoint refused", 5e-9, true,
       [] {
         options.solvitonly = options.continew = true;
         bestpoint_reads.starting_values_read = true;
       },
       true, false, false, 0, {"--solvit solves at the values given"}, {"holds no row at zero"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    make_model({2, 2}, 2);
    make_parameters(3);
    c.flags();
    auto ww = half({1, 0, c.x});
    bool modified = false, failed = false;
    auto r = capture([&] { cholesky(ww, 1e-3, 2, 2, -1, 1, c.start, true, modified, failed); });
    EXPECT_EQ(r.stopped, c.stops);
    if (c.stops) {
      EXPECT_FALSE(r.internal_fault) << r.stop;
      EXPECT_EQ(r.stop, "exit \"TARSIL\"");
    }
    for (const auto& s : c.shown) EXPECT_TRUE(contains(r.out, s)) << r.out;
    for (const auto& s : c.not_shown) EXPECT_FALSE(contains(r.out, s)) << r.out;
    if (c.stops) continue;
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(modified, c.modified);
    if (!c.failed) {
      EXPECT_NEAR(ww(3), std::sqrt(c.pivot_after), 1e-12);
    } else {
      EXPECT_EQ(ww(3), c.x);  // the refused pivot stays as it was
    }
  }
}

// ---- Covariance matrix to parameters ----------------------------------------

TEST_F(CovParams, FactorFormGivesCholeskyElementsInPivotOrder) {
  make_model({3, 3}, 3);
  make_parameters(6);
  // Diagonal (1, 4, 2): row 2 first, then row 3 (after the update), then row 1.
  const std::vector<double> a = {1, 0.4, 0.2, 4, 1, 2};
  set_cov(1, a);
  for (const char* word : {"Variance", "Cholesky"}) {
    SCOPED_TRACE(word);
    estimates.para_form(1) = word;
    std::int32_t ipar = 0;
    auto r = capture([&] { transform_covs(1, ipar, true); });
    ASSERT_FALSE(r.stopped) << r.out;
    EXPECT_EQ(ipar, 6);
    EXPECT_EQ(estimates.index(1, 1), 2);
    // LAPACK's factor of A(P, P).
    auto ah = half(a);
    base::Mat<double> ap(3, 3, "A(P,P)");
    for (std::int32_t i = 1; i <= 3; ++i)
      for (std::int32_t j = 1; j <= 3; ++j)
        ap(i, j) = ah(ihmssf(estimates.index(i, 1), estimates.index(j, 1), 3));
    int n = 3, info = 0;
    dpotrf_("L", &n, ap.data(), &n, &info, 1);
    std::int32_t p = 0;
    for (std::int32_t col = 1; col <= 3; ++col)
      for (std::int32_t row = col; row <= 3; ++row) {
        ++p;
        EXPECT_NEAR(estimates.parvec(p), ap(row, col), 1e-14);
        EXPECT_EQ(estimates.iparnos(1, p), 1);
        EXPECT_EQ(estimates.iparnos(2, p), col);
        EXPECT_EQ(estimates.iparnos(3, p), row);
        EXPECT_EQ(estimates.iparnos(4, p), 1);
        EXPECT_EQ(estimates.jparnos(col, row, 1, 1), p);
        EXPECT_EQ(estimates.jparnos(row, col, 1, 1), p);
        EXPECT_FALSE(estimates.parlogs(p));
      }
    EXPECT_EQ(estimates.parnames(1), "CHOL A 1 1    ");
    EXPECT_EQ(estimates.parnames(2), "CHOL A 1 2    ");
    EXPECT_EQ(estimates.parnames(6), "CHOL A 3 3    ");
  }
  // With log diagonals the diagonal parameters are logarithms, marked.
  estimates.logdiagonals(1) = true;
  std::int32_t ipar = 0;
  transform_covs(1, ipar, true);
  EXPECT_NEAR(estimates.parvec(1), std::log(2.0), 1e-14);
  for (std::int32_t p = 1; p <= 6; ++p)
    EXPECT_EQ(estimates.parlogs(p), p == 1 || p == 4 || p == 6) << p;
}

TEST_F(CovParams, ReducedRankAndOriginalLayouts) {
  make_model({4, 4}, 4);
  make_parameters(10);
  set_cov(1, {4, 1, 0.5, 0.2, 3, 0.4, 0.1, 2, 0.3, 1});
  model.krfit(1) = 2;
  std::int32_t ipar = 3;  // parameters before this matrix
  transform_covs(1, ipar, true);
  EXPECT_EQ(ipar, 10);
  EXPECT_NEAR(estimates.parvec(4), 2.0, 1e-15);  // L(1,1): row 1 has the largest diagonal
  EXPECT_NEAR(estimates.parvec(5), 0.5, 1e-15);  // L(2,1) = 1 / 2 (row 2 next largest)
  EXPECT_EQ(estimates.iparnos(2, 8), 2);         // (2,2) follows (1,1)..(1,4)
  EXPECT_EQ(estimates.iparnos(3, 8), 2);
  EXPECT_EQ(estimates.iparnos(3, 10), 4);

  // "Original": all ten elements, upper triangle by rows, the pivot order
  // reset, and nothing put on the log scale even with a tiny variance.
  reset();
  make_model({2, 2}, 2);
  make_parameters(3);
  estimates.para_form(1) = "Original";
  estimates.index(1, 1) = 2;
  estimates.index(2, 1) = 1;
  set_cov(1, {0.04, 0.01, 1});
  ipar = 0;
  transform_covs(1, ipar, true);
  EXPECT_EQ(ipar, 3);
  EXPECT_EQ(estimates.parvec(1), 0.04);
  EXPECT_EQ(estimates.parvec(2), 0.01);
  EXPECT_EQ(estimates.parvec(3), 1.0);
  EXPECT_EQ(estimates.parnames(2), "COVS A 1 2    ");
  EXPECT_EQ(estimates.index(1, 1), 1);
  EXPECT_EQ(estimates.index(2, 1), 2);
  EXPECT_FALSE(estimates.logdiagonals(1));
  EXPECT_FALSE(estimates.parlogs(1) || estimates.parlogs(3));

  // Any other word makes nothing.
  estimates.para_form(1) = "CanonDec";
  estimates.parvec.fill(-999);
  ipar = 0;
  transform_covs(1, ipar, true);
  EXPECT_EQ(ipar, 0);
  EXPECT_EQ(estimates.parvec(1), -999);
}

TEST_F(CovParams, DiagonalMatrices) {
  struct Case {
    const char* word;
    double v1, v2;
    bool logs;
    double p1, p2;
    bool message;
  };
  const std::vector<Case> cases = {
      {"Cholesky", 4, 9, false, 2, 3, false},
      {"Cholesky", 1, 0.25, false, 1, 0.5, false},
      {"Cholesky", 1, 0.2, true, 0, std::log(std::sqrt(0.2)), false},
      {"Cholesky", 1, -0.5, true, 0, std::log(1e-4), true},
      {"Original", 1, -0.5, false, 1, 1e-8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.v2));
    reset();
    make_model({1, 2}, 2);
    make_parameters(2);
    model.diagonal(1) = true;
    estimates.para_form(1) = c.word;
    set_cov(1, {c.v1, c.v2});
    std::int32_t ipar = 0;
    auto r = capture([&] { transform_covs(1, ipar, true); });
    EXPECT_EQ(ipar, 2);
    EXPECT_EQ(estimates.logdiagonals(1), c.logs);
    EXPECT_NEAR(estimates.parvec(1), c.p1, 1e-12);
    EXPECT_NEAR(estimates.parvec(2), c.p2, 1e-12);
    EXPECT_EQ(estimates.parlogs(1), c.logs);
    EXPECT_EQ(estimates.parlogs(2), c.logs);
    EXPECT_EQ(contains(r.out, "variance set to operational zero A 2"), c.message) << r.out;
    EXPECT_EQ(estimates.iparnos(2, 2), 2);
    EXPECT_EQ(estimates.parnames(2), std::string(c.word[0] == 'C' ? "CHOL" : "COVS") + " A 2 2    ");
  }
}

TEST_F(CovParams, PeqAndMecovs0LeaveElementsOut) {
  // PEQ effect of order 3 with only trait 1 repeated, on the log scale:
  // places (1,1), (1,2), (1,3) only, and only the first is a logarithm.
  make_model({3, 3}, 3);
  make_parameters(3);
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  numbers.mxobs(1) = 3;
  estimates.logdiagonals(1) = true;
  estimates.reorder = false;
  set_cov(1, {4, 1, 1, 2, 0.5, 2});
  std::int32_t ipar = 0;
  transform_covs(1, ipar, true);
  EXPECT_EQ(ipar, 3);
  EXPECT_NEAR(estimates.parvec(1), std::log(2.0), 1e-15);
  EXPECT_NEAR(estimates.parvec(2), 0.5, 1e-15);
  EXPECT_NEAR(estimates.parvec(3), 0.5, 1e-15);
  EXPECT_TRUE(estimates.parlogs(1));
  EXPECT_FALSE(estimates.parlogs(2) || estimates.parlogs(3));
  EXPECT_EQ(estimates.iparnos(3, 3), 3);

  // Random-regression residual under MECOVS0, two traits, two steps: only
  // the variances of each step; a non-zero starting covariance is dropped
  // with a warning instead of overrunning the counted parameters.
  reset();
  make_model({2, 1}, 2, 2);
  make_parameters(4);
  options.randreg = true;
  combinations.rrmecovs0 = true;
  set_cov(0, {4, 0, 9, 1, 0.3, 16});
  ipar = 0;
  for (estimates.mestep = 1; estimates.mestep <= 2; ++estimates.mestep) {
    auto r = capture([&] { transform_covs(0, ipar, true); });
    EXPECT_EQ(contains(r.out, "set to zero"), estimates.mestep == 2) << r.out;
  }
  EXPECT_EQ(ipar, 4);
  EXPECT_NEAR(estimates.parvec(1), 3.0, 1e-15);  // step 1: row 2 (variance 9) first
  EXPECT_NEAR(estimates.parvec(2), 2.0, 1e-15);
  EXPECT_NEAR(estimates.parvec(3), 4.0, 1e-15);  // step 2: variance 16 first
  EXPECT_NEAR(estimates.parvec(4), 1.0, 1e-15);
  EXPECT_EQ(estimates.parnames(3), "COVS Z 1 1 2  ");
  EXPECT_EQ(estimates.index(3, 0), 2);  // the pivot order of step 2
}

TEST_F(CovParams, FixedComponents) {
  make_model({2, 2}, 2);
  make_parameters(3);
  set_cov(1, {2, 0.5, 1});
  fixparameters.fixedrand(1) = true;
  fixparameters.fix_ivarno(0, 1) = -99;
  std::int32_t ipar = 0;
  transform_covs(1, ipar, true);
  for (std::int32_t p = 1; p <= 3; ++p) {
    EXPECT_TRUE(fixparameters.fixcovparm(p));
    EXPECT_FALSE(estimates.notfixed(p));
  }
  estimates.para_form(1) = "Original";
  ipar = 0;
  transform_covs(1, ipar, true);
  for (std::int32_t p = 1; p <= 3; ++p) EXPECT_TRUE(fixparameters.fixcovparm(p));

  fixparameters.fix_ivarno(0, 1) = 1;  // a list: only partly fixed
  ipar = 0;
  auto r = capture([&] { transform_covs(1, ipar, true); });
  EXPECT_REFUSAL(r, "partial fixing for non-diagonal matrix");
}

// The components of a matrix held constant are flagged in the numbering of
// the components, which a matrix fitted at lower rank before it (fewer
// parameters than components) moves away from that of the parameters:
// flagged by parameter, a component of the matrix before the held one
// would be taken as held, and its variance ratio written with a sampling
// error of 0.
TEST_F(CovParams, HeldMatrixFlagsItsOwnComponentsAfterOneOfLowerRank) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> rank;  // of matrices 1 and 2
    std::int32_t held;               // the matrix held constant
    std::int32_t nparm;
  };
  // Residual, two random effects, two traits: 3 + 3 + 3 components.
  const Case cases[] = {
      {"held after a matrix of rank 1", {1, 2}, 2, 8},
      {"held before a matrix of rank 1", {2, 1}, 1, 8},
      {"held after a full matrix", {2, 2}, 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    make_model({2, 2, 2}, 2);
    model.krfit(1) = c.rank[0];
    model.krfit(2) = c.rank[1];
    make_parameters(c.nparm);
    estimates.nsigz = 9;
    estimates.covnames.assign(1, 9, "");
    fixparameters.fixcovcomp.assign(1, 9, false);
    set_cov(0, {2.0, 0.4, 1.5});
    set_cov(1, {1.0, -0.6, 0.5});
    set_cov(2, {0.3, 0.05, 0.4});
    fixparameters.fixedrand(c.held) = true;
    fixparameters.fix_ivarno(0, c.held) = -99;  // ALL
    std::int32_t ipar = 0;
    for (std::int32_t k = 0; k <= 2; ++k) transform_covs(k, ipar, true);
    ASSERT_EQ(ipar, c.nparm);
    covs2pv::name_components();
    for (std::int32_t comp = 1; comp <= 9; ++comp)
      EXPECT_EQ(fixparameters.fixcovcomp(comp), (comp - 1) / 3 == c.held) << estimates.covnames(comp);
    // The parameters held are those of the held matrix.
    for (std::int32_t p = 1; p <= c.nparm; ++p)
      EXPECT_EQ(fixparameters.fixcovparm(p), estimates.iparnos(1, p) == c.held) << p;
  }
}

TEST_F(CovParams, SolveOnlyRunsListAndTestTheMatrix) {
  make_model({2, 2}, 2);
  make_parameters(3);
  options.bluponly = true;
  estimates.para_form(1) = "Original";
  set_cov(1, {1, 0.9999995, 1});
  std::int32_t ipar = 0;
  auto r = capture([&] { transform_covs(1, ipar, true); });
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(contains(r.out, " Random effect no. 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Eigenvalues")) << r.out;
  EXPECT_TRUE(contains(r.out, "Smallest eigenvalue is close to zero!"));
  EXPECT_TRUE(contains(r.out, "Continue?"));

  // A singular matrix holds a row at zero, as BestPoint writes one: taken
  // at the pivot of a row at zero of an estimation (1e-8 of the trait's
  // variance), the matrix held with it.
  set_cov(1, {1, 1, 1});
  ipar = 0;
  r = capture([&] { transform_covs(1, ipar, true); });
  EXPECT_FALSE(r.stopped) << r.stop;
  EXPECT_TRUE(contains(r.out, "is at zero, below the limit for small pivots of an estimation (0.001): taken as given, a row at zero"))
      << r.out;
  EXPECT_NEAR(model.cov(3, 1), 1.0 + 1e-8, 1e-15);
  // A pivot between an exact zero (to the rounding of printed digits) and
  // that of a row at zero is refused by the rule of the values given, and
  // so is one below zero.
  set_cov(1, {1, 1.0 - 1e-11, 1});
  ipar = 0;
  r = capture([&] { transform_covs(1, ipar, true); });
  EXPECT_REFUSAL(r, "--blup solves at the values given, and pivot 2 of this matrix is");
  EXPECT_TRUE(contains(r.out, "where the values are taken down to a pivot of 1e-08")) << r.out;
  EXPECT_EQ(ipar, 0);
  set_cov(1, {1, 1.0 + 1e-6, 1});
  ipar = 0;
  r = capture([&] { transform_covs(1, ipar, true); });
  EXPECT_REFUSAL(r, "--blup solves at the values given, and pivot 2 of this matrix is");
  EXPECT_TRUE(contains(r.out, "where the values are taken down to a pivot of 1e-08")) << r.out;
  EXPECT_EQ(ipar, 0);
}

// ---- Residual covariances held at zero ---------------------------------------

TEST_F(CovParams, FixresvarsHoldsCovariancesOfTraitsNeverRecordedTogether) {
  struct Case {
    const char* what;
    std::int32_t p31;  // subjects with traits 1 and 3
    bool force_chol, mecovs0;
    const char* word;
  };
  const std::vector<Case> cases = {
      {"switch", 5, false, false, "Original"},
      {"--forchol", 5, true, false, "Cholesky"},
      {"MECOVS0", 5, false, true, "Cholesky"},
      {"trait 1 not with trait 3", 0, false, false, "Cholesky"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    make_model({3, 1}, 3);
    residualvars.fixres.assign(1, 6, false);
    combinations.pairs.allocate(3, 3);
    combinations.pairs(2, 1) = 7;  // traits 2 and 3 never together
    combinations.pairs(3, 1) = c.p31;
    options.force_chol = c.force_chol;
    combinations.rrmecovs0 = c.mecovs0;
    set_cov(0, {1, 0.2, 0.3, 1, 0.5, 1});
    fixresvars();
    for (std::int32_t q = 1; q <= 6; ++q)
      EXPECT_EQ(residualvars.fixres(q), q == 5 || (q == 3 && c.p31 == 0)) << q;
    EXPECT_EQ(model.cov(5, 0), 0.0);
    EXPECT_EQ(model.cov(2, 0), 0.2);
    EXPECT_EQ(estimates.para_form(0), c.word);
    EXPECT_EQ(estimates.mestep, 2);
  }

  // When the factorisation chooses its own pivot order, a held covariance
  // must stay zero with its factor element in every order: traits 1 and 2
  // never together but both with trait 3 switch the word; with the
  // covariance of traits 1 and 3 held as well they do not.
  struct Order {
    bool reorder;
    double c13;
    const char* word;
  };
  for (const Order o : {Order{false, 0.3, "Cholesky"}, Order{true, 0.3, "Original"}, Order{true, 0.0, "Cholesky"}}) {
    SCOPED_TRACE(std::string(o.word) + (o.reorder ? " reorder" : ""));
    reset();
    make_model({3, 1}, 3);
    residualvars.fixres.assign(1, 6, false);
    combinations.pairs.allocate(3, 3);
    combinations.pairs.fill(0);
    combinations.pairs(3, 1) = combinations.pairs(3, 2) = 5;
    estimates.reorder = o.reorder;
    set_cov(0, {1, 0.2, o.c13, 1, 0.5, 1});
    fixresvars();
    EXPECT_TRUE(residualvars.fixres(2));
    EXPECT_EQ(residualvars.fixres(3), o.c13 == 0.0);
    EXPECT_EQ(estimates.para_form(0), o.word);
  }
  estimates.reorder = false;
  // The note of the screen and the summary says why each is held.
  {
    std::ostringstream note;
    write_held_residuals(note);
    EXPECT_EQ(note.str(),
              " Residual covariance of traits no. 1 and no. 2 held at zero: the two traits are never recorded together\n"
              " Residual covariance of traits no. 1 and no. 3 held at zero: its starting value is 0\n"
              " Give a non-zero starting value to estimate a residual component held at zero\n");
  }

  // Two traits never together: the covariance is held, no earlier trait,
  // so no switch. With --best nothing happens at all.
  reset();
  make_model({2, 1}, 2, 2);
  residualvars.fixres.assign(1, 6, false);
  combinations.pairs.allocate(2, 2);
  set_cov(0, {1, 0.5, 1, 1, 0.5, 1});
  options.bestonly = true;
  fixresvars();
  EXPECT_FALSE(residualvars.fixres(2));
  EXPECT_EQ(model.cov(2, 0), 0.5);
  options.bestonly = false;
  fixresvars();
  EXPECT_TRUE(residualvars.fixres(2) && residualvars.fixres(5));
  EXPECT_EQ(model.cov(2, 0), 0.0);
  EXPECT_EQ(model.cov(5, 0), 0.0);
  EXPECT_EQ(estimates.para_form(0), "Cholesky");

  // Recorded together, a zero covariance in the second step only.
  combinations.pairs(2, 1) = 3;
  residualvars.fixres.fill(false);
  set_cov(0, {1, 0.5, 1, 1, 0, 1});
  fixresvars();
  for (std::int32_t q = 1; q <= 6; ++q) EXPECT_EQ(residualvars.fixres(q), q == 5) << q;
}

TEST_F(CovParams, FixresvarsDiagonalResidualListsEachStep) {
  make_model({3, 1}, 3, 2);
  model.diagonal(0) = true;
  residualvars.fixres.assign(1, 12, false);
  combinations.pairs.allocate(3, 3);
  set_cov(0, {1, 0, 2});
  options.details = true;
  auto r = capture([] { fixresvars(); });
  const std::string step = " fixres 1 1 F\n fixres 2 2 T\n fixres 3 3 F\n";
  EXPECT_EQ(r.out, step + step);
  EXPECT_EQ(estimates.para_form(0), "Cholesky");
}

// ---- Canonical decomposition --------------------------------------------------

TEST_F(CovParams, CanonicalDecompositionMatchesGeneralisedEigenproblem) {
  const int n = 3;
  const std::vector<double> g = {2, 0.6, 0.2, 1.5, 0.3, 1};
  const std::vector<double> e = {3, 0.4, 0.5, 2, 0.2, 2.5};
  auto gh = half(g), eh = half(e);
  base::Mat<double> t(n, n, "T");
  base::Vec<double> lambda(n, "lambda");
  auto r = capture([&] { get_caneig(n, gh, eh, t, lambda); });
  ASSERT_FALSE(r.stopped);
  EXPECT_EQ(r.out, "");

  // LAPACK: G x = lambda (G + E) x, eigenvalues ascending.
  base::Mat<double> gf(n, n, "G"), pf(n, n, "P"), ef(n, n, "E");
  half2full(gh, gf, n, n);
  half2full(eh, ef, n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) pf(i, j) = gf(i, j) + ef(i, j);
  base::Mat<double> ga(gf), pa(pf);
  base::Vec<double> w(n, "w");
  int itype = 1, lwork = 64, info = 0;
  std::vector<double> work(64);
  dsygv_(&itype, "N", "U", &n, ga.data(), &n, pa.data(), &n, w.data(), work.data(), &lwork, &info,
         1, 1);
  ASSERT_EQ(info, 0);
  for (int k = 1; k <= n; ++k) EXPECT_NEAR(lambda(k), w(n + 1 - k), 1e-6);
  for (int k = 1; k < n; ++k) EXPECT_GE(lambda(k), lambda(k + 1));

  // T T' = P, T L T' = G, T (I - L) T' = E.
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double tt = 0, tlt = 0, tmt = 0;
      for (int k = 1; k <= n; ++k) {
        tt += t(i, k) * t(j, k);
        tlt += t(i, k) * lambda(k) * t(j, k);
        tmt += t(i, k) * (1 - lambda(k)) * t(j, k);
      }
      EXPECT_NEAR(tt, pf(i, j), 1e-6);
      EXPECT_NEAR(tlt, gf(i, j), 1e-6);
      EXPECT_NEAR(tmt, ef(i, j), 1e-6);
    }
}

TEST_F(CovParams, CanonicalEigenvaluesAreBounded) {
  // n = 1: g / (g + e) and T = sqrt(g + e).
  base::Mat<double> t(2, 2, "T");
  base::Vec<double> lambda(2, "lambda");
  auto g1 = half({1}), e1 = half({3});
  get_caneig(1, g1, e1, t, lambda);
  EXPECT_NEAR(lambda(1), 0.25, 1e-12);
  EXPECT_NEAR(t(1, 1), 2.0, 1e-12);

  // G = 0: every eigenvalue raised to the lower bound, listed under -d;
  // E = 0: lowered to the upper bound.
  options.details = true;
  auto g0 = half({0, 0, 0}), e = half({1, 0.2, 2});
  auto r = capture([&] { get_caneig(2, g0, e, t, lambda); });
  EXPECT_EQ(lambda(1), 1e-4);
  EXPECT_EQ(lambda(2), 1e-4);
  EXPECT_TRUE(contains(r.out, "Eigenvalues of P^(-1)G")) << r.out;
  EXPECT_TRUE(contains(r.out, " canon 1 ")) << r.out;
  EXPECT_TRUE(contains(r.out, " canon 2 ")) << r.out;
  EXPECT_TRUE(contains(r.out, "  set to 1e-04\n")) << r.out;
  options.details = false;
  get_caneig(2, e, g0, t, lambda);
  EXPECT_EQ(lambda(1), 1 - 1e-4);
  EXPECT_EQ(lambda(2), 1 - 1e-4);
  // G = E: 0.5 each, T T' = 2G.
  get_caneig(2, e, e, t, lambda);
  EXPECT_NEAR(lambda(1), 0.5, 1e-9);
  EXPECT_NEAR(lambda(2), 0.5, 1e-9);
  EXPECT_NEAR(t(1, 1) * t(2, 1) + t(1, 2) * t(2, 2), 0.4, 1e-9);
}

// ---- Reading the best point -------------------------------------------------

struct ReadOutcome {
  tarsil::testing::Outcome run;
  double xlike = 0;
};

// Residual of order 2 with 3 steps, random effect 1 full of order 2, random
// effect 2 diagonal of order 3: records of 9, 3 and 3 values.
class BestPointRead : public CovParams {
 protected:
  void SetUp() override {
    CovParams::SetUp();
    make_model({2, 2, 3}, 3, 3);
    model.diagonal(2) = true;
    filenames = FilenamesBlock{};
    estimates.nparm = 15;
    estimates.nsigz = 18;
    pvec.assign(1, 18, 7.0);
    model.cov.fill(5.0);
  }
  ReadOutcome read(std::int32_t iun = 11, bool show = true) {
    ReadOutcome r;
    r.run = capture([&] { readbestpoint(iun, pvec, r.xlike, show); });
    return r;
  }
  base::Vec<double> pvec;
};


const char* const good_file =
    "  -1234.567890      15    0.100   250  -1230.0  4.5\n"
    "1 0.5 2 1.5 0.25\n3 2 0.75 4\n"  // residual: 9 values over two lines
    "10 1 20\n"                        // random effect 1
    "1.5 2.5 3.5\n";                   // diagonal random effect 2

TEST_F(BestPointRead, ReadsEveryRecordIntoCovAndPvec) {
  dir_.write("BestPoint", good_file);
  options.details = true;
  auto r = read();
  ASSERT_FALSE(r.run.stopped) << r.run.out;
  EXPECT_EQ(r.xlike, -1234.56789);
  EXPECT_EQ(estimates.xbest, -1234.56789);
  const std::vector<double> residual = {1, 0.5, 2, 1.5, 0.25, 3, 2, 0.75, 4};
  for (std::int32_t e = 1; e <= 9; ++e) {
    EXPECT_EQ(model.cov(e, 0), residual[static_cast<std::size_t>(e - 1)]);
    EXPECT_EQ(pvec(e), residual[static_cast<std::size_t>(e - 1)]);
  }
  EXPECT_EQ(model.cov(3, 1), 20.0);
  EXPECT_EQ(model.cov(4, 1), 0.0);  // cleared beyond the record
  EXPECT_EQ(pvec(12), 20.0);
  EXPECT_EQ(model.cov(3, 2), 3.5);
  EXPECT_EQ(pvec(15), 3.5);
  EXPECT_EQ(pvec(16), 0.0);
  EXPECT_TRUE(contains(r.run.out, " BestPoint: successfully read covs for RE 2 11\n"));
  EXPECT_TRUE(contains(r.run.out, "\"BestPoint\" from previous run  successfully read"));
  // The file is of a penalised estimation: its log L is the penalised one.
  EXPECT_TRUE(contains(r.run.out, " Maximum of penalised log L (so far) = -1234.56789\n"));
}

TEST_F(BestPointRead, CountMismatchIgnoresTheFileUnlessDaredevil) {
  dir_.write("BestPoint", good_file);
  estimates.nparm = 14;
  auto r = read();
  EXPECT_TRUE(contains(r.run.out, "Mismatch in no. of parameters!"));
  EXPECT_TRUE(contains(r.run.out, "No. of parameters found    = 15"));
  EXPECT_EQ(estimates.xbest, -1234.56789);
  EXPECT_EQ(model.cov(1, 0), 5.0);
  EXPECT_EQ(pvec(1), 7.0);
  options.daredevil = true;
  r = read(11, false);
  EXPECT_EQ(r.run.out, "");
  EXPECT_EQ(model.cov(1, 0), 1.0);
  // No parameters counted yet: any count is accepted.
  options.daredevil = false;
  estimates.nparm = 0;
  model.cov.fill(5.0);
  r = read(11, false);
  EXPECT_EQ(model.cov(1, 0), 1.0);
  // --best reports the point of this analysis and no other: a count that
  // is not the run's stops it, naming the file, as -c does.
  estimates.nparm = 14;
  options.bestonly = true;
  model.cov.fill(5.0);
  r = read();
  EXPECT_TRUE(r.run.stopped) << r.run.out;
  EXPECT_TRUE(contains(r.run.out, "File \"BestPoint\", line 1: Mismatch in no. of parameters!")) << r.run.out;
  EXPECT_TRUE(contains(r.run.out, "--best needs the BestPoint of this analysis (of 14 parameters)")) << r.run.out;
  EXPECT_EQ(model.cov(1, 0), 5.0);
}

TEST_F(BestPointRead, FailuresLeaveEverythingAsItWas) {
  // Missing file.
  auto r = read();
  EXPECT_FALSE(r.run.stopped);
  EXPECT_TRUE(contains(r.run.out, "Encountered some sort of error in reading \"BestPoint\""));
  EXPECT_TRUE(contains(r.run.out, "random effect -9"));
  EXPECT_TRUE(contains(r.run.out, "all input from this file ignored"));
  EXPECT_EQ(r.xlike, -1e36);
  EXPECT_EQ(estimates.xbest, -1e36);
  EXPECT_EQ(pvec(1), 7.0);
  EXPECT_EQ(model.cov(1, 0), 5.0);

  // The sampling run stops.
  options.aisample_only = true;
  r = read();
  EXPECT_REFUSAL(r.run, "--sample needs BestPoint from previous run");
  options.aisample_only = false;

  // The file ends inside the record of random effect 2; a bad value in 1.
  for (const auto& [text, code, matrix] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"-10 15\n1 0.5 2 1.5 0.25 3 2 0.75 4\n10 1 20\n1.5 2.5\n", "error code  -1",
            "random effect 2"},
           {"-10 15\n1 0.5 2 1.5 0.25 3 2 0.75 4\n10 x 20\n1.5 2.5 3\n", "error code  1",
            "random effect 1"}}) {
    dir_.write("BestPoint", text);
    r = read();
    EXPECT_TRUE(contains(r.run.out, code)) << r.run.out;
    EXPECT_TRUE(contains(r.run.out, matrix)) << r.run.out;
    EXPECT_EQ(r.xlike, -10.0);
    EXPECT_EQ(estimates.xbest, -10.0);
    EXPECT_EQ(pvec(1), 7.0);
    EXPECT_EQ(model.cov(1, 0), 5.0);
  }
  EXPECT_FALSE(contains(r.run.out, " 1 3 10 0 0\n")) << r.run.out;  // no list of what record 1 got

  // A value too many on the line of a matrix, a line after the last one:
  // refused, naming the line; a run that needs the file stops there.
  for (const auto& [text, said] : std::vector<std::pair<std::string, std::string>>{
           {"-10 15\n1 0.5 2 1.5 0.25 3 2 0.75 4\n10 1 20 99\n1.5 2.5 3.5\n",
            "File \"BestPoint\", line 3: 4 values where "},
           {"-10 15\n1 0.5 2 1.5 0.25 3 2 0.75 4\n10 1 20\n1.5 2.5 3.5\n0.5\n",
            "File \"BestPoint\", line 5: a line after the last covariance matrix"}}) {
    dir_.write("BestPoint", text);
    r = read();
    EXPECT_TRUE(contains(r.run.out, said)) << r.run.out;
    EXPECT_TRUE(contains(r.run.out, "all input from this file ignored")) << r.run.out;
    EXPECT_EQ(model.cov(1, 0), 5.0);
    options.bestonly = true;
    r = read();
    EXPECT_REFUSAL(r.run, said);
    options.bestonly = false;
  }
}

TEST_F(BestPointRead, OpenFileOfTheCallerAndDiagonalResidualWithSteps) {
  // The caller has read the header; only the records are read, no count
  // check, and no log likelihood.
  auto in = base::FreeReader::from_text("1 0.5 2 1.5 0.25 3 2 0.75 4\n10 1 20\n1.5 2.5 3.5\n");
  double xlike = 0;
  estimates.nparm = 99;
  auto r = capture([&] { readbestpoint(-15, pvec, xlike, false, &in); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(xlike, -1e36);
  EXPECT_EQ(pvec(10), 10.0);

  // A diagonal residual holds one step's variances: the random effects
  // follow them directly in pvec.
  model.diagonal(0) = true;
  auto in2 = base::FreeReader::from_text("1 2\n10 1 20\n1.5 2.5 3.5\n");
  readbestpoint(-15, pvec, xlike, false, &in2);
  EXPECT_EQ(pvec(2), 2.0);
  EXPECT_EQ(pvec(3), 10.0);
  EXPECT_EQ(model.cov(3, 0), 0.0);
}

// A selector of 1000 or more writes nothing.
TEST_F(BestPointRead, WriterIgnoresSelectorsFrom1000) {
  estimates.parbest.assign(1, 15, 1.0);
  auto r = capture([] { writebestpoint(1000, 0); });
  EXPECT_FALSE(r.stopped);
  EXPECT_FALSE(dir_.exists("BestPoint"));
  EXPECT_FALSE(dir_.exists("BestPoint.partial"));
  EXPECT_EQ(model.cov(1, 0), 5.0);
}

}  // namespace
