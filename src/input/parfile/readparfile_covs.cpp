// Covariance blocks of the parameter file: the per-matrix tables, the VAR
// lines with their starting values, measurement-error variances of random
// regressions, and the end-of-file checks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include "base/stops.h"
#include "linalg/blas_lapack.h"
#include "input/parfile/marker_memory.h"
#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/plpool.h"
#include "state/randasfix.h"

namespace tarsil {

namespace {
std::int32_t ihmii(std::int32_t i, std::int32_t n) { return (i - 1) * n + i * (3 - i) / 2; }
}  // namespace

void set_pseucov() {
  plpool.nff = plpool.nfam * (plpool.nfam + 1) / 2;
  if (plpool.pseucov.allocated()) internal_fault("alloc pseucov");
  plpool.pseucov.set_name("pseucov");
  plpool.pseucov.allocate(1, plpool.nff, 0, numbers.krand);
  plpool.pseucov.fill(0.0);
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    for (std::int32_t i = 1; i <= plpool.nfam; ++i) plpool.pseucov(ihmii(i, plpool.nfam), k) = 1.0;
}

void check_pseucov() {
  std::int32_t n = plpool.nfam;
  if (n < 1) return;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    // Eigenvalues of the half-stored matrix (upper triangle by rows).
    base::Mat<double> a(n, n, "pseucov work");
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) {
        double v = plpool.pseucov((i - 1) * n - (i - 1) * i / 2 + j, k);
        a(i, j) = v;
        a(j, i) = v;
      }
    base::Vec<double> eig(n, "pseucov eigenvalues");
    int nn = n, lda = n, lwork = -1, info = 0;
    double wq = 0;
    dsyev_("N", "U", &nn, a.data(), &lda, eig.data(), &wq, &lwork, &info, 1, 1);
    lwork = std::max(1, int(wq));
    base::Vec<double> work(lwork, "dsyev work");
    dsyev_("N", "U", &nn, a.data(), &lda, eig.data(), work.data(), &lwork, &info, 1, 1);
    if (info != 0) throw ProgrammedStop("numerical problems");
    // dsyev returns ascending order: eig(1) is the smallest.
    if (eig(1) < 0 && -eig(1) > numbers.eigzer) {
      std::cout << " " << n;
      for (std::int32_t i = n; i >= 1; --i) std::cout << readparfile::num(eig(i));
      std::cout << "\n";
      readparfile::errline(1, readparfile::ldline({"Invalid: Pseudo family covariance matrix ",
                                                    readparfile::num((long long)k), "  \"",
                                                    readparfile::rtrim(model.krandom(k)), "\""}));
      readparfile::errline(2, readparfile::ldline({"  -> smallest eigenvalue =", readparfile::num(eig(1))}));
      readparfile::errline(3, " ... its coefficients are given in the POOL block of \"" +
                                  readparfile::rtrim(filenames.parfile) + "\"");
      readparfile::errline(4, " -> give coefficients that form a positive semi-definite matrix (no eigenvalue below 0)");
      write_errlines(1, 4, true);
    }
  }
}

namespace readparfile {

namespace {

// Room for need elements in every column of model.cov, its values kept.
void grow_cov(std::int64_t need) {
  if (need <= local.cov_len) return;
  base::Mat<double> c(1, need, 0, numbers.mrand, "cov");
  for (std::int32_t j = 0; j <= numbers.mrand; ++j)
    for (std::int64_t e = 1; e <= local.cov_len; ++e) c(e, j) = model.cov(e, j);
  model.cov = std::move(c);
  local.cov_len = need;
}

}  // namespace

namespace {

// The random effect of the largest order of fit in the model block, and
// where it is given ("RAN snp on line 10 of ..."; empty when not known).
std::pair<std::string, std::string> largest_order_effect() {
  std::int32_t best = 0, bk = 0, bq = 0;
  for (std::int32_t q = 1; q <= numbers.nq && q <= 42; ++q)
    for (std::int32_t k = 1; k <= 7; ++k)
      if (local.ktfit(k, q) > best) {
        best = local.ktfit(k, q);
        bk = k;
        bq = q;
      }
  if (bk == 0) return {};
  std::string name = rtrim(model.random(bk, bq));
  if (const std::size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
  const auto at = model.given_at.find(name);
  return {name, at == model.given_at.end() ? std::string() : at->second};
}

}  // namespace

void alloc_kkfit() {
  if (local.kkfit_set) return;
  if (local.model_set) {
    std::int32_t m = numbers.krand;
    for (std::int32_t q = 1; q <= numbers.nq; ++q) m = std::max(m, numbers.nrand(q) + numbers.nsemip(q));
    numbers.mrand = m;
  } else {
    numbers.mrand = 7;
  }
  numbers.krand = 0;
  std::int64_t n = numbers.nq;
  if (options.randreg) {
    std::int32_t mx = 0;
    for (std::int32_t q = 1; q <= 42; ++q)
      for (std::int32_t k = 1; k <= 7; ++k) mx = std::max(mx, local.ktfit(k, q));
    n = numbers.nq * std::int64_t(std::max(mx, 1));
    if (n > max_rr_fit)
      parerr("RR model too large: no. of traits x order of fit above " + std::to_string(max_rr_fit),
             "give fewer traits or a lower order of fit: their product at most " + std::to_string(max_rr_fit));
  }
  // Room for a matrix of order n; a joint matrix of two effects (of order
  // up to 2n) and the residual steps of a random regression make it grow
  // as their VAR lines are read. (Room for order 2n from the start would
  // take four times the memory of the largest matrix.) In a marker-effects
  // run, room for a diagonal matrix of order n: a matrix grows the store as
  // its VAR line says what it holds, so that the diagonal matrix of many
  // markers takes no store of the order squared.
  local.grow_at_options = options.snpblup && options.randreg;
  local.cov_len = std::max<std::int64_t>(local.grow_at_options ? n : n * (n + 1) / 2, 1);
  local.cov_order = n;
  std::int32_t mr = numbers.mrand;
  if (options.snpblup && options.randreg) {
    const auto [effect, where] = largest_order_effect();
    say_marker_memory(n, effect, where);
  }
  model.kkfit.assign(0, mr, 0);
  model.krfit.assign(0, mr, 0);
  model.cov.allocate(1, local.cov_len, 0, mr);
  model.krandom.assign(0, mr, std::string(20, ' '));
  model.cov_place.assign(0, mr, std::string());
  model.diagonal.assign(0, mr, false);
  estimates.change2logs.assign(0, mr, false);
  randasfix.psfixrand.assign(1, mr, false);
  fixparameters.fixedrand.assign(0, mr, false);
  fixparameters.fixvar_line.assign(0, mr, 0);
  model.identity.assign(0, mr, false);
  model.nostart.assign(0, mr, false);
  model.diagon1.assign(0, mr, false);
  local.kkfit_set = true;
}

void check_rename() {
  std::string name = rtrim(local.curname);
  for (std::int32_t k = 1; k <= numbers.krand - 1; ++k)
    if (rtrim(model.krandom(k)) == name) {
      parerr("Random effect name used more than once : " + name, "give one VAR line for each covariance matrix");
    }
  if (options.poolcovs && !local.model_set) return;
  std::int32_t p = 0;
  findsym(local.curname, 20, '+', p);
  auto scan = [&](const std::string& target) {
    bool found = false;
    for (std::int32_t q = 1; q <= numbers.nq; ++q)
      for (std::int32_t i = 1; i <= numbers.nrand(q); ++i) {
        std::string r = rtrim(model.random(i, q));
        bool match = target == r;
        if (!match && options.randreg) {
          auto b = r.find('(');
          std::string before = b == std::string::npos ? std::string() : r.substr(0, b);
          match = !before.empty() && before == target;
        }
        if (match) {
          model.varset(i, q) = true;
          found = true;
        }
      }
    return found;
  };
  bool found;
  if (p == 0) {
    found = scan(name);
  } else {
    // A joint matrix of two effects needs a RAN line for each.
    const std::string first = rtrim(local.curname.substr(0, p - 1)), second = rtrim(local.curname.substr(p));
    const bool has_first = scan(first), has_second = scan(second);
    if (has_first != has_second) {
      const std::string absent = has_first ? second : first, there = has_first ? first : second;
      parerr("VAR " + name + ": \"" + absent + "\" is no random effect of the model",
             "a joint covariance matrix of two effects needs a RAN line for each in the MODEL block:\n"
             "give a RAN line of \"" + absent + "\", or a VAR line of \"" + there + "\" alone");
    }
    found = has_second;
  }
  // The random part of a penalised-spline covariable takes the
  // covariable's name (the part before its "(").
  if (!found && p == 0 && options.semipar)
    for (std::int32_t q = 1; q <= numbers.nq && !found; ++q)
      for (std::int32_t i = 1; i <= numbers.ncov(q) && !found; ++i) {
        if (rtrim(model.covcov(i, q)) == "XXX") continue;
        const std::string c = model.covar(i, q);
        const auto b = c.find('(');
        std::string before = b == std::string::npos ? rtrim(c) : rtrim(c.substr(0, b));
        before.erase(0, std::min(before.find_first_not_of(' '), before.size()));
        found = !before.empty() && before == name;
      }
  if (!found) {
    errline(1, " *** Cannot find name for covariance matrix in list of ");
    errline(2, "     random effects in the MODEL");
    errline(3, ldline({"     Name for covariance matrix: ", "\"", name, "\"",
                       ppline.lineno > 0 ? " (VAR line, " + current_line_place() + ")" : std::string()}));
    errline(4, "     Names of random effects in model: ");
    for (std::int32_t q = 1; q <= numbers.nq; ++q) {
      char head[32];
      std::snprintf(head, sizeof head, "        Trait%3d", q);
      std::string l = head;
      for (std::int32_t i = 1; i <= numbers.nrand(q); ++i) l += "   \"" + rtrim(model.random(i, q)) + "\"";
      errline(4 + q, l);
    }
    write_errlines(1, std::min(numbers.nq + 4, 125), true);
  }
}

namespace {

// The largest starting value in magnitude: beyond it the square of a value
// (in a factorisation or an eigen decomposition) is no longer a number.
constexpr double largest_start = 1e150;

bool usable_start(double v) { return std::abs(v) <= largest_start; }

}  // namespace

void readcov_err(std::int32_t n, std::int32_t m, std::int32_t total, std::int32_t k) {
  if (ppline.cut) line_too_long();
  std::int32_t l = 1;
  // The counts of the values first; last what the user reads: the value,
  // its line and what to give (three lines, kept whole).
  errline(l++, ldline({"ERROR: reading starting values for random effect ", "\"", rtrim(model.krandom(m)), "\""}));
  errline(l++, ldline({"       running no. of component for which this occurred =", num((long long)n)}));
  if (m >= 1) errline(l++, ldline({"       dimension of matrix specified                    =", num((long long)k)}));
  errline(l++, ldline({"       total no. of values to be read                   =", num((long long)total)}));
  if (n > 1) {
    errline(l++, "        values read for this effect so far\"");
    std::string line;  // each value brings its blank
    std::int32_t in_line = 0;
    for (std::int32_t e = 1; e <= n - 1; ++e) {
      line += num(model.cov(e, m));
      if (++in_line == 5 || e == n - 1) {
        if (l == 122 && e < n - 1) {
          errline(l++, " ... (further values not shown)");
          break;
        }
        errline(l++, line);
        line.clear();
        in_line = 0;
      }
    }
  }
  {
    const std::string name = rtrim(model.krandom(m));
    const std::string bad = ppline.i1 <= 90 ? rtrim(cols(ppline.i1, std::min(ppline.i2, 90))) : std::string();
    const std::string head = upper(fixed_text(bad, 3));
    static const char* const keys[] = {"VAR", "STA", "SPE", "ZER", "PSE", "SE+", "FIX", "POO", "END"};
    bool keyword = ppline.i1 == 1 && n == 1;
    if (keyword) {
      keyword = false;
      for (const char* key : keys) keyword = keyword || head == key;
    }
    double v = 0;
    const bool too_large = !keyword && ld_real(bad, v);
    const std::string joined = keyword ? std::string() : joined_separator(bad);
    errline(l++, keyword     ? " ***** ERROR reading parameter file : Starting values of \"" + name +
                                   "\" missing: the line after its VAR line is a \"" + head + "\" line"
                 : too_large ? " ***** ERROR reading parameter file : Starting value \"" + bad.substr(0, 24) + "\" of \"" +
                                   name + "\" is too large: its square is no longer a number"
                 : !joined.empty()
                     ? " ***** ERROR reading parameter file : Starting value \"" + bad.substr(0, 24) + "\" of \"" + name +
                           "\" holds " + joined + ", which is no part of a number"
                     : " ***** ERROR reading parameter file : Starting value \"" + bad.substr(0, 24) + "\" of \"" +
                           name + "\" is not a finite number");
    const std::string place = current_line_place();
    errline(l++, " Current line : \"" + rtrim(ppline.pline) + "\"" + (place.empty() ? "" : " (" + place + ")"));
    errline(l++, " -> give value " + std::to_string(n) + " of the " + std::to_string(total) +
                     (too_large         ? " as a number of at most 1e150 in magnitude, of the order of the trait's variance"
                      : !joined.empty() ? " as a number with a decimal point (1.5, not 1,5 or 3/2), and blanks between two values"
                                        : " as a finite number, for example 3.0, 0.25 or 1.5e-3") +
                     (keyword ? ", on the lines after the VAR line" : ""));
  }
  write_errlines(1, l - 1, true);
  throw ProgrammedStop("exit");
}

namespace {

// What the end of the file leaves out, when it comes after `read` of the
// `all` starting values of matrix m (order k).
std::string values_missing(std::int32_t m, std::int32_t read, std::int32_t all, std::int32_t k) {
  const std::string name = rtrim(model.krandom(m));
  const bool diagonal = model.diagonal(m) || (m == 0 && model.rr_resdiag);
  std::string form = diagonal ? "its " + std::to_string(k) + " variances"
                              : "order " + std::to_string(k) + ": the upper triangle by rows";
  if (all > k * (k + 1) / 2 && !model.diagonal(m)) form = "upper triangles by rows, one after the other";
  if (all > k && diagonal) form = "the " + std::to_string(k) + " variances of each class";
  return "the file ends after " + std::to_string(read) + " of the " + std::to_string(all) + " starting values of \"" +
         name + "\":\ngive all " + std::to_string(all) + " after its VAR line (" + form + ")";
}

// Reads `total` values of matrix m into positions 1..total of its column,
// starting on the current (first value) line.
void read_values(std::int32_t m, std::int32_t total, std::int32_t k, std::int32_t offset = 0,
                 std::int32_t all = -1) {
  if (all < 0) all = total;
  for (std::int32_t e = 1; e <= total; ++e) {
    // A note ends its line (it may run past column 90), as a continuation
    // mark does, on a line of values or on one of its own: the values go
    // on on the next line.
    for (;;) {
      if (is_note()) {
        conti_line(values_missing(m, offset + e - 1, all, k));
        continue;
      }
      if (ppline.i2 > 90 && ppline.cut) line_too_long();  // the values go on past column 90
      if (!(ppline.i2 > 90 || is_continuation())) break;
      conti_line(values_missing(m, offset + e - 1, all, k));
    }
    double v = 0;
    if (!ld_real(item(), v) || !usable_start(v)) readcov_err(offset + e, m, all, k);
    model.cov(offset + e, m) = v;
    next_var(ppline.i1, ppline.i2);
  }
}

// Positions of the values of a matrix of order k, for the messages:
// "(1,1) (1,2) (2,2)" (upper triangle by rows) or "(1,1) (2,2)".
std::string value_positions(std::int32_t k, bool diagonal) {
  std::string s;
  for (std::int32_t i = 1; i <= k; ++i)
    for (std::int32_t j = diagonal ? i : i; j <= (diagonal ? i : k); ++j)
      s += (s.empty() ? "(" : " (") + std::to_string(i) + "," + std::to_string(j) + ")";
  return s;
}

// After the last of the `total` values of matrix m (order k): the line
// must hold nothing more. Values beyond those a matrix takes would be
// dropped, and what was read would not be what was meant (a matrix given
// by whole rows is read as its first values).
// (As everywhere, an item that begins with the comment mark is a note
// that ends the line.)
void no_more_values(std::int32_t m, std::int32_t total, std::int32_t k, bool diagonal) {
  if (ppline.i2 > 90 || is_note()) return;
  std::int32_t extra = 0;
  for (std::int32_t a = ppline.i1, b = ppline.i2; b <= 90 && col(a) != parameters.cmtsymbol; next_var(a, b)) ++extra;
  const std::string first = item();
  const std::string name = rtrim(model.krandom(m));
  std::string hint;
  if (diagonal) {
    hint = "a diagonal matrix (DIA, DIAG1) of order " + std::to_string(k) + " takes its " + std::to_string(k) +
           " variances, " + (k <= 4 ? value_positions(k, true) : std::string("one for each row")) + ", and nothing more";
  } else {
    hint = "a matrix is given as its upper triangle by rows: order " + std::to_string(k) + " takes " +
           std::to_string(total) + (total == 1 ? " value, " : " values, ") +
           (k <= 4 ? value_positions(k, false) : std::string("row 1 from its diagonal on, then row 2, ..."));
    if (k >= 2 && total + extra == k * k)
      hint += "\nthe " + std::to_string(k * k) + " values given look like the whole matrix by rows: give only the "
              "elements on and above\nthe diagonal, for example \"3.0 1.0 4.0\" for the rows \"3.0 1.0\" and \"1.0 4.0\"";
  }
  parerr("Starting values of \"" + name + "\": \"" + first.substr(0, 20) + "\" after the last of its " +
             std::to_string(total) + (total == 1 ? " value" : " values"),
         hint);
}

void first_item() {
  first_char(1, ppline.i1);
  last_char(ppline.i1, ppline.i2);
}

// The order or the rank on a VAR line: a whole number of 1 or more.
std::int32_t matrix_count(const std::string& what, const std::string& meaning, const std::string& example) {
  next_var(ppline.i1, ppline.i2);
  const std::string name = rtrim(local.curname);
  const std::string hint = "give " + meaning + " after the name, a whole number 1 or more, for example \"" + example + "\"";
  if (ppline.i1 > 90) parerr(what + " of covariance matrix \"" + name + "\" missing", hint);
  const std::string text = rtrim(cols(ppline.i1, std::min(ppline.i2, 90)));
  std::int32_t v = 0;
  if (!ld_int(text, v) || v < 1)
    parerr(what + " of covariance matrix \"" + name + "\": \"" + text.substr(0, 20) +
               "\" is not a whole number of 1 or more",
           hint);
  if (ppline.i2 > 90) ppline.i2 = 91;
  return v;
}

// A word of a VAR line that is written as a number.
bool number_like(const std::string& word) {
  if (word.empty()) return false;
  std::size_t p = word[0] == '-' || word[0] == '+' ? 1 : 0;
  if (p < word.size() && word[p] == '.') ++p;
  return p < word.size() && word[p] >= '0' && word[p] <= '9';
}

// A number on a VAR line where the order of the matrix (k) may stand
// again: the residual's order, which is the number of traits, and the
// rank of a matrix outside PC analyses, which is its order (full rank).
// `place` counts the numbers of the line: 1 the order, 2 the rank; more
// than `allowed` are refused. `written` is the matrix's name as written.
void order_again(std::int32_t m, std::int32_t k, std::int32_t place, std::int32_t allowed,
                 const std::string& written) {
  const std::string word = rtrim(item());
  std::int32_t v = 0;
  const bool same = ld_int(word, v) && v == k;
  if (same && place <= allowed) return;
  const std::string example = "\"VAR " + written + " " + std::to_string(k) + "\"";
  if (place > allowed)
    parerr("\"" + word.substr(0, 20) + "\" on the VAR line of \"" + written + "\": one number too many",
           m == 0 ? "the residual matrix has the order of the number of traits, " + std::to_string(k) + ": give " +
                        example + " (or no number) and its options"
                  : "a VAR line takes the order" + std::string(options.principal ? " and the rank" : "") +
                        " and then its options (DIA, DIAG1, IDE, NOS)");
  if (m == 0)
    parerr("Order of the residual matrix: \"" + word.substr(0, 20) + "\" on its VAR line, for " + std::to_string(k) +
               (k == 1 ? " trait" : " traits"),
           "the residual matrix has the order of the number of traits, " + std::to_string(k) + ": give " + example +
               ", or no number");
  parerr("Rank \"" + word.substr(0, 20) + "\" of covariance matrix \"" + written + "\" outside a PC analysis",
         "a rank after the order is read only in PC analyses (ANALYSIS MUV PC ..., RR PC, MRR PC ...);\n"
         "elsewhere a matrix is fitted at full rank: give the order alone, " + example);
}

// The options after the order (and rank) of a VAR line; the order may
// stand again where order_again allows it (`numbers` of them). Every other
// word is an option. A form (DIA, DIAG1) and a source of the starting
// values (IDE, NOS) combine; IDE and NOS exclude each other.
void var_options(std::int32_t m, std::int32_t k, std::int32_t numbers_allowed, std::int32_t numbers_before,
                 const std::string& written) {
  bool dia = false, one = false, ide = false, nos = false;
  const std::string name = rtrim(model.krandom(m));
  std::int32_t numbers_seen = numbers_before;
  while (true) {
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90 || is_note()) break;
    const std::string word = item();
    if (number_like(word)) {
      order_again(m, k, ++numbers_seen, numbers_allowed, written);
    } else {
      const std::string opt = upper(fixed_text(word, 3));
      if (opt == "DIA") {
        dia = true;
        const std::string g = word.size() >= 5 ? word.substr(3, 2) : std::string();
        if (g == "g1" || g == "G1") one = true;
      } else if (opt == "IDE") {
        ide = true;
      } else if (opt == "NOS") {
        nos = true;
      } else {
        parerr("Unknown option \"" + word.substr(0, 20) + "\" on the VAR line of \"" + name + "\"",
               "the options of a VAR line are DIA (diagonal), DIAG1 (diagonal with one common variance),\n"
               "IDE (starting values the identity) and NOS (no starting values, pooling runs); a form (DIA, DIAG1)\n"
               "and a source of starting values (IDE, NOS) may stand together, for example \"VAR " + name + " " +
                   std::to_string(k) + " DIA IDE\"");
      }
    }
  }
  if (ide && nos)
    parerr("IDE and NOS on the VAR line of \"" + name + "\": give one of them",
           "IDE starts the matrix at the identity, NOS leaves it without starting values (pooling runs)");
  if ((dia || ide) && model.krfit(m) != model.kkfit(m)) {
    errline(1, " incompatible options - need full rank for diagonal matrix");
    errline(2, "    random effect: \"" + name + "\"");
    errline(3, "    order of fit specified =" + num((long long)model.kkfit(m)));
    errline(4, "    rank of fit specified  =" + num((long long)model.krfit(m)));
    errline(5, " ... on the VAR line, " + current_line_place());
    errline(6, " -> a diagonal (DIA, DIAG1) or identity (IDE) matrix is fitted at full rank: give the rank " +
                   std::to_string(model.kkfit(m)) + ", or leave out the option");
    write_errlines(1, 6, true);
  }
  if (ide) model.identity(m) = true;
  if (dia) {
    // In random regressions DIAG1 is DIA. The residual covariances of
    // several traits have no form with one common variance.
    if (one && m == 0 && k > 1)
      parerr("DIAG1 (one variance) not available for residuals of " + std::to_string(k) + " traits: give DIA instead");
    if (one && !options.randreg) model.diagon1(m) = true;
    if (m == 0 && options.randreg && (k > 1 || model.rr_resvar != "HOM")) {
      // A random regression's residual is a whole matrix of each class of
      // its control variable: a diagonal one gives its variances alone
      // (of each class, after its range), and its covariances are held at
      // zero as those that start at 0 are (fixresvars). Of one trait by
      // classes it is the variance of each class as it stands.
      model.rr_resdiag = k > 1;
      combinations.rrmecovs0 = false;
    } else {
      model.diagonal(m) = true;
    }
  }
  if (nos && (options.quorl || options.poolcovs)) {
    model.nostart(m) = true;
  } else if (nos && !ide) {
    // Outside the pooling runs the option has no use: said, and the
    // values are read as without it.
    errline(1, " NOS on the VAR line of \"" + name + "\" (" + current_line_place() +
                   ") is for pooling runs: its values are read");
    write_errlines(1, 1, false);
  }
}

void next_value_line(const char* msg, const std::string& hint = {}) {
  if (get_value_line() != 0) {
    if (hint.empty()) parerr(msg);
    parerr(msg, hint);
  }
  first_item();
}

}  // namespace

void get_merrvars() {
  std::int32_t nq = numbers.nq;
  // A diagonal residual (DIA) of several traits: the variances of each
  // class, set out whole below.
  const bool diagonal = model.rr_resdiag;
  const std::int32_t whole = nq * (nq + 1) / 2;
  std::int32_t n = diagonal ? nq : whole;
  std::int32_t steps = model.rr_resteps;
  std::int32_t total = n * steps;
  std::int32_t k = 0;
  auto read_one = [&]() {
    ++k;
    double v = 0;
    if (!ld_real(item(), v) || !usable_start(v)) readcov_err(k, 0, total, nq);
    model.cov(k, 0) = v;
  };
  auto cont = [&]() {
    for (;;) {
      if (is_note()) {
        conti_line(values_missing(0, k, total, nq));  // a note ends its line
        continue;
      }
      if (ppline.i2 > 90 && ppline.cut) line_too_long();
      if (!(ppline.i2 > 90 || is_continuation())) return;
      conti_line(values_missing(0, k, total, nq));
    }
  };
  // A value line that the end of the file leaves out.
  auto missing = [&](std::int32_t c, bool ranges) {
    const std::string per = std::to_string(n) + (n == 1 ? " value" : " values");
    if (steps == 1 || model.rr_resvar == "HOM")
      return "the file ends after the VAR line of the residual: give its " + per + " on the line after it";
    return "the file ends before the line of residual class " + std::to_string(c) + " of " + std::to_string(steps) +
           ": give one line per class" + (ranges ? ", the range of the control variable, then " : ", ") + per;
  };
  if (model.rr_resvar == "IND") {
    for (std::int32_t c = 1; c <= steps; ++c) {
      next_value_line("read error ?", missing(c, false));
      read_one();
      for (std::int32_t e = 2; e <= n; ++e) {
        next_var(ppline.i1, ppline.i2);
        cont();
        read_one();
      }
      next_var(ppline.i1, ppline.i2);
      no_more_values(0, n, nq, diagonal);
    }
  } else if (model.rr_resvar == "FUN") {
    trz_notyet();
  } else if (model.rr_resvar == "HOM") {
    next_value_line("read error ?", missing(1, false));
    total = n;
    for (std::int32_t e = 1; e <= n; ++e) {
      cont();
      read_one();
      next_var(ppline.i1, ppline.i2);
    }
    no_more_values(0, n, nq, diagonal);
  } else {
    auto class_line = [](std::int32_t c) {
      char buf[80];
      std::snprintf(buf, sizeof buf, " Class no.%3d  Range%6d%6d", c, model.me_range(1, c), model.me_range(2, c));
      return std::string(buf);
    };
    for (std::int32_t c = 1; c <= steps; ++c) {
      next_value_line("read error ?", missing(c, true));
      std::int32_t lo = 0, hi = 0;
      if (!ld_int(item(), lo)) parerr("Lower bound of range of ME class: not an integer");
      next_var(ppline.i1, ppline.i2);
      if (ppline.i2 > 90 || !ld_int(item(), hi)) parerr("Upper bound of range of ME class missing or not an integer");
      model.me_range(1, c) = lo;
      model.me_range(2, c) = hi;
      // The class's line and what to give after the system's own lines.
      auto refuse_range = [&](std::int32_t l) {
        errline(l, " ... on " + current_line_place() + ": \"" + rtrim(ppline.pline) + "\"");
        errline(l + 1, " -> give each class its range of the control variable, lower bound first, the classes in "
                       "ascending order without overlap");
        write_errlines(1, l + 1, true);
      };
      if (hi < lo) {
        errline(1, " Invalid range for ME variance step function");
        errline(2, class_line(c));
        refuse_range(3);
      }
      if (c >= 2 && model.me_range(2, c - 1) >= lo) {
        errline(1, " Inconsistent ranges for ME variance");
        errline(2, "  step function");
        errline(3, class_line(c));
        errline(4, class_line(c - 1));
        refuse_range(5);
      }
      for (std::int32_t e = 1; e <= n; ++e) {
        next_var(ppline.i1, ppline.i2);
        cont();
        read_one();
      }
      next_var(ppline.i1, ppline.i2);
      no_more_values(0, n, nq, diagonal);
    }
  }
  if (!diagonal) return;
  // Each class's variances into its upper triangle, its covariances 0
  // (the last class first: its values are read ahead of their places).
  const std::int32_t classes = model.rr_resvar == "HOM" ? 1 : steps;
  for (std::int32_t c = classes; c >= 1; --c) {
    std::vector<double> v(static_cast<std::size_t>(nq));
    for (std::int32_t i = 1; i <= nq; ++i) v[static_cast<std::size_t>(i - 1)] = model.cov((c - 1) * nq + i, 0);
    for (std::int32_t e = 1; e <= whole; ++e) model.cov((c - 1) * whole + e, 0) = 0.0;
    for (std::int32_t i = 1; i <= nq; ++i)
      model.cov((c - 1) * whole + ihmii(i, nq), 0) = v[static_cast<std::size_t>(i - 1)];
  }
}

namespace {

// The word after HOM (HET and its number of classes) on the residual's VAR
// line of a random regression, when there is one: the control variable whose
// classes the residual variances follow, one of the model's RRC variables.
void control_after(const std::string& written) {
  std::int32_t a = ppline.i1, b = ppline.i2;
  next_var(a, b);
  if (b > 90 || col(a) == parameters.cmtsymbol) return;
  const std::string word = cols(a, b);
  std::string names;
  bool control = !local.model_set;
  for (std::int32_t j = 1; j <= numbers.mmeta && !control; ++j) {
    control = rtrim(model.rrcontrol(j)) == word;
    names += (j > 1 ? ", \"" : "\"") + rtrim(model.rrcontrol(j)) + "\"";
  }
  // An option of the VAR line that names no control variable is left to
  // the options.
  const std::string head = upper(word.substr(0, 3));
  if (!control && (head == "DIA" || head == "IDE" || head == "NOS")) return;
  ppline.i1 = a;
  ppline.i2 = b;
  const std::string name = rtrim(model_name(item(), "Name of control variable", false));
  if (control) {
    model.me_control = name;
    return;
  }
  parerr("\"" + name.substr(0, 20) + "\" on the VAR line of the residual: not a control variable of the model",
         "after " + written + " give nothing or the control variable (an RRC line of the model): " + names +
             "\n(letter case counts), then the options DIA, IDE or NOS if any");
}

}  // namespace

void var_line() {
  if (!local.model_set) {
    if (options.poolcovs)
      alloc_kkfit();
    else
      parerr("Specify model before covariances !");
  }
  ppline.i2 = 4;
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) parerr("Name of covariance matrix missing !");
  std::string raw = item();
  const std::string var_place = current_line_place();
  std::string head = upper(raw.substr(0, 3));
  std::int32_t nq = numbers.nq;
  std::int32_t k = 0, m = 0;
  // Numbers on the line before the options, and how many it may hold.
  std::int32_t numbers_before = 0, numbers_allowed = 2;
  bool residual = head == "ERR" || head == "RES";
  if (residual) {
    if (nq < 1) parerr("Give analysis type before covariances !");
    k = nq;
    m = 0;
    model.rr_resteps = 1;
    model.rr_resdiag = false;
    given_once(Line::var_residual, "", "VAR line of the residual matrix");
    if (options.randreg) {
      while (true) {
        next_var(ppline.i1, ppline.i2);
        if (ppline.i2 > 90) parerr("Premature end of line ?");
        if (!number_like(item())) break;
        order_again(0, nq, ++numbers_before, 2, rtrim(raw));
      }
      numbers_allowed = numbers_before;
      std::string q = upper(fixed_text(item(), 3));
      auto steps_item = [&](const char* missing) {
        next_var(ppline.i1, ppline.i2);
        if (ppline.i2 > 90) parerr(missing);
        std::int32_t s = need_int(item(), "No. of classes");
        if (s < 1 || s > 999) parerr("No. of classes must be 1 to 999");
        return s;
      };
      if (q == "HOM") {
        control_after("VAR " + rtrim(raw) + " HOM");
      } else if (q == "HET") {
        model.rr_resteps = steps_item("No. of classes in step function is missing");
        if (model.rr_resteps < 2)
          parerr("HET takes 2 or more classes; for one give HOM",
                 "a step function of one class is one matrix for all records: give \"VAR " + rtrim(raw) +
                     " HOM\"\nand its values on the line after it, without a range");
        control_after("VAR " + rtrim(raw) + " HET " + std::to_string(model.rr_resteps));
        if (model.me_range.allocated()) throw ProgrammedStop("all merange");
        model.me_range.set_name("me_range");
        model.me_range.allocate(1, 2, 1, model.rr_resteps);
        model.me_range.fill(0);
      } else if (q == "IND") {
        model.rr_resteps = steps_item("No. of different ME variances is missing");
        std::int32_t a = ppline.i1, b = ppline.i2;
        next_var(a, b);
        if (b <= 90) {
          ppline.i1 = a;
          ppline.i2 = b;
          filenames.me_varfile = file_name(item(), "Name of file of ME variance codes");
          if (options.verbose)
            std::cout << " Expect to read codes for ME variances from file \"" << filenames.me_varfile << "\"\n";
        }
      } else if (q == "FUN") {
        if (nq > 1) parerr("Variance function for residuals only for univariate analyses");
        trz_notyet();
      } else {
        parerr("Error variance structure option not recognised ");
      }
      model.rr_resvar = q;
      grow_cov(std::int64_t(nq) * (nq + 1) / 2 * model.rr_resteps);
    }
    model.krfit(0) = nq;
    model.krandom(0) = fixed_text("residual", 20);
  } else {
    local.curname = model_name(raw, "Name of covariance matrix", true);
    given_once(Line::var_random, rtrim(local.curname),
               "Random effect name used more than once : \"" + rtrim(local.curname) + "\"",
               "give one VAR line for each covariance matrix", "");
    k = matrix_count("Order", "the number of its rows", "VAR " + rtrim(raw) + " 1");
    numbers_before = 1;
    if (std::int64_t(k) > 2 * local.cov_order) parerr("Order of covariance matrix too large for the model");
    if (!local.grow_at_options) grow_cov(std::int64_t(k) * (std::int64_t(k) + 1) / 2);
    numbers.krand += 1;
    m = numbers.krand;
    check_rename();
    // The tables have room for numbers.mrand matrices (joint matrices of two
    // effects next to the matrices of the single effects can need more).
    if (m > numbers.mrand) parerr("Too many covariance matrices for random effects");
    if (options.principal) {
      const std::int32_t r = matrix_count("Rank of fit", "the rank to fit after its order (a PC analysis)",
                                          "VAR " + rtrim(raw) + " " + std::to_string(k) + " " + std::to_string(k));
      if (r > k) parerr("Reduced rank fit too large");
      model.krfit(m) = r;
      numbers_before = 2;
    } else {
      model.krfit(m) = k;
    }
    model.krandom(m) = local.curname;
  }
  model.kkfit(m) = k;
  var_options(m, k, numbers_allowed, numbers_before, rtrim(raw));
  if (m != 0 && local.grow_at_options) grow_cov(model.diagonal(m) ? std::int64_t(k) : std::int64_t(k) * (std::int64_t(k) + 1) / 2);
  // A joint matrix is named by two effects joined by "+"; a "+" elsewhere
  // on the line (a sign of a number, a note) is none.
  if (m != 0) {
    const std::string joined = rtrim(local.curname);
    const std::size_t plus = joined.find('+');
    if (plus != std::string::npos && plus > 0 && plus + 1 < joined.size()) options.sigam = true;
  }

  if (model.identity(m) || model.nostart(m)) {
    if (model.nostart(m))
      for (std::int64_t e = 1; e <= local.cov_len; ++e) model.cov(e, m) = 0.02;
    // A diagonal matrix holds its variances in positions 1..k.
    for (std::int32_t i = 1; i <= k; ++i) model.cov(model.diagonal(m) ? i : ihmii(i, k), m) = 1.0;
    if (model.diagonal(m))
      for (std::int64_t e = k + 1; e <= local.cov_len; ++e) model.cov(e, m) = 0.0;
  } else {
    ValueSource source;
    std::string value_place;
    const std::string var_text = ppline.pline;
    const std::int32_t var_lineno = ppline.lineno;
    // The values follow the VAR line: a file that ends after it has none,
    // and the refusal names the VAR line and how many values to give.
    auto value_line = [&]() {
      if (get_value_line() != 0) {
        ppline.pline = var_text;
        ppline.lineno = var_lineno;
        const std::int32_t all = model.diagonal(m) ? k : k * (k + 1) / 2;
        parerr("Starting values of \"" + rtrim(model.krandom(m)) + "\" missing",
               "the file ends after its VAR line: give its " + std::to_string(all) +
                   (all == 1 ? " value" : " values") + " on the lines after it" +
                   (model.diagonal(m) || k == 1 ? ""
                                                : " (order " + std::to_string(k) + ": the upper triangle by rows)"));
      }
      if (source.from_file) value_place = current_line_place();
      first_item();
    };
    if (model.diagonal(m)) {
      value_line();
      read_values(m, k, k);
      no_more_values(m, k, k, true);
    } else if (m == 0 && options.randreg) {
      get_merrvars();
    } else {
      value_line();
      read_values(m, k * (k + 1) / 2, k);
      no_more_values(m, k * (k + 1) / 2, k, false);
    }
    if (!var_place.empty())
      model.cov_place(m) = "VAR " + rtrim(raw) + " on " + var_place +
                           (value_place.empty() ? std::string() : ", values from " + value_place);
  }
  if (m == 0) local.errvar_set = true;
}

namespace {

std::string base_name_of(const std::string& name) {
  const std::string t = rtrim(name);
  return t.substr(0, t.find('('));
}

// The levels of the PSEUDOFIX block belong to random effects whose
// relationships come from the pedigree: a name that is no such effect
// would treat nothing as fixed.
void pseudofix_names() {
  for (std::int32_t i = 1; i <= randasfix.npsfix; ++i) {
    const std::string name = rtrim(randasfix.psfixname(i));
    bool matrix = false, pedigree = false;
    for (std::int32_t k = 1; k <= numbers.krand; ++k) matrix = matrix || rtrim(model.krandom(k)) == name;
    for (std::int32_t q = 1; q <= numbers.nq; ++q)
      for (std::int32_t r = 1; r <= numbers.nrand(q); ++r)
        if (base_name_of(model.random(r, q)) == name) {
          const std::string opt = rtrim(model.covrand(r, q));
          pedigree = pedigree || opt == "NRM" || opt == "SEX";
        }
    if (name.find('+') != std::string::npos) pedigree = matrix;
    if (matrix && pedigree) continue;
    std::string names;
    for (std::int32_t q = 1; q <= numbers.nq; ++q)
      for (std::int32_t r = 1; r <= numbers.nrand(q); ++r) {
        const std::string opt = rtrim(model.covrand(r, q));
        std::string n = "\"";
        n.append(base_name_of(model.random(r, q))).append("\"");
        if (opt != "NRM" || names.find(n) != std::string::npos) continue;
        if (!names.empty()) names += ", ";
        names += n;
      }
    const std::string place = randasfix.psfixplace.allocated() && i <= randasfix.psfixplace.ubound()
                                  ? randasfix.psfixplace(i)
                                  : std::string();
    std::int32_t l = 1;
    errline(l++, " ***** ERROR reading parameter file : PSEUDOFIX names \"" + name + "\"" +
                     (matrix ? ", a random effect without relationships from the pedigree"
                             : ", which is no random effect of the model"));
    if (!place.empty()) errline(l++, " ... on " + place);
    errline(l, " -> levels treated as fixed belong to a random effect with the covariance option NRM" +
                   (names.empty() ? std::string(": the model has none, leave out the block") : ": " + names));
    write_errlines(1, l, true);
  }
}

}  // namespace

void cov_count(std::int32_t& n) {
  std::int32_t mx = 0;
  for (std::int32_t q = 1; q <= numbers.nq; ++q) mx = std::max(mx, numbers.ncov(q));
  base::Vec<std::string> names(std::max(1, numbers.nq * mx), "covname");
  n = 0;
  for (std::int32_t q = 1; q <= numbers.nq; ++q)
    for (std::int32_t j = 1; j <= numbers.ncov(q); ++j) {
      std::int32_t p = 0;
      findsym(model.covar(j, q), 20, '(', p);
      std::string key = fixed_text(p > 1 ? model.covar(j, q).substr(0, p - 1) : std::string(), 20);
      bool seen = false;
      for (std::int32_t e = 1; e <= n; ++e)
        if (names(e) == key) seen = true;
      if (!seen) names(++n) = key;
    }
  std::string line;
  for (std::int32_t e = 1; e <= n; ++e) line += " " + names(e);
  std::cout << line << "\n";
}

namespace {

// Matrix k is that of an effect with the covariance option PEQ.
bool peq_effect(std::int32_t k) {
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    for (std::int32_t r = 1; r <= numbers.nrand(t); ++r)
      if (base_name_of(model.random(r, t)) == rtrim(model.krandom(k)) && rtrim(model.covrand(r, t)) == "PEQ")
        return true;
  return false;
}

// The matrix of a PEQ effect is fitted at full rank: its elements are
// parameters of the residual covariances of each individual's records.
void peq_at_full_rank() {
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (model.krfit(k) >= model.kkfit(k) || !peq_effect(k)) continue;
    const bool known = model.cov_place.allocated() && k <= model.cov_place.ubound() && !model.cov_place(k).empty();
    errorlines.print_curline = false;
    parerr("\"" + rtrim(filenames.parfile) + "\": a PEQ effect at reduced rank is not available",
           "the matrix of \"" + rtrim(model.krandom(k)) + "\"" + (known ? " (" + model.cov_place(k) + ")" : std::string()) +
               " has rank " + std::to_string(model.krfit(k)) + " of order " + std::to_string(model.kkfit(k)) +
               ":\ngive the rank " + std::to_string(model.kkfit(k)) + " (its order) on its VAR line");
  }
}

// Explicit genetic groups are fitted at full rank only: their equations
// and the residuals of the records that carry them are not formed on the
// principal components of a PC analysis. Refused here, naming the lines,
// before any data are read.
void groups_beside_principal() {
  if (!geneticgroups.gengroups || !options.principal) return;
  const std::string file = "\"" + rtrim(filenames.parfile) + "\"";
  auto at = [](std::int32_t line) { return line > 0 ? " (line " + std::to_string(line) + ")" : std::string(); };
  const std::int32_t special = given_line(Line::special_option, "GENGROUPS");
  const std::string groups = special > 0 ? "the SPECIAL line GENGROUPS" + at(special)
                                         : "the group proportions of the PEDS line (+GGRP)" +
                                               at(given_line(Line::pedigree, ""));
  errorlines.print_curline = false;
  parerr(file + ": genetic groups with principal components (PC) are not available",
         groups + " fits explicit genetic groups, which are fitted at full rank only:\n"
         "give the ANALYSIS line" + at(given_line(Line::analysis, "")) +
             " without PC (every matrix at full rank), or leave the genetic groups out");
}

// The dense equations (run option --dense) take a penalised spline as the
// sparse ones do (the structure of its coefficients in the dense store),
// but not the runs of their own on them: the iterative solution (--solve),
// the equation files (--blupm), which would hold the equations of the
// factor form of a point with a row at zero, and the marker runs (--snpb).
// Refused here, naming the line of the spline, before any data are read.
void penalised_spline_beside_dense() {
  if (!options.dense_mme || options.hinvonly || !options.semipar || !model.covcov.allocated()) return;
  const std::string option = options.snpblup      ? "--snpb"
                             : options.writemme   ? "--blupm"
                             : options.solvitonly ? "--solve"
                                                  : "";
  if (option.empty()) return;
  for (std::int32_t q = 1; q <= numbers.nq; ++q)
    for (std::int32_t j = 1; j <= numbers.ncov(q); ++j) {
      const std::string code = rtrim(model.covcov(j, q));
      if (code == "XXX") continue;
      const std::string name = rtrim(model.covar(j, q));
      const std::int32_t line = given_line(Line::covariable, name + '\x1f' + std::to_string(q));
      errorlines.print_curline = false;
      parerr("\"" + rtrim(filenames.parfile) + "\"" + (line > 0 ? ", line " + std::to_string(line) : std::string()) +
                 ": the covariable \"" + name + "\" is a penalised spline (covariance structure " + code +
                 "), which the dense equations of run option " + option + " do not take",
             "leave out " + option + ": --dense --blup solves a model with penalised splines, --dense estimates it");
    }
}

}  // namespace

void end_checks() {
  if (options.verbose) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " End of parameter file reached :%4d lines read", ppline.nline);
    std::cout << "\n" << buf << "\n";
  }
  if (options.quapponly || options.hinvonly) return;
  if (!options.minpar) {
    const std::string file = "\"" + rtrim(filenames.parfile) + "\"";
    const std::string at_end =
        "(found at the end of " + file + ", line " + std::to_string(ppline.parfile_lines) + ")";
    if (!local.anal_set)
      std::cout << " Type of analysis not given: give an ANALYSIS line in " << file << " (for example \"ANALYSIS UNI\")\n";
    if (!local.dat_set)
      std::cout << " Data file not fully specified: give a DATA line in " << file
                << " with the file's name, a line per data column and a line END\n";
    if (!local.model_set)
      std::cout << " Model of analysis not fully specified: give a MODEL block in " << file
                << " closed by a line END MODEL\n";
    if (!local.traits_set && local.model_set)
      std::cout << " Not enough traits specified: the model block of " << file << " has " << local.ntr_lines
                << " TRAIT line(s) for " << numbers.nq << " trait(s) - give one TRAIT line per trait\n";
    errorlines.print_curline = false;
    if (!local.anal_set || !local.dat_set || !local.model_set || !local.traits_set)
      parerr("Missing essential information in parameter file!!!", "give the parts named above " + at_end);
    if (!local.errvar_set)
      parerr("No ERROR covariance components given!",
             "give a VAR line of the residual matrix (VAR residual <order>) and its values after the MODEL block\n" +
                 at_end);
    if (local.ranvar_needed && numbers.krand < 1)
      parerr("No random effect covariance components given!",
             "give a VAR line and its values for each random effect of the model " + at_end);
    if (options.pedigrees && !local.nrm_set)
      parerr("Pedigree file given but no NRM option",
             "give the covariance option NRM to the random effect with relationships from the pedigree\n"
             "(RAN animal NRM), or leave out the PEDS line " + at_end);
    if (local.nrm_set && !options.pedigrees)
      parerr("NRM option given but no pedigree file", "give the pedigree file on a PEDS line " + at_end);
    for (std::int32_t t = 1; t <= numbers.nq; ++t)
      for (std::int32_t r = 1; r <= numbers.nrand(t); ++r)
        if (!model.varset(r, t)) {
          std::cout << " No covariance matrix for random effect given in MODEL: \"" << rtrim(model.random(r, t))
                    << "\" ??\n";
          const auto at = model.given_at.find(base_name_of(model.random(r, t)));
          parerr("Missing covariance matrix",
                 "give a VAR line and its values for the effect" +
                     (at == model.given_at.end() ? std::string() : " of " + at->second) + "\n" + at_end);
        }
    groups_beside_features();
    pseudofix_names();
    check_controls();
    groups_beside_principal();
    penalised_spline_beside_dense();
    peq_at_full_rank();
    refuse_unbuilt_pairs();
  } else if (options.poolcovs && !local.errvar_set) {
    // The short file of a pooling run (MINPAR) still pools a residual matrix.
    errorlines.print_curline = false;
    parerr("No ERROR covariance components given!",
           "give a VAR line of the residual matrix (VAR residual <order> NOS) among the matrices to pool\n"
           "(found at the end of \"" + rtrim(filenames.parfile) + "\", line " + std::to_string(ppline.parfile_lines) + ")");
  }
  errorlines.print_curline = false;
  if (!fixparameters.fix_ivarno.allocated() && model.kkfit.allocated()) {
    std::int32_t mx = 0;
    for (std::int32_t k = 0; k <= numbers.krand; ++k) mx = std::max(mx, model.kkfit(k));
    fixparameters.fix_ivarno.set_name("fix_ivarno");
    fixparameters.fix_ivarno.allocate(0, mx, 0, numbers.krand);
    fixparameters.fix_ivarno.fill(0);
  }
  if (!(options.writemme || options.bluponly || options.simulonly || options.solvitonly || options.socialint) &&
      !geneticgroups.gengroups && model.diagonal.allocated()) {
    // The run options create the flags for matrices 0..7; more matrices
    // need more room (the flags set so far are kept).
    auto& ld = estimates.logdiagonals;
    if (!ld.allocated()) {
      ld.assign(0, std::max(7, numbers.krand), false);
    } else if (ld.ubound() < numbers.krand) {
      base::Vec<bool> more(ld.lbound(), numbers.krand, "logdiagonals");
      more.fill(false);
      for (auto k = ld.lbound(); k <= ld.ubound(); ++k) more(k) = ld(k);
      ld = std::move(more);
    }
    // The equations of the components carry the factor of each matrix;
    // an analysis that did not ask for them shows its solutions on the
    // scale of the traits all the same.
    // A PEQ effect has no equations: its matrix is taken on the log scale
    // of its variances without components.
    const bool asked = options.principal;
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      if (model.diagonal(k) && !options.nologdiags) {
        estimates.logdiagonals(k) = true;
        if (peq_effect(k)) continue;
        options.principal = true;
        if (options.verbose || options.details) std::cout << " Changed settings : PC = true\n";
      }
    options.principal_not_asked = options.principal && !asked;
  }
}

}  // namespace readparfile
}  // namespace tarsil
