// Newton steps by central differences of the penalised log L at the end of
// a penalised derivative-free search that no AI-REML iterates can check.

#include "estimation/em/difference_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "estimation/em/maximum_check.h"
#include "estimation/likelihood/likelihood.h"
#include "linalg/blas_lapack.h"
#include "services/trzroutines.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/numbers.h"

namespace tarsil {

namespace {


// -2 log L at x (1e36 where it cannot be evaluated); a better point
// becomes the best point.
double minus2(base::Vec<double>& x) {
  double f = 0.0, xl = 0.0;
  likelihoods.lcall = 0;
  loglike(x, estimates.nparm, f, xl, 0);
  return f;
}

bool invalid(double f) { return !(f < 1e35); }

// The step of each parameter: a thousandth of its size, at least 1e-4
// (the parameters are in standard units).
double step_of(double x) { return 1e-3 * std::max(std::fabs(x), 0.1); }

// The promised fall of -2 log L and the Newton step s (H s = -g) on the
// free places, a ridge added where H is not positive definite.
double newton_step(const std::vector<double>& g, const std::vector<double>& h, std::vector<double>& s) {
  const int n = static_cast<int>(g.size());
  if (n == 0) return 0.0;
  double scale = 0.0;
  for (int k = 0; k < n; ++k) scale = std::max(scale, std::fabs(h[static_cast<std::size_t>(k * n + k)]));
  if (!(scale > 0.0)) scale = 1.0;
  for (double ridge = 0.0; ridge < 1e8; ridge = ridge == 0.0 ? 1e-8 : 10.0 * ridge) {
    std::vector<double> m = h;
    for (int k = 0; k < n; ++k) m[static_cast<std::size_t>(k * n + k)] += ridge * scale;
    int info = 0, one = 1;
    dpotrf_("L", &n, m.data(), &n, &info, 1);
    if (info != 0) continue;
    s.assign(g.begin(), g.end());
    for (double& v : s) v = -v;
    dpotrs_("L", &n, &one, m.data(), &n, s.data(), &n, &info, 1);
    double fall = 0.0;
    for (int k = 0; k < n; ++k) fall -= 0.5 * g[static_cast<std::size_t>(k)] * s[static_cast<std::size_t>(k)];
    return fall;
  }
  s.assign(g.size(), 0.0);
  return -1.0;
}

}  // namespace

MaximumCheck check_by_differences(const std::string& road, double criterion, double& fvalue) {
  const std::int32_t n = estimates.nparm;
  const double start = estimates.xbest;
  base::Vec<double> x(std::max(n, 1), "difference check point");
  for (std::int32_t i = 1; i <= n; ++i) x(i) = estimates.parbest(i);
  const std::string limit = "(criterion " + base::printed("%g", criterion) + ")";
  bool confirmed = false, failed = false;
  double promised = 0.0;
  for (std::int32_t round = 1; round <= 10 && !confirmed && !failed; ++round) {
    for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = x(i);
    const double f0 = minus2(x);
    if (invalid(f0)) {
      failed = true;
      break;
    }
    // The free places; a variance held at the limit for small pivots
    // stays there while -2 log L does not fall as it leaves the limit
    // (a step up: of the logarithm, or of the factor's element away from 0).
    std::vector<std::int32_t> places;
    bool leaves_limit = false;
    for (std::int32_t i = 1; i <= n; ++i) {
      if (!estimates.notfixed(i)) continue;
      if (diagonal_at_pivot_limit(i)) {
        const double up = estimates.parlogs(i) ? 1.0 : (x(i) < 0.0 ? -1.0 : 1.0);
        const double v = x(i);
        x(i) = v + up * 10.0 * step_of(v);
        const double f = minus2(x);
        x(i) = v;
        if (!invalid(f) && f < f0 - 2.0 * criterion) leaves_limit = true;
        continue;
      }
      places.push_back(i);
    }
    if (leaves_limit) {
      // The search stopped at the limit where log L rises off it.
      failed = true;
      break;
    }
    const std::size_t m = places.size();
    std::vector<double> g(m, 0.0), h(m * m, 0.0), hs(m, 0.0), up(m, 0.0), down(m, 0.0);
    const auto shifted = [&](std::size_t a, double da, std::size_t b, double db) {
      base::Vec<double> y = x;
      y(places[a]) += da;
      if (b != a) y(places[b]) += db;
      return minus2(y);
    };
    for (std::size_t a = 0; a < m && !failed; ++a) {
      hs[a] = step_of(x(places[a]));
      up[a] = shifted(a, hs[a], a, 0.0);
      down[a] = shifted(a, -hs[a], a, 0.0);
      if (invalid(up[a]) || invalid(down[a])) failed = true;
      g[a] = (up[a] - down[a]) / (2.0 * hs[a]);
      h[a * m + a] = (up[a] - 2.0 * f0 + down[a]) / (hs[a] * hs[a]);
      for (std::size_t b = 0; b < a && !failed; ++b) {
        const double pp = shifted(a, hs[a], b, hs[b]), pm = shifted(a, hs[a], b, -hs[b]),
                     mp = shifted(a, -hs[a], b, hs[b]), mm = shifted(a, -hs[a], b, -hs[b]);
        if (invalid(pp) || invalid(pm) || invalid(mp) || invalid(mm)) failed = true;
        h[a * m + b] = h[b * m + a] = (pp - pm - mp + mm) / (4.0 * hs[a] * hs[b]);
      }
    }
    if (failed) break;
    std::vector<double> s;
    const double fall = newton_step(g, h, s);
    if (fall < 0.0) {
      failed = true;
      break;
    }
    // The gain in log L that the step promises: half the fall of -2 log L.
    promised = 0.5 * fall;
    if (promised < criterion) {
      confirmed = true;
      break;
    }
    bool moved = false;
    for (double t = 1.0; t > 1e-4 && !moved; t *= 0.5) {
      base::Vec<double> y = x;
      for (std::size_t a = 0; a < m; ++a) y(places[a]) += t * s[a];
      const double f = minus2(y);
      if (!invalid(f) && f < f0) {
        x = y;
        moved = true;
      }
    }
    if (!moved) failed = true;
  }
  // The best point of the check (a difference can find a higher one).
  for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = estimates.parbest(i);
  fvalue = -2.0 * estimates.xbest;
  const double gain = std::max(0.0, estimates.xbest - start);
  if (confirmed && gain < criterion) {
    say_on_screen_and_in_iterates({"*** " + road + " has converged !",
         "    Newton steps on differences of the penalised log L from its best point gain " + base::printed("%.1e", gain) +
             " " + limit});
  } else if (confirmed) {
    say_on_screen_and_in_iterates({" *** " + road + " met its own criterion " + base::printed("%.2e", gain) + " below the penalised maximum " +
             limit + ":",
         "     Newton steps on differences of the penalised log L went on from its best point to the maximum"});
  } else {
    say_on_screen_and_in_iterates({" *** " + road + " met its own criterion, but Newton steps on differences of the penalised log L from its best",
         "     point reach no point where a step promises less than the criterion: how near it lies to the maximum is",
         "     not known"});
    maximise.converged = false;
    maximise.unconverged = true;
    maximise.unconv_reason = road + ": Newton steps on differences of the penalised log L do not confirm the end of the search (" +
                             base::printed("%.1e", gain) + " gained from its point): continue from the best point with run option -c" +
                             ", or give the penalty a form whose penalised AI-REML iterates end the search (without NOC; BETA with ORG)";
  }
  return {gain, criterion, -1.0};
}

}  // namespace tarsil
