// Set-up of the likelihood evaluation: the run-long arrays of the residual
// and random-effect covariance terms and their derivatives, the derivative
// arrays of average-information REML, the memo of evaluated points, the
// penalty arrays of penalised runs, and the starting values of the
// evaluator's counters; and the residual inverse arrays (alloc_resids).
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/residualcovs.h"
#include "estimation/likelihood/setup4like.h"
#include "estimation/likelihood/units_term.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/ddvecs.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/randomvars.h"
#include "state/residualvars.h"

namespace tarsil {

namespace setups {

std::int64_t half_size(std::int64_t n) { return std::max<std::int64_t>(n, 0) * (std::max<std::int64_t>(n, 0) + 1) / 2; }

// The penalty step: the working arrays of penalised estimation.
void penalty_arrays() {
  if (!options.penalize) return;
  // (A penalty the factor form takes by the factors' elements holds every
  // matrix by its factor: covariances/given_rank.h.)
  if (options.principal && !(given_point_in_factor_form() && penalty_carried_in_factor_form())) {
    // Without principal components in the analysis, the form comes from
    // diagonal matrices held on the scale of the logarithms of their
    // variances: say which, and what to give.
    const bool pc_analysis = base::upper(std::string(base::trim_right(model.analysis))).find("PC") != std::string::npos;
    std::string diagonal;
    for (std::int32_t k = 1; k <= numbers.krand && !pc_analysis; ++k)
      if (estimates.logdiagonals.allocated() && k <= estimates.logdiagonals.ubound() && estimates.logdiagonals(k))
        diagonal += (diagonal.empty() ? "\"" : ", \"") + std::string(base::trim_right(model.krandom(k))) + "\"";
    if (!diagonal.empty() && !options.daredevil) {
      MessageBuffer& errl = errorlines.errl;
      errl.set(1, " Penalized estimation (PENALTY line of the SPECIAL block of \"" +
                      std::string(base::trim_right(filenames.parfile)) + "\") of the diagonal covariance matrices " +
                      diagonal);
      errl.set(2, "   (VAR option DIA or DIAG1): these are estimated on the scale of the logarithms of their variances,");
      errl.set(3, "   which a penalty does not take");
      errl.set(4, " ... give run option --nologd (variances on their own scale), or full matrices for them");
      write_errlines(1, 4, false);
    }
    std::cout << base::list_line("PC form with penalty");
    if (!options.daredevil) trz_notyet();
  }
  if (residualvars.peq_model) {
    // A PEQ effect is carried with the residual covariances: its matrix is
    // not one of the random effects' that the penalties take.
    const std::int32_t k = residualvars.krndpeq;
    const std::string name = k >= 1 ? covariance_matrix_name(k) : std::string();
    const std::string effect = name.empty() ? std::string("PEQ") : "\"" + name + "\"";
    const auto& places = model.cov_place;
    const std::string place = !name.empty() && places.allocated() && k <= places.ubound() && !places(k).empty()
                                  ? " (" + places(k) + ")"
                                  : std::string();
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, " Penalized estimation (PENALTY line of the SPECIAL block of \"" +
                    std::string(base::trim_right(filenames.parfile)) + "\") is not available");
    errl.set(2, "   with the covariance option PEQ of the permanent environmental effect " + effect + place + ",");
    errl.set(3, "   which is carried with the residuals");
    errl.set(4, " ... leave out the PENALTY lines, or fit " + effect + " with the option IDE");
    write_errlines(1, 4, false);
    ScreenAndLog() << base::list_line("peq model with penalty");
    trz_notyet();
  }
  PenaltiesBlock& pe = penalties;
  PenpacBlock& pp = penpac;
  // Canonical eigenvalues, correlations and partial autocorrelations of
  // matrices of order 1 leave nothing to penalise (the spread of a single
  // eigenvalue is 0, a correlation matrix of order 1 is 1): such a run
  // would end as if unpenalised, whatever the tuning factor.
  if (numbers.mfit < 2 && !base::same_text(pe.penchoice, "COVARM")) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, " Penalized estimation: the penalty \"" + std::string(base::trim_right(pe.penchoice)) +
                    "\" (SPECIAL block, PENALTY line) needs covariance matrices");
    errl.set(2,
             "   of two or more traits, but every covariance matrix of this model has order 1 (ANALYSIS UNI or MUV 1)");
    errl.set(3, " ... give a model of two or more traits, the penalty COVARM, or leave out the PENALTY lines");
    write_errlines(1, 3, true);
  }
  const std::int64_t mfit = std::max(numbers.mfit, 0), krand = std::max(numbers.krand, 0);
  const std::int64_t nparm = std::max(estimates.nparm, 0), npp = half_size(nparm);
  if (!pe.caneig.allocated()) reported_alloc("caneig", {mfit}, [&] { pe.caneig.assign(1, mfit, 0.0); });
  const std::int64_t first = pp.make_target ? -1 : 0;
  auto per_matrix = [&](base::ArrayND<double, 3>& a) {
    reported_alloc(a.name().c_str(), {mfit, mfit, krand - first + 1}, [&] {
      a.allocate({1, 1, first}, {mfit, mfit, krand});
      a.fill(0.0);
    });
  };
  auto per_parameter = [&](base::ArrayND<double, 3>& a, std::int64_t count) {
    reported_alloc(a.name().c_str(), {mfit, mfit, count}, [&] {
      a.allocate({1, 1, 1}, {mfit, mfit, count});
      a.fill(0.0);
    });
  };
  for (auto* a : {&pe.pensig, &pe.pensiginv, &pe.pencorr, &pe.penprod}) per_matrix(*a);
  if (!pe.td00.allocated()) per_parameter(pe.td00, nparm);
  per_parameter(pe.d1sinv, nparm);
  if (!pe.ddsig.allocated()) per_parameter(pe.ddsig, nparm);
  pe.ddsig.fill(0.0);
  per_matrix(pe.penss);
  reported_alloc("d1pen", {nparm}, [&] { pp.d1pen.assign(1, nparm, 0.0); });
  reported_alloc("d2pen", {npp}, [&] { pp.d2pen.assign(1, npp, 0.0); });
  if (base::same_text(pe.penchoice, "PACPAC") || base::same_text(pe.penchoice, "KORREL")) {
    per_parameter(pp.d1corr, nparm);
    per_parameter(pp.d2corr, npp);
    per_parameter(pp.d1ss, nparm);
    per_parameter(pp.d2ss, npp);
    per_parameter(pp.d1pac, nparm);
    per_parameter(pp.d2pac, npp);
    per_matrix(pp.ppac);
    if (pp.make_target) {
      per_parameter(pp.d1tau, nparm);
      per_parameter(pp.d2tau, npp);
    }
  }
}

}  // namespace setups

void setup4like() {
  ResidualvarsBlock& rv = residualvars;
  RandomvarsBlock& rn = randomvars;
  const std::int64_t mfit = std::max(numbers.mfit, 0), krand = std::max(numbers.krand, 0);
  const std::int64_t nparm = std::max(estimates.nparm, 0), npp = setups::half_size(nparm);
  const std::int64_t nrparm = std::max(estimates.nrparm, 0), ncombi = std::max(combinations.ncombi, 0);
  const std::int64_t nrderivs = std::max(estimates.nrderivs, 0), nrdend = std::max(estimates.nrdend, 0);
  const std::int64_t mobx = std::max(numbers.mobx, 0), mobs = std::max(numbers.mobs, 0);
  const bool randreg = model.anal_type == 3 || model.anal_type == 4;
  // Derivatives of the residual covariance matrices (of the largest order
  // of any matrix), not in a run that only solves (rinverse sets them up
  // when asked for them).
  if (!rv.rd0.allocated() && !options.bluponly)
    reported_alloc("RD0", {mfit, mfit, nrdend}, [&] { rv.rd0.allocate({1, 1, 1}, {mfit, mfit, nrdend}); });
  if (!options.snipit) {
    if (!options.carry_tvar && !randreg) {
      // Per trait combination, blocks of the combination's own order (see
      // the residual store).
      const std::vector<std::int32_t> orders = stored_combination_orders();
      const auto nd = static_cast<std::int32_t>(nrderivs);
      if (!rv.rd.allocated())
        reported_alloc(
            "RD", {mobx, mobx, nrderivs, ncombi}, [&] { rv.rd.allocate(orders, nd); }, true);
      if (!rv.rdr.allocated())
        reported_alloc("RDR", {mobx, mobx, ncombi, nrderivs}, [&] { rv.rdr.allocate(orders, nd); });
      if (!rv.llrd.allocated())
        reported_alloc("LLRD", {mobx, mobx, nrderivs, ncombi}, [&] { rv.llrd.allocate(orders, nd); });
    }
    reported_alloc("LLRD2", {nrderivs, ncombi}, [&] { rv.llrd2.assign(nrderivs, ncombi, true); });
    reported_alloc("LLRDR", {ncombi, nrderivs}, [&] { rv.llrdr.assign(ncombi, nrderivs, true); });
    if (!rv.trres1.allocated())
      reported_alloc("trres1", {nrderivs, ncombi}, [&] { rv.trres1.assign(nrderivs, ncombi, 0.0); });
  }
  alloc_resids();
  if (!ddvecs.rdnow.allocated() && (options.carry_tvar || mobx < mobs))
    reported_alloc("RDNOW", {mobs, mobs}, [&] { ddvecs.rdnow.assign(mobs, mobs, 0.0); });
  if (randreg) {
    const std::int64_t nq = std::max(numbers.nq, 0), steps = std::max(model.rr_resteps, 0);
    if (!rv.eevec.allocated())
      reported_alloc("eevec", {nq * (nq + 1) / 2, steps}, [&] { rv.eevec.assign(nq * (nq + 1) / 2, steps, 0.0); });
    if (!rv.qqemat.allocated())
      reported_alloc("qqemat", {nq, nq, nrderivs, steps}, [&] {
        rv.qqemat.allocate({1, 1, 1, 1}, {nq, nq, nrderivs, steps});
      });
  }

  // The random-effect covariance terms and their derivatives, for the
  // parameters ngdstrt+1..ngdend.
  if (!rn.sigs.allocated()) {
    // Not in a marker-effects run, which holds no matrix of the order
    // squared of its markers (its mode forms the inverses it takes, and
    // g_inverse takes the store where a model sends the run there).
    if (!options.snpblup)
      reported_alloc("sigs", {mfit, mfit, krand}, [&] { rn.sigs.allocate({1, 1, 1}, {mfit, mfit, krand}); });
    reported_alloc("detran", {krand}, [&] { rn.detran.assign(1, krand, 0.0); });
  }
  // log L of the user's records from that of the standard ones, once the
  // store of the matrices is there: whether a matrix is held as its factor
  // in the design asks for it (the dense equations, which take no order,
  // have formed no inverse before).
  set_logl_units_term();
  const std::int64_t k0 = estimates.ngdstrt + 1, k1 = estimates.ngdend, nk = std::max<std::int64_t>(k1 - k0 + 1, 0);
  reported_alloc("detl", {krand}, [&] { rn.detl.assign(1, krand, 0.0); });
  // The derivatives (one matrix of the largest order per parameter) only
  // where the run estimates: a run that solves at given matrices takes
  // none (they would grow with the cube of the order, 8e9 values for a
  // marker effect of 2000 markers), and a later request sets them up
  // (g_inverse).
  if (!options.bluponly) {
    auto derivative = [&](base::ArrayND<double, 3>& a) {
      if (!a.allocated())
        reported_alloc(a.name().c_str(), {mfit, mfit, nk}, [&] { a.allocate({1, 1, k0}, {mfit, mfit, k1}); });
    };
    derivative(rn.td);
    if (!rn.trran1.allocated()) reported_alloc("trran1", {nk}, [&] { rn.trran1.assign(k0, k1, 0.0); });
    derivative(rn.td0);
    if (!rn.lltd.allocated())
      reported_alloc("lltd", {mfit, mfit, nk}, [&] { rn.lltd.allocate({1, 1, k0}, {mfit, mfit, k1}); });
    derivative(rn.tdcc);
    if (!rn.trran1cc.allocated()) reported_alloc("trran1cc", {nk}, [&] { rn.trran1cc.assign(k0, k1, 0.0); });
    derivative(rn.td0cc);
    rn.td0.fill(0.0);
  }

  // The derivative arrays of average-information REML: for its roads, and
  // for the EM, Powell and simplex roads, penalised or not, which end with
  // AI-REML from their best point.
  const std::int32_t t = maximise.search_type;
  if ((t == 1 || t == 2 || t == 3 || t == 5 || t == 6 || t == 8 || t == 9 || t == 10) && !options.bluponly) {
    DerivsBlock& d = derivs;
    for (auto* v : {&d.devc, &d.devl1, &d.der1, &d.newtsteps, &d.grad, &d.devcc})
      reported_alloc(v->name().c_str(), {nparm}, [&] { v->assign(1, nparm, 0.0); });
    for (auto* v : {&d.dypy2, &d.devl2, &d.der2, &d.der22, &d.hess})
      reported_alloc(v->name().c_str(), {npp}, [&] { v->assign(1, npp, 0.0); });
    reported_alloc("tied_to", {nparm}, [&] { d.tied_to.assign(1, nparm, 0); });
    d.ntied = 0;
  }

  // The memo of evaluated points, the trial vector and the held point.
  LikelihoodsBlock& lk = likelihoods;
  reported_alloc("likesav", {nparm + 1, 200}, [&] {
    lk.likesav.allocate(0, nparm, 1, 200);
    lk.likesav.fill(0.0);
  });
  reported_alloc("parnew", {nparm}, [&] { estimates.parnew.assign(1, nparm, 0.0); });
  reported_alloc("current", {nparm}, [&] { lk.current.assign(1, nparm, 0.0); });
  if (!rv.varvecres.allocated()) reported_alloc("varvecres", {nrparm}, [&] { rv.varvecres.assign(1, nrparm, -1.0); });
  rv.varvecres.fill(-1.0);

  setups::penalty_arrays();

  lk.ncall = lk.nreuse = lk.nlogl = lk.nfactor = 0;
  estimates.xbest = -5e35;
  lk.current.fill(0.0);
  if (!estimates.parbest.allocated()) estimates.parbest.assign(1, nparm, 0.0);
  estimates.parbest.fill(0.0);
  lk.xlast = -5e35;
}

void alloc_resids() {
  ResidualvarsBlock& rv = residualvars;
  const std::int64_t ncombi = std::max(combinations.ncombi, 0), mobx = std::max(numbers.mobx, 0);
  const std::int64_t nrparm = std::max(estimates.nrparm, 0);
  const bool randreg = model.anal_type == 3 || model.anal_type == 4;
  if (!options.carry_tvar && !randreg && !rv.eei.allocated()) {
    const std::vector<std::int32_t> orders = stored_combination_orders();
    reported_alloc("EEI", {mobx, mobx, ncombi}, [&] { rv.eei.allocate(orders, 1); }, true);
  }
  if (!rv.detres.allocated()) reported_alloc("detres", {ncombi}, [&] { rv.detres.assign(1, ncombi, 0.0); });
  if (!rv.zzdiag.allocated()) reported_alloc("zzdiag", {ncombi}, [&] { rv.zzdiag.assign(1, ncombi, false); });
  if (!rv.varvecres.allocated()) reported_alloc("varvecres", {nrparm}, [&] { rv.varvecres.assign(1, nrparm, -1.0); });
  rv.varvecres.fill(-1.0);
}

}  // namespace tarsil
