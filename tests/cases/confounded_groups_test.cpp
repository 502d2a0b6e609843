// Genetic groups given as pseudo-animals of the pedigree and treated as
// fixed (PSEUDOFIX) whose proportions the fixed effects absorb: every
// unknown sire in a group (the proportions sum to one half in every
// animal, and the herds hold the mean), and groups that stand for the
// unknown parents of one herd each (two a herd, for the founders and for
// the animals brought in later: the two sum to one half in every animal of
// the herd). The equations are singular unless one group of each such
// combination is set to zero; the run finds the combinations before the
// estimation and sets the last group of each to zero, so that log L, the
// estimates and the solutions are those of the model without it, as the
// dense reference gives them (its own elimination, groups after the fixed
// effects, drops the same groups). Where the check does not reach them
// (--nolsq, principal components, ...), or the starting values lie far
// beyond the records, the equations cannot be factorised at the start: the
// user reads what is wrong, the starting values and what to do, in the
// words of the manual, on every road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "gryphon_files.h"
#include "lcg.h"
#include "reference/reference_cases.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "sire_groups.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// Three herds, each closed: the unknown sires of its founders stand in
// group 2h - 1, the unknown dams of the animals brought in at the second
// generation in group 2h (the other parent unknown); the offspring have
// both parents in their herd. Half the genes of every animal of herd h
// come from its two groups. With one_group the animals brought in have an
// unknown sire in group 1 as the founders do, the one level treated as
// fixed, and half the genes of every animal come from it.
Description groups_of_each_herd(bool one_group = false) {
  Lcg rng{20260105};
  auto pick = [&rng](int n) { return static_cast<int>(rng.uniform() * n); };
  Description d;
  d.title = "groups of each herd";
  d.columns = {{"animal", 0}, {"herd", 0}, {"sex", 0}, {"y1", 0}};
  d.trait_columns = {"y1"};
  d.missing = {-99};
  const long groups = one_group ? 1 : 6;
  for (long g = 1; g <= groups; ++g) {
    d.pedigree.push_back({g, 0, 0, 1});
    d.pseudofix.push_back(g);
  }
  long next = groups + 1;
  struct Born {
    long id;
    int herd, sex, generation;
  };
  std::vector<Born> animals;
  for (int h = 1; h <= 3; ++h) {
    for (int i = 0; i < 10; ++i) {
      d.pedigree.push_back({next, one_group ? 1 : 2 * h - 1, 0, i < 3 ? 1 : 2});
      animals.push_back({next++, h, i < 3 ? 1 : 2, 0});
    }
    for (int g = 1; g <= 3; ++g) {
      if (g == 2)
        for (int i = 0; i < 4; ++i) {
          d.pedigree.push_back(one_group ? PedigreeLine{next, 1, 0, i < 1 ? 1 : 2}
                                         : PedigreeLine{next, 0, 2 * h, i < 1 ? 1 : 2});
          animals.push_back({next++, h, i < 1 ? 1 : 2, 1});
        }
      std::vector<long> sires, dams;
      for (const Born& a : animals)
        if (a.herd == h && a.generation < g) (a.sex == 1 ? sires : dams).push_back(a.id);
      for (int k = 0; k < 14; ++k) {
        const int sex = 1 + pick(2);
        const long s = sires[static_cast<std::size_t>(pick(static_cast<int>(sires.size())))];
        const long m = dams[static_cast<std::size_t>(pick(static_cast<int>(dams.size())))];
        d.pedigree.push_back({next, s, m, sex});
        animals.push_back({next++, h, sex, g});
      }
    }
  }
  for (const Born& a : animals)
    if (a.generation > 0 || pick(2) == 0) d.lines.push_back({0, {static_cast<double>(a.id), static_cast<double>(a.herd), static_cast<double>(a.sex), 1.0}});
  d.fixed = {{"herd", "", {}}, {"sex", "", {}}};
  d.randoms.push_back({"animal", Structure::nrm, {}, 0, Basis::one});
  CovarianceMatrix g;
  g.effects = {0};
  g.value = Dense(1, 1);
  g.value(0, 0) = 0.8;
  d.matrices.push_back(g);
  Dense r(1, 1);
  r(0, 0) = 1.6;
  d.residual = {{0, 0, r}};
  // The records at these values, the groups' effects drawn with the others.
  Reference draft(d);
  const std::vector<double> y = draft.draw(rng, 0.8);
  const auto& obs = draft.observations();
  for (std::size_t i = 0; i < obs.size(); ++i)
    d.lines[static_cast<std::size_t>(obs[i].line)].values[3] = std::round(1e4 * (10.0 + y[i])) / 1e4;
  d.matrices[0].value(0, 0) = 1.0;
  d.residual[0].value(0, 0) = 1.2;
  return d;
}

// The group columns the reference drops: the code of each group and its
// row (trait, or coefficient of a random regression), of the effect given.
std::vector<std::string> dropped_groups(const Reference& ref, const std::string& effect = "animal") {
  std::vector<std::string> codes;
  for (const FixedColumn& c : ref.fixed_columns())
    if (!c.kept && c.effect == effect) codes.push_back(c.code + " " + c.nest);
  return codes;
}

// A sire model (each sire's proportions half his sire's and a quarter of
// his maternal grandsire's) of two traits whose third group the herd of
// its own records absorbs.
Description sire_group_of_its_own_herd() {
  Description d = generate({Feature::sire_model, Feature::groups_fixed, Feature::two_traits}, 1).description;
  group_of_its_own_herd(d);
  return d;
}

// A generated case whose groups treated as fixed stand for every unknown
// sire (one half of each animal's genes), without the ZEROOUT line that
// the generator gives it.
Description without_zeroout(std::vector<Feature> features) {
  Description d = generate(features, 1).description;
  d.zeroout.clear();
  return d;
}

TEST(ConfoundedGroups, FoundBeforeTheEstimationAndSetToZero) {
  OneThread one;
  const struct {
    const char* name;
    Description d;
    std::vector<std::string> dropped;  // the groups set to zero (code, row)
    const char* combinations;
    const char* zeroed;
    const char* effect = "animal";  // the effect whose levels are the groups
  } cases[] = {
      {"half of each animal from the groups", without_zeroout({Feature::groups_fixed}), {"3 1"}, "absorb 1 combination",
       "animal 3 ("},
      {"groups of each herd", groups_of_each_herd(), {"2 1", "4 1", "6 1"}, "absorb 3 combinations",
       "animal 2, animal 4, animal 6 ("},
      {"two traits", without_zeroout({Feature::groups_fixed, Feature::two_traits}), {"3 1", "3 2"},
       "absorb 2 combinations", "animal 3 (trait 1), animal 3 (trait 2) ("},
      {"a random regression", without_zeroout({Feature::groups_fixed, Feature::random_regression}), {"3 1"},
       "absorb 1 combination", "animal 3 (coefficient 1) ("},
      {"a sire model", sire_group_of_its_own_herd(), {"3 1", "3 2"}, "absorb 2 combinations",
       "sire 3 (trait 1), sire 3 (trait 2) (", "sire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reference ref(c.d);
    ASSERT_EQ(dropped_groups(ref, c.effect), c.dropped);
    const std::string said = "Levels treated as fixed (PSEUDOFIX) of \"" + std::string(c.effect) +
                             "\": the fixed effects (\"herd\", \"sex\") " + std::string(c.combinations);
    const std::string zeroed = " -> set to zero as a level of a fixed effect: " + std::string(c.zeroed);

    TempDir dir;
    write_case(c.d, dir.path());
    const RunResult one_point = run_tarsil(dir.path(), {"--like1", "--batch", "m"});
    ASSERT_TRUE(ended_normally(one_point)) << one_point.out;
    EXPECT_NE(one_point.out.find(said), std::string::npos) << one_point.out;
    EXPECT_NE(one_point.out.find(zeroed), std::string::npos) << one_point.out;
    EXPECT_NEAR(printed_logl(one_point), ref.logl(), 1e-7);

    // The estimation, its solutions and BLUP at its point.
    TempDir run;
    write_case(c.d, run.path());
    const RunResult r = run_tarsil(run.path(), {"--batch", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    for (const char* word : {"GGSFCT", "DPOTRF", "invalid_start", "CHOL"})
      EXPECT_EQ(r.out.find(word), std::string::npos) << word << "\n" << r.out;
    ReferenceCheck o;
    o.estimates = true;
    o.blup_words = {"--batch", "--blup", "-c", "m"};
    const Differences diffs = check_with_reference(c.d, run.path(), o);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
  }
}

// The number of the line of text that begins with start (from 1).
int line_of(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.rfind(start, 0) == 0) return n;
  }
  return 0;
}

TEST(UnfactorisedStart, SaysWhatIsWrongAndWhatToDoOnEveryRoad) {
  OneThread one;
  const std::string herds_par = [] {
    TempDir d;
    write_case(groups_of_each_herd(), d.path());
    return d.read("m.par");
  }();
  const std::string herds_animal = "line " + std::to_string(line_of(herds_par, "VAR animal")) + " of \"m.par\"";
  const std::string herds_residual = "line " + std::to_string(line_of(herds_par, "VAR residual")) + " of \"m.par\"";
  const std::string far_par = [] {
    TempDir d;
    gryphon_into(d);
    return d.read("gryphon.par");
  }();
  const std::string far_animal = "line " + std::to_string(line_of(far_par, "VAR animal")) + " of \"gryphon.par\"";

  const std::string at_starts = " The mixed-model equations could not be factorised at the starting values of ";
  const std::string at_given = " The mixed-model equations could not be factorised at the covariance matrices of ";
  const std::string given_tail = " ... their coefficient matrix is singular or not positive definite, so BLUP cannot solve them";
  const std::string nolsq = " Run option --nolsq skips the check of dependent fixed effects";
  const std::string herd_groups = " The levels treated as fixed (PSEUDOFIX: \"animal\" 1, 2, 3, 4, 5, 6)";
  const std::string herd_fixed = "may be confounded with the fixed effects (\"herd\", \"sex\")";
  const std::string one_group = " The levels treated as fixed (PSEUDOFIX: \"animal\" 1)";
  const std::string pc_groups = " The levels treated as fixed (PSEUDOFIX: \"animal\" 1, 2, 3) may be confounded with the"
                                " fixed effects (\"herd\", \"sex\")";
  const std::string pc_passed_over = " ... in an analysis of principal components (PC)";
  const std::string remedy = " ... set a level of a fixed effect to zero (ZEROOUT), or leave one group out";
  const std::string starts = " Starting values, in the units of the traits:";
  const std::string far = "variance 1e+100 of \"animal\" (row 1) is far beyond the scale of its trait 1 \"bwt\"";

  enum class Model { herds, one_group, pc, far };
  const struct {
    const char* name;
    Model model;
    std::vector<std::string> args;
    std::vector<std::string> said;  // in this order; the last in the last line of the message
  } cases[] = {
      // Groups that stand for each herd's unknown parents, the check of
      // dependent fixed effects skipped.
      {"herds, --nolsq", Model::herds, {"--nolsq"},
       {at_starts + "\"m.par\" (its VAR blocks)", starts, "   VAR animal on " + herds_animal + ": 1",
        "   VAR residual on " + herds_residual + ": 1.2", nolsq, herd_groups, herd_fixed, remedy}},
      {"herds, --nolsq --dense", Model::herds, {"--nolsq", "--dense"},
       {at_starts + "\"m.par\" (its VAR blocks)", starts, "   VAR animal on " + herds_animal + ": 1", nolsq,
        herd_groups, herd_fixed, remedy}},
      {"herds, --nolsq --like1", Model::herds, {"--nolsq", "--like1"},
       {at_starts + "\"m.par\" (its VAR blocks)", starts, nolsq, herd_groups, herd_fixed, remedy}},
      // One group for every unknown parent: the one level treated as
      // fixed is named as a list of them is.
      {"one group, --nolsq --like1", Model::one_group, {"--nolsq", "--like1"},
       {at_starts + "\"m.par\" (its VAR blocks)", starts, nolsq, one_group, herd_fixed, remedy}},
      // Continued (-c) from the point of a run with the check.
      {"herds, --nolsq -c", Model::herds, {"--nolsq", "-c"},
       {" The mixed-model equations could not be factorised at the point of \"BestPoint\" that the run continues from",
        " Starting values (those of \"BestPoint\"), in the units of the traits:", "   VAR animal on " + herds_animal + ": ",
        nolsq, herd_groups, herd_fixed, remedy}},
      {"herds, --nolsq --blup", Model::herds, {"--nolsq", "--blup"},
       {at_given + "\"m.par\" (its VAR blocks):", given_tail,
        " ... (they were factorised column by column as well: run option --old does not help)", nolsq, herd_groups,
        herd_fixed, remedy}},
      {"herds, --nolsq --dense --blup", Model::herds, {"--nolsq", "--dense", "--blup"},
       {at_given + "\"m.par\" (its VAR blocks):", given_tail, nolsq, herd_groups, herd_fixed, remedy}},
      // Groups of every unknown sire in a reduced-rank analysis, which the
      // check of dependent fixed effects does not take.
      {"PC", Model::pc, {},
       {at_starts + "\"m.par\" (its VAR blocks)", starts,
        "(fitted at rank 1: the values of its leading principal component):", pc_groups, pc_passed_over, remedy}},
      {"PC, --dense --like1", Model::pc, {"--dense", "--like1"},
       {at_starts + "\"m.par\" (its VAR blocks)", starts, pc_groups, pc_passed_over, remedy}},
      {"PC, --blup", Model::pc, {"--blup"}, {at_given + "\"m.par\" (its VAR blocks):", pc_groups, pc_passed_over, remedy}},
      {"PC, --dense --blup", Model::pc, {"--dense", "--blup"},
       {at_given + "\"m.par\" (its VAR blocks):", pc_groups, pc_passed_over, remedy}},
      // A genetic variance 1e100 times too large, taken as given: --dare
      // passes the check of the starting values, --blup solves at them.
      {"far start, --dare", Model::far, {"--dare"},
       {at_starts + "\"gryphon.par\" (its VAR blocks)", starts, "   VAR animal on " + far_animal + ": 1e+100",
        " The starting " + far, "   (VAR animal on " + far_animal + ")",
        " ... give starting values of the order of the raw variances: with these the equations cannot be factorised"}},
      {"far start, --dare --dense --like1", Model::far, {"--dare", "--dense", "--like1"},
       {at_starts + "\"gryphon.par\" (its VAR blocks)", starts, " The starting " + far,
        " ... give starting values of the order of the raw variances"}},
      {"far start, --blup", Model::far, {"--blup"},
       {at_given + "\"gryphon.par\" (its VAR blocks):", " The " + far, "   (VAR animal on " + far_animal + ")",
        " ... give variances of the order of the raw variances: with these the equations cannot be factorised"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.model == Model::far) {
      gryphon_into(dir, {[](const std::string& par) {
                           const std::string from = "VAR animal 1\n3.0\n";
                           std::string edited = par;
                           edited.replace(edited.find(from), from.size(), "VAR animal 1\n1e100\n");
                           return edited;
                         },
                         {},
                         {}});
      args.push_back("gryphon.par");
    } else {
      write_case(c.model == Model::herds       ? groups_of_each_herd()
                 : c.model == Model::one_group ? groups_of_each_herd(true)
                                               : without_zeroout({Feature::groups_fixed, Feature::reduced_rank, Feature::two_traits}),
                 dir.path());
      args.push_back("m.par");
      if (std::find(args.begin(), args.end(), "-c") != args.end()) {
        const RunResult first = run_tarsil(dir.path(), {"--batch", "m.par"});
        EXPECT_TRUE(ended_normally(first)) << first.out;
        if (!ended_normally(first)) continue;
        std::filesystem::remove(dir.path() / "SumEstimates.out");
      }
    }
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_TRUE(stopped_with(r, c.said.front())) << r.out;
    EXPECT_EQ(r.status, 1);
    // Each line in the order of the message, the reason and what to do last.
    std::size_t from = 0;
    for (const std::string& line : c.said) {
      const std::size_t at = r.out.find(line, from);
      EXPECT_NE(at, std::string::npos) << "\"" << line << "\" in this order:\n" << r.out;
      if (at != std::string::npos) from = at;
    }
    const std::size_t end = r.out.find('\n', from);
    EXPECT_EQ(r.out.find_first_not_of(" \n", end), std::string::npos) << "the message ends with its remedy:\n" << r.out;
    // No internal word on the screen, nor in the log.
    const std::string log = dir.read("TARSIL.log");
    for (const char* word : {"GGSFCT", "DPOTRF", "DPPTRF", "DPFTRF", "Routine", "error code", "invalid_start",
                             "drastically", "Invalid code", "Vector of parameters", "CHOL", "try restarting",
                             "factorisation of MMM", "Dense BLUP"}) {
      EXPECT_EQ(r.out.find(word), std::string::npos) << word << "\n" << r.out;
      EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
    }
    // The log keeps where the factorisation stopped, for support, after the
    // user's lines.
    const std::size_t support = log.find(" (For support: ");
    EXPECT_NE(support, std::string::npos) << log;
    EXPECT_LT(log.find(c.said.back()), support) << log;
    EXPECT_FALSE(dir.exists("SumEstimates.out"));
  }
}

}  // namespace
}  // namespace tarsil::testing
