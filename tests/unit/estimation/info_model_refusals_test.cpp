// Models whose records the average-information pass cannot take are
// refused before the pass, each with a line that names the cause; the
// models beside them that it takes go through without a word.
#include <gtest/gtest.h>

#include <string>

#include "../equations/reset_state.h"
#include "estimation/information/average_info.h"
#include "scratch_dir.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

struct InfoModelRefusals : ScratchDirTest {
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_all_state();
  }
  void TearDown() override {
    reset_all_state();
    ScratchDirTest::TearDown();
  }
};

TEST_F(InfoModelRefusals, EachUnsupportedCombinationNamesItsCause) {
  const struct {
    const char* what;
    bool randreg, principal, sigam, groups;
    int nq;
    bool partner_everywhere;
    const char* tag;    // empty: accepted
    const char* cause;  // words of the line before the stop
  } cases[] = {
      {"pair of random regressions, two traits", true, false, true, false, 2, true, "nq>1 for sigam randreg",
       "more than one trait"},
      {"pair of random regressions at reduced rank, two traits", true, true, true, false, 2, true, "mrr-sigam-avinfo",
       "at reduced rank"},
      {"pair at reduced rank, partner missing for trait 2", false, true, true, false, 2, false, "sigam 88",
       "not fitted for trait 2"},
      {"genetic groups with random regressions", true, false, false, true, 1, true,
       "genetic groups with random regression", "genetic groups are not available"},
      {"pair of random regressions, one trait", true, false, true, false, 1, true, "", ""},
      {"pair in a standard model, partner missing", false, false, true, false, 2, false, "", ""},
      {"genetic groups at reduced rank", false, true, false, true, 2, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_all_state();
    options.randreg = c.randreg;
    options.principal = c.principal;
    options.sigam = c.sigam;
    geneticgroups.gengroups = c.groups;
    numbers.nq = c.nq;
    numbers.krand = 2;
    model.krandom.assign(1, 2, "");
    model.krandom(1) = "animal";
    model.krandom(2) = "social";
    // Effect 2 is the joint matrix of a pair.
    model.ksigam.assign(1, 4, 0);
    if (c.sigam) model.ksigam(2) = -1;
    model.kranno2.assign(2, c.nq, 0);
    for (int q = 1; q <= c.nq; ++q) model.kranno2(2, q) = c.partner_everywhere || q == 1 ? 2 : 0;
    const Outcome o = capture([] { refuse_unsupported_info_models(); });
    if (std::string(c.tag).empty()) {
      EXPECT_FALSE(o.stopped) << o.stop << o.out;
      EXPECT_EQ(o.out, "");
      continue;
    }
    EXPECT_TRUE(is_refusal(o, c.tag));
    EXPECT_NE(o.out.find(c.cause), std::string::npos) << o.out;
    EXPECT_LT(o.out.find(c.cause), o.out.find(c.tag)) << o.out;
  }
}

}  // namespace
}  // namespace tarsil::testing
