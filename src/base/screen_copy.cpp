#include "base/screen_copy.h"

#include <poll.h>
#include <unistd.h>

#include <ext/stdio_sync_filebuf.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "base/text.h"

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

// The screen itself while the copy runs: the bytes of one stream, held as
// the C library holds them (line by line on a terminal, in blocks
// elsewhere) and written by the system's call. A write that the system
// can take only later (a stream set not to wait, EAGAIN, or one
// interrupted by a signal, EINTR) waits until it can and goes on where it
// stopped, so that no byte is lost or written twice; any other failure
// (EPIPE, EBADF, a full disk) is lasting: the text held is let go and the
// write reports the failure with errno set.
class ScreenFile final : public std::streambuf {
 public:
  explicit ScreenFile(int fd) : fd_(fd), by_lines_(::isatty(fd) == 1) { held_.reserve(block); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    held_.append(s, static_cast<std::size_t>(n));
    if (held_.size() >= block || (by_lines_ && std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr))
      if (!write_held()) return 0;
    return n;
  }

  int sync() override { return write_held() ? 0 : -1; }

 private:
  static constexpr std::size_t block = 8192;

  bool write_held() {
    std::size_t at = 0;
    bool good = true;
    while (at < held_.size()) {
      const ssize_t n = ::write(fd_, held_.data() + at, held_.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        struct pollfd p{fd_, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
      } else {
        if (n == 0) errno = EIO;
        good = false;
        break;
      }
    }
    const int error_number = errno;
    held_.clear();
    errno = error_number;
    return good;
  }

  int fd_;
  bool by_lines_;
  std::string held_;
};

ScreenCopySink copy_sink = nullptr;
ScreenCopyFlush copy_flush = nullptr;
ScreenClosed closed_note = nullptr;

// A buffer without a put area in front of the stream's own one: each line
// goes on to it as it ends (so the terminal gets the lines as without the
// copy) and to the sink; a line longer than the screen's width is wrapped
// at a blank first (wrap_line), on the screen and in the copy alike. What
// a flush finds of a line not yet ended goes on as it stands. Once the
// screen refuses a write, the text goes to the sink alone and the stream
// is told that it was written, so that it stays good.
class CopyingBuffer final : public std::streambuf {
 public:
  CopyingBuffer(std::streambuf* screen, int stream) : screen_(screen), stream_(stream) {}
  std::streambuf* screen() const { return screen_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
    // Text written with and without the copy is not joined on one line.
    const bool only = screen_only_depth != 0;
    if (!line_.empty() && only != line_screen_only_) emit_line(false);
    line_screen_only_ = only;
    std::string_view text(s, static_cast<std::size_t>(n));
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
      line_.append(text.substr(0, end + 1));
      text.remove_prefix(end + 1);
      emit_line(true);
    }
    line_.append(text);
    return n;
  }

  int sync() override {
    const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
    if (!line_.empty()) emit_line(false);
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

  // The line in hand to the screen and the sink: with ended, a whole line
  // (its line end last), wrapped when it is longer than the width of the
  // screen, unless the flush before it left part of it on the screen.
  void emit_line(bool ended) {
    std::string text;
    const std::size_t size = line_.size() - (ended ? 1 : 0);
    if (ended && !continued_ && size > screen_width) {
      for (const std::string& piece : wrap_line(std::string_view(line_).substr(0, size), screen_width))
        text += piece + "\n";
    } else {
      text.swap(line_);
    }
    line_.clear();
    const bool at_line_start = !continued_;
    continued_ = !ended;
    if (!closed_) {
      errno = 0;
      const auto n = static_cast<std::streamsize>(text.size());
      if (screen_->sputn(text.data(), n) < n) {
        screen_failed();
        // A whole line the screen did not take: the copy says so before it,
        // where the screen closed; part of a line waits for its end.
        if (at_line_start && ended && !line_screen_only_ && copy_sink != nullptr) note_now();
      }
    }
    copy(text, line_screen_only_);
  }

  // To the sink; a note waiting for the end of a line comes after the last
  // line end of the text, the rest of the text after the note.
  void copy(std::string_view text, bool screen_only) {
    if (screen_only || copy_sink == nullptr) return;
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
  std::string line_;              // the line in hand, not yet on the screen
  bool line_screen_only_ = false;  // it was written not to be copied
  bool continued_ = false;        // a flush put the first part of the line in hand on the screen
};

// Made by start_screen_copy, freed by stop_screen_copy.
CopyingBuffer* out_copy = nullptr;
CopyingBuffer* err_copy = nullptr;
ScreenFile* out_screen = nullptr;
ScreenFile* err_screen = nullptr;
std::streambuf* out_own = nullptr;  // the streams' own buffers, given back at the end
std::streambuf* err_own = nullptr;

}  // namespace

void start_screen_copy(ScreenCopySink sink, ScreenCopyFlush on_flush, ScreenClosed on_closed) {
  const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
  copy_sink = sink;
  copy_flush = on_flush;
  closed_note = on_closed;
  if (out_copy != nullptr) return;
  (void)std::signal(SIGPIPE, SIG_IGN);
  // What the C library holds goes out first.
  std::cout.flush();
  std::cerr.flush();
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  out_own = std::cout.rdbuf();
  err_own = std::cerr.rdbuf();
  // The screen's own writer stands in for the C library's buffer of the
  // stream (the standard one); a buffer put in its place (a file, a
  // string) is written to as it is.
  const auto on_stdio = [](std::streambuf* b, std::FILE* f) {
    auto* s = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(b);
    return s != nullptr && s->file() == f;
  };
  if (on_stdio(out_own, stdout)) out_screen = new ScreenFile(1);
  if (on_stdio(err_own, stderr)) err_screen = new ScreenFile(2);
  out_copy = new CopyingBuffer(out_screen != nullptr ? static_cast<std::streambuf*>(out_screen) : out_own, 1);
  err_copy = new CopyingBuffer(err_screen != nullptr ? static_cast<std::streambuf*>(err_screen) : err_own, 2);
  std::cout.rdbuf(out_copy);
  std::cerr.rdbuf(err_copy);
}

void stop_screen_copy() {
  std::cout.flush();
  std::cerr.flush();
  const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
  if (out_copy == nullptr) return;
  // A last line without its line end.
  out_copy->pubsync();
  err_copy->pubsync();
  // A note still waiting for the end of a line (the last one had none).
  out_copy->note_now();
  err_copy->note_now();
  if (out_screen != nullptr) (void)out_screen->pubsync();
  if (err_screen != nullptr) (void)err_screen->pubsync();
  if (std::cout.rdbuf() == out_copy) std::cout.rdbuf(out_own);
  if (std::cerr.rdbuf() == err_copy) std::cerr.rdbuf(err_own);
  copy_sink = nullptr;
  copy_flush = nullptr;
  closed_note = nullptr;
  delete out_copy;
  delete err_copy;
  delete out_screen;
  delete err_screen;
  out_copy = nullptr;
  err_copy = nullptr;
  out_screen = nullptr;
  err_screen = nullptr;
}

bool screen_copy_started() {
  const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
  return out_copy != nullptr;
}

ScreenOnly::ScreenOnly() { ++screen_only_depth; }
ScreenOnly::~ScreenOnly() { --screen_only_depth; }

}  // namespace tarsil::base
