// What a run ended by a signal (SIGINT, SIGTERM, SIGHUP) says as it ends:
// the handler of the signal reads it, where nothing but plain arrays may be
// read (services/ending_signal.h keeps them up to date).
#pragma once

#include <csignal>
#include <cstddef>

namespace tarsil {

struct EndingSignalBlock {
  static constexpr std::size_t width = 1024;
  // The lines on what "BestPoint" holds, each ended by a line end, in two
  // copies: the run fills the one the handler does not read, then turns
  // current to it, so that the handler never meets a copy half written.
  char note[2][width] = {};
  volatile std::sig_atomic_t current = 0;
  // The log, by its absolute path (empty: no lines to it).
  char log_path[4096] = {};
};

inline EndingSignalBlock ending_signal;

}  // namespace tarsil
