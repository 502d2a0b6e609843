// g_inverse: the inverse (under "Cholesky" the factor) and log determinant
// of every random effect's covariance matrix, with a rank check; the
// derivative matrices of each parameter are in randomcovs_derivs.cpp.
#include "covariances/randomcovs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/randomcovs_internal.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "covariances/pivot_limit.h"
#include "units/data_scale.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randomvars.h"

namespace tarsil {

namespace randomcovs {

namespace {

// The derivative arrays, allocated once for the parameters of the random
// effects (ngdstrt+1..ngdend).
void alloc_derivatives() {
  auto& r = randomvars;
  const std::int32_t m = numbers.mfit;
  const std::int32_t k0 = estimates.ngdstrt + 1;
  const std::int32_t k1 = estimates.ngdend;
  if (!r.td.allocated()) r.td.allocate({1, 1, k0}, {m, m, k1});
  if (!r.td0.allocated()) r.td0.allocate({1, 1, k0}, {m, m, k1});
  if (!r.lltd.allocated()) r.lltd.allocate({1, 1, k0}, {m, m, k1});
  if (!r.tdcc.allocated()) r.tdcc.allocate({1, 1, k0}, {m, m, k1});
  if (!r.td0cc.allocated()) r.td0cc.allocate({1, 1, k0}, {m, m, k1});
  if (!r.trran1.allocated()) r.trran1.assign(k0, k1, 0.0);
  if (!r.trran1cc.allocated()) r.trran1cc.assign(k0, k1, 0.0);
}

void warn_rank(std::int32_t irand, std::int32_t k, std::int32_t rank,
               const base::Vec<double>& weig) {
  auto& e = errorlines.errl;
  e.set(1, base::list_line("Potential numerical problem for covariance for RE", irand));
  e.set(2, base::list_line("Rank: fitted ", k, " found", rank));
  e.set(3, base::list_line("Ignored eigenvalue(s) in calculating log determinant of"));
  e.set(4, base::list_line("covariance matrix - this may lead to a big jump in log L"));
  e.set(5, base::list_line("which is spurious & may hinder convergence"));
  std::int32_t line = 5;
  // The buffer has room for 120 eigenvalue lines; the last says how many
  // more were ignored.
  for (std::int32_t i = rank + 1; i <= k; ++i) {
    if (line == MessageBuffer::nlines - 1 && i < k) {
      e.set(++line, base::list_line("... and", k - i + 1, "more ignored eigenvalues"));
      break;
    }
    e.set(++line, base::list_line("eig", i, weig(i)));
  }
  write_errlines(1, line, false);
}

// The inverse (in place, the leading n x n block of m) and log determinant
// of a positive definite matrix whose pivots, largest first, reach below
// 100 times the operational zero, where the eigenvalues of the generalised
// inverse would leave them out; false, m untouched, for any other.
bool positive_definite_inverse(base::Mat<double>& m, std::int32_t n, double& logdet) {
  base::Mat<double> a(n, n, "small pivot inverse");
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) a(i, j) = m(i, j);
  RowOrder rows(n);
  double smallest = 1e300;
  const auto judge = [&](std::int32_t, std::int32_t, double pivot) -> std::optional<double> {
    if (!(pivot > 0.0) || !std::isfinite(pivot)) return std::nullopt;
    smallest = std::min(smallest, pivot);
    return pivot;
  };
  auto at = lower_triangle(a);
  if (pivoted_cholesky(at, rows, n, n, true, judge) < n || !(smallest < 100.0 * numbers.zero)) return false;
  // L (rows in the order taken) and M = L^-1.
  auto l = [&](std::int32_t i, std::int32_t j) { return at(rows(i), rows(j)); };
  base::Mat<double> inv(n, n, "small pivot inverse factor");
  inv.fill(0.0);
  logdet = 0.0;
  for (std::int32_t j = 1; j <= n; ++j) {
    logdet += 2.0 * std::log(l(j, j));
    inv(j, j) = 1.0 / l(j, j);
    for (std::int32_t i = j + 1; i <= n; ++i) {
      double s = 0.0;
      for (std::int32_t k = j; k < i; ++k) s += l(i, k) * inv(k, j);
      inv(i, j) = -s / l(i, i);
    }
  }
  for (std::int32_t x = 1; x <= n; ++x)
    for (std::int32_t y = 1; y <= n; ++y) {
      double s = 0.0;
      for (std::int32_t k = std::max(x, y); k <= n; ++k) s += inv(k, x) * inv(k, y);
      m(rows(x), rows(y)) = s;
    }
  return true;
}

// The smallest pivot (square of a diagonal element) of the factor L of
// matrix irand, of order n, as parvec2covs forms it.
double smallest_factor_pivot(const base::Mat<double>& l, std::int32_t irand, std::int32_t n) {
  double smallest = 1e300;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double d = l(estimates.index(i, irand), i);
    smallest = std::min(smallest, d * d);
  }
  return smallest;
}

// The inverse of L L' (L the factor of matrix irand of order n as
// parvec2covs forms it: rows in their own order, columns in the pivot
// order) into the leading block of inv, and the log determinant of L L'.
void factor_inverse(const base::Mat<double>& l, std::int32_t irand, std::int32_t n, base::Mat<double>& inv,
                    double& logdet) {
  auto row = [&](std::int32_t place) { return estimates.index(place, irand); };
  // M = L^-1 in the pivot order (lower triangular), column by column.
  base::Mat<double> m(n, n, "factor inverse");
  m.fill(0.0);
  logdet = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) logdet += 2.0 * std::log(std::abs(l(row(i), i)));
  for (std::int32_t j = 1; j <= n; ++j) {
    m(j, j) = 1.0 / l(row(j), j);
    for (std::int32_t i = j + 1; i <= n; ++i) {
      double s = 0.0;
      for (std::int32_t k = j; k < i; ++k) s += l(row(i), k) * m(k, j);
      m(i, j) = -s / l(row(i), i);
    }
  }
  inv.fill(0.0);
  for (std::int32_t a = 1; a <= n; ++a)
    for (std::int32_t b = 1; b <= n; ++b) {
      double s = 0.0;
      for (std::int32_t k = std::max(a, b); k <= n; ++k) s += m(k, a) * m(k, b);
      inv(row(a), row(b)) = s;
    }
}

// The elements of td of parameters k0..k1 above 1e-14 in magnitude.
void mark_lltd(std::int32_t k0, std::int32_t k1) {
  auto& r = randomvars;
  const std::int32_t m = numbers.mfit;
  for (std::int32_t k = std::max<std::int32_t>(k0, static_cast<std::int32_t>(r.td.lbound(3)));
       k <= k1; ++k)
    for (std::int32_t j = 1; j <= m; ++j)
      for (std::int32_t i = 1; i <= m; ++i)
        if (std::abs(r.td(i, j, k)) > 1e-14) r.lltd(i, j, k) = true;
}

}  // namespace

void ginv_muv(Inverse& g) {
  auto& r = randomvars;
  const std::int32_t mfit = numbers.mfit;
  const std::int32_t krand = numbers.krand;
  std::int32_t lastpar = estimates.ngdstrt;
  std::int32_t pos = estimates.nrparm;
  if (!r.sigs.allocated()) r.sigs.allocate({1, 1, 1}, {mfit, mfit, krand});
  if (!r.detran.allocated()) r.detran.assign(1, krand, 0.0);
  r.sigs.fill(0.0);
  r.detran.fill(0.0);
  r.eigenvalues_left_out = false;
  estimates.mestep = 1;
  g.zig.fill(0.0);
  const bool derivs = g.ideriv >= 1;
  if (derivs) {
    alloc_derivatives();
    r.lltd.fill(false);
    r.td.fill(0.0);
    r.td0.fill(0.0);
    r.td0cc.fill(0.0);
  }

  // The runs that take the matrices as given (values down to a pivot at
  // zero of an estimation).
  const bool as_given = run_takes_point_as_it_stands();
  for (std::int32_t irand = 1; irand <= krand; ++irand) {
    if (base::same_text(model.kovrnd(irand), "PEQ")) continue;
    g.currnd = irand;
    parvec2covs(g.xvec, irand, pos, mfit, g.convmat, g.invalid);
    if (g.invalid) return;
    const std::string& word = estimates.para_form(irand);
    const std::int32_t n = model.kkfit(irand);
    bool lfactor = false;
    if (base::same_text(word, "Cholesky")) {
      lfactor = true;
      for (std::int32_t j = 1; j <= mfit; ++j)
        for (std::int32_t i = 1; i <= mfit; ++i) r.sigs(i, j, irand) = g.convmat(i, j);
    } else {
      if (base::same_text(word, "Variance")) {
        for (std::int32_t j = 1; j <= mfit; ++j)
          for (std::int32_t i = 1; i <= mfit; ++i) {
            double sum = 0.0;
            for (std::int32_t l = 1; l <= mfit; ++l) sum += g.convmat(i, l) * g.convmat(j, l);
            g.zig(i, j) = sum;
          }
      } else {
        if (base::same_text(word, "CanonDec") && n != mfit)
          throw ProgrammedStop(
              "g_inverse: the canonical decomposition needs random effect " +
              std::to_string(irand) + " fitted for all " + std::to_string(mfit) +
              " traits of the pair; it has order " + std::to_string(n));
        g.zig = g.convmat;
      }
      double det = 0.0;
      if (model.diagonal(irand)) {
        // A variance of 0 or below has no inverse and no logarithm.
        for (std::int32_t i = 1; i <= n; ++i) {
          const double v = g.zig(i, i);
          if (!(v > 0.0) || !std::isfinite(v) || !std::isfinite(1.0 / v)) {
            g.invalid = true;
            return;
          }
        }
        for (std::int32_t i = 1; i <= n; ++i) {
          det += std::log(g.zig(i, i));
          g.zig(i, i) = 1.0 / g.zig(i, i);
        }
      } else if (base::same_text(word, "Variance") && model.krfit(irand) == n &&
                 smallest_factor_pivot(g.convmat, irand, n) > 0.0 &&
                 (columns_at_zero(irand) > 0 || ((as_given || pivots_go_to_zero(irand)) &&
                                                 smallest_factor_pivot(g.convmat, irand, n) < 100.0 * numbers.zero))) {
        // A matrix with rows held at zero, or free pivots down to their
        // threshold (or, in a run that solves at given values, pivots as
        // small): the inverse and log determinant come from the factor
        // itself, whose pivots are exact. Its eigenvalues lie near the zero
        // pivot times the share of its row at zero left over by the rows
        // before it, below the zero of the eigen decomposition for a row at
        // zero that is a large multiple of them (at the working zero pivot
        // too), which would leave them out of the log determinant.
        factor_inverse(g.convmat, irand, n, g.zig, det);
      } else if (as_given && !base::same_text(word, "CanonDec") && model.krfit(irand) == n &&
                 positive_definite_inverse(g.zig, n, det)) {
        // A matrix given with a pivot as small as the zero pivot of an
        // estimation (a run that solves at given values): its inverse and
        // log determinant from its factorisation, largest pivot first.
      } else {
        std::int32_t rank = 0;
        full2half(g.zig, g.zighalf, mfit, n);
        ginverse(g.zighalf, g.weig, det, numbers.zero, rank, n, false);
        if (rank < model.krfit(irand)) {
          warn_rank(irand, model.krfit(irand), rank, g.weig);
          r.eigenvalues_left_out = true;
        }
        g.zig.fill(0.0);
        half2full(g.zighalf, g.zig, mfit, n);
      }
      r.detran(irand) = det;
      for (std::int32_t j = 1; j <= mfit; ++j)
        for (std::int32_t i = 1; i <= mfit; ++i) r.sigs(i, j, irand) = g.zig(i, j);
    }

    if (derivs) {
      const std::int32_t first = base::same_text(word, "CanonDec") ? estimates.ngdstrt + 1
                                                                   : lastpar + 1;
      const bool numbers_ok = td_matrix_muv(g, irand, lastpar, n, model.krfit(irand),
                                            g.convmat, g.zig, lfactor);
      mark_lltd(first, lastpar);
      if (!numbers_ok) {
        g.invalid = true;
        return;
      }
    }
  }
}

}  // namespace randomcovs

void g_inverse(base::Vec<double>& xvec, std::int32_t nparm, std::int32_t ideriv,
               std::int32_t& currnd, bool& invalid) {
  (void)nparm;
  invalid = false;
  const std::int32_t mfit = numbers.mfit;
  randomcovs::Inverse g{xvec, ideriv, currnd, invalid};
  g.weig.allocate(std::max(mfit, 1));
  g.zighalf.allocate(std::max<std::int64_t>(static_cast<std::int64_t>(mfit) * (mfit + 1) / 2, 1));
  g.zig.allocate(mfit, mfit);
  g.convmat.allocate(mfit, mfit);
  if (model.anal_type < 1 || model.anal_type > 4)
    throw ProgrammedStop("ginverse: analysis type " + std::to_string(model.anal_type) +
                         " has no random-effect covariance inverses");
  randomcovs::ginv_muv(g);
}

bool factor_in_design(std::int32_t irand) {
  const auto& pf = estimates.para_form;
  return pf.allocated() && irand >= pf.lbound() && irand <= pf.ubound() && base::same_text(pf(irand), "Cholesky") &&
         randomvars.sigs.allocated() && !base::same_text(model.kovrnd(irand), "PEQ");
}

namespace {

// M = Q' D^2 Q over the leading nfit rows and r columns of the factor, D the
// units of its rows (units/data_scale.h): the factor in the units of
// the traits, D Q, whose log|Q'Q| the levels treated as fixed take out of
// log L as the user's units give it. Its Cholesky factor in place (lower
// triangle, column by column); false when M is not positive definite.
bool factor_gram(std::int32_t irand, std::vector<double>& m, std::int32_t& r) {
  const std::int32_t nfit = model.kkfit(irand);
  r = std::min(model.krfit(irand), nfit);
  const auto& q = randomvars.sigs;
  m.assign(static_cast<std::size_t>(r) * static_cast<std::size_t>(r), 0.0);
  auto at = [&](std::int32_t i, std::int32_t j) -> double& {
    return m[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(r) + static_cast<std::size_t>(i - 1)];
  };
  for (std::int32_t j = 1; j <= r; ++j)
    for (std::int32_t i = j; i <= r; ++i) {
      double s = 0.0;
      for (std::int32_t l = 1; l <= nfit; ++l) s += q(l, i, irand) * q(l, j, irand) * row_unit(irand, l) * row_unit(irand, l);
      at(i, j) = s;
    }
  for (std::int32_t j = 1; j <= r; ++j) {
    double d = at(j, j);
    for (std::int32_t l = 1; l < j; ++l) d -= at(j, l) * at(j, l);
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    at(j, j) = std::sqrt(d);
    for (std::int32_t i = j + 1; i <= r; ++i) {
      double s = at(i, j);
      for (std::int32_t l = 1; l < j; ++l) s -= at(i, l) * at(j, l);
      at(i, j) = s / at(j, j);
    }
  }
  return true;
}

}  // namespace

bool factor_logdet(std::int32_t irand, double& logdet) {
  logdet = 0.0;
  std::vector<double> m;
  std::int32_t r = 0;
  if (!factor_gram(irand, m, r)) return false;
  const std::size_t n = static_cast<std::size_t>(r);
  for (std::size_t j = 0; j < n; ++j) logdet += 2.0 * std::log(m[j * n + j]);
  return true;
}

double factor_logdet_slope(std::int32_t irand, std::int32_t k) {
  std::vector<double> m;
  std::int32_t r = 0;
  if (!factor_gram(irand, m, r)) return 0.0;
  const std::int32_t nfit = model.kkfit(irand);
  const auto& q = randomvars.sigs;
  const auto& dq = randomvars.td0;
  auto at = [&](std::int32_t i, std::int32_t j) {
    return m[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(r) + static_cast<std::size_t>(i - 1)];
  };
  // tr(M^-1 dM), dM = dQ'D^2 Q + Q'D^2 dQ: 2 tr(M^-1 Q'D^2 dQ), column by
  // column of Q'D^2 dQ through the Cholesky factor of M.
  double trace = 0.0;
  std::vector<double> x(static_cast<std::size_t>(r));
  for (std::int32_t c = 1; c <= r; ++c) {
    for (std::int32_t i = 1; i <= r; ++i) {
      double s = 0.0;
      for (std::int32_t l = 1; l <= nfit; ++l) s += q(l, i, irand) * dq(l, c, k) * row_unit(irand, l) * row_unit(irand, l);
      x[static_cast<std::size_t>(i - 1)] = s;
    }
    for (std::int32_t i = 1; i <= r; ++i) {
      double s = x[static_cast<std::size_t>(i - 1)];
      for (std::int32_t l = 1; l < i; ++l) s -= at(i, l) * x[static_cast<std::size_t>(l - 1)];
      x[static_cast<std::size_t>(i - 1)] = s / at(i, i);
    }
    for (std::int32_t i = r; i >= 1; --i) {
      double s = x[static_cast<std::size_t>(i - 1)];
      for (std::int32_t l = i + 1; l <= r; ++l) s -= at(l, i) * x[static_cast<std::size_t>(l - 1)];
      x[static_cast<std::size_t>(i - 1)] = s / at(i, i);
    }
    trace += x[static_cast<std::size_t>(c - 1)];
  }
  return 2.0 * trace;
}

}  // namespace tarsil
