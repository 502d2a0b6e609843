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

base::FreeReader& reader_of(std::int32_t iunit, const char* routine) {
  auto it = datafile.units.find(iunit);
  if (it == datafile.units.end())
    internal_fault(std::string(routine) + ": the data file is not open on unit " +
                   std::to_string(iunit));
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
      errorlines.errl.put(3, " ... (the program's internal label of this stop follows)");
      write_errlines(1, 3, false);
      throw ProgrammedStop("dheadset");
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

void check_vector(const base::Vec<double>& dvec, std::int32_t mcol) {
  if (mcol > 0 && (!dvec.allocated() || dvec.lbound() != 1 || dvec.ubound() < mcol))
    internal_fault("getrec_dvec: record vector " + dvec.name() + " holds fewer than " +
                   std::to_string(mcol) + " elements");
}

// One record line: its text, its line number in the file named name, and,
// for a line held in memory, the values of its leading plain items (see
// plain_items).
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
  const double* values = nullptr;  // values of items 1..plain
  std::int32_t plain = 0;
  bool trait_number = false;  // item 1 is a plain trait number
  bool whole = false;         // every item of the line is a plain number
};

inline bool blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A trait number in the plain form: an optional sign and 1 to 9 digits.
inline bool plain_trait_number(std::string_view item, std::int32_t& value) {
  const char* p = item.data();
  const char* e = p + item.size();
  if (p == e) return false;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!(p < e && e - p <= 9)) return false;
  std::int32_t v = 0;
  for (; p < e && *p >= '0' && *p <= '9'; ++p) v = 10 * v + (*p - '0');
  if (p != e) return false;
  value = negative ? -v : v;
  return true;
}

// The leading items of a line that are plain numbers (see plain_decimal),
// separated by blanks only, at most most of them, with their values in x;
// whether item 1 is a plain trait number; and whether every item of the
// line, also beyond the first most, is a plain number. A line read so gives
// the values the reader below gives it.
std::int32_t plain_items(std::string_view line, std::int32_t most, double* x, bool& trait_number, bool& whole) {
  const char* s = line.data();
  const char* e = s + line.size();
  const char* p = s;
  trait_number = false;
  whole = false;
  std::int32_t k = 0;
  while (k < most) {
    while (p < e && blank_char(*p)) ++p;
    if (p == e) break;
    if (k == 0) {
      const char* q = p;
      while (q < e && !blank_char(*q) && *q != ',') ++q;
      std::int32_t t = 0;
      trait_number = (q == e || *q != ',') && plain_trait_number(std::string_view(p, static_cast<std::size_t>(q - p)), t);
    }
    double v;
    const char* q = plain_decimal(p, e, v);
    if (q == nullptr || (q < e && !blank_char(*q))) break;
    x[k++] = v;
    p = q;
  }
  for (;;) {
    while (p < e && blank_char(*p)) ++p;
    if (p == e) {
      whole = true;
      break;
    }
    if (k < most) break;  // the loop above stopped at an item of another form
    double v;
    const char* q = plain_decimal(p, e, v);
    if (q == nullptr || (q < e && !blank_char(*q))) break;
    p = q;
  }
  return k;
}

// All traits on one line: mcol values. Returns false at the end of the file.
// The items of a record line. Lines of the plain form (items separated by
// blanks only, each a plain number) are split here; any other line (commas,
// exponents, text, too few items) goes to the free-format reader, which
// reads it by its full rules and names the line and item of a fault.
class RecordLine {
 public:
  RecordLine(const Line& line, std::int32_t nrec) : name_(*line.name), number_(line.number), line_(line.view()), nrec_(nrec) {}

  // Item 1 as an integer (the trait number).
  std::int32_t first_integer() {
    std::string_view item;
    std::int32_t v = 0;
    if (!general_ && next_plain(item) && plain_trait_number(item, v)) return v;
    use_general();
    try {
      return general_reader().item_int32(1);
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      fail(e);
    }
  }

  // Items first..last into d[first-1 .. last-1]; the line must hold at least
  // need items.
  void reals(int first, int last, int need, double* d) {
    if (!general_) {
      bool plain = true;
      std::string_view item;
      for (int k = first; k <= last && plain; ++k) plain = next_plain_number(d[k - 1]);
      for (int k = std::max(last, first - 1) + 1; k <= need && plain; ++k) plain = next_plain(item);
      if (plain) return;
      use_general();
    }
    try {
      base::FreeReader& r = general_reader();
      r.require_items(need);
      for (int k = first; k <= last; ++k) d[k - 1] = item_value(r, k);
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      // A record on two or more lines would let a value left out take the
      // first value of the next line: each record stands on one line.
      if (general_reader().item_count() < need)
        fail(e, {"     ... each record stands on one line: give its " + std::to_string(need) +
                     " values (the columns of the DATA block" + (first > 1 ? " for its trait" : "") + ") on one line,",
                 "     not continued on the next line; values after the last column are ignored"});
      fail(e);
    }
  }

  // The items after the first need: ignored, but each must be a number, so
  // that text (NA for a missing value, a note) is never passed over.
  void rest_numbers(int need) {
    if (!general_) {
      double x;
      while (next_plain_number(x)) {
      }
      const std::size_t n = line_.size();
      std::size_t p = pos_;
      while (p < n && blank(line_[p])) ++p;
      if (p == n) return;
      use_general();
    }
    try {
      base::FreeReader& r = general_reader();
      for (int k = need + 1; k <= r.item_count(); ++k) (void)item_value(r, k);
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      fail(e, {"     ... values after the last column of a record are ignored, but they must be numbers:",
               "     text such as NA for a missing value, or a note, is no value: give numbers only, or leave it out"});
    }
  }

 private:
  static bool blank(char c) { return blank_char(c); }
  // The next item of a plain line; false at the end of the line or at a
  // comma (the line is then not plain).
  bool next_plain(std::string_view& item) {
    const char* s = line_.data();
    const std::size_t n = line_.size();
    std::size_t p = pos_;
    while (p < n && blank(s[p])) ++p;
    if (p == n) return false;
    const std::size_t b = p;
    while (p < n && !blank(s[p]) && s[p] != ',') ++p;
    if (p < n && s[p] == ',') return false;
    item = std::string_view(s + b, p - b);
    pos_ = p;
    return true;
  }
  // The next item of a plain line read as a plain number (see
  // plain_number), scanned once; false at the end of the line or for any
  // other item.
  bool next_plain_number(double& x) {
    const char* s = line_.data();
    const char* e = s + line_.size();
    const char* p = s + pos_;
    while (p < e && blank(*p)) ++p;
    if (p == e) return false;
    double v;
    const char* q = plain_decimal(p, e, v);
    if (q == nullptr || (q < e && !blank(*q))) return false;
    x = v;
    pos_ = static_cast<std::size_t>(q - s);
    return true;
  }
  void use_general() {
    general_ = true;
    if (!reader_) {
      reader_.emplace(base::FreeReader::from_text(line_, name_));
      reader_->next_record(base::FreeReader::Comments::kept);
    }
  }
  base::FreeReader& general_reader() { return *reader_; }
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
    read_error(ProgrammedStop(text), nrec_, reason);
  }

  const std::string& name_;
  std::int64_t number_;
  std::string_view line_;
  std::int32_t nrec_;
  std::size_t pos_ = 0;
  bool general_ = false;
  std::optional<base::FreeReader> reader_;
};

// The next line that is not blank; false at the end of the file.
bool next_line(base::FreeReader& in, Line& line) {
  std::string_view text;
  while (in.read_line(text))
    if (!blank_line(text)) {
      line.text = text;
      line.number = in.line_number();
      line.name = &in.name();
      return true;
    }
  return false;
}

// All traits on one line: mcol values.
void read_all_traits(const Line& line, base::Vec<double>& dvec, std::int32_t mcol, std::int32_t nrec,
                     bool& llskip) {
  double* d = dvec.data();
  if (line.values != nullptr && line.plain >= mcol && line.whole) {
    std::copy_n(line.values, std::max(mcol, 0), d);
  } else {
    RecordLine record(line, nrec);
    record.reals(1, mcol, mcol, d);
    record.rest_numbers(mcol);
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
}

// One trait per line, the trait number first.
void read_one_trait(const Line& line, base::Vec<double>& dvec, std::int32_t mcol, std::int32_t nrec,
                    std::int32_t& iq, bool& llskip) {
  double* d = dvec.data();
  std::fill(d, d + std::max(mcol, 0), 0.0);
  const bool held = line.values != nullptr && line.trait_number;
  std::optional<RecordLine> record;
  if (!held) record.emplace(line, nrec);
  const std::int32_t t = held ? static_cast<std::int32_t>(line.values[0]) : record->first_integer();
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
  if (held && line.plain >= std::max(n, 1) && line.whole) {
    if (n >= 2) std::copy(line.values + 1, line.values + n, d + 1);
  } else {
    if (!record) {
      record.emplace(line, nrec);
      record->first_integer();
    }
    record->reals(2, n, std::max(n, 1), d);
    record->rest_numbers(std::max(n, 1));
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
}

// A value of the record below the smallest normal number in size (a
// subnormal number, such as 1e-310) is refused: the run computes with such
// values as 0 (the processor is set to take them so), so a covariable of
// 1e-310 would be a zero that the file does not hold. The bits are looked
// at, since a comparison takes the value for 0.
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

// The values of a record's line after the last of the n columns of its
// record type are ignored: said once in the log, for the first record of a
// trait of the analysis.
void say_extra_values(const Line& line, std::int32_t n) {
  datafile.extra_said = true;
  const std::string_view text = line.view();
  std::int32_t items = 0;
  for (std::size_t p = 0; p < text.size();) {
    while (p < text.size() && (blank_char(text[p]) || text[p] == ',')) ++p;
    if (p == text.size()) break;
    ++items;
    while (p < text.size() && !blank_char(text[p]) && text[p] != ',') ++p;
  }
  if (items <= n) return;
  log_note(" Data file \"" + *line.name + "\", line " + std::to_string(line.number) + ": " +
           std::to_string(items - n) + (items - n == 1 ? " value" : " values") + " after the last of the " +
           std::to_string(n) + " columns of the DATA block, ignored (as on every line that has them)");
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
  std::vector<std::uint8_t> trait_no;   // 1: item 1 is a plain trait number; 2: every item is a plain number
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
      bool trait_number = false, whole = false;
      h.plain[u] = plain_items(text.line(h.line[u]), width, h.values.data() + u * static_cast<std::size_t>(width),
                               trait_number, whole);
      h.trait_no[u] = static_cast<std::uint8_t>((trait_number ? 1 : 0) | (whole ? 2 : 0));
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
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  if (options.raw_incore) return;
  datafile.held_units.erase(iunit);
  if (!datafile.dheadset) count_headers(open_unit(iunit));
  if (!attach_held(iunit)) skip_firstn(open_unit(iunit), datafile.nskip_drecs);
  if (options.details) std::cout << base::list_line("Data file opened: \"" + data_name() + "\"");
}

void rewind_datfile(std::int32_t iunit) {
  if (!options.raw_incore) {
    if (datafile.held_units.count(iunit) == 0 || !attach_held(iunit)) skip_firstn(iunit, datafile.nskip_drecs);
  }
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
}

void close_datfile(std::int32_t iunit) {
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
  const auto held = datafile.held_units.find(iunit);
  const bool got = held != datafile.held_units.end() ? next_held(held->second, line)
                                                      : next_line(reader_of(iunit, "getrec_dvec"), line);
  if (!got) {
    endfil = true;
    return;
  }
  const bool all_traits = options.equal_model && !datafile.renumber_iq;
  if (all_traits) {
    read_all_traits(line, dvec, mcol, nrec, llskip);
    iq = 1;
  } else {
    read_one_trait(line, dvec, mcol, nrec, iq, llskip);
  }
  datafile.ndatline = line.number;
  refuse_subnormal(line, dvec, mcol, nrec);
  if (!datafile.extra_said && (all_traits || (iq >= 1 && iq <= numbers.nq)))
    say_extra_values(line, all_traits ? mcol : datafile.ndatcol(iq));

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
