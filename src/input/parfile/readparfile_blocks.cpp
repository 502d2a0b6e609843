// The blocks ZER (additional zero-out levels), PSE (pseudo-fixed levels),
// SE+ (additional sampling errors) and FIXVAR (fixed covariance components).
#include <cstdio>
#include <iostream>

#include "base/stops.h"
#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "services/trzroutines.h"
#include "state/fixparameters.h"
#include "state/parameters.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/usrdefcovs.h"

namespace tarsil::readparfile {

namespace {
// Tests the first three columns only and in capitals, so a word such as ENDING also closes a
// block; what follows the END is left to end_line_words.
bool end_line() { return ppline.pline.compare(0, 3, "END") == 0; }

// The first item of the current line (cursor on it) and the text after it.
std::string first_word() {
  // Moves the shared cursor as well as returning the text: ppline.i1 and ppline.i2 then bound the
  // first item, and after_item, next_var and values_end(ppline.i2 + 1, ...) in the blocks below go
  // on from there. Calling it again rewinds to column 1.
  ppline.i1 = 1;
  last_char(1, ppline.i2);
  return item();
}
// Depends on the cursor left by first_word or next_var. An item that ends in column 90 or later
// has nothing after it, hence the empty string.
std::string after_item() { return ppline.i2 < 90 ? cols(ppline.i2 + 1, 90) : std::string(); }
// Last column of the first item of the current line.
std::int32_t first_word_end() {
  // Uses a local variable, so ppline.i2 stays as it was; first_word would move it.
  std::int32_t e = 0;
  last_char(1, e);
  return e;
}
}  // namespace

// Each line up to END names a fixed effect, the code of one of its levels and, with more than one
// trait, the trait. Checked entries are appended to addzername and iaddzer, which share the index
// naddzer.
void zer_block() {
  if (!local.model_set) parerr("Specify model before additional FE dependencies !");
  given_once(Line::zeroout, "", "ZEROOUT block");
  words_end(Line::zeroout, first_word_end());
  if (mmequations.addzername.allocated()) throw ProgrammedStop("alloc iaddzer");
  // The bound 499 appears again in iaddzer and in the test on naddzer below; the three must change
  // together.
  mmequations.addzername.assign(1, 499, std::string(20, ' '));
  mmequations.iaddzer.set_name("iaddzer");
  mmequations.iaddzer.allocate(1, 2, 1, 499);
  mmequations.iaddzer.fill(0);
  // Set before the first entry is read, because the effect names are matched with their letter
  // case.
  ppline.capital = false;
  ppline.blockmode = true;
  std::int32_t status = 0;
  get_pline(status);
  while (true) {
    // Covers the first read and the one at the bottom of the loop alike: a file that ends before
    // END stops the run here, before the line is looked at.
    if (status != 0) parerr("\"Zero out\" block incomplete !");
    if (end_line()) {
      end_line_words(Line::block_end, "ZER", "END or END ZEROOUT");
      break;
    }
    std::string name = model_name(first_word(), "Name of fixed effect", false);
    // Level code first, then the trait.
    std::int32_t v[2] = {0, 1};
    // With a single trait one integer is read and the trait is 1; otherwise both are required. The
    // values_end call below has to be given the same count, or the end of the values would be
    // sought in the wrong place.
    if (!ld_ints(after_item(), numbers.nq < 2 ? 1 : 2, v)) parerr("\"Zero out\" code or trait no.");
    words_end(Line::zeroout_entry, values_end(ppline.i2 + 1, numbers.nq < 2 ? 1 : 2));
    if (numbers.nq < 2) v[1] = 1;
    // Must come before the loop below, where the trait indexes numbers.nfix and model.fixed.
    if (v[1] < 1 || v[1] > numbers.nq) parerr("\"Zero out\" code or trait no.");
    // The levels are those of a fixed effect of the trait: any other name
    // would set nothing to zero.
    {
      // One pass both looks for the name and collects the trait's effect names for the message.
      // Both sides are trimmed, so the blanks that pad a stored name do not matter.
      const std::int32_t q = v[1];
      bool fixed = false;
      std::string names;
      for (std::int32_t j = 1; j <= numbers.nfix(q); ++j) {
        fixed = fixed || rtrim(model.fixed(j, q)) == rtrim(name);
        names += (j > 1 ? ", \"" : "\"") + rtrim(model.fixed(j, q)) + "\"";
      }
      if (!fixed)
        parerr("ZEROOUT: \"" + rtrim(name) + "\" is not a fixed effect of " +
                   (numbers.nq > 1 ? "trait " + std::to_string(q) : std::string("the model")),
               numbers.nfix(q) < 1
                   ? std::string("the model has no fixed effect for this trait: leave out the line")
                   : "name a fixed effect (a FIX line of the model" +
                         std::string(numbers.nq > 1 ? ", fitted for the trait given" : "") + "): " + names.substr(0, 70) +
                         (names.size() > 70 ? " ..." : "") + "\n(letter case counts), then the code of its level" +
                         (numbers.nq > 1 ? " and the trait number" : ""));
    }
    // The separator keeps different entries apart: without it, level 12 of "A" and level 2 of
    // "A1", both for trait 1, would give the same key "A121".
    given_once(Line::zeroout_entry, rtrim(name) + '\x1f' + std::to_string(v[0]) + '\x1f' + std::to_string(v[1]),
               "ZEROOUT level " + std::to_string(v[0]) + " of \"" + rtrim(name) + "\"" +
                   (numbers.nq > 1 ? " for trait " + std::to_string(v[1]) : std::string()));
    // Counted first and tested afterwards, so entry 499 is still stored and entry 500 stops the
    // run before anything is written past the tables.
    mmequations.naddzer += 1;
    if (mmequations.naddzer > 499) {
      ScreenAndLog() << " Too many effects to be zeroed out\n";
      stoptarsil();
    }
    mmequations.addzername(mmequations.naddzer) = name;
    mmequations.iaddzer(1, mmequations.naddzer) = v[0];
    mmequations.iaddzer(2, mmequations.naddzer) = v[1];
    get_pline(status);
  }
  if (options.verbose) {
    std::cout << " Additional dependencies among fixed effects\n";
    for (std::int32_t n = 1; n <= mmequations.naddzer; ++n) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "%4d  %-20s%18d%4d", n, mmequations.addzername(n).c_str(),
                    mmequations.iaddzer(1, n), mmequations.iaddzer(2, n));
      std::cout << buf << "\n";
    }
  }
}

// The opening line may carry a factor; each line after it gives a random effect and one level
// code. Name, code and place in the file go into three parallel arrays under the index npsfix.
void pse_block() {
  given_once(Line::pseudofix, "", "PSEUDOFIX block");
  options.pseudofix = true;
  // This value stands when the opening line has no factor.
  randasfix.psfixfact = 0.0;
  randasfix.ggmatrix = false;
  randasfix.ggrand = -1;
  if (randasfix.psfixname.allocated()) throw ProgrammedStop("alloc pseudofix");
  randasfix.psfixname.assign(1, 399, std::string(20, ' '));
  randasfix.psfixcode.assign(1, 399, 0);
  randasfix.psfixplace.assign(1, 399, std::string());
  randasfix.nnpsfix.assign(1, 7, 0);
  ppline.capital = false;
  ppline.blockmode = true;
  // Called for its effect on the cursor; the returned word is dropped. next_var then steps from
  // the block word to the item after it.
  first_word();
  next_var(ppline.i1, ppline.i2);
  // A column beyond 90 means that there is no further item, and a note is not taken for the
  // factor; in both cases psfixfact stays 0.
  if (ppline.i2 <= 90 && !is_note()) {
    randasfix.psfixfact = need_real(item(), "Pseudo-fix factor");
    words_end(Line::pseudofix, ppline.i2);
  }
  while (true) {
    std::int32_t status = 0;
    get_pline(status);
    // END counts only after a successful read, since after a failed one the line need not be a new
    // one. The failure is then reported below.
    if (status == 0 && end_line()) {
      end_line_words(Line::block_end, "PSE", "END or END PSEUDOFIX");
      break;
    }
    if (status != 0) parerr("Error reading PSEUDOFIX lines");
    std::string name = model_name(first_word(), "Name of random effect", false);
    std::int32_t code = 0;
    if (!ld_int(after_item(), code)) parerr("Error reading pseudo-fix code");
    words_end(Line::pseudofix_entry, values_end(ppline.i2 + 1, 1));
    given_once(Line::pseudofix_entry, rtrim(name) + '\x1f' + std::to_string(code),
               "PSEUDOFIX level " + std::to_string(code) + " of \"" + rtrim(name) + "\"");
    randasfix.npsfix += 1;
    // The limit is the size of the three arrays allocated above, tested before the new entry is
    // stored.
    if (randasfix.npsfix > 399) {
      ScreenAndLog() << "  Max. no. of pseudo-fix codes exceeded !\n";
      stoptarsil();
    }
    randasfix.psfixname(randasfix.npsfix) = name;
    randasfix.psfixcode(randasfix.npsfix) = code;
    randasfix.psfixplace(randasfix.npsfix) = current_line_place();
    if (options.verbose)
      std::cout << " asfix" << num((long long)randasfix.npsfix) << " " << name << num((long long)code) << "\n";
  }
  // Puts back the setting changed at the start of the block. The loop is left only through END, as
  // errors end the run.
  ppline.capital = true;
}

// SUM lines define weighted sums of covariance components; VRA and COR lines define ratios and
// correlations. The two kinds have their own counters and tables but share one set of names, so a
// SUM and a COR cannot have the same name.
void seplus_block() {
  const std::string sum_hint =
      "a SUM line takes a name and its components, the numbers of ListofCovs, each one item, with a factor\n"
      "in brackets where it is not 1, for example \"SUM total 1 2 3(2.0)\"";
  words_end(Line::seplus, first_word_end());
  ppline.blockmode = true;
  std::int32_t status = 0;
  get_pline(status);
  if (status != 0) parerr("Additional SE block incomplete !");
  while (!end_line()) {
    std::string key = ppline.pline.substr(0, 3);
    if (key != "SUM" && key != "VRA" && key != "COR") parerr("Invalid add. SE code found !");
    // The key fills columns 1 to 3, so the cursor is put on its last column and next_var finds the
    // name.
    ppline.i2 = 3;
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90) parerr("Name missing in additional SE block");
    // The name is brought to 14 characters before the check for duplicates, so two names that
    // differ only after the 14th character count as the same.
    std::string name = fixed_text(rtrim(item()), 14);
    // The functions are told apart by their names in the results.
    given_once(Line::seplus_entry, rtrim(name), "SE+ function \"" + rtrim(name) + "\"",
               "give each function of the SE+ block its own name (14 characters)");
    if (key == "SUM") {
      usrdefcovs.naddsigs += 1;
      if (usrdefcovs.naddsigs > 40) {
        ScreenAndLog() << " too many additional covariances\n maximum allowed is 40\n";
        stoptarsil();
      }
      std::int32_t s = usrdefcovs.naddsigs;
      usrdefcovs.addcovname(s) = name;
      usrdefcovs.addcovplace(s) = current_line_place();
      std::int32_t count = 0;
      // Last column with text; the loop below ends once an item would begin after it.
      std::int32_t last = trimmed_length();
      while (true) {
        next_var(ppline.i1, ppline.i2);
        // True for an item that begins within the 90 columns but whose end next_var puts beyond
        // them. It is taken from the columns up to 90 and is the last item of the line.
        bool at_90 = ppline.i2 > 90 && ppline.i1 <= 90;
        if (ppline.i1 > last || (ppline.i2 > 90 && !at_90)) break;
        std::string it = at_90 ? rtrim(cols(ppline.i1, 90)) : item();
        if (it[0] == parameters.cmtsymbol) break;  // a note ends the line
        std::int32_t p1 = 0, p2 = 0;
        // The positions count from 1. For "3(2.0)" p1 is 2 and p2 is 6.
        find2sym(it, std::int32_t(it.size()), '(', ')', p1, p2);
        std::int32_t n = 0;
        double f = 1.0;
        // Each item is one component, whole: a number, or a number and its
        // factor in brackets (a comma or a letter in it is not passed over).
        auto whole = [](std::string_view t) { return !t.empty() && t.find_first_of(",/") == std::string_view::npos; };
        bool ok;
        if (p1 > 0) {
          // For "3(2.0)" this gives number "3" and factor "2.0". The closing bracket must be the
          // last character, so "3(2.0)x" is refused, as are "3()" with its empty factor and
          // "(2.0)" with its empty number.
          const std::string number = it.substr(0, p1 - 1), factor = p2 > p1 ? it.substr(p1, p2 - p1 - 1) : std::string();
          ok = p2 == std::int32_t(it.size()) && whole(number) && ld_int(number, n) && whole(factor) && ld_real(factor, f);
        } else {
          ok = whole(it) && ld_int(it, n);
        }
        if (!ok)
          parerr("Error reading component of additional SE sum: \"" + it.substr(0, 20) + "\"", sum_hint);
        count += 1;
        if (count > 33) {
          ScreenAndLog() << " too many components in add. cov.\n maximum allowed is 33\n";
          stoptarsil();
        }
        usrdefcovs.icovadd(count, s) = n;
        usrdefcovs.fcovadd(count, s) = f;
        if (at_90) break;
      }
      if (count == 0) parerr("SE+ sum \"" + rtrim(name) + "\" has no components", sum_hint);
      // Element 0 holds the number of components. "SUM total 1 2 3(2.0)" stores 3 here, components
      // 1, 2, 3 in icovadd and factors 1, 1, 2 in fcovadd.
      usrdefcovs.icovadd(0, s) = count;
    } else {
      usrdefcovs.naddgps += 1;
      if (usrdefcovs.naddgps > 120) {
        ScreenAndLog() << " too many additional genetic parameters\n maximum allowed is 120\n";
        stoptarsil();
      }
      std::int32_t g = usrdefcovs.naddgps;
      usrdefcovs.addgpname(g) = name;
      usrdefcovs.addgpplace(g) = current_line_place();
      std::int32_t v[3] = {0, 0, 0};
      int need = key == "VRA" ? 2 : 3;
      // The cursor is still on the name, so the text after it holds just the component numbers.
      if (!ld_ints(after_item(), need, v))
        parerr(key == "VRA" ? "VRA line: two component numbers expected" : "COR line: three component numbers expected");
      words_end(Line::seplus_entry, values_end(ppline.i2 + 1, need),
                key == "VRA" ? "a VRA line takes a name and two component numbers, numerator and denominator"
                             : "a COR line takes a name and three component numbers, the covariance and the two variances");
      // Row 1 tells the kind, 1 for a ratio and 2 for a correlation; the component numbers follow
      // from row 2 in the order given. "COR rg 2 1 3" is stored as 2, 2, 1, 3.
      usrdefcovs.igpadd(1, g) = key == "VRA" ? 1 : 2;
      for (int j = 0; j < need; ++j) usrdefcovs.igpadd(2 + j, g) = v[j];
    }
    get_pline(status);
    if (status != 0) parerr("Additional SE block incomplete !");
  }
  end_line_words(Line::block_end, "SE+", "END or END SE+");
  if (options.verbose) {
    std::cout << " Additional covariances & parameters defined\n";
    char buf[40];
    for (std::int32_t s = 1; s <= usrdefcovs.naddsigs; ++s) {
      std::snprintf(buf, sizeof buf, "%4d  %s", s, usrdefcovs.addcovname(s).c_str());
      std::cout << buf << "\n";
    }
    for (std::int32_t g = 1; g <= usrdefcovs.naddgps; ++g) {
      std::snprintf(buf, sizeof buf, "%4d  %s", g, usrdefcovs.addgpname(g).c_str());
      std::cout << buf << "\n";
    }
  }
}

// Fills one column of fix_ivarno for each covariance matrix named, column 0 being the residual.
// Element 0 of a column is the number of fixed variances, or -99 when the whole matrix is held.
// Names, orders and values of the matrices are needed, so they must have been read before.
void fixvar_block() {
  if (numbers.krand < 1 || !local.errvar_set) {
    std::cout << " Information on variances components to be \"fixed\" needs to\n"
              << " be given *after* covariance matrices have been specified !\n";
    parerr("Move block to bottom of .par file");
  }
  given_once(Line::fixvar, "", "FIXVAR block");
  words_end(Line::fixvar, first_word_end());
  if (!fixparameters.fix_ivarno.allocated()) {
    std::int32_t mx = 0;
    // The table needs a row for each variance of the largest matrix, residual included, and row 0
    // besides.
    for (std::int32_t k = 0; k <= numbers.krand; ++k) mx = std::max(mx, model.kkfit(k));
    fixparameters.fix_ivarno.set_name("fix_ivarno");
    fixparameters.fix_ivarno.allocate(0, mx, 0, numbers.mrand);
  }
  ppline.capital = false;
  ppline.blockmode = true;
  std::int32_t status = 0;
  get_pline(status);
  if (status != 0) parerr("Fix parameters block incomplete !");
  options.fixvariances = true;
  // Also clears a table that was allocated earlier; a zero means that the component is not fixed.
  fixparameters.fix_ivarno.fill(0);
  auto& fix = fixparameters.fix_ivarno;
  while (!end_line()) {
    std::string name = rtrim(fixed_text(first_word(), 20));
    std::int32_t k = -1;
    // The residual matrix goes by the name its VAR line may have: any
    // word that begins with ERR or RES (no random effect may).
    const std::string head = upper(name.substr(0, 3));
    // Tested in capitals, so "Res" and "residual" both serve, whereas the names of random effects
    // must match in case. With k at 0 the search below does not run.
    if (head == "ERR" || head == "RES") k = 0;
    for (std::int32_t j = 1; j <= numbers.krand && k < 0; ++j)
      if (rtrim(model.krandom(j)) == name) k = j;
    if (k < 0) {
      std::string names;
      for (std::int32_t j = 1; j <= numbers.krand; ++j) {
        std::string n = "\"";
        n += rtrim(model.krandom(j));
        n += '"';
        if (names.size() + n.size() > 60) {
          names += ", ...";
          break;
        }
        if (j > 1) names += ", ";
        names += n;
      }
      parerr("FIXVAR: \"" + name + "\" is not the name of a covariance matrix",
             "begin each line of the FIXVAR block with the name of a VAR line: " + names +
                 "\n(letter case counts), or for the residual matrix with a word beginning with ERR or RES");
    }
    // The key is the matrix number rather than the word: "ERR" and "RES" both give "0", so the
    // residual cannot be entered twice under two names.
    given_once(Line::fixvar_entry, std::to_string(k), "FIXVAR line of \"" + rtrim(model.krandom(k)) + "\"",
               "give each matrix once in the FIXVAR block (a diagonal matrix with all its variances to hold)");
    fixparameters.fixedrand(k) = true;
    // The line number is kept only where the table exists and reaches to k; otherwise the fixing
    // goes ahead without it.
    if (fixparameters.fixvar_line.allocated() && k <= fixparameters.fixvar_line.ubound())
      fixparameters.fixvar_line(k) = ppline.lineno;
    std::cout << " Fixing covariances for " << rtrim(model.krandom(k)) << "\"\n";
    next_var(ppline.i1, ppline.i2);
    std::string it = item();
    std::int32_t order = model.kkfit(k);
    // The table may have been allocated before this block, so its size is checked before rows up
    // to the order are written.
    if (order > fix.ubound(1)) parerr("Fix parameters block: matrix larger than the table of fixed components");
    if (model.diagonal(k)) {
      if (it == "ALL" || it == "all") {
        words_end(Line::fixvar_entry, ppline.i2);
        // For a diagonal matrix the single variances are marked too, each with its own number.
        fix(0, k) = -99;
        for (std::int32_t i = 1; i <= order; ++i) fix(i, k) = i;
      } else {
        // Each variance gets its rank on the line, not a plain flag: the numbers 3 1 give fix(3,
        // k) = 1, fix(1, k) = 2 and a count of 2 in element 0.
        std::int32_t count = 0;
        while (true) {
          // The cursor is already on the first number, so the item is read first and next_var
          // moves on at the bottom of the loop.
          const std::string w = item();
          std::int32_t n = 0;
          if (!ld_int(w, n)) parerr("Error reading no. of variance to be fixed");
          // Guards the row index: 0 would overwrite the count, and a number above the order is no
          // variance of this matrix.
          if (n < 1 || n > order) parerr("No. of variance to be fixed must be 1 to the order of the matrix");
          count += 1;
          fix(n, k) = count;
          if (options.verbose)
            std::cout << " fix variance component" << num((long long)n) << "for random effect "
                      << rtrim(model.krandom(k)) << "\"\n";
          next_var(ppline.i1, ppline.i2);
          if (ppline.i2 > 90) break;
        }
        fix(0, k) = count;
        std::cout << " fix_ivarno" << num((long long)k);
        for (std::int32_t i = 0; i <= fix.ubound(1); ++i) std::cout << num((long long)fix(i, k));
        std::cout << "\n";
      }
    } else {
      if (it != "ALL" && it != "all") {
        ScreenAndLog() << " can only fix complete non-diagonal covar. matrix\n";
        trz_notyet();
      }
      words_end(Line::fixvar_entry, ppline.i2);
      // Here -99 alone marks the matrix; unlike the diagonal case, the rows from 1 on stay zero.
      fix(0, k) = -99;
      bool ident = true;
      for (std::int32_t i = 1; i <= order && ident; ++i)
        for (std::int32_t j = i; j <= order; ++j) {
          // Position in the upper triangle stored row by row. For order 3, element (2,3) is at 3 -
          // 1 + 3 = 5, after 11, 12, 13 and 22.
          std::int32_t pos = (i - 1) * order - i * (i - 1) / 2 + j;
          // The comparison is exact: a diagonal value of 1.0001 already makes the matrix an
          // ordinary fixed one. The break leaves the row, and ident ends the outer loop.
          if (model.cov(pos, k) != (i == j ? 1.0 : 0.0)) {
            ident = false;
            break;
          }
        }
      if (ident) {
        model.identity(k) = true;
        std::cout << "  ... matrix found to be equal to identity\n";
        trz_caution("a covariance matrix held fixed that equals the identity",
                    "the matrix is held at the identity for the whole run");
      }
    }
    get_pline(status);
    // Tested before the loop condition looks at the line again, so a failed read is not mistaken
    // for another entry.
    if (status != 0) parerr("Fix parameters block incomplete !");
  }
  end_line_words(Line::block_end, "FIX", "END or END FIXVAR");
  ppline.capital = true;
}

}  // namespace tarsil::readparfile
