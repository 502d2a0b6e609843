// A copy of what the screen shows: standard output and standard error
// (std::cout, std::cerr) keep writing to the terminal as before, line by
// line, and every line written to them is handed, in the order written, to
// a sink (the run's log, which the run services set up). A line longer than
// screen_width is wrapped at a blank (wrap_line: further pieces indented
// by three blanks), on the screen and in the copy alike.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarsil::base {

// The width of the screen: no line of the screen (and of its copy) is
// longer, once the copy has started.
inline constexpr std::size_t screen_width = 120;

// Receives each piece of screen text as it is written.
using ScreenCopySink = void (*)(std::string_view text);
// Called after the screen has been flushed (std::flush, std::endl, every
// write to std::cerr): the sink may pass on what it holds.
using ScreenCopyFlush = void (*)();

// Called once for a stream whose screen could no longer be written (a pipe
// whose reader has gone, as "tarsil ... | head" leaves it, or a full
// disk): stream 1 for standard output, 2 for standard error, with the
// system's error number. It is called where the copy of that stream next
// reaches a line end (the last one of the failed write's text, or of the
// first write after it that has one), so that what it writes to the sink
// stands on a line of its own. From the failure on, that stream's
// text goes to the sink alone and the stream itself stays good, so the run
// goes on as before.
using ScreenClosed = void (*)(int stream, int error_number);

// Puts the copy in front of the buffers of std::cout and std::cerr. Writes
// from several threads are taken one at a time. A second start only
// replaces the sink, the flush and the note of a closed screen. A screen
// that closes ends the run no more: the signal of a pipe without a reader
// (SIGPIPE) is ignored from the start on, and such a write fails instead.
void start_screen_copy(ScreenCopySink sink, ScreenCopyFlush on_flush, ScreenClosed on_closed = nullptr);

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
