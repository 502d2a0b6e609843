// The design entries of B-spline covariables in a record's row: the basis
// values of the covariable's orders at the position of the record's
// rounded value in the list of distinct values.
#include <gtest/gtest.h>

#include <string>

#include "equations/recoding/covarvec.h"
#include "scratch_dir.h"
#include "state/datavecs.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/ssplines.h"

namespace tarsil::testing {
namespace {

// One trait, two B-spline covariables from data columns 1 and 2:
//  1 "w" orders 0..2 (all three functions), equations 1..3, set 1 with the
//        values 1, 3, 7;
//  2 "v" orders 1..1 (the second function), equation 4 + 1, set 2 with 0, 5.
// The basis value of function j at position v of set s is 100 s + 10 j + v.
class BsplineRow : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    numbers.nq = 1;
    numbers.ncov.assign(1, 1, 2);
    model.nreg.assign(19, 1, 0);
    model.nreg0.assign(19, 1, 0);
    model.nreg(1, 1) = 2;
    model.nreg(2, 1) = 1, model.nreg0(2, 1) = 1;
    mudmap.cv_type.assign(19, 1, std::string("BSP"));
    mudmap.cv_dcolno.assign(19, 1, 0);
    mudmap.cv_dcolno(1, 1) = 1, mudmap.cv_dcolno(2, 1) = 2;
    mudmap.cv_start.assign(19, 1, 0);
    mudmap.cv_start(2, 1) = 4;
    mudmap.cv_nested.assign(19, 1, false);
    means.cv_xbar.assign(19, 1, 0.0);
    ssplines = SsplinesBlock{};
    ssplines.nbspl = 2;
    ssplines.bsplno.assign(19, 1, 0);
    ssplines.bsplno(1, 1) = 1, ssplines.bsplno(2, 1) = 2;
    ssplines.bsp_nlev.assign(1, 2, 0);
    ssplines.bsp_nlev(1) = 3, ssplines.bsp_nlev(2) = 2;
    ssplines.bsp_codes.allocate(3, 2);
    ssplines.bsp_codes(1, 1) = 1, ssplines.bsp_codes(2, 1) = 3, ssplines.bsp_codes(3, 1) = 7;
    ssplines.bsp_codes(1, 2) = 0, ssplines.bsp_codes(2, 2) = 5;
    ssplines.bspmat.allocate(5, 3, 2);
    for (int s = 1; s <= 2; ++s)
      for (int v = 1; v <= 3; ++v)
        for (int j = 1; j <= 5; ++j) ssplines.bspmat(j, v, s) = 100 * s + 10 * j + v;
    datavecs.xcov.assign(8, 1, -1.0);
    datavecs.icov.assign(8, 1, -1);
    dvec.allocate(1, 2);
  }
  void TearDown() override {
    ssplines = SsplinesBlock{};
    ScratchDirTest::TearDown();
  }
  base::Vec<double> dvec{"dvec"};
};

TEST_F(BsplineRow, BasisValuesOfTheOrdersAtTheValuesPosition) {
  const struct {
    double w, v;
    int pw, pv;  // positions in the lists
  } cases[] = {{3.0, 5.0, 2, 2}, {2.5, 0.4, 2, 1}, {7.2, -0.4, 3, 1}, {0.5, 4.5, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " " + std::to_string(c.v));
    dvec(1) = c.w, dvec(2) = c.v;
    accum_covarvec(1, 1, 2, dvec);
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(datavecs.xcov(j, 1), 110 + 10 * j + c.pw - 10) << j;
      EXPECT_EQ(datavecs.icov(j, 1), j);
    }
    EXPECT_EQ(datavecs.xcov(4, 1), 220 + c.pv);
    EXPECT_EQ(datavecs.icov(4, 1), 5);
  }
  dvec(1) = 4.0, dvec(2) = 0.0;
  EXPECT_REFUSAL(capture([&] { accum_covarvec(1, 1, 2, dvec); }), "bspl code not found");
}

}  // namespace
}  // namespace tarsil::testing
