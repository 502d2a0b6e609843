// The report of starting values at which log L cannot be computed.
#include "estimation/invalid_start_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/text.h"
#include "covariances/checkraw.h"
#include "covariances/covparams.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/numbering/dependency_advice.h"
#include "equations/numbering/polynomial_orders.h"
#include "equations/ordering/gin_posdef.h"
#include "estimation/likelihood/factorise.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/means.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "units/data_scale.h"

namespace tarsil {

namespace {

// A value as a user reads it: seven significant digits.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", v);
  return text;
}

std::string numbers_of(std::span<const double> values) {
  std::string text;
  for (const double v : values) {
    if (!text.empty()) text += ' ';
    text += number(v);
  }
  return text;
}

// The name of matrix k as the parameter file gives it, with its place.
std::string block_name(std::int32_t k) {
  const base::Vec<std::string>& place = model.cov_place;
  if (place.allocated() && k >= place.lbound() && k <= place.ubound() && !place(k).empty()) return place(k);
  if (k == 0) return "VAR residual";
  return "VAR " + std::string(base::trim_right(model.krandom(k)));
}

}  // namespace

std::vector<std::string> starting_values_by_block(const std::vector<int>& not_valid) {
  std::vector<std::string> lines;
  base::Mat<double> covs("starting values listed");
  point_matrices(estimates.parvec, covs);
  // The random effects in the order of their VAR blocks, then the residual.
  std::vector<std::int32_t> order;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) order.push_back(k);
  order.push_back(0);
  for (const std::int32_t k : order) {
    const std::int32_t q = model.kkfit(k);
    if (q < 1) continue;
    const std::int32_t n = stored_matrix_size(k);
    std::vector<double> v(covs.ptr(1, k), covs.ptr(1, k) + n);
    matrix_to_user(v, k);
    const bool bad = std::find(not_valid.begin(), not_valid.end(), k) != not_valid.end();
    const bool reduced = k >= 1 && model.krfit.allocated() && k <= model.krfit.ubound() && model.krfit(k) >= 1 &&
                         model.krfit(k) < q;
    const std::string rank =
        reduced ? " (fitted at rank " + std::to_string(model.krfit(k)) + ": the values of its leading principal component" +
                      (model.krfit(k) > 1 ? "s" : "") + ")"
                : std::string();
    const std::string head = "   " + block_name(k) + rank + (bad ? " (not positive definite)" : "");
    const std::int32_t steps = k == 0 && model.rr_resteps >= 2 ? model.rr_resteps : 1;
    if (model.diagon1(k)) {
      lines.push_back(head + ": " + number(v[0]) + (q > 1 ? " (the variance of every row)" : ""));
      continue;
    }
    if (model.diagonal(k)) {
      if (q == 1) {
        lines.push_back(head + ": " + number(v[0]));
      } else {
        lines.push_back(head + ":");
        lines.push_back("     variances of rows 1 to " + std::to_string(q) + ": " + numbers_of(v));
      }
      continue;
    }
    if (q == 1 && steps == 1) {
      lines.push_back(head + ": " + number(v[0]));
      continue;
    }
    lines.push_back(head + ":");
    std::size_t at = 0;
    for (std::int32_t s = 1; s <= steps; ++s)
      for (std::int32_t i = 1; i <= q; ++i) {
        const auto row = std::span<const double>(v).subspan(at, static_cast<std::size_t>(q - i + 1));
        at += row.size();
        std::string label = "     " + (steps > 1 ? "step " + std::to_string(s) + ", " : std::string());
        label += i == q ? "row " + std::to_string(i) + ", column " + std::to_string(i)
                        : "row " + std::to_string(i) + ", columns " + std::to_string(i) + " to " + std::to_string(q);
        lines.push_back(label + ": " + numbers_of(row));
      }
  }
  return lines;
}


std::vector<std::string> starts_beyond_the_traits(bool starting) {
  std::vector<std::string> lines;
  const std::string what = starting ? " The starting variance " : " The variance ";
  for (std::int32_t m = 0; m <= numbers.krand; ++m) {
    const std::int32_t k = model.kkfit(m), n = model.diagon1(m) ? 1 : k;
    for (std::int32_t j = 1; j <= n; ++j) {
      const std::int32_t t = matrix_row_trait(m, j);
      if (t < 1 || t > numbers.nq) continue;
      const double raw = means.tr_sdev(t) * means.tr_sdev(t);
      if (!(raw > 0.0)) continue;
      // The variance in the units of its row's trait (the analysis holds it
      // in standard units), against the raw variance of that trait.
      const double u = row_unit(m, j);
      const double s = model.cov(model.diagonal(m) ? j : ihmii(j, k), m) * u * u;
      if (!(std::abs(s) > raw / numbers.zero) || held_at_start(m, j)) continue;
      std::ostringstream text;
      text << what << s << " of \"" << base::trim_right(model.krandom(m)) << "\" (row " << j
           << ") is far beyond the scale of its trait " << t << " \"" << base::trim_right(model.trait(t))
           << "\" (raw variance " << raw << ")";
      lines.push_back(text.str());
      lines.push_back("   (" + block_name(m) + ")");
    }
  }
  if (!lines.empty())
    lines.push_back(std::string(" ... give ") + (starting ? "starting values" : "variances") +
                    " of the order of the raw variances: with these the equations cannot be factorised");
  return lines;
}

namespace {

// Why the equations could not be factorised and what to do. A user inverse
// that is not positive definite makes every point fail: where that is
// proven it is the one reason given. Otherwise polynomials too high,
// variances far beyond the traits, and the effects the data may not tell
// apart: groups treated as fixed and a skipped check of the fixed effects
// beside any other reason, the advice on effects in general only where
// nothing more particular is known, then (starting) the advice on starting
// values of the order of the records. An inverse that could not be checked
// is named first beside the others.
// inverse_blamed: set where a user inverse is proven not valid.
std::vector<std::string> reasons_and_remedies(bool starting, bool& inverse_blamed) {
  bool proven = true;
  const std::vector<std::string> not_valid = user_inverses_not_positive_definite(&proven);
  inverse_blamed = !not_valid.empty() && proven;
  if (inverse_blamed) return not_valid;
  std::vector<std::string> why = not_valid;
  for (const std::string& line : too_high_polynomials()) why.push_back(line);
  for (const std::string& line : starts_beyond_the_traits(starting)) why.push_back(line);
  const bool known = why.size() > not_valid.size();
  const bool particular = options.skiplsq || randasfix.npsfix >= 1;
  if (!known || particular)
    for (const std::string& line : dependency_advice()) why.push_back(line);
  if (!known && !particular && starting)
    why.push_back(" Starting values far from the variances of the records do the same: give values of the order of the"
                  " raw variances of the traits");
  return why;
}

// Where the values come from: the parameter file's VAR blocks, or
// BestPoint in a continuation.
std::string source_of_values() {
  if (starting_values_from_bestpoint()) return "\"" + std::string(base::trim_right(filenames.bestfile)) + "\"";
  return "\"" + std::string(base::trim_right(filenames.parfile)) + "\" (its VAR blocks)";
}

// The starting values of an estimation as the first line names them.
std::string the_starting_values() {
  if (starting_values_reached_in_run()) return "the point this run reached, where its equations were set up again";
  if (starting_values_from_bestpoint())
    return "the point of \"" + std::string(base::trim_right(filenames.bestfile)) + "\" that the run continues from";
  return "the starting values of " + source_of_values();
}

// Lines 1.. of the message buffer from the parts in order; the parts but
// the one that gives way stay whole (the buffer holds
// MessageBuffer::nlines lines): the lines of yielding that do not fit are
// counted in one line of their own.
std::int32_t fill_buffer(const std::vector<const std::vector<std::string>*>& parts,
                         const std::vector<std::string>* yielding) {
  std::size_t fixed = 0;
  for (const auto* part : parts)
    if (part != yielding) fixed += part->size();
  const auto room = static_cast<std::size_t>(
      std::max<std::int64_t>(MessageBuffer::nlines - static_cast<std::int64_t>(fixed) - 1, 0));
  MessageBuffer& errl = errorlines.errl;
  std::int32_t last = 0;
  for (const auto* part : parts) {
    std::size_t shown = part->size();
    if (part == yielding && shown > room) shown = room;
    for (std::size_t i = 0; i < shown; ++i)
      if (last < MessageBuffer::nlines) errl.set(++last, (*part)[i]);
    if (shown < part->size() && last < MessageBuffer::nlines)
      errl.set(++last, "   ... and " + std::to_string(part->size() - shown) +
                           " more lines of values: see the VAR blocks of the parameter file");
  }
  return last;
}

}  // namespace

void stop_at_invalid_start() {
  // The matrices themselves first: one that is not valid leaves nothing to
  // factorise.
  std::vector<int> not_valid;
  bool invalid = false;
  rinverse(estimates.parvec, estimates.nparm, 0, invalid);
  if (invalid) not_valid.push_back(0);
  std::int32_t k = 0;
  invalid = false;
  g_inverse(estimates.parvec, estimates.nparm, 0, k, invalid);
  if (invalid && k >= 1) not_valid.push_back(k);
  const bool unfactorised = not_valid.empty() && !likelihoods.failed_factorisation.empty();

  const std::string starting_values = the_starting_values();
  std::vector<std::string> head, why;
  if (!not_valid.empty()) {
    head.push_back(" At " + starting_values + " a covariance matrix is not positive definite");
    head.push_back(" ... (marked below): log L cannot be computed there");
    why.push_back(" ... give a positive definite matrix: variances greater than zero, correlations between -1 and 1");
  } else {
    bool inverse_blamed = false;
    why = reasons_and_remedies(true, inverse_blamed);
    if (inverse_blamed)
      head.push_back(" The mixed-model equations cannot be factorised at any starting values: a relationship matrix given"
                     " is not valid");
    else
      head.push_back(unfactorised ? " The mixed-model equations could not be factorised at " + starting_values
                                  : " Log L cannot be computed at " + starting_values);
  }
  std::vector<std::string> values{starting_values_reached_in_run()
                                      ? std::string(" Starting values (the point this run reached), in the units of the traits:")
                                  : starting_values_from_bestpoint()
                                      ? " Starting values (those of \"" + std::string(base::trim_right(filenames.bestfile)) +
                                            "\"), in the units of the traits:"
                                      : std::string(" Starting values, in the units of the traits:")};
  for (const std::string& line : starting_values_by_block(not_valid)) values.push_back(line);
  // What is wrong first, why and what to do last, where the screen ends.
  stop_unfactorised(fill_buffer({&head, &values, &why}, &values));
}

void blup_cannot_factorise(bool dense) {
  bool inverse_blamed = false;
  const std::vector<std::string> why = reasons_and_remedies(false, inverse_blamed);
  std::vector<std::string> head;
  if (inverse_blamed) {
    head.push_back(" The mixed-model equations cannot be factorised at any covariance matrices: a relationship matrix"
                   " given is not valid");
  } else {
    head.push_back(" The mixed-model equations could not be factorised at the covariance matrices of " +
                   source_of_values() + ":");
    head.push_back(" ... their coefficient matrix is singular or not positive definite, so BLUP cannot solve them");
    if (!dense) head.push_back(" ... (they were factorised column by column as well: run option --old does not help)");
  }
  stop_unfactorised(fill_buffer({&head, &why}, nullptr));
}

}  // namespace tarsil
