// The sampling errors of a random regression of two traits whose equations
// carry the random effects through the factors of their matrices at full
// order: a continuation (-c) from a point with rows at zero sets them up so.
// The summary gives the sampling errors of the components, and they are
// those of the dense reference at the point (its average information in the
// components, carried by the delta method at the ranks of the point).
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(FactorFormSamplingErrors, TwoTraitRegressionGivesThoseOfTheReference) {
  OneThread one;
  // Its REML maximum has the genetic matrix below full rank.
  const GeneratedCase g = generate({Feature::mrr_one_line}, 206, 1e3);
  TempDir dir;
  write_case(g.description, dir.path(), {});
  const RunResult first = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_TRUE(ended_normally(first)) << first.out.substr(first.out.size() > 3000 ? first.out.size() - 3000 : 0);
  ASSERT_TRUE(read_estimates(dir.read("SumEstimates.out")).rows_at_zero) << "the case has no row at zero";
  const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "m"});
  ASSERT_TRUE(ended_normally(c)) << c.out.substr(c.out.size() > 3000 ? c.out.size() - 3000 : 0);
  ASSERT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
      << c.out;
  EXPECT_EQ(c.out.find("switching off calculation of sampling errors"), std::string::npos);
  EXPECT_NE(dir.read("SumEstimates.out").find("Covariance components with approximate sampling errors"), std::string::npos);
  // The components and their sampling errors against the reference at the
  // point as the run wrote it, its rows at zero exact zeros.
  Reference ref(g.description);
  Differences diffs;
  take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double logl = 0.0;
  ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &logl, true)) << diffs.text();
  const Estimates e = read_estimates(dir.read("SumEstimates.out"));
  const ModelAtPoint x = model_at_point(ref, e);
  compare_matrix_blocks(x, e, true, diffs);
  EXPECT_TRUE(diffs.empty()) << diffs.text();
}

}  // namespace
}  // namespace tarsil::testing
