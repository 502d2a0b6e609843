// The design entries of B-spline covariables in a record's row: the basis
// values of the covariable's orders at the record's value as it stands,
// against a Cox-de Boor recursion written here, the same in any unit of
// the values (the knots in that unit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basis_reference.h"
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
//  1 "w" of degree 2, orders 0..2 (all three functions), equations 1..3,
//        its values 1 to 7;
//  2 "v" of degree 1, orders 1..1 (the second function), equation 4 + 1,
//        its values 0 to 5.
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
    ssplines.bspldeg.assign(1, 2, 0);
    ssplines.bspldeg(1) = 2, ssplines.bspldeg(2) = 1;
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

TEST_F(BsplineRow, BasisValuesOfTheOrdersAtTheValueAsItStands) {
  const struct {
    double w, v;
  } cases[] = {{3.0, 5.0}, {2.5, 0.4}, {7.0, 0.0}, {1.2, 4.5}};
  for (const double unit : {1.0, 1e-6, 37.0}) {
    ssplines.knots = {bspline_knots(1.0 * unit, 7.0 * unit, 2, 3), bspline_knots(0.0, 5.0 * unit, 1, 2)};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.w) + " " + std::to_string(c.v) + " in the unit " + std::to_string(unit));
      dvec(1) = c.w * unit, dvec(2) = c.v * unit;
      accum_covarvec(1, 1, 2, dvec);
      const std::vector<double> w = bspline_row(1.0, 7.0, 2, 3, c.w), v = bspline_row(0.0, 5.0, 1, 2, c.v);
      for (int j = 1; j <= 3; ++j) {
        EXPECT_NEAR(datavecs.xcov(j, 1), w[static_cast<std::size_t>(j - 1)], 1e-12) << j;
        EXPECT_EQ(datavecs.icov(j, 1), j);
      }
      EXPECT_NEAR(datavecs.xcov(4, 1), v[1], 1e-12);
      EXPECT_EQ(datavecs.icov(4, 1), 5);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
