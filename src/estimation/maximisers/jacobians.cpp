// The Jacobian between the covariance scale and the parameter scale, and
// the transform of the first derivatives and the average-information
// matrix with it.
#include "estimation/maximisers/jacobians.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "linalg/qjroutines.h"
#include "state/combinations.h"
#include "state/derivs.h"
#include "state/fixparameters.h"
#include "state/options.h"

namespace tarsil {

namespace jacob_var2chol_internal {

bool counted_diagonal(std::int32_t m) {
  return model.diagonal(m) || (m == 0 && options.randreg && combinations.rrmecovs0);
}

std::int32_t matrix_rank(std::int32_t m) {
  if (residualvars.peq_model && m == residualvars.krndpeq) return numbers.nq_repeats;
  return model.krfit(m);
}

// Where the pivot order of matrix m in residual step s begins in its
// column of estimates.index: each residual step has its own.
std::int32_t pivot_offset(std::int32_t m, std::int32_t s) { return m == 0 ? (s - 1) * model.kkfit(0) : 0; }

std::int32_t matrix_parameters(std::int32_t m) {
  const std::int32_t n = model.kkfit(m);
  if (common_variance(m)) return 1;
  // The variances of a PEQ effect: those of the traits with repeated records.
  if (counted_diagonal(m)) return residualvars.peq_model && m == residualvars.krndpeq ? numbers.nq_repeats : n;
  const std::int32_t s = matrix_rank(m);
  return s * (2 * n - s + 1) / 2;
}

// Each matrix is numbered by the parameters it really holds: rows past its
// rank (reduced rank, or the traits without repeated records of the effect
// carried by the residuals) start no parameters, so that the matrices after
// it keep their positions in the parameter vector.
base::Vec<std::int32_t> position_list() {
  std::int32_t rows = 0;
  walk_matrices([&](std::int32_t m) { rows += model.kkfit(m); });
  base::Vec<std::int32_t> list(1, std::max(rows, 1), "list1");
  list.fill(0);
  std::int32_t a = 0, b = 0;
  walk_matrices([&](std::int32_t m) {
    const std::int32_t n = model.kkfit(m);
    if (counted_diagonal(m)) {
      for (std::int32_t i = 1; i <= n; ++i) list(a + i) = b;
      // One parameter for the n rows; a PEQ effect none for the traits
      // without repeated records (the last ones).
      b -= n - matrix_parameters(m);
    } else {
      const std::int32_t s = matrix_rank(m);
      for (std::int32_t i = 1; i <= n; ++i) {
        list(a + i) = b;
        b += i <= s ? n - i : -1;
      }
    }
    a += n;
  });
  return list;
}

namespace {

// The work of one transform: the position list, the Jacobian and the
// natural values of the log-scale diagonals.
struct Walk {
  bool lsecond = false;
  // The factor's elements of a "Cholesky" matrix walked as under "Variance".
  bool cholesky_as_variance = false;
  base::Vec<std::int32_t> list;
  // The parameters with their log-scale diagonals on the natural scale.
  const base::Vec<double>& x;
  // The first derivatives that weight the second-derivative terms.
  const base::Vec<double>& devl1;
  base::Mat<double>& jack;
  base::Vec<double>& jaclog;
  std::int32_t rows = 0;    // rows of the matrices walked
  std::int32_t params = 0;  // parameters of the matrices walked

  std::int32_t nij(std::int32_t i, std::int32_t j) const { return std::max(i, j) + list(std::min(i, j)); }

  // The block of matrix m through the position list, with the
  // second-derivative terms when asked for.
  void get_jacob(std::int32_t m) {
    const std::int32_t n = model.kkfit(m), p = estimates.nparm, q = rows;
    const std::int32_t h = matrix_parameters(m);
    const bool factor = base::same_text(estimates.para_form(m), "Variance") ||
                        (cholesky_as_variance && base::same_text(estimates.para_form(m), "Cholesky"));
    if (!factor) {
      for (std::int32_t t = 1; t <= h; ++t) jack(params + t, params + t) = 1.0;
    } else if (counted_diagonal(m)) {
      for (std::int32_t i = 1; i <= h; ++i) {
        const std::int32_t ij = nij(q + i, q + i);
        jack(ij, ij) += 2.0 * x(ij);
        if (lsecond) derivs.der22(ihmii(ij, p)) += 2.0 * devl1(ij);
        if (estimates.logdiagonals(m)) jaclog(ij) = x(ij);
      }
    } else {
      // Every covariance element sigma(i, j), j <= min(i, rank), gets its
      // column, also covariances with traits past the rank. The rows of
      // the factor follow the pivot order of the matrix (of each residual
      // step its own).
      const std::int32_t r = matrix_rank(m);
      const std::int32_t off = pivot_offset(m, estimates.mestep);
      for (std::int32_t i = 1; i <= n; ++i)
        for (std::int32_t j = 1; j <= std::min(i, r); ++j) {
          const std::int32_t ij = nij(q + estimates.index(off + i, m), q + estimates.index(off + j, m));
          for (std::int32_t k = 1; k <= j; ++k) {
            const std::int32_t ki = nij(q + k, q + i), kj = nij(q + k, q + j);
            jack(ki, ij) += x(kj);
            jack(kj, ij) += x(ki);
            if (lsecond) derivs.der22(ihmssf(ki, kj, p)) += (ki == kj ? 2.0 : 1.0) * devl1(ij);
          }
          if (estimates.logdiagonals(m) && i == j) jaclog(ij) = x(ij);
        }
    }
    params += h;
    rows += n;
  }
};

// The parameter vector with every log-scale diagonal on its natural scale:
// a copy, so that the vector itself is never moved off its scale (the
// logarithm of the exponential is not always the value it came from).
base::Vec<double> natural_values(const base::Vec<double>& parvec) {
  base::Vec<double> x = parvec;
  std::int32_t count = 0;
  walk_matrices([&](std::int32_t m) {
    const std::int32_t n = model.kkfit(m);
    const bool logs = estimates.logdiagonals(m);
    auto one = [&](bool diagonal_element) {
      ++count;
      if (logs && diagonal_element) x(count) = std::exp(x(count));
    };
    if (counted_diagonal(m)) {
      for (std::int32_t i = 1; i <= matrix_parameters(m); ++i) one(true);
    } else {
      const std::int32_t r = matrix_rank(m);
      for (std::int32_t i = 1; i <= r; ++i)
        for (std::int32_t j = i; j <= n; ++j) one(i == j);
    }
  });
  return x;
}

// Solves a x = b in place (a n x n, overwritten) by elimination with
// partial pivoting; false when a pivot vanishes against the largest.
bool solve_dense(base::Mat<double>& a, base::Vec<double>& b, std::int32_t n) {
  double largest = 0.0;
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) largest = std::max(largest, std::abs(a(i, j)));
  if (!(largest > 0.0)) return false;
  for (std::int32_t c = 1; c <= n; ++c) {
    std::int32_t p = c;
    for (std::int32_t i = c + 1; i <= n; ++i)
      if (std::abs(a(i, c)) > std::abs(a(p, c))) p = i;
    if (!(std::abs(a(p, c)) > 1e-12 * largest)) return false;
    if (p != c) {
      for (std::int32_t j = 1; j <= n; ++j) std::swap(a(p, j), a(c, j));
      std::swap(b(p), b(c));
    }
    for (std::int32_t i = c + 1; i <= n; ++i) {
      const double f = a(i, c) / a(c, c);
      if (f == 0.0) continue;
      for (std::int32_t j = c; j <= n; ++j) a(i, j) -= f * a(c, j);
      b(i) -= f * b(c);
    }
  }
  for (std::int32_t c = n; c >= 1; --c) {
    double s = b(c);
    for (std::int32_t j = c + 1; j <= n; ++j) s -= a(c, j) * b(j);
    b(c) = s / a(c, c);
  }
  return true;
}

// Under "Cholesky" the derivative steps give the first derivatives and the
// average information of the factor's elements themselves; the curvature
// of log L in them also holds the terms of the second derivatives of the
// covariances, sum_m g_m d2 sigma_m / d theta d theta' with g = (D J)^-1
// devl1 the first derivatives in the covariances, and for a log-scale
// diagonal its first derivative. Where a pivot is held at the limit these
// terms keep the step of the elements beside it from running off (their
// average information vanishes with the held pivot). Subtracted from der2
// (the information); nothing changes when D J is not square (a factor of
// reduced rank) or cannot be inverted. A parameter held at its value
// (fixcovparm: a residual covariance held at zero, FIXVAR) takes no step
// and none of these terms: of a factor's element held at 0 beside a free
// diagonal they are g of that diagonal's variance, a curvature that made
// it a pivot of the step, which then moved it off 0 by the rounding of its
// slope (a covariance of two traits never recorded together, held at
// zero, stood at 1e-19 in BestPoint under a penalty on correlations).
void add_factor_second_terms() {
  const std::int32_t nparm = estimates.nparm;
  bool any_cholesky = false;
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    any_cholesky = any_cholesky || base::same_text(estimates.para_form(k), "Cholesky");
  if (!any_cholesky || nparm < 1) return;
  // A factor of reduced rank (or of a PEQ effect with traits without
  // repeated records) has more covariances than parameters: D J is not
  // square, and the step of such a fit takes its curvature elsewhere.
  bool square = true;
  walk_matrices([&](std::int32_t m) {
    if (base::same_text(estimates.para_form(m), "Cholesky") && !counted_diagonal(m) && matrix_rank(m) < model.kkfit(m))
      square = false;
  });
  if (!square) return;
  bool llogdia = false;
  for (std::int32_t k = 0; k <= numbers.krand; ++k) llogdia = llogdia || estimates.logdiagonals(k);
  const base::Vec<double> x = llogdia ? natural_values(estimates.parvec) : estimates.parvec;
  base::Mat<double> jack(nparm, nparm, "jack of the factor");
  base::Vec<double> jaclog(1, nparm, "jaclog of the factor");
  jaclog.fill(1.0);
  jack.fill(0.0);
  derivs.der22.fill(0.0);
  Walk w{false, true, position_list(), x, derivs.devl1, jack, jaclog};
  walk_matrices([&](std::int32_t m) { w.get_jacob(m); });
  // g solves (D J) g = devl1: row k of D J holds d sigma / d theta_k.
  base::Mat<double> a(nparm, nparm, "factor jacobian transposed");
  base::Vec<double> g(1, nparm, "covariance derivatives");
  for (std::int32_t k = 1; k <= nparm; ++k) {
    g(k) = derivs.devl1(k);
    for (std::int32_t m = 1; m <= nparm; ++m) a(k, m) = jaclog(k) * jack(k, m);
  }
  if (solve_dense(a, g, nparm)) {
    derivs.second_terms = true;
    jack.fill(0.0);
    Walk second{true, true, position_list(), x, g, jack, jaclog};
    walk_matrices([&](std::int32_t m) { second.get_jacob(m); });
    const auto& fixed = fixparameters.fixcovparm;
    const auto held = [&](std::int32_t k) { return fixed.allocated() && k >= fixed.lbound() && k <= fixed.ubound() && fixed(k); };
    for (std::int32_t i = 1; i <= nparm; ++i)
      for (std::int32_t j = i; j <= nparm; ++j) {
        if (held(i) || held(j)) continue;
        derivs.der2(ihmssf(i, j, nparm)) -= jaclog(i) * jaclog(j) * derivs.der22(ihmssf(i, j, nparm));
      }
    if (llogdia) {
      std::int32_t r = 0;
      walk_matrices([&](std::int32_t m) {
        if (estimates.logdiagonals(m) && base::same_text(estimates.para_form(m), "Cholesky")) {
          const std::int32_t top = counted_diagonal(m) ? matrix_parameters(m) : matrix_rank(m);
          for (std::int32_t q = 1; q <= top; ++q) {
            const std::int32_t k = w.nij(r + q, r + q);
            derivs.der2(ihmii(k, nparm)) -= derivs.der1(k);
          }
        }
        r += model.kkfit(m);
      });
    }
  }
}

}  // namespace

}  // namespace jacob_var2chol_internal

void get_newjacob(std::int32_t m, std::int32_t step, const base::Vec<double>& x, std::int32_t& c0,
                  base::Mat<double>& jacob, base::Vec<double>& jaclog) {
  using namespace jacob_var2chol_internal;
  const std::int32_t kfit = model.kkfit(m);
  const bool diag = counted_diagonal(m);
  const std::int32_t kparm = matrix_parameters(m);
  const bool variance = base::same_text(estimates.para_form(m), "Variance");
  const std::int32_t col = m, off = pivot_offset(m, step);
  for (std::int32_t ipar = c0 + 1; ipar <= c0 + kparm; ++ipar) {
    if (estimates.iparnos(1, ipar) != m) throw ProgrammedStop("err jacob");
    if (!variance) {
      jacob(ipar, ipar) = 1.0;
      continue;
    }
    const std::int32_t iq1 = estimates.iparnos(2, ipar), jq1 = estimates.iparnos(3, ipar);
    if (diag) {
      jacob(ipar, ipar) += 2.0 * x(ipar);
    } else {
      const std::int32_t kp12 = c0 + ihmssf(estimates.index(off + iq1, col), estimates.index(off + jq1, col), kfit);
      for (std::int32_t k = 1; k <= std::min(iq1, jq1); ++k) {
        const std::int32_t kpar1 = c0 + ihmssf(jq1, k, kfit), kpar2 = c0 + ihmssf(iq1, k, kfit);
        jacob(kpar1, kp12) += x(kpar2);
        jacob(kpar2, kp12) += x(kpar1);
      }
    }
    if (estimates.logdiagonals(m) && iq1 == jq1) {
      const std::int32_t e = estimates.index(off + jq1, col);
      const std::int32_t jpar = estimates.jparnos(e, e, m, step);
      jaclog(jpar) = x(jpar);
    }
  }
  c0 += kparm;
}

void jacob_var2chol(bool lsecond, const std::string& jacmode) {
  using namespace jacob_var2chol_internal;
  const std::int32_t nparm = estimates.nparm;
  const std::int32_t npp = nparm * (nparm + 1) / 2;
  derivs.second_terms = false;
  bool any_variance = false;
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    any_variance = any_variance || base::same_text(estimates.para_form(k), "Variance");
  if (!any_variance) {
    for (std::int32_t k = 1; k <= nparm; ++k) derivs.der1(k) = derivs.devl1(k);
    for (std::int32_t k = 1; k <= npp; ++k) derivs.der2(k) = -derivs.devl2(k);
    derivs.jdentity = true;
    if (lsecond) add_factor_second_terms();
    return;
  }
  derivs.jdentity = false;
  derivs.der1.fill(0.0);
  derivs.der2.fill(0.0);
  derivs.der22.fill(0.0);
  bool llogdia = false;
  for (std::int32_t k = 0; k <= numbers.krand; ++k) llogdia = llogdia || estimates.logdiagonals(k);
  const base::Vec<double> x = llogdia ? natural_values(estimates.parvec) : estimates.parvec;

  base::Mat<double> jack(nparm, nparm, "jack");
  base::Vec<double> jaclog(1, nparm, "jaclog");
  jaclog.fill(1.0);
  jack.fill(0.0);
  Walk w{lsecond, false, position_list(), x, derivs.devl1, jack, jaclog};
  const bool sps = base::same_text(jacmode, "spsjacob");
  if (sps) {
    walk_matrices([&](std::int32_t m) { w.get_jacob(m); });
  } else {
    std::int32_t c0 = 0;
    walk_matrices([&](std::int32_t m) { get_newjacob(m, estimates.mestep, x, c0, jack, jaclog); });
  }

  // hh = D J: the rows of log-scale diagonals times their natural value.
  base::Mat<double> hh(nparm, nparm, "jack scaled");
  for (std::int32_t m = 1; m <= nparm; ++m)
    for (std::int32_t k = 1; k <= nparm; ++k) hh(k, m) = jaclog(k) * jack(k, m);
  for (std::int32_t k = 1; k <= nparm; ++k) {
    double s = 0.0;
    for (std::int32_t m = 1; m <= nparm; ++m) s += hh(k, m) * derivs.devl1(m);
    derivs.der1(k) = s;
  }
  base::Mat<double> dfull(nparm, nparm, "dfull");
  half2full(derivs.devl2, dfull, nparm, nparm);

  // der2 = B dfull B' with B = D J (first order) or J (second order, the
  // scaling by D following).
  auto sandwich = [&](const base::Mat<double>& b) {
    base::Mat<double> bd(nparm, nparm, "hh2");
    for (std::int32_t j = 1; j <= nparm; ++j)
      for (std::int32_t i = 1; i <= nparm; ++i) {
        double s = 0.0;
        for (std::int32_t l = 1; l <= nparm; ++l) s += b(i, l) * dfull(l, j);
        bd(i, j) = s;
      }
    for (std::int32_t i = 1; i <= nparm; ++i)
      for (std::int32_t j = i; j <= nparm; ++j) {
        double s = 0.0;
        for (std::int32_t l = 1; l <= nparm; ++l) s += bd(i, l) * b(j, l);
        derivs.der2(ihmssf(i, j, nparm)) = s;
      }
  };
  if (!lsecond) {
    sandwich(hh);
  } else {
    if (!sps) throw ProgrammedStop("spsjacob");
    derivs.second_terms = true;
    sandwich(jack);
    for (std::int32_t k = 1; k <= npp; ++k) derivs.der2(k) += derivs.der22(k);
    if (llogdia) {
      for (std::int32_t i = 1; i <= nparm; ++i)
        for (std::int32_t j = i; j <= nparm; ++j) derivs.der2(ihmssf(i, j, nparm)) *= jaclog(i) * jaclog(j);
      // The second-order term of the exponential of each log-scale diagonal.
      std::int32_t r = 0;
      walk_matrices([&](std::int32_t m) {
        if (estimates.logdiagonals(m)) {
          const std::int32_t top = counted_diagonal(m) ? matrix_parameters(m) : matrix_rank(m);
          for (std::int32_t q = 1; q <= top; ++q) {
            const std::int32_t k = w.nij(r + q, r + q);
            derivs.der2(ihmii(k, nparm)) += derivs.der1(k);
          }
        }
        r += model.kkfit(m);
      });
    }
  }
  for (std::int32_t k = 1; k <= npp; ++k) derivs.der2(k) = -derivs.der2(k);
}

}  // namespace tarsil
