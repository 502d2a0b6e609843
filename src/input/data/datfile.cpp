// Access to the data file: opening, rewinding, header lines, and the reading
// of one record at a time from the text file or from memory.
#include "input/data/datfile.h"

#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/team_chunks.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/text_lines.h"
#include "services/trzroutines.h"
#include "state/data_incore.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace datfile {

std::string data_name() {
  return std::string(base::trim_right(filenames.datfile));
}

bool blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

[[gnu::cold, gnu::noinline]] [[noreturn]] void not_open(std::int32_t iunit, const char* routine) {
  internal_fault(std::string(routine) + ": the data file is not open on unit " + std::to_string(iunit));
}

inline base::FreeReader& reader_of(std::int32_t iunit, const char* routine) {
  auto it = datafile.units.find(iunit);
  if (it == datafile.units.end()) [[unlikely]]
    not_open(iunit, routine);
  return it->second;
}

// Opens the data file on the unit (replacing what was open there); stops
// with the system's two-line messages when it is missing or cannot be read.
base::FreeReader& open_unit(std::int32_t iunit) {
  const std::string name = data_name();
  std::error_code ec;
  if (name.empty() || !std::filesystem::exists(name, ec)) {
    errorlines.errl.put(1, "Looking for data file : \"" + name + "\" ...");
    std::vector<std::string> where;
    if (!filenames.datfile_place.empty())
      where = {" ... it is named on the DATA line, " + filenames.datfile_place,
               " ... there is no such file in the working folder: give the name of an existing file on that line"};
    data_err(0, 0, 1, where);
  }
  auto fail_open = [&](const std::string& why) {
    errorlines.errl.put(1, "Trying to open  data file : \"" + name + "\" ...");
    data_err(1, 0, 1, {" ... " + why});
  };
  // A folder, a pipe or a device is named with what it is.
  require_regular_input(name, "Data file");
  try {
    datafile.units.insert_or_assign(iunit, base::FreeReader(name));
  } catch (const InternalFault&) {
    throw;  // a fault of the program, not of the file
  } catch (const ProgrammedStop& stop) {
    fail_open(stop.text());  // why: the system's reason, or the file's byte-order mark
  }
  return datafile.units.at(iunit);
}

// A text file whose lines end with a carriage return only: all of it reads
// as one line, so no record could be told from the next.
[[noreturn]] void cr_only_stop(const std::string& kind, const std::string& name, std::int64_t line) {
  errorlines.errl.put(1, kind + " file \"" + name + "\", line " + std::to_string(line) +
                             ": the lines of the file end with a carriage return (CR) only");
  errorlines.errl.put(2, " ... so the whole file reads as one line and no record can be told from the next");
  errorlines.errl.put(3, " ... give the file with line feeds (LF, or CR LF) at the ends of its lines");
  write_errlines(1, 3, true);
  throw ProgrammedStop("CR line ends");  // not reached: write_errlines stops
}

// Counts the header lines: "#" in column 1, blank lines passed over, up to
// the first other line. A file without such a line holds no data.
void count_headers(base::FreeReader& in) {
  datafile.dataheader = false;
  datafile.nskip_drecs = 0;
  for (;;) {
    std::string_view line;
    if (!in.read_line(line)) {
      errorlines.errl.put(1, "Data file \"" + data_name() + "\" holds no data records");
      errorlines.errl.put(2, " ... it is empty or holds only blank and \"#\" lines: give a file of data records");
      write_errlines(1, 2, true);
    }
    if (base::ends_lines_with_cr_only(line)) cr_only_stop("Data", data_name(), in.line_number());
    if (blank_line(line)) continue;
    if (line.front() != '#') break;
    ++datafile.nskip_drecs;
  }
  datafile.dheadset = true;
  if (datafile.nskip_drecs > 0) {
    datafile.dataheader = true;
    if (options.verbose)
      std::cout << base::format_of("(a,a,a,i3,a)")("\"", data_name(), "\" : skipping first",
                                                   datafile.nskip_drecs, " lines");
  }
}

// A reader's own stop text (file, line, item) as line 1 of the message
// buffer, then the read-error report.
[[noreturn]] void read_error(const ProgrammedStop& e, std::int32_t nrec, const std::vector<std::string>& reason = {}) {
  errorlines.errl.put(1, e.text());
  data_err(2, nrec, 1, reason);
}

// The trait number t of a record of the trait-number layout, as the reader
// stops on it (with the file and line).
[[noreturn]] void invalid_trait(const std::string& name, std::int64_t line, std::int32_t t, std::int32_t nrec) {
  const std::string where = "Error reading file \"" + name + "\", line " + std::to_string(line) + ", item 1";
  datafile.ndatline = line;
  if (datafile.renumber_iq) {
    errorlines.errl.set(1, base::list_line("invalid trait no. ?!", t));
    errorlines.errl.put(2, where);
    // The numbers that the TRAIT lines give the traits in the data.
    std::string given;
    for (std::int32_t k = 1; k <= 42; ++k)
      if (k <= datafile.iq_newno.ubound() && datafile.iq_newno(k) >= 1) given += (given.empty() ? "" : ", ") + std::to_string(k);
    data_err(2, nrec, 2,
             {"     ... give as item 1 of each record of \"" + name + "\" the trait number of its TRAIT line: " +
              (given.empty() ? std::string("none is given") : given)});
  }
  errorlines.errl.set(1, base::list_line("Invalid trait no. found:", t));
  errorlines.errl.set(2, base::list_line("Records read successfully so far =", nrec));
  errorlines.errl.put(3, where);
  errorlines.errl.put(4, " ... give as item 1 of each record of \"" + name + "\" the number of its trait, from 1 to " +
                             std::to_string(numbers.nq) + " (the order of the TRAIT lines)");
  write_errlines(1, 4, true);
  throw ProgrammedStop("Invalid trait no.");
}

// A whole item of the common form (see plain_decimal); false for any other
// form, which the general conversion then reads (or refuses).
inline bool plain_number(std::string_view t, double& x) {
  const char* e = t.data() + t.size();
  return plain_decimal(t.data(), e, x) == e;
}

// Item k of the current record as a real.
inline double item_value(const base::FreeReader& in, int k) {
  double x = 0;
  if (plain_number(in.item_text(k), x)) return x;
  return in.item_real(k);
}

[[gnu::cold, gnu::noinline]] [[noreturn]] void short_vector(const base::Vec<double>& dvec, std::int32_t mcol) {
  internal_fault("getrec_dvec: record vector " + dvec.name() + " holds fewer than " + std::to_string(mcol) +
                 " elements");
}

inline void check_vector(const base::Vec<double>& dvec, std::int32_t mcol) {
  if (mcol > 0 && (!dvec.allocated() || dvec.lbound() != 1 || dvec.ubound() < mcol)) [[unlikely]]
    short_vector(dvec, mcol);
}

// One record line: its text, its line number in the file named name, and
// the values of its leading plain items (see plain_items), held apart for a
// line held in memory, in the record vector for a line read from the file.
struct Line {
  std::string_view text;
  // A line held in memory: its text is taken from there only when it is
  // read by the reader of the file (the values of its plain items are
  // held apart).
  const base::TextLines* held = nullptr;
  std::int64_t held_index = 0;
  std::string_view view() const { return held ? held->line(held_index) : text; }
  std::int64_t number = 0;
  const std::string* name = nullptr;
  const double* values = nullptr;  // values of items 1..plain; none: the line is read by the reader
  std::int32_t plain = 0;
  // The items of a whole line: all of them for a line read from the file;
  // for a line held in memory plain, or one more than the values held
  // where it holds more.
  std::int32_t items = 0;
  bool trait_number = false;  // item 1 is a plain trait number
  bool whole = false;         // every item of the line is a plain number
};

inline bool blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
inline bool digit_char(char c) { return c >= '0' && c <= '9'; }

int decimal_comma_item(const base::FreeReader& reader, int last) {
  if (reader.line().find(',') == std::string_view::npos) return 0;
  const int count = reader.item_count();
  bool blanks = false;
  int at = 0;
  for (int k = 1; k < count; ++k) {
    const std::string_view a = reader.item_text(k), b = reader.item_text(k + 1);
    const char* end_a = a.data() + a.size();
    if (b.data() < end_a) continue;
    const std::string_view gap(end_a, static_cast<std::size_t>(b.data() - end_a));
    if (gap.find(',') == std::string_view::npos) {
      blanks = true;
    } else if (at == 0 && k <= last && gap == "," && !a.empty() && !b.empty() && digit_char(a.back()) &&
               digit_char(b.front())) {
      at = k;
    }
  }
  return blanks ? at : 0;
}

// ---- The fast road -------------------------------------------------------------
//
// Lines up to short_line characters are read from a copy ended by a 0
// (neither a digit, a point, a sign nor a blank), with no test of the end
// of the line within an item; longer lines are read where they stand, with
// that test.

constexpr std::size_t short_line = 1024;

// The items of a line from p to e, as plain_items says, into r (set by the
// caller to its start values).
template <bool copied>
[[gnu::always_inline]] inline void plain_items_of(const char* p, const char* e, std::int32_t most, double* x,
                                                  PlainItems& r) {
  std::int32_t k = 0;
  for (;;) {
    while (p < e && blank_char(*p)) ++p;
    if (p == e) {
      r.whole = true;
      break;
    }
    double v;
    bool integer;
    const char* q = plain_number_at<copied>(p, e, v, integer);
    if (q == nullptr || (q != e && !blank_char(*q))) break;
    if (k == 0) r.trait_number = integer;
    if (k < most) x[k] = v;
    ++k;
    p = q;
  }
  r.items = k;
  r.plain = std::min(k, std::max(most, 0));
}

// plain_items into r (its start values set by the caller): inlined where
// every record takes it, so that r stays in registers.
[[gnu::always_inline]] inline void plain_items_into(std::string_view line, std::int32_t most, double* x,
                                                    PlainItems& r) {
  if (line.size() > short_line) {
    plain_items_of<false>(line.data(), line.data() + line.size(), most, x, r);
    return;
  }
  char copy[short_line + 1];
  std::memcpy(copy, line.data(), line.size());
  copy[line.size()] = 0;
  plain_items_of<true>(copy, copy + line.size(), most, x, r);
}

PlainItems plain_items(std::string_view line, std::int32_t most, double* x) {
  PlainItems r;
  plain_items_into(line, most, x, r);
  return r;
}

// A record line that is not of the plain form (commas, exponents, text, too
// few items) is read by the free-format reader, which reads it by its full
// rules and names the line and item of a fault.
class RecordLine {
 public:
  RecordLine(const Line& line, std::int32_t nrec)
      : name_(*line.name), number_(line.number), nrec_(nrec), reader_(base::FreeReader::from_text(line.view(), name_)) {
    reader_.next_record(base::FreeReader::Comments::kept);
  }

  // Item 1 as an integer (the trait number).
  std::int32_t first_integer() {
    try {
      return reader_.item_int32(1);
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      fail(e);
    }
  }

  // Items first..last into d[first-1 .. last-1]; the line must hold at least
  // need items, those of the columns of its record (record type type).
  void reals(int first, int last, int need, double* d, std::int32_t type) {
    refuse_decimal_comma(need, type);
    try {
      reader_.require_items(need);
      for (int k = first; k <= last; ++k) d[k - 1] = item_value(reader_, k);
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      // A record on two or more lines would let a value left out take the
      // first value of the next line: each record stands on one line.
      if (reader_.item_count() < need)
        fail(e, {"     ... each record stands on one line: give its " + std::to_string(need) +
                     " values (the columns of the DATA block" + (first > 1 ? " for its trait" : "") + ") on one line,",
                 "     not continued on the next line; values after the last column are ignored"});
      fail(e);
    }
  }

  // The items after the first need: ignored, but each must be a number, so
  // that text (NA for a missing value, a note) is never passed over.
  // Returns the number of items of the line.
  std::int32_t rest_numbers(int need) {
    try {
      for (int k = need + 1; k <= reader_.item_count(); ++k) (void)item_value(reader_, k);
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      fail(e, {"     ... values after the last column of a record are ignored, but they must be numbers:",
               "     text such as NA for a missing value, or a note, is no value: give numbers only, or leave it out"});
    }
    return reader_.item_count();
  }

 private:
  // A comma stands between two values as a blank does; but a comma with a
  // digit on each side (11,927), among the columns of the record, on a line
  // that separates some of its values by blanks (or tabs) alone, is a
  // decimal comma: read as a separator it would give the column the whole
  // part and the next column (or the place after the last) the decimals. A
  // line whose values are all separated by commas is read as such.
  void refuse_decimal_comma(int need, std::int32_t type) {
    const int at = datfile::decimal_comma_item(reader_, need);
    if (at > 0) decimal_comma_stop(at, need, type);
  }

  [[noreturn]] void decimal_comma_stop(int k, int need, std::int32_t type) {
    const std::string_view a = reader_.item_text(k), b = reader_.item_text(k + 1);
    const std::string whole = std::string(a) + "," + std::string(b);
    auto column = [&](int c) {
      std::string name;
      if (type >= 1 && type <= 42 && c >= 1 && c <= 49) name = base::trim_right(datafile.colname(c, type));
      return "column " + std::to_string(c) + (name.empty() ? std::string() : " (\"" + name + "\")");
    };
    const std::string then = k < need ? "and " + column(k + 1) + " " + std::string(b)
                                      : "and " + std::string(b) + " would lie after the last column, ignored";
    datafile.ndatline = number_;
    errorlines.errl.put(1, "Error reading file \"" + name_ + "\", line " + std::to_string(number_) + ", items " +
                               std::to_string(k) + " and " + std::to_string(k + 1) + ": \"" + whole +
                               "\" is a number with a decimal comma");
    data_err(2, nrec_, 1,
             {"     ... a comma separates values, so " + column(k) + " would take " + std::string(a) + ",",
              "     " + then + ": give numbers with a decimal point (" + std::string(a) + "." + std::string(b) + "),",
              "     or separate every value of the line by a comma"});
  }

  // The reader's stop text, which names line 1 of the single line it was
  // given, with the line's number in the file.
  [[noreturn]] void fail(const ProgrammedStop& e, const std::vector<std::string>& reason = {}) {
    std::string text = e.text();
    const std::string one = "\", line 1";
    const std::size_t at = text.find(one);
    if (at != std::string::npos)
      text.replace(at, one.size(), "\", line " + std::to_string(number_));
    // The report names the line that failed, not the record before it.
    datafile.ndatline = number_;
    // A word where the first record should begin: most likely a line of
    // column names, which the file takes as a header line with "#".
    std::vector<std::string> said = reason;
    if (nrec_ == 0 && text.find("\" is not a number") != std::string::npos)
      said.push_back("     ... a line of column names before the records is a header line: begin it with \"#\"");
    read_error(ProgrammedStop(text), nrec_, said);
  }

  const std::string& name_;
  std::int64_t number_;
  std::int32_t nrec_;
  base::FreeReader reader_;
};

// The next line that is not blank; false at the end of the file. With most
// above 0 the values of its leading plain items go to x (plain_items), which
// tells blank lines as well.
[[gnu::always_inline]] inline bool next_line(base::FreeReader& in, Line& line, std::int32_t most, double* x) {
  std::string_view text;
  while (in.read_line(text)) {
    if (most > 0) {
      PlainItems p;
      plain_items_into(text, most, x, p);
      if (p.whole && p.items == 0) continue;
      line.values = x;
      line.plain = p.plain;
      line.items = p.items;
      line.trait_number = p.trait_number;
      line.whole = p.whole;
    } else if (blank_line(text)) {
      continue;
    }
    line.text = text;
    line.number = in.line_number();
    line.name = &in.name();
    return true;
  }
  return false;
}

// How a record line was read: the items it holds (see Line::items where it
// was whole) and whether the free-format reader read it.
struct Read {
  std::int32_t items = 0;
  bool general = false;
};

// All traits on one line: mcol values.
[[gnu::always_inline]] inline Read read_all_traits(const Line& line, base::Vec<double>& dvec, std::int32_t mcol,
                                                   std::int32_t nrec, bool& llskip) {
  double* d = dvec.data();
  Read read;
  if (line.values != nullptr && line.plain >= mcol && line.whole) {
    if (line.values != d) std::copy_n(line.values, std::max(mcol, 0), d);
    read.items = line.items;
  } else {
    RecordLine record(line, nrec);
    record.reals(1, mcol, mcol, d, 1);
    read.items = record.rest_numbers(mcol);
    read.general = true;
  }
  std::int32_t count = 0;
  for (std::int32_t q = 1; q <= numbers.nq; ++q) {
    if (dvec(mudmap.tr_dcolno(q)) == static_cast<double>(datafile.missvalue(q))) continue;
    if (options.limit_rrc) {
      const double v = dvec(mudmap.mm_dcolno(1, q));
      if (v < static_cast<double>(datafile.rrc_minval) ||
          v > static_cast<double>(datafile.rrc_maxval))
        continue;
    }
    ++count;
  }
  llskip = count < 1;
  return read;
}

// One trait per line, the trait number first.
Read read_one_trait(const Line& line, base::Vec<double>& dvec, std::int32_t mcol, std::int32_t nrec,
                    std::int32_t& iq, bool& llskip) {
  double* d = dvec.data();
  const bool plain_first = line.values != nullptr && line.trait_number;
  std::optional<RecordLine> record;
  if (!plain_first) record.emplace(line, nrec);
  const std::int32_t t = plain_first ? static_cast<std::int32_t>(line.values[0]) : record->first_integer();
  if (datafile.renumber_iq) {
    if (t < 1 || t > 42) invalid_trait(*line.name, line.number, t, nrec);
    iq = datafile.iq_newno(t);
  } else {
    if (t < 1 || t > numbers.nq) invalid_trait(*line.name, line.number, t, nrec);
    iq = t;
  }
  const std::int32_t layout = (iq >= -1 && iq <= 42) ? iq : -1;
  const std::int32_t n = datafile.ndatcol(layout);
  if (n > mcol)
    throw ProgrammedStop("getrec_dvec: records of trait " + std::to_string(t) + " hold " +
                         std::to_string(n) + " values, the record vector " +
                         std::to_string(mcol));
  Read read;
  if (plain_first && line.plain >= std::max(n, 1) && line.whole) {
    // Elements 2..n are items 2..n (already in place for a line read from
    // the file); those after them 0.
    if (line.values != d && n >= 2) std::copy(line.values + 1, line.values + n, d + 1);
    std::fill(d + std::min(std::max(n, 1), std::max(mcol, 0)), d + std::max(mcol, 0), 0.0);
    read.items = line.items;
  } else {
    std::fill(d, d + std::max(mcol, 0), 0.0);
    if (!record) {
      record.emplace(line, nrec);
      record->first_integer();
    }
    record->reals(2, n, std::max(n, 1), d, std::max(iq, 1));
    read.items = record->rest_numbers(std::max(n, 1));
    read.general = true;
  }
  if (options.details && nrec < 7)
    std::cout << base::list_line(nrec + 1, t,
                                 std::span<const double>(d + 1, static_cast<std::size_t>(
                                                                    std::max(mcol - 1, 0))));
  if (iq < 1 || iq > numbers.nq) {
    llskip = true;
  } else {
    llskip = dvec(mudmap.tr_dcolno(iq)) == static_cast<double>(datafile.missvalue(iq));
    for (std::int32_t j = 1; !llskip && j <= numbers.ncov(iq); ++j)
      llskip = dvec(mudmap.cv_dcolno(j, iq)) == 0.0 && base::same_text(model.covzer(j, iq), "IGN");
  }
  if (mcol >= 1) d[0] = static_cast<double>(iq);
  return read;
}

// A value of the record below the smallest normal number in size (a
// subnormal number, such as 1e-310) is refused: the run computes with such
// values as 0 (the processor is set to take them so), so a covariable of
// 1e-310 would be a zero that the file does not hold. The bits are looked
// at, since a comparison takes the value for 0. (A plain number is never
// subnormal.)
[[gnu::cold, gnu::noinline]] [[noreturn]] void subnormal_value(const Line& line, std::int32_t k, double x,
                                                               std::int32_t nrec) {
  std::ostringstream v;
  v << x;
  errorlines.errl.put(1, "Error reading file \"" + *line.name + "\", line " + std::to_string(line.number) + ", item " +
                             std::to_string(k) + ": the value " + v.str() + " is subnormal");
  data_err(2, nrec, 1,
           {"     ... it lies below 2.2250738585072014e-308 in size, and the run computes with such values as 0:",
            "     give 0, or the values of this column on a larger scale"});
}

inline void refuse_subnormal(const Line& line, const base::Vec<double>& dvec, std::int32_t mcol, std::int32_t nrec) {
  const double* d = dvec.data();
  for (std::int32_t k = 0; k < mcol; ++k) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, d + k, sizeof bits);
    if ((bits & 0x7ff0000000000000ULL) == 0 && (bits & 0x000fffffffffffffULL) != 0) [[unlikely]]
      subnormal_value(line, k + 1, d[k], nrec);
  }
}

// ---- Values after the last column ------------------------------------------

// The items of a line, blanks and commas between them.
std::int32_t count_items(std::string_view text) {
  std::int32_t items = 0;
  for (std::size_t p = 0; p < text.size();) {
    while (p < text.size() && (blank_char(text[p]) || text[p] == ',')) ++p;
    if (p == text.size()) break;
    ++items;
    while (p < text.size() && !blank_char(text[p]) && text[p] != ',') ++p;
  }
  return items;
}

// A line of the pass on the unit holds items, more than the n columns of
// its record type: counted, and the first such line kept for the report.
[[gnu::cold, gnu::noinline]] void count_values_after(std::int32_t iunit, const Line& line, std::int32_t n,
                                                     const Read& read) {
  DatafileBlock::AfterLastColumn& a = datafile.after_last[iunit];
  if (a.lines++ > 0) return;
  const std::string_view text = line.view();
  a.first_line = line.number;
  a.columns = n;
  // A whole line held in memory may hold more items than its values held.
  a.first_values = (read.general ? read.items : count_items(text)) - n;
  for (std::size_t p = 1; p + 1 < text.size() && !a.comma; ++p)
    a.comma = text[p] == ',' && digit_char(text[p - 1]) && digit_char(text[p + 1]);
}

// The end of a pass on the unit (at the end of the data, or where the unit
// is rewound, opened again or closed before): the lines of the pass that
// hold values after the last column, said on the screen and in the log
// once in the run, by the first pass that met such a line.
void say_values_after_last_column(std::int32_t iunit, bool at_end) {
  const auto it = datafile.after_last.find(iunit);
  if (it == datafile.after_last.end()) return;
  const DatafileBlock::AfterLastColumn a = it->second;
  datafile.after_last.erase(it);
  if (datafile.extra_said || a.lines < 1) return;
  datafile.extra_said = true;
  const auto plural = [](std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string text = " Data file \"" + data_name() + "\": " +
                     (at_end ? plural(a.lines, "line holds", "lines hold")
                             : plural(a.lines, "of the lines read holds", "of the lines read hold")) +
                     " values after the last column of " + (a.lines == 1 ? "its" : "their") +
                     " record, which are ignored\n";
  text += std::string(a.lines == 1 ? "  ... it is line " : "  ... the first is line ") + std::to_string(a.first_line) +
          ", with " + plural(a.first_values, "value", "values") + " after the last of the " +
          plural(a.columns, "column", "columns") + " of the DATA block\n";
  if (a.comma)
    text += "  ... a comma stands between two digits on that line: a comma separates values, so a number written "
            "with a decimal comma (11,927) reads as two; give decimal points\n";
  screen_and_log(text);
}

// ---- The copy of the data file held in memory ----------------------------

struct HeldText {
  bool wanted = false;  // between hold_datfile_text and release_datfile_text
  bool ready = false;
  // What the copy was read from.
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::int32_t nskip = -1;
  std::int32_t width = 0;  // values kept per record (the record vector's length)
  base::TextLines text;
  std::vector<std::int64_t> line;       // the line (0-based) of each record
  std::vector<std::int32_t> plain;      // leading plain items of each record
  // 1: item 1 is a plain trait number; 2: every item is a plain number; 4:
  // the line holds more items than the values kept
  std::vector<std::uint8_t> trait_no;
  std::vector<double> values;           // width per record

  void clear() {
    ready = false;
    name.clear();
    text = base::TextLines();
    std::vector<std::int64_t>().swap(line);
    std::vector<std::int32_t>().swap(plain);
    std::vector<std::uint8_t>().swap(trait_no);
    std::vector<double>().swap(values);
  }
};

HeldText& held_text() {
  static HeldText h;
  return h;
}

double memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
}

// Reads the data file into the copy; false (and no copy) when it is not a
// regular file, too large, or holds fewer lines than its header lines.
bool read_held(HeldText& h, const std::string& name, const struct stat& st) {
  h.clear();
  const double memory = memory_bytes();
  if (memory > 0.0 && static_cast<double>(st.st_size) > memory / 16) return false;
  const std::int32_t width = std::max(datfile_mcol(), 1);
  base::TextLines text(name);
  const std::int64_t nlines = text.size();
  // The records: the lines that are not blank, after the header lines.
  const std::int64_t pieces = base::parallel_chunks(nlines);
  const int team = base::parallel_team(pieces);
  std::vector<std::vector<std::int64_t>> found(static_cast<std::size_t>(pieces));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (std::int64_t k = 0; k < pieces; ++k) {
    std::vector<std::int64_t>& mine = found[static_cast<std::size_t>(k)];
    for (std::int64_t i = k * nlines / pieces; i < (k + 1) * nlines / pieces; ++i)
      if (!blank_line(text.line(i))) mine.push_back(i);
  }
  std::int64_t nonblank = 0;
  for (const auto& f : found) nonblank += static_cast<std::int64_t>(f.size());
  const std::int64_t skip = datafile.nskip_drecs;
  if (nonblank < skip) return false;
  const std::int64_t nrec = nonblank - skip;
  if (memory > 0.0 && 8.0 * static_cast<double>(width) * static_cast<double>(nrec) > memory / 8) return false;
  h.line.resize(static_cast<std::size_t>(nrec));
  {
    std::int64_t at = -skip;
    for (auto& f : found) {
      for (const std::int64_t i : f) {
        if (at >= 0) h.line[static_cast<std::size_t>(at)] = i;
        ++at;
      }
      std::vector<std::int64_t>().swap(f);
    }
  }
  h.plain.resize(static_cast<std::size_t>(nrec));
  h.trait_no.resize(static_cast<std::size_t>(nrec));
  h.values.resize(static_cast<std::size_t>(nrec) * static_cast<std::size_t>(width));
  const std::int64_t rpieces = base::parallel_chunks(nrec);
  const int rteam = base::parallel_team(rpieces);
#pragma omp parallel for schedule(dynamic, 1) num_threads(rteam) if (rteam > 1)
  for (std::int64_t k = 0; k < rpieces; ++k) {
    for (std::int64_t r = k * nrec / rpieces; r < (k + 1) * nrec / rpieces; ++r) {
      const std::size_t u = static_cast<std::size_t>(r);
      const PlainItems p =
          plain_items(text.line(h.line[u]), width, h.values.data() + u * static_cast<std::size_t>(width));
      h.plain[u] = p.plain;
      h.trait_no[u] =
          static_cast<std::uint8_t>((p.trait_number ? 1 : 0) | (p.whole ? 2 : 0) | (p.items > width ? 4 : 0));
    }
  }
  h.text = std::move(text);
  h.name = name;
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  h.size = st.st_size;
  h.mtime = st.st_mtim;
  h.nskip = datafile.nskip_drecs;
  h.width = width;
  h.ready = true;
  return true;
}

// Serves the unit from the copy in memory, read first when there is none
// of the file as it is now; false when the unit is to be read from the file.
bool attach_held(std::int32_t iunit) {
  HeldText& h = held_text();
  datafile.held_units.erase(iunit);
  if (!h.wanted || options.raw_incore) return false;
  const std::string name = data_name();
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const bool same = h.ready && h.name == name && h.dev == st.st_dev && h.ino == st.st_ino && h.size == st.st_size &&
                    h.mtime.tv_sec == st.st_mtim.tv_sec && h.mtime.tv_nsec == st.st_mtim.tv_nsec &&
                    h.nskip == datafile.nskip_drecs && h.width == std::max(datfile_mcol(), 1);
  if (!same && !read_held(h, name, st)) return false;
  datafile.units.erase(iunit);
  datafile.held_units[iunit] = 0;
  return true;
}

// The next record of a unit served from memory (next: its cursor); false
// at the end.
bool next_held(std::int64_t& next, Line& line) {
  const HeldText& h = held_text();
  if (next >= static_cast<std::int64_t>(h.line.size())) return false;
  const std::size_t u = static_cast<std::size_t>(next++);
  line.held = &h.text;
  line.held_index = h.line[u];
  line.number = h.line[u] + 1;
  line.name = &h.name;
  line.values = h.values.data() + u * static_cast<std::size_t>(h.width);
  line.plain = h.plain[u];
  line.trait_number = (h.trait_no[u] & 1) != 0;
  line.whole = (h.trait_no[u] & 2) != 0;
  line.items = (h.trait_no[u] & 4) != 0 ? h.width + 1 : h.plain[u];
  return true;
}

}  // namespace datfile

using namespace datfile;

std::int32_t datfile_mcol() {
  std::int32_t m = 0;
  for (base::index_t i = datafile.ndatcol.lbound(); i <= datafile.ndatcol.ubound(); ++i)
    m = std::max(m, datafile.ndatcol(i));
  return m;
}

void open_datfile(std::int32_t iunit) {
  say_values_after_last_column(iunit, false);
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  if (options.raw_incore) return;
  datafile.held_units.erase(iunit);
  if (!datafile.dheadset) count_headers(open_unit(iunit));
  if (!attach_held(iunit)) skip_firstn(open_unit(iunit), datafile.nskip_drecs);
  if (options.details) std::cout << base::list_line("Data file opened: \"" + data_name() + "\"");
}

void rewind_datfile(std::int32_t iunit) {
  say_values_after_last_column(iunit, false);
  if (!options.raw_incore) {
    if (datafile.held_units.count(iunit) == 0 || !attach_held(iunit)) skip_firstn(iunit, datafile.nskip_drecs);
  }
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
}

void close_datfile(std::int32_t iunit) {
  say_values_after_last_column(iunit, false);
  datafile.units.erase(iunit);
  datafile.held_units.erase(iunit);
}

void hold_datfile_text() {
  datfile::HeldText& h = datfile::held_text();
  h.clear();
  h.wanted = true;
}

void release_datfile_text() {
  datfile::HeldText& h = datfile::held_text();
  h.clear();
  h.wanted = false;
  datafile.held_units.clear();
}

void skip_firstn(std::int32_t iunit, std::int32_t nskip) {
  // A reader cannot go back: rewinding opens the file afresh.
  reader_of(iunit, "rewind_datfile");
  skip_firstn(open_unit(iunit), nskip);
}

void skip_firstn(base::FreeReader& in, std::int32_t nskip) {
  for (std::int32_t k = 0; k < nskip;) {
    std::string_view line;
    if (!in.read_line(line)) {
      errorlines.errl.put(1, "File \"" + in.name() + "\" ends within its " +
                                 std::to_string(nskip) + " header lines");
      write_errlines(1, 1, true);
      throw ProgrammedStop("skip_firstn");
    }
    if (!blank_line(line)) ++k;
  }
}

void getrec_dvec(base::Vec<double>& dvec, std::int32_t mcol, std::int32_t iunit,
                 std::int32_t& nrec, std::int32_t& nsub, std::int32_t& iq, bool& llskip,
                 bool& endfil) {
  llskip = false;
  endfil = false;
  check_vector(dvec, mcol);

  if (options.raw_incore) {
    const base::Mat<double>& raw = data_incore.rawdat;
    const std::int32_t nstored = raw.allocated() ? static_cast<std::int32_t>(raw.cols()) : 0;
    if (nrec >= nstored) {
      endfil = true;
      return;
    }
    ++nrec;
    datafile.ndatline = 0;
    if (raw.rows() != mcol)
      throw ProgrammedStop("getrec_dvec: stored records hold " + std::to_string(raw.rows()) +
                           " values, the record vector " + std::to_string(mcol));
    std::copy_n(raw.col(nrec), mcol, dvec.data());
    iq = (options.equal_model && !datafile.renumber_iq)
             ? 1
             : base::real_to_int32(dvec(1), "trait number of a stored record");
    return;
  }

  Line line;
  const auto held = datafile.held_units.empty() ? datafile.held_units.end() : datafile.held_units.find(iunit);
  // A line read from the file takes the road of the lines held in memory:
  // the values of its plain items go straight into the record vector.
  const bool got = held != datafile.held_units.end()
                       ? next_held(held->second, line)
                       : next_line(reader_of(iunit, "getrec_dvec"), line, mcol, dvec.data());
  if (!got) {
    say_values_after_last_column(iunit, true);
    endfil = true;
    return;
  }
  const bool all_traits = options.equal_model && !datafile.renumber_iq;
  Read read;
  if (all_traits) {
    read = read_all_traits(line, dvec, mcol, nrec, llskip);
    iq = 1;
  } else {
    read = read_one_trait(line, dvec, mcol, nrec, iq, llskip);
  }
  datafile.ndatline = line.number;
  if (read.general) refuse_subnormal(line, dvec, mcol, nrec);
  if (all_traits || (iq >= 1 && iq <= numbers.nq)) {
    const std::int32_t n = all_traits ? mcol : datafile.ndatcol(iq);
    if (read.items > n && !datafile.extra_said) [[unlikely]]
      count_values_after(iunit, line, n, read);
  }

  ++nrec;
  if (!llskip) ++nsub;
  if (options.verbose && datafile.nd1print > 0 && nrec % datafile.nd1print == 0)
    std::cout << base::list_line("   data: at ", nrec);
  if (llskip && options.countskip && iq >= 1) {
    if (iq <= numbers.nq) means.nrecskip(iq) += 1;
    if (options.details) {
      std::cout << base::list_line("Skipping record no.", nrec);
      std::cout << base::list_line(
          std::span<const double>(dvec.data(), static_cast<std::size_t>(std::max(mcol, 0))));
    }
  }
  if (options.nreconly && nsub > datafile.nr_only) llskip = true;
}

std::string datfile_record_place() {
  std::string place = "data file \"" + data_name() + "\", ";
  if (datafile.ndatline > 0) return place + "line " + std::to_string(datafile.ndatline);
  return place + "record " + std::to_string(datafile.ndatrec);
}

void data_err(std::int32_t ierr, std::int32_t nrec, std::int32_t nlines, const std::vector<std::string>& reason) {
  std::int32_t k = std::clamp(nlines, 0, MessageBuffer::nlines - 3);
  switch (ierr) {
    case 0:
      errorlines.errl.put(++k, "***** ERROR : cannot find data file *****");
      break;
    case 1:
      errorlines.errl.put(++k, "***** ERROR : opening data file *****");
      break;
    default: {
      errorlines.errl.put(++k, "***** ERROR : reading data file *****");
      static const base::Format counted("(6x,a,i8)");
      errorlines.errl.set(++k, counted("No. of records read successfully so far =", nrec));
      errorlines.errl.set(++k, counted("-- the problem is most likely at record =", nrec + 1));
      if (datafile.ndatline > 0 && nrec >= 0)
        errorlines.errl.put(++k, "     (" + datfile_record_place() + ", the record read last)");
      break;
    }
  }
  for (const std::string& line : reason)
    if (k < MessageBuffer::nlines) errorlines.errl.put(++k, line);
  write_errlines(1, k, true);
  throw ProgrammedStop("data_err");
}

}  // namespace tarsil
