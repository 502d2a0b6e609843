// Runs of the built program: start-up, the log, and the stop at the first
// step that is not available yet.
#include <gtest/gtest.h>

#include <sstream>

#include "base/format.h"
#include "base/stops.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

bool formatter_ready() {
  try {
    (void)base::Format("(i1)")(1);
    return true;
  } catch (const ProgrammedStop&) {
    return false;
  }
}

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
    "TR weight\n"
    "END\n"
    "VAR animal 1\n"
    "1.0\n"
    "VAR residual 1\n"
    "1.0\n";

TEST(RunControl, RunStopsAtTheFirstStepNotYetBuiltAndSaysWhich) {
  if (!formatter_ready()) GTEST_SKIP() << "fixed-layout formatter not available yet";
  TempDir dir;
  dir.write("myrun.par", minimal_par);
  dir.write("mydata.dat", "1 10.5\n2 11.0\n");
  dir.write("mydata.ped", "1 0 0\n2 0 0\n");
  RunResult r = run_tarsil(dir.path(), {"myrun"});
  EXPECT_NE(r.status, 0);
  const std::string marker = "\" is not yet available in this version of TARSIL";
  const std::size_t at = r.err.find(marker);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind('"', at - 1) == std::string::npos, false);  // the routine is named in quotes

  auto log = lines_of(dir.read("TARSIL.log"));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, 6), " Date ");
  EXPECT_EQ(log[1].substr(0, 19), " \"TARSIL\" started  ");
}

TEST(RunControl, LogIsAppendedRunAfterRun) {
  if (!formatter_ready()) GTEST_SKIP() << "fixed-layout formatter not available yet";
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

TEST(RunControl, EveryEarlyEndOfARunHasANonZeroStatus) {
  TempDir dir;
  RunResult r = run_tarsil(dir.path(), {"--batch", "nothing_here"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Can not open parameter file"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarsil::testing
