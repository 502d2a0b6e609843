// Left-looking supernodal Cholesky factorisation, in the calling thread.
//
// For each supernode, first columns first: gather its columns into a dense
// diagonal block and the block of its rows below, subtract the
// contributions of every earlier column that has a value in one of its
// rows, factorise the diagonal block, solve for the rows below and write
// the supernode back.
//
// The earlier columns that touch a supernode are found without a search:
// every finished column waits on the list of the row of its next value
// still to be applied (one list per row, as in the column-wise
// factorisation), so a supernode takes exactly the columns waiting on its
// own rows, and each then moves on to the list of its next row. The
// contributions are applied per earlier supernode: the waiting columns of
// one earlier supernode hold their rows at or after this supernode within
// the rows of their last waiting column, so they are packed into one dense
// block and applied by dsyrk and dgemm, in panels of limited width.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "linalg/blas_lapack.h"
#include "linalg/dense_blocks.h"
#include "linalg/nodes_internal.h"
#include "linalg/qjgsfct_nodes.h"
#include "services/trzroutines.h"
#include "state/sparse.h"

namespace tarsil {

namespace qjgsfct_left_nodes_internal {

using nodes_internal::Store;

constexpr const char* routine = "QJGSFCT_LEFT_NODES";
constexpr std::int32_t panel_width = 128;

struct Work {
  Store s;
  std::vector<std::int32_t> jvec;   // jvec[r-1]: place 1..b of row r among the rows below, 0 otherwise
  std::vector<std::int32_t> head;   // head[r-1]: first column waiting on row r (0 none)
  std::vector<std::int32_t> link;   // link[k-1]: next column on the same list
  std::vector<std::int64_t> next;   // next[k-1]: offset in column k of its next value to apply
  std::vector<std::int32_t> owner;  // owner[k-1]: supernode of column k
  std::vector<std::int32_t> waiting;
  std::vector<double> pack, upd;
  double* diag = nullptr;   // w x w
  double* below = nullptr;  // b x w
};

void wait_on(Work& wk, std::int32_t k, std::int64_t offset) {
  const std::int32_t r = wk.s.rows(k)[offset];
  wk.next[static_cast<std::size_t>(k - 1)] = offset;
  wk.link[static_cast<std::size_t>(k - 1)] = wk.head[static_cast<std::size_t>(r - 1)];
  wk.head[static_cast<std::size_t>(r - 1)] = k;
}

// Applies the contributions of the waiting columns cols[0..m) of one earlier
// supernode to the supernode j1..j2 (b rows below).
void apply_group(Work& wk, const std::int32_t* cols, std::int32_t m, std::int32_t j1, std::int32_t j2, std::int32_t b) {
  const Store& s = wk.s;
  const std::int32_t w = j2 - j1 + 1;
  // The rows of the group: those of its last column from its next value on.
  const std::int32_t last = cols[m - 1];
  const std::int32_t* urows = s.rows(last) + wk.next[static_cast<std::size_t>(last - 1)];
  const auto nu = static_cast<std::int32_t>(s.count(last) - wk.next[static_cast<std::size_t>(last - 1)]);
  std::int32_t nin = 0;
  while (nin < nu && urows[nin] <= j2) ++nin;
  // Pack the group's values at those rows (nu x m).
  wk.pack.assign(static_cast<std::size_t>(nu) * m, 0.0);
  for (std::int32_t c = 0; c < m; ++c) {
    const std::int32_t k = cols[c];
    const std::int64_t off = wk.next[static_cast<std::size_t>(k - 1)];
    const std::int32_t* r = s.rows(k) + off;
    const double* v = s.vals(k) + off;
    const std::int64_t len = s.count(k) - off;
    double* pc = wk.pack.data() + static_cast<std::size_t>(c) * nu;
    std::int32_t u = 0;
    for (std::int64_t t = 0; t < len; ++t) {
      while (u < nu && urows[u] < r[t]) ++u;
      if (u == nu || urows[u] != r[t]) nodes_internal::missing_element(routine, r[t], last);
      pc[u] = v[t];
    }
  }
  // Update in panels of the rows inside the supernode.
  const double one = 1.0, zero = 0.0;
  for (std::int32_t c0 = 0; c0 < nin; c0 += panel_width) {
    const int cc = std::min(panel_width, nin - c0);
    const int mrows = nu - c0;
    wk.upd.resize(static_cast<std::size_t>(mrows) * cc);
    double* u = wk.upd.data();
    const double* p = wk.pack.data() + c0;
    dsyrk_("L", "N", &cc, &m, &one, p, &nu, &zero, u, &mrows, 1, 1);
    if (mrows > cc) {
      const int rest = mrows - cc;
      dgemm_("N", "T", &rest, &cc, &m, &one, p + cc, &nu, p, &nu, &zero, u + cc, &mrows, 1, 1);
    }
    for (std::int32_t t = 0; t < cc; ++t) {
      const std::int32_t col = urows[c0 + t];
      const double* uc = u + static_cast<std::size_t>(t) * mrows;
      double* dcol = wk.diag + static_cast<std::int64_t>(col - j1) * w;
      for (std::int32_t q = c0 + t; q < nin; ++q) dcol[urows[q] - j1] -= uc[q - c0];
      double* bcol = wk.below + static_cast<std::int64_t>(col - j1) * b;
      for (std::int32_t q = nin; q < nu; ++q) {
        const std::int32_t place = wk.jvec[static_cast<std::size_t>(urows[q] - 1)];
        if (place == 0) nodes_internal::missing_element(routine, urows[q], col);
        bcol[place - 1] -= uc[q - c0];
      }
    }
  }
}

}  // namespace qjgsfct_left_nodes_internal

void qjgsfct_left_nodes(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
                        const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
                        base::Vec<double>& dia, std::int32_t& iflag) {
  using namespace qjgsfct_left_nodes_internal;
  SparseBlock& sp = sparse;
  Work wk;
  const auto len = static_cast<std::size_t>(std::max(n, 0));
  try {
    wk.jvec.assign(len, 0);
    wk.head.assign(len, 0);
    wk.link.assign(len, 0);
    wk.next.assign(len, 0);
    wk.owner.assign(len, 0);
  } catch (const std::bad_alloc&) {
    throw ProgrammedStop("alloc mygsfct");
  }
  sp.ttt2.deallocate();
  iflag = 0;
  wk.s = nodes_internal::view(routine, n, ixvec1, xspars, ixvec2, ixsub, dia);
  const nodes_internal::Extents ext = nodes_internal::check_partition(routine, wk.s, sp.nnode, sp.inode);
  const std::int32_t nnode = sp.nnode;
  if (nnode < 1 || n < 1) return;
  for (std::int32_t k = 1; k <= nnode; ++k)
    for (std::int32_t j = sp.inode(k + 1) + 1; j <= sp.inode(k); ++j) wk.owner[static_cast<std::size_t>(j - 1)] = k;
  std::unique_ptr<double[]> diag = nodes_internal::buffer("TTT2", ext.wmax, ext.wmax);
  std::unique_ptr<double[]> below = nodes_internal::buffer("S21", ext.bw_rows, ext.bw_cols);
  wk.diag = diag.get();
  wk.below = below.get();
  const Store& s = wk.s;
  const double one = 1.0;

  for (std::int32_t jnode = nnode; jnode >= 1; --jnode) {
    const std::int32_t j1 = sp.inode(jnode + 1) + 1, j2 = sp.inode(jnode), w = j2 - j1 + 1;
    const auto b = static_cast<std::int32_t>(s.count(j2));
    const std::int32_t* rows = s.rows(j2);
    for (std::int32_t p = 0; p < b; ++p) wk.jvec[static_cast<std::size_t>(rows[p] - 1)] = p + 1;
    // The supernode's own columns.
    for (std::int32_t j = j1; j <= j2; ++j) {
      double* dcol = wk.diag + static_cast<std::int64_t>(j - j1) * w;
      const double* v = s.vals(j);
      const std::int32_t top = j2 - j;
      dcol[j - j1] = s.dia(j);
      for (std::int32_t t = 0; t < top; ++t) dcol[j - j1 + 1 + t] = v[t];
      if (b == 0) continue;
      double* bcol = wk.below + static_cast<std::int64_t>(j - j1) * b;
      std::memset(bcol, 0, sizeof(double) * static_cast<std::size_t>(b));
      const std::int32_t* r = s.rows(j);
      for (std::int64_t t = top; t < s.count(j); ++t) {
        const std::int32_t place = wk.jvec[static_cast<std::size_t>(r[t] - 1)];
        if (place == 0) nodes_internal::missing_element(routine, r[t], j2);
        bcol[place - 1] = v[t];
      }
    }
    // The earlier columns waiting on its rows, in increasing order.
    wk.waiting.clear();
    for (std::int32_t r = j1; r <= j2; ++r) {
      for (std::int32_t k = wk.head[static_cast<std::size_t>(r - 1)]; k != 0; k = wk.link[static_cast<std::size_t>(k - 1)])
        wk.waiting.push_back(k);
      wk.head[static_cast<std::size_t>(r - 1)] = 0;
    }
    std::sort(wk.waiting.begin(), wk.waiting.end());
    for (std::size_t g = 0; g < wk.waiting.size();) {
      std::size_t h = g + 1;
      const std::int32_t d = wk.owner[static_cast<std::size_t>(wk.waiting[g] - 1)];
      while (h < wk.waiting.size() && wk.owner[static_cast<std::size_t>(wk.waiting[h] - 1)] == d) ++h;
      apply_group(wk, wk.waiting.data() + g, static_cast<std::int32_t>(h - g), j1, j2, b);
      g = h;
    }
    // Each waiting column moves on to the row of its next value beyond the
    // supernode.
    for (std::int32_t k : wk.waiting) {
      const std::int32_t* r = s.rows(k);
      std::int64_t off = wk.next[static_cast<std::size_t>(k - 1)];
      while (off < s.count(k) && r[off] <= j2) ++off;
      if (off < s.count(k)) wait_on(wk, k, off);
    }
    int info = 0;
    dpotrf_("L", &w, wk.diag, &w, &info, 1);
    if (info != 0) {
      supernodal_block_failed();
      return;
    }
    if (b > 0) dtrsm_("R", "L", "T", "N", &b, &w, &one, wk.diag, &w, wk.below, &b, 1, 1, 1, 1);
    for (std::int32_t j = j1; j <= j2; ++j) {
      const double* dcol = wk.diag + static_cast<std::int64_t>(j - j1) * w;
      double* v = s.vals(j);
      const std::int32_t top = j2 - j;
      s.dia(j) = dcol[j - j1];
      for (std::int32_t t = 0; t < top; ++t) v[t] = dcol[j - j1 + 1 + t];
      const std::int32_t* r = s.rows(j);
      const double* bcol = wk.below + static_cast<std::int64_t>(j - j1) * b;
      for (std::int64_t t = top; t < s.count(j); ++t) v[t] = bcol[wk.jvec[static_cast<std::size_t>(r[t] - 1)] - 1];
      // The finished column waits for the row of its first value beyond the
      // supernode.
      if (s.count(j) > top) wait_on(wk, j, top);
    }
    for (std::int32_t p = 0; p < b; ++p) wk.jvec[static_cast<std::size_t>(rows[p] - 1)] = 0;
  }
}

}  // namespace tarsil
