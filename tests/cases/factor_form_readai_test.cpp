// --best --readai after a continuation (-c) from a point with rows at zero.
// The continuation carries the random effects through the factors of their
// matrices at full order and writes the information on the parameters of
// those factors (AvInfoParms, the elements of each factor with its
// diagonals on their natural scale); --best sets the point up in the
// parameters of an estimation from the start (the diagonals on the log
// scale). Both are the elements of the same factor: --best --readai takes
// the file and gives the sampling errors of the continuation's summary,
// those of the dense reference at the point. In two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "lower_rank_runs.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference/reference_tally.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

// Cases whose REML maximum has the genetic matrix below full rank, in two
// units of the records.
struct Case {
  const char* what;
  std::function<Description(bool)> make;  // true: in the second unit
};

Description two_traits_at_rank_one(bool second_unit) {
  GeneratedCase g = generate({Feature::two_traits}, 3, 1.0);
  g.truth[matrix_index(g.description, "animal")] = of_loadings({{0.9, 0.7}});
  redraw(g, 3, 1.0);
  return in_units(g.description, second_unit ? std::vector<double>{1e-2, 1e2} : std::vector<double>{});
}

TEST(FactorFormReadai, BestTakesTheInformationOfTheContinuation) {
  OneThread one;
  const Case cases[] = {
      {"random regression of two traits",
       [](bool second) { return generate({Feature::mrr_one_line}, 206, second ? 1e3 : 1.0).description; }},
      {"two traits at a genetic correlation of 1", two_traits_at_rank_one},
  };
  for (const Case& k : cases)
    for (const bool second_unit : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (second_unit ? ", second unit" : ", first unit"));
      const Description d = k.make(second_unit);
      TempDir dir;
      write_case(d, dir.path(), {});
      const RunResult first = run_tarsil(dir.path(), {"--batch", "m"});
      ASSERT_TRUE(ended_normally(first)) << tail(first.out);
      ASSERT_TRUE(read_estimates(dir.read("SumEstimates.out")).rows_at_zero) << "the case has no row at zero";
      const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m"});
      ASSERT_TRUE(ended_normally(c)) << tail(c.out);
      ASSERT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"),
                std::string::npos)
          << c.out;
      const RunResult best = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "m"});
      ASSERT_TRUE(ended_normally(best)) << tail(best.out);
      ASSERT_TRUE(dir.exists("BestSoFar.out"));
      // The components and their sampling errors of --best against the
      // reference at the point of BestPoint, its rows at zero exact zeros,
      // the sampling covariances those of the parameters at its ranks.
      Reference ref(d);
      Differences diffs;
      take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
      double logl = 0.0;
      ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &logl, true)) << diffs.text();
      const Estimates e = read_estimates(dir.read("BestSoFar.out"));
      ASSERT_TRUE(e.rows_at_zero) << dir.read("BestSoFar.out");
      const ModelAtPoint x = model_at_point(ref, e);
      Tally comp{"BestSoFar.out components"}, se{"BestSoFar.out sampling errors of the components"};
      std::size_t listed = 0;
      for (const MatrixBlock& b : e.blocks)
        for (const ComponentLine& c : b.components) {
          // A component of a matrix, or a phenotypic (co)variance: a sum of them.
          const int m = x.matrix_of(c.matrix, c.step);
          const std::string where = matrix_letter_name(c.matrix, c.row, c.col, c.step);
          const int i = c.row - 1, j = c.col - 1;
          const Dense g = m < 0 ? x.phenotypic(x.point) : x.point[static_cast<std::size_t>(m)];
          const double v = m >= 0
                               ? x.sampling_variance(m, i, j)
                               : x.delta_variance([&](const std::vector<Dense>& pt) { return x.phenotypic(pt)(i, j); });
          listed += m >= 0 ? 1 : 0;
          // (--best reports a row at zero at the pivot of a row at zero of
          // an estimation, 1e-8 of its trait's variance, not at 0.)
          comp.scale = std::sqrt(std::abs(g(i, i) * g(j, j)));
          comp.check(where, c.estimate, g(i, j), 1e-6);
          se.check(where, c.se, std::sqrt(std::max(v, 0.0)), x.uncertainty());
        }
      EXPECT_EQ(listed, x.comps.size()) << dir.read("BestSoFar.out");
      comp.report(diffs);
      se.report(diffs);
      EXPECT_TRUE(diffs.empty()) << diffs.text();
    }
}

}  // namespace
}  // namespace tarsil::testing
