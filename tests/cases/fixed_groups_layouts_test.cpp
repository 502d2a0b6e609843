// The layouts of genetic groups given as pseudo-animals treated as fixed
// (PSEUDOFIX) beside a matrix at rank one, beyond the tables of
// lower_rank_features_test.cpp: the dense equations of an animal model on
// every road, and the slopes and the information in the elements of the
// factors of a random regression of one trait and of a direct and a
// maternal effect, each against the dense reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "debug_slopes.h"
#include "lower_rank_runs.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"

#include "lower_rank_features.h"

namespace tarsil::testing {
namespace {

// The dense equations (--dense) carry the layout in the factor form as
// the sparse ones do: from the parameter file's values AI-REML, EM and
// PX-EM (through the hand-over of a point with a row at zero), Powell's
// search and the simplex on the dense equations end with status 0 at the
// dense maximum over the semi-definite matrices (the genetic matrix at
// rank one, log L falling out of it), BestPoint stating it within 1e-6,
// the row at zero exactly 0; and from BestPoint as written and as an
// earlier version's file holds it (the row at zero at 1e-8 of its trait's
// variance) every run on the dense equations keeps that point: a
// continuation by each maximiser, --best, --like1 -c (the dense log L of
// the point to 1e-9) and --blup -c (the dense solutions, the groups' and
// the animals' a + Q g, beyond their printed digits to 1e-9 of their
// root mean square); the matrices of every BestPoint stand within 4.4e-9
// of the maximum. (The dense equations kept the equations of the
// inverses, the row at zero at the pivot of a row at zero: the matrices
// of the estimations ended up to 2.5e-7 below the maximum (the simplex,
// unit 0.007) and those of the continuations 2.9e-8 to 8.7e-8, --like1 -c
// stood 3.6e-9 from the dense log L and the solutions of --blup -c 9.2e-8
// and 6.3e-8 of their root mean square from the dense ones.)
class FixedGroupsOnDenseEquations : public LowerRankFeatures {};

TEST_P(FixedGroupsOnDenseEquations, EveryRoadAndEveryRunFromThePointCarryTheRowAtZero) {
  const std::string form = "the random effects enter the equations through the factors of their matrices";
  Reference top = reference(true);
  top.set_fitted_rank(pm, 1);
  double maximum = top.maximise();
  for (int k = 0; k < 200; ++k) {
    const double again = top.maximise();
    const bool settled = !(again - maximum > 1e-9);
    maximum = std::max(maximum, again);
    if (settled) break;
  }
  ASSERT_LT(top.slope_into_semidefinite(1e-6, true), 0.0) << "the maximum at rank one is not the maximum";
  const auto keeps_maximum = [&](const TempDir& at_dir) {
    const std::string text = at_dir.read("BestPoint");
    Reference at(d);
    at.set_zero(zeroed);
    Differences diffs;
    double stated = 0;
    ASSERT_TRUE(take_best_point(at, text, diffs, &stated, true)) << diffs.text();
    EXPECT_NEAR(stated, maximum, 1e-6) << text;
    EXPECT_NEAR(at.logl(), maximum, 1e-6) << text;
    EXPECT_EQ(lower_rank::rank_of(at.point()[static_cast<std::size_t>(pm)]), 1) << text;  };
  for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
    SCOPED_TRACE(road);
    TempDir from_start;
    write_case(d, from_start.path());
    const RunResult r = run_tarsil(from_start.path(), {road, "--dense", "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(r.out.find(form), std::string::npos) << tail(r.out);
    keeps_maximum(from_start);
  }
  const std::string written = dir.read("BestPoint");
  Reference at(d);
  at.set_zero(zeroed);
  Differences diffs;
  double printed = 0;
  ASSERT_TRUE(take_best_point(at, written, diffs, &printed, true)) << diffs.text();
  const double want = at.logl();
  at.solve();
  std::vector<RunFromPoint> runs = every_run_from_point();
  for (RunFromPoint& run : runs) run.options.push_back("--dense");
  const std::string earlier = earlier_version();
  for (const std::string& file : {written, earlier}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& r) {
      EXPECT_EQ(r.out.find("the file was changed after it was written"), std::string::npos) << tail(r.out);
      // (--best forms no equations.)
      if (run.options.front() != "--best") {
        EXPECT_NE(r.out.find(form), std::string::npos) << tail(r.out);
      }
      if (run.options.front() == "--like1") {
        EXPECT_NEAR(single_evaluation(r.out), want, 1e-9) << tail(r.out);
      }
      if (run.options.front() == "--blup") {
        EXPECT_LE(worst_random_solutions(d, at, dir), 1e-9);
      }
      if (run.estimates) keeps_maximum(dir);
    });
  }
  dir.write("BestPoint", written);
}

INSTANTIATE_TEST_SUITE_P(Units, FixedGroupsOnDenseEquations,
                         ::testing::Combine(::testing::Values(kFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// The sire models of two traits beside those groups on the dense equations.
INSTANTIATE_TEST_SUITE_P(SireFixedGroups, FixedGroupsOnDenseEquations,
                         ::testing::Combine(::testing::Values(kSireFixedGroups, kSireGranddamsFixedGroups),
                                            ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// The slopes of log L by the elements of the factors that a continuation
// of the random regression beside groups treated as fixed forms in the
// factor form, at a point off the maximum (the residual variance moved,
// the genetic matrix at rank one, its column turned): those -d prints (the
// residual's element, the genetic factor's three, the permanent
// environment's, each in standard units, the rows in the order of
// pivoting) are those of central differences of the dense log L, the
// groups among the fixed effects, in those elements; the element of the
// column at zero 0. And the information it writes (AvInfoParms) is J' AI J
// of the dense average information in the components, J the components by
// the factors' elements. (The residuals from which the working values come
// left out the groups' part of the records' values: the information of
// the genetic and permanent environmental elements stood up to 30 times
// the dense one, and AI-REML crept from the first row at zero it met, 1.3
// below the maximum in unit 0.007, to its limit of iterates, status 4.)
class RegressionFixedGroupsSlopes : public LowerRankFeatures {};

TEST_P(RegressionFixedGroupsSlopes, SlopesInTheElementsOfTheFactorsAreThoseOfTheDenseLogL) {
  ASSERT_EQ(point.size(), 3u);
  ASSERT_EQ(point[static_cast<std::size_t>(pm)].rows, 2);
  std::vector<Dense> off = point;
  off[0](0, 0) *= 1.3;
  Dense& g = off[static_cast<std::size_t>(pm)];
  const double v0 = 1.2 * std::sqrt(g(0, 0)), v1 = 0.7 * std::copysign(std::sqrt(g(1, 1)), g(0, 1));
  g(0, 0) = v0 * v0;
  g(0, 1) = g(1, 0) = v0 * v1;
  g(1, 1) = v1 * v1;
  off[2](0, 0) *= 0.8;
  const std::string written = dir.read("BestPoint");
  const std::vector<double> units = bestpoint_units(written);
  ASSERT_EQ(units.size(), 1u) << written;
  {
    std::istringstream lines(written);
    std::ostringstream out;
    out.precision(17);
    std::string line;
    for (std::size_t k = 0; std::getline(lines, line); ++k)
      if (k >= 1 && k <= off.size()) {
        const Dense& m = off[k - 1];
        for (int i = 0; i < m.rows; ++i)
          for (int j = i; j < m.rows; ++j) out << " " << m(i, j);
        out << "\n";
      } else {
        out << line << "\n";
      }
    dir.write("BestPoint", out.str());
  }
  const RunResult run = run_tarsil(dir.path(), {"-d", "-c", "--aireml1", "--batch", "m.par"});
  EXPECT_NE(run.out.find("the random effects enter the equations through the factors of their matrices"),
            std::string::npos)
      << tail(run.out);
  std::string why;
  const std::vector<double> slope = first_iterate_slopes(run.out, 5, why);
  ASSERT_EQ(slope.size(), 5u) << why << "\n" << tail(run.out);
  const std::vector<bool> second_first = factors_second_row_first(dir.read("AvInfoParms"));
  ASSERT_EQ(second_first.size(), 3u) << dir.read("AvInfoParms");
  Reference ref = reference(true);
  const double u = units[0];
  // The residual's and the permanent environment's element, sqrt(v) / u.
  for (const int m : {0, 2}) {
    SCOPED_TRACE(m == 0 ? "the residual" : "the permanent environment");
    const auto f = [&](const std::vector<double>& l) {
      std::vector<Dense> p = off;
      p[static_cast<std::size_t>(m)](0, 0) = l[0] * l[0] * u * u;
      ref.set_point(p);
      return ref.logl();
    };
    const std::vector<double> x{std::sqrt(off[static_cast<std::size_t>(m)](0, 0)) / u};
    std::vector<double> g1, g2;
    std::vector<std::vector<double>> hess;
    central_differences(f, x, {0}, {2e-5 * x[0]}, g1, hess);
    central_differences(f, x, {0}, {1e-5 * x[0]}, g2, hess);
    ASSERT_NEAR(g1[0], g2[0], 1e-6) << "the dense differences are not settled";
    EXPECT_NEAR(slope[m == 0 ? 0 : 4], g2[0] + (g2[0] - g1[0]) / 3.0, 5e-6 + 1e-6);
  }
  {
    SCOPED_TRACE("the genetic matrix");
    const PivotedFactor pf{{u, u}, second_first[1]};
    const std::vector<double> x = pf.elements(off[static_cast<std::size_t>(pm)]);
    const auto f = [&](const std::vector<double>& l) {
      std::vector<Dense> p = off;
      p[static_cast<std::size_t>(pm)] = pf.matrix(l);
      ref.set_point(p);
      return ref.logl();
    };
    std::vector<double> g1, g2;
    std::vector<std::vector<double>> hess;
    central_differences(f, x, {0, 1, 2}, std::vector<double>(3, 2e-5 * x[0]), g1, hess);
    central_differences(f, x, {0, 1, 2}, std::vector<double>(3, 1e-5 * x[0]), g2, hess);
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      ASSERT_NEAR(g1[k], g2[k], 1e-6) << "the dense differences are not settled";
      EXPECT_NEAR(slope[1 + k], g2[k] + (g2[k] - g1[k]) / 3.0, 5e-6 + 1e-6);
    }
    EXPECT_EQ(slope[3], 0.0) << "the element of the column at zero";
  }
  // The information the run wrote (AvInfoParms, in the elements of the
  // factors in the units of the traits), at the point of BestPoint then:
  // J' AI J of the dense average information in the components.
  const std::string avinfo = dir.read("AvInfoParms");
  const std::string best = dir.read("BestPoint");
  Reference there = reference(false);
  Differences diffs;
  double stated = 0;
  ASSERT_TRUE(take_best_point(there, best, diffs, &stated, true)) << diffs.text();
  const std::vector<Dense> now = there.point();
  ASSERT_EQ(lower_rank::rank_of(now[static_cast<std::size_t>(pm)]), 1) << best;
  std::vector<std::vector<double>> info;
  ASSERT_NO_FATAL_FAILURE(read_information_of_parameters(avinfo, 5, stated, info));
  const auto& comps = there.components();
  const std::vector<std::vector<double>> ai = there.average_information();
  std::vector<std::vector<double>> jac(comps.size(), std::vector<double>(5, 0.0));
  const PivotedFactor pf{{1.0, 1.0}, second_first[1]};
  const std::vector<double> l = pf.elements(now[static_cast<std::size_t>(pm)]);
  const int a = pf.swapped ? 1 : 0;
  for (std::size_t c = 0; c < comps.size(); ++c) {
    std::vector<double>& row = jac[c];
    if (comps[c].matrix != pm) {
      const std::size_t at = comps[c].matrix == 0 ? 0 : 4;
      row[at] = 2.0 * std::sqrt(now[static_cast<std::size_t>(comps[c].matrix)](0, 0));
      continue;
    }
    const bool aa = comps[c].row == a && comps[c].col == a, bb = comps[c].row != a && comps[c].col != a;
    if (aa) {
      row[1] = 2.0 * l[0];
    } else if (bb) {
      row[2] = 2.0 * l[1];
      row[3] = 2.0 * l[2];
    } else {
      row[1] = l[1];
      row[2] = l[0];
    }
  }
  expect_information_of_parameters(info, jac, ai, 5);
}

INSTANTIATE_TEST_SUITE_P(RegressionFixedGroups, RegressionFixedGroupsSlopes,
                         ::testing::Combine(::testing::Values(kRegressionFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// The information a continuation in the factor form writes (AvInfoParms,
// in the elements of the factors of the residual, the direct and the
// maternal matrix, each in the units of the traits, its rows in the order
// of pivoting) at the point of its BestPoint: J' AI J of the dense average
// information in the components, the groups among the fixed effects.
class MaternalFixedGroupsInformation : public LowerRankFeatures {};

TEST_P(MaternalFixedGroupsInformation, InformationInTheElementsOfTheFactorsIsTheDenseOne) {
  ASSERT_EQ(point.size(), 3u);
  const RunResult run = run_tarsil(dir.path(), {"-c", "--aireml1", "--batch", "m.par"});
  EXPECT_NE(run.out.find("the random effects enter the equations through the factors of their matrices"),
            std::string::npos)
      << tail(run.out);
  const std::string avinfo = dir.read("AvInfoParms");
  const std::vector<bool> second_first = factors_second_row_first(avinfo);
  ASSERT_EQ(second_first.size(), 3u) << avinfo;
  Reference there = reference(false);
  Differences diffs;
  double stated = 0;
  ASSERT_TRUE(take_best_point(there, dir.read("BestPoint"), diffs, &stated, true)) << diffs.text();
  const std::vector<Dense> now = there.point();
  std::vector<std::vector<double>> info;
  ASSERT_NO_FATAL_FAILURE(read_information_of_parameters(avinfo, 9, stated, info));
  const auto& comps = there.components();
  const std::vector<std::vector<double>> ai = there.average_information();
  std::vector<std::vector<double>> jac(comps.size(), std::vector<double>(9, 0.0));
  for (std::size_t c = 0; c < comps.size(); ++c) {
    const int m = comps[c].matrix;
    const PivotedFactor pf{{1.0, 1.0}, second_first[static_cast<std::size_t>(m)]};
    const std::vector<double> l = pf.elements(now[static_cast<std::size_t>(m)]);
    const int a = pf.swapped ? 1 : 0;
    const std::size_t first = static_cast<std::size_t>(3 * m);
    const bool aa = comps[c].row == a && comps[c].col == a, bb = comps[c].row != a && comps[c].col != a;
    std::vector<double>& row = jac[c];
    if (aa) {
      row[first] = 2.0 * l[0];
    } else if (bb) {
      row[first + 1] = 2.0 * l[1];
      row[first + 2] = 2.0 * l[2];
    } else {
      row[first] = l[1];
      row[first + 1] = l[0];
    }
  }
  expect_information_of_parameters(info, jac, ai, 9);
}

INSTANTIATE_TEST_SUITE_P(MaternalFixedGroups, MaternalFixedGroupsInformation,
                         ::testing::Combine(::testing::ValuesIn(kMaternalFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// The slopes of log L by the elements of the factors that a continuation
// of a random regression of two traits beside groups treated as fixed
// forms in the factor form, at a point off the maximum (the residual
// moved, the genetic regressions' matrix of order 4 scaled row by row,
// the permanent environment's matrix at rank one with its column turned):
// those -d prints (the residual's three elements, the genetic factor's
// ten, the permanent environment's three, each in standard units, the
// rows in the order of pivoting) are those of central differences of the
// dense log L in those elements, the groups among the fixed effects (each
// group a regression of each trait on the basis); the element of the
// column at zero 0. And the information it writes (AvInfoParms) at the
// point of its BestPoint is J' AI J of the dense average information in
// the components, J the components by the factors' elements. (The
// groups' slots of a record of the second trait took the first trait's
// coefficients, or the layout kept the equations of the inverses.)
class TraitRegressionsFixedGroupsSlopes : public LowerRankFeatures {};

TEST_P(TraitRegressionsFixedGroupsSlopes, SlopesAndInformationInTheElementsOfTheFactorsAreTheDenseOnes) {
  ASSERT_EQ(point.size(), 3u);
  ASSERT_EQ(point[1].rows, 4);
  ASSERT_EQ(pm, 2);
  std::vector<Dense> off = point;
  off[0](0, 0) *= 1.3;
  const double scale[4] = {1.1, 0.95, 0.9, 1.05};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) off[1](i, j) *= scale[i] * scale[j];
  Dense& g = off[2];
  const double v0 = 1.2 * std::sqrt(g(0, 0)), v1 = 0.7 * std::copysign(std::sqrt(g(1, 1)), g(0, 1));
  g(0, 0) = v0 * v0;
  g(0, 1) = g(1, 0) = v0 * v1;
  g(1, 1) = v1 * v1;
  const std::string written = dir.read("BestPoint");
  const std::vector<double> units = bestpoint_units(written);
  ASSERT_EQ(units.size(), 2u) << written;
  {
    std::istringstream lines(written);
    std::ostringstream out;
    out.precision(17);
    std::string line;
    for (std::size_t k = 0; std::getline(lines, line); ++k)
      if (k >= 1 && k <= off.size()) {
        const Dense& m = off[k - 1];
        for (int i = 0; i < m.rows; ++i)
          for (int j = i; j < m.rows; ++j) out << " " << m(i, j);
        out << "\n";
      } else {
        out << line << "\n";
      }
    dir.write("BestPoint", out.str());
  }
  const RunResult run = run_tarsil(dir.path(), {"-d", "-c", "--aireml1", "--batch", "m.par"});
  EXPECT_NE(run.out.find("the random effects enter the equations through the factors of their matrices"),
            std::string::npos)
      << tail(run.out);
  constexpr std::size_t n = 16;
  std::string why;
  const std::vector<double> slope = first_iterate_slopes(run.out, n, why);
  ASSERT_EQ(slope.size(), n) << why << "\n" << tail(run.out);
  const std::string avinfo = dir.read("AvInfoParms");
  const std::vector<std::vector<int>> rows = factor_rows(avinfo);
  ASSERT_EQ(rows.size(), 3u) << avinfo;
  // Each row's unit: the genetic matrix's rows of trait 1, then of trait 2.
  const std::vector<std::vector<double>> row_units = {units, {units[0], units[0], units[1], units[1]}, units};
  for (std::size_t m = 0; m < 3; ++m) ASSERT_EQ(rows[m].size(), static_cast<std::size_t>(off[m].rows)) << avinfo;
  Reference ref = reference(true);
  std::size_t first = 0;
  for (std::size_t m = 0; m < 3; ++m) {
    SCOPED_TRACE("matrix " + std::to_string(m));
    const OrderedFactor of{row_units[m], rows[m]};
    const std::vector<double> x = of.elements(off[m]);
    const auto f = [&](const std::vector<double>& l) {
      std::vector<Dense> p = off;
      p[m] = of.matrix(l);
      ref.set_point(p);
      return ref.logl();
    };
    // Central differences at steps 2h and h of the leading element, taken
    // together to cancel the error in h^2 of either: the printed slopes
    // (to 5e-6) are checked to their last digit.
    const auto slope_by = [&](std::size_t e, double h) {
      std::vector<double> up = x, down = x;
      up[e] += h;
      down[e] -= h;
      return (f(up) - f(down)) / (2.0 * h);
    };
    for (std::size_t e = 0; e < x.size(); ++e) {
      SCOPED_TRACE("element " + std::to_string(e + 1));
      if (x[e] == 0.0 && m == 2 && e == 2) {
        EXPECT_EQ(slope[first + e], 0.0) << "the element of the column at zero";
        continue;
      }
      const double g1 = slope_by(e, 2e-5 * x[0]), g2 = slope_by(e, 1e-5 * x[0]);
      ASSERT_NEAR(g1, g2, 1e-5) << "the dense differences are not settled";
      EXPECT_NEAR(slope[first + e], g2 + (g2 - g1) / 3.0, 5e-6 + 1e-6);
    }
    first += x.size();
  }
  ASSERT_EQ(first, n);
  // The information the run wrote, at the point of its BestPoint, in the
  // elements of the factors on the traits' own scale.
  Reference there = reference(false);
  Differences diffs;
  double stated = 0;
  ASSERT_TRUE(take_best_point(there, dir.read("BestPoint"), diffs, &stated, true)) << diffs.text();
  const std::vector<Dense> now = there.point();
  ASSERT_EQ(lower_rank::rank_of(now[2]), 1) << dir.read("BestPoint");
  std::vector<std::vector<double>> info;
  ASSERT_NO_FATAL_FAILURE(read_information_of_parameters(avinfo, n, stated, info));
  // J: d M(r_i, r_j) / d L(a, c) = [i = a] L(j, c) + [j = a] L(i, c), the
  // rows r in the order of the pivots.
  const auto& comps = there.components();
  const std::vector<std::vector<double>> ai = there.average_information();
  std::vector<std::vector<double>> jac(comps.size(), std::vector<double>(n, 0.0));
  first = 0;
  for (std::size_t m = 0; m < 3; ++m) {
    const OrderedFactor of{std::vector<double>(static_cast<std::size_t>(now[m].rows), 1.0), rows[m]};
    const std::vector<double> x = of.elements(now[m]);
    const Dense l = of.lower(x);
    const int q = now[m].rows;
    std::vector<int> place(static_cast<std::size_t>(q));
    for (int i = 0; i < q; ++i) place[static_cast<std::size_t>(rows[m][static_cast<std::size_t>(i)])] = i;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      if (comps[c].matrix != static_cast<int>(m)) continue;
      const int i = place[static_cast<std::size_t>(comps[c].row)], j = place[static_cast<std::size_t>(comps[c].col)];
      std::size_t e = first;
      for (int k = 0; k < q; ++k)
        for (int a = k; a < q; ++a, ++e) jac[c][e] = (i == a ? l(j, k) : 0.0) + (j == a ? l(i, k) : 0.0);
    }
    first += x.size();
  }
  expect_information_of_parameters(info, jac, ai, n);
}

INSTANTIATE_TEST_SUITE_P(TraitRegressionsFixedGroups, TraitRegressionsFixedGroupsSlopes,
                         ::testing::Combine(::testing::ValuesIn(kTraitRegressionsFixedGroups),
                                            ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

}  // namespace
}  // namespace tarsil::testing
