// The unit of each trait and the conversions between the user's units and
// standard units.
#include "units/data_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/power_bases.h"
#include "state/snp_analyses.h"
#include "state/usrfuncs.h"
#include "state/weightedanal.h"
#include "units/covariable_units.h"

namespace tarsil {

namespace {

// Entry t of v where it is a usable spread (finite, not 0), else 0.
double spread_in(const base::Vec<double>& v, std::int32_t t) {
  if (!v.allocated() || t < v.lbound() || t > v.ubound() || !std::isfinite(v(t))) return 0.0;
  return std::abs(v(t));
}

void say_units(const std::string& origin) {
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    log_note(base::list_line(" Unit of trait", t, "(the analysis runs on the records over it):", origin,
                             numbers.trait_scale(t)));
}

// The traits whose rows a matrix of one common variance holds are tied by
// the model to one unit: the variance is the same number in each of them.
// They take one unit, the geometric mean of theirs, so that the matrix is
// one of a common variance in standard units too.
void share_common_units() {
  if (!model.diagon1.allocated() || !model.kkfit.allocated()) return;
  for (std::int32_t k = std::max<std::int32_t>(0, static_cast<std::int32_t>(model.diagon1.lbound()));
       k <= numbers.krand && k <= model.diagon1.ubound(); ++k) {
    if (!model.diagon1(k)) continue;
    std::vector<std::int32_t> traits;
    for (std::int32_t r = 1; r <= model.kkfit(k); ++r) {
      const std::int32_t t = matrix_row_trait(k, r);
      if (t >= 1 && std::find(traits.begin(), traits.end(), t) == traits.end()) traits.push_back(t);
    }
    if (traits.size() < 2) continue;
    double log_sum = 0.0;
    for (const std::int32_t t : traits) log_sum += std::log(numbers.trait_scale(t));
    const double shared = std::exp(log_sum / static_cast<double>(traits.size()));
    for (const std::int32_t t : traits) numbers.trait_scale(t) = shared;
  }
}

// Sets numbers.covariable_scale: the standard deviation of the values of
// each covariable fitted as powers of its deviation from the mean (the
// first scan of the data), 1 for the others; says the units in the log.
void set_covariable_units() {
  const std::int32_t nq = std::max(numbers.nq, 1), mcov = std::max(numbers.mcov, 1);
  numbers.covariable_scale.assign(mcov, nq, 1.0);
  if (means.units_at_one || !means.cv_sdev.allocated() || !mudmap.cv_type.allocated() ||
      !numbers.ncov.allocated())
    return;
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    for (std::int32_t j = 1; j <= numbers.ncov(t) && j <= numbers.mcov; ++j) {
      if (!base::same_text(mudmap.cv_type(j, t), "POL")) continue;
      // The SNP covariables of an SNP analysis take their values from the
      // allele counts of each SNP in turn, not from the data.
      bool snp = false;
      if (options.snipit)
        for (std::int32_t k = 1; k <= snp_analyses.nqtl; ++k) snp = snp || snp_analyses.qtleff(t, k) == j;
      const double c = j <= means.cv_sdev.ubound(1) && t <= means.cv_sdev.ubound(2) ? means.cv_sdev(j, t) : 0.0;
      if (snp || !(c > 0.0) || !std::isfinite(c)) continue;
      numbers.covariable_scale(j, t) = c;
      // A nested polynomial takes the units of its levels (said when they
      // are known).
      if (within_levels(j, t)) continue;
      const std::string name(base::trim_right(model.covar(j, t)));
      log_note(base::list_line(" Unit of covariable \"" + name + "\" of trait", t,
                               "(the analysis takes the powers of its deviation from the mean over it):",
                               "its standard deviation", c));
    }
}

}  // namespace

void set_data_scale() {
  numbers.trait_scale.assign(1, std::max(numbers.nq, 1), 1.0);
  std::vector<bool> about_trend(static_cast<std::size_t>(std::max(numbers.nq, 1)) + 1, false);
  if (!options.thrmodel && means.tr_sdev.allocated() && !means.units_at_one) {
    for (std::int32_t t = 1; t <= numbers.nq; ++t) {
      // The spread of the trait's records within the classes of its fixed
      // effects, that of all its records where the scan found none smaller;
      // about the trend its covariables fitted as polynomials take up where
      // that is less (the spread the random effects and the residual share:
      // a steep growth or lactation curve would otherwise hold the unit,
      // and every limit in it, thousands of times above the residual).
      const double sd = spread_in(means.tr_sdev, t), within = spread_in(means.tr_within, t);
      double s = within > 0.0 && (sd == 0.0 || within < sd) ? within : sd;
      const double about = spread_in(means.tr_about_trend, t);
      if (about > 0.0 && about < s) {
        s = about;
        about_trend[static_cast<std::size_t>(t)] = true;
      }
      if (s > 0.0) numbers.trait_scale(t) = s;
    }
    share_common_units();
  }
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    log_note(base::list_line(" Unit of trait", t, "(the analysis runs on the records over it):",
                             about_trend[static_cast<std::size_t>(t)]
                                 ? "its standard deviation within classes about the covariables' trend"
                                 : "its standard deviation within classes",
                             numbers.trait_scale(t)));
  set_covariable_units();
}

void set_scale_from_point(const base::Mat<double>& covs, const std::string& origin) {
  numbers.trait_scale.assign(1, std::max(numbers.nq, 1), 1.0);
  numbers.covariable_scale.deallocate();
  std::vector<double> phen(static_cast<std::size_t>(std::max(numbers.nq, 1)) + 1, 0.0);
  for (std::int32_t k = 0; k <= numbers.krand && k <= covs.ubound(2); ++k) {
    if (!model.kkfit.allocated() || k > model.kkfit.ubound()) break;
    const std::int32_t q = model.kkfit(k);
    const bool diag = model.diagonal.allocated() && model.diagonal(k);
    const bool one = model.diagon1.allocated() && model.diagon1(k);
    for (std::int32_t r = 1; r <= q; ++r) {
      const std::int32_t t = matrix_row_trait(k, r);
      if (t < 1 || t > numbers.nq) continue;
      const std::int32_t e = one ? 1 : diag ? r : ihmii(r, q);
      if (e <= covs.ubound(1)) phen[static_cast<std::size_t>(t)] += covs(e, k);
    }
  }
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    if (const double v = phen[static_cast<std::size_t>(t)]; v > 0.0 && std::isfinite(v)) numbers.trait_scale(t) = std::sqrt(v);
  say_units(origin);
}

void set_given_units(const std::vector<double>& units, const std::string& origin) {
  numbers.trait_scale.assign(1, std::max(numbers.nq, 1), 1.0);
  numbers.covariable_scale.deallocate();
  for (std::int32_t t = 1; t <= numbers.nq && static_cast<std::size_t>(t) <= units.size(); ++t)
    numbers.trait_scale(t) = units[static_cast<std::size_t>(t - 1)];
  say_units(origin);
}

double trait_unit(std::int32_t t) {
  const base::Vec<double>& s = numbers.trait_scale;
  if (!s.allocated() || t < s.lbound() || t > s.ubound()) return 1.0;
  return s(t);
}

bool units_all_one() {
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    if (trait_unit(t) != 1.0) return false;
  for (const double c : numbers.covariable_scale)
    if (c != 1.0) return false;
  for (const double b : phimat.unit)
    if (b != 1.0) return false;
  for (const double b : phimat.function_unit)
    if (b != 1.0) return false;
  for (const double u : usrfuncs.unit)
    if (u != 1.0) return false;
  // The orthogonal polynomials of a covariable's powers differ from them
  // by more than a unit.
  return power_bases.bases.empty();
}

double covariable_unit(std::int32_t j, std::int32_t t) {
  const base::Mat<double>& c = numbers.covariable_scale;
  if (!c.allocated() || j < c.lbound(1) || j > c.ubound(1) || t < c.lbound(2) || t > c.ubound(2)) return 1.0;
  return c(j, t);
}

double coefficient_unit(std::int32_t j, std::int32_t t, std::int32_t p) {
  const double c = covariable_unit(j, t);
  return c == 1.0 ? trait_unit(t) : trait_unit(t) / std::pow(c, p);
}

bool joint_row_of_traits(std::int32_t k, std::int32_t r, JointRow& row) {
  const std::int32_t nq = numbers.nq;
  if (!options.randreg || !options.sigam || !options.socialint || nq < 2 || k < 1 || r < 1) return false;
  if (!model.ksigam.allocated() || k > model.ksigam.ubound() || model.ksigam(k) == 0) return false;
  if (!model.kranno2.allocated() || !model.kzfit.allocated() || k > model.kranno2.ubound(1)) return false;
  std::int32_t end = 0;
  for (const base::Mat<std::int32_t>* terms : {&model.kranno, &model.kranno2})
    for (std::int32_t q = 1; q <= nq; ++q) {
      const std::int32_t i = (*terms)(k, q);
      if (i < 1) continue;
      const std::int32_t n = model.kzfit(i, q);
      if (r <= end + n) {
        row = {q, r - end};
        return true;
      }
      end += n;
    }
  return false;
}

std::int32_t matrix_row_trait(std::int32_t k, std::int32_t r) {
  const std::int32_t nq = numbers.nq;
  if (nq <= 1) return 1;
  if (r < 1) return 0;
  if (JointRow joint; joint_row_of_traits(k, r, joint)) return joint.trait;
  // The residual matrix (of each step of a random regression): one row per
  // trait.
  if (k == 0) return r <= nq ? r : 0;
  const base::Mat<std::int32_t>& rows = model.kqrun;
  if (!rows.allocated() || k < rows.lbound(2) || k > rows.ubound(2)) return 0;
  if (!options.randreg) return r <= rows.ubound(1) ? rows(r, k) : 0;
  // Random regression: the coefficients of each trait in a block of their
  // own, the traits in order (those of the second effect of a joint matrix
  // after the first's within each trait's block).
  if (!model.ksfit.allocated() || k > model.ksfit.ubound(1)) return 0;
  std::int32_t end = 0;
  for (std::int32_t q = 1; q <= nq; ++q) {
    end += model.ksfit(k, q);
    if (r <= end) return q;
  }
  // Rows past the blocks: the second effect of a joint matrix of one trait.
  return model.nnq2.allocated() && k <= model.nnq2.ubound() && model.nnq2(k) == 1 && model.nnq.allocated()
             ? rows(model.nnq(k) + 1, k)
             : 0;
}

double basis_unit(std::int32_t k) {
  const base::Vec<double>& u = phimat.unit;
  if (!options.randreg || k < 1 || !u.allocated() || !model.kkmeta.allocated() || k > model.kkmeta.ubound()) return 1.0;
  const std::int32_t b = model.kkmeta(k);
  return b >= u.lbound() && b <= u.ubound() ? u(b) : 1.0;
}

double residual_row_unit_under_weights(std::int32_t t) {
  if (!options.weighted || weightedanal.weigh_type.substr(0, 6) != "macewt" || weightedanal.imace < 0) return 0.0;
  return weightedanal.imace == 0 ? std::sqrt(trait_unit(t)) : 1.0;
}

bool residual_rows_in_root_of_unit() { return residual_row_unit_under_weights(1) > 0.0 && weightedanal.imace == 0; }
bool residual_is_a_ratio_under_weights() { return residual_row_unit_under_weights(1) > 0.0 && weightedanal.imace > 0; }

double mace_variance_for_weights(double v, std::int32_t t, std::int32_t row) {
  const double s = trait_unit(t);
  if (row < 1) return weightedanal.imace == 0 ? v * s * s : v;
  const double of_weights = row_unit(weightedanal.imace, row), of_residual = row_unit(0, t);
  return v * (of_weights * of_weights * of_residual * of_residual / (s * s));
}

double row_unit(std::int32_t k, std::int32_t r) {
  const std::int32_t t = matrix_row_trait(k, r);
  if (k == 0 && t >= 1)
    if (const double u = residual_row_unit_under_weights(t); u > 0.0) return u;
  return (t >= 1 ? trait_unit(t) : 1.0) / (basis_unit(k) * basis_function_unit(k, r));
}

std::int32_t stored_matrix_size(std::int32_t k) {
  const std::int32_t q = model.kkfit(k);
  if (model.diagon1(k)) return 1;
  if (model.diagonal(k)) return q;
  if (k == 0 && model.rr_resteps >= 2) return q * (q + 1) / 2 * model.rr_resteps;
  return q * (q + 1) / 2;
}

double stored_value_unit(std::int32_t k, std::int32_t e) {
  const std::int32_t q = model.kkfit(k);
  if (q < 1) return 1.0;
  if (model.diagon1(k)) return row_unit(k, 1) * row_unit(k, 1);
  if (model.diagonal(k)) return row_unit(k, e) * row_unit(k, e);
  // The upper triangle by rows, of each step in turn.
  std::int32_t left = (e - 1) % (q * (q + 1) / 2), i = 1;
  while (left >= q - i + 1) {
    left -= q - i + 1;
    ++i;
  }
  const std::int32_t j = i + left;
  return row_unit(k, i) * row_unit(k, j);
}

namespace {

void scale_matrix(std::span<double> values, std::int32_t k, bool to_user) {
  const std::int32_t n = std::min<std::int32_t>(stored_matrix_size(k), static_cast<std::int32_t>(values.size()));
  for (std::int32_t e = 1; e <= n; ++e) {
    const double u = stored_value_unit(k, e);
    double& v = values[static_cast<std::size_t>(e - 1)];
    v = to_user ? v * u : v / u;
  }
}

void scale_matrices(base::Mat<double>& covs, bool to_user) {
  if (!covs.allocated() || units_all_one()) return;
  for (std::int32_t k = std::max<std::int32_t>(0, static_cast<std::int32_t>(covs.lbound(2)));
       k <= numbers.krand && k <= covs.ubound(2); ++k) {
    const auto rows = static_cast<std::size_t>(covs.ubound(1) - covs.lbound(1) + 1);
    scale_matrix(std::span<double>(covs.ptr(covs.lbound(1), k), rows), k, to_user);
  }
}

}  // namespace

void matrix_to_standard(std::span<double> values, std::int32_t k) { scale_matrix(values, k, false); }
namespace {

// Matrix k is held at its values as a whole.
bool held_whole(std::int32_t k) {
  const auto& f = fixparameters;
  return f.fixedrand.allocated() && k >= f.fixedrand.lbound() && k <= f.fixedrand.ubound() && f.fixedrand(k) &&
         f.fix_ivarno.allocated() && k <= f.fix_ivarno.ubound(2) && f.fix_ivarno(0, k) < 0;
}

}  // namespace

void matrix_to_user(std::span<double> values, std::int32_t k) {
  // A matrix held at its values as a whole is the matrix given, to the bit.
  const bool held = held_whole(k);
  const base::Mat<double>& given = model.cov_given;
  if (held && given.allocated() && k <= given.ubound(2) &&
      static_cast<std::int64_t>(values.size()) <= given.ubound(1) - given.lbound(1) + 1) {
    for (std::size_t e = 0; e < values.size(); ++e) values[e] = given(given.lbound(1) + static_cast<std::int64_t>(e), k);
    return;
  }
  scale_matrix(values, k, true);
}
void matrices_to_standard(base::Mat<double>& covs) { scale_matrices(covs, false); }
void matrices_to_user(base::Mat<double>& covs) { scale_matrices(covs, true); }

void enter_standard_units() {
  // The matrices held whole, as given: only their columns are copied (the
  // store is sized for the largest matrix of all, a marker effect's of the
  // order squared of its markers, whose pages the others never touch).
  const base::Mat<double>& cov = model.cov;
  model.cov_given.deallocate();
  if (cov.allocated()) {
    model.cov_given.allocate(cov.lbound(1), cov.ubound(1), cov.lbound(2), cov.ubound(2));
    for (auto k = cov.lbound(2); k <= cov.ubound(2); ++k)
      if (held_whole(static_cast<std::int32_t>(k)))
        std::copy(cov.ptr(cov.lbound(1), k), cov.ptr(cov.lbound(1), k) + cov.rows(), model.cov_given.ptr(cov.lbound(1), k));
  }
  matrices_to_standard(model.cov);
  // A matrix held at the identity in the units of its traits is in
  // standard units the diagonal matrix of the inverse squares of their
  // units: it takes the road of any other matrix held at its values.
  if (!model.identity.allocated()) return;
  for (std::int32_t k = std::max<std::int32_t>(0, static_cast<std::int32_t>(model.identity.lbound()));
       k <= numbers.krand && k <= model.identity.ubound(); ++k)
    model.identity(k) = false;
}

namespace {

bool factor_form(const std::string& form) {
  return base::same_text(form, "Variance") || base::same_text(form, "Cholesky");
}

// The row (in the matrix's own order) of the factor element of parameter p
// of a "Variance"/"Cholesky" matrix k, from its place in the pivot order.
std::int32_t factor_row(std::int32_t p, std::int32_t k) {
  const std::int32_t b = estimates.iparnos(3, p);
  if (!model.diagonal.allocated() || !model.kkfit.allocated() || k < model.diagonal.lbound() ||
      k > model.diagonal.ubound() || model.diagonal(k) || !estimates.index.allocated())
    return b;
  const std::int32_t off = (estimates.iparnos(4, p) - 1) * model.kkfit(k);
  if (off + b < estimates.index.lbound(1) || off + b > estimates.index.ubound(1) || k < estimates.index.lbound(2) ||
      k > estimates.index.ubound(2))
    return b;
  return estimates.index(off + b, k);
}

bool known_parameter(std::int32_t p) {
  return estimates.iparnos.allocated() && p >= 1 && p <= estimates.nparm && p <= estimates.iparnos.ubound(2);
}

// Under the canonical decomposition, the unit of parameter or component k
// of the canonical block: 1 for an eigenvalue (dimensionless), the unit of
// the row for an element of the transformation T (held column by column);
// 0 for one outside the block (the parameters before it are those of a
// matrix of its own).
double canonical_unit(std::int32_t k) {
  const std::string& form = estimates.para_form(estimates.iparnos(1, k));
  if (!base::same_text(form, "CanonDec") && !base::same_text(estimates.para_form(0), "CanonDec")) return 0.0;
  const std::int32_t q = numbers.mfit, local = k - estimates.npreres;
  if (local < 1) return 0.0;
  if (local <= q) return 1.0;
  return row_unit(1, (local - q - 1) % std::max(q, 1) + 1);
}

bool log_parameter(std::int32_t p) {
  return estimates.parlogs.allocated() && p >= estimates.parlogs.lbound() && p <= estimates.parlogs.ubound() &&
         estimates.parlogs(p);
}

}  // namespace

double parameter_row_unit(std::int32_t p) {
  if (!known_parameter(p)) return 1.0;
  const std::int32_t k = estimates.iparnos(1, p);
  if (!factor_form(estimates.para_form(k))) return 1.0;
  return row_unit(k, factor_row(p, k));
}

double parameter_unit(std::int32_t p) {
  if (!known_parameter(p)) return 1.0;
  if (log_parameter(p)) return 1.0;
  const double canonical = canonical_unit(p);
  if (canonical > 0.0) return canonical;
  const std::int32_t k = estimates.iparnos(1, p);
  const std::string& form = estimates.para_form(k);
  if (factor_form(form)) return row_unit(k, factor_row(p, k));
  if (base::same_text(form, "Original")) return row_unit(k, estimates.iparnos(2, p)) * row_unit(k, estimates.iparnos(3, p));
  return 1.0;
}

double parameter_to_user(std::int32_t p, double x) {
  if (known_parameter(p) && log_parameter(p)) return x + std::log(parameter_row_unit(p));
  return x * parameter_unit(p);
}

double parameter_to_standard(std::int32_t p, double x) {
  if (known_parameter(p) && log_parameter(p)) return x - std::log(parameter_row_unit(p));
  return x / parameter_unit(p);
}

double component_unit(std::int32_t k) {
  if (!known_parameter(k)) return 1.0;
  const std::int32_t m = estimates.iparnos(1, k);
  const std::string& form = estimates.para_form(m);
  const double canonical = canonical_unit(k);
  if (canonical > 0.0) return canonical;
  if (factor_form(form) || base::same_text(form, "Original")) {
    // Derivatives in the covariances: element (a, b) of the matrix in its
    // own order.
    const std::int32_t a = estimates.iparnos(2, k), b = estimates.iparnos(3, k);
    if (a >= 1 && b >= 1) return row_unit(m, a) * row_unit(m, b);
  }
  return 1.0;
}

}  // namespace tarsil
