// Runs of the built program: start-up, the log, the stop at the first
// step that is not available yet, and one run at a time in a folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "processes.h"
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

// A run in a folder that another run holds stops before it writes a file of
// its own, naming the folder and that run (its process, host, start and
// command); a run that only prints goes on; once the other run has ended,
// killed without giving the lock back, the next run takes the lock over,
// says so, and gives it back at its end.
TEST(RunControl, OneRunAtATimeInAFolder) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    std::filesystem::copy_file(source_path(std::string("examples/") + f), dir.path() / f);
  const std::filesystem::path lock = dir.path() / "TARSIL.lock";
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  long holder_pid = 0;
  {
    // The other run: a process that holds the lock of the system on the
    // lock file it inherits.
    std::ofstream(lock).flush();
    const int fd = ::open(lock.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    LiveProcess other;
    ::close(fd);
    holder_pid = other.pid();
    std::ofstream(lock) << "process " << holder_pid << "\nhost " << host
                        << "\nstarted 2025-03-01 14:02:11\ncommand tarsil --like1 big.par\n";
    const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, " The working folder \"" + dir.path().string() + "\" is in use by another run of TARSIL:"));
    EXPECT_NE(r.out.find(" ... process " + std::to_string(holder_pid) + " on host " + host +
                         ", started 2025-03-01 14:02:11: tarsil --like1 big.par\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("run this analysis in a folder of its own"), std::string::npos) << r.out;
    for (const char* written : {"SumModel.out", "recoded1.bin", "BestPoint", "Iterates"})
      EXPECT_FALSE(dir.exists(written)) << written;
    EXPECT_NE(dir.read("TARSIL.lock").find("process " + std::to_string(holder_pid)), std::string::npos);
    EXPECT_TRUE(ended_normally(run_tarsil(dir.path(), {"--help"})));
  }
  // The other run is gone, its lock file left behind.
  ASSERT_TRUE(std::filesystem::exists(lock));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_NE(r.out.find(" Took over the lock \"TARSIL.lock\" of an earlier run that no longer runs (process " +
                       std::to_string(holder_pid) + " on host "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(dir.exists("BestPoint"));
  EXPECT_FALSE(std::filesystem::exists(lock));
  // A refusal gives the lock back too.
  EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {"--batch", "nothing_here"}), "Can not open parameter file !"));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A lock name that holds a folder stops the run before it writes a file,
// naming the folder's lock and what it is; the folder stays.
TEST(RunControl, ALockThatIsAFolderStopsTheRun) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    std::filesystem::copy_file(source_path(std::string("examples/") + f), dir.path() / f);
  std::filesystem::create_directory(dir.path() / "TARSIL.lock");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  EXPECT_TRUE(stopped_with(r, " The lock of the working folder, \"" + (dir.path() / "TARSIL.lock").string() +
                                  "\", is a directory, not a file:"));
  EXPECT_NE(r.out.find("remove or rename it"), std::string::npos) << r.out;
  for (const char* written : {"SumModel.out", "recoded1.bin", "BestPoint", "Iterates"})
    EXPECT_FALSE(dir.exists(written)) << written;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "TARSIL.lock"));
}

}  // namespace
}  // namespace tarsil::testing
