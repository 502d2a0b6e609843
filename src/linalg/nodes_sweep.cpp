#include "linalg/nodes_sweep.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <queue>
#include <string>
#include <utility>

#include <sys/mman.h>

#include "linalg/blas_lapack.h"
#include "base/memory.h"
#include "base/stops.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/sparse.h"

namespace tarsil::nodes_sweep {

namespace {

constexpr double subtree_share = 1.0 / 256;  // largest share of the work in one subtree
constexpr std::int32_t row_block = 128;      // rows of a block of the symmetric product
constexpr std::int32_t pair_block = 256;     // rows and columns of a block of a lower product
constexpr std::int32_t lower_block = 128;    // rows and columns of a block of a small lower product
constexpr std::int32_t inner_chunk = 512;    // inner extent of one partial product
constexpr std::int32_t max_chunks = 32;

std::vector<TaskScratch> scratch_of_threads;

// Rows of a strip of the symmetric product. Taller blocks for a long
// product (each block's multiplication packs all of b again): a multiple
// of 16 blocks of at most twice row_block rows, so that they share out
// evenly among teams of up to 16 threads.
std::int32_t strip_rows(std::int32_t m, bool tasks) {
  std::int32_t qb = std::max(row_block, std::min<std::int32_t>(m, 1024));
  if (tasks && m >= tall_strips_from) {
    const std::int32_t span = 16 * 2 * row_block;
    const std::int32_t count = 16 * ((m + span - 1) / span);
    qb = (m + count - 1) / count;
  } else if (tasks) {
    qb = row_block;
  }
  return qb;
}

// Reals of the strip gathered from a store form: the rows of one strip
// against the rows before and after it, nq (m - nq), largest for a strip
// of the full qb rows, none when one strip holds all m rows; at most
// strip_room_reals, the rest then gathered piece by piece into the same
// room.
std::int64_t strip_need(std::int32_t m, std::int32_t qb) {
  const std::int64_t q = std::min(m, qb);
  return std::min(q * (m - q), std::max<std::int64_t>(strip_room_reals, q));
}

// Partial sums of the store form's product taken once through: as many as
// there are strips, at most sum_groups, in no more room than
// once_room_bytes (else the strips are gathered twice as below).
constexpr std::int32_t sum_groups = 16;

// Rows (or columns) of one piece of a strip of nq rows gathered into room
// for need reals, at most left.
std::int32_t strip_piece(std::int64_t need, std::int32_t nq, std::int32_t left) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(left, std::max<std::int64_t>(1, need / std::max(nq, 1))));
}

TaskScratch& my_scratch() {
  const auto t = static_cast<std::size_t>(omp_get_thread_num());
  if (t >= scratch_of_threads.size()) {
    if (omp_in_parallel()) internal_fault("nodes_sweep: no scratch prepared for thread " + std::to_string(t));
    scratch_of_threads.resize(t + 1);
  }
  return scratch_of_threads[t];
}

}  // namespace

int team_size() { return omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads()); }

int team_size(const Plan& plan) { return team_for_work(plan.total, nodes_internal::team_work_per_thread); }

void prepare_scratch(int threads) {
  if (scratch_of_threads.size() < static_cast<std::size_t>(std::max(1, threads)))
    scratch_of_threads.resize(static_cast<std::size_t>(std::max(1, threads)));
}

void release_strips() {
  for (TaskScratch& ts : scratch_of_threads) {
    ts.strip.release();
    ts.sums.release();
  }
}

void release_own_sums() { my_scratch().sums.release(); }

bool reserve_own_sums(std::int64_t count) { return my_scratch().sums.reserve(count); }

void release_reserved_sums() {
  for (TaskScratch& ts : scratch_of_threads)
    if (ts.sums.mapped()) ts.sums.release();
}

void release_scratch() { std::vector<TaskScratch>().swap(scratch_of_threads); }

std::int64_t strip_room(std::int32_t m, bool tasks) {
  return m <= 0 ? 0 : strip_need(m, strip_rows(m, tasks));
}

std::int64_t once_sums_bytes(std::int32_t m, std::int32_t w) {
  if (m <= 0 || w <= 0) return 0;
  const std::int32_t qb = strip_rows(m, true);
  const std::int64_t bytes = 8 * static_cast<std::int64_t>(std::min(sum_groups, (m + qb - 1) / qb)) * m * w;
  return bytes > once_room_bytes ? 0 : bytes;
}

bool prepare_strips(std::int64_t count) {
  for (TaskScratch& ts : scratch_of_threads)
    if (count > 0 && ts.strip.try_take(count) == nullptr) return false;
  return true;
}

// ---- Plan

Plan plan_sweep(const Store& s) {
  const SparseBlock& sp = sparse;
  const std::int32_t nnode = sp.nnode, n = s.n;
  Plan plan;
  if (nnode < 1 || n < 1) return plan;
  plan.node_end.assign(static_cast<std::size_t>(n), 0);
  std::vector<std::int32_t> node_at(static_cast<std::size_t>(n), 0);
  for (std::int32_t k = 1; k <= nnode; ++k)
    for (std::int32_t j = sp.inode(k + 1) + 1; j <= sp.inode(k); ++j) {
      plan.node_end[static_cast<std::size_t>(j - 1)] = sp.inode(k);
      node_at[static_cast<std::size_t>(j - 1)] = k;
    }
  const auto nn = static_cast<std::size_t>(nnode) + 1;
  nodes_internal::WorkTree tree(nnode);
  for (std::int32_t k = nnode; k >= 1; --k) {  // children before parents
    const std::int32_t j2 = sp.inode(k);
    const double w = j2 - sp.inode(k + 1), b = static_cast<double>(s.count(j2));
    tree.add(k, w * w * w / 3 + b * w * w + b * b * w + 4 * b * b + 2000,
             s.count(j2) > 0 ? node_at[static_cast<std::size_t>(s.rows(j2)[0] - 1)] : 0);
  }
  const std::vector<std::int32_t>& parent = tree.parent;
  plan.total = tree.total;
  plan.own.assign(nn, 0.0);
  for (std::int32_t k = 1; k <= nnode; ++k) plan.own[static_cast<std::size_t>(k)] = tree.own(k);
  const double limit = tree.total * subtree_share;
  std::priority_queue<std::pair<double, std::int32_t>> heavy;
  for (std::int32_t k = 1; k <= nnode; ++k)
    if (parent[static_cast<std::size_t>(k)] == 0) heavy.emplace(tree.work[static_cast<std::size_t>(k)], k);
  const std::vector<char> in_top = tree.split(heavy, limit);
  // Subtrees, heaviest first (they start first); ties by the root.
  std::vector<std::int32_t> subtree_of(nn, -1);
  while (!heavy.empty()) {
    subtree_of[static_cast<std::size_t>(heavy.top().second)] = static_cast<std::int32_t>(plan.subtrees.size());
    plan.subtrees.emplace_back();
    plan.subtree_work.push_back(heavy.top().first);
    heavy.pop();
  }
  std::vector<std::int32_t> top_at(nn, -1);
  for (std::int32_t k = 1; k <= nnode; ++k) {  // parents before children: the processing order
    const auto uk = static_cast<std::size_t>(k);
    if (in_top[uk]) {
      const std::int32_t pk = parent[uk];
      top_at[uk] = static_cast<std::int32_t>(plan.top.size());
      plan.top.push_back(k);
      plan.top_parent.push_back(pk > 0 ? top_at[static_cast<std::size_t>(pk)] : -1);
      const double w = sp.inode(k) - sp.inode(k + 1), b = static_cast<double>(s.count(sp.inode(k)));
      plan.top_bytes.push_back(8.0 * w * (w + 2.0 * b));
      plan.top_sums.push_back(static_cast<double>(once_sums_bytes(static_cast<std::int32_t>(b), static_cast<std::int32_t>(w))));
      continue;
    }
    if (subtree_of[uk] < 0) subtree_of[uk] = subtree_of[static_cast<std::size_t>(parent[uk])];
    plan.subtrees[static_cast<std::size_t>(subtree_of[uk])].push_back(k);
  }
  return plan;
}

void light_for_team(Plan& plan, int team, bool once) {
  const double room = light_bytes * light_threads / std::max(team, light_threads);
  plan.top_light.assign(plan.top_bytes.size(), 0);
  for (std::size_t i = 0; i < plan.top_bytes.size(); ++i)
    plan.top_light[i] = plan.top_bytes[i] + (once ? plan.top_sums[i] : 0.0) <= room ? 1 : 0;
}

// ---- Buffers

void Buffer::release() {
  if (mapped_)
    munmap(p_, static_cast<std::size_t>(cap_) * sizeof(double));
  else
    delete[] p_;
  p_ = nullptr;
  cap_ = 0;
  mapped_ = false;
}

double* Buffer::try_take(std::int64_t count) {
  if (count <= cap_) return p_;
  release();
  if (count <= 0) return nullptr;
  // A large block (the widest supernodes' square, worked as one) takes the
  // place of the free memory of the C library's pools, as a large array
  // does (base::hold_large_block), instead of coming on top of it.
  if (8 * static_cast<std::uint64_t>(count) >= base::large_block_bytes) base::give_back_free_memory();
  p_ = new (std::nothrow) double[static_cast<std::size_t>(count)];
  if (p_ != nullptr) cap_ = count;
  return p_;
}

bool Buffer::reserve(std::int64_t count) {
  if (count <= cap_) return true;
  release();
  if (count <= 0) return true;
  // A small room comes from the pools, taken once like the large one: its
  // pages are those the pools keep resident, where a mapping of its own
  // would take them afresh.
  if (count < mapped_from) return try_take(count) != nullptr;
  void* p = mmap(nullptr, static_cast<std::size_t>(count) * sizeof(double), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  p_ = static_cast<double*>(p);
  cap_ = count;
  mapped_ = true;
  return true;
}

double* Buffer::take(std::int64_t rows, std::int64_t cols, const char* tag) {
  const std::int64_t count = std::max<std::int64_t>(rows, 0) * std::max<std::int64_t>(cols, 0);
  if (count == 0) return p_;
  double* p = try_take(count);
  if (p == nullptr) {
    const std::int32_t dims[2] = {static_cast<std::int32_t>(std::min<std::int64_t>(rows, 2147483647)),
                                  static_cast<std::int32_t>(std::min<std::int64_t>(cols, 2147483647))};
    trz_noalloc(1, tag, static_cast<std::int32_t>(std::string(tag).size()), 2, dims);
  }
  return p;
}

// ---- Symmetric products

namespace {

// The missing element (row, column) of a store form, met by any thread.
std::atomic<std::int64_t> missing{0};

}  // namespace

namespace {

// The values of a store form in column p at the rows q0..q1-1 (all after
// p) into out[(q - q0) * stride]: rows within the supernode of the column
// rows[p] at fixed places, the others found by a galloping search.
void column_values(const Sym& sym, std::int32_t p, std::int32_t q0, std::int32_t q1, double* out,
                   std::int64_t stride) {
  const Store& s = *sym.s;
  const std::int32_t k = sym.rows[p];
  const double* col = sym.sx + (s.v1[k - 1] - 1);
  const std::int32_t e = (*sym.node_end)[static_cast<std::size_t>(k - 1)];
  const std::int32_t* rows = sym.rows;
  std::int32_t q = q0;
  if (stride == 1 && q1 - q >= 32 && rows[q] <= e) {
    // The rows within the supernode: where they follow each other (the
    // later columns of a wide supernode worked by panels), one copy (a
    // short run is copied by the loop below).
    const std::int32_t qe = static_cast<std::int32_t>(std::upper_bound(rows + q, rows + q1, e) - rows);
    if (rows[qe - 1] - rows[q] == qe - 1 - q) {
      std::memcpy(out, col + (rows[q] - k - 1), sizeof(double) * static_cast<std::size_t>(qe - q));
      q = qe;
    }
  }
  for (; q < q1 && rows[q] <= e; ++q) out[(q - q0) * stride] = col[rows[q] - k - 1];
  if (q == q1) return;
  const std::int32_t* sub = s.rows(k);
  const std::int64_t len = s.count(k);
  std::int64_t pos = e - k;
  for (; q < q1; ++q) {
    const std::int64_t at = find_row(sub, len, pos, rows[q]);
    if (at < 0) {
      note_missing(rows[q], k);
      out[(q - q0) * stride] = 0.0;
      continue;
    }
    pos = at + 1;
    out[(q - q0) * stride] = col[at];
  }
}

double diagonal(const Sym& sym, std::int32_t p) {
  switch (sym.kind) {
    case Sym::Kind::lower:
      return sym.dscale * sym.a[p + p * sym.lda];
    case Sym::Kind::upper:
      return sym.dscale * sym.diag[p];
    case Sym::Kind::store:
      break;
  }
  return sym.dscale * sym.sd[sym.rows[p] - 1];
}

// The lower triangle (with the diagonal) of the symmetric tile of rows and
// columns q0..q1-1.
void fill_tile(const Sym& sym, std::int32_t q0, std::int32_t q1, double* t) {
  const std::int32_t nq = q1 - q0;
  for (std::int32_t q = q0; q < q1; ++q) {
    const std::int64_t c = q - q0;
    t[c + c * nq] = diagonal(sym, q);
    double* below = t + (c + 1) + c * nq;  // rows q+1..q1-1 of column q
    switch (sym.kind) {
      case Sym::Kind::lower:
        for (std::int32_t r = q + 1; r < q1; ++r) below[r - q - 1] = sym.a[r + q * sym.lda];
        break;
      case Sym::Kind::upper:
        for (std::int32_t r = q + 1; r < q1; ++r) below[r - q - 1] = sym.a[q + r * sym.lda];
        break;
      case Sym::Kind::store:
        if (q + 1 < q1) column_values(sym, q, q + 1, q1, below, 1);
        break;
    }
  }
}

}  // namespace

std::int64_t take_missing() { return missing.exchange(0); }

void note_missing(std::int32_t row, std::int32_t col) {
  std::int64_t none = 0;
  missing.compare_exchange_strong(none, (static_cast<std::int64_t>(row) << 32) | static_cast<std::uint32_t>(col));
}

namespace {


// The strips of a store form are gathered: room for count reals is taken
// for every thread that may run a block before any block starts. False
// when it cannot be had.
bool take_strips(std::int64_t count, bool tasks) {
  if (count <= 0) return true;
  const bool team = tasks && omp_in_parallel();
  std::vector<TaskScratch>& all = scratch_of_threads;
  const std::size_t first = team ? 0 : static_cast<std::size_t>(omp_get_thread_num());
  const std::size_t last = team ? all.size() : first + 1;
  for (std::size_t t = first; t < last; ++t)
    if (all[t].strip.try_take(count) == nullptr) return false;
  return true;
}

// C := beta C + alpha S B for a store form, each strip's columns gathered
// once: the strip's own block and the rows after it give the strip's rows
// (S(Q,Q) B(Q) + S(A,Q)' B(A), A the rows after the strip Q), and the same
// block gives the later rows their part S(A,Q) B(Q), added into one of
// the partial sums. The strips are dealt to the sums in turn, forwards and
// backwards, each sum takes its strips in order, and the sums are added in
// order at the end. False when the room cannot be had.
bool sym_times_once(const Sym& sym, std::int32_t w, double alpha, const double* b, std::int64_t ldb, double beta,
                    double* c, std::int64_t ldc, std::int32_t qb, std::int32_t nblk, bool tasks) {
  const std::int32_t m = sym.m;
  const std::int32_t ng = tasks ? std::min(sum_groups, nblk) : 1;
  const std::int64_t room = static_cast<std::int64_t>(ng) * m * w;
  if (room * static_cast<std::int64_t>(sizeof(double)) > once_room_bytes) return false;  // as once_sums_bytes
  // The calling thread's room for them, kept for the sweep: a fresh array
  // per call took its pages from the system every time (1.4 GB of them in
  // two iterates of four traits on 20,000 animals).
  double* const pg = my_scratch().sums.try_take(room);
  if (pg == nullptr) return false;
  const std::int64_t need = strip_need(m, qb);
  if (!take_strips(need, tasks)) return false;
  const double one = 1.0;
  const int iw = w, ild = static_cast<int>(ldb), ildc = static_cast<int>(ldc), im = m;
  for_blocks(ng, tasks, [&](std::int32_t g) {
    TaskScratch& ts = my_scratch();
    double* const part = pg + static_cast<std::int64_t>(g) * m * w;  // m x w
    std::fill(part, part + static_cast<std::int64_t>(m) * w, 0.0);
    for (std::int32_t ib = 0; ib < nblk; ++ib) {
      const std::int32_t round = ib / ng, at = ib % ng;
      if ((round % 2 == 0 ? at : ng - 1 - at) != g) continue;
      const std::int32_t q0 = ib * qb, q1 = std::min(m, q0 + qb), nq = q1 - q0, after = m - q1;
      double* tile = ts.tile.take(static_cast<std::int64_t>(nq) * nq, 1, "S22");
      fill_tile(sym, q0, q1, tile);
      const int inq = nq;
      dsymm_("L", "L", &inq, &iw, &alpha, tile, &inq, b + q0, &ild, &beta, c + q0, &ildc, 1, 1);
      if (after == 0) continue;
      double* cs = ts.strip.try_take(need);  // room taken above
      // The rows after the strip by pieces that fit the room.
      const std::int32_t piece = strip_piece(need, nq, after);
      for (std::int32_t a0 = q1; a0 < m; a0 += piece) {
        const std::int32_t a1 = std::min(m, a0 + piece), na = a1 - a0;
        for (std::int32_t q = q0; q < q1; ++q) column_values(sym, q, a0, a1, cs + static_cast<std::int64_t>(q - q0) * na, 1);
        const int ia = na;
        dgemm_("T", "N", &inq, &iw, &ia, &alpha, cs, &ia, b + a0, &ild, &one, c + q0, &ildc, 1, 1);
        dgemm_("N", "N", &ia, &iw, &inq, &alpha, cs, &ia, b + q0, &ild, &one, part + a0, &im, 1, 1);
      }
    }
  });
  // The partial sums added in order, by blocks of rows.
  const std::int32_t nrb = (m + 1023) / 1024;
  for_blocks(nrb, tasks, [&](std::int32_t rb) {
    const std::int32_t r0 = rb * 1024, r1 = std::min(m, r0 + 1024);
    for (std::int32_t j = 0; j < w; ++j) {
      double* cj = c + static_cast<std::int64_t>(j) * ldc;
      for (std::int32_t g = 0; g < ng; ++g) {
        const double* pj = pg + static_cast<std::int64_t>(g) * m * w + static_cast<std::int64_t>(j) * m;
        for (std::int32_t r = r0; r < r1; ++r) cj[r] += pj[r];
      }
    }
  });
  return true;
}

}  // namespace

bool sym_times(const Sym& sym, std::int32_t w, double alpha, const double* b, std::int64_t ldb, double beta, double* c,
               std::int64_t ldc, bool transposed_out, bool tasks, bool once) {
  const std::int32_t m = sym.m;
  if (m <= 0 || w <= 0) return true;
  const std::int32_t qb = strip_rows(m, tasks);
  const std::int32_t nblk = (m + qb - 1) / qb;
  const bool store = sym.kind == Sym::Kind::store;
  if (once && store && !transposed_out && sym_times_once(sym, w, alpha, b, ldb, beta, c, ldc, qb, nblk, tasks)) return true;
  const std::int64_t need = store ? strip_need(m, qb) : 0;
  if (!take_strips(need, tasks)) return false;
  const double one = 1.0, zero = 0.0;
  for_blocks(nblk, tasks, [&](std::int32_t ib) {
    const std::int32_t q0 = ib * qb, q1 = std::min(m, q0 + qb), nq = q1 - q0;
    TaskScratch& ts = my_scratch();
    double* tile = ts.tile.take(static_cast<std::int64_t>(nq) * nq + static_cast<std::int64_t>(nq) * w, 1, "S22");
    double* tmp = tile + static_cast<std::int64_t>(nq) * nq;
    fill_tile(sym, q0, q1, tile);
    double* out = transposed_out ? tmp : c + q0;
    const int ldo = static_cast<int>(transposed_out ? nq : ldc);
    const double bout = transposed_out ? zero : beta;
    const int inq = nq, iw = w, ild = static_cast<int>(ldb);
    dsymm_("L", "L", &inq, &iw, &alpha, tile, &inq, b + q0, &ild, &bout, out, &ldo, 1, 1);
    // The rows q0..q1-1 of the columns before q0, and the columns q0..q1-1
    // of the rows after q1 (used transposed).
    const double* rowpart = nullptr;
    const double* colpart = nullptr;
    int ldr = 1, ldcp = 1;
    const char* op_row = "N";
    const char* op_col = "T";
    const std::int32_t after = m - q1;
    switch (sym.kind) {
      case Sym::Kind::lower:
        rowpart = sym.a + q0;
        ldr = static_cast<int>(sym.lda);
        colpart = sym.a + q1 + static_cast<std::int64_t>(q0) * sym.lda;
        ldcp = static_cast<int>(sym.lda);
        break;
      case Sym::Kind::upper:
        rowpart = sym.a + static_cast<std::int64_t>(q0) * sym.lda;
        ldr = static_cast<int>(sym.lda);
        op_row = "T";
        colpart = sym.a + q0 + static_cast<std::int64_t>(q1) * sym.lda;
        ldcp = static_cast<int>(sym.lda);
        op_col = "N";
        break;
      case Sym::Kind::store: {
        // Gathered into the strip by pieces that fit its room: the rows
        // q0..q1-1 of columns p0..p1-1 before q0 (nq x np), then the
        // columns q0..q1-1 of rows a0..a1-1 after q1 (na x nq).
        double* strip = ts.strip.try_take(need);  // room taken above
        const int ldq = std::max(1, static_cast<int>(nq));
        const std::int32_t before_piece = strip_piece(need, nq, q0);
        for (std::int32_t p0 = 0; p0 < q0; p0 += before_piece) {
          const std::int32_t p1 = std::min(q0, p0 + before_piece);
          for (std::int32_t p = p0; p < p1; ++p)
            column_values(sym, p, q0, q1, strip + static_cast<std::int64_t>(p - p0) * nq, 1);
          const int k = p1 - p0;
          dgemm_("N", "N", &inq, &iw, &k, &alpha, strip, &ldq, b + p0, &ild, &one, out, &ldo, 1, 1);
        }
        const std::int32_t after_piece = strip_piece(need, nq, after);
        for (std::int32_t a0 = q1; a0 < m; a0 += after_piece) {
          const std::int32_t a1 = std::min(m, a0 + after_piece), na = a1 - a0;
          for (std::int32_t q = q0; q < q1; ++q)
            column_values(sym, q, a0, a1, strip + static_cast<std::int64_t>(q - q0) * na, 1);
          const int k = na;
          dgemm_("T", "N", &inq, &iw, &k, &alpha, strip, &k, b + a0, &ild, &one, out, &ldo, 1, 1);
        }
        break;
      }
    }
    if (q0 > 0 && rowpart != nullptr) {
      const int k = q0;
      if (op_row[0] == 'N')
        dgemm_("N", "N", &inq, &iw, &k, &alpha, rowpart, &ldr, b, &ild, &one, out, &ldo, 1, 1);
      else
        dgemm_("T", "N", &inq, &iw, &k, &alpha, rowpart, &ldr, b, &ild, &one, out, &ldo, 1, 1);
    }
    if (after > 0 && colpart != nullptr) {
      const int k = after;
      if (op_col[0] == 'T')
        dgemm_("T", "N", &inq, &iw, &k, &alpha, colpart, &ldcp, b + q1, &ild, &one, out, &ldo, 1, 1);
      else
        dgemm_("N", "N", &inq, &iw, &k, &alpha, colpart, &ldcp, b + q1, &ild, &one, out, &ldo, 1, 1);
    }
    if (transposed_out) {
      for (std::int32_t j = 0; j < w; ++j)
        for (std::int32_t q = q0; q < q1; ++q) {
          double& t = c[j + static_cast<std::int64_t>(q) * ldc];
          const double v = tmp[(q - q0) + static_cast<std::int64_t>(j) * nq];
          t = beta == 0.0 ? v : beta * t + v;
        }
    }
  });
  return true;
}

namespace {

// Rows p0..p1-1 of the product pair by pair; W > 0 fixes the width.
template <int W>
void pairs_rows(const Sym& sym, std::int32_t w_any, double alpha, const double* __restrict b, double* __restrict c,
                std::int32_t p0, std::int32_t p1) {
  constexpr int cap = W > 0 ? W : 64;
  const std::int32_t w = W > 0 ? W : w_any;
  const Store& s = *sym.s;
  const std::int32_t* rows = sym.rows;
  const std::int32_t m = sym.m;
  double acc[cap];
  for (std::int32_t p = p0; p < p1; ++p) {
    const std::int32_t k = rows[p];
    const double* col = sym.sx + (s.v1[k - 1] - 1);
    const std::int32_t e = (*sym.node_end)[static_cast<std::size_t>(k - 1)];
    const double* bp = b + static_cast<std::int64_t>(p) * w;
    double* cp = c + static_cast<std::int64_t>(p) * w;
    const double dp = alpha * sym.dscale * sym.sd[k - 1];
    for (std::int32_t j = 0; j < w; ++j) acc[j] = cp[j] + dp * bp[j];
    auto pair = [&](std::int32_t q, double z) {
      const double* bq = b + static_cast<std::int64_t>(q) * w;
      double* cq = c + static_cast<std::int64_t>(q) * w;
      for (std::int32_t j = 0; j < w; ++j) {
        cq[j] += z * bp[j];
        acc[j] += z * bq[j];
      }
    };
    std::int32_t q = p + 1;
    for (; q < m && rows[q] <= e; ++q) pair(q, alpha * col[rows[q] - k - 1]);
    if (q < m) {
      const std::int32_t* sub = s.rows(k);
      const std::int64_t len = s.count(k);
      std::int64_t pos = e - k;
      for (; q < m; ++q) {
        const std::int64_t at = find_row(sub, len, pos, rows[q]);
        if (at < 0) {
          note_missing(rows[q], k);
          continue;
        }
        pos = at + 1;
        pair(q, alpha * col[at]);
      }
    }
    for (std::int32_t j = 0; j < w; ++j) cp[j] = acc[j];
  }
}

void pairs_any(const Sym& sym, std::int32_t w, double alpha, const double* b, double* c, std::int32_t p0,
               std::int32_t p1) {
  switch (w) {
    case 1: return pairs_rows<1>(sym, w, alpha, b, c, p0, p1);
    case 2: return pairs_rows<2>(sym, w, alpha, b, c, p0, p1);
    case 3: return pairs_rows<3>(sym, w, alpha, b, c, p0, p1);
    case 4: return pairs_rows<4>(sym, w, alpha, b, c, p0, p1);
    case 5: return pairs_rows<5>(sym, w, alpha, b, c, p0, p1);
    case 6: return pairs_rows<6>(sym, w, alpha, b, c, p0, p1);
    case 7: return pairs_rows<7>(sym, w, alpha, b, c, p0, p1);
    case 8: return pairs_rows<8>(sym, w, alpha, b, c, p0, p1);
    default:
      break;
  }
  if (w <= 64) return pairs_rows<0>(sym, w, alpha, b, c, p0, p1);
  // Wider: in slices of at most 64 columns of b and c (held by rows with
  // w reals each), through a copy of each slice.
  for (std::int32_t j0 = 0; j0 < w; j0 += 64) {
    const std::int32_t wj = std::min(64, w - j0);
    const std::int32_t m = sym.m;
    std::vector<double> bs(static_cast<std::size_t>(m) * wj), cs(static_cast<std::size_t>(m) * wj);
    for (std::int32_t q = 0; q < m; ++q)
      for (std::int32_t j = 0; j < wj; ++j) {
        bs[static_cast<std::size_t>(q) * wj + j] = b[static_cast<std::int64_t>(q) * w + j0 + j];
        cs[static_cast<std::size_t>(q) * wj + j] = c[static_cast<std::int64_t>(q) * w + j0 + j];
      }
    pairs_rows<0>(sym, wj, alpha, bs.data(), cs.data(), p0, p1);
    for (std::int32_t q = 0; q < m; ++q)
      for (std::int32_t j = 0; j < wj; ++j) c[static_cast<std::int64_t>(q) * w + j0 + j] = cs[static_cast<std::size_t>(q) * wj + j];
  }
}

}  // namespace

void sym_times_pairs(const Sym& sym, std::int32_t w, double alpha, const double* b_rows, double* c_rows, bool tasks) {
  const std::int32_t m = sym.m;
  if (m <= 0 || w <= 0) return;
  const std::int64_t pairs = static_cast<std::int64_t>(m) * (m - 1) / 2;
  std::int32_t nch = tasks ? static_cast<std::int32_t>(std::min<std::int64_t>(16, pairs / 20000)) : 1;
  if (nch < 2) nch = 1;
  if (nch == 1) {
    pairs_any(sym, w, alpha, b_rows, c_rows, 0, m);
    return;
  }
  // Chunks of rows p0 = bound[c] .. bound[c+1]-1 with about equal pairs,
  // each with a partial product of its own, summed in order.
  std::vector<std::int32_t> bound(static_cast<std::size_t>(nch) + 1, m);
  bound[0] = 0;
  {
    std::int64_t acc = 0;
    std::int32_t c = 1;
    for (std::int32_t p = 0; p < m && c < nch; ++p) {
      acc += m - 1 - p;
      if (acc * nch >= pairs * c) bound[static_cast<std::size_t>(c++)] = p + 1;
    }
  }
  const std::int64_t size = static_cast<std::int64_t>(m) * w;
  double* part = my_scratch().partial.take(size * nch, 1, "S22");
  for_blocks(nch, tasks, [&](std::int32_t c) {
    double* cr = part + size * c;
    std::fill(cr, cr + size, 0.0);
    pairs_any(sym, w, alpha, b_rows, cr, bound[static_cast<std::size_t>(c)], bound[static_cast<std::size_t>(c) + 1]);
  });
  for (std::int32_t c = 0; c < nch; ++c) {
    const double* cr = part + size * c;
    for (std::int64_t i = 0; i < size; ++i) c_rows[i] += cr[i];
  }
}

// ---- Dense kernels

void trsm_rows(std::int32_t m, std::int32_t w, const double* l, std::int64_t ldl, double* b, std::int64_t ldb,
               bool tasks) {
  if (m <= 0 || w <= 0) return;
  const double one = 1.0;
  const int iw = w, il = static_cast<int>(ldl), ib = static_cast<int>(ldb);
  // Rows are solved independently of each other, so blocks of rows give the
  // same values as one call: about four blocks per thread of the team.
  const int team = tasks && omp_in_parallel() ? omp_get_num_threads() : 1;
  const std::int32_t rb = team > 1 ? std::max<std::int32_t>(64, (m + 4 * team - 1) / (4 * team)) : m;
  const std::int32_t nblk = (m + rb - 1) / rb;
  for_blocks(nblk, tasks, [&](std::int32_t k) {
    const std::int32_t r0 = nblk == 1 ? 0 : k * rb;
    const int mr = nblk == 1 ? m : std::min(rb, m - r0);
    dtrsm_("R", "L", "N", "N", &mr, &iw, &one, l, &il, b + r0, &ib, 1, 1, 1, 1);
  });
}

void trsm_cols_t(std::int32_t m, std::int32_t w, const double* l, std::int64_t ldl, double* b, std::int64_t ldb,
                 bool tasks) {
  if (m <= 0 || w <= 0) return;
  const double one = 1.0;
  const int iw = w, il = static_cast<int>(ldl), ib = static_cast<int>(ldb);
  const std::int32_t cb = 256;
  const std::int32_t nblk = tasks ? (m + cb - 1) / cb : 1;
  for_blocks(nblk, tasks, [&](std::int32_t k) {
    const std::int32_t c0 = nblk == 1 ? 0 : k * cb;
    const int mc = nblk == 1 ? m : std::min(cb, m - c0);
    dtrsm_("L", "L", "T", "N", &iw, &mc, &one, l, &il, b + static_cast<std::int64_t>(c0) * ldb, &ib, 1, 1, 1, 1);
  });
}

namespace {

// Subtracts the lower triangle of the n x n block x (leading dimension ldx)
// from the destination of sub_lower_product, rows and columns from off.
void apply_lower(std::int32_t n, const double* x, std::int64_t ldx, double* d, std::int64_t ldd, bool upper_dest,
                 double* dd) {
  for (std::int32_t j = 0; j < n; ++j) {
    if (upper_dest) {
      dd[j] -= x[j + j * ldx];
      for (std::int32_t i = j + 1; i < n; ++i) d[j + i * ldd] -= x[i + j * ldx];
    } else {
      for (std::int32_t i = j; i < n; ++i) d[i + j * ldd] -= x[i + j * ldx];
    }
  }
}

}  // namespace

void sub_lower_product(std::int32_t n, std::int32_t m, bool trans_a, const double* a, std::int64_t lda,
                       const double* b, std::int64_t ldb, double* d, std::int64_t ldd, bool upper_dest, double* dd,
                       bool tasks) {
  if (n <= 0 || m <= 0) return;
  const double one = 1.0, minus = -1.0, zero = 0.0;
  const char* ta = trans_a ? "T" : "N";
  const int ila = static_cast<int>(lda), ilb = static_cast<int>(ldb), ild = static_cast<int>(ldd);
  auto a_rows = [&](std::int32_t i0) { return trans_a ? a + static_cast<std::int64_t>(i0) * lda : a + i0; };
  if (n > 2 * pair_block) {
    // Blocks (I, J), I >= J, of the lower triangle, each its own task.
    const std::int32_t nb = (n + pair_block - 1) / pair_block;
    std::vector<std::pair<std::int32_t, std::int32_t>> blocks;
    for (std::int32_t j = 0; j < nb; ++j)
      for (std::int32_t i = j; i < nb; ++i) blocks.emplace_back(i, j);
    for_blocks(static_cast<std::int32_t>(blocks.size()), tasks, [&](std::int32_t k) {
      const auto [bi, bj] = blocks[static_cast<std::size_t>(k)];
      const std::int32_t i0 = bi * pair_block, j0 = bj * pair_block;
      const int ni = std::min(pair_block, n - i0), nj = std::min(pair_block, n - j0), im = m;
      if (bi != bj) {
        if (upper_dest)
          dgemm_("T", trans_a ? "N" : "T", &nj, &ni, &im, &minus, b + static_cast<std::int64_t>(j0) * ldb, &ilb,
                 a_rows(i0), &ila, &one, d + j0 + static_cast<std::int64_t>(i0) * ldd, &ild, 1, 1);
        else
          dgemm_(ta, "N", &ni, &nj, &im, &minus, a_rows(i0), &ila, b + static_cast<std::int64_t>(j0) * ldb, &ilb, &one,
                 d + i0 + static_cast<std::int64_t>(j0) * ldd, &ild, 1, 1);
        return;
      }
      double* x = my_scratch().tile.take(ni, ni, "S22");
      dgemm_(ta, "N", &ni, &ni, &im, &one, a_rows(i0), &ila, b + static_cast<std::int64_t>(i0) * ldb, &ilb, &zero, x,
             &ni, 1, 1);
      apply_lower(ni, x, ni, d + i0 + static_cast<std::int64_t>(i0) * ldd, ldd, upper_dest,
                  upper_dest ? dd + i0 : nullptr);
    });
    return;
  }
  // A small result: partial products over chunks of the inner extent,
  // summed in order.
  std::int32_t nch = 1;
  if (tasks && static_cast<double>(m) * n * n > 4e6) nch = std::min(max_chunks, (m + inner_chunk - 1) / inner_chunk);
  const std::int32_t chunk = (m + nch - 1) / nch;
  const std::int64_t nn = static_cast<std::int64_t>(n) * n;
  double* part = my_scratch().partial.take(nn * nch, 1, "S22");
  const int in = n;
  // Only the blocks of the lower triangle are formed (blocks of
  // lower_block columns; the strictly upper blocks of a partial product
  // are never read).
  const std::int32_t nb = (n + lower_block - 1) / lower_block;
  auto blocks_of = [&](auto&& f) {
    for (std::int32_t bj = 0; bj < nb; ++bj)
      for (std::int32_t bi = bj; bi < nb; ++bi) {
        const std::int32_t i0 = bi * lower_block, j0 = bj * lower_block;
        f(i0, j0, std::min(lower_block, n - i0), std::min(lower_block, n - j0));
      }
  };
  for_blocks(nch, tasks, [&](std::int32_t c) {
    const std::int32_t k0 = c * chunk;
    const int km = std::min(chunk, m - k0);
    double* x = part + nn * c;
    if (km <= 0) {
      std::fill(x, x + nn, 0.0);
      return;
    }
    const double* ac = trans_a ? a + k0 : a + static_cast<std::int64_t>(k0) * lda;
    if (nb == 1) {
      dgemm_(ta, "N", &in, &in, &km, &one, ac, &ila, b + k0, &ilb, &zero, x, &in, 1, 1);
      return;
    }
    blocks_of([&](std::int32_t i0, std::int32_t j0, int ni, int nj) {
      const double* ai = trans_a ? ac + static_cast<std::int64_t>(i0) * lda : ac + i0;
      dgemm_(ta, "N", &ni, &nj, &km, &one, ai, &ila, b + k0 + static_cast<std::int64_t>(j0) * ldb, &ilb, &zero,
             x + i0 + static_cast<std::int64_t>(j0) * n, &in, 1, 1);
    });
  });
  // The partial products summed in order, a column block per task.
  if (nch > 1)
    for_blocks(nb, tasks, [&](std::int32_t bj) {
      const std::int32_t j0 = bj * lower_block, nj = std::min(lower_block, n - j0);
      for (std::int32_t j = j0; j < j0 + nj; ++j)
        for (std::int32_t c = 1; c < nch; ++c) {
          double* to = part + j0 + static_cast<std::int64_t>(j) * n;
          const double* from = to + nn * c;
          for (std::int32_t i = 0; i < n - j0; ++i) to[i] += from[i];
        }
    });
  apply_lower(n, part, n, d, ldd, upper_dest, dd);
}

int inverse_of_factor(std::int32_t n, double* d, std::int64_t ldd, bool tasks) {
  if (n <= 0) return 0;
  const int ild = static_cast<int>(ldd);
  int info = 0;
  constexpr std::int32_t panel = 256;
  if (!tasks || n <= 2 * panel) {
    const int in = n;
    dpotri_("L", &in, d, &ild, &info, 1);
    return info;
  }
  // Panels from the last columns to the first: with K the panel's columns
  // and T the columns after it (whose inverse is final), S = L(T,K)
  // L(K,K)^-1, Z(T,K) = -Z(T,T) S and Z(K,K) = (L(K,K) L(K,K)')^-1 -
  // Z(T,K)' S.
  Buffer fbuf;
  double* f = fbuf.take(n, panel, "F21");
  for (std::int32_t c1 = n; c1 > 0;) {
    const std::int32_t c0 = std::max(0, c1 - panel), w = c1 - c0, m = n - c1;
    double* lkk = d + c0 + static_cast<std::int64_t>(c0) * ldd;
    double* s = d + c1 + static_cast<std::int64_t>(c0) * ldd;
    if (m > 0) {
      trsm_rows(m, w, lkk, ldd, s, ldd, tasks);
      Sym z;
      z.kind = Sym::Kind::lower;
      z.m = m;
      z.a = d + c1 + static_cast<std::int64_t>(c1) * ldd;
      z.lda = ldd;
      sym_times(z, w, -1.0, s, ldd, 0.0, f, m, false, tasks);
    }
    const int iw = w;
    dpotri_("L", &iw, lkk, &ild, &info, 1);
    if (info != 0) return info > 0 ? c0 + info : info;
    if (m > 0) {
      sub_lower_product(w, m, true, f, m, s, ldd, lkk, ldd, false, nullptr, tasks);
      for (std::int32_t j = 0; j < w; ++j)
        std::memcpy(s + static_cast<std::int64_t>(j) * ldd, f + static_cast<std::int64_t>(j) * m,
                    sizeof(double) * static_cast<std::size_t>(m));
    }
    c1 = c0;
  }
  return 0;
}

int dense_inverse_of_factor(std::int32_t n, double* d, std::int64_t ldd) {
  int info = 0;
  prepare_scratch(team_size());
  run_in_team([&] { info = inverse_of_factor(n, d, ldd, true); });
  release_scratch();
  return info;
}

namespace {

constexpr std::int32_t unblocked_max = 48;

// The backward step of the factorisation of a block of order up to
// unblocked_max, column by column from the last.
void chol_backward_small(std::int32_t n, double* d, std::int64_t ldd, double* wd) {
  double t[unblocked_max * unblocked_max], w[unblocked_max * unblocked_max];
  auto T = [&](std::int32_t i, std::int32_t j) -> double& { return t[i + j * n]; };
  auto W = [&](std::int32_t i, std::int32_t j) -> double& { return w[i + j * n]; };
  for (std::int32_t j = 0; j < n; ++j) {
    W(j, j) = wd[j];
    T(j, j) = d[j + j * ldd];
    for (std::int32_t i = j + 1; i < n; ++i) {
      T(i, j) = d[i + j * ldd];
      W(i, j) = d[j + i * ldd];
    }
  }
  W(n - 1, n - 1) = 0.5 * W(n - 1, n - 1) / T(n - 1, n - 1);
  for (std::int32_t kr = n - 2; kr >= 0; --kr) {
    // Column kr reduced every later column of the block: carry the
    // adjoints of those (final) columns back to it, the diagonal twice.
    for (std::int32_t k1 = kr + 1; k1 < n; ++k1) {
      double s = 0;
      for (std::int32_t i = k1; i < n; ++i) s += W(i, k1) * T(i, kr);
      W(k1, kr) -= s;
      const double f = T(k1, kr);
      for (std::int32_t i = k1; i < n; ++i) W(i, kr) -= f * W(i, k1);
    }
    const double dk = T(kr, kr);
    double s = 0;
    for (std::int32_t i = kr + 1; i < n; ++i) {
      W(i, kr) /= dk;
      s += T(i, kr) * W(i, kr);
    }
    W(kr, kr) = 0.5 * (W(kr, kr) - s) / dk;
  }
  for (std::int32_t j = 0; j < n; ++j) {
    wd[j] = W(j, j);
    for (std::int32_t i = j + 1; i < n; ++i) d[j + i * ldd] = W(i, j);
  }
}


// Blocks of this order and more, when tasks are asked for, go by tiles of
// tile_order: one task per tile kernel, ordered by the tiles each reads and
// writes, so that the work of a tile column starts as soon as the columns
// it reads are final instead of a fork and a join per stage. The tiles and
// the order of every sum depend only on n: the same results in one thread
// (the kernels in the order they are made) as in a team.
constexpr std::int32_t tile_order = 256;
constexpr std::int32_t tiles_from = 4 * tile_order;

// With tiles t of the block (t = 0 .. nt-1, the last one short), taken from
// the last: for every tile row i after k,
//   W(i,k) -= sum over j > k of G(i,j) L(j,k)     (j from the last, G the
//             final adjoints with the diagonal twice; held transposed),
//   W(i,k) := W(i,k) L(k,k)^-1,  P(i) = W(i,k)' L(i,k);
// then W(k,k) -= lower(P(k+1) + ... + P(nt-1)), and block k on its own.
// The diagonal tiles of G are copied out whole (symmetric) once final.
void chol_backward_tiles(std::int32_t n, double* d, std::int64_t ldd, double* wd) {
  const std::int32_t nb = tile_order, nt = (n + nb - 1) / nb;
  const auto tile_size = static_cast<std::int64_t>(nb) * nb;
  Buffer gbuf, pbuf;
  double* const g = gbuf.take(tile_size, nt, "S22");
  double* const p = pbuf.take(tile_size, nt, "S22");
  // One token per tile of the block (the tiles above the diagonal hold
  // the adjoints W transposed), per diagonal tile of G and per product P.
  std::vector<char> tokens(static_cast<std::size_t>(nt) * (nt + 2));
  [[maybe_unused]] char* const td = tokens.data();
  [[maybe_unused]] char* const tg = td + static_cast<std::size_t>(nt) * nt;
  [[maybe_unused]] char* const tp = tg + nt;
  const int ild = static_cast<int>(ldd), inb = nb;
  const double one = 1.0, minus = -1.0, zero = 0.0;
  auto order = [n, nb](std::int32_t t) { return std::min(nb, n - t * nb); };
  auto at = [d, ldd, nb](std::int32_t i, std::int32_t j) {
    return d + static_cast<std::int64_t>(j) * nb * ldd + static_cast<std::int64_t>(i) * nb;
  };
  auto gt = [g, tile_size](std::int32_t t) { return g + tile_size * t; };
  auto pt = [p, tile_size](std::int32_t t) { return p + tile_size * t; };
  PhaseProgress* const progress = PhaseProgress::active();
  // Half the multiply-adds: the units of the phase are those of the
  // factorisation.
  auto done = [progress](double mk, double mi, double mj) {
    if (progress != nullptr) progress->partial_point(0.5 * mk * mi * mj);
  };
  // W(i,k)' -= L(j,k)' G(j,i), G(j,i) = W(i,j)' held at (j,i) for j < i,
  // W(j,i) held transposed at (i,j) for j > i, the copy of tile i for j = i.
  auto term = [=](std::int32_t k, std::int32_t i, std::int32_t j) {
    const int mk = order(k), mi = order(i), mj = order(j);
    if (j == i)
      dgemm_("T", "N", &mk, &mi, &mj, &minus, at(j, k), &ild, gt(i), &inb, &one, at(k, i), &ild, 1, 1);
    else if (j < i)
      dgemm_("T", "N", &mk, &mi, &mj, &minus, at(j, k), &ild, at(j, i), &ild, &one, at(k, i), &ild, 1, 1);
    else
      dgemm_("T", "T", &mk, &mi, &mj, &minus, at(j, k), &ild, at(i, j), &ild, &one, at(k, i), &ild, 1, 1);
    done(mk, mi, mj);
  };
  auto solve = [=](std::int32_t k, std::int32_t i) {
    const int mk = order(k), mi = order(i);
    dtrsm_("L", "L", "T", "N", &mk, &mi, &one, at(k, k), &ild, at(k, i), &ild, 1, 1, 1, 1);
    dgemm_("N", "N", &mk, &mk, &mi, &one, at(k, i), &ild, at(i, k), &ild, &zero, pt(i), &inb, 1, 1);
    done(mk, mk, 1.5 * mi);
  };
  auto diagonal = [=](std::int32_t k) {
    const std::int32_t mk = order(k);
    if (k + 1 < nt) {
      // The products summed in order into P(k), lower triangles only.
      double* x = pt(k);
      for (std::int32_t c = 0; c < mk; ++c) {
        double* xc = x + static_cast<std::int64_t>(c) * nb;
        const double* first = pt(k + 1) + static_cast<std::int64_t>(c) * nb;
        for (std::int32_t r = c; r < mk; ++r) xc[r] = first[r];
        for (std::int32_t i = k + 2; i < nt; ++i) {
          const double* from = pt(i) + static_cast<std::int64_t>(c) * nb;
          for (std::int32_t r = c; r < mk; ++r) xc[r] += from[r];
        }
      }
      apply_lower(mk, x, nb, at(k, k), ldd, true, wd + static_cast<std::int64_t>(k) * nb);
    }
    chol_backward(mk, at(k, k), ldd, wd + static_cast<std::int64_t>(k) * nb, false);
    done(mk, mk, mk / 3.0);
    // The final adjoints of tile k as a whole symmetric tile, the
    // diagonal twice.
    const double* dk = at(k, k);
    double* gk = gt(k);
    for (std::int32_t c = 0; c < mk; ++c) {
      gk[c + static_cast<std::int64_t>(c) * nb] = 2.0 * wd[static_cast<std::int64_t>(k) * nb + c];
      for (std::int32_t r = c + 1; r < mk; ++r)
        gk[r + static_cast<std::int64_t>(c) * nb] = gk[c + static_cast<std::int64_t>(r) * nb] =
            dk[c + static_cast<std::int64_t>(r) * ldd];
    }
  };
  const bool team = omp_in_parallel() && omp_get_num_threads() > 1;
  // A stop raised by the kernel of a diagonal tile (a buffer of its own
  // that cannot be had) is kept, later diagonal tiles are skipped, and the
  // stop is raised again once every task has ended.
  FirstStop stop;
  auto guarded_diagonal = [&](std::int32_t k) { stop.run([&] { diagonal(k); }); };
  if (!team) {
    for (std::int32_t k = nt - 1; k >= 0; --k) {
      for (std::int32_t i = k + 1; i < nt; ++i) {
        for (std::int32_t j = nt - 1; j > k; --j) term(k, i, j);
        solve(k, i);
      }
      guarded_diagonal(k);
      stop.rethrow();
    }
    return;
  }
  // The terms of a tile column are made one level j at a time across all
  // its tiles i (each tile still takes its terms from the last j on, as in
  // one thread): tasks made one after the other are then independent, so
  // the team keeps all its threads busy also when the runtime, holding
  // many waiting tasks, runs each new one at once instead of queueing it.
  // Made tile by tile, each tile's chain of terms would follow each other
  // and only a dozen chains fit among the tasks the runtime holds.
#pragma omp taskgroup
  {
    for (std::int32_t k = nt - 1; k >= 0; --k) {
      for (std::int32_t j = nt - 1; j > k; --j)
        for (std::int32_t i = k + 1; i < nt; ++i) {
          [[maybe_unused]] char* const read = j == i ? tg + i : j < i ? td + static_cast<std::size_t>(j) * nt + i
                                                     : td + static_cast<std::size_t>(i) * nt + j;
#pragma omp task depend(in : read[0]) depend(inout : td[static_cast<std::size_t>(k) * nt + i]) firstprivate(k, i, j)
          term(k, i, j);
        }
      for (std::int32_t i = k + 1; i < nt; ++i) {
#pragma omp task depend(inout : td[static_cast<std::size_t>(k) * nt + i], tp[i]) firstprivate(k, i)
        solve(k, i);
      }
#pragma omp task depend(iterator(t = k + 1 : nt), in : tp[t]) \
    depend(inout : td[static_cast<std::size_t>(k) * nt + k], tp[k], tg[k]) firstprivate(k)
      guarded_diagonal(k);
    }
  }
  stop.rethrow();
}

}  // namespace

void chol_backward(std::int32_t n, double* d, std::int64_t ldd, double* wd, bool tasks) {
  if (n <= 0) return;
  if (n <= unblocked_max) {
    chol_backward_small(n, d, ldd, wd);
    return;
  }
  if (tasks && n >= tiles_from) {
    chol_backward_tiles(n, d, ldd, wd);
    return;
  }
  // Panels from the last columns to the first. With K the panel's columns
  // and T the later ones (adjoints final): W(T,K) -= G L(T,K), G the
  // adjoints of block T with the diagonal twice; W(T,K) := W(T,K) L(K,K)^-1;
  // W(K,K) -= lower(W(T,K)' L(T,K)); then block K on its own.
  const std::int32_t panel = tasks ? 256 : unblocked_max;
  for (std::int32_t c1 = n; c1 > 0;) {
    const std::int32_t c0 = std::max(0, c1 - panel), w = c1 - c0, m = n - c1;
    double* lkk = d + c0 + static_cast<std::int64_t>(c0) * ldd;
    if (m > 0) {
      double* wt = d + c0 + static_cast<std::int64_t>(c1) * ldd;  // W(T,K)' (w x m)
      const double* ltk = d + c1 + static_cast<std::int64_t>(c0) * ldd;
      Sym g;
      g.kind = Sym::Kind::upper;
      g.m = m;
      g.a = d + c1 + static_cast<std::int64_t>(c1) * ldd;
      g.lda = ldd;
      g.diag = wd + c1;
      g.dscale = 2.0;
      sym_times(g, w, -1.0, ltk, ldd, 1.0, wt, ldd, true, tasks);
      trsm_cols_t(m, w, lkk, ldd, wt, ldd, tasks);
      sub_lower_product(w, m, false, wt, ldd, ltk, ldd, lkk, ldd, true, wd + c0, tasks);
    }
    chol_backward(w, lkk, ldd, wd + c0, false);
    c1 = c0;
  }
}

}  // namespace tarsil::nodes_sweep
