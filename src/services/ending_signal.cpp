#include "services/ending_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/folder_lock.h"
#include "state/ending_signal.h"

namespace tarsil {

namespace ending_signal_internal {

// The name of a signal that ends a run, and what sends it.
const char* name_of(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT (an interrupt: Ctrl-C)";
    case SIGTERM:
      return "SIGTERM (a request to end it: kill, or a batch system at the end of a job)";
    case SIGHUP:
      return "SIGHUP (its terminal or session ended)";
    default:
      return "that ends it";
  }
}

// Writes text whole to fd (a signal may interrupt a write).
void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n > 0) {
      text += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The handler: in the main thread (another thread passes the signal on to
// it), the lines to the screen and the log, then the end of base's handler.
// Only calls that a signal handler may make.
extern "C" void say_and_end(int signal_number) {
  if (base::pass_signal_to_main_thread(signal_number)) return;
  char line[512];
  std::size_t size = 0;
  for (const char* part : {" *** The run was ended by the signal ", name_of(signal_number), "\n"})
    for (const char* c = part; *c != '\0' && size + 1 < sizeof line; ++c) line[size++] = *c;
  const char* note = ending_signal.note[ending_signal.current ? 1 : 0];
  write_all(STDOUT_FILENO, line, size);
  write_all(STDOUT_FILENO, note, std::strlen(note));
  if (ending_signal.log_path[0] != '\0') {
    const int fd = ::open(ending_signal.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, line, size);
      write_all(fd, note, std::strlen(note));
      ::close(fd);
    }
  }
  base::end_run_by_signal(signal_number);
}

}  // namespace ending_signal_internal

void say_end_by_signal(const std::string& log_path) {
  if (log_path.size() < sizeof ending_signal.log_path) std::memcpy(ending_signal.log_path, log_path.c_str(), log_path.size() + 1);
  base::replace_ending_signal_handler(ending_signal_internal::say_and_end);
}

void set_ending_note(const std::string& lines) {
  const int next = ending_signal.current ? 0 : 1;
  char* to = ending_signal.note[next];
  std::size_t n = std::min(lines.size(), EndingSignalBlock::width - 2);
  std::memcpy(to, lines.data(), n);
  if (n > 0 && to[n - 1] != '\n') to[n++] = '\n';
  to[n] = '\0';
  ending_signal.current = next;
}

namespace ending_signal_internal {

std::string logl_text(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", x);
  return text;
}

}  // namespace ending_signal_internal

std::string bestpoint_note_unwritten(const std::string& name, bool exists) {
  return exists ? " ... \"" + name + "\" is as the run found it: this run has written no best point\n"
                : " ... this run has written no \"" + name + "\"\n";
}

std::string bestpoint_note(const std::string& name, double logl, bool kept, double kept_logl) {
  using ending_signal_internal::logl_text;
  if (kept)
    return " ... \"" + name + "\" holds the better point of an earlier run of this model and data, log L = " +
           logl_text(kept_logl) + " (this run's best so far: " + logl_text(logl) + ")\n";
  return " ... \"" + name + "\" holds the best point of this run so far, log L = " + logl_text(logl) +
         ": give -c to go on from it\n";
}

}  // namespace tarsil
