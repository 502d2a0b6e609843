// The PENALTY lines of the SPECIAL block: the penalty form with the matrices
// it acts on, the tuning factors (on the line, on the lines that follow, as
// ranges or in a file), the limit on the change in log L, the range of order
// statistics of canonical eigenvalues and the split of the traits. Every
// word of these lines and of the lines of tuning factors is read or
// refused, naming the line and what it takes.
#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "input/parfile/readparfile_options.h"
#include "services/trzroutines.h"
#include "services/tuning_factor.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/ppline.h"

namespace tarsil::readparfile {

// Internal routines of the PENALTY line reader.
void pen_covar(const std::string& opt5);
void pen_pacor(const std::string& opt5);
void pen_caneig();
void pen_bceig();
void get_npen_ptune();
void check_ptune(std::int32_t status, double value);
void get_ptunes();

namespace tuning_factors_detail {

// Where the first tuning factor of a file stands ("line 3 of \"name\""); empty
// when the factors come from the parameter file.
std::string first_factor_where;

// Most tuning factors a list may hold; ranges hold at most 999.
constexpr std::int32_t max_listed = 1000000;
constexpr std::int32_t max_ranged = 999;
// The largest tuning factor the results of penalised estimation can hold
// (PenCanEigvalues.dat writes it as F9.3, the best points as F10.3); a
// larger one swamps the likelihood in any case.
constexpr double max_factor = 99999.999;

// A factor above the largest stops the run, naming where it was given.
void factor_in_range(double value, const std::string& where) {
  if (!(value > max_factor)) return;
  errline(1, " Penalty tuning factor too large:" + num(value) + " (" + where + ")");
  errline(2, " ... the results of penalised estimation hold factors up to 99999.999: give smaller factors");
  write_errlines(1, 2, true);
}

// The record a format writes, without its line end.
std::string record(const std::string& rec) {
  return !rec.empty() && rec.back() == '\n' ? rec.substr(0, rec.size() - 1) : rec;
}

// Length of the current word; 0 when the line holds no further word.
std::int32_t word_length() { return ppline.i2 > 90 ? 0 : ppline.i2 - ppline.i1 + 1; }

// The first n characters of the current word, upper-cased (blank-padded).
std::string head_upper(std::int32_t n) { return upper(fixed_text(cols(ppline.i1, ppline.i1 + n - 1), std::size_t(n))); }

bool number_start(char c) { return (c >= '0' && c <= '9') || c == '-'; }

// What each PENALTY line takes, for the refusal of a word it does not.
const char* const caneig_takes =
    "a PENALTY CANEIG line takes a scale (ORG, LOG or BETA), then a parameterisation (ORG, LOG, TIC\n"
    "or NOC), then last the tuning factor (with its decimal point) or the number of factors";
const char* const kaneig_takes =
    "a PENALTY KANEIG line takes the effective sample size (2 or more), which is its tuning factor,\n"
    "then ORG or LOG (the scale of the canonical eigenvalues), and no list of tuning factors";
const char* const covar_takes =
    "a PENALTY COVARIANCE or CORRELATION line takes the names of the matrices, PHENV and KLDIV,\n"
    "then last the tuning factor (with its decimal point) or the number of factors";
const char* const pacor_takes =
    "a PENALTY PACOR or KORREL line takes IDENT or PHENV, the name of one matrix and its effective\n"
    "sample size (2 or more), which is its tuning factor; give one line for each matrix";

// The line holds no further word at the cursor (a note after # ends it).
bool at_end() { return ppline.i2 > 90 || is_note(); }

// The value at the cursor is the last word of the line: anything after it
// (but a note) is refused with what the line takes.
void value_ends_line(const std::string& takes) { items_end(Line::penalty, values_end(ppline.i1, 1), takes); }

// The first decimal point of the line (from column 4 on) lies in the value
// at the cursor: the value is a single tuning factor, not a count. A point
// in an earlier word makes it a count; one in a note after it does not
// count.
bool point_in_value() {
  std::int32_t d = 0;
  find_char(".", d);
  return d >= ppline.i1 && d <= values_end(ppline.i1, 1);
}

// The first n values of a list-directed record (blanks or commas between).
bool ld_reals(std::string_view text, int n, double* out) {
  std::size_t p = 0;
  for (int k = 0; k < n; ++k) {
    while (p < text.size() && text[p] == ' ') ++p;
    if (p < text.size() && text[p] == ',' && k > 0) {
      ++p;
      while (p < text.size() && text[p] == ' ') ++p;
    }
    if (p >= text.size()) return false;
    std::size_t e = text.find_first_of(" ,", p);  // a slash leaves no number
    if (e == std::string_view::npos) e = text.size();
    if (!ld_real(text.substr(p, e - p), out[k])) return false;
    p = e;
  }
  return true;
}

std::string choice_of(const std::string& key) {
  if (key == "CANEI") return "CANEIG";
  if (key == "COVAR") return "COVARM";
  if (key == "CORRE") return "CORREL";
  if (key == "PACOR") return "PACPAC";
  if (key == "KORRE") return "KORREL";
  if (key == "KANEI") return "KANEIG";
  return std::string();
}

// A second PENALTY line may repeat the form of the first (several PACOR or
// KORRE lines, one matrix each) but not choose another: the forms share the
// lists of penalised matrices and of tuning factors.
void one_form_only(const std::string& choice) {
  const std::string before = rtrim(penalties.penchoice);
  if (before.empty() || before == choice) return;
  errline(1, " SPECIAL: PENALTY - only one form of penalty can be given: \"" + before + "\" was chosen before");
  errline(2, ppline.pline);
  write_errlines(1, 2, true);
}

// The matrices are named by the covariance lines of the model; they must
// stand before the PENALTY line.
void need_matrices() {
  if (!model.krandom.allocated()) parerr("PENALTY: give the model and its covariance matrices before this line");
}

// Creates the lists of penalised matrices, with room for every covariance
// matrix the model can hold (matrices whose lines follow the PENALTY line
// included, so that later steps can index them by any matrix number).
void create_matrix_lists() {
  if (penalties.iirndpen.allocated()) return;
  if (penalties.jjrndpen.allocated()) throw ProgrammedStop("alloc iirndpen");
  const std::int32_t mr = std::max(numbers.mrand, numbers.krand);
  penalties.iirndpen.assign(0, mr, 0);
  penalties.jjrndpen.assign(1, mr + 1, -1);
  penalties.nmatpen = 0;
  penalties.npenal = 1;
}

// Index of the covariance matrix named by the current word; stops with the
// list of names when there is none.
std::int32_t matrix_named() {
  const std::string word = item();
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    if (rtrim(model.krandom(k)) == word) return k;
  errline(1, ppline.pline);
  errline(2, " Penalty: Failed to identify random matrix");
  errline(3, "         looking for \"" + word + "\"");
  errline(4, "         names available :");
  std::int32_t line = 5;
  std::string text;
  int on_line = 0;
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    std::string entry(1, '"');
    entry.append(rtrim(model.krandom(k))).append("\", ");
    if (on_line == 10 || (on_line > 0 && text.size() + entry.size() > 120)) {
      if (line < 125) errline(line++, text);
      text.clear();
      on_line = 0;
    }
    text += entry;
    ++on_line;
  }
  errline(line, text);
  write_errlines(1, line, true);
  throw ProgrammedStop("exit");  // not reached
}

void too_many_matrices() {
  if (penalties.nmatpen <= numbers.krand + 1) return;
  ScreenAndLog() << " Too many random matrices to be penalized\n";
  stoptarsil();
}

[[noreturn]] void bad_sample_size() {
  errline(1, ppline.pline);
  errline(2, " Failed to read or invalid \"effective sample size\"");
  write_errlines(1, 2, true);
  throw ProgrammedStop("exit");  // not reached
}

// Both penalties on canonical eigenvalues are implemented for one random
// effect, or two in random-regression analyses.
void check_canonical_model() {
  if (!options.randreg && numbers.krand >= 2) {
    errline(1, " Penalty on canonical eigenvalues: only implemented");
    errline(2, " for models with a single random effect!");
    write_errlines(1, 2, true);
  }
  if (options.randreg && numbers.krand >= 3) {
    errline(1, " Penalty on canonical eigenvalues: only implemented");
    errline(2, " for RR models with two random effects!");
    write_errlines(1, 2, true);
  }
}

void allocate_ptvec(std::int32_t hi) {
  if (penalties.ptvec.allocated()) throw ProgrammedStop("all ptvec");
  penalties.ptvec.assign(0, hi, 0.0);
}

// The factors one by one from the lines after the PENALTY line.
void listed_factors() {
  const std::int32_t n = penalties.npenal;
  ppline.i2 = 91;
  for (std::int32_t i = 1; i <= n; ++i) {
    while (ppline.i2 > 90 || is_continuation()) conti_line();
    double v = 0;
    // A comma after a value and before a blank separates the values, as
    // on the lines of starting values ("0, 20"); one joined to more text
    // ("0,20") makes the item no number.
    if (!ld_real(item(), v)) {
      errline(1, ppline.pline);
      errline(2, " Error: trying to read tuning factor" + num((long long)i));
      std::int32_t last = 2;
      if (i >= 2) {
        std::string text = "   values read so far";
        for (std::int32_t j = 1; j < i; ++j) {
          std::string v_text = num(penalties.ptvec(j));
          if (text.size() + v_text.size() > 120) {
            if (last < 124) errline(++last, text);
            text = "  ";
          }
          text += v_text;
        }
        errline(++last, text);
      }
      // Another PENALTY line where the factors stand.
      std::string word = item();
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (word.rfind("PENAL", 0) == 0) {
        errline(++last, " ... the tuning factors follow the line of the penalty form directly: a PENALTY EIGRANGE");
        errline(++last, "     or LIMIT line stands before that line or after the lines of its tuning factors");
      }
      write_errlines(1, last, true);
    }
    penalties.ptvec(i) = v;
    next_var(ppline.i1, ppline.i2);
  }
  refuse_item(Line::penalty, "the lines after the PENALTY line hold the " + std::to_string(n) +
                                 " tuning factors it announced, and nothing after the last");
}

// The factors from the tuning-factor file named on the next line: one
// factor a line, from 0 up, ascending; blank lines and comment lines passed
// over; anything else stops the run with the file and the line named.
void file_factors() {
  conti_line();
  filenames.ptunefile = file_name(item(), "Name of tuning-factor file");
  words_end(Line::penalty, std::min(ppline.i2, 90), "the line after the PENALTY line holds the name of the tuning-factor file alone");
  const std::string& name = filenames.ptunefile;
  require_regular_input(name);
  errno = 0;
  if (!std::ifstream(name)) {
    ScreenAndLog() << " Error: Failed to open file \"" << name << "\": " << base::system_reason(errno) << "\n";
    stoptarsil();
  }
  std::vector<double> factors;
  {
    base::FreeReader in(name);
    std::int64_t last_line = 0;
    std::string last_text;
    while (in.next_record(base::FreeReader::Comments::skipped)) {
      if (in.item_count() != 1)
        in.fail("one tuning factor a line is expected, " + std::to_string(in.item_count()) + " values found; give one factor a line");
      const double v = in.item_real(1);
      const std::string given = "tuning factor " + std::string(in.item_text(1));
      const char* what = "; give the tuning factors in ascending order, from 0 up to 99999.999, one a line";
      if (v < 0) in.fail(given + " is below 0" + what);
      if (v > max_factor) in.fail(given + " is too large (the results of penalised estimation hold factors up to 99999.999)" + what);
      if (!factors.empty() && !(v > factors.back()))
        in.fail(given + " is not above the factor " + last_text + " of line " + std::to_string(last_line) +
                what);
      if (factors.empty()) first_factor_where = "line " + std::to_string(in.line_number()) + " of \"" + name + "\"";
      last_line = in.line_number();
      last_text = in.item_text(1);
      factors.push_back(v);
      if (std::int64_t(factors.size()) > max_listed) in.fail("too many tuning factors");
    }
  }
  penalties.npenal = std::int32_t(factors.size());
  allocate_ptvec(penalties.npenal);
  for (std::int32_t i = 1; i <= penalties.npenal; ++i) penalties.ptvec(i) = factors[std::size_t(i - 1)];
  if (options.details) {
    std::cout << " read" << num((long long)penalties.npenal) << " tuning factors from \"" << name << "\"\n";
    if (penalties.npenal > 0)
      std::cout << base::format_of("(20f8.1)")(
          std::span<const double>(penalties.ptvec.ptr(1), std::size_t(penalties.npenal)));
  }
}

// The factors of -npenal range lines "from to step".
void ranged_factors() {
  const std::int64_t nlines = -std::int64_t(penalties.npenal);
  allocate_ptvec(max_ranged);
  std::int32_t n = 0;
  for (std::int64_t r = 1; r <= nlines; ++r) {
    conti_line();
    double v[3] = {0, 0, 0};
    if (!ld_reals(cols(ppline.i1, 90), 3, v)) {
      ScreenAndLog() << " Error: trying to read *range* of tuning factors\n";
      stoptarsil();
    }
    items_end(Line::penalty, values_end(ppline.i1, 3), "a range line of tuning factors holds three numbers: from, to and step");
    const double from = v[0], to = v[1], step = v[2];
    if (!(to > from)) ScreenAndLog() << " Error: invalid range of tuning factors" << num(from) << num(to) << "\n";
    double x = from - step;
    while (x < to) {
      x += step;
      ++n;
      if (n > max_ranged) {
        ScreenAndLog() << " Tooo many tuning factors; maximum no. allowed is" << num((long long)max_ranged) << "\n";
        stoptarsil();
      }
      penalties.ptvec(n) = x;
    }
  }
  penalties.npenal = n;
}

// Verbose summary of the penalty.
void summary() {
  if (penalties.npenal == 1) {
    std::cout << " Penalized estimation: single tuning factor  =" << num(penalties.ptvec(1)) << "\n";
  } else {
    std::cout << " Penalized estimation: no. of tuning factors =" << num((long long)penalties.npenal) << "\n";
    // Ten a line, in f10.3 or with more digits where those do not hold one.
    for (std::int32_t k = 1; k <= penalties.npenal; ++k)
      std::cout << tuning_factor_field(penalties.ptvec(k), 10, 3) << (k % 10 == 0 || k == penalties.npenal ? "\n" : "");
  }
  if (penalties.limitlogl)
    std::cout << " Stop when change in log L exceeds:  value   = " << num(penalties.penliklim) << "\n";
  std::cout << " Choice of form of penalization              = " << fixed_text(penalties.penchoice, 6) << "\n";
  const std::string choice = rtrim(penalties.penchoice);
  if (choice == "CANEIG" || choice == "KANEIG") {
    std::cout << " Scale for penalty                           = " << fixed_text(penalties.pen_form, 8) << "\n";
    std::cout << " Parameterization                            = " << fixed_text(penalties.can_form, 8) << "\n";
  } else {
    std::cout << " No. of matrices to be penalized             = " << num((long long)penalties.nmatpen) << "\n";
    for (std::int32_t i = 1; i <= penalties.nmatpen; ++i)
      std::cout << base::format_of("(i4,5x,a)")(i, rtrim(model.krandom(penalties.jjrndpen(i))));
  }
}

void reset_eigenvalue_bounds() {
  penalties.ceig_min = numbers.caneig_margin;
  penalties.ceig_max = 1.0 - numbers.caneig_margin;
}

// The limit on the change in log L is measured from the unpenalised
// estimation, which only a list that starts with the factor 0 makes; the
// check holds whether the LIMIT line stands before or after the factors.
void limit_needs_zero_first() {
  if (!penalties.limitlogl || !penalties.ptvec.allocated() || penalties.npenal < 1) return;
  if (penalties.ptvec(1) == 0.0) return;
  errline(1, " First tuning factor must be zero for TARSIL to stop");
  errline(2, " when a pre-defined change in log L is reached! ");
  errline(3, " ... start the list of tuning factors with 0, or leave out the PENALTY LIMIT line");
  if (!first_factor_where.empty()) errline(4, " ... the first factor stands on " + first_factor_where);
  write_errlines(1, first_factor_where.empty() ? 3 : 4, true);
}

void limit_line(const std::string& key_text) {
  double v = 0;
  if (ld_real(key_text, v)) {
    items_end(Line::penalty, values_end(ppline.i1 + 5, 1),
              "a PENALTY LIMIT line takes one number, the largest change in unpenalised log L");
    penalties.penliklim = v;
    penalties.limitlogl = true;
    limit_needs_zero_first();
    return;
  }
  ScreenAndLog() << " Penalty: failed to read limit of change in log L\n  Ignored ...\n";
  trz_pause();
}

// SPLIT<type> n1 n2: the first n1 traits against the other n2.
void split_line() {
  const char t = col(ppline.i1 + 5);
  const char type = (t >= 'a' && t <= 'z') ? char(t - 'a' + 'A') : t;
  penalties.split_type = std::string(1, type);
  auto stop2 = [](const char* msg) {
    errline(1, msg);
    errline(2, ppline.pline);
    write_errlines(1, 2, true);
  };
  if (type != 'A' && type != 'B' && type != 'C') stop2(" SPECIAL: PENALTY SPLIT - Type must be A, B or C");
  std::int32_t n[2] = {0, 0};
  if (!ld_ints(cols(ppline.i1 + 6, 90), 2, n)) stop2(" SPECIAL: PENALTY SPLIT - Failed to read no. traits");
  items_end(Line::penalty, values_end(ppline.i1 + 6, 2),
            "a PENALTY SPLIT line takes the numbers of traits of the two groups");
  penalties.npen1 = n[0];
  penalties.npen2 = n[1];
  if (std::int64_t(n[0]) + n[1] != numbers.nq) stop2(" SPECIAL: PENALTY SPLIT - no.s traits do not sum to total");
  // Each group must hold at least one trait.
  if (n[1] >= numbers.nq || n[1] < 1) stop2(" SPECIAL: PENALTY SPLIT - no. traits invalid");
  // No penalty of this version treats the two groups apart: the line
  // would change nothing, so it is refused wherever it stands.
  errline(1, " SPECIAL: PENALTY SPLIT - a split of the traits into two groups is not carried out by this version:");
  errline(2, "   every penalty takes each covariance matrix whole, and the estimates would be those without the line");
  errline(3, ppline.pline);
  errline(4, " ... leave out the PENALTY SPLIT line");
  write_errlines(1, 4, true);
}

// EIGRA[NGE] low upp: range of the order statistics of canonical eigenvalues.
void eigra_line() {
  std::int32_t e = 0;
  last_char(ppline.i1, e);
  double v[2] = {0, 0};
  if (!ld_reals(cols(e + 1, 90), 2, v)) {
    errline(1, " Penalty: failed to read range for order statistics");
    write_errlines(1, 1, true);
  }
  items_end(Line::penalty, values_end(e + 1, 2),
            "a PENALTY EIGRANGE line takes two numbers, the lower and upper limit of the canonical eigenvalues");
  if (v[0] > v[1]) std::swap(v[0], v[1]);
  penalties.lambda_low = v[0];
  penalties.lambda_upp = v[1];
  if (v[1] > 1.0) {
    errline(1, " Invalid value for upper limit of cam eigenvalues" + num(v[1]));
    write_errlines(1, 1, true);
  }
  if (v[0] < 0.0) {
    errline(1, " Invalid value for lower limit of can. eigenvalues" + num(v[0]));
    write_errlines(1, 1, true);
  }
  penalties.lambda_upp = std::min(v[1], 1.0 - numbers.caneig_margin);
  penalties.lambda_low = std::max(v[0], numbers.caneig_margin);
  penalties.lrange_set = true;
}

}  // namespace tuning_factors_detail

using namespace tuning_factors_detail;

// One PENALTY line of the SPECIAL block; the cursor lies on its first word.
void tuning_factors() {
  options.penalize = true;
  next_var(ppline.i1, ppline.i2);
  if (word_length() < 5) {
    errline(1, " SPECIAL: PENALTY - Line too short: trying to read penalty form");
    errline(2, ppline.pline);
    write_errlines(1, 2, true);
  }
  const std::string key = head_upper(5);
  if (key == "LIMIT") {
    limit_line(cols(ppline.i1 + 5, 90));
    return;
  }
  if (key == "SPLIT") {
    split_line();  // refused
    return;
  }
  if (key == "EIGRA") {
    eigra_line();
    return;
  }
  const std::string choice = choice_of(key);
  if (choice.empty()) {
    ScreenAndLog() << " Choice of penalty: invalid option " << key << "\n";
    stoptarsil();
  }
  one_form_only(choice);
  if (key == "CANEI") pen_caneig();
  else if (key == "COVAR" || key == "CORRE") pen_covar(key);
  else if (key == "PACOR" || key == "KORRE") pen_pacor(key);
  else pen_bceig();
  reset_eigenvalue_bounds();
  get_ptunes();
  if (options.verbose && !penpac.pacpac) summary();
}

// COVAR... or CORRE...: names of the matrices, PHENV and KLDIV in any order,
// and the tuning factor or the number of factors last.
void pen_covar(const std::string& opt5) {
  penalties.no_canon = true;
  if (opt5 == "COVAR") penalties.penchoice = "COVARM";
  else if (opt5 == "CORRE") penalties.penchoice = "CORREL";
  need_matrices();
  create_matrix_lists();
  while (true) {
    next_var(ppline.i1, ppline.i2);
    // A keyword that reaches the last column ends the line like any word
    // there: the cursor cannot move past it.
    while (ppline.i2 <= 90 && word_length() >= 5) {
      const std::string w = head_upper(5);
      if (w == "PHENV") {
        // The target is built by the estimation, in a continuation run (-c)
        // too: that run continues the estimation of BestPoint with the
        // target its estimation used (bending).
        penalties.read_pentarget = false;
        penalties.no_unpen = false;
      } else if (w == "KLDIV") {
        penalties.kulleib = true;
      } else {
        break;
      }
      next_var(ppline.i1, ppline.i2);
    }
    if (at_end()) break;
    if (number_start(col(ppline.i1))) {
      get_npen_ptune();
      value_ends_line(covar_takes);
      break;
    }
    penalties.nmatpen += 1;
    too_many_matrices();
    const std::int32_t k = matrix_named();
    penalties.iirndpen(k) = penalties.nmatpen;
    penalties.jjrndpen(penalties.nmatpen) = k;
  }
  if (penalties.nmatpen == 0) {
    errline(1, " Error: No matrices to be penalized have been given!");
    write_errlines(1, 1, true);
  }
}

// PACOR... or KORRE...: optional target IDENT or PHENV, one matrix and its
// effective sample size.
void pen_pacor(const std::string& opt5) {
  if (opt5 == "PACOR") penalties.penchoice = "PACPAC";
  else if (opt5 == "KORRE") penalties.penchoice = "KORREL";
  penalties.no_canon = true;
  penpac.make_target = false;
  penpac.pacpac = true;
  options.penalize = true;
  need_matrices();
  if (!penalties.iirndpen.allocated()) {
    create_matrix_lists();
  }
  if (!penpac.xness.allocated()) {
    penpac.xness.assign(0, penalties.iirndpen.ubound(), 0.0);
    penpac.phentarg.assign(0, penalties.iirndpen.ubound(), false);
  }
  penalties.nmatpen += 1;
  too_many_matrices();
  const std::int32_t p = penalties.nmatpen;
  auto read_error = [] {
    errline(1, ppline.pline);
    errline(2, " Read error for variable 2");
    write_errlines(1, 2, true);
  };
  std::string target = "IDENT";
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) read_error();
  if (word_length() >= 5) {
    const std::string w = head_upper(5);
    if (w == "IDENT" || w == "PHENV") {
      target = w;
      next_var(ppline.i1, ppline.i2);
      if (ppline.i2 > 90) read_error();
    }
  }
  const std::int32_t k = matrix_named();
  if (target == "PHENV") {
    penpac.phentarg(k) = true;
    penpac.make_target = true;
  }
  penalties.iirndpen(k) = p;
  penalties.jjrndpen(p) = k;
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) {
    errline(1, " PENALTY PACORR: no effective sample size?");
    write_errlines(1, 1, true);
  }
  double ess = 0;
  if (!ld_real(cols(ppline.i1, values_end(ppline.i1, 1)), ess) || ess < 2.0) bad_sample_size();
  value_ends_line(pacor_takes);
  penpac.xness(k) = ess;
  penalties.ptune = ess;
  errline(1, "Choice of form of penalization              = " + penalties.penchoice);
  std::string second = record(base::format_of("(i4,5x,a)")(p, rtrim(model.krandom(k))));
  second.resize(std::max<std::size_t>(24, second.size() + 1), ' ');
  second += record(base::format_of("(f10.3,1x,l2)")(ess, bool(penpac.phentarg(k))));
  errline(2, second);
  write_errlines(1, 2, false);
}

// CANEI...: optional scale word, optional parameterisation word, and the
// tuning factor or the number of factors.
void pen_caneig() {
  check_canonical_model();
  penalties.penchoice = "CANEIG";
  if (options.details) std::cout << " PenChoice = " << penalties.penchoice << "\n";
  penalties.pen_form = "LOGARITH";
  penalties.can_form = "LOGARITH";
  penalties.npenal = 1;
  penalties.bothlogs = false;
  next_var(ppline.i1, ppline.i2);
  if (at_end()) return;
  if (number_start(col(ppline.i1))) {
    const std::string text = cols(ppline.i1, 90);
    if (!point_in_value()) {
      if (!ld_int(text, penalties.npenal)) {
        ScreenAndLog() << " error reading no. of tuning factors \n"
                  << " ... a number without a decimal point is the count of tuning factors on the lines that follow;\n"
                 "     give a single factor with its decimal point (e.g. 2.0 or 1.0e3)\n";
        stoptarsil();
      }
    } else {
      double v = 0;
      const bool ok = ld_real(text, v);
      if (ok) penalties.ptune = v;
      check_ptune(ok ? 0 : 1, v);
    }
    value_ends_line(caneig_takes);
    return;
  }
  const std::string w3 = upper(cols(ppline.i1, ppline.i1 + 2));
  if (w3 == "ORG") {
    penalties.pen_form = "ORIGINAL";
  } else if (w3 == "LOG") {
    penalties.pen_form = "LOGARITH";
    const char b = col(ppline.i1 + 3);
    if (b == 'B' || b == 'b') penalties.bothlogs = true;
  } else if (w3 == "BET") {
    penalties.pen_form = "BETAORDS";
    penalties.can_form = "ORIGINAL";
  } else {
    errline(1, " Option: form of penalty on can. eigenvalues not recognised: \"" + w3 + "\"");
    write_errlines(1, 1, true);
  }
  if (options.details) std::cout << " pen_form = " << penalties.pen_form << "\n";
  next_var(ppline.i1, ppline.i2);
  if (at_end()) return;
  if (number_start(col(ppline.i1))) {
    get_npen_ptune();
    value_ends_line(caneig_takes);
    return;
  }
  const std::string c3 = upper(cols(ppline.i1, ppline.i1 + 2));
  if (c3 == "ORG") {
    penalties.can_form = "ORIGINAL";
  } else if (c3 == "LOG") {
    penalties.can_form = "LOGARITH";
  } else if (c3 == "TIC") {
    penalties.can_form = "LOGISTIC";
  } else if (c3 == "NOC") {
    penalties.no_canon = true;
    penalties.can_form = "NO-CANON";
  } else {
    errline(1, " Option: form of canon not recognised: \"" + c3 + "\"");
    write_errlines(1, 1, true);
  }
  next_var(ppline.i1, ppline.i2);
  if (at_end()) return;
  get_npen_ptune();
  value_ends_line(caneig_takes);
}

// KANEI...: effective sample size and optional scale word.
void pen_bceig() {
  check_canonical_model();
  if (penpac.xness.allocated()) throw ProgrammedStop("alloc xness");
  penpac.xness.assign(0, 1, 0.0);
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) {
    errline(1, " PENALTY KANEIG: no effective sample size?");
    write_errlines(1, 1, true);
  }
  double ess = 0;
  if (!ld_real(cols(ppline.i1, values_end(ppline.i1, 1)), ess) || ess < 2.0) bad_sample_size();
  // The sample size is the tuning factor: a value joined to it by a comma
  // is refused as a word the line does not take.
  const std::int32_t ess_end = values_end(ppline.i1, 1);
  if (ess_end < ppline.i2) items_end(Line::penalty, ess_end, kaneig_takes);
  penpac.xness(0) = penpac.xness(1) = ess;
  penalties.can_form = "ORIGINAL";
  next_var(ppline.i1, ppline.i2);
  if (!at_end()) {
    const std::string w3 = word_length() >= 3 ? head_upper(3) : std::string();
    if (w3 == "ORG") penalties.can_form = "ORIGINAL";
    else if (w3 == "LOG") penalties.can_form = "LOGARITH";
    else refuse_item(Line::penalty, kaneig_takes);
    words_end(Line::penalty, ppline.i2, kaneig_takes);
  }
  penalties.no_canon = false;
  penpac.make_target = false;
  penalties.ptune = penpac.xness(1);
  penalties.npenal = 1;
  penalties.penchoice = "KANEIG";
  errline(1, record(base::format_of("(1x,a,a,2x,a,f10.3)")("Choice of form of penalization              = ",
                                                            penalties.penchoice, penalties.can_form,
                                                            penalties.ptune)));
  write_errlines(1, 1, false);
}

// The value at the cursor: a single tuning factor when the first decimal
// point of the line stands in it, else the number of factors (0: a file,
// negative: that many range lines). The caller refuses what follows it.
void get_npen_ptune() {
  const std::string text = cols(ppline.i1, 90);
  if (point_in_value()) {
    penalties.npenal = 1;
    double v = 0;
    const bool ok = ld_real(text, v);
    if (ok) penalties.ptune = v;
    check_ptune(ok ? 0 : 1, v);
    return;
  }
  if (!ld_int(text, penalties.npenal)) {
    ScreenAndLog() << " GET_NPEN_TUNE: error reading no. of tuning factors \n"
              << num((long long)ppline.i1) << " \"" << rtrim(text) << "\n"
              << " ... a number without a decimal point is the count of tuning factors on the lines that follow;\n"
                 "     give a single factor with its decimal point (e.g. 2.0 or 1.0e3)\n";
    stoptarsil();
  }
}

void check_ptune(std::int32_t status, double value) {
  if (status != 0) {
    errline(1, " Error reading penalty tuning factor/method");
    errline(2, ppline.pline);
    write_errlines(1, 2, true);
  }
  if (value < 0) {
    errline(1, " Penalty tuning factor must be positive!");
    errline(2, "   value found =" + num(value));
    write_errlines(1, 2, true);
  }
  factor_in_range(value, "line \"" + rtrim(ppline.pline) + "\"");
}

// Builds the list of tuning factors from what the form reader left, and
// checks it.
void get_ptunes() {
  const std::string choice = rtrim(penalties.penchoice);
  if (choice == "PACPAC" || choice == "KORREL") return;
  if (penalties.npenal > max_listed) {
    errline(1, " Error: too many tuning factors:" + num((long long)penalties.npenal));
    errline(2, ppline.pline);
    write_errlines(1, 2, true);
  }
  first_factor_where.clear();
  if (penalties.npenal == 1 && penalties.ptune >= 0) {
    allocate_ptvec(1);
    penalties.ptvec(1) = penalties.ptune;
  } else if (penalties.npenal >= 1) {
    allocate_ptvec(penalties.npenal);
    listed_factors();
  } else if (penalties.npenal == 0) {
    file_factors();
  } else {
    ranged_factors();
  }
  // A penalised run needs at least one tuning factor.
  if (penalties.npenal < 1) {
    errline(1, " Error: no tuning factors given for penalized estimation");
    write_errlines(1, 1, true);
  }
  if (penalties.npenal == 1) penalties.singlepen = true;
  penalties.ptvec(0) = -111.0;
  limit_needs_zero_first();
  for (std::int32_t i = 1; i <= penalties.npenal; ++i) {
    if (penalties.ptvec(i) < 0) {
      errline(1, " Tuning factors must be positive" + num((long long)i) + num(penalties.ptvec(i)));
      write_errlines(1, 1, true);
    }
    factor_in_range(penalties.ptvec(i), "tuning factor no." + num((long long)i));
    if (!penalties.singlepen && !(penalties.ptvec(i) > penalties.ptvec(i - 1))) {
      errline(1, " Tuning factors should be in ascending order" + num((long long)i) + num(penalties.ptvec(i - 1)) +
                     num(penalties.ptvec(i)));
      write_errlines(1, 1, true);
    }
  }
}

}  // namespace tarsil::readparfile
