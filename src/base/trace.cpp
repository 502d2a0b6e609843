/*
 * Flushes standard output before a fatal message, so earlier results precede it, then adds the
 * stack and throws.
 */
#include "base/trace.h"

#include <cstdio>
#include <iostream>

#include "base/stops.h"

#ifdef TARSIL_CHECKED
#include <execinfo.h>
#include <unistd.h>
#endif

namespace tarsil::base {

void print_trace() {
#ifdef TARSIL_CHECKED
  void* frames[64];
  int n = backtrace(frames, 64);
  std::cerr << "Traceback (most recent call first):\n";
  // The frames bypass the stream and go straight to the descriptor, so the heading must leave
  // first.
  std::cerr.flush();
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
#endif
}

void fatal_with_trace(const std::string& message) {
  std::cout.flush();
  std::cerr << message << '\n';
  print_trace();
  throw InternalFault(message);
}

}  // namespace tarsil::base
