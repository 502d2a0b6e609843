// Covariance matrices rebuilt from the parameter vector: the round trip
// from the matrices, the clamps of diagonal elements, the unusable-matrix
// flag, the residual matrix with held elements, and the best point file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/stops.h"
#include "covariances/covparams.h"
#include "linalg/qjroutines.h"
#include "covmodel_fixture.h"
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/hhinverse.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/ssimulation.h"
#include "state/usrdefcovs.h"

using namespace tarsil;
using tarsil::testing::capture;

namespace {

using tarsil::testing::contains;

class Parvec2Covs : public tarsil::testing::CovModelTest {
 protected:
  // The model of the fixture with the parameter arrays for nparm parameters.
  void make_model(std::vector<std::int32_t> orders, std::int32_t nq, std::int32_t nparm,
                  std::int32_t steps = 1) {
    CovModelTest::make_model(std::move(orders), nq, steps);
    make_parameters(nparm);
  }

  // Matrix irand as a full matrix from its rebuilt factor or matrix.
  static base::Mat<double> covariance(std::int32_t irand, const base::Mat<double>& vv) {
    const std::int32_t n = vv.ubound(1);
    base::Mat<double> c(n, n, "rebuilt");
    const std::string& w = estimates.para_form(irand);
    const bool factor = w == "Cholesky" || w == "Variance";
    for (std::int32_t a = 1; a <= n; ++a)
      for (std::int32_t b = 1; b <= n; ++b) {
        double s = 0.0;
        if (factor)
          for (std::int32_t m = 1; m <= n; ++m) s += vv(a, m) * vv(b, m);
        else
          s = vv(a, b);
        c(a, b) = s;
      }
    return c;
  }
};

// ---- Round trip: matrices to parameters and back ----------------------------

struct RoundTrip {
  const char* what;
  const char* word;
  std::int32_t order, rank;
  int structure;  // 0 full, 1 diagonal, 2 single variance
  bool logs;
  std::vector<double> cov;  // model.cov layout
  std::int32_t nparm;
  std::int32_t first_row;  // the pivot order's first row after the conversion
};

TEST_F(Parvec2Covs, RoundTripReproducesEveryMatrix) {
  // A rank-2 matrix of order 4: F F' with F = [(2,0),(1,1),(0.5,2),(1,-1)].
  const std::vector<double> rank2 = {4, 2, 1, 2, 2, 2.5, 0, 4.25, -1.5, 2};
  const std::vector<RoundTrip> cases = {
      {"full, natural order", "Cholesky", 3, 3, 0, false, {4, 1, 0.5, 3, 0.4, 2}, 6, 1},
      {"full, pivoted", "Variance", 3, 3, 0, false, {1, 0.4, 0.2, 4, 1, 2}, 6, 2},
      {"full, log diagonals", "Cholesky", 3, 3, 0, true, {1, 0.4, 0.2, 4, 1, 2}, 6, 2},
      {"small variances on the log scale", "Cholesky", 2, 2, 0, true, {0.04, 0.01, 0.09}, 3, 2},
      {"reduced rank 2 of 4", "Cholesky", 4, 2, 0, false, rank2, 7, 3},
      {"diagonal", "Cholesky", 3, 3, 1, false, {4, 9, 0.5}, 3, 1},
      {"diagonal, log scale", "Cholesky", 3, 3, 1, true, {0.1, 9, 2}, 3, 1},
      {"single variance", "Cholesky", 3, 3, 2, false, {2.5}, 1, 1},
      {"original", "Original", 3, 3, 0, false, {1, 0.4, 0.2, 4, 1, 2}, 6, 1},
      {"original, diagonal", "Original", 3, 3, 1, false, {1, 4, 0.2}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Matrix 1 is the one converted; a residual of order 4 makes the arrays
    // wider than the matrix where it is smaller.
    make_model({4, c.order}, 4, c.nparm + 2);
    model.krfit(1) = c.rank;
    model.diagonal(1) = c.structure > 0;
    model.diagon1(1) = c.structure == 2;
    estimates.para_form(1) = c.word;
    estimates.logdiagonals(1) = c.logs;
    set_cov(1, c.cov);
    std::int32_t ipar = 2;  // parameters of other matrices ahead of these
    auto r = capture([&] { transform_covs(1, ipar, true); });
    ASSERT_FALSE(r.stopped) << r.out;
    ASSERT_EQ(ipar, c.nparm + 2);
    EXPECT_EQ(estimates.index(1, 1), c.first_row);

    const std::int32_t ndim = numbers.mfit;
    base::Mat<double> vv(ndim, ndim, "vv");
    vv.fill(7.0);
    bool bad = true;
    std::int32_t at = 2;
    base::Vec<double> pv(estimates.parvec);
    parvec2covs(pv, 1, at, ndim, vv, bad);
    ASSERT_FALSE(bad);
    EXPECT_EQ(at, c.nparm + 2);
    for (std::int32_t p = 1; p <= estimates.nparm; ++p)
      EXPECT_EQ(pv(p), estimates.parvec(p)) << "nothing to clamp, parameter " << p;

    // A single variance stands in every diagonal place of its matrix.
    const auto cc = covariance(1, vv);
    const std::int32_t k = c.order;
    std::int32_t h = 0;
    for (std::int32_t a = 1; a <= ndim; ++a)
      for (std::int32_t b = a; b <= ndim; ++b) {
        double want = 0.0;
        if (a <= k && b <= k && (c.structure == 0 || a == b))
          want = c.cov[static_cast<std::size_t>(c.structure == 0 ? ++h : c.structure == 2 ? 1 : a) - 1];
        else if (a <= k && b <= k)
          ++h;
        EXPECT_NEAR(cc(a, b), want, 1e-12) << a << "," << b;
        EXPECT_NEAR(cc(b, a), want, 1e-12) << b << "," << a;
      }
  }
}

TEST_F(Parvec2Covs, RoundTripOfResidualStepsAndMecovs0) {
  // Random-regression residual of order 2 with two steps, each with a pivot
  // order of its own; then the same with covariances held at zero.
  for (bool mecovs0 : {false, true}) {
    SCOPED_TRACE(mecovs0 ? "MECOVS0" : "full");
    reset();
    make_model({2, 1}, 2, mecovs0 ? 4 : 6, 2);
    options.randreg = true;
    combinations.rrmecovs0 = mecovs0;
    const std::vector<double> steps = {4, mecovs0 ? 0.0 : 1.0, 9, 16, mecovs0 ? 0.0 : -2.0, 1};
    set_cov(0, steps);
    std::int32_t ipar = 0;
    for (estimates.mestep = 1; estimates.mestep <= 2; ++estimates.mestep)
      transform_covs(0, ipar, true);
    ASSERT_EQ(ipar, estimates.nparm);
    EXPECT_EQ(estimates.index(1, 0), 2);
    EXPECT_EQ(estimates.index(3, 0), 1);

    std::int32_t at = 0;
    for (estimates.mestep = 1; estimates.mestep <= 2; ++estimates.mestep) {
      base::Mat<double> vv(2, 2, "vv");
      bool bad = true;
      parvec2covs(estimates.parvec, 0, at, 2, vv, bad);
      ASSERT_FALSE(bad);
      EXPECT_EQ(at, estimates.nparm / 2 * estimates.mestep);
      chol2resvar(2, vv);
      const std::size_t o = 3 * static_cast<std::size_t>(estimates.mestep - 1);
      EXPECT_NEAR(vv(1, 1), steps[o], 1e-12);
      EXPECT_NEAR(vv(1, 2), steps[o + 1], 1e-12);
      EXPECT_NEAR(vv(2, 1), steps[o + 1], 1e-12);
      EXPECT_NEAR(vv(2, 2), steps[o + 2], 1e-12);
    }
  }
}

// ---- Placement, clamps and failures -----------------------------------------

TEST_F(Parvec2Covs, PivotOrderPlacesTheFactorRows) {
  make_model({2, 2}, 2, 3);
  estimates.index(1, 1) = 2;
  estimates.index(2, 1) = 1;
  base::Vec<double> pv(3, "pv");
  pv(1) = 3;
  pv(2) = 0.5;
  pv(3) = 2;
  base::Mat<double> vv(2, 2, "vv");
  bool bad = true;
  std::int32_t ipar = 0;
  parvec2covs(pv, 1, ipar, 2, vv, bad);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ipar, 3);
  EXPECT_EQ(vv(2, 1), 3.0);
  EXPECT_EQ(vv(1, 1), 0.5);
  EXPECT_EQ(vv(1, 2), 2.0);
  EXPECT_EQ(vv(2, 2), 0.0);
  // Sets the bounds of canonical eigenvalues whatever the word.
  EXPECT_EQ(penalties.ceig_min, numbers.caneig_margin);
  EXPECT_EQ(penalties.ceig_max, 1 - numbers.caneig_margin);
  options.aisample_only = true;
  parvec2covs(pv, 1, ipar = 0, 2, vv, bad);
  EXPECT_EQ(penalties.ceig_min, 1e-8);
}

struct ClampCase {
  double x;
  bool logs;
  double stored;  // parvec afterwards
  double element;
  bool change2logs;
};

TEST_F(Parvec2Covs, DiagonalElementsAreClamped) {
  const std::vector<ClampCase> cases = {
      // The natural-scale floor: the square root of the limit (0.001) times
      // the trait's scale (1), a pivot of the limit itself.
      {0.0, false, std::sqrt(0.001), std::sqrt(0.001), true},
      {-0.0004, false, -std::sqrt(0.001), -std::sqrt(0.001), true},
      {0.2, false, 0.2, 0.2, true},
      {0.25, false, 0.25, 0.25, false},
      {-3.0, false, -3.0, -3.0, false},
      {-10.0, true, 0.5 * std::log(0.001), 0.0316228, false},
      {25.0, true, 21.0, std::exp(21.0), false},
      {0.5, true, 0.5, std::exp(0.5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + (c.logs ? " log" : ""));
    reset();
    make_model({1, 1}, 1, 2);
    estimates.logdiagonals(1) = c.logs;
    estimates.change2logs(1) = !c.change2logs;
    base::Vec<double> pv(2, "pv");
    pv(1) = 99;
    pv(2) = c.x;
    base::Mat<double> vv(1, 1, "vv");
    bool bad = true;
    std::int32_t ipar = 1;
    parvec2covs(pv, 1, ipar, 1, vv, bad);
    ASSERT_FALSE(bad);
    EXPECT_EQ(ipar, 2);
    EXPECT_NEAR(pv(2), c.stored, 1e-12);
    EXPECT_NEAR(vv(1, 1), c.element, std::abs(c.element) * 1e-6);
    EXPECT_EQ(estimates.change2logs(1), c.change2logs);
    EXPECT_EQ(estimates.parlogs(2), c.logs);
    EXPECT_EQ(pv(1), 99.0);
  }

  // Sampling truncated to the parameter space refuses a log diagonal above
  // 21 instead of clamping it.
  options.aisample_only = true;
  ssimulation.truncate = true;
  base::Vec<double> pv(2, "pv");
  pv(1) = 99;
  pv(2) = 25;
  base::Mat<double> vv(1, 1, "vv");
  bool bad = false;
  std::int32_t ipar = 1;
  parvec2covs(pv, 1, ipar, 1, vv, bad);
  EXPECT_TRUE(bad);
  EXPECT_EQ(ipar, 1);
  EXPECT_EQ(pv(2), 25.0);
}

TEST_F(Parvec2Covs, UnusableMatricesAreFlaggedWithoutMessage) {
  make_model({3, 2}, 2, 6);
  base::Mat<double> vv(3, 3, "vv");
  bool bad = false;

  // Factor with tiny pivots and a huge covariance: L L' is singular to
  // working precision. The clamps made stay; the count does not move.
  base::Vec<double> pv(6, "pv");
  pv(1) = 0.0;
  pv(2) = 1000;
  pv(3) = 0.0;
  std::int32_t ipar = 0;
  auto r = capture([&] { parvec2covs(pv, 1, ipar, 2, vv, bad); });
  EXPECT_TRUE(bad);
  EXPECT_EQ(ipar, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(pv(1), std::sqrt(0.001));
  EXPECT_TRUE(estimates.change2logs(1));

  // The eigenvalues counted are those of the matrix's own order, and so is
  // the room it has for vanishing ones (its order less the rank fitted): an
  // array of the order of a larger matrix of the model (the residual's
  // here) allows it none more. (It once allowed one, the array's room.)
  parvec2covs(pv, 1, ipar, 3, vv, bad);
  EXPECT_TRUE(bad);
  EXPECT_EQ(ipar, 0);
  // Fitted at rank 1, the same order has room for one, in either array.
  model.krfit(1) = 1;
  pv(1) = 1;
  pv(2) = 0.5;
  for (const std::int32_t ndim : {2, 3}) {
    ipar = 0;
    parvec2covs(pv, 1, ipar, ndim, vv, bad);
    EXPECT_FALSE(bad) << ndim;
    EXPECT_EQ(ipar, 2) << ndim;
  }
  model.krfit(1) = 2;

  // A reduced-rank factor of rank 1 of order 3 is usable.
  model.kkfit(0) = 3;
  model.krfit(0) = 1;
  pv(1) = 1;
  pv(2) = 0.5;
  pv(3) = 0.25;
  ipar = 0;
  parvec2covs(pv, 0, ipar, 3, vv, bad);
  EXPECT_FALSE(bad);
  EXPECT_EQ(ipar, 3);

  // "Original" random effect that is not positive definite: refused, pivot
  // order kept; a positive definite one resets it.
  estimates.para_form(1) = "Original";
  estimates.index(1, 1) = 2;
  estimates.index(2, 1) = 1;
  pv(1) = 1;
  pv(2) = 2;
  pv(3) = 1;
  ipar = 0;
  parvec2covs(pv, 1, ipar, 3, vv, bad);
  EXPECT_TRUE(bad);
  EXPECT_EQ(ipar, 0);
  EXPECT_EQ(estimates.index(1, 1), 2);
  pv(2) = 0.5;
  parvec2covs(pv, 1, ipar, 3, vv, bad);
  EXPECT_FALSE(bad);
  EXPECT_EQ(ipar, 3);
  EXPECT_EQ(estimates.index(1, 1), 1);
  EXPECT_EQ(vv(1, 2), 0.5);
  EXPECT_EQ(vv(2, 1), 0.5);
  EXPECT_EQ(vv(3, 3), 0.0);

  // An "Original" residual is tested as the repair of its copy leaves it,
  // while vv keeps the parameters; one the repair cannot make positive
  // definite (a variance of exactly 0 stays 0) is unusable, and the repair
  // says so.
  estimates.para_form(0) = "Original";
  model.kkfit(0) = 2;
  model.krfit(0) = 2;
  pv(1) = 1;
  pv(2) = 0;
  pv(3) = -0.5;
  auto s = capture([&] { parvec2covs(pv, 0, ipar = 0, 2, vv, bad); });
  EXPECT_FALSE(s.stopped);
  EXPECT_FALSE(bad);
  EXPECT_EQ(ipar, 3);
  EXPECT_EQ(vv(2, 2), -0.5);
  EXPECT_EQ(s.out, "");
  pv(1) = 0;
  pv(3) = 1;
  s = capture([&] { parvec2covs(pv, 0, ipar = 0, 2, vv, bad); });
  EXPECT_TRUE(bad);
  EXPECT_EQ(ipar, 0);
  EXPECT_TRUE(contains(s.out, "Unable to find p.d. residual covariance matrix"));
}

TEST_F(Parvec2Covs, PeqEffectSkipsPairsOfSingleRecordTraits) {
  // PEQ effect of order 2 (trait 1 repeated) in arrays of order 3: (1,1)
  // and (1,2) are parameters, (2,2) is not and stays zero.
  make_model({3, 2}, 2, 3);
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  numbers.mxobs(1) = 2;
  base::Vec<double> pv(3, "pv");
  pv(1) = 2;
  pv(2) = 0.5;
  pv(3) = 77;
  base::Mat<double> vv(3, 3, "vv");
  bool bad = true;
  std::int32_t ipar = 0;
  parvec2covs(pv, 1, ipar, 3, vv, bad);
  EXPECT_FALSE(bad);
  EXPECT_EQ(ipar, 2);
  EXPECT_EQ(vv(1, 1), 2.0);
  EXPECT_EQ(vv(2, 1), 0.5);
  EXPECT_EQ(vv(2, 2), 0.0);
}

TEST_F(Parvec2Covs, DetailsListTheFactorAndItsProduct) {
  make_model({2, 2}, 2, 3);
  options.details = true;
  base::Vec<double> pv(3, "pv");
  pv(1) = 2;
  pv(2) = 1;
  pv(3) = 3;
  base::Mat<double> vv(2, 2, "vv");
  bool bad = true;
  std::int32_t ipar = 0;
  auto r = capture([&] { parvec2covs(pv, 1, ipar, 2, vv, bad); });
  EXPECT_TRUE(contains(r.out, " par2cov 1 ")) << r.out;
  EXPECT_TRUE(contains(r.out, "Cholesky ")) << r.out;
  EXPECT_TRUE(contains(r.out, "Cholesky decomposition: Random effect  1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " index 1 2\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "qq    2")) << r.out;
  EXPECT_TRUE(contains(r.out, "sig   2")) << r.out;
  EXPECT_TRUE(contains(r.out, "10.0000")) << r.out;  // (2,2) of L L'
}

// ---- The canonical pair ---------------------------------------------------------

// Pair of order 2 behind npreres residual parameters: eigenvalues on the
// scale of the form, then T by columns.
class Canonical : public Parvec2Covs {
 protected:
  void make_pair(const char* form, std::vector<double> eig, std::vector<double> t,
                 std::int32_t npreres = 0) {
    make_model({2, 2}, 2, npreres + 6);
    estimates.para_form.assign(0, 1, "CanonDec");
    penalties.can_form = form;
    estimates.npreres = npreres;
    for (std::int32_t p = 1; p <= npreres; ++p) estimates.parvec(p) = 50.0 + p;
    for (std::int32_t i = 1; i <= 2; ++i) estimates.parvec(npreres + i) = eig[i - 1];
    for (std::int32_t e = 1; e <= 4; ++e) estimates.parvec(npreres + 2 + e) = t[e - 1];
  }
  base::Mat<double> rebuild(std::int32_t irand, bool& bad, std::int32_t& ipar) {
    base::Mat<double> vv(2, 2, "vv");
    vv.fill(7.0);
    parvec2covs(estimates.parvec, irand, ipar, 2, vv, bad);
    return vv;
  }
};

TEST_F(Canonical, PairSumsToTTransposeT) {
  // T = [(1, 0.5), (-0.3, 2)] by rows; eigenvalues 0.7 and 0.2.
  const std::vector<double> t = {1, -0.3, 0.5, 2};
  const double lam[] = {0.7, 0.2};
  struct Form {
    const char* word;
    double p1, p2;
  };
  for (const auto& f : {Form{"ORIGINAL", 0.7, 0.2}, Form{"LOGARITH", std::log(0.7), std::log(0.2)},
                        Form{"LOGISTIC", std::log(0.7 / 0.3), std::log(0.2 / 0.8)}}) {
    SCOPED_TRACE(f.word);
    reset();
    make_pair(f.word, {f.p1, f.p2}, t, 3);
    bool bad = true;
    std::int32_t ipar = 3;
    const auto g = rebuild(1, bad, ipar);
    ASSERT_FALSE(bad);
    const auto e = rebuild(0, bad, ipar);
    ASSERT_FALSE(bad);
    EXPECT_EQ(ipar, 3);
    for (std::int32_t i = 1; i <= 2; ++i)
      for (std::int32_t j = 1; j <= 2; ++j) {
        double want_g = 0, want_e = 0, want_p = 0;
        for (std::int32_t l = 1; l <= 2; ++l) {
          const double tt = t[static_cast<std::size_t>((l - 1) * 2 + i - 1)] *
                            t[static_cast<std::size_t>((l - 1) * 2 + j - 1)];
          want_g += tt * lam[l - 1];
          want_e += tt * (1 - lam[l - 1]);
          want_p += tt;
        }
        EXPECT_NEAR(g(i, j), want_g, 1e-12) << i << j;
        EXPECT_NEAR(e(i, j), want_e, 1e-12) << i << j;
        EXPECT_NEAR(g(i, j) + e(i, j), want_p, 1e-12) << i << j;
      }
    EXPECT_EQ(estimates.parvec(1), 51.0);  // the residual parameters untouched
    EXPECT_EQ(estimates.parvec(4), f.p1);
  }
  // Logistic zeros: both matrices T T' / 2.
  reset();
  make_pair("LOGISTIC", {0, 0}, t);
  bool bad = true;
  std::int32_t ipar = 0;
  const auto g = rebuild(1, bad, ipar);
  const auto e = rebuild(0, bad, ipar);
  EXPECT_NEAR(g(1, 2), e(1, 2), 1e-15);
  EXPECT_NEAR(g(2, 2), 0.5 * (0.09 + 4), 1e-14);
}

TEST_F(Canonical, EigenvaluesOutOfRangeAreMovedOrRefused) {
  // "ORIGINAL": -0.005 is moved to the lower bound and written back, so the
  // second rebuild reads the bound and reports nothing further.
  make_pair("ORIGINAL", {1.5, -0.005}, {1, 0, 0, 1});
  options.details = true;
  bool bad = true;
  std::int32_t ipar = 0;
  base::Mat<double> g;
  auto r = capture([&] { g = rebuild(1, bad, ipar); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(estimates.parvec(1), 1 - 1e-4);
  EXPECT_EQ(estimates.parvec(2), 1e-4);
  EXPECT_EQ(g(1, 1), 1 - 1e-4);
  EXPECT_EQ(g(2, 2), 1e-4);
  EXPECT_EQ(g(1, 2), 0.0);
  std::size_t lines = 0;
  for (std::size_t at = r.out.find("pick_canon"); at != std::string::npos;
       at = r.out.find("pick_canon", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << r.out;
  EXPECT_TRUE(contains(r.out, "CanonDec: Random effect  1\n")) << r.out;
  base::Mat<double> e;
  r = capture([&] { e = rebuild(0, bad, ipar); });
  EXPECT_FALSE(contains(r.out, "pick_canon")) << r.out;
  EXPECT_NEAR(e(2, 2), 1 - 1e-4, 1e-15);

  // -0.02 is refused: flag set, matrix all zero, vector unchanged.
  options.details = false;
  estimates.parvec(2) = -0.02;
  e = rebuild(0, bad, ipar);
  EXPECT_TRUE(bad);
  EXPECT_EQ(ipar, 0);
  EXPECT_EQ(e(1, 1), 0.0);
  EXPECT_EQ(estimates.parvec(2), -0.02);

  // The routine itself: the refusal clears the eigenvalues and leaves T.
  base::Vec<double> eig(2, "eig");
  base::Mat<double> lg(2, 2, "lg"), le(2, 2, "le"), tt(2, 2, "tt");
  tt.fill(3.0);
  bool failed = false;
  parvec2canon("ORIGINAL", estimates.parvec, eig, lg, le, tt, failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(eig(1), 0.0);
  EXPECT_EQ(lg(1, 1), 1 - 1e-4);
  EXPECT_EQ(tt(1, 1), 3.0);

  // "LOGARITH" above zero: moved to the upper bound, written back as its
  // logarithm.
  estimates.parvec(2) = 0.3;
  parvec2canon("LOGARITH", estimates.parvec, eig, lg, le, tt, failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(estimates.parvec(2), std::log(1 - 1e-4));
  EXPECT_NEAR(le(2, 2), 1e-4, 1e-15);
  EXPECT_EQ(tt(2, 2), 1.0);
}

// ---- The residual matrix -----------------------------------------------------

TEST_F(Parvec2Covs, ResidualMatrixWithHeldElements) {
  struct Case {
    const char* word;
    std::int32_t flag;  // 0 none
    std::vector<double> want;  // (1,1), (1,2), (2,2)
  };
  const std::vector<Case> cases = {
      {"Cholesky", 0, {4, 2, 10}}, {"Cholesky", 2, {4, 0, 10}}, {"Cholesky", 3, {4, 2, 0}},
      {"Variance", 2, {4, 0, 10}}, {"Original", 0, {2, 1, 3}},  {"CanonDec", 1, {0, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.flag));
    reset();
    make_model({2, 1}, 2, 1);
    estimates.para_form(0) = c.word;
    residualvars.fixres.assign(1, 3, false);
    if (c.flag > 0) residualvars.fixres(c.flag) = true;
    base::Mat<double> vv(2, 2, "vv");
    vv(1, 1) = 2;
    const std::string w = c.word;
    vv(1, 2) = (w == "Original" || w == "CanonDec") ? 1 : 0;
    vv(2, 1) = 1;
    vv(2, 2) = 3;
    chol2resvar(2, vv);
    EXPECT_EQ(vv(1, 1), c.want[0]);
    EXPECT_EQ(vv(1, 2), c.want[1]);
    EXPECT_EQ(vv(2, 1), c.want[1]);
    EXPECT_EQ(vv(2, 2), c.want[2]);
  }

  // A padded factor: the product covers the whole array, the third row and
  // column stay zero; a diagonal residual clears only the held variance.
  reset();
  make_model({3, 1}, 3, 1);
  residualvars.fixres.assign(1, 6, false);
  residualvars.fixres(2) = true;
  model.kkfit(0) = 2;
  base::Mat<double> vv(3, 3, "vv");
  vv.fill(0.0);
  vv(1, 1) = 2;
  vv(2, 1) = 1;
  vv(2, 2) = 3;
  chol2resvar(3, vv);
  EXPECT_EQ(vv(2, 2), 10.0);
  EXPECT_EQ(vv(1, 2), 0.0);
  for (std::int32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(vv(3, i), 0.0);
    EXPECT_EQ(vv(i, 3), 0.0);
  }
  model.kkfit(0) = 3;
  model.diagonal(0) = true;
  estimates.para_form(0) = "Original";
  vv.fill(1.0);
  chol2resvar(3, vv);
  EXPECT_EQ(vv(2, 2), 0.0);
  EXPECT_EQ(vv(1, 2), 1.0);
  EXPECT_EQ(vv(2, 1), 1.0);
  EXPECT_EQ(vv(1, 1), 1.0);

  // Residual steps: step 2 applies its own block of flags.
  model.diagonal(0) = false;
  model.kkfit(0) = 2;
  model.rr_resteps = 2;
  residualvars.fixres.assign(1, 6, false);
  residualvars.fixres(5) = true;  // step 2, element (1,2)
  for (estimates.mestep = 1; estimates.mestep <= 2; ++estimates.mestep) {
    vv.fill(1.0);
    chol2resvar(3, vv);
    EXPECT_EQ(vv(1, 2), estimates.mestep == 2 ? 0.0 : 1.0);
  }
  estimates.mestep = 1;
}

// ---- The best point ------------------------------------------------------------

TEST_F(Parvec2Covs, BestPointWrittenFromParametersReadsBack) {
  // Residual of order 2 (pivoted, log diagonals), a full random effect of
  // order 3 and a diagonal one of order 2.
  make_model({2, 3, 2}, 3, 3 + 6 + 2);
  model.diagonal(2) = true;
  const std::vector<double> r0 = {0.01, 0.02, 0.36};
  const std::vector<double> g1 = {4, 1, 0.5, 3, 0.4, 2};
  const std::vector<double> g2 = {1.5, 0.7};
  set_cov(0, r0);
  set_cov(1, g1);
  set_cov(2, g2);
  std::int32_t ipar = 0;
  auto r = capture([&] {
    for (std::int32_t k = 0; k <= 2; ++k) transform_covs(k, ipar, true);
  });
  ASSERT_FALSE(r.stopped) << r.out;
  ASSERT_EQ(ipar, 11);
  ASSERT_TRUE(estimates.logdiagonals(0));
  estimates.nrparm1 = estimates.nrparm = 3;
  estimates.nsigz = 3 + 6 + 2;
  estimates.parbest = estimates.parvec;
  estimates.xbest = -1234.5;
  residualvars.fixres.assign(1, 3, false);

  r = capture([] { writebestpoint(0, 0); });
  ASSERT_FALSE(r.stopped) << r.stop;
  ASSERT_TRUE(dir_.exists("BestPoint"));
  EXPECT_FALSE(dir_.exists("BestPoint.partial"));

  model.cov.fill(-5.0);
  base::Vec<double> pvec(estimates.nsigz, "pvec");
  double xlike = 0;
  r = capture([&] { readbestpoint(11, pvec, xlike, false); });
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(xlike, -1234.5);
  std::int32_t e = 0;
  for (const auto& [k, v] : std::vector<std::pair<std::int32_t, std::vector<double>>>{
           {0, r0}, {1, g1}, {2, g2}}) {
    for (std::size_t h = 0; h < v.size(); ++h) {
      EXPECT_NEAR(model.cov(static_cast<std::int32_t>(h) + 1, k), v[h], 1e-12) << k << " " << h;
      EXPECT_NEAR(pvec(++e), v[h], 1e-12) << e;
    }
  }
}

}  // namespace
