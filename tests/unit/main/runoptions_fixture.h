// The fixture of the tests of the run options: a fresh scratch folder
// with the built-in values, and helpers to apply an option and read the
// screen and the log.
#pragma once

#include "main/runoptions.h"
#include "main/tarsil.h"
#include "base/text.h"
#include "services/trzroutines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "in_run_dir.h"
#include "run_tarsil.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/ggibbs.h"
#include "state/hhinverse.h"
#include "state/iinversion.h"
#include "state/itsum.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/penalties.h"
#include "state/px_lnklst.h"
#include "state/singlestep.h"
#include "state/solveits.h"
#include "state/sparse.h"
#include "state/ssimulation.h"

namespace tarsil::runoptions_testing {

namespace ro = runopts;

// Each test runs in a fresh scratch folder with the built-in values.
class RunOptionsTest : public testing::InRunDir {
 protected:
  void SetUp() override {
    InRunDir::SetUp();
    options = OptionsBlock{};
    numbers = NumbersBlock{};
    numbers.ibig = 2147483647;
    filenames = FilenamesBlock{};
    model = ModelBlock{};
    nnrminverse = NnrminverseBlock{};
    solveits = SolveitsBlock{};
    singlestep = SinglestepBlock{};
    hhinverse = HhinverseBlock{};
    command_line = std::vector<std::string>{"tarsil"};
    estimates.logdiagonals.allocate(0, 7);
    ro::set_defaults();
    ro::pass_flag = true;
    ro::iarg = 1;
    ro::nargs = 9;
    ro::runop_words = false;
    ro::consumed = false;
  }

  static void apply(const std::string& text) {
    ro::set_arg(text);
    ro::get_option();
  }

  // Output on standard output while f runs.
  static std::string stdout_of(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    try {
      f();
    } catch (...) {
      (void)::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  std::string log_text() {
    close_trzlog();
    return dir_.exists("TARSIL.log") ? dir_.read("TARSIL.log") : "";
  }

};

}  // namespace tarsil::runoptions_testing
