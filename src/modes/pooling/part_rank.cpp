// Pooled matrices of random effects at a lower rank. The pooling's
// maximisers hold every pooled matrix inside the positive definite ones
// (pivots and eigenvalues at least plpool.part_small, in standard units);
// a random effect's matrix is a covariance matrix of its own and may be
// singular at the maximum (parts at rank one, a trait without variance).
// After an unpenalised estimation, a random effect's matrix whose pivots
// (largest remaining first) fall below a level is taken at the rank of
// the larger ones: its factor in that pivot order, the columns past the
// rank and the rows of traits whose variance is below the level held at
// exactly 0, the other elements maximised by scoring and Powell's search.
// The point so found replaces the estimation's when it is at least as
// good and it is a maximum over the semi-definite matrices (D the
// derivative of S by the pooled matrix G: D G = 0 and D semi-definite):
// the curvature of S in the factor's next column (the matrix of v'Dv over
// the held directions v, taken by differences in the column's elements)
// has no eigenvalue below minus a millionth of the sum of the weights, and
// no element held at 0 of a row at zero has a slope above it. Else the
// rank is tried one higher, and at the full rank the estimation's point
// stands as it was.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "modes/pooling/pool_internal.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/eigendec.h"
#include "state/estimates.h"
#include "state/itsum.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/plpool.h"

namespace tarsil {

namespace part_rank_internal {

// A pivot or a variance below this level (standard units: a hundredth of
// a trait's phenotypic variance) makes its matrix a candidate for a lower
// rank; the checks of the point found decide.
constexpr double rank_level = 0.01;

// The structure of one random effect's matrix at a lower rank.
struct Lowered {
  std::int32_t k = 0;             // the matrix
  std::int32_t first = 0;         // its parameters follow parameter first
  std::int32_t rank = 0;          // columns of its factor
  std::vector<std::int32_t> order;  // rows in the pivot order (1..kk)
  std::vector<bool> zero_row;     // (by row - 1) rows held at exactly 0
  std::vector<std::int32_t> growth;  // the parameters of the next column (or the variances at zero)
};

std::int32_t parameters_of(std::int32_t k) {
  const std::int32_t kk = model.kkfit(k), kr = model.krfit(k);
  if (kk < 1) return 0;
  return model.diagonal(k) ? kk : kr * (2 * kk - kr + 1) / 2;
}

// The parameter of column c at position j (j >= c) of matrix k's factor.
std::int32_t parameter_at(const Lowered& m, std::int32_t c, std::int32_t j) {
  const std::int32_t kk = model.kkfit(m.k);
  if (model.diagonal(m.k)) return m.first + c;
  std::int32_t p = m.first;
  for (std::int32_t i = 1; i < c; ++i) p += kk - i + 1;
  return p + (j - c + 1);
}

// The pooled matrix k (standard units, q x q) of the point x.
base::Mat<double> pooled_matrix(const base::Vec<double>& x, std::int32_t k, std::int32_t first) {
  const std::int32_t q = numbers.mfit;
  base::Vec<double> v = x;
  base::Mat<double> sig(q, q, "pooled matrix"), chol(q, q, "pooled factor");
  bool invalid = false;
  std::int32_t ij = first;
  part_parvec2covs(v, k, ij, q, sig, chol, invalid);
  return sig;
}

// The structure of matrix k at the rank of its pivots at the level or
// above plus extra, its factor's elements set in x: rows by largest
// remaining pivot, the rows of a variance below the level last and at 0.
// None when the matrix holds no pivot below the level (or extra passes
// the largest rank below the full one).
std::optional<Lowered> lowered_structure(base::Vec<double>& x, std::int32_t k, std::int32_t first,
                                         std::int32_t extra) {
  const std::int32_t kk = model.kkfit(k);
  const base::Mat<double> g = pooled_matrix(x, k, first);
  Lowered m;
  m.k = k;
  m.first = first;
  m.zero_row.assign(static_cast<std::size_t>(kk), false);
  std::int32_t zeros = 0;
  for (std::int32_t i = 1; i <= kk; ++i)
    if (g(i, i) < rank_level) {
      m.zero_row[static_cast<std::size_t>(i - 1)] = true;
      ++zeros;
    }
  auto is_zero = [&m](std::int32_t row) { return m.zero_row[static_cast<std::size_t>(row - 1)]; };
  if (model.diagonal(k)) {
    if (zeros == 0 || extra > 0) return std::nullopt;
    m.rank = kk - zeros;
    // (On the natural scale: the matrix takes no logarithms at a lower rank.)
    for (std::int32_t i = 1; i <= kk; ++i) {
      m.order.push_back(i);
      x(first + i) = is_zero(i) ? 0.0 : std::sqrt(g(i, i));
      if (is_zero(i)) m.growth.push_back(first + i);
    }
    return m;
  }
  // The rank: the pivots of the rows left at the level or above.
  base::Mat<double> a = g;
  RowOrder probe(kk);
  const std::int32_t r0 = pivoted_cholesky(
      lower_triangle(a), probe, kk, kk - zeros, true,
      [](std::int32_t, std::int32_t, double d) -> std::optional<double> {
        if (!(d >= rank_level)) return std::nullopt;
        return d;
      },
      [&](std::int32_t row) { return !is_zero(row); });
  const std::int32_t top = zeros > 0 ? kk - zeros : kk - 1;
  m.rank = r0 + extra;
  if (r0 >= kk || m.rank > top) return std::nullopt;
  a = g;
  RowOrder order(kk);
  pivoted_cholesky(
      lower_triangle(a), order, kk, m.rank, true,
      [](std::int32_t, std::int32_t, double d) -> std::optional<double> { return std::max(d, 0.0); },
      [&](std::int32_t row) { return !is_zero(row); });
  m.order = order.rows();
  auto at = lower_triangle(a);
  for (std::int32_t c = 1; c <= kk; ++c)
    for (std::int32_t j = c; j <= kk; ++j) {
      const std::int32_t row = m.order[static_cast<std::size_t>(j - 1)];
      const std::int32_t col = m.order[static_cast<std::size_t>(c - 1)];
      double v = 0.0;
      if (c <= m.rank && !is_zero(row)) v = j == c ? at(row, row) : at(row, col);
      x(parameter_at(m, c, j)) = v;
      if (c == m.rank + 1) m.growth.push_back(parameter_at(m, c, j));
    }
  return m;
}

// Whether parameter p is held at 0 in the structure m.
bool held_in(const Lowered& m, std::int32_t p) {
  const std::int32_t kk = model.kkfit(m.k);
  if (model.diagonal(m.k)) return p > m.first && p <= m.first + kk && m.zero_row[static_cast<std::size_t>(p - m.first - 1)];
  for (std::int32_t c = 1; c <= kk; ++c)
    for (std::int32_t j = c; j <= kk; ++j) {
      if (model.diagonal(m.k) && j > c) break;
      if (parameter_at(m, c, j) != p) continue;
      const std::int32_t row = m.order[static_cast<std::size_t>(j - 1)];
      return c > m.rank || m.zero_row[static_cast<std::size_t>(row - 1)];
    }
  return false;
}

double objective(base::Vec<double>& x) {
  double f = 0.0, logl = 0.0;
  plpool.part_derivs = false;
  part_like(estimates.nparm, x, f, logl);
  return f;
}

// Scoring steps from the best point, taken while each is shorter than the
// one before and S does not rise beyond its rounding: near the maximum the
// gain of a step falls below the rounding of S long before the steps stop
// shrinking, and the steps (from the derivatives, which keep their
// precision) take the point on to the precision of the derivatives.
void polish(const FreeParameters& free) {
  const std::int32_t nparm = estimates.nparm, n2 = free.nfree;
  if (n2 < 1) return;
  base::Vec<double> x = estimates.parbest, step(n2, "polish step");
  double last = 1e300;
  for (std::int32_t it = 1; it <= 10; ++it) {
    double f = 0.0, logl = 0.0;
    plpool.part_derivs = true;
    part_like(nparm, x, f, logl);
    plpool.part_derivs = false;
    if (!(f < 1e35)) return;
    std::int32_t pos = 0;
    for (std::int32_t i = 1; i <= nparm; ++i) {
      if (!free.held(i)) derivs.grad(free.place(i)) = -0.5 * derivs.der1(i);
      for (std::int32_t j = i; j <= nparm; ++j) {
        ++pos;
        if (!free.held(i) && !free.held(j))
          derivs.hess(ihmssf(free.place(i), free.place(j), n2)) = 0.5 * derivs.der2(pos);
      }
    }
    double det = 0.0;
    std::int32_t rank = 0;
    dqjxhf(derivs.hess, det, numbers.zero, rank, n2, false);
    double size = 0.0;
    for (std::int32_t i = 1; i <= n2; ++i) {
      double v = 0.0;
      for (std::int32_t j = 1; j <= n2; ++j) v += derivs.hess(ihmssf(i, j, n2)) * derivs.grad(j);
      step(i) = v;
      size = std::max(size, std::fabs(v));
    }
    if (!(size < 0.5 * last) || size == 0.0) return;
    last = size;
    base::Vec<double> y = x;
    for (std::int32_t i = 1; i <= nparm; ++i)
      if (!free.held(i)) y(i) = x(i) + step(free.place(i));
    constrain(y);
    double fy = 0.0, ly = 0.0;
    part_like(nparm, y, fy, ly);
    if (!(fy <= f + 1e-12 * std::fabs(f))) return;
    x = y;
    estimates.parbest = y;
    estimates.xbest = ly;
  }
}

// The maximum at the structure held: rounds of scoring steps, then of
// Powell's search, until a round gains nothing; then the steps of polish.
void maximise_held(const FreeParameters& free) {
  const std::int32_t nparm = estimates.nparm;
  double f = 0.0, logl = 0.0;
  estimates.xbest = -1e36;
  objective(estimates.parvec);
  for (std::int32_t round = 1; round <= 50; ++round) {
    const double before = estimates.xbest;
    const double still = 1e-13 * std::max(1.0, std::fabs(before));
    part_mscore(20, nparm, free, estimates.parvec, f, logl);
    for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    if (estimates.xbest - before > still) continue;
    part_powell(f, estimates.parvec, nparm, 10);
    for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
    if (!(estimates.xbest - before > still)) break;
  }
  polish(free);
  for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
}

// The smallest eigenvalue of the curvature of S in the growth directions
// of m at the point x: v'Dv for v the elements of the next column, by
// differences at steps e and 2e (S is even in them, so that the term in
// e^4 cancels).
double growth_curvature(const Lowered& m, const base::Vec<double>& x) {
  const auto n = static_cast<std::int32_t>(m.growth.size());
  if (n == 0) return 0.0;
  constexpr double e = 0.01;
  base::Vec<double> y = x;
  const double f0 = objective(y);
  auto form = [&](std::int32_t a, std::int32_t b) {
    double f[2];
    for (std::int32_t s = 1; s <= 2; ++s) {
      y = x;
      y(m.growth[static_cast<std::size_t>(a)]) += s * e;
      if (b != a) y(m.growth[static_cast<std::size_t>(b)]) += s * e;
      f[s - 1] = objective(y);
    }
    return (16.0 * f[0] - f[1] - 15.0 * f0) / (12.0 * e * e);
  };
  std::vector<double> diag(static_cast<std::size_t>(n));
  for (std::int32_t a = 0; a < n; ++a) diag[static_cast<std::size_t>(a)] = form(a, a);
  base::Vec<double> w(n * (n + 1) / 2, "growth curvature");
  std::int32_t ij = 0;
  for (std::int32_t a = 0; a < n; ++a)
    for (std::int32_t b = a; b < n; ++b)
      w(++ij) = a == b ? diag[static_cast<std::size_t>(a)]
                       : 0.5 * (form(a, b) - diag[static_cast<std::size_t>(a)] - diag[static_cast<std::size_t>(b)]);
  alloc_eig(numbers.mfit);
  eigem(w, eigendec.eig, numbers.zero, numbers.eigzer, eigendec.es, numbers.mfit, eigendec.vv, n, eigendec.ineg);
  double lowest = eigendec.eig(1);
  for (std::int32_t i = 2; i <= n; ++i) lowest = std::min(lowest, eigendec.eig(i));
  return lowest;
}

// The largest slope of S in the elements held at 0 of m's rows at zero
// within the factor's columns (a row's covariances with the rows of the
// rank), by central differences: at the maximum over the semi-definite
// matrices D G = 0, so that none of them moves S.
double zero_row_slope(const Lowered& m, const base::Vec<double>& x) {
  if (model.diagonal(m.k)) return 0.0;
  constexpr double h = 1e-4;
  base::Vec<double> y = x;
  double largest = 0.0;
  for (std::int32_t c = 1; c <= m.rank; ++c)
    for (std::int32_t j = c + 1; j <= model.kkfit(m.k); ++j) {
      if (!m.zero_row[static_cast<std::size_t>(m.order[static_cast<std::size_t>(j - 1)] - 1)]) continue;
      const std::int32_t p = parameter_at(m, c, j);
      y = x;
      y(p) = h;
      const double up = objective(y);
      y(p) = -h;
      const double down = objective(y);
      largest = std::max(largest, std::fabs(up - down) / (2.0 * h));
    }
  return largest;
}

// The sum of the weights w_pk of S: the scale of its derivatives.
double weight_sum() {
  double df = 0.0;
  for (std::int32_t k = 1; k <= plpool.ll; ++k) df += plpool.dfvec(k);
  double s = 0.0;
  for (std::int32_t p = 1; p <= itsum.nfiles; ++p) s += plpool.itr(0, p) * itsum.weights(p) * df;
  return s;
}

// What the estimation held before a structure was tried.
struct HeldState {
  base::Vec<double> parbest{"kept best point"};
  double xbest = 0.0;
  base::Mat<std::int32_t> index{"kept pivot orders"};
  base::Vec<bool> notfixed{"kept free parameters"};
  base::Vec<bool> at_zero{"kept parameters at zero"};
  base::Vec<bool> logdiagonals{"kept logarithms of pivots"};
  base::Vec<bool> parlogs{"kept parameters as logarithms"};
};

HeldState& held_state() {
  static HeldState s;
  return s;
}

void restore(const HeldState& s) {
  plpool.lowered.clear();
  estimates.parbest = s.parbest;
  estimates.xbest = s.xbest;
  estimates.index = s.index;
  estimates.notfixed = s.notfixed;
  estimates.at_zero = s.at_zero;
  estimates.logdiagonals = s.logdiagonals;
  estimates.parlogs = s.parlogs;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) estimates.parvec(i) = estimates.parbest(i);
}

// One candidate: every matrix with a small pivot at the rank of its larger
// pivots plus extra. True when it was taken.
bool try_structure(std::int32_t extra) {
  const HeldState& kept = held_state();
  const std::int32_t nparm = estimates.nparm, krand = numbers.krand;
  base::Vec<double> x = kept.parbest;
  std::vector<Lowered> lowered;
  std::int32_t first = 0;
  for (std::int32_t k = 0; k <= krand; ++k) {
    const std::int32_t size = parameters_of(k);
    // (A matrix with a parameter held by the parameter file keeps its
    // parameters: a new pivot order would move what is held.)
    bool all_free = true;
    for (std::int32_t p = first + 1; p <= first + size; ++p) all_free = all_free && kept.notfixed(p);
    if (k >= 1 && model.kkfit(k) >= 1 && estimates.para_form(k) == "Cholesky" &&
        model.krfit(k) == model.kkfit(k) && all_free)
      if (std::optional<Lowered> m = lowered_structure(x, k, first, extra)) lowered.push_back(*m);
    first += size;
  }
  if (lowered.empty()) return false;
  plpool.lowered.assign(static_cast<std::size_t>(krand) + 1, false);
  base::Vec<bool> held(1, nparm, "held");
  for (std::int32_t p = 1; p <= nparm; ++p) held(p) = !kept.notfixed(p);
  for (const Lowered& m : lowered) {
    plpool.lowered[static_cast<std::size_t>(m.k)] = true;
    for (std::int32_t j = 1; j <= model.kkfit(m.k); ++j) estimates.index(j, m.k) = m.order[static_cast<std::size_t>(j - 1)];
    for (std::int32_t p = m.first + 1; p <= m.first + parameters_of(m.k); ++p)
      if (held_in(m, p)) held(p) = true;
  }
  for (std::int32_t p = 1; p <= nparm; ++p) estimates.notfixed(p) = !held(p);
  // The elements held at 0 are the factor's zeros as the best point is
  // written too (no pivot of a row at zero there).
  if (!estimates.at_zero.allocated()) {
    estimates.at_zero.allocate(1, nparm);
    estimates.at_zero.fill(false);
  }
  for (const Lowered& m : lowered) {
    estimates.logdiagonals(m.k) = false;
    for (std::int32_t p = m.first + 1; p <= m.first + parameters_of(m.k); ++p) {
      estimates.at_zero(p) = held_in(m, p);
      if (estimates.parlogs.allocated()) estimates.parlogs(p) = false;
    }
  }
  const FreeParameters free = number_free_parameters(held);
  for (std::int32_t p = 1; p <= nparm; ++p) estimates.parvec(p) = x(p);
  maximise_held(free);
  const double f_kept = -2.0 * kept.xbest, f_low = -2.0 * estimates.xbest;
  bool taken = f_low <= f_kept + 1e-9 * std::max(1.0, std::fabs(f_kept));
  const base::Vec<double> best = estimates.parbest;
  const double xbest = estimates.xbest;
  const double tolerance = 1e-6 * weight_sum();
  for (const Lowered& m : lowered)
    if (taken && (growth_curvature(m, best) < -tolerance || zero_row_slope(m, best) > tolerance)) taken = false;
  if (!taken) {
    restore(kept);
    return false;
  }
  estimates.parbest = best;
  estimates.xbest = xbest;
  for (std::int32_t i = 1; i <= nparm; ++i) estimates.parvec(i) = best(i);
  for (const Lowered& m : lowered) {
    std::int32_t zeros = 0;
    for (const bool z : m.zero_row) zeros += z ? 1 : 0;
    // (Streamed piece by piece: the sum of literals and strings draws a
    // false -Wrestrict from GCC 12.)
    ScreenAndLog say;
    say << " Pooled matrix of \"" << base::trim_right(model.krandom(m.k)) << "\" at rank "
        << (model.diagonal(m.k) ? model.kkfit(m.k) - zeros : m.rank) << " of " << model.kkfit(m.k);
    if (zeros > 0) {
      say << ", rows at zero:";
      for (std::int32_t i = 1; i <= model.kkfit(m.k); ++i)
        if (m.zero_row[static_cast<std::size_t>(i - 1)]) say << " " << i;
    }
    say << "\n";
  }
  return true;
}

}  // namespace part_rank_internal

void lower_pooled_ranks() {
  using namespace part_rank_internal;
  HeldState& kept = held_state();
  kept.parbest = estimates.parbest;
  kept.xbest = estimates.xbest;
  kept.index = estimates.index;
  kept.notfixed = estimates.notfixed;
  kept.at_zero = estimates.at_zero;
  kept.logdiagonals = estimates.logdiagonals;
  kept.parlogs = estimates.parlogs;
  for (std::int32_t extra = 0; extra < numbers.mfit; ++extra)
    if (try_structure(extra)) return;
}

void restore_full_ranks() {
  using namespace part_rank_internal;
  if (plpool.lowered.empty()) return;
  const HeldState& kept = held_state();
  plpool.lowered.clear();
  estimates.index = kept.index;
  estimates.notfixed = kept.notfixed;
  estimates.at_zero = kept.at_zero;
  estimates.logdiagonals = kept.logdiagonals;
  estimates.parlogs = kept.parlogs;
  // From the matrices of the lower-rank point, inside the positive
  // definite ones again.
  part_covs2parvec(estimates.parvec);
  constrain(estimates.parvec);
}

}  // namespace tarsil
