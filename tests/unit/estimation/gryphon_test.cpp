// The gryphon data (examples/): the univariate animal model of birth
// weight with an overall mean only (MU) converges to the REML estimates known
// for these data (additive variance about 3.395, residual about 3.829); the
// bivariate model of birth weight and tarsus length started near the
// boundary of the parameter space converges.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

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
  best >> logl >> np >> neq;
  best.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
  best >> ve >> va;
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

// Birth weight and tarsus length, sex fixed, the animal with its
// relationships, started at a genetic correlation of 0.999: the first
// Newton step gives equations that are not positive definite. The step is
// shortened, the run goes on with log L rising at every iterate, ends
// converged and exits 0, at the maximum that a start away from the
// boundary reaches.
TEST(Gryphon, BivariateStartNearTheBoundaryConverges) {
  const std::filesystem::path examples = std::filesystem::path(TARSIL_SOURCE_DIR) / "examples";
  auto run = [&](const char* animal, const char* residual, std::vector<double>& logls) {
    TempDir dir;
    for (const char* f : {"gryphon.dat", "gryphon.ped"})
      std::filesystem::copy_file(examples / f, dir.path() / f);
    dir.write("g2.par", std::string("DATA gryphon.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\n"
                                    "PEDS gryphon.ped\nANALYSIS MUV 2\nMODEL EQ\nFIX sex\nRAN animal NRM\n"
                                    "TRAIT bwt 1 -99\nTRAIT tarsus 2 -99\nEND MODEL\nVAR animal 2\n") +
                            animal + "\nVAR ERROR 2\n" + residual + "\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml30", "g2.par"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(dir.read("Iterates").find("*** AIREML has converged"), std::string::npos) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("AI iterate");
      if (at == std::string::npos) continue;
      std::istringstream w(line.substr(at + 10));
      int k = 0;
      std::string word, eq;
      double logl = 0;
      w >> k >> word >> word >> eq >> logl;  // k "log" "L" "=" value
      if (static_cast<int>(logls.size()) == k) logls.push_back(logl);
    }
    return r;
  };
  std::vector<double> near, away;
  const RunResult r = run("3.0 5.471748 10", "4 1 20", near);
  EXPECT_NE(r.out.find("AI iterate     1"), std::string::npos) << r.out;
  ASSERT_GE(near.size(), 3u) << r.out;
  for (std::size_t k = 1; k < near.size(); ++k) EXPECT_GT(near[k], near[k - 1]) << "iterate " << k;
  run("3.0 1.0 10", "4 1 20", away);
  ASSERT_FALSE(away.empty());
  EXPECT_NEAR(near.back(), away.back(), 1e-3);
}

}  // namespace tarsil::testing
