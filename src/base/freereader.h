// Text input in free format.
//
// A FreeReader reads a text file (or a text held in memory) in one of two
// ways, which may be mixed:
//
//  * value by value, across blanks, commas, tabs and line ends, where a
//    file is read in free format across lines (best points, matrix files):
//      base::FreeReader in("BestPoint");
//      std::int32_t n = in.read_int32();
//      in.read_reals(theta, n);
//
//  * line by line, where one line is one record (data file, pedigree):
//      base::FreeReader in(filenames.data);
//      while (in.next_record(base::FreeReader::Comments::skipped)) {
//        in.require_items(ncols);
//        std::int32_t id = in.item_int32(1);
//        double y = in.item_real(4);
//      }
//
// Items are separated by blanks (space, tab, carriage return) and commas.
// One comma between two items is a separator like a blank; a comma with
// nothing but blanks before it on the line, or after another comma, marks an
// empty item; one comma at the end of a line is ignored. An empty item is
// never a number. Nothing else (quotes, repeat counts, '/') has a meaning:
// such items are read as they stand.
//
// Numbers are read as the program's users write them:
//  * reals: 1  -2.5  .5  5.  1e3  1.5D+02  1.5d-2  +3  (an exponent letter
//    E, e, D or d); not "1.2x", "", "nan", "inf", "0x10", "1e" or "1.0+3"
//    (an exponent needs its letter). A value
//    beyond the range of 8-byte reals is refused; one that underflows
//    becomes zero (or the nearest subnormal number).
//  * integers: an optional sign and digits only; "12.0" or "1e3" is not an
//    integer. Values beyond the 4-byte (or 8-byte) range are refused.
// Callers that take reals as identities or codes use item_real_to_int32 or
// real_to_int32 (rounding half away from zero, with a range check).
//
// Every problem stops the run (tarsil::ProgrammedStop) with the file, the
// line and the item named, for example
//   Error reading file "gryphon.dat", line 12, item 3: "1.2x" is not a number
//   Error reading file "gryphon.dat", line 12, item 5: missing, the line holds only 4 values
//   Error reading file "BestPoint": end of file after line 7, where another value was expected
// Nothing is silently skipped, carried over from the previous record or
// taken as the end of the file; only the try_ reads and next_record report
// a clean end of file to the caller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/array.h"

namespace tarsil::base {

// Parses one whole item as a real / an integer (rules above); nullopt when it
// is not one or is out of range.
std::optional<double> to_real(std::string_view text);
std::optional<std::int32_t> to_int32(std::string_view text);
std::optional<std::int64_t> to_int64(std::string_view text);

// x rounded to the nearest integer, halves away from zero. Stops the run
// when x is not finite or the result is outside the 4-byte range:
//   <what>: 3e+10 is outside the range of a 4-byte integer
//   <what>: nan is not a finite number
std::int32_t real_to_int32(double x, std::string_view what);

class FreeReader {
 public:
  // The longest line read (1 GB, far above the longest line of genotypes
  // or allele counts): a longer one stops the run, naming the file and the
  // line, before the reader's buffer grows beyond it.
  static constexpr std::size_t max_line_bytes = std::size_t{1} << 30;
  // Tests give a bound of their own (at least the reader's buffer, 1 MB;
  // none: max_line_bytes again).
  static void set_line_bound_for_tests(std::optional<std::size_t> bytes);

  // Lines whose first non-blank character is '#': records like any other
  // (kept) or passed over by next_record (skipped).
  enum class Comments { kept, skipped };

  // Opens the file; stops when it cannot be opened or is not a regular
  // file (base/input_files.h):
  //   Error opening file "gryphon.dat" for reading: No such file or directory
  //   Input file "/dev/zero" is a character device, not a regular file: ...
  explicit FreeReader(const std::string& path);
  // Reads text held in memory (copied); name stands for the file name in
  // messages, and its first line is line line_before + 1 of that file.
  static FreeReader from_text(std::string_view text, std::string name = "(text)", std::int64_t line_before = 0);

  FreeReader(FreeReader&&) noexcept;
  FreeReader& operator=(FreeReader&&) noexcept;
  ~FreeReader();

  const std::string& name() const { return name_; }
  // Number of the line last read (0 before the first).
  std::int64_t line_number() const { return line_no_; }

  // ---- Value by value -------------------------------------------------
  // Each reads the next item, going on to further lines as needed; at the
  // end of the file they stop the run.
  std::int32_t read_int32();
  std::int64_t read_int64();
  double read_real();
  std::string read_text();  // an item as it stands (may be empty, see above)
  // Fill every element of out / elements lbound..lbound+n-1 of v.
  void read_reals(std::span<double> out);
  void read_int32s(std::span<std::int32_t> out);
  void read_reals(Vec<double>& v, index_t n);
  void read_int32s(Vec<std::int32_t>& v, index_t n);

  // As the reads above, but return false at a clean end of the file (no
  // item left); a bad value still stops the run.
  bool try_read_int32(std::int32_t& value);
  bool try_read_real(double& value);
  bool try_read_text(std::string& value);

  // What follows the last value read on its line, from the character
  // right after it (a comma joined to it comes first): for a caller that
  // refuses a value written with a decimal comma ("3,5"), which the reader
  // takes for two values.
  std::string_view rest_of_line() const { return pos_ <= line_.size() ? line_.substr(pos_) : std::string_view(); }
  // Drops what is left of the current line: the next read begins on a new
  // line (as each list-directed read of a record begins a new line).
  void skip_line();
  // True when nothing but blanks is left in the file.
  bool at_end();

  // ---- Line by line ---------------------------------------------------
  // Reads the next line that is not empty (only blanks) and, with
  // Comments::skipped, not a comment line, and splits it into items; what
  // was left unread of the current line is dropped. False at the end of the
  // file. The items stay valid until the next read of any kind.
  bool next_record(Comments comments = Comments::kept);
  // Reads the next line as it stands (without its line end), empty or not;
  // false at the end of the file. Valid until the next read.
  bool read_line(std::string_view& line);

  int item_count() const { return static_cast<int>(items_.size()); }
  // Item k (1-based) of the current record; a missing item, or one that is
  // not a number of the kind asked for, stops the run.
  std::string_view item_text(int k) const;
  double item_real(int k) const;
  std::int32_t item_int32(int k) const;
  std::int64_t item_int64(int k) const;
  // Item k read as a real and rounded half away from zero to a 4-byte
  // integer, for reals used as identities or codes.
  std::int32_t item_real_to_int32(int k) const;
  // Stops unless the current record holds at least n items:
  //   Error reading file "x", line 12: too few values, 4 found where 6 are expected
  void require_items(int n) const;
  // The whole current line (record or line of the last value read).
  std::string_view line() const { return line_; }

  // Stop the run with the reader's own message form, for checks made by
  // the caller:
  //   Error reading file "<name>", line <n>: <text>
  //   Error reading file "<name>", line <n>, item <k>: <text>
  [[noreturn]] void fail(std::string_view text) const;
  [[noreturn]] void fail_item(int k, std::string_view text) const;

 private:
  FreeReader() = default;
  bool fetch_line();
  void refill();
  bool next_value(std::string_view& item);
  std::string_view value_or_stop();
  [[noreturn]] void end_of_file_stop() const;
  [[noreturn]] void bad_item(int k, std::string_view text, const char* expected) const;
  double real_of(std::string_view text, int k) const;
  std::int32_t int32_of(std::string_view text, int k) const;
  std::int64_t int64_of(std::string_view text, int k) const;
  template <class T>
  T integer_of(std::string_view text, int k, const char* range) const;

  struct FileCloser {
    void operator()(std::FILE* f) const;
  };

  std::string name_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;      // size of buf_
  std::size_t begin_ = 0;    // unread text is buf_[begin_, end_)
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // buf_[begin_, scanned_) holds no line end
  bool eof_ = false;         // nothing more to read into the buffer

  std::int64_t line_no_ = 0;
  std::string_view line_;    // the current line, without its line end
  std::size_t pos_ = 0;      // where value reads continue in line_
  bool after_value_ = false; // the last thing scanned on the line was an item
  int value_item_ = 0;       // item number of the last value read on the line
  bool pending_ = false;     // line_ was looked at by at_end but not begun
  std::vector<std::string_view> items_;
};

}  // namespace tarsil::base
