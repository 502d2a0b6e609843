// Convergence at a maximum on the boundary of the semi-definite matrices,
// judged by the dense reference's own maximum over those matrices: once
// the ranks of the matrices stop changing, AI-REML converges as it does
// inside (at most 4 iterates to a change in log L below 1e-9), a default
// run ends converged within its built-in limit of iterates, and a tight
// criterion ends with status 0 at the maximum, in two units of the
// records.
#include <gtest/gtest.h>


#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lower_rank_runs.h"
#include "row_matrix.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

constexpr double kCriterion = 5e-4;  // the built-in criterion on the change in log L

// ---------------------------------------------------------------------------
// The cases.

// A random regression of one trait on the Legendre polynomials of order 3
// of days (1 to 8), its records drawn again with the animal's matrix of
// the loadings given (rank 1 or 2) and half the generator's residual; a
// permanent environment of its own.
GeneratedCase legendre_order_three(unsigned seed, const std::vector<std::vector<double>>& loadings) {
  GeneratedCase g = generate({Feature::random_regression}, seed);
  for (double& x : g.truth[0].a) x *= 0.5;
  Description& d = g.description;
  const std::size_t a = matrix_index(d, "animal");
  CovarianceMatrix& m = d.matrices[a - d.residual.size()];
  d.randoms[static_cast<std::size_t>(m.effects[0])].rr_order = 3;
  m.value = from_upper(3, {1.0, 0.1, 0.0, 0.5, 0.0, 0.3});
  g.truth[a] = of_loadings(loadings);
  redraw(g, seed, 1.0);
  return g;
}

// Three traits whose genetic matrix is drawn at rank 1 (loadings 0.9,
// 0.6, -0.45), fitted at PC rank 2.
GeneratedCase three_traits_at_rank_one(unsigned seed, int fitted_rank) {
  GeneratedCase g = generate({Feature::three_traits}, seed);
  Description& d = g.description;
  const std::size_t a = matrix_index(d, "animal");
  g.truth[a] = of_loadings({{0.9, 0.6, -0.45}});
  if (fitted_rank > 0) {
    d.reduced_rank = true;
    d.matrices[a - d.residual.size()].rank = fitted_rank;
  }
  redraw(g, seed, 1.0);
  return g;
}

struct Case {
  const char* what;
  std::function<GeneratedCase()> make;
  int rank;                                 // of the genetic matrix at the dense maximum
  std::vector<std::vector<double>> units;   // factors of the traits' records (empty: as drawn)
  friend std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.what; }
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"Legendre order 3 at rank 1", [] { return legendre_order_three(5, {{1.1, 0.4, -0.2}}); }, 1, {{}, {1e3}}},
      {"Legendre order 3 at rank 2", [] { return legendre_order_three(3, {{1.1, 0.4, -0.2}, {0.0, 0.6, 0.3}}); }, 2,
       {{}, {1e-2}}},
      {"six environments at PC rank 5, maximum at rank 3", [] { return six_environments(2, 5); }, 3,
       {{}, {1e2, 1e2, 1e2, 1e2, 1e2, 1e2}}},
      {"three traits at PC rank 2, maximum at rank 1", [] { return three_traits_at_rank_one(5, 2); }, 1,
       {{}, {1e-2, 1e-2, 1e-2}}},
  };
  return all;
}

// The dense maximum of a case in the units of its records as drawn: the
// reference's own maximum at the rank the case is built for, from the
// generating values, where no direction into the semi-definite matrices
// raises log L (the maximum over them).
struct CaseMaximum {
  GeneratedCase g;
  Maximum top;
  double slope = 0.0;
};
const CaseMaximum& maximum_of(const Case& c) {
  static std::map<std::string, CaseMaximum> done;
  const auto at = done.find(c.what);
  if (at != done.end()) return at->second;
  CaseMaximum m{c.make(), {}};
  const RankedMaximum r = maximum_at_ranks(m.g.description, m.g.truth, {c.rank}, 60);
  m.top = {r.logl, r.point};
  m.slope = r.slope;
  return done.emplace(c.what, m).first->second;
}

class TightCriterionAtLowerRank : public ::testing::TestWithParam<Case> {};
class DefaultRunAtLowerRank : public ::testing::TestWithParam<Case> {};

// With a criterion of 1e-9 on the change in log L, AI-REML ends with
// status 0 at the dense maximum (within 1e-6 in log L), at its rank, and
// makes at most 4 iterates after the rank of its matrices last changed.
TEST_P(TightCriterionAtLowerRank, ConvergesQuadraticallyAtTheMaximum) {
  OneThread one;
  const Case& c = GetParam();
  const CaseMaximum& cm = maximum_of(c);
  const std::size_t a = matrix_index(cm.g.description, "animal");
  ASSERT_EQ(rank_of(cm.top.point[a]), c.rank) << "the dense maximum is not at the rank the case is built for";
  ASSERT_LT(cm.slope, 0.0) << "log L rises into the semi-definite matrices from the dense point";
  for (const auto& factor : c.units) {
    SCOPED_TRACE(factor.empty() ? "records as drawn" : "records times " + std::to_string(factor[0]));
    const Description d = in_units(cm.g.description, factor);
    const double maximum = cm.top.logl + logl_shift(cm.g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60,1e-9", "m"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    EXPECT_NEAR(p.logl, maximum, 1e-6) << "below the dense maximum by " << maximum - p.logl;
    EXPECT_EQ(rank_of(back_from_units(cm.g.description, p.point, factor)[a]), c.rank);
    const IteratesAfterChange it = iterates_after_rank_change(dir.read("Iterates"));
    EXPECT_TRUE(it.changed) << dir.read("Iterates");
    EXPECT_LE(it.after, 4) << "iterates after the last change of rank, of " << it.total << ":\n" << dir.read("Iterates");
  }
}

// A default run ends converged within its built-in limit of iterates, at
// the dense maximum within the criterion.
TEST_P(DefaultRunAtLowerRank, ConvergesWithinItsLimit) {
  OneThread one;
  const Case& c = GetParam();
  const CaseMaximum& cm = maximum_of(c);
  for (const auto& factor : c.units) {
    SCOPED_TRACE(factor.empty() ? "records as drawn" : "records times " + std::to_string(factor[0]));
    const Description d = in_units(cm.g.description, factor);
    const double maximum = cm.top.logl + logl_shift(cm.g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    EXPECT_LE(p.logl, maximum + 1e-6);
    EXPECT_GE(p.logl, maximum - kCriterion) << "below the dense maximum by " << maximum - p.logl;
  }
}

// PC fits whose maximum lies below their fitted rank on every maximiser:
// status 0 at the dense maximum within the criterion, at its rank. Three
// traits at PC rank 2 (maximum at rank 1) on each maximiser in two units
// of the records (the simplex with room for its creep towards the lower
// rank, whose end AI-REML then takes on); six environments at PC rank 5
// (maximum at rank 3) at the end of EM and of PX-EM on a loose criterion
// of their own, one unit each.
TEST(PcFitBelowItsRank, EveryMaximiserEndsAtTheDenseMaximum) {
  OneThread one;
  struct Run {
    const char* what;
    const char* road;
    std::vector<std::vector<double>> units;
  };
  const std::vector<double> hundredth(3, 1e-2), hundred(6, 1e2);
  std::vector<Run> runs;
  for (const char* road : {"--aireml", "--emalg", "--pxem", "--powell", "--simplex5000"})
    runs.push_back({"three traits at PC rank 2, maximum at rank 1", road, {{}, hundredth}});
  runs.push_back({"six environments at PC rank 5, maximum at rank 3", "--emalg5000,1e-1", {{}}});
  runs.push_back({"six environments at PC rank 5, maximum at rank 3", "--pxem5000,1e-1", {hundred}});
  for (const Run& run : runs) {
    const Case* c = nullptr;
    for (const Case& k : cases())
      if (std::string(k.what) == run.what) c = &k;
    ASSERT_NE(c, nullptr) << run.what;
    const CaseMaximum& cm = maximum_of(*c);
    const std::size_t a = matrix_index(cm.g.description, "animal");
#ifdef TARSIL_CHECKED
    // The checked build, ten times slower: one unit of each.
    const std::vector<std::vector<double>> units(run.units.begin(), run.units.begin() + 1);
#else
    const std::vector<std::vector<double>>& units = run.units;
#endif
    for (const auto& factor : units) {
      SCOPED_TRACE(std::string(run.what) + " " + run.road +
                   (factor.empty() ? " records as drawn" : " records times " + std::to_string(factor[0])));
      const Description d = in_units(cm.g.description, factor);
      const double maximum = cm.top.logl + logl_shift(cm.g.description, factor);
      TempDir dir;
      write_case(d, dir.path(), {});
      const RunResult r = run_tarsil(dir.path(), {"--batch", run.road, "m"});
      EXPECT_EQ(r.status, 0) << tail(r.out);
      const Stored p = stored_point(d, dir.path());
      ASSERT_TRUE(p.ok) << dir.read("BestPoint");
      EXPECT_LE(p.logl, maximum + 1e-6);
      EXPECT_GE(p.logl, maximum - kCriterion) << "below the dense maximum by " << maximum - p.logl;
      EXPECT_EQ(rank_of(back_from_units(cm.g.description, p.point, factor)[a]), c->rank);
    }
  }
}

// A continuation from a BestPoint whose genetic matrix has rank 2 where
// the maximum has rank 3 (six environments at PC rank 5; the residual at
// the dense maximum, the genetic matrix the generating loadings' first two
// columns): a column at zero is freed along the slopes out of it and the
// run ends with status 0 at the dense maximum, at rank 3, in two units.
TEST(PcFitBelowItsRank, ContinuationBelowTheRankOfTheMaximumFreesAColumn) {
  OneThread one;
  const Case* c = nullptr;
  for (const Case& k : cases())
    if (std::string(k.what) == "six environments at PC rank 5, maximum at rank 3") c = &k;
  ASSERT_NE(c, nullptr);
  const CaseMaximum& cm = maximum_of(*c);
  const std::size_t a = matrix_index(cm.g.description, "animal");
  const Dense two = of_loadings({{0.9, 0.8, 0.7, 0.6, 0.8, 0.9}, {0.5, 0.2, -0.1, -0.4, -0.2, 0.3}});
  for (const auto& factor : c->units) {
    SCOPED_TRACE(factor.empty() ? "records as drawn" : "records times " + std::to_string(factor[0]));
    const Description d = in_units(cm.g.description, factor);
    const double maximum = cm.top.logl + logl_shift(cm.g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    auto unit = [&](int i) { return factor.empty() ? 1.0 : factor[static_cast<std::size_t>(i)]; };
    std::ostringstream best;
    best.precision(17);
    best << "   -99999.0   41\n";
    for (const Dense* m : {&cm.top.point[0], &two}) {
      for (int i = 0; i < 6; ++i)
        for (int j = i; j < 6; ++j) best << " " << (*m)(i, j) * unit(i) * unit(j);
      best << "\n";
    }
    dir.write("BestPoint", best.str());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "-c", "m"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    EXPECT_LE(p.logl, maximum + 1e-6);
    EXPECT_GE(p.logl, maximum - kCriterion) << "below the dense maximum by " << maximum - p.logl;
    EXPECT_EQ(rank_of(back_from_units(cm.g.description, p.point, factor)[a]), 3);
    EXPECT_NE(dir.read("Iterates").find("freed"), std::string::npos) << dir.read("Iterates");
  }
}

// A continuation from a BestPoint whose genetic matrix, unstructured, lies
// a rank below the maximum's (the generating loadings' first columns, its
// other rows at zero): the equations carry the matrices by their factors
// at full order, the slopes out of the zero columns free one of them, and
// the run ends with status 0 at the dense maximum, at its rank, in two
// units.
struct BelowTheMaximum {
  Case c;
  std::vector<std::vector<double>> loadings;
};
void expect_continuation_frees_a_column(const std::vector<BelowTheMaximum>& starts,
                                        const std::vector<std::string>& options = {}) {
  for (const BelowTheMaximum& start : starts) {
    SCOPED_TRACE(start.c.what);
    const CaseMaximum& cm = maximum_of(start.c);
    const std::size_t a = matrix_index(cm.g.description, "animal");
    const Dense below = of_loadings(start.loadings);
    for (const auto& factor : start.c.units) {
      SCOPED_TRACE(factor.empty() ? "records as drawn" : "records times " + std::to_string(factor[0]));
      const Description d = in_units(cm.g.description, factor);
      const double maximum = cm.top.logl + logl_shift(cm.g.description, factor);
      TempDir dir;
      write_case(d, dir.path(), {});
      // Each element in the product of its traits' units (one trait: the
      // square of its unit for the coefficients of its regression).
      auto unit = [&](int i) {
        return factor.empty() ? 1.0 : factor[factor.size() == 1 ? 0 : static_cast<std::size_t>(i)];
      };
      std::size_t parameters = 0;
      for (const Dense& m : cm.top.point) parameters += static_cast<std::size_t>(m.rows * (m.rows + 1) / 2);
      std::ostringstream best;
      best.precision(17);
      best << "   -99999.0   " << parameters << "\n";
      for (std::size_t k = 0; k < cm.top.point.size(); ++k) {
        const Dense& m = k == a ? below : cm.top.point[k];
        const bool one_trait = factor.size() == 1;
        for (int i = 0; i < m.rows; ++i)
          for (int j = i; j < m.rows; ++j) best << " " << m(i, j) * unit(one_trait ? 0 : i) * unit(one_trait ? 0 : j);
        best << "\n";
      }
      dir.write("BestPoint", best.str());
      std::vector<std::string> args{"--batch"};
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), {"-c", "m"});
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_EQ(r.status, 0) << tail(r.out);
      EXPECT_NE(r.out.find("enter the equations through the factors of their matrices"), std::string::npos) << tail(r.out);
      const Stored p = stored_point(d, dir.path(), true);
      ASSERT_TRUE(p.ok) << dir.read("BestPoint");
      EXPECT_LE(p.logl, maximum + 1e-6);
      EXPECT_GE(p.logl, maximum - kCriterion) << "below the dense maximum by " << maximum - p.logl;
      EXPECT_EQ(rank_of(back_from_units(cm.g.description, p.point, factor)[a]), start.c.rank);
      EXPECT_NE(dir.read("Iterates").find("Out of column"), std::string::npos) << dir.read("Iterates");
    }
  }
}

// The Legendre random regression of order 3 (the maximum at rank 2, from
// rank 1) and six environments as traits (the maximum at rank 3, from rank
// 2).
TEST(ContinuationInTheFactorForm, FreesAZeroColumnAndEndsAtTheMaximum) {
  OneThread one;
  expect_continuation_frees_a_column(
      {{cases()[1], {{1.1, 0.4, -0.2}}},
       {{"six environments unstructured, maximum at rank 3", [] { return six_environments(2, 0); }, 3,
         {{}, {1e2, 1e2, 1e2, 1e2, 1e2, 1e2}}},
        {{0.9, 0.8, 0.7, 0.6, 0.8, 0.9}, {0.5, 0.2, -0.1, -0.4, -0.2, 0.3}}}});
}

// The six environments from rank 2 under a limit of 14 iterates given
// (--aireml14): the steps take 9 iterates at rank 2, free a column and take
// 8 to 12 more at rank 3, 17 to 21 in all (12 where the steps' last step
// at rank 3 must meet its promise before they end: two steps in the unit
// 1 met 1.3 and 0.56 of theirs). The limit counts the iterates since the
// ranks last changed: the run ends with status 0 at the dense maximum, at
// rank 3, in both units (counted from the steps' start, a limit of 12
// stopped the run at iterate 12 with status 4, short of the maximum).
TEST(ContinuationInTheFactorForm, TheLimitOfIteratesCountsThoseSinceTheRanksLastChanged) {
  OneThread one;
  expect_continuation_frees_a_column(
      {{{"six environments unstructured, maximum at rank 3", [] { return six_environments(2, 0); }, 3,
         {{}, {1e2, 1e2, 1e2, 1e2, 1e2, 1e2}}},
        {{0.9, 0.8, 0.7, 0.6, 0.8, 0.9}, {0.5, 0.2, -0.1, -0.4, -0.2, 0.3}}}},
      {"--aireml14"});
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return name_of(info.param.what); }

// At most 4 iterates after the last change of rank, status 0 at the dense
// maximum, on random regressions of order 3 at ranks 1 and 2 and PC fits
// whose maximum lies two ranks and one rank below their fitted rank. The
// Legendre examples and the three traits meet it: they go on in the factor
// form once a row is at zero, and in a model of so few equations the steps
// there take their Newton matrix from differences of the gradient once the
// ranks stand (with the average information, the chart's curvature and
// what the steps learnt along the way they converged linearly, each rise
// some 0.01 to 0.03 of the one before, and took 5 iterates at rank 2 and
// on the three traits). The six environments at PC rank 5 (36 to 41 free
// parameters on 959 equations) take the road of the trust region: the
// residual in the chart of its own elements (its last conditional variance
// at the maximum is a third of its standard error above zero, and along
// its factor log L is far from quadratic), the curvature of log L itself
// from differences of the gradient near the maximum; before it they took
// 16 iterates after the last change of rank (24 in all), each rise some
// 0.1 of the last.
INSTANTIATE_TEST_SUITE_P(Cases, TightCriterionAtLowerRank, ::testing::ValuesIn(cases()), case_name);

// A default run on every case, the PC fits among them: converged within its
// limit at the dense maximum.
INSTANTIATE_TEST_SUITE_P(Cases, DefaultRunAtLowerRank, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace tarsil::testing
