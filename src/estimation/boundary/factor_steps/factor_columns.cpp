// Projected Newton steps of a matrix fitted at reduced rank in the chart of
// its factor's columns, T_c = sqrt(d_c) l_c, d_c >= 0 a bound that a step
// reaches: the first derivatives and the average information in the
// elements of T (the equations carry T itself, so that a column at zero is
// exactly 0 in them) carried to the chart by its Jacobian.
#include "estimation/boundary/factor_steps/factor_columns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "estimation/boundary/boundary_rank.h"
#include "estimation/boundary/factor_steps/factor_chart.h"
#include "estimation/boundary/factor_steps/factor_curvature.h"
#include "estimation/boundary/factor_steps/factor_freeing.h"
#include "estimation/boundary/probes_not_kept.h"
#include "estimation/step_rules/convergence.h"
#include "estimation/step_rules/covariance_chart.h"
#include "estimation/step_rules/curvature_from_gradients.h"
#include "estimation/step_rules/factor_columns_layout.h"
#include "estimation/step_rules/left_out_curvature.h"
#include "estimation/step_rules/trust_region_step.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/information/weight_derivs.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/maximisers/jacobians.h"
#include "estimation/maximisers/line_search.h"
#include "linalg/qjroutines.h"
#include "linalg/symmetric_eigen.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"

namespace tarsil {

namespace factor_columns_internal {

// The solve of a step's system a x = g over the free parameters (a, n x n
// by columns): over the eigenvectors of a itself, or under MACE weights of
// a random effect's matrix of order 2 or more of a scaled to a unit
// diagonal. There the residual's elements stand on a scale of their own
// in standard units (the two-trait groups in the unit 0.007: the first
// diagonal of the residual's factor 1.2e3 beside the group matrix's 0.7,
// its information 1.2e-4 beside 1.4e4), and the way along which the
// matrix's variance of a trait falls as the residual's element of that
// trait rises against it, the records' residual variances held, an
// eigenvector whose eigenvalue stood below 1e-10 of the largest: left out,
// the steps stopped 1.8e-3 below the maximum, converged by a promise of
// 9e-8. So too, where the solve over the eigenvectors would leave a
// direction out, in a random regression of one trait whose CANEIG penalty
// the factor form takes: the chart there can hold a pivot of the second
// matrix at the limit for small pivots (1e-3 in standard units, its
// information 1.3e7) beside loadings of its column whose information is
// 0.09; over the eigenvectors the directions below 1e-10 of the largest
// eigenvalue were left out, and no point along the rest of the step rose
// (records without a permanent variance: factor 0 ended 11.3 below its
// maximum, status 4).
std::vector<double> solve_step(const std::vector<double>& a, const std::vector<double>& g, int n, bool* definite = nullptr) {
  if (weights_follow_a_joint_matrix()) return linalg::solve_equilibrated_over_eigenvectors(a, g, n, definite);
  bool whole = false;
  std::vector<double> x = linalg::solve_over_eigenvectors(a, g, n, &whole);
  if (!whole && options.randreg && numbers.nq == 1 && penalty_carried_in_factor_form())
    return linalg::solve_equilibrated_over_eigenvectors(a, g, n, definite);
  if (definite != nullptr) *definite = whole;
  return x;
}

// A diagonal that keep_floors holds (of a matrix whose rank cannot be
// lowered: the residual's) at the built-in limit for small pivots, its
// slope gx at the point theta pointing below it, where holding it there
// costs more than the criterion (held_pivot_cost's rule): the limit goes
// down once (lower_pivot_limit), as on the road of the inverses, and the
// steps go on under the lower floor, so that a residual far below its
// trait's unit (in a model with covariables the unit is the spread of the
// records within the classes of the fixed effects) is not held above its
// maximum. True where it went down.
bool lower_limit_of_held_floors(const Layout& factors, const Values& theta, const Values& gx,
                                double criterion, double xlike) {
  const double before = std::abs(numbers.psmall);
  const double cost = held_floors_cost(factors, theta, gx);
  if (!(cost > criterion) || !lower_pivot_limit()) return false;
  say_in_iterates(" *** A variance held at the limit for small pivots, " + base::printed("%.1e", before) +
                  " times its trait's variance, costs about " + base::printed("%.1e", cost) +
                  " in log L: the steps go on with the limit " + base::printed("%.1e", numbers.psmall) +
                  " from log L = " + base::printed("%.6f", xlike));
  return true;
}

// Each free column whose d_c the step left at or below the threshold of a
// row at zero is at zero, exactly: true where any was.
bool columns_to_zero(const Layout& factors, Values& theta) {
  bool any = false;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    double& v = theta[static_cast<std::size_t>(p)];
    if (!bounded_variance(p) || v == 0.0 || v > variance_threshold(p)) continue;
    v = 0.0;
    any = true;
  }
  for (const FactorColumns& f : factors)
    for (std::int32_t c = 0; c < f.r; ++c) {
      double& d = theta[static_cast<std::size_t>(f.at(c, c))];
      if (d == 0.0 || d > column_threshold(f, c)) continue;
      d = 0.0;
      for (std::int32_t b = c + 1; b < f.q; ++b) theta[static_cast<std::size_t>(f.at(b, c))] = 0.0;
      any = true;
    }
  return any;
}

std::int32_t rank_of(const FactorColumns& f, const Values& theta) {
  std::int32_t r = 0;
  for (std::int32_t c = 0; c < f.r; ++c) r += theta[static_cast<std::size_t>(f.at(c, c))] != 0.0 ? 1 : 0;
  return r;
}

std::string ranks_said(const Layout& factors, const Values& theta) {
  std::string s;
  for (std::size_t k = 0; k < factors.size(); ++k)
    s += std::string(k == 0 ? "" : ", ") + "\"" + std::string(base::trim_right(model.krandom(factors[k].m))) + "\" at rank " +
         std::to_string(rank_of(factors[k], theta));
  // The diagonal matrices with variances at zero.
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    std::int32_t zeros = 0;
    for (std::int32_t p = 1; p <= estimates.nparm; ++p)
      if (estimates.iparnos(1, p) == m && bounded_variance(p) && theta[static_cast<std::size_t>(p)] == 0.0) ++zeros;
    if (zeros > 0)
      s += ", \"" + std::string(base::trim_right(model.krandom(m))) + "\" with " + std::to_string(zeros) +
           (zeros == 1 ? " variance" : " variances") + " at zero";
  }
  return s;
}

// Where no step rises from the point in a random regression of several
// traits whose CANEIG penalty the factor form takes, what the hand-over of
// the inverses' road did with it: a column whose pivot stands at or below
// the threshold of a row at zero is at zero, and one held at its floor
// (the limit for small pivots) is at zero where log L there is no lower
// (rounding aside), smallest pivot first; true where any went to zero
// (the steps go on from there). The iterates of AI-REML hold a pivot going
// to zero at the limit, and from that column at the rank fitted (its
// slope 6.4e3, the curvature of its tiny loadings) no step rose: status 4,
// 35 below the maximum at the lower rank. xlike is log L at theta.
bool held_columns_to_zero(const Layout& factors, Values& theta, double& xlike) {
  if (!options.randreg || numbers.nq < 2 || !penalty_carried_in_factor_form()) return false;
  bool any = columns_to_zero(factors, theta);
  if (any) xlike = evaluate(factors, theta);
  struct Column {
    std::size_t k;
    std::int32_t c;
    double d;
  };
  std::vector<Column> held;
  for (std::size_t k = 0; k < factors.size(); ++k)
    for (std::int32_t c = 0; c < factors[k].r; ++c) {
      const std::int32_t p = factors[k].at(c, c);
      const double d = theta[static_cast<std::size_t>(p)];
      if (d > 0.0 && d <= parameter_floor(p) * (1.0 + 1e-9)) held.push_back({k, c, d});
    }
  std::sort(held.begin(), held.end(), [](const Column& a, const Column& b) { return a.d < b.d; });
  for (const Column& h : held) {
    const FactorColumns& f = factors[h.k];
    Values trial = theta;
    for (std::int32_t b = h.c; b < f.q; ++b) trial[static_cast<std::size_t>(f.at(b, h.c))] = 0.0;
    const double at = evaluate(factors, trial);
    if (!(at >= xlike - 1e-9 * std::max(1.0, std::abs(xlike)))) continue;
    theta = trial;
    xlike = at;
    any = true;
    say_in_iterates(" *** A column of a factor held at the limit for small pivots goes to zero: " + ranks_said(factors, theta) +
                    ", from log L = " + base::printed("%.6f", xlike));
  }
  xlike = evaluate(factors, theta);
  return any;
}

// The slope of log L out of the first column at zero of factor f, the
// largest eigenvalue of D on its places and after (D of the factor by
// places, q x q by columns; -infinity where it has no column at zero or D
// is not known).
double slope_out(const FactorColumns& f, const Values& theta, const std::vector<double>& d) {
  const std::int32_t c = first_zero_column(f, theta), q = f.q;
  if (c < 0 || d.size() != static_cast<std::size_t>(q * q)) return -HUGE_VAL;
  const std::int32_t s = q - c;
  std::vector<double> block(static_cast<std::size_t>(s * s)), w;
  for (std::int32_t j = 0; j < s; ++j)
    for (std::int32_t i = 0; i < s; ++i) block[static_cast<std::size_t>(j * s + i)] = d[static_cast<std::size_t>((c + j) * q + c + i)];
  if (!linalg::symmetric_eigen(block, s, w)) return -HUGE_VAL;
  return w[static_cast<std::size_t>(s - 1)];
}

}  // namespace factor_columns_internal

namespace factor_columns_internal {

// What the steps learnt of the curvature the Newton matrix leaves out, at
// one set of free parameters and ranks (learnt afresh where either
// changes).
struct Learnt {
  std::vector<std::int32_t> free;
  std::string ranks;
  step_rules::LeftOutCurvature left;
  // Whether the Newton matrix from differences of the gradient failed at
  // these free parameters and ranks (not definite, or its step did not
  // rise whole), at what log L, and how often: it is formed again only
  // near the maximum, once a step rose from that log L by less than the
  // criterion (a failure far below the maximum says nothing of the
  // curvature near it, and the rule that ends the steps there asks for a
  // Newton matrix that is definite), at most kDifferencesFailures failures
  // in all at these free parameters and ranks.
  bool differences_failed = false;
  double failed_at = 0.0;
  int differences_failures = 0;
};

// The failures of the Newton matrix from differences of the gradient at
// one set of free parameters and ranks after which it is not formed
// again there (each costs a derivative pass for each free parameter).
inline constexpr int kDifferencesFailures = 3;

// Whether the Newton matrix from differences may be formed again after a
// failure: a step rose since, the last by less than the criterion
// (near), and the failures have not reached their bound.
bool differences_tried_again(const Learnt& learnt, double xlike, bool near) {
  return !learnt.differences_failed ||
         (near && xlike > learnt.failed_at && learnt.differences_failures < kDifferencesFailures);
}

// A failure of the Newton matrix from differences at log L xlike.
void differences_fail(Learnt& learnt, double xlike) {
  learnt.differences_failed = true;
  learnt.failed_at = xlike;
  ++learnt.differences_failures;
}

// D = dlog L / dG on the places after the rank of factor f (r .. q - 1,
// (q - r) x (q - r) by columns) at the point theta, every column free: the
// gradient in T gives D T alone, not D on the null space of T', so that
// the curvature of a small last column's loadings is missing. One slopes
// pass for each place i after the rank, with T_i,r-1 moved by e: the
// change in the gradient over e is the Hessian's column in T, 2 D_i. plus
// the part of the information, which (dG of the last column's elements of
// the order of that column) the average information gives to that order;
// gx and ix the first derivatives and the information at theta. Empty
// where a pass fails. The point theta is evaluated again at the end.
std::vector<double> slopes_after_rank(const Layout& factors, const Values& theta, const FactorColumns& f,
                                      const Values& gx, const std::vector<double>& ix, std::int32_t& iter) {
  const std::int32_t q = f.q, r = f.r, c = r - 1, s = q - r, n = estimates.nparm;
  const double d = theta[static_cast<std::size_t>(f.at(c, c))];
  if (s < 1 || !(d > 0.0)) return {};
  const base::Vec<double> x = parameters_of(factors, theta);
  const double e = probe_scale(f, theta, c);
  std::vector<double> block(static_cast<std::size_t>(s * s), 0.0);
  bool ok = true;
  {
    const ProbesNotKept probes;
    for (std::int32_t i = r; i < q && ok; ++i) {
      const std::int32_t pi = f.at(i, c);
      Values probe = theta;
      probe[static_cast<std::size_t>(pi)] += e / std::sqrt(d);
      if (!(evaluate(factors, probe) > -1e35)) {
        ok = false;
        break;
      }
      const double moved = estimates.parvec(pi) - x(pi);
      const Values g = slopes_here(iter);
      if (!(std::abs(moved) > 0.0)) ok = false;
      for (std::int32_t j = r; j < q && ok; ++j) {
        const std::int32_t pj = f.at(j, c);
        const double h = (g[static_cast<std::size_t>(pj)] - gx[static_cast<std::size_t>(pj)]) / moved;
        block[static_cast<std::size_t>((i - r) * s + j - r)] = 0.5 * (h + ix[static_cast<std::size_t>((pi - 1) * n + pj - 1)]);
        ok = std::isfinite(block[static_cast<std::size_t>((i - r) * s + j - r)]);
      }
    }
  }
  evaluate(factors, theta);
  if (!ok) return {};
  for (std::int32_t i = 0; i < s; ++i)
    for (std::int32_t j = 0; j < i; ++j) {
      const double m = 0.5 * (block[static_cast<std::size_t>(i * s + j)] + block[static_cast<std::size_t>(j * s + i)]);
      block[static_cast<std::size_t>(i * s + j)] = block[static_cast<std::size_t>(j * s + i)] = m;
    }
  return block;
}

// D of factor f (q x q by places, by columns) at the point theta, every
// column free, from the gradient gx in T (2 D T, on the elements the
// factor carries) and D on the places after the rank (block, from
// slopes_after_rank): the q (q + 1) / 2 elements of D solved from those
// equations, as many. Empty where they do not fix D.
std::vector<double> slopes_at_rank_fitted(const Layout& factors, const Values& theta, const FactorColumns& f,
                                          const Values& gx, const std::vector<double>& block) {
  const std::int32_t q = f.q, r = f.r, s = q - r;
  if (block.size() != static_cast<std::size_t>(s * s)) return {};
  const base::Vec<double> x = parameters_of(factors, theta);
  // The unknowns: D_ab, a <= b, at place a * q + b.
  std::vector<std::int32_t> index(static_cast<std::size_t>(q * q), -1);
  auto unknown = [&](std::int32_t a, std::int32_t b) -> std::int32_t& { return index[static_cast<std::size_t>(a * q + b)]; };
  std::int32_t u = 0;
  for (std::int32_t a = 0; a < q; ++a)
    for (std::int32_t b = a; b < q; ++b) unknown(a, b) = unknown(b, a) = u++;
  std::vector<std::vector<double>> rows;
  std::vector<double> rhs;
  for (std::int32_t c = 0; c < r; ++c)
    for (std::int32_t b = c; b < q; ++b) {
      std::vector<double> row(static_cast<std::size_t>(u), 0.0);
      for (std::int32_t a = c; a < q; ++a) row[static_cast<std::size_t>(unknown(b, a))] += x(f.at(a, c));
      rows.push_back(row);
      rhs.push_back(0.5 * gx[static_cast<std::size_t>(f.at(b, c))]);
    }
  for (std::int32_t i = 0; i < s; ++i)
    for (std::int32_t j = i; j < s; ++j) {
      std::vector<double> row(static_cast<std::size_t>(u), 0.0);
      row[static_cast<std::size_t>(unknown(r + i, r + j))] = 1.0;
      rows.push_back(row);
      rhs.push_back(block[static_cast<std::size_t>(i * s + j)]);
    }
  // The normal equations (the system is square where T has full column rank).
  std::vector<double> ata(static_cast<std::size_t>(u * u), 0.0), atb(static_cast<std::size_t>(u), 0.0);
  for (std::size_t k = 0; k < rows.size(); ++k)
    for (std::int32_t i = 0; i < u; ++i) {
      atb[static_cast<std::size_t>(i)] += rows[k][static_cast<std::size_t>(i)] * rhs[k];
      for (std::int32_t j = 0; j < u; ++j)
        ata[static_cast<std::size_t>(j * u + i)] += rows[k][static_cast<std::size_t>(i)] * rows[k][static_cast<std::size_t>(j)];
    }
  bool definite = false;
  const std::vector<double> sol = linalg::solve_over_eigenvectors(ata, atb, u, &definite);
  if (!definite) return {};
  std::vector<double> dg(static_cast<std::size_t>(q * q), 0.0);
  for (std::int32_t a = 0; a < q; ++a)
    for (std::int32_t b = 0; b < q; ++b) dg[static_cast<std::size_t>(b * q + a)] = sol[static_cast<std::size_t>(unknown(a, b))];
  return dg;
}


// The curvature of log L itself in the free parameters of the chart (nf x
// nf by columns, minus the Hessian: the Newton matrix's sign), from the
// change of the gradient in the chart as each free parameter moves alone by
// a thousandth of its standard error (af: the information in the chart on
// the free parameters; gf: the gradient there; ix, dg: as in_chart takes
// them): one slopes pass each, none of these points kept. Beside a PEQ
// matrix the average information misjudged the curvature so far that the
// steps that took it were cut back to a tenth and less and crept, each rise
// some 0.75 of the last. Empty where a pass fails or the matrix is not
// positive definite. The equations are left at the last probe.
std::vector<double> observed_curvature(const Layout& factors, const Values& theta,
                                       const std::vector<std::int32_t>& free, const std::vector<double>& gf,
                                       const std::vector<double>& af, const std::vector<double>& ix,
                                       const std::vector<std::vector<double>>& dg, std::int32_t& iter) {
  const std::size_t nf = free.size();
  std::vector<double> h(nf * nf, 0.0);
  {
    const ProbesNotKept probes;
    for (std::size_t u = 0; u < nf; ++u) {
      const double info = af[u * nf + u];
      if (!(info > 0.0) || !std::isfinite(info)) return {};
      const double step = 1e-3 / std::sqrt(info);
      Values probe = theta;
      probe[static_cast<std::size_t>(free[u])] += step;
      if (!(evaluate(factors, probe) > -1e35)) return {};
      const InChart at = in_chart(factors, probe, slopes_here(iter), ix, dg);
      for (std::size_t v = 0; v < nf; ++v) {
        h[u * nf + v] = -(at.g[static_cast<std::size_t>(free[v])] - gf[v]) / step;
        if (!std::isfinite(h[u * nf + v])) return {};
      }
    }
  }
  for (std::size_t u = 0; u < nf; ++u)
    for (std::size_t v = 0; v < u; ++v) h[u * nf + v] = h[v * nf + u] = 0.5 * (h[u * nf + v] + h[v * nf + u]);
  std::vector<double> vectors = h, values;
  if (!linalg::symmetric_eigen(vectors, static_cast<int>(nf), values) || !(values[0] > 0.0)) return {};
  return h;
}

}  // namespace factor_columns_internal

// The iterates between two formations of D at one set of ranks.
inline constexpr std::int32_t kRefreshSlopes = 4;

// The models whose steps in a layout with a PEQ matrix take the curvature
// of log L from the change of its slopes (observed_curvature: a slopes pass
// for each free parameter at every iterate); larger ones, and the other
// layouts, keep the average information with the chart's curvature,
// corrected along the step before.
inline constexpr std::int64_t kObservedCurvatureUpTo = 20000;

// The road of the trust region: models above kDifferencesUpTo (there the
// steps take differences of the gradient at the same ranks, as above) and
// up to kTrustRegionUpTo, in free parameters at the entry times equations,
// whose factors are all fitted at reduced rank (no factor of full order,
// no diagonal matrix whose variances are bounded, no PEQ matrix), the
// residual of one class free. There the residual's factor is in the chart
// of its matrix's elements, the step is that of the trust region over the
// Newton matrix (the average information less the chart's curvature, and
// where its step promises less than kNearMaximum the curvature of log L
// itself, learnt along its own Newton steps in a few slopes passes, or
// from differences of the gradient, one slopes pass for each free
// parameter, where that step reaches the region's edge), and the region grows and shrinks by how far the rise meets
// its model's promise. Six environments at PC rank 5 whose maximum lies at
// rank 3 (36 to 41 free parameters on 959 equations, the residual's last
// conditional variance 0.035 in standard units, a third of its standard
// error above zero), at a criterion of 1e-9: 13 iterates in all, 4 after
// the last change of rank, where the steps of the average information with
// the curvature they learnt took 24 and 16 (log L along the residual's
// factor is far from quadratic there; along its elements far less so).
inline constexpr std::int64_t kTrustRegionUpTo = 100000;
inline constexpr double kNearMaximum = 1.0;
// The tries of a step within the region, each a quarter as long as the one
// before that did not rise.
inline constexpr int kTrustTries = 12;
inline constexpr double kLongestExtrapolation = 16.0;

namespace factor_columns_internal {

// Whether the steps of the layout take the road of the trust region.
bool trust_region_road(const Layout& factors) {
  for (const FactorColumns& f : factors)
    if (f.r >= f.q || f.m == residualvars.krndpeq) return false;
  std::int64_t free = 0;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (bounded_variance(p)) return false;
    free += free_parameter(p) ? 1 : 0;
  }
  const std::int64_t size = free * mmequations.neqns;
  return size > kDifferencesUpTo && size <= kTrustRegionUpTo && !residual_in_chart().empty();
}

// The columns of the factors that a step along `along` (over the free
// parameters `free`) as short as `alpha` of it already runs through their
// threshold of zero, from theta where they stand above it.
std::vector<std::pair<std::size_t, std::int32_t>> columns_run_through(const Layout& factors, const Values& theta,
                                                                      const std::vector<std::int32_t>& free,
                                                                      const std::vector<double>& along, double alpha) {
  Values trial = theta;
  for (std::size_t u = 0; u < free.size(); ++u) trial[static_cast<std::size_t>(free[u])] += alpha * along[u];
  std::vector<std::pair<std::size_t, std::int32_t>> through;
  for (std::size_t k = 0; k < factors.size(); ++k)
    for (std::int32_t c = 0; c < factors[k].r; ++c) {
      const auto head = static_cast<std::size_t>(factors[k].at(c, c));
      if (theta[head] != 0.0 && trial[head] <= column_threshold(factors[k], c)) through.emplace_back(k, c);
    }
  return through;
}

// The step onto the face of the columns `through` at zero: those columns'
// elements to 0, the other free parameters by the quadratic model of the
// matrix `model` (nf x nf over `free`, gradient g) given that move,
// A_FF d_F = g_F - A_FZ d_Z. Empty where that system is not definite or no
// free parameter is left. (The step of the information in the head of a
// small column, whose information is of the order of its square, is far
// too long: every shortening of it still runs the column through zero, and
// the point with the column at zero and the other parameters moved along
// a share of that step lies lower than the point in hand.)
std::vector<double> step_onto_face(const Layout& factors, const Values& theta, const std::vector<std::int32_t>& free,
                                   const std::vector<double>& model, const std::vector<double>& g,
                                   const std::vector<std::pair<std::size_t, std::int32_t>>& through) {
  const int nf = static_cast<int>(free.size());
  std::vector<bool> on_face(free.size(), false);
  for (const auto& [k, c] : through)
    for (std::int32_t b = c; b < factors[k].q; ++b) {
      const auto it = std::find(free.begin(), free.end(), factors[k].at(b, c));
      if (it != free.end()) on_face[static_cast<std::size_t>(it - free.begin())] = true;
    }
  std::vector<int> rest;
  for (int u = 0; u < nf; ++u)
    if (!on_face[static_cast<std::size_t>(u)]) rest.push_back(u);
  const int nr = static_cast<int>(rest.size());
  if (nr == 0 || nr == nf) return {};
  std::vector<double> along(static_cast<std::size_t>(nf), 0.0);
  for (int u = 0; u < nf; ++u)
    if (on_face[static_cast<std::size_t>(u)]) along[static_cast<std::size_t>(u)] = -theta[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])];
  std::vector<double> a(static_cast<std::size_t>(nr * nr)), rhs(static_cast<std::size_t>(nr));
  for (int i = 0; i < nr; ++i) {
    const int u = rest[static_cast<std::size_t>(i)];
    double r = g[static_cast<std::size_t>(u)];
    for (int v = 0; v < nf; ++v)
      if (on_face[static_cast<std::size_t>(v)]) r -= model[static_cast<std::size_t>(v * nf + u)] * along[static_cast<std::size_t>(v)];
    rhs[static_cast<std::size_t>(i)] = r;
    for (int j = 0; j < nr; ++j)
      a[static_cast<std::size_t>(j * nr + i)] = model[static_cast<std::size_t>(rest[static_cast<std::size_t>(j)] * nf + u)];
  }
  bool definite = false;
  const std::vector<double> d = linalg::solve_over_eigenvectors(a, rhs, nr, &definite);
  if (!definite) return {};
  for (int i = 0; i < nr; ++i) along[static_cast<std::size_t>(rest[static_cast<std::size_t>(i)])] = d[static_cast<std::size_t>(i)];
  return along;
}

}  // namespace factor_columns_internal

ActiveSetEnd factor_column_steps(std::int32_t& iter, double& xlike, std::int32_t limit, double* held_cost) {
  using namespace factor_columns_internal;
  // Every derivative pass of the steps (a slopes pass for each free
  // parameter where they observe the curvature) takes the residual
  // parameters' traces from one pass over the subjects.
  const derivatives::ResidualTracesBySubject by_subject;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  Layout factors;
  if (!factor_columns_of_point(factors)) return ActiveSetEnd::not_taken;
  bool trust = trust_region_road(factors);
  if (trust) factors.kept = residual_in_chart();
  const std::int32_t n = estimates.nparm;
  const double criterion = maximise.aiconv_like;
  // The point and its scales as the steps found them: a layout with a PEQ
  // matrix whose first step rises nowhere goes back to the road it came
  // from (a point far from the maximum, a pivot of the PEQ matrix at the
  // limit: neither the Newton step nor that of the average information
  // rose at any halving).
  bool with_peq = false;
  for (const FactorColumns& f : factors) with_peq = with_peq || f.m == residualvars.krndpeq;
  std::optional<EstimatesBlock> entry;
  if (with_peq) entry = estimates;
  const std::int32_t iter_at_entry = iter;
  std::string face_ranks;
  std::int32_t face_start = 1;
  // The ranks at which a step towards a face that the rule on the last
  // rise would have ended at did not reach it (the line search cut it
  // short): there that rule holds again.
  std::string face_missed;
  Values theta = chart_of(factors, estimates.parbest);
  keep_floors(factors, theta);
  const base::Vec<bool> logs_at_entry = estimates.logdiagonals, parlogs_at_entry = estimates.parlogs;
  xlike = evaluate(factors, theta);
  // The steps hold every diagonal on its natural scale; the best point,
  // which a step replaces only where it rises above it (a continuation
  // from the point of its own file keeps that point where none does), is
  // taken to that scale too: read with the steps' scales, a variance held
  // on the log scale is another matrix (a continuation of a factor-analytic
  // fit from its maximum ended 4.7 below it, with status 4).
  bool scales_changed = false;
  for (std::int32_t m = 0; m <= numbers.krand; ++m) scales_changed = scales_changed || logs_at_entry(m) != estimates.logdiagonals(m);
  for (std::int32_t p = 1; p <= n; ++p) scales_changed = scales_changed || parlogs_at_entry(p) != estimates.parlogs(p);
  if (scales_changed) {
    const base::Vec<double> x = parameters_of(factors, theta);
    for (std::int32_t p = 1; p <= n; ++p) estimates.parbest(p) = x(p);
  }
  const std::int32_t most = maximise.aireml_its > 0 ? std::max(limit, 3) : 30;
  std::int32_t columns = 0;
  for (const FactorColumns& f : factors) columns += f.r;
  const std::int32_t most_in_all = most * (columns + 1);
  double last_gain = 0.0, gain_before = 0.0;
  // Whether the last step that rose met its model's promise
  // (met_its_promise, in the loop).
  bool last_met = false;
  // The radius of the trust region, in the free parameters over their
  // standard errors by the average information (0: not set yet).
  double radius = 0.0;
  // The curvature learnt along the steps at the free parameters and ranks
  // in hand, and the last step with the gradient at its start.
  Learnt learnt;
  std::vector<std::vector<double>> dg;
  std::string dg_ranks;
  std::int32_t dg_at = 0;
  std::vector<std::vector<double>> after_rank;
  // A PEQ matrix among the factors: the steps take the curvature of log L
  // itself where the model is small enough (observed_curvature).
  const bool observe = with_peq && mmequations.neqns <= kObservedCurvatureUpTo;
  // The end: converged where no column at zero is freed, else on.
  // Whether D of every factor was formed whole at the point theta in hand
  // (factors of full order, at every iterate): the slopes out of their
  // columns at zero are then known without probes.
  bool slopes_known = false;
  // Whether every factor is of full order (D whole from one pass).
  bool one_pass = true;
  for (const FactorColumns& f : factors) one_pass = one_pass && f.r == f.q;
  std::vector<std::size_t> all(factors.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  // A layout with a diagonal matrix whose variances are bounded in the
  // chart: its steps judge convergence as AI-REML does, as those of
  // factors of full order.
  bool beside_diagonal = false;
  for (std::int32_t p = 1; p <= n && !beside_diagonal; ++p) beside_diagonal = bounded_variance(p);
  // The factors whose rows take a new pivot order (pivot_free_columns_first):
  // the point evaluated again in it (G as it stood) and the best one, what
  // was learnt in the old chart dropped.
  const auto take_pivot_orders = [&]() {
    std::string said;
    for (const FactorColumns& f : factors) {
      if (!pivot_free_columns_first(f, theta)) continue;
      std::string rows;
      for (std::int32_t b = 1; b <= f.q; ++b) rows.append(" ").append(std::to_string(estimates.index(b, f.m)));
      said += std::string(said.empty() ? "" : ", ") + "\"" + std::string(base::trim_right(model.krandom(f.m))) + "\" by rows" + rows;
    }
    if (said.empty()) return;
    xlike = evaluate(factors, theta);
    for (std::int32_t p = 1; p <= n; ++p) estimates.parbest(p) = estimates.parvec(p);
    estimates.xbest = xlike;
    dg.clear();
    after_rank.clear();
    learnt = Learnt{};
    slopes_known = false;
    say_in_iterates(" *** The factor of " + said + " in a new pivot order, its columns at zero last: log L = " +
                    base::printed("%.6f", xlike));
  };
  // A column at zero is freed at the end where its way out rises by more
  // than the steps' own end asks of a promise (a thousandth of the
  // criterion, or the rounding of log L): the maximum lies that near
  // inside, where the steps at the higher rank go to it.
  auto settled = [&](const Values& gx, const std::vector<double>& ix, double rounding) -> std::optional<ActiveSetEnd> {
    if (free_variances(factors, theta, xlike, gx, ix, criterion, iter)) return std::nullopt;
    // Factors of full order: the end judges the slopes out of the columns
    // at zero on D of the point itself.
    if (one_pass && !slopes_known) {
      dg = slopes_in_one_pass(factors, theta, all, iter);
      dg_ranks = ranks_said(factors, theta);
      slopes_known = true;
    }
    bool rising = !slopes_known;
    for (std::size_t k = 0; k < factors.size() && !rising; ++k)
      rising = k >= dg.size() || dg[k].size() != static_cast<std::size_t>(factors[k].q * factors[k].q) ||
               slope_out(factors[k], theta, dg[k]) > maximise.aiconv_norm;
    if (rising && free_columns(factors, theta, xlike, iter, std::max(1e-3 * criterion, rounding))) return std::nullopt;
    // The diagonals held at their floor: where holding them costs more
    // than the criterion the limit goes down once and the steps go on;
    // at the lowest limit (or one given) the end says what they cost.
    if (lower_limit_of_held_floors(factors, theta, gx, criterion, xlike)) return std::nullopt;
    const double held = held_floors_cost(factors, theta, gx);
    // The end's equations (its solutions, the information that follows)
    // are those of the point, not of a probe.
    equations_at(factors, theta);
    if (held > step_rules::held_cost_criterion() && !numbers.psmall_given) {
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: a variance held at the lowest limit for small pivots, " +
                               base::printed("%.1e", std::abs(numbers.psmall)) + ", costs " + base::printed("%.1e", held) +
                               " in log L, more than the criterion on its change";
      return ActiveSetEnd::unconverged;
    }
    if (held_cost != nullptr) *held_cost = held;
    maximise.converged = true;
    maximise.fakeconv = false;
    maximise.unconv_reason.clear();
    return ActiveSetEnd::converged;
  };
  for (std::int32_t it = 1;; ++it) {
    likelihoods.lcall = 0;
    // A pivot of the residual at its floor: the chart of its elements does
    // not hold the floor (a step is cut back to it after the fact, and the
    // steps creep), and the road of the trust region gives way to the
    // steps of the average information in the chart of its factor.
    if (trust && kept_at_floor(factors, theta)) {
      const base::Vec<double> x = parameters_of(factors, theta);
      factors.kept.clear();
      trust = false;
      theta = chart_of(factors, x);
      learnt = Learnt{};
    }
    // A factor with a column at zero before a free one takes its rows in a
    // new pivot order, its columns at zero last.
    take_pivot_orders();
    Values gx;
    std::vector<double> ix;
    equations_at(factors, theta);
    derivatives_here(iter, gx, ix);
    // D of each factor whose last columns are at zero, for the curvature:
    // formed afresh where the ranks changed, else that of the iterate before
    // (near the maximum it moves little, and each costs a derivative pass
    // for each place of the first column at zero).
    // A factor of full order forms its D in one pass: afresh at every
    // iterate.
    slopes_known = false;
    // (Factors of full order keep D over a change of rank too: its size
    // is that of the factor, and the end forms it afresh.)
    if (dg.empty() || (!one_pass && ranks_said(factors, theta) != dg_ranks) || it - dg_at >= kRefreshSlopes) {
      dg_at = it;
      dg.clear();
      slopes_known = one_pass;
      if (one_pass) {
        // Every factor of full order: one pass for them all.
        // (The equations stay at its probe: the steps evaluate their own
        // points next, and the point is evaluated again only where the
        // iterates end at it, equations_at.)
        dg = slopes_in_one_pass(factors, theta, all, iter);
      } else {
        for (const FactorColumns& f : factors) dg.push_back(factor_slopes(factors, theta, f, iter));
      }
      dg_ranks = ranks_said(factors, theta);
      // Beside a diagonal matrix, a factor of reduced rank with every
      // column free: D after its rank by probes, for its D whole.
      after_rank.assign(factors.size(), {});
      if (beside_diagonal)
        for (std::size_t k = 0; k < factors.size(); ++k)
          if (factors[k].r < factors[k].q && first_zero_column(factors[k], theta) < 0)
            after_rank[k] = slopes_after_rank(factors, theta, factors[k], gx, ix, iter);
    }
    // (D after the rank moves little near the maximum; D T is that of the
    // gradient in hand.)
    for (std::size_t k = 0; k < factors.size() && k < after_rank.size(); ++k)
      if (!after_rank[k].empty() && first_zero_column(factors[k], theta) < 0 && k < dg.size())
        dg[k] = slopes_at_rank_fitted(factors, theta, factors[k], gx, after_rank[k]);
    // The diagonals at their floor are held there unless holding them
    // costs more than the criterion where the limit is still to go down
    // (lower_limit_of_held_floors, before the line search): the step takes
    // them on under the lower floor (held at the old one, the step of the
    // others alone rose by a tenth as much, and a continuation of a
    // residual far below its unit ran out of iterates). Where any stands
    // at its floor the curvature in the residual's factor takes the terms
    // the information leaves out (add_residual_second_terms); where the
    // limit is still to go down, only while holding them costs less than
    // kNearMaximum: far from the maximum under the lower floor (that
    // continuation's diagonal cost 34 in log L at the old one) the
    // curvature at the old floor misleads, and the plain step took the
    // continuation to its maximum one iterate sooner.
    const double floors_cost = held_floors_cost(factors, theta, gx);
    const bool floors_held = !(floors_cost > criterion && !numbers.psmall_given &&
                               limit_up_to_rounding(numbers.psmall) > lowest_pivot_limit);
    const InChart ch = in_chart(factors, theta, gx, ix, dg,
                                any_diagonal_at_floor(factors, theta) && (floors_held || floors_cost <= kNearMaximum));
    // The free parameters: not held, not of a column at zero, no diagonal
    // held at its floor with its slope pointing below it (its information
    // falls with its square there: its step, far too long, would be cut
    // back to the floor, and the promise of the others' step would be
    // lost in its own).
    std::vector<std::int32_t> free;
    for (std::int32_t p = 1; p <= n; ++p) {
      if (!free_parameter(p) || (floors_held && held_at_floor(factors, theta, gx, p))) continue;
      bool zero = bounded_variance(p) && theta[static_cast<std::size_t>(p)] == 0.0;
      for (const FactorColumns& f : factors)
        if (f.m == estimates.iparnos(1, p)) zero = theta[static_cast<std::size_t>(f.at(estimates.iparnos(2, p) - 1, estimates.iparnos(2, p) - 1))] == 0.0;
      if (!zero) free.push_back(p);
    }
    const int nf = static_cast<int>(free.size());
    std::vector<double> af(static_cast<std::size_t>(nf * nf)), nm(af.size()), gf(static_cast<std::size_t>(nf));
    for (int u = 0; u < nf; ++u) {
      const std::int32_t pu = free[static_cast<std::size_t>(u)];
      gf[static_cast<std::size_t>(u)] = ch.g[static_cast<std::size_t>(pu)];
      for (int v = 0; v < nf; ++v) {
        const std::int32_t pv = free[static_cast<std::size_t>(v)];
        const std::size_t at = static_cast<std::size_t>((pv - 1) * n + pu - 1);
        af[static_cast<std::size_t>(v * nf + u)] = ch.info[at];
        nm[static_cast<std::size_t>(v * nf + u)] = ch.info[at] - ch.curvature[at];
      }
    }
    // Beside a PEQ matrix in a small model: the curvature of log L itself,
    // from the change of its slopes (observed_curvature), at every iterate.
    std::vector<double> observed;
    if (observe) observed = observed_curvature(factors, theta, free, gf, af, ix, dg, iter);
    const bool observed_used = !observed.empty();
    if (observed_used) nm = std::move(observed);
    // The change of the gradient along the steps at the same free
    // parameters and ranks teaches the part of the curvature that the
    // Newton matrix leaves out (the average information leaves out the
    // part that the records' own spread gives, and alone converges
    // linearly): the step takes it where the matrix with it stays
    // definite, else the plain step. (Not beside a PEQ matrix: there the
    // curvature of log L itself serves, and where it cannot be formed the
    // plain step; what the steps learnt took such a case 0.05 below its
    // maximum.)
    const bool same_as_before = learnt.free == free && learnt.ranks == ranks_said(factors, theta);
    if (!same_as_before)
      learnt = Learnt{free, ranks_said(factors, theta), {}};
    else if (!observe)
      step_rules::learn_left_out(learnt.left, gf);
    learnt.left.step.clear();
    bool definite = false;
    const std::vector<double> with_learnt = step_rules::with_left_out(learnt.left, nm);
    std::vector<double> step = solve_step(with_learnt, gf, nf, &definite);
    bool learnt_step = definite && !learnt.left.steps.empty();
    if (!definite) step = solve_step(nm, gf, nf, &definite);
    // (The curvature of log L in the chart, where the Newton matrix is
    // definite: the promise of its model is then one to judge by.)
    bool newton = definite;
    const std::vector<double>* model_matrix = learnt_step ? &with_learnt : definite ? &nm : &af;
    if (!definite) step = solve_step(af, gf, nf, &definite);
    // In a model of few equations and free parameters, at the same free
    // parameters and ranks as the iterate before, no PEQ matrix among the
    // factors (its own curvature above): the Newton matrix from
    // differences of the gradient, one derivative pass for each free
    // parameter (the average information differs from the curvature of
    // log L by up to some 12 % on its diagonal and as much as the elements
    // off it, which neither the chart's curvature nor what the steps learn
    // puts right in a few iterates). Formed where those passes together
    // take no more equations than kDifferencesUpTo: six traits (36 to 42
    // free parameters on some 1,000 equations) took 20 to 25 times as long
    // with them and no fewer iterates. Its step is taken where that matrix
    // is definite and the step taken whole raises log L; else the step
    // above, and the matrix is not formed again at these free parameters
    // and ranks.
    const std::vector<double> today = step;
    std::vector<double> by_differences;
    bool differences_step = false;
    if (!trust && !observe && same_as_before && differences_tried_again(learnt, xlike, last_gain < criterion) && nf > 0 &&
        static_cast<std::int64_t>(nf) * mmequations.neqns <= kDifferencesUpTo) {
      by_differences = curvature_by_differences(factors, theta, free, gf, af, iter);
      bool fd_definite = false;
      std::vector<double> fd_step;
      if (!by_differences.empty()) fd_step = solve_step(by_differences, gf, nf, &fd_definite);
      if (!fd_definite) differences_fail(learnt, xlike);
      else learnt.differences_failed = false;
      if (fd_definite) {
        step = fd_step;
        differences_step = true;
        newton = true;
        model_matrix = &by_differences;
      }
    }
    // The road of the trust region: its step over the Newton matrix, the
    // curvature of log L itself (learnt along its Newton steps, or) from
    // differences of the gradient (each
    // moving log L by some 5e-7: the curvature along the residual's last
    // rows changes within a few hundredths of a standard error) where the
    // plain step promises less than kNearMaximum.
    std::vector<double> trust_matrix, trust_scale(static_cast<std::size_t>(nf));
    bool trust_step = false;
    if (trust && nf > 0) {
      double near = 0.0, length = 0.0;
      bool scaled = true;
      for (int u = 0; u < nf; ++u) {
        const double info = af[static_cast<std::size_t>(u * nf + u)];
        scaled = scaled && info > 0.0 && std::isfinite(info);
        trust_scale[static_cast<std::size_t>(u)] = std::sqrt(std::max(info, 0.0));
        near += 0.5 * gf[static_cast<std::size_t>(u)] * today[static_cast<std::size_t>(u)];
        length += info * today[static_cast<std::size_t>(u)] * today[static_cast<std::size_t>(u)];
      }
      if (scaled) {
        if (!(radius > 0.0)) radius = std::max(std::sqrt(length), 1e-3);
        // The matrix learnt along its own Newton steps where its step lies
        // inside the region (there it is the curvature of log L along the
        // step to the maximum); a step held at the edge depends on the
        // whole matrix, and takes the differences along every free
        // parameter, at once where the plain step already leaves the
        // region.
        step_rules::TrustStep ts;
        if (near < kNearMaximum) {
          if (std::sqrt(length) <= radius)
            trust_matrix = curvature_along_newton_steps(factors, theta, free, gf, af, nm, trust_scale, iter);
          if (!trust_matrix.empty()) ts = step_rules::trust_region_step(trust_matrix, gf, trust_scale, radius);
          if (!ts.newton) trust_matrix = curvature_by_differences(factors, theta, free, gf, af, iter, 1e-3);
        }
        if (trust_matrix.empty()) trust_matrix = nm;
        if (!ts.newton) ts = step_rules::trust_region_step(trust_matrix, gf, trust_scale, radius);
        if (!ts.step.empty()) {
          step = ts.step;
          model_matrix = &trust_matrix;
          newton = ts.newton;
          learnt_step = false;
          trust_step = true;
        }
      }
    }
    double promise = 0.0, gnorm = 0.0;
    for (int u = 0; u < nf; ++u) {
      double ms = 0.0;
      for (int v = 0; v < nf; ++v) ms += (*model_matrix)[static_cast<std::size_t>(v * nf + u)] * step[static_cast<std::size_t>(v)];
      promise += step[static_cast<std::size_t>(u)] * (gf[static_cast<std::size_t>(u)] - 0.5 * ms);
      gnorm += gf[static_cast<std::size_t>(u)] * gf[static_cast<std::size_t>(u)];
    }
    gnorm = std::sqrt(gnorm);
    const double rounding =
        line_search_internal::logl_rounding(xlike, static_cast<std::int32_t>(std::max<std::int64_t>(mmequations.neqns, 1)));
    say_in_iterates(" *** Factor iterate " + std::to_string(it) + ": log L = " + base::printed("%.6f", xlike) + ", " +
        ranks_said(factors, theta) + ", promise " + base::printed("%.1e", promise) + ", gradient " + base::printed("%.1e", gnorm));
    // A factor of full order whose D shows log L rising out of a column at
    // zero: the column is freed at once where its way out promises more
    // than the steps at these ranks (on that face the curvature out of it
    // leaves the Newton matrix indefinite, and the steps would creep).
    if (one_pass) {
      bool rising = false;
      for (std::size_t k = 0; k < factors.size() && k < dg.size(); ++k)
        rising = rising || slope_out(factors[k], theta, dg[k]) > maximise.aiconv_norm;
      if (rising && free_columns(factors, theta, xlike, iter, std::max(criterion, promise))) {
        last_gain = HUGE_VAL;
        ++iter;
        continue;
      }
    }
    // Converged, or a column freed: the next iterate takes the derivatives
    // of the new point.
    // (As the iterates of AI-REML judge the change in log L: the last rise,
    // what the model still promises and the rises still to come at the rate
    // of the last two, each below the criterion. Where the average
    // information differs from the curvature of log L the steps near the
    // maximum shrink by a share each iterate, and the gradient in the
    // chart's units stays above its own criterion long after log L stopped
    // moving. Factors of full order only: those of reduced rank keep their
    // rules.)
    // (Not where the whole step takes a column or a bounded variance to
    // zero: the face changes there, and the promise of the face in hand
    // says nothing of the rise to the new one; once only at a set of ranks
    // where such a step fell short of the face.)
    Values whole = theta;
    for (int u = 0; u < nf; ++u)
      whole[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])] += step[static_cast<std::size_t>(u)];
    const bool rule_met = (one_pass || beside_diagonal) && newton && last_gain < criterion && promise < criterion &&
                          step_rules::rises_to_come(last_gain, gain_before) < criterion;
    const std::string ranks_now = ranks_said(factors, theta);
    const bool to_face = rule_met && face_missed != ranks_now && columns_to_zero(factors, whole);
    const bool settles = rule_met && !to_face;
    // (On the road of the trust region a promise judges the distance to
    // the maximum only where its step is the Newton step itself: a step
    // held at the edge of a region that shrank promises what the region
    // allows, however far the maximum lies.)
    const bool promise_judges = !trust_step || newton;
    // Where that rule is met and the last step that rose met what its model
    // promised (last_met), the steps end at once: the model holds along
    // them, and the point lies about the promise, below the criterion,
    // under the maximum at these ranks (the two-trait test day ends so,
    // its last step having met 1.18 of its promise). Where it did not, the
    // step is still taken, and the steps end after it only where it rose
    // by what its model promised (met_its_promise, below): a promise below
    // the criterion judges the
    // distance to the maximum only where the model holds along the step,
    // and the point before the step lies that promise below the point
    // after it (under weights that follow the residual, a spline on the
    // records times 37 ended there 1.5e-4 below the maximum, the step not
    // taken promising 1.5e-4; six environments at rank 3 2.1e-4 below it,
    // the last two steps having met 1.2 and 1.3 of their promises). A
    // promise below a thousandth of the criterion ends the steps at once
    // where the last step that rose met its own promise (or none rose yet
    // at these ranks, or the promise is below the rounding of log L); else
    // that step too is taken as the last one.
    const bool tiny = promise_judges && promise < std::max(1e-3 * criterion, rounding);
    const bool judged = last_met || !(last_gain > 0.0) || last_gain == HUGE_VAL || promise < rounding;
    const bool last_step = (it > 1 && settles && !last_met) || (tiny && !judged);
    if ((tiny && judged) || (it > 1 && settles && last_met) ||
        (it > 1 && last_gain < criterion && gnorm < maximise.aiconv_norm)) {
      if (const std::optional<ActiveSetEnd> end = settled(gx, ix, rounding)) return *end;
      last_gain = HUGE_VAL;
      ++iter;
      continue;
    }
    // The limit is that of the steps at one set of ranks, as the older
    // road's is that of a phase: from a point far below the maximum the
    // first steps took a factor to rank 0, and the columns freed one by one
    // took 32 iterates in all. Over all sets of ranks the steps take at most
    // that limit for each column of the factors and one more, so that ranks
    // that go on changing end too.
    if (ranks_said(factors, theta) != face_ranks) {
      face_ranks = ranks_said(factors, theta);
      face_start = it;
    }
    // At the limit a point whose last step rose by what its model promised
    // and whose next step promises less than the criterion lies nearer the
    // maximum at these ranks than the criterion: it ends there, not
    // unconverged for want of the step that would confirm it (MACE weights
    // of a group matrix at rank 1 ended so at the tenth iterate, its step
    // promising 2.1e-6).
    if ((it - face_start + 1 >= most || it >= most_in_all) && last_met && promise_judges && promise < criterion &&
        last_gain < criterion) {
      if (const std::optional<ActiveSetEnd> end = settled(gx, ix, rounding)) return *end;
    }
    if (it - face_start + 1 >= most || it >= most_in_all) {
      equations_at(factors, theta);
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: the steps of the factors of reduced rank did not settle in " +
                               std::to_string(it - face_start + 1 >= most ? most : most_in_all) + " iterates" +
                               (it - face_start + 1 >= most ? "" : " in all");
      return ActiveSetEnd::unconverged;
    }
    // The projected step, halved while log L does not rise. A step by the
    // differences of the gradient that does not rise whole gives way to the
    // step of the matrix formed at the iterate; one with the learnt
    // curvature that does not rise whole to the plain one, and what was
    // learnt is dropped.
    lower_limit_of_held_floors(factors, theta, gx, criterion, xlike);
    bool rose = false;
    // (The estimation of a spline's matrix: a column freed from zero to a
    // maximum inside, its pivot d far below the maximum's, where log L
    // along d grows as a log d less b d: the Newton step at most doubles d,
    // each rise 0.6 to 0.7 of the last, and a continuation of a two-trait
    // spline from rank one, its maximum at full rank, ended at the limit of
    // 10 iterates 0.0087 below it, status 4.)
    const bool extrapolates = spline_estimation_carried_in_factor_form();
    // Whether the step that rose took a column or a bounded variance to
    // zero (its face is another one, where the model of this one does not
    // judge it).
    bool zeroed_taken = false;
    const Values from = theta;
    const auto search = [&](std::vector<double> along) {
      for (double alpha = 1.0; alpha > 1e-3 && !rose; alpha *= 0.5) {
        if (alpha < 1.0 && differences_step) {
          differences_step = false;
          differences_fail(learnt, xlike);
          along = today;
          alpha = 1.0;
        } else if (alpha < 1.0 && learnt_step) {
          learnt_step = false;
          learnt.left = step_rules::LeftOutCurvature{};
          bool plain = false;
          along = solve_step(nm, gf, nf, &plain);
          if (!plain) along = solve_step(af, gf, nf, &plain);
          alpha = 1.0;
        }
        Values trial = theta;
        for (int u = 0; u < nf; ++u)
          trial[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])] += alpha * along[static_cast<std::size_t>(u)];
        const bool zeroed = columns_to_zero(factors, trial);
        keep_floors(factors, trial);
        const double at = evaluate(factors, trial);
        if (at > xlike + rounding) {
          rose = true;
          gain_before = last_gain;
          last_gain = at - xlike;
          xlike = at;
          if (!zeroed) {
            learnt.left.step.resize(static_cast<std::size_t>(nf));
            for (int u = 0; u < nf; ++u) {
              const auto p = static_cast<std::size_t>(free[static_cast<std::size_t>(u)]);
              learnt.left.step[static_cast<std::size_t>(u)] = trial[p] - theta[p];
            }
            learnt.left.gradient = gf;
          }
          theta = trial;
          // A whole step that rose by more than its model promised, where
          // the steps go on past it (extrapolates): the same step twice,
          // four times ... as long (up to kLongestExtrapolation), while log
          // L rises further; the step learnt is the one taken.
          if (alpha == 1.0 && !zeroed && extrapolates && last_gain > promise && promise > 0.0) {
            for (double beta = 2.0; beta <= kLongestExtrapolation; beta *= 2.0) {
              Values far = from;
              for (int u = 0; u < nf; ++u)
                far[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])] += beta * along[static_cast<std::size_t>(u)];
              if (columns_to_zero(factors, far)) break;
              keep_floors(factors, far);
              const double there = evaluate(factors, far);
              if (!(there > xlike + rounding)) break;
              last_gain += there - xlike;
              xlike = there;
              theta = far;
              for (int u = 0; u < nf; ++u) {
                const auto p = static_cast<std::size_t>(free[static_cast<std::size_t>(u)]);
                learnt.left.step[static_cast<std::size_t>(u)] = far[p] - from[p];
              }
            }
          }
          zeroed_taken = zeroed;
          if (zeroed)
            say_in_iterates(std::string(beside_diagonal ? " *** A column of a factor of reduced rank or a variance of a diagonal "
                                                          "matrix goes to zero: "
                                                        : " *** A column of a factor of reduced rank goes to zero: ") +
                            ranks_said(factors, theta) +
                            ", from log L = " + base::printed("%.6f", xlike));
        }
      }
    };
    // The step within the trust region: taken where log L rises, the
    // region doubled where the rise meets more than three quarters of the
    // promise at its edge and cut to a quarter of the step where it meets
    // less than a quarter; a step that does not rise is tried again a
    // quarter as long.
    const auto within_region = [&]() {
      std::vector<double> along = step;
      for (int tries = 0; tries < kTrustTries && !rose; ++tries) {
        if (tries > 0) {
          along = step_rules::trust_region_step(trust_matrix, gf, trust_scale, radius).step;
          if (along.empty()) return;
        }
        double promised = 0.0, length = 0.0;
        for (int u = 0; u < nf; ++u) {
          double ms = 0.0;
          for (int v = 0; v < nf; ++v) ms += trust_matrix[static_cast<std::size_t>(v * nf + u)] * along[static_cast<std::size_t>(v)];
          promised += along[static_cast<std::size_t>(u)] * (gf[static_cast<std::size_t>(u)] - 0.5 * ms);
          const double z = trust_scale[static_cast<std::size_t>(u)] * along[static_cast<std::size_t>(u)];
          length += z * z;
        }
        length = std::sqrt(length);
        Values trial = theta;
        for (int u = 0; u < nf; ++u)
          trial[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])] += along[static_cast<std::size_t>(u)];
        const bool zeroed = columns_to_zero(factors, trial);
        keep_floors(factors, trial);
        const double at = evaluate(factors, trial);
        if (!(at > xlike + rounding)) {
          radius = 0.25 * std::min(radius, length);
          continue;
        }
        const double share = (at - xlike) / promised;
        if (share > 0.75 && length > 0.9 * radius) radius *= 2.0;
        else if (share < 0.25) radius = 0.25 * length;
        rose = true;
        gain_before = last_gain;
        last_gain = at - xlike;
        xlike = at;
        theta = trial;
        zeroed_taken = zeroed;
        if (zeroed)
          say_in_iterates(" *** A column of a factor of reduced rank goes to zero: " + ranks_said(factors, theta) +
                          ", from log L = " + base::printed("%.6f", xlike));
      }
    };
    // Whether the step that rose met what the model of the iterate
    // promised along it, s'g - s'M s / 2 over the free parameters (M the
    // model's matrix), to a quarter of that promise and the rounding of
    // log L: the model holds along the step, and what it left is of the
    // order of the model's own error, far below the promise. (A step that
    // rises by a quarter of its promise or by twice it shows a model that
    // misjudges the curvature along it by a factor of two or more, whose
    // promise says little of the distance still to go.)
    const auto met_its_promise = [&]() {
      if (!rose || zeroed_taken) return false;
      std::vector<double> s(static_cast<std::size_t>(nf));
      for (int u = 0; u < nf; ++u) {
        const auto p = static_cast<std::size_t>(free[static_cast<std::size_t>(u)]);
        s[static_cast<std::size_t>(u)] = theta[p] - from[p];
      }
      double rise = 0.0;
      for (int u = 0; u < nf; ++u) {
        double ms = 0.0;
        for (int v = 0; v < nf; ++v) ms += (*model_matrix)[static_cast<std::size_t>(v * nf + u)] * s[static_cast<std::size_t>(v)];
        rise += s[static_cast<std::size_t>(u)] * (gf[static_cast<std::size_t>(u)] - 0.5 * ms);
      }
      return rise > 0.0 && std::abs(last_gain - rise) <= 0.25 * rise + rounding;
    };
    if (trust_step) {
      within_region();
      // A step whose model promised less than the criterion and that rose
      // by less and by what its model promised along it: the change in
      // log L and what the model promised both below it, the point is the
      // maximum at these ranks (as where no step rises, below).
      if (rose && promise_judges && promise < criterion && last_gain < criterion && met_its_promise()) {
        if (const std::optional<ActiveSetEnd> end = settled(gx, ix, rounding)) return *end;
        last_gain = HUGE_VAL;
        ++iter;
        continue;
      }
    } else {
      search(step);
    }
    if (to_face && ranks_said(factors, theta) == ranks_now) face_missed = ranks_now;
    // The curvature of log L itself can be nearly singular along a column
    // just freed (its loadings large beside its small head), and the
    // chart's curvature of a point far from the maximum can mislead, the
    // step then far too long: the step of the average information alone.
    if (!rose && (observed_used || newton)) {
      bool definite_af = false;
      const std::vector<double> by_information = solve_step(af, gf, nf, &definite_af);
      if (definite_af) search(by_information);
    }
    // A step that runs columns through zero at its shortest trial: the
    // step onto the face of those columns at zero, by the average
    // information (a point handed over from the equations of the inverses
    // with a small column whose head the first step of the information ran
    // through zero at every halving stayed where it was, and the road that
    // took it on lost its rows at zero, 0.035 below it).
    if (!rose && !trust_step) {
      const std::vector<std::pair<std::size_t, std::int32_t>> through = columns_run_through(factors, theta, free, step, 1.0 / 512.0);
      if (!through.empty()) {
        const std::vector<double> on_face = step_onto_face(factors, theta, free, af, gf, through);
        if (!on_face.empty()) search(on_face);
      }
    }
    // The last step of the rules above: the end where it met its promise,
    // else the steps go on.
    const bool met = met_its_promise();
    if (rose) last_met = met;
    if (last_step && met) {
      if (const std::optional<ActiveSetEnd> end = settled(gx, ix, rounding)) return *end;
      last_gain = HUGE_VAL;
      ++iter;
      continue;
    }
    if (!rose) {
      xlike = evaluate(factors, theta);
      if ((promise_judges && promise < criterion) || gnorm < maximise.aiconv_norm) {
        if (const std::optional<ActiveSetEnd> end = settled(gx, ix, rounding)) return *end;
        last_gain = HUGE_VAL;
        ++iter;
        continue;
      }
      if (held_columns_to_zero(factors, theta, xlike)) {
        ++iter;
        continue;
      }
      if (it == 1 && entry) {
        estimates = *entry;
        iter = iter_at_entry;
        xlike = estimates.xbest;
        say_in_iterates(" *** No step on the factors' columns raises log L from this point: AI-REML goes on");
        return ActiveSetEnd::not_taken;
      }
      // A diagonal of the residual at its floor, or one that the step
      // took through its floor (the residual going singular): the road it
      // came from goes on from the best point, whose rounds hold such
      // pivots at the limit and lower it where they cost more than the
      // criterion (the steps in the chart of the residual's factor, whose
      // information falls with the square of a diagonal, found no rise
      // along a step that took a diagonal through zero: AI-REML ended
      // with status 4 3.0 below the maximum, EM rounds then AI-REML 2.5
      // below it, and -c from the maximum with status 4 there).
      if (any_diagonal_at_floor(factors, theta) || through_floor(factors, theta, free, step)) {
        say_in_iterates(" *** No step on the factors' columns raises log L beside a pivot of the residual at its floor: "
                        "AI-REML goes on from log L = " + base::printed("%.6f", estimates.xbest));
        return ActiveSetEnd::residual_at_floor;
      }
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: no point along the step of the factors of reduced rank raises log L";
      return ActiveSetEnd::unconverged;
    }
    ++iter;
  }
}

}  // namespace tarsil
