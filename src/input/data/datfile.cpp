// Access to the data file: opening, rewinding, header lines, and the reading
// of one record at a time from the text file or from memory.
#include "input/data/datfile.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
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
    data_err(0, 0, 1);
  }
  auto fail_open = [&] {
    errorlines.errl.put(1, "Trying to open  data file : \"" + name + "\" ...");
    data_err(1, 0, 1);
  };
  if (std::filesystem::is_directory(name, ec)) fail_open();
  require_regular_input(name, "Data file");
  try {
    datafile.units.insert_or_assign(iunit, base::FreeReader(name));
  } catch (const InternalFault&) {
    throw;  // a fault of the program, not of the file
  } catch (const ProgrammedStop&) {
    fail_open();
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
[[noreturn]] void read_error(const ProgrammedStop& e, std::int32_t nrec) {
  errorlines.errl.put(1, e.text());
  data_err(2, nrec, 1);
}

// The trait number t of a record of the trait-number layout, as the reader
// stops on it (with the file and line).
[[noreturn]] void invalid_trait(const base::FreeReader& in, std::int32_t t, std::int32_t nrec) {
  const std::string where = "Error reading file \"" + in.name() + "\", line " +
                            std::to_string(in.line_number()) + ", item 1";
  if (datafile.renumber_iq) {
    errorlines.errl.set(1, base::list_line("invalid trait no. ?!", t));
    errorlines.errl.put(2, where);
    data_err(2, nrec, 2);
  }
  errorlines.errl.set(1, base::list_line("Invalid trait no. found:", t));
  errorlines.errl.set(2, base::list_line("Records read successfully so far =", nrec));
  errorlines.errl.put(3, where);
  write_errlines(1, 3, true);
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

// All traits on one line: mcol values. Returns false at the end of the file.
// The items of a record line. Lines of the plain form (items separated by
// blanks only, each a plain number) are split here; any other line (commas,
// exponents, text, too few items) goes to the free-format reader, which
// reads it by its full rules and names the line and item of a fault.
class RecordLine {
 public:
  RecordLine(const base::FreeReader& in, std::string_view line, std::int32_t nrec)
      : in_(in), line_(line), nrec_(nrec) {}

  // Item 1 as an integer (the trait number).
  std::int32_t first_integer() {
    std::string_view item;
    if (!general_ && next_plain(item)) {
      const char* p = item.data();
      const char* e = p + item.size();
      const bool negative = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      if (p < e && e - p <= 9) {
        std::int32_t v = 0;
        for (; p < e && *p >= '0' && *p <= '9'; ++p) v = 10 * v + (*p - '0');
        if (p == e) return negative ? -v : v;
      }
    }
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
      fail(e);
    }
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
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
      reader_.emplace(base::FreeReader::from_text(line_, in_.name()));
      reader_->next_record(base::FreeReader::Comments::kept);
    }
  }
  base::FreeReader& general_reader() { return *reader_; }
  // The reader's stop text, which names line 1 of the single line it was
  // given, with the line's number in the file.
  [[noreturn]] void fail(const ProgrammedStop& e) {
    std::string text = e.text();
    const std::string one = "\", line 1";
    const std::size_t at = text.find(one);
    if (at != std::string::npos)
      text.replace(at, one.size(), "\", line " + std::to_string(in_.line_number()));
    read_error(ProgrammedStop(text), nrec_);
  }

  const base::FreeReader& in_;
  std::string_view line_;
  std::int32_t nrec_;
  std::size_t pos_ = 0;
  bool general_ = false;
  std::optional<base::FreeReader> reader_;
};

// The next line that is not blank; false at the end of the file.
bool next_line(base::FreeReader& in, std::string_view& line) {
  while (in.read_line(line))
    if (!blank_line(line)) return true;
  return false;
}

// All traits on one line: mcol values. Returns false at the end of the file.
bool read_all_traits(base::FreeReader& in, base::Vec<double>& dvec, std::int32_t mcol,
                     std::int32_t nrec, bool& llskip) {
  std::string_view line;
  if (!next_line(in, line)) return false;
  double* d = dvec.data();
  RecordLine(in, line, nrec).reals(1, mcol, mcol, d);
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
  return true;
}

// One trait per line, the trait number first. Returns false at the end of
// the file.
bool read_one_trait(base::FreeReader& in, base::Vec<double>& dvec, std::int32_t mcol,
                    std::int32_t nrec, std::int32_t& iq, bool& llskip) {
  std::string_view line;
  if (!next_line(in, line)) return false;
  double* d = dvec.data();
  std::fill(d, d + std::max(mcol, 0), 0.0);
  RecordLine record(in, line, nrec);
  const std::int32_t t = record.first_integer();
  if (datafile.renumber_iq) {
    if (t < 1 || t > 42) invalid_trait(in, t, nrec);
    iq = datafile.iq_newno(t);
  } else {
    if (t < 1 || t > numbers.nq) invalid_trait(in, t, nrec);
    iq = t;
  }
  const std::int32_t layout = (iq >= -1 && iq <= 42) ? iq : -1;
  const std::int32_t n = datafile.ndatcol(layout);
  if (n > mcol)
    throw ProgrammedStop("getrec_dvec: records of trait " + std::to_string(t) + " hold " +
                         std::to_string(n) + " values, the record vector " +
                         std::to_string(mcol));
  record.reals(2, n, std::max(n, 1), d);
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
  if (!datafile.dheadset) count_headers(open_unit(iunit));
  skip_firstn(open_unit(iunit), datafile.nskip_drecs);
  if (options.details) std::cout << base::list_line("Data file opened: \"" + data_name() + "\"");
}

void rewind_datfile(std::int32_t iunit) {
  if (!options.raw_incore) skip_firstn(iunit, datafile.nskip_drecs);
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
}

void close_datfile(std::int32_t iunit) { datafile.units.erase(iunit); }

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

  base::FreeReader& in = reader_of(iunit, "getrec_dvec");
  const bool all_traits = options.equal_model && !datafile.renumber_iq;
  const bool got = all_traits ? read_all_traits(in, dvec, mcol, nrec, llskip)
                              : read_one_trait(in, dvec, mcol, nrec, iq, llskip);
  if (!got) {
    endfil = true;
    return;
  }
  if (all_traits) iq = 1;
  datafile.ndatline = in.line_number();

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
