// The design row of a record in a SNP analysis: SNP covariables first and
// centred on their overall means, the others as in an ordinary run.
#include <gtest/gtest.h>

#include <string>

#include "base/stops.h"
#include "equations/recoding/covarvec.h"
#include "randreg/legendre.h"
#include "state/covmeans.h"
#include "state/datavecs.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "scratch_dir.h"
#include "state/snp_analyses.h"

namespace tarsil::testing {
namespace {

// One trait, three covariables read from data columns 1 to 3:
//  1 "snp"  linear, nested in fixed effect 1 (column 4, codes 7 and 9),
//           equations 0+1 and 0+2 for the two levels;
//  2 "age"  quadratic with intercept, equations 3..5;
//  3 "dim"  Legendre of order 2 without intercept, equations 6..7.
// Each test runs in a scratch folder, where a stop writes its log.
class SnpRow : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    numbers.nq = 1;
    numbers.mreg = 3;
    setup_legendre(4);
    numbers.ncov.assign(1, 1, 3);
    model.nreg.assign(19, 1, 0);
    model.nreg0.assign(19, 1, 1);
    model.nreg(1, 1) = 1;
    model.nreg(2, 1) = 2, model.nreg0(2, 1) = 0;
    model.nreg(3, 1) = 2;
    mudmap.cv_type.assign(19, 1, std::string("POL"));
    mudmap.cv_type(3, 1) = "LEG";
    mudmap.cv_dcolno.assign(19, 1, 0);
    for (int j = 1; j <= 3; ++j) mudmap.cv_dcolno(j, 1) = j;
    mudmap.cv_start.assign(19, 1, 0);
    mudmap.cv_start(2, 1) = 2, mudmap.cv_start(3, 1) = 5;
    mudmap.cv_nested.assign(19, 1, false);
    mudmap.cv_nested(1, 1) = true;
    mudmap.cv_nestcolno.assign(19, 1, 0);
    mudmap.cv_nestcolno(1, 1) = 4;
    mudmap.cv_nesteffno.assign(19, 1, 0);
    mudmap.cv_nesteffno(1, 1) = 1;
    levels.fx_nlev.assign(29, 1, 0);
    levels.fx_nlev(1, 1) = 2;
    levels.fx_codes.allocate(2, 29, 1);
    levels.fx_codes(1, 1, 1) = 7, levels.fx_codes(2, 1, 1) = 9;
    means.cv_xbar.assign(19, 1, 0.0);
    means.cv_xbar(1, 1) = 1.0, means.cv_xbar(2, 1) = 10.0;
    means.cv_min.assign(19, 1, 0.0);
    means.cv_max.assign(19, 1, 0.0);
    means.cv_min(3, 1) = 0.0, means.cv_max(3, 1) = 4.0;
    covmeans.cnest_xbar.allocate(2, 19, 1);
    covmeans.cnest_xbar(2, 1, 1) = 1.5;
    datavecs.xcov.assign(8, 1, -1.0);
    datavecs.icov.assign(8, 1, -1);
    snp_analyses.nqtl = 1;
    snp_analyses.qtleff.assign(42, 29, 0);
    snp_analyses.qtleff(1, 1) = 1;
    dvec.allocate(1, 4);
    dvec(1) = 2.0, dvec(2) = 12.0, dvec(3) = 3.0, dvec(4) = 9.0;  // level 2
  }
  base::Vec<double> dvec{"dvec"};
};

TEST_F(SnpRow, SameLayoutAsOrdinaryRowButSnpCentredOnOverallMean) {
  accum_covarvec(1, 1, 4, dvec);
  base::Vec<double> plain(1, 6, "plain");
  for (int s = 1; s <= 6; ++s) plain(s) = datavecs.xcov(s, 1);
  base::Vec<std::int32_t> plain_eq(1, 6, "plain_eq");
  for (int s = 1; s <= 6; ++s) plain_eq(s) = datavecs.icov(s, 1);

  datavecs.xcov.assign(8, 1, -1.0);
  datavecs.icov.assign(8, 1, -1);
  accum_covarsnp(1, 1, 4, dvec);
  // Equation numbers identical: level 2 of the nesting effect, then 3..5, 6..7.
  const std::int32_t eq[6] = {2, 3, 4, 5, 6, 7};
  for (int s = 1; s <= 6; ++s) {
    EXPECT_EQ(datavecs.icov(s, 1), eq[s - 1]) << s;
    EXPECT_EQ(plain_eq(s), eq[s - 1]) << s;
  }
  EXPECT_DOUBLE_EQ(plain(1), 0.5);                // within-level mean 1.5
  EXPECT_DOUBLE_EQ(datavecs.xcov(1, 1), 1.0);     // overall mean 1.0
  const double age[3] = {1.0, 2.0, 4.0};          // 1, z, z^2 with z = 2
  for (int s = 2; s <= 4; ++s) EXPECT_DOUBLE_EQ(datavecs.xcov(s, 1), age[s - 2]);
  for (int s = 5; s <= 6; ++s) EXPECT_DOUBLE_EQ(datavecs.xcov(s, 1), plain(s));  // Legendre
  EXPECT_EQ(datavecs.icov(7, 1), -1);  // nothing beyond the row
}

TEST_F(SnpRow, SnpCovariableMustBePolynomial) {
  snp_analyses.nqtl = 3;
  snp_analyses.qtleff(1, 2) = 2, snp_analyses.qtleff(1, 3) = 3;
  EXPECT_REFUSAL(capture([&] { accum_covarsnp(1, 1, 4, dvec); }), "only polynomial regression for --tolp");
  // The two polynomial SNP covariables were entered before the stop.
  EXPECT_EQ(datavecs.icov(4, 1), 5);
}

}  // namespace
}  // namespace tarsil::testing
