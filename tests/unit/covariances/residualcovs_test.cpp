// Residual covariance inverses: the trait-level matrices from the
// parameters, the record-level matrices, the inverses and log
// determinants per trait combination against LAPACK, invalid points, the
// identity shortcut, the derivative matrices against central differences
// of the inverses under every parameterisation, and the steps of a
// random-regression residual.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "covariances/residualcovs.h"
#include "linalg/qjroutines.h"
#include "residual_fixture.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"

namespace tarsil::testing {
namespace {

using dense_reference::lapack_inverse;
using dense_reference::lapack_logdet;
using dense_reference::max_diff;

// Parameters of a factor L (order n, rank m), column by column from the
// diagonal down; rows in the pivot order index (0-based rows).
std::vector<double> factor_params(const Square& l, int m, const std::vector<int>& index,
                                  bool logs, std::vector<std::pair<int, int>> skip = {}) {
  std::vector<double> p;
  for (int k = 0; k < m; ++k)
    for (int j = k; j < l.n; ++j) {
      bool skipped = false;
      for (auto [a, b] : skip) skipped = skipped || (a == j && b == k);
      if (skipped) continue;
      const double x = l(index[static_cast<std::size_t>(j)], k);
      p.push_back(j == k && logs ? std::log(x) : x);
    }
  return p;
}

std::vector<double> upper_by_rows(const Square& a) {
  std::vector<double> p;
  for (int i = 0; i < a.n; ++i)
    for (int j = i; j < a.n; ++j) p.push_back(a(i, j));
  return p;
}

class Rinverse : public ResidualTest {
 protected:
  // Three traits, traits 1 and 2 repeated, a PEQ effect of order 3;
  // combination 3 has more records than are kept.
  void peq_model(const std::string& word, const std::string& code) {
    make_residual_model({3, 3}, word);
    model.kovrnd(1) = "PEQ";
    residualvars.peq_model = true;
    residualvars.krndpeq = 1;
    residualvars.repeat_resids = code;
    model.krfit(1) = 2;  // trait 3 has no permanent variance of its own
    set_combinations({{2, 1, 1}, {1, 0, 1}, {3, 2, 0}, {0, 0, 1}, {1, 1, 0}}, 4);
    numbers.nq_repeats = 2;
    set_counts(6, 5, 12);
  }
  Square e_ = symmetric(3, {4, 1, 0.5, 5, 1.2, 3});
  Square lp_ = [] {
    Square l(3);
    l(0, 0) = 1.4; l(1, 0) = 0.4; l(2, 0) = 0.3; l(1, 1) = 1.1; l(2, 1) = -0.2;
    return l;
  }();
  Square p_ = [this] {
    Square p = dense_reference::multiply(lp_, [this] {
      Square t(3);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t(i, j) = lp_(j, i);
      return t;
    }());
    p(2, 2) = 0.0;  // trait 3 has no repeated records
    return p;
  }();
  std::vector<double> variance_params() {
    std::vector<double> x = factor_params(cholesky_lower(e_), 3, {0, 1, 2}, false);
    for (double v : factor_params(lp_, 2, {0, 1, 2}, false)) x.push_back(v);
    x.push_back(0.0);
    return x;
  }
  std::vector<double> original_params() {
    std::vector<double> x = upper_by_rows(e_);
    Square p = p_;
    p(2, 2) = 0.7;  // a parameter without effect
    for (double v : upper_by_rows(p)) x.push_back(v);
    return x;
  }
};

TEST_F(Rinverse, InversesPerCombinationMatchLapack) {
  for (const char* code : {"INDESCR", "ALIGNED", "ZEROALL", "XXXXXXX"}) {
    for (const char* word : {"Variance", "Original"}) {
      SCOPED_TRACE(std::string(code) + " " + word);
      reset();
      peq_model(word, code);
      bool invalid = true;
      const auto x = std::string(word) == "Variance" ? variance_params() : original_params();
      auto s = run_rinverse(x, 0, invalid);
      ASSERT_FALSE(s.stopped) << s.stop << s.out;
      EXPECT_FALSE(invalid);
      EXPECT_LT(max_diff(leading(residualvars.sige, 3), e_), 1e-12);
      EXPECT_LT(max_diff(leading(residualvars.sigr, 3), p_), 1e-12);
      const std::vector<double> comps = {4, 1, 0.5, 5, 1.2, 3, p_(0, 0), p_(1, 0), p_(2, 0),
                                         p_(1, 1), p_(2, 1)};
      for (std::size_t k = 0; k < comps.size(); ++k)
        EXPECT_NEAR(residualvars.varvecres(static_cast<std::int32_t>(k) + 1), comps[k], 1e-12);
      for (std::int32_t c = 1; c <= combinations.ncombi; ++c) {
        if (c == 3) {
          EXPECT_EQ(residualvars.eei.order(c), 0);
          EXPECT_EQ(residualvars.detres(c), 0.0);
          continue;
        }
        const Square r = record_matrix(counts_of(c), e_, p_, code);
        EXPECT_LT(max_diff(block_of(residualvars.eei, 1, c), lapack_inverse(r)), 1e-12);
        EXPECT_NEAR(residualvars.detres(c), lapack_logdet(r), 1e-12);
        EXPECT_FALSE(residualvars.zzdiag(c));
      }
    }
  }
}

TEST_F(Rinverse, OneTraitUsesTheDiagonalPathWhenRecordsAreUncorrelated) {
  // One trait, one record per subject: 1/R and ln R; with a PEQ effect the
  // records of a subject are correlated and the matrix is dense.
  make_residual_model({1}, "Variance");
  set_combinations({{1}}, 399);
  set_counts(1, 0, 1);
  bool invalid = true;
  run_rinverse({1.5}, 0, invalid);
  EXPECT_FALSE(invalid);
  EXPECT_TRUE(residualvars.zzdiag(1));
  EXPECT_DOUBLE_EQ(residualvars.eei(1, 1, 1), 1 / 2.25);
  EXPECT_DOUBLE_EQ(residualvars.detres(1), std::log(2.25));

  reset();
  make_residual_model({1, 1}, "Variance");
  model.kovrnd(1) = "PEQ";
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  set_combinations({{3}, {1}}, 399);
  numbers.nq_repeats = 1;
  set_counts(1, 1, 2);
  run_rinverse({2.0, 1.0}, 0, invalid);
  EXPECT_FALSE(invalid);
  EXPECT_FALSE(residualvars.zzdiag(1));
  EXPECT_TRUE(residualvars.zzdiag(2));
  Square e(1), p(1);
  e(0, 0) = 4;
  p(0, 0) = 1;
  const Square r = record_matrix({3}, e, p, "XXXXXXX");
  EXPECT_LT(max_diff(block_of(residualvars.eei, 1, 1), lapack_inverse(r)), 1e-12);
  EXPECT_NEAR(residualvars.detres(1), lapack_logdet(r), 1e-12);
  EXPECT_NEAR(residualvars.detres(2), std::log(5.0), 1e-14);
}

TEST_F(Rinverse, PeqMatrixFollowsItsOwnParameterisation) {
  // Residual under "Original", the PEQ effect under "Variance": the PEQ
  // parameter is its factor, so its variance is the square.
  make_residual_model({1, 1}, "Original");
  estimates.para_form(1) = "Variance";
  model.kovrnd(1) = "PEQ";
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  set_combinations({{2}}, 399);
  numbers.nq_repeats = 1;
  set_counts(1, 1, 2);
  bool invalid = true;
  run_rinverse({2.0, 0.5}, 0, invalid);
  EXPECT_FALSE(invalid);
  EXPECT_EQ(residualvars.sigr(1, 1), 0.25);
  EXPECT_EQ(residualvars.varvecres(2), 0.25);
  const Square r = symmetric(2, {2.25, 0.25, 2.25});
  EXPECT_LT(max_diff(block_of(residualvars.eei, 1, 1), lapack_inverse(r)), 1e-12);
}

TEST_F(Rinverse, DerivativesOnlyOnRequest) {
  // One trait, residual and PEQ factor both under "Cholesky": derivative
  // matrices only for iopt >= 1, then 2 L for each of the two factors.
  make_residual_model({1, 1}, "Cholesky");
  model.kovrnd(1) = "PEQ";
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  set_combinations({{2}}, 399);
  numbers.nq_repeats = 1;
  set_counts(1, 1, 2);
  bool invalid = true;
  for (const std::int32_t iopt : {-1, 0}) {
    auto o = run_rinverse({2.0, 0.5}, iopt, invalid);
    EXPECT_FALSE(o.stopped);
    EXPECT_FALSE(residualvars.rd0.allocated());
  }
  auto o = run_rinverse({2.0, 0.5}, 1, invalid);
  EXPECT_FALSE(o.stopped) << o.stop;
  EXPECT_EQ(residualvars.rd0(1, 1, 1), 4.0);
  EXPECT_EQ(residualvars.rd0(1, 1, 2), 1.0);
}

TEST_F(Rinverse, InadmissibleResidualMatricesGiveInvalidPoints) {
  // Two traits under "Original": an indefinite matrix (which the repair of
  // the copy would accept) and a singular one are never inverted.
  for (const bool singular : {false, true}) {
    SCOPED_TRACE(singular ? "singular" : "indefinite");
    reset();
    make_residual_model({2}, "Original");
    set_combinations({{1, 0}, {1, 1}, {0, 1}}, 399);
    set_counts(3, 0, 3);
    bool invalid = false;
    auto s = run_rinverse({1.0, singular ? 1.0 : 2.0, 1.0}, 0, invalid);
    ASSERT_FALSE(s.stopped) << s.stop;
    EXPECT_TRUE(invalid);
    EXPECT_TRUE(std::isfinite(residualvars.detres(2)));
    if (singular) {
      EXPECT_TRUE(contains(s.out, "***** ERROR : Residual covariance matrix not of full rank"));
      EXPECT_TRUE(contains(s.out, "Dimension   =   2 Rank        =   1"));
    } else {
      EXPECT_TRUE(
          contains(s.out, "***** ERROR : Residual covariance matrix not positive definite"));
    }
    EXPECT_TRUE(contains(s.out, "Combination   =  1  1")) << s.out;
  }

  // One trait: a negative variance (free) is an invalid point, silently.
  reset();
  make_residual_model({1}, "Original");
  set_combinations({{1}}, 399);
  set_counts(1, 0, 1);
  bool invalid = false;
  auto s = run_rinverse({-0.5}, 0, invalid);
  EXPECT_FALSE(s.stopped);
  EXPECT_TRUE(invalid);
}

TEST_F(Rinverse, VarianceHeldAtZeroStopsTheRun) {
  // A residual variance whose starting value is 0 is held there: no point
  // can be valid, so the first call stops, naming the trait.
  make_residual_model({2}, "Variance");
  set_combinations({{1, 1}}, 399);
  set_counts(3, 0, 3);
  residualvars.fixres.assign(1, 3, false);
  residualvars.fixres(3) = true;
  bool invalid = false;
  auto s = run_rinverse({1.0, 0.2, 1.0}, 0, invalid);
  EXPECT_TRUE(s.stopped);
  EXPECT_TRUE(contains(s.out, "no valid residual covariance matrix can be formed")) << s.out;
  EXPECT_TRUE(contains(s.out, "Residual variance of trait 2 trait2 is held at 0")) << s.out;

  // The whole residual matrix fixed at values that are not admissible.
  reset();
  make_residual_model({2}, "Original");
  set_combinations({{1, 1}}, 399);
  set_counts(3, 0, 3);
  fixparameters.fixedrand(0) = true;
  for (const std::vector<double>& x : {std::vector<double>{1.0, 0.0, 0.0},  // unusable
                                       std::vector<double>{1.0, 2.0, 1.0}}) {  // indefinite
    s = run_rinverse(x, 0, invalid);
    EXPECT_TRUE(s.stopped);
    EXPECT_TRUE(contains(s.out, "The residual covariance matrix is held fixed")) << s.out;
  }
}

TEST_F(Rinverse, IdentityShortcutOnlyForAFixedIdentity) {
  make_residual_model({2}, "Original");
  set_combinations({{1, 1}, {1, 0}}, 399);
  set_counts(3, 0, 3);
  bool invalid = true;
  // Free residual equal to I: computed, and not taken as the identity.
  run_rinverse({1, 0, 1}, 0, invalid);
  EXPECT_FALSE(invalid);
  EXPECT_FALSE(model.identity(0));
  // Fixed: recognised, and later calls take the shortcut.
  fixparameters.fixedrand(0) = true;
  run_rinverse({1, 0, 1}, 0, invalid);
  EXPECT_TRUE(model.identity(0));
  residualvars.detres.fill(7.0);
  residualvars.varvecres.fill(7.0);
  run_rinverse({9, 9, 9}, 0, invalid);  // not read
  EXPECT_FALSE(invalid);
  EXPECT_EQ(residualvars.detres(1), 0.0);
  EXPECT_EQ(residualvars.eei(1, 1, 1), 1.0);
  EXPECT_EQ(residualvars.eei(1, 2, 1), 0.0);
  EXPECT_EQ(residualvars.varvecres(1), 1.0);
  EXPECT_EQ(residualvars.varvecres(2), 0.0);
  EXPECT_EQ(residualvars.sige(2, 2), 1.0);

  // With a PEQ effect the records are not independent: no shortcut, and
  // the flag is switched off.
  reset();
  make_residual_model({1, 1}, "Original");
  model.kovrnd(1) = "PEQ";
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  set_combinations({{2}}, 399);
  numbers.nq_repeats = 1;
  set_counts(1, 1, 2);
  fixparameters.fixedrand(0) = true;
  model.identity(0) = true;
  run_rinverse({1.0, 0.5}, 0, invalid);
  EXPECT_FALSE(model.identity(0));
  const Square r = symmetric(2, {1.5, 0.5, 1.5});
  EXPECT_LT(max_diff(block_of(residualvars.eei, 1, 1), lapack_inverse(r)), 1e-12);
}

TEST_F(Rinverse, AnalysisTypeOutsideOneToFourStops) {
  make_residual_model({1}, "Variance");
  set_combinations({{1}}, 399);
  set_counts(1, 0, 1);
  model.anal_type = 5;
  bool invalid = false;
  auto s = run_rinverse({1.0}, 0, invalid);
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(s.stop, "rinverse: analysis type 5 has no residual covariances");
  EXPECT_TRUE(residualvars.sige.allocated());
}

// ---- Derivatives against central differences ------------------------------

struct Snapshot {
  std::vector<Square> eei;
  std::vector<double> detres;
  Square sige, sigr;
};

class RinverseDerivs : public Rinverse {
 protected:
  Snapshot snap() {
    Snapshot s;
    for (std::int32_t c = 1; c <= combinations.ncombi; ++c) {
      s.eei.push_back(block_of(residualvars.eei, 1, c));
      s.detres.push_back(residualvars.detres(c));
    }
    s.sige = leading(residualvars.sige, numbers.nq);
    s.sigr = leading(residualvars.sigr, numbers.nq);
    return s;
  }
  Snapshot at(std::vector<double> x) {
    bool invalid = true;
    auto o = run_rinverse(x, 0, invalid);
    EXPECT_FALSE(o.stopped) << o.stop;
    EXPECT_FALSE(invalid);
    return snap();
  }

  // The derivative arrays at x (parameterisation of the model) against
  // central differences at xfd (parameters of the same point, whose k-th
  // is derivative k) evaluated under fd_word.
  void check(const std::vector<double>& x, const std::vector<double>& xfd,
             const std::string& fd_word) {
    bool invalid = true;
    auto o = run_rinverse(x, 1, invalid);
    ASSERT_FALSE(o.stopped) << o.stop;
    ASSERT_FALSE(invalid);
    const auto words = estimates.para_form;
    // The arrays of the derivative call, copied before the differences.
    const auto rd0 = residualvars.rd0;
    const auto rd = residualvars.rd;
    const auto rdr = residualvars.rdr;
    const auto trres1 = residualvars.trres1;
    const auto llrdr = residualvars.llrdr;
    const Snapshot base = snap();
    for (auto& w : estimates.para_form) w = fd_word;
    const std::int32_t nq = numbers.nq;
    for (std::int32_t k = 1; k <= estimates.nrderivs; ++k) {
      SCOPED_TRACE("derivative " + std::to_string(k));
      const auto kk = static_cast<std::size_t>(k - 1);
      const double h = 1e-5 * std::max(1.0, std::abs(xfd[kk]));
      auto up = xfd, down = xfd;
      up[kk] += h;
      down[kk] -= h;
      const Snapshot a = at(up), b = at(down);
      Square dsig(nq);
      for (int i = 0; i < nq * nq; ++i) {
        const auto u = static_cast<std::size_t>(i);
        dsig.v[u] = (a.sige.v[u] - b.sige.v[u] + a.sigr.v[u] - b.sigr.v[u]) / (2 * h);
      }
      Square got(nq);
      for (int j = 0; j < nq; ++j)
        for (int i = 0; i < nq; ++i) got(i, j) = rd0(i + 1, j + 1, k);
      EXPECT_LT(max_diff(got, dsig), 1e-6);
      for (std::int32_t c = 1; c <= combinations.ncombi; ++c) {
        const auto cc = static_cast<std::size_t>(c - 1);
        if (residualvars.eei.order(c) == 0) continue;
        SCOPED_TRACE("combination " + std::to_string(c));
        const int n = residualvars.eei.order(c);
        Square dinv(n);
        for (int i = 0; i < n * n; ++i) {
          const auto u = static_cast<std::size_t>(i);
          dinv.v[u] = (a.eei[cc].v[u] - b.eei[cc].v[u]) / (2 * h);
        }
        const double scale = 1.0 + dinv.max_abs();
        EXPECT_LT(max_diff(block_of(rdr, k, c), dinv), 1e-6 * scale);
        const double ddet = (a.detres[cc] - b.detres[cc]) / (2 * h);
        EXPECT_NEAR(trres1(k, c), combinations.nncombi(c) * ddet, 1e-6 * (1 + std::abs(ddet)));
        // E^-1 dR = -(dE^-1) R.
        Square minus = dense_reference::multiply(dinv, lapack_inverse(base.eei[cc]));
        for (double& v : minus.v) v = -v;
        EXPECT_LT(max_diff(block_of(rd, k, c), minus), 1e-6 * scale);
        if (!llrdr(c, k)) {
          EXPECT_EQ(dinv.max_abs(), 0.0);
        }
      }
    }
    estimates.para_form = words;
  }
};

TEST_F(RinverseDerivs, VarianceAndOriginalWithPeqEffect) {
  for (const char* word : {"Variance", "Original"}) {
    SCOPED_TRACE(word);
    reset();
    peq_model(word, "INDESCR");
    check(std::string(word) == "Variance" ? variance_params() : original_params(),
          original_params(), "Original");
  }
}

TEST_F(RinverseDerivs, CholeskyFactorOfPeqEffect) {
  // The PEQ matrix held by its factor (an analysis of principal
  // components): its two columns of three traits, trait 3 without repeated
  // records taking no diagonal element, in the trait order and in another
  // pivot order, on the scale of the factor and of the logs of its
  // diagonal.
  // At full rank the place of trait 3 takes no diagonal element (its
  // column then holds the covariances of the other traits).
  struct Case {
    const char* name;
    bool logs;
    std::vector<int> pivots;  // trait (0-based) at each place
    int rank;
  };
  for (const Case& cs : {Case{"plain", false, {0, 1, 2}, 2}, Case{"log scale", true, {0, 1, 2}, 2},
                         Case{"pivoted", true, {1, 0, 2}, 2}, Case{"full rank", true, {0, 1, 2}, 3},
                         Case{"trait 3 first", true, {2, 0, 1}, 3}}) {
    SCOPED_TRACE(cs.name);
    reset();
    peq_model("Cholesky", "INDESCR");
    model.krfit(1) = cs.rank;
    estimates.logdiagonals(1) = cs.logs;
    for (int j = 0; j < 3; ++j) estimates.index(j + 1, 1) = cs.pivots[static_cast<std::size_t>(j)] + 1;
    Square l(3);
    const double vals[3][3] = {{1.4, 0, 0}, {0.4, 1.1, 0}, {0.3, -0.2, 0.8}};
    std::vector<std::pair<int, int>> skip;
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k <= j && k < cs.rank; ++k) {
        if (cs.pivots[static_cast<std::size_t>(j)] == 2 && cs.pivots[static_cast<std::size_t>(k)] == 2) {
          skip.push_back({j, k});
          continue;
        }
        l(cs.pivots[static_cast<std::size_t>(j)], k) = vals[j][k];
      }
    std::vector<double> x = factor_params(cholesky_lower(e_), 3, {0, 1, 2}, false);
    for (double v : factor_params(l, cs.rank, cs.pivots, cs.logs, skip)) x.push_back(v);
    x.push_back(0.0);
    check(x, x, "Cholesky");
  }
}

TEST_F(RinverseDerivs, CholeskyFactorsPivotedLogScaleAndReducedRank) {
  struct Case {
    const char* name;
    bool logs;
    std::vector<int> pivots;  // trait (0-based) at each place
    int rank;
  };
  for (const Case& cs : {Case{"plain", false, {0, 1, 2}, 3}, Case{"log scale", true, {0, 1, 2}, 3},
                         Case{"pivoted", true, {1, 2, 0}, 3}, Case{"reduced rank", false, {0, 1, 2}, 2}}) {
    SCOPED_TRACE(cs.name);
    reset();
    make_residual_model({3}, "Cholesky");
    model.krfit(0) = cs.rank;
    estimates.logdiagonals(0) = cs.logs;
    if (cs.rank == 3) {
      set_combinations({{1, 1, 1}, {1, 0, 1}, {0, 1, 0}, {1, 1, 0}}, 399);
    } else {
      set_combinations({{1, 1, 0}, {0, 1, 1}, {1, 0, 1}, {1, 0, 0}}, 399);
    }
    const int np = cs.rank == 3 ? 6 : 5;
    set_counts(np, 0, np);
    for (int j = 0; j < 3; ++j) estimates.index(j + 1, 0) = cs.pivots[static_cast<std::size_t>(j)] + 1;
    // A factor with rows in trait order whose pivot-order rows are lower
    // triangular.
    Square l(3);
    const double vals[3][3] = {{1.3, 0, 0}, {0.4, 1.1, 0}, {-0.3, 0.5, 0.9}};
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k <= j && k < cs.rank; ++k)
        l(cs.pivots[static_cast<std::size_t>(j)], k) = vals[j][k];
    const auto x = factor_params(l, cs.rank, cs.pivots, cs.logs);
    check(x, x, "Cholesky");
  }
}

TEST_F(RinverseDerivs, CanonicalDecompositionOnEveryScale) {
  for (const char* form : {"ORIGINAL", "LOGARITH", "LOGISTIC"}) {
    SCOPED_TRACE(form);
    reset();
    make_residual_model({2, 2}, "CanonDec");
    penalties.can_form = form;
    set_combinations({{1, 1}, {1, 0}, {0, 1}}, 399);
    set_counts(0, 0, 6, 6);
    std::vector<double> x;
    for (double lam : {0.3, 0.6}) {
      const std::string f = form;
      x.push_back(f == "ORIGINAL" ? lam : f == "LOGARITH" ? std::log(lam)
                                                          : std::log(lam / (1 - lam)));
    }
    for (double t : {1.5, 0.4, 0.3, 2.0}) x.push_back(t);
    check(x, x, "CanonDec");
  }
}

TEST_F(RinverseDerivs, LargeCombinationsUseTheLibraryKernels) {
  // One trait with a PEQ effect; a combination of 60 records is inverted
  // and multiplied by the library, one of 2 by the plain loops.
  make_residual_model({1, 1}, "Original");
  model.kovrnd(1) = "PEQ";
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  set_combinations({{60}, {2}}, 399);
  numbers.nq_repeats = 1;
  set_counts(1, 1, 2);
  Square e(1), p(1);
  e(0, 0) = 3.0;
  p(0, 0) = 0.8;
  bool invalid = true;
  run_rinverse({3.0, 0.8}, 0, invalid);
  ASSERT_FALSE(invalid);
  const Square r = record_matrix({60}, e, p, "XXXXXXX");
  EXPECT_LT(max_diff(block_of(residualvars.eei, 1, 1), lapack_inverse(r)), 1e-12);
  EXPECT_NEAR(residualvars.detres(1), lapack_logdet(r), 1e-10);
  check({3.0, 0.8}, {3.0, 0.8}, "Original");
}

// ---- Record-level matrices -----------------------------------------------

TEST_F(Rinverse, RecordMatricesFollowTheRepeatedRecordsCode) {
  make_residual_model({3}, "Variance");
  const Square e = symmetric(3, {4, 1, 0.5, 5, 1.2, 3});
  const Square p = symmetric(3, {2, 0.6, 0.4, 1.5, 0.3, 1.0});
  const Square h = symmetric(3, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  const std::vector<std::int32_t> counts = {2, 0, 3};
  const std::vector<std::int32_t> times = {1, 2, 2, 5, 1};
  residualvars.iitime.allocate(5);
  for (int i = 0; i < 5; ++i) residualvars.iitime(i + 1) = times[static_cast<std::size_t>(i)];
  base::Mat<double> sige = dense_reference::to_mat(e, 3), sigr = dense_reference::to_mat(p, 3),
                    hh = dense_reference::to_mat(h, 3);
  for (const char* code : {"XXXXXXX", "INDESCR", "ALIGNED", "TSELECT", "ZEROALL"}) {
    SCOPED_TRACE(code);
    residualvars.repeat_resids = code;
    base::Vec<double> half(15, "half");
    get_sigres(5, 3, 3, counts, sige, sigr, half);
    EXPECT_LT(max_diff(dense_reference::from_half(half, 5), record_matrix(counts, e, p, code, times)),
              1e-15);
    EXPECT_FALSE(residualvars.zigdiag);
    const Square zero(3);
    for (std::int32_t irand : {0, 1}) {
      base::Mat<double> ww(7, 7, "ww");
      ww.fill(9.0);
      get_wwrdr(irand, 3, 7, counts, hh, ww);
      const std::string rule = irand > 0 && std::string(code) == "XXXXXXX" ? "INDESCR" : code;
      const Square want = irand > 0 ? record_matrix(counts, zero, h, rule, times)
                                    : record_matrix(counts, h, zero, rule, times);
      Square got(7);
      for (int j = 0; j < 7; ++j)
        for (int i = 0; i < 7; ++i) got(i, j) = ww(i + 1, j + 1);
      Square want7(7);
      for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) want7(i, j) = want(i, j);
      EXPECT_LT(max_diff(got, want7), 1e-15) << "irand " << irand;
    }
  }
  // One trait: diagonal exactly when no permanent part links the records.
  base::Vec<double> half(6, "half");
  numbers.nq = 1;
  const std::vector<std::int32_t> one = {3};
  base::Mat<double> s1(1, 1, "s1"), r1(1, 1, "r1");
  s1(1, 1) = 2.0;
  get_sigres(3, 1, 1, one, s1, r1, half);
  EXPECT_TRUE(residualvars.zigdiag);
  r1(1, 1) = 1e-300;
  get_sigres(3, 1, 1, one, s1, r1, half);
  EXPECT_FALSE(residualvars.zigdiag);
  base::Mat<double> ww(3, 3, "ww");
  auto s = capture([&] { get_wwrdr(0, 2, 3, one, hh, ww); });
  EXPECT_EQ(s.stop, "get_wwrdr: the derivative matrix has order 2, not the number of traits 1");
}

// ---- Random regression: residual matrices of the steps --------------------

TEST_F(Rinverse, RandomRegressionStepsAndTheirCholeskyDerivatives) {
  struct Case {
    int nq;
    bool mecovs0;
    bool logs;
  };
  for (const Case& cs : {Case{1, false, false}, Case{1, false, true}, Case{2, false, true},
                         Case{2, true, false}}) {
    SCOPED_TRACE("nq " + std::to_string(cs.nq) + (cs.mecovs0 ? " diagonal" : "") +
                 (cs.logs ? " log" : ""));
    reset();
    const int steps = 3;
    make_model({cs.nq}, cs.nq, steps);
    model.anal_type = cs.nq == 1 ? 3 : 4;
    options.randreg = true;
    combinations.rrmecovs0 = cs.mecovs0;
    estimates.logdiagonals(0) = cs.logs;
    model.identity.assign(0, 0, false);
    set_combinations({std::vector<std::int32_t>(static_cast<std::size_t>(cs.nq), 1)}, 399);
    const int per = cs.mecovs0 ? cs.nq : cs.nq * (cs.nq + 1) / 2;
    set_counts(per * steps, 0, per * steps);
    std::vector<double> x;
    std::vector<Square> want;
    for (int s = 0; s < steps; ++s) {
      Square l(cs.nq);
      for (int j = 0; j < cs.nq; ++j)
        for (int k = 0; k <= j; ++k)
          l(j, k) = j == k ? 1.0 + 0.5 * s + 0.3 * j : (cs.mecovs0 ? 0.0 : 0.2 - 0.1 * s);
      for (int k = 0; k < cs.nq; ++k)
        for (int j = k; j < cs.nq; ++j) {
          if (cs.mecovs0 && j > k) break;
          x.push_back(j == k && cs.logs ? std::log(l(j, k)) : l(j, k));
        }
      Square lt(cs.nq);
      for (int i = 0; i < cs.nq; ++i)
        for (int j = 0; j < cs.nq; ++j) lt(i, j) = l(j, i);
      want.push_back(dense_reference::multiply(l, lt));
    }
    bool invalid = true;
    auto o = run_rinverse(x, 1, invalid);
    ASSERT_FALSE(o.stopped) << o.stop;
    EXPECT_FALSE(invalid);
    EXPECT_EQ(estimates.mestep, steps + 1);
    int r = 0;
    for (int s = 0; s < steps; ++s) {
      EXPECT_LT(max_diff(dense_reference::from_half(
                             [&] {
                               base::Vec<double> h(cs.nq * (cs.nq + 1) / 2, "h");
                               for (int i = 1; i <= h.size(); ++i) h(i) = residualvars.eevec(i, s + 1);
                               return h;
                             }(),
                             cs.nq),
                         want[static_cast<std::size_t>(s)]),
                1e-12);
      for (int i = 0; i < cs.nq; ++i)
        for (int j = i; j < cs.nq; ++j) {
          if (cs.mecovs0 && j > i) continue;
          EXPECT_NEAR(residualvars.varvecres(++r), want[static_cast<std::size_t>(s)](i, j), 1e-12);
        }
    }
    // qqemat against central differences of the step's matrix.
    const auto qq = residualvars.qqemat;
    for (int s = 0; s < steps; ++s)
      for (int p = 1; p <= per; ++p) {
        const auto k = static_cast<std::size_t>(s * per + p - 1);
        const double h = 1e-6;
        auto up = x, down = x;
        up[k] += h;
        down[k] -= h;
        run_rinverse(up, 0, invalid);
        const auto a = residualvars.eevec;
        run_rinverse(down, 0, invalid);
        const auto b = residualvars.eevec;
        for (int i = 1; i <= cs.nq; ++i)
          for (int j = i; j <= cs.nq; ++j) {
            const std::int32_t pos = ihmssf(i, j, cs.nq);
            const double fd = (a(pos, s + 1) - b(pos, s + 1)) / (2 * h);
            EXPECT_NEAR(qq(i, j, p, s + 1), fd, 1e-6) << "step " << s + 1 << " parameter " << p;
            EXPECT_EQ(qq(i, j, p, s + 1), qq(j, i, p, s + 1));
          }
      }
  }
}

}  // namespace
}  // namespace tarsil::testing
