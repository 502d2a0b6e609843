// The environment a run of the program starts in: how the threads of the
// OpenMP runtime and of the BLAS wait, and how many of them an
// address-space limit leaves room for, set before any shared library
// starts. Linked into the program and into every benchmark program, so
// that a benchmark measures the threads as the program runs them.
#include <fcntl.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/stops.h"

#include "main/start_threads.h"
#include "main/thread_wait.h"
#include "services/threads.h"

namespace {

// How the program can be started again with the same command: the file
// to start (named as the system named it, so that the process keeps its
// name) and the arguments, or, when that is not possible, why not.
struct Restart {
  const char* file = nullptr;    // null: no start again
  char* const* argv = nullptr;   // the arguments of the new start
  const char* why_not = nullptr; // when file is null
};

bool same_file(const char* a, const char* b) {
  struct stat x {}, y {};
  return a != nullptr && b != nullptr && stat(a, &x) == 0 && stat(b, &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// The whole command line of the process as the system started it
// (/proc/self/cmdline), as arguments; null when it cannot be read. Under the
// dynamic loader it holds the loader, its options, the program and its
// arguments, of which argv holds only the last two.
char** command_line() {
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::size_t size = 0, room = 4096;
  auto* text = static_cast<char*>(std::malloc(room + 1));
  for (ssize_t n = 1; text != nullptr && n > 0;) {
    if (size == room) {
      room *= 2;
      auto* more = static_cast<char*>(std::realloc(text, room + 1));
      if (more == nullptr) std::free(text);
      text = more;
      if (text == nullptr) break;
    }
    n = read(fd, text + size, room - size);
    if (n > 0) size += static_cast<std::size_t>(n);
  }
  close(fd);
  if (text == nullptr || size == 0) {
    std::free(text);
    return nullptr;
  }
  text[size] = '\0';
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) count += text[i] == '\0';
  if (text[size - 1] != '\0') ++count;
  auto** args = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
  if (args == nullptr) {
    std::free(text);
    return nullptr;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < size && k < count; i += std::string_view(text + i).size() + 1) args[k++] = text + i;
  args[k] = nullptr;
  return args;
}

// Started directly (the path the system was given, AT_EXECFN, names the file
// /proc/self/exe is): that path and argv, so that the process keeps the name
// of its file (started through /proc/self/exe it would be named "exe").
// Started through the dynamic loader by hand ("ld-linux-x86-64.so.2
// tarsil ..."; the C library then gives the program's path as AT_EXECFN and
// /proc/self/exe is the loader): the loader again, by the path the command
// gave it, with the whole command line, its options included.
Restart how_to_restart(char** argv) {
  Restart r;
  const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started == nullptr) {
    r.why_not = "the system does not say by which path the program was started";
    return r;
  }
  if (same_file(started, "/proc/self/exe")) {
    r.file = started;
    r.argv = argv;
    return r;
  }
  char** whole = command_line();
  if (whole == nullptr || whole[0] == nullptr) {
    r.why_not = "the program was started through the dynamic loader and its command line (/proc/self/cmdline) "
                "cannot be read";
    return r;
  }
  if (!same_file(whole[0], "/proc/self/exe")) {
    r.why_not = "the program was started through another program whose file its command line does not name";
    return r;
  }
  r.file = whole[0];
  r.argv = whole;
  return r;
}

void put(char*& p, char* end, std::string_view text);
void put_number(char*& p, char* end, long long v);
void put_reason(char*& p, char* end, const char* why, std::string_view failed, int error_number);

// A note on the error output, written with the system's calls (nothing of
// the C++ library has started): the run goes on with the libraries'
// defaults for the wait of their threads.
void note_no_restart(const char* why, int error_number) {
  char text[512];
  char* p = text;
  char* const end = text + sizeof text - 1;
  put(p, end, " Note: the program could not start itself again to set how the threads of its libraries wait (");
  put_reason(p, end, why, "starting it again", error_number);
  put(p, end, "): they wait as the libraries choose; set OMP_WAIT_POLICY=passive and OPENBLAS_THREAD_TIMEOUT=4 "
              "to keep idle threads from spinning\n");
  (void)!write(2, text, static_cast<std::size_t>(p - text));
}

// Bytes this process has mapped (0 when the system does not tell), read
// with the system's calls alone: nothing of the C++ library has started.
std::uint64_t mapped_bytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  std::uint64_t pages = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pages = pages * 10 + (text[i] - '0');
  const long page = sysconf(_SC_PAGESIZE);
  return pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// The processors the run may use, as the OpenMP runtime counts them.
int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// The address-space limit, 0 when there is none.
std::uint64_t soft_limit(int resource) {
  struct rlimit r {};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

void put(char*& p, char* end, std::string_view text) {
  for (const char c : text)
    if (p < end) *p++ = c;
}

void put_number(char*& p, char* end, long long v) {
  char number[24];
  put(p, end, std::string_view(number, std::to_chars(number, number + sizeof number, v).ptr - number));
}

// Why the start could not go on: the reason given, or the attempt that
// failed with its system error.
void put_reason(char*& p, char* end, const char* why, std::string_view failed, int error_number) {
  if (why != nullptr) {
    put(p, end, why);
    return;
  }
  put(p, end, failed);
  put(p, end, " failed with system error ");
  put_number(p, end, error_number);
}

// The start cannot take even one thread under the limit (or the threads it
// can take cannot be set): the run stops before the libraries start, with
// the status of a failed allocation. Nothing of the C++ library may be used
// yet, so the message is put together here and written by the system call.
[[noreturn]] void stop_at_start(std::uint64_t limit, std::uint64_t mapped, std::uint64_t one_thread, int threads,
                                const char* why = nullptr, int error_number = 0) {
  char text[768], number[32];
  char* p = text;
  char* const end = text + sizeof text;
  put(p, end, "Not enough memory to start: the address-space limit (ulimit -v) of ");
  put(p, end, std::string_view(number, tarsil::put_gigabytes(number, limit) - number));
  put(p, end, " leaves ");
  put(p, end, std::string_view(number, tarsil::put_gigabytes(number, limit > mapped ? limit - mapped : 0) - number));
  put(p, end, " beside the ");
  put(p, end, std::string_view(number, tarsil::put_gigabytes(number, mapped) - number));
  put(p, end, " the program has mapped");
  if (threads == 0) {
    put(p, end, ", where the buffers of the BLAS for one thread take ");
    put(p, end, std::string_view(number, tarsil::put_gigabytes(number, one_thread) - number));
    put(p, end, "\n ... raise or lift the limit (ulimit -v): one thread alone needs ");
    put(p, end, std::string_view(number, tarsil::put_gigabytes(number, mapped + one_thread) - number));
    put(p, end, "\n");
  } else {
    put(p, end, ", which holds the buffers of the BLAS for ");
    put_number(p, end, threads);
    put(p, end, threads == 1 ? " thread" : " threads");
    put(p, end, ", and the program cannot set its threads itself here (");
    put_reason(p, end, why, "starting it again with them set", error_number);
    put(p, end, ")\n ... run it with OMP_NUM_THREADS=");
    put_number(p, end, threads);
    put(p, end, ", or raise or lift the limit (ulimit -v)\n");
  }
  (void)!write(2, text, static_cast<std::size_t>(p - text));
  _exit(tarsil::out_of_memory_status);
}

// The OpenMP runtime and the BLAS read how their threads wait, and how many
// they take, once, when they are loaded, and the C library sets up the
// environment that getenv and setenv see only after the functions of the
// executable's .preinit_array have run and before the libraries start. So
// when a wait is to be set (thread_wait.h), or fewer threads than asked
// for are to be taken because the address-space limit cannot hold the
// buffers of more (start_threads.h), this function, called from
// .preinit_array before any shared library is initialised, starts the
// program once more with the settings added to the environment the system
// passed. When that start is not possible the run goes on with the
// libraries' defaults, unless their start would not fit under the limit.
void start_with_thread_wait(int, char** argv, char** envp) {
  int lowered_threads = 0;
  std::uint64_t stopped_limit = 0, stopped_mapped = 0, stopped_one_thread = 0;
  const char* entries[5] = {tarsil::thread_wait_entry(envp), tarsil::blas_wait_entry(envp),
                            tarsil::blas_threads_entry(envp), nullptr, nullptr};
  static char omp_threads[48], lowered[96];
  std::string_view replaced[3];
  if (const std::uint64_t limit = soft_limit(RLIMIT_AS); limit != 0) {
    const std::uint64_t stack = soft_limit(RLIMIT_STACK);
    const std::uint64_t mapped = mapped_bytes();
    const int wanted = tarsil::wanted_threads(envp, processors());
    const tarsil::StartThreads start =
        tarsil::threads_for_address_space(wanted, limit, mapped, stack != 0 ? stack : 8 * tarsil::start_threads::mib);
    if (start.threads == 0) stop_at_start(limit, mapped, start.one_thread, 0);
    if (start.threads < wanted) {
      lowered_threads = start.threads;
      stopped_limit = limit;
      stopped_mapped = mapped;
      stopped_one_thread = start.one_thread;
      char* p = omp_threads;
      put(p, omp_threads + sizeof omp_threads - 1, "OMP_NUM_THREADS=");
      p = std::to_chars(p, omp_threads + sizeof omp_threads - 1, start.threads).ptr;
      p = lowered;
      char* const end = lowered + sizeof lowered - 1;
      put(p, end, tarsil::start_threads_setting);
      p = std::to_chars(p, end, start.threads).ptr;
      put(p, end, " ");
      p = std::to_chars(p, end, wanted).ptr;
      put(p, end, " ");
      p = std::to_chars(p, end, limit).ptr;
      entries[2] = "OPENBLAS_NUM_THREADS=1";
      entries[3] = omp_threads;
      entries[4] = lowered;
      replaced[0] = "OMP_NUM_THREADS=";
      replaced[1] = "OPENBLAS_NUM_THREADS=";
      replaced[2] = tarsil::start_threads_setting;
    }
  }
  bool any = false;
  for (const char* entry : entries) any = any || entry != nullptr;
  if (!any) return;
  // Started again by the path it was started by, so that the process keeps
  // its name (the system names a process after the file it starts: ps,
  // top, pgrep, a batch system and the kernel's memory report show it).
  // With fewer threads than the libraries would take the run cannot go on
  // without the new start: it stops, saying why.
  const Restart again = how_to_restart(argv);
  if (again.file == nullptr) {
    if (lowered_threads > 0) stop_at_start(stopped_limit, stopped_mapped, stopped_one_thread, lowered_threads, again.why_not);
    note_no_restart(again.why_not, 0);
    return;
  }
  std::size_t n = 0;
  while (envp[n] != nullptr) ++n;
  auto** env = static_cast<char**>(std::malloc((n + 6) * sizeof(char*)));
  if (env == nullptr) {
    if (lowered_threads > 0)
      stop_at_start(stopped_limit, stopped_mapped, stopped_one_thread, lowered_threads, "no memory for its environment");
    note_no_restart("no memory for its environment", 0);
    return;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view text(envp[i]);
    bool drop = false;
    for (const std::string_view name : replaced) drop = drop || (!name.empty() && text.starts_with(name));
    if (!drop) env[kept++] = envp[i];
  }
  for (const char* entry : entries)
    if (entry != nullptr) env[kept++] = const_cast<char*>(entry);
  env[kept] = nullptr;
  execve(again.file, again.argv, env);
  const int error_number = errno;
  std::free(env);
  if (lowered_threads > 0) stop_at_start(stopped_limit, stopped_mapped, stopped_one_thread, lowered_threads, nullptr, error_number);
  note_no_restart(nullptr, error_number);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*start_with_thread_wait_entry)(int, char**, char**) =
    start_with_thread_wait;

}  // namespace
