// The modified Newton step of an average-information iterate, the damage
// control of its trial point and the floors of trial vectors.
#include "estimation/maximisers/eztimates.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/pivot_limit.h"
#include "units/data_scale.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/caneig_ties.h"
#include "covariances/modify_sigma.h"
#include "linalg/modchol.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "estimation/information/weight_derivs.h"
#include "estimation/maximisers/print_iterate.h"
#include "estimation/step_rules/check_hmatrix.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/geneticgroups.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil {

namespace eztimates_internal {

namespace {

// The parameter whose step parameter k takes.
std::int32_t step_owner(std::int32_t k) {
  const std::int32_t t = derivs.tied_to(k);
  return t != 0 ? t : k;
}

}  // namespace

void get_hessian(std::int32_t nparm, const FreeParameters& free, base::Vec<double>& h, base::Vec<double>& g) {
  const std::int32_t n = free.nfree;
  if (derivs.ntied > 0) {
    for (std::int32_t k = 1; k <= n * (n + 1) / 2; ++k) h(k) = 0.0;
    for (std::int32_t k = 1; k <= n; ++k) g(k) = 0.0;
    std::int32_t p = 0;
    for (std::int32_t k = 1; k <= nparm; ++k)
      for (std::int32_t l = k; l <= nparm; ++l) {
        ++p;
        const std::int32_t ok = step_owner(k), ol = step_owner(l);
        if (free.held(ok) || free.held(ol)) continue;
        // Two members of one group: their product counts both ways.
        const double v = k != l && ok == ol ? 2.0 * derivs.der2(p) : derivs.der2(p);
        h(ihmssf(free.place(ok), free.place(ol), n)) += v;
      }
    for (std::int32_t k = 1; k <= nparm; ++k)
      if (!free.held(step_owner(k))) g(free.place(step_owner(k))) += derivs.der1(k);
    return;
  }
  if (n == nparm) {
    for (std::int32_t k = 1; k <= n * (n + 1) / 2; ++k) h(k) = derivs.der2(k);
    for (std::int32_t k = 1; k <= n; ++k) g(k) = derivs.der1(k);
    return;
  }
  std::int32_t p = 0;
  for (std::int32_t k = 1; k <= nparm; ++k)
    for (std::int32_t l = k; l <= nparm; ++l) {
      ++p;
      if (!free.held(k) && !free.held(l)) h(ihmssf(free.place(k), free.place(l), n)) = derivs.der2(p);
    }
  for (std::int32_t k = 1; k <= nparm; ++k)
    if (!free.held(k)) g(free.place(k)) = derivs.der1(k);
}

namespace {

// The tied parameters take the steps of the parameters they are tied to.
void spread_tied_steps(std::int32_t nparm) {
  if (derivs.ntied == 0) return;
  for (std::int32_t k = 1; k <= nparm; ++k)
    if (derivs.tied_to(k) != 0) derivs.newtsteps(k) = derivs.newtsteps(derivs.tied_to(k));
}

double slope_of(std::int32_t nparm) {
  double s = 0.0;
  for (std::int32_t k = 1; k <= nparm; ++k) s -= derivs.der1(k) * derivs.newtsteps(k);
  return s;
}

// The pause after the ill-conditioning warning: only in an interactive run.
void pause_if_interactive() {
  if (options.batchrun || !isatty(STDIN_FILENO)) return;
  trz_pause();
}

}  // namespace

double set_tau(double lambda1, double lambdan) {
  const double s = std::sqrt(numbers.zero);
  double t;
  if (lambda1 > 16000.0) {
    const double y = std::max(15000.0 / lambda1, 0.2);
    t = 0.08 * s * lambda1 * (1.0 - y);
  } else {
    t = 0.1 * s * lambda1;
  }
  t *= 0.44;
  if (lambdan > 1.0) t = lambda1 / lambdan < 90000.0 ? 0.0 : 0.05 * t;
  t = std::max(t, 0.001);
  double tau = lambdan < t ? t : 0.0;
  if (options.details) std::cout << base::list_line("set_tau", lambda1, lambdan, tau, maximise.ff_aimfact);
  // A factor that is not positive would leave the matrix indefinite.
  if (maximise.aim_factor && maximise.ff_aimfact > 0.0) tau *= maximise.ff_aimfact;
  return tau;
}

double newton_step(std::int32_t mode, std::int32_t nparm, const FreeParameters& free, base::Vec<double>& h,
                   const base::Vec<double>& g, double& tau) {
  const std::int32_t n = free.nfree;
  derivs.newtsteps.fill(0.0);
  if (n < 1) {
    tau = 0.0;
    return 0.0;
  }
  if (mode == 3 || mode == 4) {
    if (mode == 3) {
      eskow_modchol(tau, n, h, g, free.parameter_at, derivs.newtsteps, options.principal);
      if (options.details) std::cout << base::list_line("tau =", tau, n, nparm);
    } else {
      forsgren_parchol(tau, n, h, g, free.parameter_at, derivs.newtsteps);
    }
    spread_tied_steps(nparm);
    return slope_of(nparm);
  }

  // Modes 0 to 2: the eigenvalues of H (also in mode 0, whose warnings and
  // rank loop read them), tau from them in modes 1 and 2.
  base::Vec<double> lambda(1, n, "eigenvalues of AI");
  base::Mat<double> v(n, n, "eigenvectors of AI");
  double es = 0.0;
  std::int32_t ineg = 0;
  eigem(h, lambda, numbers.zero, numbers.eigzer, es, n, v, n, ineg);
  const double l1 = lambda(1), ln = lambda(n);
  tau = mode == 0 ? 0.0 : set_tau(l1, ln);
  if (options.details) {
    std::cout << base::list_line("Eigenvalues of \"Hessian\" matrix", n);
    for (std::int32_t k = 1; k <= n; ++k) std::cout << ' ' << lambda(k);
    std::cout << '\n' << base::list_line(" tau = ", tau);
  }
  static const base::Format eig_line("(1x,a,2g13.6,2x,a,g12.5)");
  // With the second-derivative terms of the parameterisation (a pivot held
  // at its limit, a matrix at lower rank) the matrix is that of the Newton
  // step, which need not be positive definite: the screen names it so.
  const std::string matrix = derivs.second_terms ? "Newton matrix" : "Average information";
  if (options.verbose) std::cout << eig_line(matrix + ": smallest and largest eigenvalue", ln, l1, "added to diagonal", tau);
  if (ln < -100.0 || tau > 5000.0) {
    const std::string state =
        !derivs.second_terms ? " matrix highly ill-conditioned"
                             : std::string(" of the step (the information less second-derivative terms) ") +
                                   (ln < 0.0 ? "not positive definite" : "highly ill-conditioned");
    std::cout << base::list_line(matrix + state)
              << base::list_line("Min & max eigenvalue =", ln, l1, "  factor \"tau\" =", tau)
              << base::list_line("  ... this is dubious ... proceed if you must ...");
    pause_if_interactive();
  }

  const bool eigen_route = mode == 1 || (mode == 2 && tau == 0.0);
  bool inverted = false;
  if (!eigen_route) {
    if (tau > 0.0 && ln < tau) {
      tau = ln < 0.0 ? tau - 1.02 * ln : tau - 0.95 * ln;
      if (options.details) std::cout << base::list_line("tau - modified", ln, " new tau = ", tau);
    }
    // The shift grows while the shifted matrix is short of rank; at least
    // by a small fraction of the largest eigenvalue, and a bounded number
    // of times.
    const double least_growth = std::max(1e-3, 1e-3 * std::abs(l1));
    for (std::int32_t pass = 1; pass <= 30 && !inverted; ++pass) {
      for (std::int32_t i = 1; i <= n; ++i) h(ihmii(i, n)) += tau;
      double logdet = 0.0;
      std::int32_t rank = 0;
      dqjxhf(h, logdet, numbers.zero, rank, n, false);
      if (rank >= n) {
        inverted = true;
        break;
      }
      if (options.verbose) std::cout << base::list_line("AI matrix not of full rank", rank, n, tau);
      base::Vec<double> gg(1, n, "gradient");
      get_hessian(nparm, free, h, gg);
      tau += std::max(5.0 * std::abs(ln), least_growth);
    }
  }
  if (!inverted) {
    // Eigenvalue route (also when the shifted matrix stayed short of rank:
    // the eigenvalues then are floored at tau, or at a small positive value).
    const double floor = tau > 0.0 ? tau : (eigen_route ? 0.0 : std::max(1e-3, 1e-3 * std::abs(l1)));
    for (std::int32_t k = 1; k <= n; ++k) {
      double l = std::max(lambda(k), floor);
      if (l == 0.0) l = std::max(1e-3, 1e-3 * std::abs(l1));
      lambda(k) = 1.0 / l;
    }
    std::int32_t p = 0;
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) {
        double s = 0.0;
        for (std::int32_t k = 1; k <= n; ++k) s += v(i, k) * v(j, k) * lambda(k);
        h(++p) = s;
      }
  }
  for (std::int32_t i = 1; i <= n; ++i) {
    double s = 0.0;
    for (std::int32_t j = 1; j <= n; ++j) s += h(ihmssf(i, j, n)) * g(j);
    derivs.newtsteps(free.parameter_at(i)) = s;
  }
  spread_tied_steps(nparm);
  double slope = slope_of(nparm);
  for (std::int32_t halvings = 0; slope < -1e4 && halvings < 200; ++halvings) {
    for (std::int32_t k = 1; k <= nparm; ++k) derivs.newtsteps(k) *= 0.5;
    slope = slope_of(nparm);
  }
  return slope;
}

// The Newton step of a matrix held at lower rank: a column freed from its
// rows at zero stands small, its diagonal on the log scale carries an
// information of the order of its pivot squared, and the shift tau of the
// steps, set on the eigenvalues of the matrix as it is, would cut its step
// to a sliver every iterate (the pivot then creeps). So too under MACE
// weights of a random effect's matrix of order 2 or more
// (weights_follow_a_joint_matrix): the residual's elements stand on a
// scale of their own there, and the shift cut the steps along which the
// matrix's variance of a trait falls as the residual's element rises
// against it (the two-trait groups in the unit 0.007, eigenvalues from
// 1.7e-4 to 590 and a shift of 2.4e-3: 60 iterates ended 0.81 below the
// maximum, each rising some 0.97 of the last). The step is that of
// the matrix scaled to a unit diagonal (and its gradient with it), each
// parameter's step scaled back.
double equilibrated_newton_step(std::int32_t mode, std::int32_t nparm, const FreeParameters& free,
                                base::Vec<double>& h, const base::Vec<double>& g, double& tau) {
  const std::int32_t n = free.nfree;
  if (mode > 2 || n < 1 || !(any_parameter_at_zero() || weights_follow_a_joint_matrix()))
    return newton_step(mode, nparm, free, h, g, tau);
  // A pivot at the limit keeps its own scale: its information, of the
  // order of its square there, would take it far on a flat slope.
  std::vector<double> scale(static_cast<std::size_t>(n) + 1, 1.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    const double d = h(ihmii(i, n));
    if (d > 0.0 && !diagonal_at_pivot_limit(free.parameter_at(i))) scale[static_cast<std::size_t>(i)] = 1.0 / std::sqrt(d);
  }
  base::Vec<double> gs(1, n, "equilibrated gradient");
  for (std::int32_t i = 1; i <= n; ++i) {
    gs(i) = g(i) * scale[static_cast<std::size_t>(i)];
    for (std::int32_t j = i; j <= n; ++j)
      h(ihmssf(i, j, n)) *= scale[static_cast<std::size_t>(i)] * scale[static_cast<std::size_t>(j)];
  }
  // The halving of a step whose slope passes -1e4 (newton_step) reads the
  // slope from derivs.der1: under MACE weights of a joint matrix it takes
  // the scaled gradient there, whose product with the scaled step is the
  // step's own slope (with the unscaled one the first step of two traits'
  // groups from G at (1, 0.1; 0.01) times the unit squared was halved
  // three times where its slope, -590, asked for none, and AI-REML
  // reached its limit of 10 iterates 2.76 below the maximum).
  const bool slope_of_scaled_step = weights_follow_a_joint_matrix();
  base::Vec<double> gradient;
  if (slope_of_scaled_step) {
    gradient = derivs.der1;
    for (std::int32_t i = 1; i <= n; ++i) derivs.der1(free.parameter_at(i)) = gs(i);
  }
  (void)newton_step(mode, nparm, free, h, gs, tau);
  if (slope_of_scaled_step) derivs.der1 = gradient;
  for (std::int32_t i = 1; i <= n; ++i) derivs.newtsteps(free.parameter_at(i)) *= scale[static_cast<std::size_t>(i)];
  double slope = slope_of(nparm);
  for (std::int32_t halvings = 0; slope < -1e4 && halvings < 200; ++halvings) {
    for (std::int32_t k = 1; k <= nparm; ++k) derivs.newtsteps(k) *= 0.5;
    slope = slope_of(nparm);
  }
  return slope;
}

double step_within_limits(std::int32_t mode, std::int32_t nparm, FreeParameters& free, base::Vec<double>& h,
                          base::Vec<double>& g, const base::Vec<double>& qq, double& tau, std::int32_t& held) {
  held = 0;
  double slope = equilibrated_newton_step(mode, nparm, free, h, g, tau);
  for (std::int32_t more; (more = hold_outward_steps(nparm, derivs.newtsteps, derivs.der1, qq, free)) > 0;) {
    held += more;
    get_hessian(nparm, free, h, g);
    slope = equilibrated_newton_step(mode, nparm, free, h, g, tau);
  }
  return slope;
}

double steps_onto_floors(std::int32_t mode, std::int32_t nparm, const FreeParameters& free, base::Vec<double>& h,
                         base::Vec<double>& g, const base::Vec<double>& parvec, double& tau, double slope) {
  // (Tied parameters take the steps of others: their steps stay.)
  if (derivs.ntied > 0) return slope;
  const bool zeros = any_parameter_at_zero();
  const base::Vec<double> whole = derivs.newtsteps;
  // Whether another diagonal of the matrix of diagonal k stands held at
  // the limit for small pivots.
  const auto beside_held = [&](std::int32_t k) {
    for (std::int32_t j = 1; j <= nparm; ++j)
      if (j != k && free.held(j) && estimates.iparnos(1, j) == estimates.iparnos(1, k) &&
          estimates.iparnos(2, j) == estimates.iparnos(3, j) && diagonal_at_pivot_limit(j))
        return true;
    return false;
  };
  FreeParameters rest = free;
  std::vector<std::pair<std::int32_t, double>> cut;
  for (std::int32_t k = 1; k <= nparm; ++k) {
    const double d = whole(k);
    if (free.held(k) || !(d < 0.0) || !estimates.parlogs(k) || parameter_at_zero(k) ||
        estimates.iparnos(2, k) != estimates.iparnos(3, k) || !(zeros || parameter_below_limit(k)))
      continue;
    const double floor = 0.5 * std::log(parameter_floor(k));
    if (!(parvec(k) + d < floor) || !(parvec(k) > floor) || !beside_held(k)) continue;
    cut.emplace_back(k, floor - parvec(k));
    rest.held(k) = true;
  }
  if (cut.empty()) return slope;
  rest.renumber();
  if (rest.nfree < 1) return slope;
  // H_FF d_F = g_F - H_FC d_C over the parameters F still free.
  const std::int32_t n = rest.nfree;
  get_hessian(nparm, rest, h, g);
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t pi = rest.parameter_at(i);
    for (const auto& [c, dc] : cut) g(i) -= derivs.der2(ihmssf(std::min(pi, c), std::max(pi, c), nparm)) * dc;
  }
  double shift = 0.0;
  (void)newton_step(mode, nparm, rest, h, g, shift);
  for (const auto& [c, dc] : cut) derivs.newtsteps(c) = dc;
  const double given = slope_of(nparm);
  if (!(given < 0.0)) {
    derivs.newtsteps = whole;
    return slope;
  }
  tau = shift;
  return given;
}

double steps_to_floors(std::int32_t nparm, const base::Vec<double>& parvec, double slope) {
  const bool zeros = any_parameter_at_zero();
  const base::Vec<double> whole = derivs.newtsteps;
  double cut_slope = slope, share = 1.0;
  for (std::int32_t k = 1; k <= nparm; ++k) {
    const double d = whole(k);
    if (!(d < 0.0) || !estimates.parlogs(k) || parameter_at_zero(k) || estimates.iparnos(2, k) != estimates.iparnos(3, k) ||
        !(zeros || parameter_below_limit(k)))
      continue;
    const double floor = 0.5 * std::log(parameter_floor(k));
    if (!(parvec(k) + d < floor) || !(parvec(k) > floor)) continue;
    derivs.newtsteps(k) = floor - parvec(k);
    cut_slope += derivs.der1(k) * (d - derivs.newtsteps(k));
    share = std::min(share, derivs.newtsteps(k) / d);
  }
  if (cut_slope < 0.0 || share == 1.0) return cut_slope;
  // The steps of the others, coupled to those cut, no longer raise log L:
  // the whole step shortened to the first floor it meets.
  for (std::int32_t k = 1; k <= nparm; ++k) derivs.newtsteps(k) = share * whole(k);
  return share * slope;
}

double steps_within_spline_factors(std::int32_t nparm, const base::Vec<double>& parvec, double slope) {
  if (!options.semipar || !model.semiprnd.allocated()) return slope;
  double share = 1.0;
  for (std::int32_t m = 1; m <= numbers.krand && m <= model.semiprnd.ubound(); ++m) {
    if (model.semiprnd(m) == 0) continue;
    double now = 0.0, moved = 0.0;
    for (std::int32_t k = 1; k <= nparm; ++k) {
      if (estimates.iparnos(1, k) != m) continue;
      const double d = derivs.newtsteps(k);
      if (estimates.parlogs(k) || (estimates.iparnos(2, k) == estimates.iparnos(3, k) && estimates.logdiagonals(m))) {
        // A diagonal on the log scale: at most doubled.
        if (d > std::log(2.0)) share = std::min(share, std::log(2.0) / d);
        continue;
      }
      now += parvec(k) * parvec(k);
      moved += d * d;
    }
    if (now > 0.0 && moved > now) share = std::min(share, std::sqrt(now / moved));
  }
  if (!(share < 1.0)) return slope;
  for (std::int32_t k = 1; k <= nparm; ++k) derivs.newtsteps(k) *= share;
  return share * slope;
}

double steps_within_group_factors(std::int32_t nparm, const base::Vec<double>& parvec, double slope) {
  const GeneticgroupsBlock& gg = geneticgroups;
  if (!gg.gengroups || gg.krndggrp < 1 || gg.krndggrp > numbers.krand) return slope;
  const std::int32_t m = gg.krndggrp;
  // The factor's size after a share s of the step: the root of the sum of
  // squares of its elements on their natural scale, a diagonal on the log
  // scale by its value.
  const auto size_after = [&](double s) {
    double sum = 0.0;
    for (std::int32_t k = 1; k <= nparm; ++k) {
      if (estimates.iparnos(1, k) != m) continue;
      const double x = parvec(k) + s * derivs.newtsteps(k);
      const bool logs = estimates.parlogs(k) || (estimates.iparnos(2, k) == estimates.iparnos(3, k) && estimates.logdiagonals(m));
      sum += logs ? std::exp(2.0 * x) : x * x;
    }
    return std::sqrt(sum);
  };
  const double now = size_after(0.0), most = 2.0 * now;
  if (!(now > 0.0) || !(size_after(1.0) > most)) return slope;
  // The share at which it doubles, by bisection (the size is not linear
  // in the share where a diagonal is on the log scale).
  double lo = 0.0, hi = 1.0;
  for (int k = 0; k < 50; ++k) {
    const double mid = 0.5 * (lo + hi);
    (size_after(mid) > most ? hi : lo) = mid;
  }
  for (std::int32_t k = 1; k <= nparm; ++k) derivs.newtsteps(k) *= lo;
  return lo * slope;
}

void damage_control(base::Vec<double>& parnew) {
  const std::int32_t q = model.kkfit(0);
  const std::int32_t nn = q * (q + 1) / 2;
  if (base::same_text(estimates.para_form(0), "Original")) {
    if (options.details) std::cout << base::list_line("damage control residual");
    base::Vec<double> ww(1, nn, "ww");
    for (std::int32_t i = 1; i <= nn; ++i) ww(i) = parnew(i);
    bool changed = false, failed = false;
    modify_sigma(numbers.zero, numbers.eigen_floor, ww, q, changed, failed);
    if (changed)
      for (std::int32_t i = 1; i <= nn; ++i) parnew(i) = ww(i);
  } else if (numbers.krand >= 1 && base::same_text(estimates.para_form(1), "CanonDec") &&
             !base::same_text(penalties.can_form, "LOGISTIC")) {
    constrain_caneig(numbers.caneig_margin, parnew);
  }
}

}  // namespace eztimates_internal

std::int32_t eztimates(std::int32_t nparm, FreeParameters& free, double& tau, double& alpha, double& slope,
                       base::Vec<double>& parvec, base::Vec<double>& parnew, double& xlike) {
  using namespace eztimates_internal;
  const std::int32_t mode = maximise.modify_chol;
  if (mode < 0 || mode > 4)
    throw ProgrammedStop("Modification of the average-information matrix: mode " + std::to_string(mode) +
                         " is not one of 0 to 4 (run option --modaim)");
  if (options.details) std::cout << base::list_line("start eztimates");
  alpha = 1.0;
  base::Vec<double>& h = derivs.hess;
  base::Vec<double>& g = derivs.grad;
  get_hessian(nparm, free, h, g);
  std::int32_t held = 0;
  slope = step_within_limits(mode, nparm, free, h, g, parvec, tau, held);
  slope = steps_onto_floors(mode, nparm, free, h, g, parvec, tau, slope);
  slope = steps_to_floors(nparm, parvec, slope);
  slope = steps_within_spline_factors(nparm, parvec, slope);
  slope = steps_within_group_factors(nparm, parvec, slope);
  for (std::int32_t k = 1; k <= nparm; ++k) {
    parnew(k) = alpha * derivs.newtsteps(k) + parvec(k);
    print_estimates(Maximiser::aireml, k, 0, parvec(k), parnew(k));
  }
  // Canonical eigenvalues moved in groups: the step ends where two of them
  // meet (the line search backtracks from there).
  if (maximise.tie_caneigs) alpha = cut_at_meeting(parvec, derivs.newtsteps, parnew);
  damage_control(parnew);
  if (options.details) {
    static const base::Format terms("(1x,a,f8.2,3(3x,a,f8.2))");
    std::cout << terms("Estimates for \"tau\" =", tau, "\"alpha\" =", alpha, "\"slope\" =", slope, "norm =",
                       aireml_terms.norm);
    for (std::int32_t k = 1; k <= nparm; ++k) print_estimates(Maximiser::aireml, k, 0, parvec(k), parnew(k));
    std::cout << base::list_line("new log L");
  }
  double m2 = 0.0;
  loglike(parnew, nparm, m2, xlike, 0);
  static const base::Format end_line("(a,g12.5,a,g12.5,a,f16.3)");
  if (options.verbose) std::cout << end_line(" Tau =", tau, " Alpha =", alpha, "  log L =", xlike);
  return held;
}

void constrain_caneig(double small, base::Vec<double>& parvec) {
  const std::string& form = penalties.can_form;
  if (base::same_text(form, "NO-CANON")) return;
  // (The lower end by the lower margin, caneig_lower_margin: small itself
  // but for a penalty with a barrier at 0.)
  const double ssmall = 0.1 * small, low_margin = caneig_lower_margin();
  const double lo_small = low_margin < numbers.caneig_margin ? 0.1 * low_margin : ssmall;
  double lo = penalties.ceig_min + lo_small, hi = penalties.ceig_max - ssmall;
  if (base::same_text(form, "LOGARITH")) {
    lo = std::log(lo);
    hi = std::log(hi);
  } else if (base::same_text(form, "LOGISTIC")) {
    const double l0 = lo, h0 = hi;
    lo = std::log(l0 / h0);
    hi = std::log(h0 / l0);
  }
  for (std::int32_t i = estimates.npreres + 1; i <= estimates.npreres + model.kkfit(1); ++i) {
    if (parvec(i) < lo) parvec(i) = lo;
    if (parvec(i) > hi) parvec(i) = hi;
  }
}

}  // namespace tarsil
