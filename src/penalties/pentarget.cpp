// The checks of a shrinkage target, its reading from the target file, and
// the target of penalised pooling.
#include "penalties/pentarget.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "units/data_scale.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/penfiles.h"
#include "state/eigendec.h"
#include "state/errorlines.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace tarsil {

namespace pentarget {

// A caution whose pause never waits without a terminal on standard input.
void caution_without_wait() {
  // options is shared by the whole program, so the setting found here is kept and put back after
  // the caution; batchrun is changed only for the length of that one call.
  const bool batch = options.batchrun;
  if (!isatty(STDIN_FILENO)) options.batchrun = true;
  trz_caution("a shrinkage target matrix with an eigenvalue close to zero",
              "the penalised estimation goes on with the target as given");
  options.batchrun = batch;
}

// Reads exactly nh items into h, then counts what is left over: the surplus tells a full square
// matrix from other excess. h must already have room for nh elements, and it is filled as the
// items are read, so a stop half way leaves it partly written.
void read_target_file(const std::string& name, std::int32_t n, base::Vec<double>& h) {
  // The product is formed in 64 bits because n(n+1) passes the 32-bit range from n = 46341 on. For
  // n = 3 it gives 6.
  const std::int64_t nh = static_cast<std::int64_t>(n) * (n + 1) / 2;
  MessageBuffer& errl = errorlines.errl;
  const std::string file(base::trim_right(name));
  std::error_code ec;
  // With the error code argument a failing lookup returns false and does not throw, so a path that
  // cannot be examined ends in the same message as a missing file.
  if (!std::filesystem::exists(file, ec)) {
    errl.set(1, " Need file: \"" + file + "\" for shrinkage target");
    errl.set(2, " ... file does not seem to exist !");
    write_errlines(1, 2, true);
    throw ProgrammedStop("get_pentarget");  // not reached
  }
  require_regular_input(file, "Shrinkage target file");
  // The n(n+1)/2 values of the upper triangle by rows, in free format
  // across lines; a value that is no number, too few values and any value
  // after the last one are refused, naming the line.
  auto refuse = [&](const std::string& what, std::int64_t line) {
    errl.set(1, " Error trying to read shrinkage target from file \"" + file + "\"" +
                    (line > 0 ? ", line " + std::to_string(line) : std::string()) + ":");
    errl.set(2, " " + what);
    errl.set(3, base::list_line("Expecting to read", nh, " elements: the upper triangle by rows of the matrix of order", n));
    write_errlines(1, 3, true);
    throw ProgrammedStop("get_pentarget");  // not reached
  };
  std::int64_t extra = 0, extra_line = 0;
  {
    base::FreeReader in(file);
    std::string item;
    for (std::int64_t k = 1; k <= nh; ++k) {
      // Elements 1 to k-1 are already stored when the read of k fails: with n = 3 and four values
      // in the file, the loop stops at k = 5 and reports 4 elements.
      if (!in.try_read_text(item))
        refuse("the file ends after " + std::to_string(k - 1) + " elements", in.line_number());
      const std::optional<double> v = base::to_real(item);
      // The finite test has to stand before the size test: a NaN compares false with 1e150 and
      // would pass it.
      if (!v || !std::isfinite(*v)) refuse("element " + std::to_string(k) + " \"" + item + "\" is not a number", in.line_number());
      // Larger values overflow the eigenvalues of the check.
      if (std::fabs(*v) > 1e150)
        refuse("element " + std::to_string(k) + " \"" + item + "\" is larger than 1e150 in size", in.line_number());
      h(k) = *v;
    }
    while (in.try_read_text(item)) {
      // Surplus items are counted without being converted, so a stray word counts like a number.
      // Only the line of the first one is kept, for the messages.
      if (++extra == 1) extra_line = in.line_number();
    }
  }
  if (extra == 0) return;
  // For n = 3, six values are read and three more make 9 = 3 x 3. The six read would then be rows
  // 1 and 2 of the square and not its upper triangle, hence a message of its own.
  if (n >= 2 && nh + extra == static_cast<std::int64_t>(n) * n) {
    errl.set(1, " Error: shrinkage target file \"" + file + "\" holds the full matrix:" +
                    base::list_line(static_cast<std::int64_t>(n) * n, "values"));
    errl.set(2, " ... the values after the last element of the upper triangle begin on line " + std::to_string(extra_line));
    errl.set(3, base::list_line("Expecting to read", nh, " elements"));
    errl.set(4, " ... check that you have specified the UPPER triangle  of the matrix");
    write_errlines(1, 4, true);
    throw ProgrammedStop("get_pentarget");  // not reached
  }
  // Any other surplus ends here, such as 7 values for n = 3, reported as 1 after the last element.
  refuse(std::to_string(extra) + " value(s) after the last element", extra_line);
}

// Adds the pooled matrices element by element into ww. Under CORREL penalties.pentarget serves as
// work space for the full matrix and is left holding the summed covariances; get_ppentarget
// overwrites it with the final target afterwards.
void target_from_pooled(const base::ArrayND<double, 3>& sig, base::Vec<double>& ww) {
  const std::int32_t n = numbers.mfit;
  PenaltiesBlock& pe = penalties;
  if (!pe.pentarget.allocated()) reported_alloc("pentarg", {n, n}, [&] { pe.pentarget.allocate(n, n); });
  ww.fill(0.0);
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    // The sum runs over half-stored positions, which mean the same row and column in two matrices
    // only if their orders agree. Hence each order is compared with that of matrix 0 before
    // anything of matrix k is added.
    if (model.kkfit(k) != model.kkfit(0)) {
      MessageBuffer& errl = errorlines.errl;
      errl.set(1, " To make shrinkage target all RE matrices must be the same size");
      std::string orders;
      for (std::int32_t j = 0; j <= numbers.krand && j < 30; ++j) orders += base::format_of("(i4)")(model.kkfit(j));
      std::string line;
      // Line breaks from the formatter are dropped so that the orders, 30 at most, stand on one
      // message line.
      for (char c : orders)
        if (c != '\n') line += c;
      errl.set(2, line);
      write_errlines(1, 2, true);
      throw ProgrammedStop("get_ppentarget");  // not reached
    }
    // pos starts afresh for each matrix and walks the upper triangle by rows: for order 3 the
    // elements (1,1), (1,2), (1,3), (2,2), (2,3), (3,3) go to 1 to 6.
    std::int64_t pos = 0;
    for (std::int32_t i = 1; i <= model.kkfit(k); ++i)
      for (std::int32_t j = i; j <= model.kkfit(k); ++j) ww(++pos) += sig(i, j, k);
  }
  // The sum needs no division by the number of matrices here, as a common factor cancels in a
  // correlation.
  if (base::same_text(pe.penchoice, "CORREL")) {
    half2full(ww, pe.pentarget, n, n);
    base::Mat<double> cor(n, n, "pentarget correlations");
    for (std::int32_t i = 1; i < n; ++i)
      for (std::int32_t j = i + 1; j <= n; ++j)
        if (pe.pentarget(i, i) * pe.pentarget(j, j) < numbers.zero) {
          MessageBuffer& errl = errorlines.errl;
          errl.set(1, " \"COV2COR\": Error calculating correlation matrix");
          errl.set(2, base::list_line("Variance zero or negative?", i, j, pe.pentarget(i, i), pe.pentarget(j, j)));
          write_errlines(1, 2, true);
          throw ProgrammedStop("get_ppentarget");  // not reached
        }
    // A covariance of 3 with variances 4 and 9 becomes 3 / sqrt(36) = 0.5. The diagonal is set to
    // 1 outright, so rounding cannot make it fail the diagonal test of check_pentarget.
    for (std::int32_t j = 1; j <= n; ++j)
      for (std::int32_t i = 1; i <= n; ++i)
        cor(i, j) = i == j ? 1.0 : pe.pentarget(i, j) / std::sqrt(pe.pentarget(i, i) * pe.pentarget(j, j));
    full2half(cor, ww, n, n);
  }
}

}  // namespace pentarget

double target_row_unit(std::int32_t r) {
  const base::Vec<std::int32_t>& marked = penalties.iirndpen;
  // The search is clipped to the indices that both the mark array and 0..krand cover, so an array
  // with other bounds is not read outside its range. Without marks the unit of matrix 0 is used.
  if (marked.allocated())
    for (std::int32_t k = std::max<std::int32_t>(0, static_cast<std::int32_t>(marked.lbound()));
         k <= numbers.krand && k <= marked.ubound(); ++k)
      if (marked(k) != 0) return row_unit(k, r);
  return row_unit(0, r);
}

namespace pentarget {

// Both directions share this loop, so that target_to_user undoes target_to_standard up to
// rounding. h is changed in place.
void scale_target(base::Vec<double>& h, std::int32_t n, bool to_user) {
  if (base::same_text(penalties.penchoice, "CORREL") || units_all_one()) return;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      // With units 2 and 5 for rows i and j the factor is 10: a covariance of 30 in the file
      // becomes 3 in standard units. A diagonal element takes the square of its row's unit.
      const double u = target_row_unit(i) * target_row_unit(j);
      double& v = h(ihmssf(i, j, n));
      v = to_user ? v * u : v / u;
    }
}

}  // namespace pentarget

void target_to_standard(base::Vec<double>& h, std::int32_t n) { pentarget::scale_target(h, n, false); }
void target_to_user(base::Vec<double>& h, std::int32_t n) { pentarget::scale_target(h, n, true); }

void check_pentarget(const base::Vec<double>& h, const std::string& source) {
  const std::int32_t n = numbers.mfit;
  alloc_eig(n);
  EigendecBlock& ed = eigendec;
  // The target is in standard units (a correlation matrix has none): the
  // built-in zeros hold for it.
  const double eigzer = numbers.eigzer;
  eigem(h, ed.eig, numbers.zero, eigzer, ed.es, n, ed.vv, n, ed.ineg);
  MessageBuffer& errl = errorlines.errl;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double lam = ed.eig(i);
    // This test comes first because a NaN is neither below zero nor below the caution limit and
    // would pass both tests that follow.
    if (!std::isfinite(lam)) {
      errl.set(1, " Error: the shrinkage target matrix" + (source.empty() ? std::string() : " of file \"" + source + "\"") +
                      " has no finite eigenvalues: its elements are too large");
      errl.set(2, " ... give a covariance matrix of the scale of the data");
      write_errlines(1, 2, true);
      throw ProgrammedStop("check_pentarget");  // not reached
    }
    if (lam < 0.0) {
      errl.set(1, " Error: Negative eigenvalue(s) in shrinkage target matrix" +
                      (source.empty() ? std::string() : " of file \"" + source + "\""));
      errl.set(2, base::list_line("last eigenvalue =", ed.eig(n)));
      errl.set(3, " ... check that you have specified the UPPER triangle  of the matrix");
      write_errlines(1, 3, true);
      throw ProgrammedStop("check_pentarget");  // not reached
    }
    // A singular target is accepted: an eigenvalue of zero gives a caution and the loop goes on,
    // so several small ones give one caution each.
    if (lam < 10.0 * eigzer) {
      std::cout << base::list_line("         eigenvalue no.", i, "  Value =", lam);
      pentarget::caution_without_wait();
    }
  }
  if (base::same_text(penalties.penchoice, "CORREL")) {
    for (std::int32_t i = 1; i <= n; ++i) {
      const double d = h(ihmii(i, n));
      // The condition is written as a negated <= so that a NaN on the diagonal is refused too. For
      // n = 3 the diagonal stands at positions 1, 4 and 6 of h.
      if (!(std::fabs(d - 1.0) <= numbers.eigzer)) {
        errl.set(1, " Penalized estimation: CORREL specified but" +
                        (source.empty() ? std::string() : " in file \"" + source + "\""));
        errl.set(2, " shrinkage target is not a correlation matrix");
        errl.set(3, base::list_line("Diagonal element", i, d));
        write_errlines(1, 3, true);
        throw ProgrammedStop("check_pentarget");  // not reached
      }
    }
  }
}

// Either source leaves a half-stored target in ww, in standard units or as correlations. It is
// checked in that form and expanded into penalties.pentarget only after it has passed.
void get_ppentarget() {
  const std::int32_t n = numbers.mfit;
  const std::int64_t nh = static_cast<std::int64_t>(n) * (n + 1) / 2;
  base::Vec<double> ww(std::max<std::int64_t>(nh, 1), "pentarget ww");
  PenaltiesBlock& pe = penalties;
  if (!pe.pentarget.allocated()) {
    reported_alloc("pentarg", {n, n}, [&] { pe.pentarget.allocate(n, n); });
  }
  pe.pentarget.fill(0.0);
  if (plpool.make_pentarget) {
    pentarget::target_from_pooled(plpool.sig, ww);
  } else {
    // The file is in the units of the traits; the pooling works in
    // standard units.
    pentarget::read_target_file(penfiles.ptargetfile, n, ww);
    // Scaling must precede check_pentarget, whose limits for zero eigenvalues are meant for
    // standard units.
    target_to_standard(ww, n);
  }
  // A target built by the run passes an empty source, so the messages name no file.
  check_pentarget(ww, plpool.make_pentarget ? std::string() : std::string(base::trim_right(penfiles.ptargetfile)));
  half2full(ww, pe.pentarget, n, n);
}

}  // namespace tarsil
