// The average-information files read by the sampling run, and the
// statistics over replicates.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/input_files.h"
#include "base/stops.h"
#include "base/text.h"
#include "estimation/maximisers/read_avinfo.h"
#include "modes/sampling/sampling.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

// Adds one replicate to the running sums and raw cross products. var holds the upper triangle
// packed row by row, so for n = 3 the elements (1,1), (1,2), (1,3), (2,2) go to places 1, 2, 3, 4.
// It needs n(n+1)/2 places, and both sums and var must be zero before the first replicate. Neither
// is a statistic until empirical has converted it.
void accumreps(std::int32_t n, const base::Vec<double>& vec, base::Vec<double>& sums, base::Vec<double>& var) {
  for (std::int32_t i = 1; i <= n; ++i) sums(i) += vec(i);
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) var(++ij) += vec(i) * vec(j);
}

// Converts in place what accumreps gathered: the sums in bar become means and the cross products
// in var become covariances with divisor nrep - 1. For the two values 1 and 3 the sum is 4 and the
// sum of squares 10, so the variance is (10 - 2 * 4) * 1 = 2. A second call on the same arrays
// would treat means as sums.
void empirical(std::int32_t n, std::int32_t nrep, base::Vec<double>& bar, base::Vec<double>& var) {
  // A single replicate would make the divisor nrep - 1 zero.
  if (nrep < 2) internal_fault("empirical: statistics over " + std::to_string(nrep) + " replicates");
  const double tt = 1.0 / static_cast<double>(nrep - 1);
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    // xx is the mean of i, while bar(j) below is still a sum; their product is nrep times the
    // product of the two means.
    const double xx = bar(i) / nrep;
    for (std::int32_t j = i; j <= n; ++j) {
      ++ij;
      var(ij) = (var(ij) - xx * bar(j)) * tt;
    }
  }
  // The means are stored only after the whole triangle is done, since each row above still needs
  // the sums.
  for (std::int32_t j = 1; j <= n; ++j) bar(j) = bar(j) / nrep;
}

namespace aifiles {

std::vector<std::string> read_lines(const std::string& name) {
  require_regular_input(name);
  base::TextInputFile in(name);
  if (!in) {
    // errno is kept at once, because building the message below could change it.
    const int err = errno;
    throw ProgrammedStop("Error opening file \"" + name + "\" for reading: " + std::strerror(err));
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // A file with CR LF line ends would otherwise leave the CR in the last item of each line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The items of a free-format line: separated by blanks, tabs or commas.
std::vector<std::string> items_of(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == ',') {
      // Adjacent separators give no empty item: "1, 2" and "1,,2" both give the two items 1 and 2.
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Accepts a string only if the whole of it is one integer of 32 bits, so "", "12x" and
// "3000000000" are refused. v is left as it was on a refusal.
bool int_of(const std::string& s, std::int32_t& v) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would look
  // like one of this number.
  errno = 0;
  const long long x = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || errno != 0 || x < -2147483648LL || x > 2147483647LL) return false;
  v = static_cast<std::int32_t>(x);
  return true;
}

// Takes exponents written with D as well as E: "1.5D-3" is read as 1.5e-3. The string is passed by
// value because its letters are changed. v is written even when the result is false.
bool real_of(std::string s, double& v) {
  for (char& c : s)
    if (c == 'd' || c == 'D') c = 'e';
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end != s.c_str() && *end == '\0';
}

[[noreturn]] void header_error(const std::string& name) {
  throw ProgrammedStop("Error reading file \"" + name +
                       "\": its first lines do not hold the log likelihood and the count");
}

// The refusal of a line of an average-information file: the file, the
// line and what to give.
[[noreturn]] void refuse_line(const std::string& name, const std::string& why, const std::string& give = "") {
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, base::list_line("Some error reading from \"" + name + "\""));
  errl.put(2, " ... " + why);
  if (!give.empty()) errl.put(3, " ... " + give);
  // The number of lines written follows the number set: the third exists only when give is not
  // empty.
  write_errlines(1, give.empty() ? 2 : 3, true);
  throw ProgrammedStop("exit");  // not reached
}

// The head of the file: log L and the order of the matrix, from the line
// after a title line that begins with "#", or else log L from line 1
// (alone, or with the order after it) and the order by counting: the row
// of the last of the lines of 3 values that follow (each listed on the
// screen when echo is set). in then stands on the line before the first
// element.
void read_header(base::FreeReader& in, const std::vector<std::string>& lines, bool echo, double& xlike,
                 std::int32_t& count, std::int64_t& logl_line, std::int64_t& count_line) {
  const std::string& name = in.name();
  if (!in.next_record()) header_error(name);
  // Built before the reader moves, so it names the first record; the branch for a title line
  // builds its own text after moving to the next one.
  const std::string line = "line " + std::to_string(in.line_number()) + " of \"" + name + "\" holds ";
  if (!in.item_text(1).empty() && in.item_text(1)[0] == '#') {
    if (!in.next_record()) header_error(name);
    if (in.item_count() != 2)
      refuse_line(name, "line " + std::to_string(in.line_number()) + " of \"" + name + "\" holds " +
                            std::to_string(in.item_count()) +
                            " values: give log L and the order of the matrix after the title line");
    xlike = in.item_real(1);
    count = in.item_int32(2);
    logl_line = count_line = in.line_number();
    return;
  }
  // Both line numbers start at the log L line; count_line moves on only when the order has to be
  // counted below.
  logl_line = count_line = in.line_number();
  if (in.item_count() > 2)
    refuse_line(name, line + std::to_string(in.item_count()) +
                          " values: give log L, alone or with the order of the matrix after it");
  xlike = in.item_real(1);
  if (in.item_count() == 2) {
    count = in.item_int32(2);
    return;
  }
  count = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const auto it = items_of(lines[k]);
    std::int32_t i = 0, j = 0;
    // The first line that does not begin with two integers ends the matrix. The blank line before
    // the records of a parameter file stops the count this way.
    if (it.size() < 2 || !int_of(it[0], i) || !int_of(it[1], j)) break;
    count = i;
    // k counts from 0, line numbers from 1.
    count_line = static_cast<std::int64_t>(k) + 1;
    if (echo) std::cout << base::list_line("AvInfoParms", i, j, count);
  }
}

// The upper triangle of order n, one element per line, into a.
void read_triangle(base::FreeReader& in, std::int32_t n, base::Vec<double>& a) {
  const std::string name = in.name();
  // The elements are stored in the order they are delivered, without use of their row and column,
  // so a is filled as the packed upper triangle and must have n(n+1)/2 places.
  std::int64_t ij = 0;
  avinfo::read_elements(
      in, n, [&](std::int32_t, std::int32_t, double v) { a(++ij) = v; },
      [&](const std::string& why) { refuse_line(name, why); });
}

// The log L of line `line` of the file `name` against that of BestPoint.
void check_likelihood(double xlike, const char* title, const char* file_label, const std::string& name,
                      std::int64_t line) {
  // The tolerance is absolute. A log L that is not a number fails this comparison and is therefore
  // refused too.
  if (std::abs(xlike - estimates.xbest) <= numbers.loglike_match) return;
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, base::list_line(title));
  errl.set(2, base::list_line(" ... from \"BestPoint\"", estimates.xbest));
  errl.set(3, base::list_line(file_label, xlike));
  errl.set(4, base::list_line("These two files must be output from the same run"));
  errl.put(5, " ... log L of line " + std::to_string(line) + " of \"" + name +
                  "\": give the files of the estimation that wrote \"BestPoint\"");
  write_errlines(1, 5, true);
}

// The order of the matrix of the file, from line `line`, that the model
// gives.
void count_line_said(const std::string& name, std::int64_t line, const char* what) {
  errorlines.errl.put(4, " ... line " + std::to_string(line) + " of \"" + name + "\": give the matrix of the " +
                             what + " of this model, from the estimation that wrote \"BestPoint\"");
}

// One fixed-column field of a line, blank beyond its end.
std::string field(const std::string& line, std::size_t from, std::size_t width) {
  // from counts from 0. A field beyond the end of the line is not an error but comes back as
  // blanks, which the readers below take as F or 0; the test on from also keeps substr from
  // throwing.
  std::string f = from < line.size() ? line.substr(from, width) : std::string();
  f.resize(width, ' ');
  return f;
}

// Reads a flag as a Fortran L field does: blank is false, a leading period is skipped, and only
// the next letter counts, so "T", ".TRUE." and "t" are all true. A lone period or another letter
// is refused and leaves v unchanged.
bool logical_field(const std::string& f, bool& v) {
  std::string t(base::trim(f));
  if (t.empty()) {
    v = false;
    return true;
  }
  std::size_t p = t[0] == '.' ? 1 : 0;
  if (p >= t.size()) return false;
  const char c = t[p];
  if (c == 'T' || c == 't') v = true;
  else if (c == 'F' || c == 'f') v = false;
  else return false;
  return true;
}

// A blank field is 0, as in a fixed-column Fortran read. Such a 0 is accepted here and refused
// later only where a row number is required.
bool integer_field(const std::string& f, std::int32_t& v) {
  std::string t(base::trim(f));
  if (t.empty()) {
    v = 0;
    return true;
  }
  return int_of(t, v);
}

}  // namespace aifiles

void read_aicovs(base::Vec<double>& a, bool* covariances) {
  using namespace aifiles;
  const std::string name(base::trim_right(filenames.aicovsfile));
  const auto lines = read_lines(name);
  // The layout of the sampling covariances themselves (a reduced-rank
  // analysis writes them so) has a title line that begins with "#".
  if (covariances) {
    // The layout is judged by the first line that is not blank; a file without one counts as
    // having no title line. This is done only for a caller that passes a place for the answer.
    std::size_t k = 0;
    while (k < lines.size() && base::trim(lines[k]).empty()) ++k;
    *covariances = k < lines.size() && base::trim(lines[k]).rfind('#', 0) == 0;
  }
  base::FreeReader in(name);
  double xlike = 0;
  std::int32_t ksigs = 0;
  std::int64_t logl_line = 0, count_line = 0;
  read_header(in, lines, false, xlike, ksigs, logl_line, count_line);
  check_likelihood(xlike, "Mismatch in likelihood values!", " ... from \"AvInfoCovs\"", name, logl_line);
  // The order must agree before the triangle is read, because a is filled to the order of the
  // model.
  if (ksigs != estimates.nsigs) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, base::list_line("No. of covariance components disagree!"));
    errl.set(2, base::list_line(" ... from parameter file/model =", estimates.nsigs));
    errl.set(3, base::list_line(" ... from \"AvInfoCovs\"         =", ksigs));
    count_line_said(name, count_line, "covariance components");
    write_errlines(1, 4, true);
  }
  read_triangle(in, estimates.nsigs, a);
  // The matrix is the last thing in this file, unlike the parameter file, where records follow it.
  avinfo::refuse_after_last(in, estimates.nsigs, "components", [&](const std::string& why) { refuse_line(name, why); });
  std::cout << base::list_line("Have read AI matrix COVARIANCES for", estimates.nsigs, " components");
}

namespace {
// The parameterisation words of the covariance matrices.
bool known_form(const std::string& word) {
  // All four words are 8 characters long, the width of the field they are read from.
  for (const char* w : {"Cholesky", "Variance", "Original", "CanonDec"})
    if (base::same_text(word, w)) return true;
  return false;
}
}  // namespace

void read_aipars(base::Vec<double>& a) {
  using namespace aifiles;
  const std::string name(base::trim_right(filenames.aiparsfile));
  const auto lines = read_lines(name);
  base::FreeReader in(name);
  double xlike = 0;
  std::int32_t kparm = 0;
  std::int64_t logl_line = 0, count_line = 0;
  read_header(in, lines, options.details, xlike, kparm, logl_line, count_line);
  // Checked before the log likelihood here, and before a is filled with kparm rows.
  if (kparm != estimates.nparm) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, base::list_line("SampleAI: no. of parameters disagree!"));
    errl.set(2, base::list_line("  ... value from \"AvInfoParms\"        =", kparm));
    errl.set(3, base::list_line("  ... value worked out from .par file =", estimates.nparm));
    count_line_said(name, count_line, "parameters");
    write_errlines(1, 4, true);
  }
  check_likelihood(xlike, "SampleAI: Mismatch in likelihood values!", " ... from \"AvInfoPars\"", name, logl_line);
  read_triangle(in, kparm, a);
  const std::string records = "give a blank line after the last element, then one record per covariance matrix";
  // Evaluated at each use, so it names the line the reader stands on at that moment.
  auto line_of = [&] { return "line " + std::to_string(in.line_number()) + " of \"" + name + "\""; };
  {
    std::string_view sep;
    // One blank line must separate the last element, (kparm, kparm), from the records; a missing
    // line and a line with text are refused separately.
    if (!in.read_line(sep))
      refuse_line(name, "\"" + name + "\" ends after line " + std::to_string(in.line_number()) + ", after element " +
                            std::to_string(kparm) + " " + std::to_string(kparm), records);
    if (!base::trim(sep).empty())
      refuse_line(name, line_of() + " holds \"" + std::string(base::trim(sep)) + "\" after the last element " +
                            std::to_string(kparm) + " " + std::to_string(kparm), records);
  }

  const std::int32_t m = static_cast<std::int32_t>(estimates.index.rows());
  // The rows of estimates.index need not start at 1; first_row takes place r, counted from 0, to
  // its row there.
  const std::int32_t first_row = static_cast<std::int32_t>(estimates.index.lbound(1));
  std::int32_t k = 0;
  std::string word(8, ' ');
  bool flag = false;
  std::vector<std::int32_t> numbers_read(static_cast<std::size_t>(m), 0);
  bool at_end = false;
  // Holds k and at_end by reference, so the message tells a file that ended early from a record
  // that cannot be read.
  auto fail = [&]() {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, base::list_line("Error reading add. information for --sample from\"" + name + "\""));
    if (at_end)
      errl.put(2, " ... \"" + name + "\" ends after line " + std::to_string(in.line_number()) +
                      ", before the record of covariance matrix " + std::to_string(k) + ":");
    else
      errl.put(2, " ... " + line_of() + " is no record of covariance matrix " + std::to_string(k) + ":");
    errl.put(3, "     give its parameterisation word in columns 1-8, T or F in columns 9-10 and its row order");
    errl.put(4, "     in columns of 3, 40 to a line, nothing after");
    errl.set(5, base::list_line("  ... try running one more iterate: -c --aireml1 "));
    write_errlines(1, 5, true);
  };
  auto echo = [&]() {
    std::vector<base::FmtArg> items{base::FmtArg(k), base::FmtArg(std::string_view(word)), base::FmtArg(flag)};
    for (std::int32_t v : numbers_read) items.emplace_back(v);
    std::cout << base::list_directed(std::span<const base::FmtArg>(items.data(), items.size()));
  };
  // One record for each matrix 0 to krand, thus krand + 1 of them. k moves on only after a record
  // is accepted, so blank lines between records do not shift the numbering.
  while (k <= numbers.krand) {
    std::string_view view;
    bool ok = in.read_line(view);
    at_end = !ok;
    if (ok) {
      std::string cur(view);
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      word = field(cur, 0, 8);
      if (word == std::string(8, ' ') && base::trim(cur).empty()) continue;  // a blank line between records
      ok = logical_field(field(cur, 8, 2), flag) && known_form(word);
      // Counting from 0, columns 0-7 hold the word, 8-9 the flag, and the row numbers start at 10,
      // three columns each.
      std::size_t col = 10;
      for (std::int32_t r = 0; r < m && ok; ++r) {
        // After 40 numbers the record goes on at column 0 of the next line. With m = 45 the first
        // line is used up to column 130, the second holds 5 numbers and ends at column 15. Text
        // left over on the full line is refused before moving on.
        if (r > 0 && r % 40 == 0) {
          if (!base::trim(cur.size() > col ? std::string_view(cur).substr(col) : std::string_view()).empty()) {
            ok = false;
            break;
          }
          if (!in.read_line(view)) {
            ok = false;
            at_end = true;
            break;
          }
          cur = std::string(view);
          if (!cur.empty() && cur.back() == '\r') cur.pop_back();
          col = 0;
        }
        ok = integer_field(field(cur, col, 3), numbers_read[static_cast<std::size_t>(r)]);
        col += 3;
      }
      // Nothing after the last entry of the record.
      if (ok && !base::trim(cur.size() > col ? std::string_view(cur).substr(col) : std::string_view()).empty()) ok = false;
    }
    // Printed before the refusal, so that the screen shows how far a bad record was read.
    echo();
    if (!ok) fail();
    // The row order of the matrix: each of its rows once.
    const bool order_known = model.kkfit.allocated() && k >= model.kkfit.lbound() && k <= model.kkfit.ubound();
    // Only the first q places must be a row order; the places after them are stored as read. With
    // no known size q is 0 and nothing is checked.
    const std::int32_t q = order_known ? std::clamp(model.kkfit(k), 0, m) : 0;
    std::vector<bool> seen(static_cast<std::size_t>(q) + 1, false);
    for (std::int32_t r = 0; r < q; ++r) {
      const std::int32_t row = numbers_read[static_cast<std::size_t>(r)];
      // q different values within 1 to q are necessarily a full permutation. For q = 3 the order 2
      // 3 2 is refused at place 3, where row 2 comes again. The range is tested first so that seen
      // is not indexed outside its size.
      if (row < 1 || row > q || seen[static_cast<std::size_t>(row)])
        refuse_line(name, line_of() + ": the row order of matrix " + std::to_string(k) + " holds " + std::to_string(row) +
                              " in place " + std::to_string(r + 1) + ": give its rows 1 to " + std::to_string(q) +
                              ", each once");
      seen[static_cast<std::size_t>(row)] = true;
    }
    // The state is changed only once the record has passed its checks. best_parameters later takes
    // these forms to bring the parameters of the best point to those of the matrix.
    estimates.para_form(k) = word;
    estimates.logdiagonals(k) = flag;
    for (std::int32_t r = 0; r < m; ++r) estimates.index(first_row + r, k) = numbers_read[static_cast<std::size_t>(r)];
    ++k;
  }
  // Nothing after the record of the last matrix.
  if (in.next_record())
    refuse_line(name, line_of() + " holds \"" + std::string(base::trim(in.line())) +
                          "\" after the record of the last covariance matrix: remove it");
  // The parameters of a penalty on canonical eigenvalues (eigenvalues and
  // a transformation known only up to the order and signs of its columns)
  // cannot be formed again from the covariances of BestPoint.
  for (std::int32_t j = 0; j <= numbers.krand; ++j) {
    if (!base::same_text(estimates.para_form(j), "CanonDec")) continue;
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, " \"" + name + "\" holds the information matrix of the canonical decomposition of a penalised estimation");
    errl.set(2, " ... the parameter scale of run option --sample cannot be drawn from it");
    errl.set(3, " ... give --samplecov: it draws the covariances from \"" + std::string(base::trim_right(filenames.aicovsfile)) + "\"");
    write_errlines(1, 3, true);
  }
  std::cout << base::list_line("Have read AI matrix PARAMETERS for", kparm, " components");
}

}  // namespace tarsil
