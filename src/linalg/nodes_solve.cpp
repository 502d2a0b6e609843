// Forward substitution of a block of right-hand sides through the
// supernodal factor, in the calling thread or by subtrees of the supernode
// tree with a team of threads (nodes_solve.h).
#include "linalg/nodes_solve.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <queue>
#include <vector>

#include "linalg/blas_lapack.h"
#include "linalg/nodes_internal.h"
#include "services/threads.h"
#include "state/sparse.h"

namespace tarsil {

namespace nodes_solve {

namespace {

constexpr std::int32_t block_cols = 128;  // columns of a supernode worked as one block
constexpr std::int32_t top_cols = 256;    // columns of a block above the subtrees (fewer meetings of the team)
constexpr std::int32_t narrow_cols = 8;   // blocks narrower than this go column by column
constexpr double subtree_share = 1.0 / 128;  // largest share of the work in one subtree

// The factor's store through raw pointers, 1-based accessors.
struct View {
  const std::int64_t* v1 = nullptr;
  const std::int32_t* v2 = nullptr;
  const std::int32_t* sub = nullptr;
  const double* val = nullptr;
  const double* d = nullptr;
  std::int64_t count(std::int32_t j) const { return v1[j] - v1[j - 1]; }
  const std::int32_t* rows(std::int32_t j) const { return sub + (v2[j - 1] - 1); }
  const double* vals(std::int32_t j) const { return val + (v1[j - 1] - 1); }
  double dia(std::int32_t j) const { return d[j - 1]; }
};

View view_of_sparse() {
  const SparseBlock& sp = sparse;
  View s;
  s.v1 = sp.ixvec1.data();
  s.v2 = sp.ixvec2.data();
  s.sub = sp.ixsub.data();
  s.val = sp.xspars.data();
  s.d = sp.dia.data();
  return s;
}

// Where the update of row r goes: the row of x itself, or a place kept
// apart; nullptr when the row has no place (a structure that does not nest).
struct Direct {
  double* x;
  std::int32_t np;
  double* operator()(std::int32_t r) const { return x + static_cast<std::int64_t>(r - 1) * np; }
};

// Column j applied to the right-hand sides: x_j /= d_j, then x_r -= L(r, j)
// x_j for the rows r of the column.
template <class Dest>
bool column_step(const View& s, std::int32_t j, std::int32_t np, double* x, const Dest& dest) {
  double* xj = x + static_cast<std::int64_t>(j - 1) * np;
  const double d = s.dia(j);
  for (std::int32_t k = 0; k < np; ++k) xj[k] /= d;
  const std::int64_t cnt = s.count(j);
  if (cnt == 0) return true;
  const std::int32_t* rows = s.rows(j);
  const double* vals = s.vals(j);
  bool placed = true;
  for (std::int64_t q = 0; q < cnt; ++q) {
    const double l = vals[q];
    if (l == 0.0) continue;
    double* xr = dest(rows[q]);
    if (xr == nullptr) {
      placed = false;
      continue;
    }
    for (std::int32_t k = 0; k < np; ++k) xr[k] -= l * xj[k];
  }
  return placed;
}

// Column j (of the block a..b) into the dense blocks: column j - a of L_KK
// (w x w, lower triangle) and of L_RK (nr x w, the rows rrows[0..nr) below
// the block, those of its last column). False when the column does not
// hold the rows j+1 .. b first or has a row below the block outside rrows.
bool gather_column(const View& s, std::int32_t a, std::int32_t b, std::int32_t j, std::int64_t nr,
                   const std::int32_t* rrows, double* lkk, double* lrk) {
  const std::int32_t w = b - a + 1, jj = j - a, inside = b - j;
  const std::int64_t cnt = s.count(j);
  const std::int32_t* rows = s.rows(j);
  const double* vals = s.vals(j);
  if (inside > 0 && (cnt < inside || rows[0] != j + 1 || rows[inside - 1] != b)) return false;
  double* kcol = lkk + static_cast<std::int64_t>(jj) * w;
  for (std::int32_t q = 0; q < jj; ++q) kcol[q] = 0.0;
  kcol[jj] = s.dia(j);
  for (std::int32_t q = 0; q < inside; ++q) kcol[jj + 1 + q] = vals[q];
  double* rcol = lrk + static_cast<std::int64_t>(jj) * nr;
  const std::int64_t below = cnt - inside;
  if (below == nr) {  // every row of the block's last column: the same list
    if (nr > 0 && rows + inside != rrows && !std::equal(rows + inside, rows + cnt, rrows)) return false;
    std::memcpy(rcol, vals + inside, static_cast<std::size_t>(nr) * sizeof(double));
    return true;
  }
  std::fill(rcol, rcol + nr, 0.0);
  std::int64_t r = 0;
  for (std::int64_t q = inside; q < cnt; ++q) {
    while (r < nr && rrows[r] < rows[q]) ++r;
    if (r == nr || rrows[r] != rows[q]) return false;
    rcol[r] = vals[q];
  }
  return true;
}

// Dense work blocks of one thread.
struct Buffers {
  std::vector<double> lkk, lrk, t;
};

// The block a..b of a supernode as one: X_K := X_K L_KK^-T (dtrsm), then
// X_R -= X_K L_RK' (dgemm into t, added to the rows through dest). Returns
// false, with nothing changed, when a column does not fit the block (the
// caller then goes column by column); placed turns false when a row below
// has no place.
template <class Dest>
bool block_step(const View& s, std::int32_t a, std::int32_t b, std::int32_t np, double* x, Buffers& buf,
                const Dest& dest, bool& placed) {
  const int w = b - a + 1;
  const std::int64_t nr = s.count(b);
  const std::int32_t* rrows = s.rows(b);
  buf.lkk.resize(static_cast<std::size_t>(w) * w);
  buf.lrk.resize(static_cast<std::size_t>(nr) * w);
  for (std::int32_t j = a; j <= b; ++j)
    if (!gather_column(s, a, b, j, nr, rrows, buf.lkk.data(), buf.lrk.data())) return false;
  double* xk = x + static_cast<std::int64_t>(a - 1) * np;
  const double one = 1.0, zero = 0.0, minus = -1.0;
  dtrsm_("R", "L", "T", "N", &np, &w, &one, buf.lkk.data(), &w, xk, &np, 1, 1, 1, 1);
  if (nr == 0) return true;
  const int nri = static_cast<int>(nr);
  buf.t.resize(static_cast<std::size_t>(nr) * np);
  dgemm_("N", "T", &np, &nri, &w, &minus, xk, &np, buf.lrk.data(), &nri, &zero, buf.t.data(), &np, 1, 1);
  for (std::int64_t q = 0; q < nr; ++q) {
    double* xr = dest(rrows[q]);
    if (xr == nullptr) {
      placed = false;
      continue;
    }
    const double* tq = buf.t.data() + q * np;
    for (std::int32_t k = 0; k < np; ++k) xr[k] += tq[k];
  }
  return true;
}

// Supernodes numbered from the end: k covers inode(k+1)+1 .. inode(k),
// its eliminated columns up to m.
struct Span {
  std::int32_t c0, c1;
};

Span span_of(std::int32_t k, std::int32_t m) {
  const SparseBlock& sp = sparse;
  return {sp.inode(k + 1) + 1, std::min(sp.inode(k), m)};
}

// The columns c0..c1 of one supernode in blocks of at most block_cols
// columns, each by block_step or column by column.
template <class Dest>
bool node_columns(const View& s, std::int32_t c0, std::int32_t c1, std::int32_t np, double* x, Buffers& buf,
                  const Dest& dest) {
  bool placed = true;
  for (std::int32_t a = c0; a <= c1; a += block_cols) {
    const std::int32_t b = std::min(a + block_cols - 1, c1);
    if (!(b - a + 1 >= narrow_cols && block_step(s, a, b, np, x, buf, dest, placed)))
      for (std::int32_t c = a; c <= b; ++c) placed = column_step(s, c, np, x, dest) && placed;
  }
  return placed;
}

// The partition covers columns 1 .. m from the last supernode on.
bool partition_fits(std::int32_t n, std::int32_t m) {
  const SparseBlock& sp = sparse;
  if (!(sp.nnode > 0 && sp.inode.allocated() && sp.inode.size() >= static_cast<base::index_t>(sp.nnode) + 1 &&
        sp.inode(1) == n && sp.inode(sp.nnode + 1) == 0))
    return false;
  for (std::int32_t k = 1; k <= sp.nnode; ++k)
    if (sp.inode(k + 1) >= sp.inode(k)) return false;
  return m <= n;
}

// In the calling thread, supernode after supernode, the BLAS in one thread
// as well: outside a team the library shares a call's blocks among the
// threads of the serial steps by their number, and its sums then change in
// their last bits with that number. (The blocks of a factor below the
// order of the team's road are too small to gain from threads.)
void serial_solve(const View& s, std::int32_t m, std::int32_t np, double* x, bool nodes) {
  const SoleThread one;
  const Direct direct{x, np};
  Buffers buf;
  std::int32_t j = 1;
  if (nodes) {
    const SparseBlock& sp = sparse;
    for (std::int32_t k = sp.nnode; k >= 1 && j <= m; --k) {
      const Span sn = span_of(k, m);
      if (sn.c0 > sn.c1) continue;
      node_columns(s, sn.c0, sn.c1, np, x, buf, direct);
      j = sn.c1 + 1;
    }
  }
  for (; j <= m; ++j) column_step(s, j, np, x, direct);
}

// The cut of the supernode tree: subtrees, each worked by one thread, and
// the supernodes above them, worked in order.
// Subtrees are worked in bins: a heavy one alone, light ones together
// (consecutive in the order heaviest first, up to the same share of the
// work), so that a bushy tree does not make one task per small subtree.
struct Bin {
  std::vector<std::int32_t> roots;  // its subtrees' roots
  std::vector<std::int32_t> nodes;  // their supernodes, first columns first
  std::vector<std::int32_t> rows;   // the rows above that they update, by place
  std::vector<double> acc;          // those updates, np per place
};

struct Cut {
  std::vector<Bin> bins;
  std::vector<std::int32_t> top;     // supernodes above the subtrees, first columns first
  // owner[r]: the bin whose supernode holds row r; -1 - t for a row of a
  // supernode above the subtrees (or beyond the eliminated columns), t
  // its number among those rows, 0 .. ntop - 1.
  std::vector<std::int32_t> owner;
  std::int32_t ntop = 0;
};

Cut cut_tree(const View& s, std::int32_t n, std::int32_t m) {
  const SparseBlock& sp = sparse;
  const std::int32_t nnode = sp.nnode;
  Cut cut;
  std::vector<std::int32_t> node_at(static_cast<std::size_t>(n) + 1, 0);
  for (std::int32_t k = 1; k <= nnode; ++k)
    for (std::int32_t j = sp.inode(k + 1) + 1; j <= sp.inode(k); ++j) node_at[static_cast<std::size_t>(j)] = k;
  nodes_internal::WorkTree tree(nnode);
  for (std::int32_t k = nnode; k >= 1; --k) {  // children before parents
    const Span sn = span_of(k, m);
    if (sn.c0 > sn.c1) continue;
    const double w = sn.c1 - sn.c0 + 1, b = static_cast<double>(s.count(sn.c1));
    // (Rows beyond the eliminated columns make no parent.)
    const std::int32_t pk = b > 0 && s.rows(sn.c1)[0] <= m ? node_at[static_cast<std::size_t>(s.rows(sn.c1)[0])] : 0;
    tree.add(k, w * (w + 1) / 2 + w * b + 64, pk);
  }
  const std::vector<std::int32_t>& parent = tree.parent;
  const double limit = tree.total * subtree_share;
  std::priority_queue<std::pair<double, std::int32_t>> heavy;
  for (std::int32_t k = 1; k <= nnode; ++k) {
    const Span sn = span_of(k, m);
    if (sn.c0 <= sn.c1 && parent[static_cast<std::size_t>(k)] == 0) heavy.emplace(tree.work[static_cast<std::size_t>(k)], k);
  }
  const std::vector<char> in_top = tree.split(heavy, limit);
  std::vector<std::int32_t> subtree_of(static_cast<std::size_t>(nnode) + 1, -1);
  double in_bin = limit;  // work of the open bin
  while (!heavy.empty()) {
    const double w = heavy.top().first;
    if (in_bin + w > limit) {
      cut.bins.emplace_back();
      in_bin = 0;
    }
    in_bin += w;
    subtree_of[static_cast<std::size_t>(heavy.top().second)] = static_cast<std::int32_t>(cut.bins.size()) - 1;
    cut.bins.back().roots.push_back(heavy.top().second);
    heavy.pop();
  }
  for (std::int32_t k = 1; k <= nnode; ++k) {  // parents before children
    const Span sn = span_of(k, m);
    if (sn.c0 > sn.c1 || in_top[static_cast<std::size_t>(k)]) continue;
    if (subtree_of[static_cast<std::size_t>(k)] < 0)
      subtree_of[static_cast<std::size_t>(k)] = subtree_of[static_cast<std::size_t>(parent[static_cast<std::size_t>(k)])];
  }
  cut.owner.assign(static_cast<std::size_t>(n) + 1, -1);
  for (std::int32_t k = nnode; k >= 1; --k) {
    const Span sn = span_of(k, m);
    if (sn.c0 > sn.c1) continue;
    if (in_top[static_cast<std::size_t>(k)]) {
      cut.top.push_back(k);
    } else {
      const std::int32_t i = subtree_of[static_cast<std::size_t>(k)];
      cut.bins[static_cast<std::size_t>(i)].nodes.push_back(k);
      for (std::int32_t j = sn.c0; j <= sn.c1; ++j) cut.owner[static_cast<std::size_t>(j)] = i;
    }
  }
  for (std::int32_t r = 1; r <= n; ++r)
    if (cut.owner[static_cast<std::size_t>(r)] < 0) cut.owner[static_cast<std::size_t>(r)] = -1 - cut.ntop++;
  return cut;
}

// What cut_tree reads of the factor: the order and the columns solved,
// the partition, and per supernode the rows below its last column and the
// first of them. Two factors with the same source have the same cut.
std::vector<std::int32_t> cut_source(const View& s, std::int32_t n, std::int32_t m) {
  const SparseBlock& sp = sparse;
  const std::int32_t nnode = sp.nnode;
  std::vector<std::int32_t> v;
  v.reserve(3 * static_cast<std::size_t>(nnode) + 4);
  v.insert(v.end(), {n, m, nnode});
  for (std::int32_t k = 1; k <= nnode; ++k) {
    v.push_back(sp.inode(k));
    const Span sn = span_of(k, m);
    if (sn.c0 > sn.c1) continue;
    const auto b = static_cast<std::int32_t>(s.count(sn.c1));
    v.push_back(b);
    if (b > 0) v.push_back(s.rows(sn.c1)[0]);
  }
  v.push_back(sp.inode(nnode + 1));
  return v;
}

// The cut of the factor: the one of the last call when the factor's
// source is the same (the factor of every iterate of a run has the same
// structure), else made anew and kept. The bins' rows and updates are
// left empty for prepare.
Cut& kept_cut(const View& s, std::int32_t n, std::int32_t m) {
  static std::vector<std::int32_t> source;
  static Cut cut;
  std::vector<std::int32_t> now = cut_source(s, n, m);
  if (now != source) {
    source.clear();  // no kept cut while it is made (a failure leaves none)
    cut = cut_tree(s, n, m);
    source = std::move(now);
  }
  for (Bin& bn : cut.bins) {
    bn.rows.clear();
    std::vector<double>().swap(bn.acc);
  }
  return cut;
}

// The columns a..b hold, below the block, exactly the rows of its last
// column (each column's values there then lie in one run).
bool same_rows_below(const View& s, std::int32_t a, std::int32_t b) {
  const std::int64_t nr = s.count(b);
  const std::int32_t* rrows = s.rows(b);
  for (std::int32_t j = a; j < b; ++j) {
    const std::int32_t inside = b - j;
    const std::int64_t cnt = s.count(j);
    const std::int32_t* rows = s.rows(j);
    if (cnt != inside + nr || rows[0] != j + 1 || rows[inside - 1] != b) return false;
    if (nr > 0 && rows + inside != rrows && !std::equal(rows + inside, rows + cnt, rrows)) return false;
  }
  return true;
}

// The supernodes above the subtrees, in order, by the team in one parallel
// region. Each block of a supernode: one thread gathers L_KK and solves
// the block's rows (dtrsm), in the buffers one_thread; then the rows below
// go in pieces of row_block rows, each piece gathering its part of L_RK
// from the store, multiplying (dgemm) and adding to its rows. The pieces and their order do not depend
// on the team, so neither do the sums.
void top_solve(const View& s, std::int32_t m, std::int32_t np, double* x, const std::vector<std::int32_t>& top,
               int team, std::vector<Buffers>& bufs, Buffers& one_thread) {
  const Direct direct{x, np};
  const std::int64_t rb = std::max(row_block, 1);
  // Shared between the threads for the block in hand.
  bool by_pieces = false, by_team = false;
  std::int64_t pieces = 0;
  const BlasOneThread blas(team > 1);
#pragma omp parallel num_threads(team) if (team > 1)
  {
    Buffers& buf = bufs[static_cast<std::size_t>(omp_get_thread_num())];
    for (std::int32_t k : top) {
      const Span sn = span_of(k, m);
      for (std::int32_t a = sn.c0; a <= sn.c1; a += top_cols) {
        const std::int32_t b = std::min(a + top_cols - 1, sn.c1);
        const int w = b - a + 1;
        const std::int64_t nr = s.count(b);
        const std::int32_t* rrows = s.rows(b);
        double* xk = x + static_cast<std::int64_t>(a - 1) * np;
#pragma omp single
        {
          by_pieces = w >= narrow_cols && same_rows_below(s, a, b);
          by_team = by_pieces && nr * w * np >= team_work_min;
          pieces = by_pieces ? (nr + rb - 1) / rb : 0;
          if (!by_pieces) {
            // Column by column, or as one block when the columns hold
            // subsets of the rows below.
            bool placed = true;
            if (!(w >= narrow_cols && block_step(s, a, b, np, x, one_thread, direct, placed)))
              for (std::int32_t c = a; c <= b; ++c) column_step(s, c, np, x, direct);
          } else {
            std::vector<double>& lkk = one_thread.lkk;
            lkk.resize(static_cast<std::size_t>(w) * w);
            for (std::int32_t j = a; j <= b; ++j) {
              const std::int32_t jj = j - a, inside = b - j;
              double* kcol = lkk.data() + static_cast<std::int64_t>(jj) * w;
              for (std::int32_t q = 0; q < jj; ++q) kcol[q] = 0.0;
              kcol[jj] = s.dia(j);
              std::memcpy(kcol + jj + 1, s.vals(j), static_cast<std::size_t>(inside) * sizeof(double));
            }
            const double one = 1.0;
            dtrsm_("R", "L", "T", "N", &np, &w, &one, lkk.data(), &w, xk, &np, 1, 1, 1, 1);
          }
        }
        // The pieces of the rows below: by the team, or all by one thread.
        auto piece = [&](std::int64_t p) {
          const std::int64_t q0 = p * rb, q1 = std::min(nr, q0 + rb);
          const int rows = static_cast<int>(q1 - q0);
          buf.lrk.resize(static_cast<std::size_t>(rows) * w);
          for (std::int32_t j = a; j <= b; ++j)
            std::memcpy(buf.lrk.data() + static_cast<std::int64_t>(j - a) * rows, s.vals(j) + (b - j) + q0,
                        static_cast<std::size_t>(rows) * sizeof(double));
          buf.t.resize(static_cast<std::size_t>(rows) * np);
          const double zero = 0.0, minus = -1.0;
          dgemm_("N", "T", &np, &rows, &w, &minus, xk, &np, buf.lrk.data(), &rows, &zero, buf.t.data(), &np, 1, 1);
          for (std::int64_t q = q0; q < q1; ++q) {
            double* xr = x + static_cast<std::int64_t>(rrows[q] - 1) * np;
            const double* tq = buf.t.data() + (q - q0) * np;
            for (std::int32_t kk = 0; kk < np; ++kk) xr[kk] += tq[kk];
          }
        };
        if (by_team) {
#pragma omp for schedule(static)
          for (std::int64_t p = 0; p < pieces; ++p) piece(p);
        } else {
#pragma omp single
          for (std::int64_t p = 0; p < pieces; ++p) piece(p);
        }
      }
    }
  }
}

void subtree_solve(const View& s, std::int32_t m, std::int32_t np, double* x, Cut& cut, int team,
                   std::vector<Buffers>& bufs, std::vector<std::vector<std::int32_t>>& places, bool& placed) {
  const auto nbin = static_cast<std::int64_t>(cut.bins.size());
  int all_placed = 1;
  const BlasOneThread blas(team > 1);
#pragma omp parallel num_threads(team) if (team > 1) reduction(min : all_placed)
  {
    Buffers& buf = bufs[static_cast<std::size_t>(omp_get_thread_num())];
    std::vector<std::int32_t>& place = places[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t i = 0; i < nbin; ++i) {
      Bin& bn = cut.bins[static_cast<std::size_t>(i)];
      const std::vector<std::int32_t>& owner = cut.owner;
      // The places of the rows above by their number among those rows.
      auto top = [&](std::int32_t r) { return static_cast<std::size_t>(-1 - owner[static_cast<std::size_t>(r)]); };
      for (std::size_t q = 0; q < bn.rows.size(); ++q) place[top(bn.rows[q])] = static_cast<std::int32_t>(q);
      double* acc = bn.acc.data();
      const auto self = static_cast<std::int32_t>(i);
      // Rows of the bin's own supernodes directly, rows above into the
      // kept places; a row of another bin has no place.
      auto dest = [&](std::int32_t r) -> double* {
        const std::int32_t o = owner[static_cast<std::size_t>(r)];
        if (o == self) return x + static_cast<std::int64_t>(r - 1) * np;
        const std::int32_t p = o < 0 ? place[top(r)] : -1;
        return p < 0 ? nullptr : acc + static_cast<std::int64_t>(p) * np;
      };
      for (std::int32_t k : bn.nodes) {
        const Span sn = span_of(k, m);
        if (!node_columns(s, sn.c0, sn.c1, np, x, buf, dest)) all_placed = 0;
      }
      for (std::int32_t r : bn.rows) place[top(r)] = -1;
    }
  }
  placed = all_placed != 0;
  if (!placed) return;
  // The kept updates of the rows above, bin after bin.
  for (Bin& bn : cut.bins) {
    const double* acc = bn.acc.data();
    for (std::int32_t r : bn.rows) {
      double* xr = x + static_cast<std::int64_t>(r - 1) * np;
      for (std::int32_t k = 0; k < np; ++k) xr[k] += acc[k];
      acc += np;
    }
    std::vector<double>().swap(bn.acc);
  }
}

// A copy of x[0 .. len), a long one made by the team (the pages of the
// new array taken by the threads side by side).
std::unique_ptr<double[]> kept_copy(const double* x, std::int64_t len, int team) {
  auto c = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(std::max<std::int64_t>(len, 1)));
  constexpr std::int64_t piece = std::int64_t{1} << 16;
  const std::int64_t pieces = (len + piece - 1) / piece;
  const int t = pieces > 1 ? team : 1;
  double* to = c.get();
#pragma omp parallel for schedule(static) num_threads(t) if (t > 1)
  for (std::int64_t p = 0; p < pieces; ++p)
    std::copy(x + p * piece, x + std::min(len, (p + 1) * piece), to + p * piece);
  return c;
}

// Everything the team's passes take, allocated before them: per bin the
// rows above that it updates (those below each root that no bin holds; by
// the nesting of the structure, every row above that its subtrees update)
// and their block of updates, per thread its places and work blocks at
// their largest extents.
void prepare(const View& s, std::int32_t n, std::int32_t m, std::int32_t np, Cut& cut, int team,
             std::vector<Buffers>& bufs, std::vector<std::vector<std::int32_t>>& places, Buffers& one_thread) {
  std::vector<std::int32_t> place(static_cast<std::size_t>(n) + 1, -1);
  for (Bin& bn : cut.bins) {
    for (std::int32_t root : bn.roots) {
      const Span rs = span_of(root, m);
      const std::int64_t b = s.count(rs.c1);
      const std::int32_t* rows = s.rows(rs.c1);
      for (std::int64_t q = 0; q < b; ++q) {
        const std::int32_t r = rows[q];
        if (cut.owner[static_cast<std::size_t>(r)] >= 0 || place[static_cast<std::size_t>(r)] >= 0) continue;
        place[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(bn.rows.size());
        bn.rows.push_back(r);
      }
    }
    for (std::int32_t r : bn.rows) place[static_cast<std::size_t>(r)] = -1;
    bn.acc.assign(bn.rows.size() * static_cast<std::size_t>(np), 0.0);
  }
  // The blocks of the subtrees and the pieces of the rows below a block
  // above them are worked by every thread; a whole block above the
  // subtrees by one thread at a time (top_solve), in buffers of its own:
  // the threads' buffers need not hold the widest of those (on a test day
  // of 20,000 animals 5.5 MB a thread, against 1 MB for the subtrees).
  struct Extents {
    std::size_t kk = 0, rk = 0, t = 0;
    void reserve(Buffers& b) const {
      b.lkk.reserve(kk);
      b.lrk.reserve(rk);
      b.t.reserve(t);
    }
  } each, one;
  auto blocks = [&](Extents& e, std::int32_t k, std::int32_t cols) {
    const Span sn = span_of(k, m);
    for (std::int32_t a = sn.c0; a <= sn.c1; a += cols) {
      const std::size_t w = static_cast<std::size_t>(std::min(a + cols - 1, sn.c1) - a + 1);
      const auto nr = static_cast<std::size_t>(s.count(std::min(a + cols - 1, sn.c1)));
      e.kk = std::max(e.kk, w * w);
      e.rk = std::max(e.rk, w * nr);
      e.t = std::max(e.t, nr * static_cast<std::size_t>(np));
    }
  };
  for (const Bin& bn : cut.bins)
    for (std::int32_t k : bn.nodes) blocks(each, k, block_cols);
  for (std::int32_t k : cut.top) blocks(one, k, top_cols);
  const auto rb = static_cast<std::size_t>(std::max(row_block, 1));
  each.rk = std::max(each.rk, rb * static_cast<std::size_t>(top_cols));
  each.t = std::max(each.t, rb * static_cast<std::size_t>(np));
  bufs.resize(static_cast<std::size_t>(team));
  for (Buffers& b : bufs) each.reserve(b);
  one.reserve(one_thread);
  places.assign(static_cast<std::size_t>(team), std::vector<std::int32_t>(static_cast<std::size_t>(cut.ntop), -1));
}

}  // namespace

}  // namespace nodes_solve

void nodes_forward_rhs(std::int32_t n, std::int32_t m, std::int32_t np, double* x) {
  using namespace nodes_solve;
  if (np < 1 || m < 1) return;
  const View s = view_of_sparse();
  const bool nodes = partition_fits(n, m);
  if (!nodes || n < parallel_min) {
    serial_solve(s, m, np, x, nodes);
    return;
  }
  const int team = omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads());
  // A structure whose rows do not nest in the subtrees' roots (never met
  // from the symbolic factorisation) is solved again in one thread from the
  // copy kept; without the memory for the team's arrays the solve goes in
  // one thread. The cut is kept from one call to the next (kept_cut); a
  // solve inside a parallel region makes its own.
  Cut own;
  Cut* cp = &own;
  std::vector<Buffers> bufs;
  std::vector<std::vector<std::int32_t>> places;
  Buffers one_thread;
  std::unique_ptr<double[]> start;
  try {
    if (omp_in_parallel())
      own = cut_tree(s, n, m);
    else
      cp = &kept_cut(s, n, m);
    prepare(s, n, m, np, *cp, team, bufs, places, one_thread);
    start = kept_copy(x, static_cast<std::int64_t>(n) * np, team);
  } catch (const std::bad_alloc&) {
    serial_solve(s, m, np, x, nodes);
    return;
  }
  bool placed = true;
  subtree_solve(s, m, np, x, *cp, team, bufs, places, placed);
  if (placed) {
    places.clear();
    top_solve(s, m, np, x, cp->top, team, bufs, one_thread);
  } else {
    std::copy(start.get(), start.get() + static_cast<std::int64_t>(n) * np, x);
    serial_solve(s, m, np, x, nodes);
  }
}

}  // namespace tarsil
