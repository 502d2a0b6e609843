// Every line a run shows on the screen (standard output and standard error)
// stands in TARSIL.log too, in the same order and words, and only as often
// as the screen shows it: also the lines of a stop, those written while the
// log was closed, and those that the log got in its own form already.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/screen_copy.h"
#include "base/text.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

std::string example(const std::string& name) { return read_file(source_path("examples/" + name)); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The screen's closing line carries the date after "has finished !"; the
// log's closing line has none (its start line gives the date).
std::string as_in_log(const std::string& line) {
  const std::string finished = " \"TARSIL\" has finished !";
  return line.rfind(finished, 0) == 0 ? finished : line;
}

struct ScreenCase {
  const char* name;
  std::string par;
  std::vector<std::string> args;  // before m.par
  int status;
  std::string shown;  // a line the screen shows, so that the case is what it says
};

TEST(ScreenLog, EveryScreenLineStandsInTheLogInOrderAndAsOften) {
  const std::string par = example("gryphon.par");
  const std::vector<ScreenCase> cases = {
      {"estimation", par, {}, 0, "***AI iterate     1  log L =  -1096.49627      D =   21.073      0.32494      Time        0        0"},
      {"verbose estimation", par, {"-v"}, 0, " Relationship matrix of each random effect (0: none):           1"},
      // A warning that goes to the screen and the log through one call.
      {"warning of both", par + "POOL\nEND\n", {"--like1"}, 0, " POOL block passed over: it is read in pooling runs only"},
      // A stop after many lines written to the screen alone, its text on
      // standard error.
      {"stop after the set-up", replaced(par, "FIX byear\n", "FIX byear\nCOV tarsus(20)\n"), {"--like1"}, 1,
       "exit \"TARSIL\""},
      // A stop while the parameter file is read: the line it stopped at is
      // said when the log is closed.
      {"stop in the parameter file", par + "SPECIAL\nGGROUP nothere\nEND\n", {}, 1,
       " ... reading line 27 of \"m.par\": \"GGROUP nothere\""},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("gryphon.dat", example("gryphon.dat"));
    dir.write("gryphon.ped", example("gryphon.ped"));
    dir.write("m.par", c.par);
    std::vector<std::string> args = c.args;
    args.push_back("--batch");
    args.push_back("m.par");
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_EQ(r.status, c.status) << r.out << r.err;
    ASSERT_TRUE(no_sanitizer_report(r));

    std::vector<std::string> screen = trimmed_lines_of(r.out);
    for (const std::string& l : trimmed_lines_of(r.err)) screen.push_back(l);
    const std::vector<std::string> log = trimmed_lines_of(dir.read("TARSIL.log"));
    const std::string all_log = dir.read("TARSIL.log");
    ASSERT_NE(std::find(screen.begin(), screen.end(), c.shown), screen.end()) << r.out << r.err;

    std::size_t at = 0;
    std::map<std::string, int> on_screen, in_log;
    for (const std::string& s : screen) {
      const std::string line = as_in_log(s);
      ++on_screen[line];
      while (at < log.size() && log[at] != line) ++at;
      ASSERT_LT(at, log.size()) << "not in the log after the line before: \"" << line << "\"\n" << all_log;
      ++at;
    }
    for (const std::string& l : log)
      if (on_screen.count(l) != 0) ++in_log[l];
    for (const auto& [line, times] : on_screen)
      if (!line.empty()) {
        EXPECT_EQ(in_log[line], times) << "\"" << line << "\" in the log:\n" << all_log;
      }
  }
}

// The detail lines of -v name what they count in words, not by the names
// of the program's variables and routines ("zero soln.s", "end of peds",
// "end gin elems", "*** START: denseblup", "Pruning : loop=" were shown),
// within 120 characters, on the screen and in the log.
TEST(ScreenLog, TheDetailLinesOfVerboseRunsAreInPlainWords) {
  struct Run {
    const char* folder;
    std::vector<std::string> args;
    const char* shown;  // a detail line in its new words, so that the run shows what it says
  };
  const std::vector<Run> runs = {
      {"", {"--blup", "-v", "--batch", "gryphon.par"}, "   1  animal                  1309 equations,      15 of them zero"},
      {"", {"--solvit", "-v", "--batch", "gryphon.par"}, " Relationships in the equations: their elements now"},
      {"single_step", {"--s1step", "-v", "--batch", "single_step.par"}, " Elements of \"animal.gin\" read:"},
      {"snp_blup", {"--snpb", "-v", "--batch", "snp_blup.par"}, "   1  snp                       12 equations,       0 of them zero"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.args.front() + " " + run.folder);
    TempDir dir;
    const std::filesystem::path from = source_path(std::string("examples/") + run.folder);
    for (const auto& f : std::filesystem::directory_iterator(from))
      if (f.is_regular_file()) dir.write(f.path().filename().string(), read_file(f.path()));
    const RunResult r = run_tarsil(dir.path(), run.args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find(run.shown), std::string::npos) << r.out;
    expect_plain_screen_and_log(r, dir.path());
  }
}

// A stop text longer than the screen (the refusal of a reader, which names
// the file, the line and what to give) is wrapped as every screen line is:
// on standard error and in the log, in the same lines.
TEST(ScreenLog, AStopTextLongerThanTheScreenIsWrappedOnTheScreenAndInTheLog) {
  TempDir dir;
  const std::string name = "relationships_of_calves.txt";
  dir.write(name, "1 1 2\n2 2 1 5\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--invert", name});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const std::string stop = "Error reading file \"" + name +
                           "\", line 2: 4 values where an element needs 3: give row, column and value on each line";
  ASSERT_GT(stop.size(), base::screen_width);
  std::string wrapped;
  for (const std::string& piece : base::wrap_line(stop, base::screen_width)) wrapped += piece + "\n";
  EXPECT_NE(r.err.find(wrapped), std::string::npos) << r.err;
  EXPECT_NE(dir.read("TARSIL.log").find(wrapped), std::string::npos) << dir.read("TARSIL.log");
  expect_plain_screen_and_log(r, dir.path());
}

}  // namespace
}  // namespace tarsil::testing
