// The progress lines of long phases in captured output, and a short
// interval between them for the lifetime of a test.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "services/progress.h"

namespace tarsil::testing {

// One line " Progress of the <phase>: <p> % done, <s> s so far" (percent -1
// for " ...: running, <s> s so far").
struct ProgressLine {
  std::string phase;
  int percent = -1;
  long seconds = 0;
};

// Every line of out that begins " Progress of the ", in order; a line of
// another form than the two above fails the test.
inline std::vector<ProgressLine> progress_lines(const std::string& out) {
  static const std::regex done(R"(^ Progress of the (.+): (\d+) % done, (\d+) s so far$)");
  static const std::regex running(R"(^ Progress of the (.+): running, (\d+) s so far$)");
  std::vector<ProgressLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(" Progress of the ", 0) != 0) continue;
    std::smatch m;
    if (std::regex_match(line, m, done)) {
      lines.push_back({m[1], std::stoi(m[2]), std::stol(m[3])});
    } else if (std::regex_match(line, m, running)) {
      lines.push_back({m[1], -1, std::stol(m[2])});
    } else {
      ADD_FAILURE() << "a progress line of another form: \"" << line << "\"";
    }
  }
  return lines;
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

}  // namespace tarsil::testing
