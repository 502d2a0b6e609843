#include "linalg/tile_triangle.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "linalg/blas_lapack.h"
#include "services/progress.h"
#include "services/threads.h"

namespace tarsil::tile_triangle {

namespace {

// The tiles of the layout of order n over the store c.
struct Tiles {
  std::int64_t n, b, nt;
  double* c;
  Tiles(std::int64_t order, double* store) : n(order), b(tile_order(order)), nt((order + b - 1) / b), c(store) {}
  // Rows (or columns) of tile row I.
  int order(std::int64_t i) const { return static_cast<int>(std::min(b, n - i * b)); }
  // Leading dimension of tile column J.
  int ld(std::int64_t j) const { return static_cast<int>(n - j * b); }
  double* tile(std::int64_t i, std::int64_t j) const { return c + position(i * b, j * b, n); }
};

// Operations of a piece done, for the progress lines of the phase that
// runs the factorisation or the inverse (if any).
void done_part(double operations) {
  if (PhaseProgress* p = PhaseProgress::active()) p->partial_point(operations);
}

// The threads a pass over the tiles takes: one where the matrix is one
// tile, the program's otherwise.
int team_of(const Tiles& t) { return t.nt < 2 || omp_in_parallel() ? 1 : omp_get_max_threads(); }

// Runs body, which opens the tasks of the tiles and waits for them, in one
// thread of a team of team threads that take the tasks (in the calling
// thread alone with one thread; inside a parallel region its team takes
// them).
template <class F>
void run_tiles(int team, F&& body) {
  if (omp_in_parallel()) {
    body();
    return;
  }
  run_with_team(team, body);
}

// The tasks of the factorisation (right-looking): one per tile kernel,
// ordered by the tiles each reads and writes; every tile takes its updates
// in the order of the tile columns whatever thread runs them. The first
// failing diagonal tile records the order of the failing minor; later
// tasks then do nothing.
void factor_tasks(const Tiles t, char* d, std::atomic<std::int64_t>* fail) {
  const std::int64_t nt = t.nt;
  const double one = 1.0, minus_one = -1.0;
#pragma omp taskgroup
  {
    for (std::int64_t k = 0; k < nt; ++k) {
      const int mk = t.order(k), ldk = t.ld(k);
#pragma omp task depend(inout : d[k * nt + k]) firstprivate(k, mk, ldk)
      {
        if (fail->load(std::memory_order_relaxed) == 0) {
          int info = 0;
          dpotrf_("L", &mk, t.tile(k, k), &ldk, &info, 1);
          if (info != 0) fail->store(info > 0 ? k * t.b + info : info, std::memory_order_relaxed);
          done_part(static_cast<double>(mk) * mk * mk / 3);
        }
      }
      for (std::int64_t i = k + 1; i < nt; ++i) {
        const int mi = t.order(i);
#pragma omp task depend(in : d[k * nt + k]) depend(inout : d[i * nt + k]) firstprivate(i, k, mi, mk, ldk)
        {
          if (fail->load(std::memory_order_relaxed) == 0) {
            dtrsm_("R", "L", "T", "N", &mi, &mk, &one, t.tile(k, k), &ldk, t.tile(i, k), &ldk, 1, 1, 1, 1);
            done_part(static_cast<double>(mi) * mk * mk);
          }
        }
      }
      for (std::int64_t i = k + 1; i < nt; ++i) {
        const int mi = t.order(i), ldi = t.ld(i);
#pragma omp task depend(in : d[i * nt + k]) depend(inout : d[i * nt + i]) \
    firstprivate(i, k, mi, mk, ldk, ldi)
        {
          if (fail->load(std::memory_order_relaxed) == 0) {
            dsyrk_("L", "N", &mi, &mk, &minus_one, t.tile(i, k), &ldk, &one, t.tile(i, i), &ldi, 1, 1);
            done_part(static_cast<double>(mi) * mi * mk);
          }
        }
        for (std::int64_t j = k + 1; j < i; ++j) {
          const int mj = t.order(j), ldj = t.ld(j);
#pragma omp task depend(in : d[i * nt + k], d[j * nt + k]) depend(inout : d[i * nt + j]) \
    firstprivate(i, j, k, mi, mj, mk, ldk, ldj)
          {
            if (fail->load(std::memory_order_relaxed) == 0) {
              dgemm_("N", "T", &mi, &mj, &mk, &minus_one, t.tile(i, k), &ldk, t.tile(j, k), &ldk, &one, t.tile(i, j),
                     &ldj, 1, 1);
              done_part(2.0 * mi * mj * mk);
            }
          }
        }
      }
    }
  }
}

// The tasks of the inverse, ordered by the tiles each reads and writes as
// those of the factorisation: X = L^-1 in place, then X'X in place of X.
void invert_tasks(const Tiles t, char* d, std::atomic<std::int64_t>* fail) {
  const std::int64_t nt = t.nt;
  const double one = 1.0, minus_one = -1.0;
#pragma omp taskgroup
  {
    // X = L^-1 in place, tile column k at step k: the tiles below the
    // diagonal take -L_mk L_kk^-1, then the tiles to their left the
    // product with row k, then row k the inverse of the diagonal tile.
    for (std::int64_t k = 0; k < nt; ++k) {
      const int mk = t.order(k), ldk = t.ld(k);
      for (std::int64_t m = k + 1; m < nt; ++m) {
        const int mm = t.order(m);
#pragma omp task depend(in : d[k * nt + k]) depend(inout : d[m * nt + k]) firstprivate(m, k, mm, mk, ldk)
        {
          dtrsm_("R", "L", "N", "N", &mm, &mk, &minus_one, t.tile(k, k), &ldk, t.tile(m, k), &ldk, 1, 1, 1, 1);
          done_part(static_cast<double>(mm) * mk * mk);
        }
      }
      for (std::int64_t m = k + 1; m < nt; ++m) {
        const int mm = t.order(m);
        for (std::int64_t c = 0; c < k; ++c) {
          const int mc = t.order(c), ldc = t.ld(c);
#pragma omp task depend(in : d[m * nt + k], d[k * nt + c]) depend(inout : d[m * nt + c]) \
    firstprivate(m, k, c, mm, mk, mc, ldk, ldc)
          {
            dgemm_("N", "N", &mm, &mc, &mk, &one, t.tile(m, k), &ldk, t.tile(k, c), &ldc, &one, t.tile(m, c), &ldc, 1,
                   1);
            done_part(2.0 * mm * mc * mk);
          }
        }
      }
      for (std::int64_t c = 0; c < k; ++c) {
        const int mc = t.order(c), ldc = t.ld(c);
#pragma omp task depend(in : d[k * nt + k]) depend(inout : d[k * nt + c]) firstprivate(k, c, mk, mc, ldk, ldc)
        {
          dtrsm_("L", "L", "N", "N", &mk, &mc, &one, t.tile(k, k), &ldk, t.tile(k, c), &ldc, 1, 1, 1, 1);
          done_part(static_cast<double>(mk) * mk * mc);
        }
      }
#pragma omp task depend(inout : d[k * nt + k]) firstprivate(k, mk, ldk)
      {
        int info = 0;
        dtrtri_("L", "N", &mk, t.tile(k, k), &ldk, &info, 1, 1);
        if (info != 0) fail->store(info > 0 ? k * t.b + info : info, std::memory_order_relaxed);
        done_part(static_cast<double>(mk) * mk * mk / 3);
      }
    }
    // X'X in place of X, step k adding the products of tile row k to the
    // rows above it before row k takes X_kk' X_k*, then the diagonal tile
    // its own.
    for (std::int64_t k = 0; k < nt; ++k) {
      const int mk = t.order(k), ldk = t.ld(k);
      for (std::int64_t c = 0; c < k; ++c) {
        const int mc = t.order(c), ldc = t.ld(c);
#pragma omp task depend(in : d[k * nt + c]) depend(inout : d[c * nt + c]) firstprivate(k, c, mk, mc, ldc)
        {
          dsyrk_("L", "T", &mc, &mk, &one, t.tile(k, c), &ldc, &one, t.tile(c, c), &ldc, 1, 1);
          done_part(static_cast<double>(mc) * mc * mk);
        }
        for (std::int64_t m = c + 1; m < k; ++m) {
          const int mm = t.order(m), ldm = t.ld(m);
#pragma omp task depend(in : d[k * nt + m], d[k * nt + c]) depend(inout : d[m * nt + c]) \
    firstprivate(k, c, m, mk, mc, mm, ldc, ldm)
          {
            dgemm_("T", "N", &mm, &mc, &mk, &one, t.tile(k, m), &ldm, t.tile(k, c), &ldc, &one, t.tile(m, c), &ldc, 1,
                   1);
            done_part(2.0 * mm * mc * mk);
          }
        }
      }
      for (std::int64_t c = 0; c < k; ++c) {
        const int mc = t.order(c), ldc = t.ld(c);
#pragma omp task depend(in : d[k * nt + k]) depend(inout : d[k * nt + c]) firstprivate(k, c, mk, mc, ldk, ldc)
        {
          dtrmm_("L", "L", "T", "N", &mk, &mc, &one, t.tile(k, k), &ldk, t.tile(k, c), &ldc, 1, 1, 1, 1);
          done_part(static_cast<double>(mk) * mk * mc);
        }
      }
#pragma omp task depend(inout : d[k * nt + k]) firstprivate(k, mk, ldk)
      {
        int info = 0;
        dlauum_("L", &mk, t.tile(k, k), &ldk, &info, 1);
        done_part(static_cast<double>(mk) * mk * mk / 3);
      }
    }
  }
}

}  // namespace

std::int64_t size(std::int64_t n) {
  if (n < 1) return 0;
  const std::int64_t b = tile_order(n), nt = (n + b - 1) / b;
  std::int64_t s = 0;
  for (std::int64_t j = 0; j < nt; ++j) s += std::min(b, n - j * b) * (n - j * b);
  return s;
}

void rank_update(std::int64_t n, double* c, int k, const double* a, std::int64_t lda, bool rows) {
  if (n < 1 || k < 1) return;
  const Tiles t(n, c);
  const int ia = static_cast<int>(lda);
  const double one = 1.0;
  // The part of the vectors over the rows (or columns) of tile row i.
  auto part = [&](std::int64_t i) { return rows ? a + i * t.b * lda : a + i * t.b; };
  auto kernel = [&](std::int64_t i, std::int64_t j) {
    const int mi = t.order(i), mj = t.order(j), ldc = t.ld(j);
    if (i == j) {
      dsyrk_("L", rows ? "T" : "N", &mj, &k, &one, part(j), &ia, &one, t.tile(j, j), &ldc, 1, 1);
    } else if (rows) {
      dgemm_("T", "N", &mi, &mj, &k, &one, part(i), &ia, part(j), &ia, &one, t.tile(i, j), &ldc, 1, 1);
    } else {
      dgemm_("N", "T", &mi, &mj, &k, &one, part(i), &ia, part(j), &ia, &one, t.tile(i, j), &ldc, 1, 1);
    }
  };
  // Every tile takes its own products alone: the tiles may be worked in
  // any order and by any thread.
  const std::int64_t tiles = t.nt * (t.nt + 1) / 2;
  const int team = team_of(t);
  if (team < 2) {
    for (std::int64_t j = 0; j < t.nt; ++j)
      for (std::int64_t i = j; i < t.nt; ++i) kernel(i, j);
    return;
  }
  const BlasOneThread blas;
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (std::int64_t p = 0; p < tiles; ++p) {
    // Tile p of the lower triangle by tile columns: column j holds nt - j.
    std::int64_t j = 0, left = p;
    while (left >= t.nt - j) left -= t.nt - j++;
    kernel(j + left, j);
  }
}

int factor(std::int64_t n, double* c) {
  if (n < 1) return 0;
  const Tiles t(n, c);
  std::vector<char> dep(static_cast<std::size_t>(t.nt * t.nt));
  std::atomic<std::int64_t> fail{0};
  run_tiles(team_of(t), [&] { factor_tasks(t, dep.data(), &fail); });
  return static_cast<int>(fail.load());
}

void solve(std::int64_t n, const double* l, double* x) {
  if (n < 1) return;
  const Tiles t(n, const_cast<double*>(l));
  const int inc = 1;
  const double one = 1.0, minus_one = -1.0;
  // L y = b, tile column by tile column: the diagonal tile, then the rows
  // below it at once (they follow it in its tile column).
  for (std::int64_t j = 0; j < t.nt; ++j) {
    const int mj = t.order(j), ld = t.ld(j), below = ld - mj;
    double* xj = x + j * t.b;
    dtrsv_("L", "N", "N", &mj, t.tile(j, j), &ld, xj, &inc, 1, 1, 1);
    if (below > 0) dgemv_("N", &below, &mj, &minus_one, t.tile(j, j) + mj, &ld, xj, &inc, &one, xj + mj, &inc, 1);
  }
  // L' x = y, from the last tile column.
  for (std::int64_t j = t.nt - 1; j >= 0; --j) {
    const int mj = t.order(j), ld = t.ld(j), below = ld - mj;
    double* xj = x + j * t.b;
    if (below > 0) dgemv_("T", &below, &mj, &minus_one, t.tile(j, j) + mj, &ld, xj + mj, &inc, &one, xj, &inc, 1);
    dtrsv_("L", "T", "N", &mj, t.tile(j, j), &ld, xj, &inc, 1, 1, 1);
  }
}

void right_solve(std::int64_t n, const double* l, std::int64_t m, double* b, std::int64_t ldb) {
  if (n < 1 || m < 1) return;
  const Tiles t(n, const_cast<double*>(l));
  const int ib = static_cast<int>(ldb);
  const double one = 1.0, minus_one = -1.0;
  // The pieces of rows do not depend on the team: every row takes the same
  // calls in the same order at any number of threads.
  constexpr std::int64_t piece = 512;
  const std::int64_t pieces = (m + piece - 1) / piece;
  auto solve_piece = [&](std::int64_t q) {
    const int rows = static_cast<int>(std::min(piece, m - q * piece));
    double* bq = b + q * piece;
    for (std::int64_t j = 0; j < t.nt; ++j) {
      const int mj = t.order(j), ld = t.ld(j), below = ld - mj;
      double* bj = bq + j * t.b * ldb;
      dtrsm_("R", "L", "T", "N", &rows, &mj, &one, t.tile(j, j), &ld, bj, &ib, 1, 1, 1, 1);
      if (below > 0)
        dgemm_("N", "T", &rows, &below, &mj, &minus_one, bj, &ib, t.tile(j, j) + mj, &ld, &one, bj + mj * ldb, &ib, 1,
               1);
    }
  };
  const int team = pieces < 2 || omp_in_parallel() ? 1 : static_cast<int>(std::min<std::int64_t>(pieces, omp_get_max_threads()));
  if (team < 2) {
    for (std::int64_t q = 0; q < pieces; ++q) solve_piece(q);
    return;
  }
  const BlasOneThread blas;
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (std::int64_t q = 0; q < pieces; ++q) solve_piece(q);
}

int invert(std::int64_t n, double* l) {
  if (n < 1) return 0;
  const Tiles t(n, l);
  // A zero pivot leaves no inverse: the diagonal is checked before any tile
  // is changed, so that nothing is half done.
  for (std::int64_t i = 0; i < n; ++i)
    if (l[position(i, i, n)] == 0.0) return static_cast<int>(i + 1);
  std::vector<char> dep(static_cast<std::size_t>(t.nt * t.nt));
  std::atomic<std::int64_t> fail{0};
  run_tiles(team_of(t), [&] { invert_tasks(t, dep.data(), &fail); });
  return static_cast<int>(fail.load());
}

}  // namespace tarsil::tile_triangle
