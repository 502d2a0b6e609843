// The rows of a matrix held at zero: the slopes of log L out of them, the
// curvature and gradient of the steps at the rank of the other rows, the
// matrices of a point with pivots set to zero or a direction freed, and
// the lines that say at which rank a matrix stands.
//
// A matrix G whose rows S are held at zero is G = L_r L_r' + z P_S: the
// factor's columns of the other rows, and the zero pivot z on the rows S in
// its order (the rows S come last in it). Every semi-definite matrix near G
// is L_r L_r' plus the covariance matrix T (semi-definite) of the rows S
// given the others, so the point is the maximum over the semi-definite
// matrices when it is the maximum over L_r and the slope of log L in T,
// the block D_SS of D = dlog L / dG, has no positive eigenvalue: along its
// eigenvector v, T = t v v' raises log L at the rate v' D_SS v.
#include "estimation/step_rules/rows_at_zero.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "estimation/step_rules/check_hmatrix.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

namespace rows_at_zero_internal {

bool factor_form(std::int32_t m) {
  const std::string& form = estimates.para_form(m);
  return base::same_text(form, "Variance") || base::same_text(form, "Cholesky");
}

// The matrices whose rows go to zero in the parameter vector in force
// (covariances/pivot_limit.h).
bool may_hold_rows(std::int32_t m) { return pivots_go_to_zero(m); }

// The parameter of element (a, b) (places in the pivot order: column a, row
// b) of matrix m, 0 when none; for the components in the same layout, the
// element (a, b) of the matrix in its own order.
std::int32_t parameter_of(std::int32_t m, std::int32_t a, std::int32_t b) {
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (estimates.iparnos(1, p) == m && estimates.iparnos(2, p) == a && estimates.iparnos(3, p) == b) return p;
  return 0;
}

// The factor of matrix m (order q, rows in their own order) from the
// parameters x, as parvec2covs forms it but without its floors.
base::Mat<double> factor_of(const base::Vec<double>& x, std::int32_t m) {
  const std::int32_t q = model.kkfit(m);
  base::Mat<double> l(q, q, "boundary factor");
  l.fill(0.0);
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (estimates.iparnos(1, p) != m) continue;
    const std::int32_t a = estimates.iparnos(2, p), b = estimates.iparnos(3, p);
    const double v = a == b && estimates.logdiagonals(m) ? std::exp(x(p)) : x(p);
    l(estimates.index(b, m), a) = v;
  }
  return l;
}

// L L' into column m of covs in the layout of model.cov.
void put_matrix(const base::Mat<double>& l, std::int32_t m, base::Mat<double>& covs) {
  const std::int32_t q = model.kkfit(m);
  std::int32_t c = 0;
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      if (model.diagonal(m) && j > i) break;
      double s = 0.0;
      for (std::int32_t k = 1; k <= q; ++k) s += l(i, k) * l(j, k);
      covs(++c, m) = s;
    }
}

// The component of element (i, j) (rows in their own order) of matrix m,
// 0 when none: in a matrix of full rank it stands where the parameter of
// element (i, j) of its factor does.
std::int32_t component_of(std::int32_t m, std::int32_t i, std::int32_t j) {
  if (model.diagonal(m)) return i == j ? parameter_of(m, i, i) : 0;
  return parameter_of(m, std::min(i, j), std::max(i, j));
}

// D = dlog L / dG on the rows given of matrix m, half-stored in their
// order, from the first derivatives in the components (derivs.devl1): an
// element off the diagonal moves both of its places, its slope is twice
// that of D.
base::Vec<double> slopes_at_zero(std::int32_t m, const std::vector<std::int32_t>& rows) {
  const std::int32_t s = static_cast<std::int32_t>(rows.size());
  base::Vec<double> d(std::max(s * (s + 1) / 2, 1), "slopes at zero");
  d.fill(0.0);
  for (std::int32_t a = 1; a <= s; ++a)
    for (std::int32_t b = a; b <= s; ++b) {
      const std::int32_t c = component_of(m, rows[static_cast<std::size_t>(a - 1)], rows[static_cast<std::size_t>(b - 1)]);
      if (c > 0) d(ihmssf(a, b, s)) = derivs.devl1(c) * (a == b ? 1.0 : 0.5);
    }
  return d;
}

// The covariance matrices of the point x (the layout of model.cov), the
// rows at zero of a matrix exactly a combination of the others (their
// pivots 0, not the working zero pivot): converted again, in any order of
// the rows, they stand at zero.
base::Mat<double> matrices_at_rank(const base::Vec<double>& x) {
  base::Mat<double> covs("point at its rank");
  base::Vec<double> point = x;
  point_matrices(point, covs);
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (!may_hold_rows(m) || columns_at_zero(m) == 0) continue;
    base::Mat<double> l = factor_of(x, m);
    for (std::int32_t p = 1; p <= estimates.nparm; ++p)
      if (estimates.iparnos(1, p) == m && parameter_at_zero(p) && estimates.iparnos(2, p) == estimates.iparnos(3, p))
        l(estimates.index(estimates.iparnos(2, p), m), estimates.iparnos(2, p)) = 0.0;
    put_matrix(l, m, covs);
  }
  return covs;
}

// The rows of matrix m at zero (the rows of its columns held at zero), in
// their order in the factor.
std::vector<std::int32_t> rows_at_zero(std::int32_t m) {
  std::vector<std::int32_t> rows;
  for (std::int32_t a = 1; a <= model.kkfit(m); ++a) {
    const std::int32_t p = parameter_of(m, a, a);
    if (p > 0 && parameter_at_zero(p)) rows.push_back(estimates.index(a, m));
  }
  return rows;
}

// The eigenvalues (largest first) and eigenvectors of the slopes of log L out
// of the rows at zero of matrix m.
struct SlopesEigen {
  base::Vec<double> values;
  base::Mat<double> vectors;
};
SlopesEigen eigen_of_slopes_at_zero(std::int32_t m, const std::vector<std::int32_t>& rows) {
  const std::int32_t s = static_cast<std::int32_t>(rows.size());
  const base::Vec<double> d = slopes_at_zero(m, rows);
  SlopesEigen e{base::Vec<double>(s, "slopes at zero eigenvalues"), base::Mat<double>(s, s, "slopes at zero eigenvectors")};
  double sum = 0.0;
  std::int32_t below = 0;
  eigem_relative(d, e.values, numbers.zero, numbers.eigzer, sum, s, e.vectors, s, below);
  return e;
}

}  // namespace rows_at_zero_internal

std::vector<RisingDirection> rising_directions_at_zero() {
  using namespace rows_at_zero_internal;
  std::vector<RisingDirection> out;
  const std::int32_t n = estimates.nparm;
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (!may_hold_rows(m)) continue;
    const std::vector<std::int32_t> rows = rows_at_zero(m);
    const std::int32_t s = static_cast<std::int32_t>(rows.size());
    if (s == 0) continue;
    auto component = [&](std::int32_t i, std::int32_t j) { return component_of(m, i, j); };
    const SlopesEigen e = eigen_of_slopes_at_zero(m, rows);
    const base::Vec<double>& eig = e.values;
    const base::Mat<double>& vecs = e.vectors;
    if (!(eig(1) > 0.0)) continue;
    RisingDirection r;
    r.matrix = m;
    r.rows = rows;
    for (std::int32_t a = 1; a <= s; ++a) r.v.push_back(vecs(a, 1));
    // Along T = t v v' the components (i, j) move by v_i v_j.
    std::vector<std::int32_t> comps;
    std::vector<double> w;
    for (std::int32_t a = 1; a <= s; ++a)
      for (std::int32_t b = a; b <= s; ++b) {
        const std::int32_t c = component(rows[static_cast<std::size_t>(a - 1)], rows[static_cast<std::size_t>(b - 1)]);
        if (c == 0) continue;
        comps.push_back(c);
        w.push_back(r.v[static_cast<std::size_t>(a - 1)] * r.v[static_cast<std::size_t>(b - 1)]);
      }
    double slope = 0.0, info = 0.0;
    for (std::size_t x = 0; x < comps.size(); ++x) {
      slope += derivs.devl1(comps[x]) * w[x];
      for (std::size_t y = 0; y < comps.size(); ++y) info -= w[x] * w[y] * derivs.devl2(ihmssf(comps[x], comps[y], n));
    }
    r.slope = slope;
    r.information = info;
    r.rise = info > 0.0 ? 0.5 * slope * slope / info : slope;
    // The step to the maximum of the quadratic model, at least one that
    // takes the largest pivot freed to twice the threshold of a row at
    // zero (a pivot below it would be a row at zero again).
    std::size_t top = 0;
    for (std::size_t a = 1; a < r.v.size(); ++a)
      if (r.v[a] * r.v[a] > r.v[top] * r.v[top]) top = a;
    const double least = 2.0 * zero_pivot_threshold(m, rows[top]) / std::max(r.v[top] * r.v[top], 1e-300);
    r.step = std::max(info > 0.0 ? slope / info : least, least);
    r.least_scale = least / r.step;
    out.push_back(r);
  }
  return out;
}

base::Vec<double> gradient_at_rank(const base::Vec<double>& devl1) {
  using namespace rows_at_zero_internal;
  base::Vec<double> g = devl1;
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (!may_hold_rows(m) || rows_at_zero(m).empty()) continue;
    const std::int32_t q = model.kkfit(m);
    // An orthonormal basis of the columns of the factor of the other rows
    // (modified Gram-Schmidt, columns in the pivot order).
    const base::Mat<double> l = factor_of(estimates.parvec, m);
    std::vector<std::vector<double>> basis;
    for (std::int32_t a = 1; a <= q; ++a) {
      const std::int32_t p = parameter_of(m, a, a);
      if (p == 0 || parameter_at_zero(p)) continue;
      std::vector<double> v(static_cast<std::size_t>(q));
      for (std::int32_t i = 1; i <= q; ++i) v[static_cast<std::size_t>(i - 1)] = l(i, a);
      for (const auto& b : basis) {
        double d = 0.0;
        for (std::size_t i = 0; i < v.size(); ++i) d += b[i] * v[i];
        for (std::size_t i = 0; i < v.size(); ++i) v[i] -= d * b[i];
      }
      double norm = 0.0;
      for (const double x : v) norm += x * x;
      if (!(norm > 0.0)) continue;
      for (double& x : v) x /= std::sqrt(norm);
      basis.push_back(v);
    }
    // D = dlog L / dG and N = I - Q Q' on the complement of those columns.
    base::Mat<double> d(q, q, "slopes at rank"), nn(q, q, "complement at rank");
    d.fill(0.0);
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        const std::int32_t c = component_of(m, i, j);
        if (c == 0) continue;
        d(i, j) = d(j, i) = devl1(c) * (i == j ? 1.0 : 0.5);
      }
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = 1; j <= q; ++j) {
        double s = i == j ? 1.0 : 0.0;
        for (const auto& b : basis) s -= b[static_cast<std::size_t>(i - 1)] * b[static_cast<std::size_t>(j - 1)];
        nn(i, j) = s;
      }
    // D less N D N: the slopes in the directions the free parameters move.
    base::Mat<double> nd(q, q, "complement slopes"), ndn(q, q, "slopes on the complement");
    const int order = q;
    const double one = 1.0, none = 0.0;
    dgemm_("N", "N", &order, &order, &order, &one, nn.ptr(1, 1), &order, d.ptr(1, 1), &order, &none, nd.ptr(1, 1), &order, 1, 1);
    dgemm_("N", "N", &order, &order, &order, &one, nd.ptr(1, 1), &order, nn.ptr(1, 1), &order, &none, ndn.ptr(1, 1), &order, 1,
           1);
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        const std::int32_t c = component_of(m, i, j);
        if (c != 0) g(c) = (d(i, j) - ndn(i, j)) * (i == j ? 1.0 : 2.0);
      }
  }
  return g;
}

bool pivots_at_floor_go_to_zero(std::int32_t nparm, const FreeParameters& free) {
  using namespace rows_at_zero_internal;
  for (const std::int32_t p : outward_pivots_at_limit(nparm, derivs.der1, estimates.parvec))
    if (free.held(p) && may_hold_rows(estimates.iparnos(1, p)) && parameter_below_limit(p)) return true;
  return false;
}

bool add_zero_row_curvature(std::int32_t nparm, base::Vec<double>& der2) {
  using namespace rows_at_zero_internal;
  bool added = false;
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (!may_hold_rows(m)) continue;
    const std::vector<std::int32_t> rows = rows_at_zero(m);
    const std::int32_t s = static_cast<std::int32_t>(rows.size());
    if (s == 0) continue;
    // The part of D_SS below zero, sum over its negative eigenvalues of
    // lambda v v'.
    const SlopesEigen e = eigen_of_slopes_at_zero(m, rows);
    const base::Vec<double>& eig = e.values;
    const base::Mat<double>& vecs = e.vectors;
    base::Mat<double> neg(s, s, "curvature at zero");
    neg.fill(0.0);
    for (std::int32_t k = 1; k <= s; ++k)
      if (eig(k) < 0.0)
        for (std::int32_t a = 1; a <= s; ++a)
          for (std::int32_t b = 1; b <= s; ++b) neg(a, b) += eig(k) * vecs(a, k) * vecs(b, k);
    // The loadings of the rows at zero: element (place b, column a) of the
    // factor, its row estimates.index(b, m).
    const std::int32_t q = model.kkfit(m);
    auto at = [&](std::int32_t row) {
      for (std::int32_t a = 0; a < s; ++a)
        if (rows[static_cast<std::size_t>(a)] == row) return a + 1;
      return 0;
    };
    for (std::int32_t p = 1; p <= nparm; ++p) {
      if (estimates.iparnos(1, p) != m || parameter_at_zero(p)) continue;
      const std::int32_t sp = at(estimates.index(estimates.iparnos(3, p), m));
      if (sp == 0 || estimates.iparnos(2, p) == estimates.iparnos(3, p)) continue;
      for (std::int32_t r = p; r <= nparm; ++r) {
        if (estimates.iparnos(1, r) != m || parameter_at_zero(r) || estimates.iparnos(2, r) != estimates.iparnos(2, p))
          continue;
        const std::int32_t sr = at(estimates.index(estimates.iparnos(3, r), m));
        if (sr == 0 || estimates.iparnos(2, r) == estimates.iparnos(3, r)) continue;
        der2(ihmssf(p, r, nparm)) -= 2.0 * neg(sp, sr);
        added = true;
      }
    }
    (void)q;
  }
  return added;
}

base::Mat<double> matrices_with_pivots_at_zero(const base::Vec<double>& x, const std::vector<std::int32_t>& pivots) {
  using namespace rows_at_zero_internal;
  base::Mat<double> covs = matrices_at_rank(x);
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    bool any = false;
    for (const std::int32_t p : pivots) any = any || estimates.iparnos(1, p) == m;
    if (!any || !may_hold_rows(m)) continue;
    base::Mat<double> l = factor_of(x, m);
    for (const std::int32_t p : pivots)
      if (estimates.iparnos(1, p) == m) {
        const std::int32_t a = estimates.iparnos(2, p);
        l(estimates.index(a, m), a) = 0.0;
      }
    put_matrix(l, m, covs);
  }
  return covs;
}

base::Mat<double> matrices_with_columns_at_zero(const base::Vec<double>& x, const std::vector<std::int32_t>& columns) {
  using namespace rows_at_zero_internal;
  base::Mat<double> covs = matrices_at_rank(x);
  for (const std::int32_t p : columns) {
    const std::int32_t m = estimates.iparnos(1, p), a = estimates.iparnos(2, p);
    base::Mat<double> l = factor_of(x, m);
    for (std::int32_t i = 1; i <= model.kkfit(m); ++i) l(i, a) = 0.0;
    put_matrix(l, m, covs);
  }
  return covs;
}

base::Mat<double> matrices_freed_along(const base::Vec<double>& x, const std::vector<RisingDirection>& directions,
                                       double scale) {
  using namespace rows_at_zero_internal;
  base::Mat<double> covs = matrices_at_rank(x);
  for (const RisingDirection& d : directions) {
    const std::int32_t m = d.matrix, q = model.kkfit(m);
    const double t = scale * d.step;
    std::int32_t c = 0;
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        if (model.diagonal(m) && j > i) break;
        ++c;
        const auto at_i = std::find(d.rows.begin(), d.rows.end(), i), at_j = std::find(d.rows.begin(), d.rows.end(), j);
        if (at_i == d.rows.end() || at_j == d.rows.end()) continue;
        covs(c, m) += t * d.v[static_cast<std::size_t>(at_i - d.rows.begin())] *
                      d.v[static_cast<std::size_t>(at_j - d.rows.begin())];
      }
  }
  return covs;
}

std::vector<std::string> rank_note(bool checked) {
  using namespace rows_at_zero_internal;
  std::vector<std::string> note;
  std::int32_t pivots = 0;  // matrices with pivots at zero (not of reduced rank)
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    if (!estimates.para_form.allocated() || !factor_form(m)) continue;
    const std::vector<std::int32_t> rows = rows_at_zero(m);
    if (rows.empty()) continue;
    const std::int32_t q = model.kkfit(m), fitted = std::min(model.krfit(m), q);
    const std::int32_t r = fitted - static_cast<std::int32_t>(rows.size());
    std::string places, list;
    std::vector<std::int32_t> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
      list += (i == 0 ? "" : i + 1 == sorted.size() ? " and " : ", ") + std::to_string(sorted[i]);
    const std::string head = " *** Covariance matrix of \"" + std::string(base::trim_right(model.krandom(m))) + "\" ";
    if (fitted < q) {
      // A factor of reduced rank: its columns at zero are 0 whole.
      std::string columns;
      for (std::int32_t c = r + 1; c <= fitted; ++c) columns += (c == r + 1 ? "" : c == fitted ? " and " : ", ") + std::to_string(c);
      note.push_back(head + "(fitted at rank " + std::to_string(fitted) + ") estimated at rank " + std::to_string(r) +
                     " of its order " + std::to_string(q) + ": " + (r + 1 == fitted ? "column " : "columns ") + columns +
                     " of its factor at zero");
      continue;
    }
    ++pivots;
    note.push_back(head + "estimated at rank " + std::to_string(r) + " of its order " + std::to_string(q) + ": " +
                   (rows.size() == 1 ? "the pivot of row " : "the pivots of rows ") + list + " at zero");
  }
  if (pivots > 0 && given_point_in_factor_form()) {
    // The equations carry the factors of the matrices (covariances/given_rank.h).
    note.push_back("     (a pivot at zero: the variance of its row given the rows before it in the factor's order, exactly 0,");
    note.push_back("     its column of the factor through which the random effects enter the equations 0" +
                   std::string(checked ? "; no direction of the" : ")"));
    if (checked) note.push_back("     semi-definite matrices from this point raises log L)");
  } else if (pivots > 0) {
    note.push_back("     (a pivot at zero: the variance of its row given the rows before it in the factor's order, held at");
    note.push_back("     1e-8 of the trait's variance, or 1e-6 of its residual variance where that is smaller, so that the");
    if (checked) {
      note.push_back("     matrix has an inverse in the equations; no direction of the semi-definite matrices from this point");
      note.push_back("     raises log L)");
    } else {
      note.push_back("     matrix has an inverse in the equations)");
    }
  }
  return note;
}

bool near_the_boundary(const base::Vec<double>& x) {
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    const std::int32_t m = estimates.iparnos(1, p);
    if (!pivots_go_to_zero(m) || estimates.iparnos(2, p) != estimates.iparnos(3, p)) continue;
    if (parameter_at_zero(p)) return true;
    const double pivot = estimates.parlogs(p) ? std::exp(2.0 * x(p)) : x(p) * x(p);
    if (pivot < 10.0 * limit_near_rows_at_zero()) return true;
  }
  return false;
}

bool active_set_layout() {
  if (residualvars.krndpeq > 0 || options.penalize || options.principal) return false;
  bool road = false;
  for (std::int32_t m = 0; m <= numbers.krand; ++m) {
    const std::string& word = estimates.para_form(m);
    if (!base::same_text(word, "Variance") && !base::same_text(word, "Original")) return false;
    if (common_variance(m) || model.krfit(m) != model.kkfit(m)) return false;
    road = road || pivots_go_to_zero(m);
  }
  return road;
}

bool active_set_takes(const base::Vec<double>& x, bool creeping) {
  if (!active_set_layout() || !(creeping || near_the_boundary(x))) return false;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (!pivots_go_to_zero(estimates.iparnos(1, p)) && diagonal_at_pivot_limit(p)) return false;
  return true;
}

}  // namespace tarsil
