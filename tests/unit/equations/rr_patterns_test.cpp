// The position-only companions of the random-regression rows and design
// vectors: the occupied positions of a record's row and the structural
// pattern of a subject's design vectors, against patterns formed here from
// a dense design matrix W (records x row positions) and the weight pattern.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "equations/assembly/mmm_data_rr.h"
#include "reset_state.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/sparse.h"

namespace tarsil::testing {
namespace {

// One trait: two fixed effects, one covariable, an ordinary random
// regression of order 3 (slots 3-5) and a social effect of order 2 with
// groups of up to three (two sets of mates, slots 6-9). Three records at
// levels 1, 2, 3 of the control variable; record slot 4 is left over.
struct RrPatterns : ::testing::Test {
  static constexpr int kNobs = 3, kSlots = 9, kLim1 = 2, kMaxnr = 10;
  // phi(level, k): level 1 has a zero third function.
  const double phi[3][3] = {{1.0, -0.5, 0.0}, {1.0, 0.0, 0.7}, {1.0, 0.5, 0.2}};

  void SetUp() override {
    reset_all_state();
    numbers.nq = 1;
    numbers.lim1 = kLim1;
    numbers.maxnr = kMaxnr;
    numbers.mobs = 4;
    numbers.nfxx.assign(1, 1, 2);
    numbers.nfr.assign(1, 1, 1);
    numbers.nrand.assign(1, 1, 2);
    model.nranno.assign(2, 1, 0);
    model.nranno(1, 1) = 1;
    model.nranno(2, 1) = 2;
    model.nranno2.assign(2, 1, 0);
    model.ksfit.assign(2, 1, 0);
    model.ksfit(1, 1) = 3;
    model.ksfit(2, 1) = 2;
    model.kzfit.assign(2, 1, 0);
    model.krfit.assign(1, 2, 0);
    model.ksigam.assign(1, 4, 0);
    model.kkmeta.assign(0, 2, 1);
    model.irmeta.allocate(0, 1, 1, 1);
    model.irmeta.fill(1);
    for (int k = 1; k <= 2; ++k) model.covrand(k, 1) = "   ";
    phimat.phi.allocate(1, 1);
    phimat.llphi.allocate(1, 1);
    phimat.phi(1).assign(3, 3, 0.0);
    phimat.llphi(1).assign(3, 3, false);
    for (int a = 1; a <= 3; ++a)
      for (int k = 1; k <= 3; ++k) {
        phimat.phi(1)(a, k) = phi[a - 1][k - 1];
        phimat.llphi(1)(a, k) = phi[a - 1][k - 1] != 0.0;
      }
    socialeffects.social.assign(2, 1, false);
    socialeffects.social(2, 1) = true;
    socialeffects.mxmates = 3;
    socialeffects.ksocial.assign(1, 1, 1);
    socialeffects.nmates.assign(2, 1, 0);
    socialeffects.idmates.allocate(3, 2, 1);
    // Group 1: animals 11, 12, 13; group 2: animals 14, 15.
    const int members[2][3] = {{11, 12, 13}, {14, 15, 0}};
    for (int g = 1; g <= 2; ++g)
      for (int m = 1; m <= 3; ++m) socialeffects.idmates(m, g, 1) = members[g - 1][m - 1];
    socialeffects.nmates(1, 1) = 3;
    socialeffects.nmates(2, 1) = 2;
    ddvecs.kkst.assign(2, 1, 0);
    ddvecs.kkst(1, 1) = 2;
    ddvecs.kkst(2, 1) = 5;
    ddvecs.dd.assign(kSlots, 4, 0.0);
    ddvecs.lldd.assign(kSlots, 4, false);
    ddvecs.l1dd.assign(kSlots, 4, false);
    ddvecs.zig.assign(4, 4, 0.0);
    ddvecs.llzig.assign(4, 4, false);
    DatavecsBlock& d = datavecs;
    d.nobs = kNobs;
    d.kobs = kNobs;
    d.ynq.assign(1, 4, 1);
    d.yvec.assign(1, 4, 0.0);
    d.igroup.assign(1, 4, 1);
    d.igroup(3) = 2;
    d.imeta.assign(1, 4, 0);
    d.iraand.assign(2, 4, 0);
    d.icov.assign(1, 4, 0);
    d.xcov.assign(1, 4, 0.0);
    d.ieqnr.assign(kSlots, 4, 0);
    for (int i = 1; i <= kNobs; ++i) {
      d.imeta(1, i) = i;
      d.yvec(i) = 1.0 + i;
      d.icov(1, i) = i == 2 ? 2 : 1;
      d.xcov(1, i) = 0.5 * i;
      d.iraand(1, i) = i == 3 ? 14 : 10 + i;
      // Fixed effects: equation 1, and 2 (record 2: removed, position 0).
      d.ieqnr(1, i) = 1;
      d.ieqnr(2, i) = i == 2 ? 0 : 2;
      // The animal's regression: equations 3-5; the mates: 6-9.
      for (int l = 3; l <= kSlots; ++l) d.ieqnr(l, i) = l;
    }
  }
  void TearDown() override { reset_all_state(); }

  // Presence flags and coefficients of the design vectors, set by hand:
  // record 3 (group of two) has one set of mates only; record 1 has no
  // third regression coefficient.
  void set_design() {
    for (int i = 1; i <= kNobs; ++i)
      for (int l = 1; l <= kSlots; ++l) {
        const bool present = !(i == 3 && l >= 8) && !(i == 1 && l == 5);
        ddvecs.lldd(l, i) = present;
        ddvecs.dd(l, i) = present ? 0.25 * l + i : 0.0;
      }
  }

  // The regression at reduced rank, two components with every loading 0;
  // the second term "PEQ", no social effects.
  void set_reduced_rank() {
    socialeffects.social.fill(false);
    options.principal = true;
    model.covrand(2, 1) = "PEQ";
    model.krfit(1) = 2;
    randomvars.sigs.allocate({1, 1, 1}, {3, 2, 2});
    randomvars.sigs.fill(0.0);
  }

  // Row positions at which record i places an entry, densely.
  std::vector<bool> occupied(int i) const {
    std::vector<bool> w(kLim1 + kMaxnr + 1, false);
    const DatavecsBlock& d = datavecs;
    w[0] = true;
    w[d.icov(1, i)] = true;
    for (int l = 1; l <= kSlots; ++l)
      if (ddvecs.lldd(l, i) && d.ieqnr(l, i) > 0) w[kLim1 + d.ieqnr(l, i)] = true;
    return w;
  }
};

TEST_F(RrPatterns, RowPositionsAreTheUnionOverTheWeightedRecords) {
  set_design();
  // Weights: records 1 and 2 correlated, record 3 alone.
  const bool z[3][3] = {{true, true, false}, {true, true, false}, {false, false, true}};
  for (int i = 1; i <= kNobs; ++i)
    for (int j = 1; j <= kNobs; ++j) {
      ddvecs.llzig(i, j) = z[i - 1][j - 1];
      ddvecs.zig(i, j) = z[i - 1][j - 1] ? (i == j ? 2.0 : 0.5) : 0.0;
    }
  base::Vec<bool> lrow(0, kLim1 + kMaxnr, "lrow"), lrow2(0, kLim1 + kMaxnr, "lrow2");
  base::Vec<double> row(0, kLim1 + kMaxnr, "row");
  const struct {
    bool one;
    int p;
  } cases[] = {{false, 1}, {false, 2}, {false, 3}, {true, 1}, {true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "one " << c.one << " record " << c.p);
    std::vector<bool> want(kLim1 + kMaxnr + 1, false);
    for (int i = 1; i <= kNobs; ++i) {
      if (c.one ? i != c.p : !z[i - 1][c.p - 1]) continue;
      const std::vector<bool> w = occupied(i);
      for (std::size_t j = 0; j < w.size(); ++j) want[j] = want[j] || w[j];
    }
    lrow.fill(true);
    get_lrow_rreg(c.one, c.p, lrow);
    for (int j = 0; j <= kLim1 + kMaxnr; ++j) EXPECT_EQ(lrow(j), want[j]) << "position " << j;
    // With every value positive the mask of the formed row is the same.
    if (!c.one) {
      get_row_rreg(c.p, 1, row, lrow2);
      for (int j = 0; j <= kLim1 + kMaxnr; ++j) EXPECT_EQ(lrow2(j), lrow(j)) << "position " << j;
    }
  }
  // A zero covariable value still marks its position; a record without
  // weights marks nothing, position 0 included.
  datavecs.xcov(1, 3) = 0.0;
  get_lrow_rreg(false, 3, lrow);
  EXPECT_TRUE(lrow(datavecs.icov(1, 3)));
  for (int i = 1; i <= kNobs; ++i) ddvecs.llzig(i, 3) = false;
  get_lrow_rreg(false, 3, lrow);
  for (int j = 0; j <= kLim1 + kMaxnr; ++j) EXPECT_FALSE(lrow(j)) << "position " << j;
}

TEST_F(RrPatterns, TwoTraitsUseTheirOwnRecordsAndTheSecondMemberOfAPair) {
  // Two traits under one model, both on one data line: the recoding gives
  // each trait value a design column of its own, so positions come from
  // each record's own column (which differ here in their fixed effects,
  // covariable and pair member), flags from each record. Trait 2's second
  // term is the second member of a correlated pair (effect 3, order 1
  // within the pair), without social effects; the switch has no effect.
  numbers.nq = 2;
  options.equal_model = true;
  options.sigam = true;
  socialeffects.social.fill(false);
  numbers.nfxx.assign(1, 2, 2);
  numbers.nfr.assign(1, 2, 1);
  numbers.nrand.assign(1, 2, 2);
  model.nranno.assign(2, 2, 1);
  model.nranno(2, 2) = 0;
  model.nranno2.assign(2, 2, 0);
  model.nranno2(2, 2) = 3;
  model.ksfit.assign(3, 2, 3);
  model.kzfit.assign(2, 2, 1);
  model.ksigam(3) = -1;
  model.kkmeta.assign(0, 3, 1);
  ddvecs.kkst.assign(2, 2, 2);
  ddvecs.kkst(2, 1) = 5;
  ddvecs.kkst(2, 2) = 5;
  datavecs.ynq(2) = 2;
  set_design();
  // Record 2's own column: slot 6 of trait 2's pair member is equation 9.
  datavecs.ieqnr(6, 2) = 9;
  for (int i = 1; i <= kNobs; ++i)
    for (int j = 1; j <= kNobs; ++j) ddvecs.llzig(i, j) = i != 3 && j != 3;
  std::vector<bool> want(kLim1 + kMaxnr + 1, false);
  for (int i = 1; i <= 2; ++i) {
    const int w = datavecs.ynq(i);
    want[0] = want[datavecs.icov(1, i)] = true;
    for (int l = 1; l <= 2; ++l)
      if (ddvecs.lldd(l, i) && datavecs.ieqnr(l, i) > 0) want[kLim1 + datavecs.ieqnr(l, i)] = true;
    // Trait 1: two blocks of order 3; trait 2: one of 3, then the pair's 1.
    const int last = w == 1 ? 8 : 6;
    for (int l = 3; l <= last; ++l)
      if (ddvecs.lldd(l, i)) want[kLim1 + datavecs.ieqnr(l, i)] = true;
  }
  base::Vec<bool> lrow(0, kLim1 + kMaxnr, "lrow");
  for (const bool one : {false, true}) {
    get_lrow_rreg(one, 2, lrow);
    for (int j = 0; j <= kLim1 + kMaxnr; ++j) EXPECT_EQ(lrow(j), want[j]) << "one " << one << " position " << j;
  }
  // One trait, one-record form: the second member of a pair is marked with
  // its own order (one slot), not stopped.
  numbers.nq = 1;
  datavecs.ieqnr(6, 1) = 6;
  model.nranno(2, 1) = 0;
  model.nranno2(2, 1) = 3;
  get_lrow_rreg(true, 1, lrow);
  for (int l = 6; l <= kSlots; ++l) EXPECT_EQ(lrow(kLim1 + datavecs.ieqnr(l, 1)), l == 6) << "slot " << l;
}

TEST_F(RrPatterns, DesignPatternFollowsTheBasisFlagsAndLoadings) {
  // Leftovers of a larger subject in slot 4 and in every slot.
  ddvecs.lldd.fill(true);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto expect_pattern = [&](auto want) {
    for (int i = 1; i <= 4; ++i)
      for (int l = 1; l <= kSlots; ++l) EXPECT_EQ(ddvecs.lldd(l, i), want(l, i)) << "slot " << l << " record " << i;
  };
  // Full rank: the animal's three flags; the mates' sets, as many as the
  // record's group has mates, never past the block.
  get_lldd_rreg(false);
  expect_pattern([&](int l, int i) {
    if (i > kNobs) return false;
    if (l <= 2) return true;
    if (l <= 5) return phi[i - 1][l - 3] != 0.0;
    const int mates = socialeffects.nmates(datavecs.igroup(i), 1) - 1;
    const int set = (l - 6) / 2 + 1, k = (l - 6) % 2 + 1;
    return set <= mates && phi[i - 1][k - 1] != 0.0;
  });
  // The coefficients of the design vectors give the same marks here (no
  // sum cancels); a later, smaller subject leaves nothing behind.
  get_dvec_rreg(false);
  const base::Mat<bool> from_coefficients = ddvecs.lldd;
  get_lldd_rreg(false);
  for (int i = 1; i <= 4; ++i)
    for (int l = 1; l <= kSlots; ++l) EXPECT_EQ(ddvecs.lldd(l, i), from_coefficients(l, i));
  datavecs.nobs = 1;
  get_dvec_rreg(false);
  datavecs.nobs = kNobs;
  get_lldd_rreg(false);
  datavecs.nobs = 1;
  get_dvec_rreg(false);
  for (int i = 2; i <= 4; ++i)
    for (int l = 1; l <= kSlots; ++l) EXPECT_FALSE(ddvecs.lldd(l, i)) << "slot " << l << " record " << i;
  datavecs.nobs = kNobs;

  // Reduced rank, two components; the second term "PEQ". A component is
  // marked when some flagged basis value meets a non-zero loading (a NaN
  // counts), whatever the sum.
  set_reduced_rank();
  // Component 1 loads only the third function (zero at level 1); component
  // 2 loads the first with +1 and the third with NaN.
  randomvars.sigs(3, 1, 1) = 0.8;
  randomvars.sigs(1, 2, 1) = 1.0;
  randomvars.sigs(3, 2, 1) = nan;
  get_lldd_rreg(true);
  expect_pattern([&](int l, int i) {
    if (i > kNobs) return false;
    if (l <= 2) return true;
    if (l > 4) return false;
    double s = 0.0;
    for (int k = 1; k <= 3; ++k)
      if (phi[i - 1][k - 1] != 0.0) s += std::fabs(phi[i - 1][k - 1] * randomvars.sigs(k, l - 2, 1));
    return std::isnan(s) || s != 0.0;
  });
  // No coefficients, no components: nothing marked.
  model.krfit(1) = 0;
  get_lldd_rreg(true);
  for (int l = 3; l <= kSlots; ++l) EXPECT_FALSE(ddvecs.lldd(l, 1));
  model.krfit(1) = 2;
  model.ksfit(1, 1) = 0;
  options.principal = false;
  get_lldd_rreg(false);
  for (int l = 3; l <= 5; ++l) EXPECT_FALSE(ddvecs.lldd(l, 2));
}

// In the equations of the components every component of a regression is
// present in a record's design vector wherever a basis function is, also
// at a loading of 0 now (the factor and its derivatives move there); the
// pattern pass flags each place a build can fill, with no sum cancelling,
// while the build itself adds only what is not 0.
TEST_F(RrPatterns, ComponentsAtALoadingOfZeroArePresentInThePattern) {
  set_reduced_rank();
  // Component 1 loads the third function alone (0 at level 1); component 2
  // has loadings of 0 in every row.
  randomvars.sigs(3, 1, 1) = 0.8;
  get_dvec_rreg(true);
  for (int i = 1; i <= kNobs; ++i) {
    SCOPED_TRACE(::testing::Message() << "record " << i);
    EXPECT_DOUBLE_EQ(ddvecs.dd(3, i), phi[i - 1][2] * 0.8);
    EXPECT_EQ(ddvecs.dd(4, i), 0.0);
    for (int l = 1; l <= kSlots; ++l) EXPECT_EQ(ddvecs.lldd(l, i), l <= 4) << "slot " << l;
  }
  // Records 1 and 2 weight each other so that their fixed effect sums to 0
  // in record 1's row.
  const double z[3][3] = {{2.0, -2.0, 0.0}, {-2.0, 2.0, 0.0}, {0.0, 0.0, 2.0}};
  for (int i = 1; i <= kNobs; ++i)
    for (int j = 1; j <= kNobs; ++j) {
      ddvecs.zig(i, j) = z[i - 1][j - 1];
      ddvecs.llzig(i, j) = z[i - 1][j - 1] != 0.0;
    }
  base::Vec<double> row(0, kLim1 + kMaxnr, "row");
  base::Vec<bool> lrow(0, kLim1 + kMaxnr, "lrow");
  for (const bool pattern : {false, true}) {
    sparse.llqhq_only = pattern;
    for (int p = 1; p <= kNobs; ++p) {
      SCOPED_TRACE(::testing::Message() << "pattern " << pattern << " record " << p);
      get_row_rreg(p, 1, row, lrow);
      // The rows formed densely: W'R^-1 in the positions of the equations.
      std::vector<double> want(kLim1 + kMaxnr + 1, 0.0);
      for (int i = 1; i <= kNobs; ++i) {
        const double w = z[i - 1][p - 1];
        want[kLim1 + 1] += w;
        if (datavecs.ieqnr(2, i) > 0) want[kLim1 + 2] += w;
        want[kLim1 + 3] += w * ddvecs.dd(3, i);
      }
      EXPECT_EQ(lrow(kLim1 + 1), pattern || want[kLim1 + 1] != 0.0);
      EXPECT_EQ(lrow(kLim1 + 3), pattern || want[kLim1 + 3] != 0.0);
      EXPECT_EQ(lrow(kLim1 + 4), pattern);
      if (!pattern) {
        for (int k = 1; k <= 4; ++k) EXPECT_NEAR(row(kLim1 + k), want[static_cast<std::size_t>(kLim1 + k)], 1e-15) << k;
      }
    }
  }
  sparse.llqhq_only = false;
}

}  // namespace
}  // namespace tarsil::testing
