// Runs of the built program: start-up, the log, and the stop at the first
// step that is not available yet.
#include <gtest/gtest.h>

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
    "  TRAITS  weight\n"
    "  FIELDS_PASSED TO TARSIL\n"
    "    animal\n"
    "    weight\n"
    "END\n"
    "ANALYSIS UNI\n"
    "PEDS  mydata.ped\n";

TEST(RunControl, RunStopsAtTheFirstStepNotYetBuiltAndSaysWhich) {
  TempDir dir;
  dir.write("myrun.par", minimal_par);
  dir.write("mydata.dat", "1 10.5\n2 11.0\n");
  dir.write("mydata.ped", "1 0 0\n2 0 0\n");
  RunResult r = run_tarsil(dir.path(), {"myrun"});
  EXPECT_NE(r.status, 0);
  const std::string marker = "\" is not yet available in this version of TARSIL";
  const std::size_t at = r.err.find(marker);
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_GT(at, 0u);
  EXPECT_NE(r.err.rfind('"', at - 1), std::string::npos);  // the routine is named in quotes

  auto log = lines_of(dir.read("TARSIL.log"));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, 6), " Date ");
  EXPECT_EQ(log[1].substr(0, 19), " \"TARSIL\" started  ");
}

TEST(RunControl, LogIsAppendedRunAfterRun) {
  TempDir dir;
  dir.write("TARSIL.log", " from an earlier run\n");
  run_tarsil(dir.path(), {});
  RunResult r = run_tarsil(dir.path(), {"-v"});
  EXPECT_NE(r.status, 0);
  auto log = lines_of(dir.read("TARSIL.log"));
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], " from an earlier run");
  int started = 0;
  for (const auto& line : log) started += line.rfind(" \"TARSIL\" started ", 0) == 0;
  EXPECT_EQ(started, 2);
}

TEST(RunControl, NormalEndWritesTimingAndFinishedLines) {
  TempDir dir;
  dir.write("Iterates", " earlier iterates\n");
  RunResult r = run_tarsil(dir.path(), {"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto screen = lines_of(r.out);
  ASSERT_GE(screen.size(), 2u);
  const std::string timing = screen[screen.size() - 2];
  EXPECT_EQ(timing.substr(0, 30), " Total time used (secs): CPU =");
  EXPECT_EQ(timing.size(), 64u);
  EXPECT_EQ(screen.back().substr(0, 26), " \"TARSIL\" has finished !  ");

  auto log = lines_of(dir.read("TARSIL.log"));
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[log.size() - 3].substr(0, 6), " Date ");
  EXPECT_EQ(log[log.size() - 2], timing);
  EXPECT_EQ(log.back(), " \"TARSIL\" has finished !");
  // Estimation is the default, so the timing line is appended to Iterates.
  EXPECT_EQ(dir.read("Iterates"), " earlier iterates\n" + timing + "\n");
}

TEST(RunControl, SilentNormalEndShowsNothingOfTheEnd) {
  TempDir dir;
  // The silent option is applied before the listing ends the run.
  RunResult r = run_tarsil(dir.path(), {"--help", "--silent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Total time used"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("has finished"), std::string::npos) << r.out;
  auto log = lines_of(dir.read("TARSIL.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), " \"TARSIL\" has finished !");
}

TEST(RunControl, EveryEarlyEndOfARunHasANonZeroStatus) {
  TempDir dir;
  RunResult r = run_tarsil(dir.path(), {"--batch", "nothing_here"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not yet available"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarsil::testing
