// The quadratic-approximation mode (--quapp) on points of a bandwidth
// scan: the optimum and its standard error of the two hand-worked
// parabolas, the new bandwidth in trznew.par (only that setting changed,
// every other line whole), and the stops without points or neighbours.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

const char* kernel_par =
    "DATA d.dat\nloc 10\nx\nEND\nANALYSIS UNI\nMODEL\nRAN loc GIN\nTRAIT x\nEND MODEL\n"
    "VAR loc 1\n1.0\nVAR residual 1\n1.0\n"
    "# a comment line that is longer than ninety characters and must stay whole in the copy of the file\n"
    "SPECIAL\n  KERNEL loc 2.0\nEND\n";

TEST(QuadApprox, OptimumStandardErrorAndNewParameterFile) {
  struct Case {
    const char* points;
    double xnew, se;
  };
  const Case cases[] = {
      {" 1 -10  loc\n 2 -8  loc\n 3 -9  loc\n", 13.0 / 6.0, 0.0},  // change 1/6: no standard error
      {" 1 -10  loc\n 2 -8  loc\n 3 -10  loc\n", 2.0, 0.5},        // -8 - 2 (x - 2)^2
  };
  for (int k = 0; k < 2; ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    TempDir dir;
    dir.write("k.par", kernel_par);
    dir.write("LogL4Quapprox.dat", c.points);
    const RunResult r = run_tarsil(dir.path(), {"--quapp", "--batch", "k.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    std::istringstream last(dir.read("last_qapprox"));
    double x = 0, se = -1;
    last >> x >> se;
    EXPECT_NEAR(x, c.xnew, 1e-5);
    EXPECT_NEAR(se, c.se, 1e-5);
    const std::string par = dir.read("trznew.par");
    const std::string kp = kernel_par;
    const std::size_t at = kp.find("  KERNEL loc ");
    EXPECT_EQ(par.substr(0, at), kp.substr(0, at)) << par;
    std::istringstream rest(par.substr(at));
    std::string word, name;
    double band = 0;
    rest >> word >> name >> band;
    EXPECT_EQ(word + " " + name, "KERNEL loc");
    EXPECT_NEAR(band, c.xnew, 1e-12);
    EXPECT_EQ(par.substr(0, at + 2).substr(at), "  ");
  }
  // A standard error also for a new value left of the best point.
  {
    TempDir dir;
    dir.write("k.par", kernel_par);
    // y = -8 - 2 (x - 1.9)^2 through 1, 2 and 3: optimum 1.9, change -0.1.
    auto y = [](double x) { return -8.0 - 2.0 * (x - 1.9) * (x - 1.9); };
    std::ostringstream pts;
    pts.precision(17);
    for (double x : {1.0, 2.0, 3.0}) pts << ' ' << x << ' ' << y(x) << "\n";
    dir.write("LogL4Quapprox.dat", pts.str());
    const RunResult r = run_tarsil(dir.path(), {"--quapp", "--batch", "k.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    std::istringstream last(dir.read("last_qapprox"));
    double x = 0, se = -1;
    last >> x >> se;
    EXPECT_NEAR(x, 1.9, 1e-5);
    EXPECT_NEAR(se, 0.0, 1e-12);  // |change| 0.1 is not below 0.05
  }
}

TEST(QuadApprox, StopsWithoutPointsOrNeighbours) {
  {
    TempDir dir;
    dir.write("k.par", kernel_par);
    const RunResult r = run_tarsil(dir.path(), {"--quapp", "--batch", "k.par"});
    EXPECT_TRUE(stopped_with(r, "LogL4Quapprox.dat")) << r.out << r.err;
  }
  {
    TempDir dir;
    dir.write("k.par", kernel_par);
    dir.write("LogL4Quapprox.dat", " 1 -10\n 2 -8\n");  // nothing right of the best point
    const RunResult r = run_tarsil(dir.path(), {"--quapp", "--batch", "k.par"});
    EXPECT_TRUE(stopped_with(r, "triplet not valid")) << r.out << r.err;
    EXPECT_FALSE(dir.exists("trznew.par"));
  }
}

// Three analyses with a Gaussian-kernel relationship matrix of six sites
// at bandwidths 2, 3 and 4 each append their point; --quapp then writes
// the bandwidth at the vertex of the parabola through them.
TEST(QuadApprox, NewBandwidthAfterThreeKernelRuns) {
  TempDir dir;
  const double pos[6] = {0.0, 0.5, 1.3, 2.0, 3.1, 3.5};
  std::ostringstream gin;
  gin << " 0.0\n";
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= i; ++j) gin << ' ' << j << ' ' << i << ' ' << (pos[i - 1] - pos[j - 1]) * (pos[i - 1] - pos[j - 1]) << "\n";
  dir.write("site.gin", gin.str());
  std::ostringstream data;
  for (int s = 1; s <= 6; ++s)
    for (int r = 0; r < 10; ++r) {
      const int id = s + 6 * r;
      data << id << ' ' << s << ' ' << 10.0 + std::sin(pos[s - 1]) + 0.7 * std::sin(1.7 * id + 0.3 * r) << "\n";
    }
  dir.write("d.dat", data.str());
  auto par = [](const std::string& band) {
    return "DATA d.dat\nid 60\nsite 6\ny\nEND\nANALYSIS UNI\nMODEL\nMU\nRAN site GIN\nTRAIT y\nEND MODEL\n"
           "VAR site 1\n0.5\nVAR residual 1\n0.5\nSPECIAL\nKERNEL site " + band + "\nEND\n";
  };
  for (const char* band : {"2.0", "3.0", "4.0"}) {
    dir.write("k.par", par(band));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "k.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  }
  std::istringstream pts(dir.read("LogL4Quapprox.dat"));
  double x[3], y[3];
  std::string name;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(pts >> x[k] >> y[k] >> name);
  ASSERT_TRUE(y[1] > y[0] && y[1] > y[2]) << dir.read("LogL4Quapprox.dat");
  const double a = (x[1] - x[2]) * y[0] + (x[2] - x[0]) * y[1] + (x[0] - x[1]) * y[2];
  const double want =
      0.5 * ((x[1] * x[1] - x[2] * x[2]) * y[0] + (x[2] * x[2] - x[0] * x[0]) * y[1] + (x[0] * x[0] - x[1] * x[1]) * y[2]) / a;
  const RunResult r = run_tarsil(dir.path(), {"--quapp", "--batch", "k.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  std::istringstream copy(dir.read("trznew.par"));
  double band = 0;
  bool found = false;
  for (std::string line; std::getline(copy, line);)
    if (line.rfind("KERNEL site ", 0) == 0) {
      band = std::stod(line.substr(12));
      found = true;
    }
  ASSERT_TRUE(found) << dir.read("trznew.par");
  EXPECT_NEAR(band, want, 1e-9);
}

}  // namespace
}  // namespace tarsil::testing
