// The column block of the DAT line: the individual and the grouped layout.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/memory.h"
#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"

namespace tarsil::readparfile {

namespace {

// Upper-casing lets the callers compare with END, TRN and NAM in any case. Only three characters
// count, so NAMES and NAMEX both arrive as NAM.
std::string code3() { return upper(ppline.pline.substr(0, 3)); }

// Both layouts store their columns here. A name must be unique within trait t only: the key joins
// t and the name with a separator, so trait 1 with "2A" and trait 12 with "A" stay distinct, and
// one name may serve several traits. A levels value of -1 means that no count was given.
void add_column(std::int32_t t, const std::string& name, std::int32_t levels) {
  // Tested before the count goes up: with 48 columns stored the next one becomes number 49, and
  // the one after that stops here.
  if (datafile.ndatcol(t) >= 49) parerr("Too many data columns for a record type (max. 49)");
  // The model finds a column by its name: a second column of the name
  // would never be read.
  given_once(Line::data_column, std::to_string(t) + '\x1f' + rtrim(name),
             "Data column \"" + rtrim(name) + "\"" + (numbers.nq > 1 ? " of trait " + std::to_string(t) : std::string()),
             "give each column of a record its own name (the model finds a column by its name); a column that\n"
             "the model does not use still needs a line, with a name of its own");
  // The count doubles as the 1-based index of the newest column, so it must be raised before the
  // name, levels and line number are stored through it.
  datafile.ndatcol(t) += 1;
  datafile.colname(datafile.ndatcol(t), t) = name;
  datafile.mlevels(datafile.ndatcol(t), t) = levels;
  if (!ppline.lineno_in_stvalfile) datafile.colline(datafile.ndatcol(t), t) = ppline.lineno;
  // The arrays of codes are sized by the largest count: one that the memory
  // cannot hold names this line.
  if (levels >= 1000000)
    base::note_size_origin(levels,
                           "parameter file \"" + rtrim(filenames.parfile) + "\", line " +
                               std::to_string(ppline.lineno) + ": " + std::to_string(levels) +
                               " levels of data column \"" + rtrim(name) + "\"",
                           "give as its number of levels a bound near the number of its codes (a larger one costs "
                           "memory)");
}

// True when a line of that first word begins a block or line of the
// parameter file that comes after the data columns.
bool parfile_keyword(const std::string& word) {
  // FIXVAR is tested apart, on six letters, so that a column name that merely starts with FIX is
  // not taken for a keyword. The result only selects an error text in level_count; a column with
  // such a name and a valid count is still accepted.
  static const char* const keys[] = {"COM", "DAT", "MRK", "PED", "STA", "ANA", "MOD",
                                     "VAR", "ZER", "PSE", "SE+", "POO", "SPE", "RUN"};
  const std::string head = upper(word.substr(0, 3));
  for (const char* k : keys)
    if (head == k) return true;
  return upper(word.substr(0, 6)) == "FIXVAR";
}

// The largest number of levels of a data column.
constexpr std::int32_t max_level_count = 2000000000;

// The number of levels given after the name of a data column.
std::int32_t level_count(const std::string& rest, const std::string& padded_name) {
  // The caller must make sure that rest holds a non-blank character: on a blank rest the search
  // below gives npos and substr would throw.
  const std::string name = rtrim(padded_name);
  std::int32_t v = 0;
  const std::size_t a = rest.find_first_not_of(' ');
  // When no blank follows the word, find gives npos and min falls back to the end of the string.
  // The cut at 24 characters only shortens what the messages quote.
  const std::string given = rest.substr(a, std::min(rest.find(' ', a), rest.size()) - a).substr(0, 24);
  const std::string what = "No. of levels of data column \"" + name + "\"";
  // A count below 1 bounds no codes (a column of codes needs one), and a
  // trait or a covariable takes none.
  if (ld_int(rest, v) && v < 1)
    parerr(what + ": " + given + " is below 1",
           "give the number of levels of a column of codes as a whole number 1 or more, for example \"" + name +
               " 34\",\nand nothing after the name of a trait or a covariable");
  // The lists of codes are sized by the count with a margin of 5 per cent,
  // which must stay a 4-byte count.
  if (ld_int(rest, v) && v > max_level_count)
    parerr(what + ": " + given + " is more than " + std::to_string(max_level_count),
           "give a bound near the number of its codes, at most " + std::to_string(max_level_count) +
               " (a larger one costs memory)");
  // Here v lies between 1 and 2000000000. With the margin of 5 per cent the largest becomes
  // 2100000000, still below the 4-byte limit of 2147483647.
  if (ld_int(rest, v)) return v;
  // From here on the word was not read as an integer. The causes are tried from the most specific
  // to the general one, so a number with too many digits is not reported as text.
  if (int_out_of_range(rest))
    parerr(what + ": " + given + " is too large",
           "give the number of levels of the column as a whole number, at most 2147483647");
  if (parfile_keyword(name))
    parerr(what + ": not an integer \"" + given + "\"",
           "\"" + name + "\" begins a line that follows the data columns: is the line END that closes the\n"
           "list of data columns missing? Give a line END after the last data column");
  const std::string joined = separator_hint(given);
  parerr(what + ": not an integer \"" + given + "\"",
         joined.empty() ? "a data column line holds the column's name and, for a column of codes, its number of levels\n"
                          "as a whole number (nothing else)"
                        : joined);
}

}  // namespace

[[noreturn]] void no_trait_number() {
  parerr("No trait no. found !",
         "in an analysis of several traits a line TR<t> (or TR <t>) begins the columns of trait t; a column\n"
         "whose name begins with TR is taken as a column only in UNI and RR analyses: rename the column");
}

namespace {

// Prints the column last added to trait t, so it has to be called after add_column.
void verbose_column(std::int32_t t) {
  if (!options.verbose) return;
  std::int32_t c = datafile.ndatcol(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%3d  ", c);
  char lev[16];
  std::snprintf(lev, sizeof lev, "%8d", datafile.mlevels(c, t));
  std::cout << "  Data - column : " << buf << "\"" << rtrim(datafile.colname(c, t)) << "\"" << lev << "\n";
}

}  // namespace

// Reads one column per line until END or the end of the input, and leaves in local.lastcode which
// of the two it was. The trait number carries over: lines without a TR prefix belong to the trait
// named last, or to trait 1 if none was named.
void indiv_dat_cols() {
  std::int32_t status = 0;
  get_pline(status);
  std::int32_t rectype = 1;
  if (status != 0) {
    local.lastcode = "EOF";
    return;
  }
  local.lastcode = code3();
  if (local.lastcode == "END") {
    end_line_words(Line::block_end, "DAT", "END or END DATA");
    return;
  }
  while (true) {
    char c1 = col(1), c2 = col(2);
    if ((c1 == 'T' && (c2 == 'R' || c2 == 'r')) || (c1 == 't' && c2 == 'r')) {
      // Becomes the position of the last character of the trait prefix. For "TR12 weight" rectype
      // is 12 and spec_end is 4; for "TR2 weight" they are 2 and 3.
      std::int32_t spec_end = 0;
      if (is_digit(std::string(1, col(3)))) {
        if (is_digit(std::string(1, col(4)))) {
          rectype = (col(3) - '0') * 10 + (col(4) - '0');
          spec_end = 4;
        } else {
          rectype = col(3) - '0';
          spec_end = 3;
        }
      } else if (col(3) == ' ') {
        ppline.i1 = 1;
        ppline.i2 = 2;
        next_digit(ppline.i1, ppline.i2, rectype);
        spec_end = ppline.i2;
      } else {
        // Before the ANALYSIS line the name is taken as a column; the
        // ANALYSIS line refuses it when the analysis is of several traits.
        if (model.anal_type == 1 || model.anal_type == 3 || !local.anal_set) {
          // On the screen and in the log, as every warning.
          std::cout << rtrim(ppline.pline) << "\n";
          errorlines.errl.put(1, "Warning: Column name starting with \"TR\" found");
          errorlines.errl.put(2, "         Treated as column name rather than trait specifier");
          write_errlines(1, 2, false);
          // A negative value skips the stripping below, so the whole word stays the column name
          // and rectype keeps the current trait.
          spec_end = -1;
          // Only the first such line is kept, and only while the analysis type is still unknown.
          if (!local.anal_set && local.tr_column_line == 0) {
            local.tr_column_line = ppline.lineno;
            local.tr_column_text = ppline.pline;
          }
        } else {
          no_trait_number();
        }
      }
      if (spec_end >= 0) {
        // Both bounds are checked before rectype is used as an index, whichever form of the prefix
        // gave it.
        if (rectype >= 43) parerr("Trait no. too big");
        if (rectype < 1) parerr("Trait no. must be at least 1");
        // The prefix is cut off and the remainder shifted to position 1 and padded to 90 again, so
        // "TR2 weight 5" is parsed below exactly like "weight 5".
        std::string rest = spec_end >= 90 ? std::string() : ppline.pline.substr(std::size_t(spec_end));
        auto f = rest.find_first_not_of(' ');
        rest = f == std::string::npos ? std::string() : rest.substr(f);
        rest.resize(90, ' ');
        ppline.pline = rest;
      }
    }
    // An optional leading COL is skipped by starting the search for the name at position 4.
    std::int32_t start = upper(ppline.pline.substr(0, 3)) == "COL" ? 4 : 1;
    std::int32_t e = 0;
    end_var(start, e);
    std::string name = rtrim(cols(start, e - 1));
    name = model_name(name, "Name of data column", false);
    std::int32_t levels = -1;
    // A name that reaches the edge of the line leaves e at 91, where nothing remains to be read.
    std::string rest = e <= 90 ? cols(e, 90) : std::string();
    std::int32_t last = e - 1;
    // The blank test must come first, since indexing with the npos of a blank rest would be out of
    // range. A comment after the name counts as no levels.
    if (!rtrim(rest).empty() && rest[rest.find_first_not_of(' ')] != parameters.cmtsymbol) {
      levels = level_count(rest, name);
      last = values_end(e, 1);
    }
    words_end(Line::data_column, last);
    add_column(rectype, name, levels);
    verbose_column(rectype);
    // The next line is fetched and tested for END at the bottom of the loop, so the top always
    // starts with a line still to be stored.
    get_pline(status);
    if (status != 0) {
      local.lastcode = "EOF";
      return;
    }
    local.lastcode = code3();
    if (local.lastcode == "END") {
      end_line_words(Line::block_end, "DAT", "END or END DATA");
      return;
    }
  }
}

// A TRN line selects a list of traits, and the lines after it add columns to all of them until
// another TRN line replaces the list. A NAM line gives each trait its own name; any other line
// gives one shared name.
void grp_dat_cols() {
  if (numbers.nq == 0 || !local.anal_set) parerr("Give analysis type before grouped data !");
  std::int32_t status = 0;
  get_pline(status);
  local.lastcode = status == 0 ? code3() : std::string("EOF");
  // The end of the input also lands here, because lastcode is then EOF.
  if (local.lastcode != "TRN") parerr("Expect line with trait no.s here");
  auto trait_line = [&]() {
    ppline.i1 = 1;
    last_char(1, ppline.i2);
    get_traitnos();
  };
  trait_line();
  while (true) {
    get_pline(status);
    if (status != 0) {
      local.lastcode = "EOF";
      return;
    }
    local.lastcode = code3();
    if (local.lastcode == "END") {
      end_line_words(Line::block_end, "DAT", "END or END DATA");
      // Each trait from 1 to nq needs at least one column by the time END is met. The return at
      // the end of the input does not make this test.
      for (std::int32_t t = 1; t <= numbers.nq; ++t)
        if (datafile.ndatcol(t) < 1) parerr("Grouped data : trait(s) omitted");
      std::cout << " end grp data\n";
      return;
    }
    if (local.lastcode == "TRN") {
      trait_line();
    } else if (local.lastcode == "NAM") {
      ppline.i1 = 1;
      last_char(1, ppline.i2);
      std::string word = upper(item());
      // The size test guards the access to the fifth character. With traits 1 and 3 selected,
      // NAMEX yields the names X1 and X3.
      bool expand = word.size() >= 5 && word[4] == 'X';
      for (std::int32_t j = 1; j <= local.nitr; ++j) {
        std::int32_t t = local.itrvec(j);
        std::string name;
        if (expand) {
          name = std::string("X").append(std::to_string(t));
        } else {
          next_var(ppline.i1, ppline.i2);
          // The list of names may run over several lines. The position is tested before col is
          // called, and the test for too few names follows, so it also covers the continued line.
          if (ppline.i2 <= 90 && col(ppline.i1) == parameters.contsymbol) {
            continuation_ends_line();
            conti_line();
          }
          if (ppline.i2 > 90) parerr("Grouped data : fewer names than traits");
          name = item();
        }
        add_column(t, model_name(name, "Name of data column", false), -1);
        std::cout << " " << t << " " << name << "\n";
      }
      // After NAMEX the position is still at the end of that first word, since no names were read
      // from the line.
      words_end(Line::data_column, std::min(ppline.i2, 90),
                "a NAMES line gives one name for each trait of the TRN line before it (NAMEX: the names X1, X2, ...)");
    } else {
      ppline.i1 = 1;
      last_char(1, ppline.i2);
      std::string name = model_name(item(), "Name of data column", false);
      std::string rest = cols(ppline.i2 + 1, 90);
      std::int32_t levels = -1;
      std::int32_t last = ppline.i2;
      if (!rtrim(rest).empty() && rest[rest.find_first_not_of(' ')] != parameters.cmtsymbol) {
        levels = level_count(rest, name);
        if (levels < 1) levels = -1;
        last = values_end(ppline.i2 + 1, 1);
      }
      words_end(Line::data_column, last);
      // After "TRN 1 2", a line "animal 500" adds a column animal with 500 levels to trait 1 and
      // to trait 2.
      for (std::int32_t j = 1; j <= local.nitr; ++j) add_column(local.itrvec(j), name, levels);
      // The columns differ only in their trait, so one of them is shown, that of the last trait in
      // the list.
      if (local.nitr > 0) verbose_column(local.itrvec(local.nitr));
    }
  }
}

}  // namespace tarsil::readparfile
