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

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/stops.h"

#include "main/start_threads.h"
#include "main/thread_wait.h"
#include "services/threads.h"

namespace {

// The path the system started this program by (as the command gave it),
// when that path names the program itself; null when it does not (the
// program run through the loader, whose file /proc/self/exe is then) or
// the system does not tell.
const char* started_directly() {
  const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  struct stat self {}, file {};
  if (started != nullptr && stat("/proc/self/exe", &self) == 0 && stat(started, &file) == 0 &&
      self.st_dev == file.st_dev && self.st_ino == file.st_ino)
    return started;
  return nullptr;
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

// The start cannot take even one thread under the limit (or the threads it
// can take cannot be set): the run stops before the libraries start, with
// the status of a failed allocation. Nothing of the C++ library may be used
// yet, so the message is put together here and written by the system call.
[[noreturn]] void stop_at_start(std::uint64_t limit, std::uint64_t mapped, std::uint64_t one_thread, int threads) {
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
    put(p, end, std::string_view(number, std::to_chars(number, number + sizeof number, threads).ptr - number));
    put(p, end, threads == 1 ? " thread" : " threads");
    put(p, end, ", and the program cannot set its threads itself here\n ... run it with OMP_NUM_THREADS=");
    put(p, end, std::string_view(number, std::to_chars(number, number + sizeof number, threads).ptr - number));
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
      if (started_directly() == nullptr) stop_at_start(limit, mapped, start.one_thread, start.threads);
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
  // Started again by the path it was started by, so that the process keeps
  // its name (the system names a process after the file it starts: ps,
  // top, pgrep, a batch system and the kernel's memory report show it),
  // not that of /proc/self/exe.
  const char* const self = any ? started_directly() : nullptr;
  if (self == nullptr) return;
  std::size_t n = 0;
  while (envp[n] != nullptr) ++n;
  auto** env = static_cast<char**>(std::malloc((n + 6) * sizeof(char*)));
  if (env == nullptr) return;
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
  execve(self, argv, env);
  std::free(env);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*start_with_thread_wait_entry)(int, char**, char**) =
    start_with_thread_wait;

}  // namespace
