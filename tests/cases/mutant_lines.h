// The pieces of the mutation walks over input files: the lines of a text,
// the text of lines, the numbers of a line replaced one at a time, the runs
// of the mutants four at a time, and the check that the manual documents
// the changes a walk accepts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Every number of a results file, in order.
inline std::vector<double> all_numbers(const std::string& text) {
  std::vector<double> v;
  for (const auto& line : numbers_by_line(text)) v.insert(v.end(), line.begin(), line.end());
  return v;
}

// The same count of numbers, each within tolerance of b's of its size
// (at least 1); two empty lists are not the same results.
inline bool same_values(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
  if (a.size() != b.size() || a.empty()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a[i] - b[i]) <= tolerance * std::max(1.0, std::fabs(b[i])))) return false;
  return true;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The lines with line i (0-based) deleted, or repeated.
inline std::vector<std::string> line_deleted(std::vector<std::string> lines, std::size_t i) {
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  return lines;
}

inline std::vector<std::string> line_repeated(std::vector<std::string> lines, std::size_t i) {
  const std::string line = lines[i];
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), line);
  return lines;
}

// The line with one of its numbers replaced by 0, -1, 1e308, nan or a word,
// each number and each replacement in turn (words joined by one blank): the
// kind "number <old>-><new>" and the mutated line.
inline std::vector<std::pair<std::string, std::string>> numbers_replaced(const std::string& line,
                                                                         const std::vector<std::string>& also = {}) {
  static const std::regex number(R"(^[-+]?(\d+\.?\d*|\.\d+)([eEdD][-+]?\d+)?$)");
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t t = 0; t < words.size(); ++t) {
    if (!std::regex_match(words[t], number)) continue;
    std::vector<std::string> values = {"0", "-1", "1e308", "nan", "XYZ"};
    values.insert(values.end(), also.begin(), also.end());
    for (const std::string& by : values) {
      if (words[t] == by) continue;
      std::vector<std::string> w = words;
      w[t] = by;
      std::string l;
      for (const std::string& x : w) l += (l.empty() ? "" : " ") + x;
      out.emplace_back("number " + words[t] + "->" + by, l);
    }
  }
  return out;
}

inline std::string blanks_as_one(const std::string& s) {
  std::string out;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The end of what a run wrote, for the message of a failed check.
inline std::string tail_of(const RunResult& r) {
  return r.out.substr(r.out.size() > 1500 ? r.out.size() - 1500 : 0) + r.err;
}

// A mutant's run ended as the program may end: without a sanitizer report,
// within its time, neither with an internal fault (status 3) nor by a
// signal.
inline ::testing::AssertionResult ended_as_the_program_may(const RunResult& r) {
  if (::testing::AssertionResult clean = no_sanitizer_report(r); !clean) return clean;
  if (r.timed_out) return ::testing::AssertionFailure() << "did not end within its time";
  if (r.status == 3) return ::testing::AssertionFailure() << "internal fault\n" << tail_of(r);
  if (r.status >= 128) return ::testing::AssertionFailure() << "signal " << r.status - 128 << "\n" << r.err;
  return ::testing::AssertionSuccess();
}

// job(i) for every i below count, four at a time.
template <class Job>
void four_at_a_time(std::size_t count, Job job) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < count;) job(i);
  };
  std::vector<std::thread> team;
  for (int t = 0; t < 4; ++t) team.emplace_back(worker);
  for (std::thread& t : team) t.join();
}

// Every entry's words (its member manual) stand in doc/MANUAL.md, blanks and
// line ends counting as one blank.
template <class List>
void expect_in_manual(const List& documented) {
  const std::string manual = blanks_as_one(read_file(source_path("doc/MANUAL.md")));
  for (const auto& d : documented)
    EXPECT_NE(manual.find(blanks_as_one(d.manual)), std::string::npos) << "not in the manual: " << d.manual;
}

}  // namespace tarsil::testing
