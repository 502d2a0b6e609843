// The estimation driver: the first evaluation at the starting values and
// the road of the search type.
#include "estimation/get_estimates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "estimation/step_rules/factor_columns_layout.h"
#include "covariances/pivot_limit.h"
#include "covariances/residualcovs.h"
#include "covariances/covs2parvec.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/em/difference_check.h"
#include "estimation/search_end_checks.h"
#include "estimation/em/maximum_check.h"
#include "estimation/information/average_info.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/boundary/boundary_rank.h"
#include "estimation/step_rules/rows_at_zero.h"
#include "estimation/maximisers/caneig_ties.h"
#include "estimation/step_rules/check_hmatrix.h"
#include "estimation/maximisers/jacobians.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/print_iterate.h"
#include "estimation/maximisers/write_avinfo.h"
#include "input/data/datfile.h"
#include "linalg/qjroutines.h"
#include "penalties/orderstats.h"
#include "relationships/ginverse.h"
#include "state/penalties.h"
#include "state/times.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/end_notes.h"
#include "estimation/invalid_start_report.h"
#include "services/trzroutines.h"
#include "state/aireml_terms.h"
#include "state/bestpoint_reads.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

namespace get_estimates_internal {

void invalid_start() { stop_at_invalid_start(); }

// A run that would estimate while every parameter is held at its starting
// value has nothing to estimate: every maximiser would stand still or fail
// (AI-REML ends in a failed line search), and its result files would
// present the starting values as estimates. The run is refused before the
// first evaluation, naming the FIXVAR lines and the runs that do work at
// given values.
void refuse_nothing_to_estimate() {
  const auto& held = fixparameters.fixcovparm;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    const bool fixed = !estimates.notfixed(p) || (held.allocated() && p <= held.ubound() && held(p));
    if (!fixed) return;
  }
  std::vector<std::int32_t> lines;
  const auto& at = fixparameters.fixvar_line;
  if (at.allocated())
    for (std::int32_t k = at.lbound(); k <= std::min<std::int64_t>(at.ubound(), numbers.krand); ++k)
      if (at(k) >= 1) lines.push_back(at(k));
  std::sort(lines.begin(), lines.end());
  const std::string file(base::trim_right(filenames.parfile));
  const std::string head = "Nothing to estimate: FIXVAR holds every covariance matrix at its starting values";
  // As many of the lines as the message line takes.
  std::string text = head;
  for (std::size_t shown = lines.size(); shown >= 1; --shown) {
    std::string list;
    for (std::size_t i = 0; i < shown; ++i) list += (i > 0 ? ", " : "") + std::to_string(lines[i]);
    if (shown < lines.size()) list += ", ...";
    text = head + " (" + (lines.size() > 1 ? "lines " : "line ") + list + " of \"" + file + "\")";
    if (text.size() < static_cast<std::size_t>(MessageBuffer::width)) break;
    text = head;
  }
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, text);
  errl.put(2, "... give --like1 (log L at these values) or --blup (solutions at them), or take a matrix to estimate out of FIXVAR");
  write_errlines(1, 2, true);
  throw ProgrammedStop("nothing to estimate");  // not reached: write_errlines stops the run
}

}  // namespace get_estimates_internal

namespace {

// The estimation that converged says so once, on the screen, when its last
// phase was AI-REML (each phase writes its own line in Iterates, and with
// -v on the screen: the boundary's phases and the cycles of the default
// road would otherwise say it two or three times in one run).
void say_converged() {
  if (maximise.last_phase == Maximiser::aireml && maximise.converged && !maximise.unconverged && !options.terse)
    std::cout << "*** AIREML has converged\n";
}

// Lines of a note on the screen and in the log.
void show_note(const std::vector<std::string>& note) {
  std::int32_t last = 0;
  for (const std::string& line : note) errorlines.errl.set(++last, line);
  if (last > 0) write_errlines(1, last, false);
}

}  // namespace

namespace get_estimates_internal {

namespace {

// Restart from the best point on file: its covariance matrices become the
// parameter vector of the maximiser of the next phase, which the restart
// records as the estimation's last phase; xlike receives its log L. With
// inverses, the residual inverses and their derivative matrices are formed
// for it.
void restart(double& xlike, bool inverses, Maximiser next) {
  maximise.last_phase = next;
  readbestpoint(11, estimates.covvec, xlike, false);
  covs2parvec(false, false, next, true, false, any_parameter_at_zero());
  if (inverses) {
    bool bad = false;
    rinverse(estimates.parvec, estimates.nparm, 1, bad);
  }
}

void clear_parlogs() {
  if (estimates.parlogs.allocated()) estimates.parlogs.fill(false);
}

// The iterate limit of an AI-REML phase on the penalised road: the one of
// the run options (maximise.aireml_its, 0 when none was given), which
// bounds the iterates of all its phases together (iter counts those made
// so far in this estimation), or the built-in one of each phase.
std::int32_t ai_limit(std::int32_t builtin) { return maximise.aireml_its > 0 ? maximise.aireml_its : builtin; }
std::int32_t ai_limit_left(std::int32_t builtin, std::int32_t iter) {
  return maximise.aireml_its > 0 ? std::max(0, maximise.aireml_its - iter) : builtin;
}
bool ai_limit_spent(std::int32_t iter) { return maximise.aireml_its > 0 && iter >= maximise.aireml_its; }

// Two rounds of a short Powell search followed by AI-REML, each from the
// best point. True when the last round's search converged and neither it
// nor the AI-REML after it raised log L by the convergence limit: no
// better point lies along any direction of the search, which is the
// criterion of the derivative-free roads. (A penalty with a kink at the
// maximum, as the order statistics of canonical eigenvalues have where two
// eigenvalues meet, leaves a gradient there that the AI-REML criteria
// cannot see vanish.)
bool powell_then_ai(double& fvalue, double& xlike, std::int32_t& iter, bool penalised_road) {
  maximise.powell_conv = 0.5;
  maximise.powell_scale = 0.12;
  maximise.powell_fdiff = 2e-5;
  const std::int32_t limit = maximise.powell_its > 0 ? maximise.powell_its : 3;
  bool no_better = false;
  for (std::int32_t round = 1; round <= 2; ++round) {
    clear_parlogs();
    const double previous = estimates.xbest;
    restart(xlike, true, Maximiser::derivative_free);
    bool converged = false;
    powell(fvalue, estimates.parvec, estimates.nparm, limit, converged);
    print_iterate(Maximiser::derivative_free, -1, estimates.xbest, previous, 0.0, 0.0, 0.0, times.tt0, false);
    const double searched = estimates.xbest;
    // (The built-in limit of these phases stands on the default road.)
    const std::int32_t builtin = std::max(20, 5 * estimates.nparm);
    const std::int32_t its = penalised_road ? ai_limit_left(builtin, iter) : builtin;
    if (its == 0) break;
    restart(xlike, true, Maximiser::aireml);
    ai_reml(its, iter, xlike);
    no_better = converged && searched - previous < maximise.aiconv_like &&
                estimates.xbest - searched < maximise.aiconv_like;
  }
  return no_better;
}

// Where canonical eigenvalues meet under the penalty on their order
// statistics the penalised log L has a kink that the Newton steps cannot
// cross. From the best point, the eigenvalues within the meeting distance
// are joined and AI-REML moves each group as one (caneig_ties.h); when it
// converges, a group that gains by parting is parted along its best
// direction and the iterates go on from there, up to four times. True when
// a phase converged at a point whose groups gain nothing by parting (by
// the convergence limit on log L), or whose eigenvalues stand apart; met
// then holds the groups of that point, and the vector its best point.
bool settle_met_eigenvalues(double& xlike, std::int32_t& iter, CaneigGroups& met) {
  double tol = caneig_meeting_distance();
  for (std::int32_t cycle = 1; cycle <= 4; ++cycle) {
    // The iterates the run options allow are made.
    const std::int32_t its = ai_limit_left(std::max(25, 2 * estimates.nparm), iter);
    if (its == 0) return false;
    restart(xlike, true, Maximiser::aireml);
    const CaneigGroups start = caneig_groups(estimates.parvec, tol);
    if (cycle == 1 && start.empty()) return false;
    join_groups(estimates.parvec, start);
    maximise.tie_caneigs = true;
    ai_reml(its, iter, xlike);
    maximise.tie_caneigs = false;
    const bool small_steps = maximise.fakeconv && !(maximise.cchanges(3, 3) < maximise.aiconv_norm);
    if (!maximise.converged || small_steps) {
      // Stalled: other eigenvalues may have met on the way.
      tol = caneig_meeting_distance();
      continue;
    }
    restart(xlike, true, Maximiser::aireml);
    met = caneig_groups(estimates.parvec, caneig_equal);
    join_groups(estimates.parvec, met);
    if (met.empty() || !part_met_eigenvalues(estimates.parvec, met, maximise.aiconv_like)) {
      // The best point (a parting that gained less than the limit may
      // have been kept) and the eigenvalues that stand together there.
      for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
      met = caneig_groups(estimates.parvec, caneig_equal);
      return true;
    }
    // Parted: the members stand apart now and are not joined again.
    tol = caneig_equal;
  }
  met.clear();
  if (maximise.converged) {
    maximise.converged = false;
    maximise.unconv_reason =
        "AI-REML: canonical eigenvalues that met and were moved as one still gained by parting after four rounds";
  }
  return false;
}

// The line of a run that converged where canonical eigenvalues meet.
std::string met_line(const CaneigGroups& met) {
  std::string groups;
  base::Vec<double> eig(std::max(numbers.mfit, 1), "met eigenvalues");
  for (std::int32_t i = 1; i <= numbers.mfit; ++i) eig(i) = estimates.parvec(estimates.npreres + i);
  const base::Vec<std::int32_t> rank = caneig_ranks(eig, numbers.mfit);
  for (std::size_t g = 0; g < met.size(); ++g) {
    std::int32_t lo = numbers.mfit, hi = 1;
    for (std::int32_t p : met[g]) {
      lo = std::min(lo, rank(p - estimates.npreres));
      hi = std::max(hi, rank(p - estimates.npreres));
    }
    if (g > 0) groups += "; ";
    groups += std::to_string(lo) + (hi == lo + 1 ? " and " : " to ") + std::to_string(hi) + " at " +
              base::printed("%.5f", estimates.parvec(met[g][0]));
  }
  return " *** Converged where canonical eigenvalues meet (largest first: " + groups +
         "): moved as one, and no parting of them gives a point higher by " + base::printed("%g", maximise.aiconv_like);
}

// The log L that BestPoint gives its point differs from the log L of its
// matrices (by more than the rounding of the file and of an evaluation):
// the file was edited by hand, and its log L is not believed. Said, and
// the run's points replace the file.
// A point with rows at zero is evaluated with them at the stored pivot of
// a row at zero (pivot_limit.h), which may lie below the pivot the file
// holds (an earlier version stored them at 1e-8 of the trait's variance,
// above the residual's share where the trait's unit lies far above its
// residual): log L then rises a little towards its value at the singular
// matrix, by less than 1e-5 of it, and that rise is no sign of an edit.
bool stored_logl_differs(double stored, double own, bool rows_at_zero = false) {
  const double scale = std::max(1.0, std::abs(own));
  if (rows_at_zero && own > stored && own - stored <= 1e-5 * scale) return false;
  return std::abs(stored - own) > 1e-7 * scale;
}

void say_stored_logl(double stored, double own, const char* what, const std::string& kind = "log L") {
  const std::string name = "\"" + std::string(base::trim_right(filenames.bestfile)) + "\"";
  const std::string said = "Note: " + name + " gives its point " + kind + " = " + base::printed("%.6f", stored) + ",";
  const std::string found = "but its matrices have " + kind + " = " + base::printed("%.6f", own);
  // One line where it fits the message width, else two.
  std::int32_t l = 1;
  if (said.size() + 1 + found.size() <= static_cast<std::size_t>(MessageBuffer::width)) {
    errorlines.errl.put(l++, said + " " + found);
  } else {
    errorlines.errl.put(l++, said);
    errorlines.errl.put(l++, " ... " + found);
  }
  errorlines.errl.put(l, std::string(" ... the file was changed after it was written: ") + what);
  write_errlines(1, l, false);
}

// The run starts at its first point, of log L xlike, below the point of
// BestPoint, which the file keeps until the run passes it.
void start_below_stored_point(double xlike) {
  keep_stored_bestpoint();
  estimates.xbest = xlike;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
}

// A continuation (-c) starts at the point of BestPoint: its first
// evaluation gives the log L of the file's matrices. Where the run raised
// the file's rows at zero to the limit for small pivots (a maximiser that
// holds none, cholesky), it starts below that point, which the file keeps.
// Whether the file's log L is believed (that of its matrices, to rounding).
bool check_continued_point(double stored, double xlike, bool rows_at_zero) {
  if (!stored_logl_differs(stored, xlike, rows_at_zero)) {
    forget_stored_bestpoint();
    return true;
  }
  if (bestpoint_reads.rows_raised) {
    const auto [own, better] = two_logls(xlike, stored);
    show_note({" The run starts at log L = " + own + ", its rows at zero raised: below the point of \"" +
               std::string(base::trim_right(filenames.bestfile)) + "\" (log L = " + better + "), which the file keeps"});
    start_below_stored_point(xlike);
    return false;
  }
  say_stored_logl(stored, xlike, "the run starts at the log L of the matrices, and the file is replaced");
  forget_stored_bestpoint();
  estimates.xbest = xlike;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
  writebestpoint(0, 0);
  return false;
}

// The same for a penalised point, whose file gives the penalised log L and
// the unpenalised one: either that is not the first evaluation's says so.
// A derivative-free search in the factor form raised the file's rows at
// zero to the limit for small pivots: its start lies below the file's
// point, which the file keeps until the run passes it.
void check_continued_penalised_point(double stored, double stored_plain, double xlike) {
  const double own_plain = estimates.xbest00;
  if (bestpoint_reads.rows_raised && given_point_in_factor_form() && xlike < stored) {
    const auto [own, better] = two_logls(xlike, stored);
    show_note({" The run starts at penalised log L = " + own + ", its rows at zero raised: below the point of \"" +
               std::string(base::trim_right(filenames.bestfile)) + "\" (penalised log L = " + better +
               "), which the file keeps"});
    start_below_stored_point(xlike);
    return;
  }
  if (stored_logl_differs(stored, xlike))
    say_stored_logl(stored, xlike, "the run starts at the log L of the matrices, and the file is replaced",
                    "penalised log L");
  else if (!(std::abs(stored_plain - own_plain) <= 1e-7 * std::max(1.0, std::abs(own_plain))))
    say_stored_logl(stored_plain, own_plain, "the file is replaced", "unpenalised log L");
  else
    return;
  estimates.xbest = xlike;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
  writebestpoint(0, 0);
}

// Another run of the analysis keeps the better point of BestPoint: its
// matrices are evaluated once (leaving no factor, solutions or best point
// behind), and a file whose log L is not theirs is not kept.
void check_stored_point() {
  const std::optional<double> stored = noted_bestpoint_logl();
  if (!stored || options.penalize) return;
  // The run's start as it stands (its parameters, their forms and pivot
  // orders) comes back whole after the evaluation. The point is judged
  // under the lowest limit for small pivots the run may lower the built-in
  // one to (an estimation that lowered it stored a pivot below it).
  const EstimatesBlock start = estimates;
  const base::Mat<double> cov = model.cov;
  double xl = 0.0, f = 0.0, own = 0.0;
  bool rows_at_zero = false;
  {
    const LimitOfStoredPoint judged;
    // Its rows at zero are those of the estimation that stored it.
    readbestpoint(11, estimates.covvec, xl, false);
    covs2parvec(false, false, chosen_maximiser(), true, false, true);
    // Rows at zero as the file holds them (pivot_limit.h).
    put_pivots_at_zero(estimates.parvec, ZeroPivot::stored);
    rows_at_zero = any_parameter_at_zero();
    loglike(estimates.parvec, estimates.nparm, f, own, -2);
  }
  likelihoods.lcall = 0;
  estimates = start;
  model.cov = cov;
  if (std::abs(f - 1e36) >= 0.1 && !stored_logl_differs(*stored, own, rows_at_zero)) return;
  say_stored_logl(*stored, own, "its point is not kept, and the run's points replace the file");
  forget_stored_bestpoint();
}

// Powell's search from the best point, started again with fresh
// directions while a search gains: on a narrow ridge a search can end on
// its criteria far from the maximum. A search that gains less than the
// limit on the change in log L confirms the point (the first one only when
// it met its own criterion); at most three searches, the later ones with a
// smaller step and a finer criterion on the change in -2 log L. The round
// limit of the run option bounds the rounds of all searches together;
// without one each search has its own. Returns whether the searches crept:
// each of the three met its own criteria, the last one too, and each still
// raised log L by the limit or more (a ridge they follow a little further
// each time), its round limit not reached.
bool powell_restarted(double& fvalue, double& xlike, bool penalised) {
  if (penalised) {
    clear_parlogs();
      restart(xlike, true, Maximiser::derivative_free);
  }
  // Without --powell the run options set none of the search's settings:
  // the first search takes those of the run option.
  if (!(maximise.powell_scale > 0.0)) maximise.powell_scale = 0.2;
  if (!(maximise.powell_fdiff > 0.0)) maximise.powell_fdiff = 1e-4;
  if (!(maximise.powell_conv > 0.0)) maximise.powell_conv = 0.5;
  const std::int32_t limit = maximise.powell_its;
  std::int32_t made = 0;
  double previous = estimates.xbest;
  bool settled = false, converged = false;
  for (std::int32_t search = 1; search <= 3 && !settled && (limit == 0 || made < limit); ++search) {
    if (search > 1) {
      maximise.powell_conv = 0.5;
      maximise.powell_scale = 0.12;
      maximise.powell_fdiff = 2e-5;
      // A later search starts at the best point, whose log L it takes as
      // known.
      for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    }
    made += powell(fvalue, estimates.parvec, estimates.nparm, limit == 0 ? 0 : limit - made, converged);
    print_iterate(Maximiser::derivative_free, -search, estimates.xbest, previous, 0.0, 0.0, 0.0, times.tt0, false);
    settled = converged && (estimates.xbest - previous < maximise.aiconv_like) && search > 1;
    previous = estimates.xbest;
  }
  maximise.unconverged = !settled;
  if (settled)
    maximise.unconv_reason.clear();
  else if (converged)
    maximise.unconv_reason = limit > 0 && made >= limit
                                 ? "POWELL: the round limit (" + std::to_string(limit) +
                                       ") was reached before a new search gained less than " +
                                       base::printed("%g", maximise.aiconv_like) + " in log L"
                                 : "POWELL: each of three searches raised log L by " +
                                       base::printed("%g", maximise.aiconv_like) + " or more";
  else if (limit > 0)
    maximise.unconv_reason = "POWELL: the round limit (" + std::to_string(limit) + ") was reached before convergence";
  return !settled && converged && !(limit > 0 && made >= limit);
}

// The end of Powell's searches that crept (powell_restarted) as the
// lines of its check say it.
std::string powell_crept_end() {
  return "crept along a ridge (three searches met their own criteria, each gaining " +
         base::printed("%g", maximise.aiconv_like) + " or more in log L)";
}

// The simplex search, started again with a new polytope about its best
// vertex while a start gains: with many parameters the polytope can
// collapse far from the maximum. A start that gains less than the limit on
// the change in log L confirms the point; the iterate limit bounds all
// starts together.
void simplex_restarted(double& fvalue) {
  const std::int32_t limit = maximise.simplx_its;
  const double step = maximise.simplx_step, conv = maximise.simplx_conv;
  std::int32_t made = 0, starts = 0;
  bool settled = false, first = true;
  double gained = 0.0;  // by the last start after the first
  while (!settled && made < limit) {
    const double previous = fvalue;
    maximise.simplx_its = limit - made;
    made += simplex(fvalue, estimates.parvec, estimates.nparm);
    if (!first) gained = 0.5 * (previous - fvalue);
    ++starts;
    settled = !first && maximise.converged && 0.5 * (previous - fvalue) < maximise.aiconv_like;
    // The two criteria told apart on the screen: the one given with
    // --simplex ends each start, this one the restarts.
    if (!first && maximise.converged)
      std::cout << "Simplex: the new polytope gained " << base::printed("%g", 0.5 * (previous - fvalue))
                << " in log L (restarts end below " << base::printed("%g", maximise.aiconv_like)
                << ", AI-REML's criterion on log L)\n"
                << std::flush;
    first = false;
    // Each new polytope is half the size of the one before, and its
    // vertex values must come a hundred times closer: on a narrow ridge
    // the values of a small polytope agree far from the maximum.
    maximise.simplx_step *= 0.5;
    maximise.simplx_conv *= 0.01;
  }
  maximise.simplx_its = limit;
  maximise.simplx_step = step;
  maximise.simplx_conv = conv;
  maximise.converged = settled;
  maximise.unconverged = !settled;
  if (settled) {
    maximise.unconv_reason.clear();
    return;
  }
  // What was still going on, and the ways on: a polytope of many
  // vertices creeps along the ridges of the matrices' elements (of 17
  // free parameters the restarts gained 0.03 after 5000 iterates).
  std::int32_t free = 0;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i)
    if (!(fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(i))) ++free;
  const std::string on = starts > 1 ? "the last of " + std::to_string(starts) + " polytopes still gained " +
                                          base::printed("%g", gained) + " in log L"
                                    : "the first polytope had not met the criterion of --simplex";
  maximise.unconv_reason = "SIMPLEX: the iterate limit (" + std::to_string(limit) +
                           ") was reached before a new polytope about the best vertex gained less than " +
                           base::printed("%g", maximise.aiconv_like) + " in log L (" + on + "; " +
                           std::to_string(free) +
                           " free parameters): give a larger limit (--simplex<n>), or continue from \"BestPoint\" "
                           "with -c on the default road (AI-REML), which needs no polytope";
}

// The default road: cycles of a (PX-)EM phase followed by AI-REML, with
// short EM retries (plain EM rounds) in the last cycle while AI-REML has not
// converged. expanded: the EM phase of each cycle takes the
// parameter-expanded step.
void em_then_ai(double& fvalue, double& xlike, std::int32_t& iter, std::int32_t ai_its, bool expanded) {
  const Maximiser em_phase = expanded ? Maximiser::pxem : Maximiser::em;
  bool done = false;
  for (maximise.icycle = 1; maximise.icycle <= maximise.ncycle && !done; ++maximise.icycle) {
    double stop_gain = 2.0;
    clear_parlogs();
    if (maximise.icycle > 1) {
      readbestpoint(11, estimates.covvec, xlike, false);
      stop_gain = 0.0;
    }
    covs2parvec(false, false, em_phase, true, false, true);
    bool bad = false;
    rinverse(estimates.parvec, estimates.nparm, 1, bad);
    maximise.last_phase = em_algorithm(em_phase, true, maximise.pxem_its, iter, xlike, stop_gain);
    if (maximise.converged) break;
    for (;;) {
      restart(xlike, false, Maximiser::aireml);
      ai_reml(ai_its, iter, xlike, false, true);
      if (maximise.converged && !penalties.force_check) return;
      if (maximise.icycle != maximise.ncycle || options.principal || maximise.converged || !options.tryem) break;
      restart(xlike, false, Maximiser::em);
      maximise.last_phase = em_algorithm(Maximiser::em, true, 3, iter, xlike, 0.01);
      if (maximise.cchanges(3, 1) < 0.005) options.tryem = false;
      if (maximise.converged) {
        done = true;
        break;
      }
    }
  }
  if (penalties.force_check) powell_then_ai(fvalue, xlike, iter, false);
}

}  // namespace

}  // namespace get_estimates_internal

EstimationRoad chosen_road() {
  EstimationRoad road;
  road.search_type = maximise.search_type;
  road.pxem = options.pxem;
  return road;
}

Maximiser chosen_maximiser() {
  if (options.emalgorithm) return options.pxem ? Maximiser::pxem : Maximiser::em;
  return options.aireml ? Maximiser::aireml : Maximiser::derivative_free;
}


namespace get_estimates_internal {

namespace {

// log L of the point x (laid out as estimates.parvec) with its rows at zero
// as BestPoint states them: at 0 where a continuation takes them there, as
// the file writes them (the factor form, rows_at_zero_continue_in_factor_form),
// else at the stored pivots; none where an evaluation has no log L. Each
// matrix is linear in its pivots at zero (their columns of the factor 0
// below them) and log L a smooth function of them: the line through the
// working pivots and twice them reaches 0 within some 1e-8 of log L at 0 in
// the factor form (the quadratic through four times them too, 1e-12 from
// the line, in the tables' cases). An evaluation at the stored pivots, in
// the equations of the inverses (whose elements grow as the inverse of the
// pivot), has a rounding of up to some 2e-6 of log L (direct and maternal
// effects of few records, genetic groups fitted explicitly), and the
// stored pivots stand up to 1e-6 from 0 by the slope out of the rows at
// zero. (The factor form itself takes the rows at 0: no line there.)
std::optional<double> logl_of_stored_rows(const base::Vec<double>& x, std::int32_t option) {
  base::Vec<double> at = x;
  double f = 0.0;
  const auto at_working_times = [&](double m) {
    put_pivots_at_zero(at, ZeroPivot::working);
    for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
      if (!parameter_at_zero(p) || estimates.iparnos(2, p) != estimates.iparnos(3, p)) continue;
      at(p) = estimates.logdiagonals(estimates.iparnos(1, p)) ? at(p) + 0.5 * std::log(m) : at(p) * std::sqrt(m);
    }
    double l = 0.0;
    loglike(at, estimates.nparm, f, l, option);
    return std::abs(f - 1e36) < 0.1 ? std::nullopt : std::optional<double>(l);
  };
  const std::optional<double> once = at_working_times(1.0);
  if (!once) return std::nullopt;
  const std::optional<double> twice = at_working_times(2.0);
  if (!twice) return std::nullopt;
  const double at_zero = 2.0 * *once - *twice;
  if (rows_at_zero_continue_in_factor_form()) return at_zero;
  // (The stored pivot is a hundredth of the working one.)
  return at_zero + 0.01 * (*once - at_zero);
}

// The multiples of the stored pivot of a row at zero at which a single
// evaluation beside levels treated as fixed takes log L (logl_at_rows_at_zero),
// and the quadratic through them: the first of 1, 2 and 4 times it.
inline constexpr double kZeroRowNodes = 3000.0;

// log L of a single evaluation (--like1) with its rows at zero exactly 0,
// where the equations of the inverses hold them at the stored pivot beside
// levels of a random effect treated as fixed (PSEUDOFIX, in a layout the
// factor form does not carry: fixed_levels_carried_in_factor_form,
// relationships/nrm_dispatch.h); none elsewhere. Along a row at zero the prior ties
// each level to its parents by the inverse of the pivot, and the levels
// treated as fixed, carried down to their descendants, span directions that
// only the records decide: the pivots of the factor there are differences of
// numbers of the order of the inverse of the pivot, and log L rounds off by
// some u / pivot (on two traits of 288 animals, at 1e-3, 1e-5, 1e-7 and 1e-8
// of the trait's variance: 1.5e-11, 2e-9, 8e-8 and 3.4e-6), far above the
// slope out of the row at zero times the stored pivot (8e-8 there). The
// records' variances are linear in a pivot (its column of the factor is 0
// below it), so log L is analytic in it: the quadratic through log L at
// kZeroRowNodes times the stored pivots, twice and four times that, reaches
// 0 within the cube of the pivots times the third derivative (some 2e-10
// there) and their rounding (some 1e-9 each, five times over): within 6e-9
// of the dense log L at 0 in the units 1, 1e3, 0.007 and 37 of the records,
// where the evaluation at the stored pivots stood up to 3.5e-6 from it. The
// point itself is evaluated again last, so that the run goes on from it.
std::optional<double> logl_at_rows_at_zero(std::int32_t option) {
  if (!options.pseudofix || given_point_in_factor_form() || !run_takes_point_as_it_stands()) return std::nullopt;
  std::vector<std::pair<std::int32_t, double>> rows;  // the diagonal parameters at the stored pivot, and that pivot
  const auto logs = [](std::int32_t p) {
    return estimates.parlogs.allocated() && p <= estimates.parlogs.ubound() && estimates.parlogs(p);
  };
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    const std::int32_t irand = estimates.iparnos(1, p);
    if (irand < 1 || irand > numbers.krand || estimates.iparnos(2, p) != estimates.iparnos(3, p) || model.diagonal(irand) ||
        !given_matrix_may_hold_zeros(irand))
      continue;
    const double x = estimates.parvec(p), pivot = logs(p) ? std::exp(2.0 * x) : x * x;
    const double stored = zero_pivot(irand, parameter_row(p));
    if (std::abs(pivot - stored) <= given_pivot_rounding * stored) rows.emplace_back(p, stored);
  }
  if (rows.empty()) return std::nullopt;
  const auto at_times = [&](double m) -> std::optional<double> {
    base::Vec<double> at = estimates.parvec;
    for (const auto& [p, stored] : rows) at(p) = logs(p) ? 0.5 * std::log(m * stored) : std::sqrt(m * stored);
    double f = 0.0, l = 0.0;
    loglike(at, estimates.nparm, f, l, option);
    return std::abs(f - 1e36) < 0.1 ? std::nullopt : std::optional<double>(l);
  };
  const std::optional<double> once = at_times(kZeroRowNodes), twice = at_times(2.0 * kZeroRowNodes),
                              four = at_times(4.0 * kZeroRowNodes);
  double f = 0.0, l = 0.0;
  loglike(estimates.parvec, estimates.nparm, f, l, option);
  if (!once || !twice || !four) return std::nullopt;
  return (8.0 * *once - 6.0 * *twice + *four) / 3.0;
}

// The first evaluation of the estimation, at its starting point: a
// continuation's check of the point of BestPoint (whose file is its own
// from here on), another run's judging of the file's point; a point with
// rows at zero evaluated as stored, then at the working pivot of the
// iterates (covariances/pivot_limit.h), whose log L lies a little below (the
// file keeps the point it holds until the run passes it). log L into xlike.
void first_evaluation(std::int32_t option, double& fvalue, double& xlike) {
  likelihoods.lcall = 0;
  // A continuation starts at the point of BestPoint: the file is its own
  // from here on (its first evaluation is that point's).
  // A penalised estimation keeps no better point of the file: the point of
  // its own factor is checked as it is read here.
  const bool continued = options.continew && starting_values_from_bestpoint();
  double stored_plain = std::numeric_limits<double>::quiet_NaN();
  const std::optional<double> stored = !continued         ? std::nullopt
                                       : options.penalize ? stored_bestpoint_logl(&stored_plain)
                                                          : noted_bestpoint_logl();
  // (The file keeps its point through the first evaluation, which may lie
  // below it: check_continued_point decides.)
  const std::string file_before = stored && option == 0 && !options.penalize ? stored_bestpoint_text() : std::string();
  if (stored && options.penalize) forget_stored_bestpoint();
  if (stored) keep_bestpoint_quietly();
  // The file's point is judged once, at the run's first evaluation: the
  // estimation handed over to the factor form from its own point starts
  // again here with that point's pivot orders and rows at zero, which read
  // the file's matrices as others (a kept point whose genetic matrix has
  // its second row first and the groups' matrix at rank one was read with
  // the genetic matrix at rank 0, called changed after it was written and
  // replaced by the run's lower point).
  if (!continued && !bestpoint_reads.starting_values_reached) check_stored_point();
  const bool rows_at_zero = any_parameter_at_zero();
  if (rows_at_zero) {
    base::Vec<double> at_rest = estimates.parvec;
    put_pivots_at_zero(at_rest, ZeroPivot::stored);
    const std::optional<double> stated =
        given_point_in_factor_form() ? std::nullopt : logl_of_stored_rows(at_rest, option);
    // (The point itself evaluated last: the run goes on from it.)
    loglike(at_rest, estimates.nparm, fvalue, xlike, option);
    if (stated && std::abs(fvalue - 1e36) >= 0.1) xlike = *stated;
  } else {
    loglike(estimates.parvec, estimates.nparm, fvalue, xlike, option);
    if (option == 0 && std::abs(fvalue - 1e36) >= 0.1)
      if (const std::optional<double> at_zero = logl_at_rows_at_zero(option)) xlike = *at_zero;
  }
  if (const double stated_logl = stored.value_or(0.0); stored && std::abs(fvalue - 1e36) >= 0.1) {
    if (options.penalize) {
      check_continued_penalised_point(stated_logl, stored_plain, xlike);
    } else {
      const bool believed = check_continued_point(stated_logl, xlike, rows_at_zero);
      // A single evaluation of the file's point (--like1 -c) leaves the
      // file as it was: the point as the run takes it (a row at zero at
      // the pivot of an estimation, from the file's digits) evaluated
      // directly, in the equations of the inverses, rounds up to some 1e-6
      // from the log L the estimation stated for its point.
      if (believed && !file_before.empty()) put_back_bestpoint(file_before);
    }
  }
  if (std::abs(fvalue - 1e36) < 0.1) invalid_start();
  if (rows_at_zero) {
    // The point of the file as this run evaluates it: kept to the last bit.
    const double at_rest = xlike;
    loglike(estimates.parvec, estimates.nparm, fvalue, xlike, option);
    start_below_stored_point(xlike);
    keep_exact_bestpoint_logl(at_rest);
    // A continuation from the point of its own file: that point is the
    // run's best, at the log L the file states (its rows at zero at the
    // stored pivot, where the run ends: rows_to_stored_pivot), and the
    // iterates, at the working pivot, replace it only where they rise above
    // that log L. The run then ends at the file's point where none does.
    // (A maximiser that holds no row at zero raised them to the limit: its
    // start lies below the file's point, which the file keeps.)
    if (continued && bestpoint_reads.kept_exact && !bestpoint_reads.rows_raised) {
      estimates.xbest = at_rest;
      // The equations of the inverses: the iterates' log L at the working
      // pivot is not the start's, and the run says which is which.
      if (xlike != at_rest) {
        // (Ten significant digits, as BestPoint writes its log L.)
        const std::string own = base::printed("%.10g", xlike), file = base::printed("%.10g", at_rest);
        show_note({" The run starts at the point of \"" + std::string(base::trim_right(filenames.bestfile)) +
                       "\", log L = " + file + " (its rows at zero at their stored pivot);",
                   " ... its iterates hold them at the working pivot (log L = " + own +
                       ") and replace the point only above its log L"});
      }
    }
    // In the factor form a row at zero that the file holds at the pivot at
    // which earlier versions stored it is 0 from the start: the file's
    // point is this one, written otherwise, and the file states it as the
    // run's equations and results hold it from here on, at the run's log
    // L (a run whose iterates found no rise above the log L the file
    // stated ended with its solutions at 0 beside a file holding the
    // pivot).
    if (continued && given_point_in_factor_form() && !options.penalize && !bestpoint_reads.rows_raised &&
        !bestpoint_holds_matrices_of(estimates.parbest)) {
      forget_stored_bestpoint();
      writebestpoint(0, 0);
    }
  }
}

// The state of the maximisers at the start of the road of search type
// type: nothing converged, the first phase's maximiser, no free parameter
// counted yet but those not held, the built-in AI-REML iterate limit of
// types 1 and 6 (max(10, 1.4 parameters) of each phase) where the run
// options give none.
void start_of_road(std::int32_t type, const EstimationRoad& road) {
  maximise.converged = false;
  maximise.unconverged = false;
  maximise.unconv_reason.clear();
  options.serrors = false;
  // The maximiser of the road's first phase.
  const Maximiser em_phase = road.pxem ? Maximiser::pxem : Maximiser::em;
  maximise.last_phase = type == 1 || type == 8 ? Maximiser::aireml
                        : type == 5 || type == 6 ? em_phase
                                                 : Maximiser::derivative_free;
  maximise.fakeconv = false;
  maximise.cchanges.fill(0.0);
  clear_parlogs();
  aireml_terms.alpha = 1.0;
  // The parameters the maximiser moves: all but those held at their
  // starting values (an AI-REML iterate counts its own from its checks).
  maximise.nfree = 0;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i)
    if (estimates.notfixed(i)) ++maximise.nfree;
  aireml_terms.tau = 0.0;
  // (A check of another road handed over keeps its own limit.)
  if ((type == 1 || type == 6) && maximise.aireml_its == 0 && !road.check_goes_on)
    maximise.aireml_its = std::max(10, static_cast<std::int32_t>(1.4 * estimates.nparm));
  aireml_terms.myjacob = options.randreg ? "spsjacob" : "newjacob";
}

std::optional<std::string> caneig_held_at_bound();

// The penalised road of AI-REML from the point in hand: AI-REML, then, where
// canonical eigenvalues meet at its best point, the iterates that move them as
// one; where AI-REML met none of its criteria, Powell-then-AI rounds, which
// confirm a point at which the penalty leaves a gradient.
void penalised_ai_phase(double& fvalue, double& xlike, std::int32_t& iter) {
  ai_reml(ai_limit(std::max(25, 2 * estimates.nparm)), iter, xlike);
  // The iterates the run options allow are made: the estimation ends
  // here, converged or not.
  if (ai_limit_spent(iter)) return;
  // Eigenvalues that met at the best point: their kink decides the end.
  const auto meeting = [] {
    return !caneig_groups(estimates.parvec, caneig_meeting_distance()).empty();
  };
  CaneigGroups met;
  bool settled = false;
  if (!penalties.force_check && meeting()) {
    settled = settle_met_eigenvalues(xlike, iter, met);
  } else if (!penalties.force_check &&
             (std::abs(maximise.cchanges(3, 4)) < 0.001 || maximise.cchanges(3, 3) < maximise.aiconv_norm)) {
    return;
  }
  if (!settled && !ai_limit_spent(iter)) {
    const bool no_better = powell_then_ai(fvalue, xlike, iter, true);
    if (meeting()) {
      settled = settle_met_eigenvalues(xlike, iter, met);
    } else if (!maximise.converged && no_better) {
      // AI-REML met none of its criteria at a point that the
      // derivative-free search confirms as the maximum.
      maximise.converged = true;
      maximise.fakeconv = false;
      const std::string line =
          " *** Converged: the derivative-free search and AI-REML find no point higher by " +
          base::printed("%g", maximise.aiconv_like) + " (the norm of the gradient stays at " +
          base::printed("%.5g", aireml_terms.norm) + ")";
      std::cout << line << '\n';
      ListingFile("Iterates") << line << '\n';
    }
  }
  if (settled && !met.empty()) {
    const std::string line = met_line(met);
    std::cout << line << '\n';
    ListingFile("Iterates") << line << '\n';
  }
}

// CANEIG LOG with the eigenvalues held as their logarithms (its default):
// an end of the penalised road with an eigenvalue held at the
// margin those keep from 0 (numbers.caneig_margin) where the penalised log
// L still rises below it (caneig_held_at_bound) goes on from the best
// point with the eigenvalues held as themselves (ORG) for the rest of the
// factor's estimation, at that scale's lower margin (caneig_lower_margin,
// 1e-7), as LOG ORG does. On the logarithms AI-REML's Newton matrix leaves
// out lambda times the slope of log L in lambda (the Newton matrix on the
// log scale is lambda^2 H + lambda g, the average information lambda^2 H),
// and the ridge its steps add to an information below 0.001 outweighs the
// curvature left there, so that at the margin of 1e-7 its iterates crept,
// stopping on the change in log L up to 1.5e-5 below such a maximum with
// status 0 (LOG at 1e-5 on the two-trait groups of the tests, lambda_2 near
// 7.8e-7) or at their iterate limit. A factor whose maximum lies above the
// margin keeps its road on the logarithms, iterates unchanged.
bool eigenvalues_go_on_as_themselves(double& xlike, std::int32_t iter) {
  PenaltiesBlock& pe = penalties;
  if (!options.penalize || pe.eigenvalues_as_themselves || !(pe.ptune > 0.0) ||
      !base::same_text(pe.penchoice, "CANEIG") || !base::same_text(pe.pen_form, "LOGARITH") ||
      !base::same_text(pe.can_form, "LOGARITH") || given_point_in_factor_form())
    return false;
  // (Converged, or stopped where no step along the bound rose: a line
  // search that failed at the margin.)
  if (ai_limit_spent(iter) || !caneig_held_at_bound()) return false;
  pe.eigenvalues_as_themselves = true;
  const std::string line = " *** A canonical eigenvalue is held at " + base::printed("%g", numbers.caneig_margin) +
                           ", the margin of their logarithms, below the penalised maximum:\n" +
                           "     the eigenvalues are held as themselves (ORG) from the best point on";
  say_in_iterates(line);
  restart(xlike, true, Maximiser::aireml);
  maximise.converged = false;
  maximise.fakeconv = false;
  return true;
}

void penalised_ai_road(double& fvalue, double& xlike, std::int32_t& iter) {
  penalised_ai_phase(fvalue, xlike, iter);
  if (eigenvalues_go_on_as_themselves(xlike, iter)) penalised_ai_phase(fvalue, xlike, iter);
}

// Whether penalised AI-REML iterates take the penalty of the run in the
// parameters of its derivative-free search: not a penalty on canonical
// eigenvalues under NOC (the matrices not canonically decomposed), nor the
// forms whose derivatives are not built (order statistics of eigenvalues
// held as logarithms or logistic values; both logarithms with logistic
// values). Those searches end on their own criteria.
bool penalised_iterates_take_penalty() {
  const PenaltiesBlock& pe = penalties;
  if (!base::same_text(pe.penchoice, "CANEIG")) return true;
  if (pe.no_canon) return false;
  const bool c_log = base::same_text(pe.can_form, "LOGARITH"), c_lgt = base::same_text(pe.can_form, "LOGISTIC");
  if (base::same_text(pe.pen_form, "BETAORDS") && (c_log || c_lgt)) return false;
  return !(base::same_text(pe.pen_form, "LOGARITH") && pe.bothlogs && c_lgt);
}

// The end of a derivative-free search of the penalised roads that met its
// own criteria (a search that gains less than the criterion along fresh
// directions, or a polytope that collapses, can end further than the
// criterion below the penalised maximum: Powell's search on the logarithms
// of two canonical eigenvalues 5.1e-4 below it, at a criterion of 2.5e-5):
// the penalised AI-REML road goes on from its best
// point, as the default penalised run ends, and the run says whether the
// search's point was the maximum or how far below it lay. Where the
// iterates take no such penalty, Newton steps on differences of the
// penalised log L check the end (em/difference_check.h), and a search they
// do not confirm ends unconverged. No check where the model takes no
// iterates. The unpenalised estimation
// of tuning factor 0 takes the roads' searches too, and is checked as the
// unpenalised searches are. end: how the search ended, as the lines of
// the check by AI-REML say it.
MaximumCheck check_derivative_free_search(const std::string& name, double& fvalue, double& xlike, std::int32_t& iter,
                                          const std::string& end = "met its own criterion") {
  if (!options.penalize) return check_by_average_information(name, maximise.aiconv_like, iter, xlike, end);
  if (!penalised_iterates_take_penalty()) return check_penalised_search(name, fvalue);
  if (!average_information_checks_model()) return {};
  const double start = estimates.xbest;
  restart(xlike, true, Maximiser::aireml);
  maximise.converged = false;
  maximise.fakeconv = false;
  penalised_ai_road(fvalue, xlike, iter);
  // Matrices held by their factors (a penalty the factor form takes by the
  // factors' elements): the search held each pivot at the limit for small
  // pivots at least, and AI-REML from its best point keeps the pivot
  // there; the steps on the factors' columns judge the slopes out of a
  // column at or near zero, as at the end of the penalised road, and the
  // gain reported is that of both.
  double cost = -1.0;
  if (given_point_in_factor_form() && penalty_carried_in_factor_form() && factor_columns_take(estimates.parbest))
    cost = settle_boundary(maximise.aireml_its, iter, xlike);
  return report_check(name, "the penalised maximum", start, maximise.aiconv_like, cost, end);
}

// Whether check_derivative_free_search checks the end of the model in
// hand: the average information takes it, or (penalised) the Newton steps
// on differences of the penalised log L take a penalty the iterates do
// not; where it does not, the search's end stands on its own criteria.
bool derivative_free_search_checked() {
  if (options.penalize && !penalised_iterates_take_penalty()) return true;
  return average_information_checks_model();
}

// The maximisers of the road of search type type, in their order; iter
// counts the AI-REML iterates made. The roads that end with a check by
// AI-REML from their best point settle the boundary there: what the check
// found, with the cost of the variances held at the limit for small pivots
// at the end point (no check: gain and cost -1).
MaximumCheck run_road(std::int32_t type, const EstimationRoad& road, std::int32_t ai_its, double& fvalue,
                      double& xlike, std::int32_t& iter) {
  const Maximiser em_phase = road.pxem ? Maximiser::pxem : Maximiser::em;
  MaximumCheck check;
  switch (type) {
    case 1:
      if (road.check_goes_on)
        check = check_goes_on(*road.check_goes_on, iter, xlike);
      else
        ai_reml(ai_its, iter, xlike, false, true);
      break;
    case 2:
      if (maximise.simplx_its == 0) maximise.simplx_its = 1000;
      simplex_restarted(fvalue);
      if (!maximise.unconverged) check = check_search_end("SIMPLEX", fvalue, xlike, iter);
      break;
    case 3: {
      // Searches that crept along a ridge met their own criteria as a
      // search that settled did: the same check goes on from their best
      // point where one runs (a ridge of two traits' groups under MACE
      // weights of their matrix: the three searches ended 9.8e-5 below the
      // maximum, unconverged, where the simplex's check reached it; three
      // traits' random regression, 39 parameters: 0.078 below), and else
      // the end stands unconverged.
      const bool crept = powell_restarted(fvalue, xlike, false);
      if (crept && search_end_checked()) {
        maximise.unconverged = false;
        maximise.unconv_reason.clear();
      }
      if (!maximise.unconverged)
        check = check_search_end("POWELL", fvalue, xlike, iter, crept ? powell_crept_end() : "met its own criterion");
      break;
    }
    case 5:
      maximise.last_phase = em_algorithm(em_phase, false, maximise.pxem_its, iter, xlike, 0.0);
      if (maximise.converged) {
        check = check_by_average_information("(PX-) EM", maximise.emconv_like, iter, xlike);
      } else if (rounds_crept(maximise.unconv_reason)) {
        // Rounds on a spline's matrix whose pivot creeps towards zero: the
        // check takes the row at zero (em_algorithm.cpp).
        const bool up = maximise.unconv_reason.find("crept up from zero") != std::string::npos;
        maximise.unconv_reason.clear();
        check = check_by_average_information("(PX-) EM", maximise.emconv_like, iter, xlike,
                                             up ? "crept out of a row at zero" : "crept towards a row at zero");
      } else if (maximise.unconv_reason == round_limit_reason(maximise.pxem_its) && round_limit_hands_over()) {
        // Rounds that creep towards a row at zero: the check goes on from
        // their best point as from rounds that met their criterion.
        maximise.unconv_reason.clear();
        check = check_by_average_information("(PX-) EM", maximise.emconv_like, iter, xlike,
                                             "reached its limit of " + std::to_string(maximise.pxem_its) + " rounds");
      }
      break;
    case 6:
      em_then_ai(fvalue, xlike, iter, ai_its, road.pxem);
      // An EM phase that converged ends the road: it is checked as the EM
      // road is.
      if (em_rounds(maximise.last_phase) && maximise.converged)
        check = check_by_average_information("(PX-) EM", maximise.emconv_like, iter, xlike);
      break;
    case 8:
      penalised_ai_road(fvalue, xlike, iter);
      break;
    case 9: {
      // Searches of the penalised road that crept along a ridge go on to
      // the check of a search that settled, in the penalised estimation's
      // own terms, as on the plain road (a ridge of two traits' group
      // matrices nearly confounded with a second grouping, under the
      // penalty on the first matrix's correlation: the three searches
      // ended unconverged, status 4, 2.5e-4 below the penalised maximum,
      // where the check by penalised AI-REML ends 1.8e-4 below it, within
      // its criterion), and else the end stands unconverged.
      const bool crept = powell_restarted(fvalue, xlike, true);
      if (crept && derivative_free_search_checked()) {
        maximise.unconverged = false;
        maximise.unconv_reason.clear();
      }
      if (!maximise.unconverged)
        check = check_derivative_free_search("POWELL", fvalue, xlike, iter,
                                             crept ? powell_crept_end() : "met its own criterion");
      break;
    }
    case 10:
      // The penalised road takes the same searches as the plain one.
      if (maximise.simplx_its == 0) maximise.simplx_its = 1000;
      simplex_restarted(fvalue);
      if (!maximise.unconverged) check = check_derivative_free_search("SIMPLEX", fvalue, xlike, iter);
      break;
    default:
      throw ProgrammedStop("Unknown search type " + std::to_string(type) + " for the estimation");
  }
  return check;
}

// Rows held at zero go down from the working pivot of a row at zero of
// the iterates to the stored one (covariances/pivot_limit.h): the best
// point, its log L and BestPoint's are those of the point stored, before
// the notes of the run's end compare it with the point BestPoint kept (a
// continuation that starts from its own maximum ends at it, not at the log
// L of the working pivot, a little below).
//
// BestPoint states the log L of its matrices, with their rows at zero at 0
// where a continuation takes them there (logl_of_stored_rows).
void rows_to_stored_pivot(double& xlike) {
  if (!any_parameter_at_zero()) return;
  std::optional<double> stated;
  if (!given_point_in_factor_form()) {
    stated = logl_of_stored_rows(estimates.parbest, 1);
    if (!stated) return;
  }
  double f = 0.0;
  // (The point stored is evaluated last: the run's results are its own.)
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  put_pivots_at_zero(estimates.parvec, ZeroPivot::stored);
  double rest = 0.0;
  loglike(estimates.parvec, estimates.nparm, f, rest, 1);
  if (std::abs(f - 1e36) < 0.1) return;
  if (stated) rest = *stated;
  xlike = rest;
  if (estimates.xbest == rest) return;
  // Lower than at the working pivot (the evaluation took it as the best
  // point where it is higher), or at 0: the point stored all the same.
  estimates.xbest = rest;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
  writebestpoint(0, 0);
}

// An eigenvalue the canonical decomposition of a penalty on canonical
// eigenvalues holds at its lower bound (numbers.caneig_margin above the
// lower end of its range, 0.0001 above 0 at the lowest; for CANEIG LOG and
// BETA held as themselves caneig_lower_margin, 1e-7 at the built-in zero)
// where the penalised log L still rises below it: the line that says so,
// or nothing.
// The rise to 0 by the slope at the bound (devl1, of the last derivative
// pass: the end point's) stands for what the bound withholds; more than
// the criterion on the change in log L is no maximum (CANEIG BETA at
// factor 1e-4 on two traits whose plain maximum has an eigenvalue at 0
// stopped there with status 0, 0.0043 below the penalised maximum, whose
// eigenvalue is 6e-7). Eigenvalues held as themselves or their logarithms.
std::optional<std::string> caneig_held_at_bound() {
  const PenaltiesBlock& pe = penalties;
  if (!options.penalize || !base::same_text(pe.penchoice, "CANEIG") || !estimates.para_form.allocated() ||
      estimates.para_form.ubound() < 1 || !base::same_text(estimates.para_form(1), "CanonDec"))
    return std::nullopt;
  const bool org = base::same_text(pe.can_form, "ORIGINAL"), logs = base::same_text(pe.can_form, "LOGARITH");
  if ((!org && !logs) || !derivs.devl1.allocated()) return std::nullopt;
  const std::int32_t m = numbers.mfit;
  for (std::int32_t i = 1; i <= m; ++i) {
    const std::int32_t ii = estimates.npreres + i;
    if (ii > estimates.nparm || ii > derivs.devl1.ubound() || !estimates.notfixed(ii)) continue;
    const double theta = estimates.parbest(ii), lam = org ? theta : std::exp(theta);
    if (!(lam < pe.ceig_min + caneig_lower_margin())) continue;
    // The slope of the penalised log L in the eigenvalue, and its rise
    // from the bound down to 0 along it.
    const double slope = org ? derivs.devl1(ii) : derivs.devl1(ii) / lam;
    const double rise = -slope * lam;
    if (!(rise > maximise.aiconv_like)) continue;
    return "AI-REML: canonical eigenvalue " + std::to_string(i) + " is held at the bound of the canonical " +
           "decomposition, " + base::printed("%.4g", lam) + ", where the penalised log L still rises below it (by " +
           base::printed("%.2g", rise) + " down to 0 at its slope)";
  }
  return std::nullopt;
}

// The end of the road: the boundary settled (the roads that end in
// AI-REML), and a last phase that met no criterion said as the run's
// unconverged end; the cost of the pivots held at the limit at the end
// (-1: not settled; held_cost, that of a road the average information
// checked). continued: the run continues from the point of BestPoint;
// below_start is set where it ended below that point.
double end_of_road(std::int32_t type, std::int32_t ai_its, double& xlike, std::int32_t& iter, double held_cost,
                   bool continued, bool& below_start) {
  // The roads whose last phase is AI-REML or EM: when that phase met no
  // convergence criterion the run says so here and at the top of the
  // estimates summary, writes all its results and ends with the status of
  // an unconverged run. (The EM phases that hand over to AI-REML end at
  // their gain limit on purpose; only the last phase decides.)
  // Variances held at the limit for small pivots at more log L than the
  // criterion: the roads that end in AI-REML set them to zero, and go on
  // at the lower rank (or below the limit, for a pivot that cannot go to
  // zero).
  // (A road that the average information checked has settled its
  // boundary there.)
  // (So does the penalised road of a penalty the factor form takes by the
  // factors' elements, its matrices by their factors, covariances/given_rank.h,
  // where the best point has a column of a factor at or near zero: the
  // steps on the factors' columns judge the slopes out of it. Elsewhere
  // its end is that of the penalised road, without a pass more.)
  const bool penalised_by_factors = type == 8 && given_point_in_factor_form() && penalty_carried_in_factor_form() &&
                                    factor_columns_take(estimates.parbest);
  if ((type == 1 || type == 6 || penalised_by_factors) && held_cost < 0.0)
    held_cost = settle_boundary(ai_its, iter, xlike);
  rows_to_stored_pivot(xlike);
  const bool checked = maximise.last_phase == Maximiser::aireml;
  if (type == 1 || type == 5 || type == 6 || type == 8 || checked) {
    maximise.unconverged = !maximise.converged;
    if (type == 8 && maximise.unconverged && ai_limit_spent(iter))
      maximise.unconv_reason = "AI-REML: the limit of " + std::to_string(maximise.aireml_its) +
                               " iterates of the run options was reached";
    // AI-REML that met only the test on the change in log L while every
    // step of the phase was cut to a tenth or less ("fake convergence?" in
    // Iterates) has not shown that it is near the maximum.
    if (maximise.last_phase == Maximiser::aireml && maximise.converged && maximise.fakeconv &&
        !(maximise.cchanges(3, 3) < maximise.aiconv_norm)) {
      maximise.unconverged = true;
      maximise.unconv_reason =
          "AI-REML: the change in log L fell below its limit with step size scale factors below 0.1 throughout";
    }
    // A penalised end with a canonical eigenvalue held at its bound below
    // the penalised maximum (with a gradient above its limit) has not
    // reached it.
    if (maximise.last_phase == Maximiser::aireml && maximise.converged && !maximise.unconverged &&
        !(maximise.cchanges(3, 3) < maximise.aiconv_norm))
      if (const std::optional<std::string> held = caneig_held_at_bound()) {
        maximise.unconverged = true;
        maximise.unconv_reason = *held;
      }
    if (maximise.unconverged) show_note(unconverged_note());
  }
  // An end that holds a variance that MACE weights follow at the limit for
  // small pivots is no maximum of log L, whatever its criteria (at 0 the
  // weights have no value, and log L can rise on towards it): a growth of
  // two traits' groups under MACE weights of their variances met AI-REML's
  // criteria with both held there.
  bool held_noted = false;
  if (!maximise.unconverged && mace_weights_variance_held()) {
    maximise.unconverged = true;
    maximise.unconv_reason = "a variance that the MACE weights follow is held at the limit for small pivots, no maximum of "
                             "log L";
    show_note(unconverged_note());
    held_noted = true;
  }
  // Under MACE weights of a diagonal matrix or one of order 1 an AI-REML
  // end that met its criteria (the last phase, or the check of EM's end)
  // is checked by Newton steps on differences of log L, as the ends of the
  // derivative-free searches are (search_end_checks.h): log L can rise
  // without end along the road of such a variance, which the average
  // information does not judge.
  if (checked && maximise.converged && !maximise.unconverged && type != 2 && type != 3 && type != 9 && type != 10) {
    double f = 0.0;
    if (!ai_end_stands_under_mace_weights(f, xlike)) show_note(unconverged_note(true));
  }
  say_converged();
  // The derivative-free searches say whether they ended short of the
  // maximum (at an iterate limit, or still gaining).
  // (The note once: that of a variance held there has said it.)
  if ((type == 2 || type == 3 || type == 9 || type == 10) && !checked && maximise.unconverged) {
    ListingFile("Iterates") << " *** " << maximise.unconv_reason << '\n';
    if (!held_noted) show_note(unconverged_note());
  }
  // A continuation that ends below the point it continued from has not
  // continued the estimation (BestPoint keeps that point); any other run
  // that ends below the point BestPoint kept says so.
  // (AI-REML that met its criteria, as the last phase or as the check of
  // another road, within its criterion on the change in log L below that
  // point has converged at it: the rows at zero of a point read on the road
  // of the inverses are evaluated by the line through their working
  // pivots, whose rounding a maximiser that moved off the point and back
  // need not meet to the last digit. A Powell continuation of a
  // factor-analytic maximum ended 1e-7 below its start with status 4.)
  const std::optional<double> kept = kept_bestpoint_logl();
  const bool within_criterion = kept && checked && maximise.converged && estimates.xbest > *kept - maximise.aiconv_like;
  below_start = continued && kept && !maximise.unconverged && !within_criterion;
  if (below_start) {
    maximise.unconverged = true;
    maximise.unconv_reason = "the continuation ended below the point of \"" +
                             std::string(base::trim_right(filenames.bestfile)) + "\" it started from";
    show_note(unconverged_note(true));
  }
  show_note(kept_point_note());
  return held_cost;
}

// The information of the final point (log L final_like) where the last
// phase was AI-REML, formed once more, written and checked.
void final_information(double final_like) {
  const double kept = residualvars.detres.allocated() ? residualvars.detres(residualvars.detres.lbound()) : 0.0;
  // The information of a point with rows at zero is that of the point
  // stored, in the parameters estimated at its rank (the rows at zero
  // stay there): its working variables come from the relationship-
  // weighted residual sums, as in a reduced-rank analysis. Those from the
  // solutions go through the inverse of the matrix, whose rounding grows
  // as the inverse of the square of the zero pivot and swamps them (still
  // a part in 1e4 at the working zero pivot). A model that road cannot
  // take has its rows at the working zero pivot, as in the iterates
  // (pivot_limit.h): its other parameters' information moves with the
  // pivot by the pivot's own order.
  const bool rows_at_zero_end = any_parameter_at_zero();
  const bool from_sums = rows_at_zero_end && residual_sums_take_model();
  // The information from the residual sums at the stored pivot: for the
  // life of the scope, an exception's end included.
  struct SumsScope {
    bool before = options.superai;
    ~SumsScope() { options.superai = before; }
  } sums;
  base::Vec<double> at_rest;
  // The evaluation at the working pivot is no candidate for the best
  // point: where its log L lies above the stored point's, the stored point
  // stays the best one, and BestPoint's.
  const double best_logl = estimates.xbest;
  const base::Vec<double> best_point = estimates.parbest;
  if (rows_at_zero_end) {
    at_rest = estimates.parvec;
    if (from_sums)
      options.superai = true;
    else
      put_pivots_at_zero(estimates.parvec, ZeroPivot::working);
    double f = 0.0, l = 0.0;
    loglike(estimates.parvec, estimates.nparm, f, l, 1);
  }
  ai_reml_internal::form_derivatives(999, false);
  derivs.devl1.fill(0.0);
  jacob_var2chol(false, aireml_terms.myjacob);
  options.superai = sums.before;
  if (rows_at_zero_end) {
    estimates.parvec = at_rest;
    double f = 0.0, l = 0.0;
    loglike(estimates.parvec, estimates.nparm, f, l, 1);
    if (estimates.xbest != best_logl) {
      estimates.xbest = best_logl;
      estimates.parbest = best_point;
      writebestpoint(0, 0);
    }
  }
  write_avinfo(final_like, estimates.parvec);
  // The elements of the factor held at zero are parameters of the model
  // (the matrix's order), counted as the others are.
  maximise.nfree = check_hmatrix(estimates.nparm, derivs.der2, estimates.parvec).nfree;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) maximise.nfree += parameter_at_zero(i) ? 1 : 0;
  options.serrors = true;
  if (residualvars.detres.allocated()) residualvars.detres(residualvars.detres.lbound()) = kept;
}

}  // namespace

}  // namespace get_estimates_internal

EstimationEnd get_estimates(const EstimationRoad& road) {
  using namespace get_estimates_internal;
  const std::int32_t type = road.search_type;
  // A second derivative-free search has no maximiser of its own.
  if (type == 4)
    throw ProgrammedStop(
        "Search type 4 (run option --pownew) has no maximiser in this version of TARSIL: use --powell, "
        "--simplex or --aireml instead");
  if (type != 0) refuse_nothing_to_estimate();
  const std::int32_t option = type == 0 ? 0 : 1;
  double fvalue = 0.0, xlike = 0.0;
  const bool continued = options.continew && starting_values_from_bestpoint();
  first_evaluation(option, fvalue, xlike);
  start_of_road(type, road);
  const std::int32_t ai_its = maximise.aireml_its;
  std::int32_t iter = road.iterates_before;

  if (type == 0) {
    std::cout << base::list_line("Single log L evaluation:", xlike);
    // LogLikeOnly holds the point evaluated, whatever the best point of
    // the run was before it (a continuation starts from a best point of
    // the same log L).
    estimates.xbest = xlike;
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
    writebestpoint(-1, 0);
    tarsildone();
  }

  const MaximumCheck check = run_road(type, road, ai_its, fvalue, xlike, iter);
  bool below_start = false;
  const double held_cost = end_of_road(type, ai_its, xlike, iter, check.held_cost, continued, below_start);

  // The iterates are over: the adjoints that the first derivatives kept
  // from one iterate to the next are not needed again.
  release_adjoints();

  // The end of estimation: the final point, and its average-information
  // matrix when the last phase was AI-REML and the point is the best one.
  if (options.nosolutions) tarsildone();
  // The derivative-free searches and the natural-scale steps may end on a
  // factor with a negative diagonal: the same matrices, reported with a
  // positive one.
  positive_factor_diagonals(estimates.parvec);
  positive_factor_diagonals(estimates.parbest);
  double final_like = 0.0;
  {
    // The best point evaluated again (with its rows at zero at the stored
    // pivot, where BestPoint states their log L at 0) keeps its log L.
    const double best_logl = estimates.xbest;
    const base::Vec<double> best_point = estimates.parbest;
    loglike(estimates.parvec, estimates.nparm, fvalue, final_like, 1);
    bool same = true;
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) same = same && estimates.parbest(i) == best_point(i);
    if (estimates.xbest != best_logl && same) {
      estimates.xbest = best_logl;
      writebestpoint(0, 0);
    }
  }
  // A variance held at the pivot limit is reported with the option that
  // moves the limit.
  // A matrix estimated at lower rank says which rows stand at zero.
  std::vector<std::string> held_note;
  if (type != 0) {
    held_note = rank_note(maximise.converged);
    for (const std::string& line : pivot_bound_note(held_cost)) held_note.push_back(line);
    show_note(held_note);
  }
  if (maximise.last_phase == Maximiser::aireml && std::abs(final_like - estimates.xbest) < 0.001)
    final_information(final_like);
  else if (type != 0)
    (void)information_by_differences(final_like, !maximise.unconverged && std::abs(final_like - estimates.xbest) < 0.001);
  return {held_note, check, below_start};
}

}  // namespace tarsil
