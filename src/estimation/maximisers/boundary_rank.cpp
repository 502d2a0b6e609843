// A maximum on the boundary of the semi-definite matrices: the rows of a
// matrix held at zero, the slopes of log L out of them, and the matrices of
// a point with pivots set to zero or a direction freed.
//
// A matrix G whose rows S are held at zero is G = L_r L_r' + z P_S: the
// factor's columns of the other rows, and the zero pivot z on the rows S in
// its order (the rows S come last in it). Every semi-definite matrix near G
// is L_r L_r' plus the covariance matrix T (semi-definite) of the rows S
// given the others, so the point is the maximum over the semi-definite
// matrices when it is the maximum over L_r and the slope of log L in T,
// the block D_SS of D = dlog L / dG, has no positive eigenvalue: along its
// eigenvector v, T = t v v' raises log L at the rate v' D_SS v.
#include "estimation/maximisers/boundary_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "units/data_scale.h"
#include "covariances/pivot_limit.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/maximisers/jacobians.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/step_rules/check_hmatrix.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/residualvars.h"

namespace tarsil {

namespace boundary_rank_internal {

bool factor_form(std::int32_t m) {
  const std::string& form = estimates.para_form(m);
  return base::same_text(form, "Variance") || base::same_text(form, "Cholesky");
}

// The matrices whose rows may be held at zero: random effects in a factor
// of every column (no common variance, no gaps in the layout of a
// permanent environment with traits never recorded twice).
bool may_hold_rows(std::int32_t m) {
  if (m < 1 || m > numbers.krand || !factor_form(m) || common_variance(m)) return false;
  if (model.krfit(m) != model.kkfit(m)) return false;
  if (m == residualvars.krndpeq)
    for (std::int32_t t = 1; t <= model.kkfit(m); ++t)
      if (numbers.mxobs(t) < 2) return false;
  return true;
}

// The parameter of element (a, b) (places in the pivot order: column a, row
// b) of matrix m, 0 when none; for the components in the same layout, the
// element (a, b) of the matrix in its own order.
std::int32_t parameter_of(std::int32_t m, std::int32_t a, std::int32_t b) {
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (estimates.iparnos(1, p) == m && estimates.iparnos(2, p) == a && estimates.iparnos(3, p) == b) return p;
  return 0;
}

// The factor of matrix m (order q, rows in their own order) from the
// parameters x, as parvec2covs forms it but without its floors.
base::Mat<double> factor_of(const base::Vec<double>& x, std::int32_t m) {
  const std::int32_t q = model.kkfit(m);
  base::Mat<double> l(q, q, "boundary factor");
  l.fill(0.0);
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (estimates.iparnos(1, p) != m) continue;
    const std::int32_t a = estimates.iparnos(2, p), b = estimates.iparnos(3, p);
    const double v = a == b && estimates.logdiagonals(m) ? std::exp(x(p)) : x(p);
    l(estimates.index(b, m), a) = v;
  }
  return l;
}

// L L' into column m of covs in the layout of model.cov.
void put_matrix(const base::Mat<double>& l, std::int32_t m, base::Mat<double>& covs) {
  const std::int32_t q = model.kkfit(m);
  std::int32_t c = 0;
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      if (model.diagonal(m) && j > i) break;
      double s = 0.0;
      for (std::int32_t k = 1; k <= q; ++k) s += l(i, k) * l(j, k);
      covs(++c, m) = s;
    }
}

// The component of element (i, j) (rows in their own order) of matrix m,
// 0 when none: in a matrix of full rank it stands where the parameter of
// element (i, j) of its factor does.
std::int32_t component_of(std::int32_t m, std::int32_t i, std::int32_t j) {
  if (model.diagonal(m)) return i == j ? parameter_of(m, i, i) : 0;
  return parameter_of(m, std::min(i, j), std::max(i, j));
}

// D = dlog L / dG on the rows given of matrix m, half-stored in their
// order, from the first derivatives in the components (derivs.devl1): an
// element off the diagonal moves both of its places, its slope is twice
// that of D.
base::Vec<double> slopes_at_zero(std::int32_t m, const std::vector<std::int32_t>& rows) {
  const std::int32_t s = static_cast<std::int32_t>(rows.size());
  base::Vec<double> d(std::max(s * (s + 1) / 2, 1), "slopes at zero");
  d.fill(0.0);
  for (std::int32_t a = 1; a <= s; ++a)
    for (std::int32_t b = a; b <= s; ++b) {
      const std::int32_t c = component_of(m, rows[static_cast<std::size_t>(a - 1)], rows[static_cast<std::size_t>(b - 1)]);
      if (c > 0) d(ihmssf(a, b, s)) = derivs.devl1(c) * (a == b ? 1.0 : 0.5);
    }
  return d;
}

// The covariance matrices of the point x (the layout of model.cov), the
// rows at zero of a matrix exactly a combination of the others (their
// pivots 0, not the working zero pivot): converted again, in any order of
// the rows, they stand at zero.
base::Mat<double> matrices_at_rank(const base::Vec<double>& x) {
  base::Mat<double> covs("point at its rank");
  base::Vec<double> point = x;
  point_matrices(point, covs);
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (!may_hold_rows(m) || columns_at_zero(m) == 0) continue;
    base::Mat<double> l = factor_of(x, m);
    for (std::int32_t p = 1; p <= estimates.nparm; ++p)
      if (estimates.iparnos(1, p) == m && parameter_at_zero(p) && estimates.iparnos(2, p) == estimates.iparnos(3, p))
        l(estimates.index(estimates.iparnos(2, p), m), estimates.iparnos(2, p)) = 0.0;
    put_matrix(l, m, covs);
  }
  return covs;
}

// The rows of matrix m at zero (the rows of its columns held at zero), in
// their order in the factor.
std::vector<std::int32_t> rows_at_zero(std::int32_t m) {
  std::vector<std::int32_t> rows;
  for (std::int32_t a = 1; a <= model.kkfit(m); ++a) {
    const std::int32_t p = parameter_of(m, a, a);
    if (p > 0 && parameter_at_zero(p)) rows.push_back(estimates.index(a, m));
  }
  return rows;
}

// The eigenvalues (ascending) and eigenvectors of the slopes of log L out
// of the rows at zero of matrix m.
struct SlopesEigen {
  base::Vec<double> values;
  base::Mat<double> vectors;
};
SlopesEigen eigen_of_slopes_at_zero(std::int32_t m, const std::vector<std::int32_t>& rows) {
  const std::int32_t s = static_cast<std::int32_t>(rows.size());
  const base::Vec<double> d = slopes_at_zero(m, rows);
  SlopesEigen e{base::Vec<double>(s, "slopes at zero eigenvalues"), base::Mat<double>(s, s, "slopes at zero eigenvectors")};
  double sum = 0.0;
  std::int32_t below = 0;
  eigem_relative(d, e.values, numbers.zero, numbers.eigzer, sum, s, e.vectors, s, below);
  return e;
}

}  // namespace boundary_rank_internal

std::vector<RisingDirection> rising_directions_at_zero() {
  using namespace boundary_rank_internal;
  std::vector<RisingDirection> out;
  const std::int32_t n = estimates.nparm;
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (!may_hold_rows(m)) continue;
    const std::vector<std::int32_t> rows = rows_at_zero(m);
    const std::int32_t s = static_cast<std::int32_t>(rows.size());
    if (s == 0) continue;
    auto component = [&](std::int32_t i, std::int32_t j) { return component_of(m, i, j); };
    const SlopesEigen e = eigen_of_slopes_at_zero(m, rows);
    const base::Vec<double>& eig = e.values;
    const base::Mat<double>& vecs = e.vectors;
    if (!(eig(1) > 0.0)) continue;
    RisingDirection r;
    r.matrix = m;
    r.rows = rows;
    for (std::int32_t a = 1; a <= s; ++a) r.v.push_back(vecs(a, 1));
    // Along T = t v v' the components (i, j) move by v_i v_j.
    std::vector<std::int32_t> comps;
    std::vector<double> w;
    for (std::int32_t a = 1; a <= s; ++a)
      for (std::int32_t b = a; b <= s; ++b) {
        const std::int32_t c = component(rows[static_cast<std::size_t>(a - 1)], rows[static_cast<std::size_t>(b - 1)]);
        if (c == 0) continue;
        comps.push_back(c);
        w.push_back(r.v[static_cast<std::size_t>(a - 1)] * r.v[static_cast<std::size_t>(b - 1)]);
      }
    double slope = 0.0, info = 0.0;
    for (std::size_t x = 0; x < comps.size(); ++x) {
      slope += derivs.devl1(comps[x]) * w[x];
      for (std::size_t y = 0; y < comps.size(); ++y) info -= w[x] * w[y] * derivs.devl2(ihmssf(comps[x], comps[y], n));
    }
    r.slope = slope;
    r.information = info;
    r.rise = info > 0.0 ? 0.5 * slope * slope / info : slope;
    out.push_back(r);
  }
  return out;
}

namespace boundary_rank_internal {

// The limit lowered to its floor by the run (not given).
bool limit_at_floor() { return !numbers.psmall_given && numbers.psmall <= numbers.psmall_floor * (1.0 + pivot_tolerance); }

}  // namespace boundary_rank_internal

bool pivots_at_floor_go_to_zero(std::int32_t nparm, const FreeParameters& free) {
  using namespace boundary_rank_internal;
  if (!limit_at_floor() || !pivots_may_go_to_zero()) return false;
  for (const std::int32_t p : outward_pivots_at_limit(nparm, derivs.der1, estimates.parvec))
    if (free.held(p) && may_hold_rows(estimates.iparnos(1, p))) return true;
  return false;
}

bool add_zero_row_curvature(std::int32_t nparm, base::Vec<double>& der2) {
  using namespace boundary_rank_internal;
  bool added = false;
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (!may_hold_rows(m)) continue;
    const std::vector<std::int32_t> rows = rows_at_zero(m);
    const std::int32_t s = static_cast<std::int32_t>(rows.size());
    if (s == 0) continue;
    // The part of D_SS below zero, sum over its negative eigenvalues of
    // lambda v v'.
    const SlopesEigen e = eigen_of_slopes_at_zero(m, rows);
    const base::Vec<double>& eig = e.values;
    const base::Mat<double>& vecs = e.vectors;
    base::Mat<double> neg(s, s, "curvature at zero");
    neg.fill(0.0);
    for (std::int32_t k = 1; k <= s; ++k)
      if (eig(k) < 0.0)
        for (std::int32_t a = 1; a <= s; ++a)
          for (std::int32_t b = 1; b <= s; ++b) neg(a, b) += eig(k) * vecs(a, k) * vecs(b, k);
    // The loadings of the rows at zero: element (place b, column a) of the
    // factor, its row estimates.index(b, m).
    const std::int32_t q = model.kkfit(m);
    auto at = [&](std::int32_t row) {
      for (std::int32_t a = 0; a < s; ++a)
        if (rows[static_cast<std::size_t>(a)] == row) return a + 1;
      return 0;
    };
    for (std::int32_t p = 1; p <= nparm; ++p) {
      if (estimates.iparnos(1, p) != m || parameter_at_zero(p)) continue;
      const std::int32_t sp = at(estimates.index(estimates.iparnos(3, p), m));
      if (sp == 0 || estimates.iparnos(2, p) == estimates.iparnos(3, p)) continue;
      for (std::int32_t r = p; r <= nparm; ++r) {
        if (estimates.iparnos(1, r) != m || parameter_at_zero(r) || estimates.iparnos(2, r) != estimates.iparnos(2, p))
          continue;
        const std::int32_t sr = at(estimates.index(estimates.iparnos(3, r), m));
        if (sr == 0 || estimates.iparnos(2, r) == estimates.iparnos(3, r)) continue;
        der2(ihmssf(p, r, nparm)) -= 2.0 * neg(sp, sr);
        added = true;
      }
    }
    (void)q;
  }
  return added;
}

base::Mat<double> matrices_with_pivots_at_zero(const base::Vec<double>& x, const std::vector<std::int32_t>& pivots) {
  using namespace boundary_rank_internal;
  base::Mat<double> covs = matrices_at_rank(x);
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    bool any = false;
    for (const std::int32_t p : pivots) any = any || estimates.iparnos(1, p) == m;
    if (!any || !may_hold_rows(m)) continue;
    base::Mat<double> l = factor_of(x, m);
    for (const std::int32_t p : pivots)
      if (estimates.iparnos(1, p) == m) {
        const std::int32_t a = estimates.iparnos(2, p);
        l(estimates.index(a, m), a) = 0.0;
      }
    put_matrix(l, m, covs);
  }
  return covs;
}

base::Mat<double> matrices_freed_along(const base::Vec<double>& x, const std::vector<RisingDirection>& directions) {
  using namespace boundary_rank_internal;
  base::Mat<double> covs = matrices_at_rank(x);
  for (const RisingDirection& d : directions) {
    const std::int32_t m = d.matrix, q = model.kkfit(m);
    double largest = 0.0;
    for (const double v : d.v) largest = std::max(largest, v * v);
    // To the maximum of the quadratic model, at least twice the limit in
    // the largest of the rows.
    const double newton = d.information > 0.0 ? d.slope / d.information : 0.0;
    const double t = std::max(newton, 2.0 * numbers.psmall / std::max(largest, 1e-300));
    std::int32_t c = 0;
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        if (model.diagonal(m) && j > i) break;
        ++c;
        const auto at_i = std::find(d.rows.begin(), d.rows.end(), i), at_j = std::find(d.rows.begin(), d.rows.end(), j);
        if (at_i == d.rows.end() || at_j == d.rows.end()) continue;
        covs(c, m) += t * d.v[static_cast<std::size_t>(at_i - d.rows.begin())] *
                      d.v[static_cast<std::size_t>(at_j - d.rows.begin())];
      }
  }
  return covs;
}

namespace boundary_rank_internal {

std::string number(const char* layout, double x) {
  char text[48];
  std::snprintf(text, sizeof text, layout, x);
  return text;
}

void say(const std::string& line) {
  std::cout << line << '\n';
  ListingFile("Iterates") << line << '\n';
}

// The run goes on from the covariance matrices covs (standard units, the
// layout of model.cov), converted for AI-REML (rows at zero kept there):
// true when their log L (xlike) is not below the best point's.
bool go_on_from(const base::Mat<double>& covs, double& xlike) {
  // Its rows at zero (if any) are the estimation's.
  maximise.rows_left_at_zero = true;
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    for (auto e = model.cov.lbound(1); e <= model.cov.ubound(1); ++e) model.cov(e, k) = covs(e, k);
  const double best = estimates.xbest;
  estimates.parlogs.fill(false);
  covs2parvec(false, false, Maximiser::aireml);
  double f = 0.0;
  loglike(estimates.parvec, estimates.nparm, f, xlike, 1);
  if (xlike >= best - 1e-9 * std::max(1.0, std::abs(best))) {
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
    estimates.xbest = std::max(estimates.xbest, xlike);
    return true;
  }
  // Back to the best point, in its own form.
  estimates.parlogs.fill(false);
  readbestpoint(11, estimates.covvec, xlike, false);
  covs2parvec(false, false, Maximiser::aireml);
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
  return false;
}

// Below the limit lowered to its floor, the free pivots of matrices that
// may hold rows whose value lies below the built-in limit and whose slope
// points towards zero: on the log scale such a pivot creeps towards zero
// by a share of itself an iterate, each gaining less than the one before,
// and the stopping rule may meet the criterion on the change in log L on
// the way. Their parameters, in their order.
std::vector<std::int32_t> pivots_creeping_to_zero(std::int32_t n, const base::Vec<double>& der1,
                                                  const base::Vec<double>& x) {
  std::vector<std::int32_t> creeping;
  if (!limit_at_floor()) return creeping;
  const double built_in = NumbersBlock{}.psmall;
  for (std::int32_t p = 1; p <= n; ++p) {
    if (estimates.iparnos(2, p) != estimates.iparnos(3, p) || parameter_at_zero(p)) continue;
    if (!may_hold_rows(estimates.iparnos(1, p)) || diagonal_at_pivot_limit(p)) continue;
    const bool logs = estimates.parlogs(p);
    const double pivot = logs ? std::exp(2.0 * x(p)) : x(p) * x(p);
    const bool outward = logs || x(p) >= 0.0 ? der1(p) < 0.0 : der1(p) > 0.0;
    if (pivot < built_in && outward) creeping.push_back(p);
  }
  return creeping;
}

}  // namespace boundary_rank_internal

double settle_boundary(std::int32_t ai_its, std::int32_t& iter, double& xlike) {
  using namespace boundary_rank_internal;
  const double criterion = maximise.aiconv_like;
  // Each pivot may go to zero and come back a few times, no more.
  const std::int32_t rounds = 4 + 2 * numbers.mfit;
  // The point the run goes on with: the best one, its rows at zero at the
  // zero pivot.
  const auto at_rest = [](double cost) {
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    return cost;
  };
  // A phase that ended for the boundary where the boundary then changes
  // nothing goes on to the stopping rule.
  const auto to_the_stopping_rule = [&] {
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    double f = 0.0;
    loglike(estimates.parvec, estimates.nparm, f, xlike, 1);
    maximise.converged = false;
    maximise.fakeconv = false;
    ai_reml(ai_its, iter, xlike, false, false);
  };
  for (std::int32_t round = 1;; ++round) {
    if (!maximise.converged || maximise.last_phase != Maximiser::aireml) return at_rest(-1.0);
    const std::int32_t n = estimates.nparm;
    // Nothing held at the limit, no rows at zero and the limit where it
    // was: nothing to settle (no derivatives of the point are formed).
    bool any_held = false;
    for (std::int32_t p = 1; p <= n && !any_held; ++p) any_held = diagonal_at_pivot_limit(p);
    if (!any_held && !any_parameter_at_zero() && !limit_at_floor() && !maximise.boundary_exit) return 0.0;
    for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = estimates.parbest(i);
    // The derivatives at the working zero pivot (pivot_limit.h).
    put_pivots_at_zero(estimates.parvec, working_zero_pivot());
    double f = 0.0;
    loglike(estimates.parvec, n, f, xlike, 1);
    ai_reml_internal::form_derivatives(iter, true);
    jacob_var2chol(false, aireml_terms.myjacob);
    const std::vector<std::int32_t> held = outward_pivots_at_limit(n, derivs.der1, estimates.parvec);
    const double cost = held_pivot_cost(n, derivs.der1, estimates.parvec);
    // Pivots held at the limit go to zero where they cost more than the
    // criterion, or where the limit stands at its floor already.
    std::vector<std::int32_t> to_zero;
    if (pivots_may_go_to_zero() && (cost > criterion || limit_at_floor()))
      for (const std::int32_t p : held)
        if (may_hold_rows(estimates.iparnos(1, p))) to_zero.push_back(p);
    std::vector<RisingDirection> rising;
    for (const RisingDirection& d : rising_directions_at_zero())
      if (d.rise > criterion) rising.push_back(d);

    // A limit given with --pivot stays as given: the note says what it
    // costs.
    if (numbers.psmall_given && rising.empty()) return at_rest(cost);
    if (cost <= criterion && rising.empty() && to_zero.empty()) {
      // Pivots that crept below the built-in limit towards zero go there
      // where log L does not fall (the rows at zero are then checked as
      // those of held pivots are).
      // Each is tried alone, the smallest first (at most three): another
      // pivot of the matrix may be the one whose maximum lies at zero.
      bool zeroed = false;
      if (round <= rounds) {
        std::vector<std::int32_t> creeping = pivots_creeping_to_zero(n, derivs.der1, estimates.parvec);
        std::sort(creeping.begin(), creeping.end(),
                  [](std::int32_t a, std::int32_t b) { return estimates.parbest(a) < estimates.parbest(b); });
        if (creeping.size() > 3) creeping.resize(3);
        for (const std::int32_t p : creeping)
          if (go_on_from(matrices_with_pivots_at_zero(estimates.parbest, {p}), xlike)) {
            zeroed = true;
            break;
          }
      }
      if (zeroed) {
        say(" *** A variance below the limit for small pivots moving towards zero: set to zero, AI-REML goes on at lower "
            "rank from log L = " + number("%.6f", xlike));
        for (const std::string& line : rank_note())
          if (line.rfind(" *** ", 0) == 0) say("    " + line.substr(4));
        maximise.converged = false;
        maximise.fakeconv = false;
        ai_reml(ai_its, iter, xlike, true, true);
        continue;
      }
      if (maximise.boundary_exit) {
        to_the_stopping_rule();
        continue;
      }
      return at_rest(cost);
    }
    if (round > rounds) {
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: pivots went on moving between the limit for small pivots and zero after " +
                               std::to_string(rounds) + " rounds";
      return at_rest(cost);
    }
    // AI-REML again from the point in hand, with the second-derivative
    // terms of the factor: near the boundary the variances near zero (those
    // below a lowered limit, a pivot of another matrix creeping towards zero
    // beside rows at zero) make the information alone promise steps far too
    // long. Those terms hold the curvature of the rows at zero too.
    const auto go_on = [&] {
      maximise.converged = false;
      maximise.fakeconv = false;
      ai_reml(ai_its, iter, xlike, true, true);
    };
    if (cost > criterion || !to_zero.empty()) {
      // First the limit goes down to its floor (once), so that a pivot whose
      // maximum lies between zero and the limit can stand there; a pivot
      // held at the floor then goes to zero.
      const double before = numbers.psmall;
      const bool lowered = lower_pivot_limit();
      if (!to_zero.empty() && !lowered && go_on_from(matrices_with_pivots_at_zero(estimates.parbest, to_zero), xlike)) {
        say(" *** " + std::string(to_zero.size() == 1 ? "A variance" : "Variances") +
            " held at the limit for small pivots cost about " + number("%.1e", cost) +
            " in log L: set to zero, AI-REML goes on at lower rank from log L = " + number("%.6f", xlike));
        for (const std::string& line : rank_note())
          if (line.rfind(" *** ", 0) == 0) say("    " + line.substr(4));
        go_on();
        continue;
      }
      if (lowered) {
        // The held pivots go down at once, to a tenth, a hundredth or a
        // thousandth of the old limit (not below the new one), whichever has
        // the highest log L above the point in hand (the evaluator keeps the
        // best point).
        const double start_like = estimates.xbest;
        for (const double share : {1e-3, 1e-2, 1e-1}) {
          const double to = std::max(share, numbers.psmall / before);
          base::Vec<double> moved = estimates.parvec;
          for (const std::int32_t p : held)
            moved(p) = estimates.parlogs(p) ? moved(p) + 0.5 * std::log(to) : moved(p) * std::sqrt(to);
          double moved_like = 0.0;
          loglike(moved, n, f, moved_like, 1);
        }
        if (estimates.xbest > start_like) {
          for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = estimates.parbest(i);
          xlike = estimates.xbest;
        }
        say(" *** A variance held at the limit for small pivots, " + number("%.1e", before) +
            " times its trait's variance, costs about " + number("%.1e", cost) + " in log L: AI-REML goes on with the limit " +
            number("%.1e", numbers.psmall) + " from log L = " + number("%.6f", xlike));
        go_on();
        continue;
      }
      if (rising.empty()) {
        if (maximise.boundary_exit) {
          to_the_stopping_rule();
          continue;
        }
        if (cost > criterion) {
          maximise.converged = false;
          maximise.unconv_reason = "AI-REML: a variance held at the lowest limit for small pivots, " +
                                   number("%.1e", numbers.psmall) + ", costs " + number("%.1e", cost) +
                                   " in log L, more than the criterion on its change";
        }
        return at_rest(cost);
      }
    }
    // The directions out of the rows at zero in which log L rises: freed,
    // one for each matrix.
    if (go_on_from(matrices_freed_along(estimates.parbest, rising), xlike)) {
      std::string names;
      double rise = 0.0;
      for (std::size_t k = 0; k < rising.size(); ++k) {
        names += std::string(k == 0 ? "" : k + 1 == rising.size() ? " and " : ", ") + "\"" +
                 std::string(base::trim_right(model.krandom(rising[k].matrix))) + "\"";
        rise += rising[k].rise;
      }
      say(" *** From the pivots at zero of " + names + " log L rises by about " + number("%.1e", rise) +
          ": freed, AI-REML goes on from log L = " + number("%.6f", xlike));
      go_on();
      continue;
    }
    // The freed point lies below the best: the best point stands.
    if (maximise.boundary_exit) {
      to_the_stopping_rule();
      continue;
    }
    return at_rest(cost);
  }
}

std::vector<std::string> rank_note() {
  using namespace boundary_rank_internal;
  std::vector<std::string> note;
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (!estimates.para_form.allocated() || !factor_form(m)) continue;
    const std::vector<std::int32_t> rows = rows_at_zero(m);
    if (rows.empty()) continue;
    const std::int32_t q = model.kkfit(m), r = q - static_cast<std::int32_t>(rows.size());
    std::string places, list;
    std::vector<std::int32_t> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
      list += (i == 0 ? "" : i + 1 == sorted.size() ? " and " : ", ") + std::to_string(sorted[i]);
    note.push_back(" *** Covariance matrix of \"" + std::string(base::trim_right(model.krandom(m))) + "\" estimated at rank " +
                   std::to_string(r) + " of its order " + std::to_string(q) + ": " +
                   (rows.size() == 1 ? "the pivot of row " : "the pivots of rows ") + list + " at zero");
  }
  if (!note.empty()) {
    std::ostringstream floor;
    floor << zero_pivot();
    note.push_back("     (a pivot at zero: the variance of its row given the rows before it in the factor's order, held");
    note.push_back("     at " + floor.str() + " times the trait's variance so that the matrix has an inverse in the equations;");
    note.push_back("     no direction of the semi-definite matrices from this point raises log L)");
  }
  return note;
}

}  // namespace tarsil
