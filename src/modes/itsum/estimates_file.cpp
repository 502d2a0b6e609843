// Reader of the estimates file of a subset analysis, for the runs that
// combine partial analyses.
#include "modes/itsum/estimates_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>

#include "base/array.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/input_files.h"
#include "base/stops.h"
#include "base/text.h"
#include "units/data_scale.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/model.h"
#include "state/numbers.h"

namespace tarsil {

// Parses a subset estimates file into a checked structure, judges its matrices by their
// eigenvalues, and averages partial variances into trait units. The file is loaded whole, then
// read strictly forward through one shared cursor, so each group must be consumed in file order
// before the next is asked for. Each block passes the matrix checks before it is stored, and a
// failed check ends the run through one refusal routine that names the line. The eigenvalue test
// stands on its own and takes a half-stored matrix. The averaging is separate too: variances are
// added one by one, and only then are the units set from their means.
std::vector<std::string> free_format_words(std::string_view line) {
  std::vector<std::string> items;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == ',' || c == '\t' || c == '\r') {
      // The test for an empty word makes a run of separators count as one, so "1, 2" gives two
      // words and a line of separators alone gives none.
      if (!cur.empty()) items.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) items.push_back(cur);
  return items;
}

namespace estimates_file_internal {


// The last character of the list_line text is dropped so that the number can stand inside a
// sentence. Callers append the result straight to a word and add no blank of their own.
std::string shown(double x) {
  std::string v = base::list_line(x);
  v.pop_back();
  return v;
}

// A cursor over the loaded lines. The index next counts from 0 while messages count from 1, so
// both the reading methods and their callers depend on next moving exactly once per line taken.
struct Reader {
  std::string file, mode;
  std::vector<std::string> lines;
  std::size_t next = 0;  // index of the next unread line

  // Ends the run with a message of the place, the cause and what to give. It never returns, and
  // callers rely on that: after a refused test they use the value as good without testing it
  // again.
  [[noreturn]] void refuse(std::int64_t line, const std::string& cause, const std::string& give) const {
    std::cout << base::list_line("Error reading from file \"" + file + "\" ");
    MessageBuffer& errl = errorlines.errl;
    std::int32_t n = 0;
    // Each text on lines of the message buffer, broken at blanks.
    auto lines_of = [&](std::string text, const std::string& indent) {
      const std::size_t room = static_cast<std::size_t>(MessageBuffer::width) - 2 - indent.size();
      while (text.size() > room) {
        std::size_t cut = text.rfind(' ', room);
        // Without a usable blank the text is cut hard at the full width. The cut then falls on a
        // character that must be kept, which is why the line after next skips a character only
        // when it is a blank.
        if (cut == std::string::npos || cut == 0) cut = room;
        errl.put(++n, indent + text.substr(0, cut));
        text = text.substr(text[cut] == ' ' ? cut + 1 : cut);
      }
      errl.put(++n, indent + text);
    };
    errl.put(++n, mode + ": estimates file \"" + file + "\", line " + std::to_string(line) + ":");
    lines_of(cause, "  ");
    lines_of("... " + give, "       ");
    write_errlines(1, n, true);
    throw ProgrammedStop("exit");  // not reached
  }
  // Number, from 1, of the line last read; the next unread line is therefore line_no() + 1. After
  // the first line next is 1, so this gives 1 and the line to come is 2.
  std::int64_t line_no() const { return static_cast<std::int64_t>(next); }
  // Commas do not count as blank here, though free_format_words drops them: a line holding only a
  // comma does not end the blocks but is refused as a header.
  bool blank(std::size_t i) const { return lines[i].find_first_not_of(" \t\r") == std::string::npos; }

  // Count words from the next line on, over as many lines as they take;
  // the last line read must end with the last of them.
  std::vector<std::string> words(std::size_t count, const std::string& what, const std::string& give) {
    std::vector<std::string> out;
    while (out.size() < count) {
      if (next >= lines.size())
        refuse(line_no() + 1, "the file ends where " + what + " should stand (" + std::to_string(count - out.size()) +
                                  " more values)", give);
      const std::vector<std::string> w = free_format_words(lines[next++]);
      // A blank line separates parts of the file, so it is refused inside a group; skipping it
      // would let a group that is too short take its missing values from the next part.
      if (w.empty())
        refuse(line_no(), "a blank line where " + what + " should stand (" + std::to_string(count - out.size()) +
                              " more values)", give);
      for (const std::string& x : w) {
        // Surplus words are refused, not carried over. With a count of 3, the lines "1 2" and "3
        // 4" fail at "4", so each group starts on a fresh line.
        if (out.size() == count)
          refuse(line_no(), "\"" + x + "\" after the " + std::to_string(count) + " values of " + what, give);
        out.push_back(x);
      }
    }
    return out;
  }

  std::vector<std::int64_t> counts(std::size_t count, const std::string& what) {
    const std::string give = "give " + what + " as " + std::to_string(count) +
                             " whole numbers of 0 or more, as the subset analysis writes them";
    std::vector<std::int64_t> out;
    for (const std::string& w : words(count, what, give)) {
      const auto v = base::to_int64(w);
      if (!v || *v < 0) refuse(line_no(), "\"" + w + "\" among " + what + " is not a whole number of 0 or more", give);
      out.push_back(*v);
    }
    return out;
  }
};

// Checks one block and also changes it: on return b.hh is exactly symmetric. It needs all rows in
// place, and row_line indexed from 1, to name the line on which a row begins.
void check_matrix(const Reader& r, const SubsetEstimatesFile& f, SubsetEstimatesFile::Block& b,
                  const std::vector<std::int64_t>& row_line) {
  const std::int32_t n = f.nk;
  auto at = [&](std::int32_t i, std::int32_t j) -> double& {
    return b.hh[static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j - 1)];
  };
  const std::string where = "block \"" + b.name + "\" (line " + std::to_string(b.line) + ")";
  auto code = [&](std::int32_t i) { return std::to_string(f.codes[static_cast<std::size_t>(i)]); };
  // Both triangles are written from one matrix: they may differ by the
  // rounding of a writer, not more.
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i + 1; j <= n; ++j) {
      const double a = at(i, j), c = at(j, i);
      // The geometric mean of the two variances keeps covariances near 0 from being judged against
      // their own tiny size. With variances 4 and 9 the scale is at least 6, so 1e-7 and -1e-7
      // pass and become 0. The product cannot overflow, since elements are at most 1e150 in size.
      // The absolute value is needed because the signs of the variances are tested only further
      // down.
      const double scale = std::max({std::fabs(a), std::fabs(c), std::sqrt(std::fabs(at(i, i) * at(j, j)))});
      if (std::fabs(a - c) > 1e-6 * scale)
        r.refuse(row_line[static_cast<std::size_t>(j)],
                 where + " gives the covariance of traits " + code(i) + " and " + code(j) + " as" + shown(c) +
                     " in row " + std::to_string(j) + " but as" + shown(a) + " in row " + std::to_string(i),
                 "give the matrix with both triangles the same, as the subset analysis writes it");
      at(i, j) = at(j, i) = 0.5 * (a + c);
    }
  std::int32_t with_estimates = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (!(at(i, i) >= 0.0))
      r.refuse(row_line[static_cast<std::size_t>(i)],
               where + " gives trait " + code(i) + " the variance" + shown(at(i, i)),
               "give variances of 0 or more, as the estimation writes them");
    bool any = false;
    // A trait counts as estimated when any element of its row is not 0, not just its variance.
    // Fewer such traits than the order are accepted, more are refused.
    for (std::int32_t j = 1; j <= n; ++j) any = any || at(i, j) != 0.0;
    if (any) ++with_estimates;
  }
  if (with_estimates > b.order)
    r.refuse(b.line, where + " is of order " + std::to_string(b.order) + " but holds estimates for " +
                         std::to_string(with_estimates) + " traits",
             "give after the block number the order of fit of the matrix (the number of traits with the effect)");
  // Copies the upper triangle row by row; for n = 3 the elements (1,1), (1,2), (1,3), (2,2),
  // (2,3), (3,3) go to positions 1 to 6.
  base::Vec<double> half(static_cast<std::int64_t>(n) * (n + 1) / 2, "subset block");
  std::int64_t e = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) half(++e) = at(i, j);
  const StandardEigenvalues eig = standard_eigenvalues(half, n);
  if (!eig.positive(false))
    r.refuse(b.line,
             where + " is not positive semi-definite (smallest eigenvalue" + shown(eig.smallest) + " of its correlations)",
             "give the estimates of the subset analysis");
}

}  // namespace estimates_file_internal

SubsetEstimatesFile read_subset_estimates(const std::string& file, std::int32_t max_traits, std::string_view mode) {
  using namespace estimates_file_internal;
  require_regular_input(file);
  Reader r;
  r.file = file;
  r.mode = std::string(mode);
  {
    // Cleared first so that a reason reported for a failed opening is not left over from an
    // earlier call.
    errno = 0;
    base::TextInputFile in(file);
    if (!in) r.refuse(0, "the file cannot be opened: " + base::system_reason(errno), "give a readable estimates file");
    for (std::string l; std::getline(in, l);) r.lines.push_back(l);
  }
  SubsetEstimatesFile f;
  f.name = file;
  const std::string head_give = "the first line gives the number of traits of the subset analysis, then their names "
                                "(30 a line)";
  // The number of traits and their names.
  const std::vector<std::string> first = r.lines.empty() ? std::vector<std::string>() : free_format_words(r.lines[0]);
  r.next = 1;
  const auto nk = first.empty() ? std::nullopt : base::to_int32(first[0]);
  if (!nk || *nk < 1)
    r.refuse(1, "the number of traits is " + (first.empty() ? std::string("missing") : "\"" + first[0] + "\""),
             head_give);
  if (*nk > max_traits)
    r.refuse(1, "the subset analysis has " + std::to_string(*nk) + " traits, the model " + std::to_string(max_traits),
             "pool the estimates of subsets of the traits of this model");
  f.nk = *nk;
  // The names are counted but not kept. The first line holds the number and up to 30 names, later
  // lines names only: 65 traits need lines with 30, 30 and 5 names. A name containing a blank or
  // comma counts as several words and is refused.
  for (std::int32_t named = 0; named < f.nk;) {
    const std::int32_t want = std::min(30, f.nk - named);
    std::vector<std::string> w(first.begin() + 1, first.end());
    std::int64_t at = 1;
    if (named > 0) {
      if (r.next >= r.lines.size()) r.refuse(r.line_no() + 1, "the file ends among the trait names", head_give);
      w = free_format_words(r.lines[r.next++]);
      at = r.line_no();
    }
    if (static_cast<std::int32_t>(w.size()) != want)
      r.refuse(at, "the line holds " + std::to_string(w.size()) + " trait names where " + std::to_string(want) +
                       " are expected", head_give);
    named += want;
  }
  // The traits' codes.
  f.codes_line = r.line_no() + 1;
  f.codes.assign(static_cast<std::size_t>(f.nk) + 1, 0);
  {
    const std::string give = "after the names give the " + std::to_string(f.nk) + " trait codes, whole numbers (30 a line)";
    // Unlike the names, the codes may be split over lines in any way, because words() gathers them
    // until it has nk; only the end of the last line is fixed.
    const std::vector<std::string> w = r.words(static_cast<std::size_t>(f.nk), "the trait codes", give);
    for (std::int32_t i = 1; i <= f.nk; ++i) {
      const auto c = base::to_int32(w[static_cast<std::size_t>(i - 1)]);
      if (!c) r.refuse(r.line_no(), "trait code \"" + w[static_cast<std::size_t>(i - 1)] + "\" is not a whole number", give);
      f.codes[static_cast<std::size_t>(i)] = *c;
    }
  }
  // The blocks, up to the blank line.
  const std::string header_give = "a block begins with a line \"number order name\" (numbered 0 for the residual, then "
                                  "1, 2, ... in order), then the " + std::to_string(f.nk) + " rows of the matrix";
  while (true) {
    if (r.next >= r.lines.size())
      r.refuse(r.line_no() + 1,
               f.blocks.empty() ? "the file ends before the first block" : "the file ends after the last block",
               f.blocks.empty() ? header_give
                                : "after the last block give a blank line, then the numbers of records and of levels");
    // The blank line is the only way out of the loop, and it must be consumed here, or the counts
    // that follow would meet it and be refused.
    if (r.blank(r.next)) {
      if (f.blocks.empty()) r.refuse(r.line_no() + 1, "a blank line where the first block should begin", header_give);
      ++r.next;
      break;
    }
    SubsetEstimatesFile::Block b;
    b.line = r.line_no() + 1;
    const std::vector<std::string> h = free_format_words(r.lines[r.next++]);
    const auto number = h.size() >= 1 ? base::to_int32(h[0]) : std::nullopt;
    const auto order = h.size() >= 2 ? base::to_int32(h[1]) : std::nullopt;
    // The blocks stored so far give the number due next: 0 for the first, 1 for the second. Gaps,
    // repeats and changes of order are thus refused, and a block's index in f.blocks equals its
    // number.
    const auto expected = static_cast<std::int32_t>(f.blocks.size());
    if (h.size() != 3 || !number || !order)
      r.refuse(b.line, "\"" + std::string(base::trim_right(r.lines[b.line - 1])) + "\" is not a block header", header_give);
    b.number = number.value_or(-1);
    b.order = order.value_or(0);
    if (b.number != expected)
      r.refuse(b.line, "block number " + std::to_string(b.number) + " where " + std::to_string(expected) + " is expected",
               header_give);
    if (b.order < 1 || b.order > f.nk)
      r.refuse(b.line, "the order " + std::to_string(b.order) + " of block \"" + h[2] + "\" is not 1 to " + std::to_string(f.nk),
               header_give);
    b.name = h[2];
    b.hh.assign(static_cast<std::size_t>(f.nk) * static_cast<std::size_t>(f.nk), 0.0);
    std::vector<std::int64_t> row_line(static_cast<std::size_t>(f.nk) + 1, 0);
    const std::string give = "give " + std::to_string(f.nk) + " rows of " + std::to_string(f.nk) +
                             " numbers each (each row from a new line), of at most 1e150 in size";
    for (std::int32_t i = 0; i < f.nk; ++i) {
      row_line[static_cast<std::size_t>(i + 1)] = r.line_no() + 1;
      const std::vector<std::string> w =
          r.words(static_cast<std::size_t>(f.nk), "row " + std::to_string(i + 1) + " of block \"" + b.name + "\"", give);
      for (std::int32_t j = 0; j < f.nk; ++j) {
        const std::string& item = w[static_cast<std::size_t>(j)];
        const auto x = base::to_real(item);
        // The tests run from unreadable to not finite to too large, and the message below picks
        // its wording in the same order. The size limit keeps the product of two elements finite,
        // at most 1e300.
        if (!x || !std::isfinite(*x) || std::fabs(*x) > largest_estimate)
          r.refuse(r.line_no(), "\"" + item + "\" in row " + std::to_string(i + 1) + " of block \"" + b.name + "\" is " +
                                    (!x ? "not a number" : !std::isfinite(*x) ? "not a finite number" : "too large"),
                   give);
        b.hh[static_cast<std::size_t>(i) * static_cast<std::size_t>(f.nk) + static_cast<std::size_t>(j)] = *x;
      }
    }
    check_matrix(r, f, b, row_line);
    f.blocks.push_back(std::move(b));
  }
  // The numbers of records and of levels: read, checked, not used.
  const auto nk64 = static_cast<std::size_t>(f.nk);
  r.counts(nk64, "the numbers of records per trait");
  // Pairs include each trait with itself: 3 traits give 6 numbers.
  r.counts(nk64 * (nk64 + 1) / 2, "the numbers of records per pair of traits");
  const std::size_t nrand = f.blocks.size() - 1;
  if (nrand > 0) {
    r.counts(nrand, "the numbers of levels of the random effects");
  } else if (r.next < r.lines.size() && r.blank(r.next)) {
    ++r.next;  // the empty list of levels
  }
  if (r.next < r.lines.size() && !r.blank(r.next))
    r.refuse(r.line_no() + 1,
             "\"" + std::string(base::trim_right(r.lines[r.next])) + "\" after the numbers of levels of the random effects",
             "nothing else is read: end the file there (diagnostic lines follow a blank line)");
  return f;
}

// Scales a copy and leaves half unchanged. Variances 4 and 9 with covariance 3 become a matrix
// with diagonal 1 and off-diagonal 0.5, whose eigenvalues are 1.5 and 0.5; a covariance of 9 gives
// 1.5 off the diagonal and eigenvalues 2.5 and -0.5, which positive() rejects.
StandardEigenvalues standard_eigenvalues(const base::Vec<double>& half, std::int32_t n) {
  StandardEigenvalues found;
  base::Vec<double> scale(n, "standard units");
  base::Vec<double> s(half.size(), "matrix in standard units");
  for (std::int32_t i = 1; i <= n; ++i) {
    const double d = half(ihmii(i, n));
    scale(i) = d > 0.0 && std::isfinite(d) ? 1.0 / std::sqrt(d) : 1.0;
  }
  bool finite = true;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      const std::int32_t p = ihmssf(i, j, n);
      s(p) = half(p) * scale(i) * scale(j);
      if (!std::isfinite(s(p))) finite = false;
    }
  // Returns before the eigenvalue routine sees such elements. Comparisons with not-a-number are
  // false, so positive() then answers false for both kinds of test.
  if (!finite) {
    found.smallest = found.largest = std::nan("");
    return found;
  }
  base::Vec<double> eig(n, "eigenvalues in standard units");
  base::Mat<double> vecs(n, n, "eigenvectors in standard units");
  double sum = 0.0;
  std::int32_t below = 0;
  eigem(s, eig, numbers.zero, numbers.eigzer, sum, n, vecs, n, below);
  // Relies on eigem leaving the eigenvalues in descending order; any other order would make the
  // tests of positive() meaningless.
  found.smallest = eig(n);
  found.largest = eig(1);
  return found;
}

bool StandardEigenvalues::positive(bool definite) const {
  // With a largest eigenvalue of 2 the tolerance is 2e-10: a smallest of -1e-10 still passes as
  // semi-definite, while 1e-10 fails as definite. A matrix of zeros is semi-definite but not
  // definite. The floor of 0 keeps the tolerance from turning negative.
  const double tol = 1e-10 * std::max(largest, 0.0);
  return definite ? smallest > tol : smallest >= -tol;
}

// Each matrix has nq + 1 places, so a trait number from 1 serves directly as index and place 0
// stays unused. count_ takes its size from sum_, which works because sum_ is declared before it in
// the class.
PartVariances::PartVariances(std::int32_t krand, std::int32_t nq)
    : krand_(krand), nq_(nq), sum_(static_cast<std::size_t>(krand + 1) * static_cast<std::size_t>(nq + 1), 0.0),
      count_(sum_.size(), 0) {}

void PartVariances::add(std::int32_t k, std::int32_t t, double v) {
  // Numbers out of range and values that are not finite are passed over silently and do not enter
  // the count. A variance of 0 does count and lowers the mean.
  if (k < 0 || k > krand_ || t < 1 || t > nq_ || !std::isfinite(v)) return;
  const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(nq_ + 1) + static_cast<std::size_t>(t);
  sum_[at] += v;
  ++count_[at];
}

void PartVariances::set_units(const std::string& origin) const {
  // The mean variances laid out as model.cov holds a point, whose
  // phenotypic variances give the units.
  base::Mat<double> covs(model.cov);
  covs.fill(0.0);
  for (std::int32_t k = 0; k <= krand_ && k <= covs.ubound(2); ++k) {
    const std::int32_t q = model.kkfit(k);
    for (std::int32_t r = 1; r <= q; ++r) {
      // Row r of a matrix need not be trait r, so sums are looked up by trait while the result is
      // placed by row.
      const std::int32_t t = matrix_row_trait(k, r);
      if (t < 1 || t > nq_) continue;
      const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(nq_ + 1) + static_cast<std::size_t>(t);
      const std::int32_t e = model.diagon1(k) ? 1 : model.diagonal(k) ? r : ihmii(r, q);
      // A variance that no partial analysis supplied stays 0 and adds nothing, and the test also
      // avoids dividing by 0. Additions of 2 and 4 give a mean of 3.
      if (count_[at] > 0 && e <= covs.ubound(1)) covs(e, k) = sum_[at] / count_[at];
    }
  }
  set_scale_from_point(covs, origin);
}

}  // namespace tarsil
