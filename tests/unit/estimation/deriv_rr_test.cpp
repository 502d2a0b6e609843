// Derivative design rows of random-regression records for a parameter of a
// reduced-rank effect: each record's rows against the dense product of its
// basis values with the rows of the factor's derivative that belong to its
// trait (or to each effect of a correlated pair).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../equations/reset_state.h"
#include "estimation/derivatives/derivatives.h"
#include "scratch_dir.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/phimat.h"

namespace tarsil::testing {

namespace {

const double basis[3][3] = {{0.7071067811865476, -1.224744871391589, 1.5811388300841898},
                            {0.7071067811865476, 0.0, -0.7905694150420949},
                            {0.7071067811865476, 1.224744871391589, 1.5811388300841898}};

class DerivRowsRr : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_all_state();
    numbers.krand = 1;
    phimat.nphi = 1;
    phimat.kkphi.assign(4, 1, 0);
    phimat.kkphi(1, 1) = 2;  // the second control variable of the records
    phimat.phi.allocate(1, 1);
    phimat.llphi.allocate(1, 1);
    phimat.phi(1).allocate(3, 3);
    phimat.llphi(1).allocate(3, 3);
    for (int l = 1; l <= 3; ++l)
      for (int k = 1; k <= 3; ++k) {
        phimat.phi(1)(l, k) = basis[l - 1][k - 1];
        phimat.llphi(1)(l, k) = basis[l - 1][k - 1] != 0.0;
      }
    model.kkmeta.assign(0, 1, 1);
    model.krfit.assign(0, 1, 2);  // rank 2
    model.kkfit.assign(0, 1, 3);
    model.ksigam.assign(0, 1, 0);
    ddvecs.d1vec.assign(8, 4, 0.0);
    // The factor's derivative: regression coefficients by components,
    // with an exact 1 and zeros as a derivative with respect to one element
    // of the factor would have, and other values.
    hh.assign(3, 2, 0.0);
    hh(1, 1) = 1.0;
    hh(2, 1) = -0.4;
    hh(2, 2) = 0.75;
    hh(3, 2) = 2.5;
  }
  void TearDown() override {
    reset_all_state();
    ScratchDirTest::TearDown();
  }

  // One subject with records of the given traits and control-variable
  // levels (the level in the second row of datavecs.imeta).
  static void subject(const std::vector<int>& traits, const std::vector<int>& ages) {
    DatavecsBlock& d = datavecs;
    d.nobs = static_cast<int>(traits.size());
    d.ynq.assign(1, 4, 0);
    d.imeta.assign(2, 4, 0);
    for (int i = 1; i <= d.nobs; ++i) {
      d.ynq(i) = traits[static_cast<std::size_t>(i - 1)];
      d.imeta(1, i) = 3;  // another control variable
      d.imeta(2, i) = ages[static_cast<std::size_t>(i - 1)];
    }
  }

  // Sum over k of phi(age, k) hh(s + k, j) for k = 1..n.
  double dense(int age, int s, int n, int j) const {
    double x = 0.0;
    for (int k = 1; k <= n; ++k) x += basis[age - 1][k - 1] * hh(s + k, j);
    return x;
  }

  base::Mat<double> hh{"hh"};
};

}  // namespace

// Two traits: trait 1 has coefficients 1-2 of the factor's rows, trait 2
// the third; every other position, and every column past the subject's
// records (also those of a larger subject before), is zero.
TEST_F(DerivRowsRr, RecordsOfSeveralTraits) {
  numbers.nq = 2;
  model.ksfit.assign(1, 2, 0);
  model.ksfit(1, 1) = 2;
  model.ksfit(1, 2) = 1;
  model.kranno.assign(1, 2, 1);
  ddvecs.kkst.assign(2, 2, 0);
  ddvecs.kkst(1, 1) = 1;
  ddvecs.kkst(1, 2) = 3;
  ddvecs.d1vec.fill(7.0);  // left over from elsewhere
  subject({1, 2, 1, 2}, {1, 3, 2, 2});
  get_d1vec_rreg(1, 3, 2, hh);
  for (int i = 1; i <= 4; ++i) {
    const int iq = datavecs.ynq(i), age = datavecs.imeta(2, i);
    for (int k = 1; k <= 8; ++k) {
      const int j = k - ddvecs.kkst(1, iq);
      const double want = j >= 1 && j <= 2 ? (iq == 1 ? dense(age, 0, 2, j) : dense(age, 2, 1, j)) : 0.0;
      EXPECT_DOUBLE_EQ(ddvecs.d1vec(k, i), want) << "position " << k << " record " << i;
    }
  }
  // A smaller subject: its record, then zeros; the effect not fitted for
  // trait 2 leaves that record's column zero.
  model.kranno(1, 2) = 0;
  subject({2, 1}, {3, 3});
  get_d1vec_rreg(1, 3, 2, hh);
  for (int i = 1; i <= 4; ++i)
    for (int k = 1; k <= 8; ++k) {
      const double want = i == 2 && (k == 2 || k == 3) ? dense(3, 0, 2, k - 1) : 0.0;
      EXPECT_DOUBLE_EQ(ddvecs.d1vec(k, i), want) << "position " << k << " record " << i;
    }
}

// A correlated pair: the first effect's positions from the first rows of
// the derivative, the partner's (one coefficient) from the row after them,
// at the same level; the partner's positions are written also for a
// record whose trait has no first effect.
TEST_F(DerivRowsRr, CorrelatedPair) {
  numbers.nq = 1;
  model.ksigam(1) = -1;
  model.ksfit.assign(1, 1, 3);
  model.kranno.assign(1, 1, 1);
  model.kranno2.assign(1, 1, 2);
  model.kzfit.assign(2, 1, 0);
  model.kzfit(1, 1) = 2;
  model.kzfit(2, 1) = 1;
  model.add_sigam.assign(2, 1, 0);
  model.add_sigam(2, 1) = 2;
  ddvecs.kkst.assign(2, 1, 0);
  ddvecs.kkst(1, 1) = 1;
  ddvecs.kkst(2, 1) = 3;
  subject({1, 1}, {1, 3});
  get_d1vec_rreg(1, 3, 2, hh);
  for (int i = 1; i <= 2; ++i) {
    const int age = datavecs.imeta(2, i);
    for (int j = 1; j <= 2; ++j) {
      EXPECT_DOUBLE_EQ(ddvecs.d1vec(1 + j, i), dense(age, 0, 2, j));
      EXPECT_DOUBLE_EQ(ddvecs.d1vec(3 + j, i), dense(age, 2, 1, j));
    }
    EXPECT_EQ(ddvecs.d1vec(1, i), 0.0);
  }
  model.kranno(1, 1) = 0;
  get_d1vec_rreg(1, 3, 2, hh);
  for (int j = 1; j <= 2; ++j) {
    EXPECT_EQ(ddvecs.d1vec(1 + j, 1), 0.0);
    EXPECT_DOUBLE_EQ(ddvecs.d1vec(3 + j, 1), dense(1, 2, 1, j));
  }
}

}  // namespace tarsil::testing
