// Run options: the options the reader knows, their matching and how each
// is applied.
#include "main/runoptions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <tuple>
#include <string>
#include <utility>

#include "covariances/pivot_limit.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/parfile/parlines.h"
#include "main/runoptions_text.h"
#include "main/tarsil.h"
#include "solve/solvers.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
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
#include "state/parameters.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/pevgibbs.h"
#include "state/plpool.h"
#include "state/px_lnklst.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/singlestep.h"
#include "state/snp_analyses.h"
#include "state/socialeffects.h"
#include "state/solveits.h"
#include "state/sparse.h"
#include "state/ssimulation.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace runopts {

namespace {

// The last command-line argument names the parameter file; ".par" is added
// to a short name that does not end in it.
void set_parfile() {
  std::string name = trim_right(arg);
  // The option text is cut to 40 characters; the name as given decides
  // whether it fits.
  if (iarg >= 1 && !runop_words) name = full_argument(iarg);
  base::check_fits(name, FilenamesBlock::name_length, "Name of parameter file");
  const std::size_t l = name.size();
  const bool has_par = l >= 4 ? name.compare(l - 4, 4, ".par") == 0 : name == std::string(".par").substr(0, l);
  if (l < 26 && !has_par) name += ".par";
  filenames.parfile = name;
}

void option_hinv() {
  options.hinvonly = options.minpar = options.no_reduce_peds = options.noprune = true;
  hhinverse.hlamb_set = false;
  options.supernode = false;
  if (length() >= 8 && (at(7) == 'l' || at(7) == 'L')) {
    const auto v = try_real(8, arg_length);
    if (!v)
      bad_value("can not read the lambda from " + quoted_field(8, arg_length),
                "give the lambda as a number right after the letter, e.g. --hinvl0.95");
    hhinverse.hlambda = *v;
    hhinverse.hlamb_set = true;
    say("h_lambda = ", hhinverse.hlambda);
  }
  if (!hhinverse.hlamb_set) hhinverse.hlambda = 1.0;
}

void option_blup() {
  options.bluponly = options.emalgorithm = options.noprune = true;
  options.aireml = options.pxem = options.estimate = options.solvitonly = options.s1step = false;
}

void option_gibbs() {
  options.emalgorithm = options.gibbsonly = true;
  options.aireml = options.pxem = options.estimate = false;
  // The form given last counts (--gibbb after --gibbz samples in blocks).
  ggibbs.muvsample = sub_is(3, "gibbz");
  ggibbs.blox = sub_is(3, "gibbb");
  if (length() < 8) return;
  const std::string give = "give counts of 0 or more: --gibbs<samples>[,<burn-in>[,<thinning>[,<interval>]]]";
  auto count = [&](int p, int q, const char* what) { return read_count(p, q, what, 0, give); };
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

void option_solvit() {
  options.no_reduce_peds = options.noprune = options.solvitonly = true;
  options.emalgorithm = options.aireml = options.pxem = options.bluponly = options.s1step = false;
  solveits.gauss = options.supernode = options.estimate = false;
  const int l = length();
  int p = 8;
  if (l > 8 && (at(9) == 'a' || at(9) == 'A')) {
    singlestep.how_precond = "diagonals";
    p = 9;
    say("SOLVIT: Pre-conditioner set to " + preconditioner_named(singlestep.how_precond));
  }
  if (l > p) {
    if (is_digit(field(p + 1, p + 1))) {
      solveits.c_conver = read_criterion_exponent(p + 1, "--solvit8");
      solveits.d_conver = 0.01 * solveits.c_conver;
      say("SOLVIT: Convergence criterion set to", solveits.c_conver, solveits.d_conver);
    } else if (p == 8 && sub_is(9, "gs")) {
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
  const char form = at(4);
  // All three forms run the single-step solve; --s2step and --s5step are
  // its variants (diagonal preconditioner, and tighter criteria for the
  // second), flagged apart for the steps that treat them differently.
  options.s1step = true;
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
    if (!is_digit(field(p + 1, p + 1)))
      bad_value("can not read " + quoted_field(p + 1, arg_length),
                "give a preconditioner letter a to d and/or n, the exponent of the criterion 10**(-n), e.g. --s1stepb8");
    solveits.c_conver = read_criterion_exponent(p + 1, "--s1step8");
    solveits.d_conver = 0.01 * solveits.c_conver;
    say("S1/2STEP: Convergence criterion set to", solveits.c_conver, solveits.d_conver);
  }
}

void option_impute() {
  options.imputeonly = true;
  const std::string name = trim_right(filenames.imputefile);
  std::error_code ec;
  if (std::filesystem::exists(name, ec)) {
    buffer_line(1, "impute only specified but \"" + name + "\" already exists");
    buffer_line(2, " ... will not overwrite: delete or rename");
    write_errlines(1, 2, true);
  }
}

void option_sweet() {
  options.sweetfa = options.solvitonly = true;
  numbers.isweet = 0;
  // The set-up: the number of pairs of random effects solved together,
  // one digit right after the letters.
  const std::string give = "give the set-up, one digit from 1 to 9 (pairs of random effects solved together), e.g. --sweet1";
  if (length() < 8) bad_value("no set-up", give);
  const auto d = try_int(8, arg_length);
  if (!d || *d < 1 || *d > 9) bad_value("the set-up " + quoted_field(8, arg_length) + " is not a digit from 1 to 9", give);
  numbers.isweet = *d;
}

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
      iinversion.eigmin_given = true;
    }
  } else if (sub_is(6, "spa")) {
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
  if (iarg >= nargs) {
    refuse("Option \"" + trim_right(arg) + "\" expects the name of the matrix file",
           "as the next command-line argument - none given");
  }
  const std::string name = full_argument(iarg + 1);
  base::check_fits(name, FilenamesBlock::name_length, "Name of matrix file");
  filenames.invinfile = name;
  consumed = true;
}

void option_chooz() {
  constexpr std::int32_t hard_limit = 2112345678;
  options.choosezhz = true;
  numbers.newczhz = -1;
  if (!pass_flag) return;
  if (length() < 10) {
    buffer_line(1, "Option CHOOZHZ: expect value for new size as input from terminal!");
    write_errlines(1, 1, false);
    return;
  }
  // A value that cannot be read is not taken for none (which asks for the
  // size at the terminal).
  const auto v = try_int(10, arg_length);
  if (!v) {
    bad_value("can not read the size from " + quoted_field(10, arg_length),
              "give a whole number of non-zero elements, e.g. --choozhz50000000 (0: the largest; alone: asked for)");
  } else if (*v == 0) {
    numbers.newczhz = hard_limit;
    buffer_line(1, "   Option CHOOZHZ: size set to", numbers.newczhz);
    write_errlines(1, 1, false);
  } else if (*v < 0) {
    // A negative size is no size (the value is within the 4-byte range).
    bad_value("the size " + quoted_field(10, arg_length) + " is below 0",
              "give a whole number of non-zero elements, e.g. --choozhz50000000 (0: the largest; alone: asked for)");
  } else if (*v <= hard_limit) {
    numbers.newczhz = *v;
    buffer_line(1, "   Option CHOOZHZ: size set to", numbers.newczhz);
    write_errlines(1, 1, false);
  } else {
    numbers.newczhz = hard_limit;
    buffer_line(1, "   Option CHOOZHZ: value larger than hard-coded limit" + trim_right(arg));
    buffer_line(2, "   -> value set to this limit", numbers.newczhz);
    write_errlines(1, 2, false);
  }
  // An array that the memory cannot hold names the option that sized it.
  if (numbers.newczhz > 1)
    base::note_size_origin(numbers.newczhz,
                           "run option \"" + trim_right(arg) + "\" (a capacity of " +
                               std::to_string(numbers.newczhz) + " elements of the coefficient matrix)",
                           "give a smaller capacity, --choozhz<n>, or leave the option out to let the run size it");
}

void option_maxgen() {
  if (!pass_flag) return;
  // The number of generations follows the letters directly, of one digit
  // or more (--maxgen5, --maxgen05 and --maxgen20 alike); more than 30 are
  // cut to 30 below.
  // Without a number the option would set nothing.
  const std::string give = "give the number of generations from 1 to 30, e.g. --maxgen20 (built-in 24)";
  if (length() < 9) bad_value("no number of generations", give);
  const std::int32_t n = read_int(9, arg_length);
  if (n < 1) bad_value("the number of generations " + quoted_field(9, arg_length) + " is below 1", give);
  nnrminverse.maxgen = n;
  int k = 2;
  if (nnrminverse.maxgen >= 31) {
    k = 1;
    buffer_line(1, "   Maximum for \"maxgen\" allowed is 30 - found", nnrminverse.maxgen);
    nnrminverse.maxgen = 30;
  }
  buffer_line(2, "   Maximum no. of generations for Tier's algorithm set to", nnrminverse.maxgen);
  nnrminverse.mglen = (std::int32_t{1} << nnrminverse.maxgen) + 24;
  buffer_line(3, "   -> resulting size of arrays to be allocated", nnrminverse.mglen);
  write_errlines(k, 3, false);
}

// A maximiser that takes derivatives: what an earlier derivative-free
// search or --emai chose does not stay behind (the maximiser option given
// last chooses the maximiser).
void derivative_maximiser() {
  options.derfree_set = false;
  options.emai = false;
  maximise.bad_start = false;
  maximise.bad_doublings = 0;
}

// Comma-separated values from position first: iterates, then one or two
// more values; a value is read only when the text reaches first.
void option_aireml() {
  derivative_maximiser();
  maximise.search_type = 1;
  options.pxai_set = true;
  options.emalgorithm = options.pxem = false;
  if (length() < 9) return;
  const std::string give = "give --aireml<iterates>[,<criterion>]: iterates 0 or more (0: the built-in limit), "
                           "a criterion above 0";
  const int c1 = comma1();
  if (c1 == 0) {
    maximise.aireml_its = read_count(9, arg_length, "number of iterates", 0, give);
  } else {
    maximise.aireml_its = read_count(9, c1 - 1, "number of iterates", 0, give);
    maximise.aiconv_like = read_positive(c1 + 1, arg_length, "convergence criterion", give);
  }
}

void option_modaim() {
  if (length() < 9) return;
  const int c = comma1();
  if (c > 0) {
    maximise.modify_chol = 2;
    // Nothing after the comma: the built-in factor.
    const auto v = try_real(c + 1, arg_length);
    if (!v && !trim_right(field(c + 1, arg_length)).empty())
      bad_value("can not read the factor from " + quoted_field(c + 1, arg_length),
                "give the factor as a number after the comma, e.g. --modaim,1.5");
    // The factor scales the shift of the eigenvalues: one of 0 or less (or
    // not finite) would be passed over, and the run would not do what the
    // option says.
    if (v && !(*v > 0.0 && std::isfinite(*v)))
      bad_value("the factor " + quoted_field(c + 1, arg_length) + " is not above 0",
                "give the factor as a number above 0 after the comma, e.g. --modaim,1.5 (nothing after the comma: 2)");
    maximise.ff_aimfact = v ? *v : 2.0;
    maximise.aim_factor = true;
  } else {
    maximise.modify_chol = read_count(9, arg_length, "method", 0,
                                      "give a method from 0 to 4, e.g. --modaim3 (5 or more: 2), or --modaim,<factor>");
    if (maximise.modify_chol >= 5) maximise.modify_chol = 2;
  }
}

void option_factdp() {
  if (length() < 9) {
    sparse.denseprop = 90.0;
    return;
  }
  // A fill of more than 100 per cent no column has, and 0 or less asks
  // for no dense block.
  const double p = read_real(9, arg_length);
  if (!(p > 0.0 && p <= 100.0))
    bad_value("the percentage " + quoted_field(9, arg_length) + " is not above 0 and at most 100",
              "give the least fill of the dense columns in per cent, e.g. --factdp75 (alone: 90)");
  sparse.denseprop = p;
  say("denseprop =", sparse.denseprop);
}

void option_simplex() {
  maximise.search_type = 2;
  maximise.simplx_step = 0.2;
  maximise.simplx_its = 1000;
  maximise.simplx_conv = 1e-7;
  options.pxai_set = options.derfree_set = true;
  options.pxem = options.emalgorithm = false;
  if (length() < 10) return;
  // No iterate would leave the search nothing to do.
  const std::string give = "give --simplex<iterates>[,<criterion>[,<step>]]: iterates 1 or more, "
                           "criterion and step above 0 (--simplex alone: 1000, 1e-7, 0.2)";
  const auto [c1, c2] = commas2();
  const char* its = "number of iterates";
  if (c1 == 0) {
    maximise.simplx_its = read_count(10, arg_length, its, 1, give);
  } else if (c2 == 0) {
    maximise.simplx_its = read_count(10, c1 - 1, its, 1, give);
    maximise.simplx_conv = read_positive(c1 + 1, arg_length, "convergence criterion", give);
  } else {
    maximise.simplx_its = read_count(10, c1 - 1, its, 1, give);
    maximise.simplx_conv = read_positive(c1 + 1, c2 - 1, "convergence criterion", give);
    maximise.simplx_step = read_positive(c2 + 1, arg_length, "step", give);
  }
}

void option_powell() {
  maximise.search_type = 3;
  maximise.powell_scale = 0.2;
  maximise.powell_its = 0;
  if (length() >= 9) {
    // A step of 0 would give every search the same point, and no round
    // would leave it nothing to do.
    const std::string give = "give --powell<rounds>[,<step>]: rounds 1 or more, a step above 0 "
                             "(--powell alone: the number of parameters + 10 rounds per search, 0.2)";
    const int c1 = comma1();
    if (c1 == 0) {
      maximise.powell_its = read_count(9, arg_length, "number of rounds", 1, give);
    } else {
      maximise.powell_its = read_count(9, c1 - 1, "number of rounds", 1, give);
      maximise.powell_scale = read_positive(c1 + 1, arg_length, "step", give);
    }
  }
  maximise.powell_fdiff = 1e-4;
  maximise.powell_conv = 0.5;
  options.derfree_set = options.pxai_set = true;
  options.pxem = options.emalgorithm = false;
}

void option_nonly() {
  const std::string give = "give the number of records to use, 1 or more, e.g. --nonly1000";
  const auto v = length() < 8 ? std::nullopt : try_int(8, arg_length);
  if (!v) unreadable_value(8, "no number of records", "a number", give);
  if (*v < 1) bad_value("the number of records " + quoted_field(8, arg_length) + " is below 1", give);
  datafile.nr_only = *v;
  options.nreconly = true;
}

void option_zero() {
  if (!pass_flag) return;
  // The operational zero 10**(-n) must lie below 1 and above the smallest
  // number.
  const std::string give = "give n, the exponent of the operational zero 10**(-n), as a whole number from 1 to 300,"
                           " e.g. --zero10";
  const auto n = try_int(7, arg_length);
  if (!n) unreadable_value(7, "no exponent", "the exponent", give);
  if (*n < 1 || *n > 300) bad_value("the exponent " + quoted_field(7, arg_length) + " is not from 1 to 300", give);
  numbers.zero = ten_to_minus(*n);
  numbers.eigzer = 100.0 * numbers.zero;
  numbers.eigen_floor = numbers.pxem_pivot = std::min(100.0 * numbers.eigzer, 0.01);
  buffer_line(1, "   Value for operational \"zero\" set to", numbers.zero);
  write_errlines(1, 1, false);
}

void option_pivot() {
  if (!pass_flag) return;
  // The limit for the pivots of the Cholesky factors of the covariance
  // matrices: its logarithm is taken. (A limit beyond the scale of the
  // traits is refused once their raw variances are known, checkraw.)
  const std::string give = "give a number above 0, e.g. --pivot0.0001 (built-in 0.001)";
  const auto x = try_real(8, arg_length);
  if (!x) unreadable_value(8, "no pivot limit", "the pivot limit", give);
  if (!(*x > 0.0)) bad_value("the pivot limit " + quoted_field(8, arg_length) + " is not above 0", give);
  give_pivot_limit(*x);
  buffer_line(1, "   Value for \"small\" pivot set to", numbers.psmall);
  write_errlines(1, 1, false);
}

void option_fudge() {
  options.fudge_diags = true;
  if (length() >= 8) {
    // A constant of 1 or more is no small increment of the diagonals, and
    // one below the smallest number adds nothing: the same exponents as
    // the operational zero's.
    const std::string give =
        "give n, the exponent of the constant 10**(-n), as a whole number from 1 to 300, e.g. --fudge6,"
        " or --fudge alone for the built-in one";
    const auto n = try_int(8, arg_length);
    if (!n) bad_value("can not read the exponent from " + quoted_field(8, arg_length), give);
    if (*n < 1 || *n > 300) bad_value("the exponent " + quoted_field(8, arg_length) + " is not from 1 to 300", give);
    numbers.fudge_factor = ten_to_minus(*n);
  }
  buffer_line(1, "Constant to be added to diagonals in MME =", numbers.fudge_factor);
  write_errlines(1, 1, false);
}

// --amd, --amdpre and --amdpre<d>: the variant of the ordering is the one
// digit at position 9 (three other characters in place of "pre" are passed
// over, as they always were). Anything else after "--amd" would be passed
// over without effect (--amd5 ordered as --amd): refused, saying what to
// give.
void option_amd() {
  const int n = length();
  std::int32_t variant = 0;
  if (n > 5) {
    const std::string give =
        "give --amd alone, or --amdpre<d> to order the dense rows last, d one digit 0 to 9 (--amdpre alone: 1)";
    const std::string rest = quoted_field(6, arg_length);
    if (n < 8 || (n == 8 && !sub_is(6, "pre"))) {
      if (n == 6 && digit(at(6)))
        bad_value("the digit " + rest + " after --amd does nothing (the variant is a digit of --amdpre)",
                  "give --amdpre" + std::string(1, at(6)) + " for variant " + std::string(1, at(6)) +
                      " (dense rows last), or --amd alone");
      bad_value("the text " + rest + " after --amd does nothing", give);
    }
    if (sub_is(6, "pre")) variant = 1;
    if (n >= 9) {
      if (!digit(at(9))) bad_value("can not read a number from " + quoted_field(9, arg_length), give);
      if (n > 9) bad_value("the variant " + quoted_field(9, arg_length) + " is not one digit 0 to 9", give);
      variant = at(9) - '0';
    }
  }
  orders.order_type = 2;
  orders.iamdopt = variant;
}

// The smallest number of letters to change, insert or drop that turns a
// into b, two neighbours swapped counting as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

void unrecognised() {
  if (!pass_flag) return;
  const std::string text = trim_right(arg);
  // The log is open during the collection (opened here when it is not).
  log_unit() << " --> option not recognised: " << text << '\n';
  errorlines.errl.put(1, "Run option \"" + text + "\" is not known");
  errorlines.errl.put(2, "... nearest known option: \"" + nearest_option(text) + "\" (\"tarsil --help\" lists them all)");
  std::int32_t n = 2;
  if (const std::string place = option_file_place(); !place.empty())
    errorlines.errl.put(++n, "... " + place);
  else if (!text.empty() && text[0] != '-' && iarg >= 1 && !runop_words)
    errorlines.errl.put(++n, "... the parameter file is named by the last command-line argument only");
  write_errlines(1, n, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached
}

// ---- The options the reader knows, in the order in which they are tried:
// the first whose letters begin the text is applied.

void opt_verbose() {
  options.verbose = true;
  options.terse = false;
  options.verbose2 = at(3) == '2';
}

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
  if (length() < 10) bad_value("no number of iterates", give);
  solveits.maxiter = read_count(10, arg_length, "number of iterates", 1, give);
  say("SOLVIT: Maximum no. of iterates set to", solveits.maxiter);
}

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

void opt_cycle() {
  maximise.ncycle = 222;
  if (length() >= 8)
    maximise.ncycle = read_count(8, arg_length, "number of cycles", 1, "give 1 or more, e.g. --cycle5 (alone: 222)");
  options.pxai_set = true;
  options.tryem = false;
}

const std::vector<KnownOption>& option_table() {
  using M = KnownOption::Match;
  static const std::vector<KnownOption> table = {
      {"-v", M::prefix, opt_verbose,
       {{"-v", "Verbose screen output"}, {"-v2", "As -v (no more output in this version)"}}},
      {"-t", M::prefix, [] {
         options.terse = true;
         options.verbose = options.verbose2 = false;
       }, {{"-t", "Terse screen output: no iterate lines"}}},
      {"-c", M::prefix, [] { options.continew = true; },
       {{"-c", "Continuation run (from \"BestPoint\" of an earlier run)"}}},
      {"--best", M::prefix, [] {
         options.bestonly = options.continew = true;
         // The sampling errors that --readai asks for stay, whichever of
         // the two options comes first.
         options.serrors = options.readaipars;
       }, {{"--best", "Results of the best point so far (\"BestSoFar.out\")"}}},
      {"--readai", M::prefix, [] { options.readaipars = options.serrors = true; },
       {{"--readai", "With --best: sampling errors from \"AvInfoCovs\""}}},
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
         blupm_text = options.writemme ? trim_right(arg) : std::string();
       }, {{"--blup", "Solve the equations directly at the given covariances"},
           {"--blupm", "As --blup with --dense, and write out the equations"}}},
      {"--snpb", M::prefix, [] {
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
         options.solvitonly = options.writemme = true;
         options.emalgorithm = options.aireml = options.pxem = solveits.gauss = false;
         singlestep.how_precond.assign(1, 'x');  // (assign: avoids a false -Wrestrict of GCC 12)
       }, {{"--mmeout", "Write out complete MME & solve iteratively"}}},
      {"--sweet", M::prefix, option_sweet, {{"--sweet<d>", "Iterative solution, alternative set-up d (1 to 9)"}}},
      {"--donly", M::prefix, [] { solveits.diagsonly = options.solvitonly = true; },
       {{"--donly", "Iterative solution, diagonals only in the blocks"}}},
      {"--ampair", M::prefix, [] { options.ampaired = options.solvitonly = true; },
       {{"--ampair", "Iterative solution, correlated random effects paired"}}},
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
         options.setuplrg = sub_is(8, "lrg");
       }, {{"--setup", "Carry out set-up steps only"}, {"--setuplrg", "As --setup, with a larger store of the equations"}}},
      {"--quapp", M::prefix, [] { options.quapponly = true; },
       {{"--quapp", "Quadratic approximation of profile likelihood"}}},
      {"--itsum", M::prefix, [] {
         options.poolcovs = options.itsumcov = true;
         itsum.itsum_diafact = 1.0;
         if (length() >= 8) itsum.itsum_diafact = 1.0 + 0.01 * read_int(8, arg_length);
       }, {{"--itsum[<n>]", "Iterative summation of expanded part matrices"}}},
      {"--pool", M::prefix, [] {
         options.poolcovs = options.penpool = true;
         plpool.pseuped_set = options.emalgorithm = options.aireml = false;
         plpool.part_small = numbers.eigen_floor;
         penalties.ptune = -1.0;
       }, {{"--pool", "Pool estimates from part analyses using PL approach"}}},
      {"--sample", M::prefix, option_sample,
       {{"--sample[<n>]", "Sample estimates of covariances (n samples: 10000)"},
        {"--samplecov[<n>]", "As --sample, on the scale of the covariances"}}},
      {"--subset", M::prefix, [] {
         options.bivarsplits = true;
         model.subset_type = 2;
         if (length() >= 9) model.subset_type = read_int(9, arg_length);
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
      {"--nocent", M::prefix, [] { options.ycenter = false; },
       {{"--nocent", "Do not center (subtract means) dependent variables"}}},
      {"--nologd", M::prefix, [] {
         for (auto& f : estimates.logdiagonals) f = false;
         options.nologdiags = true;
       }, {{"--nologd", "Never take logs of diagonals of Cholesky factors"}}},
      {"--logdia", M::prefix, [] {
         for (auto& f : estimates.logdiagonals) f = true;
         // After --nologd: the later one counts.
         options.nologdiags = false;
       }, {{"--logdia", "Always take logs of diagonals of Cholesky factors"}}},
      {"--reorder", M::prefix, [] { estimates.reorder = true; },
       {{"--reorder", "Allow pivoting in Cholesky factors of covariances"}}},
      {"--noreord", M::prefix, [] { estimates.reorder = false; },
       {{"--noreord", "No pivoting in Cholesky factors of covariances"}}},
      {"--reconst", M::prefix, [] { options.reconstruct = options.reconset = true; },
       {{"--reconst", "Rebuild parameters from BestPoint after each iterate"}}},
      {"--norecon", M::prefix, [] {
         options.reconstruct = false;
         options.reconset = true;
       }, {{"--norecon", "Do not rebuild parameters from BestPoint"}}},
      {"--mmmpdst", M::prefix, [] { options.mmmposdef = true; },
       {{"--mmmpdst", "An invalid pivot in factorising the MMM is an error"}}},
      {"--nommmpd", M::prefix, [] { options.mmmposdef = false; },
       {{"--nommmpd", "An invalid pivot in the MMM is not an error (default)"}}},
      {"--factdp", M::prefix, option_factdp,
       {{"--factdp[<p>]", "Dense last block of the factor; with --old the"},
        {"", "columns at least p % full (above 0 to 100; alone: 90)"}}},
      {"--old", M::prefix, [] { options.supernode = false; },
       {{"--old", "Previous (not supernodal) sparse factorisation"}}},
      {"--derinv", M::prefix, [] { options.supernode2 = false; },
       {{"--derinv", "Derivatives by the sparse inverse: only with --dare"}}},
      {"--metis", M::prefix, [] {
         say("Option --metis not available in this version");
         say("... using AMD instead");
         orders.order_type = 2;
         orders.iamdopt = 0;
       }, {{"--metis", "Use METIS for re-ordering (not available: AMD)"}}},
      {"--amd", M::prefix, option_amd,
       {{"--amd", "Use approximate minimum degree for re-ordering"},
        {"--amdpre[<d>]", "As --amd, dense rows last; d 0 to 9 (alone: 1)"}}},
      {"--mmd", M::prefix, [] { orders.order_type = 1; },
       {{"--mmd", "Use multiple minimum degree for re-ordering"}}},
      {"--chooz", M::prefix, option_chooz,
       {{"--choozhz[<n>]", "Specify max. size of coefficient matrix (or ask)"}}},
      {"--quaas", M::prefix, [] { options.quaasnrm = true; },
       {{"--quaas", "Use \"Quaas\" algorithm to set up NRM inverse"}}},
      {"--meuw", M::prefix, [] { options.meuwissen = true; },
       {{"--meuw", "Inbreeding by the Meuwissen-Luo algorithm"}}},
      {"--maxgen", M::prefix, option_maxgen,
       {{"--maxgen<n>", "Generations of Tier's inbreeding algorithm (1-30; 24)"}}},
      {"--batch", M::prefix, [] { options.batchrun = true; }, {{"--batch", "Switch off programmed \"pause\"s"}}},
      {"--aireml", M::prefix, option_aireml,
       {{"--aireml[<n>[,<c>]]", "Use AI-REML algorithm (n iterates, criterion c)"}}},
      {"--strictai", M::prefix, [] {
         options.strict_ai = options.optim_ai = true;
         options.switch_ai = false;
       }, {{"--strictai", "Accept an AI-REML iterate only when log L rises"}}},
      {"--nostrict", M::prefix, [] { options.strict_ai = false; },
       {{"--nostrict", "Accept any valid AI-REML iterate"}}},
      {"--nosolut", M::prefix, [] { options.nosolutions = true; }, {{"--nosolut", "End after the estimation: no solutions, no summary"}}},
      {"--nooptai", M::prefix, [] {
         options.optim_ai = false;
         options.strict_ai = true;
       }, {{"--nooptai", "As --strictai (the AI-REML step is not optimised)"}}},
      {"--optimai", M::prefix, [] {
         options.optim_ai = options.strict_ai = true;
         options.switch_ai = false;
       }, {{"--optimai", "As --strictai (no optimised step in this version)"}}},
      {"--modaim", M::prefix, option_modaim,
       {{"--modaim<m>", "How to modify the AI matrix: m 0 to 4 (2)"}, {"--modaim,<f>", "Modify AI matrix by a factor f"}}},
      {"--simplex", M::prefix, option_simplex,
       {{"--simplex[<n>[,<c>[,<s>]]]", "Simplex search (n iterates, criterion c, step s)"}}},
      {"--powell", M::prefix, option_powell,
       {{"--powell[<n>[,<s>]]", "Use Powell's algorithm (at most n rounds, step s)"}}},
      {"--pownew", M::prefix, [] {
         maximise.search_type = 4;
         options.derfree_set = true;
         options.pxem = options.emalgorithm = false;
       }, {{"--pownew", "Not in this version (AI-REML below 18 parameters)"}}},
      {"--emalg", M::prefix, [] {
         set_emalg(7);
         options.pxem = false;
       }, {{"--emalg[<n>[,<c>]]", "Use EM algorithm (n rounds, criterion c)"}}},
      {"--pxem", M::prefix, [] {
         set_emalg(6);
         options.pxem = true;
       }, {{"--pxem[<n>[,<c>]]", "Use PX-EM algorithm (n rounds, criterion c)"}}},
      {"--emai", M::prefix, [] {
         pxai_default();
         options.pxai_set = options.emai = true;
         options.pxem = false;
         get_aiconv();
       }, {{"--emai[<n>[,<m>[,<c>]]]", "Use some iterates of EM, then AI-REML algorithm"}}},
      {"--pxai", M::prefix, [] {
         pxai_default();
         options.pxai_set = true;
         get_aiconv();
       }, {{"--pxai[<n>[,<m>[,<c>]]]", "Use some iterates of PX-EM, then AI-REML algorithm"}}},
      {"--good", M::prefix, [] {
         derivative_maximiser();
         maximise.search_type = 1;
         options.pxai_set = options.aireml = true;
         options.emalgorithm = options.pxem = false;
       }, {{"--good", "I think I have good starting values"}}},
      {"--bad", M::prefix, [] {
         const std::int32_t doublings = maximise.bad_doublings;
         pxai_default();
         maximise.pxem_its = 5;
         maximise.bad_start = true;
         // A limit not given yet is the driver's, from the number of
         // parameters: doubled by the fix-ups (tweak_more).
         if (maximise.aireml_its > 0)
           maximise.aireml_its *= 2;
         else
           maximise.bad_doublings = doublings + 1;
       }, {{"--bad", "I think I have bad starting values"}}},
      {"--cycle", M::prefix, opt_cycle,
       {{"--cycle[<n>]", "AI-REML in n cycles (alone: 222), no EM rounds"}}},
      {"--force", M::prefix, [] { penalties.force_check = true; },
       {{"--force", "After convergence: Powell's search, then AI-REML"}}},
      {"--self", M::prefix, [] {
         options.selfing = options.meuwissen = true;
         say("Pedigree checks switched off & Meuwissen inbreeding algorithm selected");
       }, {{"--self", "Selfing: sire = dam allowed; Meuwissen-Luo inbreeding"}}},
      {"--nopru", M::prefix, [] { options.noprune = true; }, {{"--noprune", "Switch off pruning"}}},
      {"--nolsq", M::prefix, [] { options.skiplsq = true; }, {{"--nolsq", "Skip LSQ analysis for fixed effects"}}},
      {"--redped", M::prefix, [] { options.reduce_peds = true; },
       {{"--redped", "Reduce the pedigree also in sire models"}}},
      {"--norped", M::prefix, [] { options.no_reduce_peds = options.noprune = true; },
       {{"--norped", "Do not reduce pedigree list to animals linked to data"}}},
      {"--times", M::prefix, [] { options.print_times = true; },
       {{"--times", "Write out additional time information"}}},
      {"--super", M::prefix, [] { options.superai = true; },
       {{"--super", "AI matrix: random effects from covariance derivatives"}}},
      {"--wide", M::prefix, [] {
         options.wide_output = true;
         options.wider = at(7) == 'r' || at(7) == 'R';
       }, {{"--wide", "Wider layouts of the output files"}, {"--wider", "Still wider layouts of the output files"}}},
      {"--sile", M::prefix, [] { options.silent = true; },
       {{"--silent", "No closing lines and no progress lines on the screen"}}},
      {"--nohe", M::prefix, [] { options.rnsol_head = false; },
       {{"--nohe", "No heading line in files of random effect solutions"}}},
      {"--noraw", M::prefix, [] { options.raw_means = false; },
       {{"--noraw", "No raw means in FixSolutions.out of solve-only runs"}}},
      {"--nonly", M::prefix, option_nonly, {{"--nonly<n>", "Use only the first n records analysed"}}},
      {"--forchol", M::prefix, [] { options.force_chol = true; }, {{"--forchol", "Cholesky parameters of a residual with fixed elements"}}},
      {"--zero", M::prefix, option_zero, {{"--zero<n>", "Choose operational zero 10**(-n)"}}},
      {"--pivot", M::prefix, option_pivot,
       {{"--pivot<v>", "Set lower limit for pivot in Cholesky decomposition"}}},
      {"--fudge", M::prefix, option_fudge, {{"--fudge[<n>]", "Add 10**(-n) to the diagonals of the MME"}}},
      {"--norgmod", M::prefix, [] { penalties.modifyrg = false; },
       {{"--norgmod", "Do not modify genetic correlation matrix at start"}}},
      {"--dense", M::prefix, [] {
         options.dense_mme = true;
         densemme.dense_pack = false;
       }, {{"--dense", "Treat MME as dense (full storage)"}, {"--dense2", "As --dense"}}},
      {"--solve", M::whole_text, [] {
         options.dense_mme = options.solvitonly = true;
         options.bluponly = options.emalgorithm = options.estimate = false;
       }, {{"--solve", "Solve the mixed model equations as dense"}}},
      {"--lemon", M::prefix, [] { print_lemon(); }, {{"--lemon", "Print a short text"}}},
  };
  return table;
}

bool entry_matches(const KnownOption& o) {
  switch (o.match) {
    case KnownOption::Match::prefix:
      return matches(o.name);
    case KnownOption::Match::whole_text:
      return matches(o.name) && length() == static_cast<int>(o.name.size());
    case KnownOption::Match::parameter_file:
      return iarg == nargs && arg[0] != '-';
  }
  return false;
}

}  // namespace

const std::vector<KnownOption>& known_options() { return option_table(); }

// The text without the values written behind it (from the first comma,
// and the digits, points and signs at its end) against the form of every
// help line; ties go to the option met first.
std::string nearest_option(std::string_view text) {
  std::string word = base::lower(trim_right(text));
  word = word.substr(0, word.find(','));
  const std::size_t end = word.find_last_not_of("0123456789.+-");
  if (end != std::string::npos) word.resize(end + 1);
  std::string best;
  std::size_t best_d = std::string::npos;
  for (const KnownOption& o : option_table()) {
    if (o.match == KnownOption::Match::parameter_file) continue;
    for (const OptionHelp& h : o.help) {
      // The option as written, without its values.
      const std::string name(h.form.substr(0, h.form.find_first_of("<[ ,")));
      if (name.empty()) continue;  // a second line of the same option
      const std::size_t d = edit_distance(word, name);
      if (d < best_d) {
        best_d = d;
        best = name;
      }
    }
  }
  return best;
}

void set_arg(std::string_view text) {
  arg = std::string(text.substr(0, arg_length));
  arg.resize(arg_length, ' ');
}

void get_option() {
  if (arg.size() != arg_length) set_arg(std::string(arg));
  for (const KnownOption& o : option_table()) {
    if (!entry_matches(o)) continue;
    // An option without values is refused before it acts (--helpx prints
    // nothing); one with values after they are read, so that a value that
    // cannot be used is named as such (--simul10x).
    const bool has_values =
        std::any_of(o.help.begin(), o.help.end(), [](const OptionHelp& h) { return h.form.find_first_of("[<") != std::string_view::npos; });
    if (!has_values) refuse_text_past_forms(o);
    o.apply();
    if (has_values) refuse_text_past_forms(o);
    if (pass_flag && o.match != KnownOption::Match::parameter_file)
      given_options.push_back({o.name, trim_right(arg),
                               iarg < 0      ? trim_right(filenames.runopfile)
                               : runop_words ? std::string("RUNOP line")
                                             : std::string("command line")});
    return;
  }
  unrecognised();
}

void pxai_default() {
  derivative_maximiser();
  maximise.search_type = 6;
  options.emalgorithm = options.pxem = options.pxai = true;
  options.pxai_set = false;
  maximise.pxem_its = 3;
}

void set_emalg(int n) {
  derivative_maximiser();
  maximise.search_type = 5;
  options.emalgorithm = true;
  options.pxai = false;
  options.pxai_set = true;
  if (length() <= n) {
    maximise.pxem_its = 5000;
    return;
  }
  // Without a round the estimation would do nothing and end unconverged.
  const std::string give = "give " + trim_right(field(1, n)) + "<rounds>[,<criterion>]: rounds 1 or more, a criterion above 0";
  const int c = comma1();
  if (c == 0) {
    maximise.pxem_its = read_count(n + 1, arg_length, "number of rounds", 1, give);
  } else {
    maximise.pxem_its = read_count(n + 1, c - 1, "number of rounds", 1, give);
    // The criterion ends the EM rounds themselves (on their change in log
    // L) as well as a later AI-REML phase.
    maximise.aiconv_like = read_positive(c + 1, arg_length, "convergence criterion", give);
    maximise.emconv_like = maximise.aiconv_like;
  }
}

void get_aiconv() {
  if (length() < 7) return;
  // Without an EM round the option would be --aireml under another name.
  const std::string give = "give " + trim_right(field(1, 6)) +
                           "<rounds>[,<iterates>[,<criterion>]]: rounds 1 or more, iterates 0 or more, a criterion above 0";
  const char* rounds = "number of rounds";
  const char* its = "number of iterates";
  const auto [c1, c2] = commas2();
  if (c1 == 0) {
    maximise.pxem_its = read_count(7, arg_length, rounds, 1, give);
  } else if (c2 == 0) {
    maximise.pxem_its = read_count(7, c1 - 1, rounds, 1, give);
    maximise.aireml_its = read_count(c1 + 1, arg_length, its, 0, give);
  } else {
    maximise.pxem_its = read_count(7, c1 - 1, rounds, 1, give);
    maximise.aireml_its = read_count(c1 + 1, c2 - 1, its, 0, give);
    maximise.aiconv_like = read_positive(c2 + 1, arg_length, "convergence criterion", give);
  }
}

void get_metisopts() {
  auto& m = orders.metis_opts;
  const std::int32_t builtin[8] = {3, 1, 2, 1, 0, 1, 0, 5};
  for (int i = 1; i <= 8; ++i) m[static_cast<std::size_t>(i)] = builtin[i - 1];
  const int l = length();
  if (l <= 7) return;
  const auto [c1, c2, c3] = commas3();
  if (c1 == 0 && sub_is(8, "all")) {
    orders.order_type = -3;
  } else if (c1 == 0) {
    m[8] = read_int(8, l);
  } else if (c2 == 0) {
    m[8] = read_int(8, c1 - 1);
    m[7] = read_int(c1 + 1, l);
  } else if (c3 == 0) {
    m[8] = read_int(8, c1 - 1);
    m[7] = read_int(c1 + 1, c2 - 1);
    m[2] = read_int(c2 + 1, l);
  } else {
    m[8] = read_int(8, c1 - 1);
    m[7] = read_int(c1 + 1, c2 - 1);
    m[2] = read_int(c2 + 1, c3 - 1);
    m[4] = read_int(c3 + 1, l);
  }
  static const base::Format layout("(1x,2a,i4)");
  if (m[8] > 20) {
    std::cout << layout("Metis option(7) : No. graph separators ", "too large", m[8]);
    say("    -> set to value = 14");
    m[8] = 14;
  }
  if (m[2] < 1 || m[2] > 3) {
    std::cout << layout("Metis option(1) : Edge matching 0 ", "invalid option", m[2]);
    say("    -> set to value = 1");
    m[2] = 1;
  }
}

}  // namespace runopts

}  // namespace tarsil
