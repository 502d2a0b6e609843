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
#include <array>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "debug_slopes.h"
#include "dense_loglike.h"
#include "lower_rank_runs.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "sire_groups.h"
#include "stored_zero_rows.h"
#include "text_files.h"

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
    // A random regression of one trait (the groups' regressions on the
    // traits' scale): the single-step solvers do not take it, nor a single
    // evaluation on the dense equations (which do not estimate one).
    bool regression = false;
    void (*shape)(Description&) = nullptr;  // a change to the generated case
  } cases[] = {
      // Each sire's proportions of the groups half his sire's and a quarter
      // of his maternal grandsire's, a group the sire of records too.
      {"sire model", {Feature::two_traits, Feature::sire_model, Feature::groups_fixed}, true, ""},
      {"sire model, a group absorbed by the fixed effects",
       {Feature::two_traits, Feature::sire_model, Feature::groups_fixed},
       true,
       "absorb 2 combinations",
       false,
       group_of_its_own_herd},
      {"two traits", {Feature::two_traits, Feature::groups_fixed}, true, ""},
      {"two traits, groups absorbed by the fixed effects", {Feature::two_traits, Feature::groups_fixed}, false,
       "absorb 2 combinations"},
      {"three traits at rank two", {Feature::three_traits, Feature::groups_fixed}, true, ""},
      {"random regression", {Feature::random_regression, Feature::groups_fixed}, true, "", true},
      {"random regression, groups absorbed by the fixed effects",
       {Feature::random_regression, Feature::groups_fixed},
       false,
       "absorb 1 combination",
       true},
  };
  for (const auto& c : cases)
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(std::string(c.name) + ", unit " + std::to_string(unit));
      Description d = generate(c.features, 1, unit).description;
      if (!c.zeroout) d.zeroout.clear();
      if (c.shape) c.shape(d);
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
      // The dense equations (--dense) solve the same equations: the same
      // solutions, the same levels set to zero.
      Reference ref(d);
      Differences diffs;
      for (const bool dense : {false, true}) {
        SCOPED_TRACE(dense ? "dense equations" : "sparse equations");
        std::vector<std::string> args = {"--blup", "--batch", "m.par"};
        if (dense) args.insert(args.begin() + 1, "--dense");
        const RunResult blup = run_tarsil(dir.path(), args);
        ASSERT_TRUE(ended_normally(blup)) << blup.out;
        EXPECT_NE(blup.out.find("the random effects enter the equations through the factors of their matrices"),
                  std::string::npos)
            << blup.out;
        if (!dense) {
          ref.set_zero(take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs));
          ASSERT_TRUE(diffs.empty()) << diffs.text();
        }
        compare_solutions(ref, dir.path(), diffs, 1e-6);
        EXPECT_TRUE(diffs.empty()) << diffs.text();
        diffs = Differences();
      }
      // The iterative and the single-step solvers take the point in the
      // form too, and end at the dense solutions of the animals and the
      // groups (within the bound of their criterion, as the solvers of the
      // lower-rank feature tests). Where the fixed effects absorb groups
      // they run the check of dependencies as --blup does and hold the
      // same groups at zero.
      {
        ref.solve();
        for (const char* solver : {"--solvit", "--s1step", "--s1stepa", "--s1stepd", "--s5step"}) {
          if (c.regression && std::string(solver) != "--solvit") continue;
          SCOPED_TRACE(solver);
          const RunResult s = run_tarsil(dir.path(), {solver, "--batch", "m.par"});
          ASSERT_TRUE(ended_normally(s)) << s.out;
          EXPECT_NE(s.out.find("Iterative solution converged after"), std::string::npos) << s.out;
          EXPECT_NE(s.out.find("the random effects enter the equations through the factors of their matrices"),
                    std::string::npos)
              << s.out;
          if (*c.absorbed != '\0') {
            EXPECT_NE(s.out.find(c.absorbed), std::string::npos) << s.out;
          }
          EXPECT_LE(lower_rank::worst_random_solutions(d, ref, dir), 2e-4);
        }
      }
      const double want = ref.logl();
      ASSERT_TRUE(std::isfinite(want));
      for (const bool dense : {false, true}) {
        if (dense && c.regression) continue;
        SCOPED_TRACE(dense ? "--like1, dense equations" : "--like1, sparse equations");
        std::vector<std::string> args = {"--like1", "--batch", "m.par"};
        if (dense) args.insert(args.begin() + 1, "--dense");
        const RunResult r = run_tarsil(dir.path(), args);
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
}

// A penalised estimation beside groups treated as fixed, the penalty on
// the spread of the canonical eigenvalues on their own scale (PENALTY
// CANEIG ORG, the series of factors 0 and 0.5: penalised log L = log L -
// 0.5 / (2 x 2) sum_i (lambda_i - mean)^2, lambda_i the eigenvalues of
// (G + E)^-1 G), runs in the factor form from the start of its series.
// Two cases of two traits, in the units 0.007 and 37 of the records: one
// drawn at a genetic matrix of rank one, whose penalised maximum over the
// semi-definite matrices lies at rank one (the penalised log L falling
// out of it), and one whose maximum lies inside, at full rank. From the
// parameter file's values AI-REML, EM and PX-EM (which hand over to it),
// Powell's search and the simplex end with status 0, each factor's point
// of PenBestPoints.dat within 1e-6 of the dense maximum of its factor (the
// groups among the fixed effects, the levels the fixed effects absorb set
// to zero as the solutions at the point set them), the row at zero
// exactly 0; and so does every run from BestPoint of the case at rank one,
// as written and as an earlier version's file holds it (the row at zero at
// 1e-8 of its trait's variance): a continuation by each maximiser, --best,
// --blup -c and --like1 -c. (Its slopes by the diagonal elements of the
// genetic factor took back the groups' share of log|Q'Q|, a term the log L
// of the groups on the traits' scale has not: at full rank AI-REML ended
// on a failed line search 0.45 below the maximum, status 4. The equations
// of the inverses held the case at rank one at the bound of the canonical
// decomposition, 9.5e-4 below its maximum, status 4.)
TEST(FixedGroupsAtRowAtZero, PenalisedEstimationReachesItsMaximumOnEveryRoad) {
  OneThread one;
  constexpr double kFactor = 0.5;
  const std::string penalty = "SPECIAL\nPENALTY CANEIG ORG 2\n0 " + std::to_string(kFactor) + "\nEND\n";
  const std::string form = "the random effects enter the equations through the factors of their matrices";
  const auto tail = [](const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); };
  const struct {
    const char* name;
    unsigned seed;
    bool drawn_at_rank_one;
  } cases[] = {{"maximum at rank one", 3, true}, {"maximum at full rank", 1, false}};
  for (const auto& c : cases)
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(std::string(c.name) + ", unit " + std::to_string(unit));
      GeneratedCase g = generate({Feature::two_traits, Feature::groups_fixed}, c.seed, unit);
      Description& d = g.description;
      const int pm = static_cast<int>(d.residual.size()) + static_cast<int>(&animal_matrix(d) - d.matrices.data());
      if (c.drawn_at_rank_one) {
        const Dense& t = g.truth[static_cast<std::size_t>(pm)];
        const double root = std::sqrt(t(0, 0));
        g.truth[static_cast<std::size_t>(pm)] = lower_rank::of_loadings({{root, t(0, 1) / root}});
        lower_rank::redraw(g, c.seed, unit);
      }
      TempDir dir;
      write_case(d, dir.path());
      // The levels the fixed effects absorb, as the solutions at the
      // parameter file's values set them to zero (the series writes no
      // solutions of its own).
      ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--blup", "--batch", "m.par"})));
      Differences diffs;
      std::vector<std::pair<int, std::string>> zeroed;
      {
        Reference r(d);
        zeroed = take_zeroed_levels(r, dir.read("FixSolutions.out"), diffs);
        ASSERT_TRUE(diffs.empty()) << diffs.text();
      }
      dir.write("m.par", dir.read("m.par") + penalty);
      // The dense maxima of factors 0 and 0.5, over factors of G of the rank
      // of the case from the parameter file's values; the other rank's
      // maximum lies below, and at rank one the penalised log L falls as G
      // leaves it (a second column of a thousandth of its trace, off its
      // first).
      const int rank = c.drawn_at_rank_one ? 1 : 2;
      const auto reference_of = [&](double factor) {
        Reference r(d);
        r.set_zero(zeroed);
        r.set_canonical_penalty({pm, 0, factor});
        return r;
      };
      std::array<double, 2> maximum{};
      Reference top = reference_of(kFactor);
      for (const double factor : {0.0, kFactor}) {
        SCOPED_TRACE("factor " + std::to_string(factor));
        std::array<double, 2> at_rank{};
        std::vector<Dense> best;
        for (const int r : {1, 2}) {
          Reference m = reference_of(factor);
          std::vector<int> ranks(m.point().size(), -1);
          ranks[static_cast<std::size_t>(pm)] = r;
          at_rank[static_cast<std::size_t>(r - 1)] = m.maximise_by_factors(ranks, 200);
          if (r == rank) best = m.point();
        }
        ASSERT_GT(at_rank[static_cast<std::size_t>(rank - 1)], at_rank[static_cast<std::size_t>(2 - rank)] - 1e-9);
        maximum[factor == 0.0 ? 0 : 1] = at_rank[static_cast<std::size_t>(rank - 1)];
        const auto l = Reference::canonical_eigenvalues(best[static_cast<std::size_t>(pm)], best[0]);
        ASSERT_EQ(l.size(), 2u);
        if (c.drawn_at_rank_one) {
          EXPECT_LT(std::abs(l[0]), 1e-9);
          Reference r = reference_of(factor);
          std::vector<Dense> up = best;
          Dense& gm = up[static_cast<std::size_t>(pm)];
          const double len = gm(0, 0) + gm(1, 1), u = std::sqrt(gm(0, 0)), v = gm(0, 1) / u, n = std::hypot(u, v);
          const std::array<double, 2> off{-v / n, u / n};
          for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
              gm(i, j) += 1e-3 * len * off[static_cast<std::size_t>(i)] * off[static_cast<std::size_t>(j)];
          r.set_point(up);
          EXPECT_LT(r.penalised_logl(), at_rank[0] - 1e-6);
        } else {
          EXPECT_GT(l[0], 0.1);
          EXPECT_GT(at_rank[1], at_rank[0] + 0.1);
        }
      }
      // The dense penalised log L of a point of matrices (the residual,
      // then G) as a file holds them, each row at zero at 0.
      const auto dense_at = [&](const std::vector<double>& e, const std::vector<double>& gv) {
        std::vector<Dense> p = top.point();
        p[0] = from_upper(2, e);
        p[static_cast<std::size_t>(pm)] = from_upper(2, gv);
        Reference r = reference_of(kFactor);
        r.set_point(p);
        return r.penalised_logl();
      };
      const auto keeps_maximum = [&](const TempDir& at_dir) {
        const std::string text = at_dir.read("BestPoint");
        const auto lines = numbers_by_line(text);
        ASSERT_EQ(lines.size(), 3u) << text;
        EXPECT_NEAR(lines[0][0], maximum[1], 1e-6) << text;
        EXPECT_NEAR(dense_at(lines[1], lines[2]), maximum[1], 1e-6) << text;
        if (c.drawn_at_rank_one) {
          EXPECT_EQ(lower_rank::rank_of(from_upper(2, lines[2])), 1) << text;
        }
      };
      for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
        SCOPED_TRACE(road);
        TempDir from_start;
        for (const char* file : {"m.par", "d.dat", "p.ped"}) from_start.write(file, dir.read(file));
        const RunResult r = run_tarsil(from_start.path(), {road, "--batch", "m.par"});
        ASSERT_EQ(r.status, 0) << tail(r.out);
        EXPECT_NE(r.out.find(form), std::string::npos) << tail(r.out);
        // PenBestPoints.dat: per factor, the factor, the penalised and the
        // unpenalised log L, the scale, then the matrices.
        const std::string series = from_start.read("PenBestPoints.dat");
        const auto lines = numbers_by_line(series);
        ASSERT_EQ(lines.size(), 6u) << series;
        for (const std::size_t f : {0u, 1u}) {
          const std::size_t first = 3 * f;
          Reference at = reference_of(f == 0 ? 0.0 : kFactor);
          std::vector<Dense> p = at.point();
          p[0] = from_upper(2, lines[first + 1]);
          p[static_cast<std::size_t>(pm)] = from_upper(2, lines[first + 2]);
          at.set_point(p);
          EXPECT_NEAR(lines[first][1], maximum[f], 1e-6) << series;
          EXPECT_NEAR(at.penalised_logl(), maximum[f], 1e-6) << series;
          // Factor 0.5 starts at factor 0's point, at its penalised log L
          // (to the screen's five decimals): the roads of AI-REML, which
          // EM and PX-EM take beside levels treated as fixed, state it.
          // (Factor 0 went on with the genetic diagonal on the log scale,
          // and the next took its natural values for logarithms: it
          // started 118 below, at 1544.05 in unit 0.007.)
          if (f == 0 && std::string(road) != "--powell" && std::string(road) != "--simplex") {
            static const std::regex start(R"(AI iterate\s+0\s+log L =\s+(-?[0-9]+\.[0-9]+))");
            std::vector<double> starts;
            for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), start); m != std::sregex_iterator(); ++m)
              starts.push_back(std::stod((*m)[1].str()));
            ASSERT_EQ(starts.size(), 2u) << tail(r.out);
            Reference next = reference_of(kFactor);
            next.set_point(p);
            EXPECT_NEAR(starts[1], next.penalised_logl(), 5e-6 + 1e-6) << tail(r.out);
          }
          if (c.drawn_at_rank_one) {
            const std::vector<double>& gv = lines[first + 2];
            // (Its pivot, of the rounding of the 17 digits written.)
            EXPECT_LT(std::abs(gv[0] * gv[2] - gv[1] * gv[1]), 1e-12 * gv[0] * gv[2]) << series;
          }
        }
        keeps_maximum(from_start);
      }
      if (!c.drawn_at_rank_one) continue;
      ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m.par"}).status, 0);
      const std::string written = dir.read("BestPoint");
      // The file of an earlier version: the row at zero of G at its pivot.
      const auto lines = numbers_by_line(written);
      ASSERT_EQ(lines.size(), 3u) << written;
      const std::vector<double> units = bestpoint_units(written);
      ASSERT_EQ(units.size(), 2u) << written;
      std::vector<double> gv = lines[2];
      std::array<double, 4> full{gv[0], gv[1], gv[1], gv[2]};
      rows_at_zero_at_their_pivot(
          2, [&](int i, int j) -> double& { return full[static_cast<std::size_t>(j * 2 + i)]; }, units,
          {lines[1][0], lines[1][2]});
      ASSERT_GT(full[0] + full[3], gv[0] + gv[2]) << "no row at zero raised to its pivot";
      const std::string earlier = with_bestpoint_line(written, pm + 1, {full[0], full[2], full[3]});
      for (const std::string& file : {written, earlier}) {
        SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
        each_run_from_point(dir, file, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult& r) {
          EXPECT_EQ(r.out.find("the file was changed after it was written"), std::string::npos) << tail(r.out);
          // (--best forms no equations.)
          if (run.options.front() != "--best") {
            EXPECT_NE(r.out.find(form), std::string::npos) << tail(r.out);
          }
          if (run.options.front() == "--like1") {
            EXPECT_NEAR(printed_logl(r), maximum[1], 1e-6) << tail(r.out);
          }
          if (run.estimates) keeps_maximum(dir);
        });
      }
    }
}

// The slopes of log L by the elements of the factors that a penalised
// estimation beside groups treated as fixed takes from the start of its
// series, at full rank: those -d prints at the parameter file's values
// (the residual's three elements, then the genetic factor's, in standard
// units, the rows in the order of pivoting, each diagonal on its natural
// scale; log L's own, before the penalty's) are those of central
// differences of the dense log L, the groups among the fixed effects, in
// those elements, in the units 0.007 and 37 of the records. (The
// genetic factor's diagonal elements took back the groups' share of
// log|Q'Q|, which the log L of groups on the traits' scale has not: their
// slopes stood 4.2 and 6.3 from those of log L, -17.43 for -21.64 and
// -44.78 for -51.12.)
TEST(FixedGroupsAtRowAtZero, PenalisedSlopesAtFullRankAreThoseOfTheDenseLogL) {
  OneThread one;
  const auto tail = [](const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); };
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    Description d = generate({Feature::two_traits, Feature::groups_fixed}, 1, unit).description;
    const int pm = static_cast<int>(d.residual.size()) + static_cast<int>(&animal_matrix(d) - d.matrices.data());
    TempDir dir;
    write_case(d, dir.path());
    ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--blup", "--batch", "m.par"})));
    Reference ref(d);
    Differences diffs;
    ref.set_zero(take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs));
    ASSERT_TRUE(diffs.empty()) << diffs.text();
    dir.write("m.par", dir.read("m.par") + "SPECIAL\nPENALTY CANEIG ORG 1\n0.5\nEND\n");
    const RunResult run = run_tarsil(dir.path(), {"-d", "--aireml1", "--batch", "m.par"});
    EXPECT_NE(run.out.find("the random effects enter the equations through the factors of their matrices"),
              std::string::npos)
        << tail(run.out);
    // The lines "k devl1 devc slope" before the first norm of the gradient.
    std::string why;
    const std::vector<double> slope = first_iterate_slopes(run.out, 6, why);
    ASSERT_EQ(slope.size(), 6u) << why << "\n" << tail(run.out);
    // The order of each factor's rows (AvInfoParms: the form, the flag of
    // log diagonals, the rows in order) and the units of the traits.
    const std::string avinfo = dir.read("AvInfoParms");
    const std::vector<bool> second_first = factors_second_row_first(avinfo);
    ASSERT_EQ(second_first.size(), 2u) << avinfo;
    const std::vector<double> u = bestpoint_units(dir.read("BestPoint"));
    ASSERT_EQ(u.size(), 2u);
    const std::vector<Dense> start = ref.point();
    for (const int m : {0, pm}) {
      SCOPED_TRACE(m == 0 ? "the residual" : "the genetic matrix");
      const int a = second_first[m == 0 ? 0 : 1] ? 1 : 0, b = 1 - a;
      const double ua = u[static_cast<std::size_t>(a)], ub = u[static_cast<std::size_t>(b)];
      const Dense& s = start[static_cast<std::size_t>(m)];
      const double l11 = std::sqrt(s(a, a)) / ua, l21 = s(b, a) / (ua * ub) / l11;
      const std::vector<double> x{l11, l21, std::sqrt(s(b, b) / (ub * ub) - l21 * l21)};
      const auto f = [&](const std::vector<double>& l) {
        std::vector<Dense> p = start;
        Dense& q = p[static_cast<std::size_t>(m)];
        q(a, a) = l[0] * l[0] * ua * ua;
        q(b, a) = q(a, b) = l[0] * l[1] * ua * ub;
        q(b, b) = (l[1] * l[1] + l[2] * l[2]) * ub * ub;
        ref.set_point(p);
        return ref.logl();
      };
      // Steps h and h/2 taken together to cancel the error in h^2 of
      // either: the printed slopes (to 5e-6) are checked to their last
      // digit.
      std::vector<double> g1, g2;
      std::vector<std::vector<double>> hess;
      central_differences(f, x, {0, 1, 2}, std::vector<double>(3, 2e-5 * x[0]), g1, hess);
      central_differences(f, x, {0, 1, 2}, std::vector<double>(3, 1e-5 * x[0]), g2, hess);
      const std::size_t first = m == 0 ? 0 : 3;
      for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NEAR(g1[k], g2[k], 1e-6) << "the dense differences are not settled";
        EXPECT_NEAR(slope[first + k], g2[k] + (g2[k] - g1[k]) / 3.0, 5e-6 + 1e-6);
      }
    }
  }
}

// The penalty on the correlations of the genetic matrix of three traits
// beside groups treated as fixed (PENALTY KORREL animal 10, towards 0),
// which the factor form takes by the factors' elements from the start of
// the estimation: per pair of traits it adds to -2 log L
//   -c log(1 + r) - c log(1 - r) + 2 lgamma(c + 1) - lgamma(10) + 9 log 2,
// c = 4, r the pair's correlation. Its penalised maximum lies inside, at
// full rank: from the parameter file's values AI-REML, EM and PX-EM (which
// hand over to it), Powell's search and the simplex end with status 0 in
// the factor form, BestPoint stating the dense penalised log L of its
// matrices (the groups among the fixed effects), its penalty that closed
// form, within 1e-6 of the dense penalised maximum (Newton steps on
// central differences in the components, from the run's point), in the
// units 0.007 and 37. (In the equations of the inverses the estimation
// ended 1.3e-5 below it in unit 0.007.)
TEST(FixedGroupsAtRowAtZero, PenalisedCorrelationsOfThreeTraitsReachTheirMaximumOnEveryRoad) {
  OneThread one;
  const auto tail = [](const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); };
  const std::string form = "the random effects enter the equations through the factors of their matrices";
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    Description d = generate({Feature::three_traits, Feature::groups_fixed}, 3, unit).description;
    const int pm = static_cast<int>(d.residual.size()) + static_cast<int>(&animal_matrix(d) - d.matrices.data());
    TempDir dir;
    write_case(d, dir.path());
    ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--blup", "--batch", "m.par"})));
    Reference ref(d);
    Differences diffs;
    ref.set_zero(take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs));
    ASSERT_TRUE(diffs.empty()) << diffs.text();
    dir.write("m.par", dir.read("m.par") + "SPECIAL\nPENALTY KORREL animal 10\nEND\n");
    // The penalty on log L (half that on -2 log L) of G's upper triangle.
    const auto penalty = [](const std::vector<double>& g) {
      const double c = 4.0;
      const int at[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
      double sum = 0.0;
      for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) {
          const double r = g[at[i][j]] / std::sqrt(g[at[i][i]] * g[at[j][j]]);
          sum += -c * std::log(1.0 + r) - c * std::log(1.0 - r) + 2.0 * std::lgamma(c + 1.0) - std::lgamma(10.0) +
                 9.0 * std::log(2.0);
        }
      return 0.5 * sum;
    };
    // The dense penalised log L of the components (the residual's upper
    // triangle, then G's).
    const auto penalised = [&](const std::vector<double>& x) {
      const std::vector<double> e(x.begin(), x.begin() + 6), g(x.begin() + 6, x.end());
      std::vector<Dense> p = ref.point();
      p[0] = from_upper(3, e);
      p[static_cast<std::size_t>(pm)] = from_upper(3, g);
      ref.set_point(p);
      const double l = ref.logl();
      return std::isfinite(l) ? l - penalty(g) : -1e300;
    };
    const auto components = [](const std::string& text) {
      const auto lines = numbers_by_line(text);
      std::vector<double> x;
      if (lines.size() != 3 || lines[1].size() != 6 || lines[2].size() != 6) return x;
      x = lines[1];
      x.insert(x.end(), lines[2].begin(), lines[2].end());
      return x;
    };
    std::vector<double> top;
    double maximum = 0.0;
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex3000"}) {
      SCOPED_TRACE(road);
      TempDir from_start;
      for (const char* file : {"m.par", "d.dat", "p.ped"}) from_start.write(file, dir.read(file));
      const RunResult r = run_tarsil(from_start.path(), {road, "--batch", "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find(form), std::string::npos) << tail(r.out);
      const std::string text = from_start.read("BestPoint");
      const std::vector<double> x = components(text);
      ASSERT_EQ(x.size(), 12u) << text;
      const auto first = numbers_by_line(text).front();
      ASSERT_GE(first.size(), 6u) << text;
      // The penalised and the unpenalised log L, and the penalty.
      EXPECT_NEAR(first[5], penalty({x.begin() + 6, x.end()}), 1e-8) << text;
      if (top.empty()) {
        top = newton_on_differences(penalised, x, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, [](const std::vector<double>& y) {
          std::vector<double> h;
          for (const double v : y) h.push_back(1e-4 * std::max(std::abs(v), 1e-3 * std::abs(y[0])));
          return h;
        });
        maximum = penalised(top);
        const std::vector<double> g(top.begin() + 6, top.end());
        const double det = g[0] * (g[3] * g[5] - g[4] * g[4]) - g[1] * (g[1] * g[5] - g[4] * g[2]) +
                           g[2] * (g[1] * g[4] - g[3] * g[2]);
        ASSERT_GT(det, 1e-3 * g[0] * g[3] * g[5]) << "the maximum is not inside";
      }
      EXPECT_NEAR(first[0], maximum, 1e-6) << text;
      EXPECT_NEAR(penalised(x), maximum, 1e-6) << text;
    }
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
