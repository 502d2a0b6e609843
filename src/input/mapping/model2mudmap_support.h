// Small helpers shared by the files of the model mapping (not for other
// folders).
#pragma once

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "base/stops.h"
#include "base/text.h"
#include "state/errorlines.h"

namespace tarsil::mudmapping {

// Names of model terms are texts of 20 characters.
inline constexpr std::int32_t name_length = 20;

// The text blank-padded (or cut) to 20 characters.
inline std::string pad20(std::string_view s) { return base::pad(s, name_length); }

// The text without its trailing blanks.
inline std::string rt(std::string_view s) { return std::string(base::trim_right(s)); }

// The text left-adjusted in 20 characters (leading blanks removed).
inline std::string left_adjusted(std::string_view s) {
  std::size_t a = s.find_first_not_of(' ');
  return pad20(a == std::string_view::npos ? std::string_view() : s.substr(a));
}

// Characters from..to (1-based, inclusive) of text, blank-padded to 20;
// positions outside the text read as nothing.
inline std::string chars(std::string_view text, std::int32_t from, std::int32_t to) {
  if (from < 1) from = 1;
  std::int32_t n = static_cast<std::int32_t>(text.size());
  if (to > n) to = n;
  if (to < from) return pad20("");
  return pad20(text.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(to - from + 1)));
}

// The same without padding.
inline std::string raw_chars(std::string_view text, std::int32_t from, std::int32_t to) {
  if (from < 1) from = 1;
  std::int32_t n = static_cast<std::int32_t>(text.size());
  if (to > n) to = n;
  if (to < from) return std::string();
  return std::string(text.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(to - from + 1)));
}

// Character i (1-based) of text; a blank beyond its end.
inline char char_at(std::string_view text, std::int32_t i) {
  return i >= 1 && i <= static_cast<std::int32_t>(text.size()) ? text[static_cast<std::size_t>(i - 1)] : ' ';
}

// An integer item of a free-form line: right-aligned in 12 characters.
inline std::string i12(long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%12lld", v);
  return buf;
}

// An integer right-aligned in w characters (asterisks when it does not fit).
inline std::string iw(long long v, int w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*lld", w, v);
  std::string s(buf);
  if (static_cast<int>(s.size()) > w) s.assign(static_cast<std::size_t>(w), '*');
  return s;
}

// A name between double-quote characters, without its trailing blanks.
inline std::string quoted(std::string_view name) {
  std::string s(1, '"');
  s.append(base::trim_right(name));
  s.push_back('"');
  return s;
}

// Free-form line i of the message buffer: one blank, then the text.
inline void line(std::int32_t i, const std::string& text) { errorlines.errl.put(i, text); }

// Runs the allocations of one step; a failure stops the run with tag.
template <class F>
void allocating(const char* tag, F&& f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    throw ProgrammedStop(tag);
  }
}

}  // namespace tarsil::mudmapping
