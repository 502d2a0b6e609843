// Newton steps by central differences of the penalised log L at the end of
// a penalised derivative-free search that no AI-REML iterates can check.

#include "estimation/em/difference_check.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "estimation/em/maximum_check.h"
#include "linalg/blas_lapack.h"

namespace tarsil {

namespace {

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

bool differences_at(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& x,
                    double f0, const std::vector<std::size_t>& places, std::vector<double>& g, std::vector<double>& h) {
  const std::size_t m = places.size();
  g.assign(m, 0.0);
  h.assign(m * m, 0.0);
  std::vector<double> hs(m, 0.0), up(m, 0.0), down(m, 0.0);
  const auto shifted = [&](std::size_t a, double da, std::size_t b, double db) {
    std::vector<double> y = x;
    y[places[a]] += da;
    if (b != a) y[places[b]] += db;
    return f(y);
  };
  bool failed = false;
  for (std::size_t a = 0; a < m && !failed; ++a) {
    hs[a] = step_of(x[places[a]]);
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
  return !failed;
}

DifferenceCheck check_by_differences(const std::string& road, double criterion, const PenalisedSearch& search) {
  const std::size_t n = search.point.size();
  const double start = search.logl;
  std::vector<double> x = search.point;
  const std::string limit = "(criterion " + base::printed("%g", criterion) + ")";
  const double finish = search.finish > 0.0 ? std::min(search.finish, criterion) : criterion;
  bool confirmed = false, failed = false;
  double promised = 0.0;
  for (int round = 1; round <= 10 && !failed; ++round) {
    const std::vector<bool> held = search.at_limit(x);
    const double f0 = search.minus2(x);
    if (invalid(f0)) {
      failed = true;
      break;
    }
    // The free places; a variance held at the limit for small pivots
    // stays there while -2 log L does not fall as it leaves the limit
    // (a step up: of the logarithm, or of the factor's element away from 0).
    std::vector<std::size_t> places;
    bool leaves_limit = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!search.free[i]) continue;
      if (held[i]) {
        const double up = search.logs[i] ? 1.0 : (x[i] < 0.0 ? -1.0 : 1.0);
        const double v = x[i];
        x[i] = v + up * 10.0 * step_of(v);
        const double f = search.minus2(x);
        x[i] = v;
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
    std::vector<double> g, h;
    failed = !differences_at(search.minus2, x, f0, places, g, h);
    if (failed) break;
    std::vector<double> s;
    const double fall = newton_step(g, h, s);
    if (fall < 0.0) {
      failed = true;
      break;
    }
    // The gain in log L that the step promises: half the fall of -2 log L.
    promised = 0.5 * fall;
    if (promised < criterion) confirmed = true;
    if (promised < finish) break;
    bool moved = false;
    for (double t = 1.0; t > 1e-4 && !moved; t *= 0.5) {
      std::vector<double> y = x;
      for (std::size_t a = 0; a < m; ++a) y[places[a]] += t * s[a];
      const double f = search.minus2(y);
      if (!invalid(f) && f < f0) {
        x = y;
        moved = true;
      }
    }
    if (!moved) failed = true;
  }
  // The best point of the check (a difference can find a higher one).
  DifferenceCheck end;
  const double gain = std::max(0.0, search.best_logl() - start);
  end.found = {gain, criterion, -1.0};
  end.confirmed = confirmed;
  if (confirmed && gain < criterion) {
    end.lines = {"*** " + road + " has converged !",
                 "    Newton steps on differences of " + search.function + " from its best point gain " +
                     base::printed("%.1e", gain) + " " + limit};
  } else if (confirmed) {
    end.lines = {" *** " + road + " met its own criterion " + base::printed("%.2e", gain) +
                     " below " + search.maximum + " " + limit + ":",
                 "     Newton steps on differences of " + search.function + " went on from its best point to the maximum"};
  } else {
    end.lines = {" *** " + road +
                     " met its own criterion, but Newton steps on differences of " + search.function + " from its best",
                 "     point reach no point where a step promises less than the criterion: how near it lies to the maximum is",
                 "     not known"};
    end.unconverged_reason = road + ": Newton steps on differences of " + search.function +
                             " do not confirm the end of the search (" + base::printed("%.1e", gain) +
                             " gained from its point): continue from the best point with run option -c" +
                             (search.advice.empty() ? ", or give the penalty a form whose penalised AI-REML iterates end the "
                                                      "search (without NOC; BETA with ORG)"
                                                    : search.advice);
  }
  return end;
}

}  // namespace tarsil
