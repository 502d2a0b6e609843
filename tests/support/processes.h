// Processes for the tests of files left by other runs: one still going and
// one that has ended, by their ids.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarsil::testing {

// A process that waits until it is killed, as a run still going would;
// killed and waited for when the object goes out of scope.
class LiveProcess {
 public:
  LiveProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~LiveProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  long pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The id of a process that has ended and been waited for.
inline long ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace tarsil::testing
