// The phenotypic variance of a model with direct and maternal genetic
// effects: a record holds the animal's direct value and its dam's maternal
// value, whose covariance is half the direct-maternal covariance and
// enters twice, so σ²_P = σ²_E + σ²_A + σ_AM + σ²_M; the variance ratios
// divide by it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

TEST(MaternalModel, PhenotypicVarianceTakesTheDirectMaternalCovarianceOnce) {
  TempDir dir;
  for (const auto& f : std::filesystem::directory_iterator(source_path("examples/maternal")))
    dir.write(f.path().filename().string(), read_file(f.path()));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "maternal.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // BestPoint: log L and counts, then the residual variance, then the
  // direct variance, the covariance and the maternal variance.
  const auto best = numbers_by_line(dir.read("BestPoint"));
  ASSERT_GE(best.size(), 3u);
  ASSERT_EQ(best[1].size(), 1u);
  ASSERT_EQ(best[2].size(), 3u);
  const double e = best[1][0], a = best[2][0], am = best[2][1], m = best[2][2];
  ASSERT_GT(std::fabs(am), 1e-3);  // the covariance is not negligible at the printed digits
  const double p = e + a + am + m;
  // The listed components: "n COVS <matrix> i j estimate s.e. [vrat ratio s.e.]".
  std::map<std::string, std::vector<std::string>> covs;
  for (const auto& w : words_by_line(dir.read("SumEstimates.out")))
    if (w.size() >= 7 && w[1] == "COVS") covs[w[2] + " " + w[3] + " " + w[4]] = w;
  ASSERT_TRUE(covs.count("T 1 1")) << dir.read("SumEstimates.out");
  EXPECT_NEAR(std::stod(covs.at("T 1 1")[5]), p, 1e-5 * p);
  EXPECT_GT(std::fabs(p + am - std::stod(covs.at("T 1 1")[5])), 1e-3);  // not the covariance twice
  // Heritabilities (three decimals).
  EXPECT_NEAR(std::stod(covs.at("A 1 1")[8]), a / p, 6e-4);
  EXPECT_NEAR(std::stod(covs.at("A 2 2")[8]), m / p, 6e-4);
}

}  // namespace
}  // namespace tarsil::testing
