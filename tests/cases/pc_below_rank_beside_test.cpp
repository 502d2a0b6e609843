// A matrix fitted at reduced rank whose REML maximum lies at a rank lower
// still, beside a matrix whose rows may go to zero: a diagonal matrix
// (DIA), or a PEQ permanent environment. Near the boundary the estimation
// ends by the steps on the columns of the factor, the diagonal's variances
// bounded at zero, the PEQ matrix carried as a factor of full order. Three traits fitted at PC rank 2, the genetic matrix
// drawn at rank 1; the dense reference puts the maximum over the
// semi-definite matrices with the genetic matrix at rank 1 (and the PEQ
// matrix at rank 2): its own maximum at those ranks, from which no
// direction into the semi-definite matrices raises log L; one case has its
// maximum at the rank fitted, the PEQ matrix at rank 2, and one at the
// rank fitted with a litter variance at zero, which the reference holds
// there (the slope of log L out of it below 0). (Over
// every combination of the ranks of the two matrices, the reference's
// maximum over the semi-definite matrices is the same point, to 1e-9 in
// log L; it takes 10 to 30 s, and is not repeated here.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_loglike.h"
#include "lower_rank_runs.h"
#include "row_matrix.h"
#include "runs_from_point.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

// The change in log L that ends a default AI-REML run, and the distance
// from the dense maximum allowed to a run on a tight criterion.
constexpr double kCriterion = 5e-4;
constexpr double kTight = 1e-6;

struct Road {
  const char* option;
  double within;                  // of the dense maximum, in log L
  std::vector<double> factor;     // of the traits' records (empty: as drawn)
};

struct Layout {
  const char* what;
  Feature beside;                 // the features besides the three traits
  bool diagonal;                  // the matrix beside estimated as a diagonal one
  unsigned seed;
  std::vector<int> ranks;         // of the matrices at the dense maximum (0: full)
  std::vector<Road> roads;
  int iterates = 80;              // of the dense maximum
  // The dense maximum also from the point each run ends at, where the one
  // from the truth stops at a lower point of the same ranks.
  bool second_start = false;
  // The approach creeps to the iterate limit: a run may end there short of
  // the maximum, with status 4 and the note that neither criterion was met;
  // a run that says it converged is within its criterion of the maximum.
  bool may_stop_short = false;
  // The most iterates after the rank last changed, as Iterates lists them
  // (0: not checked); after EM or PX-EM, those of either and of the
  // AI-REML check of their end.
  int most_after = 0;
  // The variances of the diagonal matrix (rows from 0) at zero at the dense
  // maximum: held there by the reference, the slope of log L out of each
  // below 0 (the matrix's rank there, in ranks, that the run's end has).
  std::vector<int> zero_rows = {};
  friend std::ostream& operator<<(std::ostream& o, const Layout& l) { return o << l.what; }
};

const std::vector<double> kHundred(3, 1e2), kHundredth(3, 1e-2);

// EM and PX-EM with a PEQ effect of TSELECT give way to AI-REML alone, so
// that layout is run on AI-REML only.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"diagonal litter matrix", Feature::litter, true, 24, {1, 0},
       {{"--aireml60,1e-9", kTight, {}},
        {"--aireml60,1e-9", kTight, kHundred},
        {"--aireml", kCriterion, kHundredth},
        {"--emalg", kTight, {}},
        {"--emalg", kTight, kHundred},
        {"--pxem", kTight, kHundredth}}},
      {"PEQ permanent environment", Feature::pe_peq, false, 25, {1, 2},
       {{"--aireml60,1e-9", kTight, kHundredth}, {"--aireml", kCriterion, {}}}},
      // Maxima whose approach at the rank fitted creeps: the Newton steps of
      // the last column's diagonal (on the log scale) swing far either
      // way and are cut to a tenth, so that a default run ended at its
      // iterate limit short of the maximum unless the point is handed over
      // to the lower rank once an iterate rises by less than 1.
      {"diagonal litter matrix, a creeping approach", Feature::litter, true, 8, {1, 0},
       {{"--aireml", kCriterion, {}},
        {"--aireml", kCriterion, kHundred},
        {"--aireml60,1e-9", kTight, kHundredth},
        {"--emalg", kTight, kHundred},
        {"--pxem", kTight, {}}}},
      {"PEQ permanent environment, a creeping approach", Feature::pe_peq, false, 16, {1, 2},
       {{"--aireml", kCriterion, {}}, {"--aireml", kCriterion, kHundredth}, {"--aireml60,1e-9", kTight, kHundred}}},
      // A maximum at the rank fitted, the PEQ matrix at rank 2: once a
      // pivot of the PEQ matrix stood at its limit, each iterate rebuilt the
      // point in hand from the best point below it and its step returned to
      // that same point, round the same loop to the iterate limit (status 4
      // 9.5e-4 below the maximum, on either criterion).
      {"PEQ permanent environment, an iterate that returns to its point", Feature::pe_peq, false, 9, {2, 2},
       {{"--aireml", kCriterion, {}},
        {"--aireml", kCriterion, kHundred},
        {"--aireml60,1e-9", kTight, {}},
        {"--aireml60,1e-9", kTight, kHundredth}}},
      // A maximum at rank 1 whose approach at that rank swings: two whole
      // steps in a row point nearly opposite ways, each swing a little
      // shorter (rises about 0.96 of the last), so that the phase at rank 1
      // ended at its iterate limit (status 4, 8.5e-4 below the maximum by
      // default, 1.9e-4 below at 1e-9). The dense maximum from the truth
      // stops short of the one from the runs' ends (1.3e-3 below it after
      // 80 iterates, 2.8e-5 below after 300 and more).
      {"diagonal litter matrix, rises that swing", Feature::litter, true, 19, {1, 0},
       {{"--aireml", kCriterion, {}},
        {"--aireml", kCriterion, kHundred},
        {"--aireml60,1e-9", kTight, {}},
        {"--aireml60,1e-9", kTight, kHundredth}},
       80,
       true},
      // Rises that alternate between steps the line search cuts to about a
      // fifth and whole steps after them: a change in log L below the
      // criterion on the whole step ended the run with status 0 (5.6e-4
      // below the maximum with the PEQ matrix; the litter matrix's case
      // below), though the Newton step of the cut step before had promised
      // more than the two steps made.
      {"PEQ permanent environment, a small rise on a cut step", Feature::pe_peq, false, 12, {2, 0},
       {{"--aireml", kCriterion, {}}, {"--aireml", kCriterion, kHundredth}},
       80,
       true},
      // Beside a diagonal matrix the factor's columns and the diagonal's
      // variances take the projected steps on their natural scale once one
      // nears zero: at the lower rank log L no longer creeps on the log
      // scale of the last column's diagonal (23 iterates after the change
      // of rank by default, 69 at 1e-9, each rise some 0.7 of the last; 73
      // and 79 after EM and PX-EM, most of them those of their AI-REML
      // check).
      {"diagonal litter matrix, the approach at the lower rank", Feature::litter, true, 24, {1, 0},
       {{"--aireml", kCriterion, {}},
        {"--aireml", kCriterion, kHundred},
        {"--aireml60,1e-9", kTight, {}},
        {"--aireml60,1e-9", kTight, kHundredth},
        {"--emalg", kTight, {}},
        {"--emalg", kTight, kHundred},
        {"--pxem", kTight, kHundredth}},
       80,
       false,
       false,
       8},
      // The maximum at the rank fitted, its last column small, each rise at
      // that rank some 0.64 of the last on the log scale of its diagonal:
      // the default run ended at its iterate limit (status 4, 1.4e-3 below
      // the maximum); at 1e-9 it took 58 iterates. Where the information
      // takes that column to zero the point now goes to the steps on the
      // factor's columns at the rank fitted, whose curvature takes D on the
      // place after the rank from a probe: 2 iterates after the last change
      // of rank by default, 6 at 1e-9. (The dense maximum from the truth
      // creeps as well, and stops short of the one from the runs' ends.)
      {"diagonal litter matrix, a creeping approach at the rank fitted", Feature::litter, true, 4, {2, 0},
       {{"--aireml", kCriterion, {}},
        {"--aireml", kCriterion, kHundred},
        {"--aireml60,1e-9", kTight, {}}},
       80,
       true,
       false,
       10},
      // The same creep at 1e-9 ended at the iterate limit (status 4, 2.6e-8
      // below the maximum, 61 iterates at the rank fitted); now 20.
      {"diagonal litter matrix, a creeping approach at the rank fitted on a tight criterion", Feature::litter, true, 7,
       {2, 0},
       {{"--aireml60,1e-9", kTight, {}}, {"--aireml60,1e-9", kTight, kHundredth}, {"--aireml", kCriterion, {}}},
       80,
       true},
      // A maximum at the rank fitted, the PEQ matrix at rank 2: from the
      // third iterate a pivot of the PEQ matrix stood at its limit, every
      // step was cut back to between a tenth and a third of the Newton step,
      // and the default run ended at its iterate limit (status 4, 6.5e-3
      // below the maximum, the PEQ matrix still at rank 3; at 1e-9, 42
      // iterates after the last change of rank). The PEQ matrix now takes
      // the steps on the factors' columns as a factor of full order, with the
      // curvature of log L from its slopes: 4 iterates after the last change
      // of rank by default, 5 at 1e-9.
      {"PEQ permanent environment, a pivot held at its limit", Feature::pe_peq, false, 22, {2, 2},
       {{"--aireml", kCriterion, {}}, {"--aireml", kCriterion, kHundred}},
       300,
       true,
       false,
       5},
      // At 1e-9 the run ended with status 4 at the maximum: the point at the
      // lower rank stayed below it, and the phase at the rank fitted, a pivot
      // of the PEQ matrix at its limit, crept to its limit of 60 iterates,
      // each step cut to 0.10 or 0.15 of the Newton step (mostly the
      // log-scale diagonal of the factor's last column and its loading),
      // each rise some 0.75 of the last: 63 iterates after the last change
      // of rank, now 4 (by default 3, where it took 16 and ended 1.7e-4
      // below the maximum).
      {"PEQ permanent environment, a creeping end at the rank fitted", Feature::pe_peq, false, 2, {2, 2},
       {{"--aireml60,1e-9", kTight, {}}, {"--aireml60,1e-9", kTight, kHundredth}},
       300,
       true,
       false,
       5},
      // Handed to the steps on the factors' columns at a pivot of the PEQ
      // matrix at its limit, where neither their Newton step nor that of the
      // average information rises at any halving (0.71 below the maximum):
      // the point goes back to the road it came from, which reaches it.
      {"PEQ permanent environment, a first step on the columns that rises nowhere", Feature::pe_peq, false, 13, {2, 2},
       {{"--aireml", kCriterion, {}}, {"--aireml", kCriterion, kHundredth}},
       300,
       true},
      // Handed over at the second iterate, 20 below the maximum: the first
      // step on the columns takes the genetic factor to rank 0 and its
      // columns are freed one by one, some 30 steps in all, more than the
      // limit of 23 of a default run, which holds for the steps at one set
      // of ranks.
      {"PEQ permanent environment, a start far below the maximum", Feature::pe_peq, false, 18, {2, 2},
       {{"--aireml", kCriterion, {}}, {"--aireml", kCriterion, kHundred}},
       300,
       true},
      // The maximum over the semi-definite matrices has the litter variance
      // of trait 3 at zero (the reference at full rank, on the log scale of
      // the variances, creeps to 2.0e-4 below it after 100 iterates): at
      // 1e-9 the run ended at its iterate limit (status 4, 8.9e-5 below the
      // maximum after 60 iterates of the steps on the factor's columns,
      // each rise some 2e-5 and less);
      // handed to those steps where the information takes the last column
      // of the genetic factor to zero, it put the variance at zero after 32
      // of them, each rise some 7e-6 (the average information puts the
      // curvature towards zero about 20 times too high); with the
      // curvature the steps learn along every step at the same ranks, after
      // 4 (5 with the update along the last step alone), 9 to the end. Now
      // the creep of that variance on the log scale hands the point over
      // after 11 iterates of AI-REML (34 before), and the steps put it at
      // zero at their fifth, 3 iterates before the end.
      {"diagonal litter matrix, a litter variance at zero at the maximum", Feature::litter, true, 26, {2, 2},
       {{"--aireml60,1e-9", kTight, {}}, {"--aireml60,1e-9", kTight, kHundred}},
       80,
       false,
       false,
       4,
       {2}},
      // The same on the default criterion: AI-REML on the log scale of the
      // variances ended at its limit of 19 iterates (status 4, 1.4e-3 below
      // the maximum), the steps cut to about a fifth and whole by turns,
      // each lowering the litter variance of trait 3 by about the same
      // share, each pair of rises some 0.5 to 0.6 of the pair before; the
      // information never took the genetic factor's last column to zero,
      // and the variance stayed above ten times the limit for small pivots,
      // so that the point was not handed to the steps on the factor's
      // columns. (Before that, a change in log L below the criterion on a
      // whole step ended the run with status 0, 1.9e-3 below.) The creep is
      // now seen after 11 iterates and the steps take the point on; they
      // stopped one step short of putting the variance at zero (status 0,
      // 1.3e-4 below, the litter matrix at full rank), where that step's
      // promise was below the criterion, until a step that changes the face
      // no longer ended them: now 1 iterate after the variance goes to zero.
      {"diagonal litter matrix, a small rise on a cut step", Feature::litter, true, 26, {2, 2},
       {{"--aireml", kCriterion, {}}, {"--aireml", kCriterion, kHundred}},
       80,
       false,
       false,
       4,
       {2}},
  };
  return all;
}

GeneratedCase case_of(const Layout& l) {
  std::vector<Feature> features = {Feature::three_traits, l.beside};
  if (l.diagonal) features.push_back(Feature::log_diagonal);
  GeneratedCase g = generate(features, l.seed);
  const std::size_t a = matrix_index(g.description, "animal");
  g.truth[a] = of_loadings({{0.9, 0.6, -0.45}});
  g.description.reduced_rank = true;
  g.description.matrices[a - g.description.residual.size()].rank = 2;
  redraw(g, l.seed, 1.0);
  return g;
}

struct LayoutMaximum {
  GeneratedCase g;
  RankedMaximum top;
  // The largest slope of log L out of the variances held at zero (in the
  // variance; -infinity where none is held).
  double zero_slope = -HUGE_VAL;
};

// The dense maximum at the ranks given (as maximum_at_ranks) with the
// variances of matrix (its index in the point) on the rows given held at
// zero, and the largest first derivative of log L in those variances.
RankedMaximum maximum_with_zeros(Description d, std::vector<Dense> start, const std::vector<int>& ranks, std::size_t matrix,
                                 const std::vector<int>& rows, int iterates, double& zero_slope) {
  for (std::size_t m = 0; m < d.matrices.size() && m < ranks.size(); ++m)
    if (ranks[m] > 0 && ranks[m] < d.matrices[m].order()) d.matrices[m].rank = ranks[m];
  std::vector<std::pair<int, int>> held;
  for (const int r : rows) {
    start[matrix](r, r) = 0.0;
    held.emplace_back(static_cast<int>(matrix), r);
  }
  Reference ref(d);
  ref.hold_pivots(held);
  ref.set_point(start);
  RankedMaximum r;
  r.logl = ref.maximise(iterates);
  r.point = ref.point();
  const std::vector<double> g = ref.gradient();
  zero_slope = -HUGE_VAL;
  for (std::size_t c = 0; c < ref.components().size(); ++c) {
    const Reference::Component& e = ref.components()[c];
    for (const int row : rows)
      if (e.matrix == static_cast<int>(matrix) && e.row == row && e.col == row) zero_slope = std::max(zero_slope, g[c]);
  }
  return r;
}
const LayoutMaximum& maximum_of(const Layout& l) {
  static std::map<std::string, LayoutMaximum> done;
  const auto at = done.find(l.what);
  if (at != done.end()) return at->second;
  LayoutMaximum m{case_of(l), {}};
  // A matrix whose maximum has a higher rank than its truth starts from
  // the truth with a hundredth of its mean variance added to its diagonal.
  std::vector<Dense> start = m.g.truth;
  const std::size_t first = m.g.description.residual.size();
  for (std::size_t k = 0; k < l.ranks.size(); ++k) {
    Dense& s = start[first + k];
    if (l.ranks[k] == 0 || rank_of(s) >= l.ranks[k]) continue;
    double mean = 0.0;
    for (int i = 0; i < s.rows; ++i) mean += s(i, i) / s.rows;
    for (int i = 0; i < s.rows; ++i) s(i, i) += 0.01 * mean;
  }
  if (l.zero_rows.empty())
    m.top = maximum_at_ranks(m.g.description, start, l.ranks, l.iterates);
  else
    m.top = maximum_with_zeros(m.g.description, start, l.ranks, first + 1, l.zero_rows, l.iterates, m.zero_slope);
  return done.emplace(l.what, m).first->second;
}

class PcBelowItsRankBeside : public ::testing::TestWithParam<Layout> {};

// Each road ends with status 0 at the dense maximum (within 1e-6 in log L
// on a tight criterion, within the criterion on the default one), the
// matrices at the ranks of the maximum, in two units of the records; on a
// layout whose approach creeps, a road may instead end at its iterate limit
// with status 4, saying so.
TEST_P(PcBelowItsRankBeside, EndsAtTheDenseMaximum) {
  OneThread one;
  const Layout& l = GetParam();
  const LayoutMaximum& lm = maximum_of(l);
  const Description& drawn = lm.g.description;
  const std::size_t first = drawn.residual.size();
  for (std::size_t m = 0; m < l.ranks.size(); ++m) {
    const int order = drawn.matrices[m].order();
    ASSERT_EQ(rank_of(lm.top.point[first + m]), l.ranks[m] > 0 ? l.ranks[m] : order)
        << "the dense maximum of matrix " << m << " is not at the rank the case is built for";
  }
  // (A genetic matrix at its rank of fit: the reference's slope counts the
  // direction out of its null space, which the fit at that rank cannot take.)
  if (l.ranks[0] < drawn.matrices[0].rank) {
    ASSERT_LT(lm.top.slope, 0.0) << "log L rises into the semi-definite matrices from the dense point";
  }
  if (!l.zero_rows.empty()) {
    ASSERT_LT(lm.zero_slope, 0.0) << "log L rises out of the variances held at zero at the dense point";
  }
#ifdef TARSIL_CHECKED
  // The checked build, ten times slower: the first road of each layout.
  const std::vector<Road> roads(l.roads.begin(), l.roads.begin() + 1);
#else
  const std::vector<Road>& roads = l.roads;
#endif
  for (const Road& road : roads) {
    SCOPED_TRACE(std::string(road.option) +
                 (road.factor.empty() ? " records as drawn" : " records times " + std::to_string(road.factor[0])));
    const Description d = in_units(drawn, road.factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", road.option, "m"});
    const bool short_of_it = l.may_stop_short && r.status != 0;
    if (short_of_it) {
      EXPECT_EQ(r.status, 4) << tail(r.out);
      EXPECT_NE(r.out.find("Neither criterion was met"), std::string::npos) << tail(r.out);
    } else {
      EXPECT_EQ(r.status, 0) << tail(r.out);
    }
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    const std::vector<Dense> point = back_from_units(drawn, p.point, road.factor);
    double top = lm.top.logl;
    if (l.second_start) {
      const RankedMaximum again = maximum_at_ranks(drawn, point, l.ranks, 60);
      if (again.logl > top) {
        for (std::size_t m = 0; m < l.ranks.size(); ++m)
          ASSERT_EQ(rank_of(again.point[first + m]), l.ranks[m] > 0 ? l.ranks[m] : drawn.matrices[m].order())
              << "the dense maximum from the run's end, matrix " << m;
        ASSERT_LT(again.slope, 0.0) << "log L rises into the semi-definite matrices from the dense point";
        top = again.logl;
      }
    }
    const double maximum = top + logl_shift(drawn, road.factor);
    EXPECT_LE(p.logl, maximum + kTight) << "above the dense maximum by " << p.logl - maximum;
    if (!short_of_it) {
      EXPECT_GE(p.logl, maximum - road.within) << "below the dense maximum by " << maximum - p.logl;
    }
    for (std::size_t m = 0; m < l.ranks.size(); ++m)
      EXPECT_EQ(rank_of(point[first + m]), l.ranks[m] > 0 ? l.ranks[m] : drawn.matrices[m].order()) << "matrix " << m;
    if (l.most_after > 0) {
      const IteratesAfterChange c = iterates_after_rank_change(dir.read("Iterates"));
      EXPECT_TRUE(c.changed) << dir.read("Iterates");
      EXPECT_LE(c.after, l.most_after) << dir.read("Iterates");
    }
  }
}

std::string layout_name(const ::testing::TestParamInfo<Layout>& info) { return name_of(info.param.what); }

// The points at which the steps on the factors' columns settled (a factor
// iterate whose promise is below 1e-9) at the ranks of their last iterate:
// log L of each, from the lines " *** Factor iterate k: log L = x, <ranks>,
// promise p, gradient g" of Iterates.
std::vector<double> settled_at_the_end_ranks(const std::string& iterates) {
  static const std::regex line(R"(Factor iterate \d+: log L = (\S+), (.*), promise (\S+), gradient)");
  std::vector<std::pair<std::string, std::pair<double, double>>> seen;
  std::istringstream in(iterates);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) seen.push_back({m[2].str(), {std::stod(m[1].str()), std::stod(m[3].str())}});
  }
  std::vector<double> settled;
  for (const auto& [ranks, at] : seen)
    if (ranks == seen.back().first && at.second < 1e-9) settled.push_back(at.first);
  return settled;
}

// The PEQ layout of seed 25: on the way to its maximum (the genetic matrix
// at rank 1, the PEQ matrix at rank 2) the first column of the PEQ matrix's
// factor went to zero while its second and third stayed free, so that the
// free columns could not reach the first trait's row: the steps settled at
// the maximum's ranks 0.109 below it (its promise 8e-18), and reached it
// only through a column freed out of that point at a promise of 1.1e-2,
// the PEQ matrix at rank 3 and back (19 iterates by AI-REML at 1e-9, 17 by
// default). The factor now takes its rows in a new pivot order there, its
// column at zero last: every point at which the steps settle at those
// ranks is the dense maximum (within 1e-6 in log L), on both roads and
// units of the layout, and so does every run from the point it keeps.
TEST(PcBesideDiagonal, AColumnAtZeroBeforeFreeOnesTakesANewPivotOrder) {
  OneThread one;
  const auto at = std::find_if(layouts().begin(), layouts().end(),
                               [](const Layout& l) { return std::string(l.what) == "PEQ permanent environment"; });
  ASSERT_NE(at, layouts().end());
  const Layout& l = *at;
  const LayoutMaximum& lm = maximum_of(l);
  const Description& drawn = lm.g.description;
  for (const Road& road : l.roads) {
    SCOPED_TRACE(std::string(road.option) +
                 (road.factor.empty() ? " records as drawn" : " records times " + std::to_string(road.factor[0])));
    const Description d = in_units(drawn, road.factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", road.option, "m"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::string iterates = dir.read("Iterates");
    EXPECT_NE(iterates.find("\"pe\" by rows"), std::string::npos) << iterates;
    const double maximum = lm.top.logl + logl_shift(drawn, road.factor);
    const std::vector<double> settled = settled_at_the_end_ranks(iterates);
    ASSERT_FALSE(settled.empty()) << iterates;
    // (Iterates states log L to six decimals.)
    for (const double x : settled) EXPECT_NEAR(x, maximum, 1e-6 + 5e-7) << iterates;
    // Each run from the point AI-REML keeps (a continuation by each
    // maximiser, --best, --blup -c, --like1 -c), and Powell's search from
    // the parameter file, end at the maximum (within the road's distance:
    // 1e-6 on the tight criterion) with status 0. (The simplex from the
    // parameter file, 18 parameters, ends at its limit of 1000 iterates
    // some 0.12 below, status 4, before any row reaches zero.)
    const auto at_the_maximum = [&]() {
      const Stored p = stored_point(d, dir.path());
      ASSERT_TRUE(p.ok) << dir.read("BestPoint");
      EXPECT_NEAR(p.logl, maximum, road.within) << dir.read("BestPoint");
    };
    const std::string written = dir.read("BestPoint");
    each_run_from_point(dir, written, every_run_from_point(), "m", [&](const RunFromPoint& run, const RunResult& c) {
      if (run.options[0] == "--like1") {
        EXPECT_NEAR(printed_logl(c), maximum, road.within) << tail(c.out);
      }
      at_the_maximum();
    });
    std::filesystem::remove(dir.path() / "BestPoint");
    const RunResult f = run_tarsil(dir.path(), {"--batch", "--powell", "m"});
    EXPECT_EQ(f.status, 0) << tail(f.out);
    if (f.status == 0) at_the_maximum();
  }
}

// A continuation from a point whose diagonal matrix has a variance at zero
// that log L rises out of (the maximum has the matrix at full rank): the
// steps free the variance and end at the dense maximum, in two units of
// the records. (The road before held the variance at zero and said it had
// converged, 0.82 below the maximum.)
TEST(PcBesideDiagonal, ContinuationFreesAVarianceAtZeroThatLogLRisesOutOf) {
  OneThread one;
  const Layout l{"diagonal litter matrix, a variance at zero in the stored point", Feature::litter, true, 2, {2, 0}, {}};
  const LayoutMaximum& lm = maximum_of(l);
  const Description& drawn = lm.g.description;
  const std::size_t first = drawn.residual.size();
  ASSERT_EQ(rank_of(lm.top.point[first + 1]), drawn.matrices[1].order()) << "the dense maximum of the litter matrix";
  for (const std::vector<double>& factor : {std::vector<double>{}, kHundred}) {
    SCOPED_TRACE(factor.empty() ? "records as drawn" : "records times 100");
    const Description d = in_units(drawn, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "--aireml", "m"}).status, 0);
    // The litter matrix, the last line of BestPoint: its third variance 0.
    std::string best = dir.read("BestPoint");
    const std::size_t last = best.find_last_not_of(" \n");
    const std::size_t line = best.rfind('\n', last) + 1;
    ASSERT_EQ(numbers_by_line(best.substr(line)).at(0).size(), 3u) << best;
    best = best.substr(0, best.find_last_of(' ', last) + 1) + "0\n";
    dir.write("BestPoint", best);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml", "-c", "m"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(as_one_line(r.out).find("Out of the variances at zero of \"litter\" 3 log L rises"), std::string::npos)
        << tail(r.out);
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    const double maximum = lm.top.logl + logl_shift(drawn, factor);
    EXPECT_LE(p.logl, maximum + kTight) << "above the dense maximum by " << p.logl - maximum;
    EXPECT_GE(p.logl, maximum - kCriterion) << "below the dense maximum by " << maximum - p.logl;
    const std::vector<Dense> point = back_from_units(drawn, p.point, factor);
    EXPECT_EQ(rank_of(point[first]), 2);
    EXPECT_EQ(rank_of(point[first + 1]), drawn.matrices[1].order());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PcBelowItsRankBeside, ::testing::ValuesIn(layouts()), layout_name);

}  // namespace
}  // namespace tarsil::testing
