// A random regression of two traits on one data line (weights on the
// residual) whose REML maximum has a genetic pivot below the limit for
// small pivots (0.00095, in the factor's order of rows, against a
// thousandth of the smaller trait's variance within classes, 0.0034). By
// default the run ends with that pivot held at the limit, a little below
// the maximum; with the limit lowered (--pivot1e-6) it reaches the maximum
// itself. Both are judged by the dense reference: log L at the program's
// point and the dense maximum reached from that point (Newton steps on the
// dense average information in the factors' elements, free of any limit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;

struct AtPoint {
  double logl = 0, maximum = 0;
};

// The dense view of the program's best point in dir.
AtPoint judged(const GeneratedCase& g, const TempDir& dir) {
  Reference ref(g.description);
  Differences diffs;
  take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double printed = 0.0;
  AtPoint a;
  EXPECT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &printed)) << diffs.text();
  a.logl = ref.logl();
  EXPECT_NEAR(printed, a.logl, 1e-5);
  a.maximum = ref.maximise(40);
  return a;
}

TEST(PivotLimitLowered, MaximumJustBelowTheLimitIsHeldThereAndReachedWithALowerLimit) {
  OneThread one;
  const GeneratedCase g = generate({Feature::weights, Feature::mrr_one_line}, 109);
  AtPoint held, free;
  {
    TempDir dir;
    write_case(g.description, dir.path(), {});
    // With the pivot held, the other diagonals of the genetic factor creep
    // on their log scale: about 40 iterates, beyond the default limit of
    // 22 for sixteen parameters, on any scale of the records.
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_NE(r.out.find("*** Variance held at its lower bound: random effect \"animal\""), std::string::npos)
        << r.out;
    held = judged(g, dir);
  }
  {
    TempDir dir;
    write_case(g.description, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60", "--pivot1e-6", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    // The pivot of 0.00095 is free under this limit (another may end at
    // it, where the maximum lies at a singular matrix).
    EXPECT_EQ(r.out.find("*** Variance held at its lower bound: random effect \"animal\", pivot 3"), std::string::npos)
        << r.out;
    free = judged(g, dir);
  }
  // With the lower limit: the maximum, within ten times the stopping rule
  // on the change in log L (5e-4).
  EXPECT_LT(free.maximum - free.logl, 5e-3);
  // Held at the limit: not above the maximum, and below it by no more than
  // the limit costs here.
  EXPECT_LE(held.logl, free.maximum + 1e-6);
  EXPECT_LT(free.maximum - held.logl, 5e-3);
}

}  // namespace
}  // namespace tarsil::testing
