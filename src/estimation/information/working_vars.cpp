// Working variables of the random-effect covariance parameters for the
// average-information matrix: per equation from the solutions (set_bmat),
// per level from the residuals (get_zre), and per record of a subject
// (b_matrix_muv; random regression in working_vars_rr.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/pivot_limit.h"
#include "covariances/randomcovs.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/spline_factor_rows.h"
#include "equations/recoding/recodedata.h"
#include "estimation/information/average_info_internal.h"
#include "estimation/information/residuals.h"
#include "linalg/blas_lapack.h"
#include "randreg/spline_covstruc.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "equations/assembly/mmm_data_rr.h"
#include "relationships/ginverse.h"
#include "relationships/h22add.h"
#include "relationships/inverse_elements.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrmstore.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/ssplines.h"
#include "state/weightedanal.h"

namespace tarsil::averinfo {

namespace {

bool is_pair(std::int32_t j) { return model.ksigam.allocated() && model.ksigam(j) != 0; }
bool is_semip(std::int32_t j) { return model.semiprnd.allocated() && model.semiprnd(j) != 0; }

// A large array: announced in details mode, a failure reported.
template <class F>
void take_large(const char* name, std::initializer_list<std::int64_t> dims, F&& alloc) {
  reported_alloc(name, dims, alloc, true);
}

std::int32_t clamp32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, 2147483647)); }

// Row of trait iq in the covariance matrix of the effect at slot jrand of
// that trait (the trait's place among the effect's traits).
std::int32_t trait_row(std::int32_t iq, std::int32_t jrand) {
  const std::int32_t r = model.iqrun(iq, jrand);
  return r > 0 ? r : iq;
}

// Row of trait iq in the joint matrix of a correlated pair for the pair's
// second effect at slot jrand2 of that trait: after the first effect's
// rows, the trait's place among the second effect's traits (which need not
// be the first effect's traits).
std::int32_t partner_row(std::int32_t iq, std::int32_t jrand2) { return model.add_sigam(jrand2, iq) + trait_row(iq, jrand2); }

// The derivative of random effect j's covariance matrix with respect to
// parameter p, element (k, r), as the roads from the residual sums need it:
// under "Cholesky" randomvars.td holds it on these roads (the parameters
// are the factor's elements); in the other forms the matrix is on the scale
// of the covariance elements: 1 at the parameter's row and column and
// their mirror.
inline double cov_deriv(bool factor_form, std::int32_t k, std::int32_t r, std::int32_t p) {
  if (factor_form) return randomvars.lltd(k, r, p) ? randomvars.td(k, r, p) : 0.0;
  const std::int32_t a = estimates.iparnos(2, p), b = estimates.iparnos(3, p);
  return (k == a && r == b) || (k == b && r == a) ? 1.0 : 0.0;
}

}  // namespace

bool all_held(std::int32_t first, std::int32_t last) {
  const base::Vec<bool>& f = fixparameters.fixcovparm;
  for (std::int32_t p = first; p <= last; ++p)
    if (!(f.allocated() && p >= f.lbound() && p <= f.ubound() && f(p))) return false;
  return true;
}

// ---- Working values per equation

namespace {

// The working values of a penalised spline at the equations of its
// coefficients (those of its covariable in each trait): the derivative
// matrices times the random part of the solutions, their projection onto
// the range of the structure (the null space is fitted as fixed).
void spline_bmat(std::int32_t irand, std::int32_t offset, std::int32_t npar) {
  Work& w = work();
  const SsplinesBlock& s = ssplines;
  const std::int32_t k = model.semipno(irand), nn = s.bsplnn(k);
  if (k < 1 || nn < 1 || npar < 1) return;
  if (levels.rn_nlev(irand, 1) != 1) {
    errorlines.errl.put(1, " average_info: a penalised spline nested within an effect has no working variables");
    write_errlines(1, 1, true);
  }
  const std::int32_t c1 = s.bsplmap(1, 1, k), t1 = s.bsplmap(1, 2, k);
  const std::int32_t n = std::abs(model.nreg(c1, t1)) - model.nreg0(c1, t1) + 1;
  const std::vector<double> proj = spline_covstruc::range_projection(base::trim_right(s.bsplcov(k)), n);
  auto equation = [&](std::int32_t c, std::int32_t f) {
    return orders.ieqnew(c + mudmap.cv_start(s.bsplmap(f, 1, k), s.bsplmap(f, 2, k)));
  };
  // u(c, f): the random part of coefficient c of occurrence f.
  std::vector<double> u(static_cast<std::size_t>(n) * nn, 0.0);
  for (std::int32_t f = 1; f <= nn; ++f)
    for (std::int32_t c = 1; c <= n; ++c) {
      double v = 0.0;
      for (std::int32_t d = 1; d <= n; ++d) {
        const std::int32_t e = equation(d, f);
        if (e > 0) v += proj[static_cast<std::size_t>(d - 1) * n + (c - 1)] * solutions.solns(e);
      }
      u[static_cast<std::size_t>(f - 1) * n + (c - 1)] = v;
    }
  for (std::int32_t ii = offset + 1; ii <= offset + npar; ++ii)
    for (std::int32_t f = 1; f <= nn; ++f)
      for (std::int32_t c = 1; c <= n; ++c) {
        double bb = 0.0;
        for (std::int32_t g = 1; g <= nn; ++g) {
          const double t = randomvars.td(g, f, ii);
          if (t != 0.0) bb += t * u[static_cast<std::size_t>(g - 1) * n + (c - 1)];
        }
        const std::int32_t e = equation(c, f);
        if (e > 0) w.bmat(ii, e) = bb;
      }
}

}  // namespace

void set_bmat() {
  Work& w = work();
  const std::int32_t c0 = estimates.ngdstrt + 1, c1 = estimates.ngderivs;
  const std::int32_t ns = std::max(numbers.nsrow, 0);
  take_large("bmat", {ns, clamp32(std::int64_t{c1} - c0 + 1)},
             [&] { w.bmat.allocate(c0, std::max(c1, c0), 1, std::max(ns, 1)); });
  w.bmat.fill(0.0);
  if (c1 < c0) return;
  if (!w.svec.allocated()) w.svec.allocate(1, std::max(numbers.mfit, 1));
  std::int32_t offset = estimates.ngdstrt;
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
    if (irand == residualvars.krndpeq) continue;
    const std::int32_t npar = estimates.nnparm(irand);
    if (is_semip(irand)) {
      spline_bmat(irand, offset, npar);
      offset += npar;
      continue;
    }
    const std::int32_t q = model.krfit(irand);
    const std::int32_t s0 = mudmap.rn_start(irand);
    const std::int32_t nlev = levels.rn_nlev(irand, 1);
    // Every level writes its own equations' columns: the levels are shared
    // by the threads of a team on long effects.
    const int team = team_for_work(static_cast<double>(nlev) * q * npar, 200000.0);
    // The share of the levels treated as fixed in each solution (none
    // without such levels).
    const bool with_fixed_levels = has_fixed_level_part(irand);
#pragma omp parallel num_threads(team) if (team > 1)
    {
      std::vector<double> sv(static_cast<std::size_t>(std::max(q, 1)));
#pragma omp for schedule(static)
      for (std::int32_t l = 1; l <= nlev; ++l) {
        const std::int32_t s = s0 + (l - 1) * q;
        for (std::int32_t j = 1; j <= q; ++j) {
          const std::int32_t e = orders.ieqnew(s + j);
          const double u = e > 0 ? solutions.solns(e) : 0.0;
          sv[static_cast<std::size_t>(j - 1)] = e > 0 && with_fixed_levels ? random_part(irand, l, j, u) : u;
        }
        for (std::int32_t ii = offset + 1; ii <= offset + npar; ++ii)
          for (std::int32_t j = 1; j <= q; ++j) {
            double bb = 0.0;
            for (std::int32_t k = 1; k <= q; ++k) {
              const double t = randomvars.td(k, j, ii);
              if (t != 0.0) bb += t * sv[static_cast<std::size_t>(k - 1)];
            }
            const std::int32_t e = orders.ieqnew(s + j);
            if (e > 0) w.bmat(ii, e) = bb;
          }
      }
    }
    offset += npar;
  }
}

// ---- Relationship-weighted residual sums per level

namespace {

// Multiplies the columns 1..kfit of effect irand's slice of ZRE by the
// pedigree-based (autosomal) relationship matrix A = T D T' (T the gene flow
// from the parents, D the Mendelian-sampling variances, 1/NRMDIAG) without
// forming it: a backward pass up the pedigree, the scaling, a forward pass
// down. In a sire model the parents are the sire, the maternal grandsire
// and, with SIRE+MGD, the maternal granddam.
void relationship_product(std::int32_t irand) {
  Work& w = work();
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  const std::int32_t kfit = model.kkfit(irand);
  if (nlev < 1 || kfit < 1) return;
  get_nrmdiag(irand, nlev, w.nrmdiag.data());
  const std::int32_t p = pedigreelist.iranno.allocated() ? pedigreelist.iranno(irand) : 1;
  std::vector<double> v(static_cast<std::size_t>(nlev) * kfit);
  auto col = [&](std::int32_t a) { return v.data() + static_cast<std::size_t>(a - 1) * kfit; };
  for (std::int32_t a = 1; a <= nlev; ++a)
    for (std::int32_t c = 1; c <= kfit; ++c) col(a)[c - 1] = w.zre(a, c, irand);
  // The parents of each level and their coefficients (share_parents_of:
  // in a sire model the maternal grandsire's 1/4, and the granddam's).
  struct Parents {
    std::int32_t level[3] = {0, 0, 0};
    double coefficient[3] = {0.0, 0.0, 0.0};
    int n = 0;
  };
  auto parents = [&](std::int32_t a) {
    Parents pa;
    pa.n = share_parents_of(a, p, pa.level, pa.coefficient);
    for (int k = 0; k < pa.n; ++k) pa.level[k] = std::max(pa.level[k], 0);
    return pa;
  };
  for (std::int32_t a = nlev; a >= 1; --a) {
    const Parents pa = parents(a);
    const double* x = col(a);
    for (int k = 0; k < pa.n; ++k)
      if (pa.level[k] > 0 && pa.coefficient[k] != 0.0)
        for (std::int32_t c = 0; c < kfit; ++c) col(pa.level[k])[c] += pa.coefficient[k] * x[c];
  }
  for (std::int32_t a = 1; a <= nlev; ++a) {
    const double g = w.nrmdiag(a);
    if (g != 1.0)
      for (std::int32_t c = 0; c < kfit; ++c) col(a)[c] /= g;
  }
  for (std::int32_t a = 1; a <= nlev; ++a) {
    const Parents pa = parents(a);
    double* x = col(a);
    for (int k = 0; k < pa.n; ++k)
      if (pa.level[k] > 0 && pa.coefficient[k] != 0.0)
        for (std::int32_t c = 0; c < kfit; ++c) x[c] += pa.coefficient[k] * col(pa.level[k])[c];
    for (std::int32_t c = 1; c <= kfit; ++c) w.zre(a, c, irand) = x[c - 1];
  }
}

// The elements of the relationship inverse of effect irand, one triangle
// with its diagonal, each to add(row, column, value): a user-supplied
// inverse in memory or on file; a stored pedigree-based inverse (X-linked,
// or the pedigree part of a single-step inverse) in memory or on file,
// with the single-step additions among the genotyped animals.
template <class Add>
void each_inverse_element(std::int32_t irand, Add&& add) {
  const std::string kov(base::trim_right(model.kovrnd(irand)));
  if (kov == "GIN") {
    each_gin_inverse_element(irand, add);
    return;
  }
  each_stored_inverse_element(irand, add);
  if (kov != "HIN") return;
  h22add::each_addition(add);
}

// For an effect fitted at reduced rank whose relationship matrix A is
// given by its inverse (or is X-linked): the covariance matrix is
// singular, so A Z'R^-1 e cannot be had from the predicted effects; the
// columns of ZRE are carried through A by solving A^-1 x = z, all columns
// together by conjugate gradients preconditioned by the diagonal, each
// iterate one pass over the elements of the inverse.
void relationship_by_solve(std::int32_t irand) {
  Work& w = work();
  const std::int32_t kfit = model.kkfit(irand);
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  if (nlev < 1 || kfit < 1) return;
  const auto n = static_cast<std::size_t>(nlev), m = static_cast<std::size_t>(kfit);
  auto at = [&](std::int32_t l, std::size_t c) { return static_cast<std::size_t>(l - 1) * m + c; };
  // The elements are read once (the inverse may come from its files) and
  // kept, in the order read, for the iterates.
  struct Element {
    std::int32_t r, c;
    double v;
  };
  std::vector<Element> elements;
  std::vector<double> diag(n, 0.0);
  each_inverse_element(irand, [&](std::int32_t r, std::int32_t c, double v) {
    if (r < 1 || c < 1 || r > nlev || c > nlev) return;
    elements.push_back({r, c, v});
    if (r == c) diag[static_cast<std::size_t>(r - 1)] += v;
  });
  auto product = [&](const std::vector<double>& x, std::vector<double>& y) {
    std::fill(y.begin(), y.end(), 0.0);
    for (const Element& e : elements) {
      for (std::size_t k = 0; k < m; ++k) y[at(e.r, k)] += e.v * x[at(e.c, k)];
      if (e.r != e.c)
        for (std::size_t k = 0; k < m; ++k) y[at(e.c, k)] += e.v * x[at(e.r, k)];
    }
  };
  for (std::size_t l = 0; l < n; ++l)
    if (!(diag[l] > 0.0))
      throw ProgrammedStop("average_info: the relationship inverse of random effect " + std::to_string(irand) +
                           " has a diagonal element " + std::to_string(diag[l]) + " at level " +
                           std::to_string(l + 1) + " that is not positive");
  std::vector<double> x(n * m, 0.0), r(n * m), z(n * m), d(n * m), q(n * m);
  std::vector<double> rz(m, 0.0), bnorm(m, 0.0);
  for (std::int32_t l = 1; l <= nlev; ++l)
    for (std::size_t k = 0; k < m; ++k) {
      const double b = w.zre(l, static_cast<std::int32_t>(k) + 1, irand);
      r[at(l, k)] = b;
      z[at(l, k)] = b / diag[static_cast<std::size_t>(l - 1)];
      d[at(l, k)] = z[at(l, k)];
      rz[k] += b * z[at(l, k)];
      bnorm[k] += b * b;
    }
  std::vector<char> done(m, 0);
  const std::int32_t most = 10 * nlev + 100;
  std::int32_t it = 0;
  for (; it < most; ++it) {
    bool all = true;
    for (std::size_t k = 0; k < m; ++k) {
      double rr = 0.0;
      for (std::size_t l = 0; l < n; ++l) rr += r[l * m + k] * r[l * m + k];
      done[k] = rr <= 1e-26 * bnorm[k];
      all = all && done[k];
    }
    if (all) break;
    product(d, q);
    for (std::size_t k = 0; k < m; ++k) {
      if (done[k]) continue;
      double dq = 0.0;
      for (std::size_t l = 0; l < n; ++l) dq += d[l * m + k] * q[l * m + k];
      if (!(dq > 0.0))
        throw ProgrammedStop("average_info: the relationship inverse of random effect " + std::to_string(irand) +
                             " is not positive definite; its relationship product is not available");
      const double alpha = rz[k] / dq;
      double rzn = 0.0;
      for (std::size_t l = 0; l < n; ++l) {
        x[l * m + k] += alpha * d[l * m + k];
        r[l * m + k] -= alpha * q[l * m + k];
        z[l * m + k] = r[l * m + k] / diag[l];
        rzn += r[l * m + k] * z[l * m + k];
      }
      const double beta = rzn / rz[k];
      rz[k] = rzn;
      for (std::size_t l = 0; l < n; ++l) d[l * m + k] = z[l * m + k] + beta * d[l * m + k];
    }
  }
  if (it >= most)
    throw ProgrammedStop("average_info: the relationship product of random effect " + std::to_string(irand) +
                         " did not converge in " + std::to_string(most) + " iterates");
  if (options.details) std::cout << base::list_line("relationship product by solve, effect", irand, "iterates", it);
  for (std::int32_t l = 1; l <= nlev; ++l)
    for (std::size_t k = 0; k < m; ++k) w.zre(l, static_cast<std::int32_t>(k) + 1, irand) = x[at(l, k)];
}

// For an effect whose relationship matrix is given by its inverse (GIN,
// HIN) or is X-linked (whose parents pass other shares than the autosomal
// ones, by the sex of the offspring), A Z'R^-1 e of a level is Sigma^-1
// times the level's predicted effects u_l = (Sigma x A) Z'R^-1 e, at the
// solutions of the point.
void relationship_from_solutions(std::int32_t irand) {
  Work& w = work();
  const std::int32_t kfit = model.kkfit(irand);
  const std::int32_t q = model.krfit(irand);
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  // In a reduced-rank analysis the solutions are those of the components,
  // whatever the rank; a matrix with rows held at zero has an inverse whose
  // rounding swamps Sigma^-1 u in the directions of those rows.
  if (q != kfit || options.principal || columns_at_zero(irand) > 0) {
    relationship_by_solve(irand);
    return;
  }
  // Sigma^-1: the stored inverse, or from the factor under "Cholesky".
  std::vector<double> sinv(static_cast<std::size_t>(kfit) * kfit);
  if (base::same_text(estimates.para_form(irand), "Cholesky")) {
    std::vector<double> sig(sinv.size(), 0.0);
    for (std::int32_t a = 1; a <= kfit; ++a)
      for (std::int32_t b = 1; b <= kfit; ++b) {
        double s = 0.0;
        for (std::int32_t l = 1; l <= kfit; ++l) s += randomvars.sigs(a, l, irand) * randomvars.sigs(b, l, irand);
        sig[static_cast<std::size_t>(b - 1) * kfit + (a - 1)] = s;
      }
    int info = 0;
    dpotrf_("L", &kfit, sig.data(), &kfit, &info, 1);
    if (info == 0) dpotri_("L", &kfit, sig.data(), &kfit, &info, 1);
    if (info != 0)
      throw ProgrammedStop("average_info: the covariance matrix of random effect " + std::to_string(irand) +
                           " is not positive definite; its relationship product is not available");
    for (std::int32_t b = 0; b < kfit; ++b)
      for (std::int32_t a = b; a < kfit; ++a) {
        const double v = sig[static_cast<std::size_t>(b) * kfit + a];
        sinv[static_cast<std::size_t>(b) * kfit + a] = v;
        sinv[static_cast<std::size_t>(a) * kfit + b] = v;
      }
  } else {
    for (std::int32_t b = 1; b <= kfit; ++b)
      for (std::int32_t a = 1; a <= kfit; ++a)
        sinv[static_cast<std::size_t>(b - 1) * kfit + (a - 1)] = randomvars.sigs(a, b, irand);
  }
  std::vector<double> u(static_cast<std::size_t>(kfit));
  std::int32_t s = mudmap.rn_start(irand);
  for (std::int32_t l = 1; l <= nlev; ++l, s += q) {
    for (std::int32_t c = 1; c <= kfit; ++c) {
      const std::int32_t e = orders.ieqnew(s + c);
      u[static_cast<std::size_t>(c - 1)] = e > 0 ? solutions.solns(e) : 0.0;
    }
    for (std::int32_t a = 1; a <= kfit; ++a) {
      double z = 0.0;
      for (std::int32_t c = 1; c <= kfit; ++c)
        z += sinv[static_cast<std::size_t>(c - 1) * kfit + (a - 1)] * u[static_cast<std::size_t>(c - 1)];
      w.zre(l, a, irand) = z;
    }
  }
}

}  // namespace

namespace {

// The part of the levels treated as fixed of random effect j (nlev levels,
// q coefficients) in the solutions of each level, (level - 1) * q +
// coefficient, down the pedigree (parents before their progeny): half of
// each parent's part, a quarter of the maternal grandsire's (and granddam's)
// in a sire model (share_parents_of); a level treated as fixed is all its own solution where own_whole,
// else none of it (its part then reaches its progeny only).
std::vector<double> fixed_level_shares(std::int32_t j, std::int32_t nlev, std::int32_t q, bool own_whole) {
  std::vector<double> diag(static_cast<std::size_t>(nlev));
  get_nrmdiag(j, nlev, diag.data());
  std::vector<double> part(static_cast<std::size_t>(nlev) * static_cast<std::size_t>(q), 0.0);
  const std::int32_t k = pedigreelist.iranno.allocated() ? pedigreelist.iranno(j) : 1;
  auto at = [&](std::int32_t l, std::int32_t c) -> double& {
    return part[static_cast<std::size_t>(l - 1) * static_cast<std::size_t>(q) + static_cast<std::size_t>(c - 1)];
  };
  auto solution = [&](std::int32_t l, std::int32_t c) {
    const std::int32_t e = orders.ieqnew(mudmap.rn_start(j) + (l - 1) * q + c);
    return e > 0 ? solutions.solns(e) : 0.0;
  };
  auto fixed = [&](std::int32_t l) { return diag[static_cast<std::size_t>(l - 1)] < 0.0; };
  for (std::int32_t a = 1; a <= nlev; ++a) {
    if (fixed(a)) {
      if (own_whole)
        for (std::int32_t c = 1; c <= q; ++c) at(a, c) = solution(a, c);
      continue;
    }
    std::int32_t parent[3] = {0, 0, 0};
    double coefficient[3] = {0.0, 0.0, 0.0};
    const int np = share_parents_of(a, k, parent, coefficient);
    for (int side = 0; side < np; ++side) {
      const std::int32_t p = parent[side];
      if (p < 1 || p > nlev) continue;
      if (p >= a)
        internal_fault("fixed_level_shares: parent " + std::to_string(p) + " of level " + std::to_string(a) +
                       " does not come before it");
      const double f = coefficient[side];
      for (std::int32_t c = 1; c <= q; ++c) at(a, c) += f * (fixed(p) && !own_whole ? solution(p, c) : at(p, c));
    }
  }
  return part;
}

}  // namespace

void set_group_parts() {
  Work& w = work();
  w.group_part.assign(static_cast<std::size_t>(std::max(numbers.krand, 0)) + 1, {});
  for (std::int32_t j = 1; j <= numbers.krand; ++j) {
    const std::int32_t nlev = levels.rn_nlev(j, 1), krf = model.krfit(j);
    if (pseudo_fixed_levels(j) == 0 || !factor_in_design(j) || krf >= model.kkfit(j) || is_pair(j) ||
        !base::same_text(model.kovrnd(j), "NRM") || x_linked(j) || nlev < 1)
      continue;
    w.group_part[static_cast<std::size_t>(j)] = fixed_level_shares(j, nlev, krf, false);
  }
}

// The solutions of an effect with levels treated as fixed are the animals'
// whole values, u + Q g (Q the groups' proportions of the genes, g the
// solutions of those levels). Its working variables are Z (dK K^-1 x I) u
// of the random part alone: the part through Q g lies in the columns of
// the levels treated as fixed, which P sweeps out, but only as the
// difference of large sums. K^-1 Q g is not shrunk as u is, so where a
// pivot of K lies near the limit for small pivots it outweighs K^-1 u by
// orders of magnitude, and the information in the effect's parameters
// kept few of its digits (a few percent of it at the limit of a random
// regression of three traits).
void set_fixed_level_parts() {
  Work& w = work();
  w.fixed_level_part.assign(static_cast<std::size_t>(std::max(numbers.krand, 0)) + 1, {});
  if (information_from_residual_sums() || options.principal) return;
  for (std::int32_t j = 1; j <= numbers.krand; ++j) {
    const std::int32_t nlev = levels.rn_nlev(j, 1), q = model.krfit(j);
    if (pseudo_fixed_levels(j) == 0 || q != model.kkfit(j) || q < 1 || is_pair(j) || is_semip(j) ||
        j == residualvars.krndpeq || !base::same_text(model.kovrnd(j), "NRM") || x_linked(j) || nlev < 1)
      continue;
    w.fixed_level_part[static_cast<std::size_t>(j)] = fixed_level_shares(j, nlev, q, true);
  }
}

bool has_fixed_level_part(std::int32_t j) {
  const std::vector<std::vector<double>>& parts = work().fixed_level_part;
  return j >= 0 && static_cast<std::size_t>(j) < parts.size() && !parts[static_cast<std::size_t>(j)].empty();
}

double random_part(std::int32_t j, std::int32_t l, std::int32_t c, double solution) {
  if (!has_fixed_level_part(j)) return solution;
  const std::vector<double>& part = work().fixed_level_part[static_cast<std::size_t>(j)];
  return solution - part[static_cast<std::size_t>(l - 1) * static_cast<std::size_t>(model.krfit(j)) +
                         static_cast<std::size_t>(c - 1)];
}

void get_zre() {
  Work& w = work();
  if (options.details) std::cout << base::list_line("begin get_zre");
  std::int32_t m = 1;
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) m = std::max(m, levels.rn_nlev(irand, 1));
  const std::int32_t mfit = std::max(numbers.mfit, 1), krand = std::max(numbers.krand, 1);
  take_large("ZRE", {m, mfit, krand}, [&] { w.zre.allocate(m, mfit, krand); });
  try {
    w.nrmdiag.allocate(1, m);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc nrmdiag: no memory for the relationship diagonal of " + std::to_string(m) + " levels");
  }
  w.zre.fill(0.0);
  const bool design = options.weighted && weigh_type_is("design");
  // Explicit genetic groups: their sums by group, where their matrix is
  // not held at its values as a whole.
  const std::int32_t rg = geneticgroups.gengroups ? geneticgroups.krndggrp : 0;
  const FixparametersBlock& fp = fixparameters;
  const bool held = rg >= 1 && fp.fixedrand.allocated() && rg <= fp.fixedrand.ubound() && fp.fixedrand(rg) &&
                    fp.fix_ivarno.allocated() && fp.fix_ivarno(0, rg) < 0;
  w.group_zre.clear();
  if (rg >= 1 && rg <= numbers.krand && !held)
    w.group_zre.assign(static_cast<std::size_t>(std::max(geneticgroups.nggroups, 0)) *
                           static_cast<std::size_t>(std::max(model.kkfit(rg), 0)),
                       0.0);
  const std::int32_t peq = residualvars.krndpeq;
  const SplineFactorRows& splines = spline_factor_rows;
  w.spline_zre.clear();
  w.spline_kz.clear();
  if (splines.active()) w.spline_zre.assign(static_cast<std::size_t>(numbers.lim1) + 1, 0.0);
  if (model.anal_type == 1 || model.anal_type == 2) {
    for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
      get_recdata(isubj, 52, 53);
      bool flag = false;
      get_rinv_muv(0, datavecs.icombi, datavecs.nobs, flag);
      get_dvec_muv(0, datavecs.icombi);
      const std::int32_t nobs = datavecs.nobs;
      if (nobs < 1) continue;
      const double detwts = weightedanal.detwts;
      if (options.weighted) scale_obs(0);
      weightedanal.detwts = detwts;
      calc_residuals();
      for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
        double xx = 0.0;
        if (residualvars.res_identity) {
          xx = datavecs.yvec(iobs);
        } else {
          for (std::int32_t j = 1; j <= nobs; ++j) {
            const double z = ddvecs.zig(j, iobs);
            if (z != 0.0) xx += z * datavecs.yvec(j);
          }
        }
        const std::int32_t iq = numbers.nq > 1 ? datavecs.ynq(iobs) : 1;
        // (Under design weights the covariables' values carry the weight
        // already: scale_obs has multiplied them by it.)
        if (splines.active())
          for (std::int32_t k = 1; k <= numbers.nfr(iq); ++k) {
            const auto eq = static_cast<std::size_t>(datavecs.icov(k, iobs) - mmequations.cv_minus);
            if (splines.place[eq] != 0) w.spline_zre[eq] += datavecs.xcov(k, iobs) * xx;
          }
        if (design) xx *= weightedanal.weight(iobs);
        for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
          if (irand == peq || is_semip(irand)) continue;  // a spline's come from its solutions
          // Explicit genetic groups have no level in the record: their
          // sums go by group, the record's proportions of each.
          if (geneticgroups.gengroups && irand == geneticgroups.krndggrp) {
            const std::int32_t jg = model.kranno(irand, iq);
            if (w.group_zre.empty() || jg <= 0) continue;
            const std::size_t c = static_cast<std::size_t>(trait_row(iq, jg) - 1);
            const std::size_t f = static_cast<std::size_t>(model.kkfit(irand));
            for (std::int32_t g = 1; g <= datavecs.ngg1; ++g)
              w.group_zre[static_cast<std::size_t>(datavecs.ieqgen(g) - 1) * f + c] += datavecs.genprops(g) * xx;
            continue;
          }
          const std::int32_t jrand = model.kranno(irand, iq);
          if (jrand > 0) w.zre(datavecs.iraand(jrand, iobs), trait_row(iq, jrand), irand) += xx;
          if (is_pair(irand)) {
            const std::int32_t jrand2 = model.kranno2(irand, iq);
            // The partner's sums stand in the partner's own columns after
            // the first effect's, so that a level that is both (an animal
            // that is also a dam) keeps them apart; a trait may have either
            // effect of the pair alone.
            if (jrand2 > 0) w.zre(datavecs.iraand(jrand2, iobs), partner_row(iq, jrand2), irand) += xx;
          }
        }
      }
    }
  } else if (model.anal_type == 3 || model.anal_type == 4) {
    for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
      get_recdata(isubj, 52, 53);
      get_dvec_rreg(options.principal);
      std::int32_t status = 0;
      get_rinv_rreg(isubj, 0, 0, true, 0, status);
      if (datavecs.nobs < 1) continue;
      const double detwts = weightedanal.detwts;
      if (options.weighted) scale_obs(0);
      weightedanal.detwts = detwts;
      calc_residuals();
      zre_rreg_subject();
    }
  }
  // Each spline set's structure K times the sums of each occurrence.
  if (splines.active()) {
    w.spline_kz.assign(w.spline_zre.size(), 0.0);
    for (const SplineFactorSet& set : splines.sets) {
      const auto n = static_cast<std::size_t>(set.ncoef);
      for (std::int32_t m = 1; m <= set.occurrences; ++m)
        for (std::int32_t a = 1; a <= set.ncoef; ++a) {
          double v = 0.0;
          for (std::int32_t c = 1; c <= set.ncoef; ++c)
            v += set.structure[static_cast<std::size_t>(c - 1) * n + static_cast<std::size_t>(a - 1)] *
                 w.spline_zre[static_cast<std::size_t>(spline_coefficient_equation(set.set, m, c) - mmequations.cv_minus)];
          w.spline_kz[static_cast<std::size_t>(spline_coefficient_equation(set.set, m, a) - mmequations.cv_minus)] = v;
        }
    }
  }
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
    if (irand == peq) continue;
    const std::string kov(base::trim_right(model.kovrnd(irand)));
    if ((kov == "NRM" || kov == "SEX") && !x_linked(irand))
      relationship_product(irand);
    else if (kov == "SEX" || kov == "NRM" || kov == "GIN" || kov == "HIN")
      relationship_from_solutions(irand);
  }
  if (!options.dat_incore) {
    deall_recdata(52, 53);
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  }
}

// ---- Working variables per record

void b_matrix_muv(std::int32_t j, std::int32_t kfit, std::int32_t krf, std::int32_t& kparm) {
  Work& w = work();
  const std::int32_t ib1 = kparm + 1, ib2 = kparm + estimates.nnparm(j);
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const RandomvarsBlock& rv = randomvars;
  const bool pair = is_pair(j);
  const bool gg = geneticgroups.gengroups && j == geneticgroups.krndggrp;
  const bool design = options.weighted && weigh_type_is("design");
  std::vector<double> tvec(static_cast<std::size_t>(std::max(kfit, 1)));
  auto add_row = [&](std::int32_t iobs, std::int32_t e, double c, bool one) {
    for (std::int32_t p = ib1; p <= ib2; ++p) w.b(iobs, p) += one ? w.bmat(p, e) : w.bmat(p, e) * c;
  };
  // (An equation set to zero, such as a group the fixed effects absorb,
  // stands in no order: jvec 0, no working value.)
  auto add_position = [&](std::int32_t iobs, std::int32_t jj) {
    if (dv.l1dd(jj, iobs)) {
      const std::int32_t m = d.ieqnr(jj, iobs);
      if (m > 0 && d.jvec(m) > 0) add_row(iobs, d.jvec(m), 1.0, true);
    } else if (dv.lldd(jj, iobs)) {
      const std::int32_t m = d.ieqnr(jj, iobs);
      if (m > 0 && d.jvec(m) > 0) add_row(iobs, d.jvec(m), dv.dd(jj, iobs), false);
    }
  };
  for (std::int32_t iobs = 1; iobs <= d.nobs; ++iobs) {
    const std::int32_t iq = numbers.nq > 1 ? d.ynq(iobs) : 1;
    const std::int32_t jrand = gg ? -99 : model.kranno(j, iq);
    if (jrand == 0) {
      if (!pair || model.kranno2(j, iq) <= 0) continue;
      // A trait with the pair's second effect alone: the residual sums and
      // the equations' rows take it (a reduced-rank analysis does not).
      if (options.principal && !information_from_residual_sums()) {
        errorlines.errl.put(1, " bmat: sigam PC - only implemented for both effects");
        write_errlines(1, 1, true);
      }
    }
    if (ib2 < ib1) continue;
    if (is_semip(j) && !w.spline_kz.empty()) {
      // In the factor form: x' (dSigma (x) K) z, the record's basis values
      // x (of its occurrence e) times sum_s dSigma(e, s) (K z_s), z_s the
      // residual sums of occurrence s (get_zre; K z is K's range, so the
      // part of x in the penalty's null space adds nothing).
      const SplineFactorRows& splines = spline_factor_rows;
      for (std::int32_t k = 1; k <= numbers.nfr(iq); ++k) {
        const double x = d.xcov(k, iobs);
        const auto eq = static_cast<std::size_t>(d.icov(k, iobs) - mmequations.cv_minus);
        const std::int32_t place = splines.place[eq];
        if (x == 0.0 || place == 0) continue;
        const SplineFactorSet& set = splines.sets[static_cast<std::size_t>(place - 1)];
        if (set.irand != j) continue;
        const std::int32_t e = splines.occurrence[eq], a = splines.coefficient[eq];
        for (std::int32_t p = ib1; p <= ib2; ++p) {
          double bb = 0.0;
          for (std::int32_t s = 1; s <= set.occurrences; ++s) {
            const double t = cov_deriv(true, e, s, p);
            if (t != 0.0)
              bb += t * w.spline_kz[static_cast<std::size_t>(spline_coefficient_equation(set.set, s, a) -
                                                             mmequations.cv_minus)];
          }
          w.b(iobs, p) += x * bb;
        }
      }
      continue;
    }
    if (is_semip(j)) {
      // The spline's working values sit at its covariable's equations, on
      // every road that has formed them (refused at reduced rank).
      for (std::int32_t k = 1; k <= numbers.nfr(iq); ++k) {
        const double x = d.xcov(k, iobs);
        if (x == 0.0) continue;
        const std::int32_t e = orders.ieqnew(d.icov(k, iobs));
        if (e > 0) add_row(iobs, e, x, false);
      }
      continue;
    }
    if (information_from_residual_sums()) {
      // An explicit genetic-group effect whose matrix is held has none to
      // form; of one estimated, Q (I x dG) Q' R^-1 e for the record's
      // proportions Q of the groups (each group's sums of R^-1 e by the
      // proportions of its records, group_zre).
      if (gg && all_held(ib1, ib2)) continue;
      if (gg && !w.group_zre.empty()) {
        const std::int32_t jg = model.kranno(j, iq);
        if (jg <= 0) continue;
        const std::int32_t r = trait_row(iq, jg);
        const bool factor_form = base::same_text(estimates.para_form(j), "Cholesky");
        for (std::int32_t g = 1; g <= d.ngg1; ++g) {
          const double* z = w.group_zre.data() + static_cast<std::size_t>(d.ieqgen(g) - 1) * kfit;
          for (std::int32_t p = ib1; p <= ib2; ++p) {
            double bb = 0.0;
            for (std::int32_t k = 1; k <= kfit; ++k) {
              const double t = cov_deriv(factor_form, k, r, p);
              if (t != 0.0) bb += t * z[k - 1];
            }
            w.b(iobs, p) += d.genprops(g) * bb;
          }
        }
        continue;
      }
      if (gg || jrand < 0)
        throw ProgrammedStop("average_info: the genetic-group effect has no working variables on the --super road");
      const std::int32_t irow = jrand > 0 ? d.iraand(jrand, iobs) : 0;
      const bool factor_form = base::same_text(estimates.para_form(j), "Cholesky");
      if (!pair) {
        const std::int32_t r = trait_row(iq, jrand);
        for (std::int32_t k = 1; k <= kfit; ++k) tvec[static_cast<std::size_t>(k - 1)] = w.zre(irow, k, j);
        for (std::int32_t p = ib1; p <= ib2; ++p) {
          double bb = 0.0;
          for (std::int32_t k = 1; k <= kfit; ++k) {
            const double t = cov_deriv(factor_form, k, r, p);
            if (t != 0.0) bb += t * tvec[static_cast<std::size_t>(k - 1)];
          }
          if (std::abs(bb) > 1e-14) w.b(iobs, p) = bb;
        }
        // Levels treated as fixed of a factor of reduced rank lie in the
        // space of its columns, which moves with the factor: the part of
        // the groups in the record's genetic value, Q g, moves by dQ g. Its
        // information (dQ g)'P(dQ g) is that of a mean in log L, twice what
        // B'PB/2 gives a column of B: sqrt(2) dQ g.
        if (static_cast<std::size_t>(j) < w.group_part.size() && !w.group_part[static_cast<std::size_t>(j)].empty()) {
          const double* g = w.group_part[static_cast<std::size_t>(j)].data() + static_cast<std::size_t>(irow - 1) * krf;
          for (std::int32_t p = ib1; p <= ib2; ++p) {
            double bb = 0.0;
            for (std::int32_t c = 1; c <= krf; ++c) bb += rv.td0(r, c, p) * g[c - 1];
            w.b(iobs, p) += std::sqrt(2.0) * bb;
          }
        }
      } else {
        const std::int32_t jrand2 = model.kranno2(j, iq);
        // The record's rows of the pair's matrix (the first effect's trait
        // and the second's) each take the relationship-weighted sums of all
        // the pair's columns at the level of that effect in the record; a
        // trait without one of the two effects has no row of it (0).
        const std::int32_t r1 = jrand > 0 ? trait_row(iq, jrand) : 0, r2 = jrand2 > 0 ? partner_row(iq, jrand2) : 0;
        const std::int32_t irow2 = jrand2 > 0 ? d.iraand(jrand2, iobs) : 0;
        std::vector<double> tvec2(static_cast<std::size_t>(std::max(kfit, 1)));
        for (std::int32_t k = 1; k <= kfit; ++k) {
          tvec[static_cast<std::size_t>(k - 1)] = r1 > 0 ? w.zre(irow, k, j) : 0.0;
          tvec2[static_cast<std::size_t>(k - 1)] = r2 > 0 ? w.zre(irow2, k, j) : 0.0;
        }
        for (std::int32_t p = ib1; p <= ib2; ++p) {
          double bb = 0.0;
          for (std::int32_t k = 1; k <= kfit; ++k) {
            const double t1 = r1 > 0 ? cov_deriv(factor_form, k, r1, p) : 0.0;
            const double t2 = r2 > 0 ? cov_deriv(factor_form, k, r2, p) : 0.0;
            if (t1 != 0.0) bb += t1 * tvec[static_cast<std::size_t>(k - 1)];
            if (t2 != 0.0) bb += t2 * tvec2[static_cast<std::size_t>(k - 1)];
          }
          if (std::abs(bb) > 1e-14) w.b(iobs, p) = bb;
        }
      }
    } else if (options.principal) {
      if (jrand < 1) {
        ScreenAndLog() << base::list_line("principal with ggroups");
        trz_notyet();
      }
      for (std::int32_t i = 1; i <= krf; ++i) {
        const std::int32_t irow = d.ieqnr(dv.kkst(jrand, iq) + i, iobs);
        w.svec(i) = irow > 0 ? solutions.solns(d.jvec(irow)) : 0.0;
      }
      const std::int32_t jrand2 = pair ? model.kranno2(j, iq) : 0;
      const std::int32_t jj = jrand2 >= 1 ? iq + model.add_sigam(jrand2, iq) : 0;
      for (std::int32_t p = ib1; p <= ib2; ++p) {
        double bb = 0.0;
        for (std::int32_t k = 1; k <= krf; ++k)
          if (rv.lltd(iq, k, p)) bb += rv.td(iq, k, p) * w.svec(k);
        if (jj > 0)
          for (std::int32_t k = 1; k <= krf; ++k)
            if (rv.lltd(jj, k, p)) bb += rv.td(jj, k, p) * w.svec(k);
        if (std::abs(bb) > 1e-15) w.b(iobs, p) = bb;
      }
    } else {
      if (jrand >= 1 || (jrand == 0 && pair)) {
        if (jrand >= 1) add_position(iobs, dv.kkst(jrand, iq) + 1);
        if (pair) {
          const std::int32_t jrand2 = model.kranno2(j, iq);
          if (jrand2 >= 1) add_position(iobs, dv.kkst(jrand2, iq) + 1);
        }
      } else if (gg) {
        const std::int32_t ll = model.kranno(j, iq);
        if (ll >= 1) {
          const std::int32_t t0 = dv.kkst(numbers.nrand(iq) + 1, iq);
          const std::int32_t stride = model.krfit(j);
          for (std::int32_t g = 1; g <= d.ngg1; ++g) {
            const std::int32_t e = d.jvec((g - 1) * stride + d.nr + model.iqrun(iq, ll));
            // A group that the fixed effects absorb has no equation.
            if (e > 0) add_row(iobs, e, dv.dd(t0 + g, iobs), false);
          }
        }
      }
    }
    // Design weights: the roads from the residual sums and from the
    // principal components leave out the record's coefficient, which
    // carries the weight; the road through bmat has multiplied by it.
    if (design && (information_from_residual_sums() || options.principal))
      for (std::int32_t p = ib1; p <= ib2; ++p) w.b(iobs, p) *= weightedanal.weight(iobs);
  }
  kparm = ib2;
}

}  // namespace tarsil::averinfo
