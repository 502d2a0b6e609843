// Small pieces of the message lines that the set-up of covariables and
// their structures writes before an error stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "services/trzroutines.h"

namespace tarsil::errline_text {

// The text without its trailing blanks, as a string.
inline std::string trimmed(std::string_view s) { return std::string(base::trim_right(s)); }

// A text and, after blanks, a number, as a free-format line writes them
// (without the line end).
template <class T>
std::string with_number(std::string_view text, const T& x) {
  std::string n = base::list_line(x);
  if (!n.empty() && n.back() == '\n') n.pop_back();
  return std::string(text) + n;
}

// The buffered lines 1..n to the screen and the log, then the error stop.
[[noreturn]] inline void stop_with(std::int32_t n) {
  write_errlines(1, n, true);
  stoptarsil();
}

}  // namespace tarsil::errline_text
