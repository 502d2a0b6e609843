// The tuning factor as the result files write it and read it back. The
// expected texts are written out by hand: a factor that 3 (or 10) decimals
// hold keeps the fixed field it always had, byte for byte; a smaller one
// takes 10 significant digits, so that it reads back as itself, never as 0.
#include <gtest/gtest.h>

#include <string>

#include "services/tuning_factor.h"

namespace tarsil {
namespace {

TEST(TuningFactor, TheFixedFieldWhereItsDecimalsHoldTheFactorElseAllItsDigits) {
  struct Case {
    double factor;
    int width, decimals;
    const char* text;
  };
  for (const Case& c : {Case{0.0, 10, 3, "     0.000"}, Case{2.0, 10, 3, "     2.000"},
                        Case{0.1 * 3.0, 10, 3, "     0.300"},  // a factor of a range, 0.30000000000000004
                        Case{0.125, 9, 3, "    0.125"}, Case{99999.999, 10, 3, " 99999.999"},
                        Case{1e-4, 10, 3, "    0.0001"}, Case{1e-5, 9, 3, "    1e-05"},
                        Case{0.0012345, 10, 3, " 0.0012345"}, Case{0.1234, 10, 3, "    0.1234"},
                        Case{1.0 / 3.0, 10, 3, " 0.3333333333"}, Case{1e-4, 20, 10, "        0.0001000000"},
                        Case{2e-12, 20, 10, "               2e-12"}}) {
    SCOPED_TRACE(c.factor);
    EXPECT_EQ(tuning_factor_field(c.factor, c.width, c.decimals), c.text);
  }
  EXPECT_EQ(tuning_factor_text(1e-4, 10, 3), "0.0001");
  EXPECT_EQ(tuning_factor_text(10.0, 10, 3), "10.000");
}

// Relatively within 1e-6, 0 only equal to 0; a text of 3 decimals (every
// factor of an earlier version's BestPoint and PenCanEigvalues.dat) stands
// for the factors within 0.0005 (relative above 1), as it always did, but
// 0.000 for 0 only.
TEST(TuningFactor, FactorsReadBackAreOneWithinTheirDigits) {
  EXPECT_TRUE(same_tuning_factor(0.0, 0.0));
  EXPECT_FALSE(same_tuning_factor(0.0, 1e-300));
  EXPECT_FALSE(same_tuning_factor(1e-4, 0.0));
  EXPECT_TRUE(same_tuning_factor(1e-4, 1e-4 * (1.0 + 9e-7)));
  EXPECT_FALSE(same_tuning_factor(1e-4, 1e-4 * (1.0 + 2e-6)));
  EXPECT_FALSE(same_tuning_factor(1e-4, 2e-4));
  EXPECT_TRUE(same_tuning_factor(1e4, 1e4 + 0.009));
  EXPECT_FALSE(same_tuning_factor(1e4, 1e4 + 0.011));

  EXPECT_TRUE(same_tuning_factor_as_written("0.0001", 1e-4));
  EXPECT_TRUE(same_tuning_factor_as_written("  1e-05", 1e-5));
  EXPECT_FALSE(same_tuning_factor_as_written("0.0001", 1e-5));
  EXPECT_FALSE(same_tuning_factor_as_written("0.0001", 0.0));
  EXPECT_FALSE(same_tuning_factor_as_written("0.000", 1e-4));
  EXPECT_TRUE(same_tuning_factor_as_written("0.000", 0.0));
  EXPECT_TRUE(same_tuning_factor_as_written("0.123", 0.1234));
  EXPECT_TRUE(same_tuning_factor_as_written("0.001", 0.0012));
  EXPECT_FALSE(same_tuning_factor_as_written("0.001", 0.0016));
  EXPECT_TRUE(same_tuning_factor_as_written("2000.000", 2000.9));
  EXPECT_FALSE(same_tuning_factor_as_written("2000.000", 2001.1));
  EXPECT_FALSE(same_tuning_factor_as_written("0.1234", 0.123));
  EXPECT_FALSE(same_tuning_factor_as_written("x", 0.0));
  // Every factor written is read back as itself.
  for (const double f : {0.0, 1e-12, 3e-5, 1e-4, 0.0004999, 0.0005, 0.1 * 3.0, 1.0 / 3.0, 2.5, 20.0, 99999.999})
    for (const auto& [w, d] : {std::pair{10, 3}, std::pair{9, 3}})
      EXPECT_TRUE(same_tuning_factor_as_written(tuning_factor_field(f, w, d), f)) << f << " " << w;
}

}  // namespace
}  // namespace tarsil
