// Correlations to partial autocorrelations and back, and the sub-matrix
// products of the recursion between them.
#include <cmath>
#include <cstdint>

#include "linalg/qjroutines.h"
#include "penalties/pacpac.h"

namespace tarsil {

namespace {

// rinv: zero but for rows and columns i1 .. i1 + m - 1, which hold the
// generalised inverse of that diagonal block of rmat (working block named
// name).
void invert_diagonal_block(const base::Mat<double>& rmat, std::int32_t i1, std::int32_t m, double tol,
                           base::Mat<double>& rinv, const char* name) {
  // The block is cut out to its own m x m matrix because the inversion overwrites its argument;
  // rmat keeps its values.
  base::Mat<double> block(m, m, name);
  for (std::int32_t c = 1; c <= m; ++c)
    for (std::int32_t r = 1; r <= m; ++r) block(r, c) = rmat(i1 + r - 1, i1 + c - 1);
  double det = 0.0;
  std::int32_t rank = 0;
  fdqjxhf(block, det, tol, rank, m, m, false);
  // Callers reuse rinv from pair to pair, so the elements of an earlier block must be cleared
  // first.
  rinv.fill(0.0);
  for (std::int32_t c = 1; c <= m; ++c)
    for (std::int32_t r = 1; r <= m; ++r) rinv(i1 + r - 1, i1 + c - 1) = block(r, c);
}

}  // namespace

// Vectors and block keep the row numbers of rmat instead of starting at 1, so rrrmult can run over
// the same i1..j1. Columns i1 - 1 and j1 + 1 are read, hence i1 must be at least 2 and j1 below
// the order of rmat.
void rrrsubs(std::int32_t i1, std::int32_t j1, std::int32_t n, base::Vec<double>& r1i, base::Vec<double>& r1j,
             base::Mat<double>& r2, const base::Mat<double>& rmat) {
  for (std::int32_t m = 1; m <= n; ++m) r1i(m) = r1j(m) = 0.0;
  for (std::int32_t c = 1; c <= n; ++c)
    for (std::int32_t r = 1; r <= n; ++r) r2(r, c) = 0.0;
  for (std::int32_t m = i1; m <= j1; ++m) r1i(m) = rmat(m, i1 - 1);
  for (std::int32_t m = i1; m <= j1; ++m) r1j(m) = rmat(m, j1 + 1);
  for (std::int32_t c = i1; c <= j1; ++c)
    for (std::int32_t r = i1; r <= j1; ++r) r2(r, c) = rmat(r, c);
}

double rrrmult(std::int32_t i1, std::int32_t j1, std::int32_t n, const base::Vec<double>& r1i,
               const base::Vec<double>& r1j, const base::Mat<double>& rinv) {
  double xx = 0.0;
  for (std::int32_t i = i1; i <= j1; ++i) {
    xx += (r1i(i) * r1j(i)) * rinv(i, i);
    // Each off-diagonal element is read once, below the diagonal, and serves both orders of the
    // pair: for the block 2..3 this adds (r1i(2) r1j(3) + r1i(3) r1j(2)) rinv(3, 2).
    for (std::int32_t j = i + 1; j <= j1; ++j) xx += (r1i(i) * r1j(j) + r1i(j) * r1j(i)) * rinv(j, i);
  }
  return xx;
}

void cor2pac(base::Mat<double>& hh, base::Mat<double>& xcc, base::Mat<double>& xvi, base::Mat<double>& xvj,
             double tol, std::int32_t n, std::int32_t ld) {
  if (n <= 0) return;
  // Results gather in pac, since later pairs still need the original correlations in hh.
  base::Mat<double> pac(ld, ld, "cor2pac pac"), r2(ld, ld, "cor2pac r2"), rinv(ld, ld, "cor2pac rinv");
  base::Vec<double> r1i(ld, "cor2pac r1i"), r1j(ld, "cor2pac r1j");
  for (std::int32_t i = 1; i <= n; ++i) {
    pac(i, i) = 1.0;
    xcc(i, i) = xvi(i, i) = xvj(i, i) = 0.0;
  }
  for (std::int32_t iq = 1; iq <= n; ++iq) {
    const std::int32_t i1 = iq + 1;
    for (std::int32_t jq = iq + 1; jq <= n; ++jq) {
      const std::int32_t j1 = jq - 1;
      double cc = 0.0, vi = 1.0, vj = 1.0;
      // Neighbours have no variables between them, so the correlation itself is the result and
      // both residual variances stay 1.
      if (jq == iq + 1) {
        cc = hh(jq, iq);
      } else if (i1 == j1) {
        // One variable between needs no matrix inverse. With correlations 0.5 and 0.5 to it and
        // 0.4 between the outer two, cc = 0.15, vi = vj = 0.75 and the result is 0.2.
        const std::int32_t k = i1;
        cc = hh(iq, jq) - hh(k, iq) * hh(k, jq) / hh(k, k);
        vi = 1.0 - hh(k, iq) * hh(k, iq) / hh(k, k);
        vj = 1.0 - hh(k, jq) * hh(k, jq) / hh(k, k);
      } else {
        rrrsubs(i1, j1, ld, r1i, r1j, r2, hh);
        // The generalised inverse of the block between, in place.
        invert_diagonal_block(r2, i1, j1 - i1 + 1, tol, rinv, "cor2pac block");
        cc = hh(iq, jq) - rrrmult(i1, j1, ld, r1i, r1j, rinv);
        vi = 1.0 - rrrmult(i1, j1, ld, r1i, r1i, rinv);
        vj = 1.0 - rrrmult(i1, j1, ld, r1j, r1j, rinv);
      }
      const double xx = cc / std::sqrt(vi * vj);
      pac(iq, jq) = pac(jq, iq) = xx;
      xcc(iq, jq) = xcc(jq, iq) = cc;
      xvi(iq, jq) = xvi(jq, iq) = vi;
      xvj(iq, jq) = xvj(jq, iq) = vj;
    }
  }
  for (std::int32_t c = 1; c <= n; ++c)
    for (std::int32_t r = 1; r <= n; ++r) hh(r, c) = pac(r, c);
}

// Works outwards from the diagonal, because the correlation at one distance depends on those at
// all shorter distances.
void pac2cor(base::Mat<double>& hh, double tol, std::int32_t n, std::int32_t ld) {
  base::Mat<double> rr(ld, ld, "pac2cor rr"), rinv(ld, ld, "pac2cor rinv");
  rr.fill(0.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    rr(i, i) = 1.0;
    if (i > 1) rr(i - 1, i) = hh(i - 1, i);
    if (i < n) rr(i + 1, i) = hh(i + 1, i);
  }
  for (std::int32_t iq = 1; iq <= n - 2; ++iq) {
    const std::int32_t jq = iq + 2, i1 = iq + 1;
    // At distance 1 hh already holds plain correlations, so they can be used directly here: 0.2 *
    // 0.75 + 0.25 gives back 0.4.
    const double vi = 1.0 - hh(i1, iq) * hh(i1, iq);
    const double vj = 1.0 - hh(i1, jq) * hh(i1, jq);
    const double xx = hh(jq, iq) * std::sqrt(vi * vj) + rr(i1, iq) * rr(i1, jq);
    rr(iq, jq) = rr(jq, iq) = xx;
  }
  base::Vec<double> a(ld, "pac2cor a"), b(ld, "pac2cor b");
  // ii is the distance jq - iq and must ascend: the block and both vectors taken from rr hold only
  // distances below ii, filled by then.
  for (std::int32_t ii = 3; ii <= n - 1; ++ii)
    for (std::int32_t iq = 1; iq <= n - ii; ++iq) {
      const std::int32_t jq = iq + ii, i1 = iq + 1, j1 = jq - 1, m = ii - 1;
      invert_diagonal_block(rr, i1, m, tol, rinv, "pac2cor block");
      // Whole columns are copied, but rrrmult reads only i1..j1, so elements of rr not yet filled
      // do no harm.
      for (std::int32_t k = 1; k <= ld; ++k) {
        a(k) = rr(k, iq);
        b(k) = rr(k, jq);
      }
      const double cc = rrrmult(i1, j1, ld, a, b, rinv);
      const double vi = 1.0 - rrrmult(i1, j1, ld, a, a, rinv);
      const double vj = 1.0 - rrrmult(i1, j1, ld, b, b, rinv);
      // Solves cor2pac's xx = cc / sqrt(vi * vj) for the correlation.
      const double xx = hh(jq, iq) * std::sqrt(vi * vj) + cc;
      rr(iq, jq) = rr(jq, iq) = xx;
    }
  // Beyond the leading n x n block rr is still zero, so hh becomes zero there, diagonal included.
  for (std::int32_t c = 1; c <= ld; ++c)
    for (std::int32_t r = 1; r <= ld; ++r) hh(r, c) = rr(r, c);
}

}  // namespace tarsil
