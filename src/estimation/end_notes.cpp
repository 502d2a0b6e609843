// The notes of the end of an estimation (get_estimates.h): an end without
// convergence, a best point below the one BestPoint keeps, and the
// variances held at the limit for small pivots.
#include "estimation/end_notes.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/checkraw.h"
#include "covariances/covparams.h"
#include "covariances/pivot_limit.h"
#include "estimation/get_estimates.h"
#include "linalg/qjroutines.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/weightedanal.h"
#include "units/data_scale.h"

namespace tarsil {

namespace get_estimates_internal {

// Two log likelihoods with three decimals, or as many more (up to seven)
// as it takes to tell them apart.
std::pair<std::string, std::string> two_logls(double a, double b) {
  std::string x, y;
  for (int d = 3; d <= 7; ++d) {
    const std::string layout = "%." + std::to_string(d) + "f";
    x = base::printed(layout.c_str(), a);
    y = base::printed(layout.c_str(), b);
    if (x != y) break;
  }
  return {x, y};
}

}  // namespace get_estimates_internal

namespace {

using get_estimates_internal::two_logls;

// The lines that name the variances of a point that a continuation from it
// refuses as its start (grown: starts_refused of the point's matrices), in
// note: the point of BestPoint kept from an earlier run (kept: the
// variances stand there as that run left them) or this run's own, which
// the lines call which; and the ways on that are open in place of -c, the
// last line ending in ending.
void refused_point_lines(const std::vector<StartRefused>& grown, bool kept, const std::string& which,
                         const std::string& ending, std::vector<std::string>& note) {
  for (const StartRefused& g : grown)
    note.push_back("     The variance of trait " + std::to_string(g.trait) + " \"" + g.trait_name + "\" in \"" +
                   (g.matrix == 0 ? std::string("residual") : g.matrix_name) + "\" " +
                   (kept ? "stands there at " : "has grown to ") + base::four_digits(g.ratio) + " times its raw variance" +
                   (kept ? "" : " while log L still rises"));
  note.push_back(kept ? "     along the iterates that reached it log L may rise as it grows, towards no finite point (as with"
                      : "     along this run's iterates log L rises as it grows, towards no finite point (as with");
  note.push_back("     groups whose levels the fixed effects all but absorb; a higher point may lie elsewhere, at lower");
  note.push_back("     values), and a continuation from " + which + " is refused");
  note.push_back("     (a starting variance of " + base::four_digits(refused_start_ratio) +
                 " times the raw variance or more): start again from lower values of the matrix,");
  note.push_back("     hold the matrix at its values (FIXVAR) or leave the effect out of the model" + ending);
}

// The variances of the point BestPoint keeps that a continuation from it
// refuses (none when the file does not read as a point of this layout:
// the continuation then says what is wrong with it).
std::vector<StartRefused> kept_point_refused() {
  if (const std::optional<base::Mat<double>> stored = stored_point_matrices()) return starts_refused(*stored);
  return {};
}


}  // namespace

std::vector<std::string> unconverged_note(bool below_start) {
  std::vector<std::string> note;
  const std::string& why = maximise.unconv_reason;
  note.push_back(" *** Estimation ended WITHOUT CONVERGENCE");
  note.push_back("     " + (why.empty() ? std::string("No AI-REML or EM iterate was run") : why));
  // The criteria of the last phase, unless it met them (a continuation
  // that ended below its start).
  const Maximiser last = below_start ? Maximiser::derivative_free : maximise.last_phase;
  if (last == Maximiser::aireml && maximise.converged)
    note.push_back("     Only the change in log L met its limit (" + base::printed("%g", maximise.aiconv_like) +
                   "); the norm of the gradient, " + base::printed("%.5g", maximise.cchanges(3, 3)) +
                   ", is above its limit (" + base::printed("%g", maximise.aiconv_norm) + ")");
  else if (last == Maximiser::aireml)
    note.push_back("     Neither criterion was met: change in log L below " + base::printed("%g", maximise.aiconv_like) +
                   ", or norm of the gradient below " + base::printed("%g", maximise.aiconv_norm));
  else if (em_rounds(last))
    note.push_back("     Criterion not met: change in log L below " + base::printed("%g", maximise.emconv_like) +
                   " (or relative change of the parameters below 1e-08)");
  // A variance at or beyond the limit of the starting values is one a
  // continuation refuses: the estimation has run up a variance with no
  // finite maximum (groups whose levels the fixed effects all but absorb),
  // and -c is no way on. The point checked is the one -c would take: the
  // better point BestPoint keeps from an earlier run where it keeps one,
  // this run's best point otherwise.
  const std::optional<double> kept = kept_bestpoint_logl();
  std::vector<StartRefused> grown;
  if (kept) {
    grown = kept_point_refused();
  } else if (estimates.parbest.allocated() && estimates.nparm > 0) {
    const std::int32_t step = estimates.mestep;
    base::Mat<double> best("unconverged note point");
    point_matrices(estimates.parbest, best);
    estimates.mestep = step;
    grown = starts_refused(best);
  }
  auto grown_lines = [&](const std::string& which) {
    const std::string status = " (this run exits with status " + std::to_string(unconverged_status) + ")";
    refused_point_lines(grown, kept.has_value(), which, status, note);
  };
  if (kept) {
    // BestPoint keeps a better point of this model and data.
    const auto [own, better] = two_logls(estimates.xbest, *kept);
    note.push_back("     The estimates are those of the best point this run found (log L = " + own +
                   "); \"BestPoint\" keeps a better point");
    if (!grown.empty()) {
      note.push_back("     of this model and data (log L = " + better + ")");
      grown_lines("the point of \"BestPoint\"");
      return note;
    }
    note.push_back("     of this model and data (log L = " + better +
                   "): continue the estimation from it with run option -c (this run exits with status " +
                   std::to_string(unconverged_status) + ")");
    return note;
  }
  if (!grown.empty()) {
    note.push_back("     The estimates are those of the best point found (log L = " +
                   base::printed("%.3f", estimates.xbest) + "), kept in \"BestPoint\"");
    grown_lines("this point");
    return note;
  }
  note.push_back("     The estimates are those of the best point found (log L = " +
                 base::printed("%.3f", estimates.xbest) + "), kept in \"BestPoint\":");
  note.push_back("     continue the estimation from it with run option -c (this run exits with status " +
                 std::to_string(unconverged_status) + ")");
  return note;
}

std::vector<std::string> kept_point_note() {
  std::vector<std::string> note;
  const std::optional<double> kept = kept_bestpoint_logl();
  if (!kept || maximise.unconverged) return note;
  const auto [own, better] = two_logls(estimates.xbest, *kept);
  note.push_back(" *** The results are those of this run's best point (log L = " + own +
                 "), below the point of this model");
  // The advice of -c holds only where a continuation takes the kept point
  // (the check of its starting values, as in the unconverged note).
  if (const std::vector<StartRefused> grown = kept_point_refused(); !grown.empty()) {
    note.push_back("     and data that \"BestPoint\" keeps (log L = " + better + ")");
    refused_point_lines(grown, true, "the point of \"BestPoint\"", "", note);
    return note;
  }
  note.push_back("     and data that \"BestPoint\" keeps (log L = " + better +
                 "): run option -c continues the estimation from that");
  return note;
}

namespace {

// Whether parameter p, held at the pivot limit, holds a variance that
// MACE weights follow there: the pivot of a trait's row of their matrix
// whose variance is that pivot alone (the rest of its row of the factor
// at 0; a pivot of a row at zero after other rows leaves the variance of
// its trait, and the weights, as they are).
bool scales_mace_weights(std::int32_t p) {
  const std::int32_t irand = estimates.iparnos(1, p);
  if (!(irand >= 1 && options.weighted && weightedanal.weigh_type.substr(0, 6) == "macewt" &&
        irand == weightedanal.imace))
    return false;
  const std::int32_t row = parameter_row(p);
  bool read = false;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) read = read || weight_trait_row(irand, t, false) == row;
  if (!read || !estimates.parbest.allocated()) return false;
  base::Vec<double> x = estimates.parbest;
  base::Mat<double> covs("held weights' variance");
  point_matrices(x, covs);
  const double v = covs(model.diagonal(irand) ? row : ihmii(row, model.kkfit(irand)), irand);
  const bool logs = estimates.parlogs.allocated() && estimates.parlogs(p);
  const double pivot = logs ? std::exp(2.0 * x(p)) : x(p) * x(p);
  return v <= 1.5 * pivot;
}

}  // namespace

namespace get_estimates_internal {

// Whether the end holds such a variance at the pivot limit.
bool mace_weights_variance_held() {
  if (!estimates.iparnos.allocated() || !estimates.parlogs.allocated()) return false;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (diagonal_at_pivot_limit(p) && scales_mace_weights(p)) return true;
  return false;
}

}  // namespace get_estimates_internal

std::vector<std::string> pivot_bound_note(double cost) {
  std::vector<std::string> note;
  if (!estimates.parlogs.allocated() || !estimates.iparnos.allocated()) return note;
  const double ps = std::abs(numbers.psmall);
  double held_at = 0.0;  // the smallest variance held
  bool weights_held = false;  // a variance that scales MACE weights among them
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (!diagonal_at_pivot_limit(p)) continue;
    const std::int32_t irand = estimates.iparnos(1, p);
    const std::string effect =
        irand == 0 ? std::string("residual") : "random effect \"" + std::string(base::trim_right(model.krandom(irand))) + "\"";
    note.push_back(" *** Variance held at its lower bound: " + effect + ", pivot " +
                   std::to_string(estimates.iparnos(2, p)) + " of its Cholesky factor");
    weights_held = weights_held || scales_mace_weights(p);
    // The factor's diagonal stops at the square root of the limit, on the
    // log scale and on the natural one: a pivot of ps, ps s^2 in the units
    // of the row's trait.
    const double s = parameter_row_unit(p);
    const double v = ps * s * s;
    if (held_at == 0.0 || v < held_at) held_at = v;
  }
  if (note.empty()) return note;
  // The limit follows the trait's variance within the classes of its fixed
  // effects (units/data_scale.h): the same in every unit.
  note.push_back("     The bound is the limit for \"small\" pivots, " + base::printed("%.1e", ps) + " times the variance of the trait");
  note.push_back("     within the classes of its fixed effects (a pivot of " + base::printed("%.3e", held_at) + ")");
  // (At a pivot of 0 of a variance that MACE weights follow the weights
  // have no value: no cost against it, which had read 0.)
  if (cost >= 0.0 && !weights_held)
    note.push_back("     Holding it there costs about " + base::printed("%.1e", cost) +
                   " in log L against a pivot of 0 (criterion on the change in log L " +
                   base::printed("%g", maximise.aiconv_like) + ")");
  // A variance that scales MACE weights: at 0 the weights have no value
  // (a record's residual variance would be 0), and no point there is a
  // maximum of log L: a lower limit only moves the end along.
  if (weights_held) {
    note.push_back("     The MACE weights (\"WEIGHT " + std::string(base::trim_right(weightedanal.weightname)) + " MACE " +
                   std::string(base::trim_right(weightedanal.macevar)) + "\") follow this variance: at 0 they have no value");
    note.push_back("     (a record's residual variance would be 0), so the bound is no maximum of log L, whatever its limit:");
    note.push_back("     log L can rise towards 0 there, the residual's variance of the trait rising against it, without a");
    note.push_back("     maximum the model holds");
    return note;
  }
  const double suggested = std::pow(10.0, std::floor(std::log10(ps)) - 3.0);
  note.push_back("     Run option --pivot<value> moves it: try --pivot" + base::printed("%.1e", suggested));
  return note;
}

}  // namespace tarsil
