#include "base/screen_copy.h"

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

// A buffer without a put area in front of the stream's own one: each
// write goes on to it at once (so the terminal gets the same bytes in the
// same calls as without the copy) and to the sink.
class CopyingBuffer final : public std::streambuf {
 public:
  explicit CopyingBuffer(std::streambuf* screen) : screen_(screen) {}
  std::streambuf* screen() const { return screen_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
    const char ch = traits_type::to_char_type(c);
    if (traits_type::eq_int_type(screen_->sputc(ch), traits_type::eof())) return traits_type::eof();
    if (screen_only_depth == 0 && copy_sink != nullptr) copy_sink(std::string_view(&ch, 1));
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
    const std::streamsize put = screen_->sputn(s, n);
    if (put > 0 && screen_only_depth == 0 && copy_sink != nullptr)
      copy_sink(std::string_view(s, static_cast<std::size_t>(put)));
    return put;
  }

  int sync() override {
    const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
    const int r = screen_->pubsync();
    if (copy_flush != nullptr) copy_flush();
    return r;
  }

 private:
  std::streambuf* screen_;
};

// Made by start_screen_copy, freed by stop_screen_copy.
CopyingBuffer* out_copy = nullptr;
CopyingBuffer* err_copy = nullptr;

}  // namespace

void start_screen_copy(ScreenCopySink sink, ScreenCopyFlush on_flush) {
  const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
  copy_sink = sink;
  copy_flush = on_flush;
  if (out_copy != nullptr) return;
  out_copy = new CopyingBuffer(std::cout.rdbuf());
  err_copy = new CopyingBuffer(std::cerr.rdbuf());
  std::cout.rdbuf(out_copy);
  std::cerr.rdbuf(err_copy);
}

void stop_screen_copy() {
  std::cout.flush();
  std::cerr.flush();
  const std::lock_guard<std::recursive_mutex> hold(copy_mutex());
  if (out_copy == nullptr) return;
  if (std::cout.rdbuf() == out_copy) std::cout.rdbuf(out_copy->screen());
  if (std::cerr.rdbuf() == err_copy) std::cerr.rdbuf(err_copy->screen());
  copy_sink = nullptr;
  copy_flush = nullptr;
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
