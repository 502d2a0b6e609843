// Safeguarded backtracking along the Newton step on -log L: a quadratic
// first backtrack, then cubic ones through the last two points.
#include "estimation/maximisers/line_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <iostream>

#include "base/format.h"
#include "estimation/likelihood/likelihood.h"
#include "state/linesearch.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace line_search_internal {

double cubic_factor(double lambda, double lambprev, double fval0, double fval1, double fvalprev, double slope) {
  const double t1 = fval1 - fval0 - lambda * slope;
  const double t2 = fvalprev - fval0 - lambprev * slope;
  const double t3 = 1.0 / (lambda - lambprev);
  const double a = t3 * (t1 / (lambda * lambda) - t2 / (lambprev * lambprev));
  const double b = t3 * (t2 * lambda / (lambprev * lambprev) - t1 * lambprev / (lambda * lambda));
  const double dd = b * b - 3.0 * a * slope;
  const double s = a >= 0.0 ? 1.0 : -1.0;
  if (a == 0.0) {
    // No cubic term: the minimiser of the quadratic, or the largest step
    // allowed when the quadratic has none.
    return b > 0.0 ? -slope / (2.0 * b) : linesearch.uu * lambda;
  }
  if (dd > b * b) return (-b + s * std::sqrt(dd)) / (3.0 * a);
  if (dd > 0.0) return (-b - s * std::sqrt(dd)) / (3.0 * a);
  return -slope / (2.0 * (fval1 - fval0 - slope));
}

double logl_rounding(double logl, std::int32_t equations) {
  const double eps = 2.220446049250313e-16;
  return eps * std::max(std::abs(logl), 1.0) * std::sqrt(static_cast<double>(std::max(equations, 1)));
}

}  // namespace line_search_internal

void linesrch_init() {
  linesearch.alpha = 1e-4;
  linesearch.ll = 0.1;
  linesearch.uu = 0.5;
  double t = 1.0;
  while (1.0 + t != 1.0) t *= 0.5;
  const double eps = 2.0 * t;
  const double c = std::cbrt(eps);
  linesearch.steptl = c * c;
}

void line_search(std::int32_t n, double logl0, double& logl1, double& lambda, const base::Vec<double>& xvec0,
                 base::Vec<double>& xnew, base::Vec<double>& steps, double slope, std::int32_t& iflag) {
  using line_search_internal::cubic_factor;
  // Shortenings by 0.99 of an invalid backtrack point before it is halved.
  constexpr std::int32_t max_small_shortenings = 25;
  iflag = 0;
  double m2 = 0.0;
  auto evaluate = [&](double factor) {
    for (std::int32_t i = 1; i <= n; ++i) xnew(i) = xvec0(i) + factor * steps(i);
    if (line_search_internal::evaluator) {
      line_search_internal::evaluator(xnew, n, m2, logl1);
    } else {
      loglike(xnew, n, m2, logl1, 0);
    }
  };
  double rln = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) rln = std::max(rln, std::abs(steps(i)) / std::max(std::abs(xvec0(i)), 1.0));
  const double lambmin = rln > 0.0 ? linesearch.steptl / rln : linesearch.steptl;
  double x0 = 0.0, xx = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    x0 += xvec0(i) * xvec0(i);
    xx += steps(i) * steps(i);
  }
  linesearch.stpmax = std::max(1000.0, 900.0 * std::sqrt(x0));
  xx = std::sqrt(xx);
  if (xx > linesearch.stpmax)
    for (std::int32_t i = 1; i <= n; ++i) steps(i) = steps(i) * linesearch.stpmax / xx;

  // A plain line for the user; the search's own numbers behind -v.
  auto fail = [&] {
    char text[160];
    std::snprintf(text, sizeof text,
                  " AI-REML: the line search failed: no point along the step raised log L above %.6f, the step cut "
                  "to %.1e of its length",
                  logl0, lambda);
    std::cout << text << '\n';
    if (options.details) std::cout << base::list_line("line search failed", logl0, logl1, lambda, lambmin);
    iflag = -1;
  };
  const double fval0 = -logl0;
  // The change in log L along lambda steps, -lambda slope, below what the
  // rounding of log L can show: that point, and any shorter one, cannot
  // tell a rise from the rounding, and the search ends (iflag 1) before it
  // is evaluated, instead of cutting the step to nothing.
  const double shown = line_search_internal::logl_rounding(logl0, numbers.nsrow);
  auto below_rounding = [&] {
    if (!(-lambda * slope < shown)) return false;
    if (options.details) std::cout << base::list_line("line search: change below the rounding", -lambda * slope, shown);
    linesearch.last_change = -lambda * slope;
    linesearch.rounding = shown;
    iflag = 1;
    return true;
  };
  // A direction along which log L does not rise (no free parameter, or a
  // slope that is not a number) has nothing to search.
  if (!(slope < 0.0)) return fail();
  // The caller's trial point is invalid (a covariance matrix or the
  // equations not positive definite, as a long step near the boundary of
  // the parameter space gives): shorten it, by 0.8 five times and by half
  // after that, until a valid point is found; the search fails only when
  // the step has become too short to change the parameters.
  m2 = -2.0 * logl1;
  for (std::int32_t nyak = 0; -logl1 > 9.9e35;) {
    lambda *= ++nyak <= 5 ? 0.8 : 0.5;
    if (lambda < lambmin) return fail();
    evaluate(lambda);
    if (options.details) std::cout << base::list_line(lambda, logl1, xx);
    if (logl1 > logl0) return;
  }
  if (below_rounding()) return;

  // First backtrack: the minimiser of the quadratic through f(0), f'(0)
  // and f(lambda).
  double lambprev = lambda, fvalprev = -logl1;
  double lambd1 = -slope / (2.0 * (fvalprev - fval0 - slope));
  if (lambd1 > linesearch.uu * lambda) lambd1 = linesearch.uu * lambda;
  if (lambd1 < linesearch.ll * lambda) lambd1 = linesearch.ll * lambda;
  if (options.details)
    std::cout << base::format_of("(1x,a,2g13.5,2x,a,g13.5)")("alpha", lambd1, lambda, "slope", slope);
  lambda = lambd1;
  if (below_rounding()) return;
  evaluate(lambda);
  // An invalid backtrack point: shortened a little at first, then halved
  // as an invalid trial point is, until valid or too short.
  for (std::int32_t k = 1; m2 > 9.9e35; ++k) {
    lambda *= k <= max_small_shortenings ? 0.99 : 0.5;
    if (lambda < lambmin) {
      std::cout << " AI-REML: no valid point along the step after " << k - 1
                << " shortenings (a covariance matrix or the equations not positive definite there)\n";
      return fail();
    }
    evaluate(lambda);
    if (options.details) std::cout << base::list_line("inv", lambda, logl1, xx);
  }
  double fval1 = -logl1;
  if (fval1 <= fval0 + linesearch.alpha * lambda * slope) return;
  if (lambda < lambmin) return fail();

  for (std::int32_t itry = 1;; ++itry) {
    double l = cubic_factor(lambda, lambprev, fval0, fval1, fvalprev, slope);
    if (l > linesearch.uu * lambda) l = linesearch.uu * lambda;
    lambprev = lambda;
    fvalprev = fval1;
    lambda = std::isnan(l) || l < linesearch.ll * lambprev ? linesearch.ll * lambprev : l;
    if (below_rounding()) return;
    evaluate(lambda);
    if (options.details) std::cout << base::list_line("cub", itry, lambda, logl1, logl0);
    fval1 = -logl1;
    if (fval1 <= fval0 + linesearch.alpha * lambda * slope) return;
    if (lambda < lambmin) return fail();
    if (itry + 1 > 6) return fail();
  }
}

}  // namespace tarsil
