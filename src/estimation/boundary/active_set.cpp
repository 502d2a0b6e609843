// Projected Newton steps over the semi-definite matrices: the matrices that
// can lower their rank in the chart G = L D L' (d_k >= 0 a bound that a
// step reaches), the others by their elements, the derivatives of log L
// in the covariance components (derivs.devl1, devl2) carried to the chart
// by its Jacobian.
#include "estimation/boundary/active_set.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "estimation/boundary/boundary_rank.h"
#include "estimation/boundary/factor_form_hand_over.h"
#include "estimation/boundary/probes_not_kept.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/maximisers/line_search.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/step_rules/rows_at_zero.h"
#include "linalg/qjroutines.h"
#include "linalg/symmetric_eigen.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/maximise.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace active_set_internal {

// One covariance matrix of the point: its parameters p0 .. p0 + count - 1
// (the components in the same places, model.cov's layout), and on the
// rank road its rows in pivot order with L (places, unit diagonal) and d.
struct Block {
  std::int32_t m = 0, q = 0, p0 = 0, count = 0;
  std::int32_t steps = 1;  // the residual's classes of a random regression (HET), each a matrix of its own
  // rank_road: a full matrix in the chart L D L'; zero_bound: a diagonal
  // one whose rows go to zero, its variances themselves the chart (L = I),
  // each bounded below by 0.
  bool diagonal = false, rank_road = false, zero_bound = false;
  // A random regression's residual under MECOVS0: each class a whole
  // matrix of the components, its variances alone parameters, in the
  // factor's pivot order (the chart takes them by trait).
  bool variances_alone = false;
  std::vector<std::int32_t> order;  // row of each place, 1-based
  std::vector<double> d;            // by place, 0-based
  std::vector<double> l;            // q x q by columns, places 0-based
  double& at(std::int32_t a, std::int32_t b) { return l[static_cast<std::size_t>(b * q + a)]; }
  double at(std::int32_t a, std::int32_t b) const { return l[static_cast<std::size_t>(b * q + a)]; }
};

// The place among the components of the matrix of block b (column b.m of
// a layout of model.cov) of its chart value c (1 .. b.count) off the rank
// road: the same place, but for the variance of trait t of class s of a
// residual of variances alone, c = (s - 1) q + t, a diagonal of the whole
// matrix of its class.
std::int32_t component_place(const Block& b, std::int32_t c) {
  if (!b.variances_alone) return c;
  const std::int32_t s = (c - 1) / b.q, t = (c - 1) % b.q + 1;
  return s * b.q * (b.q + 1) / 2 + ihmii(t, b.q);
}

// The place in half storage by rows of element (i, j), i <= j, of a matrix
// of order q (from 1), or of i in a diagonal one.
std::int32_t half_place(const Block& b, std::int32_t i, std::int32_t j) {
  if (i > j) std::swap(i, j);
  return b.diagonal ? i : ihmssf(i, j, b.q);
}

// The element (i, j), i <= j, of the half-stored place c.
void element_of(const Block& b, std::int32_t c, std::int32_t& i, std::int32_t& j) {
  if (b.diagonal) {
    i = j = c;
    return;
  }
  for (i = 1; i <= b.q; ++i)
    for (j = i; j <= b.q; ++j)
      if (ihmssf(i, j, b.q) == c) return;
}

// The matrices of the point in blocks; false where the layout is not one
// these steps serve (a matrix by a word other than "Variance"/"Original",
// a permanent environment with the residual, a
// matrix fitted at reduced rank, penalties, parameters that do not match
// the components one to one).
bool blocks_of_point(std::vector<Block>& blocks) {
  if (!active_set_layout()) return false;
  bool road = false;
  std::int32_t p = 1;
  for (std::int32_t m = 0; m <= numbers.krand; ++m) {
    const std::string& word = estimates.para_form(m);
    if (!base::same_text(word, "Variance") && !base::same_text(word, "Original")) return false;
    if (common_variance(m) || model.krfit(m) != model.kkfit(m)) return false;
    Block b;
    b.m = m;
    b.q = model.kkfit(m);
    b.diagonal = model.diagonal(m);
    b.variances_alone = m == 0 && options.randreg && combinations.rrmecovs0;
    b.count = b.diagonal || b.variances_alone ? b.q : b.q * (b.q + 1) / 2;
    // The residual of a random regression by classes: a matrix for each
    // class, one after the other.
    if (m == 0) b.steps = std::max<std::int32_t>(model.rr_resteps, 1);
    b.count *= b.steps;
    b.p0 = p;
    for (std::int32_t k = p; k < p + b.count; ++k)
      if (k > estimates.nparm || estimates.iparnos(1, k) != m) return false;
    p += b.count;
    b.rank_road = m > 0 && !b.diagonal && pivots_go_to_zero(m);
    b.zero_bound = m > 0 && b.diagonal && pivots_go_to_zero(m);
    road = road || b.rank_road || b.zero_bound;
    blocks.push_back(b);
  }
  // A matrix whose rank cannot be lowered held at the limit for small
  // pivots keeps the road before these steps (its limit decides there).
  return road && p == estimates.nparm + 1 && active_set_takes(estimates.parvec, !maximise.pivots_creeping.empty());
}

// The smallest pivot of the matrix of block b in covs (standard units), in
// the order of largest remaining variance first; at: the places of the
// matrix's classes before it.
double smallest_pivot(const Block& b, const base::Mat<double>& covs, std::int32_t at = 0) {
  const std::int32_t q = b.q;
  std::vector<double> g(static_cast<std::size_t>(q * q));
  auto gg = [&](std::int32_t i, std::int32_t j) -> double& { return g[static_cast<std::size_t>(j * q + i)]; };
  for (std::int32_t i = 0; i < q; ++i)
    for (std::int32_t j = i; j < q; ++j) gg(i, j) = gg(j, i) = covs(at + half_place(b, i + 1, j + 1), b.m);
  std::vector<bool> done(static_cast<std::size_t>(q), false);
  double least = 1e300;
  for (std::int32_t k = 0; k < q; ++k) {
    std::int32_t r = -1;
    for (std::int32_t i = 0; i < q; ++i)
      if (!done[static_cast<std::size_t>(i)] && (r < 0 || gg(i, i) > gg(r, r))) r = i;
    const double dk = gg(r, r);
    least = std::min(least, dk);
    done[static_cast<std::size_t>(r)] = true;
    if (!(dk > 0.0)) break;
    for (std::int32_t i = 0; i < q; ++i)
      for (std::int32_t j = 0; j < q; ++j)
        if (!done[static_cast<std::size_t>(i)] && !done[static_cast<std::size_t>(j)]) gg(i, j) -= gg(i, r) * gg(r, j) / dk;
  }
  return least;
}

// Whether the matrices whose rank cannot be lowered keep every pivot at or
// above the limit for small pivots in covs.
bool within_limits(const std::vector<Block>& blocks, const base::Mat<double>& covs) {
  for (const Block& b : blocks)
    for (std::int32_t s = 0; s < b.steps && !b.rank_road && !b.zero_bound; ++s)
      if (!(smallest_pivot(b, covs, s * (b.variances_alone ? b.q * (b.q + 1) / 2 : b.count / b.steps)) >=
            limit_up_to_rounding(std::abs(numbers.psmall))))
        return false;
  return true;
}

// L D L' of the matrix in column m of covs (standard units), pivoting on
// the largest conditional variance left; a variance at or below the
// threshold of a row at zero of its row is 0, its column of L 0 below it.
void factor_block(Block& b, const base::Mat<double>& covs) {
  const std::int32_t q = b.q;
  std::vector<double> g(static_cast<std::size_t>(q * q));
  auto gg = [&](std::int32_t i, std::int32_t j) -> double& { return g[static_cast<std::size_t>((j - 1) * q + i - 1)]; };
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) gg(i, j) = gg(j, i) = covs(half_place(b, i, j), b.m);
  std::vector<std::int32_t> rows;
  for (std::int32_t i = 1; i <= q; ++i) rows.push_back(i);
  b.order.assign(static_cast<std::size_t>(q), 0);
  b.d.assign(static_cast<std::size_t>(q), 0.0);
  b.l.assign(static_cast<std::size_t>(q * q), 0.0);
  // w holds the conditional covariances of the rows left (Schur
  // complement), by their rows.
  for (std::int32_t k = 0; k < q; ++k) {
    std::size_t best = static_cast<std::size_t>(k);
    for (std::size_t s = static_cast<std::size_t>(k); s < rows.size(); ++s)
      if (gg(rows[s], rows[s]) > gg(rows[best], rows[best])) best = s;
    std::swap(rows[static_cast<std::size_t>(k)], rows[best]);
    // The rows of the columns already formed move with their rows.
    for (std::int32_t j = 0; j < k; ++j) std::swap(b.at(k, j), b.at(static_cast<std::int32_t>(best), j));
    const std::int32_t r = rows[static_cast<std::size_t>(k)];
    double dk = gg(r, r);
    b.order[static_cast<std::size_t>(k)] = r;
    b.at(k, k) = 1.0;
    if (!(dk > zero_pivot_threshold(b.m, r))) {
      // A row at zero: the rows after it take nothing from it.
      b.d[static_cast<std::size_t>(k)] = 0.0;
      continue;
    }
    b.d[static_cast<std::size_t>(k)] = dk;
    for (std::int32_t s = k + 1; s < q; ++s) b.at(s, k) = gg(rows[static_cast<std::size_t>(s)], r) / dk;
    for (std::int32_t s = k + 1; s < q; ++s)
      for (std::int32_t t = k + 1; t < q; ++t) {
        const std::int32_t rs = rows[static_cast<std::size_t>(s)], rt = rows[static_cast<std::size_t>(t)];
        gg(rs, rt) -= b.at(s, k) * dk * b.at(t, k);
      }
  }
}

// The parameter of place (a, b), a >= b (places 0-based: d_b where a == b,
// else L(a, b)) of a block on the rank road: a fixed numbering of the
// count parameters, column by column.
std::int32_t chart_index(const Block& b, std::int32_t a, std::int32_t c) {
  std::int32_t n = 0;
  for (std::int32_t k = 0; k < c; ++k) n += b.q - k;
  return b.p0 + n + (a - c);
}

// The chart's values theta (1..nparm) of the point.
void chart_values(const std::vector<Block>& blocks, const base::Mat<double>& covs, std::vector<double>& theta) {
  for (const Block& b : blocks) {
    if (!b.rank_road) {
      for (std::int32_t c = 1; c <= b.count; ++c) theta[static_cast<std::size_t>(b.p0 + c - 1)] = covs(component_place(b, c), b.m);
      continue;
    }
    for (std::int32_t c = 0; c < b.q; ++c)
      for (std::int32_t a = c; a < b.q; ++a)
        theta[static_cast<std::size_t>(chart_index(b, a, c))] = a == c ? b.d[static_cast<std::size_t>(c)] : b.at(a, c);
  }
}

// The blocks of the rank road take theta's L and d.
void take_chart(std::vector<Block>& blocks, const std::vector<double>& theta) {
  for (Block& b : blocks) {
    if (!b.rank_road) continue;
    for (std::int32_t c = 0; c < b.q; ++c)
      for (std::int32_t a = c; a < b.q; ++a) {
        const double v = theta[static_cast<std::size_t>(chart_index(b, a, c))];
        if (a == c) {
          b.d[static_cast<std::size_t>(c)] = v;
        } else {
          b.at(a, c) = v;
        }
      }
  }
}

// The matrices of theta in the layout of model.cov.
base::Mat<double> matrices_of(const std::vector<Block>& blocks, const std::vector<double>& theta) {
  base::Mat<double> covs("active set point");
  covs.allocate(model.cov.lbound(1), model.cov.ubound(1), 0, numbers.krand);
  covs.fill(0.0);
  std::vector<Block> in = blocks;
  take_chart(in, theta);
  for (const Block& b : in) {
    if (!b.rank_road) {
      for (std::int32_t c = 1; c <= b.count; ++c) covs(component_place(b, c), b.m) = theta[static_cast<std::size_t>(b.p0 + c - 1)];
      continue;
    }
    for (std::int32_t a = 0; a < b.q; ++a)
      for (std::int32_t e = a; e < b.q; ++e) {
        double s = 0.0;
        for (std::int32_t k = 0; k <= a; ++k) s += b.at(a, k) * b.d[static_cast<std::size_t>(k)] * b.at(e, k);
        covs(half_place(b, b.order[static_cast<std::size_t>(a)], b.order[static_cast<std::size_t>(e)]), b.m) = s;
      }
  }
  return covs;
}

// The Jacobian of the components by the chart (n x n by columns: column t
// the derivatives of every component by theta_t).
std::vector<double> jacobian(const std::vector<Block>& blocks, std::int32_t n) {
  std::vector<double> j(static_cast<std::size_t>(n * n), 0.0);
  auto jj = [&](std::int32_t comp, std::int32_t t) -> double& {
    return j[static_cast<std::size_t>((t - 1) * n + comp - 1)];
  };
  for (const Block& b : blocks) {
    if (b.variances_alone) {
      // The derivatives of a residual of variances alone go by its
      // parameters, each the variance of the row its place in the pivot
      // order holds (the order of the point in hand); the chart by trait.
      for (std::int32_t s = 0; s < b.steps; ++s)
        for (std::int32_t a = 1; a <= b.q; ++a)
          jj(b.p0 + s * b.q + a - 1, b.p0 + s * b.q + estimates.index(s * b.q + a, 0) - 1) = 1.0;
      continue;
    }
    if (!b.rank_road) {
      for (std::int32_t c = 0; c < b.count; ++c) jj(b.p0 + c, b.p0 + c) = 1.0;
      continue;
    }
    auto component = [&](std::int32_t pa, std::int32_t pb) {
      return b.p0 - 1 + half_place(b, b.order[static_cast<std::size_t>(pa)], b.order[static_cast<std::size_t>(pb)]);
    };
    for (std::int32_t k = 0; k < b.q; ++k) {
      // d_k: l_k l_k'.
      const std::int32_t td = chart_index(b, k, k);
      for (std::int32_t a = k; a < b.q; ++a)
        for (std::int32_t e = a; e < b.q; ++e) jj(component(a, e), td) += b.at(a, k) * b.at(e, k);
      // L(s, k): d_k (e_s l_k' + l_k e_s').
      const double dk = b.d[static_cast<std::size_t>(k)];
      for (std::int32_t s = k + 1; s < b.q; ++s) {
        const std::int32_t tl = chart_index(b, s, k);
        for (std::int32_t a = k; a < b.q; ++a) {
          const double v = dk * b.at(a, k) * (a == s ? 2.0 : 1.0);
          jj(component(std::min(a, s), std::max(a, s)), tl) += v;
        }
      }
    }
  }
  return j;
}


// The part of the Hessian of log L in the chart that its second
// derivatives give (D = dlog L / dG from the first derivatives in the
// components): for d_k and L(s, k), 2 (D l_k)_s; for L(s, k) and L(t, k),
// 2 d_k D_st; nothing between columns or between two d. The information
// of the chart leaves it out, and at a row at zero it is the curvature of
// the loadings of that row, which the information takes as small.
double chart_curvature(const std::vector<Block>& blocks, std::int32_t u, std::int32_t v) {
  for (const Block& b : blocks) {
    if (!b.rank_road || u < b.p0 || u >= b.p0 + b.count || v < b.p0 || v >= b.p0 + b.count) continue;
    std::int32_t cu = 0, ru = 0, cv = 0, rv = 0;
    for (std::int32_t k = 0; k < b.q; ++k)
      for (std::int32_t a = k; a < b.q; ++a) {
        if (chart_index(b, a, k) == u) cu = k, ru = a;
        if (chart_index(b, a, k) == v) cv = k, rv = a;
      }
    if (cu != cv) return 0.0;
    auto dd = [&](std::int32_t pa, std::int32_t pb) {
      const std::int32_t c = b.p0 - 1 + half_place(b, b.order[static_cast<std::size_t>(pa)], b.order[static_cast<std::size_t>(pb)]);
      return derivs.devl1(c) * (pa == pb ? 1.0 : 0.5);
    };
    const std::int32_t k = cu;
    if (ru == k && rv == k) return 0.0;
    if (ru == k || rv == k) {
      const std::int32_t s = ru == k ? rv : ru;
      double dl = 0.0;
      for (std::int32_t a = k; a < b.q; ++a) dl += dd(s, a) * b.at(a, k);
      return 2.0 * dl;
    }
    return 2.0 * b.d[static_cast<std::size_t>(k)] * dd(ru, rv);
  }
  return 0.0;
}

// The rows at zero of a block on the rank road come last in its order:
// where a pivot at zero stands before one that is not (a step took it
// there), the block is factorised again from its matrix, largest
// conditional variance first, and theta takes the new chart.
void zeros_last(Block& b, std::vector<double>& theta, const std::vector<Block>& blocks) {
  bool zero_seen = false, out_of_order = false;
  for (std::int32_t k = 0; k < b.q; ++k) {
    if (b.d[static_cast<std::size_t>(k)] == 0.0) zero_seen = true;
    else if (zero_seen) out_of_order = true;
  }
  if (!out_of_order) return;
  const base::Mat<double> covs = matrices_of(blocks, theta);
  factor_block(b, covs);
  for (std::int32_t c = 0; c < b.q; ++c)
    for (std::int32_t a = c; a < b.q; ++a)
      theta[static_cast<std::size_t>(chart_index(b, a, c))] = a == c ? b.d[static_cast<std::size_t>(c)] : b.at(a, c);
}

// The direction out of the rows at zero of a block in which log L rises
// fastest: the leading eigenvector x of D_ZZ, the slopes of log L in the
// covariances of the rows at zero (places Z, last in the order). Where its
// eigenvalue is above the criterion on the gradient, the first column at
// zero is turned to it (the row of the largest |x_s| taken first among the
// rows at zero, its loadings on the columns before moving with it, the
// elements of L in the zero block from x), so that its pivot's slope is
// that eigenvalue and the pivot is freed; the matrix is unchanged.
void turn_to_rising_direction(Block& b, std::vector<double>& theta) {
  std::vector<std::int32_t> z;
  for (std::int32_t k = 0; k < b.q; ++k)
    if (b.d[static_cast<std::size_t>(k)] == 0.0) z.push_back(k);
  const int nz = static_cast<int>(z.size());
  if (nz < 2) return;  // one row at zero: its own slope is the eigenvalue
  auto dd = [&](std::int32_t pa, std::int32_t pb) {
    const std::int32_t c = b.p0 - 1 + half_place(b, b.order[static_cast<std::size_t>(pa)], b.order[static_cast<std::size_t>(pb)]);
    return derivs.devl1(c) * (pa == pb ? 1.0 : 0.5);
  };
  std::vector<double> a(static_cast<std::size_t>(nz * nz)), w(static_cast<std::size_t>(nz));
  for (int i = 0; i < nz; ++i)
    for (int j = 0; j < nz; ++j) a[static_cast<std::size_t>(j * nz + i)] = dd(z[static_cast<std::size_t>(i)], z[static_cast<std::size_t>(j)]);
  if (!linalg::symmetric_eigen(a, nz, w) || !(w[static_cast<std::size_t>(nz - 1)] > maximise.aiconv_norm)) return;
  const double* x = a.data() + static_cast<std::size_t>((nz - 1) * nz);
  int lead = 0;
  for (int i = 1; i < nz; ++i)
    if (std::abs(x[i]) > std::abs(x[lead])) lead = i;
  const std::int32_t k0 = z[0], ks = z[static_cast<std::size_t>(lead)];
  std::vector<double> v(x, x + nz);
  if (ks != k0) {
    std::swap(b.order[static_cast<std::size_t>(k0)], b.order[static_cast<std::size_t>(ks)]);
    for (std::int32_t j = 0; j < k0; ++j) std::swap(b.at(k0, j), b.at(ks, j));
    std::swap(v[0], v[static_cast<std::size_t>(lead)]);
  }
  // The zero block of L: the first column along v, the others plain.
  for (int i = 0; i < nz; ++i)
    for (int j = i + 1; j < nz; ++j)
      b.at(z[static_cast<std::size_t>(j)], z[static_cast<std::size_t>(i)]) = i == 0 ? v[static_cast<std::size_t>(j)] / v[0] : 0.0;
  for (std::int32_t c = 0; c < b.q; ++c)
    for (std::int32_t r = c; r < b.q; ++r)
      theta[static_cast<std::size_t>(chart_index(b, r, c))] = r == c ? b.d[static_cast<std::size_t>(c)] : b.at(r, c);
}

// The k-th bounded parameter of a block: a conditional variance of its
// chart, or a variance of a diagonal matrix.
double bounded_value(const Block& b, const std::vector<double>& theta, std::int32_t k) {
  return b.rank_road ? b.d[static_cast<std::size_t>(k)] : theta[static_cast<std::size_t>(b.p0 + k)];
}

bool holds_row_at_zero(const Block& b, const std::vector<double>& theta) {
  for (std::int32_t k = 0; k < b.q; ++k)
    if (bounded_value(b, theta, k) == 0.0) return true;
  return false;
}

// The slopes of log L in the components of every matrix with a row at zero,
// from log L itself: derivatives formed in the equations at a point with
// a row at zero stand on its tiny pivot there, and lose most of their
// digits to it (terms in the inverse of that pivot that cancel). Each
// slope is taken along a direction that keeps the matrix semi-definite
// (e_i e_i' for a variance, (e_i + e_j)(e_i + e_j)' for a covariance, less
// the two variances' slopes), one-sided from log L at the point (xlike)
// and at steps h, 2h and 4h (the second-order differences at h and 2h
// extrapolated), h sized so that the information along the direction
// changes log L by about 5e-5 there (and at least ten times the threshold
// of a row at zero). The point is evaluated again at the end. The slopes
// in the components serve the chart's curvature and the direction out of
// several rows at zero; the chart's own slopes come from
// chart_slopes_from_log_l.
void slopes_from_log_l(const std::vector<Block>& blocks, const std::vector<double>& theta, double xlike) {
  const std::int32_t n = estimates.nparm;
  const base::Mat<double> at = matrices_of(blocks, theta);
  bool evaluated = false;
  const ProbesNotKept probes;
  for (const Block& b : blocks) {
    if (!b.rank_road && !b.zero_bound) continue;
    if (!holds_row_at_zero(b, theta)) continue;
    auto info = [&](std::int32_t u, std::int32_t v) { return -derivs.devl2(ihmssf(b.p0 - 1 + u, b.p0 - 1 + v, n)); };
    // The slope along the direction of components cs (places in the block).
    auto slope = [&](const std::vector<std::int32_t>& cs, std::int32_t i, std::int32_t j) {
      double along = 0.0;
      for (const std::int32_t u : cs)
        for (const std::int32_t v : cs) along += info(u, v);
      const double floor = 10.0 * std::max(zero_pivot_threshold(b.m, i), zero_pivot_threshold(b.m, j));
      const double h = std::max(along > 0.0 ? 1e-2 / std::sqrt(along) : 1e-2, floor);
      double f[3];
      for (int s = 0; s < 3; ++s) {
        base::Mat<double> c = at;
        for (const std::int32_t u : cs) c(u, b.m) += (1 << s) * h;
        f[s] = log_l_of_matrices(c);
      }
      evaluated = true;
      // The second-order differences at h and 2h, and their extrapolation.
      const double near = (4.0 * f[0] - f[1] - 3.0 * xlike) / (2.0 * h);
      const double far = (4.0 * f[1] - f[2] - 3.0 * xlike) / (4.0 * h);
      return (4.0 * near - far) / 3.0;
    };
    std::vector<double> diag(static_cast<std::size_t>(b.q) + 1, 0.0);
    for (std::int32_t i = 1; i <= b.q; ++i) {
      const std::int32_t c = half_place(b, i, i);
      diag[static_cast<std::size_t>(i)] = slope({c}, i, i);
      derivs.devl1(b.p0 - 1 + c) = diag[static_cast<std::size_t>(i)];
    }
    if (b.diagonal) continue;
    for (std::int32_t i = 1; i <= b.q; ++i)
      for (std::int32_t j = i + 1; j <= b.q; ++j) {
        const std::int32_t c = half_place(b, i, j);
        derivs.devl1(b.p0 - 1 + c) = slope({half_place(b, i, i), half_place(b, j, j), c}, i, j) -
                                     diag[static_cast<std::size_t>(i)] - diag[static_cast<std::size_t>(j)];
      }
  }
  if (evaluated) log_l_of_matrices(at);
}

// The slopes of log L in the chart's own parameters of every block with a
// row at zero, from log L (the slopes in the components from the
// equations lose their digits there, above): each parameter moved alone,
// h sized by the information in it (jac and dj: the Jacobian and the
// information times it) so that log L changes by about 1e-4, within a
// hundredth of the scale of the block; a
// conditional variance within 2h of zero one-sided (steps h, 2h, 4h, the
// second-order differences extrapolated), everything else central (at h
// and 2h, extrapolated). The
// elements of L below a variance at 0 move nothing and are left. The point
// is evaluated again at the end.
void chart_slopes_from_log_l(const std::vector<Block>& blocks, const std::vector<double>& theta, double xlike,
                             const std::vector<double>& dj, const std::vector<double>& jac, std::vector<double>& g,
                             std::vector<double>* curvature = nullptr) {
  const std::int32_t n = estimates.nparm;
  bool evaluated = false;
  const ProbesNotKept probes;
  for (const Block& b : blocks) {
    if (!b.rank_road && !b.zero_bound) continue;
    if (!holds_row_at_zero(b, theta)) continue;
    double largest = 0.0;
    for (std::int32_t k = 0; k < b.q; ++k)
      largest = std::max(largest, bounded_value(b, theta, k));
    for (std::int32_t k = 0; k < b.q; ++k)
      for (std::int32_t a = k; a < b.q; ++a) {
        if (b.zero_bound && a != k) continue;
        const std::int32_t t = b.rank_road ? chart_index(b, a, k) : b.p0 + k;
        const bool variance = a == k;
        const double dk = b.rank_road ? b.d[static_cast<std::size_t>(k)] : theta[static_cast<std::size_t>(t)];
        if (!variance && dk == 0.0) continue;
        double info = 0.0;
        for (std::int32_t c = 1; c <= n; ++c)
          info += jac[static_cast<std::size_t>((t - 1) * n + c - 1)] * dj[static_cast<std::size_t>((t - 1) * n + c - 1)];
        const std::int32_t row = b.rank_road ? b.order[static_cast<std::size_t>(k)] : k + 1;
        // At most a hundredth of the block's largest conditional variance
        // (or of the element of L): where the information is small, a step
        // by it alone would leave the neighbourhood of the point.
        double h = info > 0.0 ? 1e-2 / std::sqrt(info) : 1e-2;
        const double scale = variance ? (largest > 0.0 ? largest : 1.0) : std::max(1.0, std::abs(theta[static_cast<std::size_t>(t)]));
        h = std::min(h, 1e-2 * scale);
        if (variance) h = std::max(h, 10.0 * zero_pivot_threshold(b.m, row));
        auto at = [&](double x) {
          std::vector<double> moved = theta;
          moved[static_cast<std::size_t>(t)] += x;
          return log_l_of_matrices(matrices_of(blocks, moved));
        };
        evaluated = true;
        if (variance && dk < 2.0 * h) {
          const double f1 = at(h), f2 = at(2.0 * h), f4 = at(4.0 * h);
          const double near = (4.0 * f1 - f2 - 3.0 * xlike) / (2.0 * h);
          const double far = (4.0 * f2 - f4 - 3.0 * xlike) / (4.0 * h);
          g[static_cast<std::size_t>(t)] = (4.0 * near - far) / 3.0;
        } else {
          // Central differences at h and 2h, extrapolated: the plain one
          // at h is off by h^2 f'''/6, about 1e-4 (the criterion on the
          // gradient) for explicit groups at a correlation of 1.
          const double f1 = at(h), fm1 = at(-h), f2 = at(2.0 * h), fm2 = at(-2.0 * h);
          g[static_cast<std::size_t>(t)] = (8.0 * (f1 - fm1) - (f2 - fm2)) / (12.0 * h);
          // Minus the second differences at h and 2h, extrapolated: the
          // curvature of log L along the parameter itself.
          if (curvature != nullptr && !variance)
            (*curvature)[static_cast<std::size_t>(t)] =
                -(16.0 * (f1 + fm1 - 2.0 * xlike) - (f2 + fm2 - 2.0 * xlike)) / (12.0 * h * h);
        }
      }
  }
  if (evaluated) log_l_of_matrices(matrices_of(blocks, theta));
}

bool free_parameter(std::int32_t p) {
  if (estimates.notfixed.allocated() && !estimates.notfixed(p)) return false;
  const auto& fixed = fixparameters.fixcovparm;
  return !(fixed.allocated() && p <= fixed.ubound() && fixed(p));
}

// The step to the bound (over the free places, empty where there is none):
// the pivots d of the rank-road blocks of the given matrices that the
// Newton step lowers by a tenth of themselves or more, with the slope of
// log L in them below 0, set to zero, and the other free places at the
// maximum of the model given them; a (n x n by columns, over the free
// places) the model's matrix, g its gradient.
std::vector<double> step_to_bound(const std::vector<Block>& blocks, const std::vector<std::int32_t>& matrices,
                                  const std::vector<double>& theta,
                                  const std::vector<std::int32_t>& free, const std::vector<double>& a,
                                  const std::vector<double>& g, const std::vector<double>& step) {
  const int nf = static_cast<int>(free.size());
  std::vector<bool> bound(static_cast<std::size_t>(nf), false);
  bool any = false;
  for (int u = 0; u < nf; ++u) {
    const std::int32_t t = free[static_cast<std::size_t>(u)];
    bool pivot = false;
    for (const Block& b : blocks) {
      if (std::find(matrices.begin(), matrices.end(), b.m) == matrices.end()) continue;
      for (std::int32_t k = 0; k < b.q && b.rank_road; ++k) pivot = pivot || chart_index(b, k, k) == t;
    }
    const double d = theta[static_cast<std::size_t>(t)], s = step[static_cast<std::size_t>(u)];
    if (pivot && d > 0.0 && s < 0.0 && -s >= 0.1 * d && g[static_cast<std::size_t>(u)] < 0.0) {
      bound[static_cast<std::size_t>(u)] = true;
      any = true;
    }
  }
  if (!any) return {};
  std::vector<int> other;
  for (int u = 0; u < nf; ++u)
    if (!bound[static_cast<std::size_t>(u)]) other.push_back(u);
  const int no = static_cast<int>(other.size());
  std::vector<double> ao(static_cast<std::size_t>(no * no)), go(static_cast<std::size_t>(no));
  for (int i = 0; i < no; ++i) {
    const int u = other[static_cast<std::size_t>(i)];
    double r = g[static_cast<std::size_t>(u)];
    for (int v = 0; v < nf; ++v)
      if (bound[static_cast<std::size_t>(v)])
        r += a[static_cast<std::size_t>(v * nf + u)] * theta[static_cast<std::size_t>(free[static_cast<std::size_t>(v)])];
    go[static_cast<std::size_t>(i)] = r;
    for (int j = 0; j < no; ++j)
      ao[static_cast<std::size_t>(j * no + i)] = a[static_cast<std::size_t>(other[static_cast<std::size_t>(j)] * nf + u)];
  }
  const std::vector<double> so = no > 0 ? linalg::solve_over_eigenvectors(ao, go, no) : std::vector<double>();
  std::vector<double> out(static_cast<std::size_t>(nf), 0.0);
  for (int u = 0; u < nf; ++u)
    if (bound[static_cast<std::size_t>(u)]) out[static_cast<std::size_t>(u)] = -theta[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])];
  for (int i = 0; i < no; ++i) out[static_cast<std::size_t>(other[static_cast<std::size_t>(i)])] = so[static_cast<std::size_t>(i)];
  return out;
}

}  // namespace active_set_internal

ActiveSetEnd active_set_steps(std::int32_t& iter, double& xlike, std::int32_t limit) {
  using namespace active_set_internal;
  // The point in hand is the best one (the held pivots are judged there).
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
  std::vector<Block> blocks;
  if (!blocks_of_point(blocks)) return ActiveSetEnd::not_taken;
  const std::vector<std::int32_t> creeping = maximise.pivots_creeping;
  const std::int32_t n = estimates.nparm;
  const double criterion = maximise.aiconv_like;
  base::Vec<double> best = estimates.parbest;
  base::Mat<double> covs("active set start");
  point_matrices(best, covs);
  for (Block& b : blocks)
    if (b.rank_road) factor_block(b, covs);
  std::vector<double> theta(static_cast<std::size_t>(n + 1), 0.0);
  chart_values(blocks, covs, theta);
  for (const Block& b : blocks)
    for (std::int32_t k = 0; k < b.q && b.zero_bound; ++k) {
      double& v = theta[static_cast<std::size_t>(b.p0 + k)];
      if (!(v > zero_pivot_threshold(b.m, k + 1))) v = 0.0;
    }
  xlike = log_l_of_matrices(matrices_of(blocks, theta));
  // The run's limit of AI-REML iterates where it gave one, else 30.
  const std::int32_t most = maximise.aireml_its > 0 ? std::max(limit, 3) : 30;
  double last_promise = 0.0, last_gain = 0.0;
  for (std::int32_t it = 1;; ++it) {
    // (Up to kDifferencesUpTo equations the slopes of a matrix with a row at
    // zero come from log L; above, those of the equations at the working
    // pivot stand.)
    const bool by_log_l = mmequations.neqns <= kDifferencesUpTo;
    // A point with a row at zero in a layout the factor form carries: the
    // estimation goes on from it in that form (factor_form_hand_over.h),
    // at any number of equations, where the row stands at exactly 0 and its
    // slopes come from one pass rather than from differences of log L at a
    // working pivot (the slopes from log L serve the layouts it does not
    // carry).
    bool rows_at_zero = false;
    for (const Block& b : blocks)
      for (std::int32_t k = 0; k < b.q && b.rank_road; ++k) rows_at_zero = rows_at_zero || b.d[static_cast<std::size_t>(k)] == 0.0;
    if (rows_at_zero && FactorFormHandOverTaken::taken()) {
      base::Mat<double> reached = matrices_of(blocks, theta);
      if (reached_point_takes_factor_form(reached)) throw FactorFormHandOver{std::move(reached), iter, xlike, std::nullopt};
    }
    ai_reml_internal::form_derivatives(iter, true);
    if (by_log_l) slopes_from_log_l(blocks, theta, xlike);
    for (Block& b : blocks)
      if (b.rank_road) {
        zeros_last(b, theta, blocks);
        turn_to_rising_direction(b, theta);
      }
    const std::vector<double> jac = jacobian(blocks, n);
    auto jj = [&](std::int32_t c, std::int32_t t) { return jac[static_cast<std::size_t>((t - 1) * n + c - 1)]; };
    // g = J' devl1, a = J' devl2 J over the chart.
    std::vector<double> g(static_cast<std::size_t>(n + 1), 0.0);
    for (std::int32_t t = 1; t <= n; ++t)
      for (std::int32_t c = 1; c <= n; ++c) g[static_cast<std::size_t>(t)] += jj(c, t) * derivs.devl1(c);
    std::vector<double> dj(static_cast<std::size_t>(n * n), 0.0);  // -devl2 J (devl2 the negative information)
    for (std::int32_t t = 1; t <= n; ++t)
      for (std::int32_t c = 1; c <= n; ++c) {
        double s = 0.0;
        for (std::int32_t e = 1; e <= n; ++e) s -= derivs.devl2(ihmssf(c, e, n)) * jj(e, t);
        dj[static_cast<std::size_t>((t - 1) * n + c - 1)] = s;
      }
    // (The curvature along the loadings from log L, where the layout
    // takes it: penalised splines.)
    std::vector<double> observed(static_cast<std::size_t>(n + 1), 0.0);
    if (by_log_l) chart_slopes_from_log_l(blocks, theta, xlike, dj, jac, g, options.semipar ? &observed : nullptr);
    // The free parameters: not held, not a variance at 0 whose slope does
    // not point inside, not an element of L below a variance at 0.
    std::vector<std::int32_t> free;
    std::int32_t at_zero = 0;
    for (const Block& b : blocks) {
      for (std::int32_t c = 0; c < b.count; ++c) {
        const std::int32_t t = b.p0 + c;
        if (!free_parameter(t)) continue;
        if (b.zero_bound && theta[static_cast<std::size_t>(t)] == 0.0) {
          ++at_zero;
          if (!(g[static_cast<std::size_t>(t)] > maximise.aiconv_norm)) continue;
        }
        if (b.rank_road) {
          // Which place of the chart t is.
          std::int32_t col = 0, row = 0;
          for (std::int32_t k = 0; k < b.q; ++k)
            for (std::int32_t a = k; a < b.q; ++a)
              if (chart_index(b, a, k) == t) col = k, row = a;
          const bool zero = b.d[static_cast<std::size_t>(col)] == 0.0;
          if (zero && row != col) continue;
          if (zero) {
            ++at_zero;
            if (!(g[static_cast<std::size_t>(t)] > maximise.aiconv_norm)) continue;
          }
        }
        free.push_back(t);
      }
    }
    const int nf = static_cast<int>(free.size());
    std::vector<double> af(static_cast<std::size_t>(nf * nf)), gf(static_cast<std::size_t>(nf));
    for (int u = 0; u < nf; ++u) {
      gf[static_cast<std::size_t>(u)] = g[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])];
      for (int v = 0; v < nf; ++v) {
        double s = 0.0;
        for (std::int32_t c = 1; c <= n; ++c)
          s += jj(c, free[static_cast<std::size_t>(u)]) * dj[static_cast<std::size_t>((free[static_cast<std::size_t>(v)] - 1) * n + c - 1)];
        af[static_cast<std::size_t>(v * nf + u)] = s;
      }
    }
    // The Newton matrix: the information less the chart's own curvature,
    // where that is positive definite; else the information alone.
    std::vector<double> nm = af;
    for (int u = 0; u < nf; ++u)
      for (int v = 0; v < nf; ++v)
        nm[static_cast<std::size_t>(v * nf + u)] -=
            chart_curvature(blocks, free[static_cast<std::size_t>(u)], free[static_cast<std::size_t>(v)]);
    // A model with penalised splines, a matrix with a row at zero: the
    // curvature of log L along each loading of its chart from log L itself (the differences
    // of its slope, above). Where the slope out of the row at zero is
    // steep, the information of the loadings (half the records' term of
    // the observed information) and the chart's curvature (2 d_k D_st)
    // together put some three times the curvature that log L has along
    // them (the spline of age of two traits at rank one: 129 against 38),
    // and each step covered some 0.3 of the way (its promise halving, 1.6e-4
    // short at the iterate limit).
    for (int u = 0; u < nf; ++u) {
      const double c = observed[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])];
      if (c > 0.0) nm[static_cast<std::size_t>(u * nf + u)] = c;
    }
    bool definite = false;
    linalg::solve_over_eigenvectors(nm, gf, nf, &definite);
    const std::vector<double>& model_matrix = definite ? nm : af;
    const std::vector<double> step = linalg::solve_over_eigenvectors(model_matrix, gf, nf);
    // The model's rise along that step.
    double promise = 0.0;
    for (int u = 0; u < nf; ++u) {
      double ms = 0.0;
      for (int v = 0; v < nf; ++v) ms += model_matrix[static_cast<std::size_t>(v * nf + u)] * step[static_cast<std::size_t>(v)];
      promise += step[static_cast<std::size_t>(u)] * (gf[static_cast<std::size_t>(u)] - 0.5 * ms);
    }
    const double rounding =
        line_search_internal::logl_rounding(xlike, static_cast<std::int32_t>(std::max<std::int64_t>(mmequations.neqns, 1)));
    double gnorm = 0.0;
    for (int u = 0; u < nf; ++u) gnorm += gf[static_cast<std::size_t>(u)] * gf[static_cast<std::size_t>(u)];
    gnorm = std::sqrt(gnorm);
    say_in_iterates(" *** Active set iterate " + std::to_string(it) + ": log L = " + base::printed("%.6f", xlike) + ", " +
        std::to_string(at_zero) + " variance" + (at_zero == 1 ? "" : "s") + " at zero, promise " +
        base::printed("%.1e", promise) + ", gradient " + base::printed("%.1e", gnorm));
    // Converged where the model promises less than a thousandth of the
    // criterion, or less than the criterion with its promise no longer
    // falling: Newton steps that gain no more than that stand at the
    // resolution of the derivatives (a row at zero has them at its working
    // pivot).
    // So is a point whose last step gained less than the criterion where
    // the gradient of the free parameters (the projected gradient) is
    // below its criterion.
    // (The derivatives of a point with rows at zero come from the matrix
    // with their working pivot, which leaves log L a resolution of about
    // 1e-6: below that, promises that no longer fall are that resolution.)
    const bool stalled =
        it > 1 && promise > 0.5 * last_promise && (promise < criterion || (last_gain < criterion && promise < 1e-6));
    const bool settled = it > 1 && last_gain < criterion && gnorm < maximise.aiconv_norm;
    last_promise = promise;
    if (promise < std::max(1e-3 * criterion, rounding) || stalled || settled) {
      maximise.converged = true;
      maximise.fakeconv = false;
      maximise.unconv_reason.clear();
      return ActiveSetEnd::converged;
    }
    if (it >= most) {
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: the active-set steps did not settle in " + std::to_string(most) + " iterates";
      return ActiveSetEnd::unconverged;
    }
    // A pivot of a rank-road block that the step lowers by a tenth of
    // itself or more, log L falling as it rises: where log L along the
    // ridge of the others falls about linearly in it to its maximum at
    // zero, the information puts a curvature on it that the profile does
    // not have, and each step covers a steady share of the way (some
    // thousandths of log L left after the default limit). The step to the
    // bound is tried first: those pivots at zero, the others at the
    // maximum of the model given them (H_oo s_o = g_o + H_od d).
    // (Only where AI-REML handed the point over for such a pivot:
    // maximise.pivots_creeping, its matrices.)
    const std::vector<double> to_bound = creeping.empty() ? std::vector<double>()
                                                          : step_to_bound(blocks, creeping, theta, free, model_matrix, gf, step);
    // The projected step, halved while log L does not rise.
    bool rose = false;
    for (double alpha = to_bound.empty() ? 1.0 : 2.0; alpha > 1e-3 && !rose; alpha *= 0.5) {
      std::vector<double> trial = theta;
      for (int u = 0; u < nf; ++u)
        trial[static_cast<std::size_t>(free[static_cast<std::size_t>(u)])] +=
            alpha > 1.0 ? to_bound[static_cast<std::size_t>(u)] : alpha * step[static_cast<std::size_t>(u)];
      for (const Block& b : blocks)
        for (std::int32_t k = 0; k < b.q && (b.rank_road || b.zero_bound); ++k) {
          double& dk = trial[static_cast<std::size_t>(b.rank_road ? chart_index(b, k, k) : b.p0 + k)];
          if (dk < 0.0) dk = 0.0;
        }
      const double before = xlike;
      const base::Mat<double> trial_covs = matrices_of(blocks, trial);
      if (!within_limits(blocks, trial_covs)) continue;
      const double at = log_l_of_matrices(trial_covs);
      if (at > before + rounding) {
        rose = true;
        last_gain = at - before;
        xlike = at;
        theta = trial;
        take_chart(blocks, theta);
        // A variance that the step left within the threshold of a row at
        // zero is at zero.
        bool zeroed = false;
        for (Block& b : blocks)
          for (std::int32_t k = 0; k < b.q && b.zero_bound; ++k) {
            double& v = theta[static_cast<std::size_t>(b.p0 + k)];
            if (v > 0.0 && !(v > zero_pivot_threshold(b.m, k + 1))) {
              v = 0.0;
              zeroed = true;
            }
          }
        for (Block& b : blocks)
          if (b.rank_road)
            for (std::int32_t k = 0; k < b.q; ++k) {
              double& dk = b.d[static_cast<std::size_t>(k)];
              if (dk > 0.0 && !(dk > zero_pivot_threshold(b.m, b.order[static_cast<std::size_t>(k)]))) {
                dk = 0.0;
                theta[static_cast<std::size_t>(chart_index(b, k, k))] = 0.0;
                zeroed = true;
              }
            }
        if (zeroed) xlike = log_l_of_matrices(matrices_of(blocks, theta));
      }
    }
    if (!rose) {
      // Back to the point in hand, whose derivatives the next test needs.
      xlike = log_l_of_matrices(matrices_of(blocks, theta));
      // (So is a point with variances at zero whose step promised less
      // than the resolution of log L there, about 1e-6, and found no rise:
      // it is the maximum to that resolution, under a criterion below it.)
      if (promise < criterion || gnorm < maximise.aiconv_norm || (at_zero > 0 && promise < 1e-6)) {
        maximise.converged = true;
        return ActiveSetEnd::converged;
      }
      maximise.converged = false;
      maximise.unconv_reason = "AI-REML: no point along the active-set step raises log L";
      return ActiveSetEnd::unconverged;
    }
    ++iter;
  }
}

}  // namespace tarsil
