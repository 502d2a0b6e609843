// rinverse: the residual covariance matrix between traits and that of the
// PEQ effect from the parameter vector, and for every combination of
// traits recorded together the inverse and log determinant of the residual
// covariance matrix of a subject's records. The derivative matrices are in
// residualcovs_derivs.cpp, the random-regression steps in
// residualcovs_ranreg.cpp, the record-level matrices in
// residualcovs_records.cpp.
#include "covariances/residualcovs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/residualcovs_internal.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "units/data_scale.h"
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace residualcovs {

namespace {

bool residual_fixed() {
  const auto& f = fixparameters.fixedrand;
  return f.allocated() && f.lbound() <= 0 && f.ubound() >= 0 && f(0);
}

// The records of combination icombi, trait by trait.
std::span<const std::int32_t> combination_counts(std::int32_t icombi) {
  return {combinations.nqcombi.col(icombi), static_cast<std::size_t>(numbers.nq)};
}

std::int32_t combination_records(std::int32_t icombi) {
  std::int32_t nobs = 0;
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) nobs += combinations.nqcombi(iq, icombi);
  return nobs;
}

// Residual matrix held fixed at the identity: every inverse is the unit
// matrix and every log determinant 0.
void identity_shortcut(std::int32_t mq) {
  auto& rv = residualvars;
  if (rv.detres.allocated()) rv.detres.fill(0.0);
  if (rv.eei.allocated()) {
    rv.eei.fill(0.0);
    for (std::int32_t c = 1; c <= rv.eei.ncombi(); ++c)
      for (std::int32_t i = 1; i <= rv.eei.order(c); ++i) rv.eei(i, i, c) = 1.0;
  }
  // The matrices themselves, for the readers that form a subject's matrix
  // from them, and the components: variances 1, covariances 0.
  rv.sige.fill(0.0);
  rv.sigr.fill(0.0);
  for (std::int32_t i = 1; i <= mq; ++i) rv.sige(i, i) = 1.0;
  auto& vr = rv.varvecres;
  if (!vr.allocated()) return;
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= mq; ++i)
    for (std::int32_t j = i; j <= mq; ++j) {
      if (model.diagonal(0) && j > i) break;
      if (++ij <= vr.ubound()) vr(ij) = i == j ? 1.0 : 0.0;
    }
}

// The residual matrix is exactly the identity.
bool is_identity(const base::Mat<double>& s, std::int32_t mq) {
  for (std::int32_t i = 1; i <= mq; ++i) {
    if (!(s(i, i) == 1.0)) return false;
    for (std::int32_t j = i + 1; j <= mq; ++j)
      if (!(s(j, i) == 0.0) || !(s(i, j) == 0.0)) return false;
  }
  return true;
}

// Stage 1: the residual matrix. False: leave rinv_muv.
bool residual_stage(Host& h) {
  auto& rv = residualvars;
  const std::int32_t mq = h.mq;
  std::int32_t ij = 0;
  estimates.mestep = 1;
  parvec2covs(h.xvec, 0, ij, mq, h.vv, h.invalid);
  if (h.invalid) {
    if (residual_fixed())
      stop_no_valid_point("The residual covariance matrix is held fixed at values that give",
                          "no valid covariance matrix - please supply admissible values");
    return false;
  }
  if (!base::same_text(estimates.para_form(0), "Original")) h.qmat = h.vv;
  for (std::int32_t j = 1; j <= mq; ++j)
    for (std::int32_t i = 1; i <= mq; ++i) rv.sige(i, j) = h.vv(i, j);
  chol2resvar(mq, rv.sige);

  auto& vr = rv.varvecres;
  ij = 0;
  for (std::int32_t i = 1; i <= mq; ++i)
    for (std::int32_t j = i; j <= mq; ++j) {
      if (model.diagonal(0) && j > i) break;
      ++ij;
      if (vr.allocated() && ij <= vr.ubound()) vr(ij) = rv.sige(i, j);
    }

  // Only a residual matrix held fixed at the identity (with nothing of a
  // PEQ effect added) is the identity for good; a free one is tested anew
  // at every point.
  if (model.identity.allocated() && model.identity.lbound() <= 0)
    model.identity(0) = residual_fixed() && !rv.peq_model && is_identity(rv.sige, mq);

  if (!variances_usable(rv.sige, mq, 1)) {
    h.invalid = true;
    return false;
  }
  return true;
}

// Stage 2: the covariance matrix of the PEQ effect. False: leave.
bool peq_stage(Host& h) {
  auto& rv = residualvars;
  const std::int32_t mq = h.mq;
  rv.sigr.fill(0.0);
  if (!rv.peq_model) return true;
  const std::int32_t kp = rv.krndpeq;
  std::int32_t ioff = estimates.nrparm1;
  parvec2covs(h.xvec, kp, ioff, mq, h.vv, h.invalid);
  if (h.invalid) return false;

  // The matrix itself, or L L' from its factor, by the effect's own word.
  const std::string& word = estimates.para_form(kp);
  base::Mat<double> ww(mq, mq, "ww");
  if (base::same_text(word, "Original") || base::same_text(word, "CanonDec")) {
    ww = h.vv;
  } else {
    h.peq_factor = h.vv;
    for (std::int32_t j = 1; j <= mq; ++j)
      for (std::int32_t i = 1; i <= mq; ++i) {
        double sum = 0.0;
        for (std::int32_t k = 1; k <= mq; ++k) sum += h.vv(i, k) * h.vv(j, k);
        ww(i, j) = sum;
      }
  }
  for (std::int32_t j = 1; j <= mq; ++j)
    for (std::int32_t i = 1; i <= mq; ++i) rv.sigr(i, j) = ww(i, j);

  // Traits without repeated records share no permanent effect.
  const std::int32_t q = model.kkfit(kp);
  for (std::int32_t i = numbers.nq_repeats + 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      rv.sigr(j, i) = 0.0;
      rv.sigr(i, j) = 0.0;
    }

  if (options.details) {
    for (std::int32_t i = 1; i <= numbers.nq; ++i) {
      std::vector<double> row;
      for (std::int32_t j = 1; j <= numbers.nq; ++j) row.push_back(rv.sigr(i, j));
      std::cout << base::format_of("(a,i3,24g13.6)")("sigr", i, std::span<const double>(row));
    }
  }

  auto& vr = rv.varvecres;
  std::int32_t np = estimates.nrparm1;
  for (std::int32_t i = 1; i <= numbers.nq_repeats; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      if (model.diagonal(kp) && j != i) continue;
      ++np;
      if (vr.allocated() && np <= vr.ubound()) vr(np) = ww(j, i);
    }
  return true;
}

// One count in three characters.
std::string i3(std::int32_t v) {
  std::string x = base::format_of("(i3)")(v);
  if (!x.empty() && x.back() == '\n') x.pop_back();
  return x;
}

// Lines 3 (and 4) of the failure messages: the records per trait.
std::int32_t combination_lines(std::int32_t icombi, std::int32_t line) {
  std::string s = "      Combination   =";
  for (std::int32_t iq = 1; iq <= std::min(numbers.nq, 30); ++iq)
    s += i3(combinations.nqcombi(iq, icombi));
  errorlines.errl.set(line, s);
  if (numbers.nq > 30) {
    s.assign(21, ' ');
    for (std::int32_t iq = 31; iq <= numbers.nq; ++iq) s += i3(combinations.nqcombi(iq, icombi));
    errorlines.errl.set(++line, s);
  }
  if (options.repeatedtrue) {
    errorlines.errl.set(++line, "--> this occurs mostly for analyses with repeated records");
    errorlines.errl.set(++line, "    modelling residual covariances incorrectly");
    errorlines.errl.set(++line, "    If so, please look at the SPECIAL options for RPTCOV");
  }
  return line;
}

void report_rank(std::int32_t icombi, std::int32_t nobs, std::int32_t nrank,
                 const base::Vec<double>& work) {
  errorlines.errl.set(1, "***** ERROR : Residual covariance matrix not of full rank");
  errorlines.errl.set(2, base::format_of("(a,i4,a,i4)")("      Dimension   =", nobs,
                                                       " Rank        =", nrank));
  write_errlines(1, combination_lines(icombi, 3), false);
  // The generalised inverse, lower triangle by rows, eight to a line.
  for (std::int32_t i = 1; i <= nobs; ++i) {
    std::string line = i3(i);
    for (std::int32_t j = 1; j <= i; ++j) {
      if (j > 1 && (j - 1) % 8 == 0) line += "\n   ";
      std::string x = base::format_of("(f13.6)")(work(ihmssf(i, j, nobs)));
      x.pop_back();
      line += x;
    }
    std::cout << line << '\n';
  }
}

void report_indefinite(std::int32_t icombi, std::int32_t nobs) {
  errorlines.errl.set(1, "***** ERROR : Residual covariance matrix not positive definite");
  errorlines.errl.set(2, base::format_of("(a,i4)")("      Dimension   =", nobs));
  write_errlines(1, combination_lines(icombi, 3), false);
}

// Stage 3: the inverse and log determinant of every combination kept.
void combination_stage(Host& h) {
  auto& rv = residualvars;
  if (options.carry_tvar) return;
  const double tol = 0.01 * numbers.zero;
  for (std::int32_t icombi = 1; icombi <= combinations.ncombi; ++icombi) {
    const std::int32_t nobs = combination_records(icombi);
    if (nobs > numbers.mobx) continue;
    if (rv.eei.order(icombi) != nobs)
      throw ProgrammedStop(
          "rinverse: the store of residual inverses does not match the trait combinations");
    get_sigres(nobs, numbers.nq, h.mq, combination_counts(icombi), rv.sige, rv.sigr, h.work);
    rv.zzdiag(icombi) = rv.zigdiag;
    double dett = 0.0;
    std::int32_t nrank = 0;
    const ResidInverse r =
        invert_residual(h.work, nobs, rv.zigdiag, tol, rv.eei.block(1, icombi), nobs, dett, nrank);
    if (r == ResidInverse::rank_deficient) {
      report_rank(icombi, nobs, nrank, h.work);
      h.invalid = true;
      return;
    }
    if (r == ResidInverse::not_positive_definite) {
      report_indefinite(icombi, nobs);
      h.invalid = true;
      return;
    }
    rv.detres(icombi) = dett;
  }
}

}  // namespace

bool variances_usable(const base::Mat<double>& sige, std::int32_t mq, std::int32_t step) {
  bool usable = true;
  for (std::int32_t i = 1; i <= mq; ++i) {
    const double v = sige(i, i);
    if (v > 0.0 && std::isfinite(v)) continue;
    usable = false;
    // Held at that value by the elements fixed at zero, or with the whole
    // matrix fixed: no point can ever be valid.
    const auto& fixres = residualvars.fixres;
    const std::int32_t nn = mq * (mq + 1) / 2;
    const std::int32_t q = model.diagonal(0) ? i : nn * (step - 1) + ihmii(i, mq);
    const bool held = fixres.allocated() && q >= fixres.lbound() && q <= fixres.ubound() &&
                      fixres(q);
    if (held || residual_fixed()) {
      std::string name;
      if (model.trait.allocated() && i >= model.trait.lbound() && i <= model.trait.ubound())
        name = base::trim_right(model.trait(i));
      stop_no_valid_point(base::list_line("Residual variance of trait", i, name,
                                          "is held at", v, "(starting value)"),
                          " - no valid point exists: please supply a positive starting value");
    }
  }
  return usable;
}

void stop_no_valid_point(const std::string& line1, const std::string& line2) {
  errorlines.errl.put(1, "***** ERROR : no valid residual covariance matrix can be formed");
  errorlines.errl.set(2, line1);
  errorlines.errl.set(3, line2);
  const std::string place = starting_values_place(0);
  std::int32_t last = 3;
  if (!place.empty()) errorlines.errl.put(++last, "   (the starting values of " + place + ")");
  write_errlines(1, last, true);
  throw ProgrammedStop("rinverse");  // not reached: write_errlines stops the run
}

void rinv_muv(Host& h) {
  const auto& fixed = fixparameters.fixedrand;
  const bool identity = model.identity.allocated() && model.identity(0);
  if (identity && fixed.allocated() && fixed(0) && !residualvars.peq_model) {
    identity_shortcut(h.mq);
    return;
  }
  if (!residual_stage(h)) return;
  if (!peq_stage(h)) return;
  combination_stage(h);
  // Nothing that could move: no valid point exists.
  const std::int32_t kp = residualvars.krndpeq;
  const bool peq_fixed = !residualvars.peq_model ||
                         (fixed.allocated() && kp >= fixed.lbound() && kp <= fixed.ubound() &&
                          fixed(kp));
  if (h.invalid && residual_fixed() && peq_fixed)
    stop_no_valid_point("The residual covariance matrix is held fixed at values that give",
                        "no valid covariance matrix - please supply admissible values");
}

}  // namespace residualcovs

std::vector<std::int32_t> stored_combination_orders() {
  std::vector<std::int32_t> orders(static_cast<std::size_t>(std::max(combinations.ncombi, 0)));
  for (std::int32_t c = 1; c <= combinations.ncombi; ++c) {
    std::int32_t nobs = 0;
    for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) nobs += combinations.nqcombi(iq, c);
    orders[static_cast<std::size_t>(c - 1)] = nobs <= numbers.mobx ? nobs : 0;
  }
  return orders;
}

void alloc_rinverse_store(bool derivatives) {
  auto& rv = residualvars;
  const std::int32_t ncombi = std::max(combinations.ncombi, 0);
  const bool randreg = model.anal_type == 3 || model.anal_type == 4;
  const std::vector<std::int32_t> orders =
      randreg ? std::vector<std::int32_t>() : stored_combination_orders();
  if (!randreg && !options.carry_tvar && !rv.eei.allocated()) rv.eei.allocate(orders, 1);
  if (!rv.detres.allocated()) rv.detres.assign(1, ncombi, 0.0);
  if (!rv.zzdiag.allocated()) rv.zzdiag.assign(1, ncombi, false);
  if (!rv.varvecres.allocated()) rv.varvecres.assign(1, estimates.nrparm, -1.0);
  const std::int32_t nq = numbers.nq;
  if (randreg && !rv.eevec.allocated()) rv.eevec.assign(nq * (nq + 1) / 2, model.rr_resteps, 0.0);
  if (!derivatives) return;

  const std::int32_t nd = estimates.nrderivs;
  const std::int32_t mfit = numbers.mfit;
  if (!rv.rd0.allocated()) rv.rd0.allocate({1, 1, 1}, {mfit, mfit, estimates.nrdend});
  if (randreg && !rv.qqemat.allocated())
    rv.qqemat.allocate({1, 1, 1, 1}, {nq, nq, nd, model.rr_resteps});
  if (options.snipit) return;
  if (!randreg && !options.carry_tvar) {
    if (!rv.rd.allocated()) rv.rd.allocate(orders, nd);
    if (!rv.rdr.allocated()) rv.rdr.allocate(orders, nd);
    if (!rv.llrd.allocated()) rv.llrd.allocate(orders, nd);
  }
  if (!rv.llrd2.allocated()) rv.llrd2.assign(nd, ncombi, true);
  if (!rv.llrdr.allocated()) rv.llrdr.assign(ncombi, nd, true);
  if (!rv.trres1.allocated()) rv.trres1.assign(nd, ncombi, 0.0);
}

void rinverse(base::Vec<double>& xvec, std::int32_t nparm, std::int32_t iopt, bool& invalid) {
  (void)nparm;
  using namespace residualcovs;
  auto& rv = residualvars;
  invalid = false;
  const std::int32_t mq = model.kkfit(0);
  if (!rv.sige.allocated()) rv.sige.allocate(mq, mq);
  if (!rv.sigr.allocated()) rv.sigr.allocate(mq, mq);

  Host h{xvec, iopt, invalid, mq};
  h.qmat.allocate(mq, mq);
  h.vv.allocate(mq, mq);
  if (rv.peq_model) {
    h.peq_factor.allocate(mq, mq);
    h.peq_factor.fill(0.0);
  }
  const std::int32_t type = model.anal_type;
  if (type < 1 || type > 4)
    throw ProgrammedStop("rinverse: analysis type " + std::to_string(type) +
                         " has no residual covariances");
  alloc_rinverse_store(iopt >= 1);
  // The variances that scale the weights are those of this point.
  const std::string weigh = weightedanal.weigh_type.substr(0, 6);
  if (options.weighted && (weigh == "macewt" || weigh == "sirdam")) {
    const std::int32_t mestep = estimates.mestep;
    point_matrices(xvec, weightedanal.point_cov);
    weightedanal.point_x = xvec;
    estimates.mestep = mestep;
    // A variance that scales the weights must be positive at the point:
    // one that is not makes the point invalid (traits without the matrix
    // are refused when the weights are applied).
    const WeightedanalBlock& w = weightedanal;
    for (std::int32_t q = 1; q <= numbers.nq; ++q) {
      const double v = weigh == "macewt" ? weight_variance(w.imace, q, false)
                                         : weight_variance(0, q, false) +
                                               weight_variance(w.iwtsir, q, w.iisir_add != 0) +
                                               weight_variance(w.iwtdam, q, w.iidam_add != 0);
      if (!std::isnan(v) && !(v > 0.0 && std::isfinite(v))) {
        invalid = true;
        return;
      }
    }
  }

  // Room for the largest combination whose inverse is kept, in 8 bytes.
  std::int64_t nwork = 1;
  if (type <= 2)
    for (std::int32_t order : stored_combination_orders())
      nwork = std::max(nwork, static_cast<std::int64_t>(order) * (order + 1) / 2);
  h.work.allocate(nwork);

  if (type <= 2) {
    rinv_muv(h);
    if (iopt >= 1) rdr_matrices(h);
  } else {
    rinv_ranreg(h);
  }
}

}  // namespace tarsil
