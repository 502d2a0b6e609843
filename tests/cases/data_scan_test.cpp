// Runs of the program through the data order check and the first scan of
// the data on the gryphon example, and its refusals of faulty data files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "case_models.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// Runs the program on the gryphon example through a fixture that writes the parameter file and a
// given data text into a temporary directory. The tests pass the data as they are or with one line
// replaced, then look for messages in the captured output. Each test has its own fixture object,
// and so its own directory.
class DataScanRun : public ::testing::Test {
 protected:
  RunResult run(const std::string& data) {
    dir_.write("g.par", gryphon_ide_par);
    dir_.write("gryphon.dat", data);
    return run_tarsil(dir_.path(), {"--batch", "-v", "g.par"});
  }
  static std::string gryphon() { return read_file(source_path("examples/gryphon.dat")); }
  // The data with line n (1-based) replaced.
  static std::string with_line(std::string text, int n, const std::string& line) {
    std::size_t b = 0;
    for (int i = 1; i < n; ++i) b = text.find('\n', b) + 1;
    const std::size_t e = text.find('\n', b);
    return text.replace(b, e - b, line);
  }
  // A member, not a local of run, so that a test can still read TARSIL.log after run returns.
  TempDir dir_;
};

TEST_F(DataScanRun, SortedDataAreScanned) {
  RunResult r = run(gryphon());
  EXPECT_TRUE(ended_normally(r));
  EXPECT_NE(r.out.find("Data file appears to be sorted correctly"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" No. of records in total                    =      1084"), std::string::npos);
  EXPECT_NE(r.out.find(" No. of records in subset to be used        =       854"), std::string::npos);
  EXPECT_NE(r.out.find("No. of \"subjects\" in data 854"), std::string::npos) << r.out;
}

TEST_F(DataScanRun, UnsortedDataAreRefused) {
  const std::string data = gryphon();
  const std::string first = data.substr(0, data.find('\n') + 1);
  RunResult r = run(with_line(data, 4, first.substr(0, first.size() - 1)));
  EXPECT_TRUE(stopped_with(r, "ERROR: Data file out of order? Non-consecutive records!"));
  EXPECT_NE(r.out.find("  ... individual ID             226"), std::string::npos);
  EXPECT_NE(read_file(dir_.path() / "TARSIL.log").find("Non-consecutive records!"), std::string::npos);
}

TEST_F(DataScanRun, UnreadableRecordsAreRefusedWithFileLineAndItem) {
  struct Case {
    const char* line;
    const char* message;
  };
  // The first line has all six items but a word as the fifth; the second stops after five numbers.
  const Case cases[] = {
      {"300 30 970 1 NA 12.1", "Error reading file \"gryphon.dat\", line 7, item 5: \"NA\" is not a number"},
      {"300 30 970 1 5.5", "Error reading file \"gryphon.dat\", line 7: too few values, 5 found where 6 are expected"},
  };
  for (const Case& c : cases) {
    RunResult r = run(with_line(gryphon(), 7, c.line));
    EXPECT_TRUE(stopped_with(r, c.message));
    EXPECT_NE(r.out.find("      -- the problem is most likely at record =       7"), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace tarsil::testing
