// Covariance matrices to the parameter vector: the driver, the choice of
// parameterisation and the maps and ranges that describe the vector.
#include "covariances/covs2parvec.h"
#include "units/data_scale.h"

#include <algorithm>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/given_rank.h"
#include "covariances/covparams.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"

namespace tarsil {

namespace covs2pv {

void set_paraform(Maximiser maximiser) {
  auto& pf = estimates.para_form;
  if (!pf.allocated() || pf.lbound() != 0 || pf.ubound() != numbers.krand) {
    try {
      pf.allocate(0, numbers.krand);
    } catch (const ProgrammedStop&) {
      internal_fault("all paraform");
    }
  }
  const bool not_em = !em_rounds(maximiser) || residualvars.peq_model;
  std::string res_word, rnd_word;
  if (options.poolcovs) {
    res_word = rnd_word = "Cholesky";
  } else if (options.gibbsonly || options.thrmodel) {
    res_word = rnd_word = "Original";
  } else if (not_em) {
    res_word = rnd_word = options.principal ? "Cholesky" : "Variance";
  } else {
    res_word = "Original";
    rnd_word = options.principal ? "Cholesky" : "Original";
  }
  // A penalty on canonical eigenvalues holds the matrices as a canonical
  // decomposition; a random regression keeps its own residual word. (Not
  // in the factor form, which takes such a penalty by the factors'
  // elements: covariances/given_rank.h.)
  if (options.penalize && !penalties.no_canon && !given_point_in_factor_form()) {
    rnd_word = "CanonDec";
    if (!options.randreg) res_word = "CanonDec";
  }
  pf(0) = res_word;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) pf(k) = rnd_word;

  if (options.details) {
    std::string line = "para_form  ";
    std::int32_t items = 1;
    for (std::int32_t k = 0; k <= numbers.krand; ++k) {
      if (items == 8) {
        std::cout << line << '\n';
        line.clear();
        items = 0;
      }
      line += pf(k) + "  ";
      ++items;
    }
    std::cout << line << '\n';
  }
}

void fill_index() {
  auto& ix = estimates.index;
  ix.fill(0);
  std::int32_t r = 0;
  for (std::int32_t s = 1; s <= model.rr_resteps; ++s)
    for (std::int32_t i = 1; i <= model.kkfit(0); ++i) ix(++r, 0) = i;
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    for (std::int32_t i = 1; i <= model.kkfit(k); ++i) ix(i, k) = i;
}

void set_derivative_ranges(bool canonical) {
  auto& e = estimates;
  if (!canonical) {
    e.nrderivs = e.nrdend = e.ngdstrt = e.nrparm;
    e.ngdend = e.ngderivs = e.nparm;
    e.npreres = options.randreg ? e.nrparm : 0;
    return;
  }
  if (options.randreg) {
    e.nrderivs = e.nrdend = e.ngdstrt = e.nrparm;
    e.ngdend = e.nparm;
    e.ngderivs = e.nparm - e.nrparm;
    e.npreres = e.nrparm;
    options.canrreg = true;
  } else {
    // Every parameter acts on both the residual and the random-effect matrix.
    e.nrderivs = e.nrdend = e.nparm;
    e.ngdstrt = 0;
    e.ngdend = e.ngderivs = e.nparm;
    e.npreres = 0;
  }
  if (e.nnparm.allocated())
    for (std::int32_t k = 0; k <= numbers.krand; ++k) e.nnparm(k) = e.nparm - e.npreres;
}

void write_parlist() {
  std::cout << " Parameters to be estimated & their starting values\n";
  const auto& f = base::format_of("(i5,2x,a14,g20.8,1x,l2)");
  // In the units of the traits (the parameters are in standard units).
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    std::cout << f(p, estimates.parnames(p), parameter_to_user(p, estimates.parvec(p)),
                   static_cast<bool>(estimates.parlogs(p)));
}

}  // namespace covs2pv

namespace {

// Position of element (i, j), i <= j, of a matrix of order q in half
// storage (upper triangle by rows).
std::int32_t half_position(std::int32_t i, std::int32_t j, std::int32_t q) {
  return (i - 1) * (2 * q - i + 2) / 2 + (j - i + 1);
}

// The row of the residual matrix that takes place t of step s in the
// factor's pivot order (the row itself under "Original", whose order is
// the natural one).
std::int32_t residual_row(std::int32_t t, std::int32_t s) {
  const auto& ix = estimates.index;
  const std::int32_t r = (s - 1) * model.kkfit(0) + t;
  if (!ix.allocated() || r < ix.lbound(1) || r > ix.ubound(1) || ix.lbound(2) > 0) return t;
  const std::int32_t row = ix(r, 0);
  return row >= 1 && row <= model.kkfit(0) ? row : t;
}

bool residual_flag(std::int32_t h) {
  const auto& f = residualvars.fixres;
  return f.allocated() && h >= f.lbound() && h <= f.ubound() && f(h);
}

// Random regression with residual covariances held at zero: a residual
// component whose starting value is exactly zero and that is held fixed
// makes its parameter (if it has one) not free. The component, not the
// position in the vector, decides: the zero covariances have no parameter,
// so the positions of parameters and components differ. The factor's
// parameters are found through the places that the rows take in the
// pivot order.
void fix_zero_residuals_rr() {
  const std::int32_t q = model.kkfit(0);
  const std::int32_t per_step = q * (q + 1) / 2;
  const std::int32_t nr = model.diagon1(0) ? 1 : q;
  std::int32_t c = 0;
  for (std::int32_t s = 1; s <= model.rr_resteps; ++s) {
    std::vector<std::int32_t> place(static_cast<std::size_t>(q) + 1, 0);
    for (std::int32_t t = 1; t <= q; ++t) place[static_cast<std::size_t>(residual_row(t, s))] = t;
    for (std::int32_t i = 1; i <= nr; ++i) {
      for (std::int32_t j = i; j <= q; ++j) {
        if (model.diagonal(0) && j > i) break;
        ++c;
        if (model.cov(c, 0) != 0.0) continue;
        const std::int32_t h = model.diagonal(0) ? i : (s - 1) * per_step + half_position(i, j, q);
        const bool held = residual_flag(h);
        const std::int32_t a = place[static_cast<std::size_t>(i)], b = place[static_cast<std::size_t>(j)];
        const std::int32_t p = a >= 1 && b >= 1 ? estimates.jparnos(a, b, 0, s) : 0;
        if (p >= 1 && p <= estimates.nparm &&
            (held || (fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(p)))) {
          estimates.notfixed(p) = false;
          if (held) fixparameters.fixcovparm(p) = true;
        }
        if (options.details) std::cout << base::list_line("dare: fix resid cov", c, held);
      }
    }
  }
}

// A residual parameter whose element is held at zero is a fixed parameter
// for every maximiser and output: not free, and flagged in
// fixparameters.fixcovparm. The element of parameter p is found through
// its places, the pivot order and its step. Under a factor
// parameterisation the parameter is the factor element, which fixresvars
// has made equivalent to the covariance (or switched the word to
// "Original"). A set-up after a new pivot order may move the parameters of
// a full matrix, so their flags are set afresh unless the parameter file
// fixes the matrix; a diagonal matrix keeps the variances fixed there.
void fix_residuals() {
  auto& fixed = fixparameters.fixcovparm;
  const bool fixed_in_file = fixparameters.fixedrand.allocated() && fixparameters.fixedrand.lbound() <= 0 &&
                             fixparameters.fixedrand.ubound() >= 0 && fixparameters.fixedrand(0);
  for (std::int32_t p = 1; p <= estimates.nrparm1; ++p) {
    if (estimates.iparnos(1, p) != 0) continue;
    const bool held = residual_held_at_zero(p);
    if (held) estimates.notfixed(p) = false;
    if (!fixed.allocated() || p > fixed.ubound()) continue;
    if (held)
      fixed(p) = true;
    else if (!model.diagonal(0) && !fixed_in_file)
      fixed(p) = false;
  }
}

bool fixed_rand(std::int32_t k) {
  return fixparameters.fixedrand.allocated() && k <= fixparameters.fixedrand.ubound() && fixparameters.fixedrand(k);
}

// The residual matrix (all steps) and the PEQ random effect.
void place_residual(bool start, std::int32_t& n, bool may_take_logs, bool hold_zeros, bool own_point) {
  n = 0;
  residualvars.res_identity = false;
  fixresvars();
  const std::int32_t rr = model.rr_resteps;
  if (rr == 1) {
    estimates.mestep = 1;
    transform_covs(0, n, start, may_take_logs);
  } else {
    // Once log-scale diagonals come into force for the residual, all steps
    // are placed again from the starting matrices, so that every step is
    // on the same scale.
    const std::int32_t q = model.kkfit(0);
    const std::int32_t len = std::min<std::int32_t>(q * rr * (q + 1) / 2, static_cast<std::int32_t>(model.cov.rows()));
    std::vector<double> cov0(model.cov.col(0), model.cov.col(0) + len);
    bool have_copy = true;
    bool again = true;
    while (again) {
      again = false;
      n = 0;
      for (estimates.mestep = 1; estimates.mestep <= rr; ++estimates.mestep) {
        transform_covs(0, n, start, may_take_logs);
        if (estimates.logdiagonals(0) && have_copy) {
          std::copy(cov0.begin(), cov0.end(), model.cov.col(0));
          have_copy = false;
          again = true;
          break;
        }
      }
    }
  }

  covs2pv::hold_residuals_fixed();
  estimates.mestep = 1;
  if (residualvars.peq_model) transform_covs(residualvars.krndpeq, n, start, may_take_logs, hold_zeros, own_point);
}

}  // namespace

bool residual_held_at_zero(std::int32_t p) {
  const std::int32_t q = model.kkfit(0);
  if (p < 1 || p > estimates.nrparm1 || estimates.iparnos(1, p) != 0) return false;
  const std::int32_t a = estimates.iparnos(2, p), b = estimates.iparnos(3, p), s = estimates.iparnos(4, p);
  if (a < 1 || b < 1 || a > q || b > q || s < 1) return false;
  const std::int32_t i = residual_row(a, s), j = residual_row(b, s);
  if (model.diagonal(0)) return residual_flag(i);
  return residual_flag((s - 1) * q * (q + 1) / 2 + half_position(std::min(i, j), std::max(i, j), q));
}

namespace covs2pv {

void hold_residuals_fixed() {
  if (options.randreg) {
    if (model.rr_resteps == 1 && numbers.nq == 1 && fixed_rand(0) && model.cov(1, 0) == 1.0) {
      std::cout << " residual cov. matrix fixed at identity\n";
      residualvars.res_identity = true;
    } else {
      // The flags shape every residual matrix rebuilt from the parameters
      // (chol2resvar), so their parameters are held in every analysis.
      if (combinations.rrmecovs0) fix_zero_residuals_rr();
      fix_residuals();
    }
  } else {
    fix_residuals();
    if (fixed_rand(0) && model.identity(0)) {
      std::cout << " residual cov. matrix fixed at identity\n";
      residualvars.res_identity = true;
    }
  }
}

}  // namespace covs2pv

void covs2parvec(bool first, bool /*second*/, Maximiser maximiser, bool may_take_logs, bool starting_values,
                 bool own_point, bool lists_components) {
  const bool start = first || starting_values;
  covs2pv::set_paraform(maximiser);
  // A zero starting covariance holds the element at zero, which the
  // canonical form of the residual matrix cannot do: refused before any
  // estimation (also before the plain estimation a list of tuning factors
  // may begin with, which would hold it). So is one of a penalty on
  // canonical eigenvalues the factor form takes by the factors' elements,
  // which estimates every element of the residual matrix too (the penalty
  // on correlations there holds it at zero, as the inverses do).
  const bool by_factors = given_point_in_factor_form() && penalty_carried_in_factor_form() &&
                          base::same_text(penalties.penchoice, "CANEIG");
  if (first && (estimates.para_form(0) == "CanonDec" || by_factors)) refuse_zero_residuals_canonical();
  std::int32_t np = 0;
  set_nparms(np);
  if (first) covs2pv::alloc_1stime();

  auto& e = estimates;
  for (std::int32_t p = 1; p <= e.nparm; ++p) {
    e.iparnos(1, p) = 1;
    e.iparnos(2, p) = e.iparnos(3, p) = -999;
    e.iparnos(4, p) = 1;
    e.parlogs(p) = false;
    if (e.at_zero.allocated()) e.at_zero(p) = false;
    if (e.below_limit.allocated()) e.below_limit(p) = false;
  }
  e.jparnos.fill(-99);
  // Each conversion decides afresh which matrices go down to zero.
  if (!e.rank_road.allocated() || e.rank_road.lbound() != 0 || e.rank_road.ubound() != numbers.krand)
    e.rank_road.allocate(0, numbers.krand);
  e.rank_road.fill(false);
  if (first && options.continew) readbestpoint(11, e.covvec, e.xbest, true);
  covs2pv::fill_index();
  for (std::int32_t p = 1; p <= e.nparm; ++p) {
    e.notfixed(p) = true;
    e.parvec(p) = -999.0;
  }

  std::int32_t n = 0;
  // AI-REML keeps pivots of its own points at zero (pivot_limit.h).
  const bool hold_zeros = maximiser == Maximiser::aireml;
  if (e.para_form(0) != "CanonDec") place_residual(start, n, may_take_logs, hold_zeros, own_point);

  if (numbers.krand > 0 && e.para_form(1) == "CanonDec") {
    covs2pv::set_derivative_ranges(true);
    covs2pv::covs2canon();
  } else {
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      if (k != residualvars.krndpeq) transform_covs(k, n, start, may_take_logs, hold_zeros, own_point);
    covs2pv::set_derivative_ranges(false);
  }

  covs2pv::name_components();
  if (first) {
    covs2pv::write_covlist(lists_components);
    covs2pv::check_usrdef_functions();
    if (options.estimate) write_held_residuals(std::cout);
    if (options.verbose && !options.poolcovs && !options.solvitonly && !options.s1step && !options.s2step)
      covs2pv::write_parlist();
  }
}

}  // namespace tarsil
