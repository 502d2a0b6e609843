// A trait whose variances are far below 1 (the first trait of the generated
// three-trait data divided by 100): the limit for "small" pivots follows
// the scale of the trait, so with its default, as with a smaller limit,
// the estimates are those of the unscaled trait scaled by the square of
// the factor. (The note of a variance held at the limit:
// trait_scale_test.)
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The univariate data of trait 1, its values multiplied by scale.
std::string trait1_data(double scale) {
  std::istringstream in(read_file(source_path("tests/cases/multitrait/gen3.dat")));
  std::ostringstream out;
  out.precision(12);
  int trait = 0;
  long animal = 0, hys = 0, sex = 0, age = 0;
  double y = 0;
  while (in >> trait >> animal >> hys >> sex >> age >> y)
    if (trait == 1) out << animal << ' ' << hys << ' ' << sex << ' ' << age << ' ' << y * scale << '\n';
  return out.str();
}

std::string parameter_file(double scale) {
  std::ostringstream p;
  p << "COMMENT trait 1 of the generated data\nANALYSIS UNI\nPEDS gen3.ped\nDATA small.dat\n"
       "animal\nhys 24\nsex 2\nage\ny1\nEND\nMODEL\nFIX hys\nFIX sex\nRAN animal NRM\nTRAIT y1\nEND MODEL\n"
    << "VAR animal 1\n" << 3.0 * scale * scale << "\nVAR residual 1\n" << 4.0 * scale * scale << "\n";
  return p.str();
}

// The covariance components of BestPoint (after its head line).
std::vector<double> best_covs(const TempDir& dir) {
  std::istringstream b(dir.read("BestPoint"));
  double head = 0;
  int n = 0, m = 0;
  b >> head >> n >> m;
  b.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
  std::vector<double> covs;
  for (double v = 0; b >> v;) covs.push_back(v);
  return covs;
}

void set_up(TempDir& dir, double scale) {
  dir.write("gen3.ped", read_file(source_path("tests/cases/multitrait/gen3.ped")));
  dir.write("small.dat", trait1_data(scale));
  dir.write("small.par", parameter_file(scale));
}

TEST(SmallScaleTrait, TheDefaultAndASmallerPivotLimitReachTheScaledEstimates) {
  TempDir plain, scaled, moved;
  set_up(plain, 1.0);
  set_up(scaled, 0.01);
  set_up(moved, 0.01);
  const std::vector<std::string> ai = {"--batch", "--aireml40,1e-9"};

  auto args = ai;
  args.push_back("small.par");
  const RunResult p = run_tarsil(plain.path(), args);
  ASSERT_EQ(p.status, 0) << p.out;
  EXPECT_EQ(p.out.find("lower bound"), std::string::npos);
  const std::vector<double> want = best_covs(plain);
  ASSERT_EQ(want.size(), 2u);

  // The default limit and a limit a million times smaller (the limit an
  // absolute bound had needed for this trait): the estimates of the
  // unscaled trait times 1e-4, no variance held.
  for (const auto& [dir, extra] : {std::pair<const TempDir*, std::string>{&scaled, ""}, {&moved, "--pivot1e-9"}}) {
    args = ai;
    if (!extra.empty()) args.push_back(extra);
    args.push_back("small.par");
    const RunResult r = run_tarsil(dir->path(), args);
    ASSERT_EQ(r.status, 0) << extra << "\n" << r.out;
    EXPECT_EQ(r.out.find("lower bound"), std::string::npos) << extra << "\n" << r.out;
    const std::vector<double> got = best_covs(*dir);
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(got[i] * 1e4, want[i], 1e-4 * want[i]) << extra << " " << i;
  }
}

}  // namespace
}  // namespace tarsil::testing
