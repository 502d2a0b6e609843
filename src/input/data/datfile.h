// Access to the data file: the one way in which every pass over the raw data
// opens, rewinds and reads it, record by record, from the text file or from
// the copy held in memory (read_rawdata).
//
// A pass:
//   open_datfile(1);                    // or rewind_datfile(1) on an open unit
//   std::int32_t iq = 1;
//   bool llskip, endfil;
//   for (;;) {
//     getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
//     if (endfil) break;
//     if (llskip) continue;
//     ... use dvec, iq ...
//     if (options.nreconly && datafile.ndatsub == datafile.nr_only) break;
//   }
//   close_datfile(1);
//
// The record vector dvec (elements 1..mcol, mcol = datfile_mcol()) is owned
// by the pass; its elements are the data-column numbers of the parameter
// file. One line of the file is one record: a record line with too few
// values, a value that is not a number or a trait number that is not valid
// stops the run with a message that names the file, the line and the item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/array.h"
#include "base/freereader.h"

namespace tarsil {

// Length of the record vector: the largest entry of datafile.ndatcol.
std::int32_t datfile_mcol();

// Sets datafile.ndatrec and datafile.ndatsub to 0; unless the records are
// held in memory, opens the data file on the unit and leaves it at the first
// record after the header lines (counted at the first opening of the run).
void open_datfile(std::int32_t iunit);

// Unless the records are held in memory, returns the unit to the first
// record after the header lines; sets datafile.ndatrec and datafile.ndatsub
// to 0.
void rewind_datfile(std::int32_t iunit);

// Closes the data file on the unit (nothing when it is not open).
void close_datfile(std::int32_t iunit);

// From hold_datfile_text to release_datfile_text the passes read the data
// file from one copy of it in memory: read whole and split into records by
// a team of threads at the first opening, the values of the records in the
// plain form converted once, the others read from their lines as from the
// file, so that every pass gets the same records, values and messages as
// from the file. A file that changes meanwhile (its size, time or inode) is
// read again; one too large for the memory (more than a sixteenth of it, or
// values of more than an eighth) is read from the file.
void hold_datfile_text();
void release_datfile_text();

// Rewinds the data file on the unit and reads past its first nskip non-blank
// lines; end of file before that stops the run.
void skip_firstn(std::int32_t iunit, std::int32_t nskip);
// The same on a reader that the caller has just opened (or reopened to
// rewind it), for other files with header lines.
void skip_firstn(base::FreeReader& in, std::int32_t nskip);

// Delivers the next record into dvec(1..mcol) with its analysis trait number
// iq; llskip marks a record the pass must ignore, endfil the end of the data
// (dvec then holds nothing usable and the counters are unchanged). nrec and
// nsub are datafile.ndatrec and datafile.ndatsub.
void getrec_dvec(base::Vec<double>& dvec, std::int32_t mcol, std::int32_t iunit,
                 std::int32_t& nrec, std::int32_t& nsub, std::int32_t& iq, bool& llskip,
                 bool& endfil);

// Where the record read last lies, for messages: data file "<name>", line
// <n> (record <n> where the records are held in memory).
std::string datfile_record_place();

// Common report of a failed data-file access, after the nlines lines that
// the caller has put into the message buffer: ierr 0 file missing, 1 open
// failed, 2 read error (with the records read successfully, nrec); then the
// lines of `reason` (what is wrong and what to give), last. Stops the run.
[[noreturn]] void data_err(std::int32_t ierr, std::int32_t nrec, std::int32_t nlines,
                           const std::vector<std::string>& reason = {});

namespace datfile {

// Stops the run on a text file (kind "Data", "Pedigree") whose lines end
// with a carriage return only, which line (the whole file) shows: names
// the file and says what to give.
[[noreturn]] void cr_only_stop(const std::string& kind, const std::string& name, std::int64_t line);

// A comma stands between two values as a blank does; but a comma alone
// between two items with a digit on each side (11,927), on a line that
// separates some of its values by blanks (or tabs) alone, is a decimal
// comma (or a lost blank): read as a separator it would split one value
// into two. The first item k, at most last, that such a comma follows in
// the record in hand of reader; 0 when there is none. A line whose values
// are all separated by commas is read as such.
int decimal_comma_item(const base::FreeReader& reader, int last);

// The common form of a data value read without the general conversion: an
// optional sign, then digits with at most one decimal point, 1 to 15 digits
// in all (no exponent). Reads from p up to the first character that cannot
// continue the number and returns the position after the number, with its
// value in x and in integer whether it is a sign and 1 to 9 digits (a plain
// trait number); nullptr for any other form (x untouched), which the
// general conversion then reads or refuses. The value is the one the
// general conversion gives, bit for bit: the digits form an integer below
// 2^53, held exactly, and one division by an exact power of ten rounds
// correctly. With ended, the character at e is readable and ends a number
// (a 0 after a copy of the text), so that the end is not tested within it.
template <bool ended = false>
inline const char* plain_number_at(const char* p, const char* e, double& x, bool& integer) {
  static constexpr double pow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const auto at = [e](const char* q) -> unsigned { return ended || q < e ? static_cast<unsigned char>(*q) : 0u; };
  bool negative = false;
  unsigned c = at(p);
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = at(++p);
  }
  // Wrap-around of m on very long digit strings is harmless: they are refused
  // by the count of digits below.
  std::uint64_t m = 0;
  const char* b = p;
  unsigned d;
  while ((d = c - '0') <= 9) {
    m = 10 * m + d;
    c = at(++p);
  }
  std::ptrdiff_t digits = p - b, decimals = 0;
  const bool point = c == '.';
  if (point) {
    const char* f = ++p;
    c = at(p);
    while ((d = c - '0') <= 9) {
      m = 10 * m + d;
      c = at(++p);
    }
    decimals = p - f;
    digits += decimals;
  }
  if (static_cast<std::size_t>(digits - 1) > 14) return nullptr;
  integer = !point && digits <= 9;
  double v = static_cast<double>(static_cast<std::int64_t>(m));
  if (decimals > 0) v /= pow10[decimals];
  x = negative ? -v : v;
  return p;
}

inline const char* plain_decimal(const char* p, const char* e, double& x) {
  bool integer;
  return plain_number_at(p, e, x, integer);
}

// What plain_items finds on a line.
struct PlainItems {
  std::int32_t plain = 0;     // leading items of the plain form read (at most most)
  std::int32_t items = 0;     // the leading items of the plain form: all items of a whole line
  bool trait_number = false;  // item 1 is a plain trait number: a sign and 1 to 9 digits
  bool whole = false;         // every item of the line is of the plain form
};

// The fast road of a record line: its leading items that are plain numbers
// (plain_decimal) separated by blanks (or tabs) alone, the values of the
// first most of them in x[0 .. most-1]. A line that is whole (no comma, no
// item of another form) gives the values the free-format reader gives it;
// any other line is read by that reader. A blank line is whole with no item.
PlainItems plain_items(std::string_view line, std::int32_t most, double* x);

}  // namespace datfile

}  // namespace tarsil
