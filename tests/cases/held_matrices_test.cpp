// Covariance matrices held at their starting values by the FIXVAR block:
// every road of the estimation holds a whole matrix and maximises over the
// others (the dense REML log likelihood of the example's animal model is
// the reference), and a block that holds every matrix leaves nothing to
// estimate: the estimation is refused, naming the block's lines, while a
// single evaluation still gives log L at the values.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "gryphon_dense.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The example's parameter file with a FIXVAR block of the given lines.
std::string gryphon_with_fixvar(const std::vector<std::string>& held) {
  std::string par = read_file(source_path("examples/gryphon.par")) + "FIXVAR\n";
  for (const std::string& line : held) par += line + "\n";
  return par + "END\n";
}

// The number of the line of text that reads line (0: none).
int line_number(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    ++n;
    if (l == line) return n;
  }
  return 0;
}

// The example's pedigree, its first 300 records (the dense reference stays
// quick) and par.
void write_gryphon(const TempDir& dir, const std::string& par) {
  std::istringstream in(read_file(source_path("examples/gryphon.dat")));
  std::string records;
  std::string line;
  for (int n = 0; n < 300 && std::getline(in, line); ++n) records += line + "\n";
  dir.write("gryphon.dat", records);
  dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped")));
  dir.write("gryphon.par", par);
}

// The animal variance held at its starting value 3, or the residual
// variance at its 4: the default road (EM rounds, then AI-REML) and
// AI-REML from the first iterate end at the same point, the maximum over
// the other variance alone. The sampling variances are those of that one
// free parameter, whose information the curvature of the dense log L shows
// to be positive: of full rank, with no warning that they are not.
TEST(HeldMatrices, EveryRoadHoldsAWholeMatrixAndMaximisesOverTheRest) {
  struct Held {
    const char* line;
    std::size_t held, free;  // in BestPoint: the residual variance, then the animal variance
    double value;
  };
  const std::vector<std::vector<std::string>> roads = {{}, {"--aireml"}};
  for (const Held& h : {Held{"animal ALL", 1, 0, 3.0}, Held{"ERROR ALL", 0, 1, 4.0}}) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(h.line) + ", " + (road.empty() ? std::string("default road") : road[0]));
      TempDir dir;
      write_gryphon(dir, gryphon_with_fixvar({h.line}));
      std::vector<std::string> args = road;
      args.insert(args.end(), {"--batch", "gryphon.par"});
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      const BestPointFile best = read_best_point(dir.read("BestPoint"));
      ASSERT_EQ(best.values.size(), 2u) << dir.read("BestPoint");
      EXPECT_NEAR(best.values[h.held], h.value, 1e-12);
      const std::string ped = dir.read("gryphon.ped"), dat = dir.read("gryphon.dat");
      const auto logl = [&](double v) {
        return -0.5 * (h.free == 0 ? gryphon_minus2logl(ped, dat, h.value, v) : gryphon_minus2logl(ped, dat, v, h.value));
      };
      const double v = best.values[h.free];
      expect_maximum([&](const std::vector<double>& x) { return logl(x[0]); }, {v}, best.logl(), {0.05 * v},
                     {h.free == 0 ? "residual variance" : "animal variance"});
      const double step = 0.05 * v;
      ASSERT_LT(logl(v + step) - 2.0 * logl(v) + logl(v - step), 0.0);  // the free parameter's curvature
      const std::string sum = dir.read("SumEstimates.out");
      EXPECT_NE(sum.find("   ... not estimated    =      1"), std::string::npos) << sum;
      EXPECT_EQ(sum.find("Matrix of sampling variances not of full rank"), std::string::npos) << sum;
    }
  }
}

TEST(HeldMatrices, NothingToEstimateIsRefusedNamingTheLines) {
  const std::string par = gryphon_with_fixvar({"animal ALL", "ERROR ALL"});
  const std::string refusal = " Nothing to estimate: FIXVAR holds every covariance matrix at its starting values (lines " +
                              std::to_string(line_number(par, "animal ALL")) + ", " +
                              std::to_string(line_number(par, "ERROR ALL")) + " of \"gryphon.par\")";
  const std::vector<std::vector<std::string>> roads = {{}, {"--aireml"}, {"--emalg"}, {"--powell"}, {"--dense"}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.empty() ? std::string("default road") : road[0]);
    TempDir dir;
    write_gryphon(dir, par);
    std::vector<std::string> args = road;
    args.insert(args.end(), {"--batch", "gryphon.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_TRUE(stopped_with(r, refusal + "\n ... give --like1 (log L at these values) or --blup (solutions at them)"));
    EXPECT_FALSE(dir.exists("BestPoint"));
    EXPECT_FALSE(dir.exists("SumEstimates.out"));
  }
  // A single evaluation at the values is what the refusal offers.
  TempDir dir;
  write_gryphon(dir, par);
  const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_EQ(r.out.find("Nothing to estimate"), std::string::npos) << r.out;
  const double want = -0.5 * gryphon_minus2logl(dir.read("gryphon.ped"), dir.read("gryphon.dat"), 3.0, 4.0);
  const std::size_t at = r.out.find(" Single log L evaluation: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NEAR(std::stod(r.out.substr(at + 26)), want, 1e-8 * std::abs(want));
}

}  // namespace
}  // namespace tarsil::testing
