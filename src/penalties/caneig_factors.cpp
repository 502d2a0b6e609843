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

std::vector<ResidualComponent> factor_residual_components() {
  std::vector<ResidualComponent> c;
  if (!options.randreg || !model.kkfit.allocated()) return c;
  const std::int32_t k = model.kkfit(0);
  for (std::int32_t q = 1; q <= estimates.npreres; ++q) {
    if (estimates.iparnos(1, q) != 0) return {};
    const std::int32_t s = estimates.iparnos(4, q), off = k * (s - 1);
    const std::int32_t a = estimates.index(off + estimates.iparnos(2, q), 0), b = estimates.index(off + estimates.iparnos(3, q), 0);
    c.push_back({s, std::min(a, b), std::max(a, b)});
  }
  std::sort(c.begin(), c.end(), [](const ResidualComponent& x, const ResidualComponent& y) {
    return x.step != y.step ? x.step < y.step : x.row != y.row ? x.row < y.row : x.col < y.col;
  });
  for (std::size_t i = 1; i < c.size(); ++i)
    if (c[i].step == c[i - 1].step && c[i].row == c[i - 1].row && c[i].col == c[i - 1].col) return {};
  return c;
}

bool factor_info_to_covariances(base::Vec<double>& info, std::string& why) {
  const std::int32_t nparm = estimates.nparm, n = numbers.mfit, half = n * (n + 1) / 2;
  const PenaltiesBlock& pe = penalties;
  // In a random regression the pair is that of the two random effects,
  // after the residual's parameters: the elements of the factor of each
  // class's matrix of the traits (of one trait the element x of its
  // variance x^2; estimates.parvec at the point, a diagonal element on the
  // log scale where its parameter is).
  const bool rr = options.randreg;
  const std::int32_t nres = rr ? estimates.npreres : 0;
  const bool pair = rr ? numbers.krand == 2 && model.kkfit(2) == n : numbers.krand == 1 && model.kkfit(0) == n;
  // (Outside random regressions a diagonal residual has its variances
  // alone: n components.)
  const bool diagonal_residual = !rr && model.diagonal.allocated() && model.diagonal(0);
  const std::int32_t of_e = diagonal_residual ? n : half;
  if (!pair || nparm != nres + of_e + half || model.kkfit(1) != n || !pe.ddsig.allocated() ||
      pe.ddsig.ubound(3) < nparm) {
    why = "the parameters are not the factors of one pair of matrices of order " + std::to_string(n);
    return false;
  }
  const std::vector<ResidualComponent> res = factor_residual_components();
  if (static_cast<std::int32_t>(res.size()) != nres) {
    why = "the parameters of the residual are not the elements of the factors of its classes";
    return false;
  }
  // J(c, q): component c (the residual's, then the random effects') by
  // parameter q.
  int nb = nparm;
  std::vector<double> jac(static_cast<std::size_t>(nb) * nb, 0.0);
  auto at = [&](std::int32_t c, std::int32_t q) -> double& {
    return jac[static_cast<std::size_t>(q - 1) * nb + static_cast<std::size_t>(c - 1)];
  };
  // The residual: the factor F of each class (rows in the traits' order,
  // columns in the pivot order of its parameters), and E = F F' moved by
  // the element F(r, i) of parameter q as dE(a, b) = d ([a = r] F(b, i) +
  // [b = r] F(a, i)), d = 1, or F(r, i) for a diagonal element on the log
  // scale.
  if (nres > 0) {
    const std::int32_t k = model.kkfit(0);
    std::int32_t steps = 0;
    for (const ResidualComponent& c : res) steps = std::max(steps, c.step);
    std::vector<double> f(static_cast<std::size_t>(k) * k * static_cast<std::size_t>(steps), 0.0);
    auto fac = [&](std::int32_t s, std::int32_t r, std::int32_t i) -> double& {
      return f[(static_cast<std::size_t>(s - 1) * k + static_cast<std::size_t>(i - 1)) * k + static_cast<std::size_t>(r - 1)];
    };
    auto row_of = [&](std::int32_t q) {
      return estimates.index(k * (estimates.iparnos(4, q) - 1) + estimates.iparnos(3, q), 0);
    };
    auto on_logs = [&](std::int32_t q) { return estimates.parlogs(q) && estimates.iparnos(2, q) == estimates.iparnos(3, q); };
    for (std::int32_t q = 1; q <= nres; ++q)
      fac(estimates.iparnos(4, q), row_of(q), estimates.iparnos(2, q)) =
          on_logs(q) ? std::exp(estimates.parvec(q)) : estimates.parvec(q);
    for (std::int32_t q = 1; q <= nres; ++q) {
      const std::int32_t s = estimates.iparnos(4, q), r = row_of(q), i = estimates.iparnos(2, q);
      const double d = on_logs(q) ? fac(s, r, i) : 1.0;
      for (std::int32_t c = 1; c <= nres; ++c) {
        const ResidualComponent& e = res[static_cast<std::size_t>(c - 1)];
        if (e.step != s) continue;
        at(c, q) = d * ((e.row == r ? fac(s, e.col, i) : 0.0) + (e.col == r ? fac(s, e.row, i) : 0.0));
      }
    }
  }
  for (std::int32_t q = nres + 1; q <= nparm; ++q) {
    const std::int32_t r = estimates.iparnos(1, q);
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
