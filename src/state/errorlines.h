// The message buffer: 125 lines of 120 characters.
//
// A routine with something to say puts its lines into errorlines.errl,
// starting at line 1, and hands the range to write_errlines, which shows
// them and blanks the buffer again. Lines are kept blank-padded to at least
// 120 characters; a text that is longer is kept whole, and write_errlines
// wraps it into lines of 120 (base::wrap_line), so that nothing of a
// message is lost. A line number outside 1..125 is refused, so the buffer
// can never be overrun.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsil {

class MessageBuffer {
 public:
  static constexpr std::int32_t nlines = 125;
  static constexpr std::int32_t width = 120;

  MessageBuffer() { clear(); }

  // Line i (1..125), blank-padded to at least 120 characters; any other
  // number reads as a blank line.
  const std::string& operator()(std::int32_t i) const {
    return in_range(i) ? lines_[static_cast<std::size_t>(i)] : blank_line();
  }

  // Puts text into line i as it stands (a fixed line). A trailing newline
  // (as the formatter ends its records with) is dropped and a shorter text
  // is padded with blanks to 120 characters. Returns false, storing
  // nothing, when i lies outside 1..125.
  bool set(std::int32_t i, std::string_view text) {
    if (!in_range(i)) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string& line = lines_[static_cast<std::size_t>(i)];
    line.assign(text);
    if (line.size() < static_cast<std::size_t>(width)) line.resize(static_cast<std::size_t>(width), ' ');
    return true;
  }

  // A free-form line: one blank followed by the text.
  bool put(std::int32_t i, std::string_view text) {
    std::string s(" ");
    s.append(text);
    return set(i, s);
  }

  // Sets every line to blanks.
  void clear() {
    for (auto& line : lines_) line.assign(static_cast<std::size_t>(width), ' ');
  }

  static bool in_range(std::int32_t i) { return i >= 1 && i <= nlines; }

 private:
  static const std::string& blank_line() {
    static const std::string blank(static_cast<std::size_t>(width), ' ');
    return blank;
  }
  std::array<std::string, static_cast<std::size_t>(nlines) + 1> lines_;  // element 0 unused
};

struct ErrorlinesBlock {
  MessageBuffer errl;
  // Scratch extents that callers hand to the allocation reports as dims
  // (m1[0] is the first extent).
  std::array<std::int32_t, 3> m1{};
  // True while the parameter file is read line by line: its error report
  // then shows the current line.
  bool print_curline = false;
  // The start of the run's log (the date stamp taken at the start, the
  // start line, the temporary files of killed runs removed, the cut last
  // lines of the log and of Iterates ended) waits for the first line the
  // run writes to either file: a run that only prints a listing leaves the
  // folder as it found it.
  bool log_start_pending = false;
  std::string log_start_stamp;
  // The message of the stop under way has named the current line of the
  // parameter file already (so the stop need not name it again).
  bool place_said = false;
};

inline ErrorlinesBlock errorlines;

}  // namespace tarsil
