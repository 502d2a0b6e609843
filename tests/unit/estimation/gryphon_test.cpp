// The gryphon data (examples/): the univariate animal model of birth
// weight with an overall mean only (MU) converges to the REML estimates known
// for these data (additive variance about 3.395, residual about 3.829).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "run_tarsil.h"

namespace tarsil::testing {

TEST(Gryphon, BirthWeightAnimalModelConverges) {
  TempDir dir;
  const std::filesystem::path examples = std::filesystem::path(TARSIL_SOURCE_DIR) / "examples";
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    std::filesystem::copy_file(examples / f, dir.path() / f);
  dir.write("g.par",
            "DATA gryphon.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\n"
            "ANALYSIS UNI\nMODEL\nMU\nRAN animal NRM\nTRAIT bwt -99\nEND MODEL\nVAR animal 1\n3.0\nVAR ERROR 1\n4.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml", "g.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // BestPoint: log L, parameters and equations, then the residual and the
  // animal variance.
  std::istringstream best(dir.read("BestPoint"));
  double logl = 0, ve = 0, va = 0;
  int np = 0, neq = 0;
  best >> logl >> np >> neq >> ve >> va;
  EXPECT_EQ(np, 2);
  EXPECT_NEAR(va, 3.395, 0.001);
  EXPECT_NEAR(ve, 3.829, 0.001);
  // The maximum of -1/2 [log|V| + log|1'V^-1 1| + y'Py] over the two
  // variances, V = A va + I ve from the whole pedigree, found by Newton
  // steps on a dense computation: -1247.182692 at va 3.39539, ve 3.82861.
  EXPECT_NEAR(logl, -1247.182692, 1e-4);
  EXPECT_NE(dir.read("Iterates").find("*** AIREML has converged"), std::string::npos);
  EXPECT_TRUE(dir.exists("AvInfoParms"));
}

}  // namespace tarsil::testing
