// The residual covariances of one subject's (or one trait combination's)
// records: the matrix itself (get_sigres), the derivative of it with
// respect to one parameter (get_wwrdr), and its inverse with the log
// determinant (invert_residual), which every route that inverts such a
// matrix uses, so that a matrix that is not positive definite is refused
// in one place.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/residualcovs.h"
#include "covariances/residualcovs_internal.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "state/numbers.h"
#include "state/residualvars.h"

namespace tarsil {

namespace {

enum class Pairing { none, both_parts, aligned, timed, zero };

Pairing pairing_of(const std::string& code) {
  if (base::same_text(code, "XXXXXXX")) return Pairing::none;
  if (base::same_text(code, "INDESCR")) return Pairing::both_parts;
  if (base::same_text(code, "ALIGNED")) return Pairing::aligned;
  if (base::same_text(code, "TSELECT")) return Pairing::timed;
  return Pairing::zero;  // "ZEROALL", and no other code is ever stored
}

}  // namespace

namespace residualcovs {

int small_cholesky(double* a, std::int64_t n, std::int64_t ld) {
  for (std::int64_t j = 0; j < n; ++j) {
    double* cj = a + j * ld;
    double d = cj[j];
    for (std::int64_t k = 0; k < j; ++k) d -= a[k * ld + j] * a[k * ld + j];
    if (!(d > 0.0)) return static_cast<int>(j + 1);
    d = std::sqrt(d);
    cj[j] = d;
    for (std::int64_t k = 0; k < j; ++k) {
      const double ljk = a[k * ld + j];
      if (ljk == 0.0) continue;
      const double* ck = a + k * ld;
      for (std::int64_t i = j + 1; i < n; ++i) cj[i] -= ck[i] * ljk;
    }
    for (std::int64_t i = j + 1; i < n; ++i) cj[i] /= d;
  }
  return 0;
}

void small_cholesky_inverse(double* a, std::int64_t n, std::int64_t ld) {
  // L^-1 in place (lower triangle), then (L^-1)' L^-1 into the lower
  // triangle.
  for (std::int64_t j = 0; j < n; ++j) {
    a[j * ld + j] = 1.0 / a[j * ld + j];
    for (std::int64_t i = j + 1; i < n; ++i) {
      double s = 0.0;
      for (std::int64_t k = j; k < i; ++k) s += a[k * ld + i] * a[j * ld + k];
      a[j * ld + i] = -s / a[i * ld + i];
    }
  }
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = j; i < n; ++i) {
      double s = 0.0;
      for (std::int64_t k = i; k < n; ++k) s += a[i * ld + k] * a[j * ld + k];
      a[j * ld + i] = s;
    }
}

}  // namespace residualcovs

void get_sigres(std::int32_t nobs, std::int32_t nq, std::int32_t mq,
                std::span<const std::int32_t> mark, const base::Mat<double>& sige,
                const base::Mat<double>& sigr, base::Vec<double>& sigres) {
  (void)mq;
  (void)nobs;
  const Pairing code = pairing_of(residualvars.repeat_resids);
  const auto& iitime = residualvars.iitime;
  base::index_t ij = 0;
  std::int32_t iobs = 0;
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    const std::int32_t nk = mark[static_cast<std::size_t>(iq - 1)];
    for (std::int32_t k = 1; k <= nk; ++k) {
      ++iobs;
      std::int32_t jobs = iobs;
      sigres(++ij) = sige(iq, iq) + sigr(iq, iq);
      for (std::int32_t l = k + 1; l <= nk; ++l) {
        ++jobs;
        sigres(++ij) = sigr(iq, iq);
      }
      for (std::int32_t jq = iq + 1; jq <= nq; ++jq) {
        const double e = sige(jq, iq);
        const double r = sigr(jq, iq);
        const std::int32_t nj = mark[static_cast<std::size_t>(jq - 1)];
        for (std::int32_t j = 1; j <= nj; ++j) {
          ++jobs;
          double x = 0.0;
          switch (code) {
            case Pairing::none: x = e; break;
            case Pairing::both_parts: x = r + e; break;
            case Pairing::aligned: x = j == k ? r + e : r; break;
            case Pairing::timed: x = iitime(iobs) == iitime(jobs) ? r + e : r; break;
            case Pairing::zero: x = 0.0; break;
          }
          sigres(++ij) = x;
        }
      }
    }
  }

  // Only a one-trait matrix is recognised as diagonal.
  residualvars.zigdiag = false;
  if (nq != 1) return;
  const std::int32_t n = iobs;
  base::index_t pos = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    ++pos;  // the diagonal element
    for (std::int32_t j = i + 1; j <= n; ++j)
      if (!(sigres(++pos) == 0.0)) return;
  }
  residualvars.zigdiag = true;
}

void get_wwrdr(std::int32_t irand, std::int32_t nq, std::int32_t nw,
               std::span<const std::int32_t> nqcomb, const base::Mat<double>& hh,
               base::Mat<double>& ww) {
  if (nq != numbers.nq)
    throw ProgrammedStop("get_wwrdr: the derivative matrix has order " + std::to_string(nq) +
                         ", not the number of traits " + std::to_string(numbers.nq));
  for (std::int32_t j = 1; j <= nw; ++j)
    for (std::int32_t i = 1; i <= nw; ++i) ww(i, j) = 0.0;
  const Pairing code = pairing_of(residualvars.repeat_resids);
  const auto& iitime = residualvars.iitime;
  const bool peq = irand > 0;
  std::int32_t iobs = 0;
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) {
    const std::int32_t nl = nqcomb[static_cast<std::size_t>(iq - 1)];
    for (std::int32_t l = 1; l <= nl; ++l) {
      ++iobs;
      std::int32_t jobs = iobs;
      ww(iobs, iobs) = hh(iq, iq);
      for (std::int32_t k = l + 1; k <= nl; ++k) {
        ++jobs;
        if (peq) ww(iobs, jobs) = ww(jobs, iobs) = hh(iq, iq);
      }
      for (std::int32_t jq = iq + 1; jq <= numbers.nq; ++jq) {
        const std::int32_t nj = nqcomb[static_cast<std::size_t>(jq - 1)];
        for (std::int32_t j = 1; j <= nj; ++j) {
          ++jobs;
          bool shared = false;
          switch (code) {
            case Pairing::none:
            case Pairing::both_parts: shared = true; break;
            case Pairing::aligned: shared = j == l || peq; break;
            case Pairing::timed: shared = peq || iitime(iobs) == iitime(jobs); break;
            case Pairing::zero: shared = false; break;
          }
          if (shared) ww(jobs, iobs) = hh(jq, iq);
          ww(iobs, jobs) = ww(jobs, iobs);
        }
      }
    }
  }
}

ResidInverse invert_residual(base::Vec<double>& r, std::int32_t n, bool diagonal, double tol,
                             double* out, std::int64_t ld, double& logdet, std::int32_t& rank) {
  logdet = 0.0;
  rank = 0;
  if (n < 1) return ResidInverse::ok;

  if (diagonal) {
    // Every variance must be positive: its reciprocal and logarithm are
    // taken without any further test.
    double sum = 0.0;
    for (std::int32_t i = 1; i <= n; ++i) {
      const double x = r(ihmii(i, n));
      if (!(x > 0.0) || !std::isfinite(x) || !std::isfinite(1.0 / x))
        return ResidInverse::not_positive_definite;
      sum += std::log(x);
    }
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t i = 0; i < n; ++i) out[j * ld + i] = 0.0;
    for (std::int32_t i = 1; i <= n; ++i) out[(i - 1) * (ld + 1)] = 1.0 / r(ihmii(i, n));
    logdet = sum;
    rank = n;
    return ResidInverse::ok;
  }

  // Cholesky factor in the lower triangle of out; the half-stored r is
  // kept for the classification of a failure.
  base::index_t pos = 0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i; j < n; ++j) {
      const double x = r(++pos);
      if (!std::isfinite(x)) return ResidInverse::not_positive_definite;
      out[i * ld + j] = x;  // element (j, i), lower triangle
    }
  int info = 0;
  if (n > residualcovs::small_order) {
    const char lower = 'L';
    const int order = n;
    const int lda = static_cast<int>(ld);
    dpotrf_(&lower, &order, out, &lda, &info, 1);
  } else {
    info = residualcovs::small_cholesky(out, n, ld);
  }
  const bool indefinite = info > 0;
  bool pivots_clear = info == 0;
  double sum = 0.0;
  for (std::int64_t i = 0; pivots_clear && i < n; ++i) {
    const double d = out[i * (ld + 1)];
    if (!(d * d > tol)) pivots_clear = false;
    sum += std::log(d);
  }
  if (pivots_clear) {
    if (n > residualcovs::small_order) {
      const char lower = 'L';
      const int order = n;
      const int lda = static_cast<int>(ld);
      dpotri_(&lower, &order, out, &lda, &info, 1);
    } else {
      residualcovs::small_cholesky_inverse(out, n, ld);
    }
    if (info == 0 && std::isfinite(2.0 * sum)) {
      for (std::int64_t j = 0; j < n; ++j)
        for (std::int64_t i = j + 1; i < n; ++i) out[i * ld + j] = out[j * ld + i];
      logdet = 2.0 * sum;
      rank = n;
      for (std::int64_t k = 0; k < n * n; ++k)
        if (!std::isfinite(out[(k / n) * ld + k % n])) return ResidInverse::not_positive_definite;
      return ResidInverse::ok;
    }
  }

  // A small or failed pivot: the sweep with pivoting on the largest
  // diagonal element decides the rank; a matrix of full rank that is not
  // positive definite is refused, not inverted with |det|.
  double det = 0.0;
  dqjxhf(r, det, tol, rank, n, false);
  if (rank < n) return ResidInverse::rank_deficient;
  if (indefinite || !std::isfinite(det)) return ResidInverse::not_positive_definite;
  pos = 0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i; j < n; ++j) {
      const double x = r(++pos);
      out[i * ld + j] = x;
      out[j * ld + i] = x;
    }
  logdet = det;
  return ResidInverse::ok;
}

}  // namespace tarsil
