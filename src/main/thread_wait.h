// How the program's idle threads wait between parallel regions.
#pragma once

#include <string_view>

namespace tarsil {

namespace thread_wait_internal {

// entry, or null when the environment envp sets either of two settings
// (each given as "NAME=").
constexpr const char* unless_set(const char* const* envp, std::string_view first, std::string_view second,
                                 const char* entry) {
  for (const char* const* e = envp; *e != nullptr; ++e) {
    const std::string_view text(*e);
    if (text.starts_with(first) || text.starts_with(second)) return nullptr;
  }
  return entry;
}

}  // namespace thread_wait_internal

// The OpenMP runtime keeps an idle thread spinning for a while after each
// parallel region before it sleeps; through the serial phases of a run that
// burns processor time on every core. Unless the environment envp (a list
// of "NAME=value" texts ending in a null pointer) says how threads wait,
// with the wait policy or the spin count, the program asks for a passive
// wait, in which a thread sleeps as soon as it has nothing to do. Returns
// the "NAME=value" text to add to the environment, or null when the user's
// own setting is to be kept.
constexpr const char* thread_wait_entry(const char* const* envp) {
  return thread_wait_internal::unless_set(envp, "OMP_WAIT_POLICY=", "GOMP_SPINCOUNT=", "OMP_WAIT_POLICY=passive");
}

// The same for the threads of an OpenBLAS built with threads of its own,
// which after each call spin for a while (about 0.1 s) before they sleep:
// unless the environment sets their time-out, the shortest one, so that
// they sleep at once as the OpenMP threads do. The other builds of the
// library do not read the setting.
constexpr const char* blas_wait_entry(const char* const* envp) {
  return thread_wait_internal::unless_set(envp, "OPENBLAS_THREAD_TIMEOUT=", "GOTO_THREAD_TIMEOUT=",
                                          "OPENBLAS_THREAD_TIMEOUT=4");
}

// And the number of threads of the library: every call takes one thread
// (linalg/blas_lapack.h), so unless the environment sets it, the library
// starts none of its own (the build with threads of its own would start a
// thread per processor, with a buffer each, only to keep them asleep; the
// OpenMP build reads it too, and follows OpenMP all the same).
constexpr const char* blas_threads_entry(const char* const* envp) {
  return thread_wait_internal::unless_set(envp, "OPENBLAS_NUM_THREADS=", "GOTO_NUM_THREADS=",
                                          "OPENBLAS_NUM_THREADS=1");
}

}  // namespace tarsil
