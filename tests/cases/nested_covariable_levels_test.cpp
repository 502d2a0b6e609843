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
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// The first half of the example's records (whole animals) as the
// reference takes them, with age times c plus o times the code of its
// herd-year-season.
Description repeated_example(double c, double o) {
  Description d;
  d.columns = {{"animal", 0}, {"pe", 500}, {"hys", 200}, {"sex", 2}, {"age", 0}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-99};
  for (const auto& w : words_by_line(read_file(source_path("examples/repeated/repeated.dat")))) {
    if (w.size() != 6) continue;
    if (d.lines.size() >= 530 && std::stod(w[0]) != d.lines.back().values[0]) break;
    std::vector<double> v;
    for (const auto& x : w) v.push_back(std::stod(x));
    v[4] = v[4] * c + o * v[2];
    d.lines.push_back({0, v});
  }
  for (const auto& w : words_by_line(read_file(source_path("examples/repeated/repeated.ped"))))
    if (w.size() >= 3) d.pedigree.emplace_back(std::stol(w[0]), std::stol(w[1]), std::stol(w[2]));
  d.fixed = {{"hys", "", {}}, {"sex", "", {}}};
  d.covariables = {{"age", 2, Basis::pol, "hys", {}}};
  d.randoms = {{"animal", Structure::nrm, {}}, {"pe", Structure::identity, {}}};
  d.matrices = {{{0}, from_upper(1, {2.0})}, {{1}, from_upper(1, {1.0})}};
  ResidualClass e;
  e.value = from_upper(1, {3.0});
  d.residual = {e};
  return d;
}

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
    const Description d = repeated_example(r.c, r.o);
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
