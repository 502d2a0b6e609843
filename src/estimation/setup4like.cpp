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
#include "covariances/residualcovs.h"
#include "estimation/setup4like.h"
#include "main/trzroutines.h"
#include "state/combinations.h"
#include "state/ddvecs.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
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

// Brings a 64-bit extent into the range the allocation report takes: a negative one becomes 0, one
// above 2147483647 becomes that limit. With 70000 parameters half_size gives 2450035000, reported
// as 2147483647. The arrays themselves are allocated with the unclamped values.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, 2147483647));
}

// Runs alloc, reporting a failure through the allocation report with the
// array's name and extents (announced first as a large array in details
// mode when announce is set).
template <class F>
void take(const char* name, std::initializer_list<std::int64_t> extents, F&& alloc, bool announce = false) {
  // The extents serve the announcement and the report alone; alloc sets the real bounds itself, so
  // a change to one must be made in the other by hand.
  std::vector<std::int32_t> dims;
  for (std::int64_t e : extents) dims.push_back(clamp32(e));
  const auto lname = static_cast<std::int32_t>(std::string(name).size());
  const auto ndim = static_cast<std::int32_t>(dims.size());
  if (announce && options.details) trz_tryalloc(name, lname, ndim, dims);
  std::int32_t status = 0;
  try {
    // Only a ProgrammedStop is turned into status 1; another exception passes through and the
    // report is not reached. On success the report is still called, with status 0.
    alloc();
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  trz_noalloc(status, name, lname, ndim, dims);
}

// Elements in one triangle of a symmetric matrix of order n, diagonal included: 4 gives 10. A
// negative n counts as 0.
std::int64_t half_size(std::int64_t n) { return std::max<std::int64_t>(n, 0) * (std::max<std::int64_t>(n, 0) + 1) / 2; }

// The penalty step: the working arrays of penalised estimation.
void penalty_arrays() {
  if (!options.penalize) return;
  if (options.principal) {
    std::cout << base::list_line("PC form with penalty");
    // The daredevil option passes over this call for the PC form only; the peq model below makes
    // it regardless.
    if (!options.daredevil) trz_notyet();
  }
  if (residualvars.peq_model) {
    std::cout << base::list_line("peq model with penalty");
    trz_notyet();
  }
  PenaltiesBlock& pe = penalties;
  PenpacBlock& pp = penpac;
  const std::int64_t mfit = std::max(numbers.mfit, 0), krand = std::max(numbers.krand, 0);
  const std::int64_t nparm = std::max(estimates.nparm, 0), npp = half_size(nparm);
  if (!pe.caneig.allocated()) take("caneig", {mfit}, [&] { pe.caneig.assign(1, mfit, 0.0); });
  // With make_target each per-matrix array gets one more plane, numbered -1, before plane 0: for
  // krand = 2 the planes are -1 to 2, four in all, against 0 to 2 without it.
  const std::int64_t first = pp.make_target ? -1 : 0;
  // Makes no test for an existing array, so each set-up sizes these anew and zeroes them; callers
  // that want to keep an array must test first, as is done for td00.
  auto per_matrix = [&](base::ArrayND<double, 3>& a) {
    take(a.name().c_str(), {mfit, mfit, krand - first + 1}, [&] {
      a.allocate({1, 1, first}, {mfit, mfit, krand});
      a.fill(0.0);
    });
  };
  // count is nparm for first derivatives and npp for second ones, where each plane belongs to a
  // pair of parameters.
  auto per_parameter = [&](base::ArrayND<double, 3>& a, std::int64_t count) {
    take(a.name().c_str(), {mfit, mfit, count}, [&] {
      a.allocate({1, 1, 1}, {mfit, mfit, count});
      a.fill(0.0);
    });
  };
  for (auto* a : {&pe.pensig, &pe.pensiginv, &pe.pencorr, &pe.penprod}) per_matrix(*a);
  if (!pe.td00.allocated()) per_parameter(pe.td00, nparm);
  per_parameter(pe.d1sinv, nparm);
  if (!pe.ddsig.allocated()) per_parameter(pe.ddsig, nparm);
  // Zeroed even when the array was kept from an earlier set-up, whereas a kept td00 retains its
  // values.
  pe.ddsig.fill(0.0);
  per_matrix(pe.penss);
  take("d1pen", {nparm}, [&] { pp.d1pen.assign(1, nparm, 0.0); });
  take("d2pen", {npp}, [&] { pp.d2pen.assign(1, npp, 0.0); });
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

// Can run more than once: arrays behind an allocated() test keep their earlier bounds, so the
// model's dimensions must not grow between calls, while the others are made anew. It also wipes
// the best point, so it has to come before a search and not between a search and the checks of its
// end.
void setup4like() {
  using setups::take;
  ResidualvarsBlock& rv = residualvars;
  RandomvarsBlock& rn = randomvars;
  const std::int64_t mfit = std::max(numbers.mfit, 0), krand = std::max(numbers.krand, 0);
  const std::int64_t nparm = std::max(estimates.nparm, 0), npp = setups::half_size(nparm);
  const std::int64_t nrparm = std::max(estimates.nrparm, 0), ncombi = std::max(combinations.ncombi, 0);
  const std::int64_t nrderivs = std::max(estimates.nrderivs, 0), nrdend = std::max(estimates.nrdend, 0);
  const std::int64_t mobx = std::max(numbers.mobx, 0), mobs = std::max(numbers.mobs, 0);
  const bool randreg = model.anal_type == 3 || model.anal_type == 4;

  // Derivatives of the residual covariance matrices.
  if (!rv.rd0.allocated())
    take("RD0", {mfit, mfit, nrdend}, [&] { rv.rd0.allocate({1, 1, 1}, {mfit, mfit, nrdend}); });
  if (!options.snipit) {
    if (!options.carry_tvar && !randreg) {
      // Per trait combination, blocks of the combination's own order (see
      // the residual store).
      const std::vector<std::int32_t> orders = stored_combination_orders();
      const auto nd = static_cast<std::int32_t>(nrderivs);
      // The extents named here are the upper bounds with every block of order mobx; the storage
      // itself follows the orders of the combinations and may be smaller.
      if (!rv.rd.allocated()) take("RD", {mobx, mobx, nrderivs, ncombi}, [&] { rv.rd.allocate(orders, nd); }, true);
      if (!rv.rdr.allocated()) take("RDR", {mobx, mobx, ncombi, nrderivs}, [&] { rv.rdr.allocate(orders, nd); });
      if (!rv.llrd.allocated()) take("LLRD", {mobx, mobx, nrderivs, ncombi}, [&] { rv.llrd.allocate(orders, nd); });
    }
    // These flags are set back to true at each set-up, unlike trres1, which is left alone once
    // allocated.
    take("LLRD2", {nrderivs, ncombi}, [&] { rv.llrd2.assign(nrderivs, ncombi, true); });
    take("LLRDR", {ncombi, nrderivs}, [&] { rv.llrdr.assign(ncombi, nrderivs, true); });
    if (!rv.trres1.allocated()) take("trres1", {nrderivs, ncombi}, [&] { rv.trres1.assign(nrderivs, ncombi, 0.0); });
  }
  // Outside the snipit test, so the inverse arrays exist with that option too.
  alloc_resids();
  if (!ddvecs.rdnow.allocated() && (options.carry_tvar || mobx < mobs))
    take("RDNOW", {mobs, mobs}, [&] { ddvecs.rdnow.assign(mobs, mobs, 0.0); });
  if (randreg) {
    const std::int64_t nq = std::max(numbers.nq, 0), steps = std::max(model.rr_resteps, 0);
    // One packed triangle per step, 6 elements for nq = 3; qqemat below holds full squares
    // instead, for each derivative and step.
    if (!rv.eevec.allocated()) take("eevec", {nq * (nq + 1) / 2, steps}, [&] { rv.eevec.assign(nq * (nq + 1) / 2, steps, 0.0); });
    if (!rv.qqemat.allocated())
      take("qqemat", {nq, nq, nrderivs, steps}, [&] { rv.qqemat.allocate({1, 1, 1, 1}, {nq, nq, nrderivs, steps}); });
  }

  // The random-effect covariance terms and their derivatives, for the
  // parameters ngdstrt+1..ngdend.
  if (!rn.sigs.allocated()) {
    take("sigs", {mfit, mfit, krand}, [&] { rn.sigs.allocate({1, 1, 1}, {mfit, mfit, krand}); });
    take("detran", {krand}, [&] { rn.detran.assign(1, krand, 0.0); });
  }
  // The last index is the parameter's own number, not a count from 1: ngdstrt = 6 and ngdend = 9
  // give bounds 7 to 9 and nk = 3. Code that loops over these arrays must use the same bounds.
  const std::int64_t k0 = estimates.ngdstrt + 1, k1 = estimates.ngdend, nk = std::max<std::int64_t>(k1 - k0 + 1, 0);
  auto derivative = [&](base::ArrayND<double, 3>& a) {
    if (!a.allocated()) take(a.name().c_str(), {mfit, mfit, nk}, [&] { a.allocate({1, 1, k0}, {mfit, mfit, k1}); });
  };
  derivative(rn.td);
  take("detl", {krand}, [&] { rn.detl.assign(1, krand, 0.0); });
  if (!rn.trran1.allocated()) take("trran1", {nk}, [&] { rn.trran1.assign(k0, k1, 0.0); });
  derivative(rn.td0);
  if (!rn.lltd.allocated()) take("lltd", {mfit, mfit, nk}, [&] { rn.lltd.allocate({1, 1, k0}, {mfit, mfit, k1}); });
  derivative(rn.tdcc);
  if (!rn.trran1cc.allocated()) take("trran1cc", {nk}, [&] { rn.trran1cc.assign(k0, k1, 0.0); });
  derivative(rn.td0cc);
  // Needed because derivative() leaves a kept array as it was; of the arrays it handles, td0 alone
  // is cleared here.
  rn.td0.fill(0.0);

  // The derivative arrays of average-information REML.
  const std::int32_t t = maximise.search_type;
  // Other search types get no derivative arrays here, which is why information_by_differences
  // tests that der2 is allocated and holds n(n+1)/2 elements before it fills it.
  if (t == 1 || t == 6 || t == 8) {
    DerivsBlock& d = derivs;
    for (auto* v : {&d.devc, &d.devl1, &d.der1, &d.newtsteps, &d.grad, &d.devcc})
      take(v->name().c_str(), {nparm}, [&] { v->assign(1, nparm, 0.0); });
    for (auto* v : {&d.dypy2, &d.devl2, &d.der2, &d.der22, &d.hess})
      take(v->name().c_str(), {npp}, [&] { v->assign(1, npp, 0.0); });
    take("fixpar", {nparm}, [&] { d.fixpar.assign(1, nparm, false); });
    take("fixpos", {nparm}, [&] { d.fixpos.assign(1, nparm, 0); });
    take("vixpos", {nparm}, [&] { d.vixpos.assign(1, nparm, 0); });
  }

  // The memo of evaluated points, the trial vector and the held point.
  LikelihoodsBlock& lk = likelihoods;
  // Rows run from 0, so each of the 200 columns has room for one value besides the nparm
  // parameters.
  take("likesav", {nparm + 1, 200}, [&] {
    lk.likesav.allocate(0, nparm, 1, 200);
    lk.likesav.fill(0.0);
  });
  take("parnew", {nparm}, [&] { estimates.parnew.assign(1, nparm, 0.0); });
  take("current", {nparm}, [&] { lk.current.assign(1, nparm, 0.0); });
  if (!rv.varvecres.allocated()) take("varvecres", {nrparm}, [&] { rv.varvecres.assign(1, nrparm, -1.0); });
  rv.varvecres.fill(-1.0);

  setups::penalty_arrays();

  lk.ncall = lk.nreuse = lk.nlogl = lk.nfactor = 0;
  // Far below a log L met in practice, so the first evaluated point can replace it as the best.
  // Until then parbest, zeroed below, is no evaluated point.
  estimates.xbest = -5e35;
  lk.current.fill(0.0);
  if (!estimates.parbest.allocated()) estimates.parbest.assign(1, nparm, 0.0);
  estimates.parbest.fill(0.0);
  lk.xlast = -5e35;
}

// Safe to repeat: existing arrays are kept and only varvecres is reset, to -1 throughout.
void alloc_resids() {
  using setups::take;
  ResidualvarsBlock& rv = residualvars;
  const std::int64_t ncombi = std::max(combinations.ncombi, 0), mobx = std::max(numbers.mobx, 0);
  const std::int64_t nrparm = std::max(estimates.nrparm, 0);
  const bool randreg = model.anal_type == 3 || model.anal_type == 4;
  if (!options.carry_tvar && !randreg && !rv.eei.allocated()) {
    const std::vector<std::int32_t> orders = stored_combination_orders();
    // The same block store as RD, with a single block for each combination in place of one per
    // derivative.
    take("EEI", {mobx, mobx, ncombi}, [&] { rv.eei.allocate(orders, 1); }, true);
  }
  if (!rv.detres.allocated()) take("detres", {ncombi}, [&] { rv.detres.assign(1, ncombi, 0.0); });
  if (!rv.zzdiag.allocated()) take("zzdiag", {ncombi}, [&] { rv.zzdiag.assign(1, ncombi, false); });
  if (!rv.varvecres.allocated()) take("varvecres", {nrparm}, [&] { rv.varvecres.assign(1, nrparm, -1.0); });
  rv.varvecres.fill(-1.0);
}

}  // namespace tarsil
