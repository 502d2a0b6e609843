/*
 * Sizes parallel teams by their work and keeps a BLAS with threads of its own to one thread per
 * call. The library's routines are looked up by name once, on first use, and the result is shared
 * by the calls that report, hold or restore its thread count. Setting the program's thread number
 * caps it by what the start could take, passes it to OpenMP, holds the BLAS, and then reserves
 * address space for that many threads.
 */
#include "services/threads.h"

#include <dlfcn.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/memory.h"

namespace tarsil {

// With a maximum of 8, work 1000 at 300 per thread gives floor(3.33) = 3 threads, and work 200
// gives 1. The negated comparisons also catch NaN: a NaN per_thread gives the full team, a NaN
// work one thread.
int team_for_work(double work, double per_thread) {
  if (omp_in_parallel()) return 1;
  const int most = std::max(1, omp_get_max_threads());
  if (!(per_thread > 0.0)) return most;
  const double wanted = std::floor(work / per_thread);
  if (!(wanted >= 1.0)) return 1;
  // Compared as doubles before the cast, so that a quotient too large for an int, or infinite,
  // never reaches the conversion.
  return wanted >= most ? most : static_cast<int>(wanted);
}

namespace blas_threads {

// The thread routines of the OpenBLAS the program has loaded, looked up by
// name so that a BLAS without them (another library) works all the same.
struct Library {
  BlasInfo info;
  void (*set_threads)(int) = nullptr;
  int (*get_threads)() = nullptr;
};

template <class F>
F lookup(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

Library find_library() {
  Library lib;
  const auto parallel = lookup<int (*)()>("openblas_get_parallel");
  const auto config = lookup<char* (*)()>("openblas_get_config");
  lib.set_threads = lookup<void (*)(int)>("openblas_set_num_threads");
  lib.get_threads = lookup<int (*)()>("openblas_get_num_threads");
  // All three routines or none: threading then stays not_openblas, and a build marked own_threads
  // is sure to have both pointers, which the callers behind held() use without a null check.
  if (parallel == nullptr || lib.set_threads == nullptr || lib.get_threads == nullptr) {
    lib.set_threads = nullptr;
    lib.get_threads = nullptr;
    return lib;
  }
  switch (parallel()) {
    case 0: lib.info.threading = BlasThreading::sequential; break;
    case 1: lib.info.threading = BlasThreading::own_threads; break;
    case 2: lib.info.threading = BlasThreading::openmp; break;
    default: lib.info.threading = BlasThreading::unknown_openblas; break;
  }
  const char* text = config != nullptr ? config() : nullptr;
  lib.info.config = text != nullptr ? std::string(text) : std::string("OpenBLAS");
  while (!lib.info.config.empty() && lib.info.config.back() == ' ') lib.info.config.pop_back();
  return lib;
}

const Library& library() {
  static const Library lib = find_library();
  return lib;
}

// Only the build with threads of its own is held here; the OpenMP build
// follows OpenMP, which the routines of linalg/blas_lapack.h hold to one
// thread for each call.
bool held() { return library().info.threading == BlasThreading::own_threads; }

}  // namespace blas_threads

const BlasInfo& blas_info() { return blas_threads::library().info; }

int blas_library_threads() {
  const auto get = blas_threads::library().get_threads;
  return get != nullptr ? get() : -1;
}

void hold_blas_to_one_thread() {
  if (!blas_threads::held() || omp_in_parallel()) return;
  if (blas_threads::library().get_threads() != 1) blas_threads::library().set_threads(1);
}

// Every thread counts a buffer, but only the n - 1 after the first a stack and a pool. Four
// threads with stack 0 take 4 * (128 MiB + 4096) + 3 * (8 + 64) MiB, which is 728 MiB and 16 KiB.
std::uint64_t thread_address_space(int threads, std::uint64_t stack) {
  const auto n = static_cast<std::uint64_t>(std::max(threads, 1));
  const std::uint64_t per_stack = stack != 0 ? stack : std::uint64_t{8} << 20;
  return n * blas_buffer_bytes + (n - 1) * (per_stack + thread_pool_bytes);
}

void reserve_thread_address_space() {
  struct rlimit r {};
  // An unlimited stack or a failed query becomes 0, for which thread_address_space counts 8 MiB.
  const std::uint64_t stack =
      ::getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? static_cast<std::uint64_t>(r.rlim_cur) : 0;
  base::set_address_space_reserve(thread_address_space(omp_get_max_threads(), stack));
}

std::optional<LoweredStart> threads_lowered_at_start() {
  static const std::optional<LoweredStart> lowered = []() -> std::optional<LoweredStart> {
    // getenv wants the name without the closing "=", and as a terminated string, which a
    // string_view does not promise.
    const std::string name(start_threads_setting.substr(0, start_threads_setting.size() - 1));
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) return std::nullopt;
    LoweredStart s;
    unsigned long long limit = 0;
    // All three numbers must be read: "4 16 8589934592" gives 4 threads, 16 wanted and a limit
    // shown as 8.00 GB. Anything less counts as no lowered start.
    if (std::sscanf(text, "%d %d %llu", &s.threads, &s.wanted, &limit) != 3 || s.threads < 1) return std::nullopt;
    s.limit = limit;
    return s;
  }();
  return lowered;
}

std::string lowered_start_note(const LoweredStart& start) {
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.2f GB", static_cast<double>(start.limit) / 1073741824.0);
  return " The address-space limit (ulimit -v) of " + std::string(limit) + " holds the buffers of " +
         std::to_string(start.threads) + (start.threads == 1 ? " thread" : " threads") + " of the BLAS, not " +
         std::to_string(start.wanted) + ": the run takes " + std::to_string(start.threads) +
         " (a larger limit lets it take more)";
}

void set_program_threads(int threads) {
  int most = std::max(threads, 1);
  if (const std::optional<LoweredStart> start = threads_lowered_at_start()) most = std::min(most, start->threads);
  omp_set_num_threads(most);
  hold_blas_to_one_thread();
  // Must follow omp_set_num_threads, since the reserve is worked out from OpenMP's current
  // maximum.
  reserve_thread_address_space();
}

std::string blas_line() {
  const BlasInfo& b = blas_info();
  const int program = std::max(1, omp_get_max_threads());
  std::string line = " Threads: " + std::to_string(program) + "; BLAS: ";
  const std::string one = ": 1 thread in every call";
  switch (b.threading) {
    case BlasThreading::not_openblas:
      return line + "not OpenBLAS, its threads are not set by the program";
    case BlasThreading::sequential:
      return line + b.config + ", sequential build: 1 thread";
    case BlasThreading::own_threads:
      return line + b.config + ", build with threads of its own (pthreads)" +
             (blas_library_threads() == 1 ? one : ": " + std::to_string(blas_library_threads()) + " threads");
    case BlasThreading::openmp:
      return line + b.config + ", OpenMP build" + one;
    case BlasThreading::unknown_openblas:
      break;
  }
  return line + b.config + ", threading of an unknown kind, not set by the program";
}

BlasOneThread::BlasOneThread(bool when) {
  if (!when || !blas_threads::held() || omp_in_parallel()) return;
  // saved_ stays 0 when the constructor returns early, so the destructor then changes nothing. In
  // nested scopes the inner one reads 1 and restores nothing; the outer one puts the first number
  // back.
  saved_ = blas_threads::library().get_threads();
  if (saved_ > 1) blas_threads::library().set_threads(1);
}

BlasOneThread::~BlasOneThread() {
  if (saved_ > 1) blas_threads::library().set_threads(saved_);
}

}  // namespace tarsil
