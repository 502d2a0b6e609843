// The runs that take the point BestPoint keeps, each from a file given for
// it: a continuation by each maximiser and the runs that take the point as
// it stands, for the tests of points with rows at zero; and an earlier
// version's file of such a point; and the estimation by each maximiser
// that writes such a point under a penalty on correlations.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {

// BestPoint's text with its line k (0: the first) holding values in place
// of its own, to 17 digits: a matrix as an earlier version wrote it.
inline std::string with_bestpoint_line(const std::string& text, int k, const std::vector<double>& values) {
  std::ostringstream out;
  out.precision(17);
  std::istringstream lines(text);
  std::string line;
  for (int i = 0; std::getline(lines, line); ++i) {
    if (i != k) {
      out << line << "\n";
      continue;
    }
    for (const double v : values) out << " " << v;
    out << "\n";
  }
  return out.str();
}

struct RunFromPoint {
  std::vector<std::string> options;
  bool estimates;  // writes BestPoint again
};

// A continuation by AI-REML, EM, PX-EM, Powell and the simplex; --best,
// --blup -c and --like1 -c.
inline std::vector<RunFromPoint> every_run_from_point() {
  return {{{"-c"}, true},      {{"--emalg", "-c"}, true}, {{"--pxem", "-c"}, true}, {{"--powell", "-c"}, true},
          {{"--simplex", "-c"}, true}, {{"--best"}, false}, {{"--blup", "-c"}, false}, {{"--like1", "-c"}, false}};
}

// Each run of runs from file, written as BestPoint in dir before it, on the
// parameter file par: a run that ends with another status than 0 fails,
// with the end of its screen; check(run, result) follows each other one.
template <class Check>
void each_run_from_point(const TempDir& dir, const std::string& file, const std::vector<RunFromPoint>& runs,
                         const std::string& par, Check check) {
  for (const RunFromPoint& run : runs) {
    std::string said;
    for (const std::string& o : run.options) said += (said.empty() ? "" : " ") + o;
    SCOPED_TRACE(said);
    dir.write("BestPoint", file);
    std::vector<std::string> args = run.options;
    args.insert(args.end(), {"--batch", par});
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    if (r.status == 0) check(run, r);
  }
}

// The estimation of par in dir by each maximiser (AI-REML, EM, PX-EM,
// Powell and the simplex), with no BestPoint or AvInfoCovs left by the run
// before, under a penalty on correlations whose penalised maximum
// (log L less the penalty) is top: each ends with status 0 and a BestPoint
// of three lines whose log L is top to 1e-6, as is penalised_logl(its
// text), which it states to its six decimals; the row at zero there is
// exactly so (relative_pivot(text) under 1e-9); the screen says the
// penalty is taken by the factors and that no file went unwritten. Then
// check(result, text, its numbers by line). A fatal failure ends the walk.
template <class LogL, class Pivot, class Check>
void each_maximiser_to_the_penalised_maximum(const TempDir& dir, const std::string& par, double top,
                                             LogL penalised_logl, Pivot relative_pivot, Check check) {
  const auto tail = [](const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); };
  for (const char* road : {"", "--emalg", "--pxem", "--powell", "--simplex"}) {
    SCOPED_TRACE(*road ? road : "default road");
    std::filesystem::remove(dir.path() / "BestPoint");
    std::filesystem::remove(dir.path() / "AvInfoCovs");
    std::vector<std::string> args{"--batch", par};
    if (*road) args.insert(args.begin(), road);
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::string best = dir.read("BestPoint");
    const auto lines = numbers_by_line(best);
    ASSERT_EQ(lines.size(), 3u) << best;
    const double at = penalised_logl(best);
    EXPECT_NEAR(lines[0][0], top, 1e-6) << best;
    EXPECT_NEAR(at, top, 1e-6) << best;
    // (BestPoint states log L to six decimals: within half a unit of the
    // last.)
    EXPECT_NEAR(lines[0][0], at, 5.0001e-7) << best;
    EXPECT_LT(std::abs(relative_pivot(best)), 1e-9) << best;
    EXPECT_NE(r.out.find("The penalty on correlations is taken by the elements of the factors of the matrices"),
              std::string::npos)
        << tail(r.out);
    EXPECT_EQ(r.out.find("not written"), std::string::npos) << tail(r.out);
    check(r, best, lines);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace tarsil::testing
