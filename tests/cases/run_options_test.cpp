// Runs of the built program that exercise the run options: the listings,
// the echo of the options from every source, and refused options.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RunOptionsRuns, HelpListsTheOptionsAndEndsNormally) {
  TempDir dir;
  const RunResult r = run_tarsil(dir.path(), {"--help"});
  EXPECT_TRUE(ended_normally(r));
  const auto lines = lines_of(r.out);
  const std::string heading =
      std::string(19, '*') + "  Run time options recognised by TARSIL  " + std::string(19, '*');
  std::size_t first = 0;
  while (first < lines.size() && lines[first] != heading) ++first;
  ASSERT_LT(first, lines.size()) << r.out;
  std::size_t last = first;
  while (last < lines.size() && lines[last] != std::string(72, '*')) ++last;
  ASSERT_LT(last, lines.size());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], " Usage: tarsil [options] <parameter file>");
  EXPECT_EQ(lines[first + 2], " -c                        Continuation run (from \"BestPoint\" of an earlier run)");
  EXPECT_NE(r.out.find("\n --aireml[<n>[,<c>]]       Use AI-REML algorithm (n iterates, criterion c)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\"TARSIL\" has finished !"), std::string::npos);
  // The listing goes to the screen only.
  EXPECT_EQ(dir.read("TARSIL.log").find("Run time options recognised"), std::string::npos);
}

TEST(RunOptionsRuns, LimitListsTheLimitsAndEndsNormally) {
  TempDir dir;
  const RunResult r = run_tarsil(dir.path(), {"--limit", "-v"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_NE(r.out.find("*********  Hard-coded program limits for \"TARSIL\"     ************\n"),
            std::string::npos);
  EXPECT_NE(r.out.find(" Maximum number of non-zero elements in MMM          =  2112345678\n"),
            std::string::npos);
  // The listing ends the run at once: the echo lines are not shown.
  EXPECT_EQ(r.out.find("Read from command line"), std::string::npos);
}

TEST(RunOptionsRuns, LastArgumentIsLookedAtFirst) {
  TempDir dir;
  // The last argument is applied before the others (it may name the
  // parameter file), so its listing comes first and ends the run.
  const RunResult r = run_tarsil(dir.path(), {"--limit", "--help"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_NE(r.out.find("Run time options recognised by TARSIL"), std::string::npos);
  EXPECT_EQ(r.out.find("Hard-coded program limits"), std::string::npos);
}

TEST(RunOptionsRuns, OptionsFromEverySourceAreEchoedInOrder) {
  TempDir dir;
  dir.write("RunOptions", "--emalg\n\n--blup\n");
  dir.write("myrun.par", "# comment\nRUNOPTIONS --batch -t\nANALYSIS UNI\n");
  const RunResult r = run_tarsil(dir.path(), {"-v", "myrun"});
  EXPECT_TRUE(stopped_with(r, "Missing essential information in parameter file!!!"));  // no model
  const std::vector<std::string> echo = {
      " Read from \"RunOptions\" :              --emalg",
      " Read from \"RunOptions\" :              --blup",
      " Read from parameter file :            --batch",
      " Read from parameter file :            -t",
      " Read from command line   :            -v",
      " Read from command line   :            myrun",
  };
  std::size_t at = 0;
  for (const auto& line : echo) {
    const std::size_t p = r.out.find(line + "\n", at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << r.out;
    at = p + line.size();
  }
  const std::string log = dir.read("TARSIL.log");
  for (const auto& line : echo) EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A mistyped option stops the run before anything is read or written.
TEST(RunOptionsRuns, UnknownOptionStopsTheRun) {
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--bogus", "m"}, " Run option \"--bogus\" is not known\n"},
      {{"-x", "--batch", "m"}, " Run option \"-x\" is not known\n"},
      {{"--blpu", "m"}, " ... nearest known option: \"--blup\""},
      {{"m", "--batch"}, " ... the parameter file is named by the last command-line argument only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    dir.write("m.par", "ANALYSIS UNI\n");
    const RunResult r = run_tarsil(dir.path(), c.args);
    EXPECT_TRUE(stopped_with(r, c.said));
    EXPECT_EQ(r.out.find("Missing essential information"), std::string::npos) << r.out;
  }
}

// Without arguments the run reads "tarsil.par"; when there is none it says
// how to run.
TEST(RunOptionsRuns, NoArgumentsAndNoParameterFileSaysHowToRun) {
  TempDir dir;
  const RunResult r = run_tarsil(dir.path(), {});
  EXPECT_TRUE(stopped_with(r, " No parameter file given, and there is no \"tarsil.par\" in the working directory\n"
                              " ... run as: tarsil [options] <parameter file>   (\"tarsil --help\" lists the options)\n"));
}

TEST(RunOptionsRuns, InversionOptionInRunOptionsIsRefused) {
  TempDir dir;
  dir.write("RunOptions", "--invert\n");
  const RunResult r = run_tarsil(dir.path(), {});
  EXPECT_TRUE(stopped_with(r, "must be given on the command line"));
}

TEST(RunOptionsRuns, UnreadableValueStopsTheRun) {
  TempDir dir;
  const RunResult r = run_tarsil(dir.path(), {"--aireml2x"});
  EXPECT_TRUE(stopped_with(r, "Run option \"--aireml2x\" : can not read a number from \"2x\""));
}

}  // namespace
}  // namespace tarsil::testing
