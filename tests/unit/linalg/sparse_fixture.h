// Sparse symmetric positive definite test matrices in the compressed-column
// storage of their Cholesky factor, built independently of the routines
// under test: a random pattern with optional dense blocks and a dense last
// (right-hand-side) row, its symbolic factor by the elimination rule, the
// compressed subscripts (a column whose rows are those of the previous
// column without its first row shares them), and the dense LAPACK factor as
// the reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/array.h"
#include "linalg/blas_lapack.h"
#include "state/numbers.h"
#include "state/sparse.h"

namespace sparse_fixture {

using tarsil::base::Vec;

// A dense block of the pattern: columns first .. first + width - 1 full
// among themselves and joined to every later row with probability link
// (only to rows link_first .. link_last, when they are given).
struct Block {
  int first = 0, width = 0;
  double link = 0.0;
  int link_first = -1, link_last = -1;
};

struct Spec {
  int n = 0;
  double density = 0.05;  // probability of an element below the diagonal
  unsigned seed = 1;
  std::vector<Block> blocks;
  bool augmented = true;    // the last row is full (right-hand sides)
  bool reversed = false;    // subscript lists laid out in ixsub last column first
  double dominance = 1.0;   // diagonal = dominance * (sum of |off-diagonals|) + 1
};

struct Problem {
  int n = 0;
  std::vector<double> a;        // the matrix, dense by columns (0-based)
  std::vector<char> filled;     // pattern of the factor, lower triangle by columns
  Vec<std::int64_t> ixvec1{"ixvec1"};
  Vec<std::int32_t> ixvec2{"ixvec2"};
  Vec<std::int32_t> ixsub{"ixsub"};
  std::int64_t maxlnz = 0;
  Vec<double> dia{"dia"};
  Vec<double> xspars{"xspars"};

  double& at(int i, int j) { return a[static_cast<std::size_t>(j) * n + i]; }
  double at(int i, int j) const { return a[static_cast<std::size_t>(j) * n + i]; }
  bool in_factor(int i, int j) const { return filled[static_cast<std::size_t>(j) * n + i] != 0; }

  // The rows (1-based) of column j (1-based) of the structure.
  std::vector<int> rows(int j) const {
    std::vector<int> r;
    for (std::int64_t p = ixvec1(j); p < ixvec1(j + 1); ++p) r.push_back(ixsub(ixvec2(j) + p - ixvec1(j)));
    return r;
  }

  // Puts the matrix values into dia and xspars (fill positions 0).
  void load() {
    dia.allocate(1, n);
    xspars.allocate(1, std::max<std::int64_t>(maxlnz, 0));
    for (int j = 1; j <= n; ++j) {
      dia(j) = at(j - 1, j - 1);
      for (std::int64_t p = ixvec1(j); p < ixvec1(j + 1); ++p)
        xspars(p) = at(ixsub(ixvec2(j) + p - ixvec1(j)) - 1, j - 1);
    }
  }

  // Copies structure and values into the sparse block.
  void install() const {
    tarsil::SparseBlock& sp = tarsil::sparse;
    sp.ixvec1 = ixvec1;
    sp.ixvec2 = ixvec2;
    sp.ixsub = ixsub;
    sp.maxlnz = maxlnz;
    sp.maxsub = static_cast<std::int32_t>(ixsub.size());
    sp.dia = dia;
    sp.xspars = xspars;
    tarsil::numbers.nsrow = n;
  }
};

inline void build_structure(Problem& p, bool reversed) {
  const int n = p.n;
  std::vector<std::vector<int>> col(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i)
      if (p.in_factor(i, j)) col[static_cast<std::size_t>(j)].push_back(i + 1);
  p.ixvec1.allocate(1, n + 1);
  p.ixvec2.allocate(1, n + 1);
  // Distinct subscript lists, each column pointing at the start of its own.
  std::vector<int> owner(static_cast<std::size_t>(n));  // the column whose list a column shares
  std::vector<int> shift(static_cast<std::size_t>(n), 0);
  for (int j = 0; j < n; ++j) {
    owner[static_cast<std::size_t>(j)] = j;
    if (j > 0) {
      const auto& prev = col[static_cast<std::size_t>(j - 1)];
      const auto& cur = col[static_cast<std::size_t>(j)];
      if (!prev.empty() && prev[0] == j + 1 && prev.size() == cur.size() + 1 &&
          std::equal(cur.begin(), cur.end(), prev.begin() + 1)) {
        owner[static_cast<std::size_t>(j)] = owner[static_cast<std::size_t>(j - 1)];
        shift[static_cast<std::size_t>(j)] = shift[static_cast<std::size_t>(j - 1)] + 1;
      }
    }
  }
  std::vector<int> order;
  for (int j = 0; j < n; ++j)
    if (owner[static_cast<std::size_t>(j)] == j) order.push_back(j);
  if (reversed) std::reverse(order.begin(), order.end());
  std::vector<int> start(static_cast<std::size_t>(n), 0);
  std::vector<int> sub;
  for (int j : order) {
    start[static_cast<std::size_t>(j)] = static_cast<int>(sub.size()) + 1;
    for (int r : col[static_cast<std::size_t>(j)]) sub.push_back(r);
  }
  std::int64_t pos = 1;
  for (int j = 0; j < n; ++j) {
    p.ixvec1(j + 1) = pos;
    pos += static_cast<std::int64_t>(col[static_cast<std::size_t>(j)].size());
    p.ixvec2(j + 1) = start[static_cast<std::size_t>(owner[static_cast<std::size_t>(j)])] + shift[static_cast<std::size_t>(j)];
  }
  p.ixvec1(n + 1) = pos;
  p.ixvec2(n + 1) = static_cast<int>(sub.size()) + 1;
  p.maxlnz = pos - 1;
  p.ixsub.allocate(1, static_cast<std::int64_t>(sub.size()));
  for (std::size_t k = 0; k < sub.size(); ++k) p.ixsub(static_cast<std::int64_t>(k) + 1) = sub[k];
}

// The symbolic factor of a pattern: each column passes its rows beyond its
// first to the column of that first row.
inline void close_pattern(Problem& p) {
  const int n = p.n;
  for (int j = 0; j < n; ++j) {
    int first = -1;
    for (int i = j + 1; i < n; ++i) {
      if (!p.in_factor(i, j)) continue;
      if (first < 0) first = i;
      else p.filled[static_cast<std::size_t>(first) * n + i] = 1;
    }
  }
}

inline Problem make_problem(const Spec& s) {
  Problem p;
  const int n = p.n = s.n;
  p.a.assign(static_cast<std::size_t>(n) * n, 0.0);
  p.filled.assign(static_cast<std::size_t>(n) * n, 0);
  std::mt19937 gen(s.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0), v(-1.0, 1.0);
  auto put = [&](int i, int j) {
    if (i == j || p.in_factor(std::max(i, j), std::min(i, j))) return;
    const double x = v(gen);
    p.at(i, j) = p.at(j, i) = x;
    p.filled[static_cast<std::size_t>(std::min(i, j)) * n + std::max(i, j)] = 1;
  };
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i)
      if (u(gen) < s.density) put(i, j);
  for (const Block& b : s.blocks)
    for (int j = b.first; j < b.first + b.width; ++j) {
      for (int i = j + 1; i < b.first + b.width; ++i) put(i, j);
      for (int i = std::max(b.first + b.width, b.link_first); i < (b.link_last < 0 ? n : b.link_last + 1); ++i)
        if (u(gen) < b.link) put(i, j);
    }
  if (s.augmented)
    for (int j = 0; j + 1 < n; ++j) put(n - 1, j);
  for (int j = 0; j < n; ++j) {
    double sum = 0;
    for (int i = 0; i < n; ++i)
      if (i != j) sum += std::abs(p.at(i, j));
    p.at(j, j) = s.dominance * sum + 1.0;
  }
  close_pattern(p);
  build_structure(p, s.reversed);
  p.load();
  return p;
}

// The dense Cholesky factor (lower, by columns) from LAPACK.
inline std::vector<double> lapack_factor(const Problem& p) {
  std::vector<double> l = p.a;
  int n = p.n, info = 0;
  dpotrf_("L", &n, l.data(), &n, &info, 1);
  EXPECT_EQ(info, 0) << "reference factorisation failed";
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) l[static_cast<std::size_t>(j) * n + i] = 0.0;
  return l;
}

// Largest difference between the stored factor and the reference, relative
// to the largest element of the reference; the reference must also be zero
// (to rounding) wherever the structure holds no place.
inline double factor_error(const Problem& p, const Vec<double>& dia, const Vec<double>& xspars,
                           const std::vector<double>& l, int first_col = 1, int last_col = -1) {
  const int n = p.n;
  if (last_col < 0) last_col = n;
  double scale = 0, err = 0;
  for (double x : l) scale = std::max(scale, std::abs(x));
  for (int j = first_col; j <= last_col; ++j) {
    err = std::max(err, std::abs(dia(j) - l[static_cast<std::size_t>(j - 1) * n + (j - 1)]));
    std::vector<char> stored(static_cast<std::size_t>(n), 0);
    for (std::int64_t q = p.ixvec1(j); q < p.ixvec1(j + 1); ++q) {
      const int r = p.ixsub(p.ixvec2(j) + q - p.ixvec1(j));
      stored[static_cast<std::size_t>(r - 1)] = 1;
      err = std::max(err, std::abs(xspars(q) - l[static_cast<std::size_t>(j - 1) * n + (r - 1)]));
    }
    for (int r = j + 1; r <= n; ++r)
      if (!stored[static_cast<std::size_t>(r - 1)]) err = std::max(err, std::abs(l[static_cast<std::size_t>(j - 1) * n + (r - 1)]));
  }
  return err / scale;
}

// log det of the coefficient matrix (all but the last row) and y'Py = the
// last diagonal element less r' C^-1 r, by LAPACK on the dense matrix.
inline void logdet_ypy(const Problem& p, double& logdet, double& ypy) {
  int m = p.n - 1, info = 0, one = 1;
  std::vector<double> c(static_cast<std::size_t>(m) * m), r(static_cast<std::size_t>(m));
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < m; ++i) c[static_cast<std::size_t>(j) * m + i] = p.at(i, j);
    r[static_cast<std::size_t>(j)] = p.at(p.n - 1, j);
  }
  dpotrf_("L", &m, c.data(), &m, &info, 1);
  logdet = 0;
  for (int j = 0; j < m; ++j) logdet += 2.0 * std::log(c[static_cast<std::size_t>(j) * m + j]);
  std::vector<double> x = r;
  dpotrs_("L", &m, &one, c.data(), &m, x.data(), &m, &info, 1);
  double rx = 0;
  for (int j = 0; j < m; ++j) rx += r[static_cast<std::size_t>(j)] * x[static_cast<std::size_t>(j)];
  ypy = p.at(p.n - 1, p.n - 1) - rx;
}

// The supernode partition by the rule of the store: going down from the
// last column, column c joins the supernode ending at h when it holds every
// row c+1..h. bounds[0] = n, ..., bounds.back() = 0.
inline std::vector<int> partition_of(const Problem& p) {
  std::vector<int> bounds{p.n};
  int h = p.n;
  for (int c = p.n - 1; c >= 1; --c) {
    bool all = true;
    for (int r = c + 1; r <= h && all; ++r) all = p.in_factor(r - 1, c - 1);
    if (!all) {
      bounds.push_back(c);
      h = c;
    }
  }
  bounds.push_back(0);
  return bounds;
}

// Puts a partition into the sparse block.
inline void set_partition(const std::vector<int>& bounds) {
  tarsil::SparseBlock& sp = tarsil::sparse;
  sp.nnode = static_cast<std::int32_t>(bounds.size()) - 1;
  sp.inode.allocate(1, static_cast<std::int64_t>(bounds.size()));
  for (std::size_t k = 0; k < bounds.size(); ++k) sp.inode(static_cast<std::int64_t>(k) + 1) = bounds[k];
}

// Every column its own supernode (always a valid partition).
inline std::vector<int> single_columns(int n) {
  std::vector<int> bounds;
  for (int c = n; c >= 0; --c) bounds.push_back(c);
  return bounds;
}

}  // namespace sparse_fixture
