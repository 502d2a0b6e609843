// What the supernodal sparse inverse and the backward differentiation of the
// supernodal factor share. Internal to src/linalg/.
//
// Both sweep the supernodes from the last columns to the first: a supernode
// reads the finished results of the columns of its rows below (all of them
// ancestors in the supernode tree) and writes only its own columns. So the
// tree is cut as for the factorisation, into many small subtrees and a top
// region of their ancestors, and the sweep runs the other way round: the
// top region first, supernode by supernode with tasks inside the large
// ones (or, where asked, the light ones side by side as their parents
// end), then the subtrees in parallel, each from its root down in one
// thread. Nothing of length n is cleared per supernode: the rows of a
// supernode are found by merging sorted row lists, never through a map of
// all rows.
//
// The team has one thread per nodes_internal::team_work_per_thread of the
// tree's work (a small sweep runs in one thread); a long sweep writes
// progress lines from the walking thread.
//
// The dense kernels below work on column-major blocks (0-based, leading
// dimensions given). Their task partition depends only on the sizes, never
// on the number of threads, and every sum is formed in a fixed order, so the
// results are the same to the last bit for any number of threads.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "linalg/nodes_internal.h"
#include "services/progress.h"
#include "services/threads.h"

namespace tarsil::nodes_sweep {

using nodes_internal::Store;

// ---- The tree and the schedule

struct Plan {
  std::vector<std::int32_t> node_end;               // node_end[j-1]: last column of the supernode of column j
  std::vector<std::int32_t> top;                    // top-region supernodes, last columns first
  std::vector<std::vector<std::int32_t>> subtrees;  // each from its root down (last columns first)
  // Work (operations and entries, as for the cut) of each supernode alone
  // (own[k]), of each subtree, and of all.
  std::vector<double> own, subtree_work;
  double total = 0;
  // For top[i]: the place in top of its parent (-1 for a root), the bytes
  // of its work arrays (its square and two blocks of its rows below), and
  // whether they are light enough to be worked beside others
  // (light_for_team).
  std::vector<std::int32_t> top_parent;
  // top_sums: the bytes of the partial sums that its product with the
  // block of its rows below takes when gathered once (once_sums_bytes).
  std::vector<double> top_bytes, top_sums;
  std::vector<char> top_light;
};

// The room of the work arrays of the light supernodes worked side by side:
// at most light_bytes for each of light_threads threads, shared by more
// threads where a team has more, so that the supernodes worked beside each
// other hold no more memory at 16 threads than at 4.
inline constexpr double light_bytes = 32.0 * (1 << 20);
inline constexpr int light_threads = 4;
// Marks the light supernodes of the top region for a sweep by a team of
// team threads: those whose work arrays take at most light_bytes
// light_threads / team (light_bytes up to light_threads threads), with
// the partial sums of their products where once is set (the sweep forms
// them gathered once: these sums, up to sum_groups blocks of the rows
// below, took several times the other work arrays, and 16 threads held
// 0.2 GB more than 4 on four traits of 20,000 animals).
void light_for_team(Plan& plan, int team, bool once = false);

// The cut for the partition in sparse.nnode / sparse.inode (checked against
// the structure by the caller). The cut depends only on the structure.
Plan plan_sweep(const Store& s);

// Threads of the sweep: by its work, from 1 (a sweep too small to gain
// from a team, or inside a parallel region) to OpenMP's maximum.
int team_size(const Plan& plan);
// The team for the dense kernels of one block: 1 inside a parallel region,
// else OpenMP's maximum.
int team_size();

// Runs node(k, in_top) for every supernode in the order of the plan: the
// top region in the calling thread (node may open tasks), then the
// subtrees as tasks of a team of team threads, each subtree in one thread.
// A stop raised anywhere ends the sweep and is raised again after it. A
// long sweep shows its progress as phase ("backward differentiation of the
// factor").
//
// With concurrent_top, the light supernodes of the top region run as tasks
// of their own, each as soon as its parent has ended (node must then keep
// the work arrays of a top-region supernode to itself); the others in turn
// in the calling thread once every earlier one has ended. A supernode
// reads only the final results of its ancestors, so the results are the
// same.
//
// top_done() is called in the calling thread between the two parts, when no
// supernode of the top region is running any more: the top region's work
// arrays, sized by its largest fronts, are given back there before every
// thread of the team takes arrays of its own for the subtrees.
struct NothingAfterTop {
  void operator()() const {}
};
template <class F, class G = NothingAfterTop>
void run_sweep(const Plan& plan, int team, std::string_view phase, F&& node, bool concurrent_top = false,
               G&& top_done = G{}) {
  PhaseProgress progress(phase, plan.total);
  FirstStop stop;
  auto guarded = [&](std::int32_t k, bool in_top) { stop.run([&] { node(k, in_top); }); };
  const auto nsub = static_cast<std::int32_t>(plan.subtrees.size());
  run_with_team(team, [&] {
    progress.report_from_this_thread();
    const bool concurrent = concurrent_top && omp_in_parallel() && omp_get_num_threads() > 1;
    const auto ntop = static_cast<std::int32_t>(plan.top.size());
    std::vector<char> ended(static_cast<std::size_t>(std::max<std::int32_t>(ntop, 1)));
    [[maybe_unused]] char* const tok = ended.data();
    for (std::int32_t i = 0; i < ntop; ++i) {
      const std::int32_t k = plan.top[static_cast<std::size_t>(i)];
      const std::int32_t up = plan.top_parent[static_cast<std::size_t>(i)];
      if (concurrent && plan.top_light[static_cast<std::size_t>(i)]) {
        if (up >= 0) {
#pragma omp task depend(in : tok[up]) depend(out : tok[i]) firstprivate(k) default(shared)
          {
            guarded(k, true);
            progress.point(plan.own[static_cast<std::size_t>(k)]);
          }
        } else {
#pragma omp task depend(out : tok[i]) firstprivate(k) default(shared)
          {
            guarded(k, true);
            progress.point(plan.own[static_cast<std::size_t>(k)]);
          }
        }
        continue;
      }
      if (concurrent) {
#pragma omp taskwait
      }
      guarded(k, true);
      progress.point(plan.own[static_cast<std::size_t>(k)]);
    }
    if (concurrent) {
#pragma omp taskwait
    }
    top_done();
    // A few tasks per thread, each taking every so many subtrees (heaviest
    // first), so that the loads even out without a task per subtree.
    const std::int32_t ntasks = std::max<std::int32_t>(1, std::min<std::int32_t>(nsub, 8 * team));
    if (nsub > 0 && !stop.stopped()) {
#pragma omp taskloop grainsize(1) default(shared)
      for (std::int32_t t = 0; t < ntasks; ++t)
        for (std::int32_t i = t; i < nsub; i += ntasks) {
          for (std::int32_t k : plan.subtrees[static_cast<std::size_t>(i)]) guarded(k, false);
          progress.point(plan.subtree_work[static_cast<std::size_t>(i)]);
        }
    }
  });
  stop.rethrow();
}

// Runs f(0..count-1): as tasks of the current team when asked and a team
// is there, else in order in the calling thread. A stop raised by a task is
// kept and raised again once every task has ended.
template <class F>
void for_blocks(std::int32_t count, bool tasks, F&& f) {
  if (count <= 0) return;
  PhaseProgress* const progress = PhaseProgress::active();
  if (!tasks || count == 1 || !omp_in_parallel() || omp_get_num_threads() < 2) {
    for (std::int32_t i = 0; i < count; ++i) {
      f(i);
      // The blocks of a top-region supernode are coarse points; those of
      // a supernode of a subtree are not.
      if (progress != nullptr && tasks) progress->check();
    }
    return;
  }
  FirstStop stop;
#pragma omp taskloop grainsize(1) default(shared)
  for (std::int32_t i = 0; i < count; ++i)
    stop.run([&] {
      f(i);
      if (progress != nullptr) progress->check();
    });
  stop.rethrow();
}

// Runs f() in the calling thread with a team of threads ready for the tasks
// of the dense kernels (none opened inside a parallel region or with one
// thread). A stop raised by f is raised again after the team has ended.
template <class F>
void run_in_team(F&& f) {
  const int team = team_size();
  if (team < 2) {
    f();
    return;
  }
  run_with_team(team, f);
}

// ---- Growable work buffers

// A buffer of reals that grows as needed. take() returns room for count
// reals; when the room cannot be had, a required buffer reports through
// trz_noalloc under its tag with the two extents and stops the run, an
// optional one returns nullptr (its user takes another road).
//
// reserve(count) gives it room for count reals mapped on its own, outside
// the C library's pools, whose pages the system hands over only as they are
// written and takes back whole at release: a buffer that one thread reuses
// for blocks of many sizes (the light supernodes of the sweep's top region
// worked side by side) then neither grows in steps that leave free blocks
// in the pools nor takes its pages afresh for every block.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : p_(o.p_), cap_(o.cap_), mapped_(o.mapped_) {
    o.p_ = nullptr;
    o.cap_ = 0;
    o.mapped_ = false;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      release();
      std::swap(p_, o.p_);
      std::swap(cap_, o.cap_);
      std::swap(mapped_, o.mapped_);
    }
    return *this;
  }
  ~Buffer() { release(); }
  double* take(std::int64_t rows, std::int64_t cols, const char* tag);
  double* try_take(std::int64_t count);
  // False when the room cannot be had (the buffer then grows as before).
  // A room of fewer than mapped_from reals (8 MB) is taken from the pools
  // instead, once as well.
  bool reserve(std::int64_t count);
  static constexpr std::int64_t mapped_from = (std::int64_t{8} << 20) / 8;
  bool mapped() const { return mapped_; }
  void release();

 private:
  double* p_ = nullptr;
  std::int64_t cap_ = 0;
  bool mapped_ = false;
};

// Scratch of one thread for the tasks of the dense kernels, and the partial
// sums of the products it starts (sym_times).
struct TaskScratch {
  Buffer tile, strip, partial, sums;
};

// Scratch of every thread of the team, indexed by the OpenMP thread number:
// made ready for a team before a sweep, released after it.
void prepare_scratch(int threads);
// The room of one strip of the product below with a store form of order m,
// and that room taken for every thread beforehand (false when it cannot be
// had), so that supernodes worked side by side never move a strip.
std::int64_t strip_room(std::int32_t m, bool tasks);
// The bytes of the partial sums of sym_times with once, as tasks, for a
// store form of order m and w columns (0 when they would not fit
// once_room_bytes, and the strips are gathered twice).
std::int64_t once_sums_bytes(std::int32_t m, std::int32_t w);
bool prepare_strips(std::int64_t count);
// Gives back the strips and the partial sums of every thread (none of
// them in use).
void release_strips();
// Gives back the partial sums of the calling thread: a light supernode
// worked beside others in arrays of its own gives its sums back as it
// ends, so that they do not stay with every thread that ran one.
void release_own_sums();
// The partial sums of the calling thread given room for count reals mapped
// on their own (Buffer::reserve), kept until released: the light
// supernodes a thread works one after another reuse them.
bool reserve_own_sums(std::int64_t count);
// Gives back the partial sums of every thread that holds such room (none
// of them in use).
void release_reserved_sums();
void release_scratch();

// ---- Rows of the store

// Position of a row in a column's ascending row list (nodes_internal.h).
using nodes_internal::find_row;

// The first element that a store form below did not find in the structure
// since the last call (row << 32 | column), 0 when none was missing.
std::int64_t take_missing();
// Notes such an element (any thread).
void note_missing(std::int32_t row, std::int32_t col);

// Finds the rows r[0..m) among rows[0..nr) (both ascending) and calls
// put(t, p) for r[t] = rows[p]; false when a row is not among them.
template <class F>
bool merge_rows(const std::int32_t* r, std::int64_t m, const std::int32_t* rows, std::int32_t nr, F&& put) {
  std::int32_t p = 0;
  for (std::int64_t t = 0; t < m; ++t) {
    while (p < nr && rows[p] < r[t]) ++p;
    if (p == nr || rows[p] != r[t]) return false;
    put(t, p++);
  }
  return true;
}

// ---- A symmetric matrix of order m seen by strips of rows

// Either a dense block (its lower triangle, or its strict upper triangle
// holding the transpose of the lower one with the diagonal in a vector of
// its own), or the rows rows[0..m) of a symmetric matrix held in the store
// (diagonal d, elements below it x, both in the layout of the store). The
// diagonal is taken times dscale.
struct Sym {
  enum class Kind { lower, upper, store } kind = Kind::lower;
  std::int32_t m = 0;
  const double* a = nullptr;  // dense forms
  std::int64_t lda = 0;
  const double* diag = nullptr;  // upper form: the diagonal
  double dscale = 1.0;
  const Store* s = nullptr;  // store form
  const std::vector<std::int32_t>* node_end = nullptr;
  const std::int32_t* rows = nullptr;
  const double* sd = nullptr;  // d(j) at sd[j-1]
  const double* sx = nullptr;  // x at the positions of the store (0-based)
};

// C := beta C + alpha S B, B and C of m x w. With transposed output, ct
// (w x m, leading dimension ldc) receives beta ct + alpha (S B)'. Blocks of
// qb rows, as tasks when tasks is set (128 rows; from tall_strips_from rows
// on, 16, 32, ... blocks of at most 256 rows), the diagonal tile of each
// gathered as its lower triangle. Returns false (nothing done) when the
// strips of a store form cannot be had; the caller then takes the
// element-wise road.
inline std::int32_t tall_strips_from = 4096;  // tests lower it
// A strip gathered from a store form takes at most this many reals (128
// KB), its rows before and after the strip gathered piece by piece into
// them. Every thread of a team holds one, sized for the largest product:
// whole, a product of 8,000 rows took 16 MB per thread, 256 MB at 16
// threads; at 2 MB a thread, 16 threads held 10 MB more than 4 at the peak
// of the test-day model, at 512 KB about 5 MB more than at 128 KB, which
// costs no time there, on four traits of 20,000 animals or on a million
// animals. The room is the same for any team, so that the pieces, and the
// sums of their products, do not depend on the number of threads.
inline std::int64_t strip_room_reals = std::int64_t{1} << 14;  // tests lower it
// With once, a store form not transposed is taken once through its strips
// when the partial sums of the rows after each strip fit in this room
// (tests set 0 for the road that gathers each pair twice).
inline std::int64_t once_room_bytes = std::int64_t{128} << 20;
bool sym_times(const Sym& sym, std::int32_t w, double alpha, const double* b, std::int64_t ldb, double beta, double* c,
               std::int64_t ldc, bool transposed_out, bool tasks,
               bool once = false);

// The same product for a store form, element by element over the stored
// pairs: C := C + alpha S B with B and C held by rows (w reals per row).
// With tasks, chunks of rows form partial products summed in order.
void sym_times_pairs(const Sym& sym, std::int32_t w, double alpha, const double* b_rows, double* c_rows, bool tasks);

// ---- Dense kernels

// B (m x w) := B L^-1, L lower triangular w x w: rows in blocks.
void trsm_rows(std::int32_t m, std::int32_t w, const double* l, std::int64_t ldl, double* b, std::int64_t ldb,
               bool tasks);
// B (w x m) := L^-T B, L lower triangular w x w: columns in blocks.
void trsm_cols_t(std::int32_t m, std::int32_t w, const double* l, std::int64_t ldl, double* b, std::int64_t ldb,
                 bool tasks);

// Subtracts the lower triangle (with the diagonal) of X = op(A) B from a
// symmetric destination, op(A) n x m (A given as m x n with trans_a, else
// n x m), B m x n. The destination is the lower triangle of d, or (with
// upper_dest) the strict upper triangle of d holding the transpose of the
// lower one and the diagonal in dd.
void sub_lower_product(std::int32_t n, std::int32_t m, bool trans_a, const double* a, std::int64_t lda,
                       const double* b, std::int64_t ldb, double* d, std::int64_t ldd, bool upper_dest, double* dd,
                       bool tasks);

// The lower triangle of the n x n block d (the Cholesky factor L) becomes
// the lower triangle of (L L')^-1. Returns LAPACK's code (dpotri).
int inverse_of_factor(std::int32_t n, double* d, std::int64_t ldd, bool tasks);

// inverse_of_factor by the tiles (tasks) in a team of the program's threads
// opened here, for a dense matrix outside the sweeps: the same sums at any
// number of threads, one included, where the library's own inverse would
// change them with its threads.
int dense_inverse_of_factor(std::int32_t n, double* d, std::int64_t ldd);

// Backward differentiation of the dense Cholesky factorisation of an n x n
// block: the lower triangle of d holds the factor L; the adjoints W of L
// (lower triangle) are held transposed in the strict upper triangle of d
// with their diagonal in wd. On return W holds the adjoints of the
// factorised block, each element below the diagonal standing for both of
// its symmetric places. With tasks, a block of 1,024 or more is worked by
// tiles of 256, one task per tile kernel ordered by the tiles it reads and
// writes (the same kernels in the same order in one thread); a smaller one
// by panels of 256 columns.
void chol_backward(std::int32_t n, double* d, std::int64_t ldd, double* wd, bool tasks);

}  // namespace tarsil::nodes_sweep
