/*
 * Reads text made of items separated by blanks and commas, either value by value across line ends
 * or one line at a time with its items numbered. fetch_line cuts the next line out of a buffer
 * that refill loads from the file, scan_item splits that line, and parse_real or parse_integer
 * turns an item into a number. Lines and items are views into the buffer, good only until the next
 * fetch_line. Both ways of reading share the current line and its position. Input that cannot be
 * used ends in a ProgrammedStop naming the file and mostly the line and item.
 */
#include "base/freereader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/input_files.h"
#include "base/stops.h"

namespace tarsil::base {

namespace freereader {

// Character classes of the free format.
enum : unsigned char { item_char = 0, blank = 1, comma = 2 };

// The table starts as zeros, so every byte not set below, those above 0x7f included, counts as
// part of an item.
struct CharClasses {
  unsigned char of[256] = {};
  constexpr CharClasses() {
    of[static_cast<unsigned char>(' ')] = blank;
    of[static_cast<unsigned char>('\t')] = blank;
    of[static_cast<unsigned char>('\r')] = blank;
    of[static_cast<unsigned char>('\f')] = blank;
    of[static_cast<unsigned char>('\v')] = blank;
    of[static_cast<unsigned char>('\n')] = blank;
    of[static_cast<unsigned char>(',')] = comma;
  }
};
constexpr CharClasses classes;

// The cast matters where char is signed: a byte above 0x7f would otherwise give a negative index.
inline unsigned char class_of(char c) { return classes.of[static_cast<unsigned char>(c)]; }

// Scans the next item of line from pos (see the header for the rules);
// false when the line holds no further item.
inline bool scan_item(std::string_view line, std::size_t& pos, bool& after_value,
                      std::string_view& item) {
  const char* s = line.data();
  const std::size_t n = line.size();
  std::size_t p = pos;
  for (;;) {
    while (p < n && class_of(s[p]) == blank) ++p;
    if (p == n) {
      pos = p;
      return false;
    }
    if (s[p] == ',') {
      ++p;
      // A comma directly after a value only ends it; any other comma stands for an empty item. So
      // "1,,2," gives "1", "" and "2": the second comma finds after_value false, while the last
      // one ends the 2 and adds nothing.
      if (!after_value) {  // nothing since the line began or the last comma
        item = std::string_view(s + p - 1, 0);
        pos = p;
        return true;
      }
      after_value = false;
      continue;
    }
    const std::size_t b = p;
    while (p < n && class_of(s[p]) == item_char) ++p;
    item = std::string_view(s + b, p - b);
    after_value = true;
    pos = p;
    return true;
  }
}

enum class Parsed { ok, not_a_number, out_of_range };

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Sets value only when the result is ok. The whole text must be used up, so "12abc" or a lone "."
// is not_a_number.
Parsed parse_real(std::string_view text, double& value) {
  const char* p = text.data();
  const char* e = p + text.size();
  if (p == e) return Parsed::not_a_number;
  const char* q = (*p == '+' || *p == '-') ? p + 1 : p;
  if (*p == '+') ++p;  // from_chars takes '-' but not '+'
  // A digit or a point must come first: refuses "inf", "nan", "+-1", "".
  if (q == e || !(is_digit(*q) || *q == '.')) return Parsed::not_a_number;

  // Fortran's D exponent: read as E.
  char local[72];
  std::string long_copy;
  const char* d = q;
  while (d < e && *d != 'd' && *d != 'D') ++d;
  // The text is copied because the caller's view cannot be changed. "1.5d3" becomes "1.5e3" and
  // gives 1500. Only the first D is replaced, so a second one is left over and the text is refused
  // below.
  if (d < e) {
    const std::size_t len = static_cast<std::size_t>(e - p);
    char* copy;
    if (len < sizeof local) {
      copy = local;
    } else {
      long_copy.assign(p, e);
      copy = long_copy.data();
    }
    std::memcpy(copy, p, len);
    copy[d - p] = 'e';
    p = copy;
    e = copy + len;
  }

  double v = 0;
  auto r = std::from_chars(p, e, v, std::chars_format::general);
  // Checked before the range, so that "1e999x" is reported as no number and not as one too large.
  if (r.ec == std::errc::invalid_argument || r.ptr != e) return Parsed::not_a_number;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is refused; underflow gives zero, as strtod says.
    std::string z(p, e);
    errno = 0;
    v = std::strtod(z.c_str(), nullptr);
    if (std::isinf(v)) return Parsed::out_of_range;
  } else if (r.ec != std::errc()) {
    return Parsed::not_a_number;
  }
  value = v;
  return Parsed::ok;
}

template <class T>
Parsed parse_integer(std::string_view text, T& value) {
  const char* p = text.data();
  const char* e = p + text.size();
  const char* q = (p < e && (*p == '+' || *p == '-')) ? p + 1 : p;
  if (p < e && *p == '+') ++p;  // from_chars takes '-' but not '+'
  if (q == e) return Parsed::not_a_number;
  // Every character after the sign must be a digit before from_chars sees the text. Without this
  // "+-5" would pass as -5, since the '+' is already skipped, and an overlong number with letters
  // behind it would count as out of range.
  for (const char* c = q; c < e; ++c)
    if (!is_digit(*c)) return Parsed::not_a_number;
  T v = 0;
  auto r = std::from_chars(p, e, v);
  if (r.ec == std::errc::result_out_of_range) return Parsed::out_of_range;
  if (r.ec != std::errc() || r.ptr != e) return Parsed::not_a_number;
  value = v;
  return Parsed::ok;
}

// A number as the shortest text that reads back the same.
std::string shortest(double x) {
  char b[40];
  auto r = std::to_chars(b, b + sizeof b, x);
  return std::string(b, r.ptr);
}

// An item as shown in a message: quoted, control characters as '?', very
// long items cut.
std::string quoted(std::string_view text) {
  // Counted in bytes: an item of 61 bytes is shown as its first 60 followed by dots.
  constexpr std::size_t shown_max = 60;
  std::string s = "\"";
  for (std::size_t i = 0; i < text.size() && i < shown_max; ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    s += (u < 0x20 || u == 0x7f) ? '?' : text[i];
  }
  if (text.size() > shown_max) s += "...";
  s += '"';
  return s;
}

constexpr std::size_t buffer_size = std::size_t(1) << 20;

// One bound for all readers of the process, hence atomic.
std::atomic<std::size_t> line_bound{FreeReader::max_line_bytes};

}  // namespace freereader

using namespace freereader;

std::optional<double> to_real(std::string_view text) {
  double v;
  if (parse_real(text, v) == Parsed::ok) return v;
  return std::nullopt;
}

std::optional<std::int32_t> to_int32(std::string_view text) {
  std::int32_t v;
  if (parse_integer(text, v) == Parsed::ok) return v;
  return std::nullopt;
}

std::optional<std::int64_t> to_int64(std::string_view text) {
  std::int64_t v;
  if (parse_integer(text, v) == Parsed::ok) return v;
  return std::nullopt;
}

std::int32_t real_to_int32(double x, std::string_view what) {
  // Must come before the range test: comparisons with NaN are false, so NaN would get through to
  // the cast, where its result is undefined.
  if (!std::isfinite(x))
    throw ProgrammedStop(std::string(what) + ": " + shortest(x) + " is not a finite number");
  const double r = std::round(x);  // halves away from zero
  // The rounded value is tested, not x: 2147483647.4 is accepted as 2147483647, while 2147483647.5
  // rounds to 2147483648 and is refused.
  if (r < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      r > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    throw ProgrammedStop(std::string(what) + ": " + shortest(x) +
                         " is outside the range of a 4-byte integer");
  return static_cast<std::int32_t>(r);
}

// ---------------------------------------------------------------------------

void FreeReader::FileCloser::operator()(std::FILE* f) const {
  if (f) std::fclose(f);
}

FreeReader::FreeReader(const std::string& path) : name_(path) {
  require_regular_file(path);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    throw ProgrammedStop("Error opening file \"" + path + "\" for reading: " +
                         std::strerror(errno));
  file_.reset(f);
  cap_ = buffer_size;
  buf_ = std::make_unique<char[]>(cap_);
  // The text begins after its byte-order mark (base/input_files.h).
  while (end_ < byte_order_mark_look && !eof_) refill();
  begin_ = scanned_ = byte_order_mark(std::string_view(buf_.get(), std::min(end_, byte_order_mark_look)), path);
}

// No value restores the default. Bounds below buffer_size are raised to it, as the buffer starts
// at that size anyway.
void FreeReader::set_line_bound_for_tests(std::optional<std::size_t> bytes) {
  line_bound = std::max(bytes.value_or(max_line_bytes), buffer_size);
}

// The text is copied, so the caller's may go away afterwards. The first line is counted as
// line_before + 1, which lets messages give the line numbers of a larger file. With eof_ set at
// once, fetch_line never calls refill.
FreeReader FreeReader::from_text(std::string_view text, std::string name, std::int64_t line_before) {
  FreeReader r;
  r.name_ = std::move(name);
  r.line_no_ = line_before;
  r.cap_ = text.size();
  r.buf_ = std::make_unique<char[]>(text.size() + 1);
  if (!text.empty()) std::memcpy(r.buf_.get(), text.data(), text.size());
  r.end_ = text.size();
  r.eof_ = true;
  return r;
}

// The views in line_ and items_ survive a move, because the characters stay where they are on the
// heap and only the ownership of buf_ changes.
FreeReader::FreeReader(FreeReader&&) noexcept = default;
FreeReader& FreeReader::operator=(FreeReader&&) noexcept = default;
FreeReader::~FreeReader() = default;

// Makes room and reads once more. It moves the unread bytes to the front or into a larger buffer,
// so every view handed out earlier becomes invalid.
void FreeReader::refill() {
  if (!file_) {
    eof_ = true;
    return;
  }
  char* b = buf_.get();
  if (begin_ > 0) {
    std::memmove(b, b + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  // Reached only when the unfinished line fills the whole buffer from its start. The buffer has to
  // grow here: with no room left fread would return 0, which is taken below for the end of the
  // file.
  if (end_ == cap_) {  // a line longer than the buffer
    // The capacity is compared with the bound, and it doubles from 1 MiB. With a bound of 3 MiB it
    // grows to 2 and then 4 MiB before a line that fills it is refused.
    if (cap_ >= line_bound.load(std::memory_order_relaxed))
      throw ProgrammedStop("Error reading file \"" + name_ + "\", line " + std::to_string(line_no_ + 1) +
                           ": the line is longer than " + std::to_string(line_bound.load()) +
                           " characters, more than any line of data: give a text file whose lines end with line "
                           "feeds");
    auto bigger = std::make_unique<char[]>(2 * cap_);
    std::memcpy(bigger.get(), b, end_);
    buf_ = std::move(bigger);
    cap_ *= 2;
    b = buf_.get();
  }
  const std::size_t n = std::fread(b + end_, 1, cap_ - end_, file_.get());
  end_ += n;
  if (n == 0) {
    if (std::ferror(file_.get()))
      throw ProgrammedStop("Error reading file \"" + name_ + "\": " + std::strerror(errno));
    eof_ = true;
  }
}

// Makes the next line current and resets position, item count and items; false at the end of the
// input, and again on each later call. begin_ is where the unread text starts, and scanned_ how
// far it has been searched for a line feed, so a long line is not searched again from its start
// after each refill.
bool FreeReader::fetch_line() {
  items_.clear();
  pending_ = false;
  for (;;) {
    // Fetched anew in each round, since refill may have replaced the buffer.
    const char* b = buf_.get();
    const void* nl = end_ > scanned_ ? std::memchr(b + scanned_, '\n', end_ - scanned_) : nullptr;
    if (nl) {
      const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(nl) - b);
      line_ = std::string_view(b + begin_, e - begin_);
      begin_ = scanned_ = e + 1;
      break;
    }
    scanned_ = end_;
    if (eof_) {
      // Text ending in a line feed has no further, empty line after it.
      if (begin_ == end_) {
        line_ = std::string_view();
        pos_ = 0;
        after_value_ = false;
        value_item_ = 0;
        return false;
      }
      line_ = std::string_view(b + begin_, end_ - begin_);  // last line without a line end
      begin_ = scanned_ = end_;
      break;
    }
    refill();
  }
  // Drops the carriage return of CRLF line ends, which read_line would otherwise hand to its
  // caller.
  if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
  ++line_no_;
  pos_ = 0;
  after_value_ = false;
  value_item_ = 0;
  return true;
}

// ---- Value by value --------------------------------------------------------

bool FreeReader::next_value(std::string_view& item) {
  for (;;) {
    if (scan_item(line_, pos_, after_value_, item)) {
      pending_ = false;
      ++value_item_;
      return true;
    }
    if (!fetch_line()) return false;
  }
}

std::string_view FreeReader::value_or_stop() {
  std::string_view item;
  if (!next_value(item)) end_of_file_stop();
  return item;
}

void FreeReader::end_of_file_stop() const {
  if (line_no_ == 0)
    throw ProgrammedStop("Error reading file \"" + name_ +
                         "\": the file is empty, where a value was expected");
  throw ProgrammedStop("Error reading file \"" + name_ + "\": end of file after line " +
                       std::to_string(line_no_) + ", where another value was expected");
}

std::int32_t FreeReader::read_int32() {
  // A statement of its own, because reading the item changes value_item_. As two arguments of one
  // call the order would be open, and a message could name the wrong item.
  const std::string_view item = value_or_stop();
  return int32_of(item, value_item_);
}

std::int64_t FreeReader::read_int64() {
  const std::string_view item = value_or_stop();
  return int64_of(item, value_item_);
}

double FreeReader::read_real() {
  const std::string_view item = value_or_stop();
  return real_of(item, value_item_);
}

std::string FreeReader::read_text() { return std::string(value_or_stop()); }

void FreeReader::read_reals(std::span<double> out) {
  // The values may be spread over any number of lines. If one is bad, the elements before it have
  // already been overwritten.
  for (double& x : out) x = read_real();
}

void FreeReader::read_int32s(std::span<std::int32_t> out) {
  for (std::int32_t& x : out) x = read_int32();
}

namespace freereader {
template <class T>
std::span<T> leading(Vec<T>& v, index_t n, const char* routine) {
  if (n < 0 || n > v.size())
    internal_fault(std::string("FreeReader::") + routine + ": " + std::to_string(n) +
                   " values asked for array " + v.name() + " of " +
                   std::to_string(v.size()) + " elements");
  return std::span<T>(v.data(), static_cast<std::size_t>(n));
}
}  // namespace freereader

void FreeReader::read_reals(Vec<double>& v, index_t n) { read_reals(leading(v, n, "read_reals")); }
void FreeReader::read_int32s(Vec<std::int32_t>& v, index_t n) {
  read_int32s(leading(v, n, "read_int32s"));
}

// False means the end of the input, and value is then unchanged. An item that is no integer still
// stops the run.
bool FreeReader::try_read_int32(std::int32_t& value) {
  std::string_view item;
  if (!next_value(item)) return false;
  value = int32_of(item, value_item_);
  return true;
}

bool FreeReader::try_read_real(double& value) {
  std::string_view item;
  if (!next_value(item)) return false;
  value = real_of(item, value_item_);
  return true;
}

bool FreeReader::try_read_text(std::string& value) {
  std::string_view item;
  if (!next_value(item)) return false;
  value.assign(item);
  return true;
}

void FreeReader::skip_line() {
  // With pending_ set, at_end has already gone on to a new line of which nothing was read;
  // skipping that one would lose its data. A second call in a row has no effect, as the position
  // is already at the line's end.
  if (!pending_) pos_ = line_.size();
}

// Looks ahead with copies of the position, so no item is used up. It may have to fetch lines to
// find one; pending_ then tells next_record, read_line and skip_line that the current line is
// still unread. Blank lines passed on the way are gone, also for read_line.
bool FreeReader::at_end() {
  for (;;) {
    std::size_t p = pos_;
    bool after = after_value_;
    std::string_view item;
    if (scan_item(line_, p, after, item)) return false;
    if (!fetch_line()) return true;
    pending_ = true;
  }
}

// ---- Line by line ----------------------------------------------------------

bool FreeReader::next_record(Comments comments) {
  for (;;) {
    if (pending_) {
      pending_ = false;
      items_.clear();
    } else if (!fetch_line()) {
      return false;
    }
    std::size_t p = 0;
    while (p < line_.size() && class_of(line_[p]) == blank) ++p;
    // Only blank lines are passed over; a line holding just a comma is a record with one empty
    // item.
    if (p == line_.size()) continue;
    if (comments == Comments::skipped && line_[p] == '#') continue;
    std::string_view item;
    bool after = false;
    while (scan_item(line_, p, after, item)) items_.push_back(item);
    // Marks the line as used, so that a following value by value read starts on the next line.
    pos_ = line_.size();
    value_item_ = 0;
    return true;
  }
}

bool FreeReader::read_line(std::string_view& line) {
  if (pending_) {
    pending_ = false;
    items_.clear();
  } else if (!fetch_line()) {
    return false;
  }
  pos_ = line_.size();
  line = line_;
  return true;
}

// Items count from 1. The view lasts until the next line is fetched.
std::string_view FreeReader::item_text(int k) const {
  if (k < 1 || k > item_count()) {
    if (k < 1) fail_item(k, "no such item");
    fail_item(k, "missing, the line holds only " + std::to_string(item_count()) +
                     (item_count() == 1 ? " value" : " values"));
  }
  return items_[static_cast<std::size_t>(k - 1)];
}

double FreeReader::item_real(int k) const { return real_of(item_text(k), k); }
std::int32_t FreeReader::item_int32(int k) const { return int32_of(item_text(k), k); }
std::int64_t FreeReader::item_int64(int k) const { return int64_of(item_text(k), k); }

std::int32_t FreeReader::item_real_to_int32(int k) const {
  const std::string_view text = item_text(k);
  // No test for infinity or NaN is needed here, since parse_real never accepts either.
  const double r = std::round(real_of(text, k));
  if (r < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      r > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    fail_item(k, quoted(text) + " is outside the range of a 4-byte integer");
  return static_cast<std::int32_t>(r);
}

// Sets a minimum only; further items on the line are accepted.
void FreeReader::require_items(int n) const {
  if (item_count() >= n) return;
  fail("too few values, " + std::to_string(item_count()) + " found where " + std::to_string(n) +
       (n == 1 ? " is" : " are") + " expected");
}

// ---- Messages and conversions ----------------------------------------------

void FreeReader::fail(std::string_view text) const {
  throw ProgrammedStop("Error reading file \"" + name_ + "\", line " + std::to_string(line_no_) +
                       ": " + std::string(text));
}

void FreeReader::fail_item(int k, std::string_view text) const {
  throw ProgrammedStop("Error reading file \"" + name_ + "\", line " + std::to_string(line_no_) +
                       ", item " + std::to_string(k) + ": " + std::string(text));
}

void FreeReader::bad_item(int k, std::string_view text, const char* expected) const {
  // An empty item comes from a comma with no value before it, and is refused for numbers, not read
  // as zero.
  if (text.empty()) fail_item(k, std::string("empty, where ") + expected + " was expected");
  fail_item(k, quoted(text) + " is not " + expected);
}

double FreeReader::real_of(std::string_view text, int k) const {
  double v = 0;
  switch (parse_real(text, v)) {
    case Parsed::ok:
      return v;
    case Parsed::out_of_range:
      fail_item(k, quoted(text) + " is outside the range of an 8-byte real");
    case Parsed::not_a_number:
      break;
  }
  bad_item(k, text, "a number");
}

template <class T>
T FreeReader::integer_of(std::string_view text, int k, const char* range) const {
  T v = 0;
  switch (parse_integer(text, v)) {
    case Parsed::ok:
      return v;
    case Parsed::out_of_range:
      fail_item(k, quoted(text) + " is outside the range of " + range);
    case Parsed::not_a_number:
      break;
  }
  double x;
  // Parsed again as a real only to choose the message: "2.5" is called not an integer, "abc" not a
  // number.
  if (!text.empty() && parse_real(text, x) != Parsed::not_a_number)
    bad_item(k, text, "an integer");
  bad_item(k, text, "a number");
}

std::int32_t FreeReader::int32_of(std::string_view text, int k) const {
  return integer_of<std::int32_t>(text, k, "a 4-byte integer");
}

std::int64_t FreeReader::int64_of(std::string_view text, int k) const {
  return integer_of<std::int64_t>(text, k, "an 8-byte integer");
}

}  // namespace tarsil::base
