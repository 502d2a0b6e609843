// Working variables of the random-effect covariance parameters in
// random-regression analyses.
//
// For a record at control-variable level m of a random effect whose level
// holds the regression coefficients u (covariance matrix K among them), the
// working variable of parameter theta_p is
//   phi(m)' (dK/dtheta_p) K^-1 u,
// phi(m) the record's basis values. It is formed either from the solutions
// of the record's level (the full-rank road) or, where the information
// takes the residual sums (information_from_residual_sums: --super, and
// the equations in the factor form at full order), from the
// relationship-weighted residual sums of get_zre: at the solutions of the
// equations K^-1 u = (I x A) Z'R^-1 e, so the value is
//   phi(m)' (dK/dtheta_p) zre(level)
// and no solution is read. On that road the derivative of K itself is
// used, not the product K^-1 dK/dtheta that the full-rank road takes from
// randomvars.td. At a K of lower rank only that road is exact: K^-1 u
// through a generalised inverse keeps (I x A) Z'R^-1 e only within the
// columns of K (covariances/randomcovs_derivs.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/arraynd.h"
#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/randomcovs.h"
#include "equations/assembly/mmm_data_rr.h"
#include "estimation/information/average_info_internal.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/phimat.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/solutions.h"
#include "state/weightedanal.h"

namespace tarsil::averinfo {

namespace {

// One derivative matrix per parameter (third index): the elements taken are
// those flagged in mask, or, without a mask, those that are not exactly 0.
struct Derivs {
  const base::ArrayND<double, 3>* x = nullptr;
  const base::ArrayND<bool, 3>* mask = nullptr;
  // sum over i = 1..n of D_p(i, c) v(i), over the elements taken.
  double column_product(std::int32_t c, std::int32_t p, std::int32_t n, const base::Vec<double>& v) const {
    if (n <= 0) return 0.0;
    if (n > x->ubound(1))
      internal_fault("average_info: " + std::to_string(n) + " rows of the derivative matrices of order " +
                     std::to_string(x->ubound(1)));
    const double* col = &(*x)(1, c, p);
    const double* vv = &v(1);
    double t = 0.0;
    if (mask != nullptr) {
      const bool* on = &(*mask)(1, c, p);
      for (std::int32_t i = 0; i < n; ++i)
        if (on[i]) t += col[i] * vv[i];
    } else {
      for (std::int32_t i = 0; i < n; ++i)
        if (col[i] != 0.0) t += col[i] * vv[i];
    }
    return t;
  }
};

// K^-1 dK/dtheta (the full-rank road): randomvars.td with its flags; the
// second effect of a canonical decomposition has its own products.
Derivs inverse_products(std::int32_t e) {
  if (options.canrreg && e == 2) return {&randomvars.tdcc, nullptr};
  return {&randomvars.td, &randomvars.lltd};
}

// dK/dtheta itself (the road from the residual sums). Under "Cholesky"
// randomvars.td holds it on this road (the covariance set-up leaves out
// the inverse there: randomcovs_derivs.cpp); in the other forms td0 (td0cc
// for the second effect of a canonical decomposition) is the derivative of
// the covariance matrix.
Derivs covariance_derivs(std::int32_t e) {
  if (base::same_text(estimates.para_form(e), "Cholesky")) return {&randomvars.td, &randomvars.lltd};
  if (options.canrreg && e == 2) return {&randomvars.td0cc, nullptr};
  return {&randomvars.td0, nullptr};
}

// The columns of each parameter's derivative matrix that hold an element
// taken (in rows 1..n), parameter after parameter: an element-wise
// parameter has one or two, so a record reads only those.
struct Columns {
  std::vector<std::int32_t> start, cols;  // parameter i (from 0): cols[start[i] .. start[i+1])
  void build(const Derivs& d, std::int32_t s, std::int32_t q, std::int32_t n, std::int32_t ncol) {
    start.assign(1, 0);
    cols.clear();
    for (std::int32_t p = s + 1; p <= s + q; ++p) {
      for (std::int32_t c = 1; c <= ncol; ++c)
        for (std::int32_t i = 1; i <= n; ++i)
          if (d.mask != nullptr ? (*d.mask)(i, c, p) : (*d.x)(i, c, p) != 0.0) {
            cols.push_back(c);
            break;
          }
      start.push_back(static_cast<std::int32_t>(cols.size()));
    }
  }
};

// Adds, for parameters s+1..s+q, the sum over the flagged positions k of
// l..m of pvec(k) w(k + a), w(c) = sum over i = 1..n of D_p(i, c) v(i),
// into b(r, p). Only the columns c that a flagged position reads are
// formed, and only from the elements of the derivative that are taken, so
// a parameter whose derivative is zero there adds 0; with the parameters'
// column lists (built for the same rows) only their listed columns are
// visited.
void add_products(const Derivs& d, std::int32_t r, std::int32_t s, std::int32_t q, std::int32_t l, std::int32_t m,
                  std::int32_t n, std::int32_t a, const base::Vec<bool>& llpvec, const base::Vec<double>& pvec,
                  const base::Vec<double>& v, const Columns* listed = nullptr) {
  if (q <= 0 || l > m || n <= 0) return;
  for (std::int32_t k = l; k <= m; ++k)
    if (llpvec(k) && (k + a < l || k + a > m))
      internal_fault("add2b: position " + std::to_string(k) + " with offset " + std::to_string(a) +
                     " reads outside positions " + std::to_string(l) + ".." + std::to_string(m));
  Work& w = work();
  for (std::int32_t p = s + 1; p <= s + q; ++p) {
    double bb = 0.0;
    if (listed != nullptr) {
      const std::size_t i = static_cast<std::size_t>(p - s - 1);
      for (std::int32_t u = listed->start[i]; u < listed->start[i + 1]; ++u) {
        const std::int32_t k = listed->cols[static_cast<std::size_t>(u)] - a;
        if (k < l || k > m || !llpvec(k)) continue;
        bb += pvec(k) * d.column_product(k + a, p, n, v);
      }
    } else {
      for (std::int32_t k = l; k <= m; ++k) {
        if (!llpvec(k)) continue;
        bb += pvec(k) * d.column_product(k + a, p, n, v);
      }
    }
    w.b(r, p) += bb;
  }
}

// Work vectors of one call of b_matrix_rreg, kept from call to call (one
// per thread, as the subject is).
struct Vectors {
  base::Vec<double> pvec{"pvec"}, tvec{"tvec"};
  base::Vec<bool> llpvec{"llpvec"};
};

Vectors& vectors(std::int32_t n) {
  thread_local Vectors v;
  if (!v.pvec.allocated() || v.pvec.ubound() < n) {
    const std::int32_t len = std::max(n, 1);
    v.pvec.deallocate();
    v.tvec.deallocate();
    v.llpvec.deallocate();
    v.pvec.allocate(1, len);
    v.tvec.allocate(1, len);
    v.llpvec.allocate(1, len);
  }
  return v;
}

bool is_pair(std::int32_t j) { return model.ksigam.allocated() && model.ksigam(j) != 0; }

// The record's level of the control variable of basis matrix jmeta: the
// rows of a basis matrix are the levels of its own control variable.
std::int32_t control_level(std::int32_t jmeta, std::int32_t iobs) {
  return datavecs.imeta(phimat.kkphi(1, jmeta), iobs);
}

// Basis values 1..n of matrix jmeta at level iage into positions
// first+1..first+n of pvec and llpvec.
void basis_values(std::int32_t jmeta, std::int32_t iage, std::int32_t n, std::int32_t first, base::Vec<double>& pvec,
                  base::Vec<bool>& llpvec) {
  const base::Mat<double>& phi = phimat.phi(jmeta);
  const base::Mat<bool>& llphi = phimat.llphi(jmeta);
  for (std::int32_t i = 1; i <= n; ++i) {
    pvec(first + i) = phi(iage, i);
    llpvec(first + i) = llphi(iage, i);
  }
}

// The solution of the ordered equation that entry irow of the subject's
// equation list holds (0 for a position without an equation).
double listed_solution(std::int32_t irow) {
  return irow >= 1 ? solutions.solns(datavecs.jvec(irow)) : 0.0;
}

// Levels treated as fixed of a factor of reduced rank lie in the space of
// its columns, which moves with the factor (as on the road of b_matrix_muv):
// the part of the groups in the record's value, phi' Q g at the record's
// coefficients (rows ll+1.. of the factor), moves by phi' dQ g, and the
// working variable takes sqrt(2) times that, the information of a mean.
// Nothing without such levels (Work::group_part empty).
void add_group_moves(std::int32_t j, std::int32_t level, std::int32_t iobs, std::int32_t s, std::int32_t q,
                     std::int32_t kks, std::int32_t ll, const base::Vec<bool>& llpvec, const base::Vec<double>& pvec) {
  Work& w = work();
  if (static_cast<std::size_t>(j) >= w.group_part.size() || w.group_part[static_cast<std::size_t>(j)].empty()) return;
  const std::int32_t krf = model.krfit(j);
  const double* g = w.group_part[static_cast<std::size_t>(j)].data() + static_cast<std::size_t>(level - 1) * krf;
  for (std::int32_t p = s + 1; p <= s + q; ++p) {
    double bb = 0.0;
    for (std::int32_t k = 1; k <= kks; ++k) {
      if (!llpvec(k)) continue;
      double t = 0.0;
      for (std::int32_t c = 1; c <= krf; ++c) t += randomvars.td0(ll + k, c, p) * g[c - 1];
      bb += pvec(k) * t;
    }
    w.b(iobs, p) += std::sqrt(2.0) * bb;
  }
}

[[noreturn]] void counts_disagree(std::int32_t j, std::int32_t iobs, std::int32_t kfit, std::int32_t have) {
  internal_fault("b_matrix_rreg: random effect " + std::to_string(j) + " has order of fit " + std::to_string(kfit) +
                 " but record " + std::to_string(iobs) + " of subject " + std::to_string(datavecs.isub) +
                 " addresses " + std::to_string(have) + " coefficients");
}

}  // namespace

// ---- Premultiplication and accumulation

void get_solns(std::int32_t v, std::int32_t e, std::int32_t n, base::Vec<double>& svec) {
  if (v < 1 || v > levels.rn_nlev(e, 1))
    throw ProgrammedStop("average_info: level " + std::to_string(v) + " of random effect " + std::to_string(e) +
                         " in subject " + std::to_string(datavecs.isub) + " lies outside its " +
                         std::to_string(levels.rn_nlev(e, 1)) + " levels");
  std::int32_t jrow = mudmap.rn_start(e) + (v - 1) * n;
  if (has_fixed_level_part(e))
    for (std::int32_t i = 1; i <= n; ++i) svec(i) = random_part(e, v, i, solutions.solns(orders.ieqnew(++jrow)));
  else
    for (std::int32_t i = 1; i <= n; ++i) svec(i) = solutions.solns(orders.ieqnew(++jrow));
}

void add2b(std::int32_t e, std::int32_t r, std::int32_t s, std::int32_t q, std::int32_t l, std::int32_t m,
           std::int32_t n, std::int32_t a, const base::Vec<bool>& llpvec, const base::Vec<double>& pvec,
           const base::Vec<double>& svec) {
  add_products(inverse_products(e), r, s, q, l, m, n, a, llpvec, pvec, svec);
}

// ---- Working variables per record

void b_matrix_rreg(std::int32_t j, std::int32_t kfit, std::int32_t krf, std::int32_t& kparm) {
  Work& w = work();
  Vectors& v = vectors(kfit);
  base::Vec<double>& pvec = v.pvec;
  base::Vec<double>& tvec = v.tvec;
  base::Vec<bool>& llpvec = v.llpvec;
  base::Vec<double>& svec = w.svec;
  const DatavecsBlock& d = datavecs;
  const std::int32_t kk = estimates.nnparm(j);
  const bool pair = is_pair(j);
  const bool design = options.weighted && weigh_type_is("design");
  const std::int32_t jmeta = model.kkmeta(j);
  const Derivs dk = information_from_residual_sums() ? covariance_derivs(j) : inverse_products(j);
  const bool fixed_levels = has_fixed_level_part(j);
  // The derivative's columns of every parameter, once for the subject's
  // records (all rows of the matrix: every road reads at most kfit).
  thread_local Columns listed;
  if (d.nobs > 0 && kk > 0) listed.build(dk, kparm, kk, kfit, kfit);

  for (std::int32_t i = 1; i <= numbers.mfit; ++i) svec(i) = -9.0;
  for (std::int32_t i = 1; i <= kfit; ++i) tvec(i) = -9.0;

  std::int32_t iq = 1;
  for (std::int32_t iobs = 1; iobs <= d.nobs; ++iobs) {
    if (numbers.nq >= 2) iq = d.ynq(iobs);
    const std::int32_t jrand = model.kranno(j, iq);
    if (jrand == 0) continue;
    if (jrand < 0)
      throw ProgrammedStop("average_info: random effect " + std::to_string(j) +
                           " of a penalised-spline covariable has no working variables in random-regression "
                           "analyses");
    std::int32_t ll = 0;
    for (std::int32_t t = 1; t < iq; ++t) ll += model.ksfit(j, t);
    const std::int32_t iage = control_level(jmeta, iobs);

    if (pair) {
      if (design) {
        ScreenAndLog() << base::list_line("weighted design, sigam not done");
        trz_notyet();
      }
      // (In a random regression of several traits the joint matrix of a
      // direct and a social effect, whose equations are those of its
      // factor: the working values come from the residual sums.)
      const bool of_traits = numbers.nq >= 2;
      if (of_traits && !information_from_residual_sums())
        throw ProgrammedStop("sigam not implemented for mrr: the joint matrix " + std::to_string(j) +
                             " of a random regression of several traits takes its working values from the residual "
                             "sums only, in the equations of its factor");
      const std::int32_t jrand2 = model.kranno2(j, iq);
      if (jrand2 == 0) {
        errorlines.errl.put(1, " bmat2: sigam PC - need both effects fitted");
        write_errlines(1, 1, true);
      }
      const std::int32_t kks1 = model.kzfit(jrand, iq), kks2 = model.kzfit(jrand2, iq);
      const std::int32_t kks = kks1 + kks2;
      // The rows of the record's trait: of one trait, the first effect's
      // then the second's; of several, where each effect's coefficients of
      // the trait stand in the matrix (model.add_sigam), every other row 0.
      const std::int32_t at1 = of_traits ? model.add_sigam(jrand, iq) : 0;
      const std::int32_t at2 = of_traits ? model.add_sigam(jrand2, iq) : kks1;
      if (of_traits ? std::max(at1 + kks1, at2 + kks2) > kfit : kks != kfit)
        counts_disagree(j, iobs, kfit, of_traits ? std::max(at1 + kks1, at2 + kks2) : kks);
      if (of_traits)
        for (std::int32_t i = 1; i <= kfit; ++i) llpvec(i) = false;
      // The pair's basis row: the first effect's values, then the second's,
      // both from the pair's basis matrix at the record's level.
      basis_values(jmeta, iage, kks1, at1, pvec, llpvec);
      basis_values(jmeta, iage, kks2, at2, pvec, llpvec);
      const std::int32_t lv1 = d.iraand(jrand, iobs);
      const bool social2 = socialeffects.social.allocated() && socialeffects.social(jrand2, iq);
      if (information_from_residual_sums()) {
        // (A social second effect takes the sums at its mates' levels in
        // the factor form; --super on the equations of the inverses does
        // not provide for it.)
        if (social2 && !options.principal)
          throw ProgrammedStop("Run option --super: the social random-regression effect " + std::to_string(j) +
                               " has no working variables from the residual sums; run without --super");
        // Each effect's positions take the sums of every column at the
        // level of that effect in the record.
        for (std::int32_t i = 1; i <= kfit; ++i) tvec(i) = w.zre(lv1, i, j);
        add_products(dk, iobs, kparm, kk, at1 + 1, at1 + kks1, kfit, 0, llpvec, pvec, tvec, &listed);
        if (!social2) {
          const std::int32_t lv2 = d.iraand(jrand2, iobs);
          for (std::int32_t i = 1; i <= kfit; ++i) tvec(i) = w.zre(lv2, i, j);
          add_products(dk, iobs, kparm, kk, at2 + 1, at2 + kks2, kfit, 0, llpvec, pvec, tvec, &listed);
          continue;
        }
        // A social second effect: at the level of each other member of
        // the record's group, its basis values diluted by the group's
        // size, as in the design of the equations.
        const std::int32_t igr = d.igroup(iobs);
        const std::int32_t nn = socialeffects.nmates(igr, iq);
        if (nn <= 1) continue;
        const double xx = get_dilution(nn, iq);
        for (std::int32_t i = at2 + 1; i <= at2 + kks2; ++i) pvec(i) *= xx;
        const std::int32_t own = d.iraand(jrand2, iobs);
        for (std::int32_t t = 1; t <= nn; ++t) {
          const std::int32_t jmate = socialeffects.idmates(t, igr, iq);
          if (jmate == own) continue;
          for (std::int32_t i = 1; i <= kfit; ++i) tvec(i) = w.zre(jmate, i, j);
          add_products(dk, iobs, kparm, kk, at2 + 1, at2 + kks2, kfit, 0, llpvec, pvec, tvec, &listed);
        }
        continue;
      }
      if (krf != kfit) counts_disagree(j, iobs, kfit, krf);
      get_solns(lv1, j, kfit, svec);
      add_products(dk, iobs, kparm, kk, 1, kks1, kks, 0, llpvec, pvec, svec, &listed);
      if (social2) {
        // A social second effect acts through the other members of the
        // record's group, their coefficients diluted by the group's size
        // as in the design of the equations.
        const std::int32_t igr = d.igroup(iobs);
        const std::int32_t nn = socialeffects.nmates(igr, iq);
        const std::int32_t imate = d.iraand(jrand2, 1);
        if (nn >= 2) {
          const double xx = get_dilution(nn, iq);
          for (std::int32_t i = kks1 + 1; i <= kks; ++i) pvec(i) *= xx;
        }
        for (std::int32_t t = 1; t <= nn; ++t) {
          const std::int32_t jmate = socialeffects.idmates(t, igr, iq);
          if (jmate == imate) continue;
          get_solns(jmate, j, kks, svec);
          add_products(dk, iobs, kparm, kk, kks1 + 1, kks, kks, 0, llpvec, pvec, svec, &listed);
        }
      } else {
        get_solns(d.iraand(jrand2, iobs), j, kfit, svec);
        add_products(dk, iobs, kparm, kk, kks1 + 1, kks, kks, 0, llpvec, pvec, svec, &listed);
      }
      continue;
    }

    // A single effect: the record's own coefficients only.
    const std::int32_t kks = model.ksfit(j, iq);
    if (ll + kks > kfit) counts_disagree(j, iobs, kfit, ll + kks);
    basis_values(jmeta, iage, kks, 0, pvec, llpvec);
    for (std::int32_t i = kks + 1; i <= kfit; ++i) llpvec(i) = false;
    if (design) {
      const double wt = weightedanal.weight(iobs);
      for (std::int32_t i = 1; i <= kks; ++i)
        if (llpvec(i)) pvec(i) *= wt;
    }

    const bool social = socialeffects.social.allocated() && socialeffects.social(jrand, iq);
    if (information_from_residual_sums()) {
      // The residual sums stand at the records' own levels; a social
      // effect acts through the group mates' levels instead: in the factor
      // form its sums stand at each mate's level (zre_rreg_subject), and a
      // record takes them there, its basis values diluted by the group's
      // size as in the design of the equations; --super on the equations
      // of the inverses does not provide for it.
      if (social && !options.principal)
        throw ProgrammedStop("Run option --super: the social random-regression effect " + std::to_string(j) +
                             " has no working variables from the residual sums; run without --super");
      if (social) {
        const std::int32_t igr = d.igroup(iobs);
        const std::int32_t nn = socialeffects.nmates(igr, iq);
        if (nn <= 1) continue;
        const double xx = get_dilution(nn, iq);
        for (std::int32_t i = 1; i <= kks; ++i) pvec(i) *= xx;
        const std::int32_t own = d.iraand(jrand, iobs);
        for (std::int32_t t = 1; t <= nn; ++t) {
          const std::int32_t jmate = socialeffects.idmates(t, igr, iq);
          if (jmate == own || jmate == 0) continue;
          for (std::int32_t i = 1; i <= kfit; ++i) tvec(i) = w.zre(jmate, i, j);
          add_products(dk, iobs, kparm, kk, 1, kfit, kfit, ll, llpvec, pvec, tvec, &listed);
          add_group_moves(j, jmate, iobs, kparm, kk, kks, ll, llpvec, pvec);
        }
        continue;
      }
      const std::int32_t irow = d.iraand(jrand, iobs);
      for (std::int32_t i = 1; i <= kfit; ++i) tvec(i) = w.zre(irow, i, j);
      add_products(dk, iobs, kparm, kk, 1, kfit, kfit, ll, llpvec, pvec, tvec, &listed);
      add_group_moves(j, irow, iobs, kparm, kk, kks, ll, llpvec, pvec);
      continue;
    }
    if (krf != kfit) counts_disagree(j, iobs, kfit, krf);

    if (social) {
      if (numbers.nq >= 2)
        throw ProgrammedStop(
            "social multivar not done: social random-regression effects are not available in analyses of several "
            "traits");
      const std::int32_t igr = d.igroup(iobs);
      const std::int32_t nn = socialeffects.nmates(igr, iq);
      if (nn <= 1) continue;
      // The mates' coefficients are diluted by the group's size, as in the
      // design of the equations.
      const double xx = get_dilution(nn, iq);
      for (std::int32_t i = 1; i <= kks; ++i) pvec(i) *= xx;
      // The record's equation list holds, after the slot's start, the
      // equations of its nn - 1 group mates, krf per mate.
      std::int32_t kbegin = ddvecs.kkst(jrand, iq);
      for (std::int32_t t = 1; t <= nn - 1; ++t) {
        for (std::int32_t l = 1; l <= krf; ++l) svec(l) = listed_solution(d.ieqnr(++kbegin, iobs));
        add_products(dk, iobs, kparm, kk, 1, kks, krf, 0, llpvec, pvec, svec, &listed);
      }
    } else if (numbers.nq == 1) {
      const std::int32_t k0 = ddvecs.kkst(jrand, iq);
      if (fixed_levels) {
        const std::int32_t level = d.iraand(jrand, iobs);
        for (std::int32_t i = 1; i <= krf; ++i) {
          const std::int32_t irow = d.ieqnr(k0 + i, iobs);
          svec(i) = irow >= 1 ? random_part(j, level, i, listed_solution(irow)) : 0.0;
        }
      } else {
        for (std::int32_t i = 1; i <= krf; ++i) svec(i) = listed_solution(d.ieqnr(k0 + i, iobs));
      }
      add_products(dk, iobs, kparm, kk, 1, kfit, kks, 0, llpvec, pvec, svec, &listed);
    } else {
      // Several traits: the solutions of every trait of the record's level;
      // the record's own coefficients (its flags) read the columns after
      // the offset ll of the traits before it.
      get_solns(d.iraand(jrand, iobs), j, krf, svec);
      add_products(dk, iobs, kparm, kk, 1, kfit, krf, ll, llpvec, pvec, svec, &listed);
    }
  }
  if (!options.canrreg) kparm += kk;
}

// ---- Residual sums per level

void zre_rreg_subject() {
  Work& w = work();
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const bool design = options.weighted && weigh_type_is("design");
  const std::int32_t nobs = d.nobs;
  for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
    double xx = 0.0;
    for (std::int32_t j = 1; j <= nobs; ++j)
      if (dv.llzig(j, iobs)) xx += dv.zig(j, iobs) * d.yvec(j);
    if (design) xx *= weightedanal.weight(iobs);
    const std::int32_t iq = numbers.nq >= 2 ? d.ynq(iobs) : 1;
    for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
      if (irand == residualvars.krndpeq) continue;
      const std::int32_t jrand = model.kranno(irand, iq);
      if (jrand <= 0) continue;
      const bool pair = is_pair(irand);
      std::int32_t offset = 0;
      for (std::int32_t t = 1; t < iq; ++t) offset += model.ksfit(irand, t);
      const std::int32_t nfit = pair ? model.kzfit(jrand, iq) : model.ksfit(irand, iq);
      // A pair of several traits (a direct and a social effect): each
      // effect's coefficients of the trait where they stand in the matrix.
      const bool of_traits = pair && numbers.nq >= 2;
      if (of_traits) offset = model.add_sigam(jrand, iq);
      const std::int32_t jmeta = model.kkmeta(irand);
      const std::int32_t iage = control_level(jmeta, iobs);
      const base::Mat<double>& phi = phimat.phi(jmeta);
      const base::Mat<bool>& llphi = phimat.llphi(jmeta);
      const std::int32_t irow = d.iraand(jrand, iobs);
      // A social effect's sums: at the level of each other member of the
      // record's group (own: the record's level), diluted by the group's
      // size, in columns at+1 .. at+n (in the factor form b_matrix_rreg
      // takes them there).
      const auto to_mates = [&](std::int32_t own, std::int32_t at, std::int32_t n) {
        const std::int32_t igr = d.igroup(iobs);
        const std::int32_t nn = socialeffects.nmates(igr, iq);
        if (nn <= 1) return;
        const double f = xx * get_dilution(nn, iq);
        for (std::int32_t t = 1; t <= nn; ++t) {
          const std::int32_t jmate = socialeffects.idmates(t, igr, iq);
          if (jmate == own || jmate == 0) continue;
          for (std::int32_t k = 1; k <= n; ++k)
            if (llphi(iage, k)) w.zre(jmate, at + k, irand) += f * phi(iage, k);
        }
      };
      if (!pair && socialeffects.social.allocated() && socialeffects.social(jrand, iq)) {
        // (A social effect of a matrix of its own.)
        to_mates(irow, offset, nfit);
        continue;
      }
      for (std::int32_t k = 1; k <= nfit; ++k)
        if (llphi(iage, k)) w.zre(irow, offset + k, irand) += xx * phi(iage, k);
      if (!pair) continue;
      const std::int32_t jrand2 = model.kranno2(irand, iq);
      if (jrand2 == 0) continue;
      // The second effect's sums follow the first effect's columns, so that
      // a level that is both (an animal that is also a dam) keeps them
      // apart.
      const std::int32_t irow2 = d.iraand(jrand2, iobs);
      const std::int32_t nfit2 = model.kzfit(jrand2, iq);
      const std::int32_t at2 = of_traits ? model.add_sigam(jrand2, iq) : offset + nfit;
      if (socialeffects.social.allocated() && socialeffects.social(jrand2, iq)) {
        // (A social second effect.)
        to_mates(irow2, at2, nfit2);
        continue;
      }
      for (std::int32_t k = 1; k <= nfit2; ++k)
        if (llphi(iage, k)) w.zre(irow2, at2 + k, irand) += xx * phi(iage, k);
    }
  }
}

}  // namespace tarsil::averinfo
