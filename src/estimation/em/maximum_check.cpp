// The check by AI-REML at the end of the EM, PX-EM, Powell and simplex
// roads (maximum_check.h).
#include "estimation/em/maximum_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "covariances/residualcovs.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/information/average_info.h"
#include "estimation/information/weight_derivs.h"
#include "estimation/boundary/boundary_rank.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/maximisers.h"
#include "services/trzroutines.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

void say_on_screen_and_in_iterates(const std::vector<std::string>& lines) {
  ListingFile it("Iterates");
  for (const std::string& line : lines) {
    std::cout << line << '\n';
    it << line << '\n';
  }
}

namespace maximum_check {

namespace {


// For the life of the value: AI-REML's criterion on the change in log L at
// the finest of its own, its built-in one and the road's. A criterion
// given to EM or PX-EM rounds is AI-REML's too (--emalg, --pxem), however
// coarse: the check still goes to the maximum at the built-in criterion
// at least, as a run of AI-REML alone would. The cost of pivots held at
// the lowest limit is judged by AI-REML's own (held_cost_criterion), as
// at the end of the AI-REML road: no finer criterion moves that end.
class CriterionOfRoad {
 public:
  explicit CriterionOfRoad(double criterion) : own_(maximise.aiconv_like) {
    maximise.aiconv_like = std::min({own_, criterion, builtin_aiconv_like});
    maximise.aiconv_of_run = own_;
  }
  ~CriterionOfRoad() {
    maximise.aiconv_like = own_;
    maximise.aiconv_of_run = 0.0;
  }
  CriterionOfRoad(const CriterionOfRoad&) = delete;
  CriterionOfRoad& operator=(const CriterionOfRoad&) = delete;

 private:
  double own_;
};

// The random effects' matrices of model.cov (standard units; AI-REML takes
// each by its factor) that keep the limit for small pivots in no order of
// rows the conversion to factors may take (EM rounds on the elements of a
// matrix go below it, towards a variance of zero): their pivots below the
// limit, largest remaining variance first, raised to it, as the conversion
// would raise them (here before it, so that they are not met as pivots to
// repair). True where any was.
bool raise_small_pivots() {
  using namespace em_algorithm_internal;
  bool any = false;
  const double limit = std::abs(numbers.psmall);
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (common_variance(k) || model.krfit(k) != model.kkfit(k)) continue;
    const std::int32_t q = model.kkfit(k);
    const bool diagonal = model.diagonal(k);
    base::Mat<double> a(q, q, "matrix of the best point");
    a.fill(0.0);
    std::int32_t e = 0;
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        if (diagonal && j > i) break;
        a(i, j) = a(j, i) = model.cov(++e, k);
      }
    std::vector<std::int32_t> held;
    if (estimates.index.allocated())
      for (std::int32_t t = 1; t <= q; ++t) held.push_back(estimates.index(t, k));
    if (!order_within_limit(a, limit, held).empty()) continue;
    std::vector<std::int32_t> fresh;
    pivots_in_order(a, fresh, limit);
    any = true;
    e = 0;
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        if (diagonal && j > i) break;
        model.cov(++e, k) = a(i, j);
      }
  }
  return any;
}

// The start of AI-REML from the best point (into estimates.parvec, xlike
// its log L), in the parameters of AI-REML. A best point with pivots below
// the limit gives a start with those pivots at the limit, below it in log
// L: that start becomes the best point AI-REML goes on from (on the
// boundary the limit goes down and the pivots to zero from there, as on
// the AI-REML road).
void start_from_best_point(double& xlike) {
  if (estimates.parlogs.allocated()) estimates.parlogs.fill(false);
  readbestpoint(11, estimates.covvec, xlike, false);
  const bool raised = raise_small_pivots();
  covs2parvec(false, false, Maximiser::aireml, true, false, any_parameter_at_zero());
  bool bad = false;
  rinverse(estimates.parvec, estimates.nparm, 1, bad);
  if (raised) {
    double f = 0.0;
    loglike(estimates.parvec, estimates.nparm, f, xlike, 1);
    estimates.xbest = xlike;
  }
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parbest(i) = estimates.parvec(i);
}

// The iterate limit of the AI-REML phases: the run options', else the
// built-in one of the phase after a derivative-free search.
std::int32_t iterate_limit() {
  return maximise.aireml_its > 0 ? maximise.aireml_its : std::max(20, 5 * estimates.nparm);
}

}  // namespace

}  // namespace maximum_check

bool average_information_checks_model() { return !unsupported_info_model() && point_weights_refusal().empty(); }

MaximumCheck check_by_average_information(const std::string& road, double criterion, std::int32_t& iter,
                                          double& xlike, const std::string& end) {
  using namespace maximum_check;
  if (!average_information_checks_model()) return {};
  const double start = estimates.xbest;
  double cost = -1.0, finer = criterion;
  try {
    const CriterionOfRoad scope(criterion);
    finer = maximise.aiconv_like;
    // From the best point, as every change of maximiser starts.
    maximise.last_phase = Maximiser::aireml;
    start_from_best_point(xlike);
    maximise.converged = false;
    maximise.fakeconv = false;
    const std::int32_t its = iterate_limit();
    // The check's few iterates follow a road whose work left the pools
    // and the BLAS library's buffers fuller than a run's first sweep finds
    // them: their sweeps hold the least memory they can (the one-trait
    // test day at 4 threads: the peak 11 MiB lower after PX-EM, 16 after
    // EM, below the default run's).
    ai_reml(its, iter, xlike, false, true, SweepMemory::least);
    cost = settle_boundary(its, iter, xlike);
  } catch (FactorFormHandOver& handed) {
    handed.check = CheckOfRoad{road, criterion, start, end};
    throw;
  }
  return report_check(road, "the maximum over the semi-definite matrices", start, finer, cost, end);
}

MaximumCheck check_goes_on(const CheckOfRoad& check, std::int32_t& iter, double& xlike) {
  using namespace maximum_check;
  double cost = -1.0, finer = check.criterion;
  {
    const CriterionOfRoad scope(check.criterion);
    finer = maximise.aiconv_like;
    maximise.last_phase = Maximiser::aireml;
    maximise.converged = false;
    maximise.fakeconv = false;
    const std::int32_t its = iterate_limit();
    ai_reml(its, iter, xlike, false, true, SweepMemory::least);
    cost = settle_boundary(its, iter, xlike);
  }
  return report_check(check.road, "the maximum over the semi-definite matrices", check.start, finer, cost, check.end);
}

MaximumCheck report_check(const std::string& road, const std::string& maximum, double start, double finer,
                          double cost, const std::string& end) {
  using namespace maximum_check;
  const double gain = std::max(0.0, estimates.xbest - start);
  const std::string limit = "(criterion " + base::printed("%g", finer) + ")";
  // AI-REML that met only the test on the change in log L with every step
  // cut to a tenth or less has not shown that it is near the maximum (the
  // driver ends such a run unconverged).
  const bool converged =
      maximise.converged && !(maximise.fakeconv && !(maximise.cchanges(3, 3) < maximise.aiconv_norm));
  if (converged && gain < finer) {
    say_on_screen_and_in_iterates({"*** " + road + " has converged !",
         "    AI-REML from its best point gains " + base::printed("%.1e", gain) + " in log L " + limit});
  } else if (converged) {
    say_on_screen_and_in_iterates({" *** " + road + " " + end + " " + base::printed("%.2e", gain) +
             " below " + maximum + " " + limit + ":",
         "     AI-REML went on from its best point to the maximum"});
  } else if (gain >= finer) {
    say_on_screen_and_in_iterates({" *** " + road + " " + end + " at least " + base::printed("%.2e", gain) +
         " below " + maximum + " " + limit + ": AI-REML went on from its best point"});
    maximise.unconv_reason = road + " ended at least " + base::printed("%.2e", gain) +
                             " below the maximum; then " + maximise.unconv_reason;
  } else {
    say_on_screen_and_in_iterates({" *** " + road + " " + end + "; AI-REML from its best point did not converge, so how near that",
         "     point lies to " + maximum + " is not known"});
    maximise.unconv_reason = road + " " + end + "; then " + maximise.unconv_reason;
  }
  return {gain, finer, cost};
}

std::string round_limit_reason(std::int32_t maxround) {
  return "(PX-)EM: the limit of " + std::to_string(maxround) + " rounds was reached";
}

std::string rounds_creep_reason(const std::string& name, bool up) {
  return "(PX-)EM: the smallest pivot of the matrix of \"" + name + "\" crept " + (up ? "up from zero" : "towards zero");
}

bool rounds_crept(const std::string& reason) {
  const std::string head = "(PX-)EM: the smallest pivot of the matrix of \"";
  if (reason.compare(0, head.size(), head) != 0) return false;
  for (const std::string tail : {"\" crept towards zero", "\" crept up from zero"})
    if (reason.size() > head.size() + tail.size() && reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  return false;
}

bool round_limit_hands_over() {
  // (The joint matrix of a direct and a social effect of several traits'
  // regressions, whose rounds take the factor's columns, creeps so too;
  // and the matrix of a penalised spline, whose rounds run in the
  // equations of the inverses.)
  if (em_rounds_on_factor_columns() && average_information_checks_model()) return true;
  if (spline_estimation_carried_in_factor_form() && average_information_checks_model()) return true;
  if (!options.sigam || !average_information_checks_model() || !factor_form_carries_layout()) return false;
  if (!model.ksigam.allocated() || !model.kranno.allocated() || !model.kranno2.allocated()) return false;
  for (std::int32_t j = 1; j <= numbers.krand; ++j) {
    if (model.ksigam(j) == 0) continue;
    for (std::int32_t iq = 1; iq <= numbers.nq; ++iq)
      if (model.kranno(j, iq) <= 0 || model.kranno2(j, iq) <= 0) return true;
  }
  return false;
}

}  // namespace tarsil
