// Eigen decomposition of a half-stored symmetric matrix by cyclic Jacobi
// rotations, and the generalised inverse formed from it.
#include <algorithm>
#include <cmath>
#include <span>

#include "base/stops.h"
#include "linalg/dense_support.h"
#include "linalg/qjroutines.h"

namespace tarsil {

using dense_support::check_full;
using dense_support::show;

namespace {

// The rotations: eps the size the off-diagonal part must fall below,
// ezero that of the smallest element rotated.
void jacobi(const base::Vec<double>& sig, base::Vec<double>& eig, double eigzer, double& es, std::int32_t ndim,
            base::Mat<double>& vv, std::int32_t n, std::int32_t& ineg, double eps, double ezero) {
  if (n < 1) {
    show("eigem : n =", n);
    dense_support::programmed_stop();
  }
  check_full(vv, ndim, n);
  constexpr std::int32_t max_sweeps = 500;
  const std::int32_t npos = ihmii(n, n);
  bool finite = true;
  double largest = 0.0;
  for (std::int32_t k = 1; k <= npos; ++k) {
    if (!std::isfinite(sig(k))) finite = false;
    else largest = std::max(largest, std::abs(sig(k)));
  }

  base::Vec<double> a(npos, "eigem work matrix");
  for (std::int32_t k = 1; k <= npos; ++k) a(k) = sig(k);
  base::Mat<double> v(n, n, "eigem rotations");
  for (std::int32_t i = 1; i <= n; ++i) v(i, i) = 1.0;
  // Element (k, l), k <= l, stands at rs(k) + l.
  base::Vec<std::int32_t> rs(n, "eigem row starts");
  for (std::int32_t k = 1; k <= n; ++k) rs(k) = ihmii(k, n) - k;

  for (std::int32_t sweeps = 0;; ++sweeps) {
    double off = 0.0;
    for (std::int32_t i = 1; i < n; ++i)
      for (std::int32_t j = i + 1; j <= n; ++j) off += a(rs(i) + j) * a(rs(i) + j);
    // An off-diagonal part that is not a finite number never falls below
    // the tolerance: the decomposition stops at once. A value that is not
    // finite on the diagonal alone is returned as an eigenvalue, for the
    // caller's own checks.
    if (sweeps == max_sweeps || !std::isfinite(off)) {
      show("eigenvalue decomposition failed ");
      show("MAX. NO. OF SWEEPS REACHED    =", max_sweeps);
      show("ACCURACY TOLERANCE GIVEN      =", eps);
      if (!finite)
        show("The eigenvalues of a symmetric matrix of order", n,
             "cannot be found: it holds a value that is not a finite number. Check the starting values and "
             "the records for values far out of range.");
      else
        show("The eigenvalues of a symmetric matrix of order", n, "with largest element", largest,
             "were not found within the rounding of its elements. Check the starting values and the "
             "records for values far out of range; a run from other starting values may pass.");
      throw ProgrammedStop("numerical problems");
    }
    if (2.0 * off < eps * eps) break;

    for (std::int32_t p = 1; p < n; ++p) {
      for (std::int32_t q = p + 1; q <= n; ++q) {
        const double apq = a(rs(p) + q);
        if (!(std::abs(apq) > ezero)) continue;
        const double app = a(rs(p) + p);
        const double aqq = a(rs(q) + q);
        // The angle depends on the ratio of the elements alone, on any
        // scale of the matrix: t = 1 (a quarter turn of the pair) only for
        // equal diagonal elements, not for a ratio below a threshold given
        // in the units of the elements (a matrix whose largest element is
        // 1e16 would turn its pairs by a quarter for ratios up to some
        // hundreds, and never converge).
        const double theta = 0.5 * (aqq - app) / apq;
        double t = 1.0;
        if (theta != 0.0) {
          t = 1.0 / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
          if (theta < 0.0) t = -t;
        }
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = c * t;
        a(rs(p) + p) = c * c * app - 2.0 * c * s * apq + s * s * aqq;
        a(rs(q) + q) = s * s * app + 2.0 * c * s * apq + c * c * aqq;
        a(rs(p) + q) = c * s * (app - aqq) + (c * c - s * s) * apq;
        auto rotate = [&](std::int32_t kp, std::int32_t kq) {
          const double x = a(kp);
          const double y = a(kq);
          a(kp) = c * x - s * y;
          a(kq) = s * x + c * y;
        };
        for (std::int32_t k = 1; k < p; ++k) rotate(rs(k) + p, rs(k) + q);
        for (std::int32_t k = p + 1; k < q; ++k) rotate(rs(p) + k, rs(k) + q);
        for (std::int32_t k = q + 1; k <= n; ++k) rotate(rs(p) + k, rs(q) + k);
        for (std::int32_t k = 1; k <= n; ++k) {
          const double x = v(k, p);
          const double y = v(k, q);
          v(k, p) = c * x - s * y;
          v(k, q) = s * x + c * y;
        }
      }
    }
  }

  // Largest first; of equal values the one with the lower diagonal position.
  base::Vec<bool> taken(n, "eigem taken");
  ineg = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    std::int32_t best = 0;
    for (std::int32_t k = 1; k <= n; ++k)
      if (!taken(k) && (best == 0 || a(rs(k) + k) > a(rs(best) + best))) best = k;
    taken(best) = true;
    eig(i) = a(rs(best) + best);
    for (std::int32_t k = 1; k <= n; ++k) vv(k, i) = v(k, best);
    if (eig(i) < eigzer) ++ineg;
  }
  es = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) es += eig(i);
}

}  // namespace

void eigem(const base::Vec<double>& sig, base::Vec<double>& eig, double zero, double eigzer,
           double& es, std::int32_t ndim, base::Mat<double>& vv, std::int32_t n,
           std::int32_t& ineg) {
  // The off-diagonal part must fall below eps, a part in 1e12 of the
  // largest element: what the rotations leave is a change of the matrix,
  // and its inverse in the direction of a small eigenvalue takes it times
  // the ratio of the largest eigenvalue to that one (a covariance matrix
  // near rank deficiency, variances held at the limit for small pivots).
  // Relative to the matrix, it is the same for a matrix on any scale
  // (covariances of records in grams), and the rounding of the rotations
  // stays far below it for any order met.
  double largest = 0.0;
  for (std::int32_t k = 1; k <= ihmii(n, n); ++k)
    if (std::isfinite(sig(k))) largest = std::max(largest, std::abs(sig(k)));
  const double eps = largest > 0.0 ? 1e-12 * largest : 1.0;
  // Smaller elements are not rotated: 0.001 x zero, and never more than a
  // small part of the tolerance, which could not be reached otherwise.
  jacobi(sig, eig, eigzer, es, ndim, vv, n, ineg, eps, std::min(0.001 * zero, 1e-5 * eps));
}

void eigem_relative(const base::Vec<double>& sig, base::Vec<double>& eig, double zero, double eigzer,
                    double& es, std::int32_t ndim, base::Mat<double>& vv, std::int32_t n,
                    std::int32_t& ineg) {
  double d = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) d = std::max(d, std::abs(sig(ihmii(i, n))));
  if (!(d > 0.0) || !std::isfinite(d)) {
    eigem(sig, eig, zero, eigzer, es, ndim, vv, n, ineg);
    return;
  }
  // Never an element not rotated above a small part of the tolerance.
  jacobi(sig, eig, eigzer, es, ndim, vv, n, ineg, 1e-9 * d, std::min(0.001 * zero * d, 1e-5 * 1e-9 * d));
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
