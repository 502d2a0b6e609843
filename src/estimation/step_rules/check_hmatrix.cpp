// Pivoted Cholesky factorisation of the average-information matrix that
// finds the parameters without information.
#include "estimation/step_rules/check_hmatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/screen_copy.h"
#include "base/format.h"
#include "covariances/covparams.h"
#include "covariances/pivot_limit.h"
#include "units/data_scale.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

FreeParameters check_hmatrix(std::int32_t n, const base::Vec<double>& hmat, const base::Vec<double>& qq) {
  const std::int32_t npp = n * (n + 1) / 2;
  base::Vec<double> ww(1, std::max(npp, 1), "ww");
  for (std::int32_t i = 1; i <= npp; ++i) ww(i) = hmat(i);
  base::Vec<std::int32_t> index(1, std::max(n, 1), "index");
  base::Vec<double> dia(1, std::max(n, 1), "dia");
  for (std::int32_t i = 1; i <= n; ++i) {
    index(i) = i;
    dia(i) = hmat(ihmii(i, n));
  }
  // Held until its pivot is taken. The elements of columns of a factor
  // held at zero take no step: they come last and are never pivots.
  base::Vec<bool> held(1, n, "held");
  held.fill(true);
  std::int32_t m = n;
  for (std::int32_t i = n; i >= 1; --i)
    if (parameter_at_zero(index(i))) std::swap(index(i), index(m--));

  static const base::Format pivot_line("(a,i5,2x,a,f16.6)");
  static const base::Format small_line("(a,g13.6,i5,a,i5)");
  for (std::int32_t k = 1; k <= m; ++k) {
    double pivot = -1e10;
    std::int32_t ipiv = 0;
    for (std::int32_t i = k; i <= m; ++i) {
      const double pp = ww(ihmii(index(i), n));
      if (pp >= pivot) {
        pivot = pp;
        ipiv = i;
      }
    }
    if (ipiv == 0) {
      std::ostringstream values;
      for (std::int32_t i = 1; i <= npp; ++i) values << base::list_line(ww(i));
      const char* said =
          "The average-information matrix has no usable pivot left (its remaining diagonals are below -1e10 or not numbers): "
          "the estimation cannot take a step";
      {
        const base::ScreenOnly screen_only;  // the log gets it after its date line
        std::cout << base::list_line(said);
      }
      open_trzlog(99);
      log_unit() << base::list_line(said) << base::list_line("The elements of the matrix:") << values.str();
      stoptarsil();
    }
    if (ipiv != k) std::swap(index(k), index(ipiv));
    const std::int32_t irow = index(k);
    if (pivot < numbers.zero) {
      // Early stop: the parameters without a pivot are released unless they
      // are zero or held at their starting values. Said in the log (and,
      // with details, on the screen): a matrix without information in some
      // direction is no fault of the run.
      if (pivot != 0.0 || options.details) {
        std::ostringstream line;
        line << " Average-information matrix: pivot " << k << " of " << m << " is " << pivot
             << ", below the operational zero:\n   the parameters of pivots " << k << " to " << m
             << " (no information) take no step in this iterate\n";
        if (options.details) std::cout << small_line("AI matrix: Found pivot less than \"zero\" ...", pivot, k, " of", m);
        open_trzlog(-99);
        log_unit() << line.str();
        close_trzlog();
      }
      for (std::int32_t i = 1; i <= n; ++i) {
        if (options.details)
          std::cout << base::list_line(i, index(i), held(i), "parm", parameter_to_user(i, qq(i)), "dia", dia(i));
        const bool at_start = fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(i);
        if (!at_start && !parameter_at_zero(i) && held(i) && qq(i) != 0.0) held(i) = false;
      }
      FreeParameters free = number_free_parameters(std::move(held));
      if (options.details) std::cout << base::list_line("subset of parameters =", free.nfree, n);
      return free;
    }
    if (options.details) std::cout << pivot_line("AI", k, "pivot =", pivot);
    held(irow) = false;
    pivot = std::sqrt(pivot);
    ww(ihmii(irow, n)) = pivot;
    for (std::int32_t i = k + 1; i <= m; ++i) {
      const std::int32_t jrow = index(i);
      ww(ihmssf(irow, jrow, n)) /= pivot;
      for (std::int32_t j = k + 1; j <= i; ++j) {
        const std::int32_t krow = index(j);
        ww(ihmssf(jrow, krow, n)) -= ww(ihmssf(irow, jrow, n)) * ww(ihmssf(irow, krow, n));
      }
    }
  }
  if (m == n) return all_parameters_free(n);
  return number_free_parameters(std::move(held));
}

namespace check_hmatrix_internal {

// The Newton step x of the quadratic model of log L over the parameters
// listed (H_ff x = g_f, hmat half-stored of order n, der1 its gradient),
// in their order. False when H_ff is not positive definite (the model then
// has no maximum).
bool newton_over(std::int32_t n, const base::Vec<double>& hmat, const base::Vec<double>& der1,
                 const std::vector<std::int32_t>& free, std::vector<double>& x) {
  const std::size_t m = free.size();
  std::vector<double> l(m * m, 0.0);
  x.assign(m, 0.0);
  // Cholesky factor of H_ff, lower triangle by columns.
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = j; i < m; ++i) {
      double s = hmat(ihmssf(free[i], free[j], n));
      for (std::size_t k = 0; k < j; ++k) s -= l[i * m + k] * l[j * m + k];
      if (i == j) {
        if (!(s > numbers.zero * std::abs(hmat(ihmii(free[j], n))))) return false;
        l[j * m + j] = std::sqrt(s);
      } else {
        l[i * m + j] = s / l[j * m + j];
      }
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    double s = der1(free[i]);
    for (std::size_t k = 0; k < i; ++k) s -= l[i * m + k] * x[k];
    x[i] = s / l[i * m + i];
  }
  for (std::size_t i = m; i-- > 0;) {
    double s = x[i];
    for (std::size_t k = i + 1; k < m; ++k) s -= l[k * m + i] * x[k];
    x[i] = s / l[i * m + i];
  }
  return true;
}

// The free parameters' share of the quadratic model of log L with the
// parameters marked in hold held at their values, besides those held
// already (held): the gradient, in each parameter of hold, at the model's
// maximum over the others, g_h - H_hf H_ff^-1 g_f (the multiplier of its
// bound). False when H_ff is not positive definite (the model then has no
// maximum to judge by).
bool bound_multipliers(std::int32_t n, const base::Vec<double>& hmat, const base::Vec<double>& der1,
                       const base::Vec<bool>& held, const base::Vec<bool>& hold, base::Vec<double>& multiplier) {
  std::vector<std::int32_t> free;
  for (std::int32_t i = 1; i <= n; ++i)
    if (!held(i) && !hold(i)) free.push_back(i);
  std::vector<double> x;
  if (!newton_over(n, hmat, der1, free, x)) return false;
  for (std::int32_t c = 1; c <= n; ++c) {
    if (!hold(c)) continue;
    double s = der1(c);
    for (std::size_t i = 0; i < free.size(); ++i) s -= hmat(ihmssf(c, free[i], n)) * x[i];
    multiplier(c) = s;
  }
  return true;
}

}  // namespace check_hmatrix_internal

namespace {

// The part of a move (a slope or a step) of parameter i that points
// beyond the limit for small pivots: on the log scale the limit is a
// floor; on the natural scale the magnitude is held at it, whatever the
// sign. Positive: beyond the limit.
double outward(std::int32_t i, double move, const base::Vec<double>& qq) {
  return estimates.parlogs(i) || qq(i) >= 0.0 ? -move : move;
}

}  // namespace

std::int32_t hold_at_pivot_limit(std::int32_t n, const base::Vec<double>& hmat, const base::Vec<double>& der1,
                                 const base::Vec<double>& qq, FreeParameters& free) {
  base::Vec<bool> hold(1, std::max(n, 1), "held at the pivot limit");
  hold.fill(false);
  std::int32_t candidates = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (free.held(i) || !diagonal_at_pivot_limit(i)) continue;
    if (!(outward(i, der1(i), qq) > 0.0)) continue;
    hold(i) = true;
    ++candidates;
  }
  if (candidates == 0) return 0;
  // A pivot whose own slope points below the limit may still belong inside
  // it: where the best step of the other parameters turns its slope back
  // inward, holding it would keep the iterates on the wrong face of the
  // bound (another pivot of the matrix may be the one that belongs there).
  base::Vec<double> multiplier(1, std::max(n, 1), "multipliers of the pivot limit");
  if (check_hmatrix_internal::bound_multipliers(n, hmat, der1, free.held, hold, multiplier))
    for (std::int32_t i = 1; i <= n; ++i)
      if (hold(i) && !(outward(i, multiplier(i), qq) > 0.0)) {
        hold(i) = false;
        --candidates;
        if (options.details)
          std::cout << base::list_line("released from the pivot limit: parameter", i, parameter_to_user(i, qq(i)),
                                       der1(i) / parameter_unit(i), multiplier(i) / parameter_unit(i));
      }
  if (candidates == 0) return 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (!hold(i)) continue;
    free.held(i) = true;
    if (options.details)
      std::cout << base::list_line("held at the pivot limit: parameter", i, parameter_to_user(i, qq(i)),
                                   der1(i) / parameter_unit(i));
  }
  free.renumber();
  return candidates;
}

std::int32_t hold_outward_steps(std::int32_t n, const base::Vec<double>& steps, const base::Vec<double>& der1,
                                const base::Vec<double>& qq, FreeParameters& free) {
  std::int32_t held = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (free.held(i) || !(outward(i, steps(i), qq) > 0.0) || !(outward(i, der1(i), qq) > 0.0) ||
        !diagonal_at_pivot_limit(i))
      continue;
    free.held(i) = true;
    ++held;
    if (options.details)
      std::cout << base::list_line("held at the pivot limit against its step: parameter", i,
                                   parameter_to_user(i, qq(i)), steps(i) * parameter_unit(i));
  }
  if (held > 0) free.renumber();
  return held;
}

std::vector<std::int32_t> pivots_modelled_at_zero(std::int32_t n, const base::Vec<double>& hmat,
                                                  const base::Vec<double>& der1, const base::Vec<double>& qq,
                                                  const FreeParameters& free) {
  std::vector<std::int32_t> candidates;
  for (std::int32_t i = 1; i <= n; ++i)
    if (parameter_below_limit(i)) candidates.push_back(i);
  return pivots_modelled_at_zero(n, hmat, der1, qq, free, candidates);
}

std::vector<std::int32_t> pivots_modelled_at_zero(std::int32_t n, const base::Vec<double>& hmat,
                                                  const base::Vec<double>& der1, const base::Vec<double>& qq,
                                                  const FreeParameters& free,
                                                  const std::vector<std::int32_t>& candidates) {
  std::vector<std::int32_t> at_zero;
  std::vector<std::int32_t> places;
  bool any = false;
  auto candidate = [&](std::int32_t i) { return std::find(candidates.begin(), candidates.end(), i) != candidates.end(); };
  for (std::int32_t i = 1; i <= n; ++i) {
    if (free.held(i)) continue;
    places.push_back(i);
    any = any || candidate(i);
  }
  std::vector<double> step;
  if (!any || !check_hmatrix_internal::newton_over(n, hmat, der1, places, step)) return at_zero;
  for (std::size_t k = 0; k < places.size(); ++k) {
    const std::int32_t i = places[k];
    if (!candidate(i)) continue;
    // The pivot P = l^2 (l = exp(x) on the log scale) in the model linear
    // in P: P + 2 l dl, or P (1 + 2 dx).
    const double share = estimates.parlogs(i) ? step[k] : step[k] / qq(i);
    if (1.0 + 2.0 * share <= 0.0) at_zero.push_back(i);
  }
  return at_zero;
}

std::vector<std::int32_t> outward_pivots_at_limit(std::int32_t n, const base::Vec<double>& der1,
                                                  const base::Vec<double>& qq) {
  std::vector<std::int32_t> held;
  for (std::int32_t i = 1; i <= n; ++i)
    if (diagonal_at_pivot_limit(i) && outward(i, der1(i), qq) > 0.0) held.push_back(i);
  return held;
}

double held_pivot_cost(std::int32_t n, const base::Vec<double>& der1, const base::Vec<double>& qq) {
  double cost = 0.0;
  for (const std::int32_t i : outward_pivots_at_limit(n, der1, qq))
    cost += 0.5 * std::abs(der1(i)) * (estimates.parlogs(i) ? 1.0 : std::abs(qq(i)));
  return cost;
}

}  // namespace tarsil
