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
// records; and so are those of the iterative and single-step solvers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lower_rank_runs.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"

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
      // The iterative and the single-step solvers take the point in the
      // form too, and end at the dense solutions of the animals and the
      // groups (within the bound of their criterion, as the solvers of the
      // lower-rank feature tests). Where the fixed effects absorb groups
      // they solve the equations as they stand (they run no check of
      // dependencies), so their solutions of those groups are another
      // solution of the same equations: left out there.
      if (c.zeroout) {
        ref.solve();
        for (const char* solver : {"--solvit", "--s1step", "--s1stepa", "--s1stepd"}) {
          SCOPED_TRACE(solver);
          const RunResult s = run_tarsil(dir.path(), {solver, "--batch", "m.par"});
          ASSERT_TRUE(ended_normally(s)) << s.out;
          EXPECT_NE(s.out.find("Iterative solution converged after"), std::string::npos) << s.out;
          EXPECT_NE(s.out.find("the random effects enter the equations through the factors of their matrices"),
                    std::string::npos)
              << s.out;
          EXPECT_LE(lower_rank::worst_random_solutions(d, ref, dir), 2e-4);
        }
      }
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

// The estimation of three traits beside groups treated as fixed, its
// genetic matrix at rank two of three at the dense maximum over the
// semi-definite matrices (log L falling into the direction of rank three),
// in the units 0.007 and 37 of the records. From the parameter file's
// values AI-REML, EM and PX-EM (through the hand-over of a point with a
// row at zero), Powell's search and the simplex end with status 0 within
// 1e-6 of that maximum in the factor form, the row at zero exactly 0; and
// so does every run from BestPoint, as written and as an earlier version's
// file holds it (the row at zero at 1e-8 of its trait's variance): a
// continuation by each maximiser, --best, --blup -c and --like1 -c. (The
// steps on the factors' columns crept: the Newton matrix indefinite at
// every iterate, the curvature from differences of the gradient that
// failed once far below the maximum was never formed again at that rank,
// and the steps ended their iterates 5.7e-5 and 1.1e-4 below it, status
// 4.)
TEST(FixedGroupsAtRowAtZero, ThreeTraitsAtRankTwoReachTheMaximumOnEveryRoad) {
  OneThread one;
  const auto tail = [](const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); };
  const std::string form = "the random effects enter the equations through the factors of their matrices";
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    Description d = generate({Feature::three_traits, Feature::groups_fixed}, 3, unit).description;
    int pm = 0;
    for (std::size_t k = 0; k < d.matrices.size(); ++k)
      if (d.randoms[static_cast<std::size_t>(d.matrices[k].effects.front())].structure == Structure::nrm)
        pm = static_cast<int>(d.residual.size() + k);
    TempDir dir;
    write_case(d, dir.path());
    const RunResult first = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(first.status, 0) << tail(first.out);
    // The dense maximum at rank two, from the run's point.
    Reference top(d);
    Differences diffs;
    const auto zeroed = take_zeroed_levels(top, dir.read("FixSolutions.out"), diffs);
    top.set_zero(zeroed);
    double stated = 0;
    ASSERT_TRUE(take_best_point(top, dir.read("BestPoint"), diffs, &stated, true)) << diffs.text();
    ASSERT_EQ(lower_rank::rank_of(top.point()[static_cast<std::size_t>(pm)]), 2) << dir.read("BestPoint");
    top.set_fitted_rank(pm, 2);
    double maximum = top.maximise();
    for (int k = 0; k < 200; ++k) {
      const double again = top.maximise();
      const bool settled = !(again - maximum > 1e-9);
      maximum = std::max(maximum, again);
      if (settled) break;
    }
    ASSERT_LT(top.slope_into_semidefinite(1e-6, true), 0.0) << "the maximum at rank two is not the maximum";
    const auto keeps_maximum = [&](const TempDir& at_dir) {
      const std::string text = at_dir.read("BestPoint");
      Reference at(d);
      at.set_zero(zeroed);
      Differences diffs_at;
      double said = 0;
      ASSERT_TRUE(take_best_point(at, text, diffs_at, &said, true)) << diffs_at.text();
      EXPECT_NEAR(said, maximum, 1e-6) << text;
      EXPECT_NEAR(at.logl(), maximum, 1e-6) << text;
      EXPECT_EQ(lower_rank::rank_of(at.point()[static_cast<std::size_t>(pm)]), 2) << text;
    };
    // (The simplex of twelve parameters meets its limit of 1000 iterates
    // before its polytope settles, in the equations of the inverses too:
    // it is given 3000.)
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex3000"}) {
      SCOPED_TRACE(road);
      TempDir from_start;
      write_case(d, from_start.path());
      const RunResult r = run_tarsil(from_start.path(), {road, "--batch", "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find(form), std::string::npos) << tail(r.out);
      keeps_maximum(from_start);
    }
    // The file of an earlier version: the row at zero of the genetic
    // matrix at its pivot.
    const std::string written = dir.read("BestPoint");
    const BestPoint best = read_best_point(written);
    ASSERT_TRUE(best.ok) << written;
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 3u) << written;
    const auto place = [](int i, int j) {
      const int a = std::min(i, j), b = std::max(i, j);
      return static_cast<std::size_t>(a * 3 - a * (a - 1) / 2 + (b - a));
    };
    const std::vector<double>& res = best.matrices.at(0);
    ASSERT_EQ(res.size(), 6u) << written;
    std::vector<double> g = best.matrices.at(static_cast<std::size_t>(pm));
    ASSERT_EQ(g.size(), 6u) << written;
    const double trace = g[place(0, 0)] + g[place(1, 1)] + g[place(2, 2)];
    rows_at_zero_at_their_pivot(
        3, [&](int i, int j) -> double& { return g[place(i, j)]; }, units,
        {res[place(0, 0)], res[place(1, 1)], res[place(2, 2)]});
    ASSERT_GT(g[place(0, 0)] + g[place(1, 1)] + g[place(2, 2)], trace) << "no row at zero raised to its pivot";
    const std::string earlier = with_bestpoint_line(written, pm + 1, g);
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult& r) {
        EXPECT_EQ(r.out.find("the file was changed after it was written"), std::string::npos) << tail(r.out);
        // (--best forms no equations.)
        if (run.options.front() != "--best") {
          EXPECT_NE(r.out.find(form), std::string::npos) << tail(r.out);
        }
        if (run.options.front() == "--like1") {
          const std::string key = "Single log L evaluation:";
          const std::size_t at = r.out.find(key);
          ASSERT_NE(at, std::string::npos) << tail(r.out);
          EXPECT_NEAR(std::stod(r.out.substr(at + key.size())), maximum, 1e-6) << tail(r.out);
        }
        if (run.estimates) keeps_maximum(dir);
      });
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
