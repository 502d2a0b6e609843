// The sparse inverse of the coefficient matrix (Takahashi's recurrences).
//
// With Z = C^-1 and L the factor, Z L = L^-T is upper triangular. For a
// column j (or a supernode with columns K and rows R below it) this gives
// Z(R,K) = -Z(R,R) S and Z(K,K) = (L(K,K) L(K,K)')^-1 + S' Z(R,R) S with
// S = L(R,K) L(K,K)^-1, where every element of Z(R,R) lies within the
// pattern (the pattern is closed under elimination) and is final once the
// later columns are done. So the columns are inverted from the last to the
// first, each in place of its factor values.
#include "linalg/takahashi.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/format.h"
#include "base/memory.h"
#include "linalg/blas_lapack.h"
#include "linalg/nodes_internal.h"
#include "linalg/nodes_sweep.h"
#include "services/trzroutines.h"
#include "state/likelihoods.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

namespace takahashi_internal {

// The marker of a store that holds elements of the inverse, no factor.
constexpr double inverse_marker = -999.99;

void mark_factor_gone() {
  base::Vec<double>& cur = likelihoods.current;
  if (cur.allocated()) cur.fill(inverse_marker);
}

void begin_line() {
  if (options.details) std::cout << base::list_line("BEGIN sparse matrix inversion", processor_seconds());
}

void end_line() {
  if (options.verbose || options.print_times) trztimes(2, nullptr, 10, "Takaha-inv");
}

}  // namespace takahashi_internal

// ---- Column-wise

void chol2ldl(std::int32_t n) {
  if (n < 1) return;
  SparseBlock& sp = sparse;
  // Raw views for the parallel loop (bounds checked once here): dia[j-1],
  // x[k-1], v1[j-1] stand for dia(j), xspars(k), ixvec1(j).
  (void)sp.dia(n);
  (void)sp.ixvec1(n + 1);
  if (sp.ixvec1(n + 1) > sp.ixvec1(1)) (void)sp.xspars(sp.ixvec1(n + 1) - 1);
  double* dia = sp.dia.data();
  double* x = sp.xspars.data();
  const std::int64_t* v1 = sp.ixvec1.data();
  // A team only for a factor large enough to gain from one.
#pragma omp parallel for schedule(static) if (v1[n] - v1[0] > 1000000)
  for (std::int32_t j = 1; j <= n; ++j) {
    const double d = dia[j - 1];
    dia[j - 1] = d * d;
    for (std::int64_t k = v1[j - 1]; k < v1[j]; ++k) x[k - 1] /= d;
  }
}

void backsol_ldl(std::int32_t n, base::Vec<double>& qq, base::Vec<double>& temp) {
  SparseBlock& sp = sparse;
  base::Vec<double>& s = solutions.solns;
  s.fill(0.0);
  for (std::int32_t j = n - 1; j >= 1; --j) {
    const std::int64_t istrt = sp.ixvec1(j), istop = sp.ixvec1(j + 1) - 1;
    if (istop < istrt) continue;
    double rrhs = 0;
    std::int32_t nn = 0;
    std::int64_t i = sp.ixvec2(j);
    for (std::int64_t k = istrt; k <= istop; ++k, ++i) {
      const std::int32_t r = sp.ixsub(i);
      if (r == n) {
        rrhs = sp.xspars(k);
        continue;
      }
      ++nn;
      qq(nn) = sp.xspars(k);
      temp(nn) = s(r);
    }
    double adj = 0;
    if (nn > 0) {
      const int len = nn, one = 1;
      adj = ddot_(&len, qq.data(), &one, temp.data(), &one);
    }
    s(j) = rrhs - adj;
  }
}

void takaha_inverse(std::int32_t n) {
  using namespace takahashi_internal;
  SparseBlock& sp = sparse;
  trztimes(0, nullptr, 0, "");
  begin_line();
  chol2ldl(n);
  const std::int32_t len = std::max(n, 1);
  base::Vec<std::int32_t> ivec(len, "ivec"), jvec(len, "jvec");
  base::Vec<double> temp(len, "temp"), qq(len, "qq");
  backsol_ldl(n, qq, temp);
  if (n > 1) sp.dia(n - 1) = 1.0 / sp.dia(n - 1);
  for (std::int32_t j = n - 2; j >= 1; --j) {
    if (options.details && j % 5000 == 0)
      std::cout << base::list_line("SparseInv", j, n - 1, processor_seconds());
    else if (!options.terse && j % 25000 == 0)
      std::cout << base::list_line("SparseInv", j, n - 1);
    sp.dia(j) = 1.0 / sp.dia(j);
    const std::int64_t istrt = sp.ixvec1(j), istop = sp.ixvec1(j + 1) - 1;
    if (istop < istrt) continue;
    // The rows of column j (the right-hand-side row, its last, left out)
    // and their places; the map is set for these rows only and cleared
    // again after the column.
    std::int32_t nn = 0;
    std::int64_t jstop = istrt - 1;
    std::int64_t i = sp.ixvec2(j);
    for (std::int64_t k = istrt; k <= istop; ++k, ++i) {
      const std::int32_t r = sp.ixsub(i);
      if (r == n) break;
      ++nn;
      ivec(nn) = r;
      jvec(r) = nn;
      jstop = k;
    }
    if (nn == 0) continue;
    for (std::int32_t m = 1; m <= nn; ++m) {
      temp(m) = sp.xspars(istrt + m - 1);
      qq(m) = 0.0;
    }
    // qq(m) = sum over the rows s of column j of Z(ivec(m), s) U(s, j),
    // each pair of rows met once through the column of the smaller row.
    for (std::int32_t k = 1; k <= nn; ++k) {
      const std::int32_t s = ivec(k);
      const double xx = temp(k);
      double rr = sp.dia(s) * xx;
      std::int64_t t = sp.ixvec2(s);
      for (std::int64_t p = sp.ixvec1(s); p < sp.ixvec1(s + 1); ++p, ++t) {
        const std::int32_t r = sp.ixsub(t);
        if (r >= n) continue;
        const std::int32_t m = jvec(r);
        if (m > 0) {
          const double qx = sp.xspars(p);
          qq(m) += qx * xx;
          rr += qx * temp(m);
        }
      }
      qq(k) += rr;
    }
    for (std::int64_t k = istrt; k <= jstop; ++k) sp.xspars(k) = -qq(static_cast<std::int32_t>(k - istrt + 1));
    const int len1 = nn, one = 1;
    sp.dia(j) += ddot_(&len1, qq.data(), &one, temp.data(), &one);
    for (std::int32_t m = 1; m <= nn; ++m) jvec(ivec(m)) = 0;
  }
  mark_factor_gone();
  end_line();
}

// ---- Supernodal

namespace takainv_nodes_internal {

using namespace nodes_sweep;

constexpr const char* routine = "TAKAINV_NODES";
// Supernodes up to this wide are worked with loops (no BLAS call costs more
// than their arithmetic), the product with Z(R,R) pair by pair.
constexpr std::int32_t narrow = 16;
// Supernodes wider than twice this are inverted a panel of this many
// columns at a time.
constexpr std::int32_t panel_columns = 512;

// Work arrays of one thread (or of the top region).
struct NodeWork {
  Buffer d, b, f, rb, rf;
  void release() {
    d.release();
    b.release();
    f.release();
    rb.release();
    rf.release();
  }
};

struct Sweep {
  Store s;
  Plan plan;
  std::int32_t n = 0;
  std::vector<NodeWork> sub;  // per thread
  NodeWork top;
  std::atomic<std::int32_t> failed_node{0};  // the first failing supernode (lowest number), 0 none
  std::atomic<int> failed_info{0};
};

void note_failure(Sweep& sw, std::int32_t k, int info) {
#pragma omp critical(takainv_failure)
  {
    const std::int32_t f = sw.failed_node.load();
    if (f == 0 || k < f) {
      sw.failed_node.store(k);
      sw.failed_info.store(info);
    }
  }
}

// A symmetric view of Z(R,R) in the store: its diagonal in sparse.dia, the
// rest in sparse.xspars (final for every row of R).
Sym z_of_rows(const Sweep& sw, const std::int32_t* rows, std::int32_t nr) {
  Sym z;
  z.kind = Sym::Kind::store;
  z.m = nr;
  z.s = &sw.s;
  z.node_end = &sw.plan.node_end;
  z.rows = rows;
  z.sd = sw.s.d;
  z.sx = sw.s.x;
  z.dscale = 1.0;
  return z;
}

// The inverse of the lower triangle of the n x n factor l (leading
// dimension n) as the lower triangle of (l l')^-1, by loops.
void small_inverse(std::int32_t n, const double* l, double* z) {
  double li[narrow * narrow];
  for (std::int32_t j = 0; j < n; ++j) {
    li[j + j * n] = 1.0 / l[j + j * n];
    for (std::int32_t i = j + 1; i < n; ++i) {
      double s = 0;
      for (std::int32_t k = j; k < i; ++k) s += l[i + k * n] * li[k + j * n];
      li[i + j * n] = -s / l[i + i * n];
    }
  }
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = j; i < n; ++i) {
      double s = 0;
      for (std::int32_t k = i; k < n; ++k) s += li[k + i * n] * li[k + j * n];
      z[i + j * n] = s;
    }
}

void narrow_node(Sweep& sw, const std::int32_t j1, const std::int32_t jl, const std::int32_t j2,
                 const std::int32_t* rows, const std::int32_t nr, bool in_top, NodeWork& nw) {
  const Store& s = sw.s;
  const std::int32_t nc = jl - j1 + 1;
  double l[narrow * narrow] = {}, z[narrow * narrow] = {};
  double* br = nr > 0 ? nw.rb.take(nr, nc, "S21") : nullptr;  // L(R,K), then S, by rows
  double* fr = nr > 0 ? nw.rf.take(nr, nc, "F21") : nullptr;  // Z(R,K), by rows
  for (std::int32_t j = j1; j <= jl; ++j) {
    const std::int32_t c = j - j1;
    const double* v = s.vals(j);
    l[c + c * nc] = s.dia(j);
    for (std::int32_t r = j + 1; r <= jl; ++r) l[(r - j1) + c * nc] = v[r - j - 1];
    for (std::int32_t r = 0; r < c; ++r) l[r + c * nc] = 0.0;
    if (nr == 0) continue;
    const std::int32_t top = j2 - j;
    std::int64_t m = s.count(j) - top;
    const std::int32_t* rj = s.rows(j) + top;
    if (m > 0 && rj[m - 1] == sw.n) --m;
    for (std::int32_t p = 0; p < nr; ++p) br[static_cast<std::int64_t>(p) * nc + c] = 0.0;
    if (!merge_rows(rj, m, rows, nr, [&](std::int64_t t, std::int32_t p) { br[static_cast<std::int64_t>(p) * nc + c] = v[top + t]; }))
      note_missing(rj[0], j2);
  }
  if (nr > 0) {
    // S = L(R,K) L(K,K)^-1, row by row.
    for (std::int32_t p = 0; p < nr; ++p) {
      double* bp = br + static_cast<std::int64_t>(p) * nc;
      for (std::int32_t c = nc - 1; c >= 0; --c) {
        double x = bp[c];
        for (std::int32_t c2 = c + 1; c2 < nc; ++c2) x -= bp[c2] * l[c2 + c * nc];
        bp[c] = x / l[c + c * nc];
      }
    }
    std::fill(fr, fr + static_cast<std::int64_t>(nr) * nc, 0.0);
    sym_times_pairs(z_of_rows(sw, rows, nr), nc, -1.0, br, fr, in_top);
  }
  small_inverse(nc, l, z);
  for (std::int32_t p = 0; p < nr; ++p) {
    const double* fp = fr + static_cast<std::int64_t>(p) * nc;
    const double* bp = br + static_cast<std::int64_t>(p) * nc;
    for (std::int32_t j = 0; j < nc; ++j)
      for (std::int32_t i = j; i < nc; ++i) z[i + j * nc] -= fp[i] * bp[j];
  }
  for (std::int32_t j = j1; j <= jl; ++j) {
    const std::int32_t c = j - j1;
    double* v = s.vals(j);
    s.dia(j) = z[c + c * nc];
    for (std::int32_t r = j + 1; r <= jl; ++r) v[r - j - 1] = z[(r - j1) + c * nc];
    if (nr == 0) continue;
    const std::int32_t top = j2 - j;
    std::int64_t m = s.count(j) - top;
    const std::int32_t* rj = s.rows(j) + top;
    if (m > 0 && rj[m - 1] == sw.n) --m;
    merge_rows(rj, m, rows, nr, [&](std::int64_t t, std::int32_t p) { v[top + t] = fr[static_cast<std::int64_t>(p) * nc + c]; });
  }
}

// Columns j1..jl of supernode k (the first of them column offset + 1 of
// the supernode), whose rows below are rows[0..nr) and whose columns hold
// their rows up to j2 at fixed places.
void wide_node(Sweep& sw, const std::int32_t k, const std::int32_t j1, const std::int32_t jl, const std::int32_t j2,
               const std::int32_t* rows, const std::int32_t nr, bool in_top, NodeWork& nw, std::int32_t offset = 0) {
  const Store& s = sw.s;
  const std::int32_t nc = jl - j1 + 1;
  double* d = nw.d.take(nc, nc, "TTT2");  // L(K,K), then Z(K,K)
  double* b = nr > 0 ? nw.b.take(nr, nc, "S21") : nullptr;  // L(R,K), then S
  double* f = nr > 0 ? nw.f.take(nr, nc, "F21") : nullptr;  // Z(R,K)
  auto gather = [&](std::int32_t j) {
    const std::int32_t c = j - j1;
    const double* v = s.vals(j);
    double* dc = d + static_cast<std::int64_t>(c) * nc;
    dc[c] = s.dia(j);
    std::memcpy(dc + c + 1, v, sizeof(double) * static_cast<std::size_t>(jl - j));
    if (nr == 0) return;
    const std::int32_t top = j2 - j;
    std::int64_t m = s.count(j) - top;
    const std::int32_t* rj = s.rows(j) + top;
    if (m > 0 && rj[m - 1] == sw.n) --m;
    double* bc = b + static_cast<std::int64_t>(c) * nr;
    if (m == nr) {
      std::memcpy(bc, v + top, sizeof(double) * static_cast<std::size_t>(nr));
      return;
    }
    std::fill(bc, bc + nr, 0.0);
    if (!merge_rows(rj, m, rows, nr, [&](std::int64_t t, std::int32_t p) { bc[p] = v[top + t]; }))
      note_missing(rj[0], j2);
  };
  // Gather and write-back: column blocks as tasks for a supernode wider
  // than sparse.mm_omp in the top region.
  constexpr std::int32_t column_block = 64;
  const std::int32_t nblk = (nc + column_block - 1) / column_block;
  const bool copy_tasks = in_top && nc > sparse.mm_omp;
  for_blocks(nblk, copy_tasks, [&](std::int32_t cb) {
    for (std::int32_t j = j1 + cb * column_block; j <= std::min(jl, j1 + cb * column_block + column_block - 1); ++j)
      gather(j);
  });
  if (nr > 0) {
    trsm_rows(nr, nc, d, nc, b, nr, in_top);
    const Sym z = z_of_rows(sw, rows, nr);
    if (!sym_times(z, nc, -1.0, b, nr, 0.0, f, nr, false, in_top)) {
      // No room for strips of Z(R,R): the product pair by pair.
      double* br = nw.rb.take(nr, nc, "S21");
      double* fr = nw.rf.take(nr, nc, "F21");
      for (std::int32_t p = 0; p < nr; ++p)
        for (std::int32_t c = 0; c < nc; ++c) {
          br[static_cast<std::int64_t>(p) * nc + c] = b[p + static_cast<std::int64_t>(c) * nr];
          fr[static_cast<std::int64_t>(p) * nc + c] = 0.0;
        }
      sym_times_pairs(z, nc, -1.0, br, fr, in_top);
      for (std::int32_t p = 0; p < nr; ++p)
        for (std::int32_t c = 0; c < nc; ++c) f[p + static_cast<std::int64_t>(c) * nr] = fr[static_cast<std::int64_t>(p) * nc + c];
    }
  }
  const int info = inverse_of_factor(nc, d, nc, in_top);
  if (info != 0) note_failure(sw, k, info > 0 ? info + offset : info);
  if (nr > 0) sub_lower_product(nc, nr, true, f, nr, b, nr, d, nc, false, nullptr, in_top);
  auto write = [&](std::int32_t j) {
    const std::int32_t c = j - j1;
    double* v = s.vals(j);
    const double* dc = d + static_cast<std::int64_t>(c) * nc;
    s.dia(j) = dc[c];
    std::memcpy(v, dc + c + 1, sizeof(double) * static_cast<std::size_t>(jl - j));
    if (nr == 0) return;
    const std::int32_t top = j2 - j;
    std::int64_t m = s.count(j) - top;
    const std::int32_t* rj = s.rows(j) + top;
    if (m > 0 && rj[m - 1] == sw.n) --m;
    const double* fc = f + static_cast<std::int64_t>(c) * nr;
    if (m == nr) {
      std::memcpy(v + top, fc, sizeof(double) * static_cast<std::size_t>(nr));
      return;
    }
    merge_rows(rj, m, rows, nr, [&](std::int64_t t, std::int32_t p) { v[top + t] = fc[p]; });
  };
  for_blocks(nblk, copy_tasks, [&](std::int32_t cb) {
    for (std::int32_t j = j1 + cb * column_block; j <= std::min(jl, j1 + cb * column_block + column_block - 1); ++j)
      write(j);
  });
}

void node(Sweep& sw, std::int32_t k, bool in_top, NodeWork& nw) {
  const SparseBlock& sp = sparse;
  const std::int32_t j1 = sp.inode(k + 1) + 1, j2 = sp.inode(k);
  const std::int32_t jl = std::min(j2, sw.n - 1);
  if (jl < j1) return;  // the right-hand-side column alone
  // The rows below the supernode: those of its last column, less the
  // right-hand-side row.
  const std::int32_t* rows = sw.s.rows(j2);
  std::int32_t nr = static_cast<std::int32_t>(sw.s.count(j2));
  if (nr > 0 && rows[nr - 1] == sw.n) --nr;
  const std::int32_t nc = jl - j1 + 1;
  if (nc <= narrow) {
    narrow_node(sw, j1, jl, j2, rows, nr, in_top, nw);
  } else if (nc <= 2 * panel_columns) {
    wide_node(sw, k, j1, jl, j2, rows, nr, in_top, nw);
  } else {
    // A very wide supernode by panels of its columns from the last: each
    // panel is inverted as a supernode of its own whose rows below are the
    // later columns of the supernode (their inverse final by then) and the
    // supernode's rows below, so that no block of the supernode's full
    // width is held.
    for (std::int32_t p2 = jl; p2 >= j1; p2 -= panel_columns) {
      const std::int32_t p1 = std::max(j1, p2 - panel_columns + 1);
      const std::int32_t* prows = sw.s.rows(p2);
      std::int32_t pr = static_cast<std::int32_t>(sw.s.count(p2));
      if (pr > 0 && prows[pr - 1] == sw.n) --pr;
      wide_node(sw, k, p1, p2, p2, prows, pr, in_top, nw, p1 - j1);
    }
  }
}

// The solutions from the Cholesky factor: with the forward-solved
// right-hand sides L(n,j) in the last row, one back substitution.
void solve_with_factor(const Store& s) {
  base::Vec<double>& sol = solutions.solns;
  sol.fill(0.0);
  const std::int32_t n = s.n;
  for (std::int32_t j = n - 1; j >= 1; --j) {
    const std::int64_t m = s.count(j);
    const std::int32_t* r = s.rows(j);
    const double* v = s.vals(j);
    double b = 0, sum = 0;
    for (std::int64_t t = 0; t < m; ++t) {
      if (r[t] == n) b = v[t];
      else sum += v[t] * sol(r[t]);
    }
    sol(j) = (b - sum) / s.dia(j);
  }
}

}  // namespace takainv_nodes_internal

void takainv_nodes(std::int32_t n) {
  using namespace takahashi_internal;
  using namespace takainv_nodes_internal;
  SparseBlock& sp = sparse;
  trztimes(0, nullptr, 0, "");
  begin_line();
  // A dense block held from the factorisation (a dense trailing block asked
  // for) is released before any block is taken.
  sp.ttt2.deallocate();
  sp.fff2.deallocate();
  Sweep sw;
  sw.n = n;
  sw.s = nodes_internal::view(routine, n, sp.ixvec1, sp.xspars, sp.ixvec2, sp.ixsub, sp.dia);
  if (n >= 1) nodes_internal::check_partition(routine, sw.s, sp.nnode, sp.inode);
  if (n >= 1) solve_with_factor(sw.s);
  else solutions.solns.fill(0.0);
  if (n > 1 && sp.nnode >= 1) {
    try {
      sw.plan = plan_sweep(sw.s);
    } catch (const std::bad_alloc&) {
      internal_fault("alloc qx");
    }
    const int team = team_size(sw.plan);
    light_for_team(sw.plan, team);
    prepare_scratch(team);
    sw.sub.resize(static_cast<std::size_t>(team));
    take_missing();
    run_sweep(sw.plan, team, "sparse inverse", [&](std::int32_t k, bool in_top) {
      node(sw, k, in_top, in_top ? sw.top : sw.sub[static_cast<std::size_t>(omp_get_thread_num())]);
    }, false, [&] {
      // The top region's blocks are not needed by the subtrees.
      sw.top.release();
      release_strips();
    });
    {
      // The threads' blocks go back to the pool they came from, whose free
      // top would stay resident beside the passes to the next inverse (as
      // the backward sweep's, autodiff_2).
      const base::PoolTopsGoBack tops;
      release_scratch();
      for (NodeWork& w : sw.sub) w.release();
    }
    if (const std::int64_t f = take_missing(); f != 0)
      nodes_internal::missing_element(routine, static_cast<std::int32_t>(f >> 32), static_cast<std::int32_t>(f & 0xffffffff));
    if (sw.failed_node.load() != 0) lapack_rank(sw.failed_info.load(), 6, "TAKAHA", 6, "DPOTRI", true);
  }
  mark_factor_gone();
  end_line();
}

}  // namespace tarsil
