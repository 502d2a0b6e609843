// The runs that take the point BestPoint keeps, each from a file given for
// it: a continuation by each maximiser and the runs that take the point as
// it stands, for the tests of points with rows at zero; and an earlier
// version's file of such a point.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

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

}  // namespace tarsil::testing
