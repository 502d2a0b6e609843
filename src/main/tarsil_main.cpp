#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/mainframe.h"
#include "main/tarsil.h"
#include "main/thread_wait.h"

namespace {

// True when /proc/self/exe is the file the system started as this program
// (it is the loader instead when the program is run through the loader).
bool started_directly() {
  const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  struct stat self {}, file {};
  return started != nullptr && stat("/proc/self/exe", &self) == 0 && stat(started, &file) == 0 &&
         self.st_dev == file.st_dev && self.st_ino == file.st_ino;
}

// The OpenMP runtime and the BLAS read how their threads wait once, when
// they are loaded, and the C library sets up the environment that getenv
// and setenv see only after the functions of the executable's
// .preinit_array have run and before the libraries start. So when a wait
// is to be set (thread_wait.h), this function, called from .preinit_array
// before any shared library is initialised, starts the program once more
// with the settings added to the environment the system passed. When that
// start is not possible the run goes on with the libraries' defaults.
void start_with_thread_wait(int, char** argv, char** envp) {
  const char* entries[2] = {tarsil::thread_wait_entry(envp), tarsil::blas_wait_entry(envp)};
  if ((entries[0] == nullptr && entries[1] == nullptr) || !started_directly()) return;
  std::size_t n = 0;
  while (envp[n] != nullptr) ++n;
  auto** env = static_cast<char**>(std::malloc((n + 3) * sizeof(char*)));
  if (env == nullptr) return;
  for (std::size_t i = 0; i < n; ++i) env[i] = envp[i];
  for (const char* entry : entries)
    if (entry != nullptr) env[n++] = const_cast<char*>(entry);
  env[n] = nullptr;
  execve("/proc/self/exe", argv, env);
  std::free(env);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*start_with_thread_wait_entry)(int, char**, char**) =
    start_with_thread_wait;

}  // namespace

int main(int argc, char** argv) {
  return tarsil::base::run_program([&] { tarsil::tarsil_program(argc, argv); });
}
