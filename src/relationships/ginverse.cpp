// User-supplied relationship inverses: reading and checking the files,
// their level codes, and their in-memory copies.
#include "relationships/ginverse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "linalg/linkedlist.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"
#include "state/errorlines.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/singlestep.h"

namespace tarsil {

using nrm_inverse_internal::free_line;

namespace ginverse_internal {

std::string gin_name(std::int32_t irand, const char* ending) {
  const std::string name(base::trim_right(model.krandom(irand)));
  base::check_safe_file_component(name, "Random effect");
  return name + ending;
}

struct GinFile::Impl {
  std::optional<base::FreeReader> text;
  std::optional<base::RecordReader> bin;
};

[[noreturn]] void stop_lines(std::initializer_list<std::string> lines) {
  std::int32_t i = 0;
  for (const std::string& l : lines) errorlines.errl.put(++i, l);
  write_errlines(1, i, true);
  throw ProgrammedStop("exit");  // not reached
}

GinFile::GinFile(std::int32_t irand) : impl_(std::make_unique<Impl>()) {
  geninverse.bin45 = false;
  const auto& rows = geninverse.level_of_row;
  if (irand >= 1 && static_cast<std::size_t>(irand) < rows.size() && !rows[static_cast<std::size_t>(irand)].empty())
    level_of_row_ = &rows[static_cast<std::size_t>(irand)];
  name_ = gin_name(irand, ".gin");
  // Either file that is a folder, a pipe or a device is named as such, not
  // taken as missing.
  require_regular_input(name_, "Generalised inverse file");
  if (std::filesystem::is_regular_file(name_)) {
    impl_->text.emplace(name_);
    std::string_view line;
    const std::string line1 = "Generalised inverse file \"" + name_ + "\", line 1";
    const std::string what =
        " ... line 1 holds the log determinant of the relationship matrix, then one line per element of the "
        "lower triangle: column, row, value";
    if (!impl_->text->read_line(line)) stop_lines({line1 + ": the file is empty", what});
    if (base::ends_lines_with_cr_only(line))
      stop_lines({line1 + ": the lines of the file end with a carriage return (CR) only",
                  " ... so the whole file reads as one line and no element can be told from the next",
                  " ... give the file with line feeds (LF, or CR LF) at the ends of its lines"});
    line1_ = std::string(base::trim(line));
    const std::size_t blank = line1_.find_first_of(" ,\t");
    const std::optional<double> v = base::to_real(line1_.substr(0, blank));
    if (!v)
      stop_lines({line1 + (line1_.empty() ? std::string(" is empty")
                                          : ": \"" + line1_.substr(0, std::min<std::size_t>(blank, 40)) +
                                                "\" is not a number"),
                  what});
    first_ = *v;
    // The log determinant may be followed by one more number; a line of
    // three numbers is an element, and the log determinant is missing.
    std::vector<std::string_view> words;
    for (std::size_t b = 0; words.size() < 3;) {
      b = line1_.find_first_not_of(" ,\t", b);
      if (b == std::string::npos) break;
      const std::size_t e = std::min(line1_.find_first_of(" ,\t", b), line1_.size());
      words.push_back(std::string_view(line1_).substr(b, e - b));
      b = e;
    }
    if (words.size() == 3 && base::to_real(words[1]) && base::to_real(words[2]))
      stop_lines({" Error: line 1 of \"" + name_ + "\" holds three numbers, an element of the inverse",
                  " ... line 1 must hold the log determinant of the relationship matrix: add it as the first line"});
    return;
  }
  name_ = gin_name(irand, ".bin");
  require_regular_input(name_, "Generalised inverse file");
  if (!std::filesystem::is_regular_file(name_))
    stop_lines({"**** ERROR : cannot locate generalised inverse",
                free_line("     Random effect no.", irand) + "  \"" +
                    std::string(base::trim_right(model.krandom(irand))) + "\"",
                "     File with G-inverse expected : \"" + gin_name(irand, ".gin") + "\" (text) or \"" + name_ +
                    "\" (binary records), neither is in the working folder",
                " ... give the inverse of the effect's relationship matrix in one of them (and its levels in \"" +
                    gin_name(irand, ".codes") + "\")"});
  binary_ = true;
  geninverse.bin45 = true;
  impl_->bin.emplace(name_);
  if (impl_->bin->next_record_length() < 8)
    stop_lines({" Error: reading 1st record of \"" + name_ + "\"", " ... check log determinant of G-inverse"});
  std::vector<double> head(1);
  const std::int64_t len = impl_->bin->next_record_length();
  if (len == 8) {
    impl_->bin->read(head[0]);
  } else {
    // Further bytes of the first record are not read here.
    std::string bytes;
    impl_->bin->read(head[0], base::text_field(bytes, static_cast<std::size_t>(len - 8)));
  }
  first_ = head[0];
  // Two small positive integers (column and row of an element) read as one
  // real give a denormal number (exponent bits 0, fraction not): the log
  // determinant is missing. (The bits are looked at: the run treats
  // denormal numbers as zero.)
  std::uint64_t bits = 0;
  std::memcpy(&bits, &first_, sizeof bits);
  if ((bits & 0x7ff0000000000000ULL) == 0 && (bits & 0x000fffffffffffffULL) != 0)
    stop_lines({" Error: record 1 of \"" + name_ + "\" holds an element of the inverse, not the log determinant",
                " ... record 1 must hold the log determinant of the relationship matrix: write it as the first record"});
}

GinFile::~GinFile() = default;

bool GinFile::next(std::int32_t& col, std::int32_t& row, double& value) {
  if (binary_) {
    base::RecordReader& in = *impl_->bin;
    if (in.at_end()) return false;
    if (in.next_record_length() != 16)
      stop_lines({"***** ERROR : Reading file \"" + name_ + "\"",
                  free_line("      Records processed so far :", in.record_number() - 1)});
    in.read(col, row, value);
    entry_place_ = in.record_number();
  } else {
    // One element per line: column, row and value, nothing more or less.
    base::FreeReader& in = *impl_->text;
    if (!in.next_record()) return false;
    entry_place_ = in.line_number();
    if (in.item_count() != 3)
      throw ProgrammedStop("Error reading file \"" + name_ + "\", line " + std::to_string(entry_place_) + ": " +
                           std::to_string(in.item_count()) + (in.item_count() == 1 ? " value" : " values") +
                           " where an element needs 3: give column, row and value of one element of the lower "
                           "triangle per line");
    col = in.item_int32(1);
    row = in.item_int32(2);
    value = in.item_real(3);
  }
  if (level_of_row_ != nullptr) {
    // The file's rows renumbered as levels, the element kept in the lower
    // triangle.
    const std::size_t n = level_of_row_->size();
    if (col < 1 || row < 1 || static_cast<std::size_t>(col) >= n || static_cast<std::size_t>(row) >= n)
      throw ProgrammedStop("\"" + name_ + "\" changed while the run read it: " + where() + " holds an element " +
                           std::to_string(col) + " " + std::to_string(row) + " outside its codes file");
    col = (*level_of_row_)[static_cast<std::size_t>(col)];
    row = (*level_of_row_)[static_cast<std::size_t>(row)];
    if (col > row) std::swap(col, row);
  }
  return true;
}

// One line of the codes file: the row of the inverse, the code of its
// level, and the line it stands on.
struct CodeLine {
  std::int32_t row = 0, code = 0;
  std::int64_t line = 0;
};

// The codes file as read: its lines in file order, the further values of
// each (animal type, group proportions) line after line, and the identity
// of the file, the same in any order of its lines.
struct CodesFile {
  std::vector<CodeLine> lines;
  std::vector<std::int32_t> columns;
  base::SetChecksum identity;
};

// What the codes of effect irand take: the file, the columns after row and
// code, and how the run uses them.
struct CodesLayout {
  std::string fn;        // the codes file
  std::string gin_file;  // the inverse file
  std::string last_at;   // where the inverse gives its largest row
  bool s1s = false;      // the animal types of a single-step run
  bool groups = false;   // genetic groups with their proportions
  std::int32_t extra = 0;  // columns after row and code
};

// The codes file, one line per row of the inverse, in any order: row, code
// and the further columns.
CodesFile read_code_lines(const CodesLayout& c) {
  CodesFile file;
  base::FreeReader in(c.fn);
  const int want = 2 + c.extra;
  const std::string layout = c.s1s && c.groups ? "row, code, animal type and the genetic group proportions"
                             : c.s1s           ? "row, code and animal type (1 or 2)"
                             : c.groups        ? "row, code, animal type (1 or 2) and the genetic group proportions"
                                               : "row and code";
  // Outside single-step and genetic-group runs a third column is the
  // animal type of a file made for single-step runs: checked, not used.
  const bool typed = c.extra == 0;
  while (in.next_record()) {
    if (typed && in.item_count() == 3) {
      const std::int32_t t = in.item_int32(3);
      if (t != 1 && t != 2)
        throw ProgrammedStop("Error reading file \"" + c.fn + "\", line " + std::to_string(in.line_number()) +
                             ": animal type " + std::to_string(t) +
                             " is not 1 or 2 (the third column, if given, is the animal type of single-step runs)");
    } else if (in.item_count() != want)
      throw ProgrammedStop("Error reading file \"" + c.fn + "\", line " + std::to_string(in.line_number()) + ": " +
                           std::to_string(in.item_count()) + (in.item_count() == 1 ? " value" : " values") +
                           " where a row needs " + std::to_string(want) + ": give " + layout +
                           (typed ? " (and, if you wish, the animal type 1 or 2)" : "") + " on each line");
    CodeLine l;
    l.row = in.item_int32(1);
    l.code = in.item_int32(2);
    l.line = in.line_number();
    std::vector<std::int32_t> cols(static_cast<std::size_t>(c.extra));
    for (std::int32_t k = 0; k < c.extra; ++k) cols[static_cast<std::size_t>(k)] = in.item_int32(k + 3);
    base::Checksum line;
    line.add(l.row);
    line.add(l.code);
    line.add(std::span<const std::int32_t>(cols));
    file.identity.add_item(line.value());
    if ((c.s1s || c.groups) && cols[0] != 1 && cols[0] != 2)
      throw ProgrammedStop("Error reading file \"" + c.fn + "\", line " + std::to_string(l.line) + ": animal type " +
                           std::to_string(cols[0]) + " is not 1 or 2");
    file.lines.push_back(l);
    file.columns.insert(file.columns.end(), cols.begin(), cols.end());
  }
  return file;
}

// Every row of the inverse (1 to nrow) has one line of the codes file, and
// every line a row of the inverse.
void check_rows_of_codes(const CodesLayout& c, const std::vector<CodeLine>& lines, std::int32_t nrow) {
  const std::string& fn = c.fn;
  const std::int32_t nread = static_cast<std::int32_t>(lines.size());
  // A row given twice is named with both its lines before the count of
  // the lines is compared with the rows of the inverse: a line given
  // twice is what most often makes the count disagree.
  // The table of lines is sized by the lines read, never by the largest
  // row of the inverse, which a wrong line can make any 4-byte number:
  // rows past the lines read (a count that disagrees) go to a map.
  const std::int32_t listed = std::min(nrow, nread);
  std::vector<std::int64_t> line_of(static_cast<std::size_t>(listed) + 1, 0);
  std::unordered_map<std::int32_t, std::int64_t> line_beyond;  // rows past listed
  const CodeLine* first_beyond = nullptr;
  for (const CodeLine& l : lines) {
    if (l.row < 1)
      throw ProgrammedStop("Error reading file \"" + fn + "\", line " + std::to_string(l.line) + ": row " +
                           std::to_string(l.row) + " is outside 1 to " + std::to_string(nrow));
    std::int64_t& seen = l.row <= listed ? line_of[static_cast<std::size_t>(l.row)] : line_beyond[l.row];
    if (seen != 0)
      throw ProgrammedStop("Error reading file \"" + fn + "\", line " + std::to_string(l.line) + ": row " +
                           std::to_string(l.row) + " is given twice (also on line " + std::to_string(seen) +
                           "): give each row of the inverse one line");
    seen = l.line;
    if (l.row > nrow && first_beyond == nullptr) first_beyond = &l;
  }
  if (nrow > nread)
    stop_lines({"***** ERROR : \"" + c.gin_file + "\" gives an element of row " + std::to_string(nrow) +
                    ", beyond the " + std::to_string(nread) + " rows of \"" + fn + "\"",
                c.last_at, " ... give each row of the inverse a line of the codes file, or leave the element out"});
  if (nread > nrow && first_beyond != nullptr)
    stop_lines({free_line("GIN: Have read", nread, " codes from \"" + fn + "\""),
                "***** Error : No. of levels/codes disagree ", free_line("      No. of codes read =", nread),
                free_line("      No. expected      =", nrow),
                " ... \"" + fn + "\", line " + std::to_string(first_beyond->line) + " gives row " +
                    std::to_string(first_beyond->row) + ", but \"" + c.gin_file + "\" gives no element beyond row " +
                    std::to_string(nrow) + ": each row of the inverse needs its diagonal element"});
  if (first_beyond != nullptr)
    throw ProgrammedStop("Error reading file \"" + fn + "\", line " + std::to_string(first_beyond->line) + ": row " +
                         std::to_string(first_beyond->row) + " is outside 1 to " + std::to_string(nrow));
}

// Room for the nrow levels of effect irand: their codes, the group
// proportions and the animal types.
void make_room_for_levels(const CodesLayout& c, std::int32_t irand, std::int32_t nrow) {
  LevelsBlock& lv = levels;
  if (nrow > lv.rn_nlev(irand, 1)) {
    ScreenAndLog() << " ***** Found more levels of RE in G-inverse than in data\n"
                   << base::format_of("(6x,a,t45,a,i10)")("No. of levels found in data", "=", lv.rn_nlev(irand, 1))
                   << base::format_of("(6x,a,t45,a,i10)")("Max. row/column no. in G-inverse", "=", nrow);
    if (nrow > lv.rn_maxlev)
      stop_lines({"***** Max. no. of random effects levels is too small",
                  free_line("      Allowed =", lv.rn_maxlev, "  Need =", nrow), c.last_at,
                  "      Edit parameter file accordingly & try again !"});
  }
  if (!lv.rn_codes.allocated() || lv.rn_codes.extent(1) < nrow || lv.rn_codes.extent(2) < irand)
    throw ProgrammedStop("Codes of random effect " + std::to_string(irand) + ": no room for " +
                         std::to_string(nrow) + " levels (see the level limit of random effects)");
  if (c.groups) {
    geneticgroups.gprops_all.deallocate();
    geneticgroups.gprops_all.allocate(geneticgroups.nggroups, nrow);
    geneticgroups.gprops_all.fill(0.0);
  }
  if (c.s1s) {
    if (!singlestep.itvec.allocated()) singlestep.itvec.allocate(nrow);
    if (singlestep.itvec.ubound() < nrow)
      throw ProgrammedStop("Single step: the general inverse of random effect " + std::to_string(irand) +
                           " has more rows than the first one (" + std::to_string(singlestep.itvec.ubound()) + ")");
    singlestep.itvec.fill(1);
  }
}

// The levels are the codes in ascending order; where the file lists its
// rows in another order, the rows are renumbered as levels. The animal
// types and group proportions go with their levels.
void levels_from_codes(const CodesLayout& c, const CodesFile& file, std::int32_t irand, std::int32_t nrow) {
  const std::vector<CodeLine>& lines = file.lines;
  std::vector<std::size_t> order(lines.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return lines[x].code < lines[y].code; });
  std::vector<std::int32_t> level_of(static_cast<std::size_t>(nrow) + 1, 0);
  bool as_rows = true;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const CodeLine& l = lines[order[k]];
    const std::int32_t level = static_cast<std::int32_t>(k) + 1;
    if (k > 0 && lines[order[k - 1]].code == l.code)
      throw ProgrammedStop("Error reading file \"" + c.fn + "\", line " + std::to_string(l.line) + ": code " +
                           std::to_string(l.code) + " is given twice (also on line " +
                           std::to_string(lines[order[k - 1]].line) + "): give each level a code of its own");
    level_of[static_cast<std::size_t>(l.row)] = level;
    as_rows = as_rows && l.row == level;
    const std::int32_t* cols = file.columns.data() + order[k] * static_cast<std::size_t>(c.extra);
    if (c.s1s) singlestep.itvec(level) = cols[0];
    if (c.groups) {
      std::int32_t npos = 0;
      for (std::int32_t g = 1; g <= geneticgroups.nggroups; ++g) {
        const std::int32_t v = cols[g];
        geneticgroups.gprops_all(g, level) = v / geneticgroups.ggscale;
        if (v > 0) ++npos;
      }
      geneticgroups.maxngg1 = std::max(geneticgroups.maxngg1, npos);
    }
    levels.rn_codes(level, irand, 1) = l.code;
  }
  if (!as_rows) {
    geninverse.level_of_row[static_cast<std::size_t>(irand)] = std::move(level_of);
    ScreenAndLog() << " Rows of \"" << c.fn << "\" not in the order of the codes: the levels of \""
                   << base::trim_right(model.krandom(irand)) << "\" are the codes in ascending order\n";
  }
}

// Without a codes file (outside single-step and genetic-group runs): the
// codes of a pedigree of as many animals, else the running numbers.
void codes_without_file(const CodesLayout& c, std::int32_t irand, std::int32_t nrow) {
  ScreenAndLog() << " ***** No file with additional codes ! \"" << c.fn << "\"\n";
  std::int32_t found = 0, kfound = 0;
  for (std::int32_t j = 1; j <= numbers.krand && found == 0; ++j) {
    if (base::trim_right(model.kovrnd(j)) != "NRM") continue;
    if (!pedigreelist.iranno.allocated() || j > pedigreelist.iranno.ubound()) continue;
    const std::int32_t k = pedigreelist.iranno(j);
    if (k >= 1 && pedigreelist.nannew.allocated() && k <= pedigreelist.nannew.ubound() &&
        pedigreelist.nannew(k) == nrow) {
      found = j;
      kfound = k;
    }
  }
  if (found > 0) {
    ScreenAndLog() << "       No. of levels match those for \"" << base::trim_right(model.krandom(found)) << "\"\n"
                   << "       Assuming codes are the same as well \n"
                   << "       -- If this is not true, program will crash later !\n";
    for (std::int32_t r = 1; r <= nrow; ++r) levels.rn_codes(r, irand, 1) = pedigreelist.idwec(r, kfound);
  } else {
    ScreenAndLog() << free_line("      Assume \"running order\" of 1 to", nrow) << "\n"
                   << "       -- If this is not true, program will crash later !\n";
    for (std::int32_t r = 1; r <= nrow; ++r) levels.rn_codes(r, irand, 1) = r;
  }
}

// The codes of the levels (last step of check_ginverse); the identity of
// the file of codes, the same in any order of its lines (0 without one).
// The element of the largest row nrow stands at place_of_last (a line or
// record, as place_word says) of the inverse file.
std::uint64_t gin_levels(std::int32_t irand, std::int32_t nrow, const char* place_word, std::int64_t place_of_last) {
  CodesLayout c;
  c.gin_file = gin_name(irand, geninverse.bin45 ? ".bin" : ".gin");
  c.last_at = " ... the largest row, " + std::to_string(nrow) + ", is given at " + place_word +
              std::to_string(place_of_last) + " of \"" + c.gin_file + "\"";
  // A single-step run takes the animal types from the codes of its animal
  // effect: where the line S1STEP GENOMIC names it among several GIN
  // effects, the others' codes are those of any run.
  c.s1s = (options.s1step || options.s2step) && (singlestep.krndgenomic < 1 || singlestep.krndgenomic == irand);
  c.groups = geneticgroups.gengroups && !geneticgroups.ggrpeds;
  // Columns after row and code: the animal type (used by single-step
  // runs, checked in genetic-group runs), then the group proportions.
  c.extra = (c.s1s || c.groups ? 1 : 0) + (c.groups ? geneticgroups.nggroups : 0);
  c.fn = gin_name(irand, ".codes");
  if (options.verbose) std::cout << " ***** Looking for file with codes \"" << c.fn << "\"\n";
  // A codes file that is a folder, a pipe or a device is named as such,
  // not taken as missing.
  require_regular_input(c.fn, "Codes file");
  const bool given = std::filesystem::is_regular_file(c.fn);

  CodesFile file;
  if (given) {
    file = read_code_lines(c);
    std::cout << free_line("Have read", static_cast<std::int32_t>(file.lines.size()), " codes from \"" + c.fn + "\"")
              << "\n";
    check_rows_of_codes(c, file.lines, nrow);
  }
  make_room_for_levels(c, irand, nrow);
  if (given) {
    levels_from_codes(c, file, irand, nrow);
  } else if (c.s1s) {
    stop_lines({"\"Single step\" option selected - \"" + c.fn + "\" file not found",
                " ... --s1step takes the animal types of \"" + std::string(base::trim_right(model.krandom(irand))) +
                    "\" from it: give one line per row of \"" + c.gin_file +
                    "\": the row, the animal's code and its type (1 not genotyped, 2 genotyped)"});
  } else if (!c.groups) {
    codes_without_file(c, irand, nrow);
  } else {
    stop_lines({"Genetic groups expected from\" *.codes\" - file not found"});
  }
  levels.rn_nlev(irand, 1) = nrow;
  std::cout << base::format_of("(1x,a,t45,a,i10)")(
      "Max. number of levels for \"" + std::string(base::trim_right(model.krandom(irand))) + "\" set", "=", nrow);
  if (options.details)
    std::cout << free_line("nggroups, maxngg1", geneticgroups.nggroups, geneticgroups.maxngg1) << "\n";
  return given ? file.identity.value() : 0;
}

// Position key of element (row, column).
std::uint64_t element_key(std::int32_t r, std::int32_t c) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r)) << 32) | static_cast<std::uint32_t>(c);
}

// A file whose elements are not in increasing order of row and column may
// give an element twice, which the equations would add up: the positions
// are sorted and a repeat stops the run with the two places.
void refuse_repeated_elements(std::int32_t irand, std::int64_t count) {
  std::vector<std::uint64_t> keys;
  reported_alloc("GIN positions", {count}, [&] { keys.reserve(static_cast<std::size_t>(count)); });
  std::int32_t c = 0, r = 0;
  double v = 0.0;
  {
    GinFile f(irand);
    while (f.next(c, r, v)) keys.push_back(element_key(r, c));
  }
  std::sort(keys.begin(), keys.end());
  const auto twice = std::adjacent_find(keys.begin(), keys.end());
  if (twice == keys.end()) return;
  const std::uint64_t key = *twice;
  keys.clear();
  keys.shrink_to_fit();
  GinFile f(irand);
  std::int64_t first = 0, second = 0;
  while (second == 0 && f.next(c, r, v)) {
    if (element_key(r, c) != key) continue;
    (first == 0 ? first : second) = f.entry_place();
  }
  const char* places = f.binary() ? "records " : "lines ";
  stop_lines({"***** ERROR : file \"" + f.name() + "\" gives the element " + std::to_string(key & 0xffffffffu) + " " +
                  std::to_string(key >> 32) + " twice (" + places + std::to_string(first) + " and " +
                  std::to_string(second) + ")",
              "      each element of the lower triangle may be given once only (the two would be added up)"});
}

void warn(std::initializer_list<std::string> lines) {
  std::int32_t i = 0;
  for (const std::string& l : lines) errorlines.errl.put(++i, l);
  write_errlines(1, i, false);
  trz_pause();
}

}  // namespace ginverse_internal

namespace ginverse_internal {

// Line 1 of a text file after the log determinant: the lambda of the
// H-inverse set-up that wrote the file (a number, recorded there for the
// reader), then the words DENSE and METAF <n> [<gamma>], compared on five
// characters. Any other word is refused.
void read_line1_words(const GinFile& f, std::int32_t irand, bool& is_dense) {
  GeninverseBlock& gi = geninverse;
  std::vector<std::string> words;
  {
    std::string w;
    for (char c : f.first_line() + " ") {
      if (c == ' ' || c == ',' || c == '\t' || c == '\r') {
        if (!w.empty()) words.push_back(w);
        w.clear();
      } else {
        w += c;
      }
    }
  }
  const auto refuse_word = [&](const std::string& why) {
    stop_lines({"Error reading file \"" + f.name() + "\", line 1: " + why,
                " ... after the log determinant line 1 may hold the lambda of the H-inverse set-up (a number),",
                " ... DENSE, and METAF with the number of metafounders (and gamma for one metafounder)"});
  };
  std::size_t w = 1;
  if (w < words.size() && base::to_real(words[w])) ++w;
  for (; w < words.size(); ++w) {
    const std::string key = base::upper(words[w]).substr(0, 5);
    if (words[w].size() >= 5 && key == "DENSE") {
      is_dense = true;
      gi.gincore(irand) = true;
    } else if (words[w].size() >= 5 && key == "METAF") {
      const std::optional<std::int32_t> nmf = w + 1 < words.size() ? base::to_int32(words[w + 1]) : std::nullopt;
      if (!nmf || *nmf < 1)
        throw ProgrammedStop("\"" + f.name() + "\": METAF needs the number of metafounders after it (1 or more)");
      pedigreelist.nnmf(irand) = *nmf;
      pedigreelist.nmfou = *nmf;
      ++w;  // the count
      // One metafounder: its gamma follows, the setting a scan over gamma
      // records with the log L. Several: the inverse is fitted as it
      // stands (line 1 holds the log determinant of the whole matrix, the
      // block of the metafounders included), with no single setting.
      if (*nmf == 1) {
        const std::optional<double> gamma = w + 1 < words.size() ? base::to_real(words[w + 1]) : std::nullopt;
        if (!gamma) throw ProgrammedStop("\"" + f.name() + "\": METAF 1 needs the gamma value of the metafounder");
        pedigreelist.mf_gamma1 = *gamma;
        options.metafounder = true;
        ++w;  // gamma
      }
    } else {
      refuse_word("\"" + words[w] + "\" is not a word this line takes");
    }
  }
}

// What the pass over the elements finds.
struct ElementCounts {
  std::int64_t count = 0, zeros = 0, nearzero = 0, ndiag = 0;
  std::int64_t place_of_last = 0;  // where the element of the largest level number is
  // The rows whose diagonal element was given, one per such element (as
  // many as the file has lines, not as its largest row number says).
  std::vector<std::int32_t> diagonal_rows;
  bool in_order = true;  // in increasing order of row and column
};

// The elements checked one by one (lower triangle, rows and columns from
// 1, positive diagonals) and counted; nrow the largest row; their identity
// added to elements in any order.
ElementCounts check_elements(GinFile& f, std::int32_t irand, std::int32_t& nrow, base::SetChecksum& elements) {
  const GeninverseBlock& gi = geninverse;
  const std::int32_t ibig = numbers.ibig > 0 ? numbers.ibig : 2147483647;
  const std::int32_t every = gi.nginprn > 0 ? gi.nginprn : 500000;
  const std::string name(base::trim_right(model.krandom(irand)));
  ElementCounts n;
  std::int32_t c = 0, r = 0;
  double v = 0.0;
  std::uint64_t last_key = 0;
  while (f.next(c, r, v)) {
    elements.add_values(c, r, v);
    const auto at = [&] { return " ... file \"" + f.name() + "\", " + f.where(); };
    if (c > r)
      stop_lines({free_line("Column no. > row no.", c, r), "*** Gen. inverse should be given as lower triangle ROW-wise !",
                  at() + ": give each element once, as column, row and value with column <= row"});
    if (r < 1 || r > ibig)
      stop_lines({free_line("Generalized Inverse: Invalid row no.", r),
                  at() + ": rows are numbered from 1 to the order of the matrix"});
    if (c < 1 || c > ibig)
      stop_lines({free_line("Generalized Inverse: Invalid column no.", c),
                  at() + ": columns are numbered from 1 to the order of the matrix"});
    if (!gi.ggkernel && r == c && !(v > 0.0))
      stop_lines({free_line(name + " GIN - Non-positive diagonal element?", r, v),
                  at() + ": a diagonal element of a positive definite inverse is above 0"});
    if (r > nrow) n.place_of_last = f.entry_place();
    if (r == c) n.diagonal_rows.push_back(r);
    const std::uint64_t key = element_key(r, c);
    if (key <= last_key) n.in_order = false;
    last_key = key;
    ++n.count;
    if (v == 0.0)
      ++n.zeros;
    else if (std::fabs(v) < 1e-12)
      ++n.nearzero;
    nrow = std::max({nrow, r, c});
    if (r == c) ++n.ndiag;
    if (options.verbose && n.count % every == 0)
      std::cout << free_line("Check \"" + f.name() + "\"", static_cast<long long>(n.count)) << "\n";
  }
  return n;
}

// The summary of the elements on the screen, with warnings for a matrix
// nearly full and for many zeros; is_dense above 80 % fill.
void element_summary(const GinFile& f, std::int32_t irand, const ElementCounts& n, std::int32_t nrow, bool kernel,
                     bool& is_dense, double& denseness) {
  const GeninverseBlock& gi = geninverse;
  const std::int64_t count = n.count;
  denseness = 200.0 * static_cast<double>(count) / (static_cast<double>(nrow) * (nrow + 1.0));
  std::cout << " File \"" << f.name() << "\"\n"
            << base::format_of("(1x,a,t45,a,i10)")("No. of records", "=", static_cast<long long>(count))
            << base::format_of("(1x,a,t45,a,f10.1,a)")("Denseness of matrix", "=", denseness, "%");
  if (denseness > 80.0) is_dense = true;
  if (nrow > 125 && denseness > 75.0 && !options.dense_mme && !gi.gincore(irand))
    warn({"Warning: GIN matrix >75% full - sparse mode ", " may take a long time to set up the MME",
          " use \"--dense\" instead or store in core ?"});
  std::cout << base::format_of("(1x,a,t45,a,i10)")("No. of diagonal elements found", "=", static_cast<long long>(n.ndiag))
            << base::format_of("(1x,a,t45,a,i10)")("No. of zero elements found    ", "=", static_cast<long long>(n.zeros));
  if (100.0 * static_cast<double>(n.zeros) / static_cast<double>(count) > 25.0)
    warn({"Warning: Proportion of zero elements exceeds 25% ", "TARSIL will *not* disregard these automatically ",
          "Delete zero elements for efficient computation?"});
  std::cout << base::format_of("(1x,a,t45,a,i10,f6.1,a)")("No. of elements close to zero", "=",
                                                          static_cast<long long>(n.nearzero),
                                                          100.0 * static_cast<double>(n.nearzero) / static_cast<double>(count), "%")
            << base::format_of("(1x,a,t45,a,g18.9)")("Log determinant given", "=", gi.detginv(irand));
  if (n.ndiag != nrow && gi.ggkernel && !kernel)
    warn({free_line("Warning: No. of diagonal elements & no. of levels differ", static_cast<long long>(n.ndiag), nrow)});
}

// Every row needs its diagonal element: the first row without one is named.
void refuse_missing_diagonal(const GinFile& f, ElementCounts& n, std::int32_t nrow) {
  std::sort(n.diagonal_rows.begin(), n.diagonal_rows.end());
  std::int32_t missing = 1;
  for (const std::int32_t row : n.diagonal_rows) {
    if (row > missing) break;
    if (row == missing) ++missing;
  }
  stop_lines({"***** ERROR : \"" + f.name() + "\" gives no diagonal element of row " + std::to_string(missing) + " (" +
                  std::to_string(n.ndiag) + " diagonal elements for " + std::to_string(nrow) + " rows)",
              " ... the inverse must be positive definite: give every row its diagonal element, above 0"});
}

}  // namespace ginverse_internal

void check_ginverse(std::int32_t irand, std::int32_t& nrow, bool& is_dense, double& denseness) {
  using namespace ginverse_internal;
  GeninverseBlock& gi = geninverse;
  is_dense = false;
  nrow = 0;
  // The elements are checked as the file numbers them.
  if (gi.level_of_row.size() <= static_cast<std::size_t>(irand)) gi.level_of_row.resize(static_cast<std::size_t>(irand) + 1);
  gi.level_of_row[static_cast<std::size_t>(irand)].clear();
  GinFile f(irand);
  gi.detginv(irand) = f.first_value();
  const bool kernel = gi.ggkernel && gi.gkernel.allocated() && gi.gkernel(irand);
  if (!f.binary()) {
    if (std::fabs(f.first_value()) > 1e36)
      warn({" Invalid value for log determinant of G-inverse ?", free_line(" ... value encountered :", f.first_value())});
    read_line1_words(f, irand, is_dense);
    if (kernel) {
      is_dense = true;
      gi.gincore(irand) = true;
    }
  }
  if (options.details)
    std::cout << free_line("det g-inv", irand, gi.detginv(irand), " incore", gi.gincore(irand) ? "T" : "F") << "\n";

  // The identity of the file: its log determinant, the metafounder it
  // names and its elements in any order (an element is given once only).
  base::Checksum content;
  content.add(gi.detginv(irand));
  const auto& metafounders = pedigreelist.nnmf;
  if (metafounders.allocated() && irand <= metafounders.ubound() && metafounders(irand) > 0) {
    content.add(metafounders(irand));
    content.add(pedigreelist.mf_gamma1);
  }
  base::SetChecksum elements;
  ElementCounts n = check_elements(f, irand, nrow, elements);
  if (n.count == 0) throw ProgrammedStop("\"" + f.name() + "\" holds no element of the inverse");
  if (!n.in_order) refuse_repeated_elements(irand, n.count);
  if (kernel && n.ndiag == 0) n.count += nrow;
  if (n.count > 2147483647) throw ProgrammedStop("\"" + f.name() + "\" holds more elements than 4-byte counts allow");
  gi.nnginv(irand) = static_cast<std::int32_t>(n.count);
  content.add(elements.value());
  std::cout << " end gin elems\n";

  element_summary(f, irand, n, nrow, kernel, is_dense, denseness);
  content.add(gin_levels(irand, nrow, f.binary() ? "record " : "line ", n.place_of_last));
  if (!gi.ggkernel && n.ndiag < nrow) refuse_missing_diagonal(f, n, nrow);
  if (gi.ginsum.allocated() && irand >= gi.ginsum.lbound() && irand <= gi.ginsum.ubound())
    gi.ginsum(irand) = content.value();
}

namespace gen_inverses_internal {

namespace {
struct CopyCounts {
  std::int32_t nden = 0, nspa = 0, maxden = 0, maxspa = 0, maxnnz = 0;
};

void alloc_ginden(CopyCounts& cc) {
  geninverse.ginno_den.deallocate();
  geninverse.ginno_den.allocate(numbers.krand);
  geninverse.ginno_den.fill(-1);
  geninverse.ginno_spa.deallocate();
  geninverse.ginno_spa.allocate(numbers.krand);
  geninverse.ginno_spa.fill(-1);
  cc = CopyCounts{};
}

void gin_lines(std::int32_t k, std::int32_t nlmax, double denseness) {
  GeninverseBlock& gi = geninverse;
  std::ostream& iun = sumped_unit();
  const std::string name(base::trim_right(model.krandom(k)));
  iun << base::format_of("(1x,a,i4,a)")("Random effect no.              =", k,
                                        "  \"" + name + "\"  " + std::string(base::trim_right(model.kovrnd(k))));
  iun << base::format_of("(1x,a,i12)")("No. of levels                  =", nlmax);
  if (gi.ggkernel && gi.gkernel.allocated() && gi.gkernel(k)) {
    const double band = gi.log_bandw ? std::exp(gi.gkband(k)) : gi.gkband(k);
    iun << base::format_of("(1x,a,f12.3)")("Gaussian kernel - bandwidth    =", band);
  }
  if (!gi.ggkernel) iun << base::format_of("(1x,a,f12.3)")("Log determinant                =", gi.detginv(k));
  iun << base::format_of("(1x,a,i12)")("No. of elements in GIN inverse =", gi.nnginv(k));
  if (options.gin_incore && gi.ginno_den.allocated() && gi.ginno_den(k) >= 1)
    iun << base::format_of("(1x,a,f8.1,a)")("Stored in-core as \"dense\"      =", denseness, "%");
  else if (options.gin_incore && gi.ginno_spa.allocated() && gi.ginno_spa(k) > 0)
    iun << base::format_of("(1x,a,f8.1,a)")("Stored in-core as \"sparse\"     =", denseness, "%");
  iun << " \n";
}
}  // namespace

void general_inverses() {
  GeninverseBlock& gi = geninverse;
  const std::int32_t krand = numbers.krand;
  bool any_hin = false;
  for (std::int32_t k = 1; k <= krand; ++k) any_hin = any_hin || base::trim_right(model.kovrnd(k)) == "HIN";
  if (any_hin) get_h22add();
  CopyCounts cc;
  if (gi.ggkernel || options.gin_incore) alloc_ginden(cc);
  for (std::int32_t k = 1; k <= krand; ++k) {
    if (base::trim_right(model.kovrnd(k)) != "GIN") continue;
    std::int32_t nlmax = 0;
    bool is_dense = false;
    double denseness = 0.0;
    check_ginverse(k, nlmax, is_dense, denseness);
    if (options.s1step || options.s2step || options.solvitonly) {
      options.gin_incore = false;
    } else if (is_dense && !gi.ginno_den.allocated()) {
      options.gin_incore = true;
      alloc_ginden(cc);
    }
    if (gi.ggkernel || options.gin_incore) {
      if (is_dense) {
        gi.ginno_den(k) = ++cc.nden;
        cc.maxden = std::max(cc.maxden, nlmax);
      } else {
        gi.ginno_spa(k) = ++cc.nspa;
        cc.maxspa = std::max(cc.maxspa, nlmax);
        cc.maxnnz = std::max(cc.maxnnz, gi.nnginv(k));
      }
      gi.gincore(k) = true;
    } else {
      // DENSE chooses how a copy in memory is stored; where none is kept
      // (the iterative modes) the elements are read from the file.
      gi.gincore(k) = false;
    }
    gin_lines(k, nlmax, denseness);
  }
  if (!(gi.ggkernel || options.gin_incore)) return;
  if (cc.nden > 0) {
    const std::int64_t l64 = static_cast<std::int64_t>(cc.maxden) * (cc.maxden + 1) / 2;
    if (l64 > 2147483647)
      throw ProgrammedStop("Dense in-core storage of general inverses of order " + std::to_string(cc.maxden) +
                           " exceeds 4-byte addressing: store the inverse sparse (without DENSE)");
    const std::int32_t dims[2] = {static_cast<std::int32_t>(l64), cc.nden};
    trz_tryalloc("GGINCORE", 8, 2, dims);
    gi.ggincore.deallocate();
    gi.ggincore.allocate(dims[0], dims[1]);
    trz_noalloc(0, "GGINCORE", 8, 2, dims);
    gi.ggincore.fill(0.0);
  }
  if (cc.nspa > 0) {
    const std::int32_t d1[2] = {cc.maxspa + 1, cc.nspa};
    const std::int32_t d2[2] = {cc.maxnnz + 1, cc.nspa};
    trz_tryalloc("COR_JFIRST", 10, 2, d1);
    gi.cor_jfirst.deallocate();
    gi.cor_jfirst.allocate(d1[0], d1[1]);
    trz_noalloc(0, "COR_JFIRST", 10, 2, d1);
    trz_tryalloc("COR_JVCOL", 9, 2, d2);
    gi.cor_jvcol.deallocate();
    gi.cor_jvcol.allocate(d2[0], d2[1]);
    trz_noalloc(0, "COR_JVCOL", 9, 2, d2);
    trz_tryalloc("COR_GZHZ", 8, 2, d2);
    gi.cor_gzhz.deallocate();
    gi.cor_gzhz.allocate(d2[0], d2[1]);
    trz_noalloc(0, "COR_GZHZ", 8, 2, d2);
    errorlines.errl.put(1, free_line("Successfully allocated arrays for in-core GIN"));
    write_errlines(1, 1, false);
  }
  for (std::int32_t k = 1; k <= krand; ++k) {
    if (base::trim_right(model.kovrnd(k)) != "GIN") continue;
    const std::int32_t n = levels.rn_nlev(k, 1);
    if (gi.ginno_den(k) >= 1) {
      const std::int32_t d = gi.ginno_den(k);
      double* col = gi.ggincore.col(d) - 1;
      each_gin_element(k, [&](std::int32_t a, std::int32_t b, double v) { col[ihmssf(a, b, n)] = v; });
      if (gi.ggkernel && gi.gkernel(k)) make_gkernel(9, k, n, d);
    } else if (gi.ginno_spa(k) >= 1) {
      const std::int32_t s = gi.ginno_spa(k);
      alloc_lnklst(n, gi.nnginv(k), true);
      each_gin_element(k, [&](std::int32_t a, std::int32_t b, double v) {
        const std::int32_t cols[1] = {a};
        const double vals[1] = {v};
        lnkzhz(b, 1, cols, vals, true);
      });
      LinkedListBlock& ll = linked_list;
      sort_lnklst2(n, ll.nrczhz, ll.ifirst, ll.inext, ll.ivcol, ll.zhz);
      const std::int32_t nnz = ll.ifirst(n + 1) - 1;
      for (std::int32_t i = 1; i <= n + 1; ++i) gi.cor_jfirst(i, s) = ll.ifirst(i);
      for (std::int32_t q = 1; q <= nnz; ++q) {
        gi.cor_jvcol(q, s) = ll.ivcol(q);
        gi.cor_gzhz(q, s) = ll.zhz(q);
      }
      ll.ifirst.deallocate();
      ll.ivcol.deallocate();
      ll.inext.deallocate();
      ll.zhz.deallocate();
    }
  }
}

}  // namespace gen_inverses_internal

}  // namespace tarsil
