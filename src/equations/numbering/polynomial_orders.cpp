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
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/power_basis.h"
#include "input/data/datfile.h"
#include "linalg/pivoted_cholesky.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/power_bases.h"
#include "state/snp_analyses.h"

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

namespace tarsil {

namespace {

// A covariable that stands for SNP effects: the SNP pass sets its values.
bool snp_covariable(std::int32_t j, std::int32_t t) {
  if (!options.snipit) return false;
  for (std::int32_t k = 1; k <= snp_analyses.nqtl; ++k)
    if (snp_analyses.qtleff(t, k) == j) return true;
  return false;
}

// The term of covariable j of trait t with the order of fit m in place of
// its own: "x(6)" -> "x(5)", "x(-6,LEG)" -> "x(-5,LEG)".
std::string term_of_order(const std::string& term, std::int32_t m) {
  const std::size_t open = term.find('(');
  if (open == std::string::npos) return term;
  std::size_t from = open + 1;
  if (from < term.size() && term[from] == '-') ++from;
  std::size_t to = from;
  while (to < term.size() && term[to] >= '0' && term[to] <= '9') ++to;
  return term.substr(0, from) + std::to_string(m) + term.substr(to);
}

std::string nesting_name(std::int32_t j, std::int32_t t) {
  const std::int32_t ie = mudmap.cv_nesteffno(j, t);
  const std::int32_t jq = options.equal_model ? 1 : t;
  return std::string(base::trim_right(ie > 0 ? model.fixed(ie, jq) : model.extra(-ie, t)));
}

std::int32_t nesting_code(std::int32_t j, std::int32_t t, std::int32_t level) {
  const std::int32_t ie = mudmap.cv_nesteffno(j, t);
  return ie > 0 ? levels.fx_codes(level, ie, t) : levels.ex_codes(level, -ie, t);
}

std::string orders_text(std::int32_t from, std::int32_t to) {
  return from == to ? "coefficient of order " + std::to_string(from) + " is"
                    : "coefficients of orders " + std::to_string(from) + " to " + std::to_string(to) + " are";
}

}  // namespace

HeldOrders HeldOrders::of_model() {
  HeldOrders h;
  if (!mudmap.cv_start.allocated() || !mudmap.cv_type.allocated() || numbers.nq < 1) return h;
  h.scope_of_row_.assign(static_cast<std::size_t>(std::max(mmequations.neq_cov, 0)) + 1, -1);
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    const std::int32_t jq = options.equal_model ? 1 : t;
    const bool constant = (model.mean.allocated() && model.mean(t)) || numbers.nfix(jq) > 0;
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
      if (mudmap.cv_start(j, t) < 0 || snp_covariable(j, t)) continue;
      const std::string& type = mudmap.cv_type(j, t);
      if (!base::same_text(type, "POL") && !base::same_text(type, "LEG")) continue;
      const std::int32_t p0 = model.nreg0(j, t), n = model.nreg(j, t);
      if (n < 1 || p0 < 0 || p0 > 1) continue;
      std::int32_t nlev = 1, ie = 0;
      get_cvnest_lev(j, t, nlev, ie);
      // A constant for the scope among the columns of the fixed part.
      if (!(p0 == 0 || ie > 0 || (ie == 0 && constant))) continue;
      const std::int32_t nc = n - p0 + 1;
      for (std::int32_t l = 1; l <= nlev; ++l) {
        const std::int64_t first = std::int64_t{mudmap.cv_start(j, t)} + std::int64_t{l - 1} * nc + 1;
        const std::int64_t order1 = first + (1 - p0);
        if (order1 < 1 || order1 >= static_cast<std::int64_t>(h.scope_of_row_.size())) continue;
        h.scope_of_row_[static_cast<std::size_t>(order1)] = static_cast<std::int32_t>(h.scopes_.size());
        h.scopes_.push_back({j, t, ie != 0 ? l : 0, static_cast<std::int32_t>(first), p0, n});
      }
    }
  }
  if (h.scopes_.empty()) h.scope_of_row_.clear();
  return h;
}

void HeldOrders::add(std::int32_t s, double value) {
  Scope& sc = scopes_[static_cast<std::size_t>(s)];
  std::vector<double>& v = sc.values;
  if (v.size() > static_cast<std::size_t>(sc.n)) return;  // every order is carried
  const auto at = std::lower_bound(v.begin(), v.end(), value);
  if (at == v.end() || *at != value) v.insert(at, value);
}

std::int32_t HeldOrders::allowed(const Scope& s) {
  const auto d = static_cast<std::int32_t>(s.values.size());
  // No record: every column is 0, which the elimination finds itself.
  if (d < 1 || d > s.n) return s.n;
  return d - 1;
}

std::vector<std::int32_t> HeldOrders::beyond() const {
  std::vector<std::int32_t> e;
  for (const Scope& s : scopes_)
    for (std::int32_t p = std::max(allowed(s) + 1, s.p0); p <= s.n; ++p) e.push_back(s.first + (p - s.p0));
  std::sort(e.begin(), e.end());
  return e;
}

std::vector<std::string> HeldOrders::lines() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scopes_.size();) {
    // The scopes of one covariable (its levels) lie together.
    std::size_t k = i;
    std::int32_t cut = 0;
    std::size_t first_cut = scopes_.size();
    for (; k < scopes_.size() && scopes_[k].j == scopes_[i].j && scopes_[k].t == scopes_[i].t; ++k)
      if (allowed(scopes_[k]) < scopes_[k].n) {
        ++cut;
        if (first_cut == scopes_.size()) first_cut = k;
      }
    if (cut > 0) {
      const Scope& s = scopes_[first_cut];
      const std::string term(base::trim_right(model.covar(s.j, s.t)));
      const std::int32_t m = allowed(s);
      const std::string values = std::to_string(s.values.size()) + (s.values.size() == 1 ? " distinct value" : " distinct values");
      if (s.level == 0) {
        out.push_back(" The values of covariable \"" + term + "\" of trait " + std::to_string(s.t) +
                      " allow an order of fit of " + std::to_string(m) + " at most (" + values + "):");
        out.push_back("   its " + orders_text(m + 1, s.n) + " set to zero, marked ** in \"FixSolutions.out\"" +
                      (m >= 1 ? " (" + term_of_order(term, m) + " fits the same model)" : ""));
      } else {
        const std::int32_t nlev = static_cast<std::int32_t>(k - i);
        out.push_back(" The values of covariable \"" + term + "\" of trait " + std::to_string(s.t) +
                      " allow a lower order of fit in " + std::to_string(cut) + " of the " + std::to_string(nlev) +
                      " levels of \"" + nesting_name(s.j, s.t) + "\"");
        out.push_back("   (the first: code " + std::to_string(nesting_code(s.j, s.t, s.level)) + ", " + values +
                      ", order " + std::to_string(m) + " at most): the orders beyond are set to zero there (**)");
      }
    }
    i = k;
  }
  return out;
}

std::vector<std::string> HeldOrders::detail() const {
  // The levels of nested covariables, a few of each.
  constexpr std::int32_t shown = 10;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scopes_.size();) {
    std::size_t k = i;
    std::int32_t cut = 0;
    for (; k < scopes_.size() && scopes_[k].j == scopes_[i].j && scopes_[k].t == scopes_[i].t; ++k) {
      const Scope& s = scopes_[k];
      const std::int32_t m = allowed(s);
      if (s.level == 0 || m >= s.n) continue;
      if (++cut > shown) continue;
      out.push_back("   covariable \"" + std::string(base::trim_right(model.covar(s.j, s.t))) + "\" in code " +
                    std::to_string(nesting_code(s.j, s.t, s.level)) + " of \"" + nesting_name(s.j, s.t) + "\": " +
                    std::to_string(s.values.size()) + " distinct values, its " + orders_text(m + 1, s.n) +
                    " set to zero");
    }
    if (cut > shown) out.push_back("   ... and " + std::to_string(cut - shown) + " levels more");
    i = k;
  }
  return out;
}

}  // namespace tarsil
