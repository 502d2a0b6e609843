// Pedigree file access: header lines, the check of the identity columns,
// opening and rewinding.
#include "input/pedigree/pedfile.h"

#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/checksum.h"
#include "base/fast_fields.h"
#include "base/format.h"
#include "base/team_chunks.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/data/datfile.h"
#include "input/pedigree/pedigree_list.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace tarsil {

namespace pedfile {

// The pedigree file while it is open (unit 1 of the callers).
std::unique_ptr<base::FreeReader>& unit_reader() {
  static std::unique_ptr<base::FreeReader> reader;
  return reader;
}

std::string free_line(std::string_view text, std::initializer_list<long long> values) {
  std::string s(" ");
  s.append(text);
  char buf[32];
  for (long long v : values) {
    std::snprintf(buf, sizeof buf, "%12lld", v);
    s.append(buf);
  }
  return s;
}

bool is_blank_line(std::string_view line) { return base::trim(line).empty(); }

// Passes over n non-blank lines (header lines and the blank lines among
// them).
void skip_lines(base::FreeReader& in, std::int32_t n) {
  std::string_view line;
  for (std::int32_t done = 0; done < n;) {
    if (!in.read_line(line)) stoptarsil();
    if (!is_blank_line(line)) ++done;
  }
}

// Splits a record line into its values (blanks, tabs and commas separate).
std::vector<std::string_view> split_values(std::string_view line) {
  std::vector<std::string_view> v;
  std::size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; };
  while (i < line.size()) {
    while (i < line.size() && sep(line[i])) ++i;
    std::size_t b = i;
    while (i < line.size() && !sep(line[i])) ++i;
    if (i > b) v.push_back(line.substr(b, i - b));
  }
  return v;
}

// Whether the first three values of a record line are 4-byte integers, as
// split_values and base::to_int32 would find them, without splitting the
// whole line.
bool identities_readable(std::string_view line) {
  std::size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; };
  for (int c = 0; c < 3; ++c) {
    while (i < line.size() && sep(line[i])) ++i;
    const std::size_t b = i;
    while (i < line.size() && !sep(line[i])) ++i;
    if (i == b || !base::to_int32(line.substr(b, i - b))) return false;
  }
  return true;
}

std::int32_t columns_read() {
  const std::int64_t kidin = options.siremgd ? 4 : 3;
  const std::int64_t midin = kidin + pedigree_columns_extra();
  std::int64_t after = 0;
  if (pedigreelist.inbrpredef)
    after = pedigreelist.sexpredef && pedigreelist.ivarsex > midin ? 2 : 1;
  else if (geneticgroups.ggrpeds)
    after = std::max(geneticgroups.nggroups, 0);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(std::max({std::int64_t{pedigreelist.nidin}, midin + after, kidin}), numbers.ibig));
}

// A record line with a comma between two digits among the values the
// analysis reads, on a line whose other values are separated by blanks:
// read as a separator, the comma would split one value into two and move
// every later value by one column (100 6,0 31 gives sire 6 and dam 0).
// Refused naming the file, the line and the items.
void refuse_decimal_comma(std::string_view line, std::int64_t line_no) {
  if (line.find(',') == std::string_view::npos) return;
  base::FreeReader in = base::FreeReader::from_text(line, filenames.pedfile, line_no - 1);
  if (!in.next_record()) return;
  const int k = datfile::decimal_comma_item(in, columns_read());
  if (k == 0) return;
  const std::string a(in.item_text(k)), b(in.item_text(k + 1));
  errorlines.errl.put(1, "Error reading pedigree file \"" + filenames.pedfile + "\", line " + std::to_string(line_no) +
                             ", items " + std::to_string(k) + " and " + std::to_string(k + 1) + ": \"" + a + "," + b +
                             "\" holds a comma between two digits");
  errorlines.errl.put(2, " ... a comma separates values as a blank does: item " + std::to_string(k) + " would take " + a +
                             ", item " + std::to_string(k + 1) + " " + b + ", and each later value moves on by one");
  errorlines.errl.put(3, " -> give blanks between the values (" + a + " " + b +
                             "), a decimal point in a number, or separate every value of the line by a comma");
  open_trzlog(99);
  write_errlines(1, 3, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops
}

std::string real_text(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// The report on a record whose value in column (1..3) is not a 4-byte
// integer; values holds the record's values. Never returns.
[[noreturn]] void pedfile_error(std::int32_t column, std::int32_t passed, std::string_view line,
                                const std::vector<std::string_view>& values, std::int64_t line_no) {
  static const char* const which[] = {"", "*first*", "*second*", "*third*"};
  errorlines.errl.put(1, std::string("Error reading ") + which[column] + " column in pedigree file ");
  errorlines.errl.set(2, free_line("  ... no. of records read successfully =", {passed}));
  errorlines.errl.set(3, "    ... last line read : \"" + std::string(base::trim_right(line)) + "\"");
  std::int32_t last = 3;
  const bool missing = static_cast<std::int32_t>(values.size()) < column;
  if (!missing) {
    const std::string_view item = values[static_cast<std::size_t>(column - 1)];
    const std::optional<double> x = base::to_real(item);
    if (x && *x > static_cast<double>(numbers.ibig)) {
      errorlines.errl.set(4, free_line("  ... this appears to be due to an invalid ID        ") + " " + real_text(*x));
      errorlines.errl.set(5, free_line("  ... remember: the biggest integer number allowed is", {numbers.ibig}));
      last = 5;
    } else if (!x) {
      // The first character of the item that is no digit (after a sign),
      // counted on the line, and the line up to it.
      const std::string_view used = base::trim_right(line);
      const bool inside = item.data() >= used.data() && item.data() + item.size() <= used.data() + used.size();
      std::size_t k = inside ? static_cast<std::size_t>(item.data() - used.data()) : used.size();
      if (k < used.size() && (used[k] == '-' || used[k] == '+')) ++k;
      while (k < used.size() && used[k] >= '0' && used[k] <= '9') ++k;
      if (k < used.size()) {
        errorlines.errl.put(4, "  ... this appears to be due to a non-numerical ID: \"" + std::string(item) +
                                   "\" holds a character that is not a digit, in column " + std::to_string(k + 1) +
                                   " of the line");
        last = 4;
        // A word in the first record: most likely a line of column names.
        if (passed == 0)
          errorlines.errl.put(++last, "  ... a line of column names before the records is a header line: begin it "
                                      "with \"#\"");
      }
    }
  }
  ++last;
  errorlines.errl.put(last, " ... file \"" + filenames.pedfile + "\", line " +
                                std::to_string(line_no) + ", item " + std::to_string(column) +
                                (missing ? ": missing, the line holds only " + std::to_string(values.size()) + " values"
                                         : ": \"" + std::string(values[static_cast<std::size_t>(column - 1)]) +
                                               "\" is not a 4-byte integer"));
  errorlines.errl.put(++last, " -> give animal, sire and dam as whole numbers from 1 to " + std::to_string(numbers.ibig) +
                                  " (0 for an unknown parent)");
  open_trzlog(99);
  write_errlines(1, last, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops
}

// The identity of the pedigree as the analysis reads it: the set of its
// distinct records (a record given again is one record), each with the
// values of the columns the analysis reads (the columns after them are not
// read), a parent code -1 taken as 0 (unknown) and whole numbers written
// as the reader takes them (007 is 7). Where the records hold only animal
// and parents, a parent without a record of its own counts as one with
// unknown parents (what its own founder line would say). Each record
// enters as the text of its values, separated by one blank, so that a file
// of plain records keeps the identity it always had. The same in any order
// of the lines, which gives the same relationships.
class PedigreeKey {
  // A whole number written as its value is written: an optional minus,
  // digits without leading zeros (0 alone).
  static bool plain_integer(std::string_view t) {
    std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
    if (i >= t.size() || (t[i] == '0' && (t.size() > i + 1 || i == 1))) return false;
    for (; i < t.size(); ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  }

 public:
  PedigreeKey() : kidin_(options.siremgd ? 4 : 3), read_(columns_read()) {}
  void add(std::string_view line) {
    text_.clear();
    std::size_t i = 0;
    std::int32_t k = 0;
    const auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; };
    while (k < read_) {
      while (i < line.size() && sep(line[i])) ++i;
      if (i >= line.size()) break;
      const std::size_t b = i;
      while (i < line.size() && !sep(line[i])) ++i;
      std::string_view value = line.substr(b, i - b);
      ++k;
      if (k > 1) text_.push_back(' ');
      // Most values are whole numbers as the reader writes them: read here
      // without the general conversion.
      std::optional<std::int32_t> v;
      if (plain_integer(value) && value.size() <= 9) {
        std::int32_t x = 0;
        for (const char c : value) x = c == '-' ? x : 10 * x + (c - '0');
        v = value[0] == '-' ? -x : x;
      } else {
        v = base::to_int32(value);
      }
      if (v && k >= 2 && k <= kidin_ && *v == -1) {
        text_.push_back('0');
      } else if (v && !plain_integer(value)) {
        text_ += std::to_string(*v);
      } else {
        text_.append(value);
      }
      if (v && *v > 0 && (k == 1 || read_ == kidin_)) (k == 1 ? animals_ : parents_).push_back(*v);
    }
    base::Checksum item;
    item.add_text(text_);
    items_.push_back(item.value());
  }
  // Room for n records.
  void reserve(std::size_t n) {
    items_.reserve(n);
    animals_.reserve(n);
    if (read_ == kidin_) parents_.reserve(static_cast<std::size_t>(kidin_ - 1) * n);
  }
  std::size_t size() const { return items_.size(); }
  // The records of another key (of other lines of the file) added.
  void join(PedigreeKey&& other) {
    items_.insert(items_.end(), other.items_.begin(), other.items_.end());
    animals_.insert(animals_.end(), other.animals_.begin(), other.animals_.end());
    parents_.insert(parents_.end(), other.parents_.begin(), other.parents_.end());
    PedigreeKey().swap_into(other);
  }
  std::uint64_t value() {
    // Whether an animal has more than one record: only then can two records
    // be the same, and the records' checksums are made unique.
    bool repeats = false;
    // The parents without a record of their own (with animal and parents
    // only), marked by identity where the identities lie within a few
    // times their number, else sorted.
    std::int32_t top = 0;
    for (const std::int32_t a : animals_) top = std::max(top, a);
    for (const std::int32_t p : parents_) top = std::max(top, p);
    const std::size_t n = animals_.size() + parents_.size();
    std::vector<std::int32_t> lone;
    if (static_cast<std::size_t>(top) <= 8 * n + 1024) {
      std::vector<std::uint8_t> state(static_cast<std::size_t>(top) + 1, 0);  // 1 an animal, 2 a parent taken
      for (const std::int32_t a : animals_) {
        std::uint8_t& x = state[static_cast<std::size_t>(a)];
        repeats = repeats || x == 1;
        x = 1;
      }
      for (const std::int32_t p : parents_) {
        std::uint8_t& x = state[static_cast<std::size_t>(p)];
        if (x != 0) continue;
        x = 2;
        lone.push_back(p);
      }
    } else {
      std::sort(animals_.begin(), animals_.end());
      repeats = std::adjacent_find(animals_.begin(), animals_.end()) != animals_.end();
      std::sort(parents_.begin(), parents_.end());
      parents_.erase(std::unique(parents_.begin(), parents_.end()), parents_.end());
      for (const std::int32_t p : parents_)
        if (!std::binary_search(animals_.begin(), animals_.end(), p)) lone.push_back(p);
    }
    for (const std::int32_t p : lone) {
      text_ = std::to_string(p);
      for (std::int32_t k = 2; k <= kidin_; ++k) text_ += " 0";
      base::Checksum item;
      item.add_text(text_);
      items_.push_back(item.value());
    }
    // A record whose animal is not a whole number above 0 is refused by the
    // reading; records the same as another are made unique.
    repeats = repeats || animals_.size() < items_.size() - lone.size();
    if (repeats) {
      std::sort(items_.begin(), items_.end());
      items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
    }
    base::SetChecksum identity;
    for (const std::uint64_t x : items_) identity.add_item(x);
    std::vector<std::uint64_t>().swap(items_);
    std::vector<std::int32_t>().swap(animals_);
    std::vector<std::int32_t>().swap(parents_);
    return identity.value();
  }

 private:
  void swap_into(PedigreeKey& other) {
    std::swap(items_, other.items_);
    std::swap(animals_, other.animals_);
    std::swap(parents_, other.parents_);
  }
  std::int32_t kidin_ = 3, read_ = 3;
  std::string text_;
  std::vector<std::uint64_t> items_;
  std::vector<std::int32_t> animals_, parents_;
};

}  // namespace pedfile

void check_pedfile(std::int32_t unit) {
  rewind_pedfile(unit);
  base::FreeReader& in = pedfile_unit();
  std::int32_t passed = 0;
  std::string_view line;
  // The identity of the pedigree as the analysis reads it.
  pedfile::PedigreeKey identity;
  while (in.read_line(line)) {
    if (pedfile::is_blank_line(line)) break;
    pedfile::refuse_decimal_comma(line, in.line_number());
    identity.add(line);
    if (!pedfile::identities_readable(line)) {
      const std::vector<std::string_view> values = pedfile::split_values(line);
      for (std::int32_t c = 1; c <= 3; ++c) {
        if (static_cast<std::int32_t>(values.size()) < c ||
            !base::to_int32(values[static_cast<std::size_t>(c - 1)])) {
          pedfile::pedfile_error(c, passed, line, values, in.line_number());
        }
      }
    }
    ++passed;
  }
  // The records after a blank line are read too.
  while (in.read_line(line)) pedfile::refuse_decimal_comma(line, in.line_number());
  pedigreelist.pedfile_sum = identity.value();
}

base::FreeReader& pedfile_unit() {
  std::unique_ptr<base::FreeReader>& r = pedfile::unit_reader();
  if (!r) throw ProgrammedStop("pedigree file is not open");
  return *r;
}

void close_pedfile(std::int32_t /*unit*/) { pedfile::unit_reader().reset(); }

void rewind_pedfile(std::int32_t /*unit*/) {
  std::unique_ptr<base::FreeReader>& r = pedfile::unit_reader();
  r = std::make_unique<base::FreeReader>(filenames.pedfile);
  pedfile::skip_lines(*r, pedigreelist.nskip_precs);
}

const std::string& user_pedigree_file() {
  return pedigreelist.reduced_from.empty() ? filenames.pedfile : pedigreelist.reduced_from;
}

UserPedigreeRecord user_pedigree_record(std::int32_t value, int k) {
  const bool reduced = !pedigreelist.reduced_from.empty();
  // The file passed the checks of its first reading: its records read.
  try {
    base::FreeReader in(user_pedigree_file());
    pedfile::skip_lines(in, reduced ? pedigreelist.reduced_from_nskip : pedigreelist.nskip_precs);
    while (in.next_record()) {
      if (in.item_count() < k) continue;
      const std::optional<std::int32_t> v = base::to_int32(in.item_text(k));
      if (v && *v == value) return {in.line_number(), base::to_int32(in.item_text(1)).value_or(0)};
    }
  } catch (const InternalFault&) {
    throw;
  } catch (const ProgrammedStop&) {
  }
  return {};
}

std::string pedigree_record_place(std::int64_t line, std::int32_t animal) {
  if (pedigreelist.reduced_from.empty() || base::same_text(pedigreelist.reduced_from, filenames.pedfile))
    return "\"" + filenames.pedfile + "\", line " + std::to_string(line);
  const UserPedigreeRecord r = user_pedigree_record(animal, 1);
  if (r.line > 0) return "\"" + pedigreelist.reduced_from + "\", line " + std::to_string(r.line);
  return "\"" + filenames.pedfile + "\" (the reduced copy of \"" + pedigreelist.reduced_from + "\"), line " +
         std::to_string(line);
}

namespace pedfile {

// The checks of open_pedfile before the file is read: it exists and can be
// opened. At the first opening the header lines are counted; returns
// whether this was the first opening (the identity columns are then to be
// checked).
bool prepare_opening() {
  const std::string& name = filenames.pedfile;
  std::error_code ec;
  if (!std::filesystem::exists(name, ec)) {
    errorlines.errl.put(1, "Looking for pedigree file : \"" + name + "\" ...");
    errorlines.errl.put(2, " ... file doesn't seem to exist !");
    std::int32_t n = 2;
    // The file the parameter file names (not a copy the run wrote itself).
    if (!filenames.pedfile_place.empty() && pedigreelist.reduced_from.empty()) {
      errorlines.errl.put(++n, " ... it is named on the PEDS line, " + filenames.pedfile_place);
      errorlines.errl.put(++n, " ... there is no such file in the working folder: give the name of an existing file on that line");
    }
    write_errlines(1, n, true);
  }
  require_regular_input(name, "Pedigree file");
  {
    errno = 0;
    std::ifstream probe(name);
    const int open_err = errno;
    const int err = std::filesystem::is_directory(name, ec) ? EISDIR : open_err;
    if (!probe || err == EISDIR) {
      errorlines.errl.put(1, "Trying to open pedigree file : \"" + name + "\" ...");
      errorlines.errl.put(2, " ... cannot open file as specified: " + base::system_reason(err));
      write_errlines(1, 2, true);
    }
  }
  close_pedfile(1);
  if (pedigreelist.pheadset) return false;
  pedigreelist.nskip_precs = 0;
  base::FreeReader in(name);
  std::string_view line;
  for (;;) {
    if (!in.read_line(line)) {
      errorlines.errl.put(1, "Pedigree file : \"" + name + "\" holds no pedigree records");
      errorlines.errl.put(2, " ... it is empty or holds only blank and comment lines: give a file of pedigree records");
      write_errlines(1, 2, true);
    }
    if (base::ends_lines_with_cr_only(line)) datfile::cr_only_stop("Pedigree", name, in.line_number());
    if (pedfile::is_blank_line(line)) continue;
    if (line[0] == '#') {
      ++pedigreelist.nskip_precs;
      continue;
    }
    break;
  }
  pedigreelist.pheadset = true;
  if (pedigreelist.nskip_precs > 0 && options.verbose) {
    std::cout << base::format_of("(3a,i3,a)")("\"", name, "\": skipping first", pedigreelist.nskip_precs, " lines");
  }
  return true;
}

// A line the reader passes over as holding no record.
bool no_record(std::string_view line) {
  for (const char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v' && c != '\n') return false;
  return true;
}

// The leading width items of a record line when they are plain integers
// separated by blanks only (no comma, form feed or vertical tab on the
// line, so that every way of splitting it agrees): true with their values.
bool plain_integers(std::string_view line, std::int32_t width, std::int32_t* v) {
  for (const char c : line)
    if (c == ',' || c == '\f' || c == '\v') return false;
  std::size_t p = 0;
  const std::size_t n = line.size();
  for (std::int32_t k = 0; k < width; ++k) {
    while (p < n && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r')) ++p;
    if (p == n) return false;
    const std::size_t b = p;
    while (p < n && line[p] != ' ' && line[p] != '\t' && line[p] != '\r') ++p;
    const std::optional<std::int32_t> x = base::to_int32(line.substr(b, p - b));
    if (!x) return false;
    v[k] = *x;
  }
  return true;
}

std::optional<PedRecords>& handed_over() {
  static std::optional<PedRecords> records;
  return records;
}

// What tells one version of a file from another: its size, time and inode.
std::string version_of(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::string();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace pedfile

void open_pedfile(std::int32_t unit) {
  if (pedfile::prepare_opening()) check_pedfile(unit);
  rewind_pedfile(unit);
}

namespace pedfile {

PedRecords::Record::Record(const PedRecords& all, std::int64_t q) : all_(all), q_(q) {
  line_ = all.text_ ? all.line_[static_cast<std::size_t>(q)] + 1 : q + 1;
}

base::FreeReader& PedRecords::Record::general() {
  if (!reader_) {
    std::string text;
    std::string_view line;
    if (all_.text_) {
      line = all_.text_->line(all_.line_[static_cast<std::size_t>(q_)]);
    } else {
      // A record handed over: the line as it was written.
      for (std::int32_t j = 0; j < all_.width_; ++j)
        fast_fields::put_i(text, all_.values_[static_cast<std::size_t>(q_) * static_cast<std::size_t>(all_.width_) +
                                              static_cast<std::size_t>(j)], 16);
      line = text;
    }
    reader_.emplace(base::FreeReader::from_text(line, all_.name_, line_ - 1));
    reader_->next_record();
  }
  return *reader_;
}

void PedRecords::Record::require_items(int n) {
  if (reader_ || n > all_.width_ || !all_.plain_[static_cast<std::size_t>(q_)]) general().require_items(n);
}

std::int32_t PedRecords::Record::item_int32(int k) {
  if (reader_ || k < 1 || k > all_.width_ || !all_.plain_[static_cast<std::size_t>(q_)]) return general().item_int32(k);
  return all_.values_[static_cast<std::size_t>(q_) * static_cast<std::size_t>(all_.width_) + static_cast<std::size_t>(k - 1)];
}

PedRecords read_pedfile_records(std::int32_t width) {
  const std::string& name = filenames.pedfile;
  std::optional<PedRecords>& given = handed_over();
  if (given && given->name_ == name && given->width_ == width && pedigreelist.pheadset &&
      pedigreelist.nskip_precs == 0 && !given->version_.empty() && given->version_ == version_of(name)) {
    PedRecords r = std::move(*given);
    given.reset();
    return r;
  }
  given.reset();
  const bool first = prepare_opening();
  auto text = std::make_shared<base::TextLines>(name);
  const std::int64_t nlines = text->size();
  // Per line: whether it holds a record, whether it is blank for the check
  // of the identity columns, and whether those read as integers.
  std::vector<std::uint8_t> kind(static_cast<std::size_t>(nlines), 0);
  enum : std::uint8_t { record = 1, blank = 2, readable = 4, comma = 8 };
  const std::int64_t pieces = base::parallel_chunks(nlines);
  const int team = base::parallel_team(pieces);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (std::int64_t k = 0; k < pieces; ++k) {
    for (std::int64_t i = k * nlines / pieces; i < (k + 1) * nlines / pieces; ++i) {
      const std::string_view line = text->line(i);
      std::uint8_t f = 0;
      if (!no_record(line)) f |= record;
      if (first && line.find(',') != std::string_view::npos) f |= comma;
      if (is_blank_line(line)) f |= blank;
      else if (first && identities_readable(line)) f |= readable;
      kind[static_cast<std::size_t>(i)] = f;
    }
  }
  // Past the header lines: as many lines that are not blank.
  std::int64_t start = 0;
  for (std::int32_t done = 0; done < pedigreelist.nskip_precs; ++start) {
    if (start >= nlines) stoptarsil();
    if (!(kind[static_cast<std::size_t>(start)] & blank)) ++done;
  }
  if (first) {
    // The check of the identity columns, from the first record to the first
    // blank line, as check_pedfile makes it.
    // The identity of the pedigree over the same records, as check_pedfile
    // forms it.
    std::int32_t passed = 0;
    std::int64_t end = start;
    for (std::int64_t i = start; i < nlines; ++i) {
      const std::uint8_t f = kind[static_cast<std::size_t>(i)];
      if (f & blank) break;
      end = i + 1;
      if (f & comma) refuse_decimal_comma(text->line(i), i + 1);
      if (!(f & readable)) {
        const std::string_view line = text->line(i);
        const std::vector<std::string_view> values = split_values(line);
        for (std::int32_t c = 1; c <= 3; ++c)
          if (static_cast<std::int32_t>(values.size()) < c || !base::to_int32(values[static_cast<std::size_t>(c - 1)]))
            pedfile_error(c, passed, line, values, i + 1);
      }
      ++passed;
    }
    // The records after a blank line are read too.
    for (std::int64_t i = end; i < nlines; ++i)
      if (kind[static_cast<std::size_t>(i)] & comma) refuse_decimal_comma(text->line(i), i + 1);
    // The records' checksums by a team, each chunk into a key of its own,
    // then joined: the key is that of a set.
    const std::int64_t n = end - start;
    const std::int64_t kpieces = base::parallel_chunks(n);
    const int kteam = base::parallel_team(kpieces);
    std::vector<PedigreeKey> keys(static_cast<std::size_t>(std::max<std::int64_t>(kpieces, 1)));
#pragma omp parallel for schedule(dynamic, 1) num_threads(kteam) if (kteam > 1)
    for (std::int64_t k = 0; k < kpieces; ++k) {
      const std::int64_t b = start + base::chunk_begin(k, kpieces, n), e = start + base::chunk_begin(k + 1, kpieces, n);
      keys[static_cast<std::size_t>(k)].reserve(static_cast<std::size_t>(e - b));
      for (std::int64_t i = b; i < e; ++i) keys[static_cast<std::size_t>(k)].add(text->line(i));
    }
    std::size_t total = 0;
    for (const PedigreeKey& key : keys) total += key.size();
    keys[0].reserve(total);
    for (std::size_t k = 1; k < keys.size(); ++k) keys[0].join(std::move(keys[k]));
    pedigreelist.pedfile_sum = keys[0].value();
  }
  PedRecords r;
  r.name_ = name;
  r.width_ = width;
  for (std::int64_t i = start; i < nlines; ++i)
    if (kind[static_cast<std::size_t>(i)] & record) r.line_.push_back(i);
  std::vector<std::uint8_t>().swap(kind);
  const std::int64_t nrec = r.size();
  r.plain_.resize(static_cast<std::size_t>(nrec));
  r.values_.resize(static_cast<std::size_t>(nrec) * static_cast<std::size_t>(width));
  const std::int64_t rpieces = base::parallel_chunks(nrec);
  const int rteam = base::parallel_team(rpieces);
#pragma omp parallel for schedule(dynamic, 1) num_threads(rteam) if (rteam > 1)
  for (std::int64_t k = 0; k < rpieces; ++k)
    for (std::int64_t q = k * nrec / rpieces; q < (k + 1) * nrec / rpieces; ++q)
      r.plain_[static_cast<std::size_t>(q)] =
          plain_integers(text->line(r.line_[static_cast<std::size_t>(q)]), width,
                         r.values_.data() + static_cast<std::size_t>(q) * static_cast<std::size_t>(width));
  r.text_ = std::move(text);
  return r;
}

void hand_over_pedfile(const std::string& name, std::int32_t width, std::vector<std::int32_t> values) {
  PedRecords r;
  r.name_ = name;
  r.width_ = width;
  const std::size_t n = width > 0 ? values.size() / static_cast<std::size_t>(width) : 0;
  r.line_.resize(n);
  for (std::size_t q = 0; q < n; ++q) r.line_[q] = static_cast<std::int64_t>(q);
  r.plain_.assign(n, 1);
  r.values_ = std::move(values);
  r.version_ = version_of(name);
  handed_over() = std::move(r);
}

void forget_handed_over() { handed_over().reset(); }

}  // namespace pedfile

}  // namespace tarsil
