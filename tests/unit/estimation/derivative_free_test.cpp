// Derivative-free maximisation and the dense road of the likelihood on the
// gryphon birth weights (overall mean, animal with its relationships): each
// road ends at the maximum found by Newton steps on a dense computation in
// gryphon_test.cpp (-1247.182692 at va 3.39539, ve 3.82861), from starts on
// either side of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {

struct Road {
  std::vector<std::string> args;
  double va0, ve0;
};

void reaches_the_reml_point(const Road& road) {
  SCOPED_TRACE(road.args.back() + (road.args.size() > 1 ? " dense" : "") + " from va " + std::to_string(road.va0));
  const std::filesystem::path examples = std::filesystem::path(TARSIL_SOURCE_DIR) / "examples";
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    std::filesystem::copy_file(examples / f, dir.path() / f);
  std::ostringstream par;
  par << "DATA gryphon.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\n"
      << "ANALYSIS UNI\nMODEL\nMU\nRAN animal NRM\nTRAIT bwt -99\nEND MODEL\nVAR animal 1\n"
      << road.va0 << "\nVAR ERROR 1\n" << road.ve0 << "\n";
  dir.write("g.par", par.str());
  std::vector<std::string> args = road.args;
  args.push_back("--batch");
  args.push_back("g.par");
  const RunResult r = run_tarsil(dir.path(), args);
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  std::istringstream best(dir.read("BestPoint"));
  double logl = 0, ve = 0, va = 0;
  int np = 0, neq = 0;
  best >> logl >> np >> neq;
  best.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
  best >> ve >> va;
  EXPECT_NEAR(logl, -1247.182692, 1e-4);
  EXPECT_NEAR(va, 3.39539, 0.01);
  EXPECT_NEAR(ve, 3.82861, 0.01);
  if (road.args.back() == "--powell") {
    EXPECT_NE(dir.read("Iterates").find("CONVERGENCE"), std::string::npos) << dir.read("Iterates");
  }
}

// Powell on the sparse and (with the dense likelihood) the dense road.
TEST(DerivativeFree, PowellReachesTheRemlPoint) {
  for (const Road& road : {Road{{"--powell"}, 3.0, 4.0}, Road{{"--dense", "--powell"}, 5.0, 2.0}})
    reaches_the_reml_point(road);
}

TEST(DerivativeFree, SimplexReachesTheRemlPoint) { reaches_the_reml_point(Road{{"--simplex1000,1e-10"}, 1.0, 6.0}); }

// A simplex stopped by its iterate limit has not converged: the run says
// so, in Iterates too, with what was going on (the first polytope still
// short of its criterion, of the two free variances) and the ways on, and
// ends with the status of an unconverged run.
TEST(DerivativeFree, SimplexAtItsIterateLimitIsNotConverged) {
  const std::filesystem::path examples = std::filesystem::path(TARSIL_SOURCE_DIR) / "examples";
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    std::filesystem::copy_file(examples / f, dir.path() / f);
  dir.write("g.par",
            "DATA gryphon.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\n"
            "ANALYSIS UNI\nMODEL\nMU\nRAN animal NRM\nTRAIT bwt -99\nEND MODEL\nVAR animal 1\n1.0\nVAR ERROR 1\n6.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--simplex3", "--batch", "g.par"});
  EXPECT_TRUE(ended_unconverged(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("Simplex: no. of iterates     = 3\n"), std::string::npos) << r.out;
  EXPECT_NE(dir.read("Iterates").find("SIMPLEX: the iterate limit (3) was reached"), std::string::npos)
      << dir.read("Iterates");
  for (const char* said : {"(the first polytope had not met the criterion of --simplex; 2 free parameters): give a "
                           "larger limit (--simplex<n>), or continue from \"BestPoint\" with -c on the default road"})
    EXPECT_NE(dir.read("Iterates").find(said), std::string::npos) << said << "\n" << dir.read("Iterates");
}

// A genetic covariance started at 0 has a step of its own: Powell moves it
// (a start at 0 used to keep it there).
TEST(DerivativeFree, CovarianceStartedAtZeroMoves) {
  const std::filesystem::path examples = std::filesystem::path(TARSIL_SOURCE_DIR) / "examples";
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    std::filesystem::copy_file(examples / f, dir.path() / f);
  dir.write("b.par",
            "DATA gryphon.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\n"
            "ANALYSIS MUV 2\nMODEL EQ\nFIX sex\nRAN animal NRM\nTRAIT bwt 1 -99\nTRAIT tarsus 2 -99\nEND MODEL\n"
            "VAR animal 2\n3.0 0.0\n10.0\nVAR ERROR 2\n4.0 1.0\n15.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--powell2", "--batch", "b.par"});
  ASSERT_TRUE(ended_normally(r) || ended_unconverged(r)) << r.out << r.err;
  std::istringstream best(dir.read("BestPoint"));
  double logl = 0;
  int np = 0, neq = 0;
  best >> logl >> np >> neq;
  best.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the rest of line 1 names the data
  ASSERT_EQ(np, 6);
  double p[6];
  for (double& v : p) best >> v;
  EXPECT_GT(p[4], 1.0) << dir.read("BestPoint");  // the genetic covariance, two rounds on
}

// Standard errors of the solutions after a search without derivatives:
// FORCE-SE forms them by inverting the dense equations of the final point,
// as the sparse inverse does on the sparse road.
TEST(DerivativeFree, ForcedStandardErrorsOnTheDenseRoad) {
  const std::filesystem::path examples = std::filesystem::path(TARSIL_SOURCE_DIR) / "examples";
  const std::string par =
      "DATA gryphon.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\n"
      "ANALYSIS UNI\nMODEL\nMU\nRAN animal NRM\nTRAIT bwt -99\nEND MODEL\nVAR animal 1\n3.4\nVAR ERROR 1\n3.8\n";
  auto run = [&](const TempDir& dir, bool dense, bool force) {
    for (const char* f : {"gryphon.dat", "gryphon.ped"})
      std::filesystem::copy_file(examples / f, dir.path() / f);
    dir.write("g.par", par + (force ? "SPECIAL\nFORCE-SE\nEND\n" : ""));
    std::vector<std::string> args{"--powell3", "--batch", "g.par"};
    if (dense) args.insert(args.begin(), "--dense");
    return run_tarsil(dir.path(), args);
  };
  // The standard errors of the first animals in RnSoln_animal.dat.
  auto errors = [](const TempDir& dir) {
    std::vector<double> se;
    const auto lines = words_by_line(dir.read("RnSoln_animal.dat"));
    for (std::size_t k = 1; k < lines.size() && se.size() < 5; ++k)
      if (lines[k].size() >= 5) se.push_back(std::stod(lines[k][4]));
    return se;
  };
  TempDir plain, dense, sparse;
  ASSERT_TRUE(ended_normally(run(plain, true, false)));
  ASSERT_TRUE(ended_normally(run(dense, true, true)));
  ASSERT_TRUE(ended_normally(run(sparse, false, true)));
  // The search ends with AI-REML from its best point (the check of its
  // maximum), whose iterates invert the dense equations: their standard
  // errors stand without FORCE-SE, those it forms at the final point.
  const auto a = errors(dense), b = errors(sparse), c = errors(plain);
  ASSERT_EQ(a.size(), 5u) << dense.read("RnSoln_animal.dat");
  ASSERT_EQ(b.size(), 5u) << sparse.read("RnSoln_animal.dat");
  ASSERT_EQ(c.size(), 5u) << plain.read("RnSoln_animal.dat");
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_GT(a[k], 0.5);
    EXPECT_NEAR(a[k], b[k], 1e-4 * b[k]) << "animal line " << k + 1;
    EXPECT_NEAR(c[k], b[k], 1e-4 * b[k]) << "animal line " << k + 1;
  }
}

}  // namespace tarsil::testing
