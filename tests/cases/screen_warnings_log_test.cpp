// Warnings of a run that goes on: every line of them that the screen shows
// stands in TARSIL.log as well, once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "case_models.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

struct WarningCase {
  const char* name;
  std::string special;                                    // lines of the SPECIAL block
  std::string after;                                      // lines after the parameter file's blocks
  std::vector<std::pair<std::string, std::string>> files;  // files left by an earlier run
  std::vector<std::string> options;
  std::vector<std::string> starts;  // the screen lines of the warning begin so, in this order
};

TEST(ScreenWarnings, EveryLineOnTheScreenStandsInTheLogOnce) {
  const std::vector<WarningCase> cases = {
      {"PoolBlockOutsidePooling", "", "POOL\nEND\n", {}, {"--blup"},
       {" POOL block passed over: it is read in pooling runs only"}},
      {"MecovsOutsideMultivariateRandomRegression", "MECOVS0\n", "", {}, {"--blup"},
       {" option only valid for MRR - ignored"}},
      {"UnreadablePenaltyLimit", "PENALTY LIMIT x\nPENALTY COVARM calf 0.5\n", "", {}, {"--blup"},
       {" Penalty: failed to read limit of change in log L", "  Ignored ..."}},
      {"RelationshipInverseOfNoRun", "", "", {{"nrminvers1.bin", "not a relationship inverse\n"}}, {"--blup"},
       {" File with NRM-inverse found - but no match for analysis ! (nrminvers1.bin: "}},
      {"MaxNonZerosWithoutACount", "", "", {{"MaxNonZeros", "x\n"}}, {"--solvit12"},
       {" \"MaxNonZeros\" is not used ("}},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
    dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
    dir.write("m.par", textbook_par(false, c.special) + c.after);
    for (const auto& [name, text] : c.files) dir.write(name, text);
    std::vector<std::string> args = c.options;
    args.push_back("--batch");
    args.push_back("m.par");
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;

    const std::vector<std::string> screen = trimmed_lines_of(r.out);
    const std::vector<std::string> log = trimmed_lines_of(dir.read("TARSIL.log"));
    std::size_t at = 0;
    for (const std::string& start : c.starts) {
      while (at < screen.size() && screen[at].rfind(start, 0) != 0) ++at;
      ASSERT_LT(at, screen.size()) << "not on the screen: \"" << start << "\"\n" << r.out;
      const std::string& line = screen[at++];
      int times = 0;
      for (const std::string& l : log) times += l == line ? 1 : 0;
      EXPECT_EQ(times, 1) << "\"" << line << "\" in the log:\n" << dir.read("TARSIL.log");
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
