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

// Genetic groups fitted explicitly (GENGROUPS) beside the animal effect,
// their proportions summing to one in every animal, so that the fixed
// effects absorb one combination of them for each trait. Of a huge
// variance (1e6 times the square of the records' unit, held) they act as
// fixed effects: --blup sets one group of each combination to zero, and
// every iterative and single-step solver now does the same, with the same
// line, the group's solution 0 and marked **, every other solution (fixed,
// animals, groups) that of --blup and of the dense equations without
// those groups (the reference's own elimination); so does the dense solve
// of --solve. Before, the solvers solved all the groups' equations with
// their variance: another solution of the equations, the fixed solutions
// 0.38 to 1.04 of their RMS from the dense ones, the random solutions (the
// groups') 1.3 to 8.2 of theirs. The block preconditioners of --s1stepb,
// c and d factorise the groups' block whole: with the group left out they
// stopped on its row of zeros ("not positive definite"). Of a
// moderate variance (twice the square of the unit) the groups are random:
// none is set to zero and every solver gives the dense solutions with
// their prior. In records times 0.007 and 37.
TEST(SolverDependentLevels, ExplicitGroupsAsBlupTakesThem) {
  const struct {
    const char* name;
    std::vector<Feature> features;
    double variance;     // the groups' variance over the square of the unit; 0: the generator's (1e6)
    const char* zeroed;  // the line of the groups set to zero; nullptr: none
  } cases[] = {
      {"groups of a huge variance", {Feature::groups_explicit}, 0.0,
       " -> set to zero as a level of a fixed effect: group 3;"},
      {"two traits, groups of a huge variance", {Feature::groups_explicit, Feature::two_traits}, 0.0,
       " -> set to zero as a level of a fixed effect: group 3 (trait 1), group 3 (trait 2);"},
      {"groups of a moderate variance", {Feature::groups_explicit}, 2.0, nullptr},
  };
  // (--solve: the dense solve of the same equations, which took them as
  // the iterative solvers did.)
  const char* solvers[] = {"--solvit",  "--solvita", "--solvitgs", "--s1step", "--s1stepa",
                           "--s1stepb", "--s1stepc", "--s1stepd",  "--s2step", "--solve"};
  for (const auto& c : cases)
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(std::string(c.name) + ", unit " + std::to_string(unit));
      Description d = generate(c.features, 1, unit).description;
      if (c.variance > 0.0)
        for (CovarianceMatrix& m : d.matrices)
          if (d.randoms[static_cast<std::size_t>(m.effects[0])].structure == Structure::groups)
            for (int t = 0; t < m.value.rows; ++t) m.value(t, t) = c.variance * unit * unit;
      TempDir dir;
      write_case(d, dir.path());
      const RunResult blup = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(blup)) << blup.out;
      const std::vector<std::string> said = zero_lines(blup.out);
      if (c.zeroed != nullptr) {
        EXPECT_NE(blup.out.find(c.zeroed), std::string::npos) << blup.out;
      } else {
        EXPECT_EQ(blup.out.find("Genetic groups \""), std::string::npos) << blup.out;
      }
      const std::string blup_fixed = dir.read("FixSolutions.out");
      const std::vector<std::pair<int, std::string>> fixed_zeroed = zeroed_levels(blup_fixed);
      Reference ref(d);
      Differences diffs;
      ref.set_zero(take_zeroed_levels(ref, blup_fixed, diffs));
      ASSERT_TRUE(diffs.empty()) << diffs.text();
      // The groups the reference finds absorbed: those --blup sets to zero
      // where the groups act as fixed, left out of its equations.
      std::vector<std::pair<long, int>> absorbed;
      for (const auto& [group, row] : ref.absorbed_groups()) absorbed.push_back({group, row});
      ASSERT_FALSE(absorbed.empty());
      // (The groups marked ** in every run: those, where they act as fixed.)
      const std::vector<std::pair<long, int>> marked = c.zeroed != nullptr ? absorbed : std::vector<std::pair<long, int>>{};
      if (c.zeroed != nullptr) ref.leave_out_groups(true);
      ref.solve();
      std::vector<std::pair<long, int>> zeroed;
      EXPECT_LE(worst_fixed_solutions(ref, dir), 1e-6);
      EXPECT_LE(lower_rank::worst_of_every_random_effect(d, ref, dir, &zeroed), 1e-6);
      EXPECT_EQ(zeroed, marked);
      // --blup's own solutions, every effect, as the solvers meet them.
      std::map<std::string, std::vector<RandomLine>> blup_random;
      for (std::size_t e = 0; e < d.randoms.size(); ++e) {
        const std::string file = "RnSoln_" + effect_name(d, static_cast<int>(e)) + ".dat";
        blup_random[file] = read_random_solutions(dir.read(file));
      }
      for (const char* solver : solvers) {
        SCOPED_TRACE(solver);
        const bool iterative = std::string(solver) != "--solve";
        const RunResult s = run_tarsil(dir.path(), {solver, "--batch", "m.par"});
        ASSERT_TRUE(ended_normally(s)) << s.out;
        if (iterative) {
          EXPECT_NE(s.out.find("Iterative solution converged after"), std::string::npos) << s.out;
        }
        EXPECT_EQ(zero_lines(s.out), said) << s.out;
        EXPECT_EQ(zeroed_levels(dir.read("FixSolutions.out")), fixed_zeroed);
        // Within the bound of the solvers' criterion (as above), or of the
        // rounding of a factorisation.
        const double bound = iterative ? 2e-4 : 1e-6;
        EXPECT_LE(worst_fixed_solutions(ref, dir), bound);
        EXPECT_LE(lower_rank::worst_of_every_random_effect(d, ref, dir, &zeroed), bound);
        EXPECT_EQ(zeroed, marked);
        for (const auto& [file, lines] : blup_random) {
          SCOPED_TRACE(file);
          const auto now = read_random_solutions(dir.read(file));
          ASSERT_EQ(now.size(), lines.size());
          double squares = 0.0;
          for (const RandomLine& l : lines) squares += l.solution.value * l.solution.value;
          const double rms = std::sqrt(squares / static_cast<double>(lines.size()));
          for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(now[i].code, lines[i].code);
            EXPECT_EQ(now[i].row, lines[i].row);
            EXPECT_EQ(now[i].zeroed, lines[i].zeroed) << "level " << lines[i].code;
            if (lines[i].zeroed) {
              EXPECT_EQ(now[i].solution.value, 0.0) << "level " << lines[i].code;
            }
            EXPECT_LE(std::abs(now[i].solution.value - lines[i].solution.value) -
                          now[i].solution.half_unit - lines[i].solution.half_unit,
                      2 * bound * rms)
                << "level " << lines[i].code << " row " << lines[i].row;
          }
        }
      }
    }
}


// Every iterative and single-step solver says the equations it leaves at 0
// for a diagonal of zero (the levels the check of dependent fixed levels
// sets to zero, the explicit groups the fixed effects absorb) in the same
// two lines: their count and the first of them, by its effect and level.
// The count is that of the dense reference's own elimination (its
// dependent fixed columns and absorbed groups). Before, --solvita,
// --solvitgs and the block preconditioners of --s1stepb and c wrote a bare
// line per equation ("zero diag ?", its number and diagonal) and the first
// two a count with nothing of which equations they were.
TEST(SolverDependentLevels, EverySolverSaysTheEquationsAtZeroAlike) {
  const struct {
    const char* name;
    std::vector<Feature> features;
    bool herd_by_sex;
  } cases[] = {
      {"herd by sex beside herd and sex", {}, true},
      {"two traits, herd by sex beside herd and sex", {Feature::two_traits}, true},
      {"explicit groups of a huge variance", {Feature::groups_explicit}, false},
  };
  // The solvers and how they hold such an equation at 0.
  const char* set = "their solutions are set to 0";
  const char* left = "the preconditioner leaves them at 0";
  const std::pair<const char*, const char*> solvers[] = {
      {"--solvit", set},    {"--solvita", left},  {"--solvitgs", set}, {"--s1step", set},  {"--s1stepa", left},
      {"--s1stepb", left},  {"--s1stepc", left},  {"--s1stepd", left}, {"--s2step", left}, {"--s5step", left}};
  for (const auto& c : cases)
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(std::string(c.name) + ", unit " + std::to_string(unit));
      Description d = generate(c.features, 1, unit).description;
      d.zeroout.clear();
      if (c.herd_by_sex) d.fixed.push_back({"herd", "sex", {}});
      const Reference ref(d);
      std::size_t count = ref.absorbed_groups().size();
      for (const FixedColumn& fc : ref.fixed_columns()) count += fc.kept ? 0 : 1;
      ASSERT_GE(count, 2u);
      const std::string head = " " + std::to_string(count) + " equations have a diagonal of zero (at most";
      TempDir dir;
      write_case(d, dir.path());
      std::string first;  // the line naming the first, as --solvit says it
      for (const auto& [solver, how] : solvers) {
        SCOPED_TRACE(solver);
        const RunResult s = run_tarsil(dir.path(), {solver, "--batch", "m.par"});
        ASSERT_TRUE(ended_normally(s)) << s.out;
        const std::vector<std::string> lines = trimmed_lines_of(s.out);
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.find(head) != std::string::npos; });
        ASSERT_NE(at, lines.end()) << head << "\n" << s.out;
        EXPECT_NE(at->find(std::string("in the units of the solvers): ") + how), std::string::npos) << *at;
        ASSERT_NE(at + 1, lines.end());
        const std::string next = *(at + 1);
        EXPECT_NE(next.find(" ... the first is level "), std::string::npos) << next;
        if (first.empty()) first = next;
        EXPECT_EQ(next, first);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("a diagonal of zero") != std::string::npos; }),
                  1);
        EXPECT_TRUE(free_of_internal_words(s.out));
      }
      if (c.herd_by_sex) {
        EXPECT_NE(first.find("of the fixed effect"), std::string::npos) << first;
      }
    }
}

}  // namespace
}  // namespace tarsil::testing
