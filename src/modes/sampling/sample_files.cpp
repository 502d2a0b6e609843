// The average-information files read by the sampling run, and the
// statistics over replicates.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "modes/sampling/sampling.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

void accumreps(std::int32_t n, const base::Vec<double>& vec, base::Vec<double>& sums, base::Vec<double>& var) {
  for (std::int32_t i = 1; i <= n; ++i) sums(i) += vec(i);
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) var(++ij) += vec(i) * vec(j);
}

void empirical(std::int32_t n, std::int32_t nrep, base::Vec<double>& bar, base::Vec<double>& var) {
  if (nrep < 2) internal_fault("empirical: statistics over " + std::to_string(nrep) + " replicates");
  const double tt = 1.0 / static_cast<double>(nrep - 1);
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double xx = bar(i) / nrep;
    for (std::int32_t j = i; j <= n; ++j) {
      ++ij;
      var(ij) = (var(ij) - xx * bar(j)) * tt;
    }
  }
  for (std::int32_t j = 1; j <= n; ++j) bar(j) = bar(j) / nrep;
}

namespace aifiles {

std::vector<std::string> read_lines(const std::string& name) {
  require_regular_input(name);
  std::ifstream in(name);
  if (!in) {
    const int err = errno;
    throw ProgrammedStop("Error opening file \"" + name + "\" for reading: " + std::strerror(err));
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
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
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool int_of(const std::string& s, std::int32_t& v) {
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || errno != 0 || x < -2147483648LL || x > 2147483647LL) return false;
  v = static_cast<std::int32_t>(x);
  return true;
}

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

// The header: the log likelihood and the count, and the line at which the
// matrix begins.
void read_header(const std::vector<std::string>& lines, const std::string& name, bool echo, double& xlike,
                 std::int32_t& count, std::size_t& next) {
  if (lines.empty()) header_error(name);
  if (!lines[0].empty() && lines[0][0] == '#') {
    if (lines.size() < 2) header_error(name);
    const auto it = items_of(lines[1]);
    if (it.size() < 2 || !real_of(it[0], xlike) || !int_of(it[1], count)) header_error(name);
    next = 2;
    return;
  }
  const auto first = items_of(lines[0]);
  if (first.empty() || !real_of(first[0], xlike)) header_error(name);
  count = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const auto it = items_of(lines[k]);
    std::int32_t i = 0, j = 0;
    if (it.size() < 2 || !int_of(it[0], i) || !int_of(it[1], j)) break;
    count = i;
    if (echo) std::cout << base::list_line("AvInfoParms", i, j, count);
  }
  next = 1;
}

// The upper triangle of order n, one element per line.
void read_triangle(const std::vector<std::string>& lines, const std::string& name, std::int32_t n,
                   base::Vec<double>& a, std::size_t& next) {
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j = i; j <= n; ++j) {
      bool ok = next < lines.size();
      double v = 0;
      if (ok) {
        const auto it = items_of(lines[next]);
        std::int32_t ii = 0, jj = 0;
        ok = it.size() >= 3 && int_of(it[0], ii) && int_of(it[1], jj) && real_of(it[2], v);
      }
      if (!ok) {
        MessageBuffer& errl = errorlines.errl;
        errl.set(1, base::list_line("Some error reading from \"" + name + "\""));
        errl.set(2, base::list_line(" ... trying to read element", i, j, " limit=", n));
        write_errlines(1, 2, true);
      }
      ++next;
      a(++ij) = v;
    }
  }
}

void check_likelihood(double xlike, const char* title, const char* file_label) {
  if (std::abs(xlike - estimates.xbest) <= numbers.small) return;
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, base::list_line(title));
  errl.set(2, base::list_line(" ... from \"BestPoint\"", estimates.xbest));
  errl.set(3, base::list_line(file_label, xlike));
  errl.set(4, base::list_line("These two files must be output from the same run"));
  write_errlines(1, 4, true);
}

// One fixed-column field of a line, blank beyond its end.
std::string field(const std::string& line, std::size_t from, std::size_t width) {
  std::string f = from < line.size() ? line.substr(from, width) : std::string();
  f.resize(width, ' ');
  return f;
}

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

bool integer_field(const std::string& f, std::int32_t& v) {
  std::string t(base::trim(f));
  if (t.empty()) {
    v = 0;
    return true;
  }
  return int_of(t, v);
}

}  // namespace aifiles

void read_aicovs(base::Vec<double>& a) {
  using namespace aifiles;
  const std::string name(base::trim_right(filenames.aicovsfile));
  const auto lines = read_lines(name);
  double xlike = 0;
  std::int32_t ksigs = 0;
  std::size_t next = 0;
  read_header(lines, name, false, xlike, ksigs, next);
  check_likelihood(xlike, "Mismatch in likelihood values!", " ... from \"AvInfoCovs\"");
  if (ksigs != estimates.nsigs) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, base::list_line("No. of covariance components disagree!"));
    errl.set(2, base::list_line(" ... from parameter file/model =", estimates.nsigs));
    errl.set(3, base::list_line(" ... from \"AvInfoCovs\"         =", ksigs));
    write_errlines(1, 3, true);
  }
  read_triangle(lines, name, estimates.nsigs, a, next);
  std::cout << base::list_line("Have read AI matrix COVARIANCES for", estimates.nsigs, " components");
}

void read_aipars(base::Vec<double>& a) {
  using namespace aifiles;
  const std::string name(base::trim_right(filenames.aiparsfile));
  const auto lines = read_lines(name);
  double xlike = 0;
  std::int32_t kparm = 0;
  std::size_t next = 0;
  read_header(lines, name, options.details, xlike, kparm, next);
  if (kparm != estimates.nparm) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, base::list_line("SampleAI: no. of parameters disagree!"));
    errl.set(2, base::list_line("  ... value from \"AvInfoParms\"        =", kparm));
    errl.set(3, base::list_line("  ... value worked out from .par file =", estimates.nparm));
    write_errlines(1, 3, true);
  }
  check_likelihood(xlike, "SampleAI: Mismatch in likelihood values!", " ... from \"AvInfoPars\"");
  read_triangle(lines, name, kparm, a, next);
  ++next;  // the separator line

  const std::int32_t m = static_cast<std::int32_t>(estimates.index.rows());
  const std::int32_t first_row = static_cast<std::int32_t>(estimates.index.lbound(1));
  std::int32_t k = 0;
  std::string word(8, ' ');
  bool flag = false;
  std::vector<std::int32_t> numbers_read(static_cast<std::size_t>(m), 0);
  auto fail = [&]() {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, base::list_line("Error reading add. information for --sample from\"" + name + "\""));
    errl.set(2, base::list_line("  ... try running one more iterate: -c --aireml1 "));
    write_errlines(1, 2, true);
  };
  auto echo = [&]() {
    std::vector<base::FmtArg> items{base::FmtArg(k), base::FmtArg(std::string_view(word)), base::FmtArg(flag)};
    for (std::int32_t v : numbers_read) items.emplace_back(v);
    std::cout << base::list_directed(std::span<const base::FmtArg>(items.data(), items.size()));
  };
  while (k <= numbers.krand) {
    bool ok = next < lines.size();
    if (ok) {
      const std::string& line = lines[next++];
      word = field(line, 0, 8);
      ok = logical_field(field(line, 8, 2), flag);
      std::size_t col = 10;
      std::string cur = line;
      for (std::int32_t r = 0; r < m && ok; ++r) {
        if (r > 0 && r % 40 == 0) {
          if (next >= lines.size()) {
            ok = false;
            break;
          }
          cur = lines[next++];
          col = 0;
        }
        ok = integer_field(field(cur, col, 3), numbers_read[static_cast<std::size_t>(r)]);
        col += 3;
      }
      if (ok && word == std::string(8, ' ')) {
        if (next < lines.size()) continue;
        ok = false;
      }
    }
    echo();
    if (!ok) fail();
    estimates.para_form(k) = word;
    estimates.logdiagonals(k) = flag;
    for (std::int32_t r = 0; r < m; ++r) estimates.index(first_row + r, k) = numbers_read[static_cast<std::size_t>(r)];
    ++k;
  }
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
