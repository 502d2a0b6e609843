// Genetic groups given as pseudo-animals treated as fixed (PSEUDOFIX)
// beside a genetic matrix of two traits at rank one, in an animal model
// and in the sire models (SIRE, SIRE+MGD), in the modes the tables of
// lower_rank_features_test.cpp do not run: the iterative and single-step
// solvers (or their refusal where the factor form does not carry the
// layout), a single evaluation, --best, sampling, the validation run, and
// the slopes and the information in the elements of the factors, each from
// the estimation's BestPoint against the dense reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "central_differences.h"
#include "debug_slopes.h"
#include "lcg.h"
#include "lower_rank_runs.h"
#include "linalg/blas_lapack.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"

#include "lower_rank_features.h"

namespace tarsil::testing {
namespace {

// The same genetic matrix of two traits at rank one beside genetic groups
// given as pseudo-animals treated as fixed (PSEUDOFIX), in the units 0.007
// and 37 of the records. In the equations of the inverses the row at zero
// stands at the pivot of a row at zero, and the levels treated as fixed,
// carried down to their descendants, span directions along it that the
// equations take from the records alone, some 1e8 below the others: the
// conjugate gradients preconditioned by the diagonals (--solvita -c) and
// Gauss-Seidel (--solvitgs -c) stalled there and ended with status 4
// (after 756 and 1,060 iterates in unit 1), their solutions not those of
// the equations. The iterative and the single-step solvers take the point
// in the factor form, the row at zero exactly 0 and the groups on the
// traits' scale: --solvit -c, --solvita -c, --solvitgs -c and --s1step -c
// with every preconditioner (and --s2step -c) end at the dense solutions
// of the random effects, the groups' among them, from BestPoint as
// written and as an earlier version's file holds it (within the bound
// check_solvers asks; before their relationship inverse left out the
// groups' elements, the groups' effects took a prior among the animals'
// and moved along the factor's column against them, group 1 at -100.0 in
// place of -144.0). Held at the pivot the single-step solvers of
// preconditioners a to d stalled so too (after some 760 to 800 iterates),
// and --s1step -c took 1,521 iterates where the form takes 28 in unit 37.
// Where the form does not carry the layout (the inverse with inbreeding
// of --quaas) those stay refused before they solve anything, naming the
// matrix, the level treated as fixed and what to give, writing no
// solution file. At the parameter file's values (of full rank) every
// solver ends at the dense solutions.
class FixedGroupsBesideRowAtZero : public LowerRankFeatures {};

TEST_P(FixedGroupsBesideRowAtZero, IterativeSolversEndAtTheSolutionsOrAreRefused) {
  const auto solution_files = [&] {
    int n = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
      if (f.path().filename().string().rfind("RnSoln_", 0) == 0) ++n;
    return n;
  };
  const auto remove_solution_files = [&] {
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
      if (f.path().filename().string().rfind("RnSoln_", 0) == 0) std::filesystem::remove(f.path());
  };
  // The solvers that stalled, what the refusal says of each, and what it
  // asks for instead.
  const struct {
    const char* solver;
    const char* mode;
    const char* said;
    const char* give;
  } refused[] = {
      {"--s1stepa", "S1STEP", "the conjugate gradients (preconditioner: the diagonals) do not converge",
       "solve with --s1step (preconditioned by symmetric successive over-relaxation) or with --blup"},
      {"--s1stepb", "S1STEP", "the conjugate gradients (preconditioner: a block for each genotyped animal) do not converge",
       "solve with --s1step (preconditioned by symmetric successive over-relaxation) or with --blup"},
      {"--s1stepc", "S1STEP", "(preconditioner: the block of the genotyped animals, inverted) do not converge",
       "solve with --s1step (preconditioned by symmetric successive over-relaxation) or with --blup"},
      {"--s1stepd", "S1STEP", "(preconditioner: the diagonals and the block of the genotyped animals, factorised) do not",
       "solve with --s1step (preconditioned by symmetric successive over-relaxation) or with --blup"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.solver);
    remove_solution_files();
    const RunResult run = run_tarsil(dir.path(), {r.solver, "-c", "--quaas", "--batch", "m.par"});
    EXPECT_TRUE(stopped_with(run, std::string("\"") + r.mode + "\": the covariance matrix of \"" + name +
                                      "\" has a row at zero, held in the equations at the pivot of a row at zero,\n"
                                      "   and levels of \"" + name + "\" are treated as fixed (PSEUDOFIX level 1, line "))
        << tail(run.out);
    EXPECT_NE(run.out.find(r.said), std::string::npos) << tail(run.out);
    EXPECT_NE(run.out.find(r.give), std::string::npos) << tail(run.out);
    EXPECT_EQ(solution_files(), 0);
  }
  // At the point: from BestPoint as written and from an earlier version's
  // file (the row at zero at 1e-8 of its trait's variance, read as the
  // row at zero), the same dense solutions.
  const std::string written = dir.read("BestPoint");
  const struct {
    const char* what;
    bool at_point;
    std::string stored;
  } starts[] = {
      {"at the starting values", false, written},
      {"at the point of rank one", true, written},
      {"at the point of rank one, BestPoint of an earlier version", true, earlier_version()},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.what);
    dir.write("BestPoint", start.stored);
    Reference at = reference(start.at_point);
    at.solve();
    for (const char* solver : {"--solvit", "--s1step", "--solvita", "--solvitgs", "--s1stepa", "--s1stepb", "--s1stepc",
                               "--s1stepd", "--s2step", "--s5step"}) {
      SCOPED_TRACE(solver);
      remove_solution_files();
      std::vector<std::string> args = {solver, "--batch", "m.par"};
      if (start.at_point) args.insert(args.begin() + 1, "-c");
      const RunResult run = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(run)) << tail(run.out);
      EXPECT_NE(run.out.find("Iterative solution converged after"), std::string::npos) << tail(run.out);
      if (start.at_point) {
        EXPECT_NE(run.out.find("the random effects enter the equations through the factors of their matrices"),
                  std::string::npos)
            << tail(run.out);
      }
      EXPECT_LE(worst_random_solutions(d, at, dir), 2e-4);
    }
  }
  dir.write("BestPoint", written);
}

// --like1 -c at the point gives the dense log L of its matrices with the
// row at zero exactly 0 (the matrices as BestPoint writes them), from
// BestPoint as written and from an earlier version's file (the row at zero
// at the stored pivot, 1e-8 of its trait's variance), and leaves the file
// as it was. The run carries the point in the factor form: the animals'
// effects through the factor of their matrix, the groups' effects on the
// traits' scale of no prior, each record of an animal taking its groups'
// proportions, so the row at zero is 0 in the equations and log L is
// exact, within the rounding of the log pivots of some 600 equations
// (1e-10; it stood 5e-13 from the dense log L in both units). In the
// equations of the inverses the row at zero stood at the stored pivot,
// where the levels treated as fixed beside it rounded log L off by some
// u / pivot (2.8e-6 in unit 0.007, 2.1e-7 in unit 37), and the quadratic
// through log L at 3,000, 6,000 and 12,000 times that pivot stood 4.1e-9
// and 2.6e-9 from it.
TEST_P(FixedGroupsBesideRowAtZero, SingleEvaluationGivesTheLogLWithTheRowAtZero) {
  const std::string written = dir.read("BestPoint");
  Reference at(d);
  at.set_zero(zeroed);
  Differences diffs;
  double printed = 0;
  ASSERT_TRUE(take_best_point(at, written, diffs, &printed, true)) << diffs.text();
  const double want = at.logl();
  for (const std::string& file : {written, earlier_version()}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    dir.write("BestPoint", file);
    const RunResult l = run_tarsil(dir.path(), {"--like1", "-c", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(l)) << tail(l.out);
    EXPECT_NE(l.out.find("the random effects enter the equations through the factors of their matrices"),
              std::string::npos)
        << tail(l.out);
    EXPECT_NEAR(single_evaluation(l.out), want, 1e-10) << tail(l.out);
    EXPECT_EQ(dir.read("BestPoint"), file) << "--like1 -c rewrote the file";
  }
  dir.write("BestPoint", written);
}

// --best, which builds no equations, states the point as --like1 -c and
// --blup -c take it in the factor form: the row at zero exactly 0, its
// column of the factor 0, the matrix with an eigenvalue of 0, from
// BestPoint as written and from an earlier version's file (where it stated
// the row held at 1e-8 of the trait's variance, so that the matrix had an
// inverse in the equations).
TEST_P(FixedGroupsBesideRowAtZero, BestStatesTheRowAtZeroExactly) {
  for (const std::string& stored : {std::string(), earlier_version()}) {
    SCOPED_TRACE(stored.empty() ? "BestPoint as written" : "BestPoint of an earlier version");
    check_best(stored);
    const std::string best = dir.read("BestSoFar.out");
    EXPECT_NE(best.find("the rows before it in the factor's order, exactly 0,"), std::string::npos) << best;
    EXPECT_EQ(best.find("held at"), std::string::npos) << best;
  }
}

// The sampling runs build no equations: from BestPoint as written and
// from an earlier version's file they draw at the rank of the point, the
// columns of the genetic factor at zero held at exactly 0, and the draws
// have the sampling covariances of the dense information at that rank,
// (J' AI J)^-1 (check_samplecov, on the scale of the components and of the
// parameters); the sampling errors of --best --readai are those of the
// matrix at rank one, J (J' AI J)^-1 J'.
TEST_P(FixedGroupsBesideRowAtZero, SamplingDrawsAtTheRankOfThePoint) {
  check_readai();
  const std::string earlier = earlier_version();
  for (const std::string& stored : {std::string(), earlier}) {
    SCOPED_TRACE(stored.empty() ? "BestPoint as written" : "BestPoint of an earlier version");
    check_samplecov("--samplecov", stored);
    check_samplecov("--sample", stored);
  }
}

// The validation run (--valid) scores each point of PenBestPoints.dat as
// it stands in the factor form, as --like1 does: the point of BestPoint
// (the row at zero exactly 0), the same point as an earlier version's file
// holds it (the row at 1e-8 of its trait's variance: log L within far less
// than the file's last digit of that at 0), and a point inside (the
// genetic matrix of full rank), each against the dense log L of its
// matrices, the groups among the fixed effects, to half a unit of the
// file's F20.4. (It held the rows at zero at the pivot of a row at zero,
// and did not say how it took the points.)
TEST_P(FixedGroupsBesideRowAtZero, ValidationScoresEachPointInTheFactorForm) {
  const std::string written = dir.read("BestPoint");
  const auto records_of = [](const std::string& best) {
    std::istringstream in(best);
    std::string line, out;
    for (int k = 0; std::getline(in, line); ++k)
      if (k >= 1) out += line + "\n";
    return out;
  };
  std::vector<Dense> inside = point;
  Dense& g = inside[static_cast<std::size_t>(pm)];
  g(zero, zero) += 0.25 * g(zero, zero) + 0.05 * g(kept, kept);
  std::ostringstream inside_records;
  inside_records.precision(17);
  for (const Dense& m : inside) {
    for (int i = 0; i < m.rows; ++i)
      for (int j = i; j < m.rows; ++j) inside_records << " " << m(i, j);
    inside_records << "\n";
  }
  Reference at = reference(true);
  const double at_zero = at.logl();
  at.set_point(inside);
  const double within = at.logl();
  ASSERT_GT(std::abs(within - at_zero), 1e-2) << "the point inside is not another point";
  const struct {
    const char* what;
    std::string records;
    double want;
  } blocks[] = {
      {"the row at zero as written", records_of(written), at_zero},
      {"the row at zero of an earlier version", records_of(earlier_version()), at_zero},
      {"inside", inside_records.str(), within},
  };
  std::ostringstream file;
  file.precision(17);
  for (const auto& b : blocks) file << " 0.5 " << b.want << " " << b.want << " 1.0\n" << b.records;
  dir.write("PenBestPoints.dat", file.str());
  // The parameter file as given, and with the penalty of the estimation
  // that writes such points (the validation run evaluates them unpenalised).
  dir.write("pen.par", dir.read("m.par") + "SPECIAL\nPENALTY CANEIG ORG 2\n0 0.5\nEND\n");
  for (const char* par : {"m.par", "pen.par"})
    for (const bool dense : {false, true}) {
      SCOPED_TRACE(std::string(par) + (dense ? ", dense equations" : ""));
      std::filesystem::remove(dir.path() / "ValidateLogLike.dat");
      std::vector<std::string> args = {"--valid", "--batch", par};
      if (dense) args.insert(args.begin() + 1, "--dense");
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << tail(r.out);
      EXPECT_NE(r.out.find("The points of \"PenBestPoints.dat\" are evaluated as they stand, a row at zero at 0:\n"
                           " the random effects enter the equations through the factors of their matrices"),
                std::string::npos)
          << tail(r.out);
      const auto scores = numbers_by_line(dir.read("ValidateLogLike.dat"));
      ASSERT_EQ(scores.size(), std::size(blocks)) << dir.read("ValidateLogLike.dat");
      for (std::size_t k = 0; k < std::size(blocks); ++k) {
        SCOPED_TRACE(blocks[k].what);
        ASSERT_EQ(scores[k].size(), 5u) << dir.read("ValidateLogLike.dat");
        EXPECT_NEAR(scores[k][2], blocks[k].want, 5.0001e-5) << dir.read("ValidateLogLike.dat");
      }
    }
  EXPECT_EQ(dir.read("BestPoint"), written) << "--valid rewrote BestPoint";
}

// At a point off the maximum (the residual matrix moved, the genetic
// matrix still at rank one, its column turned), a continuation in the
// factor form forms the first derivatives of log L (printed by -d) by the
// elements of the factors of the residual and the genetic matrix through
// the records' designs alone, Z (T (x) I) w (the groups' equations have no
// prior and take no derivative): those of central differences of the
// dense log L, the groups among the fixed effects, in those elements
// (standard units, rows in the order of pivoting, each diagonal on its
// natural scale), the element of the column at zero 0. And the information
// on those elements it writes (AvInfoParms, at the point BestPoint then
// holds, in the units of the traits) is J' AI J of the dense average
// information of the components, AI(a, b) = y'P V_a P V_b P y / 2, J the
// derivatives of the components by the elements.
TEST_P(FixedGroupsBesideRowAtZero, SlopesAndInformationInTheElementsOfTheFactors) {
  ASSERT_EQ(point[0].rows, 2);
  ASSERT_EQ(point[static_cast<std::size_t>(pm)].rows, 2);
  std::vector<Dense> off = point;
  Dense& r = off[0];
  r(0, 0) *= 1.3;
  r(1, 1) *= 0.8;
  r(0, 1) = r(1, 0) = 0.1 * std::sqrt(r(0, 0) * r(1, 1));
  Dense& g = off[static_cast<std::size_t>(pm)];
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
      if (k == 1 || k == static_cast<std::size_t>(pm) + 1) {
        const Dense& m = off[k - 1];
        out << " " << m(0, 0) << " " << m(0, 1) << " " << m(1, 1) << "\n";
      } else {
        out << line << "\n";
      }
    dir.write("BestPoint", out.str());
  }
  const RunResult run = run_tarsil(dir.path(), {"-d", "-c", "--aireml1", "--batch", "m.par"});
  EXPECT_NE(run.out.find("the random effects enter the equations through the factors of their matrices"),
            std::string::npos)
      << tail(run.out);
  // The lines "k devl1 devc slope" before the first norm of the gradient,
  // one per parameter: the residual's three, the genetic matrix's three.
  std::string why;
  const std::vector<double> slope = first_iterate_slopes(run.out, 6, why);
  ASSERT_EQ(slope.size(), 6u) << why << "\n" << tail(run.out);
  // The order of the rows of each factor, that of the run (the lines of
  // the parameterisation after the information in AvInfoParms: the form,
  // the flag of log diagonals, the rows in order), the second row first
  // or not.
  const std::string avinfo = dir.read("AvInfoParms");
  const std::vector<bool> second_first = factors_second_row_first(avinfo);
  ASSERT_EQ(second_first.size(), 2u) << avinfo;
  const auto pivoted = [&](const std::vector<double>& u, int m) {
    PivotedFactor pf{u};
    pf.swapped = second_first[m == 0 ? 0 : 1];
    return pf;
  };
  Reference ref = reference(true);
  for (const int m : {0, pm}) {
    SCOPED_TRACE(m == 0 ? "the residual" : "the genetic matrix");
    const PivotedFactor pf = pivoted(units, m);
    const std::vector<double> x = pf.elements(off[static_cast<std::size_t>(m)]);
    const auto f = [&](const std::vector<double>& l) {
      std::vector<Dense> p = off;
      p[static_cast<std::size_t>(m)] = pf.matrix(l);
      ref.set_point(p);
      return ref.logl();
    };
    // Steps h and h/2 of the leading element, taken together to cancel
    // the error in h^2 of either (as for the explicit groups' matrix): the
    // printed slopes (to 5e-6) are checked to their last digit.
    std::vector<double> g1, g2;
    std::vector<std::vector<double>> hess;
    central_differences(f, x, {0, 1, 2}, std::vector<double>(3, 2e-5 * x[0]), g1, hess);
    central_differences(f, x, {0, 1, 2}, std::vector<double>(3, 1e-5 * x[0]), g2, hess);
    const std::size_t first = m == 0 ? 0 : 3;
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      // (Parted by 3 c h^2, the h^2 term, they leave the extrapolation some
      // (h / x)^2 = 4e-10 of that: 1e-5 apart, far below the check. The
      // sire model's part by 1.5e-6 in unit 0.007.)
      ASSERT_NEAR(g1[k], g2[k], 1e-5) << "the dense differences are not settled";
      EXPECT_NEAR(slope[first + k], g2[k] + (g2[k] - g1[k]) / 3.0, 5e-6 + 1e-6);
    }
    EXPECT_EQ(slope[first + 2] == 0.0, m == pm) << "the element of the column at zero";
  }
  // The information the run wrote, at the point of BestPoint.
  const std::string best = dir.read("BestPoint");
  Reference there = reference(false);
  Differences diffs;
  double stated = 0;
  ASSERT_TRUE(take_best_point(there, best, diffs, &stated, true)) << diffs.text();
  const std::vector<Dense> now = there.point();
  ASSERT_EQ(lower_rank::rank_of(now[static_cast<std::size_t>(pm)]), 1) << best;
  std::vector<std::vector<double>> info;
  ASSERT_NO_FATAL_FAILURE(read_information_of_parameters(avinfo, 6, stated, info));
  // J: the components (the reference's, matrix, row, col) by the elements
  // of the factors in the units of the traits, G(a, a) = l11^2, G(a, b) =
  // l11 l21, G(b, b) = l21^2 + l22^2 for the rows a, b in their order.
  const auto& comps = there.components();
  const std::vector<std::vector<double>> ai = there.average_information();
  std::vector<std::vector<double>> jac(comps.size(), std::vector<double>(6, 0.0));
  for (const int m : {0, pm}) {
    const PivotedFactor pf = pivoted(units, m);
    const std::vector<double> l = PivotedFactor{{1.0, 1.0}, pf.swapped}.elements(now[static_cast<std::size_t>(m)]);
    const int a = pf.swapped ? 1 : 0;
    const std::size_t first = m == 0 ? 0 : 3;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      if (comps[c].matrix != m) continue;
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
  }
  expect_information_of_parameters(info, jac, ai, 6);
}

INSTANTIATE_TEST_SUITE_P(Units, FixedGroupsBesideRowAtZero,
                         ::testing::Combine(::testing::Values(kFixedGroups), ::testing::Values(0.007, 37.0)),
                         [](const ::testing::TestParamInfo<FixedGroupsBesideRowAtZero::ParamType>& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) < 1.0 ? "_unit0_007" : "_unit37");
                         });

// The sire models beside those groups (SIRE, and SIRE+MGD with the maternal
// granddams), in the same units.
INSTANTIATE_TEST_SUITE_P(SireFixedGroups, FixedGroupsBesideRowAtZero,
                         ::testing::Combine(::testing::Values(kSireFixedGroups, kSireGranddamsFixedGroups),
                                            ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

}  // namespace
}  // namespace tarsil::testing
