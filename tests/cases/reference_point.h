// An estimation checked against the dense reference at the program's
// point: log L there, the solution files (and what else the caller asks
// for), and the point against the reference's maximum, or against the
// maximum under the limit for small pivots where the program holds pivots
// there; then, where asked, --blup -c at the same point. The one harness of
// a run against the dense model, with one tolerance: the stopping rule.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {

// An estimation has converged when the maximum of log L lies nearer than
// this (the manual, chapter 6): the program's point may lie that far below
// the reference's maximum, and no further.
inline constexpr double stopping_rule = 5e-4;

struct ReferenceCheck {
  // The estimation ended converged: the maximum is compared, and so is what
  // derives from the information at the point.
  bool converged = true;
  // The program's point is compared with the reference's maximum (an
  // estimation whose rounds were bounded is not).
  bool maximum = true;
  // BestPoint's rows at zero at zero, as the estimation that wrote it held
  // them in the factor form, not at its pivot of a row at zero.
  bool rows_as_written = false;
  // SumEstimates.out, AvInfoCovs and AvInfoParms; the files of the
  // variances along the control variable; SumPedigree.out, SumModel.out
  // and the curves of the covariables.
  bool estimates = false, random_regression = false, summaries = false;
  // A further start of the reference's maximisation (the generating
  // values); held matrices keep their values.
  const std::vector<reference::Dense>* truth = nullptr;
  // The run words of --blup -c at the point (empty: no such run).
  std::vector<std::string> blup_words;
  // Further comparisons of the caller at the program's point.
  std::function<void(reference::Reference&, reference::Differences&)> more;
  // Where given, the reference's maximum is put there.
  std::vector<reference::Dense>* top = nullptr;
};

// --blup -c at the point of BestPoint: the solutions (and the summary of the
// pedigree) against the reference there.
inline void blup_at_point(const reference::Description& d, const std::filesystem::path& dir, const std::vector<std::string>& words,
                          bool summaries, reference::Differences& diffs) {
  using namespace reference;
  // At a point with matrices at lower rank the random effects enter the
  // equations through the factors of their matrices, a row at zero an
  // exact zero (the run says so): the solutions are those at the point as
  // written, to 1e-6 of their scale. Where the layout keeps the inverses
  // (a joint matrix, genetic groups, ...) the run forms each factor anew
  // from the values, in the order of rows they give, and its equations
  // carry the pivots of 1e-8 of the rows at zero (levels treated as fixed
  // take their inverse): the solutions agree to 1e-5 of their scale.
  const bool lower_rank = std::filesystem::exists(dir / "SumEstimates.out") &&
                          read_estimates(read_file(dir / "SumEstimates.out")).rows_at_zero;
  const RunResult b = run_tarsil(dir, words);
  if (b.status != 0) {
    diffs.lines.push_back("--blup -c: status " + std::to_string(b.status) + ": " +
                          b.out.substr(b.out.size() > 1500 ? b.out.size() - 1500 : 0));
    return;
  }
  const bool factors = b.out.find("the random effects enter the equations through the factors of their matrices") !=
                       std::string::npos;
  Differences blup;
  Reference again(d);
  take_zeroed_levels(again, read_file(dir / "FixSolutions.out"), blup);
  double l = 0.0;
  take_best_point(again, read_file(dir / "BestPoint"), blup, &l, factors);
  compare_solutions(again, dir, blup, lower_rank && !factors ? 1e-5 : 1e-6);
  if (summaries) compare_pedigree(again, dir, blup);
  for (const auto& line : blup.lines) diffs.lines.push_back("--blup -c: " + line);
}

// Whether the last estimation in dir, once it reached rows at zero, went on
// with its equations set up again in the factor form (its part of Iterates,
// after the last line of an iterate 0, says so): it ends with the rows at
// zero exact zeros in its equations, as BestPoint writes them, and its
// solutions are those of that point.
inline bool went_on_in_factor_form(const std::filesystem::path& dir) {
  const std::filesystem::path iterates = dir / "Iterates";
  if (!std::filesystem::exists(iterates)) return false;
  std::istringstream in(read_file(iterates));
  bool went_on = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string road, number;
    words >> road >> number;
    if (number == "0" && !road.empty() && std::isalpha(static_cast<unsigned char>(road[0]))) went_on = false;
    if (line.find("the equations are set up again with the random effects through the factors") != std::string::npos)
      went_on = true;
  }
  return went_on;
}

inline reference::Differences check_with_reference(const reference::Description& d, const std::filesystem::path& dir,
                                                   const ReferenceCheck& o) {
  using namespace reference;
  Differences diffs;
  Reference ref(d);
  const auto zero = take_zeroed_levels(ref, read_file(dir / "FixSolutions.out"), diffs);
  double program_logl = 0.0;
  const std::string best_point = read_file(dir / "BestPoint");
  const bool as_written = o.rows_as_written || went_on_in_factor_form(dir);
  if (!take_best_point(ref, best_point, diffs, &program_logl, as_written)) {
    diffs.lines.push_back("BestPoint does not fit the case:\n" + best_point);
    return diffs;
  }
  const std::vector<Dense> program_point = ref.point();
  const double at_point = ref.logl();
  {
    std::istringstream in(best_point);
    std::string w;
    in >> w;
    if (!agrees(printed(w), at_point))
      diffs.lines.push_back("log L at the program's point: " + w + " for " + std::to_string(at_point));
  }
  // At lower rank the equations of the inverses carry the pivots of the rows
  // at zero, which the values of BestPoint give to some seven digits (as for
  // --blup -c, below): the solutions agree to 1e-5 of their scale. In the
  // factor form a row at zero is an exact zero: to 1e-6.
  const bool rows_at_zero = std::filesystem::exists(dir / "SumEstimates.out") &&
                            read_estimates(read_file(dir / "SumEstimates.out")).rows_at_zero;
  compare_solutions(ref, dir, diffs, rows_at_zero && !as_written ? 1e-5 : 1e-6);
  if (o.estimates) compare_estimates(ref, dir, o.converged, diffs);
  if (o.random_regression) compare_random_regression(ref, dir, o.converged, diffs);
  if (o.summaries) {
    compare_pedigree(ref, dir, diffs);
    compare_model_summary(ref, dir, diffs);
    compare_covariable_curves(ref, dir, diffs);
  }
  if (o.more) o.more(ref, diffs);
  // A matrix estimated at lower rank: the point is the maximum over the
  // semi-definite matrices only where no direction out of its rows at zero
  // raises log L (a rise of 1e-3 as a direction of the matrix's own size
  // opens is the pivot of 1e-8 the point keeps them at, and rounding).
  if (o.maximum && std::filesystem::exists(dir / "SumEstimates.out") &&
      reference::read_estimates(read_file(dir / "SumEstimates.out")).rows_at_zero) {
    const double slope = ref.slope_into_semidefinite(1e-6, true);
    // The slope is measured against the matrix's largest eigenvalue, which
    // in traits of other units belongs to another trait than the rows at
    // zero: a steep slope is taken as a rise only where the dense maximum
    // over the semi-definite matrices from the point lies above it by more
    // than the criterion on the change in log L.
    double rise = 0.0;
    if (slope > 1e-3) {
      Reference top(d);
      top.set_zero(zero);
      top.set_point(program_point);
      rise = top.maximise_semidefinite(40) - at_point;
    }
    if (slope > 1e-3 && rise > 5e-4) {
      std::ostringstream s;
      s.precision(4);
      s << "maximum over the semi-definite matrices: log L rises out of the rows at zero at " << slope
        << " times the size of their matrix, by " << rise << " to the dense maximum";
      diffs.lines.push_back(s.str());
    }
  }
  // Where the estimation holds variances at the limit for small pivots, its
  // point is the maximum under that limit: the rise that the reference's
  // Newton steps promise in the other parameters is below the stopping
  // rule, and no held pivot raises log L by more as it leaves the limit
  // (not asked of a road of bounded rounds that ended at its limit).
  const HeldPoint held = held_point(ref, dir);
  if (held.held) {
    if (o.maximum && held.promised > stopping_rule)
      diffs.lines.push_back("maximum under the limit for small pivots: the reference's steps in the other parameters raise log L by " +
                            std::to_string(held.promised));
    if (o.maximum)
      for (const auto& l : held.inward) diffs.lines.push_back("maximum under the limit for small pivots: " + l);
  } else if (o.maximum) {
    double best = -1e300;
    const double gain = ref.promised_gain();
    std::vector<const std::vector<Dense>*> starts{&program_point};
    if (o.truth) starts.push_back(o.truth);
    for (const auto* start : starts) {
      Reference r(d);
      r.set_zero(zero);
      std::vector<Dense> s = *start;
      const auto kept = r.point();
      const std::size_t nres = d.residual.size();
      for (std::size_t m = 0; m < s.size(); ++m)
        if (m < nres ? d.residual[m].held : d.matrices[m - nres].held) s[m] = kept[m];
      r.set_point(s);
      const double l = r.maximise(start == &program_point ? 40 : 25);
      if (l > best) {
        best = l;
        if (o.top) *o.top = r.point();
      }
    }
    if (best - at_point > stopping_rule) {
      std::ostringstream s;
      s.precision(10);
      s << "maximum: the program's point has log L " << at_point << ", the reference's maximum " << best << " (short by "
        << best - at_point << "); a Newton step from the program's point promises " << gain;
      diffs.lines.push_back(s.str());
    }
  }
  if (!o.blup_words.empty()) blup_at_point(d, dir, o.blup_words, o.summaries, diffs);
  return diffs;
}

// A converged estimation at the reference's maximum, with the caller's
// further comparisons.
inline void expect_at_reference_maximum(
    const reference::Description& d, const std::filesystem::path& dir,
    const std::function<void(reference::Reference&, reference::Differences&)>& more = {}) {
  ReferenceCheck o;
  o.more = more;
  const reference::Differences diffs = check_with_reference(d, dir, o);
  EXPECT_TRUE(diffs.empty()) << diffs.text();
}

}  // namespace tarsil::testing
