// The likelihood evaluator: -2 log L of a parameter vector from the factor
// of the mixed-model equations and the log determinants of the covariance
// matrices, the penalty of penalised estimation, and the bookkeeping of
// memo, counters and best point.
#include "estimation/likelihood/likelihood.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <span>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/randomcovs.h"
#include "estimation/likelihood/absorbed_groups.h"
#include "estimation/likelihood/backsolve.h"
#include "estimation/likelihood/cfactor.h"
#include "estimation/likelihood/covforms.h"
#include "estimation/likelihood/penalise.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "penalties/pacpac.h"
#include "equations/assembly/spline_structure.h"
#include "units/data_scale.h"
#include "state/combinations.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/times.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace likelihood {

namespace {

bool detail_lines() { return (options.verbose && options.loglikeonly) || options.details; }

// A detail line: the label and up to two reals, or a count.
void real_line(const char* label, double v) {
  static const base::Format f("(a,2g18.8)");
  std::cout << f(label, v);
}
void real_line(const char* label, double v, double w) {
  static const base::Format f("(a,2g18.8)");
  std::cout << f(label, v, w);
}
void count_line(const char* label, std::int32_t v) {
  static const base::Format f("(a,i18)");
  std::cout << f(label, v);
}

}  // namespace

void calc_logl(Evaluation& e) {
  const bool show = detail_lines();
  double& m2 = e.minus2logl;
  // The coefficient matrix.
  if (options.dense_mme) {
    const std::int32_t n = numbers.nsrow;
    double s = 0.0;
    for (std::int32_t i = 1; i <= n; ++i) s += std::log(densemme.zhzfull(i, i));
    likelihoods.detc = 2.0 * s;
    double sr = 0.0;
    for (std::int32_t i = 1; i <= n; ++i) sr += solutions.solns(i) * sparse.xrhs(i);
    likelihoods.ypy = sparse.dia(n) - sr;
  }
  m2 = likelihoods.detc + likelihoods.ypy;
  if (show) {
    real_line("logL: log det(C)                 =", likelihoods.detc);
    real_line("logL: weighted SS [y'Py]         =", likelihoods.ypy);
    real_line("      -2 logL so far             =", m2);
  }
  // Combinations of genetic groups that the fixed effects absorb: their
  // part of log|C| and y'Py, in closed form.
  if (geneticgroups.absorbed_rows.allocated()) {
    double logdet = 0.0, ypy = 0.0;
    if (!absorbed_group_terms(e.x, logdet, ypy)) {
      e.invalid = true;
      m2 = 1e36;
      return;
    }
    m2 += logdet + ypy;
    if (show) {
      real_line("logL: groups absorbed, log det(S)=", logdet);
      real_line("      their part of y'Py         =", ypy);
      real_line("      -2 logL so far             =", m2);
    }
  }

  // The random effects.
  for (std::int32_t i = 1; i <= numbers.krand; ++i) {
    // A penalised spline: the variance enters once per coefficient in the
    // range of its structure, which brings its own log determinant.
    randomvars.detl(i) = is_spline_effect(i) ? spline_logdet(i) : geninverse.detginv(i);
    if (i == residualvars.krndpeq) continue;
    const std::int32_t nlev = logdet_levels(i);
    const double sigma_part = nlev * randomvars.detran(i);
    m2 += model.krfit(i) * randomvars.detl(i) + sigma_part;
    if (show) {
      static const base::Format heading("(a,a18)");
      std::cout << heading("logL: log det(G) for RE          = ", base::pad(model.krandom(i), 20));
      count_line("      no. of levels              =", nlev);
      real_line("      log det(Sigma)             =", randomvars.detran(i));
      real_line("      contribution from Sigma    =", sigma_part);
      count_line("      order of fit               =", model.krfit(i));
      if (!base::same_text(model.kovrnd(i), "IDE")) {
        real_line("      log det(NRM/GIN)           =", randomvars.detl(i));
        real_line("      contribution from NRM      =", model.krfit(i) * randomvars.detl(i));
        real_line("      -2 logL so far             =", m2);
      }
    }
    // Held as its factor Q in the design (reduced-rank fits), the matrix
    // enters log|C| through log|Q'Q| once for every level: a level treated
    // as fixed has no variance of its own and takes its term back (not
    // one on the traits' scale beside the factor form, whose equations are
    // those of the groups' effects themselves).
    const std::int32_t fixed = pseudo_fixed_levels(i);
    if (fixed > 0 && factor_in_design(i) && traits_scale_groups(i) < 1) {
      double logdet_q = 0.0;
      if (!factor_logdet(i, logdet_q)) {
        e.invalid = true;
        m2 = 1e36;
        return;
      }
      m2 -= fixed * logdet_q;
      if (show) {
        count_line("      levels treated as fixed    =", fixed);
        real_line("      log det(Q'Q) of the factor =", logdet_q);
        real_line("      -2 logL so far             =", m2);
      }
    }
  }

  // The residuals.
  if (options.randreg || options.carry_tvar) {
    m2 += residualvars.detres(1);
    if (show) {
      real_line("logL: Residuals - Sum log det(R) =", residualvars.detres(1));
      real_line("      -2 logL so far             =", m2);
    }
  } else {
    for (std::int32_t l = 1; l <= combinations.ncombi; ++l) {
      const double part = combinations.nncombi(l) * residualvars.detres(l);
      m2 += part;
      if (show) {
        count_line("logL: Residuals for combination  =", l);
        count_line("      no. of individuals         =", combinations.nncombi(l));
        real_line("      log det(R)                 =", residualvars.detres(l));
        real_line("      contribution from Sigma    =", part);
        real_line("      -2 logL so far             =", m2, -0.5 * m2);
      }
    }
  }

  // The weights.
  if (options.weighted && weightedanal.detwts != 0.0) {
    m2 += weightedanal.detwts;
    if (show) {
      real_line("logL: Weighting of residuals     =", weightedanal.detwts);
      real_line("      -2 logL so far             =", m2);
    }
  }

  // The records are in standard units: log L of the records as the user
  // gave them differs by an exact term.
  if (likelihoods.units_term != 0.0) {
    m2 -= 2.0 * likelihoods.units_term;
    if (show) {
      real_line("logL: Units of the traits        =", -2.0 * likelihoods.units_term);
      real_line("      -2 logL so far             =", m2);
    }
  }

  e.logl_unpen = -0.5 * m2;
  if (options.penalize) add_penalty(e, model.kkfit(1));
  if (e.invalid) return;
  e.logl = -0.5 * m2;
}

void add_penalty(Evaluation& e, std::int32_t nfit) {
  PenaltiesBlock& pe = penalties;
  if (!penpac.pacpac && pe.ptune == 0.0) return;
  pe.penscale = 1.0 / nfit;
  const std::string& choice = pe.penchoice;
  const bool pac = base::same_text(choice, "PACPAC") || base::same_text(choice, "KORREL");
  const bool kan = base::same_text(choice, "KANEIG");
  if (!pe.kulleib && base::same_text(choice, "CORREL")) pe.penscale /= 10.0;
  double penalty = 0.0;
  bool valid = true;
  if (pac) {
    if (options.randreg) throw ProgrammedStop("pac randreg");
    if (options.principal && !options.daredevil && !given_point_in_factor_form()) throw ProgrammedStop("pac principal");
    valid = pac_penalise(e.mode, penalty, e.x);
  } else if (kan) {
    valid = can_penalise(e.mode, penalty, e.x);
  } else if (base::same_text(choice, "CANEIG")) {
    require_betaords_range();
    can1_penalise(penalty, e.x);
  } else if (base::same_text(choice, "COVARM") || base::same_text(choice, "CORREL")) {
    iwish_penalise(penalty, e.x);
  } else {
    internal_fault("add_penalty: no penalty of the choice \"" + choice + "\"");
  }
  double& m2 = e.minus2logl;
  // A point whose matrices the penalty cannot take (eigenvalues refused,
  // a variance that is not positive, ...) is an invalid point.
  if (!valid || !std::isfinite(penalty)) {
    e.invalid = true;
    m2 = 1e36;
    return;
  }
  pe.penpen = penalty;
  const bool show = options.details || (options.verbose && options.loglikeonly);
  if (pac || kan) {
    if (show) {
      std::cout << base::list_line("logL: Effective sample size      =", penpac.xness(1),
                                   " ", choice);
      std::cout << base::list_line("      Penalty on -2 logL         =", pe.penpen);
      std::cout << base::list_line("      -2 logL so far             =", m2, -0.5 * m2);
      std::cout << base::list_line("      -2 logL + penalty          =", m2 + pe.penpen, -0.5 * (m2 + pe.penpen));
    }
    m2 += pe.penpen;
    return;
  }
  // The penalties are log densities without their constants: a value below
  // 0 is as valid as any other. Each enters with the tuning factor and
  // scale that its derivatives carry.
  penalty *= pe.penscale;
  m2 += pe.ptune * penalty;
  if (show) {
    std::cout << base::list_line("logL: Tuning factor for penalty  =", pe.ptune, " ", choice);
    std::cout << base::list_line("      Penalty                    =", penalty, penalty * pe.ptune, pe.penscale);
    std::cout << base::list_line("      -2 logL so far             =", m2, -0.5 * m2);
  }
}

void get_phenvarmat(Evaluation& e, base::Mat<double>& p) {
  if (options.sigam) throw ProgrammedStop("pac sigam");
  const std::int32_t mfit = numbers.mfit;
  std::int32_t ipos = 0;
  estimates.mestep = 1;
  base::Mat<double> w(mfit, mfit, "phenvar work"), v(mfit, mfit, "phenvar matrix");
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    if (model.kkfit(k) < mfit) {
      MessageBuffer& errl = errorlines.errl;
      errl.put(1, "Calculate phenotypic covariance matrix ");
      errl.put(2, "->  unequal size of components not yet accommodated");
      errl.put(3, "Perhaps shrink towards zero?");
      write_errlines(1, 3, true);
      throw ProgrammedStop("get_phenvarmat");  // not reached
    }
    bool bad = false;
    parvec2covs(e.x, k, ipos, mfit, w, bad);
    if (k >= 1) {
      varpar2var(estimates.para_form(k), mfit, w, v);
    } else {
      v = w;
      chol2resvar(mfit, v);
    }
    for (std::int32_t j = 1; j <= mfit; ++j)
      for (std::int32_t i = 1; i <= mfit; ++i) p(i, j) += v(i, j);
  }
}

void housekeeping(Evaluation& e) {
  LikelihoodsBlock& lk = likelihoods;
  const std::int32_t n = e.n;
  const std::int32_t nrparm = estimates.nrparm;
  // A new factorisation: counted, timed and reported.
  if (e.newfactor) {
    trztimes(0, nullptr, 5, "Log L");
    ++lk.ncall;
    const double secs = std::trunc(times.prev - times.tt0(1));
    const std::int64_t whole = std::isfinite(secs) ? static_cast<std::int64_t>(secs) : 0;
    if (options.verbose) {
      static const base::Format f("(a,i5,3x,f15.3,3x,a,i8)");
      std::cout << f("***log L", lk.ncall, e.logl, "Time", static_cast<long long>(whole));
    }
    if (options.quorl) {
      static const base::Format f("(i5,f22.6,i6)");
      base::TextOutFile out("logL.dat", base::TextOutFile::Mode::append);
      out << f(lk.ncall, e.logl, static_cast<long long>(whole));
      out.commit();
    }
  }

  // The point whose factor is held: recorded again after a factorisation,
  // and cleared under the search types that hold no factor (the type may
  // have changed since the factor was made). A point answered from the
  // held factor, equal to it to rounding, does not replace its record, so
  // that reuses in a row cannot drift from it.
  if (e.newfactor || !search_holds_factor(maximise.search_type)) set_current(n, nrparm, e.x, residualvars.varvecres);

  // The memo: the 20 oldest columns dropped when it is full, then the point
  // unless its log L is that of the newest column.
  if (lk.nlogl == 200) {
    for (std::int32_t c = 21; c <= 200; ++c)
      for (std::int32_t r = 0; r <= n; ++r) lk.likesav(r, c - 20) = lk.likesav(r, c);
    lk.nlogl = 180;
  }
  if (!(e.logl == lk.xlast)) {
    ++lk.nlogl;
    lk.likesav(0, lk.nlogl) = e.logl;
    for (std::int32_t r = 1; r <= nrparm; ++r) lk.likesav(r, lk.nlogl) = residualvars.varvecres(r);
    for (std::int32_t r = nrparm + 1; r <= n; ++r) lk.likesav(r, lk.nlogl) = e.x(r);
    lk.xlast = e.logl;
  }
  options.firstlogl = false;

  const bool left_out = randomvars.eigenvalues_left_out;
  if (!better_best_point(e.logl, left_out)) {
    if (left_out && e.logl > estimates.xbest)
      ScreenAndLog() << base::list_line("log L", e.logl,
                                        "leaves eigenvalues out of a log determinant: not taken as the best point");
    return;
  }
  // A residual matrix given by its elements must be positive definite at
  // the best point; it is tested at its own order.
  if (base::same_text(estimates.para_form(0), "Original") && !options.randreg) {
    const std::int32_t mfit = numbers.mfit, k0 = model.kkfit(0);
    estimates.mestep = 1;
    std::int32_t ibegin = 0;
    base::Mat<double> full(mfit, mfit, "best-point residual");
    base::Vec<double> half(std::max<std::int64_t>(static_cast<std::int64_t>(k0) * (k0 + 1) / 2, 1),
                           "best-point residual half");
    base::Vec<double> eig(std::max(k0, 1), "best-point eigenvalues");
    bool invalid = e.invalid;
    parvec2covs(e.x, 0, ibegin, mfit, full, invalid);
    full2half(full, half, mfit, k0);
    double sum = 0.0;
    std::int32_t ineg = 0;
    eigem(half, eig, numbers.zero, numbers.eigzer, sum, mfit, full, k0, ineg);
    if (ineg >= 1) {
      std::cout << base::list_line(invalid, std::span<const double>(eig.data(), static_cast<std::size_t>(k0)));
      return;
    }
  }
  estimates.xbest = e.logl;
  estimates.xbest_left_out = left_out ? e.logl : std::numeric_limits<double>::quiet_NaN();
  for (std::int32_t i = 1; i <= n; ++i) estimates.parbest(i) = e.x(i);
  if (options.penalize) {
    estimates.bestpen = 0.5 * penalties.penpen;
    estimates.xbest00 = e.logl_unpen;
  }
  // A better point of the same model and data that BestPoint held when the
  // estimation (or single evaluation) began stays in the file while this
  // run's point is below it (keep_stored_bestpoint): a later --best or -c
  // works from it. A point of another model or other data gives way.
  writebestpoint(0, 0);
  base::Vec<double>& save = solutions.solsave;
  if (solutions.solns.allocated()) {
    if (save.allocated())
      for (std::int64_t i = save.lbound(); i <= save.ubound(); ++i)
        if (i >= solutions.solns.lbound() && i <= solutions.solns.ubound()) save(i) = solutions.solns(i);
  } else if (save.allocated()) {
    save.deallocate();
  }
  options.improved = true;
}

}  // namespace likelihood

void loglike(base::Vec<double>& x, std::int32_t n, double& minus2logl, double& logl, std::int32_t mode) {
  using namespace likelihood;
  if (options.details) std::cout << base::list_line("start loglike", mode);
  trztimes(0, nullptr, 0, "");
  logl = -1e36;
  minus2logl = 1e36;
  Evaluation e{x, n, minus2logl, logl, mode};
  options.improved = false;
  if (++likelihoods.lcall > 9999) {
    errorlines.errl.put(1, "Too many likelihoods per iterate - emergency stop");
    write_errlines(1, 1, true);
    throw ProgrammedStop("loglike");  // not reached: write_errlines stops the run
  }

  setget_cfactor(x, n, mode, e.newfactor, true, false, e.found, e.invalid, logl, minus2logl);
  if (e.invalid) {
    likelihoods.current.fill(0.0);
    // The values of an invalid point, whatever the steps left.
    logl = -1e36;
    minus2logl = 1e36;
  }
  if (options.details) {
    if (e.found) std::cout << base::list_line("found", logl);
    if (e.invalid) std::cout << base::list_line("invalid", logl);
  }
  if (e.found || e.invalid) return;

  calc_logl(e);
  if (e.invalid) {
    // The penalty refused the point.
    likelihoods.current.fill(0.0);
    logl = -1e36;
    minus2logl = 1e36;
    if (options.details) std::cout << base::list_line("invalid", logl);
    return;
  }
  if (mode == -2) {
    likelihoods.ypy = 0.0;
    likelihoods.detc = 0.0;
    if (residualvars.detres.allocated()) residualvars.detres.fill(0.0);
    if (randomvars.detran.allocated()) randomvars.detran.fill(0.0);
    likelihoods.current.fill(0.0);
    return;
  }
  if (!options.dense_mme) mmm_backsolve();
  housekeeping(e);
}

}  // namespace tarsil
