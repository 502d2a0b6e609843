// The tables a simulation run prints at its end: for the random effect, the
// covariance matrix of the drawn effects (averaged over the replicates) and
// for the residuals that of the drawn residuals, each against the sums of
// products divided by N - 1 of the effects and residuals in the simulated
// data file, formed here (one replicate, an animal effect without
// relationships, two traits on every animal).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The lines "i j given drawn ..." that follow the line starting with head.
std::vector<std::vector<double>> table(const std::string& out, const std::string& head) {
  std::istringstream in(out);
  std::vector<std::vector<double>> rows;
  bool on = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find(head) != std::string::npos) {
      on = true;
      continue;
    }
    if (!on) continue;
    std::istringstream w(line);
    std::vector<double> v;
    for (double x; w >> x;) v.push_back(x);
    if (v.size() < 4 || !w.eof()) break;
    rows.push_back(v);
  }
  return rows;
}

TEST(SimulationTables, CovariancesOfTheDrawnEffectsAndResiduals) {
  const int nanimal = 40;
  std::string dat;
  for (int id = 1; id <= nanimal; ++id)
    for (int t = 1; t <= 2; ++t)
      dat += std::to_string(t) + " " + std::to_string(id) + " " + std::to_string(id % 3 + 0.25 * t) + "\n";
  TempDir dir;
  dir.write("two.dat", dat);
  dir.write("two.par",
            "ANALYSIS MUV 2\nDATA two.dat\nTR1 trait\nanimal 40\ny1\nTR2 trait\nanimal 40\n"
            "y2\nEND\nMODEL\nRAN animal IDE 1 2\nTRAIT y1 1\nTRAIT y2 2\nEND MODEL\nVAR animal 2\n 1 0.5\n 2\n"
            "VAR residual 2\n 4 1.8\n 9\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--simul1", "two.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // Trait, animal, y, residual, animal value.
  std::map<int, std::vector<double>> e, a;
  for (const auto& l : numbers_by_line(dir.read("SimData001.dat"))) {
    ASSERT_EQ(l.size(), 5u);
    const int id = static_cast<int>(l[1]);
    e[id].push_back(l[3]);
    a[id].push_back(l[4]);
  }
  ASSERT_EQ(a.size(), static_cast<std::size_t>(nanimal));
  auto products = [&](const std::map<int, std::vector<double>>& m, int i, int j) {
    double s = 0.0;
    for (const auto& [id, v] : m) s += v.at(static_cast<std::size_t>(i - 1)) * v.at(static_cast<std::size_t>(j - 1));
    return s / (nanimal - 1);
  };
  const double given_a[3] = {1, 0.5, 2}, given_e[3] = {4, 1.8, 9};
  struct Table {
    const char* head;
    const std::map<int, std::vector<double>>& draws;
    const double* given;
  };
  for (const Table& t : {Table{"Random effect no.", a, given_a}, Table{"Residuals", e, given_e}}) {
    SCOPED_TRACE(t.head);
    const auto rows = table(r.out, t.head);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    const int ij[3][2] = {{1, 1}, {1, 2}, {2, 2}};
    for (int m = 0; m < 3; ++m) {
      EXPECT_EQ(rows[m][0], ij[m][0]);
      EXPECT_EQ(rows[m][1], ij[m][1]);
      EXPECT_NEAR(rows[m][2], t.given[m], 1e-6);
      const double want = products(t.draws, ij[m][0], ij[m][1]);
      EXPECT_NEAR(rows[m][3], want, 2e-6 * std::fabs(want) + 1e-7) << m;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
