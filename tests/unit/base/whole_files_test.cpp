// Result files put in place whole: files that several steps of a run write,
// records appended to a file that runs extend, the temporary files that a
// killed run leaves, and the cut last line of a listing extended in place.
#include "base/whole_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/records.h"
#include "base/stops.h"
#include "processes.h"
#include "scratch_dir.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

std::string stop_text(auto&& f) {
  try {
    f();
  } catch (const ProgrammedStop& e) {
    return e.text();
  }
  return "(no stop)";
}

// The names in the working directory, sorted.
std::vector<std::string> folder() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the time a file was last changed to seconds before now.
void changed_ago(const std::string& name, long seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

class WholeFiles : public ScratchDirTest {};

// The parts that several steps write reach the file's name only together:
// until the file is finished the older file stays, a stop removes the
// parts, and a file started from what earlier runs left keeps that first.
TEST_F(WholeFiles, StagedPartsGoInPlaceTogether) {
  dir_.write("SumPedigree.out", "older complete summary\n");
  {
    base::StagedPart head("SumPedigree.out", base::StagedStart::fresh);
    head << "head\n";
    head.close_part();
  }
  {
    base::StagedPart more("SumPedigree.out");
    more << "counts\n";
    more.close_part();
  }
  EXPECT_TRUE(base::is_staged("SumPedigree.out"));
  EXPECT_EQ(dir_.read("SumPedigree.out"), "older complete summary\n");
  base::finish_staged("SumPedigree.out");
  EXPECT_FALSE(base::is_staged("SumPedigree.out"));
  EXPECT_EQ(dir_.read("SumPedigree.out"), "head\ncounts\n");
  EXPECT_EQ(folder(), std::vector<std::string>{"SumPedigree.out"});

  // A stop after some parts: the older file as it was, nothing left over.
  {
    base::StagedPart head("SumPedigree.out", base::StagedStart::fresh);
    head << "a newer head\n";
    head.close_part();
  }
  base::discard_staged();
  EXPECT_EQ(dir_.read("SumPedigree.out"), "head\ncounts\n");
  EXPECT_EQ(folder(), std::vector<std::string>{"SumPedigree.out"});

  // Extended: the older bytes first; the normal end puts every staged file
  // in place.
  for (const char* name : {"PoolEstimates.out", "CovSamples_ALL.dat"}) {
    base::StagedPart part(name, base::StagedStart::extend);
    part << name << "\n";
    part.close_part();
  }
  {
    base::StagedPart part("PoolEstimates.out");
    part << "second part\n";
    part.close_part();
  }
  dir_.write("CovSamples_ALL.dat", "replaced while staged\n");
  EXPECT_FALSE(dir_.exists("PoolEstimates.out"));
  base::finish_all_staged();
  EXPECT_EQ(dir_.read("PoolEstimates.out"), "PoolEstimates.out\nsecond part\n");
  EXPECT_EQ(dir_.read("CovSamples_ALL.dat"), "CovSamples_ALL.dat\n");
  EXPECT_EQ(folder(), (std::vector<std::string>{"CovSamples_ALL.dat", "PoolEstimates.out", "SumPedigree.out"}));
}

// A part that cannot be written stops the run naming the file; a folder of
// the name cannot be started.
TEST_F(WholeFiles, StagedPartOnAFullDeviceStops) {
  fs::create_symlink("/dev/full", "SumPedigree.out");
  EXPECT_EQ(stop_text([] {
              base::StagedPart part("SumPedigree.out", base::StagedStart::fresh);
              part << std::string(1 << 16, 'x');
              part.close_part();
            }),
            "Error writing file \"SumPedigree.out\": No space left on device");
  base::discard_staged();
  EXPECT_TRUE(fs::is_symlink("SumPedigree.out"));
  fs::create_directory("PoolEstimates.out");
  EXPECT_EQ(stop_text([] { base::StagedPart part("PoolEstimates.out"); }),
            "Error opening file \"PoolEstimates.out\" for writing: Is a directory");
}

// Records appended to a file that runs extend: the older records and the
// new ones replace the file together, so a stop before the end leaves the
// older file, and the file keeps its permissions.
TEST_F(WholeFiles, AppendedRecordsReplaceTheFileWhole) {
  dir_.write("aic.out", "run 1\n");
  ASSERT_EQ(::chmod("aic.out", 0640), 0);
  EXPECT_EQ(stop_text([] {
              base::TextOutFile out("aic.out", base::TextOutFile::Mode::append);
              out << "run 2\n";
              out.check();
              throw ProgrammedStop("exit");
            }),
            "exit");
  EXPECT_EQ(dir_.read("aic.out"), "run 1\n");
  EXPECT_EQ(folder(), std::vector<std::string>{"aic.out"});
  {
    base::TextOutFile out("aic.out", base::TextOutFile::Mode::append);
    out << "run 2\n";
    EXPECT_EQ(dir_.read("aic.out"), "run 1\n");
    out.commit();
  }
  EXPECT_EQ(dir_.read("aic.out"), "run 1\nrun 2\n");
  EXPECT_EQ(fs::status("aic.out").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(folder(), std::vector<std::string>{"aic.out"});

  // A file that a run would start: not made at all when the run stops.
  EXPECT_EQ(stop_text([] {
              base::TextOutFile out("OperationCounts", base::TextOutFile::Mode::append);
              out << "AMD   1234   5678\n";
              throw ProgrammedStop("exit");
            }),
            "exit");
  EXPECT_EQ(folder(), std::vector<std::string>{"aic.out"});
}

TEST(TempNames, ProcessIdOfTheProgramsPattern) {
  struct Case {
    const char* name;
    long pid;
  };
  for (const Case& c : std::initializer_list<Case>{{"SumEstimates.out.tmp4242", 4242},
                                                   {"BestPoint.tmp7", 7},
                                                   {"a.tmp.tmp99", 99},
                                                   {"ReducedPedFile.dat.tmp", 0},
                                                   {".tmp123", 0},
                                                   {"notes.tmp0123", 0},
                                                   {"data.tmp12a", 0},
                                                   {"x.tmp99999999999", 0},
                                                   {"Residuals.dat", 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::temp_name_pid(c.name), c.pid);
  }
}

// Temporary files of processes that ended are removed; those of a running
// process stay, unless it started after the file last changed (its id
// recycled); names of other patterns and links stay.
TEST_F(WholeFiles, LeftoverTemporaryFilesOfEndedRunsAreRemoved) {
  const LiveProcess live;
  const long ended = ended_process();
  const std::string of_ended = "SumEstimates.out.tmp" + std::to_string(ended);
  const std::string of_live = "BestPoint.tmp" + std::to_string(live.pid());
  const std::string recycled = "Residuals.dat.tmp" + std::to_string(live.pid());
  const std::string own = "Iterates.tmp" + std::to_string(::getpid());
  for (const std::string& name : {of_ended, of_live, recycled, own, std::string("ReducedPedFile.dat.tmp"),
                                  std::string("notes.tmp0123")})
    dir_.write(name, "x\n");
  fs::create_symlink("/dev/null", "FixSolutions.out.tmp" + std::to_string(ended));
  changed_ago(recycled, 3600);
  EXPECT_FALSE(base::process_may_have_written(ended, ::time(nullptr)));
  EXPECT_TRUE(base::process_may_have_written(live.pid(), ::time(nullptr)));

  const std::vector<std::string> removed = base::remove_leftover_temps();
  std::vector<std::string> want{recycled, of_ended};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  std::vector<std::string> left{of_live, own, "FixSolutions.out.tmp" + std::to_string(ended), "ReducedPedFile.dat.tmp",
                                "notes.tmp0123"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(folder(), left);
}

// A listing whose last line was cut gets its line end, once; a whole
// listing, an empty one, a missing one and a device are left alone.
TEST_F(WholeFiles, CutLastLineIsEnded) {
  struct Case {
    const char* before;
    const char* after;
    bool ended;
  };
  for (const Case& c : std::initializer_list<Case>{{"AI 1 -12.5\nAI 2 -1", "AI 1 -12.5\nAI 2 -1\n", true},
                                                   {"AI 1 -12.5\n", "AI 1 -12.5\n", false},
                                                   {"", "", false}}) {
    SCOPED_TRACE(c.before);
    dir_.write("Iterates", c.before);
    EXPECT_EQ(base::end_cut_line("Iterates"), c.ended);
    EXPECT_EQ(dir_.read("Iterates"), c.after);
    EXPECT_FALSE(base::end_cut_line("Iterates"));
    EXPECT_EQ(dir_.read("Iterates"), c.after);
  }
  EXPECT_FALSE(base::end_cut_line("TARSIL.log"));
  EXPECT_FALSE(dir_.exists("TARSIL.log"));
  EXPECT_FALSE(base::end_cut_line("/dev/null"));
}

}  // namespace
}  // namespace tarsil::testing
