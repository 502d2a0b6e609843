// The information matrix of the canonical parameters carried over to the
// covariance components.
#include "penalties/caninfo.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "units/data_scale.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "penalties/caneig_factors.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil {

bool canonical_parameters() {
  if (!estimates.para_form.allocated() || numbers.krand < 1) return false;
  return base::same_text(estimates.para_form(1), "CanonDec");
}

double canonical_component_unit(std::int32_t c) {
  const std::int32_t n = numbers.mfit, m = estimates.npreres, half = n * (n + 1) / 2;
  // The components before the block keep their own units; in a random
  // regression whose matrices the factor form holds under the penalty (the
  // residual by the factors of its classes), those of the elements the
  // information is carried to (the traits' order: factor_info_to_covariances).
  if (c <= m) {
    if (!options.randreg || !given_point_in_factor_form() || !penalty_carried_in_factor_form()) return component_unit(c);
    const std::vector<ResidualComponent> res = factor_residual_components();
    if (static_cast<std::int32_t>(res.size()) != m) return component_unit(c);
    const ResidualComponent& e = res[static_cast<std::size_t>(c - 1)];
    return row_unit(0, e.row) * row_unit(0, e.col);
  }
  std::int32_t local = c - m;
  if (n < 1) return 1.0;
  // A diagonal residual beside the random effect's matrix (the factor form
  // of a penalty on correlations) has its n variances first.
  if (!options.randreg && model.diagonal.allocated() && model.diagonal(0)) {
    if (local <= n) return row_unit(0, local) * row_unit(0, local);
    local += half - n;
  }
  if (local > 2 * half) return 1.0;
  // The first matrix of the block and the second, each its upper triangle
  // by rows.
  const std::int32_t matrix = local <= half ? (options.randreg ? 1 : 0) : (options.randreg ? 2 : 1);
  std::int32_t e = (local - 1) % half, a = 1;
  while (e >= n - a + 1) {
    e -= n - a + 1;
    ++a;
  }
  return row_unit(matrix, a) * row_unit(matrix, a + e);
}

bool canonical_info_to_covariances(const base::Vec<double>& par, base::Vec<double>& info, std::string& why) {
  const std::int32_t nparm = estimates.nparm, n = numbers.mfit, m = estimates.npreres;
  const std::int32_t half = n * (n + 1) / 2, nb = 2 * half;
  const bool rr = options.randreg;
  if (nparm != estimates.nsigs || m + nb != nparm || numbers.krand != (rr ? 2 : 1) ||
      model.kkfit(1) != n || model.kkfit(rr ? 2 : 0) != n) {
    why = "the parameters are not one canonical pair of matrices of order " + std::to_string(n);
    return false;
  }
  base::Vec<double> p(par);
  base::Vec<double> eig(n, "caninfo eigenvalues");
  base::Mat<double> lg(n, n, "caninfo L"), le(n, n, "caninfo I - L"), tt(n, n, "caninfo T");
  bool failed = false;
  parvec2canon(penalties.can_form, p, eig, lg, le, tt, failed);
  if (failed) {
    why = "the canonical eigenvalues of the point are out of range";
    return false;
  }
  const bool logs = base::same_text(penalties.can_form, "LOGARITH");
  const bool logistic = base::same_text(penalties.can_form, "LOGISTIC");

  // J(c, q): component c of the block (first matrix, then second; upper
  // triangles by rows) by parameter q of the block (eigenvalues, then T by
  // columns). The first matrix in the order of the components is the
  // residual T (I - L) T' (random regression: T L T' of the first random
  // effect), the second the other one.
  const double s1 = rr ? 1.0 : -1.0;  // sign of d(first)/d lambda
  int nbi = nb;
  std::vector<double> jac(static_cast<std::size_t>(nb) * nb, 0.0);
  auto at = [&](std::int32_t c, std::int32_t q) -> double& {
    return jac[static_cast<std::size_t>(q - 1) * nb + static_cast<std::size_t>(c - 1)];
  };
  for (std::int32_t a = 1; a <= n; ++a)
    for (std::int32_t b = a; b <= n; ++b) {
      const std::int32_t c1 = ihmssf(a, b, n), c2 = half + c1;
      for (std::int32_t k = 1; k <= n; ++k) {
        const double lam = eig(k);
        const double dlam = logs ? lam : logistic ? lam * (1.0 - lam) : 1.0;
        const double tt2 = tt(a, k) * tt(b, k);
        at(c1, k) = s1 * dlam * tt2;
        at(c2, k) = -s1 * dlam * tt2;
        const double w1 = rr ? lam : 1.0 - lam, w2 = 1.0 - w1;
        // d (t_a t_b) / d T(i, k) = [a = i] t_b + [b = i] t_a.
        for (std::int32_t i = 1; i <= n; ++i) {
          const double d = (a == i ? tt(b, k) : 0.0) + (b == i ? tt(a, k) : 0.0);
          if (d == 0.0) continue;
          const std::int32_t q = n + (k - 1) * n + i;
          at(c1, q) = w1 * d;
          at(c2, q) = w2 * d;
        }
      }
    }
  // K = J^-1, refused where J is singular or close to it.
  double jnorm = 0.0;
  for (double x : jac) jnorm = std::max(jnorm, std::fabs(x));
  std::vector<int> ipiv(static_cast<std::size_t>(nb));
  int info_lapack = 0;
  dgetrf_(&nbi, &nbi, jac.data(), &nbi, ipiv.data(), &info_lapack);
  double umin = jnorm;
  for (std::int32_t i = 1; i <= nb && info_lapack == 0; ++i) umin = std::min(umin, std::fabs(at(i, i)));
  if (info_lapack != 0 || !(umin > 1e-10 * jnorm)) {
    why = "the Jacobian of the covariances in the canonical parameters is singular (tied canonical eigenvalues)";
    return false;
  }
  int lwork = nb * 8;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgetri_(&nbi, jac.data(), &nbi, ipiv.data(), work.data(), &lwork, &info_lapack);
  if (info_lapack != 0) {
    why = "the Jacobian of the covariances in the canonical parameters cannot be inverted";
    return false;
  }
  // K' I K over the block (the parameters before it are components).
  base::Mat<double> full(nparm, nparm, "caninfo information");
  half2full(info, full, nparm, nparm);
  auto k_of = [&](std::int32_t q, std::int32_t c) { return jac[static_cast<std::size_t>(c - 1) * nb + static_cast<std::size_t>(q - 1)]; };
  base::Mat<double> ik(nparm, nparm, "caninfo I K");
  for (std::int32_t j = 1; j <= nparm; ++j)
    for (std::int32_t i = 1; i <= nparm; ++i) {
      if (j <= m) {
        ik(i, j) = full(i, j);
        continue;
      }
      double s = 0.0;
      for (std::int32_t q = 1; q <= nb; ++q) s += full(i, m + q) * k_of(q, j - m);
      ik(i, j) = s;
    }
  for (std::int32_t i = 1; i <= nparm; ++i)
    for (std::int32_t j = i; j <= nparm; ++j) {
      double s = 0.0;
      if (i <= m) {
        s = ik(i, j);
      } else {
        for (std::int32_t q = 1; q <= nb; ++q) s += k_of(q, i - m) * ik(m + q, j);
      }
      info(ihmssf(i, j, nparm)) = s;
    }
  return true;
}

}  // namespace tarsil
