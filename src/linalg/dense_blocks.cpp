#include "linalg/dense_blocks.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "base/stops.h"
#include "linalg/blas_lapack.h"
#include "services/progress.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/sparse.h"

namespace tarsil::dense_blocks {

void hold_ttt2(std::int32_t lo, std::int32_t hi) {
  base::Mat<double>& t = sparse.ttt2;
  if (t.allocated() && t.lbound(1) == lo && t.ubound(1) == hi && t.lbound(2) == lo && t.ubound(2) == hi) {
    t.fill(0.0);
    return;
  }
  // A block of other bounds (left by another scheme or an earlier
  // partition) is released before the new one is taken.
  t.deallocate();
  const std::int32_t m = hi >= lo ? hi - lo + 1 : 0;
  std::int32_t status = 0;
  try {
    t.allocate(lo, hi, lo, hi);
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  const std::int32_t extents[2] = {m, m};
  if (status != 0) trz_noalloc(status, "TTT2", 4, 2, extents);
}

namespace {

// Tile order of the blocked factorisation; larger tiles for very large
// blocks keep the number of tasks moderate.
int tile_order(int n) { return n <= 16384 ? 256 : 512; }

// Operations of a piece done, for the progress lines of the phase that
// runs the factorisation (if any).
void done_part(double operations) {
  if (PhaseProgress* p = PhaseProgress::active()) p->partial_point(operations);
}

// In one thread: the arithmetic of the tiles below, by panels of one tile
// column (the panel's diagonal tile by one call, the rows below it by one
// triangular solve, the rest by one rank update), as fast as the library's
// own blocked routine. Each element takes the same products in the same
// order as in the tiles: the library's kernels sum an element alike
// wherever a call's extent begins, the tiles beginning at multiples of the
// kernels' rows, and the edge rows of a call lie at the end of the block
// in both. A point for the progress lines after each panel.
int potrf_panels(int n, double* a, int lda) {
  const int nb = tile_order(n);
  const double one = 1.0, minus_one = -1.0;
  for (int k = 0; k < n; k += nb) {
    const int kb = std::min(nb, n - k), rest = n - k - kb;
    double* d = a + static_cast<std::ptrdiff_t>(k) * lda + k;
    int info = 0;
    dpotrf_("L", &kb, d, &lda, &info, 1);
    if (info != 0) return info > 0 ? k + info : info;
    if (rest > 0) {
      dtrsm_("R", "L", "T", "N", &rest, &kb, &one, d, &lda, d + kb, &lda, 1, 1, 1, 1);
      dsyrk_("L", "N", &rest, &kb, &minus_one, d + kb, &lda, &one, d + static_cast<std::ptrdiff_t>(kb) * lda + kb, &lda,
             1, 1);
    }
    const double r = rest, b = kb;
    done_part(b * b * b / 3 + r * b * b + r * r * b);
  }
  return 0;
}

// Right-looking tile Cholesky: one task per tile kernel, ordered by the
// tiles each reads and writes. Every tile takes its updates in the order of
// the tile columns whatever thread runs them, so the factor is the same to
// the last bit in a team of any size. The first failing diagonal tile
// records the global order of the failing minor; later tasks then do
// nothing.
int potrf_tiles(int n, double* a, int lda) {
  const int nb = tile_order(n);
  const int nt = (n + nb - 1) / nb;
  std::vector<char> dep(static_cast<std::size_t>(nt) * static_cast<std::size_t>(nt));
  [[maybe_unused]] char* d = dep.data();
  std::atomic<int> fail{0};
  const double one = 1.0, minus_one = -1.0;
  auto tile = [a, lda, nb](int i, int j) {
    return a + static_cast<std::ptrdiff_t>(j) * nb * lda + static_cast<std::ptrdiff_t>(i) * nb;
  };
  auto order = [n, nb](int i) { return std::min(nb, n - i * nb); };
#pragma omp taskgroup
  {
    for (int k = 0; k < nt; ++k) {
      const int mk = order(k);
#pragma omp task depend(inout : d[k * nt + k]) shared(fail) firstprivate(k, mk)
      {
        if (fail.load(std::memory_order_relaxed) == 0) {
          int info = 0;
          dpotrf_("L", &mk, tile(k, k), &lda, &info, 1);
          if (info != 0) fail.store(info > 0 ? k * nb + info : info, std::memory_order_relaxed);
          done_part(static_cast<double>(mk) * mk * mk / 3);
        }
      }
      for (int i = k + 1; i < nt; ++i) {
        const int mi = order(i);
#pragma omp task depend(in : d[k * nt + k]) depend(inout : d[i * nt + k]) shared(fail) firstprivate(i, k, mi, mk)
        {
          if (fail.load(std::memory_order_relaxed) == 0) {
            dtrsm_("R", "L", "T", "N", &mi, &mk, &one, tile(k, k), &lda, tile(i, k), &lda, 1, 1, 1, 1);
            done_part(static_cast<double>(mi) * mk * mk);
          }
        }
      }
      for (int i = k + 1; i < nt; ++i) {
        const int mi = order(i);
#pragma omp task depend(in : d[i * nt + k]) depend(inout : d[i * nt + i]) shared(fail) firstprivate(i, k, mi, mk)
        {
          if (fail.load(std::memory_order_relaxed) == 0) {
            dsyrk_("L", "N", &mi, &mk, &minus_one, tile(i, k), &lda, &one, tile(i, i), &lda, 1, 1);
            done_part(static_cast<double>(mi) * mi * mk);
          }
        }
        for (int j = k + 1; j < i; ++j) {
          const int mj = order(j);
#pragma omp task depend(in : d[i * nt + k], d[j * nt + k]) depend(inout : d[i * nt + j]) shared(fail) \
    firstprivate(i, j, k, mi, mj, mk)
          {
            if (fail.load(std::memory_order_relaxed) == 0) {
              dgemm_("N", "T", &mi, &mj, &mk, &minus_one, tile(i, k), &lda, tile(j, k), &lda, &one, tile(i, j), &lda, 1,
                     1);
              done_part(2.0 * mi * mj * mk);
            }
          }
        }
      }
    }
  }
  return fail.load();
}

}  // namespace

int potrf_lower(int n, double* a, int lda, bool tiles) {
  int info = 0;
  if (n < 1) return 0;
  if (!tiles) {
    dpotrf_("L", &n, a, &lda, &info, 1);
    return info;
  }
  // The same kernels at any number of threads, one included: the library's
  // own blocked routine chooses its blocks by the order of the matrix and
  // by its build, and shares a call among the threads of the serial steps
  // by their number, so that either would make the factor, and everything
  // after it, differ in the last bits from one number of threads to
  // another. A block too small for tiles takes one call in one thread,
  // a larger one the tiles' arithmetic in one thread as in a team.
  const bool whole = n < 2 * tile_order(n);
  const int threads = omp_in_parallel() ? omp_get_num_threads() : omp_get_max_threads();
  if (whole || threads < 2) {
    const SoleThread one;
    if (!whole) return potrf_panels(n, a, lda);
    dpotrf_("L", &n, a, &lda, &info, 1);
    return info;
  }
  if (omp_in_parallel()) return potrf_tiles(n, a, lda);
  const BlasOneThread blas;
#pragma omp parallel num_threads(threads)
#pragma omp single
  info = potrf_tiles(n, a, lda);
  return info;
}

}  // namespace tarsil::dense_blocks
