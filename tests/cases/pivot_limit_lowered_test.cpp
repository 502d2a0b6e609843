// A random regression of two traits on one data line (weights on the
// residual) whose REML maximum lies outside the limit for small pivots in
// every order of the rows of its genetic matrix: the largest of the
// smallest pivots over the orders, each in the variance of its row's trait
// within classes, is some 0.0002, against the limit of a thousandth. By
// the limit given (--pivot0.001) the run ends with a genetic pivot held
// there, a little below the maximum; with the limit lowered (--pivot1e-6)
// it reaches the maximum itself, and so it does with the limit built in,
// below which the genetic matrix goes on its own (its pivot held at the
// limit goes to zero, and a row that log L frees from zero stands below
// the limit), with no variance held at a limit at the end. Both are judged
// by the dense reference: log L at the
// program's point and the dense maximum reached from that point (Newton
// steps on the dense average information in the factors' elements, free
// of any limit).
//
// The summary of a run states the limit in force at the point it reports:
// a sire model whose residual at the REML maximum (closed form, one_way.h)
// lies between the lowest limit and the built-in one, so that the
// estimation lowers the limit; --best and a continuation from its point
// state the lowered limit too, and every summary says what it was lowered
// from; a run that lowers nothing states the built-in limit alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "one_way.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"
#include "within_classes.h"

namespace tarsil::testing {
namespace {

using namespace reference;

struct AtPoint {
  double logl = 0, maximum = 0;
  Dense genetic;  // at the maximum
};

// The dense view of the program's best point in dir.
AtPoint judged(const GeneratedCase& g, const TempDir& dir) {
  Reference ref(g.description);
  Differences diffs;
  take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double printed = 0.0;
  AtPoint a;
  EXPECT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &printed)) << diffs.text();
  a.logl = ref.logl();
  EXPECT_NEAR(printed, a.logl, 1e-5);
  a.maximum = ref.maximise(40);
  a.genetic = ref.point()[1];  // the residual matrix, then the animal's
  return a;
}

// Of all orders of the rows of k (rows 0, 1 of the first trait, 2, 3 of
// the second, as its regressions are numbered), the largest smallest pivot
// of the factor, each pivot over the variance of its row's trait.
double largest_smallest_pivot(const Dense& k, const std::vector<double>& variance) {
  std::vector<int> order(static_cast<std::size_t>(k.rows));
  std::iota(order.begin(), order.end(), 0);
  double largest = -1.0;
  do {
    std::vector<std::vector<double>> a(order.size(), std::vector<double>(order.size()));
    for (std::size_t i = 0; i < order.size(); ++i)
      for (std::size_t j = 0; j < order.size(); ++j) a[i][j] = k(order[i], order[j]);
    double smallest = 1e300;
    for (std::size_t p = 0; p < order.size(); ++p) {
      smallest = std::min(smallest, a[p][p] / variance[static_cast<std::size_t>(order[p] / 2)]);
      for (std::size_t i = p + 1; i < order.size(); ++i)
        for (std::size_t j = p + 1; j < order.size(); ++j) a[i][j] -= a[i][p] * a[p][j] / a[p][p];
    }
    largest = std::max(largest, smallest);
  } while (std::next_permutation(order.begin(), order.end()));
  return largest;
}

TEST(PivotLimitLowered, MaximumJustBelowTheLimitIsHeldThereAndReachedWithALowerLimit) {
  OneThread one;
  const GeneratedCase g = generate({Feature::weights, Feature::mrr_one_line}, 184);
  AtPoint held, free;
  std::string held_line;
  std::vector<double> variance;
  {
    TempDir dir;
    write_case(g.description, dir.path(), {});
    // The records "animal herd sex year age wt len pe dim w y1 y2", herd
    // and sex fixed, -99 missing.
    for (std::size_t column : {10, 11}) variance.push_back(within_class_variance_of(dir.read("d.dat"), column, {1, 2}, "-99"));
    // AI-REML alone, with room for slow iterates near the limit.
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60", "--pivot0.001", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const std::string key = "*** Variance held at its lower bound: random effect \"animal\"";
    const std::size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    held_line = r.out.substr(at, r.out.find('\n', at) - at);
    held = judged(g, dir);
  }
  {
    TempDir dir;
    write_case(g.description, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60", "--pivot1e-6", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    // The pivot held by default is free under this limit.
    EXPECT_EQ(r.out.find(held_line), std::string::npos) << held_line << "\n" << r.out;
    free = judged(g, dir);
  }
  AtPoint built_in;
  {
    // The built-in limit: the genetic matrix goes on below it, and the limit
    // itself is not lowered.
    TempDir dir;
    write_case(g.description, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_EQ(r.out.find("AI-REML goes on with the limit"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("*** Variance held at its lower bound"), std::string::npos) << r.out;
    // Every line of the screen and of the log, the boundary's notes among
    // them, wrapped at 120 characters.
    for (const std::string& text : {r.out, dir.read("TARSIL.log")})
      for (const std::string& line : trimmed_lines_of(text)) EXPECT_LE(line.size(), 120u) << line;
    built_in = judged(g, dir);
  }
  // The maximum lies outside the limit 0.001 in every order of the rows,
  // and inside the lower one.
  const double pivot = largest_smallest_pivot(free.genetic, variance);
  EXPECT_LT(pivot, 1e-3);
  EXPECT_GT(pivot, 1e-5);
  // With the lower limit: the maximum, within ten times the stopping rule
  // on the change in log L (5e-4).
  EXPECT_LT(free.maximum - free.logl, 5e-3);
  // Held at the limit: not above the maximum, and below it by more than
  // rounding but no more than the limit costs here.
  EXPECT_LE(held.logl, free.maximum + 1e-6);
  EXPECT_GT(free.maximum - held.logl, 1e-4);
  EXPECT_LT(free.maximum - held.logl, 5e-3);
  // With the limit built in: the maximum within the stopping rule.
  EXPECT_LE(built_in.logl, built_in.maximum + 1e-6);
  EXPECT_LT(built_in.maximum - built_in.logl, 5e-4);
  EXPECT_LT(std::abs(built_in.maximum - free.maximum), 5e-4);
}

// The number after "=" on the line of the summary text that begins with
// key (nan where there is none).
double summary_value(const std::string& text, const std::string& key) {
  for (const std::string& line : trimmed_lines_of(text)) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    const std::size_t eq = line.find('=', at);
    if (eq != std::string::npos) return std::stod(line.substr(eq + 1));
  }
  return std::nan("");
}

TEST(PivotLimitLowered, SummaryStatesTheLimitInForceAtItsPoint) {
  OneThread one;
  struct Case {
    double share;  // sire variance over the residual at the maximum
    bool lowered;  // the residual's pivot at the maximum between 1e-5 and 1e-3
  };
  for (const Case c : {Case{1e4, true}, Case{1.0, false}}) {
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE("share " + std::to_string(c.share) + ", unit " + std::to_string(unit));
      const OneWay d = one_way(c.share, unit);
      const OneWayPoint top = reml_point(d);
      // The residual's share of the variance of the records (the mean the
      // only fixed effect), against the limits.
      double mean = 0.0, ss = 0.0;
      for (const double y : d.y) mean += y / static_cast<double>(d.y.size());
      for (const double y : d.y) ss += (y - mean) * (y - mean);
      const double residual_share = top.ve / (ss / static_cast<double>(d.y.size() - 1));
      if (c.lowered) {
        ASSERT_GT(residual_share, 2e-5);
        ASSERT_LT(residual_share, 5e-4);
      } else {
        ASSERT_GT(residual_share, 0.1);
      }
      TempDir dir;
      write_one_way(dir, d, {top.ve * 3.0 + 0.1 * top.vs, top.vs * 0.5});
      struct Run {
        std::vector<std::string> options;
        const char* summary;
      };
      // The estimation, the runs from its point, then each maximiser afresh
      // (beside the point stored).
      for (const Run& run : {Run{{}, "SumEstimates.out"}, Run{{"--best"}, "BestSoFar.out"},
                             Run{{"-c"}, "SumEstimates.out"}, Run{{"--emalg"}, "SumEstimates.out"},
                             Run{{"--pxem"}, "SumEstimates.out"}, Run{{"--powell"}, "SumEstimates.out"},
                             Run{{"--simplex"}, "SumEstimates.out"}}) {
        SCOPED_TRACE(run.options.empty() ? std::string("estimation") : run.options[0]);
        std::vector<std::string> args = run.options;
        args.insert(args.end(), {"--batch", "m.par"});
        const RunResult r = run_tarsil(dir.path(), args);
        ASSERT_TRUE(ended_normally(r)) << r.out;
        const OneWayPoint p = one_way_best_point(dir);
        EXPECT_NEAR(logl_at(d, p.ve, p.vs), logl_at(d, top.ve, top.vs), 1e-6);
        const std::string summary = dir.read(run.summary);
        const double limit = summary_value(summary, "Limit: \"small\" pivots");
        const double from = summary_value(summary, "... lowered from");
        if (c.lowered) {
          EXPECT_NEAR(limit, 1e-5, 1e-12) << summary;
          EXPECT_NEAR(from, 1e-3, 1e-12) << summary;
          // The stated limit lies below the residual's pivot at the point.
          EXPECT_LT(limit, residual_share);
        } else {
          EXPECT_NEAR(limit, 1e-3, 1e-12) << summary;
          EXPECT_TRUE(std::isnan(from)) << summary;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
