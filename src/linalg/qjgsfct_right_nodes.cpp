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
// Wide supernodes (big targets) take their updates the other way round. In
// the equations of animal models nearly all update entries land in one or
// a few wide dense supernodes; scattered into the store one source at a
// time they would stream through the whole of such a supernode again and
// again. Instead each source keeps its rows from a wide target on (a dense
// copy of that part of its L21), and when the wide target's turn comes it
// pulls them into its diagonal block, column block by column block, each
// block small enough to stay in cache and worked on by its own task.
//
// Threads: one team for the whole factorisation; one thread walks the
// supernodes and hands the work of large ones to the team as tasks (column
// ranges of the gather and the write-back, row blocks of the triangular
// solve, update panels, the column blocks of a pull, tiles of a large
// diagonal block). Every BLAS call is single-threaded inside the team.
// Small supernodes run in the walking thread without tasks. Nothing is
// cleared per supernode beyond what that supernode touched.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "linalg/blas_lapack.h"
#include "linalg/dense_blocks.h"
#include "linalg/nodes_internal.h"
#include "linalg/qjgsfct_nodes.h"
#include "main/trzroutines.h"
#include "state/sparse.h"

namespace tarsil {

namespace qjgsfct_right_nodes_internal {

using nodes_internal::Store;

constexpr const char* routine = "QJGSFCT_RIGHT_NODES";
constexpr std::int32_t panel_width = 64;  // columns of an update panel, and of a pull block
constexpr std::int32_t wide_target = 256;  // supernodes this wide pull their updates
constexpr std::int32_t pull_width = 32;    // columns of a block of a pull

// The part of one source supernode that a wide target pulls: rows
// rows[0..nrows) of the source (the first ncols of them lie in the target's
// columns), its values in pool[offset ..] by columns (leading dimension
// nrows), width w.
struct Contribution {
  const std::int32_t* rows;
  std::int32_t nrows, ncols, w;
  std::int64_t offset;
};

struct WideTarget {
  std::int32_t j1 = 0, j2 = 0;
  std::vector<Contribution> from;
  std::int64_t size = 0;  // reals of all the copies it will be handed
  std::int64_t used = 0;
  std::unique_ptr<double[]> pool;
};

// Work of a call shared by the walking thread and the tasks.
struct Work {
  Store s;
  int team = 1;
  std::int32_t mm_omp = 40;
  std::vector<std::int32_t> jvec;      // jvec[r-1]: place 1..b of row r among the rows below, 0 otherwise
  std::vector<std::int32_t> node_end;  // node_end[j-1]: last column of the supernode of column j
  std::vector<std::int32_t> wide_of;   // wide_of[j-1]: index of the wide target holding column j, -1 none
  std::vector<WideTarget> wide;
  std::int64_t pool_room = 0;          // reals that the copies for the pulls may still take
  std::atomic<bool> short_of_memory{false};
  double* diag = nullptr;              // diagonal block, w x w, leading dimension w
  double* below = nullptr;             // rows below, b x w, leading dimension b
  std::vector<std::unique_ptr<double[]>> panel;  // one update panel per thread
  std::vector<std::int32_t> keep;      // ranges of target places that are scattered, pairs [from, to)
  std::atomic<std::int64_t> fault{0};  // (row << 32 | column) of a missing element, 0 none
};

void record_fault(Work& wk, std::int32_t row, std::int32_t col) {
  std::int64_t none = 0;
  wk.fault.compare_exchange_strong(none, (static_cast<std::int64_t>(row) << 32) | static_cast<std::uint32_t>(col));
}

// Gathers column j of supernode j1..j2 into the diagonal block and the rows
// below.
void gather_column(Work& wk, std::int32_t j, std::int32_t j1, std::int32_t j2, std::int32_t b) {
  const Store& s = wk.s;
  const std::int32_t w = j2 - j1 + 1;
  double* dcol = wk.diag + static_cast<std::int64_t>(j - j1) * w;
  const std::int32_t top = j2 - j;  // values in rows j+1 .. j2
  const double* v = s.vals(j);
  dcol[j - j1] = s.dia(j);
  std::memcpy(dcol + (j - j1) + 1, v, sizeof(double) * static_cast<std::size_t>(top));
  if (b == 0) return;
  const std::int64_t m = s.count(j);
  double* bcol = wk.below + static_cast<std::int64_t>(j - j1) * b;
  if (m - top < b) std::memset(bcol, 0, sizeof(double) * static_cast<std::size_t>(b));
  const std::int32_t* r = s.rows(j);
  for (std::int64_t t = top; t < m; ++t) {
    const std::int32_t place = wk.jvec[static_cast<std::size_t>(r[t] - 1)];
    if (place == 0) {
      record_fault(wk, r[t], j2);
      continue;
    }
    bcol[place - 1] = v[t];
  }
}

// Writes the factored column j back into the store.
void write_column(Work& wk, std::int32_t j, std::int32_t j1, std::int32_t j2, std::int32_t b) {
  const Store& s = wk.s;
  const std::int32_t w = j2 - j1 + 1;
  const double* dcol = wk.diag + static_cast<std::int64_t>(j - j1) * w;
  const std::int32_t top = j2 - j;
  double* v = s.vals(j);
  s.dia(j) = dcol[j - j1];
  std::memcpy(v, dcol + (j - j1) + 1, sizeof(double) * static_cast<std::size_t>(top));
  const std::int64_t m = s.count(j);
  if (m == top) return;
  const double* bcol = wk.below + static_cast<std::int64_t>(j - j1) * b;
  const std::int32_t* r = s.rows(j);
  if (m - top == b) {
    std::memcpy(v + top, bcol, sizeof(double) * static_cast<std::size_t>(b));
    return;
  }
  for (std::int64_t t = top; t < m; ++t) {
    const std::int32_t place = wk.jvec[static_cast<std::size_t>(r[t] - 1)];
    if (place > 0) v[t] = bcol[place - 1];
  }
}

// Position in the ascending list sub[0..len) of row r, searched from pos
// on (every entry before pos is below r); -1 when r is absent.
std::int64_t find_row(const std::int32_t* sub, std::int64_t len, std::int64_t pos, std::int32_t r) {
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

// Subtracts column c of an update panel from target column i = rows[p]:
// cc[0] is the diagonal term, cc[1..] the terms of rows rows[p+1..b-1].
void scatter_column(Work& wk, const std::int32_t* rows, std::int32_t p, std::int32_t b, const double* cc) {
  const Store& s = wk.s;
  const std::int32_t i = rows[p];
  s.dia(i) -= cc[0];
  if (p + 1 >= b) return;
  const std::int32_t e = wk.node_end[static_cast<std::size_t>(i - 1)];
  double* x = s.vals(i);
  const std::int32_t* sub = s.rows(i);
  const std::int64_t len = s.count(i);
  std::int64_t pos = e - i;  // first place beyond the target's diagonal block
  for (std::int32_t q = p + 1; q < b; ++q) {
    const std::int32_t r = rows[q];
    if (r <= e) {
      x[r - i - 1] -= cc[q - p];
    } else {
      pos = find_row(sub, len, pos, r);
      if (pos < 0) {
        record_fault(wk, r, i);
        return;
      }
      x[pos++] -= cc[q - p];
    }
  }
}

// One update panel: rows p0..b-1 of L21 L21' in the columns p0..p0+pc-1,
// formed in the calling thread's panel and scattered into the targets.
void update_panel(Work& wk, const std::int32_t* rows, std::int32_t b, std::int32_t w, std::int32_t p0,
                  std::int32_t pc) {
  const int mrows = b - p0;
  double* c = wk.panel[static_cast<std::size_t>(omp_get_thread_num())].get();
  const double one = 1.0, zero = 0.0;
  const double* l = wk.below + p0;
  dsyrk_("L", "N", &pc, &w, &one, l, &b, &zero, c, &mrows, 1, 1);
  if (mrows > pc) {
    const int rest = mrows - pc;
    dgemm_("N", "T", &rest, &pc, &w, &one, l + pc, &b, l, &b, &zero, c + pc, &mrows, 1, 1);
  }
  for (std::int32_t t = 0; t < pc; ++t)
    scatter_column(wk, rows, p0 + t, b, c + static_cast<std::int64_t>(t) * mrows + t);
}

// Visits the runs of places among the rows below (rows[0..b)) whose rows
// lie in one wide target and that are handed over to it: room for the
// copies is taken in the order of the supernodes, from a fixed budget that
// each wide target gives back once it has pulled; a run that finds no room
// left is scattered as usual. The same rule sizes the copies beforehand
// and hands them over.
template <class F>
void handed_runs(const std::vector<std::int32_t>& wide_of, std::int64_t& room, const std::int32_t* rows, std::int32_t b,
                 std::int32_t w, F&& take) {
  std::int32_t p = 0;
  while (p < b) {
    const std::int32_t t = wide_of[static_cast<std::size_t>(rows[p] - 1)];
    if (t < 0) {
      ++p;
      continue;
    }
    std::int32_t q = p + 1;
    while (q < b && wide_of[static_cast<std::size_t>(rows[q] - 1)] == t) ++q;
    const std::int64_t size = static_cast<std::int64_t>(b - p) * w;
    if (size <= room) {
      room -= size;
      take(t, p, q, size);
    }
    p = q;
  }
}

// Hands the source's rows from each wide target on, with their values, to
// that target, and leaves in wk.keep the ranges of places whose target
// columns are scattered into now.
void hand_over(Work& wk, const std::int32_t* rows, std::int32_t b, std::int32_t w) {
  wk.keep.clear();
  std::int32_t from = 0;
  handed_runs(wk.wide_of, wk.pool_room, rows, b, w, [&](std::int32_t t, std::int32_t p, std::int32_t q, std::int64_t size) {
    WideTarget& wt = wk.wide[static_cast<std::size_t>(t)];
    if (!wt.pool) {
      wt.pool.reset(new (std::nothrow) double[static_cast<std::size_t>(wt.size)]);
      if (!wt.pool) {
        wk.short_of_memory = true;
        wt.size = -1;
      }
    }
    if (wt.size < 0) return;
    double* dst = wt.pool.get() + wt.used;
    for (std::int32_t c = 0; c < w; ++c)
      std::memcpy(dst + static_cast<std::int64_t>(c) * (b - p), wk.below + static_cast<std::int64_t>(c) * b + p,
                  sizeof(double) * static_cast<std::size_t>(b - p));
    wt.from.push_back({rows + p, b - p, q - p, w, wt.used});
    wt.used += size;
    if (p > from) {
      wk.keep.push_back(from);
      wk.keep.push_back(p);
    }
    from = q;
  });
  if (b > from) {
    wk.keep.push_back(from);
    wk.keep.push_back(b);
  }
}

// A piece of a pull: contribution c, its places q0..q1 (rows within the
// target's columns of one block).
struct Piece {
  std::int32_t c, q0, q1;
};

// Subtracts from the gathered block of a wide target the products of the
// rows qi = q0.. of one contribution with its rows ci = q0..q1-1 (columns
// of the target), value(qi, ci) giving each product. Rows within the target
// go to the diagonal block, rows beyond it to the rows below.
template <class V>
void pull_piece(Work& wk, const WideTarget& wt, const Contribution& c, std::int32_t q0, std::int32_t q1,
                std::int32_t b, V&& value) {
  const std::int32_t j1 = wt.j1, w = wt.j2 - wt.j1 + 1;
  for (std::int32_t ci = q0; ci < q1; ++ci) {
    const std::int32_t col = c.rows[ci];
    double* dcol = wk.diag + static_cast<std::int64_t>(col - j1) * w - j1;  // dcol[r] is (r, col)
    for (std::int32_t qi = ci; qi < c.ncols; ++qi) dcol[c.rows[qi]] -= value(qi, ci);
    if (c.ncols == c.nrows) continue;
    double* bcol = wk.below + static_cast<std::int64_t>(col - j1) * b - 1;  // bcol[place] is (place, col)
    for (std::int32_t qi = c.ncols; qi < c.nrows; ++qi) {
      const std::int32_t place = wk.jvec[static_cast<std::size_t>(c.rows[qi] - 1)];
      if (place == 0) {
        record_fault(wk, c.rows[qi], col);
        return;
      }
      bcol[place] -= value(qi, ci);
    }
  }
}

// The pieces of one column block of a wide target, in the order of their
// sources.
void pull_block(Work& wk, const WideTarget& wt, const Piece* pieces, std::int64_t npieces, std::int32_t b) {
  double* buf = wk.panel[static_cast<std::size_t>(omp_get_thread_num())].get();
  const double one = 1.0, zero = 0.0;
  for (std::int64_t k = 0; k < npieces; ++k) {
    const Contribution& c = wt.from[static_cast<std::size_t>(pieces[k].c)];
    const std::int32_t q0 = pieces[k].q0, q1 = pieces[k].q1;
    const double* p = wt.pool.get() + c.offset;
    const std::int64_t ld = c.nrows;
    switch (c.w) {
      case 1:
        pull_piece(wk, wt, c, q0, q1, b, [p](std::int32_t qi, std::int32_t ci) { return p[qi] * p[ci]; });
        continue;
      case 2:
        pull_piece(wk, wt, c, q0, q1, b, [p, ld](std::int32_t qi, std::int32_t ci) {
          return p[qi] * p[ci] + p[qi + ld] * p[ci + ld];
        });
        continue;
      case 3:
        pull_piece(wk, wt, c, q0, q1, b, [p, ld](std::int32_t qi, std::int32_t ci) {
          return p[qi] * p[ci] + p[qi + ld] * p[ci + ld] + p[qi + 2 * ld] * p[ci + 2 * ld];
        });
        continue;
      default:
        break;
    }
    // Wider sources: the products by dsyrk and dgemm into the thread's
    // panel (rows q0.., columns q0..q1-1), then subtracted.
    const int ldp = c.nrows, mrows = c.nrows - q0, nc = q1 - q0, kw = c.w;
    dsyrk_("L", "N", &nc, &kw, &one, p + q0, &ldp, &zero, buf, &mrows, 1, 1);
    if (mrows > nc) {
      const int rest = mrows - nc;
      dgemm_("N", "T", &rest, &nc, &kw, &one, p + q1, &ldp, p + q0, &ldp, &zero, buf + nc, &mrows, 1, 1);
    }
    pull_piece(wk, wt, c, q0, q1, b, [buf, mrows, q0](std::int32_t qi, std::int32_t ci) {
      return buf[static_cast<std::int64_t>(ci - q0) * mrows + (qi - q0)];
    });
  }
}

// Applies everything handed to the wide target j1..j2 (b rows below) to its
// gathered block: its columns in blocks of pull_width, each block with the
// pieces of every source that has rows in it, the blocks worked on as tasks.
void pull(Work& wk, WideTarget& wt, std::int32_t b) {
  const std::int32_t j1 = wt.j1, w = wt.j2 - wt.j1 + 1;
  const std::int32_t nblocks = (w + pull_width - 1) / pull_width;
  std::vector<std::int64_t> first(static_cast<std::size_t>(nblocks) + 1, 0);
  auto each_piece = [&](auto&& put) {
    for (std::size_t ic = 0; ic < wt.from.size(); ++ic) {
      const Contribution& c = wt.from[ic];
      std::int32_t q0 = 0;
      while (q0 < c.ncols) {
        const std::int32_t blk = (c.rows[q0] - j1) / pull_width;
        const std::int32_t end = j1 + (blk + 1) * pull_width;  // first column of the next block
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
    each_piece([&](std::int32_t blk, const Piece& pc) { pieces[static_cast<std::size_t>(next[static_cast<std::size_t>(blk)]++)] = pc; });
  }
  if (wk.team > 1) {
#pragma omp taskloop grainsize(1) default(shared)
    for (std::int32_t k = 0; k < nblocks; ++k)
      pull_block(wk, wt, pieces.data() + first[static_cast<std::size_t>(k)],
                 first[static_cast<std::size_t>(k) + 1] - first[static_cast<std::size_t>(k)], b);
  } else {
    for (std::int32_t k = 0; k < nblocks; ++k)
      pull_block(wk, wt, pieces.data() + first[static_cast<std::size_t>(k)],
                 first[static_cast<std::size_t>(k) + 1] - first[static_cast<std::size_t>(k)], b);
  }
}

// Supernode j1..j2 with b rows below (rows[0..b)). Returns the LAPACK code
// of its diagonal block (0 on success).
int one_supernode(Work& wk, std::int32_t j1, std::int32_t j2, const std::int32_t* rows, std::int32_t b) {
  const std::int32_t w = j2 - j1 + 1;
  for (std::int32_t p = 0; p < b; ++p) wk.jvec[static_cast<std::size_t>(rows[p] - 1)] = p + 1;
  const bool wide = wk.team > 1 && w > wk.mm_omp;
  const int col_tasks = 4 * wk.team;

  if (wide) {
#pragma omp taskloop num_tasks(col_tasks) default(shared)
    for (std::int32_t j = j1; j <= j2; ++j) gather_column(wk, j, j1, j2, b);
  } else {
    for (std::int32_t j = j1; j <= j2; ++j) gather_column(wk, j, j1, j2, b);
  }

  // A wide target takes the updates that its sources handed over.
  if (const std::int32_t t = wk.wide_of[static_cast<std::size_t>(j1 - 1)]; t >= 0) {
    WideTarget& wt = wk.wide[static_cast<std::size_t>(t)];
    pull(wk, wt, b);
    wk.pool_room += wt.used;
    wt.pool.reset();
    std::vector<Contribution>().swap(wt.from);
  }

  const int info = dense_blocks::potrf_lower(w, wk.diag, w);
  if (info != 0) {
    for (std::int32_t p = 0; p < b; ++p) wk.jvec[static_cast<std::size_t>(rows[p] - 1)] = 0;
    return info;
  }
  if (b > 0) {
    const double one = 1.0;
    const double trsm_work = static_cast<double>(b) * w * w;
    if (wk.team > 1 && trsm_work >= 2e6 && b >= 128) {
      const std::int32_t rb = std::max<std::int32_t>(64, (b + 4 * wk.team - 1) / (4 * wk.team));
      const std::int32_t nblocks = (b + rb - 1) / rb;
#pragma omp taskloop grainsize(1) default(shared)
      for (std::int32_t blk = 0; blk < nblocks; ++blk) {
        const int r0 = blk * rb, mb = std::min(rb, b - r0);
        dtrsm_("R", "L", "T", "N", &mb, &w, &one, wk.diag, &w, wk.below + r0, &b, 1, 1, 1, 1);
      }
    } else {
      dtrsm_("R", "L", "T", "N", &b, &w, &one, wk.diag, &w, wk.below, &b, 1, 1, 1, 1);
    }
      hand_over(wk, rows, b, w);
    // The panels of the target places that are scattered now.
    std::vector<std::int32_t> starts;
    for (std::size_t r = 0; r < wk.keep.size(); r += 2)
      for (std::int32_t p0 = wk.keep[r]; p0 < wk.keep[r + 1]; p0 += panel_width) starts.push_back(p0);
    const auto npanels = static_cast<std::int32_t>(starts.size());
    auto panel_end = [&](std::int32_t k) {
      std::int32_t end = b;
      for (std::size_t r = 0; r < wk.keep.size(); r += 2)
        if (starts[static_cast<std::size_t>(k)] >= wk.keep[r] && starts[static_cast<std::size_t>(k)] < wk.keep[r + 1])
          end = wk.keep[r + 1];
      return std::min(end, starts[static_cast<std::size_t>(k)] + panel_width);
    };
    double update_work = 0;
    for (std::int32_t k = 0; k < npanels; ++k)
      update_work += static_cast<double>(b - starts[static_cast<std::size_t>(k)]) * panel_width * (w + 4);
    if (wk.team > 1 && npanels > 1 && update_work >= 2e6) {
#pragma omp taskloop grainsize(1) default(shared)
      for (std::int32_t k = 0; k < npanels; ++k) {
        const std::int32_t p0 = starts[static_cast<std::size_t>(k)];
        update_panel(wk, rows, b, w, p0, panel_end(k) - p0);
      }
    } else {
      for (std::int32_t k = 0; k < npanels; ++k) {
        const std::int32_t p0 = starts[static_cast<std::size_t>(k)];
        update_panel(wk, rows, b, w, p0, panel_end(k) - p0);
      }
    }
  }
  if (wide) {
#pragma omp taskloop num_tasks(col_tasks) default(shared)
    for (std::int32_t j = j1; j <= j2; ++j) write_column(wk, j, j1, j2, b);
  } else {
    for (std::int32_t j = j1; j <= j2; ++j) write_column(wk, j, j1, j2, b);
  }
  for (std::int32_t p = 0; p < b; ++p) wk.jvec[static_cast<std::size_t>(rows[p] - 1)] = 0;
  return info;
}

}  // namespace qjgsfct_right_nodes_internal

void qjgsfct_right_nodes(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
                         const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
                         base::Vec<double>& dia) {
  using namespace qjgsfct_right_nodes_internal;
  SparseBlock& sp = sparse;
  Work wk;
  try {
    wk.jvec.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
    wk.node_end.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
    wk.wide_of.assign(static_cast<std::size_t>(std::max(n, 0)), -1);
  } catch (const std::bad_alloc&) {
    throw ProgrammedStop("alloc mygsfct");
  }
  sp.ttt2.deallocate();
  wk.s = nodes_internal::view(routine, n, ixvec1, xspars, ixvec2, ixsub, dia);
  const nodes_internal::Extents ext = nodes_internal::check_partition(routine, wk.s);
  const std::int32_t nnode = sp.nnode;
  if (nnode < 1 || n < 1) return;
  for (std::int32_t k = nnode; k >= 1; --k) {
    const std::int32_t j1 = sp.inode(k + 1) + 1, j2 = sp.inode(k);
    for (std::int32_t j = j1; j <= j2; ++j) wk.node_end[static_cast<std::size_t>(j - 1)] = j2;
    if (j2 - j1 + 1 >= wide_target) {
      for (std::int32_t j = j1; j <= j2; ++j)
        wk.wide_of[static_cast<std::size_t>(j - 1)] = static_cast<std::int32_t>(wk.wide.size());
      wk.wide.emplace_back();
      wk.wide.back().j1 = j1;
      wk.wide.back().j2 = j2;
    }
  }
  // The copies kept for the pulls may take at most a quarter of the room of
  // the factor at any one time; their sizes per wide target, beforehand.
  wk.pool_room = std::max<std::int64_t>(std::int64_t{1} << 22, (ixvec1(n + 1) - 1) / 4);
  if (!wk.wide.empty()) {
    std::int64_t room = wk.pool_room;
    for (std::int32_t k = nnode; k >= 1; --k) {
      const std::int32_t j1 = sp.inode(k + 1) + 1, j2 = sp.inode(k);
      if (const std::int32_t t = wk.wide_of[static_cast<std::size_t>(j1 - 1)]; t >= 0)
        room += wk.wide[static_cast<std::size_t>(t)].size;
      handed_runs(wk.wide_of, room, wk.s.rows(j2), static_cast<std::int32_t>(wk.s.count(j2)), j2 - j1 + 1,
                  [&](std::int32_t t, std::int32_t, std::int32_t, std::int64_t size) {
                    wk.wide[static_cast<std::size_t>(t)].size += size;
                  });
    }
  }

  // Work blocks, sized once for the largest supernode. With a dense
  // trailing block the last supernode's factor is to stay in sparse.ttt2,
  // which then serves as the diagonal block throughout when it is the
  // largest.
  wk.team = omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads());
  wk.mm_omp = sp.mm_omp;
  const std::int32_t w1 = n - sp.inode(2);
  std::unique_ptr<double[]> own_diag;
  if (sp.mmdense >= 1) {
    dense_blocks::hold_ttt2(sp.inode(2) + 1, n);
    if (w1 == ext.wmax) wk.diag = sp.ttt2.data();
  }
  if (wk.diag == nullptr) {
    own_diag = nodes_internal::buffer("TTT2", ext.wmax, ext.wmax);
    wk.diag = own_diag.get();
  }
  std::unique_ptr<double[]> below = nodes_internal::buffer("S21", ext.bw_rows, ext.bw_cols);
  wk.below = below.get();
  wk.panel.resize(static_cast<std::size_t>(wk.team));
  for (auto& p : wk.panel) p = nodes_internal::buffer("S22", ext.bmax, std::min<std::int64_t>(panel_width, ext.bmax));

  int info = 0;
  std::exception_ptr error;
#pragma omp parallel num_threads(wk.team) if (wk.team > 1)
#pragma omp single
  {
    try {
      for (std::int32_t k = nnode; k >= 1; --k) {
        const std::int32_t j1 = sp.inode(k + 1) + 1, j2 = sp.inode(k);
        const auto b = static_cast<std::int32_t>(wk.s.count(j2));
        info = one_supernode(wk, j1, j2, wk.s.rows(j2), b);
        if (info != 0 || wk.fault.load() != 0 || wk.short_of_memory) break;
      }
    } catch (...) {
      // Nothing in the loop is expected to throw; no exception may leave
      // the parallel region.
      error = std::current_exception();
    }
  }
  if (error || wk.short_of_memory) {
    sp.ttt2.deallocate();
    throw ProgrammedStop("alloc mygsfct");
  }
  if (const std::int64_t f = wk.fault.load(); f != 0) {
    sp.ttt2.deallocate();
    nodes_internal::missing_element(routine, static_cast<std::int32_t>(f >> 32), static_cast<std::int32_t>(f & 0xffffffff));
  }
  if (info != 0) {
    // No dense block survives a failed factorisation.
    sp.ttt2.deallocate();
    lapack_rank(info, 6, "GGSFCT", 6, "DPOTRF", true);
    return;
  }
  if (sp.mmdense >= 1) {
    base::Mat<double>& t = sp.ttt2;
    if (wk.diag != t.data()) std::memcpy(t.data(), wk.diag, sizeof(double) * static_cast<std::size_t>(w1) * w1);
    // The block keeps its factor in the lower triangle and zeros above.
    double* a = t.data();
    for (std::int32_t j = 1; j < w1; ++j)
      std::memset(a + static_cast<std::int64_t>(j) * w1, 0, sizeof(double) * static_cast<std::size_t>(j));
  }
}

}  // namespace tarsil
