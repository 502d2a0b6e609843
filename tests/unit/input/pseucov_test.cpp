// Pseudo-family covariance matrices of the pooling runs.
#include <gtest/gtest.h>

#include "base/stops.h"
#include "parfile_fixture.h"
#include "input/parfile/readparfile.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/plpool.h"

namespace tarsil {
namespace {

void fresh(std::int32_t nfam, std::int32_t krand) {
  plpool = PlpoolBlock{};
  plpool.nfam = nfam;
  numbers.krand = krand;
  model.krandom.assign(0, krand, std::string(20, ' '));
  for (std::int32_t k = 1; k <= krand; ++k) model.krandom(k) = "effect" + std::to_string(k);
  options = OptionsBlock{};
}

TEST(PseudoFamilyMatrices, CreatedAsIdentities) {
  fresh(3, 2);
  set_pseucov();
  // Each matrix is kept as a packed triangle: 3 families give 3 * 4 / 2 = 6 values, stored row by
  // row as 11, 12, 13, 22, 23, 33. The diagonal therefore falls on places 1, 4 and 6, the ones
  // expected below.
  EXPECT_EQ(plpool.nff, 6);
  for (std::int32_t k = 0; k <= 2; ++k)
    for (std::int32_t r = 1; r <= 6; ++r) EXPECT_DOUBLE_EQ(plpool.pseucov(r, k), (r == 1 || r == 4 || r == 6) ? 1.0 : 0.0);
  EXPECT_NO_THROW(check_pseucov());
  EXPECT_INTERNAL_FAULT(testing::capture([] { set_pseucov(); }), "alloc pseucov");  // created once per run
}

TEST(PseudoFamilyMatrices, NegativeEigenvalueBeyondToleranceStops) {
  testing::TempDir dir;  // the stop writes the log
  testing::InFolder in(dir.path());
  fresh(2, 2);
  set_pseucov();
  // eigenvalues 1 +- 1.0000005: the smallest is -5e-7, inside the tolerance
  plpool.pseucov(2, 1) = 1.0000005;
  EXPECT_NO_THROW(check_pseucov());
  // With 2 families the places 1, 2, 3 hold 11, 12 and 22, so place 2 is the off-diagonal and the
  // eigenvalues are 1 +- 1.01. Matrix 1 keeps its slightly negative eigenvalue but stays within
  // the tolerance, so the refusal names matrix 2.
  plpool.pseucov(2, 2) = 1.01;  // smallest eigenvalue -0.01
  const testing::Outcome r = testing::capture([] { check_pseucov(); });
  EXPECT_REFUSAL(r, "Invalid: Pseudo family covariance matrix  2  \"effect2\"");
  EXPECT_NE(r.out.find("-> smallest eigenvalue = -0.01"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarsil
