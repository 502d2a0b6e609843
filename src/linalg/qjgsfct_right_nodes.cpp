// Right-looking supernodal Cholesky factorisation.
//
// For each supernode, first columns first: gather its columns into a dense
// diagonal block (w x w) and the block of its rows below (b x w; the rows
// below are those of its last column, which hold every row below that any
// of its columns has, because the structure is closed under elimination),
// factorise the diagonal block, solve for the rows below, and subtract the
// update L21 L21' from the later columns; then write the supernode back.
// The update is formed in column panels (never the whole b x b matrix) and
// each panel is scattered straight into its target columns: rows inside the
// target's own supernode sit at fixed offsets (its diagonal block is full),
// rows beyond it are found by a galloping search.
//
// Schedule. The supernodes form a tree (the parent of a supernode holds the
// first of its rows below), and a supernode's update reaches only its
// ancestors. The tree is cut into many small subtrees, each holding a small
// share of the work, and a top region (the ancestors of the subtrees, among
// them the wide dense supernodes near the end of the matrix):
//  1. the subtrees are factorised by tasks, one subtree per task in one
//     thread; a supernode scatters its update into the columns of its own
//     subtree and hands the rest (its rows in the top region, with their
//     values) over to the top-region supernodes they reach;
//  2. the top region is factorised supernode by supernode in the walking
//     thread, each first pulling what the subtrees handed to it into its
//     gathered block, column block by column block (each block small enough
//     to stay in cache, one task per block), its large kernels split into
//     tasks (tiles of the diagonal block, row blocks of the triangular solve,
//     update panels, column ranges of the gather and the write-back).
// Fronts: a narrow supernode of the top region whose rows below hold nearly
// all the columns of a wide parent is not factorised on its own. At its
// turn it is gathered, with what was handed to it, and held; the parent
// then factorises one dense block (a front) of the children's columns
// followed by its own, with zeros wherever a child has no row, so that the
// children's updates of the parent's columns (about b^2/2 entries each,
// scattered one by one) run inside the dense kernels, and the children's
// columns are written back from the front. The zeros stay exact zeros:
// every product summed into such a place has a factor that is itself one
// of them (a child has no row among another child's columns).
// Narrow supernodes hand over references to their values in the store;
// wider ones a dense copy, so that the pull can use dgemm on it. Every BLAS
// call is single-threaded inside the team. The team has one thread per
// nodes_internal::team_work_per_thread of the tree's work (a small
// factorisation runs in one thread). A long factorisation writes progress
// lines from the walking thread, after each subtree and top-region
// supernode and between the pieces of the wide ones. The cut depends only on the
// matrix, not on the number of threads, and every sum is formed in a fixed
// order, so the factor is the same to the last bit for any number of
// threads. Nothing is cleared per supernode beyond what it touched.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <queue>
#include <vector>

#include "linalg/blas_lapack.h"
#include "linalg/dense_blocks.h"
#include "linalg/nodes_internal.h"
#include "linalg/qjgsfct_nodes.h"
#include "linalg/shared_work.h"
#include "services/progress.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/sparse.h"

namespace tarsil {

namespace qjgsfct_right_nodes_internal {

using nodes_internal::Store;

constexpr const char* routine = "QJGSFCT_RIGHT_NODES";
constexpr std::int32_t panel_width = 64;  // columns of an update panel
constexpr std::int32_t pull_width = 128;  // columns of a block of a pull
// Rows below the triangle of a panel or a pull block formed at once, a
// run after another: a multiple of 64 rows, so that every product is the
// one a single call over all the rows gives (the library's kernels take
// the rows in tiles from the first row of the call), and as many as the
// panels of the whole team hold within factor_panels_bytes, run_rows at
// least. A
// thread's panel then holds no more than its share of panels_bytes however
// many rows lie below a supernode: on the one-trait test day (2,788 rows
// below the widest) a panel of all the rows took 2.85 MB, which every
// thread filled in the top region and left with the C library's pools, 16
// threads 34 MB more than 4 beside the passes after the factorisation.
// (Runs of 512 rows whatever the team would make more calls of the
// library at 16 threads, each of which takes its buffers anew.)
constexpr std::int32_t run_rows = 512;
constexpr std::int32_t narrow = 4;        // supernodes up to this wide hand over references
constexpr std::int32_t small_width = 8;   // supernodes up to this wide are worked without BLAS
constexpr double subtree_share = 1.0 / 256;  // largest share of the work in one subtree
// A narrow supernode of the top region whose rows below hold nearly all of
// a wide parent's columns is factorised inside the parent's dense block
// (a front): its update would scatter about b^2/2 entries into the
// parent's columns, a few nanoseconds each, where the block takes its
// columns for w (N^2 - b^2) multiply-adds more (N the parent's columns and
// rows below), at a hundredth of a nanosecond each.
constexpr std::int32_t front_width = 1024;  // parents from this wide take narrow children into their block
constexpr std::int32_t front_child_width = 16;  // children up to this wide
constexpr double front_zeros_ratio = 8;  // w (N^2 - b^2) at most this many times b^2

// What a top-region supernode pulls from one source supernode: the source's
// rows rows[0..nrows) (the first ncols of them lie in the target's
// columns) and its values there: for a narrow source, column t at
// col[t][0..nrows); for a wider one, a dense copy base with leading
// dimension ld.
struct Contribution {
  const std::int32_t* rows = nullptr;
  std::int32_t nrows = 0, ncols = 0, w = 0;
  const double* col[narrow] = {};
  const double* base = nullptr;
  std::int64_t ld = 0;
  // Before the copies are final: where the values lie (-1: the store, else
  // the subtree whose copies hold them), and their offsets there.
  std::int32_t held_by = -1;
  std::int64_t off[narrow] = {};
  std::int64_t base_off = 0;
};

struct Subtree {
  std::int32_t last_col = 0;          // last column of its root: rows beyond lie in the top region
  std::vector<std::int32_t> nodes;    // its supernodes, first columns first
  double work = 0;
  std::int64_t copy_size = 0;         // reals of the copies it hands over
  std::int64_t copy_used = 0;
  double* copies = nullptr;
  std::vector<std::pair<std::int32_t, Contribution>> handed;  // (target, contribution), in order
  int info = 0;                       // LAPACK code of its first failing supernode
  std::int32_t failed = 0;            // that supernode
};

struct Target {
  std::int32_t node = 0;
  double work = 0;  // its own work in the cut
  std::vector<const Contribution*> from;  // in the order of the subtrees and their supernodes
  // A child taken into the front of its parent: the target of the parent
  // (-1 for none), and its gathered block (w x w, then b x w) held there.
  std::int32_t front = -1;
  double* held = nullptr;
  std::vector<std::int32_t> children;  // of a front: the targets it takes, first columns first
};

// Dense work blocks of one thread.
struct Buffers {
  std::unique_ptr<double[]> own_diag, own_below;  // a thread's own
  double* diag = nullptr;
  double* below = nullptr;
};

// A supernode in hand; ld is the leading dimension of its diagonal block
// (w, or that of the front holding it).
struct Node {
  std::int32_t k, j1, j2, w, b, ld;
  const std::int32_t* rows;  // rows below, rows[0..b)
};

struct Work {
  Store s;
  int team = 1;
  double total_work = 0;               // of all supernodes, in the units of the cut
  PhaseProgress* progress = nullptr;
  std::int32_t mm_omp = 40;
  std::vector<std::int32_t> node_end;  // node_end[j-1]: last column of the supernode of column j
  std::vector<std::int32_t> top_of;    // top_of[j-1]: target holding column j, -1 for a subtree column
  std::vector<Target> top;
  std::vector<Subtree> subtrees;
  std::vector<std::int32_t> jvec;      // places of the rows below of the top-region supernode in hand
  std::vector<Buffers> buffers;        // one per thread (subtrees)
  Buffers top_buffers;                 // the walking thread's, for the top region
  std::vector<std::unique_ptr<double[]>> panel;  // one update panel per thread
  std::int32_t run = run_rows;                    // rows of a run below a triangle (run_rows)
  std::atomic<std::int64_t> fault{0};  // (row << 32 | column) of a missing element, 0 none
};

Node node_of(const Work& wk, std::int32_t k) {
  const SparseBlock& sp = sparse;
  Node nd;
  nd.k = k;
  nd.j1 = sp.inode(k + 1) + 1;
  nd.j2 = sp.inode(k);
  nd.w = nd.j2 - nd.j1 + 1;
  nd.ld = nd.w;
  nd.b = static_cast<std::int32_t>(wk.s.count(nd.j2));
  nd.rows = wk.s.rows(nd.j2);
  return nd;
}

void record_fault(Work& wk, std::int32_t row, std::int32_t col) {
  std::int64_t none = 0;
  wk.fault.compare_exchange_strong(none, (static_cast<std::int64_t>(row) << 32) | static_cast<std::uint32_t>(col));
}

// Gathers column j of supernode nd into the diagonal block and the rows
// below. A column holding every row below takes them in one copy, another
// one finds its places by merging its rows with the supernode's.
void gather_column(Work& wk, const Node& nd, std::int32_t j, double* diag, double* below) {
  const Store& s = wk.s;
  double* dcol = diag + static_cast<std::int64_t>(j - nd.j1) * nd.ld;
  const std::int32_t top = nd.j2 - j;  // values in rows j+1 .. j2
  const double* v = s.vals(j);
  dcol[j - nd.j1] = s.dia(j);
  if (top > 0) std::memcpy(dcol + (j - nd.j1) + 1, v, sizeof(double) * static_cast<std::size_t>(top));
  if (nd.b == 0) return;
  const std::int64_t m = s.count(j) - top;
  double* bcol = below + static_cast<std::int64_t>(j - nd.j1) * nd.b;
  if (m == nd.b) {
    std::memcpy(bcol, v + top, sizeof(double) * static_cast<std::size_t>(nd.b));
    return;
  }
  std::memset(bcol, 0, sizeof(double) * static_cast<std::size_t>(nd.b));
  const std::int32_t* r = s.rows(j) + top;
  std::int32_t p = 0;
  for (std::int64_t t = 0; t < m; ++t) {
    while (p < nd.b && nd.rows[p] < r[t]) ++p;
    if (p == nd.b || nd.rows[p] != r[t]) {
      record_fault(wk, r[t], nd.j2);
      return;
    }
    bcol[p++] = v[top + t];
  }
}

// Writes the factored column j back into the store.
void write_column(Work& wk, const Node& nd, std::int32_t j, const double* diag, const double* below) {
  const Store& s = wk.s;
  const double* dcol = diag + static_cast<std::int64_t>(j - nd.j1) * nd.ld;
  const std::int32_t top = nd.j2 - j;
  double* v = s.vals(j);
  s.dia(j) = dcol[j - nd.j1];
  if (top > 0) std::memcpy(v, dcol + (j - nd.j1) + 1, sizeof(double) * static_cast<std::size_t>(top));
  const std::int64_t m = s.count(j) - top;
  if (m == 0) return;
  const double* bcol = below + static_cast<std::int64_t>(j - nd.j1) * nd.b;
  if (m == nd.b) {
    std::memcpy(v + top, bcol, sizeof(double) * static_cast<std::size_t>(nd.b));
    return;
  }
  const std::int32_t* r = s.rows(j) + top;
  std::int32_t p = 0;
  for (std::int64_t t = 0; t < m; ++t) {
    while (p < nd.b && nd.rows[p] < r[t]) ++p;
    if (p < nd.b) v[top + t] = bcol[p++];
  }
}

using nodes_internal::find_row;

// Subtracts the terms of rows rows[q_from..q_to-1] (q_from > p) of a
// column of an update panel from target column i = rows[p], cc[q - q_from]
// the term of row rows[q]. pos: the place of the column found last, first
// the place beyond the target's diagonal block (place_beyond), carried from
// one run of rows to the next; -1 once a row had no place (the fault is
// recorded, the column's later runs skipped).
std::int64_t place_beyond(const Work& wk, std::int32_t i) { return wk.node_end[static_cast<std::size_t>(i - 1)] - i; }

void scatter_rows(Work& wk, const std::int32_t* rows, std::int32_t p, std::int32_t q_from, std::int32_t q_to,
                  const double* cc, std::int64_t& pos) {
  if (pos < 0 || q_from >= q_to) return;
  const Store& s = wk.s;
  const std::int32_t i = rows[p];
  const std::int32_t e = wk.node_end[static_cast<std::size_t>(i - 1)];
  double* x = s.vals(i);
  const std::int32_t* sub = s.rows(i);
  const std::int64_t len = s.count(i);
  for (std::int32_t q = q_from; q < q_to; ++q) {
    const std::int32_t r = rows[q];
    if (r <= e) {
      x[r - i - 1] -= cc[q - q_from];
    } else {
      pos = find_row(sub, len, pos, r);
      if (pos < 0) {
        record_fault(wk, r, i);
        return;
      }
      x[pos++] -= cc[q - q_from];
    }
  }
}

// One update panel of supernode nd: rows p0..b-1 of L21 L21' in the columns
// p0..p0+pc-1, formed in the calling thread's panel and scattered into the
// target columns: the triangle of rows p0..p0+pc-1 with the first run of
// rows below it, then the rows below a run at a time (run_rows).
void update_panel(Work& wk, const Node& nd, const double* below, std::int32_t p0, std::int32_t pc) {
  const int b = nd.b, w = nd.w;
  double* c = wk.panel[static_cast<std::size_t>(omp_get_thread_num())].get();
  const double one = 1.0, zero = 0.0;
  const double* l = below + p0;
  std::int64_t pos[panel_width];
  for (std::int32_t r0 = p0; r0 < b;) {
    const bool first = r0 == p0;
    const std::int32_t r1 = std::min(b, (first ? p0 + pc : r0) + wk.run);
    const int m = r1 - r0;
    if (first) {
      dsyrk_("L", "N", &pc, &w, &one, l, &b, &zero, c, &m, 1, 1);
      if (m > pc) {
        const int rest = m - pc;
        dgemm_("N", "T", &rest, &pc, &w, &one, l + pc, &b, l, &b, &zero, c + pc, &m, 1, 1);
      }
    } else {
      dgemm_("N", "T", &m, &pc, &w, &one, below + r0, &b, l, &b, &zero, c, &m, 1, 1);
    }
    for (std::int32_t t = 0; t < pc; ++t) {
      const double* cc = c + static_cast<std::int64_t>(t) * m;
      const std::int32_t p = p0 + t;
      if (first) {
        wk.s.dia(nd.rows[p]) -= cc[t];
        pos[t] = place_beyond(wk, nd.rows[p]);
        scatter_rows(wk, nd.rows, p, p + 1, r1, cc + t + 1, pos[t]);
      } else {
        scatter_rows(wk, nd.rows, p, r0, r1, cc, pos[t]);
      }
    }
    r0 = r1;
  }
}

// The update of supernode nd into the target columns at places 0..p_end-1.
void update(Work& wk, const Node& nd, const double* below, std::int32_t p_end, bool tasks) {
  const std::int32_t npanels = (p_end + panel_width - 1) / panel_width;
  const double work = static_cast<double>(nd.b) * p_end * (nd.w + 4);
  // Panel k; in the top region (tasks) a point for the progress lines.
  auto panel = [&](std::int32_t k) {
    const std::int32_t pc = std::min(panel_width, p_end - k * panel_width);
    update_panel(wk, nd, below, k * panel_width, pc);
    if (wk.progress != nullptr && tasks)
      wk.progress->partial_point(static_cast<double>(nd.b - k * panel_width) * pc * (nd.w + 4));
  };
  if (tasks && wk.team > 1 && npanels > 1 && work >= 2e6) {
#pragma omp taskloop grainsize(1) default(shared)
    for (std::int32_t k = 0; k < npanels; ++k) panel(k);
  } else {
    for (std::int32_t k = 0; k < npanels; ++k) panel(k);
  }
}

// Hands the rows of supernode nd from place p_top on, with their values,
// over to the top-region supernodes they reach (one contribution per
// target). Narrow supernodes refer to the store, whose values are final
// once the supernode is written back; wider ones (and columns that do not
// hold every row below) copy into the subtree's copies.
void hand_over(Work& wk, Subtree& st, std::int32_t sid, const Node& nd, const double* below, std::int32_t p_top) {
  const Store& s = wk.s;
  const std::int32_t n_out = nd.b - p_top;
  Contribution whole;
  whole.w = nd.w;
  if (nd.w > narrow) {
    whole.held_by = sid;
    whole.base_off = st.copy_used;
    whole.ld = n_out;
    double* dst = st.copies + st.copy_used;
    for (std::int32_t c = 0; c < nd.w; ++c)
      std::memcpy(dst + static_cast<std::int64_t>(c) * n_out, below + static_cast<std::int64_t>(c) * nd.b + p_top,
                  sizeof(double) * static_cast<std::size_t>(n_out));
    st.copy_used += static_cast<std::int64_t>(n_out) * nd.w;
  } else {
    bool copied = false;
    for (std::int32_t c = 0; c < nd.w; ++c) {
      const std::int32_t j = nd.j1 + c;
      if (s.count(j) - (nd.j2 - j) == nd.b) {
        whole.off[c] = (s.v1[j - 1] - 1) + (nd.j2 - j) + p_top;  // place in the store
      } else {
        whole.off[c] = -1 - st.copy_used;  // a copy, marked by its sign
        std::memcpy(st.copies + st.copy_used, below + static_cast<std::int64_t>(c) * nd.b + p_top,
                    sizeof(double) * static_cast<std::size_t>(n_out));
        st.copy_used += n_out;
        copied = true;
      }
    }
    whole.held_by = copied ? sid : -1;
  }
  std::int32_t p = p_top;
  while (p < nd.b) {
    const std::int32_t t = wk.top_of[static_cast<std::size_t>(nd.rows[p] - 1)];
    std::int32_t q = p + 1;
    while (q < nd.b && wk.top_of[static_cast<std::size_t>(nd.rows[q] - 1)] == t) ++q;
    Contribution c = whole;
    c.rows = nd.rows + p;
    c.nrows = nd.b - p;
    c.ncols = q - p;
    const std::int32_t shift = p - p_top;
    c.base_off += shift;
    for (std::int32_t k = 0; k < nd.w && nd.w <= narrow; ++k) c.off[k] += c.off[k] >= 0 ? shift : -shift;
    st.handed.emplace_back(t, c);
    p = q;
  }
}

// Reals that supernode nd of a subtree will copy when it hands over its
// rows from place p_top on.
std::int64_t copy_size(const Work& wk, const Node& nd, std::int32_t p_top) {
  const std::int64_t n_out = nd.b - p_top;
  if (n_out == 0) return 0;
  if (nd.w > narrow) return n_out * nd.w;
  std::int64_t size = 0;
  for (std::int32_t j = nd.j1; j <= nd.j2; ++j)
    if (wk.s.count(j) - (nd.j2 - j) != nd.b) size += n_out;
  return size;
}

std::int32_t first_top_place(const Node& nd, std::int32_t last_col) {
  return static_cast<std::int32_t>(std::upper_bound(nd.rows, nd.rows + nd.b, last_col) - nd.rows);
}

// Kernels for narrow supernodes (w up to small_width), where a BLAS call
// costs more than its arithmetic and the library's internal locking would
// serialise the threads. Cholesky of the w x w block a (leading dimension
// w) with LAPACK's error code (a pivot that is not positive, or not a
// number, fails).
int potrf_small(std::int32_t w, double* a) {
  for (std::int32_t j = 0; j < w; ++j) {
    double* cj = a + static_cast<std::int64_t>(j) * w;
    double d = cj[j];
    for (std::int32_t k = 0; k < j; ++k) d -= a[static_cast<std::int64_t>(k) * w + j] * a[static_cast<std::int64_t>(k) * w + j];
    if (!(d > 0.0)) return j + 1;
    d = std::sqrt(d);
    cj[j] = d;
    for (std::int32_t i = j + 1; i < w; ++i) {
      double t = cj[i];
      for (std::int32_t k = 0; k < j; ++k) t -= a[static_cast<std::int64_t>(k) * w + i] * a[static_cast<std::int64_t>(k) * w + j];
      cj[i] = t / d;
    }
  }
  return 0;
}

// below (b x w) := below L11^-T.
void trsm_small(std::int32_t b, std::int32_t w, const double* l, double* below) {
  for (std::int32_t c = 0; c < w; ++c) {
    double* bc = below + static_cast<std::int64_t>(c) * b;
    for (std::int32_t k = 0; k < c; ++k) {
      const double f = l[static_cast<std::int64_t>(k) * w + c];
      const double* bk = below + static_cast<std::int64_t>(k) * b;
      for (std::int32_t q = 0; q < b; ++q) bc[q] -= bk[q] * f;
    }
    const double d = l[static_cast<std::int64_t>(c) * w + c];
    for (std::int32_t q = 0; q < b; ++q) bc[q] /= d;
  }
}

// The update of a narrow supernode into the target columns at places
// 0..p_end-1, each product formed where it is subtracted.
void update_small(Work& wk, const Node& nd, const double* below, std::int32_t p_end) {
  const Store& s = wk.s;
  const std::int32_t b = nd.b, w = nd.w;
  for (std::int32_t p = 0; p < p_end; ++p) {
    const std::int32_t i = nd.rows[p];
    auto product = [below, b, w, p](std::int32_t q) {
      double v = 0.0;
      for (std::int32_t k = 0; k < w; ++k) v += below[q + static_cast<std::int64_t>(k) * b] * below[p + static_cast<std::int64_t>(k) * b];
      return v;
    };
    s.dia(i) -= product(p);
    const std::int32_t e = wk.node_end[static_cast<std::size_t>(i - 1)];
    double* x = s.vals(i);
    const std::int32_t* sub = s.rows(i);
    const std::int64_t len = s.count(i);
    std::int64_t pos = e - i;
    for (std::int32_t q = p + 1; q < b; ++q) {
      const std::int32_t r = nd.rows[q];
      if (r <= e) {
        x[r - i - 1] -= product(q);
      } else {
        pos = find_row(sub, len, pos, r);
        if (pos < 0) {
          record_fault(wk, r, i);
          return;
        }
        x[pos++] -= product(q);
      }
    }
  }
}

// One supernode of a subtree, in the calling thread. Returns the LAPACK
// code of its diagonal block.
int subtree_node(Work& wk, Subtree& st, std::int32_t sid, const Node& nd) {
  Buffers& buf = wk.buffers[static_cast<std::size_t>(omp_get_thread_num())];
  double* diag = buf.diag;
  double* below = buf.below;
  for (std::int32_t j = nd.j1; j <= nd.j2; ++j) gather_column(wk, nd, j, diag, below);
  const bool small = nd.w <= small_width;
  int info = small ? potrf_small(nd.w, diag) : dense_blocks::potrf_lower(nd.w, diag, nd.w, false);
  if (info != 0) return info;
  if (nd.b > 0) {
    const double one = 1.0;
    const std::int32_t p_top = first_top_place(nd, st.last_col);
    if (small) {
      trsm_small(nd.b, nd.w, diag, below);
      update_small(wk, nd, below, p_top);
    } else {
      dtrsm_("R", "L", "T", "N", &nd.b, &nd.w, &one, diag, &nd.w, below, &nd.b, 1, 1, 1, 1);
      update(wk, nd, below, p_top, false);
    }
    if (p_top < nd.b) hand_over(wk, st, sid, nd, below, p_top);
  }
  for (std::int32_t j = nd.j1; j <= nd.j2; ++j) write_column(wk, nd, j, diag, below);
  return 0;
}

// Every contribution handed over finds its values, once the subtree's
// copies are final.
void resolve(Work& wk, Subtree& st) {
  for (auto& [t, c] : st.handed) {
    const double* held = c.held_by >= 0 ? st.copies : nullptr;
    if (c.w > narrow) {
      c.base = held + c.base_off;
    } else {
      for (std::int32_t k = 0; k < c.w; ++k) c.col[k] = c.off[k] >= 0 ? wk.s.x + c.off[k] : held + (-1 - c.off[k]);
    }
  }
}

void factor_subtree(Work& wk, std::int32_t sid) {
  Subtree& st = wk.subtrees[static_cast<std::size_t>(sid)];
  for (std::int32_t k : st.nodes) {
    const int info = subtree_node(wk, st, sid, node_of(wk, k));
    if (info != 0) {
      st.info = info;
      st.failed = k;
      return;
    }
    if (wk.fault.load(std::memory_order_relaxed) != 0) return;
  }
  resolve(wk, st);
}

// A piece of a pull: contribution c, its places q0..q1-1 (its rows within
// the target's columns of one block).
struct Piece {
  std::int32_t c, q0, q1;
};

// Subtracts from the gathered block of the top-region supernode nd the
// products of the rows qi = ci.. of one contribution with its rows ci =
// q0..q1-1 (columns of nd), those of rows r0..r1-1 only, value(qi, ci)
// giving each product. Rows within nd go to the diagonal block, rows
// beyond it to the rows below.
template <class V>
void pull_piece(Work& wk, const Node& nd, double* diag, double* below, const Contribution& c, std::int32_t q0,
                std::int32_t q1, std::int32_t r0, std::int32_t r1, V&& value) {
  for (std::int32_t ci = q0; ci < q1; ++ci) {
    const std::int32_t col = c.rows[ci];
    double* dcol = diag + static_cast<std::int64_t>(col - nd.j1) * nd.ld;  // dcol[r - j1] is (r, col)
    for (std::int32_t qi = std::max(ci, r0); qi < std::min(c.ncols, r1); ++qi) dcol[c.rows[qi] - nd.j1] -= value(qi, ci);
    if (c.ncols == c.nrows || r1 <= c.ncols) continue;
    double* bcol = below + static_cast<std::int64_t>(col - nd.j1) * nd.b;  // bcol[place - 1] is (place, col)
    for (std::int32_t qi = std::max(c.ncols, r0); qi < r1; ++qi) {
      const std::int32_t place = wk.jvec[static_cast<std::size_t>(c.rows[qi] - 1)];
      if (place == 0) {
        record_fault(wk, c.rows[qi], col);
        return;
      }
      bcol[place - 1] -= value(qi, ci);
    }
  }
}

// The pieces of one column block of a pull, in the order of their sources.
// Narrow sources form each product where it is subtracted; wider ones form
// the products of the piece by dsyrk and dgemm in the thread's panel.
void pull_block(Work& wk, const Node& nd, const Target& tg, double* diag, double* below, const Piece* pieces,
                std::int64_t npieces) {
  double* buf = wk.panel[static_cast<std::size_t>(omp_get_thread_num())].get();
  const double one = 1.0, zero = 0.0;
  for (std::int64_t k = 0; k < npieces; ++k) {
    const Contribution& c = *tg.from[static_cast<std::size_t>(pieces[k].c)];
    const std::int32_t q0 = pieces[k].q0, q1 = pieces[k].q1;
    const double* const* col = c.col;
    switch (c.w) {
      case 1:
        pull_piece(wk, nd, diag, below, c, q0, q1, q0, c.nrows, [col](std::int32_t qi, std::int32_t ci) { return col[0][qi] * col[0][ci]; });
        continue;
      case 2:
        pull_piece(wk, nd, diag, below, c, q0, q1, q0, c.nrows, [col](std::int32_t qi, std::int32_t ci) {
          return col[0][qi] * col[0][ci] + col[1][qi] * col[1][ci];
        });
        continue;
      case 3:
        pull_piece(wk, nd, diag, below, c, q0, q1, q0, c.nrows, [col](std::int32_t qi, std::int32_t ci) {
          return col[0][qi] * col[0][ci] + col[1][qi] * col[1][ci] + col[2][qi] * col[2][ci];
        });
        continue;
      case 4:
        pull_piece(wk, nd, diag, below, c, q0, q1, q0, c.nrows, [col](std::int32_t qi, std::int32_t ci) {
          return col[0][qi] * col[0][ci] + col[1][qi] * col[1][ci] + col[2][qi] * col[2][ci] + col[3][qi] * col[3][ci];
        });
        continue;
      default:
        break;
    }
    // The triangle of rows q0..q1-1 with the first run of rows below it,
    // then the rows below a run at a time (run_rows).
    const int ldp = static_cast<int>(c.ld), nc = q1 - q0, kw = c.w;
    const double* p = c.base;
    for (std::int32_t r0 = q0; r0 < c.nrows;) {
      const bool first = r0 == q0;
      const std::int32_t r1 = std::min(c.nrows, (first ? q1 : r0) + wk.run);
      const int m = r1 - r0;
      if (first) {
        dsyrk_("L", "N", &nc, &kw, &one, p + q0, &ldp, &zero, buf, &m, 1, 1);
        if (m > nc) {
          const int rest = m - nc;
          dgemm_("N", "T", &rest, &nc, &kw, &one, p + q1, &ldp, p + q0, &ldp, &zero, buf + nc, &m, 1, 1);
        }
      } else {
        dgemm_("N", "T", &m, &nc, &kw, &one, p + r0, &ldp, p + q0, &ldp, &zero, buf, &m, 1, 1);
      }
      pull_piece(wk, nd, diag, below, c, q0, q1, r0, r1, [buf, m, q0, r0](std::int32_t qi, std::int32_t ci) {
        return buf[static_cast<std::int64_t>(ci - q0) * m + (qi - r0)];
      });
      r0 = r1;
    }
  }
}

// Applies everything handed to the top-region supernode nd to its gathered
// block: its columns in blocks of pull_width, each block with the pieces of
// every source that has rows in it, the blocks worked on as tasks. Each
// block stays in cache while all the sources are applied to it.
void pull(Work& wk, const Node& nd, const Target& tg, double* diag, double* below) {
  if (tg.from.empty()) return;
  const std::int32_t nblocks = (nd.w + pull_width - 1) / pull_width;
  std::vector<std::int64_t> first(static_cast<std::size_t>(nblocks) + 1, 0);
  auto each_piece = [&](auto&& put) {
    for (std::size_t ic = 0; ic < tg.from.size(); ++ic) {
      const Contribution& c = *tg.from[ic];
      std::int32_t q0 = 0;
      while (q0 < c.ncols) {
        const std::int32_t blk = (c.rows[q0] - nd.j1) / pull_width;
        const std::int32_t end = nd.j1 + (blk + 1) * pull_width;  // first column of the next block
        std::int32_t q1 = q0 + 1;
        while (q1 < c.ncols && c.rows[q1] < end) ++q1;
        put(blk, Piece{static_cast<std::int32_t>(ic), q0, q1});
        q0 = q1;
      }
    }
  };
  each_piece([&](std::int32_t blk, const Piece&) { ++first[static_cast<std::size_t>(blk) + 1]; });
  for (std::int32_t k = 0; k < nblocks; ++k) first[static_cast<std::size_t>(k) + 1] += first[static_cast<std::size_t>(k)];
  std::vector<Piece> pieces(static_cast<std::size_t>(first[static_cast<std::size_t>(nblocks)]));
  {
    std::vector<std::int64_t> next(first.begin(), first.end() - 1);
    each_piece([&](std::int32_t blk, const Piece& pc) {
      pieces[static_cast<std::size_t>(next[static_cast<std::size_t>(blk)]++)] = pc;
    });
  }
  auto block = [&](std::int32_t k) {
    pull_block(wk, nd, tg, diag, below, pieces.data() + first[static_cast<std::size_t>(k)],
               first[static_cast<std::size_t>(k) + 1] - first[static_cast<std::size_t>(k)]);
  };
  if (wk.team > 1 && nblocks > 1) {
#pragma omp taskloop grainsize(1) default(shared)
    for (std::int32_t k = 0; k < nblocks; ++k) block(k);
  } else {
    for (std::int32_t k = 0; k < nblocks; ++k) block(k);
  }
}

// Gathers the columns of the top-region supernode nd into its diagonal
// block and rows below and applies what the subtrees handed to it (the
// places of its rows below in wk.jvec).
void gather_and_pull(Work& wk, const Node& nd, double* diag, double* below) {
  const bool wide = wk.team > 1 && nd.w > wk.mm_omp;
  const int col_tasks = 4 * wk.team;
  if (wide) {
#pragma omp taskloop num_tasks(col_tasks) default(shared)
    for (std::int32_t j = nd.j1; j <= nd.j2; ++j) gather_column(wk, nd, j, diag, below);
  } else {
    for (std::int32_t j = nd.j1; j <= nd.j2; ++j) gather_column(wk, nd, j, diag, below);
  }
  pull(wk, nd, wk.top[static_cast<std::size_t>(wk.top_of[static_cast<std::size_t>(nd.j1 - 1)])], diag, below);
}

// Factorises the gathered block of nd (w x w with leading dimension w, and
// b x w below), solves for the rows below and subtracts their update from
// the later columns. Returns the LAPACK code of the diagonal block.
int factor_block(Work& wk, const Node& nd, double* diag, double* below) {
  const int info = dense_blocks::potrf_lower(nd.w, diag, nd.w, true);
  if (info == 0 && nd.b > 0) {
    const double one = 1.0;
    const double trsm_work = static_cast<double>(nd.b) * nd.w * nd.w;
    const int w = nd.w, b = nd.b;
    // Rows are solved independently of each other, so blocks of rows give
    // the same values as one call, provided every block starts at a
    // multiple of the library kernel's rows (the rows of a kernel's edge
    // are summed otherwise): blocks of a multiple of 64 rows.
    auto row_block = [&](std::int32_t r0, std::int32_t mb) {
      dtrsm_("R", "L", "T", "N", &mb, &w, &one, diag, &w, below + r0, &b, 1, 1, 1, 1);
      if (wk.progress != nullptr) wk.progress->partial_point(static_cast<double>(mb) * w * w);
    };
    if (wk.team > 1 && trsm_work >= 2e6 && b >= 128) {
      const std::int32_t rb = std::max<std::int32_t>(64, (b + 4 * wk.team - 1) / (4 * wk.team) + 63) / 64 * 64;
      const std::int32_t nblocks = (b + rb - 1) / rb;
#pragma omp taskloop grainsize(1) default(shared)
      for (std::int32_t blk = 0; blk < nblocks; ++blk) row_block(blk * rb, std::min(rb, b - blk * rb));
    } else if (trsm_work >= 1e11) {
      // One thread on a large block: in blocks of rows that take about a
      // second each, so that the progress lines keep coming.
      const std::int32_t rb =
          std::max<std::int32_t>(256, static_cast<std::int32_t>(2e10 / (static_cast<double>(w) * w))) / 64 * 64;
      for (std::int32_t r0 = 0; r0 < b; r0 += rb) row_block(r0, std::min(rb, b - r0));
    } else {
      dtrsm_("R", "L", "T", "N", &b, &w, &one, diag, &w, below, &b, 1, 1, 1, 1);
    }
    update(wk, nd, below, nd.b, true);
  }
  return info;
}

void write_back(Work& wk, const Node& nd, const double* diag, const double* below) {
  if (wk.team > 1 && nd.w > wk.mm_omp) {
#pragma omp taskloop num_tasks(4 * wk.team) default(shared)
    for (std::int32_t j = nd.j1; j <= nd.j2; ++j) write_column(wk, nd, j, diag, below);
  } else {
    for (std::int32_t j = nd.j1; j <= nd.j2; ++j) write_column(wk, nd, j, diag, below);
  }
}

void set_places(Work& wk, const Node& nd, bool on) {
  for (std::int32_t p = 0; p < nd.b; ++p) wk.jvec[static_cast<std::size_t>(nd.rows[p] - 1)] = on ? p + 1 : 0;
}

// A child taken into its parent's front: gathered with what was handed to
// it, and held until the front is factorised.
void hold_child(Work& wk, const Node& nd, Target& tg) {
  set_places(wk, nd, true);
  double* diag = tg.held;
  gather_and_pull(wk, nd, diag, diag + static_cast<std::int64_t>(nd.w) * nd.w);
  set_places(wk, nd, false);
}

// Place in the front of parent nd of row r of a child (a column of nd,
// or one of its rows below), the width of the children wc: a row of the
// diagonal block (0 ..) or, from the front's width fw on, fw + the place
// among the rows below; -1 when the parent has no such row.
std::int64_t front_row(const Work& wk, const Node& nd, std::int32_t wc, std::int32_t fw, std::int32_t r) {
  if (r >= nd.j1 && r <= nd.j2) return wc + (r - nd.j1);
  const std::int32_t place = r > nd.j2 ? wk.jvec[static_cast<std::size_t>(r - 1)] : 0;
  return place == 0 ? -1 : fw + place - 1;
}

// Copies the block of child c (its columns at columns off.. of the front)
// between the held block h and the front (diag fw x fw, below nd.b x fw);
// into the front when in, else back.
void child_block(Work& wk, const Node& nd, std::int32_t wc, std::int32_t fw, const Node& c, std::int32_t off, double* h,
                 double* diag, double* below, bool in) {
  double* hb = h + static_cast<std::int64_t>(c.w) * c.w;
  for (std::int32_t t = 0; t < c.w; ++t) {
    double* dcol = diag + static_cast<std::int64_t>(off + t) * fw;
    double* bcol = below + static_cast<std::int64_t>(off + t) * nd.b;
    for (std::int32_t q = t; q < c.w; ++q) {
      double& f = dcol[off + q];
      double& x = h[static_cast<std::int64_t>(t) * c.w + q];
      if (in) f = x; else x = f;
    }
    for (std::int32_t p = 0; p < c.b; ++p) {
      const std::int64_t at = front_row(wk, nd, wc, fw, c.rows[p]);
      if (at < 0) {
        record_fault(wk, c.rows[p], c.j1 + t);
        return;
      }
      double& f = at < fw ? dcol[at] : bcol[at - fw];
      double& x = hb[static_cast<std::int64_t>(t) * c.b + p];
      if (in) f = x; else x = f;
    }
  }
}

// The columns of the children that the front of target tg takes (0 where
// it has none).
std::int32_t children_width(const Work& wk, const Target& tg) {
  std::int32_t w = 0;
  for (std::int32_t t : tg.children) w += node_of(wk, wk.top[static_cast<std::size_t>(t)].node).w;
  return w;
}

// One supernode of the top region, in the walking thread with tasks for its
// large parts, with the children held for its front. Returns the LAPACK
// code of its diagonal block.
int top_node(Work& wk, const Node& nd, const Target& tg) {
  double* diag = wk.top_buffers.diag;
  double* below = wk.top_buffers.below;
  set_places(wk, nd, true);
  int info = 0;
  if (tg.children.empty()) {
    gather_and_pull(wk, nd, diag, below);
    info = factor_block(wk, nd, diag, below);
    if (info == 0) write_back(wk, nd, diag, below);
  } else {
    // The front: the children's columns first (in their order), then the
    // parent's; the rows below are the parent's (a child's rows lie among
    // the parent's columns and rows below). What lies outside the
    // children's own places stays zero through the factorisation.
    const std::int32_t wc = children_width(wk, tg);
    const std::int32_t fw = wc + nd.w;
    for (std::int32_t c = 0; c < wc; ++c) {
      std::fill(diag + static_cast<std::int64_t>(c) * fw + c, diag + static_cast<std::int64_t>(c + 1) * fw, 0.0);
      std::fill(below + static_cast<std::int64_t>(c) * nd.b, below + static_cast<std::int64_t>(c + 1) * nd.b, 0.0);
    }
    std::int32_t off = 0;
    for (std::int32_t t : tg.children) {
      const Node c = node_of(wk, wk.top[static_cast<std::size_t>(t)].node);
      child_block(wk, nd, wc, fw, c, off, wk.top[static_cast<std::size_t>(t)].held, diag, below, true);
      off += c.w;
    }
    Node in_front = nd;
    in_front.ld = fw;
    double* pdiag = diag + static_cast<std::int64_t>(wc) * fw + wc;
    double* pbelow = below + static_cast<std::int64_t>(wc) * nd.b;
    gather_and_pull(wk, in_front, pdiag, pbelow);
    Node front = nd;
    front.w = fw;
    front.ld = fw;
    info = wk.fault.load() == 0 ? factor_block(wk, front, diag, below) : 0;
    if (info == 0 && wk.fault.load() == 0) {
      write_back(wk, in_front, pdiag, pbelow);
      off = 0;
      for (std::int32_t t : tg.children) {
        const Node c = node_of(wk, wk.top[static_cast<std::size_t>(t)].node);
        double* h = wk.top[static_cast<std::size_t>(t)].held;
        child_block(wk, nd, wc, fw, c, off, h, diag, below, false);
        for (std::int32_t j = c.j1; j <= c.j2; ++j) write_column(wk, c, j, h, h + static_cast<std::int64_t>(c.w) * c.w);
        off += c.w;
      }
    }
  }
  set_places(wk, nd, false);
  return info;
}

// The cut of the supernode tree into subtrees and the top region. Work of a
// supernode: its flops and the entries its update scatters, with a fixed
// cost per supernode. Starting from the roots, the heaviest subtree is
// split (its root joins the top region, its children become subtrees)
// until no subtree holds more than its share of the whole.
void cut_tree(Work& wk) {
  const SparseBlock& sp = sparse;
  const std::int32_t nnode = sp.nnode;
  std::vector<std::int32_t> node_at(static_cast<std::size_t>(wk.s.n), 0);  // supernode of each column
  for (std::int32_t k = 1; k <= nnode; ++k)
    for (std::int32_t j = sp.inode(k + 1) + 1; j <= sp.inode(k); ++j) node_at[static_cast<std::size_t>(j - 1)] = k;
  nodes_internal::WorkTree tree(nnode);
  for (std::int32_t k = nnode; k >= 1; --k) {  // children before parents
    const Node nd = node_of(wk, k);
    const double w = nd.w, b = nd.b;
    tree.add(k, w * w * w / 3 + b * w * w + b * b * w + 4 * b * b + 2000,
             nd.b > 0 ? node_at[static_cast<std::size_t>(nd.rows[0] - 1)] : 0);
  }
  const std::vector<std::int32_t>& parent = tree.parent;
  wk.total_work = tree.total;
  const double limit = tree.total * subtree_share;
  std::priority_queue<std::pair<double, std::int32_t>> heavy;
  for (std::int32_t k = 1; k <= nnode; ++k)
    if (parent[static_cast<std::size_t>(k)] == 0) heavy.emplace(tree.work[static_cast<std::size_t>(k)], k);
  const std::vector<char> in_top = tree.split(heavy, limit);
  // The subtrees, heaviest first (they start first).
  std::vector<std::pair<double, std::int32_t>> rest;
  while (!heavy.empty()) {
    rest.push_back(heavy.top());
    heavy.pop();
  }
  std::vector<std::int32_t> subtree_of(static_cast<std::size_t>(nnode) + 1, -1);
  wk.subtrees.resize(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::int32_t k = rest[i].second;
    subtree_of[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(i);
    wk.subtrees[i].work = rest[i].first;
    wk.subtrees[i].last_col = sp.inode(k);
  }
  wk.top_of.assign(static_cast<std::size_t>(wk.s.n), -1);
  for (std::int32_t k = 1; k <= nnode; ++k) {  // parents before children
    if (in_top[static_cast<std::size_t>(k)]) {
      for (std::int32_t j = sp.inode(k + 1) + 1; j <= sp.inode(k); ++j)
        wk.top_of[static_cast<std::size_t>(j - 1)] = static_cast<std::int32_t>(wk.top.size());
      wk.top.emplace_back();
      wk.top.back().node = k;
      wk.top.back().work = tree.own(k);
      continue;
    }
    if (subtree_of[static_cast<std::size_t>(k)] < 0) subtree_of[static_cast<std::size_t>(k)] = subtree_of[static_cast<std::size_t>(parent[static_cast<std::size_t>(k)])];
  }
  for (std::int32_t k = nnode; k >= 1; --k)
    if (!in_top[static_cast<std::size_t>(k)]) wk.subtrees[static_cast<std::size_t>(subtree_of[static_cast<std::size_t>(k)])].nodes.push_back(k);
  // The fronts: a narrow child of a wide parent, both in the top region,
  // whose rows below hold nearly all the parent's rows. The targets run
  // from the end of the matrix, so a front lists its children from the
  // last columns; they are taken first columns first.
  for (std::size_t t = 0; t < wk.top.size(); ++t) {
    const Node c = node_of(wk, wk.top[t].node);
    if (c.w > front_child_width || c.b == 0) continue;
    const std::int32_t pt = wk.top_of[static_cast<std::size_t>(c.rows[0] - 1)];
    if (pt < 0) continue;
    Target& parent_target = wk.top[static_cast<std::size_t>(pt)];
    if (parent_target.front >= 0) continue;  // itself a child
    const Node p = node_of(wk, parent_target.node);
    if (p.w < front_width) continue;
    const double n_all = static_cast<double>(p.w) + p.b, b = c.b;
    if (c.w * (n_all * n_all - b * b) > front_zeros_ratio * b * b) continue;
    wk.top[t].front = pt;
    parent_target.children.push_back(static_cast<std::int32_t>(t));
  }
  for (Target& tg : wk.top) std::reverse(tg.children.begin(), tg.children.end());
}

// The extents of the work blocks: over the subtrees' supernodes and over the
// top region's, and the copies of each subtree.
struct Sizes {
  std::int64_t sub_w = 0, sub_bw = 0, top_w = 0, top_bw = 0, bmax = 0;
};

Sizes size_up(Work& wk) {
  Sizes z;
  for (Subtree& st : wk.subtrees)
    for (std::int32_t k : st.nodes) {
      const Node nd = node_of(wk, k);
      z.sub_w = std::max<std::int64_t>(z.sub_w, nd.w);
      z.sub_bw = std::max<std::int64_t>(z.sub_bw, static_cast<std::int64_t>(nd.b) * nd.w);
      z.bmax = std::max<std::int64_t>(z.bmax, nd.b);
      st.copy_size += copy_size(wk, nd, first_top_place(nd, st.last_col));
    }
  for (const Target& tg : wk.top) {
    const Node nd = node_of(wk, tg.node);
    const std::int64_t fw = std::int64_t{nd.w} + children_width(wk, tg);  // with the children of its front
    z.top_w = std::max<std::int64_t>(z.top_w, fw);
    z.top_bw = std::max<std::int64_t>(z.top_bw, static_cast<std::int64_t>(nd.b) * fw);
    z.bmax = std::max<std::int64_t>(z.bmax, nd.b);
  }
  return z;
}

// After the subtrees: every target lists the contributions handed to it, the
// subtrees in order.
void collect(Work& wk) {
  std::vector<std::int64_t> count(wk.top.size(), 0);
  for (const Subtree& st : wk.subtrees)
    for (const auto& h : st.handed) ++count[static_cast<std::size_t>(h.first)];
  for (std::size_t t = 0; t < wk.top.size(); ++t) wk.top[t].from.reserve(static_cast<std::size_t>(count[t]));
  for (const Subtree& st : wk.subtrees)
    for (const auto& h : st.handed) wk.top[static_cast<std::size_t>(h.first)].from.push_back(&h.second);
}

}  // namespace qjgsfct_right_nodes_internal

void qjgsfct_right_nodes(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
                         const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
                         base::Vec<double>& dia) {
  using namespace qjgsfct_right_nodes_internal;
  SparseBlock& sp = sparse;
  sp.ttt2.deallocate();
  Work wk;
  wk.s = nodes_internal::view(routine, n, ixvec1, xspars, ixvec2, ixsub, dia);
  nodes_internal::check_partition(routine, wk.s, sp.nnode, sp.inode);
  const std::int32_t nnode = sp.nnode;
  if (nnode < 1 || n < 1) return;
  try {
    wk.node_end.assign(static_cast<std::size_t>(n), 0);
    wk.jvec.assign(static_cast<std::size_t>(n), 0);
    for (std::int32_t k = 1; k <= nnode; ++k)
      for (std::int32_t j = sp.inode(k + 1) + 1; j <= sp.inode(k); ++j) wk.node_end[static_cast<std::size_t>(j - 1)] = sp.inode(k);
    cut_tree(wk);
  } catch (const std::bad_alloc&) {
    throw ProgrammedStop("alloc mygsfct");
  }
  wk.team = team_for_work(wk.total_work, nodes_internal::team_work_per_thread);
  wk.mm_omp = sp.mm_omp;
  PhaseProgress progress("factorisation", wk.total_work);
  wk.progress = &progress;

  // Work blocks: one set per thread for the subtrees and one update panel
  // per thread, of their own (small, they come back from the C library's
  // pools at the next factorisation); the top region's blocks, each
  // subtree's copies and the blocks of the children held for fronts (the
  // large ones, which the system would map afresh every time) cut from the
  // work array shared with the backward sweep, each on cache lines of its
  // own.
  const Sizes z = size_up(wk);
  wk.buffers.resize(static_cast<std::size_t>(wk.team));
  for (Buffers& b : wk.buffers) {
    b.own_diag = nodes_internal::buffer("TTT2", z.sub_w, z.sub_w);
    b.own_below = nodes_internal::buffer("S21", z.sub_bw, 1);
    b.diag = b.own_diag.get();
    b.below = b.own_below.get();
  }
  const std::int64_t pw = std::max<std::int64_t>(panel_width, pull_width);
  wk.panel.resize(static_cast<std::size_t>(wk.team));
  const std::int64_t fit =
      static_cast<std::int64_t>(factor_panels_bytes / (8.0 * std::max(wk.team, 1) * static_cast<double>(pw))) - pw;
  wk.run = static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(run_rows, fit / 64 * 64), 1 << 30));
  const std::int64_t panel_rows = std::min<std::int64_t>(z.bmax, pw + wk.run);
  for (auto& p : wk.panel) p = nodes_internal::buffer("S22", panel_rows, std::min(pw, std::max<std::int64_t>(z.bmax, 1)));
  // Held for the next evaluation, the shared array gives them all; else
  // (the first iterate, a factorisation outside the iterates, or the array
  // freed after every sweep) each is a block of its own, whose small ones
  // the C library's pools give back at the next use.
  using shared_work::line_reals;
  std::vector<std::unique_ptr<double[]>> own;
  std::int64_t total = 8 + line_reals(z.top_w * z.top_w) + line_reals(z.top_bw);
  for (const Subtree& st : wk.subtrees) total += line_reals(st.copy_size);
  for (const Target& tg : wk.top)
    if (tg.front >= 0) {
      const Node c = node_of(wk, tg.node);
      total += line_reals((static_cast<std::int64_t>(c.w) + c.b) * c.w);
    }
  double* next = shared_work::take(total, "S21");
  const bool shared = next != nullptr;
  if (shared) next += (8 - (reinterpret_cast<std::uintptr_t>(next) / sizeof(double)) % 8) % 8;
  auto cut = [&](std::int64_t count) {
    if (!shared) {
      own.push_back(nodes_internal::buffer("S21", std::max<std::int64_t>(count, 0), 1));
      return own.back().get();
    }
    double* p = next;
    next += line_reals(std::max<std::int64_t>(count, 0));
    return p;
  };
  wk.top_buffers.diag = cut(z.top_w * z.top_w);
  wk.top_buffers.below = cut(z.top_bw);
  for (Subtree& st : wk.subtrees) st.copies = cut(st.copy_size);
  for (Target& tg : wk.top)
    if (tg.front >= 0) {
      const Node c = node_of(wk, tg.node);
      tg.held = cut((static_cast<std::int64_t>(c.w) + c.b) * c.w);
    }

  int info = 0;
  std::int32_t failed = 0;
  const auto nsub = static_cast<std::int32_t>(wk.subtrees.size());
  run_with_team(wk.team, [&] {
    progress.report_from_this_thread();
    // A few tasks per thread, each taking every so many of the subtrees
    // (heaviest first), so that the loads even out without a task per
    // subtree.
    const std::int32_t ntasks = std::min(nsub, 8 * wk.team);
#pragma omp taskloop grainsize(1) default(shared)
    for (std::int32_t t = 0; t < ntasks; ++t)
      for (std::int32_t i = t; i < nsub; i += ntasks) {
        factor_subtree(wk, i);
        progress.point(wk.subtrees[static_cast<std::size_t>(i)].work);
      }
    // The first failing supernode in the order of the columns.
    for (const Subtree& st : wk.subtrees)
      if (st.info != 0 && (failed == 0 || st.failed > failed)) {
        failed = st.failed;
        info = st.info;
      }
    if (info == 0 && wk.fault.load() == 0) {
      collect(wk);
      // Numbered from the end of the matrix: the first columns come last.
      for (auto tg = wk.top.rbegin(); tg != wk.top.rend(); ++tg) {
        if (tg->front >= 0) {
          hold_child(wk, node_of(wk, tg->node), *tg);
          if (wk.fault.load() != 0) break;
          progress.point(tg->work);
          continue;
        }
        info = top_node(wk, node_of(wk, tg->node), *tg);
        if (info != 0 || wk.fault.load() != 0) break;
        progress.point(tg->work);
      }
    }
  });
  // The blocks cut from the shared array are done with: what the sweep
  // does not take of it goes back to the system now, not after the passes
  // before the sweep.
  if (shared) shared_work::blocks_done();
  if (const std::int64_t f = wk.fault.load(); f != 0)
    nodes_internal::missing_element(routine, static_cast<std::int32_t>(f >> 32), static_cast<std::int32_t>(f & 0xffffffff));
  if (info != 0) {
    supernodal_block_failed();
    return;
  }
  // With a dense trailing block the factored diagonal block of the last
  // supernode stays in sparse.ttt2 (zeros above its diagonal).
  if (sp.mmdense >= 1) {
    const std::int32_t j1 = sp.inode(2) + 1;
    dense_blocks::hold_ttt2(j1, n);
    base::Mat<double>& t = sp.ttt2;
    for (std::int32_t j = j1; j <= n; ++j) {
      t(j, j) = wk.s.dia(j);
      const double* v = wk.s.vals(j);
      for (std::int32_t r = j + 1; r <= n; ++r) t(r, j) = v[r - j - 1];
    }
  }
}

}  // namespace tarsil
