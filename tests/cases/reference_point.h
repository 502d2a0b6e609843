// A converged estimation checked against the dense reference at the
// program's point: log L there, the solution files, further comparisons of
// the caller, and the point within twice the stopping rule (5e-4 in log L)
// of the reference's maximum, or of the maximum under the limit for small
// pivots where the program holds pivots there.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "reference/reference_check.h"
#include "reference/reference_model.h"
#include "run_tarsil.h"

namespace tarsil::testing {

inline void expect_at_reference_maximum(
    const reference::Description& d, const std::filesystem::path& dir,
    const std::function<void(reference::Reference&, reference::Differences&)>& more = {}) {
  using namespace reference;
  const auto zero = zeroed_levels(read_file(dir / "FixSolutions.out"));
  Reference ref(d);
  ref.set_zero(zero);
  Differences diffs;
  double program_logl = 0.0;
  ASSERT_TRUE(take_best_point(ref, read_file(dir / "BestPoint"), diffs, &program_logl)) << diffs.text();
  const double at_point = ref.logl();
  EXPECT_NEAR(program_logl, at_point, 1e-6 * std::abs(at_point));
  compare_solutions(ref, dir, diffs);
  if (more) more(ref, diffs);
  EXPECT_TRUE(diffs.empty()) << diffs.text();
  const HeldPoint held = held_point(ref, dir);
  if (held.held) {
    EXPECT_LT(held.promised, 1e-3);
    EXPECT_TRUE(held.inward.empty()) << held.inward.front();
  } else {
    Reference top(d);
    top.set_zero(zero);
    top.set_point(ref.point());
    EXPECT_LT(top.maximise(40) - at_point, 1e-3);
  }
}

}  // namespace tarsil::testing
