// The text files of the pooling run: their lines read whole, the values of
// a line, names in quotes, and the stop with the lines of a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/freereader.h"
#include "base/input_files.h"
#include "services/trzroutines.h"

namespace tarsil::part_output_internal {

// The text without its trailing blanks.
std::string trimmed(const std::string& s);
// A whole number in a field of 12.
std::string i12(long long v);
// The text, without its trailing blanks, in double quotes.
std::string quoted(const std::string& s);
// The values of a line: blanks, commas and tabs between them.
std::vector<std::string> tokens(std::string_view line);
// Stops the run with the lines given, in the message buffer.
[[noreturn]] void stop_lines(std::initializer_list<std::string> lines);

// The lines of a text file, read whole; free-format reads start on the next
// unread line, go on over as many lines as they need and pass over the
// rest of their last line.
struct LineSource {
  std::string name;
  std::vector<std::string> lines;
  std::size_t next = 0;  // index of the next unread line

  bool load(const std::string& path) {
    name = path;
    require_regular_input(path);
    base::TextInputFile in(path);
    if (!in) return false;
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return true;
  }
  bool read_line(std::string& l) {
    if (next >= lines.size()) return false;
    l = lines[next++];
    return true;
  }
  // n values, each read by convert, over as many lines as they take.
  template <class T, class Convert>
  bool read_values(std::size_t n, std::vector<T>& out, Convert convert) {
    out.clear();
    while (out.size() < n) {
      std::string l;
      if (!read_line(l)) return false;
      for (const std::string& t : tokens(l)) {
        if (out.size() >= n) break;
        const std::optional<T> v = convert(t);
        if (!v) return false;
        out.push_back(*v);
      }
    }
    return true;
  }
  bool read_reals(std::size_t n, std::vector<double>& out) {
    return read_values(n, out, [](const std::string& t) { return base::to_real(t); });
  }
  std::int64_t line_no() const { return static_cast<std::int64_t>(next); }
};

}  // namespace tarsil::part_output_internal
