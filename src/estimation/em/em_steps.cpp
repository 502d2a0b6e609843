// The numerical steps of an EM round: quadratic forms of the random-effect
// solutions and traces of the inverse coefficient matrix with each
// effect's relationship inverse, the new covariance matrices from them,
// and the residual terms with the solve of the residual EM equations.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "covariances/pivot_limit.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/assembly/spline_structure.h"
#include "equations/recoding/recodedata.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/print_iterate.h"
#include "linalg/blas_lapack.h"
#include "estimation/em/emsteps.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "relationships/ginverse.h"
#include "relationships/h22add.h"
#include "relationships/inverse_elements.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrmstore.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geninverse.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/pxempc.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/ssplines.h"
#include "state/wcwnw.h"
#include "units/data_scale.h"

namespace tarsil {

namespace em_algorithm_internal {

namespace {

// The column of the effect's stored inverse among those held in memory:
// one per pedigree and kind of inverse (an X-linked effect on the pedigree
// of an autosomal one has a column of its own).
std::int32_t memory_column(std::int32_t irand) {
  const NnrminverseBlock& n = nnrminverse;
  if (n.corcol.allocated() && irand >= n.corcol.lbound() && irand <= n.corcol.ubound() && n.corcol(irand) >= 1)
    return n.corcol(irand);
  return pedigreelist.iranno(irand);
}

bool fixed_parameter(std::int32_t k) {
  return fixparameters.fixcovparm.allocated() && k <= fixparameters.fixcovparm.ubound() && fixparameters.fixcovparm(k);
}

// Whether residual parameter k is one held at zero (residualvars.fixres).
// The flags go by the elements of each class's whole matrix; under
// MECOVS0 a random regression's residual has a parameter for each variance
// alone, so the element of parameter k is found through its traits and
// class.
bool residual_parameter_held(std::int32_t k) {
  if (k < 1 || k > estimates.nrparm1 || !residualvars.fixres.allocated()) return false;
  if (options.randreg && combinations.rrmecovs0) return residual_held_at_zero(k);
  return residualvars.fixres(k);
}

// The solutions of the levels of random effect irand, nq per level.
void gather_solutions(std::int32_t irand, std::int32_t nq, std::int32_t nlev, base::Mat<double>& uu) {
  try {
    uu.allocate(1, std::max(nq, 1), 1, std::max(nlev, 1));
  } catch (const ProgrammedStop&) {
    throw InternalFault("all uu");
  } catch (const std::bad_alloc&) {
    throw InternalFault("all uu");
  }
  std::int64_t e = mudmap.rn_start(irand);
  for (std::int32_t l = 1; l <= nlev; ++l)
    for (std::int32_t i = 1; i <= nq; ++i) uu(i, l) = solutions.solns(orders.ieqnew(++e));
}

// ---- B-spline effects: their levels are the coefficients of the
// covariable-and-trait entries m = 1..bsplnn(s) of their set s, entry m
// being row m of set s in ssplines.bsplmap.

// Coefficients per level of the covariable of entry m of set s.
std::int32_t spline_coefficients(std::int32_t m, std::int32_t s) {
  const std::int32_t c = ssplines.bsplmap(m, 1, s), t = ssplines.bsplmap(m, 2, s);
  return std::abs(model.nreg(c, t)) - model.nreg0(c, t) + 1;
}

// The equation (before ordering) of coefficient x of entry m of set s.
std::int64_t spline_equation(std::int32_t m, std::int64_t x, std::int32_t s) {
  return mudmap.cv_start(ssplines.bsplmap(m, 1, s), ssplines.bsplmap(m, 2, s)) + x;
}

// The fewest coefficients of an entry of set s: every element of the
// structure must name coefficients that all its entries have.
std::int32_t spline_common_coefficients(std::int32_t s) {
  std::int32_t n = 0;
  for (std::int32_t m = 1; m <= ssplines.bsplnn(s); ++m) {
    const std::int32_t c = spline_coefficients(m, s);
    n = m == 1 ? c : std::min(n, c);
  }
  return n;
}

void check_spline_element(std::int32_t a, std::int32_t b, std::int32_t ncoef, const base::RecordReader& in) {
  if (a >= 1 && b >= 1 && a <= ncoef && b <= ncoef) return;
  throw ProgrammedStop("Spline structure file \"" + in.name() + "\", record " + std::to_string(in.record_number()) +
                       ": coefficients " + std::to_string(a) + " and " + std::to_string(b) + " lie outside 1.." +
                       std::to_string(ncoef) + ", the coefficients of its B-spline covariable");
}

// u_I' K u_J for the entries I <= J of the set of B-spline effect irand, K
// the structure read from its file, over the nlev level blocks (one unless
// the covariable is nested within another factor). The file holds one
// triangle: an off-diagonal element stands for K(a, b) and K(b, a).
void spline_quadratics(std::int32_t irand, std::int32_t nlev) {
  base::Mat<double>& quads = emwork.quads;
  const std::int32_t s = model.semipno(irand), nn = ssplines.bsplnn(s);
  std::int32_t width = 1;
  for (std::int32_t m = 1; m <= nn; ++m) width = std::max(width, spline_coefficients(m, s));
  const std::int32_t ncoef = spline_common_coefficients(s);
  base::Mat<double> uu("uu");
  try {
    uu.allocate(1, std::max(nn, 1), 1, static_cast<std::int64_t>(std::max(nlev, 1)) * width);
  } catch (const ProgrammedStop&) {
    throw InternalFault("all uu");
  } catch (const std::bad_alloc&) {
    throw InternalFault("all uu");
  }
  uu.fill(0.0);
  // Level l of entry m takes columns (l - 1) width + 1, ...
  for (std::int32_t m = 1; m <= nn; ++m) {
    const std::int32_t nc = spline_coefficients(m, s);
    std::int64_t e = 0;
    for (std::int32_t l = 1; l <= nlev; ++l)
      for (std::int32_t x = 1; x <= nc; ++x)
        uu(m, static_cast<std::int64_t>(l - 1) * width + x) = solutions.solns(orders.ieqnew(spline_equation(m, ++e, s)));
  }
  double detl = 0.0;
  each_spline_element(s, detl, [&](std::int32_t a, std::int32_t b, double x, const base::RecordReader& in) {
    if (nn < 1) return;
    check_spline_element(a, b, ncoef, in);
    for (std::int32_t m1 = 1; m1 <= nn; ++m1)
      for (std::int32_t m2 = m1; m2 <= nn; ++m2) {
        double sum = 0.0;
        for (std::int32_t l = 1; l <= nlev; ++l) {
          const std::int64_t o = static_cast<std::int64_t>(l - 1) * width;
          sum += uu(m1, a + o) * uu(m2, b + o);
          if (a != b) sum += uu(m1, b + o) * uu(m2, a + o);
        }
        quads(ihmssf(m1, m2, nn), irand) += x * sum;
      }
  });
}

}  // namespace

// ---- Quadratic forms -------------------------------------------------------

void add1quads(std::int32_t irand, std::int32_t nq, std::int32_t nlev, const base::Mat<double>& uu) {
  if (nlev < 1 || nq < 1) return;
  base::Mat<double>& quads = emwork.quads;
  const int n = nq, k = nlev, ld = static_cast<int>(uu.ubound(1));
  if (model.diagonal(irand)) {
    for (std::int32_t i = 1; i <= nq; ++i) {
      const double* x = &uu(i, 1);
      quads(ihmii(i, nq), irand) += ddot_(&k, x, &ld, x, &ld);
    }
    return;
  }
  base::Mat<double> ss(nq, nq, "ss");
  const double one = 1.0, zero = 0.0;
  dsyrk_("L", "N", &n, &k, &one, uu.data(), &ld, &zero, ss.data(), &n, 1, 1);
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= nq; ++i)
    for (std::int32_t j = i; j <= nq; ++j) quads(++ij, irand) += ss(j, i);
}

void add2quads(std::int32_t irand, std::int32_t nq, std::int32_t ilev, std::int32_t jlev, double xval,
               const base::Mat<double>& uu) {
  base::Mat<double>& quads = emwork.quads;
  const bool diag = model.diagonal(irand);
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= nq; ++i)
    for (std::int32_t j = i; j <= nq; ++j) {
      ++ij;
      if (i < j && diag) continue;
      if (ilev == jlev) {
        quads(ij, irand) += (xval * uu(i, ilev)) * uu(j, ilev);
      } else {
        const double xx = uu(i, ilev) * uu(j, jlev) + uu(i, jlev) * uu(j, ilev);
        quads(ij, irand) += xval * xx;
      }
    }
}

void quadratics(std::int32_t irand, std::int32_t& kk, std::int32_t nq, std::int32_t nlev) {
  if (is_spline_effect(irand)) {
    spline_quadratics(irand, nlev);
    return;
  }
  const std::string& kov = model.kovrnd(irand);
  // An X-linked inverse (marked "NRM" once it is built) has parent
  // coefficients of its own, and metafounders add terms the parents do not
  // give: both are read element by element from the stored inverse.
  const bool by_elements = base::same_text(kov, "NRM") && (x_linked(irand) || options.metafounder);
  const bool hin = base::same_text(kov, "HIN");
  const bool ide = base::same_text(kov, "IDE"), nrm = (base::same_text(kov, "NRM") && !by_elements) || hin,
             sex = base::same_text(kov, "SEX") || by_elements, gin = base::same_text(kov, "GIN");
  if (!ide && !nrm && !sex && !gin) return;
  base::Mat<double> uu("uu");
  gather_solutions(irand, nq, nlev, uu);
  // The single-step inverse: its additions on the solutions as they are,
  // then the pedigree part below.
  if (hin) h22add::each_addition([&](std::int32_t a, std::int32_t b, double x) { add2quads(irand, nq, a, b, x, uu); });

  if (ide) {
    add1quads(irand, nq, nlev, uu);
  } else if (nrm) {
    // u_i' A^-1 u_j = sum over animals of d^-1 m_i m_j, m = (I - P) u the
    // Mendelian sampling deviations; parents are numbered before their
    // progeny, so a backward sweep reads every parent untransformed.
    // (In a sire model the maternal grandsire's quarter, and the
    // granddam's: share_parents_of.)
    kk = pedigreelist.iranno(irand);
    for (std::int32_t l = nlev; l >= 1; --l) {
      std::int32_t parent[3] = {0, 0, 0};
      double coefficient[3] = {0.0, 0.0, 0.0};
      const int np = share_parents_of(l, kk, parent, coefficient);
      for (int k = 0; k < np; ++k)
        if (parent[k] >= 1)
          for (std::int32_t i = 1; i <= nq; ++i) uu(i, l) -= coefficient[k] * uu(i, parent[k]);
    }
    base::Vec<double>& d = nnrminverse.nrmdiag;
    if (!d.allocated() || d.ubound() < nlev) {
      try {
        if (d.allocated()) d.deallocate();
        d.allocate(1, std::max(nlev, 1));
      } catch (const ProgrammedStop&) {
        throw InternalFault("alloc nrmdiag");
      }
    }
    get_nrmdiag(irand, nlev, d.ptr(1));
    // A team only for enough levels to gain from one (each wake-up of a
    // team costs every thread, most on a busy machine).
#pragma omp parallel for schedule(static) if (static_cast<std::int64_t>(nlev) * nq > 200000)
    for (std::int32_t l = 1; l <= nlev; ++l) {
      const double x = d(l);
      if (x == 0.0) {
        for (std::int32_t i = 1; i <= nq; ++i) uu(i, l) = 0.0;
      } else if (x != 1.0) {
        const double s = std::sqrt(x);
        for (std::int32_t i = 1; i <= nq; ++i) uu(i, l) *= s;
      }
    }
    add1quads(irand, nq, nlev, uu);
  } else if (sex) {
    kk = pedigreelist.iranno(irand);
    if (geninverse.nrmcore(irand)) {
      const std::int32_t col = memory_column(irand);
      for (std::int32_t l = 1; l <= nlev; ++l)
        for (std::int32_t p = nnrminverse.cor_ifirst(l, col); p < nnrminverse.cor_ifirst(l + 1, col); ++p)
          add2quads(irand, nq, l, nnrminverse.cor_ivcol(p, col), nnrminverse.cor_zhz(p, col), uu);
    } else {
      std::int32_t nnrm = 0;
      double detl = 0.0;
      base::RecordReader in = open_nrm44(irand, kk, nnrm, detl, true);
      read_inverse_elements(in, std::max(nnrm, 0), levels.rn_nlev(irand, 1),
                            [&](std::int32_t r, std::int32_t c, double x) { add2quads(irand, nq, r, c, x, uu); });
    }
  } else {
    if (!geninverse.gincore(irand)) {
      each_gin_element(irand, [&](std::int32_t c, std::int32_t r, double x) { add2quads(irand, nq, r, c, x, uu); });
    } else if (geninverse.ginno_den(irand) >= 1) {
      kk = geninverse.ginno_den(irand);
      std::int64_t p = 0;
      for (std::int32_t l2 = 1; l2 <= nlev; ++l2)
        for (std::int32_t l1 = l2; l1 <= nlev; ++l1) {
          const double x = geninverse.ggincore(++p, kk);
          if (x != 0.0) add2quads(irand, nq, l1, l2, x, uu);
        }
    } else if (geninverse.ginno_spa(irand) >= 1) {
      kk = geninverse.ginno_spa(irand);
      for (std::int32_t l = 1; l <= nlev; ++l)
        for (std::int32_t p = geninverse.cor_jfirst(l, kk); p < geninverse.cor_jfirst(l + 1, kk); ++p)
          add2quads(irand, nq, l, geninverse.cor_jvcol(p, kk), geninverse.cor_gzhz(p, kk), uu);
    }
  }
}

// ---- Traces -------------------------------------------------------------------

namespace {

// C^-1 at two ordered equations; 0 outside the pattern or for a missing
// equation, which sets options.approx_px and, with details, writes the tag
// and the integers that place the element.
template <class... Ints>
double cinv_element(std::int32_t r1, std::int32_t r2, const char* tag, Ints... place) {
  double x = 0.0;
  get_lhselm(x, r1, r2);
  if (x == 0.0) {
    options.approx_px = true;
    if (options.details) std::cout << base::list_line(tag, place...);
  }
  return x;
}

}  // namespace

void add2traces(std::int32_t k, std::int32_t q, std::int32_t a, std::int32_t b, double v) {
  if (q < 1) return;
  base::Mat<double>& traces = emwork.traces;
  const bool diag = model.diagonal(k);
  const std::int64_t irow = mudmap.rn_start(k) + static_cast<std::int64_t>(a - 1) * q;
  const std::int64_t icol = mudmap.rn_start(k) + static_cast<std::int64_t>(b - 1) * q;
  auto row_a = [&](std::int32_t i) { return orders.ieqnew(irow + i); };
  auto row_b = [&](std::int32_t i) { return orders.ieqnew(icol + i); };
  std::int32_t ij = 0;
  if (a == b) {
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        ++ij;
        if (j > i && diag) continue;
        const double x = cinv_element(row_a(i), row_a(j), "add2tr", k, ij, a, b, i, row_a(i), row_a(j));
        if (x != 0.0) traces(ij, k) += v * x;
      }
    return;
  }
  for (std::int32_t i = 1; i <= q; ++i) {
    ++ij;
    const double x = cinv_element(row_a(i), row_b(i), "add2tr1", k, ij, a, b, i, row_a(i), row_b(i));
    if (x != 0.0) traces(ij, k) += 2.0 * v * x;
    for (std::int32_t j = i + 1; j <= q; ++j) {
      ++ij;
      if (diag) continue;
      const double x1 = cinv_element(row_a(i), row_b(j), "add2tr3a", k, ij, a, b, i, j, row_a(i), row_b(j));
      const double x2 = cinv_element(row_a(j), row_b(i), "add2tr3b", k, ij, a, b, i, row_a(i), row_b(j));
      const double s = x1 + x2;
      if (s != 0.0) traces(ij, k) += v * s;
    }
  }
}

void add2traces_cov(std::int32_t k, std::int32_t a, std::int32_t b, std::int32_t s, double v) {
  const std::int32_t nn = ssplines.bsplnn(s);
  base::Mat<double>& traces = emwork.traces;
  auto brow = [s](std::int32_t x, std::int32_t m) { return orders.ieqnew(spline_equation(m, x, s)); };
  // tr(K C_IJ) over the pairs of entries I <= J: the element stands for
  // K(a, b) and, off the diagonal, for K(b, a) too.
  for (std::int32_t i = 1; i <= nn; ++i)
    for (std::int32_t j = i; j <= nn; ++j) {
      const std::int32_t r1 = brow(a, i), c1 = brow(b, j);
      double x = cinv_element(r1, c1, "add2trcv", k, a, b, i, r1, c1);
      if (a != b) {
        const std::int32_t r2 = brow(b, i), c2 = brow(a, j);
        x += cinv_element(r2, c2, "add2trcv", k, b, a, i, r2, c2);
      }
      if (x != 0.0) traces(ihmssf(i, j, nn), k) += v * x;
    }
}

void mmmtraces(std::int32_t irand, std::int32_t& kk, std::int32_t nq, std::int32_t nlev) {
  base::Mat<double>& traces = emwork.traces;
  const std::string& kov = model.kovrnd(irand);
  if (is_spline_effect(irand)) {
    const std::int32_t s = model.semipno(irand);
    const std::int32_t nn = ssplines.bsplnn(s), ncoef = spline_common_coefficients(s);
    double detl = 0.0;
    each_spline_element(s, detl, [&](std::int32_t a, std::int32_t b, double v, const base::RecordReader& in) {
      if (nn < 1) return;
      check_spline_element(a, b, ncoef, in);
      add2traces_cov(irand, a, b, s, v);
    });
  } else if (base::same_text(kov, "IDE")) {
    std::int64_t irow = mudmap.rn_start(irand);
    const bool diag = model.diagonal(irand);
    for (std::int32_t l = 1; l <= nlev; ++l, irow += nq) {
      std::int32_t ij = 0;
      for (std::int32_t i = 1; i <= nq; ++i) {
        const std::int32_t e = orders.ieqnew(irow + i);
        for (std::int32_t j = i; j <= nq; ++j) {
          ++ij;
          if (j > i && diag) continue;
          double x = 0.0;
          get_lhselm(x, e, orders.ieqnew(irow + j));
          if (x != 0.0) traces(ij, irand) += x;
        }
      }
    }
  } else if (base::same_text(kov, "NRM") || base::same_text(kov, "SEX") || base::same_text(kov, "HIN")) {
    // The single-step inverse: the stored pedigree part and its additions.
    if (base::same_text(kov, "HIN"))
      h22add::each_addition([&](std::int32_t a, std::int32_t b, double v) { add2traces(irand, nq, a, b, v); });
    kk = pedigreelist.iranno(irand);
    if (geninverse.nrmcore(irand)) {
      const std::int32_t col = memory_column(irand);
      for (std::int32_t l = 1; l <= nlev; ++l)
        for (std::int32_t p = nnrminverse.cor_ifirst(l, col); p < nnrminverse.cor_ifirst(l + 1, col); ++p)
          add2traces(irand, nq, l, nnrminverse.cor_ivcol(p, col), nnrminverse.cor_zhz(p, col));
    } else {
      std::int32_t nnrm = 0;
      double detl = 0.0;
      base::RecordReader in = open_nrm44(irand, kk, nnrm, detl, true);
      read_inverse_elements(in, std::max(nnrm, 0), levels.rn_nlev(irand, 1),
                            [&](std::int32_t r, std::int32_t c, double x) { add2traces(irand, nq, r, c, x); });
    }
  } else if (base::same_text(kov, "GIN")) {
    if (!geninverse.gincore(irand)) {
      each_gin_element(irand, [&](std::int32_t c, std::int32_t r, double v) { add2traces(irand, nq, r, c, v); });
    } else if (geninverse.ginno_den(irand) >= 1) {
      kk = geninverse.ginno_den(irand);
      std::int64_t p = 0;
      for (std::int32_t jj = 1; jj <= nlev; ++jj)
        for (std::int32_t ii = jj; ii <= nlev; ++ii) {
          const double x = geninverse.ggincore(++p, kk);
          if (x != 0.0) add2traces(irand, nq, ii, jj, x);
        }
    } else if (geninverse.ginno_spa(irand) >= 1) {
      kk = geninverse.ginno_spa(irand);
      for (std::int32_t l = 1; l <= nlev; ++l)
        for (std::int32_t p = geninverse.cor_jfirst(l, kk); p < geninverse.cor_jfirst(l + 1, kk); ++p)
          add2traces(irand, nq, l, geninverse.cor_jvcol(p, kk), geninverse.cor_gzhz(p, kk));
    }
  }
}

// ---- New covariance matrices ----------------------------------------------

void covariances(std::int32_t irand, std::int32_t nfit, std::int32_t nlev, std::int32_t& kpar, bool expanded) {
  const std::int32_t q = nfit;
  const bool diag = model.diagonal(irand);
  if (nlev < 1)
    throw ProgrammedStop("EM algorithm: random effect " + std::to_string(irand) + " (" +
                         std::string(base::trim(model.krandom(irand))) +
                         ") has no levels left to estimate its covariances from");
  // A B-spline effect has the coefficients of its covariable in every level,
  // random in the range of its structure (its null space is fitted as fixed).
  const double nn = static_cast<double>(nlev) * (is_spline_effect(irand) ? ssplines.bsplrank(model.semipno(irand)) : 1);
  const bool to_px = expanded && !emwork.nopx;  // a diagonal matrix takes a diagonal expansion
  // A reduced-rank model: the matrix of the fitted components, for the
  // regression step that follows.
  const bool pc = options.principal;
  if (pc) pxempc.alpha.fill(0.0);
  std::int32_t ij = 0, stored = 0;
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      ++ij;
      const double xx = (emwork.traces(ij, irand) + emwork.quads(ij, irand)) / nn;
      if (pc) {
        static const base::Format line("(1x,a,2i3,f15.6)");
        if (options.verbose) std::cout << line("var(u*)", i, j, xx);
        pxempc.alpha(i, j) = pxempc.alpha(j, i) = xx;
        continue;
      }
      if (to_px) {
        pxempc.hh(i, j) = pxempc.hh(j, i) = xx;
        continue;
      }
      if (diag && j > i) continue;
      const std::int32_t k = kpar + ++stored;
      if (fixed_parameter(k)) continue;  // held at its value
      print_round_estimate(k, estimates.parvec(k), xx);
      estimates.parvec(k) = xx;
    }
  kpar += diag ? q : q * (q + 1) / 2;
}

void trace_qr() {
  const std::int32_t r = estimates.nrparm;
  base::Mat<double>& trqr = emwork.trqr;
  trqr.fill(0.0);
  const ResidualvarsBlock& rv = residualvars;
  for (std::int32_t k = 1; k <= combinations.ncombi; ++k) {
    std::int32_t nobs = 0;
    for (std::int32_t t = 1; t <= numbers.nq; ++t) nobs += combinations.nqcombi(t, k);
    if (nobs > numbers.mobx) trz_notyet();
    const double weight = static_cast<double>(combinations.nncombi(k));
    for (std::int32_t ipar = 1; ipar <= r; ++ipar) {
      if (!rv.llrd2(ipar, k)) continue;
      for (std::int32_t jpar = ipar; jpar <= r; ++jpar) {
        if (!rv.llrd2(jpar, k)) continue;
        double xx = 0.0;
        for (std::int32_t i = 1; i <= nobs; ++i)
          for (std::int32_t j = 1; j <= nobs; ++j)
            if (rv.llrd(j, i, jpar, k) && rv.llrd(i, j, ipar, k)) xx += rv.rd(i, j, ipar, k) * rv.rd(j, i, jpar, k);
        trqr(jpar, ipar) += weight * xx;
      }
    }
  }
}

void covarsres(std::int32_t nrpar) {
  const std::int32_t r = nrpar;
  if (r < 1) return;
  if (!options.randreg) trace_qr();
  const base::Mat<double>& trqr = emwork.trqr;
  const base::Vec<double>& quadres = emwork.quadres;
  // Fixed parameters keep their values: their columns move to the
  // right-hand side and the equations of the free ones are solved.
  auto fixed = [&](std::int32_t k) {
    return residual_parameter_held(k) || fixed_parameter(k);
  };
  auto t = [&](std::int32_t i, std::int32_t j) { return i >= j ? trqr(i, j) : trqr(j, i); };
  base::Vec<double> ww(static_cast<std::int64_t>(r) * (r + 1) / 2, "ww");
  ww.fill(0.0);
  base::Vec<double> rhs(r, "rhs");
  for (std::int32_t i = 1; i <= r; ++i) {
    rhs(i) = quadres(i);
    for (std::int32_t j = 1; j <= r; ++j)
      if (fixed(j) && !fixed(i)) rhs(i) -= t(i, j) * estimates.parvec(j);
  }
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= r; ++i)
    for (std::int32_t j = i; j <= r; ++j) {
      ++ij;
      if (!fixed(i) && !fixed(j)) ww(ij) = t(j, i);
    }
  double detl = 0.0;
  std::int32_t rank = 0;
  dqjxhf(ww, detl, 0.0, rank, r, false);
  for (std::int32_t i = 1; i <= r; ++i) {
    if (fixed(i)) continue;
    double xx = 0.0;
    for (std::int32_t j = 1; j <= r; ++j) xx += ww(ihmssf(i, j, r)) * rhs(j);
    if (options.details) std::cout << base::list_line(i, quadres(i), trqr(i, i), xx);
    print_round_estimate(i, estimates.parvec(i), xx);
    estimates.parvec(i) = xx;
  }
}

// ---- The covariance scale of the rounds ---------------------------------------

namespace {

// Matrices that take part in the rounds while their parameters are the
// elements of a Cholesky factor (a PEQ effect keeps the factor words under
// EM): the rounds work on their covariances and turn them back. The PEQ
// effect takes part with the residuals.
bool held_by_factor(std::int32_t m) {
  const bool peq = m >= 1 && m == residualvars.krndpeq;
  if (options.principal || !takes_part(peq ? 0 : m)) return false;
  if (m == 0 && model.rr_resteps != 1) return false;
  const std::string& w = estimates.para_form(m);
  return base::same_text(w, "Variance") || base::same_text(w, "Cholesky");
}

std::vector<std::int32_t> factor_matrices() {
  std::vector<std::int32_t> v;
  if (held_by_factor(0)) v.push_back(0);
  const std::int32_t kp = residualvars.krndpeq;
  if (kp >= 1 && residualvars.peq_model && held_by_factor(kp)) v.push_back(kp);
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (k != kp && held_by_factor(k)) v.push_back(k);
  return v;
}

// Parameters before the block of matrix m.
std::int32_t block_start(std::int32_t m) {
  if (m == 0) return 0;
  if (m == residualvars.krndpeq) return estimates.nrparm1;
  return parameter_start(m);
}

using Pairs = std::vector<std::pair<std::int32_t, std::int32_t>>;

// The covariances of matrix m that the rounds estimate, in the order of
// their slots: (i, j), i <= j, upper triangle by rows (variances only for a
// diagonal matrix; the PEQ effect only rows of traits with repeated
// records).
Pairs covariance_pairs(std::int32_t m) {
  Pairs v;
  const std::int32_t q = model.kkfit(m);
  const bool peq = m == residualvars.krndpeq;
  for (std::int32_t i = 1; i <= q; ++i) {
    if (peq && i > numbers.nq_repeats) continue;
    for (std::int32_t j = i; j <= q; ++j) {
      if (model.diagonal(m) && j > i) break;
      v.emplace_back(i, j);
    }
  }
  return v;
}

// The factor elements of matrix m in the order of their slots: (column c,
// row place r >= c in the pivot order), as the parameters are read back.
Pairs factor_pairs(std::int32_t m) {
  Pairs v;
  const std::int32_t q = model.kkfit(m), rank = std::min(model.krfit(m), q);
  const bool peq = m == residualvars.krndpeq;
  auto no_repeats = [&](std::int32_t r) { return numbers.mxobs(estimates.index(r, m)) < 2; };
  for (std::int32_t c = 1; c <= rank; ++c)
    for (std::int32_t r = c; r <= q; ++r) {
      if (model.diagonal(m) && r > c) break;
      if (peq && no_repeats(c) && no_repeats(r)) continue;
      v.emplace_back(c, r);
    }
  return v;
}

// Whether the two layouts share the slots of matrix m: as many of each, and
// every factor column with its diagonal.
bool layouts_agree(std::int32_t m) {
  const Pairs f = factor_pairs(m);
  if (f.size() != covariance_pairs(m).size()) return false;
  for (const auto& [c, r] : f)
    if (std::find(f.begin(), f.end(), std::make_pair(c, c)) == f.end()) return false;
  return true;
}

}  // namespace

void print_round_estimate(std::int32_t k, double vold, double vnew) {
  if (!options.verbose) return;
  // A slot of a matrix held by its factor holds a covariance in the round.
  for (std::int32_t m : factor_matrices()) {
    const Pairs pairs = covariance_pairs(m);
    const std::int32_t at = k - block_start(m);
    if (at < 1 || at > static_cast<std::int32_t>(pairs.size())) continue;
    const auto [i, j] = pairs[static_cast<std::size_t>(at - 1)];
    const double unit = row_unit(m, i) * row_unit(m, j);
    print_user_estimates(Maximiser::em, k, vold * unit, vnew * unit);
    return;
  }
  print_estimates(Maximiser::em, k, 0, vold, vnew);
}

void to_covariance_scale() {
  const std::int32_t mfit = numbers.mfit;
  for (std::int32_t m : factor_matrices()) {
    if (!layouts_agree(m))
      throw ProgrammedStop("EM algorithm: the covariance matrix of " +
                           (m == 0 ? std::string("the residuals") : "random effect " + std::to_string(m)) +
                           " has parameters that the EM rounds cannot map onto its covariances "
                           "(traits without repeated records before others); use average-information REML");
    base::Vec<double> copy = estimates.parvec;
    std::int32_t ioff = block_start(m);
    base::Mat<double> vv(mfit, mfit, "EM scale factor");
    bool bad = false;
    parvec2covs(copy, m, ioff, mfit, vv, bad);
    if (bad) continue;  // not a point the rounds start from: left as it is
    base::Mat<double> p(mfit, mfit, "EM scale matrix");
    if (m == 0) {
      chol2resvar(mfit, vv);  // the product, with the elements held at zero
      p = vv;
    } else {
      for (std::int32_t b = 1; b <= mfit; ++b)
        for (std::int32_t a = 1; a <= mfit; ++a) {
          double s = 0.0;
          for (std::int32_t c = 1; c <= mfit; ++c) s += vv(a, c) * vv(b, c);
          p(a, b) = s;
        }
    }
    std::int32_t slot = block_start(m);
    for (const auto& [i, j] : covariance_pairs(m)) estimates.parvec(++slot) = p(j, i);
  }
}

bool to_factor_scale() {
  emwork.no_factor = false;
  for (std::int32_t m : factor_matrices()) {
    const std::int32_t q = model.kkfit(m);
    base::Mat<double> p(q, q, "EM new matrix");
    p.fill(0.0);
    std::int32_t slot = block_start(m);
    for (const auto& [i, j] : covariance_pairs(m)) p(i, j) = p(j, i) = estimates.parvec(++slot);
    // The factor in the pivot order the parameters keep, column by column;
    // columns without parameters (PEQ traits without repeated records) stay
    // empty and come last.
    const Pairs pairs = factor_pairs(m);
    std::int32_t ncol = 0;
    for (const auto& pr : pairs) ncol = std::max(ncol, pr.first);
    if (model.diagonal(m))
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t i = 1; i <= q; ++i)
          if (i != j) p(i, j) = 0.0;
    RowOrder order(q);
    for (std::int32_t a = 1; a <= q; ++a) order(a) = estimates.index(a, m);
    auto elem = lower_triangle(p);
    const bool ok = pivoted_cholesky(elem, order, q, ncol, false, positive_finite_pivot) == ncol;
    base::Mat<double> l(q, std::max(ncol, 1), "EM new factor");
    l.fill(0.0);
    for (std::int32_t c = 1; c <= ncol && ok; ++c)
      for (std::int32_t r = c; r <= q; ++r) l(r, c) = elem(order(r), order(c));
    if (!ok) {
      const std::string what =
          m == 0 ? std::string("the residuals")
                 : m == residualvars.krndpeq
                       ? "the random effect carried by the residuals (" + std::string(base::trim(model.krandom(m))) + ")"
                       : "random effect " + std::to_string(m) + " (" + std::string(base::trim(model.krandom(m))) + ")";
      errorlines.errl.put(1, "(PX-)EM round: the new covariance matrix of " + what);
      errorlines.errl.put(2, "... is not positive definite - the round is rejected");
      write_errlines(1, 2, false);
      emwork.no_factor = true;
      return false;
    }
    slot = block_start(m);
    const bool logs = estimates.logdiagonals(m);
    for (const auto& [c, r] : pairs) {
      double x = l(r, c);
      if (r == c) {
        if (logs) x = std::log(x);
        // The likelihood raises a diagonal element below its smallest value.
        if (logs ? x < numbers.xlsmall : std::abs(x) < std::sqrt(std::abs(numbers.psmall))) emwork.at_bound = true;
      }
      estimates.parvec(++slot) = x;
    }
  }
  return true;
}

// ---- The limit for small pivots on the default road ---------------------------

std::vector<double> pivots_in_order(base::Mat<double>& a, std::vector<std::int32_t>& order, double raise_to) {
  const std::int32_t q = a.ubound(1);
  const bool choose = order.empty();
  if (choose)
    for (std::int32_t r = 1; r <= q; ++r) order.push_back(r);
  base::Mat<double> s = a;  // factorised in place, lower triangle
  auto elem = lower_triangle(s);
  auto place = [&](std::int32_t k) -> std::int32_t& { return order[static_cast<std::size_t>(k - 1)]; };
  std::vector<double> pivots;
  auto judge = [&](std::int32_t, std::int32_t, double d) -> std::optional<double> {
    pivots.push_back(d);
    if (!(d > 0.0)) return std::nullopt;
    if (raise_to > 0.0 && d < raise_to) return raise_to;
    return d;
  };
  if (pivoted_cholesky(elem, place, q, q, choose, judge) < q || !(raise_to > 0.0)) return pivots;
  // The factor by rows (row numbers) and steps.
  base::Mat<double> l(q, q, "EM pivots factor");
  l.fill(0.0);
  for (std::int32_t k = 1; k <= q; ++k)
    for (std::int32_t i = k; i <= q; ++i) l(place(i), k) = elem(place(i), place(k));
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = 1; j <= q; ++j) {
      double x = 0.0;
      for (std::int32_t c = 1; c <= q; ++c) x += l(i, c) * l(j, c);
      a(i, j) = x;
    }
  return pivots;
}

namespace {

bool within_limit(const std::vector<double>& pivots, double limit) {
  for (double d : pivots)
    if (!(d >= limit_up_to_rounding(limit))) return false;
  return true;
}

}  // namespace

std::vector<std::int32_t> order_within_limit(const base::Mat<double>& a, double limit,
                                             const std::vector<std::int32_t>& held) {
  std::vector<std::int32_t> order;
  base::Mat<double> copy = a;
  if (within_limit(pivots_in_order(copy, order, 0.0), limit)) return order;
  order.clear();
  for (std::int32_t r = 1; r <= a.ubound(1); ++r) order.push_back(r);
  copy = a;
  if (within_limit(pivots_in_order(copy, order, 0.0), limit)) return order;
  order = held;
  copy = a;
  if (!order.empty() && within_limit(pivots_in_order(copy, order, 0.0), limit)) return order;
  return {};
}

void hold_pivots_at_limit(const base::Vec<double>& start) {
  if (maximise.search_type != 6 || options.principal) return;
  const double limit = numbers.psmall;
  if (!(limit > 0.0)) return;
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (m == residualvars.krndpeq || !takes_part(m) || common_variance(m)) continue;
    if (!base::same_text(estimates.para_form(m), "Original") || model.krfit(m) != model.kkfit(m)) continue;
    const std::int32_t q = model.kkfit(m);
    base::Mat<double> before(q, q, "EM matrix at the start"), after(q, q, "EM new matrix");
    before.fill(0.0);
    after.fill(0.0);
    const Pairs pairs = covariance_pairs(m);
    std::int32_t slot = block_start(m);
    for (const auto& [i, j] : pairs) {
      ++slot;
      before(i, j) = before(j, i) = start(slot);
      after(i, j) = after(j, i) = estimates.parvec(slot);
    }
    // The order of rows in which the round's start keeps the limit. A
    // start outside the limit in both is left to the conversion.
    std::vector<std::int32_t> order = order_within_limit(before, limit);
    if (order.empty()) continue;
    base::Mat<double> copy = after;
    const std::vector<double> pivots = pivots_in_order(copy, order, 0.0);
    if (within_limit(pivots, limit) || !(*std::min_element(pivots.begin(), pivots.end()) > 0.0)) continue;
    pivots_in_order(after, order, limit);
    if (options.details) std::cout << base::list_line("EM round: pivots raised to the limit, random effect", m);
    slot = block_start(m);
    for (const auto& [i, j] : pairs) estimates.parvec(++slot) = after(i, j);
    emwork.at_bound = true;
  }
}

// ---- Residual terms -----------------------------------------------------------

double calc_symtrace(std::int32_t n, const base::Mat<double>& a, const base::Mat<double>& b) {
  double diag = 0.0, off = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (b(i, i) != 0.0) diag += a(i, i) * b(i, i);
    for (std::int32_t j = i + 1; j <= n; ++j)
      if (b(j, i) != 0.0) off += a(j, i) * b(j, i);
  }
  return (diag + off) + off;
}

namespace {

// The factors f_i by which the weights scale element (i, j) of a subject's
// R^-1 by f_i f_j: from its diagonal in ddvecs.zig without the weights (on
// entry) and with them (after scale_obs).
void weight_factors(std::int32_t n, std::vector<double>& scale) {
  for (std::int32_t i = 1; i <= n; ++i) scale[static_cast<std::size_t>(i)] = ddvecs.zig(i, i);
  scale_obs(0);
  for (std::int32_t i = 1; i <= n; ++i) {
    const double before = scale[static_cast<std::size_t>(i)];
    scale[static_cast<std::size_t>(i)] = before != 0.0 ? std::sqrt(ddvecs.zig(i, i) / before) : 1.0;
  }
}

// W C^-1 W' of the subject's n records afresh (lower triangle, wcwnew),
// then the residuals e of the records from the design entries it gathered
// and e e' added.
void wcw_with_residuals(std::int32_t n, base::Mat<double>& wcw, std::vector<double>& e) {
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) wcw(j, i) = 0.0;
  wcwnew();
  e.assign(static_cast<std::size_t>(n) + 1, 0.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    double fit = 0.0;
    for (std::int32_t k = 1; k <= wcwnw.nn(i); ++k) fit += wcwnw.row(k, i) * solutions.solns(wcwnw.iadd(k, i));
    e[static_cast<std::size_t>(i)] = datavecs.yvec(i) - fit;
  }
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) wcw(j, i) += e[static_cast<std::size_t>(i)] * e[static_cast<std::size_t>(j)];
}

// The residual pass of a random-regression analysis: R differs from
// subject to subject (it is built record by record from the residual
// covariances of the steps of the control variable), so both sums are
// formed per subject. For every residual parameter k the subject's
// D_k = R^-1 dR_k R^-1 and G_k = R^-1 dR_k are taken once; then
// quadres(k) += tr((e e' + W C^-1 W') D_k) for k free, and
// trqr(l, k) += tr(G_l G_k) for l >= k, k free. A parameter that no
// record of the subject depends on adds nothing.
void residuals_rreg() {
  EmWork& w = emwork;
  const std::int32_t p = estimates.nrparm;
  ResidualvarsBlock& rv = residualvars;
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  base::Mat<double>& wcw = wcwnw.wcw;
  std::vector<double> e, scale;
  // Per parameter: D_k and G_k of the current subject, n x n by columns.
  std::vector<std::vector<double>> dk(static_cast<std::size_t>(p) + 1), gk(static_cast<std::size_t>(p) + 1);
  std::vector<char> held(static_cast<std::size_t>(p) + 1, 0);
  auto fixed = [&](std::int32_t k) { return residual_parameter_held(k); };
  for (std::int32_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 52, 53);
    const std::int32_t n = datavecs.nobs;
    if (n < 1) continue;
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    get_dvec_rreg(options.principal);
    // The weights scale element (i, j) of R^-1 by f_i f_j, and D_k alike;
    // the traces tr(G_l G_k) do not change.
    scale.assign(static_cast<std::size_t>(n) + 1, 1.0);
    if (options.weighted) {
      std::int32_t flag = 0;
      const double det = rv.detres(1);
      get_rinv_rreg(s, 0, 0, true, 0, flag);
      rv.detres(1) = det;  // the likelihood's sum is not this pass's
      weight_factors(n, scale);
    }
    wcw_with_residuals(n, wcw, e);

    // Fixed parameters are needed as the later l of a free k only.
    bool any_free = false;
    for (std::int32_t k = 1; k <= p; ++k) any_free = any_free || !fixed(k);
    if (!any_free) continue;
    for (std::int32_t k = 1; k <= p; ++k) {
      const auto ks = static_cast<std::size_t>(k);
      std::int32_t flag = 0;
      get_rinv_rreg(s, k, 1, true, 0, flag);
      held[ks] = flag == 0;
      if (!held[ks]) continue;
      dk[ks].resize(nn);
      gk[ks].resize(nn);
      for (std::int32_t j = 1; j <= n; ++j)
        for (std::int32_t i = 1; i <= n; ++i) {
          const std::size_t at = static_cast<std::size_t>(j - 1) * n + (i - 1);
          dk[ks][at] = -ddvecs.zig(i, j) * scale[static_cast<std::size_t>(i)] * scale[static_cast<std::size_t>(j)];
          gk[ks][at] = ddvecs.rdrr(i, j);
        }
    }
    for (std::int32_t k = 1; k <= p; ++k) {
      const auto ks = static_cast<std::size_t>(k);
      if (fixed(k) || !held[ks]) continue;
      base::Mat<double>& rrdr = w.rrdr;
      for (std::int32_t j = 1; j <= n; ++j)
        for (std::int32_t i = 1; i <= n; ++i) rrdr(i, j) = dk[ks][static_cast<std::size_t>(j - 1) * n + (i - 1)];
      w.quadres(k) += calc_symtrace(n, wcw, rrdr);
      const std::vector<double>& g = gk[ks];
      for (std::int32_t l = k; l <= p; ++l) {
        const auto ls = static_cast<std::size_t>(l);
        if (!held[ls]) continue;
        const std::vector<double>& h = gk[ls];
        // tr(G_l G_k) = sum over (i, j) of G_l(j, i) G_k(i, j).
        double x = 0.0;
        for (std::int32_t i = 1; i <= n; ++i)
          for (std::int32_t j = 1; j <= n; ++j) {
            const double a = h[static_cast<std::size_t>(i - 1) * n + (j - 1)];
            if (a != 0.0) x += a * g[static_cast<std::size_t>(j - 1) * n + (i - 1)];
          }
        w.trqr(l, k) += x;
      }
    }
  }
  deall_recdata(52, 53);
}

}  // namespace

void residuals() {
  EmWork& w = emwork;
  if (options.randreg) {
    w.trqr.fill(0.0);
    residuals_rreg();
    return;
  }
  const std::int32_t p = estimates.nrparm;
  w.trqr.fill(0.0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  base::Mat<double>& wcw = wcwnw.wcw;
  base::Mat<double>& rrdr = w.rrdr;
  std::vector<double> e, scale;
  for (std::int32_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 52, 53);
    const std::int32_t n = datavecs.nobs, c = datavecs.icombi;
    get_dvec_muv(0, c);
    // The weights of the residual types scale element (i, j) of the
    // subject's R^-1 by f_i f_j; R^-1 dR R^-1 of the weighted R carries
    // the same factors, which the per-combination products lack.
    scale.assign(static_cast<std::size_t>(n) + 1, 1.0);
    if (options.weighted) {
      bool no_contrib = false;
      get_rinv_muv(0, c, n, no_contrib);
      weight_factors(n, scale);
    }
    wcw_with_residuals(n, wcw, e);

    for (std::int32_t k = 1; k <= p; ++k) {
      if (residual_parameter_held(k)) continue;
      if (!residualvars.llrdr(c, k)) continue;
      if (n > numbers.mobx) {
        ScreenAndLog() << base::list_line("piecewise rdr1 em alg");
        trz_notyet();
      }
      for (std::int32_t j = 1; j <= n; ++j)
        for (std::int32_t i = 1; i <= n; ++i)
          rrdr(i, j) = -residualvars.rdr(i, j, c, k) * scale[static_cast<std::size_t>(i)] *
                       scale[static_cast<std::size_t>(j)];
      w.quadres(k) += calc_symtrace(n, wcw, rrdr);
    }
  }
  deall_recdata(52, 53);
}

}  // namespace em_algorithm_internal

}  // namespace tarsil
