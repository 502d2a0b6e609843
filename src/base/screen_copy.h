// A copy of what the screen shows: standard output and standard error
// (std::cout, std::cerr) keep writing to the terminal exactly as before,
// and every piece of text written to them is handed, in the order written,
// to a sink (the run's log, which the run services set up).
#pragma once

#include <string_view>

namespace tarsil::base {

// Receives each piece of screen text as it is written.
using ScreenCopySink = void (*)(std::string_view text);
// Called after the screen has been flushed (std::flush, std::endl, every
// write to std::cerr): the sink may pass on what it holds.
using ScreenCopyFlush = void (*)();

// Puts the copy in front of the buffers of std::cout and std::cerr. Writes
// from several threads are taken one at a time. A second start only
// replaces the sink and the flush.
void start_screen_copy(ScreenCopySink sink, ScreenCopyFlush on_flush);

// Flushes both streams and gives them their own buffers back; what is
// written from then on is not copied.
void stop_screen_copy();

bool screen_copy_started();

// While an object lives, what this thread writes to the screen is not
// copied: for text that the sink receives in its own form already (a
// message written to the log line by line, in full width).
class ScreenOnly {
 public:
  ScreenOnly();
  ~ScreenOnly();
  ScreenOnly(const ScreenOnly&) = delete;
  ScreenOnly& operator=(const ScreenOnly&) = delete;
};

}  // namespace tarsil::base
