// The modes that take a point with rows at zero, on the feature tables of
// the generated cases: a covariance matrix of two rows drawn at rank one
// (a litter effect without relationships, "IDE"; the joint matrix of the
// direct and maternal genetic effects; the genetic random regression of
// order 2; the genetic matrix of two traits beside genetic groups fitted
// explicitly; the genetic matrix of two traits beside a permanent
// environment carried with the residuals, PEQ, both at rank one), whose
// estimation ends at that rank. At the point the
// estimation stores (its row at zero at the stored pivot):
// - --best --readai takes the sampling errors from the information on the
//   parameters at that rank (AvInfoParms): those of the components are
//   J (J' AI J)^-1 J' of the dense reference's average information, the
//   correlation of the matrix at rank one has none; a file of another
//   point or with a damaged line is refused naming its line (status 1),
//   and no summary is written;
// - --samplecov and --sample draw the matrix at its rank: every draw
//   semi-definite of rank one (its variance of the row at zero given the
//   other the point's pivot), counted as such in the summary, and the
//   other matrices' draws not positive definite counted as they are; the
//   draws' means and covariances in the chart of the point (the
//   components of the matrices of full rank, the elements of the factor of
//   the matrix at rank one on their natural scale, whichever scale the run
//   takes them on) those of the point and of (J' AI J)^-1, within five of
//   their own standard errors (on the parameter scale, which draws the
//   matrices of full rank in the parameters of their factors, those of
//   the matrix at rank one: drawn on the log scale of its diagonal, their
//   means stood some six of their standard errors away);
// - every iterative solver ends at the dense solutions of the random
//   effects, inside the boundary (the starting values of the parameter
//   file) and at the point: its bound on their error, 1e-5 of their size
//   in the norm of the equations at the default criterion, leaves a
//   weakly determined effect (the maternal one beside the direct at rank
//   one, by Gauss-Seidel) some 1e-4 of their root mean square from them,
//   and 2e-4 is asked;
// - a continuation (-c) ends with status 0 at the dense maximum, its result
//   files those of the point BestPoint then keeps; in the factor form it
//   starts at the log L BestPoint states (a further row: the genetic
//   matrix beside genetic groups given as pseudo-animals treated as fixed).
// - from the start, by AI-REML and by Powell's search, BestPoint states the
//   dense log L of the matrices it holds, to the digits it writes;
// - the eigenvalue at zero of the matrix at its rank is printed 0 (--best,
//   and the summary of a continuation in the factor form), not "-0.00".
// In two units of the records (1 and 1e3). A random-regression analysis
// takes no sampling run and no single-step solver (both refused, before
// anything is drawn or solved); the single-step solvers refuse a PEQ
// effect too. (The modes beyond these tables beside genetic groups
// treated as fixed, in an animal model and in the sire models, stand in
// fixed_groups_beside_row_at_zero_test.cpp.)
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

TEST_P(LowerRankFeatures, EveryModeTakesThePoint) {
  check_point_as_given();
  check_readai();
  check_best();
  // From the file of an earlier version (the row at zero at its pivot)
  // the same, where the point is taken through the factors of its
  // matrices: that pivot read as the row at zero, exactly 0, as a
  // continuation reads it (taken as written, it moved log L by some 4e-7
  // and the solutions by some 1e-5 of their root mean square).
  if (fc.factor_form) {
    SCOPED_TRACE("BestPoint of an earlier version");
    const std::string earlier = earlier_version();
    check_point_as_given(earlier);
    check_best(earlier);
  }
  if (fc.sampled) {
    check_samplecov("--samplecov");
    check_samplecov("--sample");
    // The sampling runs build no equations: they draw at the exact rank
    // from an earlier version's file in every layout.
    SCOPED_TRACE("BestPoint of an earlier version");
    const std::string earlier = earlier_version();
    check_samplecov("--samplecov", earlier);
    check_samplecov("--sample", earlier);
  } else {
    EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {"--samplecov500", "--fixseeds", "--batch", "m.par"}),
                             "sampling (--sample, --samplecov) takes none, nothing is drawn"));
    EXPECT_FALSE(dir.exists("CovSamples_ALL.dat"));
  }
  if (*fc.single_step_refusal) {
    EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {"--s1step", "-c", "--batch", "m.par"}), fc.single_step_refusal));
  }
  check_solvers();
}

// The first log L a continuation's screen gives ("AI iterate 0 log L =
// x"), and half a unit of its last digit.
struct ScreenLogl {
  double value = std::nan(""), half_unit = 0.0;
};
ScreenLogl start_of_continuation(const std::string& out) {
  static const std::regex start(R"(AI iterate\s+0\s+log L =\s+(-?[0-9]+)\.([0-9]+))");
  std::smatch m;
  ScreenLogl s;
  if (!std::regex_search(out, m, start)) return s;
  s.value = std::stod(m[1].str() + "." + m[2].str());
  s.half_unit = 0.5 * std::pow(10.0, -static_cast<double>(m[2].length()));
  return s;
}

// The log L of the start a continuation with the equations of the inverses
// states ("The run starts at the point of "BestPoint", log L = x").
double stated_start(const std::string& out) {
  static const std::regex start(R"(The run starts at the point of "BestPoint", log L = (-?[0-9.]+))");
  std::smatch m;
  return std::regex_search(out, m, start) ? std::stod(m[1].str()) : std::nan("");
}

// From the estimation's own point, each continuation (-c, three times
// over) ends with status 0 at the dense maximum over the semi-definite
// matrices (within the criterion on the change in log L: the maximum at
// the ranks of the point, log L falling into every direction of higher
// rank), and BestPoint then states the dense log L of its own matrices,
// no lower than before, with result files of that point: the dense
// solutions (and the sampling errors of the matrix at rank one). Where the
// layout takes the factor form, the continuation starts at the log L
// BestPoint states (to the digits of the screen, and the pivot at which
// the estimation from the start stated its rows at zero) and BestPoint
// states its rows at zero exactly 0. Elsewhere (a layout the factor form
// does not carry) the rows at zero stand at the pivot of a row at zero, and the
// iterates at a hundred times that pivot, a little lower: the run says it
// starts at the point of the file, at the log L the file states, and that
// point stays the run's best where the iterates do not pass its log L.
class ContinuationAtLowerRankFeatures : public LowerRankFeatures {};

TEST_P(ContinuationAtLowerRankFeatures, StartsAndEndsAtTheStoredPoint) {
  const bool factors = fc.factor_form;
  Reference top = reference(true);
  for (std::size_t m = d.residual.size(); m < point.size(); ++m) {
    const int r = lower_rank::rank_of(point[m]);
    if (r < point[m].rows) top.set_fitted_rank(static_cast<int>(m), r);
  }
  // The reference's Newton steps on its average information stop once an
  // iterate gains less than 1e-6, which at lower rank, where they converge
  // linearly, leaves it some 4e-6 short: its steps go on until a whole
  // call of them gains less than 1e-9.
  double maximum = top.maximise();
  for (int k = 0; k < 200; ++k) {
    const double again = top.maximise();
    const bool settled = !(again - maximum > 1e-9);
    maximum = std::max(maximum, again);
    if (settled) break;
  }
  ASSERT_LT(top.slope_into_semidefinite(1e-6, true), 0.0) << "the maximum at the ranks of the point is not the maximum";
  double before = 0;
  {
    Differences diffs;
    Reference at = reference(false);
    ASSERT_TRUE(take_best_point(at, dir.read("BestPoint"), diffs, &before)) << diffs.text();
  }
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(::testing::Message() << "-c number " << k);
    const RunResult c = run_tarsil(dir.path(), {"-c", "--batch", "m.par"});
    EXPECT_EQ(c.status, 0) << tail(c.out);
    if (factors) {
      EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
          << tail(c.out);
      const ScreenLogl start = start_of_continuation(c.out);
      EXPECT_NEAR(start.value, before, start.half_unit + 1e-6) << tail(c.out);
    } else {
      EXPECT_NEAR(stated_start(c.out), before, 1e-6) << tail(c.out);
    }
    Reference at(d);
    at.set_zero(zeroed);
    Differences diffs;
    double stated = 0;
    ASSERT_TRUE(take_best_point(at, dir.read("BestPoint"), diffs, &stated, factors)) << diffs.text();
    const double logl = at.logl();
    EXPECT_NEAR(stated, logl, 1e-6);
    EXPECT_GE(logl, maximum - kCriterion);
    EXPECT_LE(logl, maximum + 1e-6);
    EXPECT_GE(stated, before - 1e-6);
    if (factors) {
      const Estimates e = read_estimates(dir.read("SumEstimates.out"));
      check_sampling_errors(e, at.point());
      expect_no_negative_zero(e);
    }
    at.solve();
    EXPECT_LE(worst_random_solutions(d, at, dir), 1e-6);
    before = stated;
  }
}

// From the start, by AI-REML (the fixture's run) and by Powell's search,
// BestPoint states the dense log L of the matrices it holds, to the digits
// it writes (expect_best_point_states_its_logl).
// The rows at zero stand at 0 as written where a continuation takes the
// factor form, else at the stored pivot. At the stored pivot, in the
// equations of the inverses, its log L stood up to 7e-7 from the dense
// one (the slope out of the rows at zero, and the rounding there).
TEST_P(LowerRankFeatures, BestPointStatesTheLogLOfItsMatrices) {
  const auto check = [&](const std::string& road, TempDir& at_dir) {
    SCOPED_TRACE(road);
    expect_best_point_states_its_logl(at_dir);
  };
  check("AI-REML", dir);
  TempDir powell;
  write_case(d, powell.path());
  const RunResult r = run_tarsil(powell.path(), {"--powell", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << tail(r.out);
  check("Powell", powell);
}

// Runs that evaluate the point of BestPoint again: a continuation (-c)
// from the estimation's point, by the simplex and then by AI-REML, and Powell's
// search from the start beside that file, each followed by a single
// evaluation of the file's point (--like1 -c). Each ends normally (the
// simplex's check by AI-REML took the logarithm of a column held at zero,
// an exact 0 in the factor form, and the run stopped with "numerical
// problems"). After each, BestPoint states the dense log L of the
// matrices it holds, to the digits it writes (and 5e-8 more, as above),
// and the single evaluation leaves the file as it was, byte for byte. In
// the equations of the inverses (explicit genetic groups, before they took
// the factor form) an evaluation of a point with its rows at zero at the
// stored pivot rounds up to some 1e-6 from that log L: the single
// evaluation rewrote the file with its own value and the point as it took
// it (after Powell's search, 3.8e-7 below the dense log L of -413.24), and
// the continuation with its first evaluation's (9e-8 below).
TEST_P(LowerRankFeatures, RunsThatEvaluateTheStoredPointKeepItsLogL) {
  const auto states_its_logl = [&](const std::string& what) {
    SCOPED_TRACE(what);
    expect_best_point_states_its_logl(dir);
  };
  const std::vector<std::vector<std::string>> roads = {{"-c", "--simplex"}, {"-c"}, {"--powell"}};
  for (const std::vector<std::string>& road : roads) {
    std::vector<std::string> args = road;
    SCOPED_TRACE(args.back());
    args.insert(args.end(), {"--batch", "m.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << tail(r.out);
    states_its_logl("after the run");
    const std::string before = dir.read("BestPoint");
    const RunResult once = run_tarsil(dir.path(), {"--like1", "-c", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(once)) << tail(once.out);
    EXPECT_EQ(dir.read("BestPoint"), before) << "--like1 -c rewrote the file";
    states_its_logl("after --like1 -c");
  }
}

// The layouts carried in the factor form on every road: from the start,
// each maximiser (Powell's search and the simplex are taken to AI-REML
// beside explicit genetic groups) ends with status 0 at the dense maximum
// over the semi-definite matrices, the matrix at rank one (log L falling
// out of that rank) entering the equations through its factor; and from
// BestPoint as written and from the file of an earlier version (the row
// at zero at the pivot of a row at zero: 1e-8 of its trait's variance, or
// 1e-6 of its residual variance where that is smaller), every run keeps
// that point: a continuation by each maximiser, --best, --blup -c and
// --like1 -c, none taking the file for one changed after it was written.
class RowsAtZeroOnEveryRoad : public LowerRankFeatures {};

// The groups' matrix: its index in the point.
int groups_matrix(const Description& d) {
  for (std::size_t k = 0; k < d.matrices.size(); ++k)
    if (d.randoms[static_cast<std::size_t>(d.matrices[k].effects[0])].structure == Structure::groups)
      return static_cast<int>(d.residual.size() + k);
  return -1;
}

// The dense maximum where the genetic matrix and the groups' matrix both
// lie at rank one: Newton steps on central differences of the dense log L
// (the groups in V) in the elements of the residual matrix and of the
// leading columns l of the two matrices (G = l l'), from the point; log L
// falls from it into each matrix's direction of rank two (e e', e
// orthogonal to l). A residual given as a diagonal matrix (DIA) keeps its
// covariances at zero: only its variances move.
double maximum_with_groups_at_rank_one(const Description& d, Reference ref, const std::vector<Dense>& from, int genetic,
                                       int groups) {
  ref.carry_groups_in_v(true);
  std::vector<double> x;
  std::vector<std::size_t> free, held;
  const auto at_rank_one = [&](int m) { return m == genetic || m == groups; };
  for (std::size_t m = 0; m < from.size(); ++m) {
    const Dense& g = from[m];
    if (m < d.residual.size() && d.residual[m].diagonal) {
      for (int j = 0; j < g.rows; ++j)
        for (int i = 0; i <= j; ++i) {
          if (i != j) held.push_back(x.size());
          x.push_back(i == j ? g(i, j) : 0.0);
        }
      continue;
    }
    if (at_rank_one(static_cast<int>(m))) {
      // l from the column of the larger diagonal element of the
      // matrix's leading component.
      const Dense l = rank_one(g);
      const int k = l(0, 0) >= l(1, 1) ? 0 : 1;
      x.push_back(l(0, k) / std::sqrt(l(k, k)));
      x.push_back(l(1, k) / std::sqrt(l(k, k)));
    } else {
      for (int j = 0; j < g.rows; ++j)
        for (int i = 0; i <= j; ++i) x.push_back(g(i, j));
    }
  }
  for (std::size_t a = 0; a < x.size(); ++a)
    if (std::find(held.begin(), held.end(), a) == held.end()) free.push_back(a);
  const auto point_of = [&](const std::vector<double>& v) {
    std::vector<Dense> pt = from;
    std::size_t at = 0;
    for (std::size_t m = 0; m < pt.size(); ++m) {
      Dense& g = pt[m];
      if (at_rank_one(static_cast<int>(m))) {
        const double a = v[at], b = v[at + 1];
        at += 2;
        g(0, 0) = a * a, g(0, 1) = g(1, 0) = a * b, g(1, 1) = b * b;
      } else {
        for (int j = 0; j < g.rows; ++j)
          for (int i = 0; i <= j; ++i) g(i, j) = g(j, i) = v[at++];
      }
    }
    return pt;
  };
  const auto f = [&](const std::vector<double>& v) {
    ref.set_point(point_of(v));
    return ref.logl();
  };
  const auto relative_steps = [&](const std::vector<double>& v) {
    std::vector<double> h;
    for (double e : v) h.push_back(1e-4 * std::max(std::abs(e), 1e-3));
    return h;
  };
  x = newton_on_differences(f, x, free, relative_steps, 60);
  const double maximum = f(x);
  std::size_t at = 0;
  for (std::size_t m = 0; m < from.size(); ++m) {
    if (!at_rank_one(static_cast<int>(m))) {
      at += static_cast<std::size_t>(from[m].rows * (from[m].rows + 1) / 2);
      continue;
    }
    const double a = x[at], b = x[at + 1];
    at += 2;
    std::vector<Dense> pt = point_of(x);
    const double t = 1e-4 * (a * a + b * b);
    Dense& g = pt[m];
    const double n2 = a * a + b * b;
    g(0, 0) += t * b * b / n2, g(0, 1) -= t * a * b / n2, g(1, 0) -= t * a * b / n2, g(1, 1) += t * a * a / n2;
    ref.set_point(pt);
    EXPECT_LT(ref.logl(), maximum) << "log L rises into rank two of matrix " << m;
  }
  return maximum;
}

TEST_P(RowsAtZeroOnEveryRoad, EveryMaximiserAndEveryRunFromThePointKeepTheMaximum) {
  const int gm = groups_matrix(d);
  double maximum = 0;
  if (fc.groups_at_rank_one) {
    maximum = maximum_with_groups_at_rank_one(d, reference(false), point, pm, gm);
  } else {
    Reference top = reference(true);
    top.set_fitted_rank(pm, 1);
    maximum = top.maximise();
    for (int k = 0; k < 200; ++k) {
      const double again = top.maximise();
      const bool settled = !(again - maximum > 1e-9);
      maximum = std::max(maximum, again);
      if (settled) break;
    }
    ASSERT_LT(top.slope_into_semidefinite(1e-6, true), 0.0) << "the maximum at rank one is not the maximum";
  }
  const auto keeps_maximum = [&](const TempDir& at_dir) {
    const std::string text = at_dir.read("BestPoint");
    Reference at(d);
    at.set_zero(zeroed);
    at.carry_groups_in_v(fc.groups_at_rank_one);
    Differences diffs;
    double stated = 0;
    ASSERT_TRUE(take_best_point(at, text, diffs, &stated, true)) << diffs.text();
    EXPECT_NEAR(stated, maximum, 1e-6) << text;
    EXPECT_NEAR(at.logl(), maximum, 1e-6) << text;
  };
  std::vector<std::string> roads = {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"};
  if (fc.groups_at_rank_one || fc.tight_criterion) {
    // With both matrices at rank one the steps of the factors near the
    // maximum gain a share of what is left each iterate: at the built-in
    // criterion (5e-4 on the change in log L) AI-REML, and EM and PX-EM
    // through it, end where their last step promises 1.6e-6 (unit 0.007),
    // 1.8e-6 short of the maximum, and the simplex meets its limit of
    // 1000 iterates before its polytope settles. The criterion of the
    // change in log L tight, and the simplex given 3000 iterates, each
    // road ends at the maximum; at the built-in criterion AI-REML ends
    // within that criterion of it. (So in the random regression beside
    // groups treated as fixed, tight_criterion: at the built-in criterion
    // AI-REML ends where its last step promises 1.5e-6, 1.3e-6 short of
    // the maximum, in unit 0.007; and beside a direct and a maternal
    // effect with groups, 3.1e-5 short. EM and PX-EM hand over to AI-REML
    // there, whose steps on the factors' columns meet their limit of 12
    // iterates before a change in log L of 1e-9 or 1e-7, with the gradient
    // at 8.4e-4 (one iterate short): they are given 1e-6, within which the
    // maximum lies one iterate before.)
    roads = {"--aireml60,1e-7", "--emalg5000,1e-9", "--pxem5000,1e-9", "--powell", "--simplex3000"};
    if (!fc.groups_at_rank_one) roads = {"--aireml60,1e-7", "--emalg5000,1e-6", "--pxem5000,1e-6", "--powell", "--simplex3000"};
    TempDir from_start;
    write_case(d, from_start.path());
    const RunResult r = run_tarsil(from_start.path(), {"--aireml", "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    Reference at(d);
    at.set_zero(zeroed);
    at.carry_groups_in_v(fc.groups_at_rank_one);
    Differences diffs;
    double stated = 0;
    ASSERT_TRUE(take_best_point(at, from_start.read("BestPoint"), diffs, &stated, true)) << diffs.text();
    EXPECT_NEAR(at.logl(), stated, 1e-6);
    EXPECT_GT(at.logl(), maximum - 5e-4);
    EXPECT_LT(at.logl(), maximum + 1e-6);
    // The point that the runs taking it as it stands take: the estimation
    // at the tight criterion.
    const RunResult tight = run_tarsil(dir.path(), {roads.front(), "--batch", "m.par"});
    ASSERT_EQ(tight.status, 0) << tail(tight.out);
    keeps_maximum(dir);
  }
  if (fc.simplex) roads.back() = fc.simplex;
  for (const std::string& road : roads) {
    SCOPED_TRACE(road);
    TempDir from_start;
    write_case(d, from_start.path());
    const RunResult r = run_tarsil(from_start.path(), {road, "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
        << tail(r.out);
    keeps_maximum(from_start);
  }
  // The file of an earlier version: the matrix at rank one with its row at
  // zero at the pivot of a row at zero.
  const std::string written = dir.read("BestPoint");
  std::string earlier;
  {
    const BestPoint best = read_best_point(written);
    ASSERT_TRUE(best.ok) << written;
    // Two traits, or a random regression of one (both rows of the
    // matrix of that trait, its unit and residual variance); of two
    // traits the residual whole, or diagonal: its variances alone.
    const std::vector<double> traits = bestpoint_units(written);
    ASSERT_TRUE(traits.size() == 2u || traits.size() == 1u) << written;
    const std::vector<double> units = traits.size() == 2u ? traits : std::vector<double>{traits[0], traits[0]};
    const std::vector<double>& e = best.matrices.at(0);
    if (traits.size() == 2u)
      ASSERT_TRUE(e.size() == 3u || e.size() == 2u);
    else
      ASSERT_EQ(e.size(), 1u);
    const std::vector<double> residual = {e.front(), e.back()};
    // The matrices at rank one: the genetic one, and the groups' where it
    // lies at rank one too; each row at zero written as an exact zero.
    std::vector<int> at_zero = {pm};
    if (fc.groups_at_rank_one) at_zero.push_back(gm);
    std::map<int, std::vector<double>> raised;
    for (int m : at_zero) {
      std::vector<double> g = best.matrices.at(static_cast<std::size_t>(m));
      ASSERT_EQ(g.size(), 3u);
      const double before = g[2] + g[0];
      rows_at_zero_at_their_pivot(
          2, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(i + j)]; }, units, residual);
      ASSERT_GT(g[2] + g[0], before) << "no row at zero raised to its pivot in matrix " << m;
      raised[m] = g;
    }
    std::istringstream lines(written);
    std::ostringstream out;
    out.precision(17);
    std::string line;
    for (int k = 0; std::getline(lines, line); ++k)
      if (raised.count(k - 1) != 0) {
        const std::vector<double>& g = raised[k - 1];
        out << " " << g[0] << " " << g[1] << " " << g[2] << "\n";
      } else {
        out << line << "\n";
      }
    earlier = out.str();
  }
  for (const std::string& file : {written, earlier}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    const std::vector<std::vector<std::string>> runs = {{"-c"},          {"--emalg", "-c"}, {"--pxem", "-c"},
                                                        {"--powell", "-c"}, {"--simplex", "-c"}, {"--best"},
                                                        {"--blup", "-c"},   {"--like1", "-c"}};
    for (const std::vector<std::string>& run : runs) {
      SCOPED_TRACE(run.front());
      dir.write("BestPoint", file);
      std::vector<std::string> args = run;
      args.insert(args.end(), {"--batch", "m.par"});
      const RunResult c = run_tarsil(dir.path(), args);
      ASSERT_EQ(c.status, 0) << tail(c.out);
      EXPECT_EQ(c.out.find("the file was changed after it was written"), std::string::npos) << tail(c.out);
      if (run.front() == "--like1") {
        EXPECT_NEAR(single_evaluation(c.out), maximum, 1e-6) << tail(c.out);
      }
      // (The runs that take the point as it stands leave the file as it
      // was: an earlier version's, its row at zero at the pivot, is not
      // the maximum itself.)
      const bool estimates = run.front() != "--best" && run.front() != "--blup" && run.front() != "--like1";
      if (estimates || file == written) {
        keeps_maximum(dir);
      } else {
        EXPECT_EQ(dir.read("BestPoint"), file) << "the run rewrote BestPoint";
      }
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<LowerRankFeatures::ParamType>& p) {
  return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) == 1.0 ? "_unit1" : "_unit1e3");
}

INSTANTIATE_TEST_SUITE_P(Tables, LowerRankFeatures,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1.0, 1e3)), case_name);

// A permanent environment carried with the residuals (PEQ) beside the
// genetic matrix, both at rank one at the dense maximum over the
// semi-definite matrices (their rows at zero 0, log L falling into every
// direction of higher rank), in the units 0.007 and 37 of the records.
// From the parameter file's values every maximiser (AI-REML, EM, PX-EM,
// Powell, the simplex) ends with status 0 within its criterion on the
// change in log L of that maximum, and a continuation from its point
// (AI-REML, in the equations of the factors of the matrices) within 1e-6
// of it; at a tight criterion AI-REML, EM and PX-EM end within 1e-6 of it
// themselves (AI-REML in the unit 37, its rows at zero held at the working
// pivot, ended with status 4: its line search found no rise along steps
// that promised less than that pivot's offset from zero). From the
// maximum, as BestPoint writes it (the rows at zero 0, log L that of its
// matrices as written) and as a file of an earlier version holds it (the
// rows at zero at 1e-8 of the trait's variance, stored_zero_rows.h),
// every run (a continuation by each maximiser, --best, --blup -c, --like1
// -c) ends with status 0 at it, within 1e-6.
class PeqRowsAtZero : public LowerRankFeatures {};

TEST_P(PeqRowsAtZero, EveryMaximiserAndEveryRunFromThePointEndAtTheMaximum) {
  Reference top = reference(true);
  for (std::size_t m = d.residual.size(); m < point.size(); ++m) {
    const int r = lower_rank::rank_of(point[m]);
    ASSERT_LT(r, point[m].rows) << "matrix " << m << " is not at lower rank";
    top.set_fitted_rank(static_cast<int>(m), r);
  }
  double maximum = top.maximise();
  for (int k = 0; k < 200; ++k) {
    const double again = top.maximise();
    const bool settled = !(again - maximum > 1e-9);
    maximum = std::max(maximum, again);
    if (settled) break;
  }
  ASSERT_LT(top.slope_into_semidefinite(1e-6, true), 0.0) << "the maximum at the ranks of the point is not the maximum";
  // The log L BestPoint in folder at states, and the dense log L of its
  // matrices as written (rows at zero at 0).
  const auto stored = [&](const TempDir& at) {
    Reference ref(d);
    ref.set_zero(zeroed);
    Differences diffs;
    double stated = 0;
    EXPECT_TRUE(take_best_point(ref, at.read("BestPoint"), diffs, &stated, true)) << diffs.text();
    return std::pair<double, double>{stated, ref.logl()};
  };
  // Each matrix of the random effects at rank one, its row at zero 0 as
  // written, and log L that of the matrices as written.
  const auto rows_at_zero_as_written = [&](const TempDir& at) {
    const BestPoint b = read_best_point(at.read("BestPoint"));
    ASSERT_TRUE(b.ok);
    for (std::size_t k = 1; k < b.matrices.size(); ++k) {
      const std::vector<double>& g = b.matrices[k];
      ASSERT_EQ(g.size(), 3u);
      EXPECT_TRUE(g[0] == 0.0 || g[2] == 0.0 || g[0] * g[2] - g[1] * g[1] < 1e-12 * g[0] * g[2]) << at.read("BestPoint");
    }
    const auto [stated, dense] = stored(at);
    EXPECT_NEAR(stated, dense, b.logl.half_unit + 5e-8);
  };
  const auto continued = [&](const TempDir& at) {
    SCOPED_TRACE("-c from its point");
    const RunResult c = run_tarsil(at.path(), {"-c", "--batch", "m.par"});
    ASSERT_EQ(c.status, 0) << tail(c.out);
    EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
        << tail(c.out);
    const auto [stated, dense] = stored(at);
    EXPECT_NEAR(stated, maximum, 1e-6) << at.read("BestPoint");
    EXPECT_NEAR(dense, maximum, 1e-6) << at.read("BestPoint");
    rows_at_zero_as_written(at);
  };
  // (The simplex's built-in 1000 iterates end its search of the nine
  // parameters at that limit, with status 4, 5e-3 below the maximum.)
  const std::vector<std::pair<std::string, bool>> roads = {
      {"--aireml", false},        {"--emalg", false},        {"--pxem", false},
      {"--powell", false},        {"--simplex3000", false},  {"--aireml60,1e-9", true},
      {"--emalg5000,1e-9", true}, {"--pxem5000,1e-9", true}};
  for (const auto& [road, tight] : roads) {
    SCOPED_TRACE(road);
    TempDir at;
    write_case(d, at.path());
    const RunResult r = run_tarsil(at.path(), {road, "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const auto [stated, dense] = stored(at);
    EXPECT_NEAR(stated, maximum, tight ? 1e-6 : kCriterion) << at.read("BestPoint");
    EXPECT_NEAR(dense, maximum, tight ? 1e-6 : kCriterion) << at.read("BestPoint");
    if (!tight) continued(at);
  }
  // The maximum as written, from a continuation of the fixture's AI-REML
  // run, and as an earlier version wrote it: each matrix of the random
  // effects at rank one with its row at zero at its pivot.
  continued(dir);
  const std::string written = dir.read("BestPoint");
  std::string earlier;
  {
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 2u);
    std::istringstream lines(written);
    std::string line;
    std::getline(lines, line);
    earlier = line + "\n";
    std::vector<double> residual;
    bool changed = false;
    while (std::getline(lines, line)) {
      std::vector<double> v = numbers_by_line(line).at(0);
      if (residual.empty()) {
        ASSERT_EQ(v.size(), 3u) << written;
        residual = {v[0], v[2]};
      } else if (v.size() == 3u && v[0] * v[2] - v[1] * v[1] <= 1e-9 * v[0] * v[2] + 1e-300) {
        double g[2][2] = {{v[0], v[1]}, {v[1], v[2]}};
        rows_at_zero_at_their_pivot(2, [&](int i, int j) -> double& { return g[i][j]; }, units, residual);
        v = {g[0][0], g[0][1], g[1][1]};
        changed = true;
      }
      std::ostringstream o;
      o.precision(17);
      for (const double x : v) o << " " << x;
      earlier += o.str() + "\n";
    }
    ASSERT_TRUE(changed) << written;
  }
  const std::vector<std::vector<std::string>> runs = {{"-c"},         {"--emalg", "-c"}, {"--pxem", "-c"},
                                                      {"--powell", "-c"}, {"--simplex", "-c"}, {"--best"},
                                                      {"--blup", "-c"}, {"--like1", "-c"}};
  for (const std::string& file : {written, earlier}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    for (const std::vector<std::string>& options : runs) {
      SCOPED_TRACE(options[0]);
      dir.write("BestPoint", file);
      std::vector<std::string> args = options;
      args.insert(args.end(), {"--batch", "m.par"});
      const RunResult c = run_tarsil(dir.path(), args);
      ASSERT_EQ(c.status, 0) << tail(c.out);
      EXPECT_EQ(c.out.find("the file was changed after it was written"), std::string::npos) << tail(c.out);
      if (options[0] == "--like1") {
        EXPECT_NEAR(single_evaluation(c.out), maximum, 1e-6) << tail(c.out);
      }
      const auto [stated, dense] = stored(dir);
      EXPECT_NEAR(stated, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(dense, maximum, 1e-6) << dir.read("BestPoint");
      if (options[0] == "-c") {
        EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
            << tail(c.out);
        rows_at_zero_as_written(dir);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, PeqRowsAtZero,
                         ::testing::Combine(::testing::Values(kCases[4]), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

std::vector<FeatureCase> rows_with_groups() {
  std::vector<FeatureCase> rows;
  for (const FeatureCase& c : kCases)
    if (std::find(c.features.begin(), c.features.end(), Feature::groups_explicit) != c.features.end()) rows.push_back(c);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Tables, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::ValuesIn(rows_with_groups()), ::testing::Values(1.0, 1e3)), case_name);

// Explicit genetic groups whose matrix is estimated (of full rank at the
// maximum) beside the genetic matrix of two traits, which has its maximum
// at rank one: the groups enter the equations through the factor of their
// matrix, whose elements the derivatives and the average information
// take, on every road and from every run from the point.
const FeatureCase kEstimatedGroups{"estimated_groups", {Feature::two_traits, Feature::groups_explicit}, 5, 0, true, "", true,
                                   "", true};

INSTANTIATE_TEST_SUITE_P(EstimatedGroups, LowerRankFeatures,
                         ::testing::Combine(::testing::Values(kEstimatedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// The same layout where the groups' matrix lies at rank one at the
// maximum as well as the genetic matrix: the dense maximum that of the
// reference carrying the groups in V.
const FeatureCase kEstimatedGroupsAtRankOne{"estimated_groups_at_rank_one",
                                            {Feature::two_traits, Feature::groups_explicit},
                                            4, 0, true, "", true, "", true, true};

INSTANTIATE_TEST_SUITE_P(EstimatedGroups, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::Values(kEstimatedGroups, kEstimatedGroupsAtRankOne),
                                            ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// The same layout, the residual diagonal, the groups' matrix started some
// twenty to sixty times its maximum (groups_started_far_above): the
// average information's first steps took the groups' factor a hundred
// thousand times its size, to a plateau of huge variances at a
// correlation near one where log L falls as the matrix grows (the dense
// log L some 2 to 4 lower for each tenfold of it) but the steps no longer
// brought it back: AI-REML, and EM and PX-EM through it, ended there with
// status 4, some 15 below the maximum, the note saying the groups'
// variance rose towards no finite point (the dense log L there rises as
// the matrix shrinks). A step of the groups' factor now at most doubles
// the factor's size.
const FeatureCase kGroupsStartedFarAbove{"estimated_groups_started_far_above",
                                         {Feature::two_traits, Feature::groups_explicit},
                                         5, 0, true, "", true, "", true, true, false, groups_started_far_above};

INSTANTIATE_TEST_SUITE_P(EstimatedGroupsFarAbove, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::Values(kGroupsStartedFarAbove), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// The same layout on the records of seed 1, groups' matrix started at its
// draw: the first steps took the groups' variance of trait 1 some 7800
// times the raw variance of trait 1, where log L crept up by some 2e-6 an
// iterate; the run ended with status 4, 11.9 below the maximum, its note
// saying that log L rose towards no finite point as the groups' variance
// grew. Its maximum, with the groups' matrix at rank one as well as the
// genetic one, is reached on every road.
const FeatureCase kGroupsOnceRunningAway{"estimated_groups_once_running_away",
                                         {Feature::two_traits, Feature::groups_explicit},
                                         1, 0, true, "", true, "", true, true};

INSTANTIATE_TEST_SUITE_P(EstimatedGroupsRunningAway, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::Values(kGroupsOnceRunningAway), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// In both cases whose groups' matrix ran away, log L has a finite maximum
// in it: at the point the estimation ends (status 0, no note of a variance
// grown without end) the dense log L (the groups in V) falls at each
// tenfold of the groups' matrix, so no higher point lies along it.
TEST(EstimatedGroupsOnceRunningAway, TheDenseLogLFallsAsTheGroupsMatrixGrowsFromTheEnd) {
  OneThread one;
  for (const FeatureCase& fc : {kGroupsOnceRunningAway, kGroupsStartedFarAbove})
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(std::string(fc.name) + " unit " + std::to_string(unit));
      const Description d = case_at_rank_one(fc, unit);
      TempDir dir;
      write_case(d, dir.path());
      const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_EQ(r.out.find("times its raw variance while log L still rises"), std::string::npos) << tail(r.out);
      Reference at(d);
      at.carry_groups_in_v(true);
      Differences diffs;
      double stated = 0;
      ASSERT_TRUE(take_best_point(at, dir.read("BestPoint"), diffs, &stated, true)) << diffs.text();
      double before = at.logl();
      EXPECT_NEAR(before, stated, 1e-6);
      const int gm = groups_matrix(d);
      std::vector<Dense> pt = at.point();
      const Dense g = pt[static_cast<std::size_t>(gm)];
      for (const double times : {10.0, 100.0, 1e4}) {
        SCOPED_TRACE(times);
        for (std::size_t k = 0; k < g.a.size(); ++k) pt[static_cast<std::size_t>(gm)].a[k] = times * g.a[k];
        at.set_point(pt);
        const double now = at.logl();
        EXPECT_LT(now, before);
        before = now;
      }
    }
}

// BestPoint's text (its groups' matrix at index gm of the point) with the
// groups' matrix times the factor given and the dense log L of that point
// stated: the point a run whose groups' matrix ran away kept.
std::string with_groups_times(const Description& d, const std::string& text, int gm, double times) {
  Reference at(d);
  at.carry_groups_in_v(true);
  Differences diffs;
  double stated = 0;
  if (!take_best_point(at, text, diffs, &stated, true)) {
    ADD_FAILURE() << diffs.text() << text;
    return text;
  }
  std::vector<Dense> pt = at.point();
  Dense& g = pt[static_cast<std::size_t>(gm)];
  for (double& v : g.a) v *= times;
  at.set_point(pt);
  char logl[40];
  std::snprintf(logl, sizeof logl, "%.6f", at.logl());
  std::string out = with_bestpoint_line(text, gm + 1, upper_of(g));
  const std::size_t from = out.find_first_not_of(' '), to = out.find(' ', from);
  return out.replace(from, to - from, logl);
}

// A run that converges below the better point BestPoint keeps from an
// earlier run of the same model and data (EM, PX-EM or AI-REML under a
// criterion of 100 or 1000 on the change in log L, which each end at
// their first point or climb some way) ends with status 0 at its own
// point and says so on the screen, in TARSIL.log and at the top of
// SumEstimates.out, with the log L BestPoint keeps, and advises -c from
// that point; -c takes the point (status 0) and stays at it. BestPoint
// keeps its point through every such run, the groups' matrix estimated
// (both matrices at rank one at the kept maximum, the genetic one with its
// second row first: a run handed over to the factor form judged the kept
// point again in that form, read its genetic matrix at rank 0, called the
// file changed after it was written and replaced it with its own lower
// point) or held at a large variance; in two units. (Before, the note
// advised -c whatever the kept point held, and -c then refused it.)
class KeptPointNote : public ::testing::TestWithParam<std::tuple<FeatureCase, double>> {};

TEST_P(KeptPointNote, AdvisesAContinuationOnlyWhereItTakesTheKeptPoint) {
  OneThread one;
  const FeatureCase& fc = std::get<0>(GetParam());
  const double unit = std::get<1>(GetParam());
  const Description d = case_at_rank_one(fc, unit);
  TempDir dir;
  write_case(d, dir.path());
  const RunResult first = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_EQ(first.status, 0) << tail(first.out);
  const std::string point = dir.read("BestPoint");
  // The log L BestPoint states for its point, as the note prints it.
  double stated = 0.0;
  ASSERT_TRUE(static_cast<bool>(std::istringstream(point) >> stated)) << point;
  char kept_logl[40];
  std::snprintf(kept_logl, sizeof kept_logl, "%.3f", stated);
  for (const char* road : {"--emalg5000,100", "--pxem5000,100", "--aireml5,1e3"}) {
    SCOPED_TRACE(road);
    dir.write("BestPoint", point);
    const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_EQ(dir.read("BestPoint"), point) << tail(r.out);
    for (const std::string& text : {r.out, dir.read("TARSIL.log"), dir.read("SumEstimates.out")}) {
      EXPECT_NE(text.find("*** The results are those of this run's best point (log L = "), std::string::npos)
          << tail(text);
      EXPECT_NE(text.find("and data that \"BestPoint\" keeps (log L = " + std::string(kept_logl) + ")"),
                std::string::npos)
          << tail(text);
      EXPECT_NE(text.find("run option -c continues the estimation from that"), std::string::npos) << tail(text);
    }
  }
  // The continuation the note advises, from the kept point.
  dir.write("BestPoint", point);
  const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
  ASSERT_EQ(c.status, 0) << tail(c.out);
  double again = 0.0;
  ASSERT_TRUE(static_cast<bool>(std::istringstream(dir.read("BestPoint")) >> again)) << dir.read("BestPoint");
  // (From the maximum it gains less than the criterion on the change in
  // log L, and no run replaces a better point with a worse one.)
  EXPECT_GE(again, stated) << dir.read("BestPoint");
  EXPECT_LT(again - stated, kCriterion) << dir.read("BestPoint");
}

INSTANTIATE_TEST_SUITE_P(Units, KeptPointNote,
                         ::testing::Combine(::testing::Values(kGroupsOnceRunningAway, kCases[3]),
                                            ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// A BestPoint whose groups' variance lies beyond the limit of starting
// values (the maximum's groups' matrix times 1e4, its variance of trait 1
// some 70 times the raw variance of trait 1, as a run whose groups' matrix
// ran away kept it): a continuation from it is refused (status 1), the
// message's first line naming the file the value came from, BestPoint and
// the line of the groups' matrix (line 4: the log L, the residual, the
// genetic matrix, then the groups'), not the parameter file, in the
// message and in its advice; in two units.
TEST(EstimatedGroupsBeyondTheStartingLimit, AContinuationIsRefusedNamingTheLineOfBestPoint) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE(unit);
    const Description d = case_at_rank_one(kGroupsOnceRunningAway, unit);
    TempDir dir;
    write_case(d, dir.path());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    dir.write("BestPoint", with_groups_times(d, dir.read("BestPoint"), groups_matrix(d), 1e4));
    const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
    EXPECT_EQ(c.status, 1) << tail(c.out);
    EXPECT_NE(c.out.find("is refused"), std::string::npos) << tail(c.out);
    const std::size_t first = c.out.find("Starting value ");
    ASSERT_NE(first, std::string::npos) << tail(c.out);
    const std::string line = c.out.substr(first, c.out.find('\n', first) - first);
    EXPECT_NE(line.find("of the variance of trait 1 \"y1\" (\"BestPoint\", line 4, \"VAR gg\")"), std::string::npos)
        << line;
    EXPECT_EQ(c.out.find("parameter file, \"VAR"), std::string::npos) << tail(c.out);
    EXPECT_NE(c.out.find("in the parameter file and start from it"), std::string::npos) << tail(c.out);
  }
}

// At a point off the maximum (the groups' matrix moved from it, the
// genetic matrix at rank one), the first derivatives of log L that a
// continuation in the factor form forms (printed by -d) by the elements of
// the factors of the groups' matrix and of the residual's are those of
// central differences of the dense log L in those elements: the factor of
// the matrix in standard units (the units of BestPoint), its rows in the
// order of pivoting, largest variance first, each diagonal on its own
// scale. And at the maximum the sampling errors from the information on
// the parameters (--best --readai) are those of the dense average
// information at the rank of the point.
class EstimatedGroupMatrix : public LowerRankFeatures {};

TEST_P(EstimatedGroupMatrix, SlopesAndInformationInTheElementsOfItsFactor) {
  check_readai();
  const std::size_t gm = point.size() - 1;  // the groups' matrix, the last
  ASSERT_EQ(point[gm].rows, 2);
  ASSERT_EQ(point[0].rows, 2);
  std::vector<Dense> off = point;
  off[gm](0, 0) *= 1.6;
  off[gm](1, 1) *= 0.7;
  off[gm](0, 1) = off[gm](1, 0) = 0.2 * std::sqrt(off[gm](0, 0) * off[gm](1, 1));
  const std::string written = dir.read("BestPoint");
  const std::vector<double> units = bestpoint_units(written);
  ASSERT_EQ(units.size(), 2u) << written;
  {
    std::istringstream lines(written);
    std::ostringstream out;
    out.precision(17);
    std::string line;
    for (std::size_t k = 0; std::getline(lines, line); ++k)
      if (k == gm + 1)
        out << " " << off[gm](0, 0) << " " << off[gm](0, 1) << " " << off[gm](1, 1) << "\n";
      else
        out << line << "\n";
    dir.write("BestPoint", out.str());
  }
  // One iterate: its slopes at the point of the file (the first printed).
  const RunResult r = run_tarsil(dir.path(), {"-d", "-c", "--aireml1", "--batch", "m.par"});
  EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
      << tail(r.out);
  const std::size_t at = r.out.find("Norm of gradient vector");
  ASSERT_NE(at, std::string::npos) << tail(r.out);
  // The lines "k devl1 devc slope" before it, one per parameter: the
  // residual's three, the genetic matrix's three, the groups' three.
  std::vector<double> slope;
  {
    std::vector<std::string> before;
    std::istringstream in(r.out.substr(0, at));
    for (std::string l; std::getline(in, l);) before.push_back(l);
    ASSERT_GE(before.size(), 9u);
    for (std::size_t k = before.size() - 9; k < before.size(); ++k) {
      std::istringstream f(before[k]);
      int index = 0;
      double devl1 = 0, devc = 0, s = 0;
      ASSERT_TRUE(static_cast<bool>(f >> index >> devl1 >> devc >> s)) << before[k];
      ASSERT_EQ(index, static_cast<int>(slope.size()) + 1) << before[k];
      slope.push_back(s);
    }
  }
  ASSERT_EQ(slope.size(), 9u);
  Reference ref = reference(true);
  for (const std::size_t m : {std::size_t{0}, gm}) {
    SCOPED_TRACE(m == 0 ? "the residual" : "the groups' matrix");
    PivotedFactor pf{units};
    pf.swapped = off[m](1, 1) / (units[1] * units[1]) > off[m](0, 0) / (units[0] * units[0]);
    const std::vector<double> x = pf.elements(off[m]);
    const auto f = [&](const std::vector<double>& l) {
      std::vector<Dense> p = off;
      p[m] = pf.matrix(l);
      ref.set_point(p);
      return ref.logl();
    };
    // Steps h and h/2 (2e-5 and 1e-5 of the leading diagonal element),
    // taken together to cancel the error in h^2 of either: the two agree
    // within 1e-6 (that error, some 3e-8 at h/2, and the rounding of log
    // L over the step, below 1e-7), so that the printed slopes (to 5e-6)
    // are checked to their last digit.
    std::vector<double> g1, g2;
    std::vector<std::vector<double>> hess;
    central_differences(f, x, {0, 1, 2}, std::vector<double>(3, 2e-5 * x[0]), g1, hess);
    central_differences(f, x, {0, 1, 2}, std::vector<double>(3, 1e-5 * x[0]), g2, hess);
    const std::size_t first = m == 0 ? 0 : 6;
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      ASSERT_NEAR(g1[k], g2[k], 1e-6) << "the dense differences are not settled";
      EXPECT_NEAR(slope[first + k], g2[k] + (g2[k] - g1[k]) / 3.0, 5e-6 + 1e-6);
    }
  }
}

// The dense reference's two forms of explicit groups of an estimated
// matrix, at the maximum (the groups' matrix of full rank) and at a point
// off it: the groups in the fixed part with their prior G^-1 in the
// equations, and the groups in V, Q (I x G) Q' (no inverse of G, which
// takes a groups' matrix of lower rank), give the same log L to 1e-10,
// and the same slopes and average information to 1e-10 of their size (in
// the units 0.007 and 37: log L within 3e-12, the slopes within 2e-14 of
// their largest).
TEST_P(EstimatedGroupMatrix, ReferenceGroupsInVAreThoseWithTheirPrior) {
  const std::size_t gm = point.size() - 1;
  std::vector<Dense> off = point;
  off[gm](0, 0) *= 1.6;
  off[gm](1, 1) *= 0.7;
  off[gm](0, 1) = off[gm](1, 0) = 0.2 * std::sqrt(off[gm](0, 0) * off[gm](1, 1));
  for (const std::vector<Dense>& at : {point, off}) {
    Reference prior = reference(false), in_v = reference(false);
    prior.set_point(at);
    in_v.set_point(at);
    in_v.carry_groups_in_v(true);
    const double l = prior.logl();
    ASSERT_TRUE(std::isfinite(l));
    EXPECT_NEAR(in_v.logl(), l, 1e-10);
    const std::vector<double> g = prior.gradient(), gv = in_v.gradient();
    const std::vector<std::vector<double>> ai = prior.average_information(), aiv = in_v.average_information();
    ASSERT_EQ(g.size(), gv.size());
    double gsize = 0, aisize = 0;
    for (std::size_t a = 0; a < g.size(); ++a) {
      gsize = std::max(gsize, std::abs(g[a]));
      for (double e : ai[a]) aisize = std::max(aisize, std::abs(e));
    }
    for (std::size_t a = 0; a < g.size(); ++a) {
      EXPECT_NEAR(gv[a], g[a], 1e-10 * gsize) << "slope " << a;
      for (std::size_t b = 0; b < g.size(); ++b) EXPECT_NEAR(aiv[a][b], ai[a][b], 1e-10 * aisize) << a << " " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, EstimatedGroupMatrix,
                         ::testing::Combine(::testing::Values(kEstimatedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// The rows of the table. (In the PEQ row, while its continuations held the
// rows at zero at the working pivot, the third ended with status 4, "below
// the point of BestPoint", where its iterates had risen above their start
// at the working pivot but not to the point of the file.)

std::vector<FeatureCase> continued_rows() {
  std::vector<FeatureCase> rows(std::begin(kCases), std::end(kCases));
  rows.push_back(kFixedGroups);
  return rows;
}

// The same layout on every road, in the units 0.007 and 37: from the
// start AI-REML, EM and PX-EM (through the hand-over of a point with a row
// at zero), Powell's search and the simplex end at the dense maximum, the
// row at zero exactly 0, and so does every run from BestPoint. (Before,
// an estimation held the row at the working pivot and stated log L up to
// 3.3e-6 from the dense maximum.)
INSTANTIATE_TEST_SUITE_P(FixedGroups, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::Values(kFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// Every mode that takes the point (--like1 -c, --blup -c at the dense log L
// and solutions, the groups' regressions and the animals' a + Q g among
// them; --best, --best --readai, the iterative solvers) does so from
// BestPoint as written and as an earlier version's file holds it.
INSTANTIATE_TEST_SUITE_P(RegressionFixedGroups, LowerRankFeatures,
                         ::testing::Combine(::testing::Values(kRegressionFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

INSTANTIATE_TEST_SUITE_P(RegressionFixedGroups, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::Values(kRegressionFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

INSTANTIATE_TEST_SUITE_P(MaternalFixedGroups, LowerRankFeatures,
                         ::testing::Combine(::testing::ValuesIn(kMaternalFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

INSTANTIATE_TEST_SUITE_P(MaternalFixedGroups, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::ValuesIn(kMaternalFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

INSTANTIATE_TEST_SUITE_P(SireFixedGroups, LowerRankFeatures,
                         ::testing::Combine(::testing::ValuesIn(sire_fixed_groups_rows()), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

INSTANTIATE_TEST_SUITE_P(SireFixedGroups, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::ValuesIn(sire_fixed_groups_rows()), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// A direct and a maternal regression beside those groups, the direct one
// at rank one, the maternal one of its order or of a lower one: every mode
// from the point and every road.
INSTANTIATE_TEST_SUITE_P(RegressionsFixedGroups, LowerRankFeatures,
                         ::testing::Combine(::testing::ValuesIn(kRegressionsFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

INSTANTIATE_TEST_SUITE_P(RegressionsFixedGroups, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::ValuesIn(kRegressionsFixedGroups), ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

// A random regression of two traits beside those groups, a matrix of the
// two traits at rank one: every mode from the point and every road.
INSTANTIATE_TEST_SUITE_P(TraitRegressionsFixedGroups, LowerRankFeatures,
                         ::testing::Combine(::testing::ValuesIn(kTraitRegressionsFixedGroups),
                                            ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

INSTANTIATE_TEST_SUITE_P(TraitRegressionsFixedGroups, RowsAtZeroOnEveryRoad,
                         ::testing::Combine(::testing::ValuesIn(kTraitRegressionsFixedGroups),
                                            ::testing::Values(0.007, 37.0)),
                         small_or_large_unit);

INSTANTIATE_TEST_SUITE_P(Tables, ContinuationAtLowerRankFeatures,
                         ::testing::Combine(::testing::ValuesIn(continued_rows()), ::testing::Values(1.0, 1e3)), case_name);

}  // namespace
}  // namespace tarsil::testing
