// User-supplied relationship inverses: the file of the codes of their
// levels (<name>.codes), read, checked against the rows of the inverse and
// turned into the levels of the effect.
#include "relationships/ginverse.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "relationships/nrminverse_internal.h"
#include "services/trzroutines.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/singlestep.h"

namespace tarsil {

using nrm_inverse_internal::free_line;

namespace ginverse_internal {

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
    // The identity is the same in every run of the analysis: an animal
    // type that only the single-step solve reads (no group proportions
    // beside it) is left out, as the runs that check it and do not use it
    // leave it out; it changes neither log L nor the solutions. (Else
    // --s1step -c took the point of the analysis's own estimation for one
    // of other data.)
    const std::size_t from = c.s1s && !c.groups ? cols.size() : 0;
    base::Checksum line;
    line.add(l.row);
    line.add(l.code);
    line.add(std::span<const std::int32_t>(cols).subspan(from));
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

}  // namespace ginverse_internal

}  // namespace tarsil
