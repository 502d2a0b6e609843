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
//
// A reduced-rank model enters the equations through the leading principal
// components of each random effect, u = L u*, but the regression reads its
// data part from the equations of the same model at full rank (every
// coefficient of an effect its own equation, numbered apart and not
// reordered): the unknowns are the elements of the new factor L (its lower
// trapezoid, pivot order), regressing the data of each coefficient on the
// predicted components. The new covariance matrix is L A L', A the EM
// estimate of the components' covariance matrix in an expanded round and
// the identity in a plain one, and the parameters are the elements of its
// factor of the same rank. A matrix that has no such factor rejects the
// round (emwork.factor_failed) instead of passing on a partial factor.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <new>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/em/pxem/pxem.h"
#include "linalg/blas_lapack.h"
#include "estimation/em/emsteps.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "estimation/maximisers/print_iterate.h"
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
#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "state/densemme.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/solutions.h"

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

// The role of each equation of the data part: the random effect, level
// and row of its covariance matrix for an equation of a random effect
// (effect 0: none), and its entry in the fixed-effect list (0: none).
struct EquationRoles {
  base::Vec<std::int32_t> eff{"pxeff"}, lev{"pxlev"}, row{"pxrow"}, fixm{"pxfix"};
};

// The number of equations of the data part: those of the full model in a
// reduced-rank analysis, else the ordinary ones.
std::int32_t data_order() { return options.principal ? pxempc.nsrow2 : numbers.nsrow; }

// The data-part equation of row k (of the covariance matrix) at level i:
// in the full model of a reduced-rank analysis as numbered there, the row
// in the pivot order of the factor; else in the ordered system, the row in
// trait order as the fitted equations and the round's new matrices have it
// (a full-rank factor held in another pivot order, as with a PEQ effect,
// changes nothing here).
std::int32_t data_eq(std::int32_t r, std::int32_t i, std::int32_t k) {
  if (options.principal) return pxempc.rn_start2(r) + (i - 1) * model.kkfit(r) + estimates.index(k, r);
  return orders.ieqnew(mudmap.rn_start(r) + (i - 1) * model.kkfit(r) + k);
}

// An element of the data part.
double data_element(std::int32_t a, std::int32_t b) {
  double v = 0.0;
  if (options.principal) get_zhzelm(v, a, b);
  else get_lhs2elm(v, a, b);
  return v;
}

void map_equations(EquationRoles& m) {
  const std::int32_t n = data_order();
  take(m.eff, std::int64_t{0}, std::int64_t{n});
  take(m.lev, std::int64_t{0}, std::int64_t{n});
  take(m.row, std::int64_t{0}, std::int64_t{n});
  take(m.fixm, std::int64_t{0}, std::int64_t{n});
  m.eff.fill(0);
  m.lev.fill(0);
  m.row.fill(0);
  m.fixm.fill(0);
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    if (r == residualvars.krndpeq) continue;  // no equations of its own
    const std::int32_t q = model.kkfit(r), nlev = levels.rn_nlev(r, 1);
    for (std::int32_t k = 1; k <= q; ++k)
      for (std::int32_t i = 1; i <= nlev; ++i) {
        const std::int32_t e = data_eq(r, i, k);
        if (e < 1 || e > n) continue;
        m.eff(e) = r;
        m.lev(e) = i;
        m.row(e) = k;
      }
  }
  // Entries of the list without an equation in the ordered system have a
  // solution of 0 and no element of the inverse: they add nothing.
  for (std::int32_t f = 1; f <= pxempc.nnfx; ++f) {
    const std::int32_t e = options.principal ? pxempc.ieqfx2(f) : pxempc.ieqfx(f);
    if (e >= 1 && e <= n && pxempc.ieqfx(f) >= 1) m.fixm(e) = f;
  }
}

// Calls f(a, b, value) once for every stored non-zero element of the data
// part off the diagonal (a != b, ordered numbers, each pair once).
template <class F>
void each_data_element(F&& f) {
  if (options.principal) {
    // The full model's data part: above the diagonal of the dense store,
    // or in compressed rows (columns below the row).
    const std::int32_t n2 = pxempc.nsrow2;
    if (px_lnklst.dense_mme2) {
      for (std::int32_t j = 2; j <= n2; ++j)
        for (std::int32_t i = 1; i < j; ++i) {
          const double v = densemme.zhzfull(i, j);
          if (v != 0.0) f(i, j, v);
        }
      return;
    }
    for (std::int32_t row = 2; row <= n2; ++row)
      for (std::int32_t p = px_lnklst.jfirst(row); p < px_lnklst.jfirst(row + 1); ++p) {
        const double v = px_lnklst.zhz(p);
        if (v != 0.0) f(px_lnklst.jvcol(p), row, v);
      }
    return;
  }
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
  for_data_elements([&](std::int32_t i, std::int32_t col, double v) { f(i, col, v); });
}

// The fitted equation of component q at level i of random effect r.
std::int32_t fitted_eq(std::int32_t r, std::int32_t i, std::int32_t q) {
  return orders.ieqnew(mudmap.rn_start(r) + (i - 1) * model.krfit(r) + q);
}

bool fixed_parameter(std::int32_t k) {
  return fixparameters.fixcovparm.allocated() && k <= fixparameters.fixcovparm.ubound() &&
         fixparameters.fixcovparm(k);
}

// A new value of parameter k; a parameter held fixed keeps its value.
void store_parameter(std::int32_t k, double value) {
  if (fixed_parameter(k)) return;
  print_estimates(Maximiser::em, k, 0, estimates.parvec(k), value);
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
        const double x = data_element(data_eq(r, i, jq), data_eq(r, i, lq));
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

// Stops the run for singular equations of the regression, naming the
// random effect whose unknown the elimination found to depend on those
// before it (0: none known) and, for a regression on basis functions that
// are all 1, why.
[[noreturn]] void singular_lhs(std::int32_t irand) {
  std::string text = "The equations of the parameter-expanded EM step are singular";
  if (irand > 0) {
    const std::string name(base::trim(model.krandom(irand)));
    const auto at = model.given_at.find(name);
    text += " at the expansion matrix of random effect " + std::to_string(irand) + " (" +
            (at != model.given_at.end() ? at->second : "\"" + name + "\"") + ")";
    const std::int32_t order = model.kkfit(irand);
    if (model.rrtype.allocated() && irand <= static_cast<std::int32_t>(model.rrtype.ubound()) && model.rrtype(irand) == 8 && order > 1)
      text += ": its " + std::to_string(order) +
              " basis functions ONE are all 1, so its regression coefficients are confounded; give an order of "
              "fit of 1 with ONE or another basis, or";
    else
      text += ": the records do not tell the elements of its expansion matrix apart;";
  } else {
    text += ": the expansion matrices cannot be estimated;";
  }
  throw ProgrammedStop(text + " use the plain EM algorithm (--emalg) or AI-REML (--aireml)");
}

// The random effect of unknown v of the joint equations (0: none).
std::int32_t effect_of_unknown(std::int32_t v, std::int32_t krand) {
  if (v <= 0 || !pxempc.ijndx.allocated()) return 0;
  for (std::int32_t r = 1; r <= krand; ++r) {
    const std::int32_t q = model.kkfit(r);
    for (std::int32_t a = 1; a <= q; ++a)
      for (std::int32_t b = 1; b <= q; ++b)
        if (pxempc.px_unknown(a, b, r) == v) return r;
  }
  return 0;
}

// alpha S alpha' of effect irand (order q; S in pxempc.hh, alpha in
// pxempc.alpha) written to the parameters from npar + 1 on, upper triangle
// by rows.
void rescale_matrix(std::int32_t q, std::int32_t& npar, bool diagonal) {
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
  // A diagonal matrix keeps its variances alone (its expansion is diagonal).
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j)
      if (!diagonal || j == i) store_parameter(++npar, h2(j, i));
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
  const std::int32_t nlev = levels.rn_nlev(irand, 1) - pseudo_fixed_levels(irand);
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

// The parameters of a reduced-rank matrix of order q and rank r: the
// lower trapezoid of its factor, or its r variances when diagonal.
std::int32_t pc_parameters(std::int32_t irand, std::int32_t q, std::int32_t r) {
  return model.diagonal(irand) ? r : r * (2 * q - r + 1) / 2;
}

// The present factor of reduced-rank effect irand (order q, rank r) from
// its parameters after the first ipar: element (j, i) of known is the
// factor's element of component i in pivot position j.
void present_factor(std::int32_t irand, std::int32_t q, std::int32_t r, std::int32_t ipar,
                    base::Mat<double>& known) {
  std::int32_t p = ipar;
  for (std::int32_t i = 1; i <= r; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      if (model.diagonal(irand) && j > i) break;
      const double x = estimates.parvec(++p);
      known(j, i) = j == i && estimates.logdiagonals(irand) ? std::exp(x) : x;
    }
}

// The new covariance matrix of reduced-rank effect irand (order q, rank r)
// from its solved factor ww (q x r, rows in pivot order): ww A ww' with A
// the components' matrix in pxempc.alpha when expand, else ww ww'; its
// diagonal kept at floor at least. The elements of its factor of rank r
// (pivot order kept, diagonals on the log scale where the factorisation
// puts them) become the parameters from npar + 1 on; npar is advanced past
// them. A matrix without such a factor leaves the parameters as they are
// and marks the round for rejection.
void pc_factor(std::int32_t irand, std::int32_t q, std::int32_t r, const base::Mat<double>& ww, bool expand,
               double floor, std::int32_t& npar, const base::Mat<double>* middle = nullptr) {
  const base::Mat<double>& a = middle != nullptr ? *middle : pxempc.alpha;
  auto index = [irand](std::int32_t k) { return estimates.index(k, irand); };
  base::Mat<double> h1{"HH1"}, h2{"HH2"};
  base::Vec<double> www{"WWW"};
  take(h1, std::int64_t{1}, std::int64_t{q}, std::int64_t{1}, std::int64_t{std::max(r, 1)});
  take(h2, std::int64_t{1}, std::int64_t{q}, std::int64_t{1}, std::int64_t{q});
  take(www, std::int64_t{1}, std::int64_t{std::max(q * (q + 1) / 2, 1)});
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t k = 1; k <= r; ++k) {
      double t = 0.0;
      if (expand)
        for (std::int32_t l = 1; l <= r; ++l) t += ww(i, l) * a(l, k);
      else
        t = ww(i, k);
      h1(i, k) = t;
    }
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = 1; j <= q; ++j) {
      double t = 0.0;
      for (std::int32_t k = 1; k <= r; ++k) t += h1(i, k) * ww(j, k);
      h2(index(i), index(j)) = t;
    }
  for (std::int32_t i = 1; i <= q; ++i)
    if (h2(i, i) < floor) h2(i, i) = floor;
  if (em_algorithm_internal::new_matrix_hook) em_algorithm_internal::new_matrix_hook(irand, q, h2);
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) www(ihmssf(i, j, q)) = h2(j, i);
  // A matrix with an element that is not a number has no factor either
  // (the factorisation would pass it on).
  bool finite = true;
  for (std::int32_t i = 1; i <= q * (q + 1) / 2; ++i) finite = finite && std::isfinite(www(i));
  bool modified = false, failed = !finite;
  estimates.mestep = 1;
  auto& w = em_algorithm_internal::emwork;
  if (finite) cholesky(www, numbers.pxem_pivot, q, r, npar, irand, false, false, modified, failed);
  const std::int32_t count = pc_parameters(irand, q, r);
  if (failed) {
    if (w.factor_failed == 0) w.factor_failed = irand;
    npar += count;
    return;
  }
  if (modified) w.at_bound = true;
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= r; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      if (model.diagonal(irand) && j > i) break;
      const double x = www(ihmssf(index(i), index(j), q));
      // The likelihood raises a diagonal element below its smallest value.
      if (j == i && (estimates.logdiagonals(irand) ? x < numbers.xlsmall : std::abs(x) < std::sqrt(std::abs(numbers.psmall))))
        w.at_bound = true;
      store_parameter(npar + ++ij, x);
    }
  npar += count;
}

}  // namespace pxem_regression

using namespace pxem_regression;

void factor_em_matrix(std::int32_t irand, std::int32_t nlev, std::int32_t& kpar) {
  const std::int32_t q = model.kkfit(irand), r = model.krfit(irand);
  const base::Mat<double>& quads = em_algorithm_internal::emwork.quads;
  const base::Mat<double>& traces = em_algorithm_internal::emwork.traces;
  if (nlev < 1)
    throw ProgrammedStop("EM algorithm: random effect " + std::to_string(irand) + " (" +
                         std::string(base::trim(model.krandom(irand))) +
                         ") has no levels left to estimate its covariances from");
  // S = E[sum A^-1 w w' | y] / levels, w the columns' effects the
  // equations hold.
  base::Mat<double> s{"factor EM S"};
  take(s, std::int64_t{1}, std::int64_t{std::max(r, 1)}, std::int64_t{1}, std::int64_t{std::max(r, 1)});
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= r; ++i)
    for (std::int32_t j = i; j <= r; ++j) {
      ++ij;
      s(i, j) = s(j, i) = (quads(ij, irand) + traces(ij, irand)) / static_cast<double>(nlev);
    }
  base::Mat<double> t{"factor EM T"};
  take(t, std::int64_t{1}, std::int64_t{q}, std::int64_t{1}, std::int64_t{std::max(r, 1)});
  t.fill(0.0);
  present_factor(irand, q, r, kpar, t);
  // u = T w, so E[u u' | y] = T E[w w' | y] T': the new matrix T S T', the
  // elements of its factor the new parameters (a pivot below
  // numbers.pxem_pivot raised to it, the round marked at its bound).
  pc_factor(irand, q, r, t, true, 0.0, kpar, &s);
}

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
        if (options.principal) y = px_lnklst.zrhs(data_eq(irand, l, iq));
        else get_lhs2elm(y, data_eq(irand, l, iq), options.dense_mme ? -1 : numbers.nsrow);
        if (y != 0.0) {
          ++nn;
          uu(nn) = solutions.solns(fitted_eq(irand, l, jq));
          yv(nn) = y;
        } else if (!options.principal) {
          // (the full model's right-hand side is held whole: a zero is a zero)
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
  auto correct = [&](std::int32_t d, std::int32_t fd, double z) {
    const std::int32_t iq = m.row(d), l = m.lev(d);
    const std::int32_t f = pxempc.ieqfx(m.fixm(fd));  // in the ordered system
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
    if (m.eff(a) == irand && m.fixm(b) > 0) correct(a, b, v);
    else if (m.eff(b) == irand && m.fixm(a) > 0) correct(b, a, v);
  });
}

void pxem_solve(std::int32_t k, std::int32_t& kpar, std::int32_t krfit, std::int32_t kkfit, bool nopx, bool expanded) {
  const bool pc = options.principal;
  const std::int32_t nlhs = model.diagonal(k) ? kkfit : pc ? pc_parameters(k, kkfit, krfit) : kkfit * kkfit;
  const std::int32_t ld = static_cast<std::int32_t>(pxempc.pxlhs.ubound(1));
  if (options.details)
    std::cout << base::list_line("pxlhs", ld, nlhs, "mfit", krfit, "kfit", kkfit, options.principal, k,
                                 model.diagonal(k));
  bool singular = false;
  invvert(pxempc.pxlhs, ld, nlhs, singular);
  if (singular) singular_lhs(k);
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
  if (!pc) {
    pxempc.alpha.fill(0.0);
    for (std::int32_t i = 1; i <= kkfit; ++i)
      for (std::int32_t j = 1; j <= kkfit; ++j) pxempc.alpha(j, i) = ww(j, i);
  }
  // (a reduced-rank model checks the EM estimate of its components' matrix)
  if (expanded && !nopx) check_alpha(krfit, aireml_terms.alpha);
  estimates.mestep = 1;
  if (pc) {
    pc_factor(k, kkfit, krfit, ww, expanded && !nopx && !model.diagonal(k), 0.0, kpar);
    return;
  }
  if (options.details) alpha_lines(kkfit, ww);
  rescale_matrix(kkfit, kpar, model.diagonal(k));
}

void pxem_solve_all(std::int32_t npx, std::int32_t mfit, std::int32_t krand, std::int32_t nrparm,
                    const base::Mat<double>& quads, const base::Mat<double>& traces, bool expanded, bool& alphopt) {
  (void)mfit;
  const bool pc = options.principal;
  const std::int32_t ld = pxempc.pxlhs.allocated() ? static_cast<std::int32_t>(pxempc.pxlhs.ubound(1)) : 0;
  if (options.details) std::cout << base::list_line("start of PXEM_SOLVE_ALL", npx, ld);
  if (!expanded && !pc) {
    estimates.mestep = 1;
    return;
  }
  // The unknowns of an effect whose covariance matrix is held fixed as a
  // whole take their known values: the identity for an expansion matrix,
  // the matrix's present factor (rows in pivot order) for a reduced-rank
  // fit, since its fitted equations are built from that factor. Their
  // share moves to the right-hand side of the other unknowns and their own
  // equations become unknown = known value. Left with a right-hand side of
  // zero they would bend the other effects' matrices.
  estimates.mestep = 1;
  std::int32_t before = nrparm;  // parameters of the effects before r
  for (std::int32_t r = 1; r <= krand; ++r) {
    if (r == residualvars.krndpeq) continue;
    const std::int32_t q = model.kkfit(r);
    const std::int32_t first = before;
    before += pc ? pc_parameters(r, q, model.krfit(r)) : model.diagonal(r) ? q : q * (q + 1) / 2;
    if (em_algorithm_internal::takes_part(r)) continue;
    base::Mat<double> known{"pxknown"};
    take(known, std::int64_t{1}, std::int64_t{std::max(q, 1)}, std::int64_t{1}, std::int64_t{std::max(q, 1)});
    known.fill(0.0);
    if (pc) present_factor(r, q, model.krfit(r), first, known);
    else
      for (std::int32_t a = 1; a <= q; ++a) known(a, a) = 1.0;
    for (std::int32_t a = 1; a <= q; ++a)
      for (std::int32_t b = 1; b <= q; ++b) {
        const std::int32_t v = pxempc.px_unknown(a, b, r);
        if (v <= 0) continue;
        for (std::int32_t u = 1; u <= npx; ++u) {
          if (known(a, b) != 0.0) pxempc.pxrhs(u) -= pxempc.pxlhs(u, v) * known(a, b);
          pxempc.pxlhs(u, v) = pxempc.pxlhs(v, u) = 0.0;
        }
      }
    for (std::int32_t a = 1; a <= q; ++a)
      for (std::int32_t b = 1; b <= q; ++b) {
        const std::int32_t v = pxempc.px_unknown(a, b, r);
        if (v <= 0) continue;
        pxempc.pxlhs(v, v) = 1.0;
        pxempc.pxrhs(v) = known(a, b);
      }
  }
  bool singular = false;
  std::int32_t column = 0;
  invvert(pxempc.pxlhs, ld, npx, singular, &column);
  if (singular) singular_lhs(effect_of_unknown(column, krand));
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
  if (pc) {
    // Reduced rank: each effect's new factor from the joint solution, with
    // the EM estimate of its components' matrix in an expanded round.
    for (std::int32_t irand = 1; irand <= krand; ++irand) {
      if (irand == residualvars.krndpeq) continue;
      const std::int32_t q = model.kkfit(irand), r = model.krfit(irand);
      if (!em_algorithm_internal::takes_part(irand)) {
        npar += pc_parameters(irand, q, r);  // held fixed: its factor stays
        continue;
      }
      base::Mat<double> ww{"WW"};
      take(ww, std::int64_t{1}, std::int64_t{q}, std::int64_t{1}, std::int64_t{std::max(r, 1)});
      ww.fill(0.0);
      for (std::int32_t i = 1; i <= r; ++i)
        for (std::int32_t j = i; j <= q; ++j) {
          const std::int32_t u = pxempc.px_unknown(j, i, irand);
          if (u > 0) ww(j, i) = qq(u);
        }
      if (expanded) {
        static const base::Format line("(1x,a,2i3,f15.6)");
        pxempc.alpha.fill(0.0);
        const double nlev = static_cast<double>(levels.rn_nlev(irand, 1) - pseudo_fixed_levels(irand));
        std::int32_t ij = 0;
        for (std::int32_t i = 1; i <= r; ++i)
          for (std::int32_t j = i; j <= r; ++j) {
            ++ij;
            const double x = (traces(ij, irand) + quads(ij, irand)) / nlev;
            if (options.verbose && pxempc.px_unknown(j, i, irand) > 0) std::cout << line("var(u*)", i, j, x);
            pxempc.alpha(j, i) = pxempc.alpha(i, j) = x;
          }
        check_alpha(r, aireml_terms.alpha);
        ++counted;
        for (std::int32_t i = 1; i <= r; ++i)
          if (std::abs(pxempc.alpha(i, i)) < 1e-5) pxempc.alpha(i, i) = 1.0;
      }
      pc_factor(irand, q, r, ww, expanded, expanded ? 1e-6 : 0.0, npar);
    }
    if (counted > 0) aireml_terms.alpha /= counted;
    if (!alphopt && counted > 0 && aireml_terms.alpha < 1e-4) alphopt = true;
    return;
  }
  for (std::int32_t irand = 1; irand <= krand; ++irand) {
    const std::int32_t q = model.kkfit(irand);
    const bool part = em_algorithm_internal::takes_part(irand);
    if (irand == residualvars.krndpeq) continue;  // its parameters lie with the residual ones
    if (!part) {
      npar += model.diagonal(irand) ? q : q * (q + 1) / 2;  // held fixed: parameters and solutions stay
      continue;
    }
    pxempc.alpha.fill(0.0);
    // (a diagonal matrix has unknowns on the diagonal alone)
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = 1; j <= q; ++j) {
        const std::int32_t u = pxempc.px_unknown(j, i, irand);
        if (u > 0) pxempc.alpha(j, i) = qq(u);
      }
    if (options.details) alpha_lines(q, pxempc.alpha);
    check_alpha(q, aireml_terms.alpha);
    ++counted;
    em_estimate(irand, q, quads, traces);
    rescale_matrix(q, npar, model.diagonal(irand));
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
