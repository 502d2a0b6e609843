// Equation numbering and the fixed-effect equations set to zero, against
// hand-worked layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/stops.h"
#include "eqfixture.h"
#include "equations/numbering/equation_nos.h"
#include "run_tarsil.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

using V = std::vector<std::int32_t>;

class EquationNos : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_equation_state();
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());  // the log of a stop goes here
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    reset_equation_state();
  }
  static std::string stop_of(const std::function<void()>& body) {
    try {
      body();
    } catch (const ProgrammedStop& s) {
      return s.text();
    }
    return "";
  }
  TempDir dir_;
  std::filesystem::path old_;
};

// One trait with a mean, a plain covariable and one nested within the
// second fixed effect (two coefficients x three levels), fixed effects of 4
// and 3 levels, and random effects "NRM" (10 levels), "IDE" (5), "PEQ".
TEST_F(EquationNos, UnivariateLayout) {
  set_model({{true,
              {{"A", {1, 2, 3, 4}}, {"B", {10, 20, 30}}},
              {{"x", 1, 1, 0}, {"age", 2, 1, 2}}}},
            {{"animal", "NRM", 10, 1}, {"litter", "IDE", 5, 1}, {"pe", "PEQ", 7, 1}});
  equation_nos();
  EXPECT_EQ(mudmap.cv_start(1, 1), 0);
  EXPECT_EQ(mudmap.cv_start(2, 1), 1);
  EXPECT_EQ(mudmap.cv_start11, 0);
  EXPECT_EQ(mmequations.neq_cov, 7);
  EXPECT_EQ(numbers.n2fr(1), 7);
  EXPECT_EQ(numbers.lim1, 7);
  EXPECT_EQ(mudmap.fx_start(1, 1), 7);
  EXPECT_EQ(mudmap.fx_start(2, 1), 11);
  EXPECT_EQ(mmequations.neq_fix, 7);
  EXPECT_EQ(mudmap.rn_start(2), 14);  // the identity effect first
  EXPECT_EQ(mudmap.rn_start(1), 19);
  EXPECT_EQ(mudmap.rn_start(3), 0);   // "PEQ": no equations
  EXPECT_EQ(mmequations.neq_rnd, 15);
  EXPECT_EQ(mmequations.neq_mean(1), 30);
  EXPECT_EQ(mmequations.neqns, 30);
  EXPECT_EQ(mmequations.cv_minus, 0);
  EXPECT_EQ(mmequations.mmfix, (2 + 20) * 1 + 499);
  // With a mean every fixed effect loses its first level.
  EXPECT_EQ(zero_list(), (V{8, 12}));
}

// Two traits; without the equal model each trait has its own fixed
// effects; with it trait 2 takes trait 1's number of fixed effects but its
// own level counts. Means are the last equations, in trait order; a trait
// without covariables leaves cv_start at -1.
TEST_F(EquationNos, MultivariateLayouts) {
  const std::vector<EqTrait> traits = {
      {true, {{"A", {1, 2}}, {"B", {5, 6, 7}}}, {{"x", 2, 1, 0}}},
      {true, {{"A", {1, 2, 3}}}, {}}};
  set_model(traits, {{"animal", "NRM", 4, 2}});
  equation_nos();
  EXPECT_EQ(mudmap.cv_start(1, 1), 0);
  EXPECT_EQ(mudmap.cv_start(1, 2), -1);
  EXPECT_EQ(mmequations.neq_cov, 2);
  EXPECT_EQ(mudmap.fx_start(1, 1), 2);
  EXPECT_EQ(mudmap.fx_start(2, 1), 4);
  EXPECT_EQ(mudmap.fx_start(1, 2), 7);
  EXPECT_EQ(mudmap.fx_start(2, 2), 0);
  EXPECT_EQ(mmequations.neq_fix, 8);
  EXPECT_EQ(mudmap.rn_start(1), 10);  // 4 levels x 2 coefficients
  EXPECT_EQ(mmequations.neq_rnd, 8);
  EXPECT_EQ(mmequations.neq_mean(1), 19);
  EXPECT_EQ(mmequations.neq_mean(2), 20);
  EXPECT_EQ(mmequations.neqns, 20);
  EXPECT_EQ(zero_list(), (V{3, 5, 8}));

  // Equal model: trait 2 has trait 1's two fixed effects, with its own
  // level counts (B of trait 2 has four levels), and no mean.
  reset_equation_state();
  std::vector<EqTrait> eq = {{true, {{"A", {1, 2}}, {"B", {5, 6, 7}}}, {}},
                             {false, {{"A", {1, 2, 3}}, {"B", {1, 2, 3, 4}}}, {}}};
  set_model(eq, {});
  numbers.nfix(2) = 0;  // only trait 1's count is used
  options.equal_model = true;
  equation_nos();
  EXPECT_EQ(mudmap.cv_start11, -9);
  EXPECT_EQ(numbers.lim1, 0);
  EXPECT_EQ(mudmap.fx_start(1, 1), 0);
  EXPECT_EQ(mudmap.fx_start(2, 1), 2);
  EXPECT_EQ(mudmap.fx_start(1, 2), 5);
  EXPECT_EQ(mudmap.fx_start(2, 2), 8);
  EXPECT_EQ(mmequations.neq_fix, 12);
  EXPECT_EQ(mmequations.neq_mean(1), 13);
  EXPECT_EQ(mmequations.neq_mean(2), 0);
  EXPECT_EQ(mmequations.neqns, 13);
  // Trait 1 (mean): level 1 of A and of B; trait 2 (no mean): level 1 of B.
  EXPECT_EQ(zero_list(), (V{1, 3, 9}));
}

// SNP covariables come first, SNP effect by SNP effect and trait by trait;
// the marker effect comes after every other random effect; genetic groups
// give their random effect one level per group.
TEST_F(EquationNos, SnpOrderMarkerLastAndGeneticGroups) {
  const EqTrait t{false, {}, {{"s1", 1, 1, 0}, {"s2", 1, 1, 0}, {"c3", 1, 1, 0}}};
  set_model({t, t}, {{"mark", "IDE", 3, 1}, {"animal", "NRM", 6, 1}, {"grp", "NRM", 99, 2}});
  options.snipit = true;
  snp_analyses.nqtl = 2;
  snp_analyses.qtleff.assign(42, 29, 0);
  for (std::int32_t q = 1; q <= 2; ++q) {
    snp_analyses.qtleff(q, 1) = 1;
    snp_analyses.qtleff(q, 2) = 2;
  }
  singlestep.krndmark = 1;
  geneticgroups.gengroups = true;
  geneticgroups.krndggrp = 3;
  geneticgroups.nggroups = 5;
  ::testing::internal::CaptureStdout();
  equation_nos();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(mudmap.cv_start(1, 1), 0);
  EXPECT_EQ(mudmap.cv_start(1, 2), 1);
  EXPECT_EQ(mudmap.cv_start(2, 1), 2);
  EXPECT_EQ(mudmap.cv_start(2, 2), 3);
  EXPECT_EQ(mudmap.cv_start(3, 1), 4);
  EXPECT_EQ(mudmap.cv_start(3, 2), 5);
  EXPECT_EQ(levels.rn_nlev(3, 1), 5);
  EXPECT_EQ(mudmap.rn_start(2), 6);
  EXPECT_EQ(mudmap.rn_start(3), 12);  // 5 groups x 2 coefficients follow
  EXPECT_EQ(mudmap.rn_start(1), 22);
  EXPECT_EQ(mmequations.neqns, 25);
  EXPECT_NE(out.find("marker effects last"), std::string::npos);
}

// The report lines, column for column.
TEST_F(EquationNos, ReportLines) {
  set_model({{true, {{"herd", {1, 2, 3}}}, {{"weight", 1, 1, 0}}}}, {{"animal", "NRM", 4, 1}});
  options.details = true;
  ::testing::internal::CaptureStdout();
  equation_nos();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string cov =
      " EquationNos: 1 1  weight                  From         1  To         1\n";
  const std::string fix =
      " EquationNos: 1 1  herd                    From         2  To         4\n";
  const std::string rnd =
      " EquationNos:   1  animal                  From         5  To         8\n";
  const std::string mean = " EquationNos: 1    Mean                    From       9  To       9\n";
  EXPECT_NE(out.find(cov), std::string::npos) << out;
  EXPECT_NE(out.find(fix), std::string::npos) << out;
  EXPECT_NE(out.find(rnd), std::string::npos) << out;
  EXPECT_NE(out.find(mean), std::string::npos) << out;
}

// The limit: exactly 7555666 equations pass, one more stops the run; the
// iterative-solution modes allow more.
TEST_F(EquationNos, EquationLimit) {
  set_model({{false, {{"A", {1}}}, {}}}, {{"animal", "IDE", 7555665, 1}});
  EXPECT_EQ(stop_of([] { equation_nos(); }), "");
  EXPECT_EQ(mmequations.neqns, 7555666);

  reset_equation_state();
  set_model({{false, {{"A", {1}}}, {}}}, {{"animal", "IDE", 7555666, 1}});
  EXPECT_REFUSAL(capture([] { equation_nos(); }),
                 " Max. no. of equations allowed in mixed model exceeded!\n"
                 " Current limit is               : 7555666\n"
                 " Number required for analysis is: 7555667\n");

  reset_equation_state();
  set_model({{false, {{"A", {1}}}, {}}}, {{"animal", "IDE", 7555666, 1}});
  options.solvitonly = true;
  EXPECT_EQ(stop_of([] { equation_nos(); }), "");

  // A count that would leave the 4-byte range stops as well.
  reset_equation_state();
  set_model({{false, {}, {}}}, {{"a", "IDE", 2000000000, 1}, {"b", "IDE", 2000000000, 1}});
  options.solvitonly = true;
  EXPECT_REFUSAL(capture([] { equation_nos(); }), " Number required for analysis is: 4000000000\n");
}

// Zeroing: without a mean only the further fixed effects lose level 1; the
// ZER block adds named levels of its own trait; an already listed level or
// a repeated entry adds nothing; other traits and unknown names are passed
// over; an unknown code stops the run.
TEST_F(EquationNos, ZeroOutFix) {
  const EqTrait t1{false, {{"A", {3, 8}}, {"B", {10, 20, 30}}}, {}};
  const EqTrait t2{true, {{"A", {1, 2, 4}}}, {}};
  set_model({t1, t2}, {});
  add_zer("B", 30, 1);
  add_zer("B", 10, 1);  // level 1: already listed
  add_zer("A", 8, 1);
  add_zer("A", 8, 1);   // repeated
  add_zer("C", 1, 1);   // no such effect
  add_zer("A", 4, 2);
  add_zer("A", 8, 3);   // no such trait
  options.verbose = true;
  ::testing::internal::CaptureStdout();
  equation_nos();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Trait 1: A 1..2, B 3..5; trait 2: A 6..8.
  EXPECT_EQ(zero_list(), (V{3, 5, 2, 6, 8}));
  EXPECT_NE(out.find("    Zero out: 1st level  1  B"), std::string::npos) << out;
  EXPECT_NE(out.find("    Zero out: additional  2  A"), std::string::npos) << out;

  reset_equation_state();
  set_model({t1}, {});
  add_zer("B", 25, 1);
  const Outcome err = capture([] { equation_nos(); });
  EXPECT_REFUSAL(err, "Could not find code for fixed effect \"B\"");
  EXPECT_NE(err.out.find("Code in data file = 25"), std::string::npos) << err.out;

  // Preprocessed data: the code is the level, and must be one.
  reset_equation_state();
  set_model({t1}, {});
  options.datpreproc = true;
  add_zer("B", 2, 1);
  equation_nos();
  EXPECT_EQ(zero_list(), (V{3, 4}));
  reset_equation_state();
  set_model({t1}, {});
  options.datpreproc = true;
  add_zer("B", 4, 1);
  EXPECT_REFUSAL(capture([] { equation_nos(); }),
                 "Could not find code for fixed effect \"B\" 2\n       Code in data file = 4\n");
}

TEST_F(EquationNos, ZeroListCapacity) {
  set_model({{true, {{"A", {1}}, {"B", {1}}}, {}}}, {});
  mmequations.mmfix = 1;
  mudmap.fx_start.assign(2, 1, 0);
  mmequations.ieqzero.assign(1, 5, 0);
  std::int32_t count = 0;
  EXPECT_REFUSAL(capture([&] { zero_out_fix(2, 1, mudmap.fx_start, mmequations.ieqzero, count); }),
                 "too many fixed dependencies");
}

TEST_F(EquationNos, OrderAndNestingLookups) {
  set_model({{false,
              {{"A", {1}}, {"B", {1}}, {"C", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}},
              {{"x", 1, 1, 3}, {"y", 1, 1, -2}, {"z", 1, 1, 0}},
              {1, 5}}},
            {});
  base::Vec<std::int32_t> ind(4, "ind"), jnd(4, "jnd");
  ind.fill(-1);
  jnd.fill(-1);
  order_fixeff(3, 1, 4, ind, jnd);
  EXPECT_EQ(ind(1), 1);
  EXPECT_EQ(ind(3), 3);
  EXPECT_EQ(jnd(2), 2);
  EXPECT_EQ(ind(4), -1);
  std::int32_t n = 0, e = 0;
  get_cvnest_lev(1, 1, n, e);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(e, 3);
  get_cvnest_lev(2, 1, n, e);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(e, -2);
  get_cvnest_lev(3, 1, n, e);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(e, 0);
}

}  // namespace
}  // namespace tarsil::testing
