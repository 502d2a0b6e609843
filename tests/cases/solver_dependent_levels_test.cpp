// The iterative solvers (--solvit, --solvita, --solvitgs) and the
// single-step solvers (--s1step and its letters, --s2step) run the check of
// dependent fixed levels that --blup runs: the levels it finds dependent
// are left out of the equations they solve, their solutions 0, and the run
// says which, in the lines --blup writes. Their solutions, fixed and
// random, are then those of the dense reference with the same levels at
// zero (a solution of the equations among many before: the herds and the
// levels of herd by sex moved against those of the herd and the sex, the
// absorbed groups against the herds). Cases: the interaction of herd and
// sex fitted beside both (no groups; one and two traits) and groups
// treated as fixed that the herds absorb, in the units 0.007 and 37 of
// the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "lower_rank_runs.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// The largest difference of a fixed solution of FixSolutions.out from the
// reference's, beyond the rounding of its printed digits, over the root
// mean square of the reference's fixed solutions (the levels it holds at
// zero: the file's value itself). HUGE_VAL where a level is missing.
double worst_fixed_solutions(const Reference& ref, const TempDir& dir) {
  std::map<std::tuple<int, std::string, std::string>, const FixedLine*> at;
  const auto lines = read_fixed_solutions(dir.read("FixSolutions.out"));
  for (const FixedLine& l : lines) at[{l.trait, l.effect, l.code}] = &l;
  double squares = 0.0;
  int kept = 0;
  for (std::size_t c = 0; c < ref.fixed_columns().size(); ++c)
    if (ref.fixed_columns()[c].kept && ref.fixed_columns()[c].trait > 0) {
      squares += ref.fixed_solutions()[c].value * ref.fixed_solutions()[c].value;
      ++kept;
    }
  if (kept == 0) return HUGE_VAL;
  const double rms = std::sqrt(squares / kept);
  double worst = 0.0;
  for (std::size_t c = 0; c < ref.fixed_columns().size(); ++c) {
    const FixedColumn& fc = ref.fixed_columns()[c];
    if (fc.trait == 0) continue;  // a group level: in the file of its random effect
    const auto it = at.find({fc.trait, fc.effect, fc.code});
    if (it == at.end()) return HUGE_VAL;
    const Printed& p = it->second->solution;
    const double want = fc.kept ? ref.fixed_solutions()[c].value : 0.0;
    worst = std::max(worst, fc.kept ? (std::abs(p.value - want) - p.half_unit) / rms : std::abs(p.value) / rms);
  }
  return worst;
}

// The lines of a run's screen that say a level is set to zero.
std::vector<std::string> zero_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("is set to zero") != std::string::npos ||
        line.find("set to zero as a level of a fixed effect") != std::string::npos)
      lines.push_back(line);
  return lines;
}

TEST(SolverDependentLevels, EverySolverGivesTheSolutionsOfBlup) {
  const struct {
    const char* name;
    std::vector<Feature> features;
    bool herd_by_sex;  // the interaction of herd and sex fitted beside both
    const char* said;  // a line --blup and every solver write
  } cases[] = {
      {"herd by sex beside herd and sex", {}, true, "depends on those before it"},
      {"two traits, herd by sex beside herd and sex", {Feature::two_traits}, true, "depends on those before it"},
      {"groups treated as fixed absorbed by the herd", {Feature::groups_fixed}, false,
       "set to zero as a level of a fixed effect"},
  };
  const char* solvers[] = {"--solvit", "--solvita", "--solvitgs", "--s1step", "--s1stepa", "--s1stepd", "--s2step"};
  for (const auto& c : cases)
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(std::string(c.name) + ", unit " + std::to_string(unit));
      Description d = generate(c.features, 1, unit).description;
      d.zeroout.clear();  // the check finds the dependent levels itself
      if (c.herd_by_sex) d.fixed.push_back({"herd", "sex", {}});
      TempDir dir;
      write_case(d, dir.path());
      const RunResult blup = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(blup)) << blup.out;
      const std::vector<std::string> said = zero_lines(blup.out);
      ASSERT_FALSE(said.empty()) << blup.out;
      EXPECT_NE(blup.out.find(c.said), std::string::npos) << blup.out;
      const std::string blup_fixed = dir.read("FixSolutions.out");
      const std::vector<std::pair<int, std::string>> zeroed = zeroed_levels(blup_fixed);
      Reference ref(d);
      Differences diffs;
      ref.set_zero(take_zeroed_levels(ref, blup_fixed, diffs));
      ASSERT_TRUE(diffs.empty()) << diffs.text();
      ref.solve();
      // --blup itself: the dense solutions (to the rounding of the
      // factorisation, far inside the solvers' bound).
      EXPECT_LE(worst_fixed_solutions(ref, dir), 1e-6);
      EXPECT_LE(lower_rank::worst_random_solutions(d, ref, dir), 1e-6);
      for (const char* solver : solvers) {
        SCOPED_TRACE(solver);
        const RunResult s = run_tarsil(dir.path(), {solver, "--batch", "m.par"});
        ASSERT_TRUE(ended_normally(s)) << s.out;
        EXPECT_NE(s.out.find("Iterative solution converged after"), std::string::npos) << s.out;
        for (const std::string& line : said) EXPECT_NE(s.out.find(line), std::string::npos) << line << "\n" << s.out;
        EXPECT_EQ(zeroed_levels(dir.read("FixSolutions.out")), zeroed);
        // Within the bound of the solvers' criterion, as the solvers of
        // the lower-rank feature tests (their solutions of the levels
        // outside the combinations stood within 2e-4 of the solutions'
        // scale before as well).
        EXPECT_LE(worst_fixed_solutions(ref, dir), 2e-4);
        EXPECT_LE(lower_rank::worst_random_solutions(d, ref, dir), 2e-4);
      }
    }
}

}  // namespace
}  // namespace tarsil::testing
