// Runs of the built program through the relationship inverses: the stored
// inverse of one run is reused by the next, and a changed pedigree is not
// given the inverse of the old one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "case_models.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

TEST(RelationshipInverseRuns, StoredInverseReusedOnlyForItsOwnPedigree) {
  TempDir dir;
  const std::string ped = "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 3\n6 4 5\n";
  RunResult first = run_herd_animal(dir, ped);
  EXPECT_TRUE(ended_normally(first));
  EXPECT_EQ(first.out.find("NRM inverse found for RE"), std::string::npos) << first.out;
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "nrminvers1.bin"));

  RunResult second = run_herd_animal(dir, ped);
  EXPECT_TRUE(ended_normally(second));
  EXPECT_NE(second.out.find("NRM inverse found for RE"), std::string::npos) << second.out;
  EXPECT_NE(dir.read("SumPedigree.out").find("Log determinant calculated     =      -1.269\n"), std::string::npos)
      << dir.read("SumPedigree.out");

  // Another dam of 5: 4 and 5 full sibs.
  RunResult third = run_herd_animal(dir, "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 2\n6 4 5\n");
  EXPECT_TRUE(ended_normally(third));
  EXPECT_EQ(third.out.find("NRM inverse found for RE"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("File with NRM-inverse found - but no match for analysis !"), std::string::npos)
      << third.out;
}

}  // namespace
}  // namespace tarsil::testing
