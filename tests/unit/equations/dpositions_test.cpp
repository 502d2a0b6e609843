// Coefficient positions of a record and the per-record work arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/stops.h"
#include "equations/numbering/dpositions.h"
#include "state/ddvecs.h"
#include "state/errorlines.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/socialeffects.h"
#include "run_tarsil.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

class Dpositions : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ddvecs = DdvecsBlock{};
    numbers = NumbersBlock{};
    model = ModelBlock{};
    options = OptionsBlock{};
    geneticgroups = GeneticgroupsBlock{};
    socialeffects = SocialeffectsBlock{};
  }
  // nq traits; per trait its fixed-effect slots, its random effects (their
  // covariance-matrix numbers) and its fixed plus random slot count.
  static void model_of(const std::vector<std::int32_t>& nfxx,
                       const std::vector<std::vector<std::int32_t>>& nranno, std::int32_t mobs,
                       const std::vector<std::int32_t>& krfit) {
    const auto nq = static_cast<std::int32_t>(nfxx.size());
    numbers.nq = nq;
    numbers.mobs = mobs;
    numbers.nfxx.assign(1, nq, 0);
    numbers.nrand.assign(1, nq, 0);
    numbers.neff.assign(1, nq, 0);
    numbers.mrand = 0;
    for (const auto& r : nranno)
      numbers.mrand = std::max(numbers.mrand, static_cast<std::int32_t>(r.size()));
    model.nranno.allocate(1, std::max(numbers.mrand, 1), 1, nq);
    model.nranno.fill(-99);
    model.krfit.assign(1, static_cast<std::int32_t>(krfit.size()), 0);
    for (std::size_t k = 0; k < krfit.size(); ++k) model.krfit(static_cast<std::int32_t>(k + 1)) = krfit[k];
    for (std::int32_t q = 1; q <= nq; ++q) {
      numbers.nfxx(q) = nfxx[static_cast<std::size_t>(q - 1)];
      const auto& r = nranno[static_cast<std::size_t>(q - 1)];
      numbers.nrand(q) = static_cast<std::int32_t>(r.size());
      numbers.neff(q) = numbers.nfxx(q) + numbers.nrand(q);
      for (std::size_t i = 0; i < r.size(); ++i) model.nranno(static_cast<std::int32_t>(i + 1), q) = r[i];
    }
  }
};

TEST_F(Dpositions, NoRandomEffects) {
  model_of({3, 2}, {{}, {}}, 4, {});
  dpositions();
  EXPECT_EQ(numbers.meff, 3);
  EXPECT_TRUE(ddvecs.dd.allocated());
  EXPECT_TRUE(ddvecs.lldd.allocated());
  EXPECT_TRUE(ddvecs.l1dd.allocated());
  EXPECT_TRUE(ddvecs.d1vec.allocated());
  EXPECT_TRUE(ddvecs.zig.allocated());
  EXPECT_TRUE(ddvecs.llzig.allocated());
  EXPECT_FALSE(ddvecs.kkst.allocated());
  EXPECT_FALSE(ddvecs.rdrr.allocated());
  EXPECT_EQ(ddvecs.dd.rows(), 3);
  EXPECT_EQ(ddvecs.dd.cols(), 4);
  EXPECT_EQ(ddvecs.zig.rows(), 4);
}

// One random effect per trait: without groups only kkst(1, q) is written;
// with groups the group slots follow the random effect's single slot.
TEST_F(Dpositions, ThreeTraitsOneRandomEffectEach) {
  model_of({2, 3, 1}, {{1}, {1}, {1}}, 3, {3});
  dpositions();
  ASSERT_EQ(ddvecs.kkst.rows(), 1);
  EXPECT_EQ(ddvecs.kkst(1, 1), 2);
  EXPECT_EQ(ddvecs.kkst(1, 2), 3);
  EXPECT_EQ(ddvecs.kkst(1, 3), 1);

  reset();
  model_of({2, 3, 1}, {{1}, {1}, {1}}, 3, {3});
  geneticgroups.gengroups = true;
  geneticgroups.krndggrp = 1;
  geneticgroups.nggroups = 4;
  dpositions();
  ASSERT_EQ(ddvecs.kkst.rows(), 2);
  EXPECT_EQ(ddvecs.kkst(2, 1), 3);
  EXPECT_EQ(ddvecs.kkst(2, 2), 4);
  EXPECT_EQ(ddvecs.kkst(2, 3), 2);
  EXPECT_EQ(ddvecs.dd.rows(), 4 + 3 * 4);  // meff + krfit x groups
}

// A trait without random effects keeps nfxx and zeros; the trait with the
// most random effects has no entry past its last one.
TEST_F(Dpositions, UnequalTraitsAndSecondCall) {
  model_of({2, 4}, {{1, 2, 3}, {}}, 2, {1, 1, 1});
  dpositions();
  EXPECT_EQ(numbers.meff, 5);
  ASSERT_EQ(ddvecs.kkst.rows(), 3);
  EXPECT_EQ(ddvecs.kkst(1, 1), 2);
  EXPECT_EQ(ddvecs.kkst(2, 1), 3);
  EXPECT_EQ(ddvecs.kkst(3, 1), 4);
  EXPECT_EQ(ddvecs.kkst(1, 2), 4);
  EXPECT_EQ(ddvecs.kkst(2, 2), 0);
  EXPECT_EQ(ddvecs.kkst(3, 2), 0);

  // A second call with a larger problem keeps the extents of the first and
  // yields the same positions.
  const auto first = ddvecs.kkst;
  numbers.mobs = 9;
  dpositions();
  EXPECT_EQ(ddvecs.dd.cols(), 2);
  EXPECT_EQ(ddvecs.zig.rows(), 2);
  for (std::int32_t q = 1; q <= 2; ++q)
    for (std::int32_t i = 1; i <= 3; ++i) EXPECT_EQ(ddvecs.kkst(i, q), first(i, q));
}

// Reduced-rank fits: the width is the number of components; a negative
// matrix number writes nothing; the second member of a pair stops the run
// unless the daredevil option is set.
TEST_F(Dpositions, ReducedRankWidths) {
  model_of({1}, {{2, -1, 1}}, 1, {3, 2});
  options.principal = true;
  dpositions();
  EXPECT_EQ(ddvecs.kkst(2, 1), 3);  // 1 + krfit(2)
  EXPECT_EQ(ddvecs.kkst(3, 1), 0);  // nothing written, builds on 0

  reset();
  model_of({1}, {{1, 0, 2}}, 1, {3, 2});
  options.principal = true;
  options.sigam = true;
  model.nranno2.allocate(1, 3, 1, 1);
  model.nranno2.fill(0);
  model.nranno2(2, 1) = 2;
  options.daredevil = true;
  dpositions();
  EXPECT_EQ(ddvecs.kkst(2, 1), 4);
  EXPECT_EQ(ddvecs.kkst(3, 1), 6);

  options.daredevil = false;
  TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const Outcome r = capture([] { dpositions(); });
  std::filesystem::current_path(old);
  EXPECT_REFUSAL(r, " *** TARSIL is work in progress !\n Unfortunately, the combination of features selected");
}

// Random regression: widths from the orders of fit; a social effect takes
// one set per group mate (none with groups of one); the unit mask is
// cleared at every call.
TEST_F(Dpositions, RandomRegressionWidthsAndUnitMask) {
  model_of({2}, {{1, 2, 1}}, 2, {3, 2});
  options.randreg = true;
  model.ksfit.allocate(1, 2, 1, 1);
  model.ksfit(1, 1) = 3;
  model.ksfit(2, 1) = 2;
  socialeffects.social.allocate(1, 3, 1, 1);
  socialeffects.social.fill(false);
  socialeffects.social(2, 1) = true;
  socialeffects.mxmates = 4;
  dpositions();
  EXPECT_TRUE(ddvecs.rdrr.allocated());
  EXPECT_EQ(ddvecs.kkst(2, 1), 5);      // 2 + 3
  EXPECT_EQ(ddvecs.kkst(3, 1), 5 + 6);  // social: 2 x (4 - 1)

  socialeffects.mxmates = 1;
  ddvecs.l1dd.fill(true);
  dpositions();
  EXPECT_EQ(ddvecs.kkst(3, 1), 5);  // width 0
  for (std::int32_t l = 1; l <= 2; ++l)
    for (std::int32_t j = 1; j <= ddvecs.l1dd.rows(); ++j) EXPECT_FALSE(ddvecs.l1dd(j, l));
}

}  // namespace
}  // namespace tarsil::testing
