// Runs of the built program through the relationship inverses: the stored
// inverse of one run is reused by the next, and a changed pedigree is not
// given the inverse of the old one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

const char* kPar = R"(DATA d.dat
animal
herd 10
bwt
END
PEDS p.ped
ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
TR bwt
END
VAR animal 1
1.0
VAR residual 1
1.0
)";

RunResult run(TempDir& dir, const std::string& ped) {
  dir.write("m.par", kPar);
  dir.write("d.dat", "4 1 3.5\n5 2 4.0\n6 1 2.5\n");
  dir.write("p.ped", ped);
  return run_tarsil(dir.path(), {"--batch", "m"});
}

TEST(RelationshipInverseRuns, StoredInverseReusedOnlyForItsOwnPedigree) {
  TempDir dir;
  const std::string ped = "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 3\n6 4 5\n";
  RunResult first = run(dir, ped);
  EXPECT_EQ(first.err.find("\"gen_inverses\" is not yet available"), std::string::npos) << first.err;
  EXPECT_EQ(first.out.find("NRM inverse found for RE"), std::string::npos) << first.out;
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "nrminvers1.bin"));

  RunResult second = run(dir, ped);
  EXPECT_NE(second.out.find("NRM inverse found for RE"), std::string::npos) << second.out;
  EXPECT_NE(dir.read("SumPedigree.out").find("Log determinant calculated     =      -1.269\n"), std::string::npos)
      << dir.read("SumPedigree.out");

  // Another dam of 5: 4 and 5 full sibs.
  RunResult third = run(dir, "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 2\n6 4 5\n");
  EXPECT_EQ(third.out.find("NRM inverse found for RE"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("File with NRM-inverse found - but no match for analysis !"), std::string::npos)
      << third.out;
}

}  // namespace
}  // namespace tarsil::testing
