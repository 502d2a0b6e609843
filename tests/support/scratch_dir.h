// Shared pieces of in-process tests: capturing how a routine ends, and a
// fixture that runs each test in a fresh working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "main/trzroutines.h"
#include "run_tarsil.h"
#include "state/errorlines.h"
#include "state/options.h"

namespace tarsil::testing {

// How a routine ended: its standard output, and the stop text after a
// programmed stop or the mark of a normal end.
struct Outcome {
  std::string out;
  std::string stop;
  bool stopped = false;
  bool normal_end = false;
};

// Runs body, capturing standard output and how it ended.
template <class F>
Outcome capture(F&& body) {
  Outcome r;
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (const ProgrammedStop& s) {
    r.stopped = true;
    r.stop = s.text();
  } catch (const NormalEnd&) {
    r.normal_end = true;
  }
  std::cout.flush();
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

// Each test runs in a fresh empty directory (so the log and any files a
// routine writes land there), with the message buffer and the options at
// their start values. Fixtures that reset more blocks call these first.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    close_trzlog();
    errorlines = ErrorlinesBlock{};
    options = OptionsBlock{};
  }
  void TearDown() override {
    close_trzlog();
    std::filesystem::current_path(old_);
  }

  TempDir dir_;
  std::filesystem::path old_;
};

}  // namespace tarsil::testing
