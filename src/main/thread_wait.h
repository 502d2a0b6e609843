// How the program's idle threads wait between parallel regions.
#pragma once

#include <string_view>

namespace tarsil {

// The OpenMP runtime keeps an idle thread spinning for a while after each
// parallel region before it sleeps; through the serial phases of a run that
// burns processor time on every core. Unless the environment envp (a list
// of "NAME=value" texts ending in a null pointer) says how threads wait,
// with the wait policy or the spin count, the program asks for a passive
// wait, in which a thread sleeps as soon as it has nothing to do. Returns
// the "NAME=value" text to add to the environment, or null when the user's
// own setting is to be kept.
constexpr const char* thread_wait_entry(const char* const* envp) {
  for (const char* const* e = envp; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    for (std::string_view name : {"OMP_WAIT_POLICY=", "GOMP_SPINCOUNT="})
      if (entry.starts_with(name)) return nullptr;
  }
  return "OMP_WAIT_POLICY=passive";
}

// The same for the threads of an OpenBLAS built with threads of its own,
// which after each call spin for a while (about 0.1 s) before they sleep:
// unless the environment sets their time-out, the shortest one, so that
// they sleep at once as the OpenMP threads do. The other builds of the
// library do not read the setting.
constexpr const char* blas_wait_entry(const char* const* envp) {
  for (const char* const* e = envp; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    for (std::string_view name : {"OPENBLAS_THREAD_TIMEOUT=", "GOTO_THREAD_TIMEOUT="})
      if (entry.starts_with(name)) return nullptr;
  }
  return "OPENBLAS_THREAD_TIMEOUT=4";
}

}  // namespace tarsil
