// The maximum over the semi-definite matrices: the reference's own
// maximisation at every combination of ranks, and the slope of log L out
// of the matrices at lower rank.
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "reference/reference_lapack.h"
#include "reference/reference_model.h"

namespace tarsil::testing::reference {

namespace {

// Eigenvalues (ascending) and vectors (columns) of a symmetric matrix.
void symmetric_eigen(const Dense& a, std::vector<double>& values, Dense& vectors) {
  int n = a.rows, info = 0, lwork = 64 * (n + 1);
  vectors = a;
  values.assign(static_cast<std::size_t>(n), 0.0);
  if (n == 0) return;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, vectors.a.data(), &n, values.data(), work.data(), &lwork, &info, 1, 1);
}

}  // namespace

double Reference::maximise_semidefinite(int max_iterates) {
  // The random effects' matrices (the residual classes come first and stay
  // of full rank); each start of a lower rank takes the leading
  // eigenvectors of the current point with a hundredth of its mean
  // variance added, so that a start of lower rank still has as many
  // columns as the rank fitted.
  // A matrix fitted at reduced rank takes every rank from that one down.
  std::vector<std::size_t> free;
  for (std::size_t m = d_.residual.size(); m < mats_.size(); ++m)
    if (!held_[m] && !diagonal_[m]) free.push_back(m);
  std::vector<Dense> start = mats_;
  for (const std::size_t m : free) {
    Dense& g = start[m];
    double mean = 0.0;
    for (int i = 0; i < g.rows; ++i) mean += g(i, i) / g.rows;
    for (int i = 0; i < g.rows; ++i) g(i, i) += 0.01 * std::abs(mean);
  }
  const std::vector<int> ranks = rank_;
  std::vector<int> r(free.size());
  for (std::size_t i = 0; i < free.size(); ++i) r[i] = ranks[free[i]];
  double best = -std::numeric_limits<double>::infinity();
  std::vector<Dense> top = start;
  for (;;) {
    rank_ = ranks;
    for (std::size_t i = 0; i < free.size(); ++i) rank_[free[i]] = r[i];
    set_point(start);
    const double l = maximise(max_iterates);
    if (std::isfinite(l) && l > best) {
      best = l;
      top = mats_;
    }
    // The next combination of ranks, each from its rank of fit down to 0.
    std::size_t i = 0;
    for (; i < free.size(); ++i) {
      if (r[i] > 0) {
        --r[i];
        break;
      }
      r[i] = ranks[free[i]];
    }
    if (i == free.size()) break;
  }
  rank_ = ranks;
  set_point(top);
  return best;
}

double Reference::slope_into_semidefinite(double relative_zero, bool scaled) {
  const std::vector<double> g = gradient();
  double largest = -std::numeric_limits<double>::infinity();
  for (std::size_t m = 0; m < mats_.size(); ++m) {
    if (held_[m] || diagonal_[m]) continue;
    const int q = mats_[m].rows;
    Dense d(q, q);
    for (std::size_t c = 0; c < comps_.size(); ++c) {
      const Component& k = comps_[c];
      if (k.matrix != static_cast<int>(m)) continue;
      const double v = k.row == k.col ? g[c] : 0.5 * g[c];
      d(k.row, k.col) = v;
      d(k.col, k.row) = v;
    }
    std::vector<double> values;
    Dense vectors;
    symmetric_eigen(mats_[m], values, vectors);
    const double top = values.empty() ? 0.0 : std::max(std::abs(values.front()), std::abs(values.back()));
    std::vector<int> null;
    for (int k = 0; k < q; ++k)
      if (values[static_cast<std::size_t>(k)] <= relative_zero * top) null.push_back(k);
    if (null.empty()) continue;
    const int s = static_cast<int>(null.size());
    Dense p(s, s);
    for (int a = 0; a < s; ++a)
      for (int b = 0; b < s; ++b) {
        double x = 0.0;
        for (int i = 0; i < q; ++i)
          for (int j = 0; j < q; ++j) x += vectors(i, null[static_cast<std::size_t>(a)]) * d(i, j) * vectors(j, null[static_cast<std::size_t>(b)]);
        p(a, b) = x;
      }
    std::vector<double> pv;
    Dense pvec;
    symmetric_eigen(p, pv, pvec);
    largest = std::max(largest, scaled ? pv.back() * top : pv.back());
  }
  return largest;
}

}  // namespace tarsil::testing::reference
