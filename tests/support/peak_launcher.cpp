// A small program the tests start a run through when they measure the most
// memory the run holds resident. The system counts a process's peak from
// before it starts the program: a process forked from a large test program
// holds that program's pages at first, so a run forked from it would seem
// to peak at the test program's size. Forked from this program instead,
// the run's peak is its own.
//
//   peak_launcher <fd> <program> [<argument> ...]
//
// runs the program with the arguments (standard streams, environment and
// limits as this one has them), writes the run's peak in kB and a newline
// to file descriptor fd, and ends as the run ended: with its exit status,
// or 128 plus the number of the signal that ended it. A launcher killed
// takes the run with it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "peak_launcher: give a file descriptor, a program and its arguments\n");
    return 127;
  }
  const int fd = std::atoi(argv[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::close(fd);
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int raw = 0;
  struct rusage usage {};
  while (::wait4(pid, &raw, 0, &usage) < 0)
    if (errno != EINTR) return 127;
  const std::string peak = std::to_string(usage.ru_maxrss) + "\n";
  if (::write(fd, peak.data(), peak.size()) != static_cast<ssize_t>(peak.size())) return 127;
  ::close(fd);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}
