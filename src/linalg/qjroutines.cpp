// Half storage: positions, conversions, traces; the half-stored inverse with
// log determinant and rank.
#include "linalg/qjroutines.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "base/stops.h"
#include "linalg/dense_support.h"

namespace tarsil {

using dense_support::check_full;
using dense_support::show;

void ihmssf_overflow() { throw ProgrammedStop("ihmssf overflow"); }

void full2half(const base::Mat<double>& full, base::Vec<double>& half, std::int32_t ndim,
               std::int32_t n) {
  check_full(full, ndim, n);
  std::int32_t k = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) half(++k) = full(j, i);
}

void half2full(const base::Vec<double>& half, base::Mat<double>& full, std::int32_t ndim,
               std::int32_t n) {
  check_full(full, ndim, ndim);
  for (std::int32_t j = 1; j <= ndim; ++j)
    for (std::int32_t i = 1; i <= ndim; ++i) full(i, j) = 0.0;
  std::int32_t k = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      const double x = half(++k);
      full(j, i) = x;
      full(i, j) = x;
    }
}

void vec2diag(const base::Vec<double>& v, base::Mat<double>& full, std::int32_t n, std::int32_t m) {
  check_full(full, n, n);
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) full(i, j) = 0.0;
  for (std::int32_t k = 1; k <= m; ++k) full(k, k) = v(k);
}

double trace(const base::Mat<double>& a, std::int32_t ndim, std::int32_t n) {
  check_full(a, ndim, n);
  double sum = 0.0;
  for (std::int32_t k = 1; k <= n; ++k) sum += a(k, k);
  return sum;
}

double two_trace(const base::Mat<double>& a, const base::Mat<double>& b, std::int32_t ndim,
                 std::int32_t n) {
  check_full(a, ndim, n);
  check_full(b, ndim, n);
  double sum = 0.0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= n; ++j) sum += a(i, j) * b(j, i);
  return sum;
}

void dqjxhf(base::Vec<double>& a, double& logdet, double tol, std::int32_t& rank, std::int32_t n,
            bool msg, NegativePivots* signs) {
  logdet = 0.0;
  rank = 0;
  if (signs != nullptr) *signs = NegativePivots{};
  if (n <= 0) return;
  if (n == 1) {
    // A single element must be positive beyond tol; no messages here.
    if (a(1) > tol) {
      logdet = std::log(a(1));
      a(1) = 1.0 / a(1);
      rank = 1;
    } else {
      if (signs != nullptr && a(1) < -tol) *signs = NegativePivots{1, 1, a(1)};
      a(1) = 0.0;
    }
    return;
  }

  base::Vec<std::int32_t> pivoted(n, "dqjxhf pivoted");  // step that pivoted the row, 0 if none
  base::Vec<double> d(n, "dqjxhf diagonal");             // current diagonal, apart from a
  base::Vec<double> c(n, "dqjxhf pivot column");         // elements (k, p) before the sweep
  for (std::int32_t k = 1; k <= n; ++k) d(k) = a(ihmii(k, n));
  // Element (k, l), k <= l, stands at row_start(k) + l.
  auto row_start = [n](std::int32_t k) { return ihmii(k, n) - k; };

  std::int32_t negative = 0;
  std::int32_t s = 1;
  for (; s <= n; ++s) {
    // Largest absolute diagonal among the rows not yet pivoted; the first wins a tie.
    double amax = 0.0;
    std::int32_t p = 0;
    for (std::int32_t k = 1; k <= n; ++k)
      if (pivoted(k) == 0 && std::abs(d(k)) > amax) {
        amax = std::abs(d(k));
        p = k;
      }
    if (p == 0 || amax <= tol) break;
    const double piv = d(p);
    if (msg && amax < 1e-6) show("dqjxhf: small pivot ", s, piv);
    pivoted(p) = s;
    logdet += std::log(amax);
    if (piv < 0.0) {
      ++negative;
      if (signs != nullptr) {
        if (signs->count == 0) {
          signs->first_row = p;
          signs->first_value = piv;
        }
        signs->count = negative;
      }
      if (msg) show("NEGATIVE PIVOT, IGNORE SIGN FOR LOG DET", s, p, piv);
    }

    const double r = 1.0 / piv;
    for (std::int32_t k = 1; k < p; ++k) c(k) = a(row_start(k) + p);
    for (std::int32_t k = p + 1; k <= n; ++k) c(k) = a(row_start(p) + k);
    c(p) = 0.0;

    // Rows above the pivot row: the pivot-column element becomes c(k)/piv.
    // The update runs over the whole row without tests, as below the pivot
    // (c(p) is 0, and an element whose c(l) is 0 loses t * 0): a loop the
    // compiler vectorises, whose speed does not hang on where its branches
    // fall in the code.
    for (std::int32_t k = 1; k < p; ++k) {
      if (c(k) == 0.0) continue;
      const double t = c(k) * r;
      d(k) -= c(k) * t;
      const std::int32_t rk = row_start(k);
      for (std::int32_t l = k + 1; l <= n; ++l) a(rk + l) -= t * c(l);
      a(rk + p) = t;
    }
    // The pivot row.
    d(p) = -r;
    {
      const std::int32_t rp = row_start(p);
      for (std::int32_t l = p + 1; l <= n; ++l) a(rp + l) = c(l) * r;
    }
    // Rows below the pivot row.
    for (std::int32_t k = p + 1; k <= n; ++k) {
      if (c(k) == 0.0) continue;
      const double t = c(k) * r;
      d(k) -= c(k) * t;
      const std::int32_t rk = row_start(k);
      for (std::int32_t l = k + 1; l <= n; ++l) a(rk + l) -= t * c(l);
    }
  }
  rank = s - 1;

  if (rank == n) {
    // The sweep leaves the negative of the inverse.
    for (std::int32_t k = 1; k <= n; ++k) {
      const std::int32_t rk = row_start(k);
      a(rk + k) = -d(k);
      for (std::int32_t l = k + 1; l <= n; ++l) a(rk + l) = -a(rk + l);
    }
  } else {
    // Inverse of the pivoted principal submatrix, embedded in zeros.
    for (std::int32_t k = 1; k <= n; ++k) {
      const std::int32_t rk = row_start(k);
      if (pivoted(k) != 0) {
        a(rk + k) = -d(k);
        for (std::int32_t l = k + 1; l <= n; ++l)
          a(rk + l) = pivoted(l) != 0 ? -a(rk + l) : 0.0;
      } else {
        for (std::int32_t l = k; l <= n; ++l) a(rk + l) = 0.0;
      }
    }
    if (msg) {
      char buf[80];
      std::snprintf(buf, sizeof buf, " GENERALISED INVERSE OF MATRIX WITH ORDER =%5d   AND RANK =%5d\n",
                    static_cast<int>(n), static_cast<int>(rank));
      std::cout << buf << std::flush;
    }
  }
  if (msg && negative > 0) show("NO. OF NEGATIVE PIVOTS =", negative);
  if (msg && negative % 2 == 1)
    show("dqjxhf : uneven no. of negative pivots", " - log determinant not correct !");
}

void fdqjxhf(base::Mat<double>& a, double& logdet, double tol, std::int32_t& rank, std::int32_t n,
             std::int32_t ndim, bool msg) {
  check_full(a, ndim, ndim);
  base::Vec<double> half(n > 0 ? static_cast<base::index_t>(n) * (n + 1) / 2 : 0, "fdqjxhf half");
  full2half(a, half, ndim, n);
  dqjxhf(half, logdet, tol, rank, n, msg);
  half2full(half, a, ndim, n);
}

}  // namespace tarsil
