// Maxima on the boundary of the semi-definite matrices on the roads that
// reach them through the rows at zero of a covariance matrix, each judged
// by the dense reference's own maximum over the semi-definite matrices or
// by a closed form, in two units of the records.
//
// Heights of 14 seed lots at six ages (3 to 25 years), the lots' random
// regressions on the normalised Legendre polynomials of age of order 3,
// the mean and a quadratic of age fixed: the lots differ in their level and
// slope only, so the maximum has the regressions' matrix at rank 2. With a
// quadratic trend of age added to the heights (which the fixed quadratic
// takes up whole), the trait's unit, the spread of all its records, lies
// far above its residual: the limit for small pivots, a thousandth of the
// trait's variance, is then above the residual variance, and the pivot of
// a row at zero, a share of that variance, is one the other parameters
// feel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_solutions.h"
#include "lcg.h"
#include "seed_lots.h"
#include "reference/reference_check.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"
#include "weighted_records.h"
#include "within_classes.h"

namespace tarsil::testing {
namespace {

using namespace reference;

constexpr double kCriterion = 5e-4;  // the built-in criterion on the change in log L

// The heights with trend times a quadratic of age added, in units of
// unit feet; the lots' regressions and the residual start at values of the
// order of the records' spread within lots.
Description growth(double trend, double unit) {
  Description d = seed_lots::lots_on_age("heights of seed lots");
  for (int s = 0; s < 14; ++s)
    for (int a = 0; a < 6; ++a) {
      const double x = seed_lots::ages[a], y = seed_lots::heights[s * 6 + a] + trend * (2.5 * x - 0.02 * x * x);
      d.lines.push_back({0, {double(s + 1), x, 1.0, std::round(100.0 * y) / 100.0 / unit}});
    }
  d.fixed.push_back({"one", "", {}});
  d.covariables.push_back({"age", 2, Basis::pol, "", {}});
  d.randoms.push_back({"lot", Structure::identity, {}, 3, Basis::leg, {}});
  const double u2 = 1.0 / (unit * unit);
  CovarianceMatrix k;
  k.effects = {0};
  k.value = from_upper(3, {2.0 * u2, 0.1 * u2, 0.0, 0.5 * u2, 0.0, 0.1 * u2});
  d.matrices.push_back(k);
  ResidualClass r;
  r.value = from_upper(1, {0.5 * u2});
  d.residual.push_back(r);
  d.unit = 1.0 / unit;
  return d;
}

// The dense maximum over the semi-definite matrices, from the starting
// values of the description (its point then the maximum).
struct Maximum {
  double logl = 0.0;
  std::vector<Dense> point;
};
Maximum dense_maximum(const Description& d) {
  Reference top(d);
  Maximum m;
  m.logl = top.maximise_semidefinite(80);
  m.point = top.point();
  return m;
}

// The program's point of BestPoint in the dense model, and its log L there.
struct Stored {
  double logl = 0.0, printed = 0.0;
  std::vector<Dense> point;
  bool ok = false;
};
// (as_written: the rows at zero exactly 0, as the file writes them and a
// continuation in the factor form takes them; else at the pivot of a row
// at zero of an estimation.)
Stored stored_point(const Description& d, const TempDir& dir, bool as_written = false) {
  Reference ref(d);
  Differences diffs;
  take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  Stored s;
  s.ok = take_best_point(ref, dir.read("BestPoint"), diffs, &s.printed, as_written || went_on_in_factor_form(dir.path()));
  EXPECT_TRUE(s.ok) << diffs.text();
  s.logl = ref.logl();
  s.point = ref.point();
  return s;
}

// The case written into dir and run with the run options given.
RunResult written_and_run(const Description& d, const TempDir& dir, const std::vector<std::string>& options) {
  write_case(d, dir.path(), {});
  return run_tarsil(dir.path(), options);
}

// The dense maximum of a case whose maximum lies at lower rank.
Maximum maximum_at_lower_rank(const Description& d) {
  Maximum top = dense_maximum(d);
  EXPECT_LT(relative_eigenvalues(top.point[1]).back(), 1e-6) << "the case is not on the boundary";
  return top;
}

// The point of BestPoint at the dense maximum, within the criterion below
// it.
Stored expect_at_maximum(const Description& d, const TempDir& dir, const Maximum& top, bool as_written = false) {
  const Stored p = stored_point(d, dir, as_written);
  EXPECT_LE(p.logl, top.logl + 1e-6);
  EXPECT_GE(p.logl, top.logl - kCriterion);
  return p;
}

std::size_t count_of(const std::string& text, const std::string& key) {
  std::size_t n = 0;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
  return n;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The unit of trait 1 that the log of a run names.
double unit_in_log(const std::string& log) {
  const std::string text = as_one_line(log);
  const std::string key = "Unit of trait 1 (the analysis runs on the records over it):";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  std::istringstream in(text.substr(at + key.size()));
  for (std::string word; in >> word;) {
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (end != word.c_str() && *end == '\0') return v;
  }
  return std::nan("");
}

// The trend makes the spread of the heights within classes some 55 feet
// against a residual s.d. of 0.8; the trait's unit is their spread about
// the trend (that of the fixed quadratic of age), as the first scan fits
// it. The run reaches the maximum over the semi-definite matrices (at rank
// 2) within the criterion, at its residual, in feet and in hundreds of
// feet, says once that it converged and leaves the pivots of the
// information that have no information to the log.
TEST(BoundarySemidefinite, TraitUnitFarAboveItsResidual) {
  OneThread one;
  for (const double unit : {1.0, 100.0}) {
    SCOPED_TRACE(unit);
    const Description d = growth(3.0, unit);
    const Maximum top = maximum_at_lower_rank(d);
    TempDir dir;
    const RunResult r = written_and_run(d, dir, {"--batch", "m"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const Stored p = expect_at_maximum(d, dir, top);
    EXPECT_NEAR(p.point[0](0, 0) / top.point[0](0, 0), 1.0, 1e-4);
    // The unit: the spread within the one class about the quadratic of
    // age, computed here on its own.
    std::vector<double> y, age;
    for (const auto& line : d.lines) {
      y.push_back(line.values.back());
      age.push_back(line.values[1]);
    }
    const double about = std::sqrt(within_class_variance_about_trend(y, {}, {age}, {2}));
    EXPECT_NEAR(unit_in_log(dir.read("TARSIL.log")) / about, 1.0, 1e-9) << about;
    double mean = 0.0, spread = 0.0;
    for (const double v : y) mean += v / static_cast<double>(y.size());
    for (const double v : y) spread += (v - mean) * (v - mean) / static_cast<double>(y.size() - 1);
    EXPECT_LT(about * about, 0.01 * spread) << "the trend no longer dominates the spread";
    // The row at zero: its variance given the other two rows, the least of
    // the three, is the pivot of a row at zero of the road that held it:
    // exactly 0 where the estimation went on with the random effects
    // through the factors (BestPoint writes the matrix of that factor, to
    // the rounding of its printed digits), else 1e-6 of the residual
    // variance or 1e-8 of the square of the unit, the smaller.
    const Dense& k = p.point[1];
    double least = 1e300, diagonal = 0.0, condition = 1.0;
    for (int i = 0; i < 3; ++i) {
      const int a = (i + 1) % 3, b = (i + 2) % 3;
      const double det = k(a, a) * k(b, b) - k(a, b) * k(a, b);
      const double explained = (k(i, a) * (k(b, b) * k(a, i) - k(a, b) * k(b, i)) +
                                k(i, b) * (k(a, a) * k(b, i) - k(a, b) * k(a, i))) / det;
      if (k(i, i) - explained < least) {
        least = k(i, i) - explained;
        // The condition of the block of the other two rows, which the
        // variance given them is divided by.
        const double half = 0.5 * (k(a, a) + k(b, b)), gap = std::hypot(0.5 * (k(a, a) - k(b, b)), k(a, b));
        condition = (half + gap) / (half - gap);
      }
      diagonal = std::max(diagonal, k(i, i));
    }
    if (went_on_in_factor_form(dir.path())) {
      // Each element of L L' to a few units in its last place, printed in
      // full; the variance given the other rows takes their rounding times
      // the condition of their block.
      const double rounding = 16.0 * 2.220446049250313e-16 * diagonal * condition;
      EXPECT_LE(std::abs(least), rounding) << least;
    } else {
      const double pivot = std::min(1e-6 * p.point[0](0, 0), 1e-8 * about * about);
      EXPECT_NEAR(least / pivot, 1.0, 1e-3) << least;
    }
    EXPECT_NE(r.out.find("*** Covariance matrix of \"lot\" estimated at rank 2 of its order 3"), std::string::npos)
        << tail(r.out);
    EXPECT_EQ(count_of(r.out, "AIREML has converged"), 1u) << r.out;
    EXPECT_EQ(r.out.find("AI matrix: Found pivot"), std::string::npos) << r.out;
  }
}

// The growth curve with its fixed quadratic of age given as functions of
// the user's (the deviation of age from 13 years over 8 and its square):
// the spread that starting values far below the records are brought to
// then keeps the trend, as the first scan fits only the covariables fitted
// as polynomials.
Description growth_by_functions(double trend, double unit) {
  Description d = growth(trend, unit);
  d.covariables[0].basis = Basis::table;
  for (const double x : seed_lots::ages) d.covariables[0].table[x] = {(x - 13.0) / 8.0, (x - 13.0) * (x - 13.0) / 64.0};
  return d;
}

// Runs that stop at the built-in limit of AI-REML iterates (10 for the 7
// parameters here) while log L still rises say how many more iterates
// would reach the maximum at the rate of the last ones, and -c goes on to
// it. (A trend of ten times the one above, fitted by functions of the
// user's: the starting values, taken to the records' spread with the
// trend, some 2e4 times the residual, take more iterates.)
TEST(BoundarySemidefinite, IterateLimitSaysHowManyMore) {
  OneThread one;
  for (const double unit : {1.0, 100.0}) {
    SCOPED_TRACE(unit);
    const Description d = growth_by_functions(10.0, unit);
    const Maximum top = dense_maximum(d);
    TempDir dir;
    const RunResult r = written_and_run(d, dir, {"--batch", "m"});
    ASSERT_EQ(r.status, 4) << tail(r.out);
    const std::string key = "AI-REML: the limit of 10 iterates was reached with log L rising ";
    const std::size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << tail(r.out);
    const std::string why = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(why.find(" more at that rate"), std::string::npos) << why;
    const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m"});
    ASSERT_EQ(c.status, 0) << tail(c.out);
    expect_at_maximum(d, dir, top);
  }
}

// The variance of the heights (or of the values of column of the data
// lines) about their mean (the mean the only fixed effect's class), in the
// units of the records.
double record_variance(const Description& d, int column = -1) {
  double n = 0.0, sum = 0.0, squares = 0.0;
  for (const auto& line : d.lines) {
    const double y = column < 0 ? line.values.back() : line.values[static_cast<std::size_t>(column)];
    n += 1.0, sum += y, squares += y * y;
  }
  return (squares - sum * sum / n) / (n - 1.0);
}

// K with the variance of its last row given the rows before it set to
// pivot: its Cholesky factor in the order of the rows, the last diagonal
// replaced.
Dense with_last_pivot(const Dense& k, double pivot) {
  const int q = k.rows;
  Dense l(q, q);
  for (int j = 0; j < q; ++j)
    for (int i = j; i < q; ++i) {
      double v = k(i, j);
      for (int m = 0; m < j; ++m) v -= l(i, m) * l(j, m);
      l(i, j) = i == j ? (j == q - 1 ? std::sqrt(pivot) : std::sqrt(v)) : v / l(j, j);
    }
  Dense out(q, q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j)
      for (int m = 0; m <= std::min(i, j); ++m) out(i, j) += l(i, m) * l(j, m);
  return out;
}

// BestPoint written with the matrices of point (in the units of the
// records) and their log L, after the identity of the analysis that a run
// of it (in dir) wrote after log L in its first line: that log L.
double write_stored_point(const Description& d, const TempDir& dir, const std::vector<Dense>& point) {
  Reference ref(d);
  ref.set_point(point);
  const double logl = ref.logl();
  const std::string written = dir.read("BestPoint");
  std::istringstream first(written.substr(0, written.find('\n')));
  std::string word, rest;
  first >> word;
  std::getline(first, rest);
  std::ostringstream best;
  best.precision(12);
  best << logl << rest << "\n";
  for (const Dense& m : point) {
    for (const double v : upper_of(m)) best << " " << v;
    best << "\n";
  }
  dir.write("BestPoint", best.str());
  return logl;
}

// A continuation (-c) from the maximum at rank 2 as an earlier version
// stored it, the row at zero at 1e-8 of the trait's variance (which lies
// far above the residual's), the file naming this analysis: the run
// reaches the same maximum, ends with status 0 and says no better point is
// kept, though its iterates hold the row at a pivot a little below in log L.
TEST(BoundarySemidefinite, ContinuationFromAnEarlierVersionsMaximumEndsThere) {
  OneThread one;
  for (const double unit : {1.0, 100.0}) {
    SCOPED_TRACE(unit);
    const Description d = growth(0.0, unit);
    const Maximum top = maximum_at_lower_rank(d);
    TempDir dir;
    // A run of the analysis writes the fields of the first record after
    // log L (the identity of the analysis), whatever point it ends at.
    (void)written_and_run(d, dir, {"--batch", "--aireml3", "m"});
    // The earlier form: the maximum's matrices, the row at zero at 1e-8
    // of the trait's variance, and their own log L.
    std::vector<Dense> old = top.point;
    old[1] = with_last_pivot(top.point[1], 1e-8 * record_variance(d));
    const double old_logl = write_stored_point(d, dir, old);
    const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m"});
    ASSERT_EQ(c.status, 0) << tail(c.out);
    EXPECT_EQ(c.out.find("below the point of this model"), std::string::npos) << tail(c.out);
    EXPECT_EQ(c.out.find("the file was changed"), std::string::npos) << tail(c.out);
    // BestPoint states the log L of its matrices as it writes them: the
    // row at zero exactly 0, where a further continuation takes it.
    const Stored p = expect_at_maximum(d, dir, top, true);
    EXPECT_GE(p.logl, old_logl - 1e-6);
    EXPECT_NEAR(p.printed, p.logl, 1e-6);
    const RunResult again = run_tarsil(dir.path(), {"--batch", "-c", "m"});
    ASSERT_EQ(again.status, 0) << tail(again.out);
    EXPECT_NE(again.out.find("the random effects enter the equations through the factors of their matrices"),
              std::string::npos) << tail(again.out);
  }
}

// ---------------------------------------------------------------------------
// A variance whose REML estimate lies just inside the semi-definite
// matrices: 50 batches of 10 records, balanced, with mean squares between
// and within batches of 1.00809 and 1 (times the square of the unit), so
// that the REML batch variance is (1.00809 - 1) / 10 = 8.09e-4 of the
// residual's, and log L at zero lies some 7e-4 below its maximum.

constexpr int kBatches = 50, kPerBatch = 10;
constexpr double kBatchShare = 8.09e-4;

// The records: within-batch deviations and batch means drawn and scaled
// to the two mean squares exactly, about a mean of 20.
std::vector<double> batch_records(double unit, double share = kBatchShare) {
  std::vector<double> within(static_cast<std::size_t>(kBatches * kPerBatch)), means(kBatches);
  unsigned long long x = 88172645463325252ULL;
  auto normal = [&] {
    double t = 0.0;
    for (int k = 0; k < 12; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      t += static_cast<double>(x >> 11) / 9007199254740992.0;
    }
    return t - 6.0;
  };
  double ssw = 0.0;
  for (int b = 0; b < kBatches; ++b) {
    double mean = 0.0;
    for (int k = 0; k < kPerBatch; ++k) mean += (within[static_cast<std::size_t>(b * kPerBatch + k)] = normal()) / kPerBatch;
    for (int k = 0; k < kPerBatch; ++k) {
      double& w = within[static_cast<std::size_t>(b * kPerBatch + k)];
      w -= mean;
      ssw += w * w;
    }
  }
  double all = 0.0, ssb = 0.0;
  for (double& m : means) all += (m = normal()) / kBatches;
  for (double& m : means) ssb += kPerBatch * (m - all) * (m - all);
  const double fw = std::sqrt(1.0 / (ssw / (kBatches * (kPerBatch - 1))));
  const double fb = std::sqrt((1.0 + kPerBatch * share) / (ssb / (kBatches - 1)));
  std::vector<double> y;
  for (int b = 0; b < kBatches; ++b)
    for (int k = 0; k < kPerBatch; ++k)
      y.push_back(unit * (20.0 + fb * (means[static_cast<std::size_t>(b)] - all) + fw * within[static_cast<std::size_t>(b * kPerBatch + k)]));
  return y;
}

// REML log L at batch variance sb and residual variance se (V = se I + sb
// Z Z', the mean fixed), formed densely.
double batch_logl(const std::vector<double>& y, double sb, double se) {
  const int n = static_cast<int>(y.size());
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 2, 1.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j)
      if (i / kPerBatch == j / kPerBatch) v[static_cast<std::size_t>(i) * n + j] = sb;
    v[static_cast<std::size_t>(i) * n + i] += se;
    xy[static_cast<std::size_t>(n) + i] = y[static_cast<std::size_t>(i)];
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, 1);
}

void write_batches(const TempDir& dir, const std::vector<double>& y, double unit) {
  std::ostringstream dat;
  dat.precision(17);
  for (std::size_t i = 0; i < y.size(); ++i) dat << i + 1 << " " << 1 + i / kPerBatch << " 1 " << y[i] << "\n";
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nid\nbatch " << kBatches << "\none 1\ny\nEND\nANALYSIS UNI\nMODEL\nFIX one\nRAN batch IDE\n"
      << "TRAIT y -99\nEND MODEL\nVAR batch 1\n" << 0.2 * unit * unit << "\nVAR residual 1\n" << unit * unit << "\n";
  dir.write("m.par", par.str());
}

// BestPoint: log L, then the residual's variance and the batch's.
std::vector<double> batch_point(const TempDir& dir) {
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  if (lines.size() < 3) return {};
  return {lines.at(0).at(0), lines.at(1).at(0), lines.at(2).at(0)};
}

// A continuation from a point with the batch variance at zero (as an
// earlier version stored it, 1e-8 of the trait's variance, in a file that
// does not name its analysis): the slope out of zero frees the variance,
// a line search along it finds the rise, and the run ends at the closed
// form's maximum inside the semi-definite matrices.
TEST(BoundarySemidefinite, FreedDirectionIsSearched) {
  OneThread one;
  for (const double unit : {1.0, 1e3}) {
    SCOPED_TRACE(unit);
    const std::vector<double> y = batch_records(unit);
    const double se = unit * unit, sb = kBatchShare * se;
    const double maximum = batch_logl(y, sb, se);
    ASSERT_GT(maximum - batch_logl(y, 0.0, (49.0 * (1.0 + kPerBatch * kBatchShare) + 450.0) / 499.0 * se), kCriterion);
    TempDir dir;
    write_batches(dir, y, unit);
    std::ostringstream best;
    best.precision(17);
    best << "   -300.0   2\n " << se << "\n " << 1e-8 * se << "\n";
    dir.write("BestPoint", best.str());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml", "-c", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::vector<double> p = batch_point(dir);
    ASSERT_EQ(p.size(), 3u) << dir.read("BestPoint");
    EXPECT_NEAR(batch_logl(y, p[2], p[1]), p[0], 1e-6);
    EXPECT_LE(p[0], maximum + 1e-6);
    EXPECT_GE(p[0], maximum - kCriterion);
    EXPECT_NEAR(p[2] / sb, 1.0, 0.1);
    // The active-set steps start with the variance at zero and free it by
    // its slope.
    const std::string iterates = dir.read("Iterates");
    const std::size_t zero = iterates.find("1 variance at zero"), freed = iterates.rfind("0 variances at zero");
    EXPECT_NE(zero, std::string::npos) << iterates;
    EXPECT_TRUE(freed != std::string::npos && freed > zero) << iterates;
    EXPECT_EQ(r.out.find("estimated at rank 0"), std::string::npos) << tail(r.out);
  }
}

// At a maximum on the boundary (the mean square between batches 0.98 of
// the one within: the batch variance at zero, the residual the total sum
// of squares over N - 1) the stopping rule looks at the parameters left
// free: under a criterion on the change in log L of 1e-9 the step of the
// residual's variance alone ends the iterates, in both units.
TEST(BoundarySemidefinite, StoppingRuleAtLowerRankLooksAtTheFreeParameters) {
  OneThread one;
  for (const double unit : {1.0, 1e3}) {
    SCOPED_TRACE(unit);
    const std::vector<double> y = batch_records(unit, -2e-3);
    double mean = 0.0, ss = 0.0;
    for (double v : y) mean += v / static_cast<double>(y.size());
    for (double v : y) ss += (v - mean) * (v - mean);
    const double s2 = ss / static_cast<double>(y.size() - 1);
    TempDir dir;
    write_batches(dir, y, unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml50,1e-9", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::vector<double> p = batch_point(dir);
    ASSERT_EQ(p.size(), 3u) << dir.read("BestPoint");
    EXPECT_NEAR(p[1] / s2, 1.0, 1e-6);
    EXPECT_NEAR(p[0], batch_logl(y, 0.0, s2), 1e-6);
    // The last active-set iterate holds the variance at zero and ends on
    // what the step of the free parameter, the residual's variance,
    // promises: a thousandth of the criterion.
    const std::string iterates = dir.read("Iterates");
    const std::size_t last = iterates.rfind(" *** Active set iterate");
    ASSERT_NE(last, std::string::npos) << iterates;
    const std::string line = iterates.substr(last, iterates.find('\n', last) - last);
    EXPECT_NE(line.find("1 variance at zero"), std::string::npos) << line;
    const std::size_t at = line.find("promise ");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_LT(std::stod(line.substr(at + 8)), 1e-12) << line;
  }
}

// ---------------------------------------------------------------------------
// Two traits of 30 lots of 4 records, the lots' effects on the second
// trait 0.8 times those on the first (the lots' matrix at rank 1), the
// first trait's residual s.d. a hundredth of its lots' (its residual some
// 1e-4 of the trait's unit, the spread of its records, below the limit for
// small pivots, a thousandth of it). The mean the only fixed effect.
Description lots_far_above_the_residual(double unit) {
  Description d;
  d.title = "two traits of lots";
  d.ntraits = 2;
  d.columns = {{"rec", 0}, {"lot", 30}, {"one", 1}, {"y1", 0}, {"y2", 0}};
  d.trait_columns = {"y1", "y2"};
  d.missing = {-99, -99};
  d.subject = "rec";
  Lcg rng{2027};
  for (int l = 0; l < 30; ++l) {
    const double u = rng.normal();
    for (int k = 0; k < 4; ++k) {
      const double y1 = 10.0 + u + 0.01 * rng.normal(), y2 = 5.0 + 0.8 * u + 0.5 * rng.normal();
      d.lines.push_back({0, {double(4 * l + k + 1), double(l + 1), 1.0, y1 / unit, y2 / unit}});
    }
  }
  d.fixed = {{"one", "", {}}};
  d.randoms = {{"lot", Structure::identity, {}}};
  const double u2 = 1.0 / (unit * unit);
  d.matrices = {{{0}, from_upper(2, {0.5 * u2, 0.2 * u2, 0.5 * u2})}};
  d.residual = {{0, 0, from_upper(2, {0.5 * u2, 0.05 * u2, 0.5 * u2})}};
  d.unit = 1.0 / unit;
  return d;
}

// A continuation (-c) from a point with the lots' matrix at rank 1 (its
// row at zero written as 0, as BestPoint writes it) and the first trait's
// residual variance a tenth of its trait's: the estimation goes on in the
// factor form, the residual goes below the limit for small pivots on the
// way to its maximum, and the steps there take the limit down as the road
// of the inverses does: the run ends with status 0 at the dense maximum
// over the semi-definite matrices, with the residual variance of the first
// trait there.
TEST(BoundarySemidefinite, ResidualFarBelowItsUnitInTheFactorForm) {
  OneThread one;
  for (const double unit : {1.0, 100.0}) {
    SCOPED_TRACE(unit);
    const Description d = lots_far_above_the_residual(unit);
    const Maximum top = maximum_at_lower_rank(d);
    const double first_trait = record_variance(d, 3);
    ASSERT_LT(top.point[0](0, 0) / first_trait, 1e-3) << "the residual is not below the limit";
    ASSERT_GT(top.point[0](0, 0) / first_trait, 1e-5) << "the residual is below the lowest limit";
    TempDir dir;
    // (A run of the analysis writes the identity of the analysis after
    // log L in the first line of BestPoint.)
    (void)written_and_run(d, dir, {"--batch", "--aireml1", "m"});
    std::vector<Dense> start = top.point;
    start[0](0, 0) = 0.1 * first_trait;
    start[1] = with_last_pivot(top.point[1], 0.0);
    write_stored_point(d, dir, start);
    const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m"});
    ASSERT_EQ(c.status, 0) << tail(c.out);
    EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
              std::string::npos) << tail(c.out);
    const Stored p = expect_at_maximum(d, dir, top, true);
    EXPECT_NEAR(p.point[0](0, 0) / top.point[0](0, 0), 1.0, 1e-3);
  }
}

// RnSoln_lot.dat against the dense model at BestPoint's matrices: T_ii
// and (G^-1 u)_i of every lot and coefficient are the diagonal of Z'PZ and
// Z'Py (the row at zero 0, where G has no inverse), with the statistic.
// (point: the text of BestPoint at whose point the run formed them, where
// not the file's: a run that takes the point as it stands from an earlier
// version's file holds its row at zero at 0.)
void expect_lot_outlier_terms(const Description& d, const TempDir& dir, const std::string& point = "") {
  Reference at(d);
  Differences diffs;
  double printed = 0.0;
  ASSERT_TRUE(take_best_point(at, point.empty() ? dir.read("BestPoint") : point, diffs, &printed, true)) << diffs.text();
  at.solve();
  const std::vector<RandomLevel>& levels = at.random_levels();
  const std::vector<Solution>& sols = at.random_solutions();
  std::map<std::pair<long, int>, std::size_t> place;
  double largest_zpz = 0.0, largest_zpy = 0.0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    place[{levels[i].code, levels[i].row}] = i;
    largest_zpz = std::max(largest_zpz, std::abs(sols[i].zpz));
    largest_zpy = std::max(largest_zpy, std::abs(sols[i].zpy));
  }
  ASSERT_GT(largest_zpz, 0.0);
  std::size_t seen = 0;
  for (const auto& [key, line] : solution_lines(dir.read("RnSoln_lot.dat"))) {
    SCOPED_TRACE(::testing::Message() << "lot " << key.first << " coefficient " << key.second);
    const auto it = place.find(key);
    ASSERT_NE(it, place.end());
    // After the accuracy: T_ii, (G^-1 u)_i and AOMstat.
    ASSERT_GE(line.after.size(), 3u);
    const double zpz = sols[it->second].zpz, zpy = sols[it->second].zpy;
    EXPECT_NEAR(line.after[0], zpz, 5e-6 * std::abs(zpz) + 1e-9 * largest_zpz);
    EXPECT_NEAR(line.after[1], zpy, 5e-6 * std::abs(zpy) + 1e-9 * largest_zpy);
    if (zpz > 1e-6 * largest_zpz) {
      const double want = zpy / std::sqrt(zpz);
      EXPECT_NEAR(line.after[2], want, 1e-5 * (1.0 + std::abs(want)));
    }
    ++seen;
  }
  EXPECT_EQ(seen, place.size());
}

// The outlier statistics of random effects (AOM-RAN) of the lots' random
// regression, whose maximum lies at rank 2 of its order 3: the estimation
// goes on with the random effects through the factor of the matrix and
// ends with status 0 at the dense maximum, and RnSoln_lot.dat gives for
// every lot and coefficient T_ii and (G^-1 u)_i as the dense model's
// diagonal of Z'PZ and Z'Py at BestPoint's matrices (the row at zero 0,
// where G has no inverse), with the statistic, in feet and hundreds of
// feet: six digits as printed, and a floor of 1e-9 of the largest of
// each, the rounding of terms formed from sums over the records of that
// size. (Before, a layout with these statistics kept the inverse of the
// matrix, the row at zero at the working pivot.)
TEST(BoundarySemidefinite, OutlierStatisticsOfRandomEffectsAtLowerRank) {
  OneThread one;
  for (const double unit : {1.0, 100.0}) {
    SCOPED_TRACE(unit);
    const Description d = growth(3.0, unit);
    const Maximum top = maximum_at_lower_rank(d);
    TempDir dir;
    write_case(d, dir.path(), {"FORCE-SE", "AOM-RAN"});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    ASSERT_TRUE(went_on_in_factor_form(dir.path())) << tail(r.out);
    expect_at_maximum(d, dir, top, true);
    expect_lot_outlier_terms(d, dir);
  }
}

// The same statistics with the records weighted, the maximum at rank 2 of
// the lots' matrix still: every maximiser ends with status 0 at the dense
// maximum of the weighted model (V with the weights), the file of the
// lots' solutions holding its Z'PZ and Z'Py at BestPoint's point; from the
// estimation's BestPoint, as written and as an earlier version wrote it
// (the row at zero at 1e-8 of the trait's variance), every run ends at
// the maximum with those terms, the continuations in the factor form, in
// feet and hundreds of feet. (Before, a weighted layout with these
// statistics kept the inverse of the matrix, the row at zero at the
// working pivot.)
TEST(BoundarySemidefinite, OutlierStatisticsOfWeightedRecordsAtLowerRank) {
  OneThread one;
  for (const double unit : {1.0, 100.0}) {
    SCOPED_TRACE(unit);
    const Description d = with_residual_weights(growth(3.0, unit));
    const Maximum top = maximum_at_lower_rank(d);
    for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex"}) {
      SCOPED_TRACE(road);
      TempDir dir;
      write_case(d, dir.path(), {"FORCE-SE", "AOM-RAN"});
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      expect_at_maximum(d, dir, top, true);
      expect_lot_outlier_terms(d, dir);
    }
    TempDir dir;
    write_case(d, dir.path(), {"FORCE-SE", "AOM-RAN"});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    ASSERT_TRUE(went_on_in_factor_form(dir.path())) << tail(r.out);
    const std::string written = dir.read("BestPoint");
    const Stored first = expect_at_maximum(d, dir, top, true);
    // The earlier version's file: the lots' matrix with its row at zero at
    // the pivot of such a row.
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 1u) << written;
    Dense g = first.point[1];
    const double residual = first.point[0](0, 0);
    rows_at_zero_at_their_pivot(
        3, [&](int i, int j) -> double& { return g(i, j); }, {units[0], units[0], units[0]},
        {residual, residual, residual});
    const std::string earlier = with_bestpoint_line(written, 2, upper_of(g));
    ASSERT_NE(earlier, written);
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        if (run.options[0] == "-c") {
          EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
                    std::string::npos)
              << tail(c.out);
        }
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), top.logl, kCriterion);
          return;
        }
        expect_at_maximum(d, dir, top, true);
        if (run.options[0] != "--best") expect_lot_outlier_terms(d, dir);
      });
    }
  }
}

// The lots' growth curve weighted on the design (WEIGHT w DESIGN: a
// record's rows of the mean, of the fixed quadratic of age and of the
// lots' Legendre coefficients w times the unweighted ones, the record
// taken raw), each record w times its height, in records times unit:
// the dense maximum of the model weighted so lies at rank 2 of the lots'
// matrix (its smallest eigenvalue under 1e-6 of its largest), and the run
// starts from a full-rank point near it (the lots' matrix 1.2 times that
// of the maximum plus a hundredth of its diagonal, the residual 1.3 times
// its own).
Description design_weighted_growth(double unit, Maximum& top) {
  Description d = with_design_weights(growth(3.0, 1.0 / unit), "ht");
  top = maximum_at_lower_rank(d);
  Dense g = top.point[1];
  for (int i = 0; i < g.rows; ++i)
    for (int j = 0; j < g.rows; ++j) g(i, j) = 1.2 * g(i, j) + (i == j ? 0.01 * g(i, i) : 0.0);
  d.matrices[0].value = g;
  d.residual[0].value = from_upper(1, {1.3 * top.point[0](0, 0)});
  return d;
}

// The log L of the dense model at the point of BestPoint's text (its rows
// at zero as written) is within 1e-6 of the maximum.
void expect_within_1e6_of(const Description& d, const std::string& point, const Maximum& top) {
  Reference at(d);
  Differences diffs;
  double printed = 0.0;
  ASSERT_TRUE(take_best_point(at, point, diffs, &printed, true)) << diffs.text();
  EXPECT_NEAR(at.logl(), top.logl, 1e-6) << point;
}

// The outlier statistics of the lots (AOM-RAN) with the records weighted
// on the design: AI-REML, EM and PX-EM (which hand such weights to
// AI-REML), Powell and the simplex end with status 0 within 1e-6 of the
// dense maximum of the weighted model (X and Z with the weights), the
// lots' T_ii and G^-1 u the dense Z'PZ and Z'Py at BestPoint's point
// (AI-REML under a criterion of 1e-7 on the change in log L: its default
// of 5e-4 ended 1.5e-6 below the maximum; the simplex given 5000 iterates
// in all: from its start some 270 below the maximum, where the row near
// zero costs that much, it restarts at 48, 172 and 251.5, and the third
// search took more than the 1000 of its default); from AI-REML's BestPoint, as
// written and as an earlier version wrote it (the row at zero at its
// pivot, 1e-6 of the residual variance here, far below 1e-8 of the
// trait's), a continuation by AI-REML, Powell and the simplex, --best,
// --blup -c (on the sparse and the dense equations) and --like1 -c end
// there with those terms at the point with
// the row at zero exactly 0, the continuations in the factor form, in
// records times 0.007 and 37. (Before, this layout kept the inverses of
// the matrices.)
TEST(BoundarySemidefinite, OutlierStatisticsOfRecordsWeightedOnTheDesignAtLowerRank) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    Maximum top;
    const Description d = design_weighted_growth(unit, top);
    for (const std::vector<std::string>& road : std::vector<std::vector<std::string>>{
             {"--aireml0,1e-7"}, {"--aireml0,1e-7", "--emalg"}, {"--aireml0,1e-7", "--pxem"}, {"--powell"}, {"--simplex5000"}}) {
      SCOPED_TRACE(road.back());
      TempDir dir;
      write_case(d, dir.path(), {"FORCE-SE", "AOM-RAN"});
      std::vector<std::string> args = road;
      args.insert(args.begin(), "--batch");
      args.push_back("m.par");
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_EQ(r.status, 0) << tail(r.out);
      expect_within_1e6_of(d, dir.read("BestPoint"), top);
      expect_lot_outlier_terms(d, dir);
    }
    TempDir dir;
    write_case(d, dir.path(), {"FORCE-SE", "AOM-RAN"});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml0,1e-7", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::string written = dir.read("BestPoint");
    const Stored first = stored_point(d, dir, true);
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 1u) << written;
    Dense g = first.point[1];
    const double residual = first.point[0](0, 0);
    rows_at_zero_at_their_pivot(
        3, [&](int i, int j) -> double& { return g(i, j); }, {units[0], units[0], units[0]},
        {residual, residual, residual});
    const std::string earlier = with_bestpoint_line(written, 2, upper_of(g));
    ASSERT_NE(earlier, written);
    const std::vector<RunFromPoint> runs{{{"-c"}, true},
                                         {{"--powell", "-c"}, true},
                                         {{"--simplex", "-c"}, true},
                                         {{"--best"}, false},
                                         {{"--blup", "-c"}, false},
                                         {{"--blup", "-c", "--dense"}, false},
                                         {{"--like1", "-c"}, false}};
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        if (run.options[0] == "-c") {
          EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
                    std::string::npos)
              << tail(c.out);
          // From its start: not handed over from the equations of the
          // inverses, the row at zero at a pivot.
          EXPECT_EQ(c.out.find("the equations are set up again"), std::string::npos) << tail(c.out);
        }
        // The point the run took: BestPoint's as it stands after a
        // continuation, else the file's with the row at zero 0.
        const std::string point = run.estimates ? dir.read("BestPoint") : written;
        if (run.estimates) {
          // (BestPoint states the row at zero as 0.)
          expect_within_1e6_of(d, point, top);
          const Stored s = stored_point(d, dir, true);
          EXPECT_LT(relative_eigenvalues(s.point[1]).back(), 1e-12) << point;
        }
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), top.logl, 1e-6);
          return;
        }
        if (run.options[0] != "--best") expect_lot_outlier_terms(d, dir, point);
      });
    }
  }
}

// RnSoln_lot.dat against the dense model at BestPoint's point (the row at
// zero as written): every lot's solutions to six digits and 1e-9 of the
// largest.
void expect_lot_solutions(const Description& d, const TempDir& dir) {
  Reference at(d);
  Differences diffs;
  double printed = 0.0;
  ASSERT_TRUE(take_best_point(at, dir.read("BestPoint"), diffs, &printed, true)) << diffs.text();
  at.solve();
  const std::vector<RandomLevel>& levels = at.random_levels();
  const std::vector<Solution>& sols = at.random_solutions();
  std::map<std::pair<long, int>, double> value;
  double largest = 0.0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    value[{levels[i].code, levels[i].row}] = sols[i].value;
    largest = std::max(largest, std::abs(sols[i].value));
  }
  std::size_t seen = 0;
  for (const auto& [key, line] : solution_lines(dir.read("RnSoln_lot.dat"))) {
    const auto it = value.find(key);
    ASSERT_NE(it, value.end());
    EXPECT_NEAR(line.sol, it->second, 5e-6 * std::abs(it->second) + 1e-9 * largest)
        << "lot " << key.first << " coefficient " << key.second;
    ++seen;
  }
  EXPECT_EQ(seen, value.size());
}

// A continuation (-c) from the lots' maximum at rank 2 weighted on the
// design, BestPoint as an earlier version wrote it: the row at zero at its
// pivot, 1e-6 of the residual variance of the point (far below 1e-8 of the
// trait's variance: the raw records do not follow the weights about their
// mean), the parameter file's residual another. The run takes the row as
// 0 from its start, in the factor form (before, the pivot was judged at
// the parameter file's residual and missed: the run started in the
// equations of the inverses, the row at the working pivot, and was handed
// over to the factor form after its first iterate), and BestPoint states
// the point of its results, the row at zero exactly 0 (before, a run
// whose iterates found no rise above the log L the file stated left the
// file's pivot beside its solutions at 0), within 1e-6 of the dense
// maximum, the lots' solutions the dense ones there, in records times
// 0.007 and 37.
TEST(BoundarySemidefinite, ContinuationFromAnEarlierVersionsRowAtItsShareOfTheResidual) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    Maximum top;
    const Description d = design_weighted_growth(unit, top);
    TempDir dir;
    write_case(d, dir.path(), {"FORCE-SE"});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml0,1e-7", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::string written = dir.read("BestPoint");
    const Stored first = stored_point(d, dir, true);
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 1u) << written;
    Dense g = first.point[1];
    const double residual = first.point[0](0, 0);
    // (The pivot is the residual's share.)
    ASSERT_LT(1e-6 * residual / (units[0] * units[0]), 1e-8);
    rows_at_zero_at_their_pivot(
        3, [&](int i, int j) -> double& { return g(i, j); }, {units[0], units[0], units[0]},
        {residual, residual, residual});
    const std::string earlier = with_bestpoint_line(written, 2, upper_of(g));
    ASSERT_NE(earlier, written);
    dir.write("BestPoint", earlier);
    const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
    ASSERT_EQ(c.status, 0) << tail(c.out);
    EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
              std::string::npos)
        << tail(c.out);
    EXPECT_EQ(c.out.find("the equations are set up again"), std::string::npos) << tail(c.out);
    const std::string now = dir.read("BestPoint");
    const Stored s = stored_point(d, dir, true);
    EXPECT_LT(relative_eigenvalues(s.point[1]).back(), 1e-12) << now;
    EXPECT_NEAR(s.logl, top.logl, 1e-6) << now;
    expect_lot_solutions(d, dir);
  }
}

// The log L of a run's start and of its factor iterates: the start as
// TARSIL.log gives it (17 digits), the iterates as the screen does (six
// decimals).
std::vector<double> iterates_logl(const std::string& log, const std::string& screen) {
  std::vector<double> logl;
  for (const auto& [text, key] : {std::pair{&log, std::string("Starting AI-REML Iterates -- log L = ")},
                                  std::pair{&screen, std::string("Factor iterate ")}}) {
    for (std::size_t at = text->find(key); at != std::string::npos; at = text->find(key, at + 1)) {
      const std::size_t l = text->find("log L = ", at);
      if (l != std::string::npos) logl.push_back(std::strtod(text->c_str() + l + 8, nullptr));
    }
  }
  return logl;
}

// A continuation by EM or PX-EM rounds (-c --emalg, -c --pxem) from
// BestPoint at the lots' maximum at rank 2, unweighted and weighted on the
// design: the rounds hold no row at zero, and the run goes on at once with
// AI-REML from the point, in the factor form: every iterate within 1e-6 of
// the dense maximum, status 0, BestPoint at exact rank 2 within 1e-6 of
// that maximum, stating the log L of its matrices, in records times 0.007
// and 37. (Before, the rounds raised the row to the limit for small
// pivots and started below the file's point, 0.12 below unweighted, 24
// weighted on the design, where the run then ended 4e-7 below the file's
// point with status 0 and wrote results of its own point.)
TEST(BoundarySemidefinite, ContinuationByEmRoundsTakesTheRowAtZeroOfItsPoint) {
  OneThread one;
  for (const bool weighted : {false, true}) {
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE(std::string(weighted ? "weighted on the design" : "unweighted") + ", records times " +
                   std::to_string(unit));
      Maximum top;
      Description d;
      if (weighted) {
        d = design_weighted_growth(unit, top);
      } else {
        d = growth(0.0, 1.0 / unit);
        top = maximum_at_lower_rank(d);
      }
      TempDir dir;
      write_case(d, dir.path(), {});
      const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml0,1e-7", "m.par"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const std::string written = dir.read("BestPoint");
      const Stored first = stored_point(d, dir, true);
      ASSERT_LT(relative_eigenvalues(first.point[1]).back(), 1e-12) << written;
      ASSERT_NEAR(first.logl, top.logl, 1e-6) << written;
      // The continuation by AI-REML first: the rounds' end is its end.
      std::string by_ai;
      for (const char* rounds : {"--aireml", "--emalg", "--pxem"}) {
        SCOPED_TRACE(rounds);
        dir.write("BestPoint", written);
        // (The log of a run adds to that of the runs before.)
        dir.write("TARSIL.log", "");
        const RunResult c = run_tarsil(dir.path(), {"--batch", rounds, "-c", "m.par"});
        ASSERT_EQ(c.status, 0) << tail(c.out);
        EXPECT_EQ(c.out.find("raised"), std::string::npos) << tail(c.out);
        if (std::string(rounds) != "--aireml") {
          EXPECT_NE(c.out.find("AI-REML goes on from that point at once"), std::string::npos) << tail(c.out);
        }
        // (The factor iterates' log L printed to six decimals.)
        const std::vector<double> logl = iterates_logl(dir.read("TARSIL.log"), c.out);
        ASSERT_FALSE(logl.empty()) << tail(c.out);
        for (const double x : logl) EXPECT_GE(x, top.logl - 1.5e-6) << tail(c.out);
        const std::string now = dir.read("BestPoint");
        const Stored s = stored_point(d, dir, true);
        EXPECT_LT(relative_eigenvalues(s.point[1]).back(), 1e-12) << now;
        EXPECT_NEAR(s.logl, top.logl, 1e-6) << now;
        // The log L BestPoint states is that of its matrices, weighted on
        // the design too (BestPointWeightedOnTheDesignIsThePointOfTheEnd).
        EXPECT_NEAR(s.printed, s.logl, 1e-7) << now;
        if (by_ai.empty())
          by_ai = now;
        else
          EXPECT_EQ(now, by_ai);
      }
    }
  }
}

// The first number of AvInfoCovs: the log L of the point of the run's end,
// to 16 digits; NaN where the file has none.
double end_logl(const TempDir& dir) {
  if (!dir.exists("AvInfoCovs")) return std::nan("");
  for (const auto& w : words_by_line(dir.read("AvInfoCovs")))
    if (!w.empty() && w[0] != "#") return std::stod(w[0]);
  return std::nan("");
}

// The lots' growth curve weighted on the design, its maximum at rank 2: on
// every maximiser the estimation ends with status 0 and BestPoint is the
// point of its end. The log L it states is the dense log L of its matrices
// as written (the row at zero 0), to half a unit of its last digit; a
// single evaluation from it (--like1 -c) gives the log L of the run's end
// (AvInfoCovs, to the rounding of an evaluation) and the dense log L of
// the file's matrices; --blup -c the dense solutions there; and a
// continuation by AI-REML (-c) ends with status 0 where it began, BestPoint
// stating the same log L of the same matrices, in records times 0.007 and
// 37. (Before a point whose pivots held at the limit are set to zero went
// on in the factor form above the best point too, the estimation ended in
// the equations of the inverses with the row at zero at its working pivot:
// BestPoint, its row written as 0, stated the log L of the line through
// the working pivots, 5.5e-7 above the log L of its matrices at 0.007 and
// 5.8e-7 at 37, which a single evaluation from it gave, and AvInfoCovs
// that of the point at the pivot, 1.2e-5 below.)
TEST(BoundarySemidefinite, BestPointWeightedOnTheDesignIsThePointOfTheEnd) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    Maximum top;
    const Description d = design_weighted_growth(unit, top);
    for (const std::vector<std::string>& road : std::vector<std::vector<std::string>>{
             {"--aireml"}, {"--aireml0,1e-7"}, {"--aireml0,1e-7", "--emalg"}, {"--aireml0,1e-7", "--pxem"},
             {"--powell"}, {"--simplex5000"}}) {
      SCOPED_TRACE(road.back());
      TempDir dir;
      write_case(d, dir.path(), {});
      std::vector<std::string> args = road;
      args.insert(args.begin(), "--batch");
      args.push_back("m.par");
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const std::string written = dir.read("BestPoint");
      const BestPoint file = read_best_point(written);
      ASSERT_TRUE(file.ok && file.logl.ok) << written;
      const Stored s = stored_point(d, dir, true);
      // (Two evaluations of one point, the program's in their own orders
      // and the dense one, differ by up to 2.5e-9 on these runs, some 7e-12
      // of log L: the rounding of their sums; 1e-8 bounds it.)
      EXPECT_LE(std::abs(s.printed - s.logl), file.logl.half_unit + 1e-8) << written;
      EXPECT_NEAR(s.logl, top.logl, 1e-6) << written;
      const double end = end_logl(dir);
      const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m.par"});
      ASSERT_TRUE(ended_normally(l)) << tail(l.out);
      const double single = printed_logl(l);
      EXPECT_NEAR(single, s.logl, 1e-8);
      if (!std::isnan(end)) {
        EXPECT_NEAR(single, end, 1e-8);
      }
      EXPECT_EQ(dir.read("BestPoint"), written);
      const RunResult b = run_tarsil(dir.path(), {"--batch", "--blup", "-c", "m.par"});
      ASSERT_TRUE(ended_normally(b)) << tail(b.out);
      expect_lot_solutions(d, dir);
      const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m.par"});
      ASSERT_EQ(c.status, 0) << tail(c.out);
      const std::string now = dir.read("BestPoint");
      const BestPoint after = read_best_point(now);
      ASSERT_TRUE(after.ok && after.logl.ok) << now;
      EXPECT_EQ(after.logl.value, file.logl.value) << now;
      ASSERT_EQ(after.matrices.size(), file.matrices.size()) << now;
      for (std::size_t m = 0; m < file.matrices.size(); ++m) {
        ASSERT_EQ(after.matrices[m].size(), file.matrices[m].size()) << now;
        double largest = 0.0;
        for (const double x : file.matrices[m]) largest = std::max(largest, std::abs(x));
        for (std::size_t e = 0; e < file.matrices[m].size(); ++e)
          EXPECT_NEAR(after.matrices[m][e], file.matrices[m][e], 1e-12 * largest) << "matrix " << m << " element " << e;
      }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
