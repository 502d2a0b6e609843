// Run options: the options that choose the run (the analyses instead of an
// estimation, the forms of the iterative solution, the other run modes, the
// listings), the screen and the parameter file, and how each is applied.
#include "main/runoptions.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "main/runoptions_text.h"
#include "services/trzroutines.h"
#include "solve/solvers.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/densemme.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/ggibbs.h"
#include "state/hhinverse.h"
#include "state/iinversion.h"
#include "state/itsum.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/pevgibbs.h"
#include "state/plpool.h"
#include "state/px_lnklst.h"
#include "state/singlestep.h"
#include "state/solveits.h"
#include "state/ssimulation.h"

namespace tarsil {

namespace runopts {

namespace {

// The last command-line argument names the parameter file; ".par" is added
// to a short name that does not end in it.
void set_parfile() {
  // An option from RunOptions or the RUNOP line has no argument behind it that could be read again
  // in full, so there the option text itself serves as the name.
  std::string name = trim_right(arg);
  // The option text is cut to 40 characters; the name as given decides
  // whether it fits.
  if (iarg >= 1 && !runop_words) name = full_argument(iarg);
  // The length is checked before the suffix is added. As only names under 26 characters get one,
  // the suffix takes a name to 29 characters at most.
  base::check_fits(name, FilenamesBlock::name_length, "Name of parameter file");
  const std::size_t l = name.size();
  // A name under four characters is compared with the beginning of ".par" instead, because l - 4
  // would wrap round for an unsigned size and compare would throw. An empty name, "." or ".pa"
  // thus counts as having the suffix and stays as it is, while "a" becomes "a.par". The comparison
  // minds the case: "x.PAR" becomes "x.PAR.par".
  const bool has_par = l >= 4 ? name.compare(l - 4, 4, ".par") == 0 : name == std::string(".par").substr(0, l);
  if (l < 26 && !has_par) name += ".par";
  filenames.parfile = name;
}

// Clears hlamb_set first and fills in lambda last, so that a plain --hinv after --hinvl0.95 goes
// back to 1.0 rather than keeping the earlier value. Positions in the option text count from 1: in
// --hinvl0.95 the letter l is at 7 and the number starts at 8.
void option_hinv() {
  options.hinvonly = options.minpar = options.no_reduce_peds = options.noprune = true;
  hhinverse.hlamb_set = false;
  options.supernode = false;
  if (length() >= 8 && (at(7) == 'l' || at(7) == 'L')) {
    const auto v = try_real(8, arg_length);
    if (!v)
      bad_value("can not read the lambda from " + quoted_field(8, arg_length),
                "give the lambda as a number right after the letter, e.g. --hinvl0.95");
    // Reading *v relies on bad_value ending the run: an empty result must not get this far.
    hhinverse.hlambda = *v;
    hhinverse.hlamb_set = true;
    say("h_lambda = ", hhinverse.hlambda);
  }
  if (!hhinverse.hlamb_set) hhinverse.hlambda = 1.0;
}

// Shared by the rows of --blup and --snpb, which add their own flags after the call. It switches
// off the estimation and the iterative and single-step solutions, so that flags left by an option
// applied before do not compete with bluponly.
void option_blup() {
  options.bluponly = options.emalgorithm = options.noprune = true;
  options.aireml = options.pxem = options.estimate = options.solvitonly = options.s1step = false;
}

// Serves --gibbs, --gibbb and --gibbz, told apart by the text from position 3 on. Up to four
// counts follow, split at the commas. A count that is left out keeps the value it had:
// --gibbs5000,500 sets nrgibbs and nburn and leaves nthin and ninter alone.
void option_gibbs() {
  options.emalgorithm = options.gibbsonly = true;
  options.aireml = options.pxem = options.estimate = false;
  // The form given last counts (--gibbb after --gibbz samples in blocks).
  ggibbs.muvsample = sub_is(3, "gibbz");
  ggibbs.blox = sub_is(3, "gibbb");
  if (length() < 8) return;
  const std::string give = "give counts of 0 or more: --gibbs<samples>[,<burn-in>[,<thinning>[,<interval>]]]";
  auto count = [&](int p, int q, const char* what) { return read_count(p, q, what, 0, give); };
  // The positions of the first three commas, 0 for one that is not there. For --gibbs5000,500,10,2
  // they are 12, 16 and 19, and the counts are read from 8-11, 13-15, 17-18 and 20.
  const auto [c1, c2, c3] = commas3();
  if (c1 == 0) {
    ggibbs.nrgibbs = count(8, arg_length, "number of samples");
    return;
  }
  ggibbs.nrgibbs = count(8, c1 - 1, "number of samples");
  if (c2 == 0) {
    ggibbs.nburn = count(c1 + 1, arg_length, "burn-in");
    return;
  }
  ggibbs.nburn = count(c1 + 1, c2 - 1, "burn-in");
  if (c3 == 0) {
    ggibbs.nthin = count(c2 + 1, arg_length, "thinning");
    return;
  }
  ggibbs.nthin = count(c2 + 1, c3 - 1, "thinning");
  ggibbs.ninter = count(c3 + 1, arg_length, "interval");
}

// Resets the flags of the competing solutions, then reads an optional letter a or the letters gs,
// and after them an optional exponent. Without an exponent the convergence criteria stay as they
// were.
void option_solvit() {
  options.no_reduce_peds = options.noprune = options.solvitonly = true;
  options.emalgorithm = options.aireml = options.pxem = options.bluponly = options.s1step = false;
  // Clearing gauss here lets a later --solvit undo an earlier --solvitgs; the branch for gs below
  // sets it again.
  solveits.gauss = options.supernode = options.estimate = false;
  const int l = length();
  // p is the last position already read: 8 after --solvit, 9 after --solvita. The exponent is then
  // looked for at p + 1 in both cases.
  int p = 8;
  if (l > 8 && (at(9) == 'a' || at(9) == 'A')) {
    singlestep.how_precond = "diagonals";
    p = 9;
    say("SOLVIT: Pre-conditioner set to " + preconditioner_named(singlestep.how_precond));
  }
  if (l > p) {
    if (is_digit(field(p + 1, p + 1))) {
      // With --solvita8 the digit is at position 10, which gives criteria of 1e-8 and 1e-10.
      solveits.c_conver = read_criterion_exponent(p + 1, "--solvit8");
      solveits.d_conver = 0.01 * solveits.c_conver;
      say("SOLVIT: Convergence criterion set to", solveits.c_conver, solveits.d_conver);
    } else if (p == 8 && sub_is(9, "gs")) {
      // Reached only without the letter a, so --solvitags is refused below. This form sets
      // c_conver alone and leaves d_conver as it was.
      solveits.gauss = true;
      if (l >= 11) {
        solveits.c_conver = read_criterion_exponent(11, "--solvitgs8");
        say("SOLVIT: Convergence criterion set to", solveits.c_conver);
      }
    } else {
      bad_value("can not read " + quoted_field(p + 1, arg_length),
                "give --solvit[a]<n> or --solvitgs<n>, n the exponent of the convergence criterion 10**(-n)");
    }
  }
  datavecs.ndprint = 200000;
  datafile.nd1print = 1000000;
  geninverse.nginprn = 1000000;
  px_lnklst.npxlnk = 2000000;
}

// Works in layers: first the settings common to the three forms, then the preconditioner and
// criteria of the form, and last what the user wrote after the name. The order matters, since the
// user's letter and exponent must overwrite the built-in choice. With --s5stepb6 the
// preconditioner goes from "diagonals" to "diagblock" and the criteria from 1e-8 and 1e-10 to 1e-6
// and 1e-8.
void option_single_step() {
  options.no_reduce_peds = options.noprune = true;
  options.emalgorithm = options.aireml = options.pxem = options.dense_mme = false;
  options.supernode = options.estimate = options.bluponly = options.solvitonly = false;
  datavecs.ndprint = 250000;
  datafile.nd1print = 1000000;
  geninverse.nginprn = 1000000;
  px_lnklst.npxlnk = 5000000;
  singlestep.krndgin = -1;
  singlestep.krndmark = -9;
  // The digit in the name, at position 4 of --s1step, --s2step and --s5step, tells the forms
  // apart.
  const char form = at(4);
  // All three forms run the single-step solve; --s2step and --s5step are
  // its variants (diagonal preconditioner, and tighter criteria for the
  // second), flagged apart for the steps that treat them differently.
  options.s1step = true;
  // Both flags are assigned rather than just switched on, so the form applied last leaves no flag
  // of another form behind.
  options.s2step = form == '2';
  options.s5step = form == '5';
  if (form == '1') {
    singlestep.how_precond = "imprssor";
  } else {
    singlestep.how_precond = "diagonals";
  }
  if (form == '5') {
    solveits.c_conver = 1e-8;
    solveits.d_conver = 1e-10;
  }
  const int l = length();
  int p = 8;
  if (l > 8) {
    // The cast keeps tolower defined for characters with a negative value. A character other than
    // a to d gives a null name, p stays at 8, and the same position is then tried as the start of
    // the exponent.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(at(9))));
    const char* name = c == 'a'   ? "diagonals"
                       : c == 'b' ? "diagblock"
                       : c == 'c' ? "genoblock"
                       : c == 'd' ? "diaggenos"
                                  : nullptr;
    if (name) {
      singlestep.how_precond = name;
      p = 9;
      say("S1/2STEP: Pre-conditioner set to " + preconditioner_named(singlestep.how_precond));
    }
  }
  if (l > p) {
    // Still needed after the check against the written forms: a value there may hold the letter e,
    // so --s1stepe5 fits the pattern and is turned away only here.
    if (!is_digit(field(p + 1, p + 1)))
      bad_value("can not read " + quoted_field(p + 1, arg_length),
                "give a preconditioner letter a to d and/or n, the exponent of the criterion 10**(-n), e.g. --s1stepb8");
    solveits.c_conver = read_criterion_exponent(p + 1, "--s1step8");
    solveits.d_conver = 0.01 * solveits.c_conver;
    say("S1/2STEP: Convergence criterion set to", solveits.c_conver, solveits.d_conver);
  }
}

// The name of the file to be imputed must already be in filenames.imputefile when this option is
// applied, as the test for an existing file is made at once.
void option_impute() {
  options.imputeonly = true;
  const std::string name = trim_right(filenames.imputefile);
  std::error_code ec;
  // The form of exists with an error code does not throw. If the file system can not answer, the
  // result is false and the run goes on as if the file were not there.
  if (std::filesystem::exists(name, ec)) {
    buffer_line(1, "impute only specified but \"" + name + "\" already exists");
    buffer_line(2, " ... will not overwrite: delete or rename");
    write_errlines(1, 2, true);
  }
}

// Sets solvitonly as --solvit does, but leaves the convergence criteria and the preconditioner
// alone. A set-up digit is required, unlike the exponent of --solvit.
void option_sweet() {
  options.sweetfa = options.solvitonly = true;
  numbers.isweet = 0;
  // The set-up: the number of pairs of random effects solved together,
  // one digit right after the letters.
  const std::string give = "give the set-up, one digit from 1 to 9 (pairs of random effects solved together), e.g. --sweet1";
  if (length() < 8) bad_value("no set-up", give);
  // The whole rest of the text is read as one number, so --sweet12 gives 12 and is refused by the
  // range, not cut to 1.
  const auto d = try_int(8, arg_length);
  if (!d || *d < 1 || *d > 9) bad_value("the set-up " + quoted_field(8, arg_length) + " is not a digit from 1 to 9", give);
  numbers.isweet = *d;
}

// Puts back the built-in values before reading the text, so a plain --sample after --sample5000
// draws 10000 again. The letters cov move the start of the count from position 9 to 12.
void option_sample() {
  options.aisample_only = true;
  ssimulation.nrepsim = 10000;
  options.singlemat = ssimulation.truncate = ssimulation.appendd = false;
  ssimulation.fudgeai = 0;
  if (sub_is(9, "cov")) {
    options.samplechols = false;
    if (length() >= 12)
      ssimulation.nrepsim = read_count(12, arg_length, "number of samples", 1, "give 1 or more, e.g. --samplecov5000");
  } else {
    options.samplechols = true;
    if (length() >= 9)
      ssimulation.nrepsim = read_count(9, arg_length, "number of samples", 1, "give 1 or more, e.g. --sample5000");
  }
}

// Starts from the settings of --invert ("DQJ", "FULL", 1e-6) and changes them when the three
// letters from position 6 on name another form. For --invert these are "ert", which match none of
// the branches, so the starting values stand.
void option_inv() {
  options.invertonly = true;
  iinversion.invmode = "DQJ";
  iinversion.eigmin = 1e-6;
  iinversion.eigmin_given = false;
  iinversion.matmode = "FULL";
  if (sub_is(6, "rev")) {
    iinversion.invmode = "REV";
  } else if (sub_is(6, "eig")) {
    iinversion.invmode = "EIG";
    if (length() >= 9) {
      iinversion.eigmin = read_real(9, arg_length);
      // Tells a minimum that the user wrote from the built-in 1e-6, which eigmin alone could not
      // show if both were the same number.
      iinversion.eigmin_given = true;
    }
  } else if (sub_is(6, "spa")) {
    // The only form that changes matmode as well; the two settings have to go together for the
    // sparse inverse.
    iinversion.invmode = "SPA";
    iinversion.matmode = "SPAR";
  } else if (sub_is(6, "lap")) {
    iinversion.invmode = "LAP";
  }
  // The matrix file is the next command-line argument. Only an option on
  // the command line has one: in RunOptions or on the RUNOP line, and as
  // the last argument, the option is refused rather than given a file name
  // that the user did not write.
  const bool on_command_line = iarg >= 1 && !runop_words;
  if (!on_command_line) {
    refuse("Option \"" + trim_right(arg) + "\" must be given on the command line,",
           "followed by the name of the matrix file");
  }
  // iarg is the place of this option and nargs that of the last argument. In "--invert A.mat" they
  // are 1 and 2, so argument 2 is read; with iarg equal to nargs nothing follows.
  if (iarg >= nargs) {
    refuse("Option \"" + trim_right(arg) + "\" expects the name of the matrix file",
           "as the next command-line argument - none given");
  }
  // Read with full_argument because the option text is cut to 40 characters, which could shorten a
  // file name unnoticed.
  const std::string name = full_argument(iarg + 1);
  base::check_fits(name, FilenamesBlock::name_length, "Name of matrix file");
  filenames.invinfile = name;
  // Marks the next argument as used up here, so that the file name is not taken for an option or a
  // parameter file in its turn.
  consumed = true;
}


void opt_verbose() {
  options.verbose = true;
  options.terse = false;
  // Assigned from the text each time, so -v after -v2 switches verbose2 off again.
  options.verbose2 = at(3) == '2';
}

// Neither branch clears the flag of the other. That --like1 and --valid are not both in force
// rests on refuse_two_runs, where they are listed as different runs.
void opt_like1_or_valid(bool like1) {
  if (like1) {
    options.loglikeonly = true;
  } else {
    options.validateonly = true;
  }
  options.pxai_set = true;
  maximise.search_type = 0;
  options.pxem = options.emalgorithm = false;
}

void opt_solvmax() {
  // The iterate limit of the iterative solvers.
  const std::string give = "give the largest number of iterates, 1 or more, e.g. --solvmax100000 (built-in 50000)";
  // The name takes nine characters, so a shorter text than ten has no number; unlike --simul, this
  // option has no meaning without one.
  if (length() < 10) bad_value("no number of iterates", give);
  solveits.maxiter = read_count(10, arg_length, "number of iterates", 1, give);
  say("SOLVIT: Maximum no. of iterates set to", solveits.maxiter);
}

// The count goes back to 1 first, so --simul after --simul10 makes a single replicate.
void opt_simul() {
  options.simulonly = true;
  ssimulation.seeds_set = options.simulform = false;
  ssimulation.nrepsim = 1;
  // A number of replicates below 1 is refused here, before any file is
  // written.
  if (length() >= 8)
    ssimulation.nrepsim =
        read_count(8, arg_length, "number of replicates", 1, "give 1 or more, e.g. --simul10 (--simul alone: 1)");
}

}  // namespace

// The screen, continuation runs and the best point so far.
std::vector<KnownOption> screen_and_continuation_options() {
  using M = KnownOption::Match;
  // The first text of each help line is more than help: refuse_text_past_forms builds its patterns
  // from it. With the forms "-v" and "-v2" written here, "-v3" is refused. A new form of an option
  // must therefore be added to its help lines, or it will not be accepted.
  return {
    {"-v", M::prefix, opt_verbose,
     {{"-v", "Verbose screen output"}, {"-v2", "As -v (no more output in this version)"}}},
    {"-t", M::prefix, [] {
       // The counterpart of opt_verbose: each clears what the other sets, so the later of -v and
       // -t decides.
       options.terse = true;
       options.verbose = options.verbose2 = false;
     }, {{"-t", "Terse screen output: no iterate lines"}}},
    {"-c", M::prefix, [] { options.continew = true; },
     {{"-c", "Continuation run (from \"BestPoint\" of an earlier run)"}}},
    {"--best", M::prefix, [] {
       // Also switches on what -c does, so --best needs no -c beside it.
       options.bestonly = options.continew = true;
       // The sampling errors that --readai asks for stay, whichever of
       // the two options comes first.
       options.serrors = options.readaipars;
     }, {{"--best", "Results of the best point so far (\"BestSoFar.out\")"}}},
    {"--readai", M::prefix, [] { options.readaipars = options.serrors = true; },
     {{"--readai", "With --best: sampling errors from \"AvInfoCovs\""}}},
  };
}

// The analyses a run carries out instead of an estimation, and the forms of
// the iterative solution.
std::vector<KnownOption> analysis_run_options() {
  using M = KnownOption::Match;
  // Help lines with an empty form, as under --s1step, only carry on the description; written_forms
  // passes over them, so they add nothing to what is accepted. The part [a-d] in a form stands for
  // one optional letter, not for optional text.
  return {
    {"--tolp", M::prefix, [] {
       options.snipit = true;
       options.estimate = false;
     }, {{"--tolp", "GWAS: each SNP of \"QTLAllels.dat\" fitted in turn"}}},
    {"--hinv", M::prefix, option_hinv,
     {{"--hinv", "Set up the H-inverse only (\"<effect>.gin\", \"<effect>.codes\")"},
      {"--hinvl<lambda>", "As --hinv, with lambda given"}}},
    {"--blup", M::prefix, [] {
       option_blup();
       // The form given last counts: --blup after --blupm writes no
       // equations.
       options.writemme = at(7) == 'm' || at(7) == 'M';
       // Keeps the option as the user wrote it, and empties it when a later --blup takes back the
       // writing of the equations.
       blupm_text = options.writemme ? trim_right(arg) : std::string();
     }, {{"--blup", "Solve the equations directly at the given covariances"},
         {"--blupm", "As --blup with --dense, and write out the equations"}}},
    {"--snpb", M::prefix, [] {
       // option_blup comes first for the common flags; the dense equations are then asked for in
       // full rather than packed storage.
       option_blup();
       options.snpblup = options.dense_mme = true;
       densemme.dense_pack = false;
     }, {{"--snpb", "SNP-BLUP (SPECIAL MARKER; the genotypes a USR basis): dense equations solved"}}},
    {"--pev", M::prefix, [] { pevgibbs.pevonly = true; }, {{"--pev", "Accepted; changes nothing in this version"}}},
    {"--gibbs", M::prefix, option_gibbs,
     {{"--gibbs[<n>[,<b>[,<t>[,<i>]]]]", "Gibbs sampling (not carried out by this version)"}}},
    {"--gibbb", M::prefix, option_gibbs,
     {{"--gibbb[<n>[,<b>[,<t>[,<i>]]]]", "As --gibbs, in blocks (not carried out)"}}},
    {"--gibbz", M::prefix, option_gibbs,
     {{"--gibbz[<n>[,<b>[,<t>[,<i>]]]]", "As --gibbs, multivariate (not carried out)"}}},
    {"--solvmax", M::prefix, opt_solvmax,
     {{"--solvmax<n>", "Maximum no. of iterates of iterative solvers (50000)"}}},
    {"--solvit", M::prefix, option_solvit,
     {{"--solvit[<e>]", "Solve mixed model equations iteratively"},
      {"--solvita[<e>]", "As --solvit, with the diagonal preconditioner"},
      {"--solvitgs[<e>]", "As --solvit, by Gauss-Seidel iteration"}}},
    {"--s1step", M::prefix, option_single_step,
     {{"--s1step[a-d][<e>]", "Solve \"single-step\" mixed model equations (iterative)"},
      {"", "preconditioner a diagonals, b blocks of animals,"},
      {"", "c genotyped block, d diagonals & genotyped block;"},
      {"", "criteria 10**(-e) and 10**(-e-2) (e: 7)"}}},
    {"--s2step", M::prefix, option_single_step,
     {{"--s2step[a-d][<e>]", "As --s1step, with the diagonal preconditioner"}}},
    {"--s5step", M::prefix, option_single_step,
     {{"--s5step[a-d][<e>]", "As --s2step, criteria 1e-8 and 1e-10; MARKER lines"}}},
    {"--impute", M::prefix, option_impute,
     {{"--impute", "No imputation: skips the check of the data order"}}},
    {"--hdf5", M::prefix, [] { options.hdf5 = true; }, {{"--hdf5", "Accepted; changes nothing in this version"}}},
    {"--like1", M::prefix, [] { opt_like1_or_valid(true); }, {{"--like1", "Single likelihood evaluation only"}}},
    {"--valid", M::prefix, [] { opt_like1_or_valid(false); }, {{"--valid", "Log L of the points of \"PenBestPoints.dat\""}}},
    {"--mmeout", M::prefix, [] {
       // May be given together with --solvit, as both belong to the same run in option_roles.
       // Clearing gauss here means that --mmeout after --solvitgs takes the Gauss-Seidel choice
       // back.
       options.solvitonly = options.writemme = true;
       options.emalgorithm = options.aireml = options.pxem = solveits.gauss = false;
       singlestep.how_precond.assign(1, 'x');  // (assign: avoids a false -Wrestrict of GCC 12)
     }, {{"--mmeout", "Write out complete MME & solve iteratively"}}},
    {"--sweet", M::prefix, option_sweet, {{"--sweet<d>", "Iterative solution, alternative set-up d (1 to 9)"}}},
    {"--donly", M::prefix, [] { solveits.diagsonly = options.solvitonly = true; },
     {{"--donly", "Iterative solution, diagonals only in the blocks"}}},
    {"--ampair", M::prefix, [] { options.ampaired = options.solvitonly = true; },
     {{"--ampair", "Iterative solution, correlated random effects paired"}}},
  };
}

// Pre-processed input, the other runs (simulation, set-up, pooling,
// sampling, subsets, inversion), the listings, the screen details and the
// parameter file.
std::vector<KnownOption> input_and_other_run_options() {
  using M = KnownOption::Match;
  // The last row has no name and no help. It hands the parameter file to set_parfile, and
  // refuse_text_past_forms leaves it alone because its match is not a prefix.
  return {
    {"--ppproc", M::prefix, [] { options.pedpreproc = true; },
     {{"--ppproc", "Pre-processed pedigree file (5 values a line)"}}},
    {"--dpproc", M::prefix, [] { options.datpreproc = true; },
     {{"--dpproc", "Data file of level numbers instead of codes"}}},
    {"--recoded", M::prefix, [] { options.recoded = true; },
     {{"--recoded", "Accepted; changes nothing in this version"}}},
    {"--simul", M::prefix, opt_simul, {{"--simul[<n>]", "Simulate data (n replicates, built-in 1)"}}},
    {"--fixseeds", M::prefix, [] { options.fixseeds = true; },
     {{"--fixseeds", "Fixed seeds for the random number generator"}}},
    {"--setup", M::prefix, [] {
       options.setup_only = options.verbose = true;
       // Assigned either way, so --setup after --setuplrg returns to the ordinary store.
       options.setuplrg = sub_is(8, "lrg");
     }, {{"--setup", "Carry out set-up steps only"}, {"--setuplrg", "As --setup, with a larger store of the equations"}}},
    {"--quapp", M::prefix, [] { options.quapponly = true; },
     {{"--quapp", "Quadratic approximation of profile likelihood"}}},
    {"--itsum", M::prefix, [] {
       // poolcovs is shared with --pool; itsumcov here and penpool there tell the two apart. The
       // factor is 1 + n/100, so --itsum5 gives 1.05 and --itsum alone 1.0.
       options.poolcovs = options.itsumcov = true;
       itsum.itsum_diafact = 1.0;
       if (length() >= 8)
         itsum.itsum_diafact =
             1.0 + 0.01 * read_int(8, arg_length,
                                   "give --itsum<n>, n a whole number (the variances are multiplied by 1 + n/100), "
                                   "e.g. --itsum5",
                                   "percentage");
     }, {{"--itsum[<n>]", "Iterative summation of expanded part matrices"}}},
    {"--pool", M::prefix, [] {
       options.poolcovs = options.penpool = true;
       plpool.pseuped_set = options.emalgorithm = options.aireml = false;
       // Takes the floor as it is when the option is applied; a change of numbers.eigen_floor
       // after that does not reach part_small.
       plpool.part_small = numbers.eigen_floor;
       penalties.ptune = -1.0;
     }, {{"--pool", "Pool estimates from part analyses using PL approach"}}},
    {"--sample", M::prefix, option_sample,
     {{"--sample[<n>]", "Sample estimates of covariances (n samples: 10000)"},
      {"--samplecov[<n>]", "As --sample, on the scale of the covariances"}}},
    {"--subset", M::prefix, [] {
       options.bivarsplits = true;
       // Pairs are the built-in kind and are set first, so --subset after --subset1 goes back to
       // them.
       model.subset_type = 2;
       if (length() >= 9)
         model.subset_type =
             read_int(9, arg_length, "give 1 (one trait each), 2 (pairs, as --subset alone) or 3 (a subset typed in), "
                                     "e.g. --subset2",
                                     "kind of subsets");
     }, {{"--subset[<n>]", "Write out parameter files for subsets of traits"}}},
    {"--inv", M::prefix, option_inv,
     {{"--invert <file>", "Invert the matrix of <file> into <file>.inv"},
      {"--inveig[<min>] <file>", "As --invert, eigenvalues below min raised to it"},
      {"--invrev <file>", "As --invert, pivots in reverse order"},
      {"--invspa <file>", "As --invert, sparse (elements within the factor)"},
      {"--invlap <file>", "As --invert, by LAPACK in packed storage"}}},
    {"--limit", M::prefix, [] { print_param_limits(); }, {{"--limit", "List hard-coded program limitations"}}},
    {"--help", M::prefix, [] { print_runopts(); }, {{"--help", "Produce this list"}}},
    {"-d", M::prefix, [] { options.details = options.verbose = options.print_times = true; },
     {{"-d", "Detailed screen output, with times"}}},
    {"-qj", M::prefix, [] { options.quorl = true; }, {{"-qj", "Extra trace files of the estimation"}}},
    {"--tex", M::prefix, [] { options.texfile = true; }, {{"--tex", "Write out .tex files"}}},
    {"--dare", M::prefix, [] { options.daredevil = true; }, {{"--dare", "Accept combinations that are otherwise refused"}}},
    {"", M::parameter_file, set_parfile, {}},
  };
}


}  // namespace runopts

}  // namespace tarsil
