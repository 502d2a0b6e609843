#include "covariances/given_rank.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <vector>

#include "covariances/covparams.h"
#include "covariances/pivot_limit.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "state/estimates.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

SmallestPivot smallest_pivot(const base::Mat<double>& covs, std::int32_t k) {
  SmallestPivot smallest;
  if (!given_matrix_may_hold_zeros(k)) return smallest;
  const std::int32_t q = model.kkfit(k);
  const auto take = [&](double pivot, std::int32_t row) {
    if (pivot < smallest.pivot) smallest = {pivot, row};
  };
  if (model.diagonal(k)) {
    for (std::int32_t i = 1; i <= q; ++i) take(covs(i, k), i);
    return smallest;
  }
  base::Mat<double> a(q, q, "matrix of a given point");
  a.fill(0.0);
  for (std::int32_t j = 1; j <= q; ++j)
    for (std::int32_t i = j; i <= q; ++i) a(i, j) = covs(ihmssf(j, i, q), k);
  // Largest remaining variance first: the rows after a row at zero are at
  // zero too, so the factorisation stops at the first pivot not above 0.
  RowOrder order(q);
  pivoted_cholesky(lower_triangle(a), order, q, q, true, [&](std::int32_t, std::int32_t r, double pivot) -> std::optional<double> {
    take(pivot, r);
    if (!(pivot > 0.0)) return std::nullopt;
    return pivot;
  });
  return smallest;
}

bool continues_estimation_by_ai_reml() {
  if (!options.continew || !options.aireml || options.emalgorithm || options.pxem) return false;
  return !(options.loglikeonly || options.bluponly || options.solvitonly || options.bestonly || options.aisample_only ||
           options.poolcovs || options.invertonly || options.quapponly || options.validateonly || options.imputeonly ||
           options.gibbsonly || options.nreconly || options.hinvonly || options.thrmodel);
}

namespace {

// Whether the joint matrices of correlated pairs of random effects (VAR
// <a>+<b>) are of the kind the factor form carries: outside a random
// regression, both effects of each pair fitted for every trait (the
// working values of the information take a record's rows of the pair's
// matrix from both its effects).
bool pairs_take_factor_form() {
  if (!options.sigam) return true;
  if (options.randreg || !model.ksigam.allocated() || !model.kranno.allocated() || !model.kranno2.allocated())
    return false;
  for (std::int32_t j = 1; j <= numbers.krand; ++j) {
    if (model.ksigam(j) == 0) continue;
    for (std::int32_t iq = 1; iq <= numbers.nq; ++iq)
      if (model.kranno(j, iq) <= 0 || model.kranno2(j, iq) <= 0) return false;
  }
  return true;
}

}  // namespace

// The runs that take their point as it stands (--best among them), and the
// estimations by AI-REML that continue from BestPoint (-c), in a layout
// whose random effects the factor form carries: joint matrices of pairs
// fitted for every trait, but not a layout the reduced rank form refuses
// (genetic groups, a random effect carried with the residuals, the
// outlier statistics of random effects, joint matrices of random
// regressions or of a pair not fitted for every trait), nor one with a
// form of its own (dense equations, social effects, factor analytic or
// penalised models, pseudo-fixed or semi-parametric effects).
bool layout_takes_factor_form() {
  // (A run already in that form because a diagonal matrix is estimated on
  // the log scale of its variances, --like1, takes the point in it too.)
  if (!(options.loglikeonly || options.bluponly || options.solvitonly || options.bestonly ||
        continues_estimation_by_ai_reml()))
    return false;
  return factor_form_carries_layout();
}

bool factor_form_carries_layout() {
  if (options.principal && !options.principal_not_asked) return false;
  if (options.dense_mme || options.simulonly || options.setup_only) return false;
  if (!pairs_take_factor_form() || geneticgroups.gengroups || residualvars.peq_model || options.aomran) return false;
  if (options.socialint || options.fa_model || options.penalize || options.pseudofix || options.semipar) return false;
  if (options.s1step || options.snpblup) return false;
  return numbers.krand >= 1;
}

bool rows_at_zero_continue_in_factor_form() {
  if (!factor_form_carries_layout() || !pivots_may_go_to_zero() || model.rr_resteps > 1) return false;
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    if (model.diagonal(k) || common_variance(k)) return false;
  bool at_zero = false;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (columns_at_zero(k) == 0) continue;
    if (model.kkfit(k) < 2) return false;
    at_zero = true;
  }
  return at_zero;
}

bool given_point_in_factor_form() { return options.given_factor_form && options.principal; }

void take_given_point_at_its_rank() {
  options.given_factor_form = false;
  if (!layout_takes_factor_form()) return;
  std::optional<base::Mat<double>> stored;
  if (options.continew) {
    stored = stored_point_matrices();
    if (!stored) return;  // the reading of the point says what is wrong with it
  }
  const base::Mat<double>& covs = stored ? *stored : model.cov;
  std::int32_t below = 0;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const SmallestPivot p = smallest_pivot(covs, k);
    // Not semi-definite: the conversion of the values refuses it.
    if (!(p.pivot >= 0.0 || exact_zero_pivot(p.pivot, k, p.row))) return;
    if (below == 0 && p.pivot < numbers.psmall) below = k;
  }
  // A continuation takes the form for matrices at lower rank (of order 2
  // or more) whose rows at zero stand at zero (as written, or at the pivot
  // of a row at zero of earlier versions' files); a single variance at
  // zero keeps the equations of the inverses, and so does a point whose
  // small pivots are all above zero (inside the semi-definite matrices,
  // where the steps of AI-REML go on as from any other point).
  if (below > 0 && continues_estimation_by_ai_reml()) {
    // Only where the steps on the columns of the factors serve the layout
    // (estimation/step_rules/factor_columns_layout.h): every matrix by its
    // factor, none diagonal or of one common variance, the residual in one
    // step, no limit given with --pivot. Elsewhere a column at zero would
    // have no slope out of it in the iterates of AI-REML.
    if (!pivots_may_go_to_zero() || model.rr_resteps > 1) return;
    for (std::int32_t k = 0; k <= numbers.krand; ++k)
      if (model.diagonal(k) || common_variance(k)) return;
    bool at_zero = false;
    for (std::int32_t k = 1; k <= numbers.krand; ++k) {
      const SmallestPivot p = smallest_pivot(covs, k);
      if (!(p.pivot < numbers.psmall)) continue;
      if (model.kkfit(k) < 2) return;
      at_zero = at_zero || exact_zero_pivot(p.pivot, k, p.row) || given_pivot_at_zero(p.pivot, k, p.row);
    }
    if (!at_zero) return;
  }
  if (below > 0) {
    const std::int32_t k = below;
    options.given_factor_form = true;
    options.principal = true;
    options.principal_not_asked = true;
    // (The average information in this form takes its working values from
    // the residual sums: information_from_residual_sums, randomcovs.h.)
    // Every diagonal of the factors on its natural scale, where a row at
    // zero is 0 (the iterates of a continuation hold it there exactly).
    auto& logs = estimates.logdiagonals;
    if (logs.allocated())
      for (auto m = logs.lbound(); m <= logs.ubound(); ++m) logs(m) = false;
    // (--best builds no equations: its report says the rank of the point.)
    if (!options.bestonly)
      std::cout << " The covariance matrix of \"" << covariance_matrix_name(k) << "\" has a pivot below the limit for small "
                << "pivots:\n the random effects enter the equations through the factors of their matrices\n";
    return;
  }
}

}  // namespace tarsil
