// The Beta penalty on canonical eigenvalues: every eigenvalue is taken as a
// draw from one Beta distribution whose mode is their mean and whose
// strength is the effective sample size, so the eigenvalues are shrunk
// towards their mean.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "linalg/qjroutines.h"
#include "penalties/betagamma.h"
#include "penalties/pacpac.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/penalties.h"
#include "state/penfiles.h"
#include "state/penpac.h"

namespace tarsil {

bool can_penalise(std::int32_t mode, double& penalty, const base::Vec<double>& x) {
  PenaltiesBlock& pe = penalties;
  PenpacBlock& pp = penpac;
  penalty = 0.0;
  if (!base::same_text(estimates.para_form(1), "CanonDec")) {
    std::cout << " The penalty on canonical eigenvalues (KANEIG) needs the covariance matrices"
                 " parameterised by their canonical decomposition\n";
    throw ProgrammedStop("can_penal");
  }
  const std::string& form = pe.can_form;
  const bool orig = base::same_text(form, "ORIGINAL");
  const bool logs = base::same_text(form, "LOGARITH");
  const bool lgst = base::same_text(form, "LOGISTIC");
  if (!orig && !logs && !lgst) {
    std::cout << base::list_line("Penalty on canonical eigenvalues: unknown scale of the eigenvalues \"" +
                                 std::string(base::trim_right(form)) + "\"");
    throw ProgrammedStop("can_penal");
  }
  if (!pp.xness.allocated() || pp.xness.size() < 1 || !(pp.xness(pp.xness.lbound()) >= 2.0) ||
      !lgamma_in_domain(pp.xness(pp.xness.lbound()))) {
    std::cout << " Penalty on canonical eigenvalues: the effective sample size must be a number of at least 2\n";
    throw ProgrammedStop("can_penal");
  }
  const std::int32_t n = numbers.mfit;
  const double nu = pp.xness(pp.xness.lbound());
  const double eps = numbers.caneig_margin;

  // The eigenvalues of the point; the conversion may move an eigenvalue
  // onto its bound, which must not change the vector being evaluated.
  base::Vec<double> xv(x.lbound(), x.ubound(), "can_penalise point");
  for (std::int64_t i = x.lbound(); i <= x.ubound(); ++i) xv(i) = x(i);
  base::Vec<double> eig(std::max(n, 1), "can_penalise eig"), fig(std::max(n, 1), "can_penalise fig");
  base::Mat<double> hh1(n, n, "can_penalise hh1"), hh2(n, n, "can_penalise hh2"), lmat(n, n, "can_penalise lmat");
  bool failed = false;
  parvec2canon(form, xv, eig, hh1, hh2, lmat, failed);
  if (pe.caneig.allocated())
    for (std::int32_t k = 1; k <= n && k <= pe.caneig.ubound(); ++k) pe.caneig(k) = eig(k);
  penfiles.derivs_current = false;
  if (failed) return false;
  for (std::int32_t k = 1; k <= n; ++k)
    if (!std::isfinite(eig(k))) return false;

  for (std::int32_t k = 1; k <= n; ++k)
    if (eig(k) < eps) eig(k) = eps;
  for (std::int32_t k = 1; k <= n; ++k)
    if (eig(k) > 1.0 - eps) eig(k) = 1.0 - eps;

  const double zz = 1.0 / n;
  double mean = 0.0;
  for (std::int32_t k = 1; k <= n; ++k) mean += eig(k);
  mean /= n;
  const double t = nu - 2.0;
  const double a = mean * t, b = (1.0 - mean) * t;
  double x1 = 0.0, x2 = 0.0;
  for (std::int32_t k = 1; k <= n; ++k) {
    fig(k) = 1.0 - eig(k);
    x1 += std::log(eig(k));
    x2 += std::log(fig(k));
  }
  penalty = n * (ddlgama(a + 1.0) + ddlgama(b + 1.0) - ddlgama(nu)) - a * x1 - b * x2;
  if (mode <= 0) return true;

  // Derivatives with respect to the eigenvalues, the mean being a function
  // of all of them; then by the chain rule to the scale of the parameters.
  const std::int32_t np = estimates.nparm;
  const std::int32_t p0 = estimates.npreres;
  pp.d1pen.fill(0.0);
  pp.d2pen.fill(0.0);
  const double d1c = digamma(a + 1.0) - digamma(b + 1.0);
  const double d2c = trigamma(a + 1.0) + trigamma(b + 1.0);
  const double d1lbar = (x2 - x1) * zz;
  const double dd1 = t * (d1c + d1lbar);
  const double dd2 = t * t * zz * d2c;
  // First and second derivatives of an eigenvalue by its parameter.
  auto dl = [&](std::int32_t k) {
    const double l = eig(k);
    return orig ? 1.0 : logs ? l : l * (1.0 - l);
  };
  auto d2l = [&](std::int32_t k) {
    const double l = eig(k);
    return orig ? 0.0 : logs ? l : l * (1.0 - l) * (1.0 - 2.0 * l);
  };
  for (std::int32_t k = 1; k <= n; ++k) {
    const double xk = 1.0 / eig(k) + 1.0 / fig(k);
    const double g1 = dd1 - a / eig(k) + b / fig(k);
    pp.d1pen(p0 + k) = g1 * dl(k);
    const std::int32_t dk = ihmii(p0 + k, np);
    const double g2 = dd2 - 2.0 * t * xk * zz + a / (eig(k) * eig(k)) + b / (fig(k) * fig(k));
    pp.d2pen(dk) = g2 * dl(k) * dl(k) + g1 * d2l(k);
    for (std::int32_t l = k + 1; l <= n; ++l) {
      const double xl = 1.0 / eig(l) + 1.0 / fig(l);
      pp.d2pen(dk + l - k) = (dd2 - t * zz * (xk + xl)) * dl(k) * dl(l);
    }
  }
  penfiles.derivs_current = true;
  return true;
}

}  // namespace tarsil
