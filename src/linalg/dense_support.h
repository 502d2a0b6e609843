// Support of the dense utilities, internal to src/linalg: the free-format
// lines they write to standard output, the error stop they end with, and the
// check of a full array against the leading dimension a caller names.
//
// A line begins with one blank; consecutive texts are joined as they stand,
// any other item is set off by one blank; reals print in the shortest form
// that reads back exactly, integers in full. This is the record that
// base::list_line writes: once the formatter is in, these lines go through
// it and this helper goes.
#pragma once

#include <charconv>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/array.h"
#include "base/stops.h"

namespace tarsil::dense_support {

struct LineBuilder {
  enum class Item { none, text, other };
  std::string text = " ";
  Item last = Item::none;

  // One blank between items, except between two texts and next to a blank
  // that is already there.
  void separate(Item next, std::string_view first = {}) {
    bool joined = last == Item::none || (last == Item::text && next == Item::text);
    bool blank_there = text.back() == ' ' || (!first.empty() && first.front() == ' ');
    if (!joined && !blank_there) text += ' ';
    last = next;
  }
  void add(std::string_view s) {
    separate(Item::text, s);
    text += s;
  }
  void add(const char* s) { add(std::string_view(s)); }
  void add(const std::string& s) { add(std::string_view(s)); }
  void add(double v) {
    separate(Item::other);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text.append(buf, r.ptr);
  }
  template <class T>
    requires std::is_integral_v<T>
  void add(T v) {
    separate(Item::other);
    text += std::to_string(v);
  }
  void add(std::span<const double> v) {
    for (double x : v) add(x);
  }
};

// One line: the items as described above, ending with '\n'.
template <class... A>
std::string line(const A&... items) {
  LineBuilder b;
  (b.add(items), ...);
  b.text += '\n';
  return b.text;
}

// Writes one line to standard output.
template <class... A>
void show(const A&... items) {
  std::cout << line(items...) << std::flush;
}

// The programmed error stop with the stop text it gives outside verbose
// mode. Stands for stoptarsil until the run-control routines are in, which
// also write the stop to the log.
[[noreturn]] inline void programmed_stop() { throw ProgrammedStop("exit \"TARSIL\""); }

// In the checked build: a full array handed over with leading dimension
// ndim must have exactly ndim rows and at least ncols columns.
inline void check_full(const base::Mat<double>& a, std::int32_t ndim, std::int32_t ncols) {
#ifdef TARSIL_CHECKED
  if (a.rows() != ndim) base::detail::shape_error(a.name(), "rows differ from the leading dimension");
  if (a.cols() < ncols) base::detail::shape_error(a.name(), "fewer columns than the order");
#else
  (void)a;
  (void)ndim;
  (void)ncols;
#endif
}

}  // namespace tarsil::dense_support
