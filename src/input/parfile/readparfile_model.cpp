// The model block of the parameter file and its helpers: trait lists,
// covariance options of random effects and the renumbering of traits.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/pedigreelist.h"

namespace tarsil::readparfile {

// Fills local.itrvec(1..nitr) with the traits the current line applies to, reading from the item
// after ppline.i2. The caller must leave i1 and i2 on the last word it has used itself, or that
// word is read as a trait number. With nothing after that word the line applies to all traits;
// with nq = 3, itrvec becomes 1, 2, 3.
void get_traitnos() {
  std::int32_t nq = numbers.nq;
  if (ppline.i2 >= trimmed_length()) {
    local.nitr = nq;
    for (std::int32_t j = 1; j <= nq; ++j) local.itrvec(j) = j;
    return;
  }
  local.nitr = 0;
  next_var(ppline.i1, ppline.i2);
  while (true) {
    // A position beyond column 90 is how next_var reports that no further item was found, so this
    // is the normal end of the list.
    if (ppline.i2 > 90) break;
    // A note after the trait numbers ends the list.
    if (col(ppline.i1) == parameters.cmtsymbol) break;
    // The continuation mark; a trait number written with its sign (+2)
    // is a trait number.
    while (is_continuation()) conti_line();
    // The count goes up before it is tested, so the test stops the line before itrvec is written
    // beyond nq. With nq = 2, the list "1 2 2" fails here on its third item, before the duplicate
    // test sees it.
    local.nitr += 1;
    if (local.nitr > nq) parerr("Invalid no. of traits");
    std::int32_t t = need_int(item(), "Trait no.");
    if (t < 1 || t > nq) parerr("Invalid trait no. specified");
    // A trait listed twice would make the callers' loops store the same effect twice for it, so
    // each number is compared with the ones accepted before it. The order of the list is kept as
    // written; it need not be ascending.
    for (std::int32_t j = 1; j < local.nitr; ++j)
      if (local.itrvec(j) == t) parerr("Duplicate trait no. found");
    local.itrvec(local.nitr) = t;
    next_var(ppline.i1, ppline.i2);
  }
  // A note alone: the line applies to all traits.
  if (local.nitr == 0) {
    local.nitr = nq;
    for (std::int32_t j = 1; j <= nq; ++j) local.itrvec(j) = j;
  }
  // Column 91 marks the line as used up. A caller that still needs the end of its name or option
  // must save it before asking for the traits, as the COV branch of mod_block does with name_end.
  ppline.i2 = 91;
}

// What to give after a covariance option that is not one.
std::string covariance_options_hint() {
  return "give one of the covariance options NRM (the pedigree's relationships), IDE (independent levels, the\n"
         "default when none is given), GIN (an inverse of your own), HIN (single step), SEX (X-linked) or PEQ,\n"
         "for example \"RAN animal NRM\"";
}

// Checks a covariance option against what has been read so far and records what it implies. The
// option is changed in place to upper case, so the caller stores the checked spelling.
// local.curname must already hold the name of the effect, because the messages quote it.
void check_nrmopt(std::string& option) {
  capitalise(option, 3);
  std::string name = rtrim(local.curname);
  if (option == "NRM" || option == "HIN") {
    // The single-step relationship inverse is the pedigree-based one plus
    // the additions of the genotyped animals: it needs the pedigree too.
    if (!options.pedigrees && !options.poolcovs) {
      errline(1, " Covariance option \"" + option + "\" specified for: \"" + name + "\"");
      errline(2, "    - but no pedigree file has been specified !");
      errline(3, " -> give the pedigree file on a PEDS line before the MODEL block (" + current_line_place() + ")");
      write_errlines(1, 3, true);
    }
    // Set for HIN as well as NRM, so either one satisfies the test that a SEX effect makes.
    local.nrm_set = true;
  } else if (option == "SEX" && !options.poolcovs) {
    // Only the RAN lines already read count here: the line of the NRM or HIN effect has to stand
    // above the SEX line in the model block.
    if (!local.nrm_set) {
      errline(1, " Covariance option \"SEX\" specified for: \"" + name + "\"");
      errline(2, "    - need to give corresponding \"NRM\" effect first");
      write_errlines(1, 2, true);
    }
    if (!pedigreelist.sexpredef) {
      errline(1, " Covariance option \"SEX\" specified for: \"" + name + "\"");
      errline(2, "    - this requires +SEX variable for pedigree file");
      errline(3, "      but this has not been given");
      write_errlines(1, 3, true);
    }
  } else if (option == "GIN") {
    options.ginfiles = true;
  } else if (option == "IDE" || option == "PEQ") {
  } else {
    parerr("Invalid covariance structure \"" + option + "\" of random effect \"" + name + "\"", covariance_options_hint());
  }
}

void iqnew_wrong() {
  errline(1, " Invalid syntax for renumbering of traits ");
  errline(2, " " + rtrim(ppline.pline) + num((long long)ppline.i1) + num((long long)ppline.i2) + " " +
                 cols(ppline.i1, ppline.i2));
  write_errlines(1, 2, true);
  // The throw guarantees that control does not go back into get_iqnew, which would carry on with
  // an empty code and a position that was not moved on.
  throw ProgrammedStop("exit");
}

// Reads a renumbering item of the form "code"->number, starting at ppline.i1, where the caller has
// already seen the opening quote. For "12"->3 the code is 12 and the trait number 3, so
// iq_newno(12) = 3 and iq_oldno(3) = 12. Both numbers are also handed back through the arguments.
void get_iqnew(std::int32_t& code, std::int32_t& newno) {
  std::int32_t c = ppline.i1;
  std::int32_t end = std::min(ppline.i2, 90);
  std::string digits;
  // The closing quote decides the width of the code: two columns after the opening quote for one
  // character, three for two. In both cases i1 ends on the column after the closing quote, where
  // the arrow must begin.
  if (c + 2 <= end && col(c + 2) == '"') {
    digits = cols(c + 1, c + 1);
    ppline.i1 += 3;
  } else if (c + 3 <= end && col(c + 3) == '"') {
    digits = cols(c + 1, c + 2);
    ppline.i1 += 4;
  } else {
    iqnew_wrong();
  }
  // The length is tested first, so neither character of the arrow is looked up beyond the end of
  // the item.
  if (ppline.i1 + 1 > end || col(ppline.i1) != '-' || col(ppline.i1 + 1) != '>') iqnew_wrong();
  // A code field of one or two columns: blanks count as nothing, digits only.
  std::string d;
  for (char ch : digits)
    if (ch != ' ') d += ch;
  std::int32_t old = 0;
  // A sign is refused explicitly because it can fit in the two columns: "-1" would otherwise reach
  // the conversion as a number.
  if (d.empty() || !ld_int(d, old) || d[0] == '-' || d[0] == '+')
    parerr("Renumbering of traits: invalid trait code in data file");
  ppline.i1 += 2;
  std::string rest = cols(ppline.i1, end);
  std::int32_t n = 0;
  if (rest.empty() || !ld_int(rest, n)) parerr("Renumbering of traits: invalid trait no.");
  // Both ranges are checked before the numbers are used as indices of iq_newno and iq_oldno below.
  // Code 0 is valid, which is why mod_block marks unused entries with -1.
  if (old < 0 || old > 42) parerr("Renumbering of traits: trait code must be 0 to 42");
  if (n < 1 || n > numbers.nq) parerr("Renumbering of traits: trait no. must be 1 to no. of traits");
  datafile.renumber_iq = true;
  // Several codes may lead to one trait. iq_newno then keeps an entry for each code, while
  // iq_oldno keeps only the code read last.
  datafile.iq_newno(old) = n;
  datafile.iq_oldno(n) = old;
  code = old;
  newno = n;
}

namespace {

// Under one model for all traits the list is filled without looking at the line, so words after
// the name are not noticed here; eq_words_end is what examines them. Otherwise the numbers come
// from the line and ppline.i2 is moved.
void trait_list() {
  if (options.equal_model) {
    local.nitr = numbers.nq;
    for (std::int32_t j = 1; j <= numbers.nq; ++j) local.itrvec(j) = j;
  } else {
    get_traitnos();
  }
}

void need_name(bool have) {
  if (!have) parerr("Name missing on model line");
}

// " for trait q" in analyses of several traits.
std::string for_trait(std::int32_t q) { return numbers.nq > 1 ? " for trait " + std::to_string(q) : std::string(); }

// Under one model for all traits a model line applies to every trait: the
// words after those the line takes (last, its last column) may only list
// every trait once (as "1" in an analysis of one trait); anything else is
// refused.
void eq_words_end(Line kind, std::int32_t last) {
  if (!options.equal_model) return;
  // One element more than there are traits, so that trait numbers from 1 can be used directly as
  // indices.
  std::vector<bool> seen(std::size_t(numbers.nq) + 1, false);
  std::int32_t count = 0;
  bool all = true;
  for (std::int32_t a = last + 1; a <= 90;) {
    while (a <= 90 && col(a) == ' ') ++a;
    if (a > 90 || col(a) == parameters.cmtsymbol) break;
    std::int32_t b = a;
    while (b < 90 && col(b + 1) != ' ') ++b;
    std::int32_t t = 0;
    // A word that is no integer, lies out of range or repeats a number spoils the whole list. With
    // nq = 3, "2 1 3" passes in any order, "1 1 3" fails at its second word, and "1 2" fails below
    // because only two words were counted.
    if (!ld_int(cols(a, b), t) || t < 1 || t > numbers.nq || seen[std::size_t(t)]) all = false;
    if (all) seen[std::size_t(t)] = true;
    ++count;
    a = b + 1;
  }
  // No words at all is the usual form. The count is needed besides the flag because a list that is
  // valid but incomplete leaves the flag true.
  if (count == 0 || (all && count == numbers.nq)) return;
  words_end(kind, last,
            numbers.nq > 1 ? "under MODEL EQ every line of the model applies to every trait and takes no trait numbers;\n"
                             "to give traits models of their own leave out EQ and list the traits at the end of each line"
                           : "an analysis of one trait takes no trait numbers on its model lines, for example \"FIX sex\"");
}

void term_shape(const std::string& name, std::size_t parts, const std::string& what, const std::string& holds,
                const std::string& example);

// The part of a model name before its "(" (the order of a covariable or
// the basis of a random regression), without blanks.
std::string base_name(const std::string& name) {
  std::string t = rtrim(name);
  const auto open = t.find('(');
  return open == std::string::npos ? t : t.substr(0, open);
}

// Reads a RAN line from left to right: the order in the brackets for random regressions, the name,
// an optional covariance option, then the trait numbers. The effect is entered in the tables only
// after all of these have been accepted. On entry ppline.i1 and i2 must stand on the name, as
// mod_block leaves them.
void ran_line(const std::string& name, bool have) {
  need_name(have);
  std::int32_t order = 1;
  std::int32_t p = 0;
  find_char("(", p);
  if (options.randreg) {
    if (p == 0) parerr("RR analysis - no \"(\" in name");
    std::int32_t pc = 0;
    find_char(",", pc);
    if (pc == 0) parerr("RR analysis - no \",\" in name");
    // The order is the text between "(" and the first comma: "dim(3,LEG)" gives 3. Nothing between
    // the two, or an order below 1, is refused.
    if (!ld_int(cols(p + 1, pc - 1), order) || pc <= p + 1 || order < 1)
      parerr("Failed reading order of RR");
    if (order > max_rr_fit)
      parerr("Order of fit of RR too large (max. " + std::to_string(max_rr_fit) + ")",
             "give an order of fit of at most " + std::to_string(max_rr_fit) + " (a marker effect: at most " +
                 std::to_string(max_rr_fit) + " markers)");
  } else if (p != 0) {
    parerr("\"(\" in name only allowed with RR analyses");
  }
  // Stored before the option is read, since check_nrmopt quotes the effect through local.curname.
  local.curname = model_name(name, "Name of random effect", true);
  if (options.randreg) {
    const std::string effect = base_name(local.curname);
    term_shape(local.curname, 3, "Random effect", "its order of fit, basis and control variable",
               "\"" + effect + "(2,LEG)\" or \"" + effect + "(2,LEG,dim)\"");
  }
  // Used when the name is followed by nothing, by a note or directly by trait numbers.
  std::string option = "IDE";
  // Keeps the place of the name. The next item may turn out to be a trait number, and get_traitnos
  // starts with the item after the current one; without going back, "RAN herd 1 2" would lose its
  // trait 1.
  std::int32_t s1 = ppline.i1, s2 = ppline.i2;
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 <= 90 && !is_note()) {
    if (is_digit(std::string(1, col(ppline.i1)))) {
      ppline.i1 = s1;
      ppline.i2 = s2;
    } else {
      if (ppline.i2 - ppline.i1 + 1 < 3)
        parerr("Covariance option \"" + cols(ppline.i1, ppline.i2) + "\" of random effect \"" +
                   rtrim(local.curname) + "\" is too short",
               covariance_options_hint());
      // Only the first three characters count, so a longer word beginning with NRM is taken as
      // NRM. Shorter words have been refused just above.
      option = cols(ppline.i1, ppline.i1 + 2);
      capitalise(option, 3);
      check_nrmopt(option);
    }
  } else {
    ppline.i1 = s1;
    ppline.i2 = s2;
  }
  eq_words_end(Line::random, std::min(ppline.i2, 90));
  trait_list();
  const std::string effect = base_name(local.curname);
  for (std::int32_t j = 1; j <= local.nitr; ++j) {
    const std::int32_t q = local.itrvec(j);
    // The key uses the name without its brackets, so the same column with two orders of fit counts
    // as one effect given twice for the trait. The separator keeps name and number apart: "a1"
    // with trait 2 cannot be mixed up with "a" and trait 12. check_own_columns and check_controls
    // build the same key to find the line again.
    given_once(Line::random, effect + '\x1f' + std::to_string(q), "RAN " + effect + for_trait(q));
  }
  note_place(effect, "RAN " + effect);
  // Goes up once for each RAN line, however many traits it lists; numbers.nrand counts the effects
  // of each trait.
  numbers.krand += 1;
  for (std::int32_t j = 1; j <= local.nitr; ++j) {
    std::int32_t q = local.itrvec(j);
    // Tested before the count is raised, so the position k used below stays within 1 to 7.
    if (numbers.nrand(q) >= 7) parerr("Too many random effects for a trait (max. 7)");
    numbers.nrand(q) += 1;
    std::int32_t k = numbers.nrand(q);
    model.random(k, q) = local.curname;
    model.covrand(k, q) = option;
    if (options.randreg) local.ktfit(k, q) += order;
    // The position of the trait in this line's list, not its number: for "RAN animal NRM 2 3",
    // trait 3 gets the value 2. The indices are trait first and effect second, the reverse of
    // model.random and model.covrand.
    model.iqrun(q, k) = j;
  }
  local.ranvar_needed = true;
}

// Reads a TRAIT line: the name, the trait number where one is needed, and an optional
// missing-value code. It sets ppline itself and does not use the name mod_block has found. The
// steps before the code are there to leave i1 and i2 on the code, whichever form the line has.
void tr_line() {
  // The keyword may be just TR, so the search starts after column 2, where mod_block starts after
  // column 3 for its other lines.
  ppline.i2 = 2;
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) parerr("Trait name missing !");
  std::string name = model_name(item(), "Trait name", false);
  next_var(ppline.i1, ppline.i2);
  std::int32_t t = 1;
  bool have_code_item = false;
  std::int32_t code = 0, newno = 0;
  if (numbers.nq > 1) {
    if (ppline.i2 > 90) parerr("Trait no. missing ?");
    if (col(ppline.i1) == '"') {
      get_iqnew(code, newno);
      t = newno;
    } else {
      t = need_int(item(), "Trait no.");
      if (t < 1 || t > numbers.nq)
        parerr("Invalid trait no. " + std::to_string(t) + " on the TRAIT line of \"" + rtrim(name) + "\"",
               "the analysis has " + std::to_string(numbers.nq) +
                   " traits: a TRAIT line gives the trait's name, its number (1 to " + std::to_string(numbers.nq) +
                   ")\nand its missing-value code, for example \"TRAIT " + rtrim(name) + " 1 -99\"");
      // A trait without renumbering stands for its own code, so iq_newno has an entry for it in
      // either case.
      datafile.iq_newno(t) = t;
    }
    next_var(ppline.i1, ppline.i2);
    have_code_item = ppline.i2 <= 90 && !is_note();
  } else {
    // One trait: the item after the name is the missing-value code, unless
    // it renumbers a trait code or another integer follows it. Two integers
    // are the trait number (which can only be 1) and the code, as a
    // multivariate line writes them ("TR bwt 1 -99" under MUV 1 or UNI):
    // taking the 1 for the code would analyse the records coded missing.
    t = 1;
    if (ppline.i2 <= 90 && col(ppline.i1) == '"') {
      get_iqnew(code, newno);
      t = newno;
      next_var(ppline.i1, ppline.i2);
    } else {
      datafile.iq_newno(1) = 1;
      std::int32_t first = 0, second = 0;
      // One integer is the code, two are the trait number and the code. "TR bwt -99" finds no
      // second integer and goes back to -99, while "TR bwt 1 -99" stays on the second item. In
      // both cases the current item is then -99.
      if (ppline.i2 <= 90 && ld_int(item(), first)) {
        const std::int32_t s1 = ppline.i1, s2 = ppline.i2;
        next_var(ppline.i1, ppline.i2);
        if (ppline.i2 <= 90 && ld_int(item(), second)) {
          if (first != 1) parerr("Invalid trait no. ? (a one-trait analysis has trait no. 1)");
        } else {
          ppline.i1 = s1;
          ppline.i2 = s2;
        }
      }
    }
    have_code_item = ppline.i2 <= 90 && !is_note();
  }
  // Without a code on the line, missvalue(t) keeps the value that mod_block filled in at the start
  // of the block.
  if (have_code_item) {
    // The code is a whole number; a note after it may hold any text.
    if (item().find('.') != std::string::npos)
      parerr("Decimal point in missing value code \"" + item() + "\" of trait \"" + rtrim(name) + "\"",
             "the missing-value code is a whole number, compared exactly with the trait's values: give\n"
               "for example \"TRAIT " + rtrim(name) + (numbers.nq > 1 ? " " + std::to_string(t) : std::string()) +
                   " -99\" and the value -99 in the records whose value is missing");
    datafile.missvalue(t) = need_int(item(), "Missing value code");
    // "TR bwt 1" has a single integer, so the 1 is taken as the missing-value code and records
    // with the value 1 count as missing. That may be intended, hence only a warning.
    if (numbers.nq == 1 && datafile.missvalue(t) == 1) {
      errline(1, " WARNING: univariate analysis - no trait no. to be given ");
      errline(2, " \"" + rtrim(ppline.pline) + "\"");
      errline(3, " Missing value code is equal to trait no.");
      errline(4, "  -> remove if this is not as intended!");
      write_errlines(1, 4, false);
    }
    // One code a trait: an item after it would be taken for nothing, and
    // a code written after another (TRAIT y 2 0 -99) would go unused.
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 <= 90 && !is_note()) {
      // A code with a decimal point after a trait number of one trait.
      double x = 0.0;
      if (item().find('.') != std::string::npos && ld_real(item(), x))
        parerr("Decimal point in missing value code \"" + item() + "\" of trait \"" + rtrim(name) + "\"",
               "the missing-value code is a whole number, compared exactly with the trait's values: give\n"
               "for example \"TRAIT " + rtrim(name) + (numbers.nq > 1 ? " " + std::to_string(t) : std::string()) +
                   " -99\" and the value -99 in the records whose value is missing");
      const std::string extra = rtrim(cols(ppline.i1, 90));
      const std::string number = numbers.nq > 1 ? " " + std::to_string(t) : std::string();
      parerr("TRAIT line of \"" + rtrim(name) + "\": \"" + extra.substr(0, 20) + "\" after the missing-value code " +
                 std::to_string(datafile.missvalue(t)),
             "a TRAIT line gives the trait's column, " + std::string(numbers.nq > 1 ? "its number " : "") +
                 "and one missing-value code, nothing after it:\nfor example \"TRAIT " + rtrim(name) + number +
                 " -99\" (records whose value is -99 are missing)");
    }
  }
  // (Traits renumbered from codes of the data file may take several codes;
  // under MODEL EQ the records hold no codes.)
  if (!datafile.renumber_iq || local.eq_word)
    given_once(Line::trait, std::to_string(t), "TRAIT line for trait " + std::to_string(t),
               numbers.nq == 1 ? "a univariate analysis has one trait: give one TRAIT line"
                               : "give one TRAIT line for each of the " + std::to_string(numbers.nq) +
                                     " traits, each with its own trait number");
  note_place(name, "TRAIT " + rtrim(name));
  model.trait(t) = name;
  // mod_block compares this count with the number of traits to decide whether local.traits_set
  // holds.
  local.ntr_lines += 1;
  if (options.verbose)
    std::cout << " Trait no." << num((long long)t) << "  \"" << rtrim(name) << "\"  Missing value"
              << num((long long)datafile.missvalue(t)) << "\n";
}

// Reads an RRC line: a control variable, with or without a range of values such as "dim(5-305)",
// and the traits it serves. The variable goes into the list of each trait and, if it is new, into
// the list shared by all traits. raw is the item after the keyword as mod_block read it.
void rrc_line(const std::string& raw, bool have) {
  need_name(have);
  eq_words_end(Line::control, ppline.i2);
  trait_list();
  if (model.anal_type != 3 && model.anal_type != 4) parerr("Code only valid with RR analysis !");
  std::string it = raw;
  std::string name = it;
  std::int32_t p1 = 0;
  findsym(it, std::int32_t(it.size()), '(', p1);
  if (p1 > 0) {
    // There is one pair of limits, rrc_minval and rrc_maxval, for the whole analysis. A range is
    // therefore accepted only while no control variable has been recorded.
    if (numbers.mmeta > 0) {
      ScreenAndLog() << " Error: range restrictions allowed for 1st control variable only\n";
      stoptarsil();
    }
    std::int32_t p2 = 0, p3 = 0;
    findsym(it, std::int32_t(it.size()), ')', p3);
    if (p3 == 0) parerr("Missing bracket \")\" ?");
    const std::string variable = rtrim(it).substr(0, p1 - 1);
    term_shape(it, 1, "Control variable", "the range of its values", "\"" + variable + "(5-305)\"");
    findsym(it, std::int32_t(it.size()), '-', p2);
    if (p2 == 0) parerr("Missing symbol \"-\" ?");
    // At least one character must stand on each side of the dash, so "dim(-305)" and "dim(5-)" are
    // both refused before any conversion.
    if (p2 <= p1 + 1) parerr("1st no. in RRC range");
    if (p3 <= p2 + 1) parerr("2nd no. in RRC range");
    std::int32_t lo = 0, hi = 0;
    // Positions from findsym count from 1 while substr counts from 0, so substr(p1) begins just
    // after the symbol. In "dim(5-305)" the symbols stand at 4, 6 and 10: one character from
    // offset 4 gives "5" and three from offset 6 give "305".
    if (!ld_int(it.substr(p1, p2 - p1 - 1), lo)) parerr("1st no. in RRC range");
    if (!ld_int(it.substr(p2, p3 - p2 - 1), hi)) parerr("2nd no. in RRC range");
    datafile.rrc_minval = lo;
    datafile.rrc_maxval = hi;
    std::cout << " subset of RRC values: range" << num((long long)lo) << num((long long)hi) << "\n";
    // From here on the range is gone from the name, so "dim(5-305)" for one trait and "dim" for
    // another are the same variable.
    name = it.substr(0, p1 - 1);
    options.limit_rrc = true;
  }
  name = model_name(name, "Name of control variable", false);
  for (std::int32_t j = 1; j <= local.nitr; ++j) {
    const std::int32_t q = local.itrvec(j);
    given_once(Line::control, rtrim(name) + '\x1f' + std::to_string(q), "RRC " + rtrim(name) + for_trait(q));
  }
  note_place(name, "RRC " + rtrim(name));
  for (std::int32_t j = 1; j <= local.nitr; ++j) {
    std::int32_t q = local.itrvec(j);
    // Raised before the test, but parerr does not return, so rricontrol is never written for a
    // fifth variable.
    numbers.nmeta(q) += 1;
    if (numbers.nmeta(q) > 4) parerr("Max. no. of RR control variables exceeded !");
    model.rricontrol(numbers.nmeta(q), q) = name;
  }
  // mmeta counts different variables over all traits, nmeta those of one trait. "RRC dim 1"
  // followed by "RRC dim 2" gives nmeta = 1 for both traits and leaves mmeta at 1.
  bool found = false;
  for (std::int32_t j = 1; j <= numbers.mmeta; ++j)
    if (rtrim(model.rrcontrol(j)) == rtrim(name)) found = true;
  if (!found) {
    if (numbers.mmeta >= 4) parerr("Max. no. of distinct RR control variables exceeded !");
    numbers.mmeta += 1;
    model.rrcontrol(numbers.mmeta) = name;
  }
}

// A line of the model block that begins with no code of the block: a
// line that belongs after the block says that its END line is missing.
[[noreturn]] void invalid_model_code() {
  // A line of one word has no blank to find; the minimum then takes the whole line as the word.
  std::string word = ppline.pline.substr(0, std::min(ppline.pline.find(' '), ppline.pline.size()));
  const std::string msg = "Invalid code \"" + word.substr(0, 20) + "\" in model specification";
  static const char* const later[] = {"VAR", "STA", "SPE", "ZER", "PSE", "SE+", "POO",
                                      "PED", "DAT", "ANA", "COM", "TOT", "RUN", "MRK"};
  // Three letters in upper case are enough to recognise a later line, so "variance" is matched by
  // VAR.
  const std::string head = upper(word.substr(0, 3));
  for (const char* k : later)
    if (head == k)
      parerr(msg, "\"" + word.substr(0, 20) + "\" begins a line that follows the model block: is the line END MODEL\n"
                  "that closes the block missing? Give a line END MODEL after the last line of the model");
  parerr(msg, "a line of the model block begins with FIX, COV, RAN, TRAIT, RRC, NUM, MEAN, EXTRA or SUBJ,\n"
              "and the block ends with the line END MODEL");
}

// The count of a polynomial or Legendre covariable term "x(n[,type])" (or
// "e*x(n)") is 0: the term is the constant alone.
bool zero_order_term(const std::string& term) {
  const std::string t = rtrim(term);
  const auto open = t.find('(');
  if (open == std::string::npos) return false;
  auto end = t.find_first_of(",)", open + 1);
  if (end == std::string::npos) end = t.size();
  // Starts at -1 so that only a zero really read from the term counts. "age(0)" and "age(0,LEG)"
  // give true, "age(2)" and "age(-3)" false.
  std::int32_t n = -1;
  if (!ld_int(t.substr(open + 1, end - open - 1), n) || n != 0) return false;
  if (end < t.size() && t[end] == ',') {
    std::string type = upper(t.substr(end + 1, 3));
    type.erase(0, std::min(type.find_first_not_of(' '), type.size()));
    // With any other type an order of 0 is not treated as the constant alone, and the term is left
    // to stand.
    if (type.compare(0, 3, "POL") != 0 && type.compare(0, 3, "LEG") != 0) return false;
  }
  return true;
}

// A covariable of order 0 alone is a constant: with a fixed effect or a
// mean for the trait (or nested within a fixed effect) it fits nothing the
// model does not fit already.
void check_zero_order() {
  // The terms were set aside while the lines were read, because the fixed effect or the mean that
  // makes one superfluous may stand on a later line. They are judged here for each trait whose
  // covariables include them.
  for (const Local::ZeroOrderTerm& z : local.zero_order)
    for (std::int32_t q = 1; q <= numbers.nq; ++q)
      for (std::int32_t i = 1; i <= numbers.ncov(q); ++i) {
        if (rtrim(model.covar(i, q)) != z.term) continue;
        const auto star = z.term.find('*');
        const auto open = z.term.find('(');
        bool taken = false;
        // A "*" counts as nesting only when it stands before the "(". Without nesting, any fixed
        // effect or a mean of the trait already fits the constant.
        if (star == std::string::npos || star > open) {
          taken = numbers.nfix(q) > 0 || model.mean(q);
        } else {
          // For "herd*age(0)" the term gives one constant for each herd, so it is superfluous only
          // if herd itself is a fixed effect of the same trait.
          const std::string nest = z.term.substr(0, star);
          for (std::int32_t j = 1; j <= numbers.nfix(q); ++j) taken = taken || rtrim(model.fixed(j, q)) == nest;
        }
        if (!taken) continue;
        const std::string column = z.term.substr(0, open);
        errline(1, " ***** ERROR reading parameter file : Covariable \"" + z.term + "\"" +
                       (z.place.empty() ? std::string() : " (" + z.place + ")") + " fits only its term of order 0");
        errline(2, " ... the term of order 0 is a constant, which the " +
                       std::string(star == std::string::npos || star > open ? "fixed effects or the mean"
                                                                            : "nesting fixed effect") +
                       " of trait " + std::to_string(q) + " fit already: it would change nothing");
        errline(3, " -> give " + column + "(n) for the orders 1 to n, or " + column +
                       "(-n) for the orders 0 to n, for example " + column + "(1)");
        write_errlines(1, 3, true);
      }
}

// A term with a part in brackets (a covariable, a random regression, the
// range of a control variable) ends with its ")", and within the brackets
// it has at most `parts` parts separated by commas: letters after them
// would stand in the term's name (and the names of its files) and be read
// as nothing else.
void term_shape(const std::string& name, std::size_t parts, const std::string& what, const std::string& holds,
                const std::string& example) {
  const std::string term = rtrim(name);
  const auto open = term.find('(');
  const auto close = term.find(')');
  // A name without both brackets is let through; callers that require brackets report their
  // absence themselves.
  if (open == std::string::npos || close == std::string::npos) return;
  std::size_t at = open;
  // Moves from comma to comma and ends on the first one too many, if there is one before the ")".
  // With parts = 2, "age(3,LEG,x)" stops at the second comma, and the rest reported is ",x".
  for (std::size_t k = 1; k <= parts && at != std::string::npos && at < close; ++k) at = term.find(',', at + 1);
  std::string rest;
  if (at != std::string::npos && at < close) rest = term.substr(at, close - at);
  else if (close + 1 < term.size()) rest = term.substr(close + 1);
  if (rest.empty()) return;
  parerr(what + " \"" + term + "\": \"" + rest + "\" is no part of it",
         "the brackets of the term hold " + holds + ", and nothing follows its \")\":\nfor example " + example);
}

void nothing_after_term(const std::string& name) {
  const std::string term = rtrim(name);
  const std::string column = term.substr(0, term.find('('));
  term_shape(name, 2, "Covariable", "its order and, after a comma, its type",
             "\"" + column + "(2)\" or \"" + column + "(3,LEG)\"");
}

// The term of the current line, for the traits of its trait list: each
// may be given once for each trait.
void given_terms(Line kind, const std::string& what, const std::string& name) {
  for (std::int32_t j = 1; j <= local.nitr; ++j) {
    const std::int32_t q = local.itrvec(j);
    // The whole term is the key, unlike in ran_line: "age(1)" and "age(2)" are two different
    // covariables for given_once. Only the place noted after the loop goes by the name without
    // brackets.
    given_once(kind, rtrim(name) + '\x1f' + std::to_string(q), what + for_trait(q));
  }
  note_place(base_name(name), what);
}

// A trait's own column as a fixed, extra or random effect of the trait (or
// a part of an interaction, or its covariable) explains its values by
// themselves; a column both fixed and random for a trait takes its levels
// twice. Neither can be estimated.
void check_own_columns() {
  // Splits a term into its columns after dropping the brackets: "herd*year(2)" gives "herd" and
  // "year". An interaction is thus caught when just one of its columns is the trait.
  auto parts = [](const std::string& term) {
    std::vector<std::string> out;
    const std::string t = base_name(term);
    for (std::size_t from = 0;;) {
      const auto star = t.find('*', from);
      out.push_back(t.substr(from, star == std::string::npos ? std::string::npos : star - from));
      if (star == std::string::npos) break;
      from = star + 1;
    }
    return out;
  };
  const std::string file = "\"" + rtrim(filenames.parfile) + "\"";
  auto on_line = [&](Line kind, const std::string& key) {
    // given_line finds the line by the key under which given_once recorded it. If it finds none,
    // the message simply leaves out the line number.
    const std::int32_t n = given_line(kind, key);
    return n > 0 ? " on line " + std::to_string(n) : std::string();
  };
  for (std::int32_t q = 1; q <= numbers.nq; ++q) {
    const std::string trait = rtrim(model.trait(q));
    // A trait that no TRAIT line has named has no column to compare with.
    if (trait.empty()) continue;
    auto own = [&](Line kind, const std::string& key, const std::string& term, const char* shown, const char* what) {
      for (const std::string& p : parts(term)) {
        if (p != trait) continue;
        errline(1, " ***** ERROR reading parameter file : Trait \"" + trait + "\" in its own model: " + shown + " " +
                       rtrim(term) + on_line(kind, key) + " of " + file);
        errline(2, std::string(" ... the trait's values as ") + what + " of the trait would explain themselves");
        errline(3, " -> leave \"" + rtrim(term) + "\" out of the model of trait \"" + trait + "\"" +
                       (numbers.nq > 1 ? std::string(": list the traits it is meant for at the end of its line")
                                       : std::string()));
        write_errlines(1, 3, true);
      }
    };
    const std::string tq = '\x1f' + std::to_string(q);
    // The keys below must be built exactly as they were when the lines were read: the whole term
    // for fixed, covariable and extra effects, the name without brackets for random ones. A FIX
    // line with brackets was recorded as a covariable and is found with those.
    for (std::int32_t i = 1; i <= numbers.nfix(q); ++i)
      own(Line::fixed, rtrim(model.fixed(i, q)) + tq, model.fixed(i, q), "FIX", "a fixed effect");
    for (std::int32_t i = 1; i <= numbers.ncov(q); ++i)
      own(Line::covariable, rtrim(model.covar(i, q)) + tq, model.covar(i, q), "COV", "a covariable");
    for (std::int32_t i = 1; i <= numbers.next(q); ++i)
      own(Line::extra, rtrim(model.extra(i, q)) + tq, model.extra(i, q), "EXT", "an extra effect");
    for (std::int32_t i = 1; i <= numbers.nrand(q); ++i)
      own(Line::random, base_name(model.random(i, q)) + tq, model.random(i, q), "RAN", "a random effect");
    for (std::int32_t i = 1; i <= numbers.nfix(q); ++i)
      for (std::int32_t r = 1; r <= numbers.nrand(q); ++r) {
        const std::string fixed = rtrim(model.fixed(i, q));
        // Compares the complete fixed term with the random name, so "herd*year" as fixed and
        // "herd" as random may stand together.
        if (fixed != base_name(model.random(r, q))) continue;
        errline(1, " ***** ERROR reading parameter file : \"" + fixed + "\" is both a fixed and a random effect" +
                       for_trait(q));
        errline(2, " ... FIX " + fixed + on_line(Line::fixed, fixed + tq) + " and RAN " + fixed +
                       on_line(Line::random, fixed + tq) + " of " + file);
        errline(3, " -> the data cannot tell the two apart: fit the column as a fixed effect (FIX) or as a random one (RAN)");
        write_errlines(1, 3, true);
      }
  }
}

// Adds one covariable to a trait, for COV lines and for FIX lines with brackets. The code "XXX"
// stands for none, and only covariables with a code of their own are added to nsemip.
// options.semipar must be set before the call, as the COV branch does, or the covariable is not
// counted there.
void cov_term(const std::string& name, std::int32_t q, const std::string& code) {
  if (numbers.ncov(q) >= 19) parerr("Too many covariables for a trait (max. 19)");
  numbers.ncov(q) += 1;
  model.covar(numbers.ncov(q), q) = name;
  model.covcov(numbers.ncov(q), q) = code;
  if (options.semipar && code != "XXX") numbers.nsemip(q) += 1;
}

}  // namespace

// In random-regression analyses every random effect of a trait is a
// regression on a control variable that an RRC line gives.
void check_controls() {
  // The test relies on the final counts of random effects and control variables. It must run after
  // the whole model block, since an RRC line may stand below the RAN lines it serves.
  if (!options.randreg) return;
  for (std::int32_t q = 1; q <= numbers.nq; ++q) {
    // One control variable is enough for all regressions of the trait, so the message names only
    // its first random effect.
    if (numbers.nrand(q) < 1 || numbers.nmeta(q) > 0) continue;
    const std::string term = rtrim(model.random(1, q));
    const std::int32_t line = given_line(Line::random, base_name(term) + '\x1f' + std::to_string(q));
    errline(1, " ***** ERROR reading parameter file : Random regression \"" + term + "\"" + for_trait(q) +
                   " has no control variable");
    // Counts the message lines, because the one with the line number is left out when the line is
    // unknown. The last write then covers 3 or 4 lines.
    std::int32_t l = 1;
    if (line > 0)
      errline(++l, " ... RAN " + term + " on line " + std::to_string(line) + " of \"" + rtrim(filenames.parfile) + "\"");
    errline(++l, " -> give the control variable of the regressions (days in milk, age) on an RRC line of the model,");
    errline(++l, "    for example \"RRC dim\"");
    write_errlines(1, l, true);
  }
}

// Reads the block from the MODEL line to END. After resetting the tables it takes one line at a
// time and chooses the branch by the first three letters; each branch checks its line and stores
// the result for the listed traits. Checks that need the complete model wait until END has been
// read. The analysis type must have been given before, since the number of traits and the random
// regression option steer the reading.
void mod_block() {
  if (!local.anal_set) parerr("Specify analysis type before model !");
  given_once(Line::model, "", "Model block", "", " given twice !");
  if (local.model_set || local.kkfit_set) parerr("Model block given twice !");
  std::int32_t nq = numbers.nq;
  datafile.missvalue.fill(-123456789);
  numbers.nfr.fill(0);
  numbers.n2fr.fill(0);
  // -1 means not set, because 0 is a valid trait code. The comparison of renumbered traits at the
  // end of the block relies on it.
  datafile.iq_newno.fill(-1);
  datafile.iq_oldno.fill(-1);
  datafile.renumber_iq = false;
  datafile.subset_of_traits = false;
  model.covcov.fill("XXX");
  numbers.nsemip.fill(0);
  model.subject_set.fill(false);
  // The MODEL line takes EQ (any word that begins with EQ, eq or Eq) and
  // nothing else; in one-trait analyses the model is one for all traits
  // anyway.
  {
    ppline.i1 = 1;
    last_char(1, ppline.i2);
    std::int32_t last = ppline.i2;
    next_var(ppline.i1, ppline.i2);
    if (ppline.i1 <= 90 && !is_note()) {
      std::string two = cols(ppline.i1, ppline.i1 + 1);
      if (two == "EQ" || two == "eq" || two == "Eq") {
        if (nq >= 2) options.equal_model = true;
        // Records that the word itself was written. options.equal_model cannot tell, as it is also
        // switched on for every analysis of one trait.
        local.eq_word = true;
        last = std::min(ppline.i2, 90);
      }
    }
    words_end(Line::model, last);
    if (nq < 2) options.equal_model = true;
  }
  if (options.equal_model)
    for (std::int32_t j = 1; j <= nq; ++j) local.itrvec(j) = j;
  local.nitr = nq;
  std::int32_t status = 0;
  get_pline(status);
  // No line follows the MODEL line: the block is left without model_set being set.
  if (status != 0) return;
  ppline.blockmode = true;
  bool at_end = false;
  while (true) {
    if (ppline.pline.compare(0, 3, "END") == 0) {
      at_end = true;
      break;
    }
    ppline.i1 = 1;
    last_char(1, ppline.i2);
    bool have = false;
    std::string raw;
    std::string name = local.curname;
    // Three letters alone cannot carry a name. When there is none, i1 and i2 go back to the
    // keyword, so that the trait list of a line such as MEAN starts from there.
    if (trimmed_length() >= 4) {
      std::int32_t a = ppline.i1, b = ppline.i2;
      ppline.i2 = 3;
      next_var(ppline.i1, ppline.i2);
      if (ppline.i2 <= 90) {
        have = true;
        raw = item();
      } else {
        ppline.i1 = a;
        ppline.i2 = b;
      }
    }
    std::string key = ppline.pline.substr(0, 3);
    // The last column of what the line takes for itself. It is saved now because reading the trait
    // numbers moves ppline.i2 to 91.
    const std::int32_t name_last = have ? ppline.i2 : std::min(ppline.i2, 90);
    if (key == "FIX") {
      need_name(have);
      eq_words_end(Line::fixed, name_last);
      trait_list();
      std::int32_t p = 0;
      find_char("(", p);
      // Brackets on a FIX line make the term a covariable: "FIX age(2)" is stored with the COV
      // terms and not among the fixed effects.
      if (p != 0) {
        name = model_name(raw, "Name of covariable", true);
        nothing_after_term(name);
        given_terms(Line::covariable, "covariable " + rtrim(name), name);
        for (std::int32_t j = 1; j <= local.nitr; ++j) cov_term(name, local.itrvec(j), "XXX");
        if (zero_order_term(name)) local.zero_order.push_back({rtrim(name), current_line_place()});
      } else {
        name = model_name(raw, "Name of fixed effect", true);
        given_terms(Line::fixed, "FIX " + rtrim(name), name);
        for (std::int32_t j = 1; j <= local.nitr; ++j) {
          std::int32_t q = local.itrvec(j);
          if (numbers.nfix(q) >= 29) parerr("Too many fixed effects for a trait (max. 29)");
          numbers.nfix(q) += 1;
          model.fixed(numbers.nfix(q), q) = name;
        }
      }
    } else if (key == "COV") {
      need_name(have);
      name = model_name(raw, "Name of covariable", true);
      // Saved ahead of trait_list, which may leave i2 at 91; the search for a PSP code below has
      // to start from the end of the name.
      std::int32_t name_end = ppline.i2;
      trait_list();
      std::string code = "XXX";
      std::int32_t p = 0;
      find_char("(", p);
      if (p == 0) parerr("Missing \"(\" in covariable");
      std::int32_t last = name_end;
      // A covariable of type PSP may be followed by a code, of which three letters are kept in
      // upper case. This is looked for only under one model for all traits; otherwise the words
      // after the name have already been read as trait numbers.
      if (options.equal_model && name_end + 1 < trimmed_length()) {
        std::int32_t pc = 0;
        find_char(",", pc);
        std::string q3 = upper(cols(pc + 1, pc + 3));
        if (pc != 0 && q3 == "PSP") {
          std::int32_t a = ppline.i1, b = name_end;
          next_var(a, b);
          if (a <= 90 && col(a) != parameters.cmtsymbol) {
            code = upper(fixed_text(cols(a, std::min(a + 2, 90)), 3));
            options.semipar = true;
            // Moves the end past the code, so that eq_words_end does not refuse it as a word that
            // is no trait number.
            last = std::min(b, 90);
          }
        }
      }
      eq_words_end(Line::covariable, last);
      find_char(")", p);
      if (p == 0) parerr("Missing \")\" in covariable");
      nothing_after_term(name);
      given_terms(Line::covariable, "covariable " + rtrim(name), name);
      for (std::int32_t j = 1; j <= local.nitr; ++j) cov_term(name, local.itrvec(j), code);
      if (zero_order_term(name)) local.zero_order.push_back({rtrim(name), current_line_place()});
    } else if (key == "RAN") {
      ran_line(raw, have);
    } else if (key.compare(0, 2, "TR") == 0) {
      tr_line();
    } else if (key == "RRC") {
      rrc_line(raw, have);
    } else if (key == "NUM") {
      if (options.equal_model) parerr("Invalid for \"equal model\" opt.");
      ppline.i1 = 1;
      last_char(1, ppline.i2);
      next_var(ppline.i1, ppline.i2);
      std::string rest = ppline.i1 <= 90 ? cols(ppline.i1, 90) : std::string();
      std::int32_t two[2];
      if (!ld_ints(rest, 2, two)) parerr("NUM line: two integers expected");
      words_end(Line::num, values_end(ppline.i1, 2));
    } else if (key == "MEA" || key.compare(0, 2, "MU") == 0) {
      // The item after the keyword takes the place of a name; a number
      // there would be read as that name, not as a trait.
      if (have && !options.equal_model && is_digit(raw.substr(0, 1)))
        parerr("MEAN line: \"" + rtrim(raw).substr(0, 20) + "\" stands in the place of a name, not of a trait number",
               "the item after MEAN takes the place of a name, the trait numbers follow it:\n"
               "\"MEAN mu " + rtrim(raw).substr(0, 20) + "\" fits the mean for trait " + rtrim(raw).substr(0, 20) +
                   ", \"MEAN\" alone for every trait");
      eq_words_end(Line::mean, name_last);
      trait_list();
      for (std::int32_t j = 1; j <= local.nitr; ++j) {
        const std::int32_t q = local.itrvec(j);
        // The key is the trait alone, since a trait has one mean whatever name follows the
        // keyword.
        given_once(Line::mean, std::to_string(q), "MEAN" + for_trait(q));
        model.mean(q) = true;
        note_place(mean_place_key(q), "MEAN");
      }
    } else if (key == "EXT") {
      need_name(have);
      name = model_name(raw, "Name of extra effect", true);
      eq_words_end(Line::extra, name_last);
      trait_list();
      given_terms(Line::extra, "EXT " + rtrim(name), name);
      for (std::int32_t j = 1; j <= local.nitr; ++j) {
        std::int32_t q = local.itrvec(j);
        if (numbers.next(q) >= 9) parerr("Too many extra effects for a trait (max. 9)");
        numbers.next(q) += 1;
        model.extra(numbers.next(q), q) = name;
      }
    } else if (key == "SUB") {
      need_name(have);
      name = model_name(raw, "Name of subject", false);
      eq_words_end(Line::subject, name_last);
      trait_list();
      for (std::int32_t j = 1; j <= local.nitr; ++j) {
        const std::int32_t q = local.itrvec(j);
        // All traits of the line are checked before the loop below stores the subject for any of
        // them.
        given_once(Line::subject, std::to_string(q), "SUBJ line" + for_trait(q),
                   "give one subject for each trait: a later SUBJ line would replace the earlier one");
      }
      note_place(name, "SUBJ " + rtrim(name));
      for (std::int32_t j = 1; j <= local.nitr; ++j) {
        model.subjname(local.itrvec(j)) = name;
        model.subject_set(local.itrvec(j)) = true;
      }
    } else {
      invalid_model_code();
    }
    get_pline(status);
    // Running out of lines before END leaves at_end false, so the block does not count as complete
    // and the checks of the whole model are not made.
    if (status != 0) break;
  }
  // Under MODEL EQ the records hold all traits on one line: renumbered
  // trait lines there ("y3" "3"->1) name the traits of a larger analysis
  // of such records that this one analyses a subset of, as the subset runs
  // write them; the records stay one a line.
  if (local.eq_word && datafile.renumber_iq) {
    for (std::int32_t a = 1; a <= nq; ++a)
      for (std::int32_t b = a + 1; b <= nq; ++b)
        if (datafile.iq_oldno(a) >= 0 && datafile.iq_oldno(a) == datafile.iq_oldno(b))
          parerr("Renumbering of traits under MODEL EQ: trait " + std::to_string(datafile.iq_oldno(a)) +
                     " of the larger analysis given for traits " + std::to_string(a) + " and " + std::to_string(b),
                 "under MODEL EQ the number in quotes is the trait's number in the analysis of all traits:\n"
                 "give each trait of this subset its own");
    // The renumbering is turned into a choice of traits: iq_oldno keeps the numbers in the larger
    // analysis, and the flag no longer says that records carry codes to translate.
    datafile.renumber_iq = false;
    datafile.subset_of_traits = true;
  }
  local.model_set = at_end;
  local.traits_set = local.ntr_lines == nq;
  if (at_end) {
    end_line_words(Line::model_end, "MOD", "END or END MODEL");
    // Both checks compare lines with each other, in whatever order they were written, so they can
    // only run once the last line has been stored.
    check_zero_order();
    check_own_columns();
  }
  alloc_kkfit();
}

}  // namespace tarsil::readparfile
