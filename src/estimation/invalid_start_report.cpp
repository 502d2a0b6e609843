// The report of starting values at which log L cannot be computed.
#include "estimation/invalid_start_report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>

#include "base/array.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/numbering/dependency_advice.h"
#include "estimation/likelihood/factorise.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"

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
  for (const double v : values) text += (text.empty() ? "" : " ") + number(v);
  return text;
}

// The name of matrix k as the parameter file gives it, with its place.
std::string block_name(std::int32_t k) {
  const base::Vec<std::string>& place = model.cov_place;
  if (place.allocated() && k >= place.lbound() && k <= place.ubound() && !place(k).empty()) return place(k);
  if (k == 0) return "VAR residual";
  return "VAR " + std::string(base::trim_right(model.krandom(k)));
}

// Where the starting values come from, for the first line.
std::string source_of_starts() {
  if (starting_values_from_bestpoint())
    return "\"" + std::string(base::trim_right(filenames.bestfile)) + "\" (the point the run continues from)";
  return "\"" + std::string(base::trim_right(filenames.parfile)) + "\" (its VAR blocks)";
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
    const std::string head = "   " + block_name(k) + (bad ? " (not positive definite)" : "");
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

void stop_at_invalid_start(const std::vector<std::string>& reasons, bool inverse_blamed) {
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

  const std::string source = source_of_starts();
  std::vector<std::string> head, why;
  if (!not_valid.empty()) {
    head.push_back(" The starting values of " + source + " give a covariance matrix that is not positive definite");
    head.push_back(" ... (marked below): log L cannot be computed at them");
    why.push_back(" ... give a positive definite matrix: variances greater than zero, correlations between -1 and 1");
  } else {
    head.push_back(unfactorised ? " The mixed-model equations could not be factorised at the starting values of " + source
                                : " Log L cannot be computed at the starting values of " + source);
    why = reasons;
    if (!inverse_blamed) {
      // Groups treated as fixed and a skipped check of the fixed effects
      // are named beside any other reason; the advice on effects in
      // general only where nothing more particular is known.
      const bool particular = options.skiplsq || randasfix.npsfix >= 1;
      if (reasons.empty() || particular)
        for (const std::string& line : dependency_advice()) why.push_back(line);
      if (reasons.empty() && !particular)
        why.push_back(" Starting values far from the variances of the records do the same: give values of the order of the"
                      " raw variances of the traits");
    }
  }
  head.push_back(" Starting values, in the units of the traits:");
  std::vector<std::string> values = starting_values_by_block(not_valid);

  // The reasons stay whole and last: the list of values gives way (the
  // buffer holds MessageBuffer::nlines lines).
  const auto room = static_cast<std::size_t>(
      std::max<std::int64_t>(MessageBuffer::nlines - static_cast<std::int64_t>(head.size() + why.size()) - 1, 0));
  if (values.size() > room) {
    const std::size_t left = values.size() - room;
    values.resize(room);
    values.push_back("   ... and " + std::to_string(left) + " more lines of values: see the VAR blocks");
  }
  MessageBuffer& errl = errorlines.errl;
  std::int32_t last = 0;
  for (const auto* part : {&head, &values, &why})
    for (const std::string& line : *part)
      if (last < MessageBuffer::nlines) errl.set(++last, line);
  stop_unfactorised(last);
}

}  // namespace tarsil
