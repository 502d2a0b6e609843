// How many threads a parallel region is given: by the work it holds, so
// that a region too small to gain from a team runs in one thread instead of
// waking the team (each wake-up costs processor time on every thread).
#pragma once

#include <omp.h>

#include <cstdint>
#include <exception>

namespace tarsil {

// The team for a region of work units when one thread should have at least
// per_thread of them: work / per_thread threads, at least 1 and at most
// OpenMP's maximum; 1 inside a parallel region.
int team_for_work(double work, double per_thread);

// Within its scope OpenMP offers one thread, and so does the BLAS, whose
// OpenMP build follows it: what runs inside opens no team of its own.
class SoleThread {
 public:
  SoleThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SoleThread() { omp_set_num_threads(saved_); }
  SoleThread(const SoleThread&) = delete;
  SoleThread& operator=(const SoleThread&) = delete;

 private:
  int saved_;
};

// Runs body() in one thread of a team of team threads, the others taking
// the tasks it opens; with team 1 in the calling thread under SoleThread
// (a region of one thread is no parallel region to what runs inside it,
// which would open teams of its own). A stop raised by body is raised
// again after the team has ended.
template <class F>
void run_with_team(int team, F&& body) {
  if (team < 2) {
    SoleThread one;
    body();
    return;
  }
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
