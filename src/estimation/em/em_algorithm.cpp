// The EM phase of REML estimation: rounds of expectation-maximisation
// updates of the covariance components, each from the inverse of the
// coefficient matrix at the current point, with the parameter-expanded
// step where it is wanted. This file holds the driver of the rounds, the
// work space of a call and the inverse step.
#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/print_iterate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/spline_structure.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "covariances/covs2parvec.h"
#include "covariances/residualcovs.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/em/maximum_check.h"
#include "estimation/em/pxem/pxem.h"
#include "estimation/em/pxem/pxem_setup.h"
#include "estimation/step_rules/convergence.h"
#include "estimation/information/weight_derivs.h"
#include "linalg/blas_lapack.h"
#include "linalg/nodes_sweep.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/takahashi.h"
#include "services/trzroutines.h"
#include "state/aireml_terms.h"
#include "state/densemme.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pxempc.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/times.h"
#include "state/wcwnw.h"

namespace tarsil {

namespace em_algorithm_internal {

bool takes_part(std::int32_t k) {
  if (k >= 1 && k == residualvars.krndpeq) return false;
  const bool fixed_whole = fixparameters.fixedrand.allocated() && fixparameters.fixedrand(k) &&
                           fixparameters.fix_ivarno.allocated() && fixparameters.fix_ivarno(0, k) < 0;
  return !fixed_whole;
}

namespace {

// Parameters of the covariance matrix of random effect k in the EM
// parameterisation: its variances for a diagonal matrix, else the upper
// triangle.
std::int32_t matrix_parameters(std::int32_t k) {
  const std::int32_t q = model.kkfit(k);
  return model.diagonal(k) ? q : q * (q + 1) / 2;
}

}  // namespace

std::int32_t parameter_start(std::int32_t k) {
  std::int32_t pos = estimates.nrparm;
  for (std::int32_t j = 1; j < k; ++j)
    if (j != residualvars.krndpeq) pos += matrix_parameters(j);
  return pos;
}

namespace {

// A failed allocation of the work space stops the run with the group's
// name through the allocation report.
template <class A, class... Ext>
void take(A& a, const char* group, Ext... ext) {
  try {
    if (a.allocated()) a.deallocate();
    a.allocate(ext...);
  } catch (const ProgrammedStop&) {
    throw InternalFault(std::string("alloc ") + group);
  } catch (const std::bad_alloc&) {
    throw InternalFault(std::string("alloc ") + group);
  }
}

void set_up_work() {
  EmWork& w = emwork;
  const std::int32_t mfit = numbers.mfit, krand = numbers.krand, nr = estimates.nrparm;
  const std::int32_t mobs = numbers.mobs, n = numbers.nsrow;
  const std::int32_t npair = mfit * (mfit + 1) / 2;
  take(w.traces, "traces", std::int64_t{1}, std::int64_t{npair}, std::int64_t{1}, std::int64_t{krand});
  take(w.quads, "quads", std::int64_t{1}, std::int64_t{npair}, std::int64_t{1}, std::int64_t{krand});
  take(w.trqr, "trqr", std::int64_t{1}, std::int64_t{nr}, std::int64_t{1}, std::int64_t{nr});
  take(w.quadres, "quadres", std::int64_t{1}, std::int64_t{nr});
  take(w.rrdr, "rrdr", std::int64_t{1}, std::int64_t{mobs}, std::int64_t{1}, std::int64_t{mobs});
  take(w.parsave, "ijndx", std::int64_t{1}, std::int64_t{estimates.nparm});

  // The design entries of a subject's record: bound over the traits.
  std::int64_t m = 0;
  // A random regression has a design position per coefficient (and per
  // group mate), more than one per effect: its bound is the positions of
  // the design vectors.
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    m += static_cast<std::int64_t>(numbers.nfr(t) + (options.randreg ? std::max(numbers.meff, numbers.neff(t))
                                                                       : numbers.neff(t)) + 1) *
         numbers.mxobs(t);
  if (m > 2'000'000'000) throw ProgrammedStop("EM work space: too many design entries of a subject (" +
                                              std::to_string(m) + ")");
  const std::int64_t mm = m * (m + 1) / 2;
  WcwnwBlock& c = wcwnw;
  take(c.nn, "iadd", std::int64_t{1}, std::int64_t{mobs});
  take(c.iadd, "iadd", std::int64_t{1}, m, std::int64_t{1}, std::int64_t{mobs});
  take(c.jadd, "iadd", std::int64_t{1}, m, std::int64_t{1}, std::int64_t{mobs});
  take(c.unity, "iadd", std::int64_t{1}, m, std::int64_t{1}, std::int64_t{mobs});
  take(c.row, "iadd", std::int64_t{1}, m, std::int64_t{1}, std::int64_t{mobs});
  take(c.wc, "iadd", std::int64_t{1}, std::int64_t{n});
  take(c.mmall, "iadd", std::int64_t{1}, std::int64_t{n});
  take(c.llall, "iadd", std::int64_t{1}, std::int64_t{n});
  take(c.iiall, "iadd", std::int64_t{1}, std::int64_t{n});
  c.mmall.fill(0);
  c.llall.fill(false);
  take(c.cc, "cc", std::int64_t{1}, mm);
  take(c.llcc, "cc", std::int64_t{1}, mm);
  take(c.wcw, "ijndx", std::int64_t{1}, std::int64_t{mobs}, std::int64_t{1}, std::int64_t{mobs});
}

void release_work() {
  EmWork& w = emwork;
  w.traces.deallocate();
  w.quads.deallocate();
  w.trqr.deallocate();
  w.quadres.deallocate();
  w.rrdr.deallocate();
  w.parsave.deallocate();
  WcwnwBlock& c = wcwnw;
  c.nn.deallocate();
  c.iadd.deallocate();
  c.jadd.deallocate();
  c.unity.deallocate();
  c.row.deallocate();
  c.wc.deallocate();
  c.mmall.deallocate();
  c.llall.deallocate();
  c.iiall.deallocate();
  c.cc.deallocate();
  c.llcc.deallocate();
  c.wcw.deallocate();
}

// Room for the prediction error variances of n equations that the rounds
// collect. The set-up of the store reserves it when the run starts on an EM
// road or takes its derivatives by backward differentiation; a run that
// takes them from the sparse inverse (--derinv) and meets EM rounds only
// later (the unpenalised first analysis of a penalised run) gets it here.
void room_for_solerrs(std::int32_t n) {
  base::Vec<double>& v = solutions.solerrs;
  if (v.allocated() && v.lbound() == 1 && v.ubound() >= n) return;
  v.deallocate();
  reported_alloc("SOLERRS", {n}, [&] { v.allocate(1, std::max(n, 1)); });
  v.fill(0.0);
}

// The dense inverse: solutions by the held factor, then C^-1 in its place.
void dense_inverse() {
  const int n = numbers.nsrow, one = 1;
  int info = 0;
  solutions.solns(0) = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) solutions.solns(i) = sparse.xrhs(i);
  double* b = solutions.solns.ptr(1);
  auto check = [&](const char* routine) {
    if (info != 0) lapack_rank(info, 6, "EMSTEP", 6, routine, false);
  };
  const std::string& how = densemme.how_factor;
  if (how == "dpptrf") {
    dpptrs_("L", &n, &one, densemme.zdense.data(), b, &n, &info, 1);
    check("DPPTRS");
    dpptri_("L", &n, densemme.zdense.data(), &info, 1);
    check("DPPTRI");
  } else if (how == "dpftrf") {
    dpftrs_("N", "L", &n, &one, densemme.zdense.data(), b, &n, &info, 1, 1);
    check("DPFTRS");
    dpftri_("N", "L", &n, densemme.zdense.data(), &info, 1, 1);
    check("DPFTRI");
  } else if (how == "dpotrf") {
    const int ld = static_cast<int>(densemme.zhzfull.ubound(1));
    dpotrs_("L", &n, &one, densemme.zhzfull.data(), &ld, b, &n, &info, 1);
    check("DPOTRS");
    info = nodes_sweep::dense_inverse_of_factor(n, densemme.zhzfull.data(), ld);
    check("DPOTRI");
    if (solutions.solserrors)
      for (std::int32_t i = 1; i <= n; ++i) solutions.solerrs(i) = densemme.zhzfull(i, i);
  } else {
    throw ProgrammedStop("EM inverse step: unknown storage of the dense equations \"" + how + "\"");
  }
  // The packed stores keep no diagonal that the writers could take.
  if (how != "dpotrf") solutions.solserrors = false;
  // The store holds the inverse now: the next evaluation must not take it
  // for the factor.
  if (likelihoods.current.allocated()) likelihoods.current.fill(-999.99);
}

}  // namespace

void inverse_step() {
  const std::int32_t n = numbers.nsrow;
  if (!options.dense_mme) {
    if (options.supernode) takainv_nodes(n);
    else takaha_inverse(n);
    if (solutions.solserrors) {
      room_for_solerrs(n);
      for (std::int32_t i = 1; i <= n; ++i) solutions.solerrs(i) = sparse.dia(i);
    }
  } else {
    dense_inverse();
  }
  for (std::int32_t i = 0; i <= n; ++i) solutions.solsave(i) = solutions.solns(i);
}

std::vector<bool> log_scales() {
  std::vector<bool> v;
  if (estimates.logdiagonals.allocated())
    for (auto k = estimates.logdiagonals.lbound(); k <= estimates.logdiagonals.ubound(); ++k)
      v.push_back(estimates.logdiagonals(k));
  return v;
}

namespace {

// The data part of the equations that the assembly keeps for the
// parameter-expanded step (set_f4px) is given up: plain rounds, AI-REML
// and the final point read nothing of it.
void give_up_data_part() {
  sparse.keep_data_part = false;
  sparse.ndata = 0;
  sparse.data_pos.deallocate();
  sparse.data_val.deallocate();
}

}  // namespace

bool shorten_step(double xlpre, double& xlike) {
  EmWork& w = emwork;
  const std::int32_t n = estimates.nparm;
  // The point as evaluated (the likelihood has moved it onto the bounds).
  const base::Vec<double> full = estimates.parvec;
  double m2 = 0.0;
  double t = 1.0;
  for (int halving = 1; halving <= 5; ++halving) {
    t *= 0.5;
    for (std::int32_t k = 1; k <= n; ++k) estimates.parvec(k) = w.parsave(k) + t * (full(k) - w.parsave(k));
    loglike(estimates.parvec, n, m2, xlike, 1);
    if (xlike >= xlpre) {
      if (!options.terse)
        std::cout << base::list_line("(PX-)EM round: the new point lies beyond the bounds of the parameters and "
                                     "loses log L - step shortened by", t);
      return true;
    }
  }
  // No shorter step gains either: the round's start stays.
  for (std::int32_t k = 1; k <= n; ++k) estimates.parvec(k) = w.parsave(k);
  for (std::int32_t i = 0; i <= numbers.nsrow; ++i) solutions.solns(i) = solutions.solsave(i);
  loglike(estimates.parvec, n, m2, xlike, 1);
  return false;
}

}  // namespace em_algorithm_internal

namespace em_algorithm_internal {

namespace {

// The state of one EM phase as its rounds go on.
struct Phase {
  Maximiser maximiser = Maximiser::em;  // as the caller gave it
  bool then_ai = false;                 // the road hands the point over to AI-REML
  double gainlim = 0.0;                 // on that road, the gain in log L below which a round ends the phase
  // A reduced-rank model always takes its new factors from the regression
  // on the full-rank equations, with or without the expansion.
  bool pc = false;
  // The parameter-expanded step of the phase, dropped for the rest of the
  // phase when an expanded round loses log L; and that of this round.
  bool expanded = false;
  bool pxem_now = false;
  std::int32_t nskip = 0;  // expanded rounds redone as plain ones
  // log L at the start of the round and at its new point; the relative
  // change of the parameters in the round.
  double xlpre = 0.0, xlike = 0.0, xx = 0.0;
  std::string why;                  // how the rounds ended, when not by convergence or the round limit
  std::vector<double> inverted_at;  // the point of the last inverse step
  // The equations hold the effects of the factor's columns at full order
  // (u = T w): the rounds take T S T' from the columns' solutions.
  bool on_factor_columns = false;
  // The matrices of penalised splines whose smallest pivot the rounds
  // follow (spline_estimation_carried_in_factor_form), that pivot at the end
  // of each round (standard units) and log L there; the matrix whose pivot
  // crept towards zero (0: none).
  std::vector<std::int32_t> followed;
  std::vector<std::vector<double>> pivots;
  std::vector<std::vector<std::int32_t>> pivot_rows;  // the row of each pivot
  std::vector<double> pivot_logls;
  std::int32_t crept = 0;
  // Whether the rounds follow a pivot that rises from a row at zero as
  // well, for each followed matrix (those outside a spline's estimation),
  // and whether the pivot of ph.crept rose.
  std::vector<bool> rising_too;
  // Whether the matrix's smallest pivot stood at a row at zero of the start
  // (followed_pivot at most ten times the limit for small pivots, where the
  // rounds take a row at zero of the parameter file), for each followed
  // matrix: only such a pivot creeps out of a row at zero.
  std::vector<bool> from_zero;
  bool crept_up = false;
  // Whether the pivot followed is the r-th one of a matrix fitted at
  // reduced rank r (kept_columns_pivot), for each followed matrix.
  std::vector<bool> kept_columns;
  // The maximiser of the rounds as they are now.
  Maximiser rounds() const { return expanded ? Maximiser::pxem : Maximiser::em; }
};

// Structures whose traces and quadratic forms the rounds do not form are
// refused, rather than rounds that leave the effect out; on the default
// road (then_ai) the phase is left out instead and AI-REML goes on (false).
bool structures_taken(bool then_ai) {
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (k == residualvars.krndpeq || is_spline_effect(k)) continue;
    const std::string& kov = model.kovrnd(k);
    if (base::same_text(kov, "IDE") || base::same_text(kov, "NRM") || base::same_text(kov, "SEX") ||
        base::same_text(kov, "GIN") || base::same_text(kov, "HIN"))
      continue;
    errorlines.errl.put(1, "EM algorithm: random effect " + std::to_string(k) + " (" +
                               std::string(base::trim(model.krandom(k))) + ") has the covariance option \"" +
                               std::string(base::trim(kov)) + "\"");
    if (then_ai) {
      errorlines.errl.put(2, "... EM and PX-EM rounds for it are not yet available: the EM phase is skipped");
      write_errlines(1, 2, false);
      maximise.converged = false;
      if (maximise.cchanges.allocated()) maximise.cchanges.fill(0.0);  // no gain: no retries of the phase
      return false;
    }
    errorlines.errl.put(2, "... EM and PX-EM rounds for it are not yet available: use --aireml");
    write_errlines(1, 2, false);
    throw ProgrammedStop("EM algorithm: covariance option \"" + std::string(base::trim(kov)) + "\" of random effect " +
                         std::to_string(k) + " is not yet available in this version of TARSIL");
  }
  return true;
}

// The smallest pivot of random effect k's matrix at the point in hand
// (estimates.parvec), in standard units, and its row.
SmallestPivot followed_pivot(std::int32_t k) {
  base::Mat<double> covs = model.cov;
  const std::int32_t q = model.kkfit(k), start = parameter_start(k);
  for (std::int32_t e = 1; e <= q * (q + 1) / 2; ++e) covs(e, k) = estimates.parvec(start + e);
  return smallest_pivot(covs, k);
}

// The r-th pivot of random effect k's matrix fitted at reduced rank r at
// the point in hand (estimates.parvec: the lower trapezoid of its factor,
// rows in its pivot order, a diagonal on the log scale where the chart
// holds it so), in standard units, and its row of the matrix: the smallest
// pivot of the r kept columns, rows taken largest remaining variance
// first. The pivots after it are 0 at every point of the fit; this one
// falls towards zero where the maximum lies at a rank below r.
SmallestPivot kept_columns_pivot(std::int32_t k) {
  const std::int32_t q = model.kkfit(k), r = model.krfit(k);
  base::Mat<double> t(q, r, "factor of a reduced-rank matrix");
  t.fill(0.0);
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (estimates.iparnos(1, p) != k) continue;
    const std::int32_t c = estimates.iparnos(2, p), b = estimates.iparnos(3, p);
    if (c < 1 || c > r || b < c || b > q) continue;
    const double x = estimates.parvec(p);
    const bool log_scale = b == c && estimates.logdiagonals.allocated() && estimates.logdiagonals(k);
    t(estimates.index(b, k), c) = log_scale ? std::exp(x) : x;
  }
  base::Mat<double> a(q, q, "matrix of a reduced-rank factor");
  a.fill(0.0);
  for (std::int32_t j = 1; j <= q; ++j)
    for (std::int32_t i = j; i <= q; ++i)
      for (std::int32_t c = 1; c <= r; ++c) a(i, j) += t(i, c) * t(j, c);
  SmallestPivot kept;
  RowOrder order(q);
  const auto judge = [&](std::int32_t step, std::int32_t row, double pivot) -> std::optional<double> {
    if (step == r || !(pivot > 0.0)) kept = {std::max(pivot, 0.0), row};
    if (!(pivot > 0.0)) return std::nullopt;
    return pivot;
  };
  pivoted_cholesky(lower_triangle(a), order, q, r, true, judge);
  return kept;
}

// Whether EM and PX-EM rounds of a fit the run asks at reduced rank (PC)
// hand a point whose r-th pivot of a matrix fitted at rank r creeps
// towards zero over to AI-REML, whose steps on the factors' columns take
// the column at zero (boundary/factor_steps/): outside semi-parametric
// effects, penalised estimations and a random effect carried with the
// residuals, in a layout those steps serve (factor_columns_of_point, in
// the chart AI-REML takes: no matrix of one common variance, no tied
// parameters, no limit given with --pivot). The matrices followed are
// those of rank 2 or more fitted below their order, not diagonal.
bool em_rounds_hand_over_kept_columns_at_zero() {
  if (!options.principal || options.principal_not_asked || options.semipar || options.penalize) return false;
  if (residualvars.krndpeq > 0 || !pivots_may_go_to_zero() || derivs.ntied > 0) return false;
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    if (common_variance(k)) return false;
  return true;
}

// The pivot the rounds follow of random effect k: the r-th one of a
// matrix fitted at reduced rank r, else the smallest.
SmallestPivot followed_pivot_of(std::int32_t k) {
  return model.krfit(k) < model.kkfit(k) ? kept_columns_pivot(k) : followed_pivot(k);
}

// The decisions on the parameter-expanded step, the work space and the
// set-up of the regression, and the first line of the log.
Phase start_phase(Maximiser maximiser, bool then_ai, double gainlim, double xlogl) {
  EmWork& w = emwork;
  Phase ph;
  ph.maximiser = maximiser;
  ph.then_ai = then_ai;
  ph.gainlim = gainlim;
  // Not with levels treated as fixed or semiparametric effects.
  ph.expanded = maximiser == Maximiser::pxem && !options.pseudofix && !options.semipar;
  ph.on_factor_columns = em_rounds_on_factor_columns();
  ph.pc = options.principal && !ph.on_factor_columns;
  // Rounds that end by their criterion (not those the default road cuts
  // short for AI-REML) on the matrix of a penalised spline, in the
  // equations of the inverses.
  if ((!then_ai || options.pxai_set) && !options.principal && spline_estimation_carried_in_factor_form() &&
      average_information_checks_model())
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      if (is_spline_effect(k) && takes_part(k) && !model.diagonal(k) && model.kkfit(k) >= 2) ph.followed.push_back(k);
  ph.rising_too.assign(ph.followed.size(), false);
  // So do rounds on every other matrix of order 2 or more that can hold a
  // row at zero, where the factor form carries the layout (a random
  // regression whose maximum has a row at zero crept so for 5000 rounds and
  // ended 0.013 below it, status 4).
  if ((!then_ai || options.pxai_set) && em_rounds_hand_over_rows_at_zero() && average_information_checks_model())
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      if (takes_part(k) && !model.diagonal(k) && model.kkfit(k) >= 2 && given_matrix_may_hold_zeros(k)) {
        ph.followed.push_back(k);
        ph.rising_too.push_back(true);
      }
  // And rounds of a fit at reduced rank on its matrices of rank 2 or more
  // (em_rounds_hand_over_kept_columns_at_zero), by the r-th pivot of each
  // (kept_columns_pivot): at a maximum of lower rank AI-REML takes the
  // column at zero by the steps on the factors' columns.
  if ((!then_ai || options.pxai_set) && em_rounds_hand_over_kept_columns_at_zero() &&
      average_information_checks_model())
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      if (takes_part(k) && !model.diagonal(k) && model.krfit(k) >= 2 && model.krfit(k) < model.kkfit(k)) {
        ph.followed.push_back(k);
        ph.rising_too.push_back(true);
      }
  for (const std::int32_t k : ph.followed) ph.kept_columns.push_back(model.krfit(k) < model.kkfit(k));
  for (const std::int32_t k : ph.followed)
    ph.from_zero.push_back(followed_pivot_of(k).pivot <= 10.0 * std::abs(numbers.psmall) * (1.0 + 1e-6));
  ph.pivots.resize(ph.followed.size());
  ph.pivot_rows.resize(ph.followed.size());
  // (Correlated random effects take no expansion, tweak_options: their
  // PX-EM rounds are plain EM rounds.)
  if (ph.on_factor_columns) ph.expanded = false;
  w.pxjoint = numbers.krand >= 2 && (ph.pc || ph.expanded);
  ph.pxem_now = ph.expanded;
  w.nopx = !ph.expanded && !ph.pc;
  pxempc.redo_fxnos = false;
  solutions.solserrors = true;
  if (!options.randreg && !residualvars.rdr.allocated() && takes_part(0))
    throw ProgrammedStop(
        "EM algorithm: the residual derivative blocks of the trait combinations are not set up in this run "
        "(options that carry the residual variances or SNP analyses); use average-information REML");

  // The data part of the equations that the expanded step reads is kept at
  // every assembly of the phase, and given up when the phase drops the
  // expansion or ends.
  if (ph.expanded) set_f4px();
  set_up_work();
  if (ph.expanded || ph.pc) {
    pxem_prepare(w.pxjoint, w.npx);
    collect_fxnos();
    // The dense store holds the full model's data part above its diagonal.
    if (options.dense_mme) check_zhzfull(numbers.nsrow, ph.pc ? pxempc.nsrow2 : numbers.nsrow);
    set_noacross2();
    // The regression reads the data part that the assembly copies aside
    // only while the expansion is on: the factor held from an evaluation
    // before this call (made without the copy, or followed by other work in
    // the copy's arrays) is not reused.
    if (likelihoods.current.allocated()) likelihoods.current.fill(-999.99);
  }

  open_trzlog(99);
  log_unit() << base::list_line("Starting (PX-)EM iterates -- log L =", xlogl);
  close_trzlog();
  ph.xlpre = ph.xlike = xlogl;
  aireml_terms.tau = 0.0;
  // No Newton step in these rounds: the term of an earlier AI phase goes.
  aireml_terms.prox = 0.0;
  return ph;
}

// The quadratic forms and traces of every random effect that takes part.
// A plain round of a reduced-rank model without the joint regression needs
// none: the regression alone gives the new factors.
void quadratics_and_traces(const Phase& ph) {
  EmWork& w = emwork;
  w.quads.fill(0.0);
  w.traces.fill(0.0);
  if (ph.pc && !ph.pxem_now && !w.pxjoint) return;
  std::int32_t kk = 0;
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (takes_part(k)) quadratics(k, kk, model.krfit(k), levels.rn_nlev(k, 1));
  kk = 0;
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (takes_part(k)) mmmtraces(k, kk, model.krfit(k), levels.rn_nlev(k, 1));
}

// The new covariance matrices of the random effects: from the joint
// regression over all effects, or effect by effect from their quadratic
// forms and traces with the regression of each (reduced-rank or expanded).
// An expansion that has become negligible switches the round to plain EM.
void new_random_matrices(Phase& ph) {
  EmWork& w = emwork;
  const std::int32_t krand = numbers.krand;
  bool alphopt = false;
  std::int32_t kpx = estimates.nrparm;
  if (ph.on_factor_columns) {
    // The columns' solutions give T S T'.
    for (std::int32_t k = 1; k <= krand; ++k) {
      if (!takes_part(k)) continue;
      std::int32_t kpar = parameter_start(k);
      factor_em_matrix(k, levels.rn_nlev(k, 1) - pseudo_fixed_levels(k), kpar);
    }
    return;
  }
  if (w.pxjoint) {
    for (std::int32_t k = 1; k <= krand; ++k)
      if (takes_part(k)) pxem_rhs(k, model.krfit(k), model.kkfit(k), levels.rn_nlev(k, 1));
    pxem_lhs_all();
    // The joint step rescales each effect's solutions with its own
    // expansion matrix.
    pxem_solve_all(w.npx, numbers.mfit, krand, estimates.nrparm, w.quads, w.traces, ph.expanded, alphopt);
  } else {
    for (std::int32_t k = 1; k <= krand; ++k) {
      if (!takes_part(k)) continue;
      const std::int32_t nlev = levels.rn_nlev(k, 1) - pseudo_fixed_levels(k);
      std::int32_t kpar = parameter_start(k);
      if (!(ph.pc && !ph.pxem_now && !model.diagonal(k))) covariances(k, model.krfit(k), nlev, kpar, ph.expanded);
      if (ph.pc || ph.pxem_now) {
        kpx = parameter_start(k);
        pxem_lhs(k, model.krfit(k), model.kkfit(k), levels.rn_nlev(k, 1));
        pxem_rhs(k, model.krfit(k), model.kkfit(k), levels.rn_nlev(k, 1));
        pxem_solve(k, kpx, model.krfit(k), model.kkfit(k), w.nopx, ph.expanded);
        if (!ph.pc) pxem_update(k, model.krfit(k), model.kkfit(k), levels.rn_nlev(k, 1));
      }
    }
    if (krand >= 2) aireml_terms.alpha /= krand;
  }
  if (ph.pxem_now && alphopt) {
    if (options.verbose && !w.nopx) std::cout << base::list_line("switch to EM algorithm ! ", aireml_terms.alpha);
    w.nopx = true;
    ph.pxem_now = false;
  }
}

// The log L of the round's new point: the new residual parameters from the
// residual pass (with the derivative blocks of the point the pass started
// from), the factors of the new matrices, and the evaluation; -1e37 for a
// round rejected because a new matrix has no factor (said so here or by
// to_factor_scale).
double new_point_logl(base::Vec<double>& pass_start) {
  EmWork& w = emwork;
  if (w.factor_failed > 0) {
    // The new matrix of an effect has no factor of its rank: the round is
    // not evaluated but rejected, as a point the likelihood cannot take.
    errorlines.errl.put(1, "(PX-)EM round: the new covariance matrix of random effect " +
                               std::to_string(w.factor_failed) + " (" +
                               std::string(base::trim(model.krandom(w.factor_failed))) + ")");
    errorlines.errl.put(2, "... has no factor of its rank - the round is rejected");
    write_errlines(1, 2, false);
    return -1e37;
  }
  if (takes_part(0)) {
    bool bad = false;
    rinverse(pass_start, estimates.nparm, 1, bad);
    w.quadres.fill(0.0);
    residuals();
    covarsres(estimates.nrparm);
  }
  hold_pivots_at_limit(pass_start);
  if (!to_factor_scale()) return -1e37;
  double m2 = 0.0, xlike = 0.0;
  loglike(estimates.parvec, estimates.nparm, m2, xlike, 1);
  return xlike;
}

// One pass of a round from the point in estimates.parvec: the inverse
// step, the quadratic forms and traces, the new matrices and residual
// parameters, and the log L of the new point in ph.xlike.
void one_pass(Phase& ph) {
  EmWork& w = emwork;
  double m2 = 0.0, start_like = 0.0;
  loglike(estimates.parvec, estimates.nparm, m2, start_like, -1);
  if (ph.expanded && w.nopx) ph.pxem_now = false;
  if (pxempc.redo_fxnos) collect_fxnos();
  // The residual pass reads the derivative blocks of this very point (after
  // a redone pass the held ones belong to the rejected point).
  base::Vec<double> pass_start = estimates.parvec;
  to_covariance_scale();
  inverse_step();
  ph.inverted_at.assign(pass_start.data(), pass_start.data() + pass_start.size());
  quadratics_and_traces(ph);
  // The data part of the full-rank equations at this round's residual
  // covariances.
  if (ph.pc) px_mmm_data(true, true);
  w.factor_failed = 0;
  w.at_bound = false;
  w.no_factor = false;
  w.trqr.fill(0.0);
  new_random_matrices(ph);
  ph.xlike = new_point_logl(pass_start);
}

// The passes of one round: an expanded pass that loses log L is redone as a
// plain pass from the best point, and the expansion is dropped for the rest
// of the phase (at most three such redos).
void passes_of_a_round(Phase& ph) {
  EmWork& w = emwork;
  for (;;) {
    one_pass(ph);
    if (!ph.expanded || !(ph.xlike < ph.xlpre)) return;
    for (std::int32_t i = 0; i <= numbers.nsrow; ++i) solutions.solns(i) = solutions.solsave(i);
    for (std::int32_t k = 1; k <= estimates.nparm; ++k) estimates.parvec(k) = estimates.parbest(k);
    ph.expanded = false;
    give_up_data_part();
    ph.pxem_now = false;
    w.pxjoint = numbers.krand >= 2 && ph.pc;
    double m2 = 0.0;
    loglike(estimates.parvec, estimates.nparm, m2, ph.xlpre, -1);
    w.nopx = true;
    if (++ph.nskip >= 3) return;
  }
}

// The record of a round: the relative change of the parameters (free of
// their unit; where it is undefined, every new parameter zero, it ends
// nothing), the iterate line, the history of the changes, and under
// --reconst the parameters rebuilt from the best point (xlogl its log L).
// True when the parameters did not move.
bool record_round(Phase& ph, std::int32_t& iter, double& xlogl) {
  EmWork& w = emwork;
  ph.xx = step_rules::relative_change(estimates.nparm, w.parsave, estimates.parvec);
  const bool unmoved = ph.xx >= 0.0 && ph.xx < 1e-8;
  if (unmoved) maximise.converged = true;
  ++iter;
  print_iterate(ph.rounds(), iter, ph.xlike, ph.xlpre, 0.0, ph.xx, aireml_terms.alpha, times.tt0, w.nopx);
  for (std::int32_t j = 1; j <= 4; ++j) {
    maximise.cchanges(1, j) = maximise.cchanges(2, j);
    maximise.cchanges(2, j) = maximise.cchanges(3, j);
  }
  maximise.cchanges(3, 1) = ph.xlike - ph.xlpre;
  maximise.cchanges(3, 2) = ph.xx;
  if (options.reconstruct) {
    readbestpoint(11, estimates.covvec, xlogl, false);
    covs2parvec(false, false, ph.maximiser, true, false, true);
  }
  return unmoved;
}

// Whether pivots v (standard units, at the ends of the rounds, oldest
// first) creep near zero, with log L at the same points: the last below a
// hundred times the limit for small pivots, each of the last four rounds
// lowering it (or, rising, raising it), and each of them gaining.
bool pivot_creeps_near_zero(const std::vector<double>& v, const std::vector<double>& logl, bool rising) {
  const std::size_t n = v.size();
  if (n < 5 || logl.size() != n || !(v[n - 1] < 100.0 * std::abs(numbers.psmall))) return false;
  for (std::size_t i = n - 4; i < n; ++i)
    if (!(rising ? v[i] > v[i - 1] : v[i] < v[i - 1]) || !(logl[i] > logl[i - 1])) return false;
  return true;
}

// Whether the fall of the pivots v[n - 3], v[n - 2], v[n - 1] (standard
// units, oldest first) heads for a row at zero: the EM update's own step
// out of the row points down (the last pivot below the one before), and
// the limit of the fall that Aitken's delta-squared extrapolates from the
// three lies below three quarters of the last pivot (or the last pivot
// stands below the limit for small pivots itself). Where rounds creep
// towards a row at zero a pivot p falls by about c p^2 a round, and that
// limit is about half the pivot (Aitken's extrapolation of a fall as 1/n);
// where it falls geometrically to zero, about 0; a fall to a maximum
// inside at a pivot p* converges geometrically, its limit p* itself, so
// that it is taken for a creep only while the pivot stands above 4/3 of
// p*; a fall that gathers pace (the rounds turning after a step beyond
// the maximum) extrapolates above the pivot.
bool fall_heads_for_row_at_zero(const std::vector<double>& v, std::size_t n) {
  if (n < 3 || n > v.size()) return false;
  const double p0 = v[n - 3], p1 = v[n - 2], p2 = v[n - 1];
  if (!(p0 > 0.0 && p1 > 0.0 && p2 > 0.0 && p2 < p1)) return false;
  if (p2 <= std::abs(numbers.psmall)) return true;
  const double d1 = p1 - p0, d2 = p2 - p1;
  if (!(d2 - d1 != 0.0)) return false;
  return p2 - d2 * d2 / (d2 - d1) < 0.75 * p2;
}

// Whether the rounds that follow pivots v (pivot_creeps_near_zero) fall to
// a row at zero, not to a maximum inside: the falls of the last four
// pivots, which are those of one row (rows: the row of each), head for
// one by both of their triples (fall_heads_for_row_at_zero), so that one
// uneven round does not decide. (Where two variances cross, the smallest
// pivot passes to the other row with a kink: a confounded regression's
// genetic pivot fell three times as fast at the round its rows crossed.)
// Rounds on a random regression whose permanent environmental matrix has
// its maximum inside at a pivot of 0.060 met the rule of the small falling
// pivot at round 10 (0.098, its limit extrapolated at 0.080), and those on
// a litter matrix of three traits whose pivot fell geometrically to 0.097
// at round 78: both go on, as do plain EM rounds that creep to a maximum
// inside at a pivot of 0.004 until their pivot has fallen to 0.09.
bool pivot_falls_to_row_at_zero(const std::vector<double>& v, const std::vector<std::int32_t>& rows) {
  const std::size_t n = v.size();
  if (n < 4 || rows.size() != n) return false;
  for (std::size_t i = n - 3; i < n; ++i)
    if (rows[i] != rows[i - 1]) return false;
  return fall_heads_for_row_at_zero(v, n) && fall_heads_for_row_at_zero(v, n - 1);
}

// Whether the rounds creep towards a row at zero of a followed matrix at
// the point in hand (estimates.parvec, after a round that gained ph.xlike):
// its smallest pivot falls towards zero (pivot_creeps_near_zero), outside a
// spline's matrix a fall that heads for a row at zero, not for a maximum
// inside (pivot_falls_to_row_at_zero); or rises out of a row at zero of
// the start (ph.from_zero). The EM update of a matrix G = T T' is
// T A T', which keeps the column space of T: towards a row at zero of the
// maximum a pivot p falls by about p^2 times the slope of log L a round,
// as 1/n, each gain below the last.
// Rounds of a two-trait spline whose maximum has a row at zero met their
// criterion after 1008 rounds 1.0e-3 below it, and from a start of
// correlation 1 (its pivot raised to ten times the limit) turned the
// loading by a few hundredths a round and ended at their limit of 5000
// rounds 0.017 below it, status 4. AI-REML from the point takes the row
// at zero in the factor form and goes on to the maximum. (Where a pivot so
// small falls to a maximum inside, AI-REML goes on to that maximum as
// well.) The matrix is ph.crept. So on the other matrices of order 2 or
// more that can hold a row at zero (em_rounds_hand_over_rows_at_zero): a
// one-trait random regression whose maximum has a row at zero crept for
// 5000 rounds and ended 0.013 below it (status 4), a two-trait animal
// model 0.031 below it; and on those a pivot rises as slowly from a row at
// zero of the start to a maximum inside (2877 rounds from a two-trait
// genetic matrix at rank 1), which AI-REML reaches from the point too
// (ph.crept_up).
bool rounds_creep_to_row_at_zero(Phase& ph) {
  if (ph.followed.empty()) return false;
  ph.pivot_logls.push_back(ph.xlike);
  for (std::size_t i = 0; i < ph.followed.size(); ++i) {
    const std::int32_t k = ph.followed[i];
    const SmallestPivot smallest = followed_pivot_of(k);
    const double pivot = smallest.pivot;
    ph.pivots[i].push_back(pivot);
    ph.pivot_rows[i].push_back(smallest.row);
    const std::vector<double>& v = ph.pivots[i];
    // (The spline's matrix keeps the rule of the small falling pivot alone;
    // the r-th pivot of a fit at reduced rank hands over below ten times
    // the limit only: the rounds turn the kept columns, and towards a
    // maximum inside from a start whose columns lie off the maximum's that
    // pivot fell geometrically to 0.092 before it rose to 0.202.)
    const bool down = pivot_creeps_near_zero(v, ph.pivot_logls, false) &&
                      (!ph.rising_too[i] || pivot_falls_to_row_at_zero(v, ph.pivot_rows[i])) &&
                      (!ph.kept_columns[i] || v.back() < 10.0 * std::abs(numbers.psmall));
    const bool up = ph.rising_too[i] && ph.from_zero[i] && pivot_creeps_near_zero(v, ph.pivot_logls, true);
    if (down || up) {
      ph.crept = k;
      ph.crept_up = !down;
      ph.why = rounds_creep_reason(covariance_matrix_name(k), ph.crept_up);
      maximise.converged = false;
      return true;
    }
  }
  return false;
}

// Whether the round ends the phase: its new point held beyond the bounds
// also with shorter steps (stuck), a loss of log L (the round's start
// restored), convergence, or on the road that hands over to AI-REML a gain
// below its limit (unless the run options chose that road themselves).
bool round_ends_phase(Phase& ph, bool stuck, bool unmoved) {
  EmWork& w = emwork;
  if (stuck) {
    // The rounds cannot go on: the same step would follow. The best point
    // stays; a maximum on the bounds is not one the rounds can confirm.
    errorlines.errl.put(1, "(PX-)EM rounds: the new point lies beyond the bounds of the parameters and loses log L,");
    errorlines.errl.put(2, "... also with shorter steps - the rounds end at the best point");
    write_errlines(1, 2, false);
    maximise.converged = false;
    ph.why = "(PX-)EM: the new point lies beyond the bounds of the parameters and loses log L, also with shorter "
             "steps";
    return true;
  }
  if (ph.xlike - ph.xlpre < -1e-7) {
    // (a round rejected for want of a factor has said why)
    if (w.factor_failed == 0 && !w.no_factor) {
      errorlines.errl.put(1, "(PX-)EM iterate produced wrong step - aborted");
      errorlines.errl.put(2, "... this is most likely due to numerical problems");
      write_errlines(1, 2, false);
      ph.why = "(PX-)EM: a round produced a wrong step (log L fell) - the rounds were aborted";
    } else {
      ph.why = "(PX-)EM: the new covariance matrix of random effect " + std::to_string(w.factor_failed) +
               " had no factor of its rank - the rounds were aborted";
    }
    for (std::int32_t k = 1; k <= estimates.nparm; ++k) estimates.parvec(k) = w.parsave(k);
    for (std::int32_t i = 0; i <= numbers.nsrow; ++i) solutions.solns(i) = solutions.solsave(i);
    maximise.converged = false;
    return true;
  }
  if (!ph.then_ai || options.pxai_set) {
    if (ph.xlike - ph.xlpre < maximise.emconv_like || unmoved) {
      maximise.converged = true;
      return true;
    }
    return false;
  }
  if (!(ph.xlike - ph.xlpre < ph.gainlim)) return false;
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", ph.gainlim);
  ph.why = std::string("(PX-)EM: a round gained less than ") + limit + " in log L";
  return true;
}

// The end of the phase: why it did not converge, its lines in Iterates and
// on the screen, whether the prediction error variances of the last
// inverse step stand for the solutions, and the work space released.
void finish_phase(const Phase& ph, std::int32_t maxround) {
  if (maximise.converged)
    maximise.unconv_reason.clear();
  else if (ph.why.empty())
    maximise.unconv_reason = round_limit_reason(maxround);
  else
    maximise.unconv_reason = ph.why;
  {
    ListingFile it("Iterates");
    // Rounds that met their criterion have not shown that the maximum is
    // near: where the average information can check their point, the
    // check says whether they converged (maximum_check.h).
    const bool checked = average_information_checks_model();
    if (maximise.converged && checked) {
      if (!options.terse) std::cout << "*** (PX-) EM rounds met their criterion: AI-REML checks their best point\n";
      it << "*** (PX-) EM rounds met their criterion\n";
    } else if (maximise.converged) {
      if (!options.terse) std::cout << "*** (PX-) EM has converged !\n";
      it << "*** (PX-) EM has converged\n";
    }
    if (maximise.converged) {
      const double gain = ph.xlike - ph.xlpre;
      if (!(gain < maximise.emconv_like)) {
        if (ph.xx >= 0.0 && ph.xx < 1e-8) {
          if (options.verbose) std::cout << base::list_line("   Last change in parameters", ph.xx, 1e-8);
          it << base::list_line("    Last change in parameters =", ph.xx, 1e-8);
        }
      } else {
        if (options.verbose)
          std::cout << base::list_line("   Last change in log L", gain, maximise.emconv_like);
        it << base::list_line("    Last change in log L =", gain, maximise.emconv_like);
      }
    } else if (ph.crept > 0) {
      // (On the EM road the check decides the end; on a road of AI-REML
      // after the rounds AI-REML goes on from their point.)
      const std::string line = std::string("*** (PX-) EM rounds creep ") +
                               (ph.crept_up ? "out of a row at zero" : "towards a row at zero") + " of the matrix of \"" +
                               covariance_matrix_name(ph.crept) + "\"";
      if (!options.terse) std::cout << line << ": AI-REML goes on from their best point\n";
      it << line << "\n";
      solutions.solserrors = false;
    } else if (!ph.then_ai && ph.why.empty() && round_limit_hands_over()) {
      // (The check decides the end: maximum_check.h.)
      const std::string line = "*** (PX-) EM rounds reached their limit of " + std::to_string(maxround) + " rounds";
      if (!options.terse) std::cout << line << ": AI-REML checks their best point\n";
      it << line << "\n";
      solutions.solserrors = false;
    } else {
      if (!ph.then_ai) {
        std::cout << "*** (PX-) EM has not converged !\n    Will not write out approximate s.e. of estimates  \n";
        it << "*** (PX-) EM has not converged !\n    Will not write out approximate s.e. of estimates  \n";
      }
      solutions.solserrors = false;
    }
  }
  // The prediction error variances held are those of the last inverse
  // step, taken at the start of the last round; the rounds end at that
  // round's new point. On the sparse equations they are not shown for
  // other solutions (FORCE-SE inverts the equations of the final point).
  if (!options.dense_mme) {
    bool same = ph.inverted_at.size() == static_cast<std::size_t>(estimates.nparm);
    for (std::int32_t k = 1; same && k <= estimates.nparm; ++k)
      same = ph.inverted_at[static_cast<std::size_t>(k - 1)] == estimates.parvec(k);
    if (!same) solutions.solserrors = false;
  }
  release_work();
  pxem_release();
  give_up_data_part();
  // The dense store back at the order of the ordinary equations; the held
  // factor is gone with it.
  if (ph.pc && options.dense_mme && numbers.nsrow < pxempc.nsrow2) {
    check_zhzfull(numbers.nsrow, numbers.nsrow);
    if (likelihoods.current.allocated()) likelihoods.current.fill(-99.0);
  }
}

}  // namespace

}  // namespace em_algorithm_internal

Maximiser em_algorithm(Maximiser maximiser, bool then_ai, std::int32_t maxround, std::int32_t& iter, double& xlogl,
                       double gainlim) {
  using namespace em_algorithm_internal;
  EmWork& w = emwork;
  refuse_em_with_point_weights();
  if (!structures_taken(then_ai)) return maximiser;
  Phase ph = start_phase(maximiser, then_ai, gainlim, xlogl);
  if (maxround > 0 && iter == 0) {
    trztimes(0, nullptr, 0, "");
    times.tt0(1) = times.prev;
    times.tt0(2) = times.iprev;
    print_iterate(maximiser, 0, xlogl, xlogl, 0.0, 0.0, 0.0, times.tt0, false);
  }
  for (std::int32_t iround = 1; iround <= maxround; ++iround) {
    trztimes(0, nullptr, 0, "");
    times.tt0(1) = times.prev;
    times.tt0(2) = times.iprev;
    aireml_terms.alpha = 0.0;
    if ((ph.pc || ph.expanded) && pxempc.alpha.allocated()) pxempc.alpha.fill(0.0);
    likelihoods.lcall = 0;
    for (std::int32_t k = 1; k <= estimates.nparm; ++k) w.parsave(k) = estimates.parvec(k);
    const std::vector<bool> logs_at_start = log_scales();
    passes_of_a_round(ph);
    // A new point held at the bounds of the parameters is not the EM point
    // and may lose log L; the step toward it is shortened instead.
    bool stuck = false;
    if (w.at_bound && ph.xlike - ph.xlpre < -1e-7 && log_scales() == logs_at_start)
      stuck = !shorten_step(ph.xlpre, ph.xlike);
    const bool unmoved = record_round(ph, iter, xlogl);
    if (round_ends_phase(ph, stuck, unmoved) || rounds_creep_to_row_at_zero(ph)) break;
    ph.xlpre = ph.xlike;
    if (options.quorl && (iround < 10 || iround % 10 == 0)) writebestpoint(iround, 0);
  }
  finish_phase(ph, maxround);
  return ph.rounds();
}

}  // namespace tarsil
