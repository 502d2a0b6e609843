// A run that continues (-c) in the folder of the analysis it continues: the
// stored point is that of the data when only a column the model does not
// read has changed (tarsus, in the univariate model of birth weight), and
// the stored order of the equations, made by the run before it, is reused
// as a plain rerun reuses it. A changed birth weight makes other data.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gryphon_dense.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The data with the value of column col (1-based) of line 3 replaced.
std::string edited(const std::string& data, std::size_t col, const std::string& value) {
  std::string out;
  int line = 0;
  for (const auto& w : words_by_line(data)) {
    std::vector<std::string> v = w;
    if (++line == 3) v.at(col - 1) = value;
    for (std::size_t k = 0; k < v.size(); ++k) out += (k ? " " : "") + v[k];
    out += "\n";
  }
  return out;
}

TEST(ContinuedRun, UnusedColumnKeepsTheDataAndTheOrderIsReused) {
  TempDir dir;
  const std::string data = read_file(source_path("examples/gryphon.dat"));
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  dir.write("gryphon.par", read_file(source_path("examples/gryphon.par")));
  dir.write("gryphon.ped", ped);
  dir.write("gryphon.dat", data);
  const RunResult first = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(first)) << first.out;

  const std::string other_tarsus = edited(data, 6, "99.9");
  dir.write("gryphon.dat", other_tarsus);
  const RunResult c = run_tarsil(dir.path(), {"--batch", "-c", "gryphon.par"});
  ASSERT_TRUE(ended_normally(c)) << c.out;
  EXPECT_NE(c.out.find("\"BestPoint\" from previous run  successfully read"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("on other data"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find(" Previous equation ordering found"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("made for other equations"), std::string::npos) << c.out;
  // The point the continued run ends at: log L of the dense equations.
  const auto best = numbers_by_line(dir.read("BestPoint"));
  ASSERT_EQ(best.size(), 3u);
  const double want = -0.5 * gryphon_minus2logl(ped, other_tarsus, best[2][0], best[1][0]);
  EXPECT_NEAR(best[0][0], want, 1e-6 * std::fabs(want));

  // A birth weight changed: the stored point is of other data.
  dir.write("gryphon.dat", edited(data, 5, "9.99"));
  const RunResult o = run_tarsil(dir.path(), {"--batch", "-c", "gryphon.par"});
  EXPECT_NE((o.out + o.err).find(" File \"BestPoint\" holds a point of this model on other data"), std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace tarsil::testing
