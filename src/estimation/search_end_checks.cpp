// The ends of derivative-free searches that no AI-REML iterates check:
// Newton steps on differences of log L (em/difference_check.h) from the
// best point (search_end_checks.h).
#include "estimation/search_end_checks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/array.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "estimation/em/difference_check.h"
#include "estimation/em/maximum_check.h"
#include "estimation/information/weight_derivs.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/write_avinfo.h"
#include "linalg/qjroutines.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace {

// Whether the records carry weights that follow the sire, dam and residual
// variances of the point (SD-M): the average information does not take
// the dependence of the weights on the variances, and no AI-REML iterates
// check the end of a derivative-free search.
bool sire_dam_weights() { return options.weighted && weightedanal.weigh_type == "sirdam"; }

// Whether the records carry MACE weights that follow a random effect's
// diagonal matrix or one of order 1: along v_t -> v_t / c, r_tt -> c r_tt
// the records' residual variances stand still and only the effect's part
// of trait t falls, a road on which log L may rise without end while the
// average information, whose curvature along it is that of the effect's
// part, confirms a point on it (Powell's search and the simplex ended so
// with status 0, log L still rising by 0.02 along the road).
bool weights_of_a_diagonal_matrix() {
  return weights_follow_point() && weightedanal.weigh_type.substr(0, 6) == "macewt" && weightedanal.imace >= 1 &&
         !weights_follow_a_joint_matrix();
}

// The variances of the best point that a derivative-free search held at
// the limit for small pivots (the matrices of order 1 of these weights,
// which may lower their rank), put at zero (estimates.at_zero: the stored
// pivot of a row at zero) where log L rises there; the likelihood keeps the
// better point as the best one. Each is tried alone, in the order of the
// parameters, from the best point so far. Whether one went to zero.
bool held_variances_at_zero() {
  const std::int32_t n = estimates.nparm;
  if (!estimates.at_zero.allocated() || estimates.at_zero.ubound() < n) return false;
  // In the factor form a variance at zero is a factor of exactly 0: one
  // that the search moved off it (a continuation from a BestPoint that held
  // it at zero, where log L rises out of it) is held there no more, and the
  // steps on differences take it with the others.
  if (given_point_in_factor_form())
    for (std::int32_t p = 1; p <= n; ++p)
      if (parameter_at_zero(p) && estimates.parbest(p) != 0.0) estimates.at_zero(p) = false;
  bool put = false;
  for (std::int32_t p = 1; p <= n; ++p) {
    for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = estimates.parbest(i);
    const std::int32_t k = estimates.iparnos(1, p);
    if (k < 1 || model.kkfit(k) != 1 || !estimates.notfixed(p) || !matrix_may_lower_rank(k) || !diagonal_at_pivot_limit(p))
      continue;
    const double before = estimates.xbest;
    estimates.at_zero(p) = true;
    base::Vec<double> x = estimates.parbest;
    // (In the factor form the variance's factor is 0 itself, in the
    // equations and in the weights; else the stored pivot stands for it.)
    if (given_point_in_factor_form())
      x(p) = 0.0;
    else
      put_pivots_at_zero(x, ZeroPivot::stored);
    double f = 0.0, xl = 0.0;
    likelihoods.lcall = 0;
    loglike(x, n, f, xl, 0);
    if (!(xl > before) || !(estimates.xbest > before))
      estimates.at_zero(p) = false;
    else
      put = true;
  }
  for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = estimates.parbest(i);
  return put;
}

// The Newton steps on differences (em/difference_check.h) from BestPoint,
// on the log L of the likelihood evaluations, penalised or plain (the
// steps then go on to a promise of a thousandth of the criterion, the
// variances held at zero left where they stand; the gain judged from the
// search's own end, log L start); estimates.parvec back at the best point.
DifferenceCheck differences_from_best(const std::string& name, bool plain, double start, double finish = -1.0,
                                      const std::function<bool(std::int32_t)>& moves = {}) {
  const std::int32_t n = estimates.nparm;
  PenalisedSearch search;
  search.logl = plain ? std::min(start, estimates.xbest) : estimates.xbest;
  for (std::int32_t i = 1; i <= n; ++i) {
    search.point.push_back(estimates.parbest(i));
    search.free.push_back(estimates.notfixed(i) && !(plain && parameter_at_zero(i)) && (!moves || moves(i)));
    search.logs.push_back(estimates.parlogs(i));
  }
  if (plain) {
    search.function = "log L";
    search.maximum = "the maximum";
    search.finish = finish > 0.0 ? finish : 1e-3 * maximise.aiconv_like;
    search.advice = ", or give the search a finer criterion";
  }
  base::Vec<double> x(std::max(n, 1), "difference check point");
  search.minus2 = [&](const std::vector<double>& y) {
    for (std::int32_t i = 1; i <= n; ++i) x(i) = y[static_cast<std::size_t>(i - 1)];
    double f = 0.0, xl = 0.0;
    likelihoods.lcall = 0;
    loglike(x, n, f, xl, 0);
    return f;
  };
  // The limit for small pivots is judged at the point in estimates.parvec.
  search.at_limit = [n](const std::vector<double>& y) {
    std::vector<bool> held(static_cast<std::size_t>(n), false);
    for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = y[static_cast<std::size_t>(i - 1)];
    for (std::int32_t i = 1; i <= n; ++i) held[static_cast<std::size_t>(i - 1)] = diagonal_at_pivot_limit(i);
    return held;
  };
  search.best_logl = [] { return estimates.xbest; };
  DifferenceCheck end = check_by_differences(name, maximise.aiconv_like, search);
  for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = estimates.parbest(i);
  return end;
}

// What the steps found, taken: fvalue -2 log L at the best point, the
// lines on the screen and in Iterates, and a check that confirms no end
// leaves the estimation unconverged.
MaximumCheck take_end(const DifferenceCheck& end, double& fvalue) {
  fvalue = -2.0 * estimates.xbest;
  say_on_screen_and_in_iterates(end.lines);
  if (!end.confirmed) {
    maximise.converged = false;
    maximise.unconverged = true;
    maximise.unconv_reason = end.unconverged_reason;
  }
  return end.found;
}

// The point of x along the road of trait q's variance in the matrix the
// MACE weights follow (weightedanal.imace), that variance over c and the
// residual's elements of trait q raised to hold the records' residual
// variances (r_qq times c, r_qu times its root): the parameters of the
// trait's row of each factor (or its elements) moved, the places taken
// from the parameters' rows and columns and checked against the matrices
// of the point (point_matrices), every element of both within 1e-9 of its
// own. None where no such move gives those matrices (a parameter held, a
// random regression, a single variance for every trait, a variance that
// would fall below the limit for small pivots, where the matrices hold it
// at the limit).
std::optional<base::Vec<double>> point_along_road(const base::Vec<double>& x, std::int32_t q, double c) {
  const std::int32_t k = weightedanal.imace, n = estimates.nparm;
  if (options.randreg || model.diagon1(k) || k < 1 || k > numbers.krand) return std::nullopt;
  const std::int32_t g = weight_trait_row(k, q, false);
  const std::int32_t orders[2] = {model.kkfit(0), model.kkfit(k)};
  if (g < 1 || g > orders[1] || q > orders[0]) return std::nullopt;
  base::Vec<double> at = x;
  base::Mat<double> before("road point matrices"), after("road point matrices");
  point_matrices(at, before);
  const double root2 = std::sqrt(c), log_root2 = 0.5 * std::log(c);
  // The factor of each element of matrix m (0 or k) along the road.
  const auto factor = [&](std::int32_t m, std::int32_t i) {
    if (m == 0) return i == q ? root2 : 1.0;
    return i == g ? 1.0 / root2 : 1.0;
  };
  const auto matches = [&]() {
    for (const std::int32_t m : {std::int32_t{0}, k}) {
      const std::int32_t order = orders[m == 0 ? 0 : 1];
      std::int32_t c = 0;
      for (std::int32_t i = 1; i <= order; ++i)
        for (std::int32_t j = i; j <= order; ++j) {
          if (model.diagonal(m) && j > i) break;
          const double want = before(++c, m) * factor(m, i) * factor(m, j);
          if (!(std::abs(after(c, m) - want) <= 1e-9 * std::max(std::abs(want), 1e-300))) return false;
        }
    }
    return true;
  };
  // By the rows of the factors (each element of trait q's row times the
  // factor's root; a diagonal on the log scale moved by its logarithm),
  // read as the parameter's row or as its column, or by their elements
  // (each element times the factor of its row and of its column).
  for (int rule = 0; rule < 3; ++rule)
    for (std::int32_t jr = 1; jr <= orders[0]; ++jr)
      for (std::int32_t jg = 1; jg <= orders[1]; ++jg) {
        base::Vec<double> y = x;
        bool held = false;
        for (std::int32_t p = 1; p <= n; ++p) {
          const std::int32_t m = estimates.iparnos(1, p);
          if (m != 0 && m != k) continue;
          const std::int32_t row = estimates.iparnos(2, p), col = estimates.iparnos(3, p), at_j = m == 0 ? jr : jg;
          const double up = m == 0 ? 1.0 : -1.0;
          int moves = 0;
          if (rule == 0) moves = col == at_j ? 1 : 0;
          if (rule == 1) moves = row == at_j ? 1 : 0;
          if (rule == 2) moves = (row == at_j ? 1 : 0) + (col == at_j ? 1 : 0);
          if (moves == 0) continue;
          if (!estimates.notfixed(p)) held = true;
          if (estimates.parlogs(p))
            y(p) += up * moves * log_root2;
          else
            y(p) *= std::pow(root2, up * moves);
        }
        if (held) continue;
        point_matrices(y, after);
        if (matches()) return y;
      }
  return std::nullopt;
}

// Whether log L rises from the best point along the road of a variance
// the MACE weights follow (point_along_road, each trait in turn, the
// variance halved): by the criterion or more, or, where the variance lies
// within a factor of 2 of the limit for small pivots (the step along the
// road then shorter, to a factor of 1.01), at all (such an end leans on
// the limit, as one held there does, and is no maximum of log L). The
// Newton steps on differences confirmed points some way down such a road
// where it still rose (Powell's search from an end of AI-REML on one trait
// of fifteen groups, 0.0022 below the point along it, 0.0044 below the
// road's end). Where it rises, the better point is the best one.
bool log_l_rises_along_road() {
  const std::int32_t n = estimates.nparm;
  const double start = estimates.xbest;
  const base::Vec<double> point = estimates.parbest, kept_solutions = solutions.solsave;
  bool rises = false;
  for (std::int32_t q = 1; q <= model.kkfit(0) && !rises; ++q)
    for (const double c : {2.0, 1.5, 1.2, 1.1, 1.05, 1.02, 1.01}) {
      const std::optional<base::Vec<double>> y = point_along_road(point, q, c);
      if (!y) continue;
      base::Vec<double> at = *y;
      double f = 0.0, xl = 0.0;
      likelihoods.lcall = 0;
      loglike(at, n, f, xl, 0);
      rises = xl >= start + (c == 2.0 ? maximise.aiconv_like : 1e-3 * maximise.aiconv_like);
      break;
    }
  // (A point along the road above the end by less is the end's rounding:
  // the end stays the best point, with its solutions and BestPoint.)
  if (!rises && estimates.xbest != start) {
    estimates.xbest = start;
    estimates.parbest = point;
    solutions.solsave = kept_solutions;
    writebestpoint(0, 0);
  }
  for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = estimates.parbest(i);
  return rises;
}

}  // namespace

MaximumCheck check_penalised_search(const std::string& name, double& fvalue, bool plain, double start) {
  return take_end(differences_from_best(name, plain, start), fvalue);
}

// The end of an unpenalised derivative-free search that met its own
// criteria: AI-REML goes on from its best point where the average
// information takes the model (check_by_average_information); under
// weights that follow the sire and dam variances, which it does not take,
// the variances the search held at the limit for small pivots go to zero
// where log L rises there, and Newton steps on differences of log L go on
// from the best point (a univariate spline under these weights: Powell's
// search ended 1.7e-6 below the maximum inside, and with the dam variance
// held at the limit 0.034 below the maximum with it at zero, each with
// status 0); so do the steps under MACE weights of a diagonal matrix or
// one of order 1 (weights_of_a_diagonal_matrix).
MaximumCheck check_search_end(const std::string& name, double& fvalue, double& xlike, std::int32_t& iter,
                              const std::string& how_ended) {
  if (!search_end_by_differences()) return check_by_average_information(name, maximise.aiconv_like, iter, xlike, how_ended);
  const double start = estimates.xbest;
  // (Under MACE weights no variance goes to zero: the weights have no
  // value there.)
  const bool sire_dam = sire_dam_weights();
  if (sire_dam) held_variances_at_zero();
  DifferenceCheck end = differences_from_best(name, true, start);
  // In the factor form a variance that the steps took to the limit for
  // small pivots (the search ended just above it) goes to zero too where
  // log L rises there, and the steps go on from that point (the simplex
  // from a sire variance of 0 had ended 0.035 below the maximum with it at
  // zero, holding it at the limit).
  if (sire_dam && given_point_in_factor_form() && held_variances_at_zero()) end = differences_from_best(name, true, start);
  const MaximumCheck found = take_end(end, fvalue);
  // An end the steps confirm under MACE weights is tried along the road
  // of each variance they follow: where log L rises there by the criterion
  // or more, the search ends unconverged at that better point.
  if (!sire_dam && end.confirmed) {
    const double confirmed = estimates.xbest;
    if (log_l_rises_along_road()) {
      const std::string rise = base::printed("%.2g", estimates.xbest - confirmed);
      say_on_screen_and_in_iterates(
          {" *** " + name + ": Newton steps on differences of log L confirmed its end, but log L rises by " + rise +
               " along the road of a variance that",
           "     the MACE weights follow (the variance halved, the residual's elements of its trait raised to hold the",
           "     records' residual variances)"});
      maximise.converged = false;
      maximise.unconverged = true;
      maximise.unconv_reason = name + ": log L still rises from its end (by " + rise +
                               " along the road of a variance that the MACE weights follow): log L may have no "
                               "maximum the model holds; start such a variance at the scale of its records' variance";
      fvalue = -2.0 * estimates.xbest;
    }
  }
  xlike = estimates.xbest;
  return found;
}

// The end of an AI-REML phase that met its criteria under MACE weights
// of a diagonal matrix or one of order 1: the steps on differences from
// the best point, which end as soon as a step promises less than the
// criterion (no step taken from an end they confirm). The best point is
// the phase's own where they confirm it: a difference above it within the
// criterion is the rounding of the end, and BestPoint stays as the phase
// wrote it. Else the estimation is unconverged at the better point the
// steps found, saying that log L still rises (one trait of fifteen groups
// from a tenth of the unit squared: AI-REML met its criteria at a promise
// of 2.2e-9, and the steps gained 0.052 along the road v -> v / c, r -> c
// r), or, where they gained less than the criterion and reach no point
// they confirm, that they do not confirm the end.
bool ai_end_stands_under_mace_weights(double& fvalue, double& xlike) {
  if (!weights_of_a_diagonal_matrix() || options.penalize) return true;
  const double start = estimates.xbest;
  const base::Vec<double> point = estimates.parbest;
  // (The solutions of the best point, which the results are written from:
  // a difference above it would leave its own.)
  const base::Vec<double> kept_solutions = solutions.solsave;
  // (The road moves the matrix the weights follow and the residual's
  // elements: the steps take those alone, whatever else the model holds.)
  const auto on_road = [](std::int32_t p) {
    const std::int32_t k = estimates.iparnos(1, p);
    return k == 0 || k == weightedanal.imace;
  };
  const DifferenceCheck end = differences_from_best("AI-REML", true, start, maximise.aiconv_like, on_road);
  // (A point the steps confirm is tried along the road too.)
  const bool stands =
      end.confirmed && estimates.xbest - start < maximise.aiconv_like && !log_l_rises_along_road();
  const double gain = estimates.xbest - start;
  if (stands) {
    if (estimates.xbest != start) {
      estimates.xbest = start;
      estimates.parbest = point;
      solutions.solsave = kept_solutions;
      writebestpoint(0, 0);
    }
    for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    return true;
  }
  fvalue = -2.0 * estimates.xbest;
  xlike = estimates.xbest;
  maximise.converged = false;
  maximise.unconverged = true;
  if (gain < maximise.aiconv_like) {
    say_on_screen_and_in_iterates(
        {" *** AI-REML met its criteria, but Newton steps on differences of log L from its end reach no point where",
         "     a step promises less than the criterion: under MACE weights the average information does not judge",
         "     the road of a variance they follow"});
    maximise.unconv_reason = "AI-REML: Newton steps on differences of log L do not confirm its end under MACE weights (" +
                             base::printed("%.1e", gain) + " gained from it): check the end with --powell -c";
    return false;
  }
  const std::string rise = base::printed("%.2g", gain);
  const std::vector<std::string> lines = {
      " *** AI-REML met its criteria, but Newton steps on differences of log L from its end raise log L by " + rise +
          ":",
      "     under MACE weights log L can rise without end along the road of a variance they follow (the variance",
      "     falling, the residual's elements of its trait rising to hold the records' residual variances), a road",
      "     the average information does not judge"};
  say_on_screen_and_in_iterates(lines);
  maximise.unconv_reason =
      "AI-REML: log L still rises from its end (by " + rise +
      " by Newton steps on differences and a step along the road), along the road of a variance that the MACE weights "
      "follow: start such a "
      "variance at the scale of its records' variance, or check the end with --powell -c";
  return false;
}

bool information_by_differences(double log_like, bool confirmed) {
  if (!sire_dam_weights() || options.penalize || (maximise.search_type != 2 && maximise.search_type != 3)) return false;
  const auto none = [] {
    std::error_code ec;
    std::filesystem::remove(std::string(base::trim_right(filenames.aiparsfile)), ec);
    std::filesystem::remove(std::string(base::trim_right(filenames.aicovsfile)), ec);
    return false;
  };
  const std::int32_t n = estimates.nparm;
  if (!confirmed || !given_point_in_factor_form() || n < 1 || !derivs.der2.allocated() ||
      derivs.der2.size() < static_cast<std::int64_t>(n) * (n + 1) / 2)
    return none();
  std::vector<double> x;
  std::vector<std::size_t> places;
  for (std::int32_t i = 1; i <= n; ++i) {
    x.push_back(estimates.parvec(i));
    if (estimates.notfixed(i) && !parameter_at_zero(i)) places.push_back(static_cast<std::size_t>(i - 1));
  }
  // The evaluations of the differences are no candidates for the best
  // point (the point is the maximum to the criterion of the steps).
  const double best_logl = estimates.xbest;
  const base::Vec<double> best_point = estimates.parbest;
  base::Vec<double> y(n, "information point");
  const auto minus2 = [&](const std::vector<double>& z) {
    for (std::int32_t i = 1; i <= n; ++i) y(i) = z[static_cast<std::size_t>(i - 1)];
    double f = 0.0, xl = 0.0;
    likelihoods.lcall = 0;
    loglike(y, n, f, xl, 0);
    return f;
  };
  std::vector<double> g, h;
  const bool formed = differences_at(minus2, x, minus2(x), places, g, h);
  // The point's own evaluation last, as the end of the estimation made it:
  // the state of the likelihood (its solutions too) is that of the point
  // again, and BestPoint holds it.
  for (std::int32_t i = 1; i <= n; ++i) estimates.parvec(i) = x[static_cast<std::size_t>(i - 1)];
  {
    double f = 0.0, xl = 0.0;
    likelihoods.lcall = 0;
    loglike(estimates.parvec, n, f, xl, 1);
  }
  bool same = true;
  for (std::int32_t i = 1; i <= n; ++i) same = same && estimates.parbest(i) == best_point(i);
  if (estimates.xbest != best_logl || !same) {
    estimates.xbest = best_logl;
    estimates.parbest = best_point;
    writebestpoint(0, 0);
  }
  if (!formed) return none();
  // The information on log L: half the curvature of -2 log L.
  derivs.der2.fill(0.0);
  const std::size_t m = places.size();
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = 0; b < m; ++b) {
      const auto i = static_cast<std::int32_t>(places[a] + 1), j = static_cast<std::int32_t>(places[b] + 1);
      if (i <= j) derivs.der2(ihmssf(i, j, n)) = 0.5 * h[a * m + b];
    }
  write_avinfo(log_like, estimates.parvec);
  options.serrors = true;
  return true;
}

bool search_end_by_differences() {
  return weights_of_a_diagonal_matrix() || (sire_dam_weights() && !average_information_checks_model());
}

bool search_end_checked() {
  return weights_of_a_diagonal_matrix() || sire_dam_weights() || average_information_checks_model();
}

}  // namespace tarsil
