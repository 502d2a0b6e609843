// Element look-ups of the coefficient matrix and its inverse, and the
// terms W C^-1 W' of a subject for the residual step of the EM algorithm.
#include "estimation/em/emsteps.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/stops.h"
#include "equations/assembly/mmmrows.h"
#include "estimation/em/fullmodel/fullmodel.h"
#include "linalg/linkedlist.h"
#include "linalg/nodes_sweep.h"
#include "linalg/qjroutines.h"
#include "equations/dense/dense_equations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/socialeffects.h"
#include "state/sparse.h"
#include "state/wcwnw.h"

namespace tarsil {

void get_lhselm(double& value, std::int32_t i, std::int32_t j) {
  value = 0.0;
  if (i == 0 || j == 0) return;
  if (options.dense_mme) {
    value = get4_densemme(i, j, numbers.nsrow);
    return;
  }
  if (i == j) {
    value = sparse.dia(i);
    return;
  }
  const std::int64_t p = isplok(i, j);
  if (p > 0) value = sparse.xspars(p);
}

void get_lhs2elm(double& value, std::int32_t i, std::int32_t j) {
  value = 0.0;
  if (i == 0 || j == 0) return;
  if (options.dense_mme) {
    if (i == j) value = densemme.zhzdia(i);
    else if (j < 0) value = sparse.fdia(i);
    else value = densemme.zhzfull(std::min(i, j), std::max(i, j));
    return;
  }
  if (i == j) {
    value = sparse.fdia(i);
    return;
  }
  const std::int64_t p = isplok(i, j);
  if (p <= 0 || sparse.ndata < 1) return;
  const std::int64_t* pos = sparse.data_pos.data();
  const std::int64_t* at = std::lower_bound(pos, pos + sparse.ndata, p);
  if (at != pos + sparse.ndata && *at == p) value = sparse.data_val(at - pos + 1);
}

void for_data_elements(const std::function<void(std::int32_t, std::int32_t, double)>& f) {
  const SparseBlock& sp = sparse;
  std::int32_t col = 1;
  for (std::int64_t k = 1; k <= sp.ndata; ++k) {
    const std::int64_t p = sp.data_pos(k);
    while (sp.ixvec1(col + 1) <= p) ++col;
    f(sp.ixsub(sp.ixvec2(col) + static_cast<std::int32_t>(p - sp.ixvec1(col))), col, sp.data_val(k));
  }
}

void get_zhzelm(double& value, std::int32_t i, std::int32_t j) {
  value = 0.0;
  if (i == 0 || j == 0) return;
  if (i == j) {
    value = px_lnklst.zdia(i);
    return;
  }
  if (px_lnklst.dense_mme2) {
    value = densemme.zhzfull(std::min(i, j), std::max(i, j));
    return;
  }
  const std::int32_t k = lnkloc(i, j, true);
  if (k > 0) value = px_lnklst.zhz(k);
}

namespace wcwnew_internal {

// The subject's equations, marked in wcwnw.llall while the subject is in
// hand and cleared again after it, so that no array of the length of the
// equations is cleared or swept per subject.
std::vector<std::int32_t> subject_eqs;

[[noreturn]] void too_small(const char* what) {
  internal_fault(std::string("wcwnew: the work arrays of the residual step are too small for ") + what);
}

}  // namespace wcwnew_internal

void wcwnew() {
  using namespace wcwnew_internal;
  WcwnwBlock& w = wcwnw;
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const bool dense = options.dense_mme;
  const std::int32_t lsrow = dense ? numbers.nsrow : numbers.nsrow - 1;
  const std::int32_t nobs = d.nobs;
  std::vector<std::int32_t>& eqs = subject_eqs;
  eqs.clear();
  if (nobs > w.nn.ubound() || nobs > w.wcw.ubound(1)) too_small("the records of a subject");
  const std::int32_t b = static_cast<std::int32_t>(w.iadd.ubound(1));

  // Design entries of every record: covariables, fixed effects, random
  // effects, each in the order of their positions.
  std::int32_t iq = 1;
  for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
    if (numbers.nq > 1) iq = d.ynq(iobs);
    std::int32_t n = 0;
    auto add = [&](std::int32_t e, double v, bool one) {
      if (++n > b) too_small("the design entries of a record");
      if (e > lsrow) internal_fault("wcwnew: equation " + std::to_string(e) + " beyond the equations of the system");
      w.iadd(n, iobs) = e;
      w.row(n, iobs) = v;
      w.unity(n, iobs) = one;
      if (!w.llall(e)) {
        w.llall(e) = true;
        eqs.push_back(e);
      }
    };
    // The equation of design position m, 0 when it has none.
    auto equation = [&](std::int32_t m) {
      const std::int32_t p = d.ieqnr(m, iobs);
      return p >= 1 ? d.jvec(p) : 0;
    };
    for (std::int32_t m = 1; m <= numbers.nfr(iq); ++m) {
      const double x = d.xcov(m, iobs);
      if (x == 0.0) continue;
      const std::int32_t e = orders.ieqnew(d.icov(m, iobs));
      if (e > 0) add(e, x, false);
    }
    const std::int32_t nfxx = numbers.nfxx(iq);
    for (std::int32_t m = 1; m <= nfxx; ++m) {
      const std::int32_t e = equation(m);
      if (e > 0) add(e, dv.dd(m, iobs), dv.l1dd(m, iobs));
    }
    if (!options.randreg) {
      for (std::int32_t m = nfxx + 1; m <= numbers.neff(iq); ++m) {
        if (!dv.lldd(m, iobs)) continue;
        const std::int32_t e = equation(m);
        if (e > 0) add(e, dv.dd(m, iobs), dv.l1dd(m, iobs));
      }
    } else {
      for (std::int32_t irand = 1; irand <= numbers.nrand(iq); ++irand) {
        if (model.covrand(irand, iq) == "PEQ") continue;
        std::int32_t jrand = model.nranno(irand, iq);
        if (options.sigam && jrand == 0) jrand = model.nranno2(irand, iq);
        std::int32_t f = options.principal ? model.krfit(jrand) : model.ksfit(jrand, iq);
        // A social effect has the coefficients of every group mate.
        if (socialeffects.social.allocated() && socialeffects.social(irand, iq))
          f *= socialeffects.nmates(d.igroup(iobs), iq) - 1;
        const std::int32_t m0 = dv.kkst(irand, iq);
        for (std::int32_t m = m0 + 1; m <= m0 + f; ++m) {
          if (!dv.lldd(m, iobs)) continue;
          const std::int32_t e = equation(m);
          if (e > 0) add(e, dv.dd(m, iobs), dv.dd(m, iobs) == 1.0);
        }
      }
    }
    w.nn(iobs) = n;
  }

  // Local numbers in the order of the equations.
  std::sort(eqs.begin(), eqs.end());
  const auto mall = static_cast<std::int32_t>(eqs.size());
  for (std::int32_t u = 1; u <= mall; ++u) {
    const std::int32_t e = eqs[static_cast<std::size_t>(u - 1)];
    w.mmall(e) = u;
    w.iiall(u) = e;
  }
  const std::int64_t npack = static_cast<std::int64_t>(mall) * (mall + 1) / 2;
  if (npack > w.cc.ubound() || npack > w.llcc.ubound()) too_small("the equations of a subject");

  // The subject's block of C^-1, packed: in the sparse store each pair of
  // the subject's equations within the pattern, from the column of the
  // smaller one (its later equations found by a galloping search of the
  // column's rows); in the dense store every pair.
  if (!dense) {
    std::fill(w.llcc.ptr(1), w.llcc.ptr(1) + npack, false);
    const SparseBlock& sp = sparse;
    for (std::int32_t u = 1; u <= mall; ++u) {
      const std::int32_t i = w.iiall(u);
      const std::int32_t q0 = ihmssf(u, u, mall);
      w.cc(q0) = sp.dia(i);
      w.llcc(q0) = true;
      const std::int64_t len = sp.ixvec1(i + 1) - sp.ixvec1(i);
      if (len <= 0 || u == mall) continue;
      const std::int32_t* sub = sp.ixsub.data() + (sp.ixvec2(i) - 1);
      const double* x = sp.xspars.data() + (sp.ixvec1(i) - 1);
      std::int64_t pos = 0;
      for (std::int32_t v = u + 1; v <= mall && pos < len; ++v) {
        const std::int64_t at = nodes_sweep::find_row(sub, len, pos, w.iiall(v));
        if (at < 0) continue;
        pos = at + 1;
        const std::int32_t q = ihmssf(u, v, mall);
        w.cc(q) = x[at];
        w.llcc(q) = true;
      }
    }
  } else {
    std::fill(w.llcc.ptr(1), w.llcc.ptr(1) + npack, true);
    std::int32_t q = 0;
    for (std::int32_t u = 1; u <= mall; ++u)
      for (std::int32_t v = u; v <= mall; ++v) w.cc(++q) = get4_densemme(w.iiall(u), w.iiall(v), numbers.nsrow);
  }
  for (std::int32_t iobs = 1; iobs <= nobs; ++iobs)
    for (std::int32_t k = 1; k <= w.nn(iobs); ++k) w.jadd(k, iobs) = w.mmall(w.iadd(k, iobs));

  // Record by record: C^-1 times its design row on the subject's equations,
  // then its products with the design rows of this and the later records.
  for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
    const std::int32_t nk = w.nn(iobs);
    for (std::int32_t u = 1; u <= mall; ++u) {
      double xx = 0.0;
      for (std::int32_t k = 1; k <= nk; ++k) {
        const std::int32_t q = ihmssf(u, w.jadd(k, iobs), mall);
        if (!w.llcc(q)) continue;
        xx += w.unity(k, iobs) ? w.cc(q) : w.row(k, iobs) * w.cc(q);
      }
      w.wc(w.iiall(u)) = xx;
    }
    for (std::int32_t jobs = iobs; jobs <= nobs; ++jobs) {
      double xx = 0.0;
      for (std::int32_t k = 1; k <= w.nn(jobs); ++k) {
        const double g = w.wc(w.iadd(k, jobs));
        xx += w.unity(k, jobs) ? g : w.row(k, jobs) * g;
      }
      w.wcw(jobs, iobs) += xx;
    }
  }
  for (std::int32_t e : eqs) {
    w.llall(e) = false;
    w.mmall(e) = 0;
  }
}

}  // namespace tarsil
