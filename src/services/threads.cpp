#include "services/threads.h"

#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace tarsil {

int team_for_work(double work, double per_thread) {
  if (omp_in_parallel()) return 1;
  const int most = std::max(1, omp_get_max_threads());
  if (!(per_thread > 0.0)) return most;
  const double wanted = std::floor(work / per_thread);
  if (!(wanted >= 1.0)) return 1;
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

// Only the build with threads of its own is held by the program; the
// OpenMP build follows OpenMP (one thread inside an active parallel region,
// OpenMP's maximum outside).
bool held() { return library().info.threading == BlasThreading::own_threads; }

}  // namespace blas_threads

const BlasInfo& blas_info() { return blas_threads::library().info; }

int blas_library_threads() {
  const auto get = blas_threads::library().get_threads;
  return get != nullptr ? get() : -1;
}

void blas_threads_follow_program() {
  if (!blas_threads::held() || omp_in_parallel()) return;
  const int want = std::max(1, omp_get_max_threads());
  if (blas_threads::library().get_threads() != want) blas_threads::library().set_threads(want);
}

void set_program_threads(int threads) {
  omp_set_num_threads(std::max(threads, 1));
  blas_threads_follow_program();
}

std::string blas_line() {
  const BlasInfo& b = blas_info();
  const int program = std::max(1, omp_get_max_threads());
  std::string line = " Threads: " + std::to_string(program) + "; BLAS: ";
  const std::string in_teams = " threads in serial steps, 1 in each thread of a parallel team";
  switch (b.threading) {
    case BlasThreading::not_openblas:
      return line + "not OpenBLAS, its threads are not set by the program";
    case BlasThreading::sequential:
      return line + b.config + ", sequential build: 1 thread";
    case BlasThreading::own_threads:
      return line + b.config + ", build with threads of its own (pthreads): " +
             std::to_string(std::max(1, blas_library_threads())) + in_teams;
    case BlasThreading::openmp:
      return line + b.config + ", OpenMP build: " + std::to_string(program) + in_teams;
    case BlasThreading::unknown_openblas:
      break;
  }
  return line + b.config + ", threading of an unknown kind, not set by the program";
}

BlasOneThread::BlasOneThread(bool when) {
  if (!when || !blas_threads::held() || omp_in_parallel()) return;
  saved_ = blas_threads::library().get_threads();
  if (saved_ > 1) blas_threads::library().set_threads(1);
}

BlasOneThread::~BlasOneThread() {
  if (saved_ > 1) blas_threads::library().set_threads(saved_);
}

}  // namespace tarsil
