// The data part of the derivative of the coefficient matrix for a
// parameter of a reduced-rank (principal component) random effect: the
// factor of the effect's covariance matrix sits in the design, so a
// parameter acts through the design alone, dC = dW'R^-1 W + W'R^-1 dW and
// dr = dW'R^-1 y, assembled in one pass over the data from the derivative
// rows of the records.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "equations/assembly/spline_factor_rows.h"
#include "equations/assembly/spline_structure.h"
#include "equations/recoding/recodedata.h"
#include "estimation/derivatives/derivatives.h"
#include "services/trzroutines.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/dense/dense_equations.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/orders.h"
#include "state/options.h"
#include "state/randomvars.h"
#include "state/sparse.h"

namespace tarsil {

namespace derivprinc {

// The row of the derivative matrix hh that belongs to the effect at place
// jrand of trait iq's list (the trait's row of the matrix), with the
// partner's rows after the first effect's for a correlated pair.
std::int32_t hh_row(std::int32_t jrand, std::int32_t iq, bool partner) {
  std::int32_t row = model.iqrun(iq, jrand);
  if (partner) row += model.add_sigam(jrand, iq);
  return row;
}

}  // namespace derivprinc

void d1vec_combs_muv(std::int32_t irand, std::int32_t nrows, std::int32_t ncols, const base::Mat<double>& hh) {
  DdvecsBlock& dv = ddvecs;
  const std::int32_t meff = std::max(numbers.meff, 1), mobs = std::max(numbers.mobs, 1);
  const std::int32_t ncombi = std::max(combinations.ncombi, 1);
  if (!dv.d1_all.allocated()) {
    const std::int32_t dims[3] = {meff, mobs, ncombi};
    if (options.details) trz_tryalloc("D1_ALL", 6, 3, dims);
    std::int32_t status = 0;
    try {
      dv.d1_all.allocate(meff, mobs, ncombi);
    } catch (const ProgrammedStop&) {
      status = 1;
    }
    trz_noalloc(status, "D1_ALL", 6, 3, dims);
  }
  dv.d1_all.fill(0.0);
  for (std::int32_t icomb = 1; icomb <= combinations.ncombi; ++icomb) {
    std::int32_t iobs0 = 0;
    for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) {
      const std::int32_t nrec = combinations.nqcombi(iq, icomb);
      for (const bool partner : {false, true}) {
        if (partner && !options.sigam) break;
        const std::int32_t jrand = partner ? model.kranno2(irand, iq) : model.kranno(irand, iq);
        if (jrand <= 0) continue;
        const std::int32_t row = derivprinc::hh_row(jrand, iq, partner);
        if (row < 1 || row > nrows)
          internal_fault("d1vec_combs_muv: trait " + std::to_string(iq) + " has no row of the derivative of the " +
                         "factor of random effect " + std::to_string(irand));
        for (std::int32_t iobs = iobs0 + 1; iobs <= iobs0 + nrec; ++iobs)
          for (std::int32_t c = 1; c <= ncols; ++c) dv.d1_all(dv.kkst(jrand, iq) + c, iobs, icomb) = hh(row, c);
      }
      iobs0 += nrec;
    }
  }
}

void d1_row2qhq(std::int32_t irand, std::int32_t jrand, std::int32_t iq, std::int32_t iobs) {
  if (jrand <= 0) return;
  const DdvecsBlock& dv = ddvecs;
  const DatavecsBlock& d = datavecs;
  const base::Vec<double>& row = sparse.row;
  const base::Vec<bool>& lrow = sparse.lrow;
  // (The row runs over the record's equations and the genetic groups'
  // appended to them, whose coefficients hold no factor of irand but whose
  // products with the record's design do.)
  const std::int32_t last = numbers.lim1 + (geneticgroups.gengroups ? d.nrgg : d.nr);
  const std::int32_t k0 = dv.kkst(jrand, iq);
  for (std::int32_t k = k0 + 1; k <= k0 + model.krfit(irand); ++k) {
    const double v = dv.d1vec(k, iobs);
    if (v == 0.0) continue;
    const std::int32_t m = d.ieqnr(k, iobs);
    if (m < 1) continue;  // a position without an equation
    double* q = sparse.qhq.ptr(0, m);
    if (v == 1.0) {
      for (std::int32_t j = 0; j <= last; ++j)
        if (lrow(j)) q[j] += row(j);
    } else {
      for (std::int32_t j = 0; j <= last; ++j)
        if (lrow(j)) q[j] += row(j) * v;
    }
  }
}

namespace {

// The same for the derivative rows of the record's genetic-group slots
// (the proportions times the derivative of the groups' factor), whose
// local equations follow the record's: nr + 1 .. nr + ngg2.
void d1_groups2qhq(std::int32_t iq, std::int32_t iobs) {
  const DdvecsBlock& dv = ddvecs;
  const DatavecsBlock& d = datavecs;
  const base::Vec<double>& row = sparse.row;
  const base::Vec<bool>& lrow = sparse.lrow;
  const std::int32_t last = numbers.lim1 + d.nrgg;
  const std::int32_t k0 = dv.kkst(numbers.nrand(iq) + 1, iq);
  for (std::int32_t g = 1; g <= d.ngg2; ++g) {
    const double v = dv.d1vec(k0 + g, iobs);
    if (v == 0.0 || d.jvec(d.nr + g) < 1) continue;
    double* q = sparse.qhq.ptr(0, d.nr + g);
    for (std::int32_t j = 0; j <= last; ++j)
      if (lrow(j)) q[j] += row(j) * v;
  }
}

// The derivative rows of record iobs's covariables for parameter ipar of
// a penalised spline in the factor form (spline_factor_rows.h): dW on the
// equations of the spline's coefficients, dx = dT(e, m) times the range
// part of the basis values. A_k = dW'R^-1 W goes to the covariables'
// right-hand sides, their block (both A_k and A_k' there, so its
// diagonal twice) and their couplings with the subject's equations.
void spline_d1_row(std::int32_t ieff, std::int32_t ipar, std::int32_t iobs) {
  thread_local std::vector<std::pair<std::int32_t, double>> design;
  spline_design_derivative(iobs, ieff, [&](std::int32_t e, std::int32_t m) { return randomvars.td0(e, m, ipar); },
                           design);
  if (design.empty()) return;
  const base::Vec<double>& row = sparse.row;
  const base::Vec<bool>& lrow = sparse.lrow;
  const std::int32_t lim1 = numbers.lim1, nr = datavecs.nrgg;
  // (The dense store holds the diagonal of A_k once: ypy_princ_der1
  // doubles it.)
  const double diagonal = options.dense_mme ? 1.0 : 2.0;
  for (const auto& [q, dx] : design) {
    const std::int32_t enew = orders.ieqnew(q + mmequations.cv_minus);
    if (enew > 0) sparse.xrhs(enew) += dx * row(0);
    for (std::int32_t k = 1; k <= lim1; ++k) {
      if (!lrow(k)) continue;
      if (k == q)
        sparse.xhx(q, q) += diagonal * dx * row(q);
      else
        sparse.xhx(std::min(k, q), std::max(k, q)) += dx * row(k);
    }
    for (std::int32_t m = 1; m <= nr; ++m)
      if (lrow(lim1 + m)) sparse.qhq(q, m) += dx * row(lim1 + m);
  }
}

}  // namespace

void mmm_princ_der1(std::int32_t ipar, std::int32_t ieff, std::int32_t nrow, std::int32_t ncol) {
  if (options.canrreg) {
    ScreenAndLog() << " canrreg princ_der1\n";
    trz_notyet();
  }
  base::Mat<double> hh(std::max(nrow, 1), std::max(ncol, 1), "hh princ");
  hh.fill(0.0);
  // (The explicit genetic groups' effect has no slots of its own: its
  // factor enters the records through their group slots, whose derivative
  // rows get_dvec_muv forms.)
  const bool groups = geneticgroups.gengroups && ieff == geneticgroups.krndggrp;
  // (A penalised spline in the factor form has no slots of its own: its
  // factor enters the records through their covariables.)
  const bool spline = spline_factor_rows.active() && is_spline_effect(ieff);
  if (spline && model.anal_type > 2)
    internal_fault("mmm_princ_der1: a penalised spline in the factor form outside univariate and multivariate "
                   "analyses");
  if (!groups && !spline)
    for (std::int32_t j = 1; j <= ncol; ++j)
      for (std::int32_t k = 1; k <= nrow; ++k) hh(k, j) = randomvars.td0(k, j, ipar);
  if (model.anal_type <= 2 && !spline) d1vec_combs_muv(ieff, nrow, ncol, hh);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  bool flag = false;
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    get_recdata(isubj, 52, 53);
    clear_qhq();
    const std::int32_t nobs = datavecs.nobs;
    if (model.anal_type == 1 || model.anal_type == 2) {
      get_dvec_muv(spline ? 0 : ipar, datavecs.icombi);
      get_rinv_muv(0, datavecs.icombi, nobs, flag);
      if (options.weighted) scale_obs(ipar);
      for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
        const std::int32_t iq = datavecs.ynq(iobs);
        if (spline) {
          get_row(iobs, iq, sparse.row, sparse.lrow);
          spline_d1_row(ieff, ipar, iobs);
          continue;
        }
        const std::int32_t jrand = model.kranno(ieff, iq);
        const std::int32_t jrand2 = options.sigam ? model.kranno2(ieff, iq) : 0;
        if (jrand == 0 && jrand2 == 0) continue;
        get_row(iobs, iq, sparse.row, sparse.lrow);
        if (groups) {
          d1_groups2qhq(iq, iobs);
          continue;
        }
        d1_row2qhq(ieff, jrand, iq, iobs);
        if (options.sigam) d1_row2qhq(ieff, jrand2, iq, iobs);
      }
    } else if (model.anal_type == 3 || model.anal_type == 4) {
      get_dvec_rreg(options.principal);
      std::int32_t status = 0;
      get_rinv_rreg(isubj, 0, 0, true, 0, status);
      get_d1vec_rreg(ieff, nrow, ncol, hh);
      if (options.weighted) scale_obs(ipar);
      for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
        const std::int32_t iq = numbers.nq >= 2 ? datavecs.ynq(iobs) : 1;
        get_row_rreg(iobs, iq, sparse.row, sparse.lrow);
        d1_row2qhq(ieff, model.kranno(ieff, iq), iq, iobs);
        if (options.sigam) d1_row2qhq(ieff, model.kranno2(ieff, iq), iq, iobs);
      }
    } else {
      throw ProgrammedStop("error mm_prince: analysis type " + std::to_string(model.anal_type) +
                           " has no reduced-rank derivatives");
    }
    if (options.dense_mme) {
      qhq2dense(false);
    } else {
      bool redo = false;
      qhq2mmm(false, redo);
      if (redo)
        internal_fault("mmm_princ_der1: the derivative block of subject " + std::to_string(isubj) +
                       " has an element outside the factor");
    }
  }
  if (!options.dense_mme) {
    base::Vec<double>& dia = sparse.dia;
    for (std::int64_t i = dia.lbound(); i <= dia.ubound(); ++i) dia(i) += dia(i);
  } else if (spline) {
    xhx2dense(numbers.lim1);  // the covariables' block of A_k
  }
}

}  // namespace tarsil
