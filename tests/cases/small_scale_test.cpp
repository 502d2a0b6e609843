// A trait whose variances are far below 1 (the first trait of the generated
// three-trait data divided by 100): the limit for "small" pivots is an
// absolute value, so with its default the variances are held at it and the
// run says which bound holds them and which run option moves it; with the
// limit it suggests, the estimates are those of the unscaled trait scaled
// by the square of the factor.
#include <gtest/gtest.h>

#include <limits>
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

TEST(SmallScaleTrait, BoundIsNamedAndTheSuggestedPivotLimitReachesTheScaledEstimates) {
  TempDir plain, held, moved;
  set_up(plain, 1.0);
  set_up(held, 0.01);
  set_up(moved, 0.01);
  const std::vector<std::string> ai = {"--batch", "--aireml40,1e-9"};

  auto args = ai;
  args.push_back("small.par");
  const RunResult p = run_tarsil(plain.path(), args);
  ASSERT_EQ(p.status, 0) << p.out;
  EXPECT_EQ(p.out.find("lower bound"), std::string::npos);
  const std::vector<double> want = best_covs(plain);
  ASSERT_EQ(want.size(), 2u);

  // Default limit: both variances held at 0.001, and the run says so on
  // the screen, in the log and in the estimates summary.
  const RunResult h = run_tarsil(held.path(), args);
  ASSERT_TRUE(no_sanitizer_report(h));
  ASSERT_TRUE(h.status == 0 || h.status == unconverged_exit_status) << h.out;
  const std::vector<std::string> lines = {
      " *** Variance held at its lower bound: residual, pivot 1 of its Cholesky factor",
      " *** Variance held at its lower bound: random effect \"animal\", pivot 1 of its Cholesky factor",
      "     The bound is the limit for \"small\" pivots, 1.0e-03, an absolute value whatever the scale of the traits"};
  const std::string log = held.read("TARSIL.log"), sum = held.read("SumEstimates.out");
  for (const auto& line : lines) {
    EXPECT_NE(h.out.find(line), std::string::npos) << line << "\n" << h.out;
    EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(sum.find(line), std::string::npos) << line;
  }
  const std::size_t at = h.out.find("Run option --pivot<value> moves it: ");
  ASSERT_NE(at, std::string::npos) << h.out;
  EXPECT_NE(sum.find("Run option --pivot<value> moves it: "), std::string::npos);
  const std::size_t opt = h.out.find("try --pivot", at);
  ASSERT_NE(opt, std::string::npos);
  const std::string suggested = h.out.substr(opt + 4, h.out.find(',', opt) - opt - 4);
  for (double v : best_covs(held)) EXPECT_NEAR(v, 1e-3, 1e-9);

  // The suggested limit: the estimates of the unscaled trait times 1e-4.
  args = ai;
  args.push_back(suggested);
  args.push_back("small.par");
  const RunResult m = run_tarsil(moved.path(), args);
  ASSERT_EQ(m.status, 0) << suggested << "\n" << m.out;
  EXPECT_EQ(m.out.find("lower bound"), std::string::npos);
  const std::vector<double> got = best_covs(moved);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(got[i] * 1e4, want[i], 1e-4 * want[i]) << i;
}

}  // namespace
}  // namespace tarsil::testing
