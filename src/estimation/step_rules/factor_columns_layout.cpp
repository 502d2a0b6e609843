// The layout of the matrices fitted at reduced rank for the steps in the
// chart of their factor's columns.
#include "estimation/step_rules/factor_columns_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "linalg/pivoted_cholesky.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"

namespace tarsil {

namespace {

// A PEQ matrix (carried with the residuals) whose rows may go to zero: the
// steps carry it as a factor of full order, its rows at zero the columns at
// zero of its factor.
bool peq_on_rank_road() {
  const std::int32_t m = residualvars.krndpeq;
  return m > 0 && model.kkfit(m) > 1 && matrix_may_lower_rank(m) && pivots_go_to_zero(m);
}

// The residual by its own elements beside the factors: the penalty on
// correlations the factor form takes by the factors' elements, beside a
// residual matrix that holds an element at zero (fixresvars: its
// parameter held, every pivot order leaving it at zero only by the
// elements themselves). Its parameters are not the factors' (the steps
// keep them on their own scale, the held one where it stands).
bool residual_elements_beside_factors() {
  if (!options.penalize || !given_point_in_factor_form() || !penalty_carried_in_factor_form() ||
      !base::same_text(penalties.penchoice, "KORREL") || !base::same_text(estimates.para_form(0), "Original"))
    return false;
  const auto& held = residualvars.fixres;
  if (!held.allocated()) return false;
  for (std::int32_t q = held.lbound(); q <= held.ubound(); ++q)
    if (held(q)) return true;
  return false;
}

// Element l_bc of chart t (1 on the diagonal).
double loading(const ColumnChart& t, std::int32_t b, std::int32_t c) {
  return b == c ? 1.0 : t.l[static_cast<std::size_t>(c * t.q + b)];
}

// Whether chart t holds a column at zero before a free one.
bool zero_before_free(const ColumnChart& t) {
  bool zero_before = false;
  for (std::int32_t c = 0; c < t.r; ++c) {
    if (t.d[static_cast<std::size_t>(c)] == 0.0)
      zero_before = true;
    else if (zero_before)
      return true;
  }
  return false;
}

}  // namespace

PivotedColumns free_columns_first(const ColumnChart& t, const std::vector<double>& thresholds) {
  PivotedColumns out;
  if (!zero_before_free(t)) return out;
  const std::int32_t q = t.q;
  std::int32_t nfree = 0;
  for (std::int32_t c = 0; c < t.r; ++c) nfree += t.d[static_cast<std::size_t>(c)] != 0.0 ? 1 : 0;
  // G by places, from T_bc = sqrt(d_c) l_bc; the accessor's rows 1-based.
  std::vector<double> g(static_cast<std::size_t>(q * q), 0.0);
  for (std::int32_t a = 0; a < q; ++a)
    for (std::int32_t b = a; b < q; ++b) {
      double v = 0.0;
      for (std::int32_t c = 0; c < t.r && c <= a; ++c) v += t.d[static_cast<std::size_t>(c)] * loading(t, a, c) * loading(t, b, c);
      g[static_cast<std::size_t>(a * q + b)] = v;
    }
  const auto at = [&](std::int32_t a, std::int32_t b) -> double& {
    return a >= b ? g[static_cast<std::size_t>((b - 1) * q + a - 1)] : g[static_cast<std::size_t>((a - 1) * q + b - 1)];
  };
  RowOrder order(q);
  if (pivoted_cholesky(at, order, q, nfree, true, positive_finite_pivot) < nfree) return out;
  std::vector<std::int32_t> rows = order.rows();
  std::sort(rows.begin() + nfree, rows.end());
  ColumnChart n;
  n.q = q;
  n.r = t.r;
  n.d.assign(static_cast<std::size_t>(t.r), 0.0);
  n.l.assign(static_cast<std::size_t>(q * t.r), 0.0);
  for (std::int32_t c = 0; c < nfree; ++c) {
    const std::int32_t head = rows[static_cast<std::size_t>(c)];
    const double l = at(head, head);
    n.d[static_cast<std::size_t>(c)] = l * l;
    if (!(l * l > thresholds[static_cast<std::size_t>(head - 1)])) return out;
    for (std::int32_t b = c + 1; b < q; ++b) n.l[static_cast<std::size_t>(c * q + b)] = at(rows[static_cast<std::size_t>(b)], head) / l;
  }
  for (std::int32_t& r : rows) --r;
  out.taken = true;
  out.rows = std::move(rows);
  out.chart = std::move(n);
  return out;
}

bool factor_columns_of_point(std::vector<FactorColumns>& factors) {
  factors.clear();
  // (A penalty the factor form takes by the factors' elements goes with
  // them: covariances/given_rank.h.)
  if (!options.principal || (options.penalize && !(given_point_in_factor_form() && penalty_carried_in_factor_form())) ||
      (residualvars.krndpeq > 0 && !peq_on_rank_road()) ||
      !pivots_may_go_to_zero() || derivs.ntied > 0 || !estimates.para_form.allocated())
    return false;
  const std::int32_t n = estimates.nparm;
  for (std::int32_t m = 0; m <= numbers.krand; ++m) {
    if (!(base::same_text(estimates.para_form(m), "Cholesky") || (m == 0 && residual_elements_beside_factors())) ||
        common_variance(m))
      return false;
    // A matrix of full order takes the steps where the equations carry its
    // factor (a continuation from a point with rows at zero: covariances/
    // given_rank.h), its rows at zero the columns at zero.
    // A PEQ matrix on the rank road: the same.
    const bool full_factor = (given_point_in_factor_form() && given_matrix_may_hold_zeros(m) && model.kkfit(m) > 1) ||
                             (m == residualvars.krndpeq && peq_on_rank_road());
    // (A diagonal matrix: its variances bounded in the chart, beside the
    // factors.)
    if (m == 0 || (m >= 1 && model.diagonal(m)) || (model.krfit(m) >= model.kkfit(m) && !full_factor)) continue;
    FactorColumns f;
    f.m = m;
    f.q = model.kkfit(m);
    f.r = std::min(model.krfit(m), f.q);
    f.p.assign(static_cast<std::size_t>(f.q * f.r), 0);
    factors.push_back(f);
  }
  // (A PEQ matrix goes with the factors of another matrix only; the
  // variances of diagonal matrices go alone in the factor form of a point
  // with rows at zero, where each at zero is 0 in the equations.)
  bool diagonal_in_factor_form = false;
  for (std::int32_t m = 1; m <= numbers.krand; ++m)
    diagonal_in_factor_form = diagonal_in_factor_form ||
                              (given_point_in_factor_form() && model.diagonal(m) && given_matrix_may_hold_zeros(m));
  if (std::all_of(factors.begin(), factors.end(), [](const FactorColumns& f) { return f.m == residualvars.krndpeq; }) &&
      !(factors.empty() && diagonal_in_factor_form))
    return false;
  for (std::int32_t p = 1; p <= n; ++p) {
    const std::int32_t m = estimates.iparnos(1, p), c = estimates.iparnos(2, p) - 1, b = estimates.iparnos(3, p) - 1;
    // (The residual's classes in a random regression: parameters beside
    // the factors.)
    if (estimates.iparnos(4, p) > 1 && m != 0) return false;
    for (FactorColumns& f : factors)
      if (f.m == m) {
        if (c < 0 || c >= f.r || b < c || b >= f.q || f.at(b, c) != 0) return false;
        f.p[static_cast<std::size_t>(c * f.q + b)] = p;
      }
  }
  for (const FactorColumns& f : factors)
    for (std::int32_t c = 0; c < f.r; ++c)
      for (std::int32_t b = c; b < f.q; ++b)
        if (f.at(b, c) == 0) return false;
  return true;
}

bool factor_diagonal_on_log_scale(std::int32_t p) {
  if (estimates.parlogs.allocated() && estimates.parlogs(p)) return true;
  if (estimates.iparnos(2, p) != estimates.iparnos(3, p)) return false;
  const std::int32_t m = estimates.iparnos(1, p);
  return m >= 0 && m <= numbers.krand && estimates.logdiagonals.allocated() && estimates.logdiagonals(m) &&
         base::same_text(estimates.para_form(m), "Cholesky");
}

bool factor_columns_take(const base::Vec<double>& x) {
  std::vector<FactorColumns> factors;
  if (!factor_columns_of_point(factors)) return false;
  for (const FactorColumns& f : factors)
    for (std::int32_t c = 0; c < f.r; ++c) {
      const std::int32_t pd = f.at(c, c);
      if (parameter_at_zero(pd)) return true;
      const double t = factor_diagonal_on_log_scale(pd) ? std::exp(x(pd)) : x(pd);
      if (t * t < 10.0 * std::abs(numbers.psmall)) return true;
    }
  // Or a variance of a diagonal matrix whose rows go to zero, at zero or
  // below ten times the limit.
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    const std::int32_t m = estimates.iparnos(1, p);
    if (m < 1 || !model.diagonal(m) || !pivots_go_to_zero(m) || !matrix_may_lower_rank(m)) continue;
    if (parameter_at_zero(p)) return true;
    const double t = factor_diagonal_on_log_scale(p) ? std::exp(x(p)) : x(p);
    if (t * t < 10.0 * std::abs(numbers.psmall)) return true;
  }
  return false;
}

std::vector<std::int32_t> last_factor_columns(std::int32_t n) {
  std::vector<std::int32_t> last;
  const auto& held = fixparameters.fixedrand;
  for (std::int32_t p = 1; p <= n; ++p) {
    const std::int32_t m = estimates.iparnos(1, p);
    if (m < 1 || model.krfit(m) >= model.kkfit(m) || !base::same_text(estimates.para_form(m), "Cholesky")) continue;
    if ((held.allocated() && m <= held.ubound() && held(m)) || parameter_at_zero(p)) continue;
    if (estimates.iparnos(2, p) == model.krfit(m) && estimates.iparnos(3, p) == model.krfit(m)) last.push_back(p);
  }
  return last;
}

bool factor_columns_beside_diagonal() {
  std::vector<FactorColumns> factors;
  if (!factor_columns_of_point(factors)) return false;
  for (std::int32_t m = 1; m <= numbers.krand; ++m)
    if (model.diagonal(m) && pivots_go_to_zero(m) && matrix_may_lower_rank(m)) return true;
  return peq_on_rank_road();
}

std::vector<std::int32_t> last_factor_columns_beside(std::int32_t n) {
  std::vector<FactorColumns> factors;
  if (!options.principal || !pivots_may_go_to_zero()) return {};
  if (factor_columns_of_point(factors) && !factor_columns_beside_diagonal()) return {};
  return last_factor_columns(n);
}

}  // namespace tarsil
