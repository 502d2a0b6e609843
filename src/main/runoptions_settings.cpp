// Run options: the settings of the equations (centring, parameters of the
// covariances, factorisation, ordering, inbreeding), of the maximisers and
// of the output and the operational numbers, and how each is applied.
#include "main/runoptions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/memory.h"
#include "covariances/pivot_limit.h"
#include "main/runoptions_text.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/densemme.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/penalties.h"
#include "state/sparse.h"

namespace tarsil {

namespace runopts {

namespace {

// A count from position p of the text, then after a comma a value above 0
// (left as it stands without one); give says what to give. Returns whether
// the value was given.
bool count_then_value(int p, const char* count_what, std::int32_t least, const char* value_what,
                      const std::string& give, std::int32_t& count, double& value) {
  const int c = comma1();
  if (c == 0) {
    count = read_count(p, arg_length, count_what, least, give);
    return false;
  }
  count = read_count(p, c - 1, count_what, least, give);
  value = read_positive(c + 1, arg_length, value_what, give);
  return true;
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
  const std::int32_t n = read_int(9, arg_length, give, "number of generations");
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
  count_then_value(9, "number of iterates", 0, "convergence criterion", give, maximise.aireml_its, maximise.aiconv_like);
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
    count_then_value(9, "number of rounds", 1, "step", give, maximise.powell_its, maximise.powell_scale);
  }
  maximise.powell_fdiff = 1e-4;
  maximise.powell_conv = 0.5;
  options.derfree_set = options.pxai_set = true;
  options.pxem = options.emalgorithm = false;
}

void option_nonly() {
  const std::string give = "give the number of records to use, 1 or more, e.g. --nonly1000";
  const auto v = length() < 8 ? std::nullopt : try_int(8, arg_length);
  if (!v) unreadable_value(8, "no number of records", "the number of records", give);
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
    if (!n) {
      const std::string why = not_a_whole_number(field(8, arg_length), "exponent");
      if (!why.empty()) bad_value(why, give);
      bad_value("can not read the exponent from " + quoted_field(8, arg_length), give);
    }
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

void opt_cycle() {
  maximise.ncycle = 222;
  if (length() >= 8)
    maximise.ncycle = read_count(8, arg_length, "number of cycles", 1, "give 1 or more, e.g. --cycle5 (alone: 222)");
  options.pxai_set = true;
  options.tryem = false;
}

}  // namespace

// Centring, the parameters of the covariance matrices, the factorisation of
// the equations, their ordering and the inbreeding algorithms.
std::vector<KnownOption> equation_options() {
  using M = KnownOption::Match;
  return {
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
  };
}

// Pauses, the maximisers and their settings.
std::vector<KnownOption> maximiser_options() {
  using M = KnownOption::Match;
  return {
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
  };
}

// Pedigree checks and pruning, the output files, the operational numbers
// and the dense equations.
std::vector<KnownOption> pedigree_output_and_number_options() {
  using M = KnownOption::Match;
  return {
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
  // The criterion ends the EM rounds themselves (on their change in log L)
  // as well as a later AI-REML phase.
  if (count_then_value(n + 1, "number of rounds", 1, "convergence criterion", give, maximise.pxem_its,
                       maximise.aiconv_like))
    maximise.emconv_like = maximise.aiconv_like;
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
