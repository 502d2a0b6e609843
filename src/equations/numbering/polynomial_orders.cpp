// The orders of fit that the values of polynomial covariables allow: the
// Gram matrix of the powers of each one's deviation from its mean.
#include "equations/numbering/polynomial_orders.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/text.h"
#include "equations/recoding/power_basis.h"
#include "input/data/datfile.h"
#include "linalg/pivoted_cholesky.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/power_bases.h"

namespace tarsil {

namespace {

// The lines that say covariable j of trait t is fitted to too high an
// order: the largest its values allow, their range (where a missing-value
// code such as -99 among them shows at once), why and what to give.
void order_lines(std::vector<std::string>& lines, std::int32_t j, std::int32_t t, std::int32_t largest,
                 const std::string& why, bool legendre) {
  const std::string term(base::trim_right(model.covar(j, t)));
  const std::string column = term.substr(0, term.find('('));
  std::ostringstream range;
  range << means.cv_min(j, t) << " to " << means.cv_max(j, t);
  const std::string m = std::to_string(largest);
  lines.push_back(" The order of fit of covariable \"" + term + "\" of trait " + std::to_string(t) +
                  " is too high: the largest its values allow is " + m);
  lines.push_back("   (its values run from " + range.str() + "; " + why + " beyond " + m);
  lines.push_back("   cannot be formed in the precision of the computer)");
  if (legendre) {
    lines.push_back(" ... give " + column + "(" + m + ") or less (Legendre polynomials, " + column +
                    "(n,LEG), stay independent to higher");
    lines.push_back("     orders for values spread over their range)");
  } else {
    lines.push_back(" ... give " + column + "(" + m + ") or less");
  }
}

// The lines of the covariables carried by orthogonal polynomials whose
// order of fit is beyond the highest their evaluation at the records
// holds (equations/recoding/power_basis.h).
std::vector<std::string> basis_lines() {
  std::vector<std::string> lines;
  for (const PowerBasis& b : power_bases.bases)
    if (b.formed < b.n)
      order_lines(lines, b.j, b.t, std::max(b.formed, 0), "orthogonal polynomials of their deviation from the mean",
                  false);
  return lines;
}

// The lines of too_high_polynomials; with numerical_only, of the
// polynomials whose values are more distinct than their order, so that
// their powers are independent in exact arithmetic (with as many distinct
// values as the order or fewer the highest powers are exact combinations
// of the others, a dependency of the model like any other).
std::vector<std::string> gram_lines(bool numerical_only) {
  std::vector<std::string> lines;
  const std::int32_t nq = numbers.nq;
  const std::int32_t mapped = options.equal_model ? 1 : nq;
  if (options.randreg || nq < 1 || !mudmap.cv_type.allocated()) return lines;
  // The polynomial covariables (powers of the deviation from the mean) of
  // order 2 or more, each with the Gram matrix of its columns 1, w, ..., w^n
  // (w the deviation over its largest size).
  struct Poly {
    std::int32_t j, t, n;
    double scale;
    std::vector<double> gram;
    std::vector<double> distinct = {};  // the first n + 1 distinct values
  };
  std::vector<Poly> polys;
  for (std::int32_t t = 1; t <= mapped; ++t)
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
      const std::int32_t n = std::abs(model.nreg(j, t));
      // Orthogonal polynomials carry the powers of a covariable that has
      // them in the precision of the computer.
      if (n < 2 || !base::same_text(mudmap.cv_type(j, t), "POL") || mudmap.cv_nested(j, t) ||
          power_basis_of(j, t) != nullptr)
        continue;
      const double scale = std::max(std::abs(means.cv_max(j, t) - means.cv_xbar(j, t)),
                                    std::abs(means.cv_min(j, t) - means.cv_xbar(j, t)));
      if (!(scale > 0.0) || !std::isfinite(scale)) continue;
      polys.push_back({j, t, n, scale, std::vector<double>(static_cast<std::size_t>(2 * n + 1), 0.0)});
    }
  if (polys.empty()) return lines;
  // One pass over the records of the traits, as the first scan counts them.
  constexpr std::int32_t unit = 61;
  const std::int32_t mcol = datfile_mcol();
  base::Vec<double> dvec(std::max(mcol, 1), "dvec polynomial check");
  open_datfile(unit);
  std::int32_t nrec = 0, nsub = 0, iq = 1;
  for (;;) {
    bool skip = false, end = false;
    getrec_dvec(dvec, mcol, unit, nrec, nsub, iq, skip, end);
    if (end) break;
    if (skip) continue;
    for (Poly& p : polys) {
      const std::int32_t t = p.t;
      if (!options.equal_model && iq != t) continue;
      if (dvec(mudmap.tr_dcolno(t)) == static_cast<double>(datafile.missvalue(t))) continue;
      const double x = dvec(mudmap.cv_dcolno(p.j, t));
      if (x == 0.0 && base::same_text(model.covzer(p.j, t), "IGN")) continue;
      if (p.distinct.size() <= static_cast<std::size_t>(p.n) &&
          std::find(p.distinct.begin(), p.distinct.end(), x) == p.distinct.end())
        p.distinct.push_back(x);
      const double w = (x - means.cv_xbar(p.j, t)) / p.scale;
      double power = 1.0;
      for (double& g : p.gram) {
        g += power;
        power *= w;
      }
    }
  }
  close_datfile(unit);
  // Orders 1..m can be fitted while the relative pivots of the Gram matrix
  // of 1, w, ..., w^m stay above 1e-11: below it the coefficient of the
  // highest order keeps fewer than five significant digits, and the
  // equations of the whole model (whose pivots are smaller still) fail.
  for (const Poly& p : polys) {
    const std::int32_t n = p.n;
    // The Gram matrix of orders 0..n in rows 1..n+1, factorised in the
    // natural order up to the first pivot below its relative limit.
    std::vector<double> l(static_cast<std::size_t>((n + 1) * (n + 1)), 0.0);
    const auto at = [&](std::int32_t i, std::int32_t k) -> double& {
      return i >= k ? l[static_cast<std::size_t>((i - 1) * (n + 1) + (k - 1))]
                    : l[static_cast<std::size_t>((k - 1) * (n + 1) + (i - 1))];
    };
    const auto gram = [&](std::int32_t i, std::int32_t k) { return p.gram[static_cast<std::size_t>(i + k - 2)]; };
    for (std::int32_t i = 1; i <= n + 1; ++i)
      for (std::int32_t k = 1; k <= i; ++k) at(i, k) = gram(i, k);
    const std::int32_t taken = pivoted_cholesky(at, RowOrder(n + 1), n + 1, n + 1, false,
                                                [&](std::int32_t, std::int32_t row, double d) -> std::optional<double> {
                                                  const double full = gram(row, row);
                                                  if (!(full > 0.0) || !(d > 1e-11 * full)) return std::nullopt;
                                                  return d;
                                                });
    const std::int32_t largest = std::max(taken - 1, 0);
    if (largest >= n || (numerical_only && p.distinct.size() <= static_cast<std::size_t>(n))) continue;
    order_lines(lines, p.j, p.t, largest, "the powers of their deviation from the mean", true);
  }
  return lines;
}

}  // namespace

std::vector<std::string> too_high_polynomials() {
  std::vector<std::string> lines = basis_lines();
  for (const std::string& line : gram_lines(false)) lines.push_back(line);
  return lines;
}

namespace {

[[noreturn]] void refuse_orders(const std::string& first, const std::vector<std::string>& lines) {
  MessageBuffer& errl = errorlines.errl;
  std::int32_t n = 0;
  errl.put(++n, first);
  for (const std::string& line : lines)
    if (n < MessageBuffer::nlines) errl.set(++n, line);
  write_errlines(1, n, true);
  throw ProgrammedStop("polynomial order");  // not reached: write_errlines stops the run
}

}  // namespace

void refuse_too_high_polynomials() {
  const std::vector<std::string> lines = gram_lines(true);
  if (!lines.empty())
    refuse_orders("The least-squares pass over the fixed effects finds powers of a covariable not independent:", lines);
}

void refuse_unformed_polynomials() {
  const std::vector<std::string> lines = basis_lines();
  if (!lines.empty()) refuse_orders("The polynomials of a covariable cannot be formed to the order of fit asked:", lines);
}

}  // namespace tarsil
