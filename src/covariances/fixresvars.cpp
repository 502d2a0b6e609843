// Residual covariances held at zero: elements with a zero starting value
// and covariances between traits that no subject has recorded together.
#include <algorithm>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

namespace {

bool flag_at(std::int32_t q) {
  const auto& f = residualvars.fixres;
  return f.allocated() && q >= f.lbound() && q <= f.ubound() && f(q);
}

// Under a factor parameterisation a held covariance (x, y) is the product
// of the factor's rows x and y over the columns before the later of the
// two pivots, plus the held factor element. Whatever pivot order the
// factorisation chooses, that sum vanishes with the held factor elements at
// zero only when every other trait z has a held covariance with x or with
// y (the column of z then has a zero in row x or row y).
bool zero_in_every_pivot_order(std::int32_t n) {
  const std::int32_t per_step = n * (n + 1) / 2;
  auto pos = [n](std::int32_t i, std::int32_t j) {
    if (i > j) std::swap(i, j);
    return (i - 1) * (2 * n - i + 2) / 2 + (j - i + 1);
  };
  for (std::int32_t s = 1; s <= model.rr_resteps; ++s) {
    const std::int32_t off = (s - 1) * per_step;
    for (std::int32_t x = 1; x <= n; ++x)
      for (std::int32_t y = x + 1; y <= n; ++y) {
        if (!flag_at(off + pos(x, y))) continue;
        for (std::int32_t z = 1; z <= n; ++z)
          if (z != x && z != y && !flag_at(off + pos(z, x)) && !flag_at(off + pos(z, y))) return false;
      }
  }
  return true;
}

}  // namespace

// Under RPTCOV ZEROALL the records of different traits of an individual
// do not covary: the residual covariances between traits are not in the
// model, and are held at zero rather than estimated from nothing.
namespace {
bool covariances_not_in_model() {
  return !options.randreg && residualvars.repeat_set && base::same_text(residualvars.repeat_resids, "ZEROALL");
}
}  // namespace

void fixresvars() {
  if (options.bestonly) return;
  const std::int32_t n = model.kkfit(0);
  auto& fixres = residualvars.fixres;
  auto& pairs = combinations.pairs;
  bool switch_word = false;
  std::int32_t q = 0;
  // (With every covariance held at zero the factor is diagonal in any
  // pivot order. So it is where a random regression's residual is
  // diagonal, DIA: its covariances are held by the model, not by their
  // values, which a set-up again takes from a point whose rounding may
  // leave them a few units of the last place off 0.)
  const bool zeroall = covariances_not_in_model() || model.rr_resdiag;
  estimates.mestep = 1;
  for (; estimates.mestep <= model.rr_resteps; ++estimates.mestep) {
    if (model.diagonal(0)) {
      for (std::int32_t i = 1; i <= n; ++i) {
        if (model.cov(i, 0) == 0.0) fixres(i) = true;
        if (options.details) std::cout << base::list_line("fixres", i, i, bool(fixres(i)));
      }
      continue;
    }
    for (std::int32_t i = 1; i <= n; ++i) {
      for (std::int32_t j = i; j <= n; ++j) {
        ++q;
        if (i != j && (pairs(j, i) < 1 || zeroall)) {
          model.cov(q, 0) = 0.0;
          fixres(q) = true;
        } else if (model.cov(q, 0) == 0.0) {
          fixres(q) = true;
        }
        if (!switch_word && fixres(q) && !combinations.rrmecovs0 && !zeroall) {
          for (std::int32_t k = 1; k < i; ++k)
            if (pairs(j, k) > 0) {
              switch_word = true;
              break;
            }
        }
        if (options.details)
          std::cout << base::list_line("fixres", i, j, bool(fixres(q)), pairs(j, i));
      }
    }
  }
  if (model.rr_resteps < 1) estimates.mestep = 1;
  // The test above follows the natural order of the traits; when the
  // factorisation may choose its own pivot order, the held covariances must
  // stay zero in any order.
  if (!switch_word && estimates.reorder && !combinations.rrmecovs0 && !model.diagonal(0) && !zeroall &&
      !zero_in_every_pivot_order(n))
    switch_word = true;
  if (switch_word && !options.force_chol) estimates.para_form(0) = "Original";
}

void residual_zeros_held_exactly() {
  const auto& fixres = residualvars.fixres;
  if (!fixres.allocated() || model.diagonal(0)) return;
  const std::int32_t n = model.kkfit(0);
  const std::int32_t all = std::min<std::int32_t>(n * (n + 1) / 2 * std::max(model.rr_resteps, 1),
                                                  static_cast<std::int32_t>(model.cov.rows()));
  const std::int32_t first = std::max<std::int32_t>(static_cast<std::int32_t>(fixres.lbound()), 1);
  const std::int32_t last = std::min<std::int32_t>(static_cast<std::int32_t>(fixres.ubound()), all);
  for (std::int32_t q = first; q <= last; ++q)
    if (fixres(q)) model.cov(q, 0) = 0.0;
}

namespace {

// A trait of the residual matrix of order n for a message: its name in
// quotes, or its number.
std::string residual_trait_name(std::int32_t t, std::int32_t n) {
  if (model.trait.allocated() && n == numbers.nq && t <= model.trait.ubound()) {
    const std::string w(base::trim_right(model.trait(t)));
    if (!w.empty()) return "\"" + w + "\"";
  }
  return "no. " + std::to_string(t);
}

}  // namespace

void refuse_zero_residuals_canonical() {
  const std::int32_t n = model.kkfit.allocated() ? model.kkfit(0) : 0;
  if (n < 2) return;
  if ((model.diagonal.allocated() && model.diagonal(0)) || model.rr_resdiag) {
    // (Its decomposition read the diagonal's n values as a whole matrix.)
    errorlines.errl.set(1, " The residual matrix is diagonal (DIA), which holds its covariances at zero,");
    errorlines.errl.set(2, " but a penalty on canonical eigenvalues estimates every element of the residual matrix");
    const std::string place = starting_values_place(0);
    errorlines.errl.set(3, " Give it whole, its upper triangle by rows (small covariances will do)" +
                               (place.empty() ? std::string() : std::string(", ") + place));
    write_errlines(1, 3, true);
    return;
  }
  if (options.randreg && combinations.rrmecovs0) {
    // (A starting value of a covariance would not help: the option sets
    // it to zero.)
    errorlines.errl.set(1, " SPECIAL MECOVS0 holds the residual covariances between the traits at zero,");
    errorlines.errl.set(2, " but a penalty on canonical eigenvalues estimates every element of the residual matrix");
    const std::string place = starting_values_place(0);
    errorlines.errl.set(3, " Leave out the line MECOVS0 and give the residual matrix whole with non-zero covariances" +
                               (place.empty() ? std::string() : std::string(", ") + place));
    write_errlines(1, 3, true);
    return;
  }
  std::int32_t q = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      ++q;
      if (i == j || model.cov(q, 0) != 0.0) continue;
      errorlines.errl.set(1, " Residual covariance of traits " + residual_trait_name(i, n) + " and " +
                                 residual_trait_name(j, n) + " starts at 0, which holds it at zero,");
      errorlines.errl.set(2, " but a penalty on canonical eigenvalues estimates every element of the residual matrix");
      const std::string place = starting_values_place(0);
      errorlines.errl.set(3, " Give it a non-zero starting value in its VAR block (a small covariance will do)" +
                                 (place.empty() ? std::string() : std::string(", ") + place));
      write_errlines(1, 3, true);
    }
}

void write_held_residuals(std::ostream& out) {
  const std::int32_t n = model.kkfit.allocated() ? model.kkfit(0) : 0;
  if (n < 1 || !residualvars.fixres.allocated()) return;
  auto name = [&](std::int32_t t) { return residual_trait_name(t, n); };
  const bool pairs_known = combinations.pairs.allocated() && combinations.pairs.lbound(1) <= 1 &&
                           combinations.pairs.lbound(2) <= 1 && combinations.pairs.ubound(1) >= n &&
                           combinations.pairs.ubound(2) >= n;
  const std::int32_t steps = model.diagonal(0) ? 1 : std::max(model.rr_resteps, 1);
  bool zero_start = false;
  std::int32_t q = 0;
  for (std::int32_t s = 1; s <= steps; ++s)
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) {
        if (model.diagonal(0) && j > i) break;
        ++q;
        if (!flag_at(q)) continue;
        std::string line = i == j ? " Residual variance of trait " + name(i)
                                  : " Residual covariance of traits " + name(i) + " and " + name(j);
        if (model.rr_resteps > 1 && !model.diagonal(0)) line += " (step " + std::to_string(s) + ")";
        line += " held at zero: ";
        if (i != j && model.rr_resdiag) {
          line += "the residual is diagonal (DIA)";
        } else if (i != j && options.randreg && combinations.rrmecovs0) {
          // (The option negates the counts of the pairs of traits.)
          line += "SPECIAL MECOVS0 sets them to 0";
        } else if (i != j && covariances_not_in_model()) {
          line += "records of different traits do not covary (SPECIAL RPTCOV ZEROALL)";
        } else if (i != j && pairs_known && combinations.pairs(j, i) < 1) {
          line += "the two traits are never recorded together";
        } else {
          line += "its starting value is 0";
          zero_start = true;
        }
        out << line << '\n';
      }
  if (zero_start) out << " Give a non-zero starting value to estimate a residual component held at zero\n";
}

}  // namespace tarsil
