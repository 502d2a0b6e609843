// The progress lines of long phases in captured output, a short interval
// between them and a clock of the test's own for the lifetime of a test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "services/progress.h"

namespace tarsil::testing {

// One line " Progress of the <phase>: <p> % done, <s> s so far" (percent -1
// for " ...: running, <s> s so far"; -3 for a state of the iterative
// solution, " ...: iterate 3 of at most 50000, ...", held in state).
struct ProgressLine {
  std::string phase;
  int percent = -1;
  long seconds = 0;
  std::string state;
};

namespace progress_parts {

// Whole seconds in "<s> s so far"; -1 when text has another form.
inline long so_far(const std::string& text) {
  const std::string tail = " s so far";
  if (text.size() <= tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return -1;
  const std::string digits = text.substr(0, text.size() - tail.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stol(digits);
}

// The percentage of "<p> % done", -1 for "running", -2 for another form.
inline int state_of(const std::string& text) {
  if (text == "running") return -1;
  const std::string tail = " % done";
  if (text.size() <= tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return -2;
  const std::string digits = text.substr(0, text.size() - tail.size());
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return -2;
  return std::stoi(digits);
}

}  // namespace progress_parts

// Every line of out that begins " Progress of the ", in order; a line of
// another form than the two above fails the test.
inline std::vector<ProgressLine> progress_lines(const std::string& out) {
  const std::string head = " Progress of the ";
  std::vector<ProgressLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) != 0) continue;
    const std::string rest = line.substr(head.size());
    const std::size_t comma = rest.rfind(", ");
    const std::size_t colon = comma == std::string::npos ? std::string::npos : rest.rfind(": ", comma);
    ProgressLine l;
    int state = -2;
    if (colon != std::string::npos && colon > 0) {
      l.phase = rest.substr(0, colon);
      l.state = rest.substr(colon + 2, comma - colon - 2);
      state = progress_parts::state_of(l.state);
      if (state == -2 && l.phase == "iterative solution" && l.state.rfind("iterate ", 0) == 0) state = -3;
      l.seconds = progress_parts::so_far(rest.substr(comma + 2));
    }
    if (state == -2 || l.seconds < 0) {
      ADD_FAILURE() << "a progress line of another form: \"" << line << "\"";
      continue;
    }
    l.percent = state;
    lines.push_back(l);
  }
  return lines;
}

// Expects every line to be of phase, with a share that never falls and
// stays below 100 % (a running phase is never shown complete). Returns the
// last share, 0 when there is no line.
inline int expect_growing_shares(const std::vector<ProgressLine>& lines, const std::string& phase) {
  int before = 0;
  for (const ProgressLine& l : lines) {
    EXPECT_EQ(l.phase, phase);
    EXPECT_GE(l.percent, before);
    EXPECT_LT(l.percent, 100);
    before = l.percent;
  }
  return before;
}

// Progress lines every seconds (0: at every point) while it lives.
class ProgressInterval {
 public:
  explicit ProgressInterval(double seconds) : saved_(progress_interval()) { set_progress_interval(seconds); }
  ~ProgressInterval() { set_progress_interval(saved_); }
  ProgressInterval(const ProgressInterval&) = delete;
  ProgressInterval& operator=(const ProgressInterval&) = delete;

 private:
  double saved_;
};

// The clock of the phases' progress lines, while it lives, one that stands
// still (seconds_per_reading 0) or moves on by seconds_per_reading at every
// reading, from its start when the object is made: the lines a test sees
// then follow from the phase's points alone, however long the work takes.
// (Every test starts with a clock that stands still: the main sets one.)
class TestClock {
 public:
  explicit TestClock(double seconds_per_reading = 0.0) : saved_(progress_clock()) {
    ticks().store(0);
    step().store(std::llround(seconds_per_reading * 1e9));
    set_progress_clock(&reading);
  }
  ~TestClock() { set_progress_clock(saved_); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // The time the clock that stands still shows.
  static std::chrono::steady_clock::time_point still() { return std::chrono::steady_clock::time_point(); }

 private:
  ProgressClock saved_;
  static std::atomic<long long>& ticks() {
    static std::atomic<long long> t{0};
    return t;
  }
  static std::atomic<long long>& step() {
    static std::atomic<long long> s{0};
    return s;
  }
  static std::chrono::steady_clock::time_point reading() {
    const long long ns = ticks().fetch_add(step().load());
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
  }
};

}  // namespace tarsil::testing
