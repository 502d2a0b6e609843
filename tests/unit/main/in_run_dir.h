// A fixture that runs each test in a fresh working directory with the run's
// state blocks at their start values, so that the log and Iterates land in
// that directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "services/trzroutines.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/ppline.h"
#include "state/times.h"

namespace tarsil::testing {

// Whether text has the shape given: '#' stands for a digit, '?' for a digit
// or a blank, any other character for itself.
inline bool has_shape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '#' ? !digit : shape[i] == '?' ? !(digit || text[i] == ' ') : text[i] != shape[i]) return false;
  }
  return true;
}

inline const std::string stamp_shape = " Date ?#-##-####  Time ?#:##:##";

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class InRunDir : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    filenames = FilenamesBlock{};
    model = ModelBlock{};
    ppline = PplineBlock{};
    times = TimesBlock{};
    numbers.ibig = 2147483647;
    times.rate = system_clock_rate();
    times.wtim0 = -999.0;
  }
  std::string log_text() {
    close_trzlog();
    return dir_.read("TARSIL.log");
  }
  std::vector<std::string> log_lines() { return split_lines(log_text()); }
};

}  // namespace tarsil::testing
