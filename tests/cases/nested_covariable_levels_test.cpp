// A covariable nested within the levels of a fixed effect, given in units
// far apart and with a constant added within each level: the repeated-
// records example with a quadratic regression on age within each
// herd-year-season (hys*age(2)), age times c plus o times the hys code.
// The offset moves no deviation from a level's mean, so the model is the
// same on every rung; the analysis must be too. Each run against the dense
// reference of its own records (the powers of the deviations from each
// level's mean as they stand): the columns it sets to zero as the
// reference's own choice among the dependent ones (no more: a level whose
// ages have a spread is no dependency), log L at its point, the solutions
// of every level (each coefficient in the unit of its power) and its point
// the reference's maximum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "repeated_records.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

struct Rung {
  const char* name;
  double c, o;
};

TEST(NestedCovariableLevels, AnyUnitAndOffsetWithinLevelsGiveOneAnalysis) {
  OneThread one;
  const Rung ladder[] = {
      {"days_offset_30", 1.0, 30.0},
      {"days_offset_1e5", 1.0, 1e5},
      {"days_times_1e-8_offset_1e3", 1e-8, 1e-5},
      {"days_times_1e8_offset_30", 1e8, 3e9},
  };
  for (const Rung& r : ladder) {
    SCOPED_TRACE(r.name);
    Description d = repeated_records_half([&](const std::vector<double>& v) { return v[4] * r.c + r.o * v[2]; });
    d.covariables = {{"age", 2, Basis::pol, "hys", {}}};
    TempDir dir;
    write_case(d, dir.path());
    const RunResult run = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_TRUE(no_sanitizer_report(run));
    ASSERT_EQ(run.status, 0) << run.out.substr(run.out.size() > 3000 ? run.out.size() - 3000 : 0);
    const Differences diffs = check_with_reference(d, dir.path(), ReferenceCheck{});
    EXPECT_TRUE(diffs.empty()) << diffs.text();
  }
}

}  // namespace
}  // namespace tarsil::testing
