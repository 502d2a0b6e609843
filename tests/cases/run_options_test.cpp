// Runs of the built program that exercise the run options: the listings,
// the echo of the options from every source, and refused options.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "dense_loglike.h"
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

void copy_gryphon(const TempDir& dir) {
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
}

// A line of RunOptions that cannot be taken is refused naming the file and
// the line, and nothing points to the command line.
TEST(RunOptionsRuns, RefusedLinesOfRunOptionsNameTheFileAndTheLine) {
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> said;
  } cases[] = {
      {"indented", "--like1\n  --batch\n",
       {" Run options file \"RunOptions\", line 2: \"  --batch\" begins with a blank",
        " ... give one option a line, from the line's first column"}},
      {"indented by a tab", "# options\n\t--batch\n", {" Run options file \"RunOptions\", line 2: \" --batch\" begins with a blank"}},
      {"a byte-order mark, then a line that begins with a blank", "\xEF\xBB\xBF --batch\n--like1\n",
       {" Run options file \"RunOptions\", line 1: \" --batch\" begins with a blank"}},
      {"unknown option", "--batch\n--bogus\n",
       {" Run option \"--bogus\" is not known", " ... the option is on line 2 of \"RunOptions\""}},
      {"unknown word", "--batch\n\nbatch\n", {" Run option \"batch\" is not known", " ... the option is on line 3 of \"RunOptions\""}},
      {"value refused", "--modaim-1\n",
       {" Run option \"--modaim-1\" : the method \"-1\" is below 0", " ... the option is on line 1 of \"RunOptions\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copy_gryphon(dir);
    dir.write("RunOptions", c.file);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
    for (const std::string& text : c.said) EXPECT_TRUE(stopped_with(r, text)) << text;
    EXPECT_EQ((r.out + r.err).find("command-line argument"), std::string::npos) << r.out;
  }
}

TEST(RunOptionsRuns, UnreadableValueStopsTheRun) {
  TempDir dir;
  const RunResult r = run_tarsil(dir.path(), {"--aireml2x"});
  EXPECT_TRUE(stopped_with(r, "Run option \"--aireml2x\" : can not read a number from \"2x\""));
}

// Options that cannot do what they say in the run given stop it with a
// line that names the option (and the file where one is the cause) and
// says what to give, before the text that the step itself prints.
TEST(RunOptionsRuns, OptionsThatCannotWorkInTheRunStopNamingTheOption) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> said;
  } cases[] = {
      {{"--snpb"}, {" Run option \"--snpb\": parameter file \"gryphon.par\" names no marker effect",
                    "give a SPECIAL line MARKER <effect> <number of markers>"}},
      {{"--blupm"}, {" Run option \"--blupm\" writes out the equations only when they are dense"}},
      {{"--readai"}, {" Run option \"--readai\" takes the sampling errors from \"AvInfoCovs\""}},
      // The sparse-inverse route is held back: the run stops at the first
      // average-information iterate, saying why.
      {{"--derinv"}, {" Run option \"--derinv\": first derivatives from the sparse inverse are not released",
                      "give \"--dare\" as well to use them", "TARSIL is work in progress"}},
      {{"--ppproc"}, {" Run option \"--ppproc\": pedigree file \"gryphon.ped\" is read as a pre-processed one",
                      "or leave out \"--ppproc\"", "line 1: too few values, 3 found where 5 are expected"}},
      {{"--dpproc"}, {" Run option \"--dpproc\": code ", " in data file \"gryphon.dat\" is not a level number of its effect",
                      "or leave out \"--dpproc\""}},
      {{"--emalg0"}, {" Run option \"--emalg0\" : the number of rounds \"0\" is below 1"}},
      {{"--factdp200"}, {" Run option \"--factdp200\" : the percentage \"200\" is not above 0 and at most 100"}},
      // A raised operational zero fails the tests of a sound pedigree: the
      // stop names the option after its own message.
      {{"--zero1"}, {" NRM inverse: small diagonal found!",
                     " ... the run option \"--zero1\" (command line) sets the operational zero to 0.1 (built-in 1e-8)",
                     " ... run without it, or give a larger n (a smaller zero), e.g. --zero8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    copy_gryphon(dir);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--batch");
    args.push_back("gryphon.par");
    const RunResult r = run_tarsil(dir.path(), args);
    for (const std::string& text : c.said) EXPECT_TRUE(stopped_with(r, text)) << text;
    EXPECT_FALSE(dir.exists("SumEstimates.out"));
    // Only a raised operational zero is named after the stop, on the
    // screen and in the log.
    const bool zero = c.args[0].rfind("--zero", 0) == 0;
    EXPECT_EQ(r.out.find("sets the operational zero") != std::string::npos, zero) << r.out;
    EXPECT_EQ(dir.read("TARSIL.log").find("sets the operational zero") != std::string::npos, zero);
  }
  // A folder in place of the file of run options.
  TempDir dir;
  copy_gryphon(dir);
  std::filesystem::create_directory(dir.path() / "RunOptions");
  EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {"--batch", "gryphon.par"}),
                           " \"RunOptions\" in the working folder is a folder, not a file of run options"));
}

// Pre-processed data (--dpproc): each code is the level number of its
// effect, and the run is that of the same data with codes. Its log L is
// the dense REML log L formed here.
TEST(RunOptionsRuns, PreprocessedDataAreLevelNumbers) {
  constexpr int n = 12;
  std::ostringstream dat, coded;  // level numbers; herd codes 10, 20, 30
  dat.precision(17);
  coded.precision(17);
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 4, 0.0);
  std::vector<int> herd(n), grp(n);
  for (int i = 0; i < n; ++i) {
    herd[i] = i % 3 + 1;
    grp[i] = (7 * i) % 4 + 1;
    const double y = 10.0 + herd[i] + 0.5 * grp[i] + std::sin(1.7 * i);
    dat << i + 1 << " " << herd[i] << " " << grp[i] << " " << y << "\n";
    coded << i + 1 << " " << 10 * herd[i] << " " << grp[i] << " " << y << "\n";
    xy[static_cast<std::size_t>(herd[i] - 1) * n + i] = 1.0;
    xy[static_cast<std::size_t>(3) * n + i] = y;
  }
  // V = 0.5 ZZ' + I.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) v[static_cast<std::size_t>(j) * n + i] = (grp[i] == grp[j] ? 0.5 : 0.0) + (i == j ? 1.0 : 0.0);
  const double want = -0.5 * reml_minus2logl(v, xy, n, 3);
  const std::string par =
      "DATA d.dat\nid\nherd 3\ngrp 4\ny\nEND\nANALYSIS UNI\nMODEL\nSUBJ id\nFIX herd\nRAN grp IDE\nTRAIT y -99\nEND MODEL\n"
      "VAR grp 1\n0.5\nVAR residual 1\n1.0\n";
  TempDir dir;
  dir.write("d.dat", dat.str());
  dir.write("m.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "--dpproc", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_NEAR(printed_logl(r), want, 1e-9 * std::abs(want));

  // Codes that are no level numbers.
  TempDir other;
  other.write("d.dat", coded.str());
  other.write("m.par", par);
  const RunResult c = run_tarsil(other.path(), {"--batch", "--like1", "--dpproc", "m.par"});
  EXPECT_TRUE(stopped_with(c, " Run option \"--dpproc\": code 10 in data file \"d.dat\" is not a level number of its "
                              "effect (1 to 3)\n"));
  // Without the option the codes are looked up: the same log L.
  const RunResult u = run_tarsil(other.path(), {"--batch", "--like1", "m.par"});
  ASSERT_TRUE(ended_normally(u)) << u.out;
  EXPECT_NEAR(printed_logl(u), want, 1e-9 * std::abs(want));
}

// A run that solves the equations at given covariance matrices ends, as an
// estimation does, with the list of the files it wrote: directly, densely,
// iteratively (which writes no residuals; with the equations written out,
// the equation file holds the solutions) and in the single-step modes.
TEST(RunOptionsRuns, SolutionRunsEndWithTheFilesWritten) {
  const std::vector<std::string> single_step = {"single_step.par", "single_step.dat", "single_step.ped",
                                                "genotypes.txt", "animal.gin", "animal.codes"};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> files;
    bool single_step_example;
  } cases[] = {
      {{"--blup"}, {"FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat"}, false},
      {{"--blupm", "--dense"},
       {"FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat", "MMECoeffMatrix.dat", "MMEEqNos+Solns.dat",
        "MMECoeffMatrix.dat.inv"},
       false},
      {{"--solvit"}, {"FixSolutions.out", "RnSoln_animal.dat"}, false},
      {{"--solvit", "--mmeout"}, {"MMECoeffMatrix.dat", "MMEEqNos+Solns.dat"}, false},
      {{"--s1step"}, {"FixSolutions.out", "RnSoln_animal.dat"}, true},
      {{"--s2step"}, {"FixSolutions.out", "RnSoln_animal.dat"}, true},
      {{"--s5step"}, {"FixSolutions.out", "RnSoln_animal.dat"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    TempDir dir;
    if (c.single_step_example)
      for (const std::string& f : single_step) dir.write(f, read_file(source_path("examples/single_step/" + f)));
    else
      copy_gryphon(dir);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--batch");
    args.push_back(c.single_step_example ? "single_step.par" : "gryphon.par");
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const std::size_t head = r.out.find(" Solutions of the mixed model equations at the covariance matrices of the run:\n");
    ASSERT_NE(head, std::string::npos) << r.out;
    const std::size_t end = r.out.find(" Total time used", head);
    ASSERT_NE(end, std::string::npos);
    const std::string list = r.out.substr(head, end - head);
    std::size_t named = 0;
    for (std::size_t a = list.find('"'); a != std::string::npos; a = list.find('"', a + 1)) {
      const std::size_t b = list.find('"', a + 1);
      const std::string file = list.substr(a + 1, b - a - 1);
      EXPECT_TRUE(dir.exists(file)) << file;
      ++named;
      a = b;
    }
    EXPECT_EQ(named, c.files.size()) << list;
    for (const std::string& f : c.files) {
      std::string quoted = f;
      quoted.insert(quoted.begin(), '"');
      quoted.push_back('"');
      EXPECT_NE(list.find(quoted), std::string::npos) << f;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
