// What the two supernodal factorisations share: a raw view of the store for
// their inner loops, the check of the partition against the structure, the
// work buffers and the report of a structure that cannot hold the factor.
// Internal to src/linalg/.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "base/array.h"

namespace tarsil::nodes_internal {

// The store seen through raw pointers, 1-based accessors.
struct Store {
  std::int32_t n = 0;
  const std::int64_t* v1 = nullptr;  // v1[j-1] = ixvec1(j)
  const std::int32_t* v2 = nullptr;  // v2[j-1] = ixvec2(j)
  const std::int32_t* sub = nullptr;
  double* x = nullptr;
  double* d = nullptr;

  std::int64_t count(std::int32_t j) const { return v1[j] - v1[j - 1]; }
  const std::int32_t* rows(std::int32_t j) const { return sub + (v2[j - 1] - 1); }
  double* vals(std::int32_t j) const { return x + (v1[j - 1] - 1); }
  double& dia(std::int32_t j) const { return d[j - 1]; }
};

// Checks that the arrays hold the matrix of order n; stops the run with a
// message naming the routine when they do not.
Store view(const char* routine, std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
           const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub, base::Vec<double>& dia);

// The partition of nnode supernodes (the last column of supernode k at
// inode(k), inode(nnode + 1) = 0; the store's are sparse.nnode and
// sparse.inode), checked against the structure: boundaries from n down to 0, and in every supernode each
// column j holding the rows j+1 .. (last column) first. A partition that
// does not fit (for example one left from an earlier structure) stops the
// run with a message. Returns the largest width, the largest number of
// rows below a supernode (those of its last column) and the shape of the
// largest block of rows below.
struct Extents {
  std::int64_t wmax = 0, bmax = 0;
  std::int64_t bw_rows = 0, bw_cols = 0;  // the supernode with the largest block of rows below
};
Extents check_partition(const char* routine, const Store& s, std::int32_t nnode, const base::Vec<std::int32_t>& inode);

// An uninitialised buffer of count reals; a failure is reported through
// trz_noalloc under name with the two extents and stops the run.
std::unique_ptr<double[]> buffer(const char* name, std::int64_t rows, std::int64_t cols);

// Stops the run: the structure has no place for element (row, col) that
// the factorisation fills.
[[noreturn]] void missing_element(const char* routine, std::int32_t row, std::int32_t col);

// Position in the ascending list sub[0..len) of row r, searched from pos
// on (every entry before pos is below r); -1 when r is absent. A galloping
// search: short steps cost little when the rows sought lie close together.
inline std::int64_t find_row(const std::int32_t* sub, std::int64_t len, std::int64_t pos, std::int32_t r) {
  if (pos >= len) return -1;
  if (sub[pos] >= r) return sub[pos] == r ? pos : -1;
  std::int64_t lo = pos, step = 1, hi = pos + 1;
  while (hi < len && sub[hi] < r) {
    lo = hi;
    step <<= 1;
    hi = lo + step;
  }
  if (hi > len) hi = len;
  const std::int32_t* at = std::lower_bound(sub + lo + 1, sub + hi, r);
  if (at == sub + len || *at != r) return -1;
  return at - sub;
}

// Work (in the units of WorkTree below) that one thread of the team of a
// factorisation or of a sweep through the factor should have at least: a
// smaller one runs in fewer threads, down to one, since waking a team for
// it costs more than it gains. A test sets 0 to run a small matrix by a
// whole team.
inline double team_work_per_thread = 2.5e8;

// The supernode tree weighted by work, for cutting it into a top region
// above subtrees that threads take whole. Nodes are added children before
// parents, each with its own work; work(k) becomes that of node k and all
// below it.
struct WorkTree {
  explicit WorkTree(std::int32_t nnode)
      : parent(static_cast<std::size_t>(nnode) + 1, 0),
        child_head(parent.size(), 0),
        sibling(parent.size(), 0),
        work(parent.size(), 0.0) {}

  std::vector<std::int32_t> parent, child_head, sibling;  // 0: none
  std::vector<double> work;
  double total = 0;  // the work of every node added

  // Node k with its own work, below node pk (0: a root).
  void add(std::int32_t k, double own, std::int32_t pk) {
    const auto uk = static_cast<std::size_t>(k);
    work[uk] += own;
    total += own;
    if (pk == 0) return;
    const auto up = static_cast<std::size_t>(pk);
    parent[uk] = pk;
    work[up] += work[uk];
    sibling[uk] = child_head[up];
    child_head[up] = k;
  }

  // The work of node k alone, without the nodes below it.
  double own(std::int32_t k) const {
    double w = work[static_cast<std::size_t>(k)];
    for (std::int32_t c = child_head[static_cast<std::size_t>(k)]; c != 0; c = sibling[static_cast<std::size_t>(c)])
      w -= work[static_cast<std::size_t>(c)];
    return w;
  }

  // From the roots in heavy (work, node), each node whose subtree holds
  // more than limit goes to the top region (flagged in the result) and its
  // children into heavy in its place: heavy ends with the roots of the
  // subtrees.
  std::vector<char> split(std::priority_queue<std::pair<double, std::int32_t>>& heavy, double limit) const {
    std::vector<char> in_top(parent.size(), 0);
    while (!heavy.empty() && heavy.top().first > limit) {
      const std::int32_t k = heavy.top().second;
      heavy.pop();
      in_top[static_cast<std::size_t>(k)] = 1;
      for (std::int32_t c = child_head[static_cast<std::size_t>(k)]; c != 0; c = sibling[static_cast<std::size_t>(c)])
        heavy.emplace(work[static_cast<std::size_t>(c)], c);
    }
    return in_top;
  }
};

}  // namespace tarsil::nodes_internal
