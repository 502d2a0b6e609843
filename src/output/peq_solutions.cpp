// Predictions of the permanent environmental effect carried with the
// residuals (PEQ), subject by subject from the residuals of the equations,
// and their prediction error variances through the inverse of the
// coefficient matrix (see peq_solutions.h).
#include "output/peq_solutions.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/buildmmm.h"
#include "equations/recoding/recodedata.h"
#include "estimation/em/emsteps.h"
#include "estimation/information/residuals.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars.h"
#include "state/solutions.h"

namespace tarsil {

namespace peq {

bool is_peq(std::int32_t irand) { return residualvars.peq_model && irand >= 1 && irand == residualvars.krndpeq; }

namespace {

// The residual inverse of the subject is held as its diagonal alone.
bool diagonal_inverse() {
  const std::int32_t c = datavecs.icombi;
  return residualvars.zzdiag.allocated() && c >= residualvars.zzdiag.lbound() && c <= residualvars.zzdiag.ubound() &&
         residualvars.zzdiag(c);
}

// (R^-1 t)_j for the records j of the subject.
void times_rinverse(const std::vector<double>& t, std::vector<double>& s) {
  const std::int32_t m = datavecs.nobs;
  const bool diag = diagonal_inverse();
  s.assign(static_cast<std::size_t>(m), 0.0);
  for (std::int32_t j = 1; j <= m; ++j) {
    double x = 0.0;
    if (diag) {
      x = ddvecs.zig(j, j) * t[static_cast<std::size_t>(j - 1)];
    } else {
      for (std::int32_t k = 1; k <= m; ++k) x += ddvecs.zig(j, k) * t[static_cast<std::size_t>(k - 1)];
    }
    s[static_cast<std::size_t>(j - 1)] = x;
  }
}

// The equations of record r of the subject with their coefficients (the
// design row w_r), as the assembly forms them.
void design_row(std::int32_t r, std::vector<std::pair<std::int32_t, double>>& w) {
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  w.clear();
  const std::int32_t n = numbers.nsrow;
  const std::int32_t msrow = options.dense_mme ? n : n - 1;
  const std::int32_t q = numbers.nq > 1 ? d.ynq(r) : 1;
  for (std::int32_t i = 1; i <= numbers.neff(q); ++i) {
    const std::int32_t k = d.ieqnr(i, r);
    if (k < 1) continue;
    const std::int32_t row = d.jvec(k);
    if (row < 1 || row > msrow || dv.dd(i, r) == 0.0) continue;
    w.emplace_back(row, dv.dd(i, r));
  }
  for (std::int32_t i = 1; i <= numbers.nfr(q); ++i) {
    const double x = d.xcov(i, r);
    if (x == 0.0) continue;
    const std::int32_t e = d.icov(i, r);
    const std::int32_t row = e >= 1 ? orders.ieqnew(e) : 0;
    if (row >= 1 && row <= msrow) w.emplace_back(row, x);
  }
  // Explicit genetic groups: the subject's group equations follow its own
  // (one block of the group effect's order of fit per group, or the groups
  // of each principal component), as the assembly appends them.
  if (!geneticgroups.gengroups) return;
  const std::int32_t s = dv.kkst(numbers.nrand(q) + 1, q);
  auto add = [&](std::int32_t k, std::int32_t local) {
    const double x = dv.l1dd(k, r) ? 1.0 : dv.lldd(k, r) ? dv.dd(k, r) : 0.0;
    if (x == 0.0 || local < 1) return;
    const std::int32_t row = d.jvec(local);
    if (row >= 1 && row <= msrow) w.emplace_back(row, x);
  };
  if (options.principal) {
    for (std::int32_t k = 1; k <= d.ngg2; ++k) add(s + k, d.nr + k);
    return;
  }
  const std::int32_t g_eff = geneticgroups.krndggrp, j = model.kranno(g_eff, q);
  if (j < 1) return;
  const std::int32_t f = model.krfit(g_eff), off = model.iqrun(q, j);
  for (std::int32_t g = 1; g <= d.ngg1; ++g) add(s + g, d.nr + (g - 1) * f + off);
}

std::string effect_name() { return std::string(base::trim_right(model.krandom(residualvars.krndpeq))); }

}  // namespace

void subject_prediction(const ResidualWeightRoots& roots, base::Vec<double>& p) {
  const std::int32_t nq = numbers.nq, m = datavecs.nobs;
  const base::Mat<double>& s = residualvars.sigr;
  std::vector<double> e(static_cast<std::size_t>(m)), re;
  for (std::int32_t j = 1; j <= m; ++j) e[static_cast<std::size_t>(j - 1)] = datavecs.yvec(j);
  times_rinverse(e, re);
  for (std::int32_t k = 1; k <= nq; ++k) {
    double x = 0.0;
    // A trait without repeated records has no permanent effect of its own
    // (its variance is part of the residual's; only its covariance with
    // the effect of the other traits is kept).
    if (k > numbers.nq_repeats) {
      p(k) = 0.0;
      continue;
    }
    // Record j carries the effect times the root of its weight factor.
    for (std::int32_t j = 1; j <= m; ++j) {
      const std::int32_t t = nq > 1 ? datavecs.ynq(j) : 1;
      x += s(k, t) * roots.root(j) * re[static_cast<std::size_t>(j - 1)];
    }
    p(k) = x;
  }
}

std::int32_t subject_level() {
  const std::int32_t kp = residualvars.krndpeq;
  std::int32_t level = 0;
  for (std::int32_t r = 1; r <= datavecs.nobs; ++r) {
    const std::int32_t q = numbers.nq > 1 ? datavecs.ynq(r) : 1;
    for (std::int32_t i = 1; i <= numbers.nrand(q); ++i) {
      if (model.nranno(i, q) != kp || mudmap.rn_dcolno(i, q) < 0) continue;
      const std::int32_t l = datavecs.iraand(i, r);
      if (level == 0) {
        level = l;
      } else if (l != level) {
        const std::int32_t n = levels.rn_nlev(kp, 1);
        auto code = [&](std::int32_t v) {
          return v >= 1 && v <= n ? std::to_string(levels.rn_codes(v, kp, 1)) : std::to_string(v);
        };
        throw ProgrammedStop("The permanent environmental effect \"" + effect_name() +
                             "\" (PEQ) is carried by the residuals of each individual's records, but the records of "
                             "individual " + std::to_string(datavecs.isub) + " (in the order of the data) carry its "
                             "codes " + code(level) + " and " + code(l) + "\n... give each individual's own code in "
                             "the column of \"" + effect_name() + "\" in \"" +
                             std::string(base::trim_right(filenames.datfile)) + "\", or fit it with RAN " +
                             effect_name() + " IDE");
      }
    }
  }
  return level;
}

void peq_predictions(bool with_pev, base::Mat<double>& sol, base::Mat<double>& pev) {
  const std::int32_t kp = residualvars.krndpeq;
  const std::int32_t nq = numbers.nq, nlev = levels.rn_nlev(kp, 1);
  sol.assign(nq, std::max(nlev, 1), 0.0);
  pev.assign(nq, std::max(nlev, 1), 0.0);
  std::vector<std::int32_t> owner(static_cast<std::size_t>(std::max(nlev, 0)) + 1, 0);
  const base::Mat<double>& s = residualvars.sigr;
  // Nothing of the likelihood is changed by the pass: the residual inverses
  // add their log determinants as they are formed.
  const base::Vec<double> detres_kept = residualvars.detres;
  for (std::int64_t i = solutions.solns.lbound(); i <= solutions.solns.ubound(); ++i)
    solutions.solns(i) = solutions.solsave(i);
  base::Vec<double> p(std::max(nq, 1), "peq p");
  std::vector<std::vector<std::pair<std::int32_t, double>>> w;
  std::vector<std::int32_t> rows;
  std::vector<double> t, rt, qv;
  ResidualWeightRoots roots;  // of the weights on the residuals of the subject in hand
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    get_recdata(isubj, 52, 53);
    datavecs.isub = isubj;
    const std::int32_t m = datavecs.nobs;
    const std::int32_t level = subject_level();
    if (level < 1 || level > nlev) continue;
    std::int32_t& first = owner[static_cast<std::size_t>(level)];
    if (first != 0) {
      throw ProgrammedStop("The permanent environmental effect \"" + effect_name() +
                           "\" (PEQ) is carried by the residuals of each individual's records, but its code " +
                           std::to_string(levels.rn_codes(level, kp, 1)) + " stands in the records of individuals " +
                           std::to_string(first) + " and " + std::to_string(isubj) +
                           " (in the order of the data)\n... give each individual's own code in the column of \"" +
                           effect_name() + "\" in \"" + std::string(base::trim_right(filenames.datfile)) +
                           "\", or fit it with RAN " + effect_name() + " IDE");
    }
    first = isubj;
    get_dvec_muv(0, datavecs.icombi);
    bool no_contrib = false;
    get_rinv_muv(0, datavecs.icombi, m, no_contrib);
    if (options.weighted) scale_obs(0, roots);
    calc_residuals();
    subject_prediction(roots, p);
    for (std::int32_t k = 1; k <= nq; ++k) sol(k, level) = p(k);
    if (!with_pev) continue;
    // The subject's equations and the design rows of its records.
    w.resize(static_cast<std::size_t>(m));
    rows.clear();
    for (std::int32_t r = 1; r <= m; ++r) {
      design_row(r, w[static_cast<std::size_t>(r - 1)]);
      for (const auto& [row, v] : w[static_cast<std::size_t>(r - 1)]) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const std::size_t nr = rows.size();
    // The block of C^-1 among them.
    std::vector<double> cinv(nr * nr, 0.0);
    for (std::size_t a = 0; a < nr; ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        double x = 0.0;
        get_lhselm(x, rows[a], rows[b]);
        cinv[a * nr + b] = cinv[b * nr + a] = x;
      }
    for (std::int32_t k = 1; k <= std::min(nq, numbers.nq_repeats); ++k) {
      // t = Z S e_k over the records, R^-1 t, and q = W' R^-1 t.
      t.assign(static_cast<std::size_t>(m), 0.0);
      for (std::int32_t j = 1; j <= m; ++j)
        t[static_cast<std::size_t>(j - 1)] = s(nq > 1 ? datavecs.ynq(j) : 1, k) * roots.root(j);
      times_rinverse(t, rt);
      double trt = 0.0;
      for (std::int32_t j = 0; j < m; ++j) trt += t[static_cast<std::size_t>(j)] * rt[static_cast<std::size_t>(j)];
      qv.assign(nr, 0.0);
      for (std::int32_t r = 0; r < m; ++r)
        for (const auto& [row, v] : w[static_cast<std::size_t>(r)]) {
          const std::size_t a = static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), row) - rows.begin());
          qv[a] += v * rt[static_cast<std::size_t>(r)];
        }
      double quad = 0.0;
      for (std::size_t a = 0; a < nr; ++a) {
        if (qv[a] == 0.0) continue;
        double x = 0.0;
        for (std::size_t b = 0; b < nr; ++b) x += cinv[a * nr + b] * qv[b];
        quad += qv[a] * x;
      }
      pev(k, level) = s(k, k) - trt + quad;
    }
  }
  deall_recdata(52, 53);
  if (detres_kept.allocated()) residualvars.detres = detres_kept;
}

}  // namespace peq

}  // namespace tarsil
