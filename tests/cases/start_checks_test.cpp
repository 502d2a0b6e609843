// Starting points and models that the set-up refuses or repairs, and what
// the run says about them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// A second random effect whose data column holds a single code: its
// variance cannot be estimated, and the set-up refuses the model naming it.
TEST(StartChecks, RandomEffectWithOneLevelIsRefused) {
  TempDir dir;
  dir.write("p.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 0\n6 3 4\n");
  dir.write("d.dat", "3 1 7 3.1\n4 2 7 4.0\n5 1 7 2.5\n6 2 7 3.7\n");
  dir.write("m.par", R"(DATA d.dat
animal
herd 10
pen 10
bwt
END
PEDS p.ped
ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
RAN pen IDE
TR bwt
END
VAR animal 1
1.0
VAR pen 1
0.5
VAR residual 1
1.0
)");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  EXPECT_TRUE(stopped_with(r, "random effect \"pen\" has 1 level(s)"));
  EXPECT_TRUE(stopped_with(r, "A random effect needs two or more levels: fit it as fixed or drop it"));
  EXPECT_NE(dir.read("TARSIL.log").find("random effect \"pen\" has 1 level(s)"), std::string::npos);
}

// The values after the line that announces the repaired starting residual
// matrix, upper triangle by rows (each row led by its number).
std::vector<double> modified_start(const std::string& text) {
  std::vector<double> v;
  const std::size_t at = text.find("(upper triangle by rows):");
  if (at == std::string::npos) return v;
  std::istringstream in(text.substr(at));
  std::string line;
  std::getline(in, line);
  for (int row = 1; row <= 2 && std::getline(in, line); ++row) {
    std::istringstream words(line);
    int i = 0;
    words >> i;
    if (i != row) return {};
    double x = 0.0;
    while (words >> x) v.push_back(x);
  }
  return v;
}

// A starting residual matrix with a correlation just above one is raised
// to a positive definite matrix before the estimation; the run says so and
// gives the matrix it starts from, on the screen and in the log. The
// pivots are taken largest first in the square of their traits' scales:
// the variance pivoted first is kept and the other raised, the covariance
// kept; the raised pivot follows the scale of its own trait.
TEST(StartChecks, RepairedResidualStartIsShown) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  dir.write("g2.par", R"(DATA gryphon.dat
animal
mother
byear 34
sex 2
bwt
tarsus
END
PEDS gryphon.ped
ANALYSIS MUV 2
MODEL EQ
FIX sex
RAN animal NRM
TRAIT bwt 1 -99
TRAIT tarsus 2 -99
END MODEL
VAR animal 2
2.17 0 8.91
VAR ERROR 2
3.62 7.33 14.84
)");
  // The default run switches to AI-REML at once; --aireml starts there.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--batch", "g2.par"}, std::vector<std::string>{"--batch", "--aireml", "g2.par"}}) {
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_TRUE(ended_normally(r));
    const std::string said =
        "Starting residual covariance matrix was not positive definite and has been modified to";
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    const std::vector<double> scale = logged_trait_scales(dir.read("TARSIL.log"), 2);
    const bool bwt_first = 3.62 / (scale[0] * scale[0]) > 14.84 / (scale[1] * scale[1]);
    for (const std::string& text : {r.out, dir.read("TARSIL.log")}) {
      const std::vector<double> m = modified_start(text);
      ASSERT_EQ(m.size(), 3u) << text;
      if (bwt_first) {
        EXPECT_NEAR(m[0], 3.62, 1e-9);
        EXPECT_GT(m[2], 14.84);
      } else {
        EXPECT_GT(m[0], 3.62);
        EXPECT_NEAR(m[2], 14.84, 1e-9);
      }
      EXPECT_NEAR(m[1], 7.33, 1e-9);
      // Positive definite: the second pivot is the automatic fix, a
      // hundredth of the square of its own trait's scale (not of the
      // other's), to the rounding of the six digits shown.
      const double second = bwt_first ? scale[1] : scale[0];
      EXPECT_GT(m[0], 0.0);
      EXPECT_NEAR((m[0] * m[2] - m[1] * m[1]) / (bwt_first ? m[0] : m[2]), 0.01 * second * second,
                  2e-3 * 0.01 * second * second)
          << text;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
