// The unit of each trait that a run takes with a stored point.
#include "units/run_units.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/residualvars.h"
#include "units/data_scale.h"

namespace tarsil {

std::string stored_units_text() {
  std::vector<double> u;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) u.push_back(trait_unit(t));
  std::string line = base::list_line(std::span<const double>(u));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return "  " + std::string(units_word) + line;
}

std::optional<std::vector<double>> units_of_items(const std::vector<std::string_view>& items, std::int32_t nq,
                                                  std::string& fault) {
  fault.clear();
  if (static_cast<std::int32_t>(items.size()) != nq) {
    fault = std::to_string(items.size()) + " number" + (items.size() == 1 ? "" : "s") +
            " after the word \"" + std::string(units_word) + "\", where the analysis has " + std::to_string(nq) +
            " trait" + (nq == 1 ? "" : "s") + " (one unit each)";
    return std::nullopt;
  }
  std::vector<double> units;
  for (const std::string_view item : items) {
    const std::optional<double> v = base::to_real(item);
    if (!v || !(*v > 0.0) || !std::isfinite(*v)) {
      fault = "the unit \"" + std::string(item) + "\" after the word \"" + std::string(units_word) +
              "\" is not a number above 0";
      return std::nullopt;
    }
    units.push_back(*v);
  }
  return units;
}

bool out_of_phenotype(std::int32_t k) {
  if (k < 1) return false;
  if (model.semiprnd.allocated() && k <= model.semiprnd.ubound() && model.semiprnd(k) != 0) return true;
  return geneticgroups.gengroups && k == geneticgroups.krndggrp;
}

bool stored_element_held(std::int32_t k, std::int32_t e) {
  const auto& whole = fixparameters.fixedrand;
  if (whole.allocated() && k >= whole.lbound() && k <= whole.ubound() && whole(k)) {
    if (!model.diagonal(k)) return true;
    const auto& fix = fixparameters.fix_ivarno;
    if (!fix.allocated() || k < fix.lbound(2) || k > fix.ubound(2)) return true;
    if (fix(0, k) == -99) return true;
    if (e >= fix.lbound(1) && e <= fix.ubound(1) && fix(e, k) > 0) return true;
  }
  const auto& zero = residualvars.fixres;
  return k == 0 && zero.allocated() && e >= zero.lbound() && e <= zero.ubound() && zero(e);
}

namespace {

// The place in the record of matrix k (as model.cov lays it out) of its
// element (i, j), i <= j, of residual step 1; 0 where the record holds none.
std::int32_t stored_place(std::int32_t k, std::int32_t i, std::int32_t j) {
  if (model.diagon1(k)) return i == j ? 1 : 0;
  if (model.diagonal(k)) return i == j ? i : 0;
  return ihmssf(i, j, model.kkfit(k));
}

bool in_phenotype(std::int32_t k) { return !out_of_phenotype(k) && k <= model.kkfit.ubound(); }

// The unit of row r of matrix k under the units u of the traits (from 0
// by trait) and the unit of the matrix's basis.
double row_unit_of(std::int32_t k, std::int32_t r, const std::vector<double>& u) {
  const std::int32_t t = matrix_row_trait(k, r);
  const double s = t >= 1 && static_cast<std::size_t>(t) <= u.size() ? u[static_cast<std::size_t>(t - 1)] : 1.0;
  return s / basis_unit(k);
}

// The rows at zero of random effect k's matrix (as rows_at_zero).
void rows_at_zero_of(const base::Mat<double>& covs, std::int32_t k, const std::vector<double>& u, double threshold,
                     std::vector<ZeroRow>& rows) {
  const std::int32_t q = model.kkfit(k);
  if (q < 1 || model.krfit(k) < q || model.diagon1(k) || !in_phenotype(k)) return;
  for (std::int32_t e = 1; e <= stored_matrix_size(k); ++e)
    if (stored_element_held(k, e)) return;
  base::Mat<double> a(q, q, "matrix of a stored point in units");
  a.fill(0.0);
  for (std::int32_t j = 1; j <= q; ++j)
    for (std::int32_t i = j; i <= q; ++i) {
      const std::int32_t e = stored_place(k, j, i);
      if (e > 0) a(i, j) = covs(e, k) / (row_unit_of(k, i, u) * row_unit_of(k, j, u));
    }
  RowOrder order(q);
  auto judge = [&](std::int32_t, std::int32_t r, double pivot) -> std::optional<double> {
    if (!(pivot > 0.0) || !std::isfinite(pivot)) return std::nullopt;
    if (pivot < threshold) rows.push_back({k, r, pivot});
    return pivot;
  };
  pivoted_cholesky(lower_triangle(a), order, q, q, true, judge);
}

}  // namespace

std::vector<ZeroRow> rows_at_zero(const base::Mat<double>& covs, const std::vector<double>& units, double threshold) {
  std::vector<ZeroRow> rows;
  for (std::int32_t k = 1; k <= numbers.krand && k <= covs.ubound(2); ++k) rows_at_zero_of(covs, k, units, threshold, rows);
  return rows;
}

std::vector<double> units_of_point(const base::Mat<double>& covs, const ZeroRowRule& rows) {
  const std::int32_t nq = std::max(numbers.nq, 1);
  std::vector<double> phen(static_cast<std::size_t>(nq) + 1, 0.0);
  for (std::int32_t k = 0; k <= numbers.krand && k <= covs.ubound(2); ++k) {
    if (!in_phenotype(k)) continue;
    for (std::int32_t r = 1; r <= model.kkfit(k); ++r) {
      const std::int32_t t = matrix_row_trait(k, r), e = stored_place(k, r, r);
      if (t < 1 || t > nq || e < 1 || e > covs.ubound(1) || stored_element_held(k, e)) continue;
      phen[static_cast<std::size_t>(t)] += covs(e, k);
    }
  }
  std::vector<double> u(static_cast<std::size_t>(nq) + 1, 1.0);
  for (std::int32_t t = 1; t <= nq; ++t)
    if (const double v = phen[static_cast<std::size_t>(t)]; v > 0.0 && std::isfinite(v))
      u[static_cast<std::size_t>(t)] = std::sqrt(v);
  u.erase(u.begin());
  // Each row at zero lowers the unit of its trait to the one at which its
  // pivot is the stored pivot of a row at zero (pivots scale as the
  // inverse of the square of the unit).
  const std::vector<double> from_variances = u;
  for (const ZeroRow& z : rows_at_zero(covs, from_variances, rows.threshold)) {
    const std::int32_t t = matrix_row_trait(z.matrix, z.row);
    if (t < 1 || t > nq) continue;
    double& unit = u[static_cast<std::size_t>(t - 1)];
    unit = std::min(unit, from_variances[static_cast<std::size_t>(t - 1)] * std::sqrt(z.pivot / rows.pivot));
  }
  return u;
}

}  // namespace tarsil
