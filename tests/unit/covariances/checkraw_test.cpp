// Starting values against the raw variances, and the repair of a residual
// matrix that is not positive definite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "covariances/checkraw.h"
#include "units/data_scale.h"
#include "covmodel_fixture.h"
#include "covariances/modify_sigma.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/phimat.h"

namespace tarsil::testing {
namespace {

class CheckRaw : public CovModelTest {
 protected:
  // One trait of raw variance raw, the residual and one random effect of
  // order 1 with starting variances start and 1.
  void one_trait(double raw, double start) {
    make_model({1, 1}, 1);
    model.trait.assign(1, 1, "weight");
    model.krandom.assign(0, 1, "animal");
    model.krandom(0) = "residual";
    means = MeansBlock{};
    means.tr_sdev.assign(1, 1, std::sqrt(raw));
    set_cov(0, {start});
    set_cov(1, {1.0});
    options.estimate = true;
  }
};

TEST_F(CheckRaw, StartingVariancesAgainstRawVariance) {
  // Raw variance 10 (from a standard deviation of sqrt(10), whose square
  // is 10 only to rounding) away from the bounds; the bounds 5 x raw and
  // 2 % of raw at a raw variance of 16, whose square root is exact.
  struct Case {
    double raw, start;
    const char* first;  // the message's first line, "" for none
    bool stops, refusal, caution;
    std::string option = "";
  };
  const char* exceeds = " Starting value for variance component exceeds raw variance";
  const char* below = " Starting value for variance component less than 2% of raw variance";
  const char* far = " Starting value for variance component is far beyond the scale of the trait";
  const std::vector<Case> cases = {
      {10, 10.0, "", false, false, false},
      {10, 10.5, exceeds, false, false, true},
      {10, 50.1, exceeds, true, true, false},
      {16, 80.0, exceeds, true, true, false},
      {16, 79.9, exceeds, false, false, true},
      {10, 50.1, exceeds, false, true, false, "daredevil"},
      // A single evaluation of log L refuses like an estimation.
      {10, 50.1, exceeds, true, true, false, "loglikeonly"},
      // Far beyond the scale of the trait (the inverse of the operational
      // zero times raw): refused before anything, whatever the options.
      {10, 1e30, far, true, false, false},
      {10, 1e30, far, true, false, false, "daredevil"},
      {10, 1e30, far, true, false, false, "loglikeonly"},
      {10, 1.01e9, far, true, false, false, "bluponly+solvitonly"},
      {10, 0.99e9, exceeds, false, true, false, "daredevil"},
      // Values that the run does not estimate are used as they stand:
      // BLUP and other runs that estimate nothing, and matrices held at
      // their values (FIXVAR).
      {10, 10.5, "", false, false, false, "bluponly+solvitonly"},
      {10, 50.1, "", false, false, false, "bluponly"},
      {10, 50.1, "", false, false, false, "simulonly"},
      {10, 50.1, "", false, false, false, "held"},
      {10, 0.19, "", false, false, false, "held"},
      {10, -0.1, " AAAARGH - Starting value for variance is negative!", true, false, false, "held"},
      {10, 0.19, below, false, false, true},
      {10, 0.19, below, false, false, false, "continew"},
      {16, 0.32, "", false, false, false},
      {10, 0.0, below, false, false, true},
      {10, -0.1, " AAAARGH - Starting value for variance is negative!", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + c.option);
    reset();
    one_trait(c.raw, c.start);
    options.daredevil = c.option == "daredevil";
    options.continew = c.option == "continew";
    options.bluponly = c.option == "bluponly+solvitonly" || c.option == "bluponly";
    options.solvitonly = c.option == "bluponly+solvitonly";
    options.estimate = !options.bluponly;
    options.simulonly = c.option == "simulonly";
    options.loglikeonly = c.option == "loglikeonly";
    if (c.option == "held") {
      fixparameters.fix_ivarno.allocate(0, 1, 0, 1);
      fixparameters.fix_ivarno(0, 0) = -99;
      fixparameters.fixedrand.assign(0, 1, false);
      fixparameters.fixedrand(0) = true;
    }
    auto o = capture([] { checkraw(); });
    EXPECT_EQ(o.stopped, c.stops) << o.out;
    if (std::string(c.first).empty()) {
      EXPECT_EQ(o.out, "");
      continue;
    }
    // A refused value is said for users first: the value, the VAR block,
    // its ratio to the raw variance and what to give.
    if (c.refusal) {
      EXPECT_EQ(o.out.substr(0, 16), " Starting value ") << o.out;
      EXPECT_TRUE(contains(o.out, "of the variance of trait 1 \"weight\" (parameter file, \"VAR residual\")")) << o.out;
      EXPECT_TRUE(contains(o.out, "give a starting value of the order of the raw")) << o.out;
      char ratio[64];
      std::snprintf(ratio, sizeof ratio, "is %.4g times the raw variance", c.start / c.raw);
      EXPECT_TRUE(contains(o.out, ratio)) << o.out;
      EXPECT_TRUE(contains(o.out, c.first)) << o.out;
    } else {
      EXPECT_EQ(o.out.substr(0, std::string(c.first).size()), c.first) << o.out;
    }
    EXPECT_TRUE(contains(o.out, "   random effect no. 0 residual")) << o.out;
    EXPECT_TRUE(contains(o.out, "   trait no.         1 weight")) << o.out;
    EXPECT_EQ(contains(o.out, " ... a starting variance of 5 times the raw variance of its trait or more is refused"), c.refusal);
    EXPECT_EQ(contains(o.out, "Proceed with caution if you really mean this"), c.caution);
    // What to change, where the value is refused for its scale; a refusal
    // that does not stop says that the run goes on.
    EXPECT_EQ(contains(o.out, "supply a starting value of the order of the \"raw\" variance"), c.first == far);
    EXPECT_EQ(contains(o.out, "going on all the same"), c.refusal && !c.stops) << o.out;
  }
}

TEST_F(CheckRaw, SmallStartsAgainstTheVarianceWithinFixedClasses) {
  // Raw variance 1e4 from classes far apart, 1 within them: a start of 1
  // is a sound one; 0.01 is below 2 % of the variance within the classes,
  // and the question names that variance.
  for (const double start : {1.0, 0.01}) {
    SCOPED_TRACE(start);
    reset();
    one_trait(1e4, start);
    means.tr_within.assign(1, 1, 1.0);
    auto o = capture([] { checkraw(); });
    EXPECT_FALSE(o.stopped) << o.out;
    if (start == 1.0) {
      EXPECT_EQ(o.out, "");
      continue;
    }
    EXPECT_TRUE(contains(o.out, " Starting value for variance component less than 2% of the variance within fixed classes"))
        << o.out;
    EXPECT_TRUE(contains(o.out, "    variance within classes 1\n")) << o.out;
  }
}

TEST_F(CheckRaw, RawVariancesNearZeroOrItsInverseStop) {
  // On the scale of the trait (the spread of its records within the
  // classes of its fixed effects) the raw variances of traits in any unit
  // pass, with the built-in operational zero and with one of 1e-3
  // (--zero3) alike.
  for (const double zero : {1e-8, 1e-3})
    for (const double sd : {3e-4, 0.05, 20.0, 4000.0, 3e6}) {
      reset();
      numbers.zero = zero;
      one_trait(sd * sd, 0.5 * sd * sd);
      set_cov(1, {0.4 * sd * sd});
      means.tr_within.assign(1, 1, 0.8 * sd);
      set_data_scale();  // as the run does after the first data scan
      enter_standard_units();
      auto o = capture([] { checkraw(); });
      EXPECT_FALSE(o.stopped) << sd << " " << zero << "\n" << o.out;
    }
  // Classes whose means lie apart by more than 0.1 over the zero times the
  // spread within them, in any unit: the run stops, saying so.
  for (const double zero : {1e-8, 1e-3})
    for (const double sd : {0.05, 20.0, 4000.0}) {
      reset();
      numbers.zero = zero;
      one_trait(sd * sd, 0.5 * sd * sd);
      set_cov(1, {0.4 * sd * sd});
      means.tr_within.assign(1, 1, sd * std::sqrt(0.5 * zero / 0.1));
      set_data_scale();
      enter_standard_units();
      auto o = capture([] { checkraw(); });
      EXPECT_TRUE(o.stopped) << sd << " " << zero;
      EXPECT_TRUE(contains(o.out, "\"Raw\" variance is close to inverse of operational zero!")) << o.out;
      EXPECT_TRUE(contains(o.out, zero == 1e-3 ? "effects 200 times as much as within them" : "effects 2e+07 times")) << o.out;
      EXPECT_TRUE(contains(o.out, "take the means of the classes")) << o.out;
    }
}

TEST_F(CheckRaw, EveryRowAgainstItsOwnTrait) {
  // Two traits of raw variances 1 and 100. Random effect 1 for trait 2
  // only (99 is of the size of trait 2), random effect 2 a joint matrix of
  // two effects of trait 1 (its second effect's 60 is 60 times trait 1's
  // raw variance), random effect 3 diagonal, the residual full (its
  // variances at (1,1), (2,2); the covariance 0.9 is no variance).
  make_model({2, 1, 2, 2}, 2);
  model.trait.assign(1, 2, "t");
  model.krandom.assign(0, 3, "e");
  model.kqrun.allocate(1, 4, 0, 5);
  model.kqrun.fill(0);
  model.kqrun(1, 1) = 2;
  model.kqrun(1, 2) = model.kqrun(2, 2) = 1;
  model.kqrun(1, 3) = 1;
  model.kqrun(2, 3) = 2;
  means.tr_sdev.assign(1, 2, 1.0);
  means.tr_sdev(2) = 10.0;
  set_cov(0, {0.5, 0.9, 50.0});
  set_cov(1, {99.0});
  set_cov(2, {0.3, 0.0, 60.0});
  model.diagonal(3) = true;
  set_cov(3, {0.4, 600.0});
  options.estimate = true;
  auto o = capture([] { checkraw(); });
  EXPECT_TRUE(o.stopped);
  EXPECT_TRUE(contains(o.out, "Starting value 60 of the variance of trait 1 \"t\" (parameter file, \"VAR e\", row 2)"))
      << o.out;
  EXPECT_TRUE(contains(o.out, "   random effect no. 2 e")) << o.out;
  EXPECT_TRUE(contains(o.out, "Starting value 600 of the variance of trait 2 \"t\" (parameter file, \"VAR e\")")) << o.out;
  EXPECT_FALSE(contains(o.out, "99")) << o.out;
  EXPECT_FALSE(contains(o.out, "random effect no. 0")) << o.out;
}

TEST_F(CheckRaw, RandomRegressionStartsThroughTheirBasis) {
  // One trait of raw variance 10, a random regression on two basis
  // functions at two values of the control variable, (1, -1) and (1, 1):
  // the coefficients' matrix K gives the trait the variance
  // ((k11 - 2 k12 + k22) + (k11 + 2 k12 + k22)) / 2 = k11 + k22 on the
  // mean; the residual by two classes, each a variance of the trait.
  struct Case {
    std::vector<double> k, residual;
    const char* said;  // "" for none
  };
  const std::vector<Case> cases = {
      {{3.0, 2.9, 2.0}, {4.0, 5.0}, ""},
      {{30.0, 5.0, 25.0}, {4.0, 5.0},
       "Starting values of the coefficients of \"animal\" for trait 1 \"y\" (parameter file, \"VAR animal\")\n"
       "  ... give it a variance of 55 (the mean along \"dim\"), 5.5 times the raw variance of the trait, 10:"},
      {{3.0, 0.0, 2.0}, {4.0, 60.0},
       "Starting value 60 of the residual variance of trait 1 \"y\" in class 2 (parameter file, \"VAR residual\")\n"
       "  ... is 6 times the raw variance of the trait, 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k[0]);
    reset();
    make_model({1, 2}, 1, 2);
    options.estimate = options.randreg = true;
    model.trait.assign(1, 1, "y");
    model.krandom.assign(0, 1, "animal");
    model.krandom(0) = "residual";
    model.rrcontrol(1) = "dim";
    model.kkmeta.assign(0, 1, 1);
    model.ksfit.assign(1, 1, 2);
    phimat = PhimatBlock{};
    phimat.nphi = 1;
    phimat.kkphi.assign(4, 1, 0);
    phimat.kkphi(1, 1) = 1;
    phimat.phi.allocate(1, 1);
    phimat.phi(1).assign(2, 2, 1.0);
    phimat.phi(1)(1, 2) = -1.0;
    levels = LevelsBlock{};
    levels.mm_nlev.assign(1, 1, 2);
    means = MeansBlock{};
    means.tr_sdev.assign(1, 1, std::sqrt(10.0));
    set_cov(0, c.residual);
    set_cov(1, c.k);
    auto o = capture([] { checkraw(); });
    EXPECT_EQ(o.stopped, std::string(c.said) != "") << o.out;
    EXPECT_TRUE(contains(o.out, c.said)) << o.out;
  }
}

// The starting values far below the records: the rows and columns of each
// such trait times one factor that brings its variances to the variance of
// its records within classes, the other traits and their correlations as
// given, and nothing moved where the run uses the values as they stand.
TEST_F(CheckRaw, StartsFarBelowTheRecordsAreBroughtToTheirSize) {
  // Two traits of variances 4 and 100 within classes, one random effect of
  // both: trait 1's values add up to 3 (a good start), trait 2's to
  // 80e-6, a millionth of a good start.
  const std::vector<double> residual = {2.0, 0.1, 50e-6}, animal = {1.0, 0.002, 30e-6};
  struct Case {
    const char* option;
    bool scaled;
  };
  const std::vector<Case> cases = {{"", true},        {"bluponly", false}, {"loglikeonly", false},
                                   {"continew", false}, {"penalize", false}, {"setup_only", false},
                                   {"held", false},    {"near", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    reset();
    make_model({2, 2}, 2);
    model.trait.assign(1, 2, "t");
    model.krandom.assign(0, 1, "animal");
    model.krandom(0) = "residual";
    means = MeansBlock{};
    means.tr_sdev.assign(1, 2, 3.0);
    means.tr_sdev(2) = 12.0;
    means.tr_within.assign(1, 2, 2.0);
    means.tr_within(2) = 10.0;
    options.estimate = true;
    const std::string o = c.option;
    options.bluponly = o == "bluponly";
    options.loglikeonly = o == "loglikeonly";
    options.continew = o == "continew";
    options.penalize = o == "penalize";
    options.setup_only = o == "setup_only";
    std::vector<double> a = animal;
    // Just above a tenth of the variance within classes: left as given.
    if (o == "near") a = {1.0, 0.002, 10.0 - 50e-6 + 1e-9};
    set_cov(0, residual);
    set_cov(1, a);
    if (o == "held") {
      fixparameters.fix_ivarno(0, 1) = -99;
      fixparameters.fixedrand(1) = true;
    }
    const auto out = capture([] { scale_starts_to_records(); });
    EXPECT_FALSE(out.stopped) << out.out;
    const double f = c.scaled ? 100.0 / 80e-6 : 1.0;  // the factor of trait 2's variances
    EXPECT_NEAR(model.cov(1, 0), residual[0], 1e-15);
    EXPECT_NEAR(model.cov(2, 0), residual[1] * std::sqrt(f), 1e-12 * std::sqrt(f));
    EXPECT_NEAR(model.cov(3, 0), residual[2] * f, 1e-12 * f);
    EXPECT_NEAR(model.cov(1, 1), a[0], 1e-15);
    EXPECT_NEAR(model.cov(2, 1), a[1] * std::sqrt(f), 1e-12 * std::sqrt(f));
    EXPECT_NEAR(model.cov(3, 1), a[2] * f, 1e-12 * f);
    EXPECT_EQ(out.out, c.scaled ? " The starting values give trait 2 \"t\" a variance of 8e-05,\n"
                                  "  ... 8e-07 times that of its records within classes (100): they are taken 1.25e+06 "
                                  "times as large\n"
                                  "  ... in its rows and columns before the first iterate, correlations kept: VAR "
                                  "residual, VAR animal\n"
                                : "");
  }
}

TEST(ModifySigma, RaisesSmallEigenvaluesKeepingZeros) {
  base::Vec<double> w(3, "w");
  bool changed = true, failed = true;
  // Positive definite: untouched.
  w(1) = 2;
  w(2) = 0.5;
  w(3) = 1;
  modify_sigma(1e-8, 1e-4, w, 2, changed, failed);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(w(2), 0.5);
  // Order 2 with 1, 0, -0.5: the zero stays, -0.5 rises to the floor.
  w(1) = 1;
  w(2) = 0;
  w(3) = -0.5;
  modify_sigma(1e-8, 1e-4, w, 2, changed, failed);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(failed);
  EXPECT_NEAR(w(1), 1.0, 1e-12);
  EXPECT_EQ(w(2), 0.0);
  EXPECT_NEAR(w(3), 1e-4, 1e-15);
  // A variance of exactly 0 cannot be repaired: said, and reported.
  base::Vec<double> z(1, "z");
  z(1) = 0.0;
  auto o = capture([&] { modify_sigma(1e-8, 1e-4, z, 1, changed, failed); });
  EXPECT_TRUE(changed);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(o.stopped);
  EXPECT_EQ(o.out,
            " Unable to find p.d. residual covariance matrix\n"
            "    for given pattern of elements fixed at zero\n");
  // Order 1, negative: raised.
  z(1) = -3.0;
  modify_sigma(1e-8, 1e-4, z, 1, changed, failed);
  EXPECT_FALSE(failed);
  EXPECT_NEAR(z(1), 1e-4, 1e-16);
}

}  // namespace
}  // namespace tarsil::testing
