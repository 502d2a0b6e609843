// The lock of the working folder: taken whole with the run's process, host,
// start and command, given back at the end; a lock that a running process
// holds is not taken and its run is named; the lock of a process that has
// ended is taken over and said to be; a signal that ends the run removes
// the lock before the process ends.
#include "base/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "processes.h"

namespace tarsil::base {
namespace {

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string this_host() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(FolderLock, TakenWholeAndGivenBack) {
  {
    FolderLockAttempt a = take_folder_lock("tarsil --batch x.par");
    ASSERT_TRUE(a.lock.held());
    EXPECT_FALSE(a.holder);
    EXPECT_FALSE(a.stale);
    const std::string text = text_of(folder_lock_name);
    for (const std::string& line : {"process " + std::to_string(::getpid()) + "\n", "host " + this_host() + "\n",
                                    std::string("command tarsil --batch x.par\n"), std::string("started 20")})
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Nothing of the temporary name is left.
    for (const auto& entry : std::filesystem::directory_iterator("."))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    // A second attempt of the same process, as another run would, is refused.
    const FolderLockAttempt again = take_folder_lock("tarsil other.par");
    EXPECT_FALSE(again.lock.held());
    ASSERT_TRUE(again.holder);
    EXPECT_EQ(again.holder->pid, ::getpid());
  }
  EXPECT_FALSE(std::filesystem::exists(folder_lock_name));
}

// A lock file of the given process, its system lock held by a process that
// runs on (a run still going) or by none (a run that was killed).
void put_lock(long pid, const std::string& host) {
  std::ofstream(folder_lock_name) << "process " << pid << "\nhost " << host
                                  << "\nstarted 2025-03-01 14:02:11\ncommand tarsil --like1 big.par\n";
}

TEST(FolderLock, ALockHeldByARunningProcessIsNotTaken) {
  put_lock(0, this_host());
  const int fd = ::open(folder_lock_name, O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  testing::LiveProcess holder;  // holds the system lock with the file it inherits
  ::close(fd);
  put_lock(holder.pid(), this_host());
  const FolderLockAttempt a = take_folder_lock("tarsil x.par");
  EXPECT_FALSE(a.lock.held());
  EXPECT_FALSE(a.unlockable);
  ASSERT_TRUE(a.holder);
  EXPECT_EQ(a.holder->description(), "process " + std::to_string(holder.pid()) + " on host " + this_host() +
                                         ", started 2025-03-01 14:02:11: tarsil --like1 big.par");
  // The lock stays as its run left it.
  EXPECT_NE(text_of(folder_lock_name).find("process " + std::to_string(holder.pid())), std::string::npos);
}

TEST(FolderLock, TheLockOfAProcessThatEndedIsTakenOver) {
  for (const std::string& host : {this_host(), std::string("another-host")}) {
    SCOPED_TRACE(host);
    const long ended = testing::ended_process();
    put_lock(ended, host);
    {
      const FolderLockAttempt a = take_folder_lock("tarsil x.par");
      ASSERT_TRUE(a.lock.held());
      ASSERT_TRUE(a.stale);
      EXPECT_EQ(a.stale->pid, ended);
      EXPECT_EQ(a.stale->command, "tarsil --like1 big.par");
      EXPECT_NE(text_of(folder_lock_name).find("process " + std::to_string(::getpid()) + "\n"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(folder_lock_name));
  }
}

// A lock file that says nothing readable, its system lock free: taken over.
TEST(FolderLock, AnEmptyLockFileIsTakenOver) {
  std::ofstream(folder_lock_name).flush();
  const FolderLockAttempt a = take_folder_lock("tarsil x.par");
  ASSERT_TRUE(a.lock.held());
  ASSERT_TRUE(a.stale);
  EXPECT_EQ(a.stale->description(), "process (unknown)");
}

// A lock name that holds a folder or a named pipe can be neither taken nor
// taken over: the attempt says what the name holds, and leaves it as it is.
TEST(FolderLock, ALockThatIsNotAFileIsRefused) {
  struct Case {
    const char* kind;
    void (*make)();
  };
  const Case cases[] = {{"a directory", [] { std::filesystem::create_directory(folder_lock_name); }},
                        {"a named pipe", [] { ASSERT_EQ(::mkfifo(folder_lock_name, 0644), 0); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    c.make();
    const FolderLockAttempt a = take_folder_lock("tarsil x.par");
    EXPECT_FALSE(a.lock.held());
    EXPECT_FALSE(a.holder);
    EXPECT_FALSE(a.stale);
    EXPECT_FALSE(a.unlockable);
    EXPECT_EQ(a.not_a_file, c.kind);
    EXPECT_EQ(std::filesystem::status(folder_lock_name).type(),
              c.kind[2] == 'd' ? std::filesystem::file_type::directory : std::filesystem::file_type::fifo);
    for (const auto& entry : std::filesystem::directory_iterator("."))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    std::filesystem::remove(folder_lock_name);
  }
}

TEST(FolderLock, ASignalThatEndsTheRunRemovesTheLock) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A signal the process was started to ignore (a job put in the
      // background by a shell ignores SIGINT) ends no run: the test gives
      // the child the default.
      ::signal(signal_number, SIG_DFL);
      FolderLockAttempt a = take_folder_lock("tarsil x.par");
      if (!a.lock.held() || !std::filesystem::exists(folder_lock_name)) ::_exit(10);
      ::raise(signal_number);
      ::_exit(11);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_FALSE(std::filesystem::exists(folder_lock_name));
  }
}

}  // namespace
}  // namespace tarsil::base
