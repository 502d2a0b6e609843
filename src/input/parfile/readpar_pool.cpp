// The POOL block of the pooling run modes: the block frame with its
// descriptors (penalty, smallest eigenvalue, convergence criterion, single
// input file, minimum parameter file), the pseudo pedigree structures with
// the coefficient lines of a user-defined structure, and the code lines that
// give the random effects their roles in a pseudo family.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "base/stops.h"
#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "input/parfile/readparfile_options.h"
#include "services/trzroutines.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace tarsil::readparfile {

namespace {

// A user-defined pseudo family larger than this is refused: its coefficients
// are typed into the parameter file, and the checks work on dense matrices
// of its order.
constexpr std::int32_t max_user_family = 1000;
// A line of 90 columns holds at most this many values.
constexpr std::int32_t max_values_on_line = 45;

// Stops the run with the message lines given, followed by the current line
// when with_line is set.
[[noreturn]] void pool_stop(std::initializer_list<std::string> lines, bool with_line = true) {
  std::int32_t n = 0;
  for (const auto& l : lines) errline(++n, l);
  if (with_line) errline(++n, ppline.pline);
  write_errlines(1, n, true);
  throw ProgrammedStop("exit");  // not reached: write_errlines stops
}

bool matches(const std::string& word, const char* name) {
  std::string n(name);
  return rtrim(word).size() >= n.size() && word.compare(0, n.size(), n) == 0;
}

// Moves the cursor to the next word of the line; false when there is none.
bool next_word() {
  next_var(ppline.i1, ppline.i2);
  return ppline.i2 <= 90;
}

// The text of the line after the current word.
std::string after_word() { return cols(ppline.i2 + 1, 90); }

// The first n reals of a list-directed record (blanks, or one comma with
// blanks around it, between values).
bool ld_reals(std::string_view text, std::int32_t n, std::vector<double>& out) {
  out.assign(std::size_t(n), 0.0);
  std::size_t p = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    bool comma = false;
    while (p < text.size() && (text[p] == ' ' || (text[p] == ',' && !comma && k > 0))) {
      if (text[p] == ',') comma = true;
      ++p;
    }
    if (p >= text.size() || text[p] == ',') return false;
    std::size_t e = text.find_first_of(" ,", p);  // a slash leaves no number
    if (e == std::string_view::npos) e = text.size();
    if (!ld_real(text.substr(p, e - p), out[std::size_t(k)])) return false;
    p = e;
  }
  return true;
}

// One word that is one number: a word holding several values run together
// with commas is refused, so that no value is silently dropped.
bool word_real(std::string_view word, double& v) {
  if (!word.empty() && word.back() == ',') word.remove_suffix(1);
  if (word.empty() || word.find_first_of(",/") != std::string_view::npos) return false;
  return ld_real(word, v);
}

// The word at column c begins a number: a digit or a decimal point, also
// after a sign.
bool begins_number(std::int32_t c) {
  char a = col(c), b = col(c + 1);
  auto numeric = [](char x) { return (x >= '0' && x <= '9') || x == '.'; };
  return numeric(a) || ((a == '+' || a == '-') && numeric(b));
}

// ---- PENALTY ------------------------------------------------------------

void pool_penalty() {
  if (!next_word() || ppline.i2 < ppline.i1 + 4) pool_stop({" PENALTY - Line too short to read penalty form"});
  options.penalize = true;
  penalties.no_canon = true;
  std::string form = upper(fixed_text(item(), 5));
  if (form == "CANEI") {
    penalties.penchoice = "CANEIG";
    std::string type = next_word() ? upper(fixed_text(item(), 3)) : std::string(3, ' ');
    if (type == "ORG") {
      penalties.pen_form = "ORIGINAL";
      penalties.bothlogs = false;
    } else if (type == "LOG") {
      penalties.pen_form = "LOGARITH";
      penalties.bothlogs = true;
    } else {
      pool_stop({" Penalty type for can. eigenvalues unknown: \"" + type + "\""});
    }
  } else if (form == "COVAR" || form == "CORRE") {
    penalties.penchoice = form == "COVAR" ? "COVARM" : "CORREL";
    plpool.make_pentarget = false;
    std::int32_t i1 = ppline.i1, i2 = ppline.i2;
    bool word = next_word();
    if (word && begins_number(ppline.i1)) {
      // the tuning factor itself: it is read from after the form word
      ppline.i1 = i1;
      ppline.i2 = i2;
    } else if (word && matches(upper(fixed_text(item(), 20)), "MAKETAR")) {
      if (numbers.krand < 1) pool_stop({" Option MAKETAR for model w/out RE fitted is nonsense"}, false);
      plpool.make_pentarget = true;
    } else if (word && !is_note()) {
      refuse_item(Line::pool_entry, "a PENALTY line of the POOL block takes CANEIG ORG|LOG, COVAR or CORRE,\n"
                                    "after COVAR or CORRE optionally MAKETAR, then the tuning factor");
    }
  } else {
    pool_stop({" Choice of penalty: invalid option " + form});
  }

  double v = 0;
  if (!ld_real(after_word(), v)) pool_stop({" Penalty: failed to read tuning factor"});
  items_end(Line::pool_entry, values_end(ppline.i2 + 1, 1),
            "a PENALTY line of the POOL block ends with its tuning factor (a negative whole number -n:\n"
            "n factors on the next line)");
  penalties.ptune = v;
  if (v < 0 && v == std::floor(v)) {
    // minus the number of tuning factors, which follow on the next line
    if (-v > max_values_on_line)
      pool_stop({" Penalty: failed to read *all* tuning factors", ppline.pline,
                 ldline({"  .... at most", num((long long)max_values_on_line), " fit on one line"})},
                false);
    std::int32_t n = std::int32_t(-v);
    if (penalties.ptvec.allocated()) throw ProgrammedStop("all ptvec");
    penalties.ptvec.set_name("ptvec");
    penalties.ptvec.assign(0, n, 0.0);
    penalties.npenal = n;
    std::int32_t status = 0;
    get_pline(status);
    std::vector<double> f;
    if (status != 0 || !ld_reals(ppline.pline, n, f)) pool_stop({" Penalty: failed to read *all* tuning factors"});
    first_char(1, ppline.i1);
    items_end(Line::pool_entry, values_end(ppline.i1, n),
              "the line of tuning factors holds the " + std::to_string(n) + " factors the PENALTY line announced");
    for (std::int32_t i = 1; i <= n; ++i) {
      // a negative factor would reward the distance from the target
      if (f[std::size_t(i - 1)] < 0) pool_stop({" Penalty: tuning factor must be positive" + num(f[std::size_t(i - 1)])});
      penalties.ptvec(i) = f[std::size_t(i - 1)];
    }
  } else if (v > 0) {
    if (penalties.ptvec.allocated()) throw ProgrammedStop("all ptvec");
    penalties.ptvec.set_name("ptvec");
    penalties.ptvec.assign(0, 1, 0.0);
    penalties.ptvec(1) = v;
    penalties.npenal = 1;
  } else {
    pool_stop({" Penalty: tuning factor must be positive" + num(v)});
  }
}

// ---- SMALL, DELTAL, SINGLE ----------------------------------------------

void pool_small() {
  double v = 0;
  if (!ld_real(after_word(), v)) pool_stop({" Error: reading limit for smallest eigenvalue"});
  items_end(Line::pool_entry, values_end(ppline.i2 + 1, 1), "a SMALL line takes one number");
  if (v > 1) pool_stop({" Error: limitfor smallest eigenvalue > 1"});
  plpool.part_small = v;
}

void pool_deltal() {
  double v = 0;
  if (!ld_real(after_word(), v)) pool_stop({" Error: reading convergence criterion \"DeltaL\""});
  items_end(Line::pool_entry, values_end(ppline.i2 + 1, 1), "a DELTAL line takes one number");
  if (v > 0.01) {
    errline(1, " Warning: convergence criterion\"DeltaL\" too large?");
    errline(2, ppline.pline);
    write_errlines(1, 2, false);
  }
  plpool.part_deltal = v;
}

void pool_single() {
  if (!next_word()) pool_stop({" Error: reading name of SINGLE input file"});
  filenames.part_sinfile = file_name(item(), "Name of SINGLE input file");
  words_end(Line::pool_entry, ppline.i2, "a SINGLE line takes the name of one file");
  plpool.part_singlin = true;
  std::cout << " Expect to read part estimates from single file \"" << filenames.part_sinfile << "\"\n";
}

// ---- MINPAR ---------------------------------------------------------------

// The model tables that the mapping of the model would fill, set up for a
// parameter file that gives no model.
void pool_minpar(bool first) {
  if (!first)
    pool_stop({" \"Minimum\" parameter file option must be given", " as the *first* option in the POOL block"},
              false);
  words_end(Line::pool_entry, ppline.i2, "MINPAR takes nothing after it");
  std::cout << " \"Minimum\" parameter file option found\n";
  // The tables are shaped by the number of traits.
  if (!local.anal_set) parerr("MINPAR: the analysis line must come before the POOL block");
  options.minpar = true;
  std::int32_t kr = numbers.krand, nq = numbers.nq, mr = numbers.mrand;
  if (model.kranno.allocated() || model.kovrnd.allocated() || model.nranno.allocated() || model.nnq.allocated() ||
      model.ksigam.allocated() || model.kqrun.allocated() || model.semiprnd.allocated() ||
      model.semipno.allocated() || model.mark_sigam.allocated())
    throw ProgrammedStop("alloc kranno");
  try {
    model.kranno.allocate(1, kr, 1, nq);
    model.kovrnd.allocate(1, kr);
    model.nranno.allocate(1, mr, 1, nq);
    model.nnq.allocate(1, kr);
    model.ksigam.allocate(1, kr + 2);
    model.kqrun.allocate(1, 2 * nq, 0, kr + 2);
    model.semiprnd.allocate(1, kr);
    model.semipno.allocate(1, kr);
    model.mark_sigam.allocate(1, mr, 1, nq);
  } catch (const ProgrammedStop&) {
    internal_fault("alloc kranno");
  }
  model.kranno.fill(0);
  model.kovrnd.fill("IDE");
  model.nranno.fill(0);
  model.nnq.fill(0);
  model.ksigam.fill(0);
  model.kqrun.fill(0);
  for (std::int32_t k = 0; k <= kr; ++k)
    for (std::int32_t i = 1; i <= nq; ++i) model.kqrun(i, k) = i;
  model.semiprnd.fill(0);
  model.semipno.fill(0);
  model.mark_sigam.fill(1);  // every effect marked (true)
  for (std::int32_t i = 1; i <= nq; ++i) model.trait(i) = fixed_text("trait" + std::to_string(i), 20);
}

// ---- Code lines of the pseudo-family roles ---------------------------------

void pool_covcodes() {
  const std::string structure = rtrim(plpool.pseudoped);
  for (std::int32_t line = 1; line <= numbers.krand; ++line) {
    std::int32_t status = 0;
    get_pline(status);
    if (status != 0) rdpar_err("Reading continuation line failed !", 34);
    if (ppline.pline.compare(0, 3, "END") == 0) parerr("POOL - expect one code line for each random effect");
    first_char(1, ppline.i1);
    last_char(ppline.i1, ppline.i2);
    const std::int32_t start = ppline.i1, end = ppline.i2;
    std::string code = upper(cols(start, end));
    ppline.pline.replace(std::size_t(start - 1), code.size(), code);
    code = fixed_text(code, 20);
    if (!next_word()) rdpar_err("POOL - line too short?", 22);
    std::string name = rtrim(model_name(item(), "POOL - name of random effect", false));
    words_end(Line::pool_entry, ppline.i2,
              "a line of the roles takes the role (DIRADD, MATPE or MATADD) and the name of one random effect");
    std::int32_t r = 0;
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      if (rtrim(model.krandom(k)) == name) {
        r = k;
        break;
      }
    enum { none, diradd, matpe, matadd } role = none;
    if (matches(code, "DIRADD")) role = diradd;
    else if (matches(code, "MATPE") && structure != "pathalf") role = matpe;
    else if (matches(code, "MATADD") && structure != "pathalf" && structure != "fullsib") role = matadd;
    if (role == none) {
      errline(1, " Invalid option: defining pseudo family structure");
      if (structure == "pathalf") errline(2, "  -> expect: DIRADD");
      else if (structure == "fullsib") errline(2, "  -> expect: DIRADD or MATPE ");
      else errline(2, "  -> expect: DIRADD, MATADD or MATPE");
      errline(3, ppline.pline);
      std::int32_t n = 3;
      if (options.minpar) errline(++n, " fot \"MINPAR\" codes are needed even for PHS & HFS!");
      write_errlines(1, n, true);
      throw ProgrammedStop("exit");
    }
    // One role for each effect, and each role once: a second line would
    // replace the first. (The half-sib design has one role only: a second
    // effect is refused as one that the design cannot take, with the run.)
    const std::string role_name = role == diradd ? "DIRADD" : role == matpe ? "MATPE" : "MATADD";
    if (structure != "pathalf")
      given_once(Line::pool_entry, "role " + role_name, "POOL role " + role_name,
               "give each role (DIRADD, MATPE, MATADD) to one random effect, one line each");
    given_once(Line::pool_entry, "effect " + name, "POOL role of \"" + name + "\"",
               "give each random effect one role, one line each");
    if (r == 0) {
      std::int32_t n = 0;
      errline(++n, " POOL - no random effect named \"" + name + "\"");
      errline(++n, ppline.pline);
      errline(++n, "  ... random effects are:");
      for (std::int32_t k = 1; k <= numbers.krand && n < 125; ++k)
        errline(++n, "      \"" + rtrim(model.krandom(k)) + "\"");
      write_errlines(1, n, true);
      throw ProgrammedStop("exit");
    }
    // The covariance options exist here only in a minimum parameter file;
    // otherwise the mapping of the model takes them from the RAN lines.
    bool options_set = model.kovrnd.allocated();
    switch (role) {
      case diradd:
        plpool.igen = r;
        if (options_set) model.kovrnd(r) = "NRM";
        break;
      case matpe:
        plpool.icsq = r;
        if (options_set) model.kovrnd(r) = "IDE";
        break;
      case matadd:
        // a genetic effect like the direct one
        plpool.imat = r;
        if (options_set) model.kovrnd(r) = "NRM";
        break;
      case none:
        break;
    }
  }
}

// ---- PSEUPED ----------------------------------------------------------------

// Stops when a number of the design is below its lower limit.
void at_least(std::int32_t value, std::int32_t limit, const char* message) {
  if (value < limit) pool_stop({std::string(" ") + message, ldline({"  .... number found =", num((long long)value)})}, false);
}

// The individuals of a pseudo pedigree, the product of its numbers (sires
// times progeny, or sires times dams times progeny), are counted in four
// bytes by the pooling's degrees of freedom: a larger product is refused.
void design_fits(const std::string& code, std::initializer_list<std::int32_t> counts, const char* example) {
  constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
  std::int64_t product = 1;
  std::string shown;
  for (const std::int32_t c : counts) {
    product = std::min(product * c, most + 1);
    shown += (shown.empty() ? "" : " x ") + std::to_string(c);
  }
  if (product > most)
    parerr("PSEUPED " + code + ": " + shown + " pseudo individuals, above " + std::to_string(most),
           std::string("give numbers of the pseudo pedigree whose product is at most ") + std::to_string(most) +
               ", for example \"" + example + "\"");
}

// Coefficient lines of a user-defined structure: one group of nff values
// per random effect, each group on a new line after an optional heading.
void user_coefficients() {
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    std::int32_t status = 0;
    get_pline(status);
    if (status != 0) break;  // the block frame reports the missing END
    auto unreadable = [k](std::int32_t j) {
      pool_stop({" Error reading coefficients for pseudo family structure",
                 ldline({"  Random effect no. =", num((long long)k)}),
                 ldline({"  Coefficient no.   =", num((long long)j)})},
                false);
    };
    // The END of the block is no heading: the coefficients are missing.
    if (ppline.pline.compare(0, 3, "END") == 0) unreadable(1);
    first_char(1, ppline.i1);
    last_char(ppline.i1, ppline.i2);
    // A heading is passed over; a word that begins like a number is a value,
    // so that a mistyped first value is reported and not taken as a heading.
    if (!begins_number(ppline.i1)) conti_line();
    double v = 0;
    for (std::int32_t j = 1; j <= plpool.nff; ++j) {
      while (ppline.i1 > 90 || is_continuation()) conti_line();
      if (!word_real(item(), v)) unreadable(j);
      plpool.pseucov(j, k) = v;
      next_word();
    }
    refuse_item(Line::pool_entry, "the coefficients of each random effect, " + std::to_string(plpool.nff) +
                                      " values, begin a line of their own (after an optional heading)");
    plpool.kqvec(k) = k;
  }
}

void pseuped() {
  if (numbers.krand == 0) pool_stop({" PSEUPED option invalid if no RE fitted"});
  std::string code = next_word() ? upper(fixed_text(item(), 3)) : std::string(3, ' ');
  const std::int32_t code_end = ppline.i2;
  const std::string rest = cols(code_end + 1, 90);
  plpool.nfam = -1;
  plpool.lsire = plpool.ldam = plpool.lpro = 1;
  plpool.ires = 0;
  plpool.igen = plpool.icsq = plpool.imat = -1;
  if (plpool.kqvec.allocated()) throw ProgrammedStop("alloc kqvec");
  plpool.kqvec.set_name("kqvec");
  plpool.kqvec.assign(0, numbers.krand, 0);

  if (code == "PHS") {
    plpool.pseudoped = "pathalf";
    if (!next_word()) {
      plpool.lsire = 10;
      plpool.lpro = 4;
    } else {
      std::int32_t v[2];
      if (!ld_ints(rest, 2, v)) pool_stop({" Error reading no. of pseudo sires & progeny"});
      items_end(Line::pool_entry, values_end(code_end + 1, 2), "PSEUPED PHS takes the numbers of sires and of progeny");
      plpool.lsire = v[0];
      plpool.lpro = v[1];
    }
    at_least(plpool.lsire, 2, "No. of pseudo sires must be at least 2");
    at_least(plpool.lpro, 2, "No. of pseudo progeny must be at least 2");
    design_fits(code, {plpool.lsire, plpool.lpro}, "PSEUPED PHS 10 4");
    if (options.minpar) pool_covcodes();
  } else if (code == "HFS") {
    plpool.pseudoped = "fullsib";
    if (!next_word()) {
      plpool.lsire = 10;
      plpool.ldam = 5;
      plpool.lpro = 4;
    } else {
      std::int32_t v[3];
      if (!ld_ints(rest, 3, v)) pool_stop({" Error reading no. of pseudo sires & dams"});
      items_end(Line::pool_entry, values_end(code_end + 1, 3),
                "PSEUPED HFS takes the numbers of sires, of dams and of progeny");
      plpool.lsire = v[0];
      plpool.ldam = v[1];
      plpool.lpro = v[2];
    }
    at_least(plpool.lsire, 2, "No. of pseudo sires must be at least 2");
    at_least(plpool.ldam, 2, "No. of pseudo dams must be at least 2");
    at_least(plpool.lpro, 2, "No. of pseudo progeny must be at least 2");
    design_fits(code, {plpool.lsire, plpool.ldam, plpool.lpro}, "PSEUPED HFS 10 5 4");
    if (options.minpar) pool_covcodes();
  } else if (code == "USR") {
    const char* usr_takes = "PSEUPED USR takes the size of the family and, optionally, the number of families";
    plpool.pseudoped = "userdef";
    std::int32_t v[2];
    if (ld_ints(rest, 2, v)) {
      plpool.nfam = v[0];
      plpool.lsire = v[1];
      items_end(Line::pool_entry, values_end(code_end + 1, 2), usr_takes);
    } else if (ld_int(rest, v[0])) {
      plpool.nfam = v[0];
      plpool.lsire = 1;
      items_end(Line::pool_entry, values_end(code_end + 1, 1), usr_takes);
    } else {
      pool_stop({" Error reading pseudo family size"}, false);
    }
    if (plpool.nfam < 2) pool_stop({" Error pseudo family size too small"}, false);
    if (plpool.nfam > max_user_family)
      pool_stop({" Error pseudo family size too large",
                 ldline({"  .... number found =", num((long long)plpool.nfam), "  allowed up to",
                         num((long long)max_user_family)})},
                false);
    at_least(plpool.lsire, 1, "No. of pseudo families must be at least 1");
    set_pseucov();
    user_coefficients();
    check_pseucov();
    std::cout << " user specified pseudo=pedigree structure\n";
  } else if (code == "F7M" || code == "BON" || code == "F11" || code == "F17") {
    if (code == "F7M") {
      plpool.pseudoped = "family7";
      plpool.nfam = 7;
    } else if (code == "BON") {
      plpool.pseudoped = "bondari";
      plpool.nfam = 8;
    } else if (code == "F11") {
      plpool.pseudoped = "famil11";
      plpool.nfam = 11;
    } else {
      plpool.pseudoped = "famil17";
      plpool.nfam = 17;
    }
    std::int32_t n = 0;
    const bool given = ld_int(rest, n);
    plpool.lsire = given ? n : 1;
    words_end(Line::pool_entry, given ? values_end(code_end + 1, 1) : code_end,
              "PSEUPED " + code + " takes, optionally, the number of families");
    at_least(plpool.lsire, 1, "No. of pseudo families must be at least 1");
    set_pseucov();
    pool_covcodes();
    plpool.pseuped_inbuilt = true;
  } else {
    pool_stop({" Invalid option for pseudo pedigree structure: " + code, ppline.pline,
               "  ... allowed are: PHS, HFS, USR"},
              false);
  }
  plpool.pseuped_set = true;
  std::cout << ldline({"pseudoped ", plpool.pseudoped, num((long long)plpool.lsire), num((long long)plpool.ldam),
                       num((long long)plpool.lpro), num((long long)plpool.nfam)})
            << "\n";
}

// Outside a pooling run the block is passed over up to its END line.
void pass_over_block() {
  ScreenAndLog() << " POOL block passed over: it is read in pooling runs only\n";
  std::int32_t status = 0;
  while (true) {
    get_pline(status);
    if (status != 0) parerr("POOL block not complete ?");
    if (ppline.pline.compare(0, 3, "END") == 0) return;
  }
}

}  // namespace

void get_poolopts() {
  ppline.blockmode = true;
  ppline.capital = false;
  if (!options.poolcovs) {
    pass_over_block();
  } else {
    capitalise(ppline.pline, 4);
    if (ppline.pline.compare(0, 4, "POOL") != 0) parerr("Invalid descriptor !");
    ppline.i1 = 1;
    last_char(1, ppline.i2);
    words_end(Line::pool_entry, ppline.i2, "the POOL line takes nothing after it; its settings follow, one a line");
    plpool.pseuped_inbuilt = false;
    plpool.part_small = numbers.eigen_floor;
    plpool.part_singlin = false;
    plpool.part_deltal = 5e-5;
    penalties.npenal = 0;
    bool first = true;
    std::int32_t status = 0;
    get_pline(status);
    if (status != 0) parerr("POOL block not complete ?");
    while (ppline.pline.compare(0, 3, "END") != 0) {
      ppline.i1 = 1;
      last_char(1, ppline.i2);
      std::string word = upper(fixed_text(item(), 20));
      // One line of each setting: a second would replace or repeat the first.
      for (const char* d : {"PSEUPED", "PENALT", "SMALL", "DELTAL", "SINGLE", "MINPAR"})
        if (matches(word, d)) given_once(Line::pool_entry, d, "POOL setting " + rtrim(word));
      if (matches(word, "PSEUPED")) pseuped();
      else if (matches(word, "PENALTY") || matches(word, "PENALTIES")) pool_penalty();
      else if (matches(word, "SMALL")) pool_small();
      else if (matches(word, "DELTAL")) pool_deltal();
      else if (matches(word, "SINGLE")) pool_single();
      else if (matches(word, "MINPAR")) pool_minpar(first);
      else parerr("Invalid descriptor found !");
      first = false;
      get_pline(status);
      if (status != 0) parerr("POOL block not complete ?");
      std::cout << " " << ppline.pline << "\n";
    }
    end_line_words(Line::block_end, "POO", "END or END POOL");
  }
  if (!options.minpar && !local.model_set) {
    errline(1, " Error: Model not set but no \"MINPAR\" option");
    write_errlines(1, 1, true);
  }
}

}  // namespace tarsil::readparfile
