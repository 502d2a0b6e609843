// Derivative-free searches of a penalised estimation that cannot go on
// along their present road: Powell's line search meets a triplet whose
// two ends have the same value (every point ahead of the start invalid),
// the simplex a polytope whose points all have the same value. The search
// gives up that road and the run goes on: the screen says so in a plain
// line, and the points it could not use are shown only with the detailed
// output. Outside a penalised estimation a triplet with both ends invalid
// closes on its valid points, and the line search goes on to the minimum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "estimation/maximisers/maximisers.h"
#include "estimation/maximisers/derivative_free/powell.h"
#include "scratch_dir.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/maximise.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

class PenalisedFallback : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    saved_ = options;
    notfixed_ = estimates.notfixed;
    options.batchrun = false;  // a pause would show (and wait) here
  }
  void TearDown() override {
    powell_internal::evaluation_hook = nullptr;
    simplex_internal::evaluation_hook = nullptr;
    options = saved_;
    estimates.notfixed = notfixed_;
    ScratchDirTest::TearDown();
  }
  OptionsBlock saved_;
  base::Vec<bool> notfixed_;
};

// -2 log L of a one-parameter function with no valid point ahead of the
// start: the five tries of the bracketing are invalid, the trial behind
// the start is valid, and the triplet's ends both hold the bound; the
// minimum of (p + 1)^2 lies at p = -1.
Outcome search_with_no_valid_point_ahead(powell_internal::LineSearchEnd& end) {
  estimates.notfixed.assign(1, 1, true);
  powell_internal::evaluation_hook = [](const base::Vec<double>& p) {
    return p(1) > 0.0 ? 1e36 : (p(1) + 1.0) * (p(1) + 1.0);
  };
  base::Vec<double> zvec, fvec;
  zvec.assign(1, 3, 0.0);
  fvec.assign(1, 3, 0.0);
  return capture([&] { end = powell_internal::line_search_1d(1.0, 4.0, 1.0, 0.001, false, zvec, fvec); });
}

// The penalised search stays where it was.
Outcome line_search_with_no_valid_point_ahead() {
  powell_internal::LineSearchEnd end;
  Outcome r = search_with_no_valid_point_ahead(end);
  if (!r.stopped) {
    EXPECT_EQ(end.position, 0.0);
    EXPECT_EQ(end.fvalue, 1.0);
  }
  return r;
}

Outcome simplex_on_a_constant() {
  maximise = MaximiseBlock{};
  maximise.simplx_step = 0.5;
  maximise.simplx_its = 5;
  fixparameters = FixparametersBlock{};
  simplex_internal::evaluation_hook = [](const base::Vec<double>&) { return 5.0; };
  base::Vec<double> x(2, "x");
  x(1) = 1.0;
  x(2) = 2.0;
  double fmin = 0.0;
  return capture([&] { simplex(fmin, x, 2); });
}

TEST_F(PenalisedFallback, APlainLineAndTheInternalOnesOnlyInTheDetails) {
  const std::string powell_line =
      " Line search: no parabola through the points along this direction; the search goes on from the best point";
  const std::string simplex_line =
      " Simplex search: its points leave no step to take (equal values); the run goes on from the best point";
  struct Case {
    const char* what;
    Outcome (*search)();
    std::string plain;
    std::vector<std::string> internal;
  };
  const Case cases[] = {
      {"Powell's line search", line_search_with_no_valid_point_ahead, powell_line,
       {"Subroutine TRIORD", "Cannot fit:"}},
      {"the simplex", simplex_on_a_constant, simplex_line, {"SIMPLEX: Invalid polytope"}},
  };
  for (const Case& c : cases)
    for (const bool details : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (details ? ", detailed output" : ""));
      options.penalize = true;
      options.details = details;
      const Outcome r = c.search();
      EXPECT_FALSE(r.stopped) << r.stop << "\n" << r.out;
      EXPECT_NE(r.out.find(c.plain + "\n"), std::string::npos) << r.out;
      for (const std::string& word : c.internal)
        EXPECT_EQ(r.out.find(word) != std::string::npos, details) << word << "\n" << r.out;
      EXPECT_EQ(r.out.find("CAUTION"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("pause"), std::string::npos) << r.out;
    }
  // An ordinary estimation closes the bracket on the valid points instead
  // and finds the minimum of (p + 1)^2 at p = -1.
  options.penalize = false;
  options.details = false;
  powell_internal::LineSearchEnd end;
  const Outcome r = search_with_no_valid_point_ahead(end);
  EXPECT_FALSE(r.stopped) << r.stop << "\n" << r.out;
  EXPECT_NEAR(end.position, -1.0, 0.01);
  EXPECT_LT(end.fvalue, 1e-4);
  EXPECT_EQ(r.out.find("Subroutine TRIORD"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarsil::testing
