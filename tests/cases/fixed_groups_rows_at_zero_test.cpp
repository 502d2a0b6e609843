// Genetic groups given as pseudo-animals of the pedigree treated as fixed
// (PSEUDOFIX) beside a genetic matrix with a row at zero. The solutions
// (--blup) and a single evaluation (--like1) at such a point carry it in
// the factor form: the animals' effects through the factor of their matrix,
// the groups' effects on the scale of the traits (no prior, the records
// taking the groups' proportions of their animals), so that the row at
// zero is 0 in the equations. The solutions (an animal's a + Q g) and log L
// are those of the dense model with the groups' effects among the fixed
// ones, as the dense reference gives them, where the groups
// stand on their own, where the fixed effects absorb some of them (the
// check of dependencies sets those to zero in this layout too), and in a
// matrix of three traits at rank two, in the units 0.007 and 37 of the
// records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// The matrix of the animal effect of d (the one whose levels the PSEUDOFIX
// block names).
CovarianceMatrix& animal_matrix(Description& d) {
  for (CovarianceMatrix& m : d.matrices)
    if (d.randoms[static_cast<std::size_t>(m.effects.front())].structure == Structure::nrm) return m;
  throw std::runtime_error("no animal matrix");
}

// V V' in the square of the unit: of rank one (order 2, v = (2, 1)) or
// two (order 3, columns (2, 1, 0) and (0, 1, 1)), each with a pivot at 0
// in the order of the rows.
Dense at_lower_rank(int order, double unit) {
  const std::vector<std::vector<double>> cols =
      order == 2 ? std::vector<std::vector<double>>{{2, 1}} : std::vector<std::vector<double>>{{2, 1, 0}, {0, 1, 1}};
  Dense g(order, order);
  for (const std::vector<double>& c : cols)
    for (int i = 0; i < order; ++i)
      for (int j = 0; j < order; ++j)
        g(i, j) += unit * unit * c[static_cast<std::size_t>(i)] * c[static_cast<std::size_t>(j)];
  return g;
}

TEST(FixedGroupsAtRowAtZero, SolutionsAndLogLAreTheDenseOnesInTheFactorForm) {
  OneThread one;
  const struct {
    const char* name;
    std::vector<Feature> features;
    bool zeroout;         // the generator's ZEROOUT line kept
    const char* absorbed;  // what the check of dependencies says (empty: nothing)
  } cases[] = {
      {"two traits", {Feature::two_traits, Feature::groups_fixed}, true, ""},
      {"two traits, groups absorbed by the fixed effects", {Feature::two_traits, Feature::groups_fixed}, false,
       "absorb 2 combinations"},
      {"three traits at rank two", {Feature::three_traits, Feature::groups_fixed}, true, ""},
  };
  for (const auto& c : cases)
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(std::string(c.name) + ", unit " + std::to_string(unit));
      Description d = generate(c.features, 1, unit).description;
      if (!c.zeroout) d.zeroout.clear();
      CovarianceMatrix& g = animal_matrix(d);
      g.value = at_lower_rank(g.order(), unit);
      TempDir dir;
      write_case(d, dir.path());
      // The solutions at the point: the fixed effects, the groups and the
      // animals (a + Q g) with their standard errors and accuracies, those
      // of the dense reference to 1e-6 of their scale beyond the rounding
      // of their printed digits (where the equations of the inverses, the
      // row at zero at the stored pivot, agree to some 1e-5). log L depends
      // on the fixed levels set to zero (through log|X'V^-1 X|): the
      // reference sets those of the run's FixSolutions.out to zero.
      const RunResult blup = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(blup)) << blup.out;
      EXPECT_NE(blup.out.find("the random effects enter the equations through the factors of their matrices"),
                std::string::npos)
          << blup.out;
      Reference ref(d);
      Differences diffs;
      ref.set_zero(take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs));
      ASSERT_TRUE(diffs.empty()) << diffs.text();
      compare_solutions(ref, dir.path(), diffs, 1e-6);
      EXPECT_TRUE(diffs.empty()) << diffs.text();
      const double want = ref.logl();
      ASSERT_TRUE(std::isfinite(want));
      const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"),
                std::string::npos)
          << r.out;
      if (*c.absorbed != '\0') {
        EXPECT_NE(r.out.find(c.absorbed), std::string::npos) << r.out;
      }
      // Within the rounding of the pivot at zero as the run reads it from
      // the parameter file (some 1e-16 of its trait's variance) and of the
      // log pivots of some 600 equations: it stood within 4.3e-10 (where
      // the equations of the inverses, the row at zero at the stored pivot,
      // stood up to 2.1e-9 from it).
      EXPECT_NEAR(printed_logl(r), want, 1e-9);
    }
}

// A penalised estimation beside groups treated as fixed keeps the equations
// of the inverses, whose iterates it had before the estimations of two
// traits took the factor form: a penalty on the canonical eigenvalues
// (CANEIG ORG, which the form takes by the factors' elements from the
// start of its series elsewhere) on the two-trait case at full rank ends
// converged, status 0, in both units. (Carried in the form from its start
// it ran other iterates and ended unconverged, status 4.)
TEST(FixedGroupsAtRowAtZero, PenalisedEstimationKeepsTheInverses) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    const Description d = generate({Feature::two_traits, Feature::groups_fixed}, 1, unit).description;
    TempDir dir;
    write_case(d, dir.path());
    dir.write("m.par", dir.read("m.par") + "SPECIAL\nPENALTY CANEIG ORG 2\n0 0.5\nEND\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    EXPECT_NE(r.out.find("AIREML has converged"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("through the factors of their matrices"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tarsil::testing
