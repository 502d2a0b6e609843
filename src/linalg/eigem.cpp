// Eigen decomposition of a half-stored symmetric matrix by LAPACK, and the
// generalised inverse formed from it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <span>
#include <vector>

#include "base/stops.h"
#include "linalg/dense_support.h"
#include "linalg/qjroutines.h"
#include "linalg/symmetric_eigen.h"

namespace tarsil {

using dense_support::check_full;
using dense_support::show;

namespace {

[[noreturn]] void not_finite(std::int32_t n) {
  show("eigenvalue decomposition failed ");
  show("The eigenvalues of a symmetric matrix of order", n,
       "cannot be found: it holds a value that is not a finite number. Check the starting values and "
       "the records for values far out of range.");
  throw ProgrammedStop("numerical problems");
}

// The decomposition by the library's QR iterations on the tridiagonal form
// (dsyev): backward stable, so that every eigenvalue is found to a few
// units of rounding of the largest element whatever the spread of the
// elements (a covariance matrix of traits in units 1e4 apart, the average
// information of records x 1e-4). A row whose diagonal is not a finite
// number while its other elements are 0 stands apart: its diagonal is
// returned as an eigenvalue, for the caller's own checks (a limit for
// small pivots beyond the traits' variances is refused so, by its own
// message); any other value that is not finite stops the run.
void decompose(const base::Vec<double>& sig, base::Vec<double>& eig, double eigzer, double& es, std::int32_t ndim,
               base::Mat<double>& vv, std::int32_t n, std::int32_t& ineg) {
  if (n < 1) {
    show("eigem : n =", n);
    dense_support::programmed_stop();
  }
  check_full(vv, ndim, n);
  // The rows decomposed by the library (rows), and those that stand apart.
  std::vector<std::int32_t> rows, apart;
  for (std::int32_t i = 1; i <= n; ++i) {
    bool off_zero = true;
    for (std::int32_t j = 1; j <= n; ++j) {
      if (j == i) continue;
      const double x = sig(ihmssf(std::min(i, j), std::max(i, j), n));
      if (!std::isfinite(x)) not_finite(n);
      if (x != 0.0) off_zero = false;
    }
    if (std::isfinite(sig(ihmii(i, n)))) rows.push_back(i);
    else if (off_zero) apart.push_back(i);
    else not_finite(n);
  }
  const int m = static_cast<int>(rows.size());
  const auto at = [m](int i, int j) { return static_cast<std::size_t>(j) * static_cast<std::size_t>(m) + i; };
  std::vector<double> a(static_cast<std::size_t>(m) * static_cast<std::size_t>(m)), w;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i <= j; ++i) a[at(i, j)] = sig(ihmssf(rows[i], rows[j], n));
  if (!linalg::symmetric_eigen(a, m, w)) {
    double largest = 0.0;
    for (double x : a) largest = std::max(largest, std::abs(x));
    show("eigenvalue decomposition failed ");
    show("The eigenvalues of a symmetric matrix of order", n, "with largest element", largest,
         "were not found. Check the starting values and the records for values far out of range.");
    throw ProgrammedStop("numerical problems");
  }

  // Each pair: its value, and its vector with the element of largest size
  // positive (of equal sizes the first), whose row (lead) orders equal
  // values. For a matrix near diagonal the lead is the value's own
  // diagonal position: equal values then come in diagonal order, the
  // vectors as the unit vectors of those positions.
  struct Pair {
    double value;
    std::int32_t lead;
    int column;  // of a; -1 for a row apart
  };
  std::vector<Pair> pairs;
  pairs.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < m; ++k) {
    int big = 0;
    for (int i = 1; i < m; ++i)
      if (std::abs(a[at(i, k)]) > std::abs(a[at(big, k)])) big = i;
    if (a[at(big, k)] < 0.0)
      for (int i = 0; i < m; ++i) a[at(i, k)] = -a[at(i, k)];
    pairs.push_back({w[static_cast<std::size_t>(k)], rows[static_cast<std::size_t>(big)], k});
  }
  for (std::int32_t i : apart) pairs.push_back({sig(ihmii(i, n)), i, -1});
  // Largest first; a value that is not a number before all others.
  const auto key = [](double x) { return std::isnan(x) ? HUGE_VAL : x; };
  std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& x, const Pair& y) {
    const double kx = key(x.value), ky = key(y.value);
    return kx != ky ? kx > ky : x.lead < y.lead;
  });

  ineg = 0;
  es = 0.0;
  for (std::int32_t k = 1; k <= n; ++k) {
    const Pair& p = pairs[static_cast<std::size_t>(k - 1)];
    eig(k) = p.value;
    for (std::int32_t i = 1; i <= n; ++i) vv(i, k) = 0.0;
    if (p.column < 0) vv(p.lead, k) = 1.0;
    else
      for (int i = 0; i < m; ++i) vv(rows[static_cast<std::size_t>(i)], k) = a[at(i, p.column)];
    if (eig(k) < eigzer) ++ineg;
  }
  for (std::int32_t i = 1; i <= n; ++i) es += eig(i);
}

}  // namespace

void eigem(const base::Vec<double>& sig, base::Vec<double>& eig, double /*zero*/, double eigzer, double& es,
           std::int32_t ndim, base::Mat<double>& vv, std::int32_t n, std::int32_t& ineg) {
  decompose(sig, eig, eigzer, es, ndim, vv, n, ineg);
}

void eigem_relative(const base::Vec<double>& sig, base::Vec<double>& eig, double /*zero*/, double eigzer,
                    double& es, std::int32_t ndim, base::Mat<double>& vv, std::int32_t n, std::int32_t& ineg) {
  decompose(sig, eig, eigzer, es, ndim, vv, n, ineg);
}

void ginverse(base::Vec<double>& sig, base::Vec<double>& eig, double& logdet, double zero,
              std::int32_t& rank, std::int32_t n, bool report) {
  const double eigzer = 1.01 * zero;
  base::Mat<double> vv(n, n, "ginverse eigenvectors");
  base::Vec<double> eeig(n, "ginverse reciprocals");
  double sum = 0.0;
  std::int32_t below = 0;
  eigem(sig, eig, zero, eigzer, sum, n, vv, n, below);
  rank = n - below;

  logdet = 0.0;
  for (std::int32_t k = 1; k <= rank; ++k) {
    logdet += std::log(eig(k));
    eeig(k) = 1.0 / eig(k);
  }
  if (report) {
    show("\"ginverse\" : rank, det =", n, rank, logdet);
    show("eigs", std::span<const double>(eig.ptr(1), static_cast<std::size_t>(n)));
  }

  std::int32_t pos = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      double g = 0.0;
      for (std::int32_t k = 1; k <= rank; ++k) g += vv(i, k) * vv(j, k) * eeig(k);
      sig(++pos) = g;
    }
}

}  // namespace tarsil
