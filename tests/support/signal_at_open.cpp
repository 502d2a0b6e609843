// A library that the tests preload into a run of the program (LD_PRELOAD)
// to end it by a signal at one chosen moment of its work, the same moment
// in every run, whatever the load of the machine: right after the n-th
// opening of a file whose name begins with a given text.
//
//   SIGNAL_AT_OPEN="<signal number>:<beginning of the file name>:<n>"
//
// The name is compared after its last '/', so "recoded1.bin" matches the
// file itself and its temporary names. Once that opening has succeeded the
// signal is sent to the thread that opened the file. The program's main
// thread takes it there; any other thread then waits for the end of the
// process where it stands, so that it writes nothing more (after two
// minutes it aborts the run, which a test then sees as the wrong end).
// Without the setting the library changes nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct Setting {
  int signal_number = 0;
  char name[256] = {};
  long n = 0;
};

Setting read_setting() {
  Setting s;
  const char* text = std::getenv("SIGNAL_AT_OPEN");
  if (text == nullptr) return s;
  int used = 0;
  if (std::sscanf(text, "%d:%255[^:]:%ld%n", &s.signal_number, s.name, &s.n, &used) != 3 ||
      text[used] != '\0' || s.n < 1)
    s.signal_number = 0;
  return s;
}

const Setting& setting() {
  static const Setting s = read_setting();
  return s;
}

std::atomic<long> openings{0};

void opened(const char* path, bool ok) {
  const Setting& s = setting();
  if (!ok || s.signal_number == 0 || path == nullptr) return;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (std::strncmp(name, s.name, std::strlen(s.name)) != 0) return;
  if (openings.fetch_add(1) + 1 != s.n) return;
  ::raise(s.signal_number);
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return;
  const std::time_t until = std::time(nullptr) + 120;
  while (std::time(nullptr) < until) ::usleep(10000);
  std::abort();
}

template <class F>
F next(const char* symbol) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

mode_t mode_of(int flags, va_list& rest) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(rest, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  const int fd = real(path, flags, mode);
  opened(path, fd >= 0);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  const int fd = real(path, flags, mode);
  opened(path, fd >= 0);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  const int fd = real(dir, path, flags, mode);
  opened(path, fd >= 0);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  const int fd = real(dir, path, flags, mode);
  opened(path, fd >= 0);
  return fd;
}

FILE* fopen(const char* path, const char* how) {
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  FILE* f = real(path, how);
  opened(path, f != nullptr);
  return f;
}

FILE* fopen64(const char* path, const char* how) {
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  FILE* f = real(path, how);
  opened(path, f != nullptr);
  return f;
}

}  // extern "C"
