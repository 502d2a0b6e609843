// The set-up of B-spline covariables over the traits of a model: numbering,
// occurrences of each covariable, the number of basis functions, the knots
// over the range of the values of all occurrences, and the refusals of
// covariables that cannot form a basis.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../input/data_fixture.h"
#include "basis_reference.h"
#include "equations/recoding/data_recode.h"
#include "input/data/datfile.h"
#include "state/ssplines.h"

namespace tarsil::testing {
namespace {

class BsplineSetup : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    ssplines = SsplinesBlock{};
  }
  void TearDown() override {
    ssplines = SsplinesBlock{};
    DataFixture::TearDown();
  }
  // Two traits, one record each line: (trait, animal, herd, value, age, wt).
  // age is a B-spline covariable of both traits (linear, highest order 2 in
  // trait 1 and 3 in trait 2), wt one of trait 1 only (quadratic, order 3).
  static void two_trait_splines() {
    trait_number_model(2);
    for (std::int32_t q = 1; q <= 2; ++q) datafile.ndatcol(q) = 6;
    mudmap.cv_type.allocate(19, 2);
    model.covdegree.allocate(19, 2);
    model.nreg.allocate(19, 2);
    model.nreg0.allocate(19, 2);
    means.cv_min.allocate(19, 2);
    means.cv_max.allocate(19, 2);
    numbers.ncov(1) = 2;
    const struct {
      int icov, iq;
      const char* name;
      int col, degree, nreg, nreg0;
      double lo, hi;
    } slots[] = {{1, 1, "age(2,BSPL)", 5, 1, 2, 1, 0.4, 2.6},
                 {2, 1, "wt(3,BSPQ)", 6, 2, 3, 0, 10.0, 40.0},
                 {1, 2, "age(3,BSPL)", 5, 1, 3, 0, 1.0, 3.0}};
    for (const auto& s : slots) {
      model.covar(s.icov, s.iq) = s.name;
      mudmap.cv_type(s.icov, s.iq) = "BSP";
      mudmap.cv_dcolno(s.icov, s.iq) = s.col;
      model.covdegree(s.icov, s.iq) = s.degree;
      model.nreg(s.icov, s.iq) = s.nreg;
      model.nreg0(s.icov, s.iq) = s.nreg0;
      model.covzer(s.icov, s.iq) = "FIT";
      means.cv_min(s.icov, s.iq) = s.lo;
      means.cv_max(s.icov, s.iq) = s.hi;
    }
  }
  void data() {
    data_file("1 1 1 10 0.4 10\n2 1 1 20 3 20\n1 2 1 30 2.6 25\n2 2 1 40 2 40\n1 3 1 50 1.4 40\n");
    open_datfile(1);
  }
};

TEST_F(BsplineSetup, CovariablesOverTraitsWithTheirOwnOccurrencesAndBases) {
  two_trait_splines();
  data();
  const Outcome r = outcome_of([] { setup_bsplines(); });
  ASSERT_FALSE(r.stopped) << r.stop << r.out;
  ASSERT_EQ(ssplines.nbspl, 2);
  EXPECT_EQ(ssplines.bsplno(1, 1), 1);
  EXPECT_EQ(ssplines.bsplno(1, 2), 1);
  EXPECT_EQ(ssplines.bsplno(2, 1), 2);
  // age: the most orders of any occurrence (3) plus 1 basis functions.
  EXPECT_EQ(ssplines.bsplreg(1), 4);
  EXPECT_EQ(ssplines.bsplreg(2), 4);
  EXPECT_EQ(ssplines.bsplnn(1), 2);
  EXPECT_EQ(ssplines.bsplnn(2), 1);
  // Each covariable keeps its own occurrences: age in (1, 1) and (1, 2),
  // wt in (2, 1).
  EXPECT_EQ(ssplines.bsplmap(1, 1, 1), 1);
  EXPECT_EQ(ssplines.bsplmap(1, 2, 1), 1);
  EXPECT_EQ(ssplines.bsplmap(2, 1, 1), 1);
  EXPECT_EQ(ssplines.bsplmap(2, 2, 1), 2);
  EXPECT_EQ(ssplines.bsplmap(1, 1, 2), 2);
  EXPECT_EQ(ssplines.bsplmap(1, 2, 2), 1);
  // Knots over the range of the values of all occurrences as they stand:
  // age 0.4 to 3 (degree 1, 4 knots), wt 10 to 40 (degree 2, 3 knots).
  const std::vector<double> t_age = bspline_knots(0.4, 3.0, 1, 4), t_wt = bspline_knots(10.0, 40.0, 2, 4);
  EXPECT_NE(r.out.find(" FX bspknot -0.466667      0.400000       1.26667       2.13333       3.00000       3.86667    \n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(ssplines.knots.size(), 2u);
  const struct {
    int ispl;
    const std::vector<double>& t;
  } sets[] = {{1, t_age}, {2, t_wt}};
  for (const auto& s : sets) {
    const std::vector<double>& got = ssplines.knots[static_cast<std::size_t>(s.ispl - 1)];
    ASSERT_EQ(got.size(), s.t.size()) << "set " << s.ispl;
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], s.t[k], 1e-12) << "set " << s.ispl << ", knot " << k;
  }

  // A second set-up in the same run keeps the sizes and the contents.
  const std::vector<double> before = ssplines.knots[0];
  ASSERT_FALSE(outcome_of([] { setup_bsplines(); }).stopped);
  EXPECT_EQ(ssplines.nbspl, 2);
  EXPECT_EQ(ssplines.bsplnn(1), 2);
  EXPECT_EQ(ssplines.knots[0], before);
}

TEST_F(BsplineSetup, CovariablesThatCannotFormABasisAreRefused) {
  const struct {
    const char* what;
    void (*change)();
    const char* data;
    const char* message;
  } cases[] = {
      {"type", [] { mudmap.cv_type(1, 2) = "POL"; }, nullptr, "       covariable type: \"BSP\""},
      {"degree", [] { model.covdegree(1, 2) = 2; }, nullptr, "       degree      = 1"},
      {"knots", [] { model.nreg(2, 1) = 1; }, nullptr, "B-Splines: Invalid no. of knots 1"},
      {"one value",
       [] {
         for (const int q : {1, 2}) means.cv_min(1, q) = means.cv_max(1, q) = 2.0;
       },
       "1 1 1 10 2 10\n2 1 1 20 2 20\n1 2 1 30 2 10\n", "takes 1 distinct value(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ssplines = SsplinesBlock{};
    two_trait_splines();
    c.change();
    if (c.data) {
      data_file(c.data);
      open_datfile(1);
    } else {
      data();
    }
    const Outcome r = outcome_of([] { setup_bsplines(); });
    EXPECT_REFUSAL(r, c.message);
    close_datfile(1);
  }
}

}  // namespace
}  // namespace tarsil::testing
