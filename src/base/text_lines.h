// A text file read whole, its lines found by a team of threads, for the
// passes that read a large file of one record per line several times (the
// data file, the pedigree): the text is read once and split once, and the
// records can then be converted block by block in parallel.
//
//   base::TextLines text("gryphon.dat");
//   for (std::int64_t i = 0; i < text.size(); ++i) {
//     std::string_view line = text.line(i);  // line i + 1 of the file
//     ...
//   }
//
// The lines are those FreeReader::read_line gives one after the other: the
// text up to each line feed, a carriage return just before it left out, and
// a last line without a line feed; empty lines are lines. The first line
// of a file begins after its byte-order mark (base/input_files.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarsil::base {

class TextLines {
 public:
  TextLines() = default;
  // Reads the whole file; stops (ProgrammedStop) when it cannot be opened or
  // read, with the messages of FreeReader:
  //   Error opening file "gryphon.dat" for reading: No such file or directory
  explicit TextLines(const std::string& path);
  // The lines of a text held in memory.
  static TextLines of_text(std::string_view text);

  // Number of lines.
  std::int64_t size() const { return static_cast<std::int64_t>(starts_.empty() ? 0 : starts_.size() - 1); }
  // Line i (0-based: line i + 1 of the file), without its line end.
  std::string_view line(std::int64_t i) const {
    const std::size_t b = static_cast<std::size_t>(starts_[static_cast<std::size_t>(i)]);
    std::size_t e = static_cast<std::size_t>(starts_[static_cast<std::size_t>(i) + 1]) - 1;
    if (e > b && text_[e - 1] == '\r') --e;
    return std::string_view(text_.get() + b, e - b);
  }
  std::int64_t bytes() const { return size_; }

 private:
  void split();

  std::unique_ptr<char[]> text_;
  std::int64_t size_ = 0;
  std::int64_t first_ = 0;  // the first byte of the first line: after the mark
  // The first byte of every line, then one more entry: one past the line
  // end of the last line (as though it ended with a line feed).
  std::vector<std::int64_t> starts_;
};

}  // namespace tarsil::base
