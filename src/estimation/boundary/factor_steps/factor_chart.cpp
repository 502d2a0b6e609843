// The chart of the steps on the factors' columns: T_c = sqrt(d_c) l_c for
// the factors of the steps, the elements of R for the factors kept at their
// rank, the other parameters on their natural scale.
#include "estimation/boundary/factor_steps/factor_chart.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/maximisers/jacobians.h"
#include "estimation/step_rules/covariance_chart.h"
#include "linalg/qjroutines.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"

namespace tarsil::factor_columns_internal {

bool free_parameter(std::int32_t p) {
  if (estimates.notfixed.allocated() && !estimates.notfixed(p)) return false;
  const auto& fixed = fixparameters.fixcovparm;
  return !(fixed.allocated() && p <= fixed.ubound() && fixed(p));
}

double natural(const base::Vec<double>& x, std::int32_t p) { return factor_diagonal_on_log_scale(p) ? std::exp(x(p)) : x(p); }

// The threshold of a column at zero: that of a row at zero of the trait of
// its place.
double column_threshold(const FactorColumns& f, std::int32_t c) { return zero_pivot_threshold(f.m, parameter_row(f.at(c, c))); }

// A variance of a diagonal matrix whose rows may go to zero: in the chart
// on its natural scale, v = t^2 >= 0, a bound that a step reaches (on the
// log scale of t a variance going to zero creeps). At zero it stands in the
// equations (of the inverses) at the working pivot of a row at zero,
// flagged at_zero, so that the slope out of it is that of the point.
bool bounded_variance(std::int32_t p) {
  const std::int32_t m = estimates.iparnos(1, p);
  return m >= 1 && m <= numbers.krand && model.diagonal(m) && estimates.iparnos(2, p) == estimates.iparnos(3, p) &&
         matrix_may_lower_rank(m) && pivots_go_to_zero(m);
}

// The factor t of a bounded variance at zero in the equations: the square
// root of the working pivot of its row.
double variance_at_zero_factor(std::int32_t p) {
  return std::sqrt(zero_pivot(estimates.iparnos(1, p), parameter_row(p), ZeroPivot::working));
}

// The same in the equations of the point: 0 in the factor form of a point
// with rows at zero (covariances/given_rank.h), where a variance at zero is
// a zero column of its factor; the working pivot elsewhere.
double variance_at_zero_factor_in_equations(std::int32_t p) {
  return given_point_in_factor_form() ? 0.0 : variance_at_zero_factor(p);
}

double variance_threshold(std::int32_t p) { return zero_pivot_threshold(estimates.iparnos(1, p), parameter_row(p)); }

// The residual's factor of one class, each of its elements free, for the
// chart of its own elements; none where the residual has classes, an
// element is held or the elements do not fill a lower triangle.
std::vector<FactorColumns> residual_in_chart() {
  FactorColumns f;
  std::int32_t q = 0;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (estimates.iparnos(1, p) == 0) q = std::max(q, estimates.iparnos(3, p));
  if (q < 1) return {};
  f.m = 0;
  f.q = f.r = q;
  f.p.assign(static_cast<std::size_t>(q * q), 0);
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (estimates.iparnos(1, p) != 0) continue;
    const std::int32_t c = estimates.iparnos(2, p) - 1, b = estimates.iparnos(3, p) - 1;
    if (estimates.iparnos(4, p) > 1 || !free_parameter(p) || c < 0 || b < c || f.at(b, c) != 0) return {};
    f.p[static_cast<std::size_t>(c * q + b)] = p;
  }
  for (std::int32_t c = 0; c < q; ++c)
    for (std::int32_t b = c; b < q; ++b)
      if (f.at(b, c) == 0) return {};
  return {f};
}

// Whether parameter p is an element of a factor that the steps take in the
// chart of its matrix's elements.
bool kept_parameter(const Layout& factors, std::int32_t p) {
  for (const FactorColumns& f : factors.kept)
    if (f.m == estimates.iparnos(1, p)) return true;
  return false;
}

// The matrix R (q x q by columns, by places) of a kept factor f in the
// chart's values theta, and the floors of its pivots (the limit for small
// pivots of each place).
std::vector<double> kept_matrix(const FactorColumns& f, const Values& theta) {
  std::vector<double> r(static_cast<std::size_t>(f.q * f.q), 0.0);
  for (std::int32_t c = 0; c < f.q; ++c)
    for (std::int32_t b = c; b < f.q; ++b)
      r[static_cast<std::size_t>(c * f.q + b)] = r[static_cast<std::size_t>(b * f.q + c)] = theta[static_cast<std::size_t>(f.at(b, c))];
  return r;
}
std::vector<double> kept_floors(const FactorColumns& f) {
  std::vector<double> floors(static_cast<std::size_t>(f.q));
  for (std::int32_t c = 0; c < f.q; ++c) floors[static_cast<std::size_t>(c)] = parameter_floor(f.at(c, c));
  return floors;
}

// Whether a pivot of a kept factor's matrix in the chart's values theta
// stands at its floor (within a part in a million).
bool kept_at_floor(const Layout& factors, const Values& theta) {
  for (const FactorColumns& f : factors.kept) {
    const std::vector<double> floors = kept_floors(f);
    const std::vector<double> t = step_rules::factor_of_covariance(kept_matrix(f, theta), f.q, floors);
    for (std::int32_t c = 0; c < f.q; ++c) {
      const double d = t[static_cast<std::size_t>(c * f.q + c)];
      if (d * d <= floors[static_cast<std::size_t>(c)] * (1.0 + 1e-6)) return true;
    }
  }
  return false;
}

bool is_factor_parameter(const Layout& factors, std::int32_t p) {
  const std::int32_t m = estimates.iparnos(1, p);
  for (const FactorColumns& f : factors)
    if (f.m == m) return true;
  return false;
}

// The chart's values of the point x: d_c and l_bc of every column of a
// factor (0 for a column at zero, or one whose d_c lies below the
// threshold), the other parameters on their natural scale.
Values chart_of(const Layout& factors, const base::Vec<double>& x) {
  const std::int32_t n = estimates.nparm;
  Values theta(static_cast<std::size_t>(n + 1), 0.0);
  for (std::int32_t p = 1; p <= n; ++p) {
    theta[static_cast<std::size_t>(p)] = natural(x, p);
    if (!bounded_variance(p)) continue;
    const double v = natural(x, p) * natural(x, p);
    theta[static_cast<std::size_t>(p)] = parameter_at_zero(p) || !(v > variance_threshold(p)) ? 0.0 : v;
  }
  for (const FactorColumns& f : factors)
    for (std::int32_t c = 0; c < f.r; ++c) {
      const std::int32_t pd = f.at(c, c);
      const double t = natural(x, pd), d = t * t;
      const bool zero = parameter_at_zero(pd) || !(d > column_threshold(f, c));
      theta[static_cast<std::size_t>(pd)] = zero ? 0.0 : d;
      for (std::int32_t b = c + 1; b < f.q; ++b)
        theta[static_cast<std::size_t>(f.at(b, c))] = zero ? 0.0 : natural(x, f.at(b, c)) / t;
    }
  for (const FactorColumns& f : factors.kept) {
    std::vector<double> t(static_cast<std::size_t>(f.q * f.q), 0.0);
    for (std::int32_t c = 0; c < f.q; ++c)
      for (std::int32_t b = c; b < f.q; ++b) t[static_cast<std::size_t>(c * f.q + b)] = natural(x, f.at(b, c));
    const std::vector<double> r = step_rules::covariance_of_factor(t, f.q);
    for (std::int32_t c = 0; c < f.q; ++c)
      for (std::int32_t b = c; b < f.q; ++b) theta[static_cast<std::size_t>(f.at(b, c))] = r[static_cast<std::size_t>(c * f.q + b)];
  }
  return theta;
}

// The parameter vector (natural scale) of the chart's values theta.
base::Vec<double> parameters_of(const Layout& factors, const Values& theta) {
  const std::int32_t n = estimates.nparm;
  base::Vec<double> x(1, std::max(n, 1), "factor steps point");
  for (std::int32_t p = 1; p <= n; ++p) {
    const double v = theta[static_cast<std::size_t>(p)];
    x(p) = !bounded_variance(p) ? v : v > 0.0 ? std::sqrt(v) : variance_at_zero_factor_in_equations(p);
  }
  for (const FactorColumns& f : factors)
    for (std::int32_t c = 0; c < f.r; ++c) {
      const double s = std::sqrt(std::max(theta[static_cast<std::size_t>(f.at(c, c))], 0.0));
      x(f.at(c, c)) = s;
      for (std::int32_t b = c + 1; b < f.q; ++b) x(f.at(b, c)) = s * theta[static_cast<std::size_t>(f.at(b, c))];
    }
  for (const FactorColumns& f : factors.kept) {
    const std::vector<double> t = step_rules::factor_of_covariance(kept_matrix(f, theta), f.q, kept_floors(f));
    for (std::int32_t c = 0; c < f.q; ++c)
      for (std::int32_t b = c; b < f.q; ++b) x(f.at(b, c)) = t[static_cast<std::size_t>(c * f.q + b)];
  }
  return x;
}

// log L of the chart's values theta: the parameter vector on the natural
// scale (no diagonal on the log scale), each column at zero flagged so
// (0 whole in the equations), each free column's pivot free down to the
// threshold of a row at zero.
double evaluate(const Layout& factors, const Values& theta) {
  const std::int32_t n = estimates.nparm;
  estimates.parlogs.fill(false);
  for (std::int32_t m = 0; m <= numbers.krand; ++m) estimates.logdiagonals(m) = false;
  for (const FactorColumns& f : factors)
    for (std::int32_t c = 0; c < f.r; ++c) {
      const double d = theta[static_cast<std::size_t>(f.at(c, c))];
      for (std::int32_t b = c; b < f.q; ++b) {
        const std::int32_t p = f.at(b, c);
        if (estimates.at_zero.allocated()) estimates.at_zero(p) = d == 0.0;
        if (estimates.below_limit.allocated()) estimates.below_limit(p) = b == c && d != 0.0 && d < std::abs(numbers.psmall);
      }
    }
  for (std::int32_t p = 1; p <= n; ++p) {
    if (!bounded_variance(p)) continue;
    const double v = theta[static_cast<std::size_t>(p)];
    if (estimates.at_zero.allocated()) estimates.at_zero(p) = v == 0.0;
    if (estimates.below_limit.allocated()) estimates.below_limit(p) = v != 0.0 && v < std::abs(numbers.psmall);
  }
  base::Vec<double> x = parameters_of(factors, theta);
  for (std::int32_t p = 1; p <= n; ++p) estimates.parvec(p) = x(p);
  double f = 0.0, xlike = 0.0;
  loglike(estimates.parvec, n, f, xlike, 1);
  // The steps keep every diagonal on the natural scale.
  for (std::int32_t m = 0; m <= numbers.krand; ++m) estimates.change2logs(m) = false;
  return xlike;
}

// The equations at the chart's values theta: evaluated again only where the
// point evaluated last (its parameter vector in estimates.parvec) is
// another one, a probe's.
void equations_at(const Layout& factors, const Values& theta) {
  const base::Vec<double> x = parameters_of(factors, theta);
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (estimates.parvec(p) != x(p)) {
      evaluate(factors, theta);
      return;
    }
}

// The first derivatives (1..n) and the average information (n x n by
// columns) in the parameters on the natural scale at the point evaluated
// last.
void derivatives_here(std::int32_t iter, Values& g, std::vector<double>& info) {
  const std::int32_t n = estimates.nparm;
  ai_reml_internal::form_derivatives(iter, true);
  jacob_var2chol(false, aireml_terms.myjacob);
  g.assign(static_cast<std::size_t>(n + 1), 0.0);
  info.assign(static_cast<std::size_t>(n * n), 0.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    g[static_cast<std::size_t>(i)] = derivs.der1(i);
    for (std::int32_t j = 1; j <= n; ++j)
      info[static_cast<std::size_t>((j - 1) * n + i - 1)] = derivs.der2(ihmssf(std::min(i, j), std::max(i, j), n));
  }
}

// The first derivatives alone (1..n) at the point evaluated last: a probe
// whose slopes are all it gives (its information pass, half a second of
// the two-trait test day's iterate, would go unread).
Values slopes_here(std::int32_t iter) {
  const std::int32_t n = estimates.nparm;
  ai_reml_internal::form_first_derivatives(iter);
  jacob_var2chol(false, aireml_terms.myjacob);
  Values g(static_cast<std::size_t>(n + 1), 0.0);
  for (std::int32_t i = 1; i <= n; ++i) g[static_cast<std::size_t>(i)] = derivs.der1(i);
  return g;
}


// The Jacobian of the parameters by the chart at theta (n x n by columns).
std::vector<double> chart_jacobian(const Layout& factors, const Values& theta) {
  const std::int32_t n = estimates.nparm;
  std::vector<double> jac(static_cast<std::size_t>(n * n), 0.0);
  auto jj = [&](std::int32_t x, std::int32_t t) -> double& { return jac[static_cast<std::size_t>((t - 1) * n + x - 1)]; };
  for (std::int32_t p = 1; p <= n; ++p) jj(p, p) = 1.0;
  for (std::int32_t p = 1; p <= n; ++p) {
    const double v = theta[static_cast<std::size_t>(p)];
    if (bounded_variance(p) && v > 0.0) jj(p, p) = 0.5 / std::sqrt(v);
  }
  for (const FactorColumns& f : factors)
    for (std::int32_t c = 0; c < f.r; ++c) {
      const std::int32_t pd = f.at(c, c);
      const double d = theta[static_cast<std::size_t>(pd)];
      if (d == 0.0) continue;
      const double s = std::sqrt(d);
      jj(pd, pd) = 0.5 / s;
      for (std::int32_t b = c + 1; b < f.q; ++b) {
        const std::int32_t pl = f.at(b, c);
        jj(pl, pd) = 0.5 * theta[static_cast<std::size_t>(pl)] / s;
        jj(pl, pl) = s;
      }
    }
  // A kept factor: dT by each element of R. (Its matrix is linear in R:
  // in_chart adds no curvature of the chart for it.)
  for (const FactorColumns& f : factors.kept) {
    const std::vector<double> t = step_rules::factor_of_covariance(kept_matrix(f, theta), f.q, kept_floors(f));
    for (std::int32_t c = 0; c < f.q; ++c)
      for (std::int32_t b = c; b < f.q; ++b) {
        const std::int32_t pr = f.at(b, c);
        jj(pr, pr) = 0.0;
        const std::vector<double> dt = step_rules::factor_by_element(t, f.q, b, c);
        for (std::int32_t k = 0; k < f.q; ++k)
          for (std::int32_t a = k; a < f.q; ++a) jj(f.at(a, k), pr) = dt[static_cast<std::size_t>(k * f.q + a)];
      }
  }
  return jac;
}

// The gradient in the chart (1..n) of the gradient gx in the parameters at
// theta.
Values gradient_in_chart(const Layout& factors, const Values& theta, const Values& gx) {
  const std::int32_t n = estimates.nparm;
  const std::vector<double> jac = chart_jacobian(factors, theta);
  Values g(static_cast<std::size_t>(n + 1), 0.0);
  for (std::int32_t t = 1; t <= n; ++t)
    for (std::int32_t x = 1; x <= n; ++x)
      g[static_cast<std::size_t>(t)] += jac[static_cast<std::size_t>((t - 1) * n + x - 1)] * gx[static_cast<std::size_t>(x)];
  return g;
}

// The part of the curvature of log L in the elements of the residual's
// factor L (R = L L', every element free, of one class, in the steps'
// values theta) that the average information leaves out, added to
// `curvature` (n x n by columns): sum_ij D_ij d2 R_ij / dL_ab dL_cd =
// 2 D_ac where b = d, D = dlog L / dR (symmetric), which follows from the
// slopes gx in L, dlog L / dL = 2 D L on and below the diagonal, column by
// column from the last (a triangular system). Along an element whose
// matrix's share goes to zero with it (the residual's covariance as its
// first pivot stands at the floor) the information falls with its square,
// and the step of the information alone swung it to and fro (0.0015 to
// -3.9 and back, with 2.5e-3 of information and a slope of -2.5e-3),
// where this term, -2 D_22 there, holds it.
void add_residual_second_terms(const Layout& factors, const Values& theta, const Values& gx,
                               std::vector<double>& curvature) {
  const std::vector<FactorColumns> in = residual_in_chart();
  if (in.empty()) return;
  const FactorColumns& f = in.front();
  const std::int32_t q = f.q, n = estimates.nparm;
  for (std::int32_t c = 0; c < q; ++c)
    for (std::int32_t b = c; b < q; ++b)
      if (is_factor_parameter(factors, f.at(b, c)) || kept_parameter(factors, f.at(b, c))) return;
  auto l = [&](std::int32_t b, std::int32_t c) { return theta[static_cast<std::size_t>(f.at(b, c))]; };
  std::vector<double> d(static_cast<std::size_t>(q * q), 0.0);
  auto dd = [&](std::int32_t a, std::int32_t b) -> double& { return d[static_cast<std::size_t>(std::max(a, b) * q + std::min(a, b))]; };
  for (std::int32_t b = q - 1; b >= 0; --b) {
    const double lbb = l(b, b);
    if (lbb == 0.0) return;
    for (std::int32_t a = q - 1; a >= b; --a) {
      double s = 0.5 * gx[static_cast<std::size_t>(f.at(a, b))];
      for (std::int32_t j = b + 1; j < q; ++j) s -= dd(a, j) * l(j, b);
      dd(a, b) = s / lbb;
    }
  }
  for (std::int32_t b = 0; b < q; ++b)
    for (std::int32_t a = b; a < q; ++a)
      for (std::int32_t c = b; c < q; ++c) {
        const std::int32_t u = f.at(a, b), v = f.at(c, b);
        curvature[static_cast<std::size_t>((v - 1) * n + u - 1)] += 2.0 * dd(a, c);
      }
}

InChart in_chart(const Layout& factors, const Values& theta, const Values& gx, const std::vector<double>& ix,
                 const std::vector<std::vector<double>>& dg, bool residual_terms) {
  const std::int32_t n = estimates.nparm;
  const std::vector<double> jac = chart_jacobian(factors, theta);
  auto jj = [&](std::int32_t x, std::int32_t t) { return jac[static_cast<std::size_t>((t - 1) * n + x - 1)]; };
  InChart out;
  out.curvature.assign(static_cast<std::size_t>(n * n), 0.0);
  auto cc = [&](std::int32_t u, std::int32_t v) -> double& { return out.curvature[static_cast<std::size_t>((v - 1) * n + u - 1)]; };
  // (A bounded variance v = t^2: G is linear in v, so the chart adds no
  // curvature; the information in t is 4 v times that in v.)
  for (std::size_t k = 0; k < factors.size(); ++k) {
    const FactorColumns& f = factors[k];
    const bool known = k < dg.size() && dg[k].size() == static_cast<std::size_t>(f.q * f.q);
    for (std::int32_t c = 0; c < f.r; ++c) {
      const std::int32_t pd = f.at(c, c);
      const double d = theta[static_cast<std::size_t>(pd)];
      if (d == 0.0) continue;
      const double s = std::sqrt(d);
      double second = -gx[static_cast<std::size_t>(pd)] / (4.0 * s * d);
      for (std::int32_t b = c + 1; b < f.q; ++b) {
        const std::int32_t pl = f.at(b, c);
        const double l = theta[static_cast<std::size_t>(pl)];
        second -= gx[static_cast<std::size_t>(pl)] * l / (4.0 * s * d);
        cc(pd, pl) = cc(pl, pd) = (known ? 1.0 : 0.5) * gx[static_cast<std::size_t>(pl)] / s;
        if (known)
          for (std::int32_t e = c + 1; e < f.q; ++e)
            cc(pl, f.at(e, c)) = 2.0 * d * dg[k][static_cast<std::size_t>(e * f.q + b)];
      }
      cc(pd, pd) = known ? 0.0 : second;
    }
  }
  if (residual_terms) add_residual_second_terms(factors, theta, gx, out.curvature);
  out.g.assign(static_cast<std::size_t>(n + 1), 0.0);
  for (std::int32_t t = 1; t <= n; ++t)
    for (std::int32_t x = 1; x <= n; ++x) out.g[static_cast<std::size_t>(t)] += jj(x, t) * gx[static_cast<std::size_t>(x)];
  std::vector<double> ij(static_cast<std::size_t>(n * n), 0.0);  // info J
  for (std::int32_t t = 1; t <= n; ++t)
    for (std::int32_t x = 1; x <= n; ++x) {
      double s = 0.0;
      for (std::int32_t y = 1; y <= n; ++y) s += ix[static_cast<std::size_t>((y - 1) * n + x - 1)] * jj(y, t);
      ij[static_cast<std::size_t>((t - 1) * n + x - 1)] = s;
    }
  out.info.assign(static_cast<std::size_t>(n * n), 0.0);
  for (std::int32_t u = 1; u <= n; ++u)
    for (std::int32_t v = 1; v <= n; ++v) {
      double s = 0.0;
      for (std::int32_t x = 1; x <= n; ++x) s += jj(x, u) * ij[static_cast<std::size_t>((v - 1) * n + x - 1)];
      out.info[static_cast<std::size_t>((v - 1) * n + u - 1)] = s;
    }
  return out;
}

// A diagonal parameter that keep_floors holds at its floor.
bool floored_diagonal(const Layout& factors, std::int32_t p) {
  return !is_factor_parameter(factors, p) && !kept_parameter(factors, p) && !bounded_variance(p) &&
         estimates.iparnos(2, p) == estimates.iparnos(3, p);
}

// The information of such a diagonal x falls with x^2 as its pivot x^2
// goes to zero, so the step of the information in x grows as 1 / x (a
// residual going singular, its second diagonal at its floor of -0.03 in
// standard units, took a step of +27 there, through zero to a pivot far
// above, and no halving down to a thousandth of it rose).
bool held_at_floor(const Layout& factors, const Values& theta, const Values& gx, std::int32_t p) {
  return floored_diagonal(factors, p) && free_parameter(p) && at_floor(theta, p) &&
         gx[static_cast<std::size_t>(p)] * theta[static_cast<std::size_t>(p)] < 0.0;
}

bool at_floor(const Values& theta, std::int32_t p) {
  return at_pivot_limit(theta[static_cast<std::size_t>(p)], false, parameter_floor(p));
}

bool any_diagonal_at_floor(const Layout& factors, const Values& theta) {
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (floored_diagonal(factors, p) && free_parameter(p) && at_floor(theta, p)) return true;
  return false;
}

// What holding the diagonals that keep_floors holds (free, at their floor,
// their slope gx at theta pointing below it) costs in log L: half their
// slope times their value, as held_pivot_cost takes it.
double held_floors_cost(const Layout& factors, const Values& theta, const Values& gx) {
  double cost = 0.0;
  const base::Vec<double> at = parameters_of(factors, theta);
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (!free_parameter(p) || is_factor_parameter(factors, p) || bounded_variance(p) ||
        estimates.iparnos(2, p) != estimates.iparnos(3, p))
      continue;
    const double x = at(p), g = gx[static_cast<std::size_t>(p)];
    if (at_pivot_limit(x, false, parameter_floor(p)) && g * x < 0.0) cost += 0.5 * std::abs(g * x);
  }
  return cost;
}

// Whether the step `along` (over the free parameters `free`) takes a
// diagonal that keep_floors holds from theta through its floor or zero.
bool through_floor(const Layout& factors, const Values& theta, const std::vector<std::int32_t>& free,
                   const std::vector<double>& along) {
  for (std::size_t u = 0; u < free.size() && u < along.size(); ++u) {
    const std::int32_t p = free[u];
    if (!floored_diagonal(factors, p)) continue;
    const double x = theta[static_cast<std::size_t>(p)], to = x + along[u];
    if ((to < 0.0) != (x < 0.0) || to * to < parameter_floor(p)) return true;
  }
  return false;
}

// The diagonal parameters of the factors of full rank (the residual's, a
// matrix of another random effect) keep their floor: the limit for small
// pivots.
void keep_floors(const Layout& factors, Values& theta) {
  // A kept factor's matrix: that of its factor with the pivots floored.
  for (const FactorColumns& f : factors.kept) {
    const std::vector<double> r = step_rules::covariance_of_factor(
        step_rules::factor_of_covariance(kept_matrix(f, theta), f.q, kept_floors(f)), f.q);
    for (std::int32_t c = 0; c < f.q; ++c)
      for (std::int32_t b = c; b < f.q; ++b) theta[static_cast<std::size_t>(f.at(b, c))] = r[static_cast<std::size_t>(c * f.q + b)];
  }
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (!floored_diagonal(factors, p)) continue;
    double& x = theta[static_cast<std::size_t>(p)];
    const double floor = std::sqrt(parameter_floor(p));
    if (std::abs(x) < floor) x = x < 0.0 ? -floor : floor;
  }
}

}  // namespace tarsil::factor_columns_internal
