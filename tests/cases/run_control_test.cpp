// Runs of the built program: start-up, the log, and the stop at the first
// step that is not available yet.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* minimal_par =
    "# a small analysis\n"
    "DATA  mydata.dat\n"
    "    animal\n"
    "    weight\n"
    "END\n"
    "ANALYSIS UNI\n"
    "PEDS  mydata.ped\n"
    "MODEL\n"
    "RAN animal NRM\n"
    "TRAIT weight\n"
    "END\n"
    "VAR animal 1\n"
    "1.0\n"
    "VAR residual 1\n"
    "1.0\n";

TEST(RunControl, SilentNormalEndShowsNothingOfTheEnd) {
  TempDir dir;
  // The silent option is applied before the listing ends the run; a run
  // that only prints its listing writes nothing into the folder.
  RunResult r = run_tarsil(dir.path(), {"--help", "--silent"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_EQ(r.out.find("Total time used"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("has finished"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A silent run that reads its input: the log gets the closing lines.
  for (const char* file : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(file, read_file(source_path(std::string("examples/") + file)));
  r = run_tarsil(dir.path(), {"--setup", "--silent", "gryphon.par"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_EQ(r.out.find("Total time used"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("has finished"), std::string::npos) << r.out;
  auto log = lines_of(dir.read("TARSIL.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), " \"TARSIL\" has finished !");
}

TEST(RunControl, EveryEarlyEndOfARunHasANonZeroStatus) {
  TempDir dir;
  RunResult r = run_tarsil(dir.path(), {"--batch", "nothing_here"});
  EXPECT_TRUE(stopped_with(r, "Can not open parameter file !"));
}

}  // namespace
}  // namespace tarsil::testing
