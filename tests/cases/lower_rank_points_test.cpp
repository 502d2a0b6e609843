// Every mode takes every point with rows at zero that an estimation
// writes: a PC fit that went below its fitted rank, a row at zero edited
// by hand, and continuations from such points. Each against the dense
// reference at the point of BestPoint (log L, solutions, the files of the
// random regressions) or a closed form, in two units of the records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lower_rank_runs.h"
#include "reference_point.h"
#include "row_matrix.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

constexpr double kCriterion = 5e-4;  // the built-in criterion on the change in log L
const char* const kNote = "no direction of the semi-definite matrices from this point raises log L";

// log L as LogLikeOnly gives it.
double logl_only(const TempDir& dir) {
  const auto lines = numbers_by_line(dir.read("LogLikeOnly"));
  return lines.empty() || lines[0].empty() ? std::nan("") : lines[0][0];
}

// The first log L a run's screen gives for an iterate ("log L = x").
// BestPoint with the first value of its first matrix, a variance, taken
// times factor: raised, it keeps the matrix semi-definite.
std::string with_first_variance_times(const std::string& best, double factor) {
  const std::size_t line = best.find('\n') + 1;
  const std::size_t start = best.find_first_not_of(' ', line), end = best.find(' ', start);
  std::ostringstream v;
  v.precision(17);
  v << std::stod(best.substr(start, end - start)) * factor;
  return best.substr(0, start) + v.str() + best.substr(end);
}

double first_iterate_logl(const std::string& out) {
  static const std::regex logl(R"(log L =\s+(-?[0-9.]+))");
  std::smatch m;
  return std::regex_search(out, m, logl) ? std::stod(m[1].str()) : std::nan("");
}

// The solutions of the run's folder against the dense reference at the
// point of its BestPoint.
Differences solutions_at_best_point(const Description& d, const TempDir& dir) {
  Differences diffs;
  Reference ref(d);
  take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double printed = 0.0;
  if (!take_best_point(ref, dir.read("BestPoint"), diffs, &printed)) return diffs;
  compare_solutions(ref, dir.path(), diffs, 1e-6);
  return diffs;
}

// The largest difference of the solutions on the scale of the traits
// (RnSoln_<matrix>-tr.dat) from those of the dense reference at the point
// of BestPoint, over their root mean square; infinite where the files do
// not give them.
double worst_trait_solution(const Description& d, const TempDir& dir, std::size_t matrix) {
  Reference ref(d);
  Differences diffs;
  take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double printed = 0.0;
  if (!take_best_point(ref, dir.read("BestPoint"), diffs, &printed)) return HUGE_VAL;
  ref.solve();
  const int term = d.matrices[matrix].effects[0];
  std::map<std::pair<long, int>, double> want;
  double squares = 0.0;
  for (std::size_t i = 0; i < ref.random_levels().size(); ++i) {
    const RandomLevel& lv = ref.random_levels()[i];
    if (lv.term != term) continue;
    want[{lv.code, lv.row}] = ref.random_solutions()[i].value;
    squares += ref.random_solutions()[i].value * ref.random_solutions()[i].value;
  }
  const double rms = std::sqrt(squares / static_cast<double>(std::max<std::size_t>(want.size(), 1)));
  const auto lines = read_random_solutions(dir.read("RnSoln_" + matrix_name(d, static_cast<int>(matrix)) + "-tr.dat"));
  if (lines.empty() || !(rms > 0.0)) return HUGE_VAL;
  double worst = 0.0;
  for (const RandomLine& l : lines) {
    const auto it = want.find({l.code, l.row});
    if (it == want.end()) return HUGE_VAL;
    worst = std::max(worst, std::abs(l.solution.value - it->second));
  }
  return worst / rms;
}

// ---------------------------------------------------------------------------
// A PC fit that ended below its fitted rank, and one at its fitted rank.

struct PcCase {
  const char* what;
  std::function<GeneratedCase()> make;
  std::vector<std::vector<double>> units;
  bool below = true;  // the maximum lies below the fitted rank
  friend std::ostream& operator<<(std::ostream& o, const PcCase& c) { return o << c.what; }
};

class PcBelowItsRank : public ::testing::TestWithParam<PcCase> {};

// The estimation ends with the genetic matrix below its fitted rank (or
// at it); --like1 -c gives the dense log L of BestPoint's matrices and the
// log L BestPoint states, --best ends with status 0 at that log L, --blup
// -c (on the sparse and on the dense equations, both in the equations of
// the principal components) gives the dense solutions there on the scale
// of the traits and their standard errors (from the reference's
// prediction error variances, G - G Z' P Z G), and so do the iterative
// solvers with -c, to a ten thousandth of the solutions' root mean square
// (Gauss-Seidel at its default criterion to a thousandth).
TEST_P(PcBelowItsRank, EveryModeTakesItsBestPoint) {
  OneThread one;
  const PcCase& c = GetParam();
  const GeneratedCase g = c.make();
  const std::size_t a = matrix_index(g.description, "animal");
  const int fitted = g.description.matrices[a - g.description.residual.size()].rank;
  for (const auto& factor : c.units) {
    SCOPED_TRACE(factor.empty() ? std::string("records as drawn") : "records times " + std::to_string(factor.back()));
    const Description d = in_units(g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    (void)run_tarsil(dir.path(), {"--batch", "m"});
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    const int rank = rank_of(back_from_units(g.description, p.point, factor)[a]);
    if (c.below)
      ASSERT_LT(rank, fitted) << "the estimation ended at its fitted rank";
    else
      ASSERT_EQ(rank, fitted) << "the estimation ended below its fitted rank";
    EXPECT_NEAR(p.printed, p.logl, 1e-5);
    const std::string best = dir.read("BestPoint");
    const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m"});
    EXPECT_EQ(l.status, 0) << tail(l.out);
    EXPECT_NEAR(logl_only(dir), p.logl, 1e-5) << tail(l.out);
    dir.write("BestPoint", best);
    const RunResult b = run_tarsil(dir.path(), {"--batch", "--best", "m"});
    EXPECT_EQ(b.status, 0) << tail(b.out);
    if (dir.exists("SumEstimates.out")) {
      const Estimates e = read_estimates(dir.read("SumEstimates.out"));
      EXPECT_TRUE(agrees(e.logl, p.logl, 1e-8)) << e.logl.value << " against " << p.logl;
    }
    // The sparse equations factorised, and the dense ones.
    for (const bool dense : {false, true}) {
      SCOPED_TRACE(dense ? "--dense --blup -c" : "--blup -c");
      dir.write("BestPoint", best);
      std::vector<std::string> args = {"--batch", "--blup", "-c", "m"};
      if (dense) args.insert(args.begin() + 1, "--dense");
      const RunResult s = run_tarsil(dir.path(), args);
      EXPECT_EQ(s.status, 0) << tail(s.out);
      if (s.status == 0) {
        const Differences diffs = solutions_at_best_point(d, dir);
        EXPECT_TRUE(diffs.empty()) << diffs.text();
      }
    }
    // Gauss-Seidel at its default criterion as well: its bound, in the
    // norm of the equations, meets its limit of 1e-5 there, which on these
    // equations leaves its solutions on the scale of the traits up to
    // 2.5e-4 of their root mean square from the dense ones (the directions
    // of the small eigenvalues, in which its error lies, weigh little in
    // that norm); at 1e-12 they are within the ten thousandth. At 1e-12
    // also off the maximum (the first variance of the point raised by a
    // thousandth), where the falls of its windows swing over some 160
    // iterates: the rate of its last windows halved the error in 12,600
    // iterates there while it halved every 100 to 200, and held the
    // iterations unconverged at 2,340.
    const struct {
      const char* solver;
      double within;
      double moved;  // the first variance of the point is taken times this
    } solvers[] = {{"--solvit", 1e-4, 1.0},
                   {"--solvita", 1e-4, 1.0},
                   {"--solvitgs12", 1e-4, 1.0},
                   {"--solvitgs12", 1e-4, 1.001},
                   {"--solvitgs", 1e-3, 1.0}};
    for (const auto& [solver, within, moved] : solvers) {
      SCOPED_TRACE(std::string(solver) + (moved != 1.0 ? " off the maximum" : ""));
      for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        if (f.path().filename().string().rfind("RnSoln_", 0) == 0) std::filesystem::remove(f.path());
      dir.write("BestPoint", moved == 1.0 ? best : with_first_variance_times(best, moved));
      const RunResult r = run_tarsil(dir.path(), {solver, "-c", "--batch", "m"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find("Iterative solution converged after"), std::string::npos) << tail(r.out);
      EXPECT_LE(worst_trait_solution(d, dir, a - d.residual.size()), within);
    }
  }
}

std::string pc_name(const ::testing::TestParamInfo<PcCase>& info) { return name_of(info.param.what); }

// Six environments at PC rank 4 and 5 whose maximum has rank 3, three
// traits at PC rank 2 whose maximum has rank 1, and three at PC rank 2
// whose maximum has that rank.
INSTANTIATE_TEST_SUITE_P(Cases, PcBelowItsRank,
                         ::testing::Values(PcCase{"six environments at PC rank 4", [] { return six_environments(2, 4); },
                                                  {{}, {1e2, 1e2, 1e2, 1e2, 1e2, 1e2}}},
                                           PcCase{"six environments at PC rank 5", [] { return six_environments(2, 5); },
                                                  {{}, {1e-2, 1e-2, 1e-2, 1e-2, 1e-2, 1e-2}}},
                                           PcCase{"three traits at PC rank 2", [] { return three_traits_pc2(5); },
                                                  {{}, {1e2, 1e2, 1e2}}},
                                           PcCase{"three traits at their fitted PC rank 2",
                                                  [] { return three_traits_pc2(5, false); },
                                                  {{}, {1e-2, 1e-2, 1e-2}},
                                                  false}),
                         pc_name);

// ---------------------------------------------------------------------------
// A variance at zero edited in BestPoint: the thirty yields of six batches
// of a dyestuff published by Box and Tiao, whose REML batch variance is
// zero; log L in closed form (V = s_e I + s_b Z Z', the mean fixed).

const double kYields[30] = {7.298, 3.846, 2.434, 9.566, 7.990, 5.220,  6.556, 0.608, 11.788, -0.892,
                            0.110, 10.386, 13.434, 5.510, 8.166, 2.212, 4.852, 7.092, 9.288,  4.980,
                            0.282, 9.014,  4.458,  9.446, 7.198, 1.722, 4.782, 8.106, 0.758,  3.758};

double yields_logl(double unit, double sb, double se) {
  // Balanced: 6 batches of 5; SSB and SSW of the yields in the unit.
  double total = 0.0, ssb = 0.0, ssw = 0.0;
  for (const double y : kYields) total += y * unit / 30.0;
  for (int b = 0; b < 6; ++b) {
    double m = 0.0;
    for (int k = 0; k < 5; ++k) m += kYields[b * 5 + k] * unit / 5.0;
    ssb += 5.0 * (m - total) * (m - total);
    for (int k = 0; k < 5; ++k) ssw += (kYields[b * 5 + k] * unit - m) * (kYields[b * 5 + k] * unit - m);
  }
  const double l = se + 5.0 * sb;
  return -0.5 * (5.0 * std::log(l) + 24.0 * std::log(se) + std::log(30.0) + ssb / l + ssw / se);
}

void write_yields(const TempDir& dir, double unit) {
  std::ostringstream dat, par;
  dat.precision(17);
  par.precision(17);
  for (int i = 0; i < 30; ++i) dat << i + 1 << " " << 1 + i / 5 << " 1 " << kYields[i] * unit << "\n";
  dir.write("d.dat", dat.str());
  par << "DATA d.dat\nid\nbatch 6\none 1\ny\nEND\nANALYSIS UNI\nMODEL\nFIX one\nRAN batch IDE\nTRAIT y -99\nEND MODEL\n"
      << "VAR batch 1\n" << 5.0 * unit * unit << "\nVAR residual 1\n" << 10.0 * unit * unit << "\n";
  dir.write("m.par", par.str());
}

// The estimation's BestPoint with the batch variance replaced by a value
// given: --like1 -c evaluates it as written (log L of the closed form
// there, which at these sizes is that at zero to 1e-7), and --best takes it
// with status 0, in two units of the records.
TEST(EditedRowAtZero, LikeAndBestTakeTheValueAsWritten) {
  for (const double unit : {1e-2, 1e3}) {
    TempDir dir;
    write_yields(dir, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const auto lines = numbers_by_line(dir.read("BestPoint"));
    ASSERT_GE(lines.size(), 3u) << dir.read("BestPoint");
    const double se = lines[1][0], stored = lines[2][0];
    ASSERT_LT(stored, 1e-6 * se) << "the batch variance is not at zero";
    std::istringstream head(dir.read("BestPoint"));
    std::string first;
    std::getline(head, first);
    for (const double edited : {0.5 * stored, 1e-6 * stored}) {
      SCOPED_TRACE(::testing::Message() << "unit " << unit << ", the batch variance " << edited);
      std::ostringstream best;
      best.precision(17);
      best << first << "\n " << se << "\n " << edited << "\n";
      dir.write("BestPoint", best.str());
      const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m.par"});
      EXPECT_EQ(l.status, 0) << tail(l.out);
      EXPECT_NEAR(logl_only(dir), yields_logl(unit, edited, se), 1e-7) << tail(l.out);
      dir.write("BestPoint", best.str());
      const RunResult b = run_tarsil(dir.path(), {"--batch", "--best", "m.par"});
      EXPECT_EQ(b.status, 0) << tail(b.out);
    }
  }
}

// Two traits at a genetic correlation of 1: the estimation's BestPoint
// with the variance of trait 2 given trait 1 in the genetic matrix set to
// half its stored value (the covariance kept): --like1 -c gives the dense
// log L of the matrices as written (or at that variance zero, within 1e-6
// of it), not of a variance raised to a limit, and --best takes the point
// with status 0, in two units of the records.
TEST(EditedRowAtZero, GeneticMatrixAtRankOneEditedIsTakenAsWritten) {
  OneThread one;
  GeneratedCase g = generate({Feature::two_traits}, 3, 1.0);
  const std::size_t a = matrix_index(g.description, "animal");
  g.truth[a] = of_loadings({{0.9, 0.7}});
  redraw(g, 3, 1.0);
  for (const std::vector<double>& factor : {std::vector<double>{}, std::vector<double>{1e-2, 1e2}}) {
    SCOPED_TRACE(factor.empty() ? std::string("records as drawn") : "records times 1e-2 and 1e2");
    const Description d = in_units(g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    (void)run_tarsil(dir.path(), {"--batch", "m"});
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    ASSERT_EQ(rank_of(p.point[a]), 1) << "the genetic matrix is not at rank 1";
    std::vector<Dense> edited = p.point;
    Dense& k = edited[a];
    const double conditional = k(1, 1) - k(0, 1) * k(0, 1) / k(0, 0);
    k(1, 1) = k(0, 1) * k(0, 1) / k(0, 0) + 0.5 * conditional;
    std::vector<Dense> at_zero = p.point;
    at_zero[a](1, 1) = k(0, 1) * k(0, 1) / k(0, 0);
    Reference ref(d);
    Differences diffs;
    ref.set_zero(p.zero);
    ref.set_point(edited);
    const double as_written = ref.logl();
    ref.set_point(at_zero);
    const double zero = ref.logl();
    std::istringstream head(dir.read("BestPoint"));
    std::string first;
    std::getline(head, first);
    std::ostringstream best;
    best.precision(17);
    best << first << "\n";
    for (const Dense& m : edited) {
      for (const double v : upper_of(m)) best << " " << v;
      best << "\n";
    }
    dir.write("BestPoint", best.str());
    const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m"});
    EXPECT_EQ(l.status, 0) << tail(l.out);
    const double given = logl_only(dir);
    EXPECT_TRUE(std::abs(given - as_written) < 1e-6 || std::abs(given - zero) < 1e-6)
        << "--like1 -c: " << given << "; as written " << as_written << ", at zero " << zero;
    dir.write("BestPoint", best.str());
    const RunResult b = run_tarsil(dir.path(), {"--batch", "--best", "m"});
    EXPECT_EQ(b.status, 0) << tail(b.out);
  }
}

// ---------------------------------------------------------------------------
// Continuations from a point with rows at zero: a random regression of
// order 3 (Legendre polynomials of days) whose maximum has the animal's
// matrix at rank 1.

GeneratedCase legendre_rank_one() {
  GeneratedCase g = generate({Feature::random_regression}, 5);
  for (double& x : g.truth[0].a) x *= 0.5;
  Description& d = g.description;
  const std::size_t a = matrix_index(d, "animal");
  CovarianceMatrix& m = d.matrices[a - d.residual.size()];
  d.randoms[static_cast<std::size_t>(m.effects[0])].rr_order = 3;
  m.value = from_upper(3, {1.0, 0.1, 0.0, 0.5, 0.0, 0.3});
  g.truth[a] = of_loadings({{1.1, 0.4, -0.2}});
  redraw(g, 5, 1.0);
  return g;
}

// From the program's own maximum each -c starts at the log L BestPoint
// states (to its printed digits), ends there with status 0 (three times
// over), and its result files are those of the point BestPoint keeps (the
// solutions, the prediction error covariances and the variances along
// days, against the dense reference there); BestPoint's stated log L is
// that of its own matrices, by --like1 -c and densely, in two units. The
// continuations hold the rows at zero as exact zero columns of the factor
// (the first estimation at its pivot of a row at zero): their BestPoint is
// read as written.
TEST(ContinuationAtLowerRank, StartsAndEndsAtTheStoredPoint) {
  OneThread one;
  const GeneratedCase g = legendre_rank_one();
  const std::size_t a = matrix_index(g.description, "animal");
  for (const std::vector<double>& factor : {std::vector<double>{}, std::vector<double>{1e3}}) {
    SCOPED_TRACE(factor.empty() ? std::string("records as drawn") : "records times 1e3");
    const Description d = in_units(g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {"FORCE-SE"});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60,1e-9", "m"});
    const Stored first = stored_point(d, dir.path());
    ASSERT_TRUE(first.ok) << dir.read("BestPoint");
    ASSERT_EQ(rank_of(back_from_units(g.description, first.point, factor)[a]), 1) << tail(r.out);
    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE(::testing::Message() << "-c number " << k);
      const Stored before = stored_point(d, dir.path(), k > 1);
      const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m"});
      EXPECT_EQ(c.status, 0) << tail(c.out);
      EXPECT_NEAR(first_iterate_logl(c.out), before.printed, 1e-5) << tail(c.out);
      EXPECT_NE(c.out.find("enter the equations through the factors of their matrices"), std::string::npos) << tail(c.out);
      const Stored after = stored_point(d, dir.path(), true);
      ASSERT_TRUE(after.ok);
      EXPECT_NEAR(after.printed, after.logl, 1e-6);
      EXPECT_GE(after.logl, before.logl - 1e-6);
      EXPECT_LE(after.logl, first.logl + kCriterion);
      ReferenceCheck o;
      o.maximum = false;
      o.random_regression = true;
      o.rows_as_written = true;
      const Differences diffs = check_with_reference(d, dir.path(), o);
      EXPECT_TRUE(diffs.empty()) << diffs.text();
    }
    const std::string best = dir.read("BestPoint");
    const Stored p = stored_point(d, dir.path(), true);
    const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m"});
    EXPECT_EQ(l.status, 0) << tail(l.out);
    EXPECT_NEAR(logl_only(dir), p.printed, 1e-6);
    EXPECT_NEAR(p.logl, p.printed, 1e-6);
  }
}

// At the program's own maximum of rank 1 (two rows of the order-3 matrix at
// zero), --like1 -c gives the dense log L of BestPoint's matrices as
// written, the rows at zero exactly at zero, and --blup -c the dense
// solutions, standard errors and accuracies there, in two units: the
// random effects enter the equations through the factors of the matrices.
TEST(GivenPointAtLowerRank, TwoRowsAtZeroStandAsWritten) {
  OneThread one;
  const GeneratedCase g = legendre_rank_one();
  for (const std::vector<double>& factor : {std::vector<double>{}, std::vector<double>{1e3}}) {
    SCOPED_TRACE(factor.empty() ? std::string("records as drawn") : "records times 1e3");
    const Description d = in_units(g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    Reference ref(d);
    Differences diffs;
    take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
    double printed = 0.0;
    ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &printed, true)) << diffs.text();
    ASSERT_EQ(rank_of(back_from_units(g.description, ref.point(), factor)[matrix_index(g.description, "animal")]), 1);
    const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m"});
    ASSERT_EQ(l.status, 0) << tail(l.out);
    const std::string key = "Single log L evaluation:";
    const std::size_t at = l.out.find(key);
    ASSERT_NE(at, std::string::npos) << tail(l.out);
    EXPECT_NEAR(std::stod(l.out.substr(at + key.size())), ref.logl(), 1e-9) << tail(l.out);
    const RunResult b = run_tarsil(dir.path(), {"--batch", "--blup", "-c", "m"});
    ASSERT_EQ(b.status, 0) << tail(b.out);
    compare_solutions(ref, dir.path(), diffs, 1e-6);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
  }
}

// A continuation (-c) from a point with rows at zero whose matrix holds
// beside them a pivot above zero but below the limit for small pivots
// (1e-4 of its trait's variance), or below the lowest limit a run lowers
// its limit to by itself (6e-6, above the threshold of a row at zero: the
// steps on the factors' columns hold a pivot free down to that threshold):
// it starts at the point as written, at the dense
// log L there, which --like1 -c gives too, and ends no lower, in two units.
TEST(ContinuationAtLowerRank, SmallPivotBesideRowsAtZeroStands) {
  OneThread one;
  const GeneratedCase g = legendre_rank_one();
  const std::size_t a = matrix_index(g.description, "animal");
  for (const std::vector<double>& factor : {std::vector<double>{}, std::vector<double>{1e3}}) {
    SCOPED_TRACE(factor.empty() ? std::string("records as drawn") : "records times 1e3");
    const Description d = in_units(g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored p = stored_point(d, dir.path(), true);
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    ASSERT_EQ(rank_of(back_from_units(g.description, p.point, factor)[a]), 1) << tail(r.out);
    // The trait's unit, as BestPoint's first line gives it after "units".
    std::istringstream head(dir.read("BestPoint"));
    std::string first;
    std::getline(head, first);
    ASSERT_NE(first.find("units"), std::string::npos) << first;
    const double unit = std::stod(first.substr(first.find("units") + 5));
    // Below the built-in limit, where the run lowers its limit as far, and
    // below the lowest limit it lowers it to.
    struct Small {
      double share;
      const char* shown;  // as the run's message gives it
    };
    for (const Small small : {Small{1e-4, "0.0001"}, Small{6e-6, "6e-06"}}) {
      SCOPED_TRACE(::testing::Message() << "a pivot of " << small.share << " of the trait's variance");
      // The matrix at rank 1 plus that share of the trait's variance on the
      // diagonal of a row other than the first in the factor's order (the
      // largest variance): that row's pivot, the last row's still 0.
      std::vector<Dense> edited = p.point;
      Dense& k = edited[a];
      int top = 0;
      for (int i = 1; i < 3; ++i)
        if (k(i, i) > k(top, top)) top = i;
      const int row = (top + 1) % 3;
      k(row, row) += small.share * unit * unit;
      Reference ref(d);
      ref.set_zero(p.zero);
      ref.set_point(edited);
      const double want = ref.logl();
      // BestPoint as an estimation at that point writes it: its log L (ten
      // digits) on the first line, the matrices after it.
      const std::size_t start = first.find_first_not_of(' '), end = first.find(' ', start);
      std::ostringstream best;
      best << first.substr(0, start) << std::setprecision(10) << want << first.substr(end) << "\n";
      best.precision(17);
      for (const Dense& m : edited) {
        for (const double v : upper_of(m)) best << " " << v;
        best << "\n";
      }
      dir.write("BestPoint", best.str());
      const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m"});
      ASSERT_EQ(l.status, 0) << tail(l.out);
      const std::string said = std::string("is ") + small.shown + " times its trait's variance";
      EXPECT_NE(as_one_line(l.out).find(said), std::string::npos) << tail(l.out);
      EXPECT_EQ(l.out.find("the file was changed after it was written"), std::string::npos) << tail(l.out);
      EXPECT_NEAR(logl_only(dir), want, 1e-6);
      dir.write("BestPoint", best.str());
      const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m"});
      EXPECT_EQ(c.status, 0) << tail(c.out);
      EXPECT_NE(c.out.find("enter the equations through the factors of their matrices"), std::string::npos) << tail(c.out);
      // Iterate 0, the starting point, at its log L (nine printed digits).
      static const std::regex zeroth(R"(iterate\s+0\s+log L =\s+(-?[0-9.]+))");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(c.out, m, zeroth)) << tail(c.out);
      EXPECT_NEAR(std::stod(m[1].str()), want, 1e-8 * (1.0 + std::abs(want))) << tail(c.out);
      const Stored after = stored_point(d, dir.path(), true);
      ASSERT_TRUE(after.ok) << dir.read("BestPoint");
      EXPECT_NEAR(after.printed, after.logl, 1e-6);
      EXPECT_GE(after.logl, want - 1e-6);
    }
  }
}

// Values of the parameter file with a variance of 0 in a diagonal matrix
// (DIA, which an estimation takes on the log scale of its variances) and
// beside it a genetic matrix at rank 1: --like1 gives the dense log L at
// the values as written and --blup the dense solutions there, in two
// units.
TEST(GivenPointAtLowerRank, DiagonalVarianceAtZeroStandsAsWritten) {
  OneThread one;
  GeneratedCase g = generate({Feature::two_traits, Feature::litter, Feature::log_diagonal}, 2);
  Description& base = g.description;
  const std::size_t l = matrix_index(base, "litter") - base.residual.size();
  ASSERT_TRUE(base.matrices[l].diagonal);
  base.matrices[l].value(1, 1) = 0.0;
  const std::size_t a = matrix_index(base, "animal") - base.residual.size();
  base.matrices[a].value = of_loadings({{0.9, 0.7}});
  for (const std::vector<double>& factor : {std::vector<double>{}, std::vector<double>{1e-2, 1e2}}) {
    SCOPED_TRACE(factor.empty() ? std::string("records as drawn") : "records times 1e-2 and 1e2");
    const Description d = in_units(base, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "m"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    Reference ref(d);
    const std::string key = "Single log L evaluation:";
    const std::size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << tail(r.out);
    EXPECT_NEAR(std::stod(r.out.substr(at + key.size())), ref.logl(), 1e-9) << tail(r.out);
    const RunResult b = run_tarsil(dir.path(), {"--batch", "--blup", "m"});
    ASSERT_EQ(b.status, 0) << tail(b.out);
    Differences diffs;
    take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
    compare_solutions(ref, dir.path(), diffs, 1e-6);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
  }
}

// The note that no direction of the semi-definite matrices raises log L is
// said only where the end checked it: not by --best, nor by an estimation
// that ends without converging, at a point with rows at zero.
TEST(ContinuationAtLowerRank, NoteOnlyWhereTheEndCheckedIt) {
  OneThread one;
  const GeneratedCase g = legendre_rank_one();
  TempDir dir;
  write_case(g.description, dir.path(), {});
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_EQ(r.status, 0) << tail(r.out);
  const std::string best = dir.read("BestPoint");
  const RunResult b = run_tarsil(dir.path(), {"--batch", "--best", "m"});
  EXPECT_EQ(b.status, 0) << tail(b.out);
  EXPECT_EQ(as_one_line(b.out).find(kNote), std::string::npos) << tail(b.out);
  // --best writes its report to BestSoFar.out (SumEstimates.out is the
  // estimation's, which checked the point and says so).
  EXPECT_NE(as_one_line(dir.read("SumEstimates.out")).find(kNote), std::string::npos);
  EXPECT_EQ(as_one_line(dir.read("BestSoFar.out")).find(kNote), std::string::npos);
  // From the start once more, two iterates: the end does not converge.
  TempDir fresh;
  write_case(g.description, fresh.path(), {});
  const RunResult u = run_tarsil(fresh.path(), {"--batch", "--aireml2", "m"});
  if (u.status == 4) {
    EXPECT_EQ(as_one_line(u.out).find(kNote), std::string::npos) << tail(u.out);
  }
}

}  // namespace
}  // namespace tarsil::testing
