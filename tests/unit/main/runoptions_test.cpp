// Run options: defaults, matching, values, the parameter-file name and the
// collection from its four sources.

#include "runoptions_fixture.h"

namespace tarsil {
namespace {

namespace fs = std::filesystem;
namespace ro = runopts;

using runoptions_testing::RunOptionsTest;

// Nothing is applied here: the fixture's SetUp has already called set_defaults, and the checks
// read the shared blocks as it left them. Other tests rely on these values, for instance when they
// check that a refused option changed nothing, so a new default has to be changed there too.
TEST_F(RunOptionsTest, DefaultsGiveTheDefaultRoadAndBuiltInValues) {
  EXPECT_EQ(maximise.search_type, 6);
  EXPECT_EQ(maximise.pxem_its, 3);
  EXPECT_EQ(maximise.aireml_its, 0);
  EXPECT_FALSE(options.pxai_set);
  EXPECT_TRUE(options.emalgorithm && options.pxem && options.pxai && options.aireml);
  EXPECT_TRUE(options.estimate && options.supernode && options.supernode2 && options.ycenter);
  EXPECT_TRUE(options.rnsol_head && options.raw_means && options.allow_tweak && options.tryem);
  EXPECT_TRUE(options.strict_ai && options.switch_ai && options.firstlogl && options.reconstruct);
  EXPECT_TRUE(options.savebins);
  EXPECT_FALSE(options.verbose || options.bluponly || options.continew || options.runopar);
  // The indices run from 0 to 7, the bounds with which the fixture allocates the array before it
  // calls set_defaults. The allocation has to come first because the defaults write into the
  // array.
  for (int k = 0; k <= 7; ++k) EXPECT_FALSE(estimates.logdiagonals(k));
  // The limit on the log scale is half the logarithm of the pivot limit 0.001, about -3.45. The
  // --pivot option has to move both values together, which the test of the tolerance options
  // checks.
  EXPECT_DOUBLE_EQ(numbers.xlsmall, 0.5 * std::log(0.001));
  EXPECT_DOUBLE_EQ(maximise.aiconv_like, 5e-4);
  EXPECT_DOUBLE_EQ(maximise.aiconv_norm, 1e-4);
  EXPECT_DOUBLE_EQ(maximise.emconv_like, 1e-6);
  EXPECT_EQ(maximise.modify_chol, 2);
  EXPECT_EQ(maximise.ncycle, 1);
  EXPECT_EQ(datafile.nd1print, 50000);
  EXPECT_EQ(ggibbs.nrgibbs, 12500);
  EXPECT_EQ(ggibbs.ninter, 250);
  EXPECT_TRUE(estimates.reorder);
  EXPECT_TRUE(penalties.modifyrg);
}

// The three options touch different blocks: the kind of run, the maximiser and the log diagonals.
// A second call of set_defaults must clear them all, since the table tests below call it between
// cases and would otherwise pass on leftovers.
TEST_F(RunOptionsTest, DefaultsUndoEarlierSettings) {
  apply("--blup");
  apply("--aireml30");
  apply("--logdia");
  ro::set_defaults();
  EXPECT_EQ(maximise.search_type, 6);
  EXPECT_EQ(maximise.aireml_its, 0);
  EXPECT_TRUE(options.estimate);
  EXPECT_FALSE(options.bluponly);
  EXPECT_FALSE(estimates.logdiagonals(3));
}

// One option text and what it must leave behind.
struct OptionCase {
  // The text is passed on exactly as a user would type it, with any value written directly behind
  // the letters.
  const char* text;
  // Called after the option has been applied. It reads the global blocks at that moment, so a case
  // can combine checks on several blocks in one expression.
  std::function<bool()> holds;
};

// Each row is applied on its own to fresh defaults, so a row shows the effect of one option and
// not of a sequence. Options given in capitals throughout, such as -QJ or --BLUP, act like their
// lower-case forms.
TEST_F(RunOptionsTest, OptionsSetTheirVariables) {
  const OptionCase cases[] = {
      {"-v", [] { return options.verbose && !options.verbose2 && !options.terse; }},
      {"-v2", [] { return options.verbose && options.verbose2; }},
      {"-V2", [] { return options.verbose && options.verbose2; }},
      {"-t", [] { return options.terse && !options.verbose; }},
      {"-c", [] { return options.continew; }},
      {"-d", [] { return options.details && options.verbose && options.print_times; }},
      {"-qj", [] { return options.quorl; }},
      {"-QJ", [] { return options.quorl; }},
      {"--best", [] { return options.bestonly && options.continew && !options.serrors; }},
      {"--readai", [] { return options.readaipars && options.serrors; }},
      {"--tolp", [] { return options.snipit && !options.estimate; }},
      {"--blup",
       [] {
         // The direct solution is not just one flag: it also turns off estimation and the AI
         // steps, and it leaves writemme off, which is what tells --blup from --blupm in the next
         // row.
         return options.bluponly && options.emalgorithm && !options.aireml && !options.estimate &&
                !options.writemme;
       }},
      {"--blupm", [] { return options.bluponly && options.writemme; }},
      {"--BLUP", [] { return options.bluponly; }},
      {"--snpb", [] { return options.snpblup && options.dense_mme && options.bluponly; }},
      {"--gibbs1000,200,10",
       [] {
         // The values fill the number of samples, the burn-in and the thinning in that order. The
         // fourth is not given, so ninter keeps its built-in 250.
         return options.gibbsonly && !options.estimate && ggibbs.nrgibbs == 1000 &&
                ggibbs.nburn == 200 && ggibbs.nthin == 10 && ggibbs.ninter == 250;
       }},
      {"--gibbz5,6,7,8",
       [] {
         // With all four values given, the last one, 8, replaces the built-in 250 in ninter. The
         // letter behind --gibb selects the sampling variant: z sets muvsample and clears blox,
         // while b in the next row sets blox.
         return ggibbs.muvsample && !ggibbs.blox && ggibbs.nrgibbs == 5 && ggibbs.ninter == 8;
       }},
      {"--gibbb", [] { return ggibbs.blox && ggibbs.nrgibbs == 12500; }},
      {"--like1",
       [] { return options.loglikeonly && options.pxai_set && maximise.search_type == 0; }},
      {"--valid", [] { return options.validateonly && maximise.search_type == 0; }},
      {"--simul", [] { return options.simulonly && ssimulation.nrepsim == 1; }},
      {"--simul10", [] { return ssimulation.nrepsim == 10 && !options.simulform; }},
      {"--setup", [] { return options.setup_only && options.verbose && !options.setuplrg; }},
      {"--setuplrg", [] { return options.setuplrg; }},
      {"--itsum", [] { return options.itsumcov && itsum.itsum_diafact == 1.0; }},
      {"--itsum5", [] { return std::abs(itsum.itsum_diafact - 1.05) < 1e-15; }},
      {"--sample", [] { return options.samplechols && ssimulation.nrepsim == 10000; }},
      {"--samplecov", [] { return !options.samplechols && ssimulation.nrepsim == 10000; }},
      {"--samplecov500", [] { return !options.samplechols && ssimulation.nrepsim == 500; }},
      {"--sample200", [] { return options.samplechols && ssimulation.nrepsim == 200; }},
      {"--subset", [] { return options.bivarsplits && model.subset_type == 2; }},
      {"--subset3", [] { return model.subset_type == 3; }},
      {"--hinv",
       [] { return options.hinvonly && hhinverse.hlambda == 1.0 && !hhinverse.hlamb_set; }},
      {"--solve", [] { return options.dense_mme && options.solvitonly && !options.estimate; }},
      {"--mmeout", [] { return options.writemme && singlestep.how_precond == "x"; }},
      {"--sweet3", [] { return options.sweetfa && numbers.isweet == 3; }},
      {"--solvit",
       [] {
         // Without an exponent the convergence criterion keeps its built-in 1e-7. A digit behind
         // the option would change it, as the test of the solver values shows.
         return options.solvitonly && !options.estimate && datavecs.ndprint == 200000 &&
                singlestep.how_precond == "imprssor" && solveits.c_conver == 1e-7;
       }},
      {"--amd", [] { return orders.order_type == 2 && orders.iamdopt == 0; }},
      {"--amdpre", [] { return orders.iamdopt == 1; }},
      {"--amdpre2", [] { return orders.iamdopt == 2; }},
      {"--amdxyz3", [] { return orders.iamdopt == 3; }},
      {"--mmd", [] { return orders.order_type == 1; }},
      {"--factdp", [] { return sparse.denseprop == 90.0; }},
      {"--factdp100", [] { return sparse.denseprop == 100.0; }},
      {"--factdp0.5", [] { return sparse.denseprop == 0.5; }},
      {"--logdia", [] { return estimates.logdiagonals(0) && estimates.logdiagonals(7); }},
      {"--nologd", [] { return !estimates.logdiagonals(0) && options.nologdiags; }},
      {"--noprune", [] { return options.noprune; }},
      {"--norped", [] { return options.no_reduce_peds && options.noprune; }},
      {"--wide", [] { return options.wide_output && !options.wider; }},
      {"--wider", [] { return options.wide_output && options.wider; }},
      {"--silent", [] { return options.silent; }},
      {"--nocent", [] { return !options.ycenter; }},
      {"--nohe", [] { return !options.rnsol_head; }},
      {"--noraw", [] { return !options.raw_means; }},
      {"--dense2", [] { return options.dense_mme && !densemme.dense_pack; }},
      {"--norecon", [] { return !options.reconstruct && options.reconset; }},
      {"--old", [] { return !options.supernode && options.supernode2; }},
      {"--derinv", [] { return !options.supernode2; }},
      {"--batch", [] { return options.batchrun; }},
      {"--nonly1000", [] { return options.nreconly && datafile.nr_only == 1000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // These two blocks are renewed by hand before the defaults are set, so that a preconditioner
    // or a criterion chosen by one row, such as --mmeout or --solvit, cannot make a later row
    // pass.
    singlestep = SinglestepBlock{};
    solveits = SolveitsBlock{};
    ro::set_defaults();
    apply(c.text);
    // The condition is evaluated after apply returns. SCOPED_TRACE above adds the option text to a
    // failure, since the expression itself would not tell which row broke.
    EXPECT_TRUE(c.holds());
  }
}

// These options choose the search and its limits. Values are separated by commas and can be left
// out from the right: whatever is not given must keep the built-in value, so many rows check a
// value that does not appear in their text.
TEST_F(RunOptionsTest, MaximiserOptions) {
  const OptionCase cases[] = {
      {"--aireml20",
       [] {
         // The single value is the number of iterates. The criterion was not given and must still
         // be the built-in 5e-4, whereas the next row gives it behind a comma.
         return maximise.search_type == 1 && options.pxai_set && !options.emalgorithm &&
                maximise.aireml_its == 20 && maximise.aiconv_like == 5e-4;
       }},
      {"--aireml20,1e-5", [] { return maximise.aireml_its == 20 && maximise.aiconv_like == 1e-5; }},
      {"--simplex",
       [] {
         // Without values the simplex gets its own limits: 1000 iterates, criterion 1e-7 and step
         // 0.2. derfree_set is raised as well, and a later --aireml has to clear it again.
         return maximise.search_type == 2 && maximise.simplx_step == 0.2 &&
                maximise.simplx_its == 1000 && maximise.simplx_conv == 1e-7 && options.derfree_set;
       }},
      {"--simplex500,1e-6,0.5",
       [] {
         // The order is iterates, criterion, step. The row after this one leaves out the step and
         // must find 0.2 again, not the 0.5 set here.
         return maximise.simplx_its == 500 && maximise.simplx_conv == 1e-6 &&
                maximise.simplx_step == 0.5;
       }},
      {"--simplex500,1e-6", [] { return maximise.simplx_step == 0.2; }},
      {"--powell",
       [] {
         // Here the second value is the step and not a criterion, unlike in --simplex:
         // --powell50,0.1 sets powell_scale to 0.1. The criterion of 0.5 has no place in the
         // option text.
         return maximise.search_type == 3 && maximise.powell_its == 0 &&
                maximise.powell_scale == 0.2 && maximise.powell_conv == 0.5;
       }},
      {"--powell50,0.1", [] { return maximise.powell_its == 50 && maximise.powell_scale == 0.1; }},
      {"--pownew", [] { return maximise.search_type == 4 && !options.pxai_set; }},
      {"--emalg",
       [] {
         // Without a count the EM search gets 5000 rounds in place of the 3 that the default
         // search starts with. It shares pxem_its with --pxem and --pxai, so the flags pxem and
         // pxai have to tell the three apart.
         return maximise.search_type == 5 && maximise.pxem_its == 5000 && options.pxai_set &&
                !options.pxem && !options.pxai;
       }},
      {"--emalg20", [] { return maximise.pxem_its == 20; }},
      {"--EMALG5", [] { return maximise.search_type == 5 && maximise.pxem_its == 5; }},
      {"--pxem", [] { return maximise.pxem_its == 5000 && options.pxem; }},
      {"--pxem50,1e-5",
       [] { return maximise.pxem_its == 50 && maximise.aiconv_like == 1e-5 && maximise.emconv_like == 1e-5; }},
      {"--pxai", [] { return maximise.search_type == 6 && maximise.pxem_its == 3 && options.pxai_set; }},
      {"--pxai10", [] { return maximise.pxem_its == 10 && maximise.aireml_its == 0; }},
      {"--pxai5,30", [] { return maximise.pxem_its == 5 && maximise.aireml_its == 30; }},
      {"--pxai5,40,1e-4",
       [] {
         // The three values go to the EM rounds, the AI iterates and the criterion. With one
         // value, as in --pxai10, the iterates stay at 0.
         return maximise.pxem_its == 5 && maximise.aireml_its == 40 && maximise.aiconv_like == 1e-4;
       }},
      {"--emai", [] { return options.emai && !options.pxem && options.emalgorithm; }},
      {"--good", [] { return maximise.search_type == 1 && options.aireml && options.pxai_set; }},
      {"--bad", [] { return maximise.pxem_its == 5 && !options.pxai_set; }},
      {"--cycle", [] { return maximise.ncycle == 222 && options.pxai_set && !options.tryem; }},
      {"--cycle4", [] { return maximise.ncycle == 4; }},
      {"--modaim", [] { return maximise.modify_chol == 2 && !maximise.aim_factor; }},
      {"--modaim4", [] { return maximise.modify_chol == 4; }},
      {"--modaim7", [] { return maximise.modify_chol == 2; }},
      {"--modaim,1.5",
       [] {
         // A factor may follow the comma without a method in front of it: the method stays 2 and
         // aim_factor records that a factor was asked for. A bare comma, as in the next row, asks
         // for the factor 2.0.
         return maximise.modify_chol == 2 && maximise.ff_aimfact == 1.5 && maximise.aim_factor;
       }},
      {"--modaim,", [] { return maximise.ff_aimfact == 2.0 && maximise.aim_factor; }},
      // The smallest values accepted: 0 iterates stands for the built-in
      // limit.
      {"--aireml0", [] { return maximise.aireml_its == 0 && maximise.search_type == 1; }},
      {"--emalg1", [] { return maximise.pxem_its == 1; }},
      {"--pxai1,0,1e-300", [] { return maximise.pxem_its == 1 && maximise.aireml_its == 0 && maximise.aiconv_like == 1e-300; }},
      {"--simplex1,1e-9,0.01", [] { return maximise.simplx_its == 1 && maximise.simplx_step == 0.01; }},
      {"--powell1,1e-3", [] { return maximise.powell_its == 1 && maximise.powell_scale == 1e-3; }},
      {"--cycle1", [] { return maximise.ncycle == 1; }},
      {"--strictai", [] { return options.strict_ai && options.optim_ai && !options.switch_ai; }},
      {"--nostrict", [] { return !options.strict_ai; }},
      {"--force", [] { return penalties.force_check; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The defaults are enough to separate the rows here, because the values checked are ones that
    // set_defaults puts back, such as search_type, the limits of the iterates and the criterion.
    ro::set_defaults();
    apply(c.text);
    EXPECT_TRUE(c.holds());
  }
}

// Options act at once on the shared blocks, so with opposite choices the last one applied decides.
// No defaults are set between the calls within a group, because the leftovers are what is being
// tested.
TEST_F(RunOptionsTest, LaterOptionsOverrideEarlierOnes) {
  apply("--emalg");
  apply("--aireml");
  EXPECT_EQ(maximise.search_type, 1);
  apply("--emalg");
  EXPECT_EQ(maximise.search_type, 5);
  ro::set_defaults();
  apply("--bad");
  apply("--bad");
  EXPECT_EQ(maximise.aireml_its, 0);  // doubling 0
  // Each --bad doubles the limit that it finds, so the limit is set here by hand: 10 becomes 20
  // and then 40. Applying the option twice is therefore not the same as applying it once.
  maximise.aireml_its = 10;
  apply("--bad");
  apply("--bad");
  EXPECT_EQ(maximise.aireml_its, 40);
  apply("--amd");
  apply("--mmd");
  EXPECT_EQ(orders.order_type, 1);
  apply("-v2");
  apply("-t");
  // -t has to clear both levels of verbosity that -v2 switched on. If verbose2 stayed behind, the
  // run would be terse and detailed at the same time.
  EXPECT_FALSE(options.verbose || options.verbose2);
}

// A text matches in lower case or in capitals throughout, but not in a mixture, so --Blup and
// --EMalg are unknown. Unknown letters behind a known option, as in --solvefoo, do not count as
// that option either.
TEST_F(RunOptionsTest, MixedCaseAndNearMissesAreNotRecognised) {
  for (const char* text : {"--Blup", "--solver", "--solvefoo", "-x", "myfile", "--EMalg"}) {
    SCOPED_TRACE(text);
    ro::set_defaults();
    ro::pass_flag = false;  // not reported in the preliminary pass
    ro::iarg = 1;
    apply(text);
    EXPECT_FALSE(options.bluponly || options.dense_mme);
    EXPECT_EQ(maximise.search_type, 6);
    // The fixture sets nargs to 9, so argument 1 is not the last one. That is why the plain word
    // myfile does not become the name of the parameter file.
    EXPECT_EQ(filenames.parfile, "tarsil.par");
  }
}

// An option that matches none stops the run: a mistyped option would
// otherwise run another analysis. The refusal names the option and the
// known option nearest to it (one letter changed, inserted, dropped or two
// swapped; a value behind the option does not count), or the option that
// the text begins, cut short.
TEST_F(RunOptionsTest, UnknownOptionStopsNamingTheNearestKnownOne) {
  // The rows cover a swap (--airmel30), a dropped letter (--zeor10 has its letters swapped,
  // --solver has one too many), mixed case and a text cut short (--air). The number behind
  // --airmel30 and --slovit8 must not appear in the suggestion.
  const struct {
    const char* text;
    const char* nearest;
  } cases[] = {
      {"--airmel30", "--aireml"}, {"--Blup", "--blup"},   {"--noprnue", "--noprune"},
      {"--slovit8", "--solvit"},  {"--tiems", "--times"}, {"--zeor10", "--zero"},
      {"--EMalg", "--emalg"},     {"--solver", "--solve"},  {"--air", "--aireml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = testing::capture([&] { apply(c.text); });
    EXPECT_REFUSAL(r, std::string(" Run option \"") + c.text + "\" is not known\n ... nearest known option: \"" +
                          c.nearest + "\" (\"tarsil --help\" lists them all)\n");
    // The lookup is also called directly, so that a failure shows whether the search for the
    // nearest option or the wording of the message is at fault.
    EXPECT_EQ(ro::nearest_option(c.text), c.nearest);
  }
  // The log holds the refusals of the whole loop, and log_text closes the file before reading it.
  // The first row is looked up because its line must survive the later ones.
  EXPECT_NE(log_text().find(" --> option not recognised: --airmel30"), std::string::npos);
  // A word that is not the last argument cannot name the parameter file.
  ro::iarg = 1;
  // A word without a dash gets a different explanation from a mistyped option, since the user most
  // likely meant the parameter file. The position decides: argument 1 of 9 cannot name it.
  EXPECT_REFUSAL(testing::capture([] { apply("myrun"); }),
                 "the parameter file is named by the last command-line argument only");
  // Nothing in the preliminary pass (the main pass applies the text again).
  ro::pass_flag = false;
  EXPECT_EQ(stdout_of([] { apply("--Blup"); }), "");
}

// An option text that goes on past the forms of its help lines is refused,
// naming the rest and the forms; the letters of a form may be cut short
// after those the option is matched on, and the forms are read whole.
TEST_F(RunOptionsTest, TextPastTheFormsOfAnOptionIsRefused) {
  // Each row splits the text in two: rest is what the reader could not place, taken is what it had
  // accepted up to there. For --aireml30,0.001,5 both values are accepted and the surplus \",5\"
  // is reported.
  const struct {
    const char* text;
    const char* rest;
    const char* taken;
    // The forms as the message lists them, with \"or\" before the last one. An abbreviation such
    // as --inv belongs to several options, so all five forms have to be named.
    const char* forms;
  } refused[] = {
      {"--batchx", "x", "--batch", "--batch"},
      {"--like1x", "x", "--like1", "--like1"},
      {"-c2", "2", "-c", "-c"},
      {"-vx", "x", "-v", "-v or -v2"},
      {"--HELPME", "ME", "--HELP", "--help"},
      {"--noprunex", "x", "--noprune", "--noprune"},
      {"--widest", "st", "--wide", "--wide or --wider"},
      {"--invxyz", "xyz", "--inv", "--invert, --inveig[<min>], --invrev, --invspa or --invlap"},
      {"--aireml30,0.001,5", ",5", "--aireml30,0.001", "--aireml[<n>[,<c>]]"},
      {"--simul10,3", ",3", "--simul10", "--simul[<n>]"},
      {"--zero10/5", "/5", "--zero10", "--zero<n>"},
      {"--pxai3,10,0.001,4", ",4", "--pxai3,10,0.001", "--pxai[<n>[,<m>[,<c>]]]"},
      {"--gibbs1,2,3,4,5", ",5", "--gibbs1,2,3,4", "--gibbs[<n>[,<b>[,<t>[,<i>]]]]"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    // The complete message is compared, with the text, the rest and the accepted part in the
    // user's own letters: --HELPME reports ME after --HELP, while the form itself is listed as
    // --help.
    EXPECT_REFUSAL(testing::capture([&] { apply(c.text); }),
                   std::string(" Run option \"") + c.text + "\" : \"" + c.rest + "\" after \"" + c.taken +
                       "\" is no part of the option\n ... give " + c.forms + " (\"tarsil --help\" lists every option)\n");
  }
  // An option without values is refused before it acts.
  EXPECT_REFUSAL(testing::capture([] { apply("--selfing"); }), "\"ing\" after \"--self\"");
  // The refusal has to come before the option's action. If the flag were set first, anything that
  // went on after the stop would see an option that was never accepted.
  EXPECT_FALSE(options.selfing);
  for (const char* text : {"--nopru", "--noprun", "--NOPRUNE", "--sile", "--silent", "--wider", "--dense2", "-v2",
                           "--chooz", "--modaim,", "--modaim,1.5", "--s1stepb8", "--solvitgs8", "--solvita7",
                           "--samplecov50", "--inveig1e-6", "--blupm", "--setuplrg", "--hinvl0.95", "--amdxyz3",
                           "--simplex10,1e-7,0.2", "--aireml30,1d-5", "--pivot1e-4"}) {
    SCOPED_TRACE(text);
    // A file name follows the option on the command line because --inveig1e-6 takes the next
    // argument as its matrix file and would be refused without one. The other texts in the list
    // ignore it.
    command_line = std::vector<std::string>{"tarsil", text, "matrix.dat"};
    ro::iarg = 1;
    ro::nargs = 2;
    const auto r = testing::capture([&] { apply(text); });
    // The list holds the counterparts of the refusals above: names cut short, such as --nopru,
    // values written directly behind the letters, and a number with the exponent letter d, as in
    // 1d-5. All of these have to pass.
    EXPECT_FALSE(r.stopped) << r.out;
  }
}

TEST_F(RunOptionsTest, ParameterFileNameFromTheLastArgument) {
  struct {
    const char* arg;
    const char* parfile;
  } cases[] = {
      {"run1", "run1.par"},
      {"run1.par", "run1.par"},
      {"ab", "ab.par"},
      {"a", "a.par"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxy.par"},  // 25 characters
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"},    // 26 characters
      {"dir/x.PAR", "dir/x.PAR.par"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // The name is put back to the built-in one before each row, so that a row in which nothing is
    // stored fails instead of passing on the name of the row before.
    filenames.parfile = "tarsil.par";
    command_line = std::vector<std::string>{"tarsil", "-v", c.arg};
    ro::nargs = 2;
    // iarg equal to nargs is what marks the last argument. The program name at index 0 is not
    // counted, so the three entries of the command line make two arguments.
    ro::iarg = 2;
    apply(c.arg);
    EXPECT_EQ(filenames.parfile, c.parfile);
  }
  // Not the last argument: an unrecognised option, no file name.
  filenames.parfile = "tarsil.par";
  // With iarg 1 of 2 the same kind of word is no file name. The pass flag is cleared as well,
  // because in the main pass this word would stop the run.
  ro::iarg = 1;
  ro::pass_flag = false;
  apply("run1");
  EXPECT_EQ(filenames.parfile, "tarsil.par");
}

TEST_F(RunOptionsTest, ParameterFileNameTooLongIsRefused) {
  // One character more than the 30 allowed. The name is refused rather than cut, since a shortened
  // name could point to another file.
  const std::string name(31, 'p');
  command_line = std::vector<std::string>{"tarsil", name};
  ro::nargs = 1;
  ro::iarg = 1;
  EXPECT_REFUSAL(testing::capture([&] { apply(name); }), "Name of parameter file \"" + name + "\" is longer than the 30 characters allowed");
}

// The letter behind the option selects the preconditioner and the number is the exponent of the
// convergence criterion. In --s2stepC the letter stands alone, in a capital, and the criterion
// keeps its built-in value.
TEST_F(RunOptionsTest, SolverAndSingleStepValues) {
  struct {
    const char* text;
    const char* precond;
    // d is a hundredth of c in every row: --solvit6 gives 1e-6 and 1e-8, and --s1stepd300 gives
    // 1e-300 and 1e-302, which a double still holds. Without an exponent the criterion is 1e-7,
    // except for --s5step, which starts from 1e-8.
    double c, d;
    bool gauss;
  } cases[] = {
      {"--solvit", "imprssor", 1e-7, 1e-9, false},
      {"--solvit6", "imprssor", 1e-6, 1e-8, false},
      {"--solvita6", "diagonals", 1e-6, 1e-8, false},
      {"--solvitgs7", "imprssor", 1e-7, 1e-9, true},
      {"--s5step", "diagonals", 1e-8, 1e-10, false},
      {"--s5step9", "diagonals", 1e-9, 1e-11, false},
      {"--s1stepb4", "diagblock", 1e-4, 1e-6, false},
      {"--s2stepC", "genoblock", 1e-7, 1e-9, false},
      {"--s1step", "imprssor", 1e-7, 1e-9, false},
      // The exponents at the ends of the range.
      {"--solvit1", "imprssor", 0.1, 1e-3, false},
      {"--s1stepd300", "diaggenos", 1e-300, 1e-302, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both blocks are renewed for each row. The rows without a letter or an exponent expect the
    // built-in values and would otherwise see those of the row before.
    solveits = SolveitsBlock{};
    singlestep = SinglestepBlock{};
    ro::set_defaults();
    (void)stdout_of([&] { apply(c.text); });
    EXPECT_EQ(singlestep.how_precond, c.precond);
    EXPECT_DOUBLE_EQ(solveits.c_conver, c.c);
    EXPECT_DOUBLE_EQ(solveits.d_conver, c.d);
    EXPECT_EQ(solveits.gauss, c.gauss);
    EXPECT_FALSE(options.estimate);
    // Every single-step form runs the single-step solve; the iterative
    // solution does not.
    EXPECT_EQ(options.s1step, std::string(c.text).rfind("--solvit", 0) != 0);
  }
  // This looks at the state after the last row, --s1stepd300. The flags of the other single-step
  // forms, set by earlier rows, must be gone by then.
  EXPECT_TRUE(options.s1step && !options.s2step && !options.s5step);
  EXPECT_EQ(singlestep.krndmark, -9);
  EXPECT_EQ(px_lnklst.npxlnk, 5000000);
  EXPECT_NE(stdout_of([] { apply("--solvita6"); }).find("SOLVIT: Pre-conditioner set to the diagonals"),
            std::string::npos);
}

// These options print the value they have set. The number behind --zero and --fudge is an
// exponent, so 10 means 1e-10, while the one behind --pivot and --factdp is the value itself.
TEST_F(RunOptionsTest, ToleranceOptionsConfirmTheirValues) {
  std::string out = stdout_of([] { apply("--zero10"); });
  EXPECT_DOUBLE_EQ(numbers.zero, 1e-10);
  // The limit for eigenvalues follows the operational zero at a hundred times its size: 1e-10
  // gives 1e-8 here, and --zero4 below gives 1e-2.
  EXPECT_DOUBLE_EQ(numbers.eigzer, 1e-8);
  // With the operational zero go the eigenvalue floor of repaired matrices
  // and the pivot limit of PX-EM, not the margin of canonical eigenvalues
  // nor the match of log L between the files of one run.
  EXPECT_DOUBLE_EQ(numbers.eigen_floor, 1e-6);
  EXPECT_DOUBLE_EQ(numbers.pxem_pivot, 1e-6);
  EXPECT_DOUBLE_EQ(numbers.caneig_margin, 1e-4);
  EXPECT_DOUBLE_EQ(numbers.loglike_match, 1e-4);
  EXPECT_NE(out.find("Value for operational \"zero\" set to"), std::string::npos);
  (void)stdout_of([] { apply("--zero4"); });
  EXPECT_DOUBLE_EQ(numbers.eigzer, 1e-2);
  // Both limits were 10^4 times the operational zero after --zero10. The same factor would give 1
  // for --zero4, yet 0.01 is expected, so they do not grow in proportion for a coarse zero.
  EXPECT_DOUBLE_EQ(numbers.eigen_floor, 0.01);
  EXPECT_DOUBLE_EQ(numbers.pxem_pivot, 0.01);
  EXPECT_DOUBLE_EQ(numbers.caneig_margin, 1e-4);
  (void)stdout_of([] { apply("--zero1"); });
  EXPECT_DOUBLE_EQ(numbers.zero, 0.1);

  (void)stdout_of([] { apply("--pivot0.0001"); });
  EXPECT_DOUBLE_EQ(numbers.psmall, 1e-4);
  // The limit on the log scale is derived from the pivot limit and must be renewed with it: half
  // the logarithm of 1e-4 is about -4.61. A change to psmall alone would leave the two in
  // disagreement.
  EXPECT_DOUBLE_EQ(numbers.xlsmall, 0.5 * std::log(1e-4));
  (void)stdout_of([] { apply("--pivot5"); });
  EXPECT_DOUBLE_EQ(numbers.psmall, 5.0);
  // A limit above 1 is accepted too, and its logarithm is then positive: half of log 5 is about
  // 0.80.
  EXPECT_DOUBLE_EQ(numbers.xlsmall, 0.5 * std::log(5.0));

  out = stdout_of([] { apply("--fudge"); });
  EXPECT_TRUE(options.fudge_diags);
  // Given alone, the option switches the increment on and leaves the constant at its built-in
  // 1e-8. With a digit, as in --fudge6 below, the constant becomes 1e-6.
  EXPECT_DOUBLE_EQ(numbers.fudge_factor, 1e-8);
  EXPECT_NE(out.find("Constant to be added to diagonals in MME ="), std::string::npos);
  (void)stdout_of([] { apply("--fudge6"); });
  EXPECT_DOUBLE_EQ(numbers.fudge_factor, 1e-6);

  out = stdout_of([] { apply("--factdp75.5"); });
  EXPECT_DOUBLE_EQ(sparse.denseprop, 75.5);
  EXPECT_NE(out.find("denseprop ="), std::string::npos);
  // The messages go to the log as well.
  EXPECT_NE(log_text().find("Value for operational \"zero\" set to"), std::string::npos);
}

// Options are read twice, and the first pass must not act on values that print a message, or every
// message would appear twice. The values therefore stay at their defaults here and the log stays
// empty.
TEST_F(RunOptionsTest, PreliminaryPassSkipsValueMessages) {
  ro::pass_flag = false;
  apply("--zero10");
  apply("--pivot0.5");
  apply("--maxgen25");
  apply("--choozhz5000");
  EXPECT_DOUBLE_EQ(numbers.zero, 1e-8);
  EXPECT_DOUBLE_EQ(numbers.psmall, 1e-3);
  EXPECT_EQ(nnrminverse.maxgen, 24);
  // The flag is set in either pass, but the size itself is left at -1 until the main pass reads
  // it.
  EXPECT_TRUE(options.choosezhz);
  EXPECT_EQ(numbers.newczhz, -1);
  EXPECT_EQ(log_text(), "");
}

TEST_F(RunOptionsTest, CapacityOfTheEquationStore) {
  struct {
    const char* text;
    // The size stored afterwards. -1 stands for no size given, in which case the program asks for
    // it at the terminal; 0 asks for the largest size, 2112345678, and a number above that is
    // lowered to it.
    int value;
    const char* message;
  } cases[] = {
      {"--choozhz", -1, "expect value for new size as input from terminal!"},
      {"--choozhz0", 2112345678, "Option CHOOZHZ: size set to"},
      {"--choozhz5000000", 5000000, "Option CHOOZHZ: size set to"},
      {"--choozhz2112345679", 2112345678, "value larger than hard-coded limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The record of which option sized an array is cleared for each row. Two rows end at the same
    // size, 2112345678, and the second would otherwise find the option named by the first.
    base::clear_size_origins();
    const std::string out = stdout_of([&] { apply(c.text); });
    EXPECT_TRUE(options.choosezhz);
    EXPECT_EQ(numbers.newczhz, c.value);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // A capacity set here names the option when the memory of the system
    // cannot hold the arrays it sizes (none is allocated: the memory is a
    // figure of the test).
    const std::optional<base::SizeOrigin> origin = base::size_origin_of(c.value);
    // The -1 of the row without a value is no size, so no option is recorded for it. The other
    // three rows must each leave a record under the size they set.
    EXPECT_EQ(origin.has_value(), c.value > 1);
    if (c.value >= 8388608) {  // a large array of doubles
      // The test pretends that 1 GiB is available. The largest size needs 2112345678 x 8 bytes,
      // about 16.9e9, so the request has to fail. The row with 5000000 is below the bound above
      // and skips this part.
      base::set_memory_available_for_tests(std::uint64_t{1} << 30);
      try {
        base::Vec<double> zhz(c.value, "ZHZ");
        ADD_FAILURE() << "allocated";
      } catch (const OutOfMemory& stop) {
        // The message of the failed allocation has to name the option with its text as typed, so
        // that the user knows what to lower. The array finds the option through its size, which is
        // why the value passed here must equal the one recorded.
        EXPECT_NE(stop.text().find("sized by run option \"" + std::string(c.text) + "\""), std::string::npos)
            << stop.text();
      }
      // The invented memory figure is shared by the whole process and has to be removed again, or
      // later allocations in this program would be judged by it.
      base::set_memory_available_for_tests(std::nullopt);
      (void)base::take_memory_report();
    }
  }
  base::clear_size_origins();
  // A negative size is refused, although -1 serves internally as the mark for no size. Without the
  // refusal, a typed -1 would look like a request to be asked at the terminal.
  EXPECT_REFUSAL(testing::capture([] { apply("--choozhz-5"); }), " Run option \"--choozhz-5\" : the size \"-5\" is below 0");
  // A size that cannot be read is not taken for none (which asks at the
  // terminal).
  for (const char* text : {"--choozhz9999999999", "--choozhz5x"})
    EXPECT_REFUSAL(testing::capture([&] { apply(text); }),
                   " Run option \"" + std::string(text) + "\" : can not read the size from \"" +
                       std::string(text).substr(9) + "\"\n ... give a whole number of non-zero elements");
}

TEST_F(RunOptionsTest, GenerationsOfTheInbreedingAlgorithm) {
  std::string out = stdout_of([] { apply("--maxgen25"); });
  EXPECT_EQ(nnrminverse.maxgen, 25);
  // The length goes with 2 to the power of maxgen, plus 24: 33554432 + 24 for 25 generations, and
  // 32 + 24 = 56 for 5.
  EXPECT_EQ(nnrminverse.mglen, 33554456);
  EXPECT_EQ(out.find("allowed is 30"), std::string::npos);
  EXPECT_NE(out.find("33554456"), std::string::npos);
  out = stdout_of([] { apply("--maxgen40"); });
  EXPECT_EQ(nnrminverse.maxgen, 30);
  // 2^30 + 24 is 1073741848. One generation more would give 2^31 + 24, which is beyond 2147483647,
  // so 30 is the largest power that fits a 32-bit integer. A larger number is lowered with a
  // message and not refused.
  EXPECT_EQ(nnrminverse.mglen, 1073741848);
  EXPECT_NE(out.find("Maximum for \"maxgen\" allowed is 30 - found 40"), std::string::npos);
  // One digit is a value as two are; a third digit is not dropped.
  (void)stdout_of([] { apply("--maxgen5"); });
  EXPECT_EQ(nnrminverse.maxgen, 5);
  EXPECT_EQ(nnrminverse.mglen, 56);
  (void)stdout_of([] { apply("--maxgen12"); });
  (void)stdout_of([] { apply("--maxgen05"); });
  // The call with 12 in between changes the value, so the 5 found here comes from reading 05 and
  // is not left over from --maxgen5. The leading zero does not count.
  EXPECT_EQ(nnrminverse.maxgen, 5);
  EXPECT_EQ(nnrminverse.mglen, 56);
  // Three digits have to be read whole. If the third were dropped, the message would report 10
  // generations, a permitted number, and no limit would be applied.
  out = stdout_of([] { apply("--maxgen100"); });
  EXPECT_EQ(nnrminverse.maxgen, 30);
  EXPECT_NE(out.find("Maximum for \"maxgen\" allowed is 30 - found 100"), std::string::npos);
}

TEST_F(RunOptionsTest, ValuesThatAreTestedWhenRead) {
  std::string out = stdout_of([] { apply("--nonly1"); });
  EXPECT_TRUE(options.nreconly);
  // 1 is the smallest number of records accepted; 0 is refused in the table of the next test.
  EXPECT_EQ(datafile.nr_only, 1);
  out = stdout_of([] { apply("--hinvl0.5"); });
  EXPECT_TRUE(hhinverse.hlamb_set);
  EXPECT_DOUBLE_EQ(hhinverse.hlambda, 0.5);
  EXPECT_NE(out.find("h_lambda ="), std::string::npos);
  // The option text is not echoed before the value (nor before a refusal).
  EXPECT_EQ(out.find("--hinvl0.5"), std::string::npos) << out;
  const auto refused = testing::capture([] { apply("--hinvlxyz"); });
  EXPECT_EQ(refused.out.find(" --hinvlxyz "), std::string::npos) << refused.out;
  (void)stdout_of([] { apply("--hinv"); });
  // --hinv without a value after --hinvl must take back both the lambda and the flag that one was
  // given. If either stayed, the later option would run with the value of the earlier one.
  EXPECT_FALSE(hhinverse.hlamb_set);
  EXPECT_DOUBLE_EQ(hhinverse.hlambda, 1.0);
}

// Values that cannot be used stop the run, naming the option, what is
// wrong and what to give instead; nothing is set.
TEST_F(RunOptionsTest, ValuesThatCannotBeUsedAreRefused) {
  // Each row gives a text, the reason expected right behind it and a part of the advice on the
  // second line. The rows fall into a missing value, an unreadable one, one out of range, a count
  // with a sign and a fraction where a whole number is needed.
  const struct {
    const char* text;
    const char* wrong;  // after 'Run option "<text>" : '
    const char* give;   // in the second line
  } cases[] = {
      {"--pivot-1", "the pivot limit \"-1\" is not above 0", "give a number above 0"},
      {"--pivot0", "the pivot limit \"0\" is not above 0", "e.g. --pivot0.0001 (built-in 0.001)"},
      {"--pivot1e999", "can not read the pivot limit from \"1e999\"", "give a number above 0"},
      {"--pivotabc", "can not read the pivot limit from \"abc\"", "give a number above 0"},
      {"--pivot", "no pivot limit", "give a number above 0"},
      {"--zeroabc", "can not read the exponent from \"abc\"", "e.g. --zero10"},
      {"--zero", "no exponent", "a whole number from 1 to 300"},
      {"--zero0", "the exponent \"0\" is not from 1 to 300", "e.g. --zero10"},
      {"--zero-2", "the exponent \"-2\" is not from 1 to 300", "e.g. --zero10"},
      {"--nonlyabc", "can not read the number of records from \"abc\"", "1 or more, e.g. --nonly1000"},
      {"--nonly0", "the number of records \"0\" is below 1", "give the number of records to use"},
      {"--nonly", "no number of records", "e.g. --nonly1000"},
      {"--solvmax-1", "the number of iterates \"-1\" is below 1", "e.g. --solvmax100000"},
      {"--solvmax0", "the number of iterates \"0\" is below 1", "(built-in 50000)"},
      {"--solvmax", "no number of iterates", "give the largest number of iterates"},
      {"--solvit0", "the exponent \"0\" of the convergence criterion 10**(-n) is not from 1 to 300", "--solvit8"},
      {"--solvitgs0", "the exponent \"0\" of the convergence criterion", "--solvitgs8"},
      {"--solvita301", "the exponent \"301\" of the convergence criterion", "from 1 to 300"},
      {"--solvit-3", "can not read \"-3\"", "--solvit[a]<n> or --solvitgs<n>"},
      {"--solvitx", "can not read \"x\"", "--solvit[a]<n> or --solvitgs<n>"},
      {"--s1step0", "the exponent \"0\" of the convergence criterion", "--s1step8"},
      {"--s2stepb0", "the exponent \"0\" of the convergence criterion", "--s1step8"},
      {"--s2stepx4", "can not read \"x4\"", "a preconditioner letter a to d"},
      {"--aireml-3", "the number of iterates \"-3\" is below 0", "(0: the built-in limit)"},
      {"--aireml20,0", "the convergence criterion \"0\" is not above 0", "--aireml<iterates>[,<criterion>]"},
      {"--aireml20,-1e-4", "the convergence criterion \"-1e-4\" is not above 0", "a criterion above 0"},
      {"--emalg-2", "the number of rounds \"-2\" is below 1", "give --emalg<rounds>[,<criterion>]"},
      // Without a round the estimation would do nothing and end unconverged.
      {"--emalg0", "the number of rounds \"0\" is below 1", "rounds 1 or more"},
      {"--pxem0,1e-5", "the number of rounds \"0\" is below 1", "give --pxem<rounds>[,<criterion>]"},
      // No column is more than 100 per cent full; 0 or less asks for no block.
      {"--factdp200", "the percentage \"200\" is not above 0 and at most 100", "e.g. --factdp75 (alone: 90)"},
      {"--factdp0", "the percentage \"0\" is not above 0 and at most 100", "least fill of the dense columns"},
      {"--factdp-5", "the percentage \"-5\" is not above 0 and at most 100", "least fill of the dense columns"},
      {"--modaim-1", "the method \"-1\" is below 0", "give a method from 0 to 4"},
      {"--modaim,-2", "the factor \"-2\" is not above 0", "e.g. --modaim,1.5"},
      {"--modaim,0", "the factor \"0\" is not above 0", "a number above 0 after the comma"},
      {"--modaim3,-0.5", "the factor \"-0.5\" is not above 0", "e.g. --modaim,1.5"},
      {"--pxem5,-1", "the convergence criterion \"-1\" is not above 0", "give --pxem<rounds>[,<criterion>]"},
      {"--pxai-1", "the number of rounds \"-1\" is below 1", "give --pxai<rounds>[,<iterates>[,<criterion>]]"},
      // A search of no round or iterate, and EM rounds of none, would do
      // nothing the option says; a count takes no sign.
      {"--pxai0,5", "the number of rounds \"0\" is below 1", "rounds 1 or more, iterates 0 or more"},
      {"--emai0", "the number of rounds \"0\" is below 1", "give --emai<rounds>"},
      {"--simplex0", "the number of iterates \"0\" is below 1", "iterates 1 or more"},
      {"--powell0", "the number of rounds \"0\" is below 1", "rounds 1 or more"},
      {"--aireml+5", "the number of iterates \"+5\" has a sign: a count is written in digits alone",
       "give --aireml<iterates>"},
      {"--simul+3", "the number of replicates \"+3\" has a sign", "e.g. --simul10"},
      {"--emai3,-4", "the number of iterates \"-4\" is below 0", "give --emai<rounds>"},
      {"--pxai3,4,0", "the convergence criterion \"0\" is not above 0", "a criterion above 0"},
      {"--simplex-1", "the number of iterates \"-1\" is below 1", "--simplex<iterates>[,<criterion>[,<step>]]"},
      {"--simplex10,0", "the convergence criterion \"0\" is not above 0", "criterion and step above 0"},
      {"--simplex10,1e-6,0", "the step \"0\" is not above 0", "criterion and step above 0"},
      {"--powell5,0", "the step \"0\" is not above 0", "a step above 0 (--powell alone"},
      {"--powell-1", "the number of rounds \"-1\" is below 1", "--powell<rounds>[,<step>]"},
      {"--cycle0", "the number of cycles \"0\" is below 1", "e.g. --cycle5"},
      {"--sample0", "the number of samples \"0\" is below 1", "e.g. --sample5000"},
      {"--samplecov-5", "the number of samples \"-5\" is below 1", "e.g. --samplecov5000"},
      {"--gibbs-5", "the number of samples \"-5\" is below 0", "give counts of 0 or more"},
      {"--gibbs10,5,-1", "the thinning \"-1\" is below 0", "give counts of 0 or more"},
      {"--maxgen0", "the number of generations \"0\" is below 1", "from 1 to 30, e.g. --maxgen20"},
      {"--maxgen-3", "the number of generations \"-3\" is below 1", "(built-in 24)"},
      {"--maxgen", "no number of generations", "from 1 to 30, e.g. --maxgen20"},
      // A constant of 1 or more, or one that adds nothing, is no small
      // increment of the diagonals.
      {"--fudge-1", "the exponent \"-1\" is not from 1 to 300", "e.g. --fudge6, or --fudge alone"},
      {"--fudge0", "the exponent \"0\" is not from 1 to 300", "a whole number from 1 to 300"},
      {"--fudge301", "the exponent \"301\" is not from 1 to 300", "e.g. --fudge6"},
      {"--zero301", "the exponent \"301\" is not from 1 to 300", "e.g. --zero10"},
      {"--sweet", "no set-up", "... give the set-up, one digit from 1 to 9 (pairs of random effects solved together), e.g. --sweet1\n"},
      {"--sweet0", "the set-up \"0\" is not a digit from 1 to 9", "e.g. --sweet1"},
      // The variant of the ordering is the digit of --amdpre: after --amd
      // (or a second digit) it would be passed over.
      {"--amd5", "the digit \"5\" after --amd does nothing (the variant is a digit of --amdpre)",
       "give --amdpre5 for variant 5 (dense rows last), or --amd alone"},
      {"--AMD2", "the digit \"2\" after --amd does nothing", "give --amdpre2 for variant 2"},
      {"--amdx", "the text \"x\" after --amd does nothing", "give --amd alone, or --amdpre<d>"},
      {"--amdxyz", "the text \"xyz\" after --amd does nothing", "d one digit 0 to 9 (--amdpre alone: 1)"},
      {"--amdpre12", "the variant \"12\" is not one digit 0 to 9", "give --amd alone, or --amdpre<d>"},
      {"--amdprex", "can not read a number from \"x\"", "give --amd alone, or --amdpre<d>"},
      {"--sweet12", "the set-up \"12\" is not a digit from 1 to 9", "e.g. --sweet1"},
      {"--sweetx", "the set-up \"x\" is not a digit from 1 to 9", "e.g. --sweet1"},
      {"--hinvlxyz", "can not read the lambda from \"xyz\"", "e.g. --hinvl0.95"},
      {"--fudgeabc", "can not read the exponent from \"abc\"", "e.g. --fudge6"},
      {"--modaim,xyz", "can not read the factor from \"xyz\"", "e.g. --modaim,1.5"},
      // A number that is no whole number where an option takes one says
      // that it takes a whole number, and what to give (it was "can not
      // read a number from "2.5"").
      {"--simul2.5", "the number of replicates is a whole number, not \"2.5\"", "e.g. --simul10"},
      {"--emalg1.5", "the number of rounds is a whole number, not \"1.5\"", "give --emalg<rounds>"},
      {"--simul1e3", "the number of replicates is a whole number in digits alone, not \"1e3\"", "e.g. --simul10"},
      {"--cycle99999999999", "the number of cycles \"99999999999\" is above 2147483647", "e.g. --cycle5"},
      {"--maxgen2.5", "the number of generations is a whole number, not \"2.5\"", "from 1 to 30, e.g. --maxgen20"},
      {"--s1step2.5", "the exponent of the convergence criterion 10**(-n) is a whole number, not \"2.5\"",
       "give the exponent as a whole number from 1 to 300, e.g. --s1step8"},
      {"--nonly2.5", "the number of records is a whole number, not \"2.5\"", "e.g. --nonly1000"},
      {"--zero2.5", "the exponent is a whole number, not \"2.5\"", "e.g. --zero10"},
      {"--fudge2.5", "the exponent is a whole number, not \"2.5\"", "e.g. --fudge6"},
      {"--subset2.5", "the kind of subsets is a whole number, not \"2.5\"", "2 (pairs, as --subset alone)"},
      {"--itsum0.5", "the percentage is a whole number, not \"0.5\"", "e.g. --itsum5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The defaults are set anew for each row so that the checks at the end of the loop compare
    // with known values. solveits is renewed separately, because some of the rows belong to the
    // solver options.
    ro::set_defaults();
    solveits = SolveitsBlock{};
    const auto r = testing::capture([&] { apply(c.text); });
    // Both checks look at the same captured run: this one ties the reason to the option text and
    // the next one finds the advice, so a message that lacks its second line fails as well.
    EXPECT_REFUSAL(r, std::string(" Run option \"") + c.text + "\" : " + c.wrong);
    EXPECT_REFUSAL(r, c.give);
    // The values stay as they were.
    EXPECT_DOUBLE_EQ(numbers.psmall, 1e-3);
    // The checks cover the variables of several options for every row and not just the one that
    // the row names. A refusal that had already written a part of its values would be found here,
    // for instance --aireml20,0 with the criterion stored as 0.
    EXPECT_DOUBLE_EQ(numbers.zero, 1e-8);
    EXPECT_FALSE(options.nreconly);
    // Compared with a newly built block rather than a number, so the check still holds when the
    // built-in number of iterates is changed.
    EXPECT_EQ(solveits.maxiter, SolveitsBlock{}.maxiter);
    EXPECT_DOUBLE_EQ(solveits.c_conver, 1e-7);
    EXPECT_DOUBLE_EQ(maximise.aiconv_like, 5e-4);
    EXPECT_EQ(nnrminverse.maxgen, 24);
    EXPECT_EQ(numbers.isweet, 0);
    EXPECT_EQ(sparse.denseprop, 0.0);
    EXPECT_EQ(maximise.modify_chol, 2);
    EXPECT_DOUBLE_EQ(numbers.fudge_factor, 1e-8);
  }
}

// An empty value counts as unreadable, so --aireml20, with nothing behind the comma and
// --gibbs10,,5 with a gap both stop. This differs from --modaim, with a bare comma, which is
// accepted and takes its built-in factor.
TEST_F(RunOptionsTest, UnreadableValuesStopTheRun) {
  for (const char* text : {"--simulx", "--aireml2x", "--aireml20,", "--gibbs10,,5", "--simplex5,abc", "--amdprex",
                           "--maxgen4x"}) {
    SCOPED_TRACE(text);
    EXPECT_REFUSAL(testing::capture([&] { apply(text); }), std::string("Run option \"") + text + "\" : can not read a number from");
  }
  // The refusals go to the log as well. The text from the first row is looked up, which also shows
  // that the later ones did not replace it.
  EXPECT_NE(log_text().find("Run option \"--simulx\" : can not read a number from \"x\""),
            std::string::npos);
}

// The first call finds an empty folder and is accepted. The file written afterwards bears the name
// of the result, and the same option is then refused, so the check happens when the option is read
// and not at the end of a long run.
TEST_F(RunOptionsTest, ImputeRefusesToOverwrite) {
  apply("--impute");
  EXPECT_TRUE(options.imputeonly);
  dir_.write("M1A11M1imputed.BIN", "x");
  EXPECT_REFUSAL(testing::capture([] { apply("--impute"); }), "will not overwrite: delete or rename");
}

TEST_F(RunOptionsTest, InversionModeTakesTheNextCommandLineArgument) {
  // The inversion options take the argument behind their own position as the matrix file. It is
  // given here with blanks in front, which must be removed before it is stored, and another
  // argument follows that must be left alone.
  command_line = std::vector<std::string>{"/usr/bin/tarsil", "--inveig1e-8", "  matrix.dat", "x"};
  ro::nargs = 3;
  ro::iarg = 1;
  apply("--inveig1e-8");
  EXPECT_TRUE(options.invertonly);
  EXPECT_EQ(iinversion.invmode, "EIG");
  EXPECT_DOUBLE_EQ(iinversion.eigmin, 1e-8);
  EXPECT_EQ(filenames.invinfile, "matrix.dat");
  // The flag tells the loop over the arguments that the next one has been used. Without it the
  // file name would be read as an option or as the name of the parameter file.
  EXPECT_TRUE(ro::consumed);
  // The letters behind --inv choose the method and the storage. --inv alone is the same as
  // --invert, and of these forms --invspa is the one that stores the matrix sparse.
  struct {
    const char* text;
    const char* mode;
    const char* storage;
  } cases[] = {{"--invert", "DQJ", "FULL"}, {"--inv", "DQJ", "FULL"}, {"--invspa", "SPA", "SPAR"},
               {"--INVREV", "REV", "FULL"}, {"--invlap", "LAP", "FULL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The command line and the position are those set above, so every form finds matrix.dat behind
    // it and none of them is refused for a missing file.
    apply(c.text);
    EXPECT_EQ(iinversion.invmode, c.mode);
    EXPECT_EQ(iinversion.matmode, c.storage);
  }
}

TEST_F(RunOptionsTest, InversionModeWithoutAFollowingArgumentIsRefused) {
  command_line = std::vector<std::string>{"/usr/bin/tarsil", "--invert"};
  // From RunOptions (no command-line argument follows): never the
  // program's own path.
  ro::iarg = -1;
  ro::nargs = 0;
  EXPECT_REFUSAL(testing::capture([] { apply("--invert"); }), "must be given on the command line");
  EXPECT_EQ(filenames.invinfile, "");
  // From the RUNOP line.
  ro::iarg = ro::nargs = 1;
  ro::runop_words = true;
  EXPECT_REFUSAL(testing::capture([] { apply("--invert"); }), "must be given on the command line");
  // With the flag cleared the same position means the last argument of the command line. Nothing
  // follows it, and the message changes from where the option belongs to what is missing.
  ro::runop_words = false;
  // As the last command-line argument.
  EXPECT_REFUSAL(testing::capture([] { apply("--invert"); }),
                 " Option \"--invert\" expects the name of the matrix file\n"
                 " as the next command-line argument - none given\n");
  EXPECT_EQ(filenames.invinfile, "");
  EXPECT_NE(log_text().find("must be given on the command line"), std::string::npos);
}

// The routine reads the text stored by set_arg, so it is called here directly without going
// through get_option. Without values it fills in the built-in settings and selects order_type 0.
TEST_F(RunOptionsTest, MetisOptionsFromTheOptionText) {
  ro::set_arg("--metis");
  ro::get_metisopts();
  EXPECT_EQ(orders.metis_opts[1], 3);
  EXPECT_EQ(orders.metis_opts[8], 5);
  EXPECT_EQ(orders.order_type, 0);
  ro::set_arg("--metisall");
  ro::get_metisopts();
  // The word all changes the kind of ordering to -3 and leaves the settings as they are without
  // values.
  EXPECT_EQ(orders.order_type, -3);
  EXPECT_EQ(orders.metis_opts[8], 5);
  ro::set_arg("--metis20,4,3,7");
  ro::get_metisopts();
  // The values do not go to neighbouring entries: the first goes to entry 8, the second to 7, the
  // third to 2 and the fourth to 4. The distinct numbers 20, 4, 3 and 7 would show a mix-up.
  EXPECT_EQ(orders.metis_opts[8], 20);
  EXPECT_EQ(orders.metis_opts[7], 4);
  EXPECT_EQ(orders.metis_opts[2], 3);
  EXPECT_EQ(orders.metis_opts[4], 7);
}

// Values out of range are replaced with a message and the run goes on, unlike the refusals of most
// other options. The limit of the first value is 20, accepted in the test above, so 21 is the
// first one corrected.
TEST_F(RunOptionsTest, MetisOptionsOutOfRangeAreCorrected) {
  ro::set_arg("--metis21,0,4");
  const std::string out = stdout_of([] { ro::get_metisopts(); });
  EXPECT_EQ(orders.metis_opts[8], 14);
  EXPECT_EQ(orders.metis_opts[2], 1);
  // The message numbers its options from 0, so the value in entry 8 is reported as option 7.
  EXPECT_NE(out.find(" Metis option(7) : No. graph separators too large  21\n"), std::string::npos);
  EXPECT_NE(out.find("    -> set to value = 1\n"), std::string::npos);
}

// ---- The collection from its four sources

class CollectionTest : public RunOptionsTest {
 protected:
  // Puts the program name in front, so the tests list the arguments alone, and then runs the
  // complete collection. A refusal would leave through stdout_of and lose the screen text, so the
  // tests that expect one call runoptions inside testing::capture.
  void collect(std::vector<std::string> args) {
    args.insert(args.begin(), "tarsil");
    command_line = args;
    screen_ = stdout_of([] { runoptions(); });
  }
  // The screen text of the latest collect; each call replaces it. Tests that collect more than
  // once have to look at it before the next call.
  std::string screen_;
};

// No file and no argument: nothing is echoed and the maximiser and file name are the built-in
// ones. The scratch folder is empty, so neither RunOptions nor tarsil.par can be found.
TEST_F(CollectionTest, DefaultsOnlyWhenThereIsNothingToRead) {
  collect({});
  EXPECT_TRUE(ro::echo_lines.empty());
  EXPECT_EQ(maximise.search_type, 6);
  EXPECT_FALSE(options.runopar);
  EXPECT_EQ(filenames.parfile, "tarsil.par");
}

TEST_F(CollectionTest, FourSourcesInOrderAndEchoed) {
  dir_.write("RunOptions", "-t\n--emalg\n--simul3\n");
  // The line is found behind a comment and a blank line, indented and in lower case. The word may
  // go on after the five letters RUNOP, and two blanks between options make no empty option.
  dir_.write("myrun.par", "# a comment\n\n   runoption --aireml  --simul4\nCOMMENT x\n");
  // The last argument has to be known before the others are applied, because it names the file
  // that holds the RUNOP line. Its options must still be applied after those of that file.
  collect({"-v", "--simul5", "myrun"});
  // Later sources win: command line over RUNOP line over RunOptions.
  EXPECT_TRUE(options.verbose);
  EXPECT_FALSE(options.terse);
  // RunOptions asked for --emalg, which is search 5. The RUNOP line, read later, asked for
  // --aireml, and the command line names no search, so 1 remains.
  EXPECT_EQ(maximise.search_type, 1);
  EXPECT_EQ(ssimulation.nrepsim, 5);
  EXPECT_EQ(filenames.parfile, "myrun.par");
  EXPECT_TRUE(options.runopar);
  // The line is kept without its leading blanks, with its first five letters in capitals and the
  // rest as written, so runoption becomes RUNOPtion and the double blank stays.
  EXPECT_EQ(model.runopline, "RUNOPtion --aireml  --simul4");
  const std::vector<std::string> expected = {
      " Read from \"RunOptions\" :              -t",
      " Read from \"RunOptions\" :              --emalg",
      " Read from \"RunOptions\" :              --simul3",
      " Read from parameter file :            --aireml",
      " Read from parameter file :            --simul4",
      " Read from command line   :            -v",
      " Read from command line   :            --simul5",
      " Read from command line   :            myrun",
  };
  ASSERT_EQ(ro::echo_lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The echo lines are padded with blanks at the end, so they are cut behind the last other
    // character before they are compared.
    EXPECT_EQ(ro::echo_lines[i].substr(0, ro::echo_lines[i].find_last_not_of(' ') + 1), expected[i]);
  }
  for (const auto& line : expected) {
    EXPECT_NE(screen_.find(line + "\n"), std::string::npos) << line;
    EXPECT_NE(log_text().find(line), std::string::npos) << line;
  }
}

TEST_F(CollectionTest, LaterSourcesOverrideEarlierOnes) {
  struct {
    const char* runoptions;  // lines of RunOptions (none when empty)
    const char* runop;       // words of the RUNOP line (none when empty)
    std::vector<std::string> args;
    // Reads the shared blocks after the complete collection, so it sees the outcome of all three
    // sources and not the steps between them.
    std::function<bool()> holds;
  } cases[] = {
      {"--simul3", "", {}, [] { return ssimulation.nrepsim == 3; }},
      {"--simul3", "--simul4", {}, [] { return ssimulation.nrepsim == 4; }},
      {"--simul3", "--simul4", {"--simul5"}, [] { return ssimulation.nrepsim == 5; }},
      {"", "--simul4", {"--simul5", "--simul6"}, [] { return ssimulation.nrepsim == 6; }},
      {"-t", "", {"-v"}, [] { return options.verbose && !options.terse; }},
      {"-v", "-t", {}, [] { return options.terse && !options.verbose; }},
      {"--emalg", "--aireml", {}, [] { return maximise.search_type == 1; }},
      {"--aireml", "", {"--pxem"}, [] { return maximise.search_type == 5 && options.pxem; }},
      {"--blup", "--aireml", {"--nocent"},
       [] { return options.bluponly && maximise.search_type == 1 && !options.ycenter; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runoptions) + " | " + c.runop);
    std::error_code ec;
    // The files of the row before have to go, or a row that gives no file would still read one.
    // The form with an error code is used because a missing file is normal here and must not
    // throw.
    fs::remove("RunOptions", ec);
    fs::remove("tarsil.par", ec);
    if (*c.runoptions) dir_.write("RunOptions", std::string(c.runoptions) + "\n");
    if (*c.runop) dir_.write("tarsil.par", "RUNOP " + std::string(c.runop) + "\n");
    // The blocks are renewed so that a row cannot pass on flags or on a parameter file name left
    // by an earlier one.
    options = OptionsBlock{};
    filenames = FilenamesBlock{};
    collect(c.args);
    EXPECT_TRUE(c.holds());
    // The files hold one word each in this table, so each source that is present adds one line and
    // each argument one more. A count that differs means an option was read twice or passed over.
    const std::size_t n = (*c.runoptions ? 1u : 0u) + (*c.runop ? 1u : 0u) + c.args.size();
    EXPECT_EQ(ro::echo_lines.size(), n);
  }
}

// The RUNOP line has to be the first line that is neither blank nor a comment. A COMMENT line in
// front of it already ends the search, and RUN OPTIONS with a blank is another word. RUNOP without
// any option still counts as found.
TEST_F(CollectionTest, RunopLineRules) {
  struct {
    const char* parfile_text;
    bool runop;
  } cases[] = {
      {"RUN OPTIONS -v\n", false},
      {"COMMENT first\nRUNOP -v\n", false},
      {"#RUNOPTION -v\n", false},
      {" #RUNOPTION -v\n", false},
      {"RUNOP\n", true},
      {"runop -v\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parfile_text);
    dir_.write("tarsil.par", c.parfile_text);
    collect({});
    EXPECT_EQ(options.runopar, c.runop);
  }
  EXPECT_TRUE(options.verbose);  // the last case
  // A word that ends in column 90 is applied once.
  std::string line = "RUNOP";
  // The line is filled up to column 84 and the six characters of \"-qj -v\" end exactly in column
  // 90. EXTRA begins in column 91 and must not be joined to -v, which would make it an unknown
  // option.
  line.resize(84, ' ');
  line += "-qj -v";
  ASSERT_EQ(line.size(), 90u);
  dir_.write("tarsil.par", line + "EXTRA\n");
  collect({});
  EXPECT_TRUE(options.quorl);
  EXPECT_TRUE(options.verbose);
  // Two lines show that each option was taken once: the word at the very end of the line must
  // neither be lost nor be applied a second time after the loop.
  EXPECT_EQ(ro::echo_lines.size(), 2u);
}

TEST_F(CollectionTest, WordOfTheRunopLineThatIsNoOptionNamesTheParameterFile) {
  dir_.write("run1.par", "RUNOP -v other\n");
  // run1 names the file to read, and the word other on its RUNOP line names a different one while
  // it is being applied. The command line is applied last and restores run1.par.
  collect({"run1"});
  EXPECT_TRUE(options.verbose);
  EXPECT_EQ(filenames.parfile, "run1.par");  // the command line comes last
  filenames = FilenamesBlock{};
  dir_.write("tarsil.par", "RUNOP other -v\n");
  // The last argument is an option and names no file, so tarsil.par is read and the name on its
  // RUNOP line stays.
  collect({"-t"});
  EXPECT_EQ(filenames.parfile, "other.par");
}

TEST_F(CollectionTest, RunOptionsLinesAreUsedAsTheyStand) {
  // Blank lines and comments hold no option.
  dir_.write("RunOptions", "\n# the options of this folder\n   \n--batch\r\n");
  collect({});
  EXPECT_TRUE(options.batchrun);
  // Four lines give one option: the blank ones and the comment are passed over without an echo,
  // and the carriage return at the end of the last line does not become part of the option.
  ASSERT_EQ(ro::echo_lines.size(), 1u);
  EXPECT_NE(ro::echo_lines[0].find("--batch"), std::string::npos);
  // A line is not left-adjusted: with a leading blank it is no option, and
  // is refused naming the file and the line.
  dir_.write("RunOptions", "--batch\n -v\n");
  EXPECT_REFUSAL(testing::capture([] { runoptions(); }),
                 " Run options file \"RunOptions\", line 2: \" -v\" begins with a blank\n");
  // One option a line: a second word, another option or a note, would be
  // taken as part of the first and passed over.
  for (const char* line : {"--like1 --blup", "--aireml\t# my note", "-v2 x"}) {
    SCOPED_TRACE(line);
    // A comment and a valid option stand in front, so the faulty line is number 3 in the file. If
    // comments were not counted, the message would send the user to the wrong line.
    dir_.write("RunOptions", "# options\n--batch\n" + std::string(line) + "\n");
    // The message shows a tab as a blank, so the expected text is changed in the same way before
    // it is compared.
    EXPECT_REFUSAL(testing::capture([] { runoptions(); }),
                   " Run options file \"RunOptions\", line 3: \"" + base::blanks_for_tabs(line) +
                       "\" holds more than one word\n ... give one option a line, from the line's first column");
  }
}

// An unknown option stops the run from every source, the preliminary look
// at the last argument included (its refusal comes in the main pass).
TEST_F(CollectionTest, UnknownOptionsStopTheRunFromEverySource) {
  // The rows place the unknown text in each source and at different positions. In {\"-v\", \"-q\"}
  // it is the last argument, which is looked at twice, and in {\"lost\", \"-v\"} it is a word too
  // early to be the parameter file.
  const struct {
    const char* runoptions;  // lines of RunOptions (none when empty)
    const char* runop;       // words of the RUNOP line (none when empty)
    std::vector<std::string> args;
    const char* refused;
  } cases[] = {
      {"--bogus", "", {"-v"}, "--bogus"},
      {"", "--batch --aireml20 -x", {}, "-x"},
      {"", "", {"-v", "--pxam", "run1"}, "--pxam"},
      {"", "", {"-v", "-q"}, "-q"},
      {"", "", {"lost", "-v"}, "lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    std::error_code ec;
    // Files from the row before are removed first. A --bogus left in RunOptions would stop every
    // later row before its own option is reached.
    fs::remove("RunOptions", ec);
    fs::remove("tarsil.par", ec);
    if (*c.runoptions) dir_.write("RunOptions", std::string(c.runoptions) + "\n");
    if (*c.runop) dir_.write("tarsil.par", "RUNOP " + std::string(c.runop) + "\n");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "tarsil");
    command_line = args;
    // runoptions is called inside capture because it has to stop here. The text names the option
    // as given, whatever the source it came from.
    EXPECT_REFUSAL(testing::capture([] { runoptions(); }),
                   std::string(" Run option \"") + c.refused + "\" is not known\n");
  }
}

// Two of the runs that end on their own (a single likelihood evaluation,
// the validation of stored points, the direct solution) together: the one
// that the run reaches first would drop the other without a word.
TEST_F(CollectionTest, TwoRunsThatEndOnTheirOwnAreRefused) {
  // first and second are given in the order of the message, which need not be the order typed:
  // --blupm --like1 is reported as --like1 and --blupm. The texts keep the user's letters, as
  // --VALID shows.
  const struct {
    const char* runoptions;
    std::vector<std::string> args;
    const char* first;
    const char* second;
  } cases[] = {
      {"", {"--like1", "--blup"}, "--like1", "--blup"},
      {"", {"--blupm", "--like1"}, "--like1", "--blupm"},
      {"", {"--snpb", "--like1", "--batch"}, "--like1", "--snpb"},
      {"--like1", {"--blup"}, "--like1", "--blup"},
      {"", {"--valid", "--blup"}, "--valid", "--blup"},
      {"", {"--blupm", "--VALID"}, "--VALID", "--blupm"},
      {"--valid", {"--snpb"}, "--valid", "--snpb"},
      {"", {"--valid", "--like1"}, "--like1", "--valid"},
      // Each of these ran one of the two and dropped the other.
      {"", {"--blup", "--simul2"}, "--blup", "--simul2"},
      {"", {"--like1", "--simul2"}, "--like1", "--simul2"},
      {"", {"--setup", "--blup"}, "--blup", "--setup"},
      {"--setup", {"--like1"}, "--like1", "--setup"},
      {"", {"--solvit", "--blup"}, "--blup", "--solvit"},
      {"", {"--donly", "--blupm"}, "--blupm", "--donly"},
      {"", {"--s1step", "--solvit6"}, "--solvit6", "--s1step"},
      {"", {"--hinv", "--setuplrg"}, "--hinv", "--setuplrg"},
      {"", {"--tolp", "--snpb"}, "--snpb", "--tolp"},
      {"", {"--best", "--sample"}, "--best", "--sample"},
      {"", {"--itsum", "--pool"}, "--itsum", "--pool"},
      {"", {"--subset", "--quapp"}, "--quapp", "--subset"},
      {"", {"--gibbz", "--simul"}, "--gibbz", "--simul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    std::error_code ec;
    // RunOptions is the one file used by these rows, and a row without it must not find that of an
    // earlier row, whose run would then clash with its own.
    fs::remove("RunOptions", ec);
    if (*c.runoptions) dir_.write("RunOptions", std::string(c.runoptions) + "\n");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "tarsil");
    command_line = args;
    // The two options are accepted one by one and the clash shows up when all the sources are
    // known. That is how --like1 in RunOptions and --blup on the command line are found together.
    EXPECT_REFUSAL(testing::capture([] { runoptions(); }),
                   std::string(" Run options \"") + c.first + "\" and \"" + c.second + "\" ask for two different runs\n");
  }
  // The second line says what each asks for.
  command_line = {"tarsil", "--setup", "--simul3"};
  EXPECT_REFUSAL(testing::capture([] { runoptions(); }),
                 " ... give one of them: simulated data or the set-up steps alone\n");
  // Each alone is accepted.
  for (const char* one : {"--like1", "--valid", "--blup"}) {
    SCOPED_TRACE(one);
    std::error_code ec;
    fs::remove("RunOptions", ec);
    collect({one});
    // Exactly one of the three flags may be set. As the loop does not renew the options itself,
    // this also shows that the collection clears the run chosen in the round before.
    EXPECT_EQ(int{options.loglikeonly} + int{options.validateonly} + int{options.bluponly}, 1);
  }
  // Options of one run go together: the forms of the direct solution, the
  // options of the iterative solution, and the diagonal blocks of the
  // single-step preconditioner.
  for (const auto& one : {std::vector<std::string>{"--blup", "--dense", "--solve"},
                          std::vector<std::string>{"--solvita6", "--donly", "--ampair", "--mmeout"},
                          std::vector<std::string>{"--s1stepb", "--donly"},
                          std::vector<std::string>{"--simul4", "--fixseeds", "-c"}}) {
    SCOPED_TRACE(one.front());
    command_line = one;
    command_line.insert(command_line.begin(), "tarsil");
    // These combinations must not be mistaken for two runs, although several of the options belong
    // to a run of their own: --donly for instance goes with --solvita6 and with --s1stepb, but
    // clashes with --blupm above.
    const auto r = testing::capture([] { runoptions(); });
    EXPECT_FALSE(r.stopped) << r.stop << r.out;
  }
}

// A setting that a later option changes again (an opposite, another
// maximiser, the option itself given again) takes the later one, as the
// sources are read, and the run says so in one line; two values that
// exclude each other are refused.
TEST_F(CollectionTest, LaterOptionsThatReplaceEarlierOnesSaySo) {
  // When both options come from the same source the note ends with that source, and when the
  // sources differ it names one for each option. Several replaced ones are counted: --simul7 after
  // --simul2 and --simul5 names the nearer and adds \"and 1 more\".
  const struct {
    const char* runoptions;
    std::vector<std::string> args;
    std::vector<std::string> notes;  // every line that begins with " Run option" or " ... "
    // The note and the values are checked side by side, since a note about a replacement would
    // mislead if a flag of the earlier option, such as pxem or derfree_set, stayed behind.
    std::function<bool()> holds;
  } cases[] = {
      {"", {"--aireml", "--emalg"}, {" Run option \"--emalg\" replaces \"--aireml\" given before it (command line)"},
       [] { return maximise.search_type == 5 && !options.pxem; }},
      {"-t", {"-v"}, {" Run option \"-v\" (command line) replaces \"-t\" (RunOptions)"},
       [] { return options.verbose && !options.terse; }},
      {"", {"-v2", "-v"}, {" Run option \"-v\" replaces \"-v2\" given before it (command line)"},
       [] { return options.verbose && !options.verbose2; }},
      {"", {"--nologd", "--logdia"}, {" Run option \"--logdia\" replaces \"--nologd\" given before it (command line)"},
       [] { return estimates.logdiagonals(0) && estimates.logdiagonals(7) && !options.nologdiags; }},
      {"", {"--logdia", "--nologd"}, {" Run option \"--nologd\" replaces \"--logdia\" given before it (command line)"},
       [] { return !estimates.logdiagonals(3) && options.nologdiags; }},
      {"", {"--amd", "--mmd"}, {" Run option \"--mmd\" replaces \"--amd\" given before it (command line)"},
       [] { return orders.order_type == 1; }},
      {"", {"--good", "--bad"}, {" Run option \"--bad\" replaces \"--good\" given before it (command line)"},
       [] { return maximise.search_type == 6 && maximise.pxem_its == 5; }},
      {"", {"--strictai", "--nostrict"},
       {" Run option \"--nostrict\" replaces \"--strictai\" given before it (command line)"},
       [] { return !options.strict_ai; }},
      {"", {"--reorder", "--noreord"}, {" Run option \"--noreord\" replaces \"--reorder\" given before it (command line)"},
       [] { return !estimates.reorder; }},
      {"", {"--reconst", "--norecon"}, {" Run option \"--norecon\" replaces \"--reconst\" given before it (command line)"},
       [] { return !options.reconstruct && options.reconset; }},
      {"", {"--mmmpdst", "--nommmpd"}, {" Run option \"--nommmpd\" replaces \"--mmmpdst\" given before it (command line)"},
       [] { return !options.mmmposdef; }},
      // A derivative-free search chosen before does not stay behind.
      {"", {"--simplex", "--aireml"}, {" Run option \"--aireml\" replaces \"--simplex\" given before it (command line)"},
       [] { return maximise.search_type == 1 && !options.derfree_set; }},
      {"--simul2", {"--simul5", "--batch", "--simul7"},
       {" Run option \"--simul7\" replaces \"--simul5\" and 1 more given before it (command line)"},
       [] { return ssimulation.nrepsim == 7; }},
      {"--batch", {"--batch"}, {" Run option \"--batch\" (command line) replaces \"--batch\" (RunOptions)"},
       [] { return options.batchrun; }},
      {"", {"--blupm", "--blup"}, {" Run option \"--blup\" replaces \"--blupm\" given before it (command line)"},
       [] { return options.bluponly && !options.writemme; }},
      {"", {"--wider", "--wide"}, {" Run option \"--wide\" replaces \"--wider\" given before it (command line)"},
       [] { return options.wide_output && !options.wider; }},
      {"", {"--setuplrg", "--setup"}, {" Run option \"--setup\" replaces \"--setuplrg\" given before it (command line)"},
       [] { return options.setup_only && !options.setuplrg; }},
      {"", {"--s1step", "--s5step"}, {" Run option \"--s5step\" replaces \"--s1step\" given before it (command line)"},
       [] { return options.s5step && !options.s2step; }},
      // Giving --bad again doubles the limit of AI-REML iterates again.
      {"", {"--aireml10", "--bad", "--bad"},
       {" Run option \"--bad\" replaces \"--bad\" and 1 more given before it (command line)",
        " ... each \"--bad\" doubles the limit of AI-REML iterates set before it"},
       [] { return maximise.aireml_its == 40 && maximise.search_type == 6; }},
      // Nothing replaced: options that go together, and one value of a
      // setting chosen twice by two options.
      // (-t and --optimai change nothing in a run that estimates nothing.)
      {"", {"--solvita", "--donly", "-t", "--meuw", "--self", "--strictai", "--optimai"},
       {" Run option \"-t\" is not used: it leaves out the lines of the iterates of an estimation,",
        " ... and \"--donly\" (the iterative solution) estimates nothing",
        " Run option \"--optimai\" is not used: it chooses which AI-REML iterates an estimation accepts,",
        " ... and \"--donly\" (the iterative solution) estimates nothing"},
       [] { return options.solvitonly && options.terse && options.meuwissen && options.strict_ai; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
    std::error_code ec;
    fs::remove("RunOptions", ec);
    if (*c.runoptions) dir_.write("RunOptions", std::string(c.runoptions) + "\n");
    // The options are renewed before each row, as some rows check that a flag is off and must not
    // depend on the order of the table.
    options = OptionsBlock{};
    collect(c.args);
    EXPECT_TRUE(c.holds());
    std::vector<std::string> notes;
    std::istringstream screen(screen_);
    for (std::string line; std::getline(screen, line);)
      if (line.rfind(" Run option", 0) == 0 || line.rfind(" ... ", 0) == 0) notes.push_back(line);
    // The lists are compared whole, so a surplus note fails as well as a missing one. The last row
    // relies on this: its options go together and no line about a replacement may appear.
    EXPECT_EQ(notes, c.notes) << screen_;
    // What the screen says about replaced options has to stand in the log too, where it can be
    // read after the run.
    for (const std::string& note : c.notes) EXPECT_NE(log_text().find(note), std::string::npos) << note;
  }
  // Two algorithms of the inbreeding coefficients: no option undoes the
  // Meuwissen-Luo algorithm, and Quaas's would silently be taken instead.
  for (const auto& two : {std::vector<std::string>{"tarsil", "--quaas", "--meuw"},
                          std::vector<std::string>{"tarsil", "--self", "--quaas"}}) {
    SCOPED_TRACE(two[1]);
    command_line = two;
    const auto r = testing::capture([] { runoptions(); });
    // Here the options are named in the order given, unlike with two different runs. The
    // collection stops instead of letting the later one win, so the message is an error and not a
    // note.
    EXPECT_REFUSAL(r, " Run options \"" + two[1] + "\" and \"" + two[2] +
                          "\" choose two different values of the algorithm of the inbreeding coefficients\n");
    EXPECT_REFUSAL(r, " ... give one of them: ");
  }
}

// Every row of the table of roles names an option the reader knows, and
// every option that asks for a run ends it in a step of its own.
TEST(RunOptionsRoles, RolesNameKnownOptions) {
  for (const ro::OptionRole& role : ro::option_roles()) {
    SCOPED_TRACE(std::string(role.option));
    const auto& known = ro::known_options();
    // The roles refer to options by name, so a renamed or removed option would leave a role that
    // applies to nothing without any error from the compiler.
    EXPECT_TRUE(std::any_of(known.begin(), known.end(), [&](const ro::KnownOption& o) { return o.name == role.option; }));
    // A role needs a purpose: it has either a run or a setting but not both, or else a value or a
    // text on what it does in an estimation. An entry with nothing filled in fails here.
    EXPECT_TRUE(role.run.empty() != role.setting.empty() || !role.value.empty() || !role.for_estimation.empty());
    // A run that estimates nothing is a run; what an option does in an
    // estimation belongs to an option that is no run.
    if (role.estimates_nothing) {
      EXPECT_FALSE(role.run.empty());
    }
    if (!role.for_estimation.empty()) {
      EXPECT_TRUE(role.run.empty());
    }
    if (!role.setting.empty()) {
      // A clash between two options is found by comparing the values they choose for the same
      // setting, so a setting without a value could not be judged.
      EXPECT_FALSE(role.value.empty());
    }
  }
}

// Options that would change nothing in the run given are refused, saying
// what to give.
TEST_F(CollectionTest, OptionsThatWouldChangeNothingAreRefused) {
  const struct {
    std::vector<std::string> args;
    // An empty text marks a combination that is accepted: --blupm together with --dense has
    // equations to write out and must go through.
    const char* line1;
    const char* line2;
  } cases[] = {
      {{"--readai"},
       "Run option \"--readai\" takes the sampling errors from \"AvInfoCovs\" for the results of \"--best\" only",
       "give \"--best\" as well"},
      {{"-c", "--READAI"}, "Run option \"--readai\"", "or leave out \"--readai\""},
      {{"--blupm"}, "Run option \"--blupm\" writes out the equations only when they are dense", "give \"--dense\" as well"},
      {{"--dense", "--blup", "--blupM"}, "", ""},
      {{"--blup", "--blupm"}, "Run option \"--blupm\"", "or \"--blup\" for the solutions alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "tarsil");
    command_line = args;
    const auto r = testing::capture([] { runoptions(); });
    // The accepted row is checked for not stopping and then left, because the two refusal checks
    // below would fail on it.
    if (*c.line1 == 0) {
      EXPECT_FALSE(r.stopped) << r.stop;
      continue;
    }
    EXPECT_REFUSAL(r, std::string(" ") + c.line1);
    EXPECT_REFUSAL(r, c.line2);
  }
  // With --best the stored matrix gives the sampling errors, whichever
  // option comes first.
  for (const auto& two : {std::vector<std::string>{"--readai", "--best"}, std::vector<std::string>{"--best", "--readai"}}) {
    collect(two);
    // --best by itself clears serrors and --readai sets it, so the result would depend on the
    // order if each just wrote its own value. Both orders have to end with the errors switched on.
    EXPECT_TRUE(options.bestonly && options.readaipars && options.serrors) << two.front();
  }
  // Here --dense comes after --blupm. The pair has to be judged once all options are read, or this
  // order would be refused for lack of an option that follows.
  collect({"--blupm", "--dense"});
  EXPECT_TRUE(options.writemme && options.dense_mme && options.bluponly);
}

// A folder in place of the file of run options holds none: the options the
// user meant to give would be missing.
TEST_F(CollectionTest, RunOptionsFolderIsRefused) {
  // A folder of that name exists but cannot be read as a file. It must not be treated like a
  // missing RunOptions, which is normal and passed over silently.
  fs::create_directory("RunOptions");
  command_line = std::vector<std::string>{"tarsil", "-v"};
  const auto r = testing::capture([] { runoptions(); });
  EXPECT_REFUSAL(r, " \"RunOptions\" in the working folder is a folder, not a file of run options\n");
  EXPECT_REFUSAL(r, "give the run options in a file \"RunOptions\", one a line, or rename the folder");
}

// An option is read in 40 characters: a longer one is refused, from every
// source, rather than cut (what stands past them would be lost).
TEST_F(CollectionTest, LongArgumentIsRefused) {
  // Forty characters are read whole.
  collect({"--aireml30,0." + std::string(26, '0') + "1", "-t"});
  // The text has 13 characters up to the point, then 26 zeros and a 1, which makes 40. If the last
  // character were lost, the criterion would read as 0, so the value 1e-27 shows that it was read
  // whole.
  EXPECT_DOUBLE_EQ(maximise.aiconv_like, 1e-27);
  const std::string arg = "--aireml30,0." + std::string(27, '0') + "1";  // 41 characters
  // Runs the collection with the given arguments behind the program name and hands back the
  // captured outcome, so the same check can be made for each of the three sources.
  auto refused = [](std::vector<std::string> args) {
    args.insert(args.begin(), "tarsil");
    command_line = args;
    return testing::capture([] { runoptions(); });
  };
  EXPECT_REFUSAL(refused({arg, "-t"}), " Run option \"" + arg + "\" (command line) has 41 characters\n"
                                       " ... an option has at most 40 characters: give it shorter\n");
  dir_.write("RunOptions", arg + "\n");
  // No argument is given, so the refusal can come from RunOptions alone. The message names the
  // line there, the RUNOP line below and the command line above.
  EXPECT_REFUSAL(refused({}), "(line 1 of \"RunOptions\") has 41 characters");
  // RunOptions is read before the parameter file, so the long line in it would be refused first
  // and the RUNOP line would not be reached.
  std::filesystem::remove(dir_.path() / "RunOptions");
  dir_.write("long.par", "RUNOP -v " + arg + "\n");
  EXPECT_REFUSAL(refused({"long.par"}), "(RUNOP line) has 41 characters");
}

TEST_F(CollectionTest, MoreEchoLinesThanTheMessageBufferHolds) {
  std::string lines;
  // Each option replaces the one before, so the final count of 300 shows that the last line was
  // reached. The number in each text also makes every echo line distinct.
  for (int i = 1; i <= 300; ++i) lines += "--simul" + std::to_string(i) + "\n";
  dir_.write("RunOptions", lines);
  collect({"-v"});
  EXPECT_EQ(ssimulation.nrepsim, 300);
  ASSERT_EQ(ro::echo_lines.size(), 301u);
  // Every echo line reaches the screen and the log, in order.
  std::istringstream screen(screen_);
  std::string line;
  int n = 0;
  while (std::getline(screen, line)) {
    if (line.rfind(" Read from", 0) == 0) ++n;
  }
  // 300 lines from the file and one from the command line. The message buffer holds 125 lines, so
  // a listing that passed through it once would end early.
  EXPECT_EQ(n, 301);
  EXPECT_NE(screen_.find("--simul300\n Read from command line   :            -v\n"),
            std::string::npos);
  // Number 126 is the first echo line past the 125 of the buffer, where a cut would show.
  EXPECT_NE(log_text().find("--simul126"), std::string::npos);
  // The shared buffer has to be left blank, or echo lines would turn up in the next message that
  // is printed from it.
  for (int i = 1; i <= 125; ++i) EXPECT_EQ(errorlines.errl(i), std::string(120, ' '));
}

// --zero10 and --maxgen40 print messages of their own while the options are still being collected.
// The echo lines are kept in a list apart from the message buffer, so the first must still be -v
// and all four must be there.
TEST_F(CollectionTest, MessagesDoNotDisturbTheEchoLines) {
  dir_.write("RunOptions", "-v\n--zero10\n--maxgen40\n");
  collect({"--pivot0.01"});
  ASSERT_EQ(ro::echo_lines.size(), 4u);
  EXPECT_NE(ro::echo_lines[0].find("-v"), std::string::npos);
  EXPECT_NE(screen_.find(":            --pivot0.01"), std::string::npos);
}

TEST_F(CollectionTest, InversionFileIsNotTakenAsAnOption) {
  collect({"--invert", "m.dat"});
  EXPECT_TRUE(options.invertonly);
  // The file is the last argument, the place where a word would otherwise name the parameter file.
  // It is stored as it stands, without .par, and counts as used.
  EXPECT_EQ(filenames.invinfile, "m.dat");
  EXPECT_EQ(screen_.find("not recognised"), std::string::npos);
  // The option and its file both appear in the echo, although the file is not applied as an
  // option.
  EXPECT_EQ(ro::echo_lines.size(), 2u);
}

TEST_F(CollectionTest, InversionOptionInRunOptionsIsRefused) {
  dir_.write("RunOptions", "--invert\n");
  // An argument is present that could be mistaken for the matrix file. The option stands in
  // RunOptions, so somefile does not belong to it and the file name has to stay empty.
  command_line = std::vector<std::string>{"tarsil", "somefile"};
  EXPECT_REFUSAL(testing::capture([] { runoptions(); }), "must be given on the command line");
  EXPECT_EQ(filenames.invinfile, "");
}

TEST_F(CollectionTest, ContinuationRun) {
  collect({"-c"});
  // A continued run starts directly with AI-REML, search 1, in place of the built-in 6 with its EM
  // rounds at the start. search_may leaves room for a change of the search later on.
  EXPECT_EQ(maximise.search_type, 1);
  EXPECT_FALSE(options.emalgorithm || options.pxem);
  EXPECT_TRUE(options.pxai_set && options.search_may && options.allow_tweak);
  collect({"-c", "--emalg"});
  EXPECT_EQ(maximise.search_type, 5);
  // A search named by the user takes precedence over the choice made for a continued run, and
  // search_may is then cleared. This holds although --emalg comes after -c on the same command
  // line.
  EXPECT_FALSE(options.search_may);
}

TEST_F(CollectionTest, CurrentOptionsListsTheOptionsAndSettings) {
  dir_.write("RunOptions", "--aireml40\n");
  collect({"-v", "run2"});
  // Writes what the collection has left behind: the echo lines with their sources first, then the
  // settings by name. It therefore has to be called after collect.
  write_curropts();
  const std::string text = dir_.read("CurrentOptions");
  EXPECT_NE(text.find("Current Run options"), std::string::npos);
  EXPECT_NE(text.find(" Read from \"RunOptions\" :              --aireml40\n"), std::string::npos);
  EXPECT_NE(text.find(" Read from command line   :            run2\n"), std::string::npos);
  // One letter for each of the indices 0 to 7, T or F. The name is padded so that the values begin
  // in the same column on every line.
  EXPECT_NE(text.find(" logdiagonals    F F F F F F F F\n"), std::string::npos);
  EXPECT_NE(text.find(" search_type     1\n"), std::string::npos);
  EXPECT_NE(text.find(" aireml_its      40\n"), std::string::npos);
  EXPECT_NE(text.find(" verbose         T\n"), std::string::npos);
  EXPECT_NE(text.find(" parameter file: \"run2.par\"\n"), std::string::npos);
}

}  // namespace
}  // namespace tarsil

