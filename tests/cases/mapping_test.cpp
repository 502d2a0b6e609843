// Runs of the built program through the model mapping: a model that maps
// goes on to the pedigree and data steps; a model that does not fit the
// data layout stops with the framed report on the screen and in the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

const std::string kLayout = R"(DATA d.dat
animal
dam 400
herd 10
year 20
age
bwt
END
PEDS p.ped
ANALYSIS UNI
MODEL
)";

// Starting values that fit the raw variance of bwt (0.125).
const std::string kVars = R"(VAR animal 1
0.05
VAR residual 1
0.06
)";

RunResult run_model(TempDir& dir, const std::string& model_lines,
                    const std::vector<std::string>& args = {"--batch", "m"}) {
  dir.write("m.par", kLayout + model_lines + "TR bwt\nEND\n" + kVars);
  // Two records that vary, so that the data steps go on to the first step
  // not yet built, of two animals (a random effect needs two levels).
  dir.write("d.dat", "1 0 1 1 10.0 3.5\n2 0 2 2 12.0 4.0\n");
  dir.write("p.ped", "1 0 0\n2 0 0\n");
  return run_tarsil(dir.path(), args);
}

TEST(MappingRuns, ModelThatMapsGoesOnToTheDataSteps) {
  TempDir dir;
  // The set-up only: two records estimate nothing.
  RunResult r = run_model(dir, "FIX herd\nFIX year*herd\nCOV age(2)\nRAN animal NRM\n", {"--batch", "--setup", "m"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_EQ(r.out.find("ERROR  mapping model"), std::string::npos) << r.out;
  // The data steps ran to the ordering of the equations.
  EXPECT_NE(r.out.find(" Factor of the equations: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("model2mudmap"), std::string::npos) << r.err;
}

TEST(MappingRuns, ModelThatDoesNotFitStopsWithTheReport) {
  TempDir dir;
  RunResult r = run_model(dir, "FIX age\nRAN animal NRM\n");
  EXPECT_TRUE(stopped_with(r,
                           " ***** ERROR  mapping model to data file *****\n"
                           " No max. no. of levels specified for \"age\"?\n"
                           " Please check the parameter file - something is not quite right!\n"));
  std::string log = dir.read("TARSIL.log");
  EXPECT_NE(log.find(" No max. no. of levels specified for \"age\"?"), std::string::npos) << log;
  EXPECT_NE(log.find("Programmed (error) stop"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarsil::testing
