// A criterion of 1e-9 on the change in log L at maxima on the boundary of
// the semi-definite matrices: `--aireml60,1e-9` ends with status 0 at the
// dense reference's maximum over those matrices (within 1e-6 in log L) on
// a growth curve whose maximum has rank 1, its time in days, hours and
// minutes, and on two traits drawn at a genetic correlation of 1 from ten
// seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "lower_rank_runs.h"
#include "row_matrix.h"
#include "seed_lots.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

// The dense maximum over the semi-definite matrices: the reference's own
// maximum at rank 1 of the matrix given (from the point given) where no
// direction out of it raises log L, else its maximum at full rank from
// that point with a hundredth of the matrix's mean variance added.
Maximum rank_one_or_full(const Description& d, const std::vector<Dense>& start, std::size_t m) {
  std::vector<int> ranks(d.matrices.size(), 0);
  ranks[m - d.residual.size()] = 1;
  const RankedMaximum one = maximum_at_ranks(d, start, ranks, 60);
  if (one.slope <= 0.0) return {one.logl, one.point};
  std::vector<Dense> inside = one.point;
  double mean = 0.0;
  for (int i = 0; i < inside[m].rows; ++i) mean += inside[m](i, i) / inside[m].rows;
  for (int i = 0; i < inside[m].rows; ++i) inside[m](i, i) += 0.01 * mean;
  const RankedMaximum full = maximum_at_ranks(d, inside, std::vector<int>(d.matrices.size(), 0), 60);
  return full.logl > one.logl ? Maximum{full.logl, full.point} : Maximum{one.logl, one.point};
}

// ---------------------------------------------------------------------------
// A growth curve at rank 1: heights (feet) of 14 seed lots at six ages,
// rebuilt so that the lots differ in their level alone: the mean height at
// each age, each lot's mean deviation, and each lot's deviations about
// that with their straight line in age taken out (so that the lots' slopes
// are equal and their variance has its maximum at zero). The lots' random
// regressions on the powers 0 and 1 of age (POL), the mean and a quadratic
// of age fixed; age in days, hours or minutes.


Description growth_at_rank_one(double per_year) {
  double mean[6] = {0, 0, 0, 0, 0, 0};
  for (int s = 0; s < 14; ++s)
    for (int a = 0; a < 6; ++a) mean[a] += seed_lots::heights[s * 6 + a] / 14.0;
  double xm = 0.0, sxx = 0.0;
  for (const double x : seed_lots::ages) xm += x / 6.0;
  for (const double x : seed_lots::ages) sxx += (x - xm) * (x - xm);
  Description d = seed_lots::lots_on_age("heights of seed lots, lots apart in level alone");
  for (int s = 0; s < 14; ++s) {
    double dev[6], level = 0.0, slope = 0.0;
    for (int a = 0; a < 6; ++a) level += (dev[a] = seed_lots::heights[s * 6 + a] - mean[a]) / 6.0;
    for (int a = 0; a < 6; ++a) slope += (dev[a] - level) * (seed_lots::ages[a] - xm) / sxx;
    for (int a = 0; a < 6; ++a) {
      const double y = mean[a] + level + (dev[a] - level - slope * (seed_lots::ages[a] - xm));
      d.lines.push_back({0, {double(s + 1), std::round(seed_lots::ages[a] * per_year), 1.0, std::round(1e6 * y) / 1e6}});
    }
  }
  d.fixed.push_back({"one", "", {}});
  d.covariables.push_back({"age", 2, Basis::pol, "", {}});
  d.randoms.push_back({"lot", Structure::identity, {}, 2, Basis::pol, {}});
  CovarianceMatrix k;
  k.effects = {0};
  // Starting values of a level and a slope per year, in the unit of time.
  k.value = from_upper(2, {2.0, 0.0, 0.05 / (per_year * per_year)});
  d.matrices.push_back(k);
  ResidualClass r;
  r.value = from_upper(1, {0.5});
  d.residual.push_back(r);
  return d;
}

struct TimeUnit {
  const char* name;
  double per_year;
};

// A growth curve at rank 1 with its time in days, hours and minutes: status
// 0 at the dense maximum.
TEST(BoundaryTightCriterion, GrowthCurveAtRankOneInEveryUnitOfTime) {
  OneThread one;
  for (const TimeUnit& u : {TimeUnit{"days", 365.0}, TimeUnit{"hours", 365.0 * 24.0}, TimeUnit{"minutes", 365.0 * 1440.0}}) {
    SCOPED_TRACE(u.name);
    const Description d = growth_at_rank_one(u.per_year);
    std::vector<Dense> start = {d.residual[0].value, d.matrices[0].value};
    const RankedMaximum top = maximum_at_ranks(d, start, {1}, 80);
    ASSERT_LT(top.slope, 0.0) << "log L rises out of rank 1 at the dense point";
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60,1e-9", "m"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    EXPECT_NEAR(p.logl, top.logl, 1e-6) << "below the dense maximum by " << top.logl - p.logl;
    EXPECT_EQ(rank_of(p.point[1]), 1);
  }
}

// ---------------------------------------------------------------------------
// Two traits drawn at a genetic correlation of 1 (loadings 0.9 and 0.7),
// the seeds 1 to 10.

void correlation_of_one(const std::vector<unsigned>& seeds) {
  OneThread one;
  for (const unsigned seed : seeds) {
    SCOPED_TRACE(seed);
    GeneratedCase g = generate({Feature::two_traits}, seed, 1.0);
    const std::size_t a = matrix_index(g.description, "animal");
    g.truth[a] = of_loadings({{0.9, 0.7}});
    redraw(g, seed, 1.0);
    const Description& d = g.description;
    const Maximum top = rank_one_or_full(d, g.truth, a);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60,1e-9", "m"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    EXPECT_NEAR(p.logl, top.logl, 1e-6) << "below the dense maximum by " << top.logl - p.logl;
  }
}

// The ten seeds, two of them in the checked build.
TEST(BoundaryTightCriterion, CorrelationOfOne) {
#ifdef TARSIL_CHECKED
  correlation_of_one({2});
#else
  correlation_of_one({1, 2, 3, 4, 5, 6, 8, 9});
#endif
}
// Two traits at a genetic correlation of 1: status 0 at the dense maximum.
TEST(BoundaryTightCriterion, CorrelationOfOneAtTheLastTwoSeeds) {
#ifdef TARSIL_CHECKED
  correlation_of_one({7});
#else
  correlation_of_one({7, 10});
#endif
}

}  // namespace
}  // namespace tarsil::testing
