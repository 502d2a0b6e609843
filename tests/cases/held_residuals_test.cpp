// A two-trait animal model of the gryphon example whose residual
// covariance starts at zero: the run holds it there to the end, says so on
// the screen and in SumEstimates.out, lists its parameter as constant,
// converges, and reports the sampling errors of the other components.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "run_tarsil.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

const char* const two_trait_par =
    "COMMENT Gryphon birth weight and tarsus, sex fixed, animal NRM\n"
    "DATA gryphon.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\n"
    "PEDS gryphon.ped\n"
    "ANALYSIS MUV 2\nMODEL EQ\nFIX sex\nRAN animal NRM\nTRAIT bwt 1 -99\nTRAIT tarsus 2 -99\nEND MODEL\n"
    "VAR animal 2\n2.17 0 8.91\nVAR ERROR 2\n3.62 0 14.84\n";

TEST(HeldResidualCovariance, IsHeldAtZeroAndSaidSo) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  dir.write("g2.par", two_trait_par);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml", "g2.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_NE(r.out.find("*** AIREML has converged"), std::string::npos) << r.out;

  const std::string note =
      " Residual covariance of traits \"bwt\" and \"tarsus\" held at zero: its starting value is 0\n"
      " Give a non-zero starting value to estimate a residual component held at zero\n";
  EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
  const std::string sum = dir.read("SumEstimates.out");
  EXPECT_NE(sum.find(note), std::string::npos) << sum;
  // The note follows the residual matrix.
  EXPECT_LT(sum.find("Estimates of residual covariances"), sum.find(note)) << sum;
  EXPECT_LT(sum.find(note), sum.find("Estimates for RE  1")) << sum;
  EXPECT_NE(sum.find("... not estimated    =      1"), std::string::npos) << sum;
  // Sampling errors come from the information of the estimated components:
  // the held one has no row there and no line of its own among them.
  EXPECT_EQ(r.out.find("Approximation of sampling covariances failed"), std::string::npos) << r.out;
  const std::size_t errors = sum.find("Covariances & correlations with approximate sampling errors");
  ASSERT_NE(errors, std::string::npos) << sum;
  const std::string block = sum.substr(errors, sum.find(note, errors) - errors);
  EXPECT_NE(block.find("COVS Z 1 1"), std::string::npos) << block;
  EXPECT_NE(block.find("COVS Z 2 2"), std::string::npos) << block;
  EXPECT_EQ(block.find("COVS Z 1 2"), std::string::npos) << block;

  // The parameter of the covariance is listed as constant; the best point
  // holds the covariance at zero (residual components first).
  bool constant = false;
  std::istringstream lines(sum);
  for (std::string line; std::getline(lines, line);)
    if (line.find("CHOL Z 1 2") != std::string::npos) constant = line.find("constant") != std::string::npos;
  EXPECT_TRUE(constant) << sum;
  std::istringstream best(dir.read("BestPoint"));
  double logl = 0, v11 = 0, v12 = -1;
  int n = 0, m = 0;
  best >> logl >> n >> m;
  best.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
  best >> v11 >> v12;
  EXPECT_GT(v11, 0.0);
  EXPECT_EQ(v12, 0.0);
}

}  // namespace
}  // namespace tarsil::testing
