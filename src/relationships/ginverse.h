// User-supplied relationship inverses: the text file <name>.gin (line 1 the
// log determinant of the relationship matrix and options DENSE, METAF; then
// one element per line: column, row, value, column <= row) or the binary
// record file <name>.bin (record 1 the log determinant, then column, row,
// value records), with the level codes in <name>.codes (row, code and, in
// single-step and genetic-group runs, further columns).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tarsil {

// Finds, reads and checks the general inverse of random effect irand; sets
// geninverse.detginv/nnginv/gincore(irand), the codes of its levels and
// levels.rn_nlev(irand, 1) = nrow, the order of the matrix. is_dense when
// the file says DENSE, for a kernel given as text, or above 80 % fill;
// denseness the fill of the lower triangle in per cent.
void check_ginverse(std::int32_t irand, std::int32_t& nrow, bool& is_dense, double& denseness);

// Reads the elements of the general inverse of random effect irand in file
// order, handing each (column, row, value) to add; returns the number read.
// The file has been checked by check_ginverse.
template <class Add>
std::int64_t each_gin_element(std::int32_t irand, Add&& add);

namespace gen_inverses_internal {
// The step of the driver for the effects with option "GIN": checks, summary
// lines and in-memory copies.
void general_inverses();
}  // namespace gen_inverses_internal

namespace ginverse_internal {
// Opens the general inverse of random effect irand (text first, then
// binary) and reads its elements; add(column, row, value) per element.
// Where the codes file lists its rows in another order than that of the
// codes, the rows and columns handed on are levels (geninverse.level_of_row),
// column <= row.
class GinFile {
 public:
  explicit GinFile(std::int32_t irand);
  ~GinFile();
  GinFile(const GinFile&) = delete;
  GinFile& operator=(const GinFile&) = delete;
  // The next element; false at the end of the file.
  bool next(std::int32_t& col, std::int32_t& row, double& value);
  double first_value() const { return first_; }
  const std::string& first_line() const { return line1_; }
  const std::string& name() const { return name_; }
  bool binary() const { return binary_; }
  // Where the element returned last begins: its line of a text file, its
  // record of a binary one (the first line or record is 1).
  std::int64_t entry_place() const { return entry_place_; }
  // "line <n>" or "record <n>" of that element.
  std::string where() const { return (binary_ ? "record " : "line ") + std::to_string(entry_place_); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string name_, line1_;
  double first_ = 0.0;
  std::int64_t entry_place_ = 0;
  bool binary_ = false;
  const std::vector<std::int32_t>* level_of_row_ = nullptr;  // geninverse.level_of_row of the effect, if any
};
// The names <name>.gin, <name>.bin and <name>.codes of random effect irand.
std::string gin_name(std::int32_t irand, const char* ending);
// Stops the run with the lines given, in the message buffer.
[[noreturn]] void stop_lines(std::initializer_list<std::string> lines);
// The codes of the nrow levels of random effect irand from its codes file
// (ginverse_codes.cpp), the last step of check_ginverse; returns the
// identity of the file, the same in any order of its lines (0 without
// one). The element of the largest row stands at place_of_last (a line or
// record, as place_word says) of the inverse file.
std::uint64_t gin_levels(std::int32_t irand, std::int32_t nrow, const char* place_word, std::int64_t place_of_last);
}  // namespace ginverse_internal

template <class Add>
std::int64_t each_gin_element(std::int32_t irand, Add&& add) {
  ginverse_internal::GinFile f(irand);
  std::int32_t c = 0, r = 0;
  double v = 0.0;
  std::int64_t n = 0;
  while (f.next(c, r, v)) {
    add(c, r, v);
    ++n;
  }
  return n;
}

}  // namespace tarsil
