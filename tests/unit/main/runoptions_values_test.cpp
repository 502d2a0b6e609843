// The values behind every run option that takes one, walked through the
// slips a user makes: each text is applied, or refused naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "in_run_dir.h"
#include "main/runoptions.h"
#include "main/tarsil.h"
#include "run_tarsil.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/hhinverse.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/singlestep.h"
#include "state/solveits.h"

namespace tarsil {
namespace {

namespace ro = runopts;

class OptionValues : public testing::InRunDir {
 protected:
  void SetUp() override {
    InRunDir::SetUp();
    command_line = std::vector<std::string>{"tarsil"};
    estimates.logdiagonals.allocate(0, 7);
    ro::pass_flag = true;
    ro::iarg = 1;
    ro::nargs = 9;
    ro::runop_words = false;
    ro::consumed = false;
  }
  static void fresh_state() {
    options = OptionsBlock{};
    numbers = NumbersBlock{};
    numbers.ibig = 2147483647;
    filenames = FilenamesBlock{};
    model = ModelBlock{};
    nnrminverse = NnrminverseBlock{};
    solveits = SolveitsBlock{};
    singlestep = SinglestepBlock{};
    hhinverse = HhinverseBlock{};
    ro::set_defaults();
  }
};

// Every option with a value in its help line: the value left out, replaced
// by 0, -1, 1e308, nan or a word, or followed by a word. Each text is
// applied, or refused with a message that names it (never an internal
// fault, never a stop that does not name the option).
TEST_F(OptionValues, EveryValueOfEveryOptionIsAppliedOrRefusedNamingTheOption) {
  int refused = 0, applied = 0;
  for (const ro::KnownOption& o : ro::known_options()) {
    if (o.match != ro::KnownOption::Match::prefix) continue;
    for (const ro::OptionHelp& h : o.help) {
      // Options that take a file as the next argument are walked elsewhere.
      if (h.form.find(' ') != std::string_view::npos) continue;
      const std::string form(h.form);
      const std::size_t v = form.find('<');
      if (v == std::string::npos) continue;
      std::string head = form.substr(0, v);
      head.erase(std::remove(head.begin(), head.end(), '['), head.end());
      for (const char* value : {"", "0", "-1", "1e308", "nan", "XYZ", "5XYZ", "5,XYZ"}) {
        const std::string text = head + value;
        SCOPED_TRACE(text);
        fresh_state();
        ro::set_arg(text);
        const auto r = testing::capture([] { ro::get_option(); });
        ASSERT_FALSE(r.internal_fault) << r.stop << r.out;
        if (!r.stopped) {
          ++applied;
          continue;
        }
        ++refused;
        EXPECT_NE((r.out + r.stop).find("Run option \"" + text + "\""), std::string::npos) << r.stop << "\n" << r.out;
      }
    }
  }
  EXPECT_GT(refused, 100);
  EXPECT_GT(applied, 10);
}

}  // namespace
}  // namespace tarsil
