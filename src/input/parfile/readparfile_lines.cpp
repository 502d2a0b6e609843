// The parameter-file line reader and the reader's small text helpers.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "services/trzroutines.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/options.h"
#include "state/parameters.h"

namespace tarsil {

namespace {

[[noreturn, gnu::cold]] void cr_only_lines() {
  const std::string& file = ppline.lineno_in_stvalfile ? filenames.stvalfile : filenames.parfile;
  errorlines.errl.put(1, "Parameter file \"" + readparfile::rtrim(file) + "\", line " + std::to_string(ppline.lineno) +
                             ": the lines of the file end with a carriage return (CR) only");
  errorlines.errl.put(2, " ... so the whole file reads as one line and no line can be told from the next");
  errorlines.errl.put(3, " ... give the file with line feeds (LF, or CR LF) at the ends of its lines");
  errorlines.place_said = true;  // the first line names the file and the line
  write_errlines(1, 3, true);
  throw ProgrammedStop("CR line ends");  // not reached: write_errlines stops
}

// The line holds a note (an item that begins with the comment mark) that
// begins within columns 1 to 90.
bool note_within_columns(const std::string& line) {
  for (std::size_t i = 0; i < 90 && i < line.size(); ++i)
    if (line[i] == parameters.cmtsymbol && (i == 0 || line[i - 1] == ' ')) return true;
  return false;
}

// A COMMENT line of the main part of the file (its keyword's first three
// letters are COM).
bool comment_line(const std::string& line) {
  if (ppline.blockmode) return false;
  const std::size_t b = line.find_first_not_of(' ');
  if (b == std::string::npos || b + 3 > line.size()) return false;
  std::string head = line.substr(b, 3);
  capitalise(head, 3);
  return head == "COM";
}

// The file name of a DATA, PEDS, STA or MRK line runs on past column 90:
// the reader of the line refuses it as longer than its field.
bool file_name_cut(const std::string& line) {
  if (ppline.blockmode || line.size() <= 90 || line[89] == ' ' || line[90] == ' ') return false;
  const std::size_t b = line.find_first_not_of(' ');
  const std::size_t e = line.find(' ', b);
  if (e == std::string::npos || e >= 89) return false;
  std::string head = line.substr(b, 3);
  capitalise(head, 3);
  if (head != "DAT" && head != "PED" && head != "STA" && head != "MRK") return false;
  // The item that crosses column 90 is the second of the line.
  const std::size_t name = line.find_first_not_of(' ', e);
  return name != std::string::npos && line.find(' ', name) >= 90;
}

}  // namespace

void get_pline(std::int32_t& status) {
  ppline.skip = true;
  ppline.cut = false;
  ppline.long_line.clear();
  std::istream* in = ppline.source;
  std::string line;
  while (ppline.skip) {
    if (in == nullptr || !std::getline(*in, line)) {
      // The end of the file ends the read; a failing device is an error.
      if (in != nullptr && in->bad()) rdpar_err("Read error on the parameter file", 32);
      status = 1;
      return;
    }
    ppline.lineno_in_stvalfile = in == ppline.stvalfile.get();
    std::int32_t& count = ppline.lineno_in_stvalfile ? ppline.stvalfile_lines : ppline.parfile_lines;
    ppline.lineno = ++count;
    // A file whose lines end with a carriage return alone is one line.
    if (base::ends_lines_with_cr_only(line)) [[unlikely]]
      cr_only_lines();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A tab separates items as a blank does (it counts as one column).
    line = base::blanks_for_tabs(std::move(line));
    // Only columns 1-90 are read. A line with text past them is kept
    // whole for the message of a reader that needs what was cut (a line
    // whose text lies wholly past column 90 is passed over as blank).
    if (line[0] != parameters.cmtsymbol && line.size() > 90 &&
        line.find_first_not_of(' ', 90) != std::string::npos) {
      ppline.cut = true;
      ppline.long_line = line;
    }
    // Text past column 90 would be lost: it is refused, unless it belongs
    // to a note that begins within the columns read, or to the free text
    // of a COMMENT line (a heading, cut to its 75 characters with a word).
    if (ppline.cut && !note_within_columns(line) && !comment_line(line) && !file_name_cut(line)) line_too_long();
    if (line.size() > 90) line.resize(90);
    line.resize(90, ' ');
    bool blank = line.find_first_not_of(' ') == std::string::npos;
    if (line[0] != parameters.cmtsymbol && !blank) ppline.skip = false;
  }
  status = 0;
  // A line with control characters (tabs are blanks by now) is no text
  // line: the file is not a parameter file, or is damaged.
  bool control = false;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 32 || c == 127) {
      c = '?';
      control = true;
    }
  if (control) {
    auto b = line.find_first_not_of(' ');
    ppline.pline = line.substr(b);
    ppline.pline.resize(90, ' ');
    rdpar_err("Line holds control characters: not a text line", 47);
  }
  auto f = line.find_first_not_of(' ');
  line = line.substr(f);
  line.resize(90, ' ');
  ppline.pline = line;
  ppline.edge = 90 - static_cast<std::int32_t>(f);
  ppline.nline += 1;
  if (options.verbose) std::cout << "**" << readparfile::rtrim(line) << "**\n";
  if (ppline.capital) {
    capitalise(ppline.pline, 3);
  } else if (ppline.blockmode) {
    std::string head = ppline.pline.substr(0, 3);
    capitalise(head, 3);
    if (head == "END") ppline.pline.replace(0, 3, "END");
  }
}

void line_too_long() {
  const std::string place = current_line_place();
  errorlines.errl.put(1, "***** ERROR reading parameter file : line longer than 90 characters" +
                             (place.empty() ? std::string() : " (" + place + ")"));
  errorlines.errl.put(2, "      Only columns 1 to 90 of a line are read: go on with the rest on a new line");
  std::string_view line = ppline.cut ? std::string_view(ppline.long_line) : std::string_view(ppline.pline);
  const std::size_t b = line.find_first_not_of(' '), end = line.find_last_not_of(' ');
  line = end == std::string_view::npos ? std::string_view() : line.substr(b, end + 1 - b);
  errorlines.errl.put(3, "Line : \"" + std::string(line.substr(0, 100)) + (line.size() > 100 ? " ...\"" : "\""));
  write_errlines(1, 3, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops
}

void conti_line(std::string_view missing) {
  std::int32_t status = 0;
  if (ppline.source != nullptr && ppline.source == ppline.stvalfile.get()) {
    status = readparfile::get_value_line();
  } else {
    get_pline(status);
  }
  if (status != 0) rdpar_err("Reading continuation line failed !", 34, missing);
  first_char(1, ppline.i1);
  last_char(ppline.i1, ppline.i2);
}

void get_nextvar(std::string_view kind, std::int32_t& i1, std::int32_t& i2, std::int32_t& ivalue,
                 double& rvalue, std::string& vvar, std::int32_t nchar, bool upcase,
                 std::string_view name, std::int32_t nname) {
  using namespace readparfile;
  std::string shown(name.substr(0, std::size_t(std::max(0, std::min<std::int32_t>(nname, std::int32_t(name.size()))))));
  next_var(i1, i2);
  if (i2 > 90) {
    errline(1, " Error *.par file: no value for \"" + shown + "\" - line too short");
    errline(2, "Current line: " + rtrim(ppline.pline));
    write_errlines(1, 2, true);
    throw ProgrammedStop("exit");
  }
  std::string word = cols(i1, i2);
  std::string k = upper(std::string(kind));
  bool ok = true;
  if (k == "I4") {
    ok = ld_int(word, ivalue);
  } else if (k == "R8") {
    ok = ld_real(word, rvalue);
  } else {
    if (vvar.size() < std::size_t(nchar)) vvar.resize(std::size_t(nchar), ' ');
    for (std::int32_t c = 0; c < nchar; ++c) vvar[c] = c < std::int32_t(word.size()) ? word[c] : ' ';
    if (upcase) capitalise(vvar, nchar);
  }
  if (!ok) {
    std::string msg = "Error reading *.par file: value for \"" + shown + "\"";
    rdpar_err(msg, std::int32_t(msg.size()));
  }
}

namespace readparfile {

std::string cols(std::int32_t a, std::int32_t b) {
  a = std::max(a, 1);
  b = std::min(b, 90);
  if (b < a) return std::string();
  return ppline.pline.substr(std::size_t(a - 1), std::size_t(b - a + 1));
}

bool is_note() { return ppline.i1 >= 1 && ppline.i1 <= 90 && col(ppline.i1) == parameters.cmtsymbol; }

bool is_continuation() {
  if (ppline.i1 < 1 || ppline.i1 > 90 || col(ppline.i1) != parameters.contsymbol) return false;
  // A word with a digit is meant as a number (+1.0, or +1,5, which its
  // reader refuses), not as the mark.
  const std::string word = rtrim(cols(ppline.i1, std::min(ppline.i2, 90)));
  if (word.find_first_of("0123456789") != std::string::npos) return false;
  continuation_ends_line();
  return true;
}

void continuation_ends_line() {
  if (ppline.i2 >= 90) return;
  std::int32_t a = ppline.i1, b = ppline.i2;
  next_var(a, b);
  if (a > 90 || col(a) == parameters.cmtsymbol) return;
  const std::string mark = rtrim(cols(ppline.i1, ppline.i2));
  const std::string next = rtrim(cols(a, std::min(b, 90)));
  parerr("\"" + next.substr(0, 20) + "\" after the continuation mark \"" + mark.substr(0, 20) +
             "\": the mark ends its line",
         "a \"+\" standing alone at the end of a line continues the list on the next line, and what follows it\n"
         "on its own line would be passed over; a sign belongs to its number: give \"+" + next.substr(0, 20) +
             "\" (or \"" + next.substr(0, 20) + "\"),\nor put the values after the \"+\" on the next line");
}

std::string item() {
  if (ppline.i2 > 90 || ppline.i1 < 1 || ppline.i1 > ppline.i2) return std::string();
  return cols(ppline.i1, ppline.i2);
}

std::int32_t trimmed_length() {
  auto e = ppline.pline.find_last_not_of(' ');
  return e == std::string::npos ? 0 : std::int32_t(std::min<std::size_t>(e + 1, 90));
}

std::string rtrim(std::string_view s) {
  auto e = s.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

std::string upper(std::string s) {
  capitalise(s, std::int32_t(s.size()));
  return s;
}

std::string fixed_text(std::string_view s, std::size_t n) {
  std::string t(s.substr(0, std::min(s.size(), n)));
  t.resize(n, ' ');
  return t;
}

void parerr(const std::string& msg) { rdpar_err(msg, std::int32_t(msg.size())); }

void parerr(const std::string& msg, const std::string& hint) { rdpar_err(msg, std::int32_t(msg.size()), hint); }

namespace {
// The first value of a record: blanks before it, and a value ends at a
// blank or a comma. A comma joined to a further character ("1,5", a
// decimal comma, or two values without a blank) and a slash ("1.5/2")
// stand inside the value, which is then no number: reading up to them
// would drop what follows them unseen.
std::string_view first_value(std::string_view text) {
  std::size_t a = text.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  std::size_t b = text.find(' ', a);
  if (b == std::string_view::npos) b = text.size();
  const std::size_t comma = text.find(',', a);
  if (comma < b && comma + 1 == b) b = comma;  // "1.5," then a blank or the end
  return text.substr(a, b - a);
}
std::string shown_text(std::string_view t) {
  std::string s(t.substr(0, 24));
  return s;
}
}  // namespace

std::string joined_separator(std::string_view word) {
  if (word.find('/') != std::string_view::npos) return "a slash";
  const std::size_t comma = word.find(',');
  if (comma != std::string_view::npos && comma + 1 < word.size()) return "a comma";
  return {};
}

std::string separator_hint(std::string_view word) {
  const std::string what = joined_separator(word);
  if (what.empty()) return {};
  std::string hint = "\"";
  hint.append(word.substr(0, 24)).append("\" holds ").append(what);
  hint.append(", which is no part of a number: give a number with a decimal point\n"
              "(1.5, not 1,5 or 3/2), and blanks between two values");
  return hint;
}

bool ld_int(std::string_view text, std::int32_t& v) {
  std::string_view w = first_value(text);
  if (w.empty()) return false;
  std::size_t p = 0;
  bool neg = false;
  if (w[0] == '+' || w[0] == '-') {
    neg = w[0] == '-';
    p = 1;
  }
  if (p >= w.size()) return false;
  long long x = 0;
  for (; p < w.size(); ++p) {
    if (w[p] < '0' || w[p] > '9') return false;
    x = x * 10 + (w[p] - '0');
    if (x > 2147483648LL) return false;
  }
  if (neg) x = -x;
  if (x > 2147483647LL || x < -2147483648LL) return false;
  v = std::int32_t(x);
  return true;
}

bool ld_real(std::string_view text, double& v) {
  std::string_view w = first_value(text);
  if (w.empty()) return false;
  std::string s(w);
  bool digit = false;
  for (char& c : s) {
    if (c == 'd' || c == 'D') c = 'e';
    if (c >= '0' && c <= '9') digit = true;
    else if (!(c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return false;
  }
  if (!digit) return false;
  char* end = nullptr;
  errno = 0;
  double x = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(x)) return false;
  v = x;
  return true;
}

bool ld_ints(std::string_view text, int count, std::int32_t* out) {
  std::size_t p = 0;
  for (int k = 0; k < count; ++k) {
    // a separator is a run of blanks with at most one comma in it
    bool comma = false;
    while (p < text.size() && (text[p] == ' ' || (text[p] == ',' && !comma && k > 0))) {
      if (text[p] == ',') comma = true;
      ++p;
    }
    if (p >= text.size() || text[p] == ',') return false;
    // A slash stays in the value, which is then no number.
    std::size_t e = text.find_first_of(" ,", p);
    if (e == std::string_view::npos) e = text.size();
    if (!ld_int(text.substr(p, e - p), out[k])) return false;
    p = e;
  }
  return true;
}

bool int_out_of_range(std::string_view text) {
  std::string_view w = first_value(text);
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) w.remove_prefix(1);
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  std::int32_t v = 0;
  return !ld_int(text, v);
}

void check_group_count(std::int64_t n, const std::string& what) {
  if (n < 1)
    parerr(what + ": no group", "give the number of genetic groups, 1 or more: the columns of group proportions of "
                                "the pedigree records");
  if (n > max_record_values)
    parerr(what + ", beyond the " + std::to_string(max_record_values) + " values of a record",
           "each group is a column of every pedigree record: give the number of genetic groups of the pedigree\n"
           "(its columns of group proportions)");
}

std::int32_t need_int(std::string_view text, std::string_view what) {
  std::int32_t v = 0;
  if (!ld_int(text, v)) {
    const std::string shown = shown_text(rtrim(first_value(text)));
    if (int_out_of_range(text))
      parerr(std::string(what) + ": " + shown + " is too large",
             "give a whole number from -2147483648 to 2147483647");
    const std::string joined = separator_hint(first_value(text));
    parerr(std::string(what) + ": not an integer \"" + shown + "\"",
           joined.empty() ? "give a whole number (digits only)" : joined);
  }
  return v;
}

std::int32_t whole_count(double x, std::string_view shown, const std::string& what, const std::string& give) {
  std::string item = "\"";
  item.append(shown_text(rtrim(shown))).append("\"");
  if (!(std::fabs(x) <= 2147483647.0)) parerr(what + ": " + item + " is too large", give);
  if (x != std::floor(x)) parerr(what + ": " + item + " is not a whole number", give);
  return static_cast<std::int32_t>(x);
}

double need_real(std::string_view text, std::string_view what) {
  double v = 0;
  if (!ld_real(text, v)) {
    const std::string shown = shown_text(rtrim(first_value(text)));
    const std::string joined = separator_hint(first_value(text));
    if (!joined.empty()) parerr(std::string(what) + ": not a number \"" + shown + "\"", joined);
    parerr(std::string(what) + ": not a number \"" + shown + "\"");
  }
  return v;
}

std::string model_name(std::string_view text, std::string_view what, bool file_component) {
  std::string t = rtrim(text);
  if (t.size() > 20) {
    // What counts is said: the whole term as written.
    std::string hint = "\"" + t.substr(0, 40) + "\" has " + std::to_string(t.size()) +
                       " characters, and a name takes at most 20 in all";
    if (t.find('(') != std::string::npos) hint += ",\nits order of fit in parentheses included (\"age(3)\" takes 6)";
    if (t.find('+') != std::string::npos) hint += ",\nboth names of a joint matrix and their \"+\" included";
    parerr(std::string(what) + " longer than 20 characters", hint + ": give a shorter name");
  }
  if (file_component && !base::is_safe_file_component(t))
    parerr(std::string(what) + " may not hold \"/\" or \"\\\" or begin with \".\"");
  return fixed_text(t, 20);
}

std::string file_name(std::string_view text, std::string_view what) {
  std::string t = rtrim(text);
  if (t.size() > 30) parerr(std::string(what) + " longer than 30 characters");
  return t;
}

void errline(std::int32_t i, const std::string& text) {
  errorlines.errl.set(i, text);
}

std::string ldline(std::initializer_list<std::string> pieces) {
  std::string s = " ";
  for (const auto& p : pieces) s += p;
  return s;
}

std::string num(long long v) { return std::string(" ").append(std::to_string(v)); }

std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, " %.10g", v);
  return buf;
}

ValueSource::ValueSource() : from_file(ppline.stvalfile != nullptr), saved_nline(ppline.nline) {
  if (from_file) ppline.source = ppline.stvalfile.get();
}
ValueSource::~ValueSource() {
  if (from_file) {
    ppline.source = ppline.parfile.get();
    ppline.nline = saved_nline;
  }
}

std::int32_t get_value_line() {
  std::int32_t status = 0;
  get_pline(status);
  if (status != 0 && ppline.source != nullptr && ppline.source == ppline.stvalfile.get()) {
    std::string msg = "Starting values file \"" + rtrim(filenames.stvalfile) + "\" ended too early !";
    parerr(msg);
  }
  return status;
}

}  // namespace readparfile
}  // namespace tarsil
