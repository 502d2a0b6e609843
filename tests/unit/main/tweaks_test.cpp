// Option fix-ups: the choice of the maximiser once the model is known.
#include "main/tweaks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "main/runoptions.h"
#include "main/tarsil.h"
#include "services/trzroutines.h"
#include "in_run_dir.h"
#include "run_tarsil.h"
#include "state/errorlines.h"
#include "covariances/covs2parvec.h"
#include "estimation/get_estimates.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/penalties.h"
#include "state/residualvars.h"

namespace tarsil {
namespace {

namespace fs = std::filesystem;
namespace ro = runopts;

// The options, the model and the maximiser live in global state blocks that outlast a test, so
// SetUp puts back those the rules read. Tests then set the few fields a rule looks at and call
// tweak_options, or go through forced_by_tweak_more for the rules applied once the parameters are
// known.
class TweaksTest : public testing::InRunDir {
 protected:
  void SetUp() override {
    InRunDir::SetUp();
    options = OptionsBlock{};
    numbers = NumbersBlock{};
    numbers.ibig = 2147483647;
    model = ModelBlock{};
    penalties = PenaltiesBlock{};
    residualvars = ResidualvarsBlock{};
    geneticgroups = GeneticgroupsBlock{};
    estimates.logdiagonals.allocate(0, 7);
    ro::set_defaults();
    options.batchrun = true;  // no pause waits for Enter
    // Well above 17, the largest count at which the few-parameters rule fires, so a test sees that
    // rule only when it lowers the count itself.
    estimates.nparm = 30;
  }

  // Sends one option through the program's own option reader instead of setting flags by hand, so
  // whatever else the option sets comes along. The argument position goes back to 1 on each call,
  // so several calls in one test do not depend on where the last one stopped.
  static void option(const std::string& text) {
    ro::pass_flag = true;
    ro::iarg = 1;
    ro::nargs = 9;
    ro::set_arg(text);
    ro::get_option();
  }

  // A one-trait model with its residual variance only, converted once into
  // parameters as at set-up, so that a forced switch of maximiser can
  // derive the parameters again.
  static void residual_only_model() {
    // Kept aside because the block is replaced on the next line and the count is needed again
    // after the conversion.
    const std::int32_t nparm = estimates.nparm;
    estimates = EstimatesBlock{};
    fixparameters = FixparametersBlock{};
    numbers.nq = 1;
    numbers.krand = numbers.mrand = 0;
    // Only an unset type is filled in: a test that chose one before the call, such as 4 for the
    // reduced-rank MRR case, keeps it.
    if (model.anal_type == 0) model.anal_type = 1;
    model.kkfit.assign(0, 0, 1);
    model.krfit.assign(0, 0, 1);
    model.diagonal.assign(0, 0, false);
    model.diagon1.assign(0, 0, false);
    model.identity.assign(0, 0, false);
    model.ksigam.assign(1, 2, 0);
    model.cov.allocate(1, 3, 0, 0);
    model.cov.fill(0.0);
    model.cov(1, 0) = 4.0;
    numbers.mxobs.assign(1, 1, 1);
    estimates.logdiagonals.assign(0, 0, false);
    estimates.change2logs.assign(0, 0, false);
    fixparameters.fixedrand.assign(0, 0, false);
    fixparameters.fix_ivarno.allocate(0, 1, 0, 0);
    fixparameters.fix_ivarno.fill(0);
    covs2parvec(true, false, chosen_maximiser());
    estimates.nparm = nparm;  // the count the rules below look at
    // A word no conversion chooses: a second conversion replaces it.
    estimates.para_form(0) = "unset";
  }

  // Runs tweak_more; true when it forced AI-REML (the parameters are then
  // derived again for the new maximiser).
  bool forced_by_tweak_more() {
    // The model must be complete before tweak_more runs, because a forced switch converts the
    // covariances to parameters again inside that call.
    residual_only_model();
    tweak_more();
    // The marker decides, not the search type, which could be 1 without any switch. If "unset" is
    // still there, no second conversion took place and nothing was forced.
    if (estimates.para_form(0) == "unset") return false;
    EXPECT_EQ(maximise.search_type, 1);
    EXPECT_TRUE(options.pxai_set && options.aireml);
    EXPECT_FALSE(options.emalgorithm || options.pxem || options.pxai);
    return true;
  }

  // Gives an empty string when no log was written, so a search for a message fails as a plain
  // mismatch.
  std::string log_text() {
    close_trzlog();
    return dir_.exists("TARSIL.log") ? dir_.read("TARSIL.log") : "";
  }

};

// Three parameters would set off the few-parameters rule under the default maximiser. With --emalg
// given, allow_tweak is false and search type 5 survives both tweak_options and tweak_more.
TEST_F(TweaksTest, MaximiserFixedByARunOptionStays) {
  option("--emalg");
  tweak_options();
  EXPECT_FALSE(options.allow_tweak);
  EXPECT_EQ(maximise.search_type, 5);
  estimates.nparm = 3;
  EXPECT_FALSE(forced_by_tweak_more());
  EXPECT_EQ(maximise.search_type, 5);
}

// One effect below full rank is enough for superai: the first has rank 3 of 3, the second 1 of 3.
// With both at full rank superai stays off and reconstruct is dropped, unless --reconst asked for
// it.
TEST_F(TweaksTest, ReducedRankModels) {
  options.principal = true;
  numbers.krand = 2;
  model.krfit.allocate(2);
  model.kkfit.allocate(2);
  model.krfit(1) = model.kkfit(1) = 3;
  model.krfit(2) = 1;
  model.kkfit(2) = 3;
  tweak_options();
  EXPECT_TRUE(options.pxai && options.pxem && options.pxai_set);
  EXPECT_EQ(maximise.ncycle, 1);
  EXPECT_TRUE(options.superai);
  EXPECT_TRUE(options.reconstruct);  // left as it was

  ro::set_defaults();
  options.principal = true;
  // The sizes in kkfit are still 3 and 3 from the first part, so this makes both effects full
  // rank.
  model.krfit(2) = 3;
  tweak_options();
  EXPECT_FALSE(options.superai);
  EXPECT_FALSE(options.reconstruct);
  ro::set_defaults();
  options.principal = true;
  option("--reconst");
  tweak_options();
  EXPECT_TRUE(options.reconstruct);
}

// The maximiser was not chosen by the user here, so allow_tweak stays true after the change to
// AI-REML. The next test has the same model with --pxem given, and there the run stays with an EM
// algorithm.
TEST_F(TweaksTest, CorrelatedRandomEffectsWithDefaultsGiveAiReml) {
  options.sigam = true;
  tweak_options();
  EXPECT_EQ(maximise.search_type, 1);
  EXPECT_FALSE(options.emalgorithm || options.pxem);
  EXPECT_TRUE(options.aireml && options.pxai_set && options.allow_tweak);
  EXPECT_FALSE(options.reconstruct);
}

TEST_F(TweaksTest, CorrelatedRandomEffectsWithPxemGivePlainEm) {
  option("--pxem");
  options.sigam = true;
  ::testing::internal::CaptureStdout();
  tweak_options();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" PX-EM algorithm not implemented for correlated random effects \n"
                     "  ... switching to plain EM instead ! \n"),
            std::string::npos);
  EXPECT_FALSE(options.pxem);
  EXPECT_TRUE(options.emalgorithm);
  EXPECT_EQ(maximise.search_type, 5);
}

// The search type depends on the maximiser asked for, the penalty and no_canon together. Simplex
// with no_canon set gives 10 for CANEIG but 2 for PACPAC. An explicit --aireml with CANEIG and
// no_canon ends at 9 with the aireml flag off, while no option at all gives 8 with the flag on.
TEST_F(TweaksTest, PenalisedSearchTypes) {
  struct {
    const char* maximiser;
    const char* penchoice;
    bool no_canon;
    int search_type;
    bool aireml;
  } cases[] = {
      {"--simplex", "CANEIG", true, 10, false},
      {"--simplex", "PACPAC", true, 2, false},
      {"--powell", "CANEIG", false, 9, false},
      {"--aireml", "CANEIG", true, 9, false},
      {"", "CANEIG", false, 8, true},
      {"", "PACPAC", false, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.maximiser) + " " + c.penchoice);
    // Options given in one row would otherwise carry over to the next; batchrun is set again after
    // the defaults for the same reason as in SetUp.
    ro::set_defaults();
    options.batchrun = true;
    // An empty name stands for a run without a maximiser option, so the option reader is not
    // called.
    if (*c.maximiser) option(c.maximiser);
    options.penalize = true;
    penalties.penchoice = c.penchoice;
    penalties.no_canon = c.no_canon;
    tweak_options();
    EXPECT_EQ(maximise.search_type, c.search_type);
    EXPECT_EQ(options.aireml, c.aireml);
    EXPECT_FALSE(options.emalgorithm || options.pxem || options.pxai);
    EXPECT_TRUE(options.pxai_set);
  }
}

// The means option under PX-EM rounds: one caution, naming the traits, the
// rounds and what the run then does, on the screen and in the log.
TEST_F(TweaksTest, MeansOptionUnderPxemIsOneCautionThatSaysWhatTheRunDoes) {
  // Trait 2 has no mean between two traits that do, so the list in the message must be "1 3" and
  // not a range or a count.
  numbers.nq = 3;
  model.mean.allocate(3);
  model.mean(1) = model.mean(3) = true;
  model.mean(2) = false;
  const std::string feature = "     Not fully tested: an overall mean (MEAN) for traits 1 3 with PX-EM rounds\n";
  const std::string does =
      "     the run makes its PX-EM rounds, then goes on by AI-REML; give --aireml to leave the PX-EM rounds out\n";
  ::testing::internal::CaptureStdout();
  tweak_options();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" *** TARSIL is work in progress !\n" + feature + does + "     Proceed with CAUTION !\n"),
            std::string::npos)
      << out;
  // The search starts just behind the first caution, so a second one anywhere later in the output
  // fails the test.
  EXPECT_EQ(out.find("Not fully tested", out.find(feature) + feature.size()), std::string::npos);
  std::ifstream in("TARSIL.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(feature + does), std::string::npos) << log.str();
}

// Checks both sides of the limit: 18 parameters keep the default search type 6, 17 switch to
// AI-REML with a message on the screen and in the log.
TEST_F(TweaksTest, FewParametersSwitchToAiReml) {
  estimates.nparm = 18;
  EXPECT_FALSE(forced_by_tweak_more());
  EXPECT_EQ(maximise.search_type, 6);
  estimates.nparm = 17;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(forced_by_tweak_more());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Few parameters --> switching to AI-REML"), std::string::npos);
  EXPECT_NE(log_text().find(" Few parameters --> switching to AI-REML"), std::string::npos);
  // Not for penalised runs nor SNP analyses.
  ro::set_defaults();
  // The count is still 17 here and in the SNP case below, so only the kind of analysis holds the
  // switch back.
  options.penalize = true;
  EXPECT_FALSE(forced_by_tweak_more());
  ro::set_defaults();
  options.snipit = true;
  EXPECT_FALSE(forced_by_tweak_more());
}

// Each row turns on a single feature with 30 parameters, so the switch can come only from that
// feature, and the message shows which rule made it.
TEST_F(TweaksTest, ModelFeaturesForceAiReml) {
  struct {
    const char* what;
    std::function<void()> set;
    const char* message;
  } cases[] = {
      {"sire model", [] { options.siremodel = true; }, "Sire model --> switching to AI-REML"},
      {"pseudo-fixed", [] { options.pseudofix = true; }, "PSEUDOFIX & (PX)EM alg not reliable"},
      {"reduced-rank MRR",
       [] {
         options.principal = true;
         model.anal_type = 4;
       },
       "Reduced rank MRR analysis --> switching to AI-REML"},
      {"TSELECT", [] { residualvars.repeat_resids = "TSELECT"; }, "TSELECT  --> switching"},
      {"many records",
       [] {
         numbers.mobs = 400;
         numbers.mobx = 399;
       },
       "Large no. of obs  --> switching to AI-REML only"},
      {"weighted", [] { options.weighted = true; }, "weighted analysis  --> switching"},
      {"genetic groups", [] { geneticgroups.gengroups = true; }, "explicit genetic groups --> forcing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The blocks are cleared before set() runs; otherwise the feature of an earlier row could
    // force the switch and hide a rule that no longer fires.
    options = OptionsBlock{};
    ro::set_defaults();
    numbers = NumbersBlock{};
    model = ModelBlock{};
    residualvars = ResidualvarsBlock{};
    geneticgroups = GeneticgroupsBlock{};
    estimates.nparm = 30;
    c.set();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(forced_by_tweak_more());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
  }
}

TEST_F(TweaksTest, RulesThatDoNotFire) {
  // The daredevil keeps the maximiser of weighted and grouped analyses.
  options.daredevil = options.weighted = geneticgroups.gengroups = true;
  EXPECT_FALSE(forced_by_tweak_more());
  // Genetic groups leave search types up to 3 alone.
  ro::set_defaults();
  option("--simplex");
  geneticgroups.gengroups = true;
  EXPECT_FALSE(forced_by_tweak_more());
  // Simplex is search type 2, within the range that genetic groups leave alone.
  EXPECT_EQ(maximise.search_type, 2);
  // A likelihood-only run ends with search type 0.
  ro::set_defaults();
  option("--like1");
  EXPECT_FALSE(forced_by_tweak_more());
  EXPECT_EQ(maximise.search_type, 0);
  // Simulation uses every record.
  ro::set_defaults();
  // nreconly is turned on so that the test can see tweak_more clear it for a simulation.
  options.simulonly = options.nreconly = true;
  EXPECT_FALSE(forced_by_tweak_more());
  EXPECT_FALSE(options.nreconly);
}

// Three parameters would normally force AI-REML, but a --blup run is not switched and prints no
// message about it. The outlier statistics asked for through aomres are turned off, and the output
// says why and what to do instead.
TEST_F(TweaksTest, BlupOnlyRuns) {
  option("--blup");
  options.aomres = true;
  estimates.nparm = 3;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(forced_by_tweak_more());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(options.aomres);
  EXPECT_NE(out.find("AOM-res with --blup does not work properly -- switched off\n"
                     " ... SPECIAL AOM-RES: the outlier statistics of the residuals are not computed in a --blup run;\n"
                     "     an estimation writes them at its estimates, or give --dare with --blup to compute them here\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Few parameters"), std::string::npos);
}

// Two kinds of outcome in dense mode: the ordering options are only reported as ignored and keep
// their values, while aomran is really cleared, since it is not available for PC models.
TEST_F(TweaksTest, DenseModeMessagesAndPcOutliers) {
  option("--dense");
  option("--choozhz100");
  option("--mmd");
  options.aomran = options.principal = true;
  // Together with allow_tweak false this marks the maximiser as settled, so the call only has to
  // deal with messages and switches.
  options.pxai_set = true;
  options.allow_tweak = false;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(forced_by_tweak_more());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Option \"--choozhz\" not applicable dense mode - ignored!"), std::string::npos);
  EXPECT_NE(out.find("No equation reordering in  dense mode - Option for ordering strategy ignored!"),
            std::string::npos);
  EXPECT_TRUE(options.choosezhz);
  EXPECT_EQ(orders.order_type, 1);
  EXPECT_FALSE(options.aomran);
  EXPECT_NE(out.find("AOM-ran: not implemented for PC models -- switched off"), std::string::npos);
}

}  // namespace
}  // namespace tarsil
