// The dense store of the coefficient matrix and the dense numbering: the
// lower triangle holds the matrix, the strict upper one is copy space;
// equations set to zero get no row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/stops.h"
#include "equations/dense/dense_equations.h"
#include "equations/ordering/eqnorders.h"
#include "reset_state.h"
#include "state/densemme.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/orders.h"
#include "state/snp_analyses.h"
#include "state/sparse.h"

namespace tarsil {
namespace {

// Checks the dense coefficient store through global state blocks, which each test fills directly
// before calling the routines. The fixture resets all state before and after each test, so nothing
// leaks between them, and sizes the arrays for five equations. One test follows values between the
// two triangles; the others cover the renumbering that leaves out equations and the copy that
// relies on it.
class DenseStore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_all_state();
    numbers.nsrow = 5;
    densemme.zhzfull.assign(5, 5, 0.0);
    densemme.zhzdia.assign(1, 5, 0.0);
    sparse.xrhs.assign(1, 5, 1.0);
  }
  void TearDown() override { testing::reset_all_state(); }
};

TEST_F(DenseStore, AddReadClearAndMirror) {
  add2_densemme(3, 5, 1.5);
  add2_densemme(5, 3, 2.0);
  add2_densemme(2, 2, 4.0);
  EXPECT_EQ(densemme.zhzfull(5, 3), 3.5);
  EXPECT_EQ(densemme.zhzfull(3, 5), 0.0);
  EXPECT_EQ(get4_densemme(3, 5, 5), 3.5);
  EXPECT_EQ(get4_densemme(5, 3, 5), 3.5);
  EXPECT_EQ(get4_densemme(0, 5, 5), 0.0);
  EXPECT_EQ(densemme_nonzeros(), 2);
  EXPECT_THROW(add2_densemme(0, 2, 1.0), ProgrammedStop);

  zhz_low2upp(true);
  EXPECT_EQ(densemme.zhzfull(3, 5), 3.5);
  EXPECT_EQ(densemme.zhzdia(2), 4.0);
  init_densemme(1);  // the lower triangle and the diagonal only
  EXPECT_EQ(densemme.zhzfull(5, 3), 0.0);
  EXPECT_EQ(densemme.zhzfull(2, 2), 0.0);
  EXPECT_EQ(densemme.zhzfull(3, 5), 3.5);
  EXPECT_EQ(sparse.xrhs(4), 0.0);
  // With false the copy runs the other way, restoring the cleared lower triangle from the upper
  // one.
  zhz_low2upp(false);
  EXPECT_EQ(densemme.zhzfull(5, 3), 3.5);
  init_densemme(0);
  EXPECT_EQ(densemme.zhzfull(3, 5), 0.0);
}

// Row 3 becomes row 2, so xhx(1, 3) arrives at zhzfull(2, 1); the 7.0 belongs to equation 2 and is
// dropped.
TEST_F(DenseStore, CovariableProductsKeptWhateverTheirSize) {
  numbers.lim1 = 3;
  mmequations.cv_minus = 0;
  orders.ieqnew.assign(1, 5, 0);
  orders.ieqnew(1) = 1;
  orders.ieqnew(2) = 0;  // left out of the system
  orders.ieqnew(3) = 2;
  sparse.xhx.assign(3, 3, 0.0);
  sparse.xhx(1, 3) = 5e-9;
  sparse.xhx(1, 2) = 7.0;
  sparse.xhx(1, 1) = 2.0;
  sparse.xhx(3, 3) = 0.0;
  xhx2dense(3);
  EXPECT_EQ(densemme.zhzfull(2, 1), 5e-9);
  EXPECT_EQ(densemme.zhzfull(1, 1), 2.0);
  EXPECT_EQ(densemme_nonzeros(), 2);
}

TEST_F(DenseStore, NumberingLeavesOutZeroEquations) {
  mmequations.neqns = 6;
  mmequations.nzero = 2;
  mmequations.ieqzero.assign(1, 2, 0);
  mmequations.ieqzero(1) = 2;
  mmequations.ieqzero(2) = 5;
  set_jeq();
  set_ieqnew0(6);
  EXPECT_EQ(numbers.nsrow, 4);
  const int jeq[6] = {1, 0, 2, 3, 0, 4};
  // The inverse map is packed: four kept equations, then zeros.
  const int old[6] = {1, 3, 4, 6, 0, 0};
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(orders.jeq(k), jeq[k - 1]);
    EXPECT_EQ(orders.ieqnew(k), jeq[k - 1]);
    EXPECT_EQ(orders.ieqold(k), old[k - 1]);
  }
}

}  // namespace
}  // namespace tarsil
