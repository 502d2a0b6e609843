#include "base/screen_copy.h"

#include <csignal>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace tarsil::base {

namespace {

// Copying is left out in this thread while above zero.
thread_local int screen_only_depth = 0;

// Held by every write of both streams, and by the flush after it: the
// pieces reach the terminal and the sink in one order. Recursive, since
// the flush may write a line of its own (a log that cannot be written).
std::recursive_mutex& copy_mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

ScreenCopySink copy_sink = nullptr;
ScreenCopyFlush copy_flush = nullptr;
ScreenClosed closed_note = nullptr;

// A buffer without a put area in front of the stream's own one: each
// write goes on to it at once (so the terminal gets the same bytes in the
// same calls as without the copy) and to the sink. Once the screen refuses
// a write, the text goes to the sink alone and the stream is told that it
// was written, so that it stays good.
class CopyingBuffer final : public std::streambuf {
 public:
  CopyingBuffer(std::streambuf* screen, int stream) : screen_(screen), stream_(stream) {}
  std::streambuf* screen() const { return screen_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
    const char ch = traits_type::to_char_type(c);
    if (!closed_) {
      errno = 0;
      if (traits_type::eq_int_type(screen_->sputc(ch), traits_type::eof())) screen_failed();
    }
    copy(std::string_view(&ch, 1));
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
    if (!closed_) {
      errno = 0;
      if (screen_->sputn(s, n) < n) screen_failed();
    }
    copy(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }

  int sync() override {
    const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
    if (!closed_) {
      errno = 0;
      if (screen_->pubsync() != 0) screen_failed();
    }
    if (copy_flush != nullptr) copy_flush();
    return 0;
  }

 public:
  // The note of a closed screen that waits for the end of a line, given
  // now (at the end of the copy).
  void note_now() {
    if (!note_pending_) return;
    note_pending_ = false;
    if (closed_note != nullptr) closed_note(stream_, error_);
  }

 private:
  void screen_failed() {
    closed_ = true;
    note_pending_ = true;
    error_ = errno != 0 ? errno : EIO;
  }

  // To the sink; a note waiting for the end of a line comes after the last
  // line end of the text, the rest of the text after the note.
  void copy(std::string_view text) {
    if (screen_only_depth != 0 || copy_sink == nullptr) return;
    const std::size_t end = note_pending_ ? text.rfind('\n') : std::string_view::npos;
    if (end == std::string_view::npos) {
      copy_sink(text);
      return;
    }
    copy_sink(text.substr(0, end + 1));
    note_now();
    if (end + 1 < text.size()) copy_sink(text.substr(end + 1));
  }

  std::streambuf* screen_;
  int stream_;
  bool closed_ = false, note_pending_ = false;
  int error_ = 0;
};

// Made by start_screen_copy, freed by stop_screen_copy.
CopyingBuffer* out_copy = nullptr;
CopyingBuffer* err_copy = nullptr;

}  // namespace

void start_screen_copy(ScreenCopySink sink, ScreenCopyFlush on_flush, ScreenClosed on_closed) {
  const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
  copy_sink = sink;
  copy_flush = on_flush;
  closed_note = on_closed;
  if (out_copy != nullptr) return;
  (void)std::signal(SIGPIPE, SIG_IGN);
  out_copy = new CopyingBuffer(std::cout.rdbuf(), 1);
  err_copy = new CopyingBuffer(std::cerr.rdbuf(), 2);
  std::cout.rdbuf(out_copy);
  std::cerr.rdbuf(err_copy);
}

void stop_screen_copy() {
  std::cout.flush();
  std::cerr.flush();
  const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
  if (out_copy == nullptr) return;
  // A note still waiting for the end of a line (the last one had none).
  out_copy->note_now();
  err_copy->note_now();
  if (std::cout.rdbuf() == out_copy) std::cout.rdbuf(out_copy->screen());
  if (std::cerr.rdbuf() == err_copy) std::cerr.rdbuf(err_copy->screen());
  copy_sink = nullptr;
  copy_flush = nullptr;
  closed_note = nullptr;
  delete out_copy;
  delete err_copy;
  out_copy = nullptr;
  err_copy = nullptr;
}

bool screen_copy_started() {
  const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
  return out_copy != nullptr;
}

ScreenOnly::ScreenOnly() { ++screen_only_depth; }
ScreenOnly::~ScreenOnly() { --screen_only_depth; }

}  // namespace tarsil::base
