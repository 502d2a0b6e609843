// Pedigree file access: header lines, the check of the identity columns,
// opening and rewinding.
#include "input/pedigree/pedfile.h"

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
#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/data/datfile.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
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
      const std::string_view used = base::trim_right(line);
      std::size_t k = 0;
      while (k < used.size() && used[k] >= '0' && used[k] <= '9') ++k;
      if (k < used.size()) {
        errorlines.errl.put(4, "  ... this appears to be due to a non-numerical ID");
        errorlines.errl.set(5, free_line("  ... non-digit in position", {static_cast<long long>(k + 1)}));
        errorlines.errl.set(6, std::string(used.substr(0, k + 1)));
        last = 6;
      }
    }
  }
  ++last;
  errorlines.errl.put(last, " ... file \"" + filenames.pedfile + "\", line " +
                                std::to_string(line_no) + ", item " + std::to_string(column) +
                                (missing ? ": missing, the line holds only " + std::to_string(values.size()) + " values"
                                         : ": \"" + std::string(values[static_cast<std::size_t>(column - 1)]) +
                                               "\" is not a 4-byte integer"));
  open_trzlog(99);
  write_errlines(1, last, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops
}

}  // namespace pedfile

void check_pedfile(std::int32_t unit) {
  rewind_pedfile(unit);
  base::FreeReader& in = pedfile_unit();
  std::int32_t passed = 0;
  std::string_view line;
  // The identity of the pedigree: a checksum of its records, value by
  // value (however the values are separated).
  base::Checksum identity;
  std::string record;
  while (in.read_line(line)) {
    if (pedfile::is_blank_line(line)) break;
    record.clear();
    bool gap = false;
    for (const char c : line) {
      if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
        gap = !record.empty();
        continue;
      }
      if (gap) record.push_back(' ');
      gap = false;
      record.push_back(c);
    }
    identity.add_text(record);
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

void open_pedfile(std::int32_t unit) {
  const std::string& name = filenames.pedfile;
  std::error_code ec;
  if (!std::filesystem::exists(name, ec)) {
    errorlines.errl.put(1, "Looking for pedigree file : \"" + name + "\" ...");
    errorlines.errl.put(2, " ... file doesn't seem to exist !");
    write_errlines(1, 2, true);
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
  close_pedfile(unit);
  if (!pedigreelist.pheadset) {
    pedigreelist.nskip_precs = 0;
    base::FreeReader in(name);
    std::string_view line;
    for (;;) {
      if (!in.read_line(line)) {
        errorlines.errl.put(1, "Pedigree file : \"" + name + "\" holds no pedigree records");
        errorlines.errl.put(2, " ... it is empty or holds only blank and comment lines: give a file of pedigree records");
        errorlines.errl.put(3, " ... (the program's internal label of this stop follows)");
        write_errlines(1, 3, false);
        throw ProgrammedStop("pheadset");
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
    check_pedfile(unit);
  }
  rewind_pedfile(unit);
}

}  // namespace tarsil
