#include "penalties/caneig_factors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/stops.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil {

base::Mat<double> caneig_slopes_by_parameters() {
  const PenaltiesBlock& pe = penalties;
  const std::int32_t m = numbers.mfit, np = estimates.nparm;
  if (!pe.canvec.allocated() || pe.canvec.rows() != m || !pe.ddsig.allocated() || pe.ddsig.ubound(3) < np ||
      !pe.caneig.allocated() || pe.caneig.ubound() < m)
    internal_fault("caneig_slopes_by_parameters: no canonical vectors or derivatives of the matrices at the point");
  base::Mat<double> d(m, np, "slopes of canonical eigenvalues");
  d.fill(0.0);
  // E: the residual's matrix, in a random regression the second random
  // effect's (whose residual the penalty leaves out).
  const std::int32_t e_matrix = options.randreg ? 2 : 0;
  for (std::int32_t k = 1; k <= np; ++k) {
    const std::int32_t r = estimates.iparnos(1, k);
    if (r != e_matrix && r != 1) continue;
    for (std::int32_t i = 1; i <= m; ++i) {
      const double lam = pe.caneig(i);
      // w_i' dSigma w_i
      double q = 0.0;
      for (std::int32_t b = 1; b <= m; ++b) {
        double t = 0.0;
        for (std::int32_t a = 1; a <= m; ++a) t += pe.ddsig(a, b, k) * pe.canvec(a, i);
        q += t * pe.canvec(b, i);
      }
      d(i, k) = r == 1 ? (1.0 - lam) * q : -lam * q;
    }
  }
  return d;
}

void add_caneig_factor_slopes(base::Vec<double>& devl1) {
  const PenaltiesBlock& pe = penalties;
  const std::int32_t m = numbers.mfit, np = estimates.nparm;
  const base::Mat<double> d = caneig_slopes_by_parameters();
  double mean = 0.0;
  for (std::int32_t i = 1; i <= m; ++i) mean += pe.caneig(i) / m;
  const double c = 2.0 * pe.ptune * pe.penscale;
  for (std::int32_t k = 1; k <= np; ++k) {
    double y = 0.0;
    for (std::int32_t i = 1; i <= m; ++i) y += c * (pe.caneig(i) - mean) * d(i, k);
    devl1(k) += y;
  }
}

void add_caneig_factor_information(base::Vec<double>& dypy2) {
  const PenaltiesBlock& pe = penalties;
  const std::int32_t m = numbers.mfit, np = estimates.nparm;
  const base::Mat<double> d = caneig_slopes_by_parameters();
  const double c = 2.0 * pe.ptune * pe.penscale;
  for (std::int32_t a = 1; a <= np; ++a)
    for (std::int32_t b = a; b <= np; ++b) {
      // sum_ij (delta_ij - 1/m) d_ia d_jb = sum_i d_ia d_ib - (sum_i d_ia)(sum_j d_jb) / m
      double same = 0.0, sa = 0.0, sb = 0.0;
      for (std::int32_t i = 1; i <= m; ++i) {
        same += d(i, a) * d(i, b);
        sa += d(i, a);
        sb += d(i, b);
      }
      dypy2(ihmssf(a, b, np)) += c * (same - sa * sb / m);
    }
}

bool factor_info_to_covariances(base::Vec<double>& info, std::string& why) {
  const std::int32_t nparm = estimates.nparm, n = numbers.mfit, half = n * (n + 1) / 2;
  const PenaltiesBlock& pe = penalties;
  // In a random regression the pair is that of the two random effects,
  // after the residual's parameters (of one trait: each class's variance
  // x^2 by the element x of its factor, estimates.parvec at the point).
  const bool rr = options.randreg;
  const std::int32_t nres = rr ? estimates.npreres : 0;
  const bool pair = rr ? numbers.krand == 2 && model.kkfit(0) == 1 && model.kkfit(2) == n
                       : numbers.krand == 1 && model.kkfit(0) == n;
  // (Outside random regressions a diagonal residual has its variances
  // alone: n components.)
  const bool diagonal_residual = !rr && model.diagonal.allocated() && model.diagonal(0);
  const std::int32_t of_e = diagonal_residual ? n : half;
  if (!pair || nparm != nres + of_e + half || model.kkfit(1) != n || !pe.ddsig.allocated() ||
      pe.ddsig.ubound(3) < nparm) {
    why = "the parameters are not the factors of one pair of matrices of order " + std::to_string(n);
    return false;
  }
  // J(c, q): component c (the residual's, then the random effects') by
  // parameter q.
  int nb = nparm;
  std::vector<double> jac(static_cast<std::size_t>(nb) * nb, 0.0);
  auto at = [&](std::int32_t c, std::int32_t q) -> double& {
    return jac[static_cast<std::size_t>(q - 1) * nb + static_cast<std::size_t>(c - 1)];
  };
  for (std::int32_t q = 1; q <= nparm; ++q) {
    const std::int32_t r = estimates.iparnos(1, q);
    if (rr && r == 0 && q <= nres) {
      at(q, q) = 2.0 * estimates.parvec(q);  // the variance x^2 of the element x
      continue;
    }
    if (rr ? (r != 1 && r != 2) : (r != 0 && r != 1)) continue;
    if (r == 0 && diagonal_residual) {
      for (std::int32_t a = 1; a <= n; ++a) at(a, q) = pe.ddsig(a, a, q);
      continue;
    }
    const std::int32_t first = rr ? nres + (r - 1) * half : r * of_e;
    for (std::int32_t a = 1; a <= n; ++a)
      for (std::int32_t b = a; b <= n; ++b) at(first + ihmssf(a, b, n), q) = pe.ddsig(a, b, q);
  }
  double jnorm = 0.0;
  for (double x : jac) jnorm = std::max(jnorm, std::fabs(x));
  std::vector<int> ipiv(static_cast<std::size_t>(nb));
  int info_lapack = 0;
  dgetrf_(&nb, &nb, jac.data(), &nb, ipiv.data(), &info_lapack);
  double umin = jnorm;
  for (std::int32_t i = 1; i <= nb && info_lapack == 0; ++i) umin = std::min(umin, std::fabs(at(i, i)));
  if (info_lapack != 0 || !(umin > 1e-10 * jnorm)) {
    why = "a matrix at lower rank: the elements of its factor do not move its covariance components independently";
    return false;
  }
  int lwork = nb * 8;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgetri_(&nb, jac.data(), &nb, ipiv.data(), work.data(), &lwork, &info_lapack);
  if (info_lapack != 0) {
    why = "the Jacobian of the covariances in the elements of the factors cannot be inverted";
    return false;
  }
  // K' I K, K = J^-1 (in jac), I the information in the factors' elements.
  std::vector<double> full(static_cast<std::size_t>(nb) * nb), ik(full.size()), kik(full.size());
  for (std::int32_t j = 1; j <= nparm; ++j)
    for (std::int32_t i = 1; i <= nparm; ++i)
      full[static_cast<std::size_t>(j - 1) * nb + static_cast<std::size_t>(i - 1)] = info(ihmssf(std::min(i, j), std::max(i, j), nparm));
  const double one = 1.0, zero = 0.0;
  dsymm_("L", "U", &nb, &nb, &one, full.data(), &nb, jac.data(), &nb, &zero, ik.data(), &nb, 1, 1);
  dgemm_("T", "N", &nb, &nb, &nb, &one, jac.data(), &nb, ik.data(), &nb, &zero, kik.data(), &nb, 1, 1);
  for (std::int32_t i = 1; i <= nparm; ++i)
    for (std::int32_t j = i; j <= nparm; ++j)
      info(ihmssf(i, j, nparm)) = kik[static_cast<std::size_t>(j - 1) * nb + static_cast<std::size_t>(i - 1)];
  return true;
}

}  // namespace tarsil
