// The maximum over the semi-definite matrices on the roads that are not
// AI-REML: EM and PX-EM rounds, Powell's search and the simplex method,
// on models whose maximum lies on the boundary (a litter variance of zero,
// a random regression of two traits at lower rank, a genetic matrix of
// three traits at rank one, two traits at a genetic correlation of one,
// direct and maternal effects at rank one), the records in units 1000
// apart. Every road ends with the status of a converged run at the dense
// reference's maximum within the road's criterion on the change in log L
// (the reference's own maximum at the ranks of the run's matrices, with no
// slope of log L into the semi-definite matrices there), and says whether
// its own point was there (EM creeps towards a variance of zero, the
// derivative-free searches stop at the limit for small pivots: they once
// said "converged" 0.005 to 0.25 below it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "lcg.h"
#include "lower_rank_runs.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// The index in the point (residual classes first) of the matrix whose
// first effect has the column given.
std::size_t matrix_index(const Description& d, const std::string& column) {
  for (std::size_t m = 0; m < d.matrices.size(); ++m)
    if (d.randoms[static_cast<std::size_t>(d.matrices[m].effects[0])].column == column) return d.residual.size() + m;
  return d.residual.size() + d.matrices.size();
}

// The generated case of the features given in the unit given, its records
// drawn again with the matrix of the effect named at rank one (v v' for the
// loadings v in the units of the records; all zero without loadings), or
// as generated where no effect is named.
GeneratedCase drawn_at_rank_one(const std::vector<Feature>& features, unsigned seed, double unit,
                                const std::string& column, const std::vector<double>& loadings) {
  GeneratedCase g = generate(features, seed, unit);
  if (column.empty()) return g;
  Description& d = g.description;
  const std::size_t m = matrix_index(d, column);
  Dense& truth = g.truth.at(m);
  for (int i = 0; i < truth.rows; ++i)
    for (int j = 0; j < truth.cols; ++j)
      truth(i, j) = loadings.empty() ? 0.0
                                     : unit * unit * loadings[static_cast<std::size_t>(i)] *
                                           loadings[static_cast<std::size_t>(j)];
  // The records drawn at the truth about means 10 units apart.
  lower_rank::redraw(g, seed, unit);
  return g;
}

// The dense maximum over the semi-definite matrices at the program's point:
// each matrix at the rank of its eigenvalues above 1e-6 of the largest
// variance of the point, the reference's own maximum at those ranks from
// there, and the largest slope of log L into the semi-definite matrices
// there (rise, the largest eigenvalue of dlog L / dG over the matrices, per
// variance of the records on scale 1): the point of those ranks is the
// maximum over the semi-definite matrices when no direction raises log L.
double maximum_at_ranks_of(const GeneratedCase& g, const std::vector<std::pair<int, std::string>>& zero,
                           const std::vector<Dense>& point, double unit, double& rise) {
  Description d = g.description;
  const std::size_t nres = d.residual.size();
  double largest = 0.0;
  for (const Dense& m : point)
    for (int i = 0; i < m.rows; ++i) largest = std::max(largest, m(i, i));
  for (std::size_t m = 0; m < d.matrices.size(); ++m) {
    const Eigen e = eigen(point[nres + m]);
    int rank = 0;
    for (const double x : e.values) rank += x >= 1e-6 * largest ? 1 : 0;
    if (rank < d.matrices[m].order()) d.matrices[m].rank = rank;
  }
  Reference ref(d);
  ref.set_zero(zero);
  ref.set_point(point);
  const double maximum = ref.maximise(40);
  // Every eigenvector of each matrix counts (a relative zero of 1): at the
  // maximum D = dlog L / dG vanishes on the range of the matrix and has no
  // positive eigenvalue on its null space.
  rise = ref.slope_into_semidefinite(1.0) * unit * unit;
  return maximum;
}

struct Road {
  const char* name;                // as the run's lines name it
  std::vector<std::string> options;
  double criterion;                // its criterion on the change in log L
};

// A road on the case in a unit of its records.
struct RoadRun {
  Road road;
  double unit;
};

struct BoundaryCase {
  const char* what;
  std::vector<Feature> features;
  unsigned seed;
  std::string column;
  std::vector<double> loadings;
  std::vector<RoadRun> runs;
  friend std::ostream& operator<<(std::ostream& o, const BoundaryCase& c) { return o << c.what; }
};

class RoadToTheBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// Each road ends at the maximum within its criterion (and not above it),
// converged, and says whether its own point was there.
TEST_P(RoadToTheBoundary, EndsAtTheSemiDefiniteMaximum) {
  OneThread one;
  const BoundaryCase& c = GetParam();
  for (const RoadRun& run : c.runs) {
    const Road& road = run.road;
    SCOPED_TRACE(std::string(road.name) + " in unit " + std::to_string(run.unit));
    const GeneratedCase g = drawn_at_rank_one(c.features, c.seed, run.unit, c.column, c.loadings);
    Reference ref(g.description);
    Differences diffs;
    TempDir dir;
    write_case(g.description, dir.path(), {});
    std::vector<std::string> args = {"--batch"};
    for (const std::string& o : road.options) args.push_back(o);
    args.push_back("m");
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    const auto zero = take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
    double printed = 0.0;
    ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &printed)) << diffs.text();
    const double at_point = ref.logl();
    EXPECT_NEAR(printed, at_point, 1e-5);
    double rise = 0.0;
    const double maximum = maximum_at_ranks_of(g, zero, ref.point(), run.unit, rise);
    EXPECT_LE(rise, 1e-2);
    EXPECT_LE(at_point, maximum + 1e-6);
    EXPECT_GE(at_point, maximum - road.criterion) << "below the maximum by " << maximum - at_point;
    // The road's own end: at the maximum already, or how far below.
    const bool confirmed = r.out.find(std::string(road.name) + " has converged !") != std::string::npos;
    const bool went_on = r.out.find(std::string(road.name) + " met its own criterion ") != std::string::npos;
    // (EM rounds whose pivot creeps towards the row at zero hand their point
    // over to AI-REML, which goes on to the maximum.)
    const bool crept = r.out.find(std::string(road.name) + " crept towards a row at zero ") != std::string::npos;
    EXPECT_TRUE(confirmed || went_on || crept) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    // The joint matrix of direct and maternal effects, at rank one, goes on
    // in the factor form once its row is at zero, as every matrix the form
    // carries.
    if (std::find(c.features.begin(), c.features.end(), Feature::maternal) != c.features.end()) {
      EXPECT_TRUE(went_on_in_factor_form(dir.path())) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    }
  }
}

// Plain EM creeps towards a variance of zero: at the criterion 1e-3 its
// rounds stop a quarter of a unit of log L below the maximum; PX-EM on the
// random regression at 1e-4 stops 0.05 below it.
const Road em{"(PX-) EM", {"--emalg5000,1e-3"}, 1e-3};
const Road pxem{"(PX-) EM", {"--pxem"}, 1e-6};
const Road pxem_rr{"(PX-) EM", {"--pxem5000,1e-4"}, 1e-4};
// The derivative-free searches stop at the limit for small pivots, 0.004
// to 0.009 below the maximum.
const Road powell{"POWELL", {"--powell"}, 5e-4};
const Road simplex{"SIMPLEX", {"--simplex"}, 5e-4};

INSTANTIATE_TEST_SUITE_P(
    Cases, RoadToTheBoundary,
    ::testing::Values(BoundaryCase{"litter variance at zero", {Feature::litter}, 2, "litter", {}, {{em, 1.0}, {pxem, 1e3}}},
                      BoundaryCase{"two traits, random regression at lower rank", {Feature::mrr_one_line}, 206, "",
                                   {}, {{pxem_rr, 1e3}}},
                      BoundaryCase{"three traits, genetic matrix at rank one", {Feature::three_traits}, 1, "animal",
                                   {0.9, 0.6, -0.45}, {{powell, 1.0}}},
                      BoundaryCase{"two traits at a genetic correlation of one", {Feature::two_traits}, 3, "animal",
                                   {0.9, 0.7}, {{powell, 1.0}, {simplex, 1e3}}},
                      BoundaryCase{"direct and maternal effects at rank one", {Feature::maternal}, 3, "animal",
                                   {0.8, 0.5}, {{powell, 1e3}, {simplex, 1.0}}}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) {
      std::string name;
      for (const char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// Two traits whose genetic correlation is 1 at the maximum, drawn from
// ten seeds: AI-REML ends converged within its criterion of the dense
// reference's maximum at the ranks of the run's matrices, and a
// continuation (-c) from its point ends converged there too (it once ended
// with status 4 some 5e-5 below the maximum, from which -c went no
// further, also with status 4). The checked build takes two of the seeds.
TEST(CorrelationOfOne, EndsAtTheMaximumAndContinuesThere) {
  OneThread one;
#ifdef TARSIL_CHECKED
  const std::vector<unsigned> seeds = {3, 8};
#else
  const std::vector<unsigned> seeds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
#endif
  constexpr double criterion = 5e-4;
  for (const unsigned seed : seeds) {
    SCOPED_TRACE(seed);
    const GeneratedCase g = drawn_at_rank_one({Feature::two_traits}, seed, 1.0, "animal", {0.9, 0.7});
    TempDir dir;
    write_case(g.description, dir.path(), {});
    for (const bool continued : {false, true}) {
      SCOPED_TRACE(continued ? "-c" : "first run");
      std::vector<std::string> args = {"--batch", "m"};
      if (continued) args.insert(args.begin(), "-c");
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
      Reference ref(g.description);
      Differences diffs;
      const auto zero = take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
      double printed = 0.0;
      ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &printed)) << diffs.text();
      const double at_point = ref.logl();
      double rise = 0.0;
      const double maximum = maximum_at_ranks_of(g, zero, ref.point(), 1.0, rise);
      EXPECT_LE(rise, 1e-2);
      EXPECT_LE(at_point, maximum + 1e-6);
      EXPECT_GE(at_point, maximum - criterion) << "below the maximum by " << maximum - at_point;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
