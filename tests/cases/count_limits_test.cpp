// Counts of the parameter file at the limits of a 4-byte integer: a count
// beyond its range is refused where it is read, naming the file and the
// line, and a count just inside the range leaves the analysis as it is (the
// single evaluation of log L equals the dense REML log L formed here).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "gryphon_dense.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

void copy_gryphon(const TempDir& dir) {
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The number of the line of text that begins with start.
int line_of(const std::string& text, const std::string& start) {
  int n = 1;
  for (std::size_t at = 0; at < text.size(); ++n) {
    if (text.compare(at, start.size(), start) == 0) return n;
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return 0;
}

TEST(CountLimits, CountsAtTheLimitsOfFourBytes) {
  const struct Case {
    const char* from;
    const char* to;
    const char* refusal;  // nullptr: the run takes it
    const char* named = nullptr;  // the line the refusal names begins so (else as `to`)
  } cases[] = {
      // Levels of a data column: the tables take a margin over them.
      {"byear 34", "byear 2147483647", "No. of levels of data column \"byear\": 2147483647 is more than 2000000000"},
      {"byear 34", "byear 2147483646", "No. of levels of data column \"byear\": 2147483646 is more than 2000000000"},
      {"byear 34", "byear 2000000001", "No. of levels of data column \"byear\": 2000000001 is more than 2000000000"},
      {"byear 34", "byear 1999999", nullptr},
      {"sex 2", "sex 2147483647", "No. of levels of data column \"sex\": 2147483647 is more than 2000000000"},
      // Regression coefficients of a covariable: each is an equation.
      {"FIX byear", "COV byear(2147483647)", "No. of regression coefficients in \"byear(2147483647)\" too large"},
      {"FIX byear", "COV byear(2147483646)", "No. of regression coefficients in \"byear(2147483646)\" too large"},
      {"FIX byear", "COV byear(-2147483647)", "No. of regression coefficients in \"byear(-2147483647)\" too large"},
      {"FIX byear", "COV byear(7555667)", "No. of regression coefficients in \"byear(7555667)\" too large"},
      {"FIX byear", "COV mother(4000000)\nCOV byear(4000000)", "Too many covariable coefficients for trait",
       "COV byear(4000000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    TempDir dir;
    copy_gryphon(dir);
    const std::string par = replaced(dir.read("gryphon.par"), c.from, c.to);
    dir.write("gryphon.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    if (c.refusal != nullptr) {
      EXPECT_TRUE(stopped_with(r, c.refusal)) << r.out;
      // The line of the count, of the parameter file.
      const std::string place =
          "line " + std::to_string(line_of(par, c.named != nullptr ? c.named : c.to)) + " of \"gryphon.par\"";
      EXPECT_TRUE(stopped_with(r, place)) << place;
      continue;
    }
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const double want = -0.5 * gryphon_minus2logl(dir.read("gryphon.ped"), dir.read("gryphon.dat"), 3.0, 4.0);
    EXPECT_NEAR(printed_logl(r), want, 1e-9 * std::abs(want));
  }
}

}  // namespace
}  // namespace tarsil::testing
