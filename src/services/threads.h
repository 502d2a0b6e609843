// How many threads a parallel region is given: by the work it holds, so
// that a region too small to gain from a team runs in one thread instead of
// waking the team (each wake-up costs processor time on every thread). And
// the threads of the BLAS: one in every call, whichever build of the
// library is loaded.
#pragma once

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tarsil {

// The team for a region of work units when one thread should have at least
// per_thread of them: work / per_thread threads, at least 1 and at most
// OpenMP's maximum; 1 inside a parallel region.
int team_for_work(double work, double per_thread);

// How the loaded BLAS runs threads. OpenBLAS comes built with threads of
// its own (pthreads), with OpenMP's, or without threads; it is found at run
// time by its own routines, looked up by name, so that any other BLAS works
// too (its threads are then not set by the program).
enum class BlasThreading { not_openblas, sequential, own_threads, openmp, unknown_openblas };

struct BlasInfo {
  BlasThreading threading = BlasThreading::not_openblas;
  std::string config;  // the library's description of itself ("OpenBLAS 0.3.21 ...")
};

// The BLAS the program has loaded (looked up once).
const BlasInfo& blas_info();
// The number of threads the library says its next call may take outside
// a parallel region (the OpenMP build takes one inside an active one
// whatever it says); -1 when the BLAS is not OpenBLAS.
int blas_library_threads();
// Holds a BLAS with threads of its own to one thread in every call: at the
// start of the run and whenever the run sets its number of threads (the
// OpenMP build is held for each call by the routines of
// linalg/blas_lapack.h). The library's threaded kernels share a call among
// their threads in ways that change the last bits of its sums with their
// number, and a small call gains nothing from them while their idle
// threads take the cores from the working ones; the program runs its
// large dense work in tiles of its own, one call of one thread per tile.
// Nothing inside a parallel region, nor for the other builds.
void hold_blas_to_one_thread();
// Sets the program's number of threads: OpenMP's, the BLAS held to one;
// no more than the start took under an address-space limit (below).
void set_program_threads(int threads);

// Address space that threads take beside the program's arrays. OpenBLAS
// takes a buffer for each of its threads as it starts and another for each
// thread that calls it; the C library reserves a memory pool for each
// thread that allocates; every thread but the first has a stack.
inline constexpr std::uint64_t blas_buffer_bytes = (std::uint64_t{128} << 20) + 4096;
inline constexpr std::uint64_t thread_pool_bytes = std::uint64_t{64} << 20;
// What the program's threads take after the start, for the run of threads
// threads with stacks of stack bytes (0: the system's default).
std::uint64_t thread_address_space(int threads, std::uint64_t stack);
// Keeps that much address space of the program's number of threads out of
// reach of its arrays under an address-space limit (base/memory.h), while
// the threads have not taken it; at the start and at every new number.
void reserve_thread_address_space();

// When the program started with fewer threads than were asked for, because
// the address-space limit could not hold the buffers of more (the entry
// point chooses the number before the libraries start and tells the run by
// the setting start_threads_setting, "<threads> <wanted> <limit bytes>"):
// the numbers, and the note the run gives of it.
inline constexpr std::string_view start_threads_setting = "TARSIL_START_THREADS=";
struct LoweredStart {
  int threads = 0;
  int wanted = 0;
  std::uint64_t limit = 0;
};
std::optional<LoweredStart> threads_lowered_at_start();
std::string lowered_start_note(const LoweredStart& start);
// The log line of the threads of the run: the program's number, the BLAS,
// its build and the threads its calls take.
std::string blas_line();

// Within its scope, when `when` holds, a BLAS with threads of its own runs
// every call in the calling thread: for a parallel region whose threads
// call the BLAS (the OpenMP build does so by itself inside an active
// region). Set from outside any parallel region; inside one it does
// nothing, the region that opened the team holding the BLAS already.
class BlasOneThread {
 public:
  explicit BlasOneThread(bool when = true);
  ~BlasOneThread();
  BlasOneThread(const BlasOneThread&) = delete;
  BlasOneThread& operator=(const BlasOneThread&) = delete;

 private:
  int saved_ = 0;
};

// Within its scope OpenMP offers one thread, and so does the BLAS (the
// OpenMP build follows OpenMP, the other is held to one): what runs inside
// opens no team of its own.
class SoleThread {
 public:
  SoleThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SoleThread() { omp_set_num_threads(saved_); }
  SoleThread(const SoleThread&) = delete;
  SoleThread& operator=(const SoleThread&) = delete;

 private:
  int saved_;
  BlasOneThread blas_;
};

// Inside a catch block in any thread of a team: keeps the stop being
// handled in failure unless a stop was kept already.
inline void keep_first_failure(std::exception_ptr& failure) {
#pragma omp critical(tarsil_first_failure)
  if (!failure) failure = std::current_exception();
}

// The first stop raised by the pieces of work of a team: run(f) does
// nothing once a stop has been raised, and keeps the first one;
// rethrow() raises it again once every piece has ended.
class FirstStop {
 public:
  template <class F>
  void run(F&& f) {
    if (stopped_.load(std::memory_order_relaxed)) return;
    try {
      f();
    } catch (...) {
      keep_first_failure(failed_);
      stopped_.store(true);
    }
  }
  bool stopped() const { return stopped_.load(); }
  void rethrow() const {
    if (failed_) std::rethrow_exception(failed_);
  }

 private:
  std::exception_ptr failed_;
  std::atomic<bool> stopped_{false};
};

// Runs body() in one thread of a team of team threads, the others taking
// the tasks it opens; with team 1 in the calling thread under SoleThread
// (a region of one thread is no parallel region to what runs inside it,
// which would open teams of its own). The BLAS takes one thread in each
// thread of the team. A stop raised by body is raised again after the team
// has ended.
template <class F>
void run_with_team(int team, F&& body) {
  if (team < 2) {
    SoleThread one;
    body();
    return;
  }
  const BlasOneThread blas;
  std::exception_ptr failed;
#pragma omp parallel num_threads(team)
#pragma omp single
  {
    try {
      body();
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tarsil
