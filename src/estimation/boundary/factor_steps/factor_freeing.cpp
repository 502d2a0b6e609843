// The freeing of the factors' columns out of zero and of the variances of a
// diagonal matrix at zero (factor_freeing.h): the slopes of log L out of a
// column at zero, the way out along them, and the new pivot order that puts
// a factor's free columns first.
#include "estimation/boundary/factor_steps/factor_freeing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "estimation/boundary/boundary_rank.h"
#include "estimation/boundary/factor_steps/factor_chart.h"
#include "estimation/boundary/factor_steps/factor_columns.h"
#include "estimation/boundary/probes_not_kept.h"
#include "estimation/boundary/zero_row_slopes.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/step_rules/factor_columns_layout.h"
#include "linalg/symmetric_eigen.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/model.h"

namespace tarsil {

namespace factor_columns_internal {

// A column at zero freed along the leading eigenvector of its D_SS: the
// slope of log L along t (G + t u u'), its information and the rise of its
// quadratic model, and the column (places c .. q - 1) of the maximum.
struct Freeing {
  bool rises = false;
  double slope = 0.0, information = 0.0, rise = 0.0;
  std::vector<double> column;
};

// The scale of the probes of a factor: a thousandth of the square root of
// its largest d_c (1 where every column is at zero), at least twice the
// floor of a free diagonal (the probe's slope is that of log L out of the
// column only where no maximum lies between them).
double probe_scale(const FactorColumns& f, const Values& theta, std::int32_t c) {
  double largest = 0.0;
  for (std::int32_t k = 0; k < f.r; ++k) largest = std::max(largest, theta[static_cast<std::size_t>(f.at(k, k))]);
  const double floor = std::sqrt(column_threshold(f, c));
  return std::max(1e-3 * std::sqrt(largest > 0.0 ? largest : 1.0), 2.0 * floor);
}

// The chart's values theta with column c of factor f set to u (places
// c .. q - 1).
Values with_column(const Values& theta, const FactorColumns& f, std::int32_t c, const std::vector<double>& u) {
  Values t = theta;
  const double head = u[0];
  t[static_cast<std::size_t>(f.at(c, c))] = head * head;
  for (std::int32_t b = c + 1; b < f.q; ++b) t[static_cast<std::size_t>(f.at(b, c))] = u[static_cast<std::size_t>(b - c)] / head;
  return t;
}


// The first column at zero of factor f (-1: none).
std::int32_t first_zero_column(const FactorColumns& f, const Values& theta) {
  for (std::int32_t c = 0; c < f.r; ++c)
    if (theta[static_cast<std::size_t>(f.at(c, c))] == 0.0) return c;
  return -1;
}

// The way out of the first column at zero c of factor f at the point
// theta: the leading eigenvector v of
// D_SS, where its eigenvalue is above the criterion on the gradient; the
// slope and information of log L along t (G + t u u') from one derivative
// pass with the column at u (v at the probes' scale, its head kept above
// its floor), and the column of the quadratic model's maximum. The point
// theta is evaluated again at the end.
Freeing way_out(const Layout& factors, const Values& theta, const FactorColumns& f, std::int32_t c, std::int32_t& iter);

// D = dlog L / dG of each factor of full order listed (q x q by places, by
// columns) at the point theta, from one derivative pass for them all with
// every column at zero set to a short vector along its own place
// (zero_row_slopes.h: the columns of the other factors so set move D by
// the order of their variance, as a factor's own do); empty for a factor
// of reduced rank (its equations have no column for the places after its
// rank) or where the pass fails. Evaluates a point off the path of the
// estimation (not kept); the caller evaluates its own again.
std::vector<std::vector<double>> slopes_in_one_pass(const Layout& factors, const Values& theta,
                                                    const std::vector<std::size_t>& which, std::int32_t& iter) {
  std::vector<std::vector<double>> out(which.size());
  std::vector<PivotChart> charts(which.size());
  std::vector<double> shares(which.size(), 0.0);
  Values probe = theta;
  bool any = false;
  for (std::size_t w = 0; w < which.size(); ++w) {
    const FactorColumns& f = factors[which[w]];
    if (f.r != f.q) continue;
    const std::int32_t q = f.q;
    PivotChart& chart = charts[w];
    chart.q = q;
    chart.order.resize(static_cast<std::size_t>(q));
    chart.l.assign(static_cast<std::size_t>(q * q), 0.0);
    chart.d.assign(static_cast<std::size_t>(q), 0.0);
    double largest = 0.0, threshold = 0.0;
    for (std::int32_t k = 0; k < q; ++k) {
      chart.order[static_cast<std::size_t>(k)] = k;
      const double d = theta[static_cast<std::size_t>(f.at(k, k))];
      chart.d[static_cast<std::size_t>(k)] = d;
      largest = std::max(largest, d);
      if (d == 0.0) threshold = std::max(threshold, column_threshold(f, k));
      for (std::int32_t b = k + 1; b < q; ++b) chart.l[static_cast<std::size_t>(k * q + b)] = theta[static_cast<std::size_t>(f.at(b, k))];
    }
    // The short columns stay above the threshold of a row at zero, the
    // floor of a free pivot below the limit for small pivots, but not far
    // (four times it): D is that of the probe, and where the maximum lies
    // just inside (a conditional variance a few hundred times the
    // threshold, as in a two-trait model at a correlation of 0.9997), a
    // probe a hundred times the threshold out lies past it, and its slope
    // out of the column says falling.
    const double scale = largest > 0.0 ? largest : 1.0;
    shares[w] = std::max(kZeroColumnShare, 4.0 * threshold / scale);
    // The pass's point: each column at zero at the variance the chart's
    // pass gives it (its l as it stands).
    for (std::int32_t k = 0; k < q; ++k)
      if (chart.d[static_cast<std::size_t>(k)] == 0.0) probe[static_cast<std::size_t>(f.at(k, k))] = shares[w] * scale;
    any = true;
  }
  if (!any) return out;
  Values g;
  bool failed = false;
  base::Vec<double> at;
  {
    const ProbesNotKept probes;
    // A probe the evaluation refuses (-1e36: no inverse, its equations
    // not formed) gives no slopes: a failed pass, and the steps go on from
    // theta (evaluated again where they next need its equations).
    if (!(evaluate(factors, probe) > -1e35)) return out;
    at = estimates.parvec;
    g = slopes_here(iter);
  }
  for (std::size_t w = 0; w < which.size(); ++w) {
    const FactorColumns& f = factors[which[w]];
    if (f.r != f.q) continue;
    const std::int32_t q = f.q;
    // The pass of the chart: the derivatives taken above, where the factor
    // it asks for is the one evaluated (up to rounding).
    const FactorDerivativePass pass = [&](const std::vector<double>& factor) {
      std::vector<double> df(static_cast<std::size_t>(q * q), 0.0);
      for (std::int32_t c = 0; c < q; ++c)
        for (std::int32_t b = c; b < q; ++b) {
          const std::int32_t p = f.at(b, c);
          const double x = factor[static_cast<std::size_t>(c * q + b)];
          if (std::abs(at(p) - x) > 1e-12 * std::max(1.0, std::abs(x))) failed = true;
          df[static_cast<std::size_t>(c * q + b)] = g[static_cast<std::size_t>(p)];
        }
      return df;
    };
    failed = false;
    const SlopesOutOfZeros s = slopes_out_of_zeros(charts[w], pass, shares[w]);
    if (failed || s.dg.size() != static_cast<std::size_t>(q * q)) continue;
    bool finite = true;
    for (const double x : s.dg) finite = finite && std::isfinite(x);
    if (finite) out[w] = s.dg;
  }
  return out;
}

std::vector<double> slopes_in_one_pass(const Layout& factors, const Values& theta, const FactorColumns& f,
                                       std::int32_t& iter) {
  for (std::size_t k = 0; k < factors.size(); ++k)
    if (factors[k].m == f.m) return slopes_in_one_pass(factors, theta, std::vector<std::size_t>{k}, iter).front();
  return {};
}

}  // namespace factor_columns_internal

std::vector<double> slopes_out_of_zero_column(const base::Vec<double>& x, std::int32_t m, std::int32_t column,
                                              std::int32_t& iter) {
  using namespace factor_columns_internal;
  Layout factors;
  if (!factor_columns_of_point(factors)) return {};
  const FactorColumns* f = nullptr;
  for (const FactorColumns& k : factors)
    if (k.m == m) f = &k;
  if (f == nullptr) return {};
  const std::int32_t c = column - 1, s = f->q - c;
  const Values theta = chart_of(factors, x);
  if (theta[static_cast<std::size_t>(f->at(c, c))] != 0.0) return {};
  // A factor of full order: the whole D_G from one pass, its block on the
  // places of the column and after.
  if (f->r == f->q) {
    const std::vector<double> dg = slopes_in_one_pass(factors, theta, *f, iter);
    if (dg.empty()) return {};
    std::vector<double> d(static_cast<std::size_t>(s * s), 0.0);
    for (std::int32_t j = 0; j < s; ++j)
      for (std::int32_t i = 0; i < s; ++i) d[static_cast<std::size_t>(j * s + i)] = dg[static_cast<std::size_t>((c + j) * f->q + c + i)];
    return d;
  }
  const double eps = probe_scale(*f, theta, c);
  const ProbesNotKept probes;
  // u_0 = eps e_c; u_j = eps (e_c / 10 + e_{c+j}): the head of a free column
  // stays above its floor.
  std::vector<double> u(static_cast<std::size_t>(s * s), 0.0), w(static_cast<std::size_t>(s * s), 0.0);
  for (std::int32_t j = 0; j < s; ++j) {
    std::vector<double> uj(static_cast<std::size_t>(s), 0.0);
    uj[0] = j == 0 ? eps : 0.1 * eps;
    if (j > 0) uj[static_cast<std::size_t>(j)] = eps;
    evaluate(factors, with_column(theta, *f, c, uj));
    const Values g = slopes_here(iter);
    // The column as the evaluation took it, and its gradient 2 D_G u_j.
    for (std::int32_t b = 0; b < s; ++b) {
      const std::int32_t p = f->at(c + b, c);
      u[static_cast<std::size_t>(j * s + b)] = estimates.parvec(p);
      w[static_cast<std::size_t>(j * s + b)] = 0.5 * g[static_cast<std::size_t>(p)];
    }
  }
  // D_SS U = W, u_j nonzero at places 0 and j only: D e_0 = w_0 / u_00,
  // D e_j = (w_j - u_j0 D e_0) / u_jj; made symmetric.
  auto uu = [&](std::int32_t j, std::int32_t b) { return u[static_cast<std::size_t>(j * s + b)]; };
  std::vector<double> e(static_cast<std::size_t>(s * s), 0.0), d(static_cast<std::size_t>(s * s), 0.0);
  for (std::int32_t b = 0; b < s; ++b) e[static_cast<std::size_t>(b)] = w[static_cast<std::size_t>(b)] / uu(0, 0);
  for (std::int32_t j = 1; j < s; ++j)
    for (std::int32_t b = 0; b < s; ++b)
      e[static_cast<std::size_t>(j * s + b)] =
          (w[static_cast<std::size_t>(j * s + b)] - uu(j, 0) * e[static_cast<std::size_t>(b)]) / uu(j, j);
  for (std::int32_t i = 0; i < s; ++i)
    for (std::int32_t j = 0; j < s; ++j)
      d[static_cast<std::size_t>(j * s + i)] = 0.5 * (e[static_cast<std::size_t>(j * s + i)] + e[static_cast<std::size_t>(i * s + j)]);
  return d;
}

namespace factor_columns_internal {

Freeing way_out(const Layout& factors, const Values& theta, const FactorColumns& f, std::int32_t c, std::int32_t& iter) {
  Freeing out;
  const std::int32_t s = f.q - c;
  std::vector<double> d = slopes_out_of_zero_column(parameters_of(factors, theta), f.m, c + 1, iter);
  if (d.size() != static_cast<std::size_t>(s * s)) {
    evaluate(factors, theta);
    return out;
  }
  std::vector<double> w;
  if (!linalg::symmetric_eigen(d, s, w) || !(w[static_cast<std::size_t>(s - 1)] > maximise.aiconv_norm)) {
    evaluate(factors, theta);
    return out;
  }
  std::vector<double> v(d.begin() + (s - 1) * s, d.begin() + s * s);
  double top = 0.0;
  for (const double x : v) top = std::max(top, std::abs(x));
  if (v[0] < 0.0)
    for (double& x : v) x = -x;
  v[0] = std::max(v[0], 0.1 * top);
  const double eps = probe_scale(f, theta, c);
  std::vector<double> u(static_cast<std::size_t>(s));
  for (std::int32_t b = 0; b < s; ++b) u[static_cast<std::size_t>(b)] = eps * v[static_cast<std::size_t>(b)] / top;
  {
    const ProbesNotKept probes;
    evaluate(factors, with_column(theta, f, c, u));
    Values g;
    std::vector<double> info;
    derivatives_here(iter, g, info);
    const std::int32_t n = estimates.nparm;
    for (std::int32_t a = 0; a < s; ++a) {
      const std::int32_t pa = f.at(c + a, c);
      u[static_cast<std::size_t>(a)] = estimates.parvec(pa);
    }
    for (std::int32_t a = 0; a < s; ++a) {
      const std::int32_t pa = f.at(c + a, c);
      out.slope += 0.5 * u[static_cast<std::size_t>(a)] * g[static_cast<std::size_t>(pa)];
      for (std::int32_t b = 0; b < s; ++b) {
        const std::int32_t pb = f.at(c + b, c);
        out.information += 0.25 * u[static_cast<std::size_t>(a)] * u[static_cast<std::size_t>(b)] *
                           info[static_cast<std::size_t>((pb - 1) * n + pa - 1)];
      }
    }
  }
  evaluate(factors, theta);
  if (!(out.slope > 0.0) || !(out.information > 0.0)) return out;
  out.rise = 0.5 * out.slope * out.slope / out.information;
  const double t = out.slope / out.information;
  out.column.resize(static_cast<std::size_t>(s));
  for (std::int32_t b = 0; b < s; ++b) out.column[static_cast<std::size_t>(b)] = std::sqrt(t) * u[static_cast<std::size_t>(b)];
  out.rises = true;
  return out;
}

// D = dlog L / dG of factor f (q x q by places, by columns) at the point
// theta where its columns at zero are the last ones, c0 .. r - 1, and the
// columns before them free: D_SS on the places S = c0 .. q - 1 from the
// probes of the first column at zero, and D T_c = 0 for the free columns
// (at the maximum of their rank; near it D is off by the order of the
// gradient), so that D = P' D_SS P, P x the part on S of x along the
// range of the free columns (x = T_free a + E_S s). Empty where the columns
// at zero are not the last ones, there are none, or the probes fail. A
// factor of full order has D whole from one pass (slopes_in_one_pass). The
// point theta is evaluated again at the end.
std::vector<double> factor_slopes(const Layout& factors, const Values& theta, const FactorColumns& f,
                                  std::int32_t& iter) {
  // A factor of full order: D itself, from one pass (with its columns at
  // zero or without).
  if (f.r == f.q) {
    std::vector<double> d = slopes_in_one_pass(factors, theta, f, iter);
    evaluate(factors, theta);
    return d;
  }
  const std::int32_t c0 = first_zero_column(f, theta), q = f.q;
  if (c0 < 0) return {};
  for (std::int32_t c = c0; c < f.r; ++c)
    if (theta[static_cast<std::size_t>(f.at(c, c))] != 0.0) return {};
  const std::int32_t s = q - c0;
  const std::vector<double> m = slopes_out_of_zero_column(parameters_of(factors, theta), f.m, c0 + 1, iter);
  evaluate(factors, theta);
  if (m.size() != static_cast<std::size_t>(s * s)) return {};
  const base::Vec<double> x = parameters_of(factors, theta);
  auto t = [&](std::int32_t b, std::int32_t c) { return x(f.at(b, c)); };
  // X = T_bot T_top^-1 (s x c0, by rows of S): x T_top = the row of T_bot.
  std::vector<double> xs(static_cast<std::size_t>(s * c0), 0.0);
  for (std::int32_t i = 0; i < s; ++i)
    for (std::int32_t j = c0 - 1; j >= 0; --j) {
      double v = t(c0 + i, j);
      for (std::int32_t k = j + 1; k < c0; ++k) v -= xs[static_cast<std::size_t>(i * c0 + k)] * t(k, j);
      xs[static_cast<std::size_t>(i * c0 + j)] = v / t(j, j);
    }
  auto pp = [&](std::int32_t i, std::int32_t a) {
    return a < c0 ? -xs[static_cast<std::size_t>(i * c0 + a)] : (a - c0 == i ? 1.0 : 0.0);
  };
  std::vector<double> d(static_cast<std::size_t>(q * q), 0.0);
  for (std::int32_t a = 0; a < q; ++a)
    for (std::int32_t b = 0; b < q; ++b) {
      double v = 0.0;
      for (std::int32_t i = 0; i < s; ++i)
        for (std::int32_t j = 0; j < s; ++j) v += pp(i, a) * m[static_cast<std::size_t>(j * s + i)] * pp(j, b);
      d[static_cast<std::size_t>(b * q + a)] = v;
    }
  return d;
}

// The bounded variances at zero checked at a point where the steps have
// converged (theta, its log L xlike; gx and ix the first derivatives and
// the average information there, in the parameters, each variance at zero
// at its working pivot t0): the slope of log L in v is g_t / (2 t0) and
// its information I_tt / (4 t0^2). Those whose quadratic model promises
// at least at_least are freed together to the model's maximum (else a
// quarter and a sixteenth of it); true where log L rose, theta and xlike
// then at the new point.
// The way out of a boundary taken at the first of its whole step, a quarter
// and a sixteenth of it that raises log L above xlike (trial_at gives the
// point at a share, none where the share leaves the boundary no farther
// than its threshold): theta and xlike then at that point and the line
// "Out of <what> log L rises by about <rise>: freed"; else the equations
// back at theta.
bool freed_along(const Layout& factors, Values& theta, double& xlike,
                 const std::function<std::optional<Values>(double)>& trial_at, const std::string& what, double rise) {
  for (const double share : {1.0, 0.25, 0.0625}) {
    const std::optional<Values> trial = trial_at(share);
    if (!trial) break;
    const double at = evaluate(factors, *trial);
    if (at > xlike) {
      say_in_iterates(" *** Out of " + what + " log L rises by about " + base::printed("%.1e", rise) +
                      ": freed, from log L = " + base::printed("%.6f", at));
      theta = *trial;
      xlike = at;
      return true;
    }
  }
  evaluate(factors, theta);
  return false;
}

bool free_variances(const Layout& factors, Values& theta, double& xlike, const Values& gx,
                    const std::vector<double>& ix, double at_least, std::int32_t iter) {
  const std::int32_t n = estimates.nparm;
  std::vector<std::pair<std::int32_t, double>> out;
  double rise = 0.0;
  const auto at_zero = [&](std::int32_t p) {
    return bounded_variance(p) && free_parameter(p) && theta[static_cast<std::size_t>(p)] == 0.0;
  };
  // In the factor form a variance at zero is 0 in the equations, where its
  // slope by the factor is 0: its slope and information come from a pass
  // off the point, each variance at zero at its working pivot (as the
  // equations of the inverses hold it at the point itself). That pass is
  // no candidate for the best point: where the slope out of zero promises
  // less than the criterion, log L there can lie above the point's, and
  // beside a PEQ effect the run then ended with the litter's variance at
  // zero at its working pivot in the summary and the solutions, the
  // point of BestPoint at 0.
  Values g_off;
  std::vector<double> i_off;
  if (given_point_in_factor_form()) {
    const ProbesNotKept probes;
    base::Vec<double> x = parameters_of(factors, theta);
    bool any = false;
    for (std::int32_t p = 1; p <= n; ++p)
      if (at_zero(p)) {
        x(p) = variance_at_zero_factor(p);
        any = true;
      }
    if (any) {
      for (std::int32_t p = 1; p <= n; ++p) estimates.parvec(p) = x(p);
      double f = 0.0, off_like = 0.0;
      loglike(estimates.parvec, n, f, off_like, 1);
      derivatives_here(iter, g_off, i_off);
      equations_at(factors, theta);
    }
  }
  const Values& gz = g_off.empty() ? gx : g_off;
  const std::vector<double>& iz = g_off.empty() ? ix : i_off;
  for (std::int32_t p = 1; p <= n; ++p) {
    if (!at_zero(p)) continue;
    const double t0 = variance_at_zero_factor(p);
    const double g = gz[static_cast<std::size_t>(p)] / (2.0 * t0);
    const double info = iz[static_cast<std::size_t>((p - 1) * n + p - 1)] / (4.0 * t0 * t0);
    if (!(g > 0.0) || !(info > 0.0) || !std::isfinite(g / info) || 0.5 * g * g / info < at_least) continue;
    out.emplace_back(p, g / info);
    rise += 0.5 * g * g / info;
  }
  if (out.empty()) return false;
  std::string names;
  for (std::size_t k = 0; k < out.size(); ++k)
    names += std::string(k == 0 ? "" : ", ") + "\"" + std::string(base::trim_right(model.krandom(estimates.iparnos(1, out[k].first)))) +
             "\" " + std::to_string(parameter_row(out[k].first));
  const auto trial_at = [&](double share) -> std::optional<Values> {
    Values trial = theta;
    for (const auto& [p, v] : out) {
      if (!(share * v > variance_threshold(p))) return std::nullopt;
      trial[static_cast<std::size_t>(p)] = share * v;
    }
    return trial;
  };
  return freed_along(factors, theta, xlike, trial_at, "the variances at zero of " + names, rise);
}

// The columns at zero checked at a point where the steps have converged
// (theta, its log L xlike), or where the slope out of them is positive:
// the first column at zero of each factor whose way out promises at least
// at_least (the criterion, or the rise the steps at these ranks promise)
// is freed along it (the whole
// step to the quadratic model's maximum, else a quarter and a sixteenth of
// it); true where log L rose, theta and xlike then at the new point.
bool free_columns(const Layout& factors, Values& theta, double& xlike, std::int32_t& iter,
                  double at_least) {
  for (const FactorColumns& f : factors) {
    const std::int32_t c = first_zero_column(f, theta);
    if (c < 0) continue;
    const Freeing way = way_out(factors, theta, f, c, iter);
    if (!way.rises || way.rise < at_least) continue;
    const auto trial_at = [&](double share) -> std::optional<Values> {
      std::vector<double> u = way.column;
      for (double& x : u) x *= std::sqrt(share);
      if (!(u[0] * u[0] > column_threshold(f, c))) return std::nullopt;
      return with_column(theta, f, c, u);
    };
    const std::string what = "column " + std::to_string(c + 1) + " of the factor of \"" +
                             std::string(base::trim_right(model.krandom(f.m))) + "\"";
    if (freed_along(factors, theta, xlike, trial_at, what, way.rise)) return true;
  }
  return false;
}

// Factor f in theta in a new pivot order of its rows where it needs one
// (free_columns_first, step_rules/factor_columns_layout.h): its chart's
// values and the rows of its matrix (estimates.index) in that order, G as
// it was. True where it took one.
bool pivot_free_columns_first(const FactorColumns& f, Values& theta) {
  const std::int32_t q = f.q;
  ColumnChart t;
  t.q = q;
  t.r = f.r;
  t.d.assign(static_cast<std::size_t>(f.r), 0.0);
  t.l.assign(static_cast<std::size_t>(q * f.r), 0.0);
  for (std::int32_t c = 0; c < f.r; ++c) {
    t.d[static_cast<std::size_t>(c)] = theta[static_cast<std::size_t>(f.at(c, c))];
    for (std::int32_t b = c + 1; b < q; ++b) t.l[static_cast<std::size_t>(c * q + b)] = theta[static_cast<std::size_t>(f.at(b, c))];
  }
  std::vector<std::int32_t> index(static_cast<std::size_t>(q));
  std::vector<double> thresholds(static_cast<std::size_t>(q));
  for (std::int32_t b = 0; b < q; ++b) {
    index[static_cast<std::size_t>(b)] = estimates.index(b + 1, f.m);
    thresholds[static_cast<std::size_t>(b)] = zero_pivot_threshold(f.m, index[static_cast<std::size_t>(b)]);
  }
  const PivotedColumns p = free_columns_first(t, thresholds);
  if (!p.taken) return false;
  for (std::int32_t c = 0; c < f.r; ++c) {
    theta[static_cast<std::size_t>(f.at(c, c))] = p.chart.d[static_cast<std::size_t>(c)];
    for (std::int32_t b = c + 1; b < q; ++b) theta[static_cast<std::size_t>(f.at(b, c))] = p.chart.l[static_cast<std::size_t>(c * q + b)];
  }
  for (std::int32_t b = 0; b < q; ++b)
    estimates.index(b + 1, f.m) = index[static_cast<std::size_t>(p.rows[static_cast<std::size_t>(b)])];
  return true;
}

}  // namespace factor_columns_internal

}  // namespace tarsil
