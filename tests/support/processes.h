// Processes for the tests of files left by other runs: one still going and
// one that has ended, by their ids; and a body run in a child process, for
// the tests of what a process holds or sets for itself.
#pragma once

#include <functional>
#include <string>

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

// What a body run in a child process said: the text it returned (empty
// where all was as expected), and whether the child ended by returning it.
struct ChildSaid {
  bool ended = false;
  std::string text;
};

// Runs body in a child process (forked: the child holds a copy of the
// test's memory, and its own settings end with it) and returns its text.
// The body keeps to one thread where the test process has started others
// (a child has only the thread that forked it).
inline ChildSaid in_child(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe(ends) != 0) return {false, "no pipe for the child"};
  const pid_t child = ::fork();
  if (child < 0) return {false, "no child process"};
  if (child == 0) {
    ::close(ends[0]);
    const std::string text = body();
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(ends[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  ChildSaid said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) said.text.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  said.ended = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return said;
}

}  // namespace tarsil::testing
