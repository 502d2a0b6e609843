// Backward differentiation of the sparse Cholesky factorisation.
//
// The factorisation computes, column by column, s(i,j) = M(i,j) - sum over
// k < j of L(i,k) L(j,k), then L(j,j) = sqrt(s(j,j)) and L(i,j) = s(i,j) /
// L(j,j). M(i,j) enters only s(i,j), with coefficient 1, so its adjoint is
// that of s(i,j). Going back from the last column, each column turns the
// adjoints of its factor values into those of its s values and passes what
// its update of the later columns owes them back to its own factor values.
// The supernodal form does the same a block at a time: with K the columns
// of a supernode and R its rows below, the adjoints of L(R,K) lose G L(R,K)
// (G the final adjoints of the block R,R with the diagonal counted twice,
// for the update M(R,R) - L(R,K) L(R,K)'), become those of M(R,K) through
// L(K,K)^-1, pass lower(W(R,K)' L(R,K)) back to the diagonal block, which
// is then differentiated as a dense factorisation.
#include "linalg/autodiff.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/format.h"
#include "base/memory.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_blocks.h"
#include "linalg/nodes_internal.h"
#include "linalg/nodes_sweep.h"
#include "services/trzroutines.h"
#include "state/options.h"
#include "state/sparse.h"

namespace tarsil {


namespace autodiff_1_internal {

// The dense trailing block: its factor (from sparse.ttt2 when that holds
// the block, else from the store) is differentiated by the blocked kernel
// in place, the adjoints held transposed above its diagonal; the results
// go back into fdia and foff. sparse.ttt2 is released.
void autodiff_dense(std::int32_t n, const base::Vec<double>& dia, const base::Vec<double>& xspars,
                    base::Vec<double>& fdia, base::Vec<double>& foff, const base::Vec<std::int64_t>& ixvec1,
                    const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub) {
  SparseBlock& sp = sparse;
  const std::int32_t nd = std::min(sp.mmdense, n);
  const std::int32_t mm1 = n - nd + 1;
  if (options.verbose)
    std::cout << " Derivatives of the dense block of the factor (" << sp.how_factor2 << "), equations " << mm1
              << " to " << n << '\n';
  base::Mat<double>& t = sp.ttt2;
  const bool held = t.allocated() && t.lbound(1) == mm1 && t.ubound(1) == n && t.lbound(2) == mm1 && t.ubound(2) == n;
  if (!held) {
    dense_blocks::hold_ttt2(mm1, n);
    for (std::int32_t j = mm1; j <= n; ++j) {
      t(j, j) = dia(j);
      std::int64_t s = ixvec2(j);
      for (std::int64_t p = ixvec1(j); p < ixvec1(j + 1); ++p, ++s) t(ixsub(s), j) = xspars(p);
    }
  }
  // Above the diagonal: the seeds of the factor's elements, transposed.
  base::Vec<double> wd(std::max(nd, 1), "wd");
  for (std::int32_t j = mm1; j <= n; ++j) {
    for (std::int32_t r = mm1; r < j; ++r) t(r, j) = 0.0;
    wd(j - mm1 + 1) = fdia(j);
  }
  for (std::int32_t j = mm1; j <= n; ++j) {
    std::int64_t s = ixvec2(j);
    for (std::int64_t p = ixvec1(j); p < ixvec1(j + 1); ++p, ++s) t(j, ixsub(s)) = foff(p);
  }
  double* d = t.data();
  double* w = wd.data();
  nodes_sweep::prepare_scratch(nodes_sweep::team_size());
  nodes_sweep::run_in_team([&] { nodes_sweep::chol_backward(nd, d, nd, w, true); });
  nodes_sweep::release_scratch();
  for (std::int32_t j = mm1; j <= n; ++j) {
    fdia(j) = wd(j - mm1 + 1);
    std::int64_t s = ixvec2(j);
    for (std::int64_t p = ixvec1(j); p < ixvec1(j + 1); ++p, ++s) foff(p) = t(j, ixsub(s));
  }
  t.deallocate();
  sp.fff2.deallocate();
}

}  // namespace autodiff_1_internal

void autodiff_1(std::int32_t nsrow, std::int64_t maxlnz, const base::Vec<double>& dia,
                const base::Vec<double>& xspars, base::Vec<double>& fdia, base::Vec<double>& foff,
                base::Vec<double>& work, const base::Vec<std::int64_t>& ixvec1, const base::Vec<std::int32_t>& ixvec2,
                std::int32_t maxsub, const base::Vec<std::int32_t>& ixsub) {
  const std::int32_t n = nsrow;
  const std::int32_t mmdense = std::max(0, std::min(sparse.mmdense, n));
  if (mmdense >= 1) autodiff_1_internal::autodiff_dense(n, dia, xspars, fdia, foff, ixvec1, ixvec2, ixsub);
  const std::int32_t len = std::max(n, 1);
  base::Vec<std::int32_t> iwork2{"iwork2"}, iwork3{"iwork3"};
  base::Vec<double> fwrk{"fwrk"};
  try {
    iwork2.allocate(1, len);  // all zero: the only full clearing of the map
    iwork3.allocate(1, len);
    fwrk.allocate(1, len);
  } catch (const InternalFault&) {
    internal_fault("alloc dxspb3");
  }
  static const base::Format progress("(a,2i12)");
  const int one = 1;
  for (std::int32_t j = n - mmdense; j >= 1; --j) {
    std::int32_t nn = 0;
    std::int64_t s = ixvec2(j);
    const std::int64_t p0 = ixvec1(j), p1 = ixvec1(j + 1);
    for (std::int64_t p = p0; p < p1; ++p, ++s) {
      ++nn;
      const std::int32_t r = ixsub(s);
      iwork2(r) = nn;
      iwork3(nn) = r;
      work(nn) = xspars(p);
      fwrk(nn) = foff(p);
    }
    if (!options.terse && j % 50000 == 0) log_note(progress(" Derivatives through the factor: row", j, nn));
    if (nn == 0) {
      fdia(j) = fdia(j) * 0.5 / dia(j);
      continue;
    }
    for (std::int32_t m = 1; m <= nn; ++m) {
      const std::int32_t f = iwork3(m);
      const double x = work(m);
      // Column f is final: fdia(f) is the adjoint of s(f,f), which this
      // column lowered by L(f,j)^2, and foff of its element in row r that
      // of s(r,f), lowered by L(r,j) L(f,j).
      double a = fwrk(m) - 2.0 * x * fdia(f);
      std::int64_t t = ixvec2(f);
      for (std::int64_t p = ixvec1(f); p < ixvec1(f + 1); ++p, ++t) {
        const std::int32_t q = iwork2(ixsub(t));
        if (q > 0) {
          const double g = foff(p);
          fwrk(q) -= x * g;
          a -= work(q) * g;
        }
      }
      fwrk(m) = a;
      iwork2(f) = 0;
    }
    const double rd = 1.0 / dia(j);
    const int len1 = nn;
    dscal_(&len1, &rd, fwrk.data(), &one);
    dcopy_(&len1, fwrk.data(), &one, &foff(p0), &one);
    const double tt = ddot_(&len1, work.data(), &one, fwrk.data(), &one);
    fdia(j) = (fdia(j) - tt) * 0.5 / dia(j);
  }
  (void)maxlnz;
  (void)maxsub;
}

namespace autodiff_2_internal {

using namespace nodes_sweep;

constexpr const char* routine = "AUTODIFF_2";
constexpr std::int32_t narrow = 16;
// Supernodes wider than twice this are worked a panel of this many columns
// at a time.
constexpr std::int32_t panel_columns = 512;

struct NodeWork {
  Buffer d, wd, b, a, rb, ra;
  bool reserved = false;
  void release() {
    d.release();
    wd.release();
    b.release();
    a.release();
    rb.release();
    ra.release();
    reserved = false;
  }
};

// The largest work arrays of the light supernodes of the top region (reals):
// their square and diagonal, their blocks of rows below (narrow and wide
// ones apart) and the partial sums of their products.
struct LightRoom {
  std::int64_t d = 0, wd = 0, narrow_rows = 0, wide_rows = 0, sums = 0;
};

struct Sweep {
  Store s;
  Plan plan;
  std::int32_t n = 0;
  const double* fd = nullptr;  // fdia, 0-based
  double* fo = nullptr;        // foff, 0-based
  double* fdw = nullptr;
  std::vector<NodeWork> sub;
  NodeWork top;
  // Each thread's arrays for the light supernodes of the top region worked
  // side by side, taken once at the largest size they need (room) and kept
  // while the light supernodes run.
  std::vector<NodeWork> light;
  LightRoom room;
  bool spent = false;  // the factor is not needed after the sweep
  // The bytes of a supernode's columns of a spent factor above which it
  // gives them back (SweepMemory).
  double give_back_bytes = 256.0 * 1024 * 1024;
  bool zero_seeds = false;  // the seeds below the diagonal are zero, foff unread
};

// The final adjoints of the block R,R as a symmetric matrix, the diagonal
// counted twice.
Sym g_of_rows(const Sweep& sw, const std::int32_t* rows, std::int32_t nr) {
  Sym g;
  g.kind = Sym::Kind::store;
  g.m = nr;
  g.s = &sw.s;
  g.node_end = &sw.plan.node_end;
  g.rows = rows;
  g.sd = sw.fd;
  g.sx = sw.fo;
  g.dscale = 2.0;
  return g;
}

// Gathers supernode j1..j2: into d the factor (lower triangle) and the
// adjoints of its elements (transposed, above the diagonal), into wd the
// adjoints of its diagonal, and for the rows below the factor's values and
// their adjoints through put(column, place, value, adjoint).
template <class Put>
void gather(Sweep& sw, std::int32_t j1, std::int32_t j2, const std::int32_t* rows, std::int32_t nr, double* d,
            double* wd, Put&& put) {
  const Store& s = sw.s;
  const std::int32_t nc = j2 - j1 + 1;
  for (std::int32_t j = j1; j <= j2; ++j) {
    const std::int32_t c = j - j1;
    const std::int64_t base = s.v1[j - 1] - 1;
    const double* v = s.x + base;
    const double* f = sw.zero_seeds ? nullptr : sw.fo + base;
    d[c + static_cast<std::int64_t>(c) * nc] = s.dia(j);
    wd[c] = sw.fd[j - 1];
    const std::int32_t top = j2 - j;
    for (std::int32_t i = 0; i < top; ++i) {
      d[(c + 1 + i) + static_cast<std::int64_t>(c) * nc] = v[i];
      d[c + static_cast<std::int64_t>(c + 1 + i) * nc] = f ? f[i] : 0.0;
    }
    if (nr == 0) continue;
    const std::int64_t m = s.count(j) - top;
    const std::int32_t* rj = s.rows(j) + top;
    if (!merge_rows(rj, m, rows, nr,
                    [&](std::int64_t t, std::int32_t p) { put(c, p, v[top + t], f ? f[top + t] : 0.0); }))
      note_missing(rj[0], j2);
  }
}

template <class Get>
void scatter(Sweep& sw, std::int32_t j1, std::int32_t j2, const std::int32_t* rows, std::int32_t nr, const double* d,
             const double* wd, Get&& get) {
  const Store& s = sw.s;
  const std::int32_t nc = j2 - j1 + 1;
  for (std::int32_t j = j1; j <= j2; ++j) {
    const std::int32_t c = j - j1;
    double* f = sw.fo + (s.v1[j - 1] - 1);
    sw.fdw[j - 1] = wd[c];
    const std::int32_t top = j2 - j;
    for (std::int32_t i = 0; i < top; ++i) f[i] = d[c + static_cast<std::int64_t>(c + 1 + i) * nc];
    if (nr == 0) continue;
    const std::int64_t m = s.count(j) - top;
    const std::int32_t* rj = s.rows(j) + top;
    merge_rows(rj, m, rows, nr, [&](std::int64_t t, std::int32_t p) { f[top + t] = get(c, p); });
  }
}

// The same for a wide supernode, its columns in blocks (tasks in the top
// region): the factor's columns are copied as they stand, the adjoints go
// transposed above the diagonal a block of rows at a time, so that every
// write of a block stays within a few cache lines.
constexpr std::int32_t column_block = 64;

// Columns of a block of the copies: column_block, fewer in a team so that
// every thread has a couple of blocks (the copies do not depend on it).
std::int32_t copy_columns(std::int32_t nc, bool in_top) {
  if (!in_top || !omp_in_parallel()) return column_block;
  const std::int32_t team = omp_get_num_threads();
  return std::clamp<std::int32_t>((nc + 2 * team - 1) / (2 * team), 16, column_block);
}

// With release_factor, the factor's columns in the store give their memory
// back as soon as a block of them is gathered (the sweep reads a
// supernode's own factor only here).
void gather_wide(Sweep& sw, std::int32_t j1, std::int32_t j2, const std::int32_t* rows, std::int32_t nr, double* d,
                 double* wd, double* b, double* a, bool in_top, bool release_factor = false) {
  const Store& s = sw.s;
  const std::int32_t nc = j2 - j1 + 1;
  const std::int32_t cw = copy_columns(nc, in_top);
  const std::int32_t nblk = (nc + cw - 1) / cw;
  for_blocks(nblk, in_top, [&](std::int32_t cb) {
    const std::int32_t c0 = cb * cw, c1 = std::min(nc, c0 + cw);
    for (std::int32_t c = c0; c < c1; ++c) {
      const std::int32_t j = j1 + c;
      const std::int64_t base = s.v1[j - 1] - 1;
      const double* v = s.x + base;
      const double* f = sw.zero_seeds ? nullptr : sw.fo + base;
      double* dc = d + static_cast<std::int64_t>(c) * nc;
      dc[c] = s.dia(j);
      wd[c] = sw.fd[j - 1];
      const std::int32_t top = j2 - j;
      std::memcpy(dc + c + 1, v, sizeof(double) * static_cast<std::size_t>(top));
      if (nr == 0) continue;
      double* bc = b + static_cast<std::int64_t>(c) * nr;
      double* ac = a + static_cast<std::int64_t>(c) * nr;
      const std::int64_t m = s.count(j) - top;
      if (m == nr) {
        std::memcpy(bc, v + top, sizeof(double) * static_cast<std::size_t>(nr));
        if (f)
          std::memcpy(ac, f + top, sizeof(double) * static_cast<std::size_t>(nr));
        else
          std::fill(ac, ac + nr, 0.0);
        continue;
      }
      std::fill(bc, bc + nr, 0.0);
      std::fill(ac, ac + nr, 0.0);
      const std::int32_t* rj = s.rows(j) + top;
      if (!merge_rows(rj, m, rows, nr, [&](std::int64_t t, std::int32_t p) {
            bc[p] = v[top + t];
            if (f) ac[p] = f[top + t];
          }))
        note_missing(rj[0], j2);
    }
    if (release_factor)
      base::release_pages(s.x + (s.v1[j1 + c0 - 1] - 1), s.v1[j1 + c1 - 1] - s.v1[j1 + c0 - 1]);
    // Above the diagonal of the block's own columns: d(r, c) = adjoint of
    // L(c, r), r < c, read from column r of the store in runs. Each block
    // writes only its own columns, so that the first touch of a large
    // block is spread over the threads page by page.
    for (std::int32_t r = 0; r + 1 < c1; ++r) {
      const double* from = sw.fo + (s.v1[j1 + r - 1] - 1) - r - 1;  // from[c]: adjoint of L(c, r)
      for (std::int32_t c = std::max(c0, r + 1); c < c1; ++c)
        d[r + static_cast<std::int64_t>(c) * nc] = sw.zero_seeds ? 0.0 : from[c];
    }
  });
}

// Column c of a supernode j1..j2 worked as a block: its diagonal adjoint
// (wd) and the adjoints of its rows below the supernode (a, nr rows a
// column) back into the store.
void scatter_below(Sweep& sw, std::int32_t j1, std::int32_t j2, std::int32_t c, const std::int32_t* rows,
                   std::int32_t nr, const double* wd, const double* a) {
  const Store& s = sw.s;
  const std::int32_t j = j1 + c;
  double* f = sw.fo + (s.v1[j - 1] - 1);
  sw.fdw[j - 1] = wd[c];
  if (nr == 0) return;
  const std::int32_t top = j2 - j;
  const std::int64_t m = s.count(j) - top;
  const double* ac = a + static_cast<std::int64_t>(c) * nr;
  if (m == nr) {
    std::memcpy(f + top, ac, sizeof(double) * static_cast<std::size_t>(nr));
    return;
  }
  merge_rows(s.rows(j) + top, m, rows, nr, [&](std::int64_t t, std::int32_t p) { f[top + t] = ac[p]; });
}

void scatter_wide(Sweep& sw, std::int32_t j1, std::int32_t j2, const std::int32_t* rows, std::int32_t nr,
                  const double* d, const double* wd, const double* a, bool in_top) {
  const Store& s = sw.s;
  const std::int32_t nc = j2 - j1 + 1;
  const std::int32_t cw = copy_columns(nc, in_top);
  const std::int32_t nblk = (nc + cw - 1) / cw;
  for_blocks(nblk, in_top, [&](std::int32_t cb) {
    const std::int32_t c0 = cb * cw, c1 = std::min(nc, c0 + cw);
    for (std::int32_t r = c0 + 1; r < nc; ++r) {
      const double* dr = d + static_cast<std::int64_t>(r) * nc;
      const std::int32_t ce = std::min(c1, r);
      for (std::int32_t c = c0; c < ce; ++c) sw.fo[s.v1[j1 + c - 1] - 1 + (r - c - 1)] = dr[c];
    }
    for (std::int32_t c = c0; c < c1; ++c) scatter_below(sw, j1, j2, c, rows, nr, wd, a);
  });
}

// Whether a supernode j1..j2 worked as one block of a spent factor gives
// the pages of its columns of the store back as it gathers them, and those
// of its block as it writes the adjoints back, the adjoints' own pages
// then taken only as the sweep writes them (take_adjoint_pages): where its
// columns take more than sw.give_back_bytes of the store (256 MB by size,
// so that the memory the block holds beside the factor and the adjoints
// counts in gigabytes; any size where the sweep holds the least). Below
// that the adjoints' pages taken late would only be taken again by the
// next iterate's factorisation.
bool gives_back(const Sweep& sw, std::int32_t j1, std::int32_t j2) {
  return sw.spent && 8.0 * static_cast<double>(sw.s.v1[j2] - sw.s.v1[j1 - 1]) > sw.give_back_bytes;
}

// Whether a supernode j1..j2 worked as one block of a spent factor gives
// its columns of the store and its block back as above: where it gives
// back (gives_back), and also where its block (nc x nc reals) is a large
// array (base::large_block_bytes or more) while its columns are not (the
// adjoints then taken as before). The columns gathered into such a block
// are the factor's widest, held twice with it (in the store and below its
// diagonal) beside their adjoints; given back, their pages are taken again
// once an iterate, when the store next holds the derivative matrices. On
// the one-trait test day of 20,000 animals (a block of 70 MB, its columns
// 35 MB of a factor of 47 MB) that held the peak of every later iterate
// 35 MB lower for 9,000 page faults an iterate. Columns of a large array
// cost more than they save: on the two-trait test day (125 MB of columns,
// 13 iterates) the peak fell 6 % for 0.5 million faults and 4 s more
// system time at 16 threads.
bool spends_columns(const Sweep& sw, std::int32_t j1, std::int32_t j2) {
  if (gives_back(sw, j1, j2)) return true;
  const double nc = j2 - j1 + 1;
  const auto large = static_cast<double>(base::large_block_bytes);
  return sw.spent && 8.0 * nc * nc >= large && 8.0 * static_cast<double>(sw.s.v1[j2] - sw.s.v1[j1 - 1]) < large;
}

// The write-back of a supernode worked as one block of its full width: the
// adjoints above the diagonal go back by blocks of columns of d (those of
// rows r0..r1-1 of the factor, a run of places in each earlier column of
// the store), each block of d giving its memory back once written (with
// release), so that the adjoints in the store grow as the block shrinks.
void scatter_whole(Sweep& sw, std::int32_t j1, std::int32_t j2, const std::int32_t* rows, std::int32_t nr,
                   double* d, const double* wd, const double* a, bool release) {
  const Store& s = sw.s;
  const std::int32_t nc = j2 - j1 + 1;
  const std::int32_t cw = copy_columns(nc, true);
  const std::int32_t nblk = (nc + cw - 1) / cw;
  for_blocks(nblk, true, [&](std::int32_t rb) {
    const std::int32_t r0 = rb * cw, r1 = std::min(nc, r0 + cw);
    for (std::int32_t c = 0; c + 1 < r1; ++c) {
      double* f = sw.fo + (s.v1[j1 + c - 1] - 1) - c - 1;  // f[r]: adjoint of L(r, c)
      for (std::int32_t r = std::max(r0, c + 1); r < r1; ++r) f[r] = d[c + static_cast<std::int64_t>(r) * nc];
    }
    if (release) base::release_pages(d + static_cast<std::int64_t>(r0) * nc, static_cast<std::int64_t>(r1 - r0) * nc);
  });
  for_blocks(nblk, true, [&](std::int32_t cb) {
    const std::int32_t c0 = cb * cw, c1 = std::min(nc, c0 + cw);
    for (std::int32_t c = c0; c < c1; ++c) scatter_below(sw, j1, j2, c, rows, nr, wd, a);
  });
}

// Whether the blocks of a supernode of nc columns and nr rows below (its
// square and two blocks of its rows below) fit into the room the run has
// left, with as much again to spare.
bool whole_block_fits(std::int32_t nc, std::int32_t nr) {
  const double bytes = 8.0 * nc * (static_cast<double>(nc) + 2.0 * nr);
  return 2.0 * bytes <= static_cast<double>(base::memory_room().bytes);
}

void narrow_node(Sweep& sw, std::int32_t j1, std::int32_t j2, const std::int32_t* rows, std::int32_t nr, bool in_top,
                 NodeWork& nw) {
  const std::int32_t nc = j2 - j1 + 1;
  double d[narrow * narrow], wd[narrow];
  double* br = nr > 0 ? nw.rb.take(nr, nc, "S21") : nullptr;  // L(R,K) by rows
  double* ar = nr > 0 ? nw.ra.take(nr, nc, "F21") : nullptr;  // adjoints of L(R,K), then of M(R,K)
  if (nr > 0) {
    std::fill(br, br + static_cast<std::int64_t>(nr) * nc, 0.0);
    std::fill(ar, ar + static_cast<std::int64_t>(nr) * nc, 0.0);
  }
  gather(sw, j1, j2, rows, nr, d, wd, [&](std::int32_t c, std::int32_t p, double v, double f) {
    br[static_cast<std::int64_t>(p) * nc + c] = v;
    ar[static_cast<std::int64_t>(p) * nc + c] = f;
  });
  if (nr > 0) {
    sym_times_pairs(g_of_rows(sw, rows, nr), nc, -1.0, br, ar, in_top);
    for (std::int32_t p = 0; p < nr; ++p) {
      double* ap = ar + static_cast<std::int64_t>(p) * nc;
      for (std::int32_t c = nc - 1; c >= 0; --c) {
        double x = ap[c];
        for (std::int32_t c2 = c + 1; c2 < nc; ++c2) x -= ap[c2] * d[c2 + c * nc];
        ap[c] = x / d[c + c * nc];
      }
    }
    for (std::int32_t p = 0; p < nr; ++p) {
      const double* ap = ar + static_cast<std::int64_t>(p) * nc;
      const double* bp = br + static_cast<std::int64_t>(p) * nc;
      for (std::int32_t j = 0; j < nc; ++j) {
        wd[j] -= ap[j] * bp[j];
        for (std::int32_t i = j + 1; i < nc; ++i) d[j + i * nc] -= ap[i] * bp[j];
      }
    }
  }
  chol_backward(nc, d, nc, wd, false);
  scatter(sw, j1, j2, rows, nr, d, wd, [&](std::int32_t c, std::int32_t p) { return ar[static_cast<std::int64_t>(p) * nc + c]; });
}

// The pages of the adjoints are taken from the system by the team before
// the sweep, one locked add of nothing a page (a write to the system, the
// value kept: a page read before it is written maps the zero page first,
// and the write that replaces it then interrupts every thread of the
// run): a fresh array's pages
// taken by every thread of the sweep at once cost more than the sweep's
// work (at 16 threads 1.1 s against 0.6 s for the sweep of the univariate
// model of 100,000 animals). Not when a supernode gives its pages back
// (above): there the adjoints are taken as the factor's own pages are given
// back, the sweep beginning with the largest supernodes, so that the
// factor, the adjoints and the block are not held at once.

// True when the pages of the adjoints were left to the sweep (above).
bool take_adjoint_pages(const Sweep& sw, std::int64_t len, int team) {
  SparseBlock& sp = sparse;
  if (sw.spent)
    for (const std::int32_t k : sw.plan.top) {
      const std::int32_t j1 = sp.inode(k + 1) + 1, j2 = sp.inode(k), nc = j2 - j1 + 1;
      if (nc > 2 * panel_columns && gives_back(sw, j1, j2) &&
          whole_block_fits(nc, static_cast<std::int32_t>(sw.s.count(j2))))
        return true;
    }
  constexpr std::int64_t page = 4096 / sizeof(double), chunk = page * 256;
  const std::int64_t nch = (len + chunk - 1) / chunk;
  using word = std::uint64_t __attribute__((may_alias));
  auto* x = reinterpret_cast<word*>(sw.fo);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
  for (std::int64_t c = 0; c < nch; ++c) {
    const std::int64_t p1 = std::min(len, (c + 1) * chunk);
    for (std::int64_t p = c * chunk; p < p1; p += page) __atomic_fetch_or(x + p, word{0}, __ATOMIC_RELAXED);
  }
  return false;
}

// With whole, a supernode of the top region worked as one block of its
// full width (the largest blocks of the sweep): the factor's store gives
// its memory back as it is gathered (when the factor is spent) and the
// block its own as it is written back.
void wide_node(Sweep& sw, std::int32_t j1, std::int32_t j2, const std::int32_t* rows, std::int32_t nr, bool in_top,
               NodeWork& nw, bool whole = false) {
  const std::int32_t nc = j2 - j1 + 1;
  double* d = nw.d.take(nc, nc, "TTT2");
  double* wd = nw.wd.take(nc, 1, "FFF2");
  double* b = nr > 0 ? nw.b.take(nr, nc, "S21") : nullptr;
  double* a = nr > 0 ? nw.a.take(nr, nc, "F21") : nullptr;
  // Gather and write-back: column blocks as tasks for a supernode wider
  // than sparse.mm_omp in the top region.
  const bool copy_tasks = in_top && nc > sparse.mm_omp;
  const bool give_back = whole && spends_columns(sw, j1, j2);
  gather_wide(sw, j1, j2, rows, nr, d, wd, b, a, copy_tasks, give_back);
  if (nr > 0) {
    const Sym g = g_of_rows(sw, rows, nr);
    if (!sym_times(g, nc, -1.0, b, nr, 1.0, a, nr, false, in_top, true)) {
      double* br = nw.rb.take(nr, nc, "S21");
      double* ar = nw.ra.take(nr, nc, "F21");
      for (std::int32_t p = 0; p < nr; ++p)
        for (std::int32_t c = 0; c < nc; ++c) {
          br[static_cast<std::int64_t>(p) * nc + c] = b[p + static_cast<std::int64_t>(c) * nr];
          ar[static_cast<std::int64_t>(p) * nc + c] = a[p + static_cast<std::int64_t>(c) * nr];
        }
      sym_times_pairs(g, nc, -1.0, br, ar, in_top);
      for (std::int32_t p = 0; p < nr; ++p)
        for (std::int32_t c = 0; c < nc; ++c) a[p + static_cast<std::int64_t>(c) * nr] = ar[static_cast<std::int64_t>(p) * nc + c];
    }
    trsm_rows(nr, nc, d, nc, a, nr, in_top);
    sub_lower_product(nc, nr, true, a, nr, b, nr, d, nc, true, wd, in_top);
  }
  chol_backward(nc, d, nc, wd, in_top);
  if (whole)
    scatter_whole(sw, j1, j2, rows, nr, d, wd, a, give_back);
  else
    scatter_wide(sw, j1, j2, rows, nr, d, wd, a, copy_tasks);
}

}  // namespace autodiff_2_internal

bool autodiff_2(std::int32_t n, std::int64_t maxlnz, const base::Vec<double>& dia, const base::Vec<double>& xspars,
                base::Vec<double>& fdia, base::Vec<double>& foff, const base::Vec<std::int64_t>& ixvec1,
                const base::Vec<std::int32_t>& ixvec2, std::int32_t maxsub, const base::Vec<std::int32_t>& ixsub,
                bool factor_spent, OffDiagonalSeeds seeds, SweepMemory memory) {
  using namespace autodiff_2_internal;
  SparseBlock& sp = sparse;
  // A dense block held from the factorisation (a dense trailing block asked
  // for) is released before any block is taken.
  sp.ttt2.deallocate();
  sp.fff2.deallocate();
  if (n < 1 || sp.nnode < 1) return false;
  Sweep sw;
  sw.n = n;
  sw.spent = factor_spent;
  if (memory == SweepMemory::least) sw.give_back_bytes = 0.0;
  sw.zero_seeds = seeds == OffDiagonalSeeds::zero;
  // The routine reads the factor only; the view is shared with the
  // factorisations, which write through it.
  sw.s = nodes_internal::view(routine, n, ixvec1, const_cast<base::Vec<double>&>(xspars), ixvec2, ixsub,
                              const_cast<base::Vec<double>&>(dia));
  nodes_internal::check_partition(routine, sw.s, sp.nnode, sp.inode);
  if (!(fdia.allocated() && fdia.lbound() == 1 && fdia.size() >= n && foff.lbound() == 1 &&
        foff.size() >= ixvec1(n + 1) - 1))
    internal_fault("autodiff_2: the adjoint arrays do not fit the store");
  sw.fd = fdia.data();
  sw.fdw = fdia.data();
  sw.fo = foff.data();
  try {
    sw.plan = plan_sweep(sw.s);
  } catch (const std::bad_alloc&) {
    internal_fault("alloc autodiff");
  }
  const int team = team_size(sw.plan);
  light_for_team(sw.plan, team, true);
  prepare_scratch(team);
  sw.sub.resize(static_cast<std::size_t>(team));
  take_missing();
  // The light supernodes of the top region are worked side by side, each
  // with work arrays of its own, the strips of their products taken for
  // every thread beforehand.
  std::vector<char> light(static_cast<std::size_t>(sp.nnode) + 1, 0);
  std::int64_t strips = 0;
  for (std::size_t i = 0; i < sw.plan.top.size(); ++i) {
    const std::int32_t k = sw.plan.top[i];
    if (!sw.plan.top_light[i]) continue;
    light[static_cast<std::size_t>(k)] = 1;
    const std::int64_t nc = sp.inode(k) - sp.inode(k + 1), nr = sw.s.count(sp.inode(k));
    if (nc > narrow) {
      strips = std::max(strips, strip_room(static_cast<std::int32_t>(nr), true));
      sw.room.d = std::max(sw.room.d, nc * nc);
      sw.room.wd = std::max(sw.room.wd, nc);
      sw.room.wide_rows = std::max(sw.room.wide_rows, nr * nc);
      sw.room.sums = std::max(sw.room.sums, static_cast<std::int64_t>(sw.plan.top_sums[i]) / 8);
    } else {
      sw.room.narrow_rows = std::max(sw.room.narrow_rows, nr * nc);
    }
  }
  const bool side_by_side = team > 1 && prepare_strips(strips);
  // Where the partial sums of the light supernodes take a block of their
  // own (8 MB or more), each thread keeps its arrays; smaller ones are taken
  // for each supernode from the pools, which keep their pages resident (a
  // room for every thread at its largest took more pages than the
  // supernodes side by side ever held: the one-trait test day at 16
  // threads 22,000 more faults, 4 % more wall).
  const bool keep_light = side_by_side && sw.room.sums >= Buffer::mapped_from;
  if (keep_light) sw.light.resize(static_cast<std::size_t>(team));
  // Whether a thread holds the arrays of the light supernodes: they go back
  // before a supernode that is not light (worked alone, once every light
  // one before it has ended) and when the top region ends.
  std::atomic<bool> light_held{false};
  auto release_light = [&] {
    for (NodeWork& w : sw.light) w.release();
    release_reserved_sums();
    light_held = false;
  };
  const bool taken_late = take_adjoint_pages(sw, ixvec1(n + 1) - 1, team);
  const auto& top_bytes = sw.plan.top_bytes;
  if (!top_bytes.empty() &&
      *std::max_element(top_bytes.begin(), top_bytes.end()) >= static_cast<double>(base::large_block_bytes)) {
    // A supernode of the top region takes a large block (the widest one's
    // square), in the place of the pools' free memory: the free tops of the
    // threads' pools, which that give-back does not reach, go back first
    // (what the passes before the sweep left there, up to 30 MB at 4
    // threads on the two-trait test day, stood resident beside the root's
    // square and the factor at the run's peak).
    const base::PoolTopsGoBack tops;
#pragma omp parallel num_threads(team)
    base::give_back_own_pool_top();
  }
  run_sweep(sw.plan, team, "backward differentiation of the factor", [&](std::int32_t k, bool in_top) {
    NodeWork own;
    const bool beside = in_top && side_by_side && light[static_cast<std::size_t>(k)];
    if (in_top && !beside && light_held) release_light();
    struct GiveBack {
      bool on;
      ~GiveBack() {
        if (on) release_own_sums();
      }
    } give_back{beside && !keep_light};
    NodeWork& nw = in_top ? (beside ? (keep_light ? sw.light[static_cast<std::size_t>(omp_get_thread_num())] : own)
                                    : sw.top)
                          : sw.sub[static_cast<std::size_t>(omp_get_thread_num())];
    if (beside && keep_light && !nw.reserved) {
      // Mapped on their own: their pages are taken as they are written,
      // once for all the light supernodes the thread works.
      nw.d.reserve(sw.room.d);
      nw.wd.reserve(sw.room.wd);
      nw.b.reserve(sw.room.wide_rows);
      nw.a.reserve(sw.room.wide_rows);
      nw.rb.reserve(sw.room.narrow_rows);
      nw.ra.reserve(sw.room.narrow_rows);
      reserve_own_sums(sw.room.sums);
      nw.reserved = true;
      light_held = true;
    }
    const std::int32_t j1 = sp.inode(k + 1) + 1, j2 = sp.inode(k);
    const std::int32_t* rows = sw.s.rows(j2);
    const auto nr = static_cast<std::int32_t>(sw.s.count(j2));
    const std::int32_t nc = j2 - j1 + 1;
    if (nc <= narrow) {
      narrow_node(sw, j1, j2, rows, nr, in_top, nw);
    } else if (nc <= 2 * panel_columns) {
      wide_node(sw, j1, j2, rows, nr, in_top, nw);
    } else if (in_top && whole_block_fits(nc, nr)) {
      // A very wide supernode of the top region as one block, its factor
      // worked by tiles (the factorisation held blocks of these sizes
      // too); the blocks are given back at once.
      wide_node(sw, j1, j2, rows, nr, in_top, nw, true);
      nw.d.release();
      nw.b.release();
      nw.a.release();
      nw.rb.release();
      nw.ra.release();
    } else {
      // A very wide supernode by panels of its columns from the last: each
      // panel is worked as a supernode of its own whose rows below are the
      // later columns of the supernode (their adjoints final by then) and
      // the supernode's rows below, so that no block of the supernode's
      // full width is held.
      for (std::int32_t p2 = j2; p2 >= j1; p2 -= panel_columns) {
        const std::int32_t p1 = std::max(j1, p2 - panel_columns + 1);
        wide_node(sw, p1, p2, sw.s.rows(p2), static_cast<std::int32_t>(sw.s.count(p2)), in_top, nw);
        if (PhaseProgress* progress = PhaseProgress::active(); progress != nullptr && in_top)
          progress->partial_point(sw.plan.own[static_cast<std::size_t>(k)] * (p2 - p1 + 1) / nc);
      }
    }
  }, side_by_side, [&] {
    // The top region's blocks and the strips taken for its light
    // supernodes are not needed by the subtrees.
    sw.top.release();
    release_light();
    release_strips();
  });
  {
    // The threads' blocks (the top region's went back when it ended) go
    // back to the pool they came from, whose free top no
    // give_back_free_memory reaches: it goes back to the system as they
    // are freed, not beside the passes until the next sweep.
    const base::PoolTopsGoBack tops;
    release_scratch();
    for (NodeWork& w : sw.sub) w.release();
    for (NodeWork& w : sw.light) w.release();
  }
  if (const std::int64_t f = take_missing(); f != 0)
    nodes_internal::missing_element(routine, static_cast<std::int32_t>(f >> 32), static_cast<std::int32_t>(f & 0xffffffff));
  // Progress lines for the record: every 50000th supernode with its rows
  // below, in the log (on the screen as well in verbose runs).
  if (!options.terse) {
    static const base::Format line("(a,2i12)");
    for (std::int32_t k = 50000; k <= sp.nnode; k += 50000)
      log_note(line(" Derivatives through the factor: supernode", k, static_cast<std::int32_t>(sw.s.count(sp.inode(k)))));
  }
  (void)maxlnz;
  (void)maxsub;
  return taken_late;
}

}  // namespace tarsil
