// A criterion far below the ten digits with which BestPoint prints log L:
// a reduced-rank estimation rebuilds its parameters from BestPoint after
// each iterate (the default there, --reconst), and a rise below that
// rounding must still count as a rise, so that the iterates go on to the
// maximum and stop on the criterion given.
#include <gtest/gtest.h>

#include <string>

#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;

TEST(TightCriterion, ReducedRankRebuiltFromBestPointConverges) {
  OneThread one;
  // Three traits, the genetic matrix at rank 2: from about the 20th
  // iterate on, each rise of log L lies below the rounding of its ten
  // digits.
  const Description d = generate({Feature::three_traits, Feature::reduced_rank}, 1).description;
  TempDir dir;
  write_case(d, dir.path());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60,1e-9", "m"});
  ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  EXPECT_NE(r.out.find("AIREML has converged"), std::string::npos);

  // The point is the maximum of the dense reference, as near as the
  // criterion asks (the iterates stopped 5e-8 below it when such rises
  // did not count).
  Reference ref(d);
  Differences diffs;
  take_zeroed_levels(ref, read_file(dir.path() / "FixSolutions.out"), diffs);
  double printed_logl = 0.0;
  ASSERT_TRUE(take_best_point(ref, read_file(dir.path() / "BestPoint"), diffs, &printed_logl)) << diffs.text();
  const double at_point = ref.logl();
  const double maximum = ref.maximise();
  EXPECT_LT(maximum - at_point, 1e-8);
}

}  // namespace
}  // namespace tarsil::testing
