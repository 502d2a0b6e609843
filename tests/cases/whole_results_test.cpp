// Result files of the example analysis are put in place whole: a run
// stopped between the steps of its output keeps the older complete
// summary; a run that fails on a file system that fills leaves no
// temporary file and no file of its own half made; a later run removes the
// temporary files that killed runs left (not those of a run still going)
// and ends a cut last line of Iterates and the log before its own lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "processes.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

void copy_example(const TempDir& dir) {
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
}

// The names in the folder that carry ".tmp" (the program's temporary files
// are "<name>.tmp<process id>").
std::vector<std::string> temporary_files(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A random-regression analysis of test-day records (Legendre polynomials
// of order 2 for the animal): its estimates summary writes the variances
// along the control variable to files of their own before it is complete.
void write_test_day_model(const TempDir& dir) {
  Lcg r{2718};
  std::ostringstream ped, dat;
  dat.precision(10);
  const int n = 200, days[4] = {10, 90, 170, 250};
  std::vector<double> a0(n + 1, 0.0), a1(n + 1, 0.0);
  for (int i = 1; i <= n; ++i) {
    const int s = i > 20 ? 1 + static_cast<int>(r.uniform() * 10) : 0;
    const int d = i > 20 ? 11 + static_cast<int>(r.uniform() * 10) : 0;
    ped << i << " " << s << " " << d << "\n";
    const double f = s > 0 ? std::sqrt(0.5) : 1.0;
    a0[i] = f * std::sqrt(3.0) * r.normal() + 0.5 * (a0[s] + a0[d]);
    a1[i] = f * r.normal() + 0.5 * (a1[s] + a1[d]);
    if (i <= 20) continue;
    for (int t = 0; t < 4; ++t) {
      const double x = -1.0 + 2.0 * (days[t] - 10) / 240.0;
      dat << i << " " << 1 + i % 3 << " " << days[t] << " "
          << 20.0 + std::sqrt(0.5) * a0[i] + std::sqrt(1.5) * x * a1[i] + 1.5 * r.normal() << "\n";
    }
  }
  dir.write("td.ped", ped.str());
  dir.write("td.dat", dat.str());
  dir.write("td.par",
            "DATA td.dat\nanimal\nherd 3\ndim 300\ny\nEND\nPEDS td.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
            "RAN animal(2,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 2\n2.0 0.2 0.5\nVAR residual 1 HOM\n2.0\n");
}

// The output stage stopped between its steps (the estimates summary cannot
// write the correlations along the control variable): the residuals are
// written, and the older complete SumEstimates.out stands as it was, not a
// one-line file of the residual sums.
TEST(WholeResults, OutputStoppedBetweenItsStepsKeepsTheOlderSummary) {
  TempDir dir;
  write_test_day_model(dir);
  const std::string older = " an older complete summary\n======== end of file ========\n";
  dir.write("SumEstimates.out", older);
  fs::create_symlink("/dev/full", dir.path() / "RanRegCorrels.dat");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "td.par"});
  EXPECT_TRUE(stopped_with(r, "Error writing file \"RanRegCorrels.dat\": No space left on device")) << r.out << r.err;
  EXPECT_NE(r.out.find("SS residuals"), std::string::npos) << r.out;
  EXPECT_TRUE(dir.exists("Residuals.dat"));
  EXPECT_EQ(dir.read("SumEstimates.out"), older);
  EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
}

// Runs on a file system that fills at several points of the set-up (no
// file may grow beyond the limit, as "ulimit -f" sets it, the signal of the
// limit at its default): each stops naming the file it could not write and
// leaves no temporary file and no lock of the folder; every older file that the run did not
// complete stands as it was (the pedigree summary too, of which the run
// had written some parts), and one it completed is whole.
TEST(WholeResults, RunThatFailsOnAFullFileSystemLeavesNoTemporaryFile) {
  struct Case {
    long limit;          // bytes a file may hold
    const char* file;    // the file the run cannot write
    bool reduced_done;   // ReducedPedFile.dat is put in place before it
  };
  const std::vector<std::string> olders{"ReducedPedFile.dat", "SumPedigree.out", "OperationCounts",
                                        "SumModel.out", "SumEstimates.out", "Residuals.dat"};
  for (const Case& c : std::initializer_list<Case>{{8192, "ReducedPedFile.dat", false},
                                                   {65536, "nrminvers1.bin", true},
                                                   {81920, "PrunedPedFile1.dat", true}}) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    copy_example(dir);
    for (const std::string& name : olders) dir.write(name, "older complete " + name + "\n");
    const RunResult r = run_tarsil_limited(dir.path(), {"--batch", "gryphon.par"}, c.limit);
    EXPECT_TRUE(stopped_with(r, std::string("Error writing file \"") + c.file + "\": File too large"))
        << r.out << r.err;
    EXPECT_EQ(temporary_files(dir), std::vector<std::string>{});
    EXPECT_FALSE(dir.exists("TARSIL.lock"));
    if (std::find(olders.begin(), olders.end(), c.file) == olders.end()) {
      EXPECT_FALSE(dir.exists(c.file));
    }
    for (const std::string& name : olders) {
      SCOPED_TRACE(name);
      if (name == "ReducedPedFile.dat" && c.reduced_done) continue;
      EXPECT_EQ(dir.read(name), "older complete " + name + "\n");
    }
    if (c.reduced_done) {
      // Whole lines of animal, sire and dam (and the type column).
      const std::string text = dir.read("ReducedPedFile.dat");
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      const auto rows = words_by_line(text);
      ASSERT_GE(rows.front().size(), 3u);
      for (const auto& row : rows) EXPECT_EQ(row.size(), rows.front().size());
    }
  }
}

// The lines of a text; a text that does not end in a line end has a last
// line without one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// After a killed run: the next run ends the cut last lines of Iterates and
// the log before its own, removes the temporary files of the ended run and
// says so in the log, and leaves those of a running process alone.
TEST(WholeResults, NextRunCleansUpAfterAKilledRun) {
  TempDir dir;
  copy_example(dir);
  const std::string iterates = "AI     1  -1311.52\nAI     2  -13";
  const std::string log = " \"TARSIL\" started  12.5\n Programmed (err";
  dir.write("Iterates", iterates);
  dir.write("TARSIL.log", log);
  const LiveProcess live;
  const long ended = ended_process();
  const std::vector<std::string> litter{"BestPoint.tmp" + std::to_string(ended),
                                        "SumEstimates.out.tmp" + std::to_string(ended)};
  const std::string going = "Residuals.dat.tmp" + std::to_string(live.pid());
  for (const std::string& name : litter) dir.write(name, "cut");
  dir.write(going, "being written");

  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_EQ(temporary_files(dir), std::vector<std::string>{going});
  EXPECT_EQ(dir.read(going), "being written");

  // The cut lines are ended; the run's own lines follow, whole.
  for (const auto& [name, before] : {std::pair{"Iterates", iterates}, std::pair{"TARSIL.log", log}}) {
    SCOPED_TRACE(name);
    const std::string text = dir.read(name);
    ASSERT_EQ(text.substr(0, before.size() + 1), before + "\n");
    const std::vector<std::string> old_lines = lines_of(before), lines = lines_of(text);
    ASSERT_GT(lines.size(), old_lines.size());
    EXPECT_EQ(lines[old_lines.size() - 1], old_lines.back());
    EXPECT_EQ(text.back(), '\n');
  }
  const std::vector<std::string> iterate_lines = lines_of(dir.read("Iterates"));
  EXPECT_EQ(iterate_lines[2].substr(0, 2), "AI") << dir.read("Iterates");
  const std::string written = dir.read("TARSIL.log");
  EXPECT_EQ(lines_of(written)[2].find(" Date "), 0u) << written;
  EXPECT_EQ(lines_of(written)[3].find(" \"TARSIL\" started"), 0u) << written;
  for (const std::string& name : litter)
    EXPECT_NE(written.find(" Removed \"" + name + "\": temporary file of an earlier run (process " +
                           std::to_string(ended) + ") that no longer runs\n"),
              std::string::npos)
        << written;
  EXPECT_EQ(written.find(going), std::string::npos);
}

}  // namespace
}  // namespace tarsil::testing
