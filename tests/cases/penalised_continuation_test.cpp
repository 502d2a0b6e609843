// A penalised estimation towards the phenotypic covariance matrix (PENALTY
// COVARIANCE animal PHENV) continued with -c: the run goes on at the
// tuning factor of BestPoint's penalised estimates, with the target the
// estimation used, and keeps the results of the factors before it; --blup
// -c solves at BestPoint. Each is checked against the dense reference: the
// results files as a series of the factors writes them, the solutions at
// the point, and a factor added to the list at the maximum of the
// penalised log L with the target of PenTargetMatrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "penalised_reference.h"
#include "reference/reference_cases.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;

TEST(PenalisedContinuation, GoesOnAtTheFactorOfBestPointWithItsTarget) {
  OneThread one;
  const GeneratedCase g = generate({Feature::two_traits}, 3);
  const Description& d = g.description;
  TempDir dir;
  const std::vector<std::string> two = {"PENALTY COVARIANCE animal PHENV 2", "0 5"};
  write_case(d, dir.path(), two);
  const RunResult first = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_TRUE(ended_normally(first)) << first.out;
  // The series run again writes its blocks in place of its own.
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "m"})));
  EXPECT_EQ(penalty_blocks(dir.read("PenBestPoints.dat")).size(), 2u);
  const std::string target = dir.read("PenTargetMatrix");

  // -c: factor 5 goes on from BestPoint with the target of the series; the
  // results files hold the blocks of factors 0 and 5 once.
  const RunResult again = run_tarsil(dir.path(), {"--batch", "-c", "m"});
  ASSERT_TRUE(ended_normally(again)) << again.out;
  EXPECT_NE(again.out.find(" Continuation run (-c): \"BestPoint\" holds the penalised estimates of tuning factor 5.000"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("Tuning factor     =         0.0000000000"), std::string::npos) << again.out;
  EXPECT_EQ(dir.read("PenTargetMatrix"), target);

  // --blup -c: the solutions at BestPoint (no penalty enters them).
  {
    Differences diffs;
    blup_at_point(d, dir.path(), {"--batch", "--blup", "-c", "m"}, false, diffs);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
    EXPECT_TRUE(dir.exists("RnSoln_animal.dat"));
  }
  {
    PenalisedCheck p;
    p.factor = 5;
    p.truth = &g.truth;
    const Differences diffs = check_penalised_with_reference(d, dir.path(), p);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
  }

  // A factor added to the list: -c goes on at 5, then estimates 50 from
  // its estimates, at the reference's maximum of the penalised log L with
  // the target of the series.
  write_case(d, dir.path(), {"PENALTY COVARIANCE animal PHENV 3", "0 5 50"});
  const RunResult longer = run_tarsil(dir.path(), {"--batch", "-c", "m"});
  ASSERT_TRUE(ended_normally(longer)) << longer.out;
  EXPECT_EQ(dir.read("PenTargetMatrix"), target);
  const std::vector<PenaltyBlock> blocks = penalty_blocks(dir.read("PenBestPoints.dat"));
  ASSERT_EQ(blocks.size(), 3u) << dir.read("PenBestPoints.dat");
  ASSERT_GE(blocks[2].head.size(), 4u);
  EXPECT_EQ(std::stod(blocks[2].head[0]), 50.0);
  Reference ref(d);
  Differences diffs;
  take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double l = 0.0;
  ASSERT_TRUE(take_best_point(ref, point_text(blocks[0].head[1], blocks[0].records), diffs, &l)) << diffs.text();
  const Dense t = phenotypic_target(d, ref.point());
  int p = 0;
  for (const auto& m : d.matrices) p = std::max(p, m.order());
  for (const auto& r : d.residual) p = std::max(p, r.value.rows);
  const int n = d.matrices[0].order();
  ASSERT_TRUE(take_best_point(ref, point_text(blocks[2].head[1], blocks[2].records), diffs, &l)) << diffs.text();
  ref.set_penalty(Reference::Penalty{{static_cast<int>(d.residual.size())}, t, 50.0, 1.0 / n, (50.0 + p + 1.0) / 50.0});
  const double at = ref.penalised_logl();
  EXPECT_TRUE(agrees(printed(blocks[2].head[1]), at)) << blocks[2].head[1] << " for " << at;
  const double top = ref.maximise(40);
  EXPECT_LT(top - at, stopping_rule);
  EXPECT_TRUE(diffs.empty()) << diffs.text();

  // Refused, naming what to give: a list without BestPoint's factor (50),
  // and a continuation without the target of its estimation.
  write_case(d, dir.path(), {"PENALTY COVARIANCE animal PHENV 2", "0 10"});
  const RunResult outside = run_tarsil(dir.path(), {"--batch", "-c", "m"});
  EXPECT_TRUE(stopped_with(outside, "holds the penalised estimates of tuning factor 50.000,"));
  EXPECT_TRUE(stopped_with(outside, "a factor that the list of the PENALTY line does not hold"));
  write_case(d, dir.path(), {"PENALTY COVARIANCE animal PHENV 3", "0 5 50"});
  std::filesystem::remove(dir.path() / "PenTargetMatrix");
  EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {"--batch", "-c", "m"}), "which is not there"));
}

}  // namespace
}  // namespace tarsil::testing
