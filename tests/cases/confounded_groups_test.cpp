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
// effects, drops the same groups).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lcg.h"
#include "reference/reference_cases.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// Three herds, each closed: the unknown sires of its founders stand in
// group 2h - 1, the unknown dams of the animals brought in at the second
// generation in group 2h (the other parent unknown); the offspring have
// both parents in their herd. Half the genes of every animal of herd h
// come from its two groups.
Description groups_of_each_herd() {
  Lcg rng{20260105};
  auto pick = [&rng](int n) { return static_cast<int>(rng.uniform() * n); };
  Description d;
  d.title = "groups of each herd";
  d.columns = {{"animal", 0}, {"herd", 0}, {"sex", 0}, {"y1", 0}};
  d.trait_columns = {"y1"};
  d.missing = {-99};
  for (long g = 1; g <= 6; ++g) {
    d.pedigree.push_back({g, 0, 0, 1});
    d.pseudofix.push_back(g);
  }
  long next = 7;
  struct Born {
    long id;
    int herd, sex, generation;
  };
  std::vector<Born> animals;
  for (int h = 1; h <= 3; ++h) {
    for (int i = 0; i < 10; ++i) {
      d.pedigree.push_back({next, 2 * h - 1, 0, i < 3 ? 1 : 2});
      animals.push_back({next++, h, i < 3 ? 1 : 2, 0});
    }
    for (int g = 1; g <= 3; ++g) {
      if (g == 2)
        for (int i = 0; i < 4; ++i) {
          d.pedigree.push_back({next, 0, 2 * h, i < 1 ? 1 : 2});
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
// row (trait, or coefficient of a random regression).
std::vector<std::string> dropped_groups(const Reference& ref) {
  std::vector<std::string> codes;
  for (const FixedColumn& c : ref.fixed_columns())
    if (!c.kept && c.effect == "animal") codes.push_back(c.code + " " + c.nest);
  return codes;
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
  } cases[] = {
      {"half of each animal from the groups", without_zeroout({Feature::groups_fixed}), {"3 1"}, "absorb 1 combination",
       "animal 3 ("},
      {"groups of each herd", groups_of_each_herd(), {"2 1", "4 1", "6 1"}, "absorb 3 combinations",
       "animal 2, animal 4, animal 6 ("},
      {"two traits", without_zeroout({Feature::groups_fixed, Feature::two_traits}), {"3 1", "3 2"},
       "absorb 2 combinations", "animal 3 (trait 1), animal 3 (trait 2) ("},
      {"a random regression", without_zeroout({Feature::groups_fixed, Feature::random_regression}), {"3 1"},
       "absorb 1 combination", "animal 3 (coefficient 1) ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reference ref(c.d);
    ASSERT_EQ(dropped_groups(ref), c.dropped);
    const std::string said = "Levels treated as fixed (PSEUDOFIX) of \"animal\": the fixed effects (\"herd\", \"sex\") " +
                             std::string(c.combinations);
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

}  // namespace
}  // namespace tarsil::testing
