// A two-trait animal model of the gryphon example whose residual
// covariance starts at zero: the run holds it there to the end, says so on
// the screen and in SumEstimates.out, lists its parameter as constant,
// converges, and reports the sampling errors of the other components.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "reference/reference_files.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "two_trait_regressions.h"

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

// The residual covariance of a random regression of two traits held at
// zero, and why, as the screen and SumEstimates.out say it: the residual
// diagonal (DIA), the option MECOVS0 beside the residual given whole (its
// covariance starts at 0 there too, but the option holds it), and a whole
// residual whose covariance starts at 0. (Under MECOVS0 the reason given
// had been that the two traits are never recorded together, which the
// records belie: the option negates the counts of the pairs of traits.)
TEST(HeldResidualCovariance, OfARandomRegressionOfTwoTraitsIsSaidWithItsReason) {
  using namespace reference;
  struct Held {
    const char* name;
    bool diagonal, mecovs0;
    const char* reason;
  };
  const Held cases[] = {
      {"DIA", true, false, "the residual is diagonal (DIA)"},
      {"MECOVS0", true, true, "SPECIAL MECOVS0 sets them to 0"},
      {"starting value 0", false, false, "its starting value is 0"},
  };
  const GeneratedCase g = two_trait_regressions({from_upper(2, {0.3, 0.0, 0.8}),
                                                 from_upper(4, {1.0, 0.1, 0.2, 0.0, 0.5, 0.0, 0.1, 1.0, 0.1, 0.5}),
                                                 from_upper(4, {1.0, 0.1, 0.2, 0.0, 0.5, 0.0, 0.1, 1.0, 0.1, 0.5})},
                                                2);
  for (const Held& c : cases) {
    SCOPED_TRACE(c.name);
    Description d = g.description;
    d.residual[0].value(0, 1) = d.residual[0].value(1, 0) = 0.0;
    d.residual[0].diagonal = c.diagonal;
    d.mecovs0 = c.mecovs0;
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml1", "m"});
    const std::string line = " Residual covariance of traits \"y1\" and \"y2\" held at zero: " + std::string(c.reason) + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out.substr(0, 4000);
    EXPECT_EQ(r.out.find("never recorded together"), std::string::npos) << r.out.substr(0, 4000);
    const std::string sum = dir.read("SumEstimates.out");
    EXPECT_NE(sum.find(line), std::string::npos) << sum;
  }
}

}  // namespace
}  // namespace tarsil::testing
