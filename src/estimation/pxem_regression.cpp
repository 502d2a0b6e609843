// The regression of the parameter-expanded EM step. Each random effect's
// predicted values are rescaled by an expansion matrix alpha, estimated by
// a regression of the data, corrected for the fixed effects, on the
// predicted values. Its equations are expected cross-products given the
// data at the current point:
//   left-hand side   E[u_i' Z_i' R^-1 Z_j u_j]  = sum D (u^ u^' + C^uu),
//   right-hand side  E[u_i' Z_i' R^-1 (y - X b)] = u^' r - sum D (b^ u^' + C^bu),
// with D the data part of the coefficient matrix (as assembled from the
// records, before the relationship blocks), r its right-hand side, u^ and
// b^ the solutions and C the elements of the inverse of the coefficient
// matrix. The new covariance matrix of an effect is alpha S alpha', S its
// plain EM estimate, and its solutions become alpha u^.
//
// The data part is read in two ways. The block of one level of an effect
// with itself (the only block an effect has when no record links two of its
// levels) is looked up element by element, level by level. Every other
// element, linking two levels of one effect, two effects, or an effect and
// the fixed part, is found by one walk over the stored elements, each
// mapped back to the effect, level and row (or the fixed-effect list) of
// its equations, instead of a search per pair of levels, which would grow
// with the square of the number of levels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <new>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "estimation/em_algorithm.h"
#include "estimation/pxem.h"
#include "linalg/blas_lapack.h"
#include "linalg/emsteps.h"
#include "linalg/qjroutines.h"
#include "main/trzroutines.h"
#include "output/print_iterate.h"
#include "state/aireml_terms.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pxempc.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

namespace pxem_regression {

// A failed allocation of the step's work arrays stops as an internal fault.
template <class A, class... Ext>
void take(A& a, Ext... ext) {
  try {
    if (a.allocated()) a.deallocate();
    a.allocate(ext...);
  } catch (const ProgrammedStop&) {
    throw InternalFault("alloc pxem");
  } catch (const std::bad_alloc&) {
    throw InternalFault("alloc pxem");
  }
}

// The role of each ordered equation: the random effect, level and row of
// its covariance matrix for an equation of a random effect (effect 0:
// none), and whether it is in the fixed-effect list.
struct EquationRoles {
  base::Vec<std::int32_t> eff{"pxeff"}, lev{"pxlev"}, row{"pxrow"};
  base::Vec<bool> fixed{"pxfix"};
};

void map_equations(EquationRoles& m) {
  const std::int32_t n = numbers.nsrow;
  take(m.eff, std::int64_t{0}, std::int64_t{n});
  take(m.lev, std::int64_t{0}, std::int64_t{n});
  take(m.row, std::int64_t{0}, std::int64_t{n});
  take(m.fixed, std::int64_t{0}, std::int64_t{n});
  m.eff.fill(0);
  m.lev.fill(0);
  m.row.fill(0);
  m.fixed.fill(false);
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    if (r == residualvars.krndpeq) continue;  // no equations of its own
    const std::int32_t q = model.kkfit(r), nlev = levels.rn_nlev(r, 1);
    for (std::int32_t k = 1; k <= q; ++k) {
      const std::int32_t pos = estimates.index(k, r);
      for (std::int32_t i = 1; i <= nlev; ++i) {
        const std::int32_t e = orders.ieqnew(mudmap.rn_start(r) + (i - 1) * q + pos);
        if (e < 1 || e > n) continue;
        m.eff(e) = r;
        m.lev(e) = i;
        m.row(e) = k;
      }
    }
  }
  for (std::int32_t f = 1; f <= pxempc.nnfx; ++f) {
    const std::int32_t e = pxempc.ieqfx(f);
    if (e >= 1 && e <= n) m.fixed(e) = true;
  }
}

// Calls f(a, b, value) once for every stored non-zero element of the data
// part off the diagonal (a != b, ordered numbers, each pair once).
template <class F>
void each_data_element(F&& f) {
  const std::int32_t n = numbers.nsrow;
  if (options.dense_mme) {
    for (std::int32_t j = 2; j <= n; ++j)
      for (std::int32_t i = 1; i < j; ++i) {
        double v = 0.0;
        get_lhs2elm(v, i, j);
        if (v != 0.0) f(i, j, v);
      }
    return;
  }
  for (std::int32_t col = 1; col <= n; ++col) {
    const std::int64_t p0 = sparse.ixvec1(col), p1 = sparse.ixvec1(col + 1);
    const std::int32_t s0 = sparse.ixvec2(col);
    for (std::int64_t p = p0; p < p1; ++p) {
      const double v = sparse.foff(p);
      if (v != 0.0) f(sparse.ixsub(s0 + static_cast<std::int32_t>(p - p0)), col, v);
    }
  }
}

// The fitted equation of component q at level i of random effect r.
std::int32_t fitted_eq(std::int32_t r, std::int32_t i, std::int32_t q) {
  return orders.ieqnew(mudmap.rn_start(r) + (i - 1) * model.krfit(r) + q);
}

// The data-part equation of row k (of the covariance matrix) at level i.
std::int32_t data_eq(std::int32_t r, std::int32_t i, std::int32_t k) {
  return orders.ieqnew(mudmap.rn_start(r) + (i - 1) * model.kkfit(r) + estimates.index(k, r));
}

bool fixed_parameter(std::int32_t k) {
  return fixparameters.fixcovparm.allocated() && k <= fixparameters.fixcovparm.ubound() &&
         fixparameters.fixcovparm(k);
}

// A new value of parameter k; a parameter held fixed keeps its value.
void store_parameter(std::int32_t k, double value) {
  if (fixed_parameter(k)) return;
  print_estimates(k, 0, estimates.parvec(k), value);
  estimates.parvec(k) = value;
}

// E[u u'] of the fitted equations jrow, jcol: u^ u^' + C^-1; an element of
// the inverse that is not held is taken as 0 and noted.
double expected_product(std::int32_t jrow, std::int32_t jcol) {
  double zz = solutions.solns(jrow) * solutions.solns(jcol), yy = 0.0;
  get_lhselm(yy, jrow, jcol);
  if (yy != 0.0) zz += yy;
  else options.approx_px = true;
  return zz;
}

// The terms of the data element xx between row jq of effect ir at level i
// and row lq of effect jr at level j, added in one orientation.
void add_lhs_terms(std::int32_t ir, std::int32_t i, std::int32_t jq, std::int32_t jr, std::int32_t j,
                   std::int32_t lq, double xx) {
  for (std::int32_t iq = 1; iq <= model.krfit(ir); ++iq) {
    const std::int32_t ij = pxempc.px_unknown(jq, iq, ir);
    if (ij <= 0) continue;
    const std::int32_t jrow = fitted_eq(ir, i, iq);
    for (std::int32_t kq = 1; kq <= model.krfit(jr); ++kq) {
      const std::int32_t kl = pxempc.px_unknown(lq, kq, jr);
      if (kl <= 0) continue;
      pxempc.pxlhs(kl, ij) += xx * expected_product(jrow, fitted_eq(jr, j, kq));
    }
  }
}

// The block of each level of effect r with itself: the q x q data part of
// the level and the krfit x krfit expected products, looked up once each.
void add_level_blocks(std::int32_t r) {
  const std::int32_t q = model.kkfit(r), nr = model.krfit(r), nlev = levels.rn_nlev(r, 1);
  if (q < 1 || nr < 1) return;
  base::Mat<double> dd{"pxdd"}, ee{"pxee"};
  take(dd, std::int64_t{1}, std::int64_t{q}, std::int64_t{1}, std::int64_t{q});
  take(ee, std::int64_t{1}, std::int64_t{nr}, std::int64_t{1}, std::int64_t{nr});
  base::Vec<std::int32_t> eqs{"pxeqs"};
  take(eqs, std::int64_t{1}, std::int64_t{nr});
  for (std::int32_t i = 1; i <= nlev; ++i) {
    bool any = false;
    for (std::int32_t jq = 1; jq <= q; ++jq)
      for (std::int32_t lq = 1; lq <= q; ++lq) {
        double x = 0.0;
        get_lhs2elm(x, data_eq(r, i, jq), data_eq(r, i, lq));
        dd(jq, lq) = x;
        any = any || x != 0.0;
      }
    if (!any) continue;  // a level without records adds nothing
    for (std::int32_t iq = 1; iq <= nr; ++iq) eqs(iq) = fitted_eq(r, i, iq);
    for (std::int32_t iq = 1; iq <= nr; ++iq)
      for (std::int32_t kq = iq; kq <= nr; ++kq) ee(iq, kq) = ee(kq, iq) = expected_product(eqs(iq), eqs(kq));
    for (std::int32_t jq = 1; jq <= q; ++jq)
      for (std::int32_t lq = 1; lq <= q; ++lq) {
        const double xx = dd(jq, lq);
        if (xx == 0.0) continue;
        for (std::int32_t iq = 1; iq <= nr; ++iq) {
          const std::int32_t ij = pxempc.px_unknown(jq, iq, r);
          if (ij <= 0) continue;
          for (std::int32_t kq = 1; kq <= nr; ++kq) {
            const std::int32_t kl = pxempc.px_unknown(lq, kq, r);
            if (kl > 0) pxempc.pxlhs(kl, ij) += xx * ee(iq, kq);
          }
        }
      }
  }
}

// The left-hand side over the random effects for which want(r) holds.
template <class Want>
void form_lhs(Want&& want) {
  pxempc.pxlhs.fill(0.0);
  if (numbers.krand < 1) return;
  for (std::int32_t r = 1; r <= numbers.krand; ++r)
    if (want(r) && r != residualvars.krndpeq) add_level_blocks(r);
  EquationRoles m;
  map_equations(m);
  each_data_element([&](std::int32_t a, std::int32_t b, double v) {
    const std::int32_t ra = m.eff(a), rb = m.eff(b);
    if (ra == 0 || rb == 0 || !want(ra) || !want(rb)) return;
    if (ra == rb && m.lev(a) == m.lev(b)) return;  // in the level blocks
    add_lhs_terms(ra, m.lev(a), m.row(a), rb, m.lev(b), m.row(b), v);
    add_lhs_terms(rb, m.lev(b), m.row(b), ra, m.lev(a), m.row(a), v);
  });
}

// Stops the run for singular equations of the regression.
[[noreturn]] void singular_lhs() {
  throw ProgrammedStop(
      "The equations of the parameter-expanded EM step are singular: the expansion matrices cannot be "
      "estimated; use the plain EM algorithm (--emalg) or AI-REML (--aireml)");
}

// alpha S alpha' of effect irand (order q; S in pxempc.hh, alpha in
// pxempc.alpha) written to the parameters from npar + 1 on, upper triangle
// by rows.
void rescale_matrix(std::int32_t q, std::int32_t& npar) {
  base::Mat<double> h1{"HH1"}, h2{"HH2"};
  take(h1, std::int64_t{1}, std::int64_t{q}, std::int64_t{1}, std::int64_t{q});
  take(h2, std::int64_t{1}, std::int64_t{q}, std::int64_t{1}, std::int64_t{q});
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = 1; j <= q; ++j) {
      double s = 0.0;
      for (std::int32_t k = 1; k <= q; ++k) s += pxempc.alpha(i, k) * pxempc.hh(k, j);
      h1(i, j) = s;
    }
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = 1; j <= q; ++j) {
      double s = 0.0;
      for (std::int32_t k = 1; k <= q; ++k) s += h1(i, k) * pxempc.alpha(j, k);
      h2(i, j) = s;
    }
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) store_parameter(++npar, h2(j, i));
}

// The detail lines of an expansion matrix: column, row, value.
void alpha_lines(std::int32_t q, const base::Mat<double>& a) {
  static const base::Format line("(1x,a,2i3,f20.6)");
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = 1; j <= q; ++j) std::cout << line("alpha", i, j, a(j, i));
}

// The EM estimate S of effect irand from the round's quadratic forms and
// traces into pxempc.hh.
void em_estimate(std::int32_t irand, std::int32_t q, const base::Mat<double>& quads,
                 const base::Mat<double>& traces) {
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  if (nlev < 1)
    throw ProgrammedStop("PX-EM step: random effect " + std::to_string(irand) + " (" +
                         std::string(base::trim(model.krandom(irand))) +
                         ") has no levels to estimate its covariances from");
  pxempc.hh.fill(0.0);
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      ++ij;
      const double xx = (quads(ij, irand) + traces(ij, irand)) / static_cast<double>(nlev);
      pxempc.hh(i, j) = pxempc.hh(j, i) = xx;
      if (options.details) std::cout << base::list_line("cov", i, j, ij, xx);
    }
}

}  // namespace pxem_regression

using namespace pxem_regression;

void pxem_lhs(std::int32_t k, std::int32_t, std::int32_t, std::int32_t) {
  if (options.details) std::cout << base::list_line("start of PXEM_LHS (single RE)");
  form_lhs([k](std::int32_t r) { return r == k; });
}

void pxem_lhs_all() {
  if (options.details) std::cout << base::list_line("start of PXEM_LHS_ALL");
  form_lhs([](std::int32_t) { return true; });
}

void pxem_rhs(std::int32_t irand, std::int32_t krfit, std::int32_t kkfit, std::int32_t nlev) {
  // Cross-products of the solutions with the data right-hand sides.
  base::Vec<double> uu{"pxuu"}, yv{"pxyy"};
  take(uu, std::int64_t{1}, std::int64_t{std::max(nlev, 1)});
  take(yv, std::int64_t{1}, std::int64_t{std::max(nlev, 1)});
  for (std::int32_t jq = 1; jq <= krfit; ++jq)
    for (std::int32_t iq = 1; iq <= kkfit; ++iq) {
      const std::int32_t ij = pxempc.px_unknown(iq, jq, irand);
      if (ij <= 0) continue;
      int nn = 0;
      for (std::int32_t l = 1; l <= nlev; ++l) {
        double y = 0.0;
        get_lhs2elm(y, data_eq(irand, l, iq), options.dense_mme ? -1 : numbers.nsrow);
        if (y != 0.0) {
          ++nn;
          uu(nn) = solutions.solns(fitted_eq(irand, l, jq));
          yv(nn) = y;
        } else {
          options.approx_px = true;
        }
      }
      const int one = 1;
      pxempc.pxrhs(ij) = nn > 0 ? ddot_(&nn, uu.data(), &one, yv.data(), &one) : 0.0;
    }
  if (pxempc.nnfx < 1) return;
  // Less the share of the fixed part: every stored data element that links
  // an equation of this effect with one of the fixed-effect list.
  EquationRoles m;
  map_equations(m);
  auto correct = [&](std::int32_t d, std::int32_t f, double z) {
    const std::int32_t iq = m.row(d), l = m.lev(d);
    const double b = solutions.solns(f);
    for (std::int32_t jq = 1; jq <= krfit; ++jq) {
      const std::int32_t ij = pxempc.px_unknown(iq, jq, irand);
      if (ij <= 0) continue;
      const std::int32_t fe = fitted_eq(irand, l, jq);
      double t = b * solutions.solns(fe), c = 0.0;
      get_lhselm(c, fe, f);
      if (c != 0.0) t += c;
      else options.approx_px = true;
      pxempc.pxrhs(ij) -= z * t;
    }
  };
  each_data_element([&](std::int32_t a, std::int32_t b, double v) {
    if (m.eff(a) == irand && m.fixed(b)) correct(a, b, v);
    else if (m.eff(b) == irand && m.fixed(a)) correct(b, a, v);
  });
}

void pxem_solve(std::int32_t k, std::int32_t& kpar, std::int32_t krfit, std::int32_t kkfit, bool nopx) {
  if (options.principal) trz_notyet();  // reduced-rank fits: the full-rank equations are not built
  const std::int32_t nlhs = kkfit * kkfit;
  const std::int32_t ld = static_cast<std::int32_t>(pxempc.pxlhs.ubound(1));
  if (options.details)
    std::cout << base::list_line("pxlhs", ld, nlhs, "mfit", krfit, "kfit", kkfit, options.principal, k,
                                 model.diagonal(k));
  bool singular = false;
  invvert(pxempc.pxlhs, ld, nlhs, singular);
  if (singular) {
    errorlines.errl.put(1, base::list_line("Subroutine PXEST: Matrix of LHS is singular"));
    write_errlines(1, 1, false);
    singular_lhs();
  }
  base::Mat<double> ww{"WW"};
  take(ww, std::int64_t{1}, std::int64_t{kkfit}, std::int64_t{1}, std::int64_t{kkfit});
  ww.fill(0.0);
  for (std::int32_t i = 1; i <= krfit; ++i)
    for (std::int32_t j = 1; j <= kkfit; ++j) {
      const std::int32_t ij = pxempc.px_unknown(j, i, k);
      if (ij < 1) continue;
      double w = 0.0;
      for (std::int32_t l = 1; l <= nlhs; ++l) w += pxempc.pxlhs(l, ij) * pxempc.pxrhs(l);
      ww(j, i) = w;
      if (options.details) std::cout << base::list_line(ij, " est", w, "  rhs", pxempc.pxrhs(ij));
    }
  pxempc.alpha.fill(0.0);
  for (std::int32_t i = 1; i <= kkfit; ++i)
    for (std::int32_t j = 1; j <= kkfit; ++j) pxempc.alpha(j, i) = ww(j, i);
  if (options.pxem && !nopx) check_alpha(krfit, aireml_terms.alpha);
  estimates.mestep = 1;
  if (options.details) alpha_lines(kkfit, ww);
  rescale_matrix(kkfit, kpar);
}

void pxem_solve_all(std::int32_t npx, std::int32_t mfit, std::int32_t krand, std::int32_t nrparm,
                    const base::Mat<double>& quads, const base::Mat<double>& traces, bool& alphopt) {
  (void)mfit;
  if (options.principal) trz_notyet();  // reduced-rank fits: the full-rank equations are not built
  const std::int32_t ld = pxempc.pxlhs.allocated() ? static_cast<std::int32_t>(pxempc.pxlhs.ubound(1)) : 0;
  if (options.details) std::cout << base::list_line("start of PXEM_SOLVE_ALL", npx, ld);
  if (!options.pxem) {
    estimates.mestep = 1;
    return;
  }
  // The expansion matrix of an effect whose covariance matrix is held
  // fixed as a whole (or that is carried by the residuals) stays the
  // identity: its known share moves to the right-hand side of the others,
  // and its own equations become alpha = I.
  for (std::int32_t r = 1; r <= krand; ++r) {
    if (em_algorithm_internal::takes_part(r)) continue;
    const std::int32_t q = model.kkfit(r);
    for (std::int32_t a = 1; a <= q; ++a)
      for (std::int32_t b = 1; b <= q; ++b) {
        const std::int32_t v = pxempc.px_unknown(a, b, r);
        if (v <= 0) continue;
        const double known = a == b ? 1.0 : 0.0;
        for (std::int32_t u = 1; u <= npx; ++u) {
          if (known != 0.0) pxempc.pxrhs(u) -= pxempc.pxlhs(u, v) * known;
          pxempc.pxlhs(u, v) = pxempc.pxlhs(v, u) = 0.0;
        }
      }
    for (std::int32_t a = 1; a <= q; ++a)
      for (std::int32_t b = 1; b <= q; ++b) {
        const std::int32_t v = pxempc.px_unknown(a, b, r);
        if (v <= 0) continue;
        pxempc.pxlhs(v, v) = 1.0;
        pxempc.pxrhs(v) = a == b ? 1.0 : 0.0;
      }
  }
  bool singular = false;
  invvert(pxempc.pxlhs, ld, npx, singular);
  if (singular) {
    std::cout << base::list_line("Subroutine PXEM_SOLVE: Matrix of LHS is singular");
    std::cout << base::list_line("solve_all");
    singular_lhs();
  }
  base::Vec<double> qq{"QQ"};
  take(qq, std::int64_t{1}, std::int64_t{std::max(npx, 1)});
  qq.fill(0.0);
  if (npx > 0) {
    const int n = npx, one = 1, lda = ld;
    const double a1 = 1.0, b0 = 0.0;
    dgemv_("N", &n, &n, &a1, pxempc.pxlhs.data(), &lda, pxempc.pxrhs.data(), &one, &b0, qq.data(), &one, 1);
  }
  estimates.mestep = 1;
  std::int32_t npar = nrparm, counted = 0;
  for (std::int32_t irand = 1; irand <= krand; ++irand) {
    const std::int32_t q = model.kkfit(irand);
    const bool part = em_algorithm_internal::takes_part(irand);
    if (irand == residualvars.krndpeq) continue;  // its parameters lie with the residual ones
    if (!part) {
      npar += q * (q + 1) / 2;  // held fixed: parameters and solutions stay
      continue;
    }
    pxempc.alpha.fill(0.0);
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = 1; j <= q; ++j) pxempc.alpha(j, i) = qq(pxempc.px_unknown(j, i, irand));
    if (options.details) alpha_lines(q, pxempc.alpha);
    check_alpha(q, aireml_terms.alpha);
    ++counted;
    em_estimate(irand, q, quads, traces);
    rescale_matrix(q, npar);
    pxem_update(irand, model.krfit(irand), q, levels.rn_nlev(irand, 1));
  }
  // The average deviation over the effects whose matrices were estimated.
  if (counted > 0) aireml_terms.alpha /= counted;
  if (!alphopt && counted > 0 && aireml_terms.alpha < 1e-4) alphopt = true;
}

void pxem_update(std::int32_t irand, std::int32_t, std::int32_t nq, std::int32_t nlev) {
  // solutions.solsave keeps the solutions as the inverse step left them,
  // before any effect of the round was rescaled, so that a rejected round
  // restores those.
  if (nq < 1) return;
  base::Vec<double> uu{"uu"};
  base::Vec<std::int32_t> iv{"ivec"};
  take(uu, std::int64_t{1}, std::int64_t{nq});
  take(iv, std::int64_t{1}, std::int64_t{nq});
  std::int32_t irow = mudmap.rn_start(irand);
  for (std::int32_t ii = 1; ii <= nlev; ++ii) {
    for (std::int32_t iq = 1; iq <= nq; ++iq) {
      iv(iq) = orders.ieqnew(++irow);
      uu(iq) = solutions.solns(iv(iq));
    }
    for (std::int32_t iq = 1; iq <= nq; ++iq) {
      if (iv(iq) == 0) continue;  // not in the system: its 0 stays
      double s = 0.0;
      for (std::int32_t m = 1; m <= nq; ++m) s += pxempc.alpha(iq, m) * uu(m);
      solutions.solns(iv(iq)) = s;
    }
  }
}

}  // namespace tarsil
