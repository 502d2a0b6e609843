// Rates of the dense kernels of a positive definite block of order n
// (default 8000) beside the matrix product, as the last supernode of a
// sparse factor meets them: DGEMM (2 m^3 flops, m = min(n, 8000)), the
// library's DPOTRF (n^3 / 3), the program's factorisation by tiles
// (potrf_lower), the library's DTRTRI and DLAUUM (n^3 / 3 each: DPOTRI is
// the two), and the program's backward differentiation of the factor
// (chol_backward, seeds of log det: 2 n^3 / 3 flops) beside the same
// adjoints by the inverse of the factor by tiles (2 n^3 / 3 flops, below)
// with their largest difference. Flops are counted two to a multiply-add.
// Threads as OMP_NUM_THREADS says. Two blocks of order n are held (8 n^2
// bytes each).
//   build/release/bench/dense_bench [n] [--skip-library]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The library's own routines, as they are: their threads are timed here.
#define TARSIL_LIBRARY_THREADS_AS_CALLED
#include "linalg/blas_lapack.h"
#include "linalg/dense_blocks.h"
#include "linalg/nodes_sweep.h"

using namespace tarsil;

namespace {

// The route measured against the reverse: the inverse of the block from
// its factor by tiles of 256, the lower triangle of L^-T Q L^-1 (Q the
// diagonal of root_q, here L(j,j) times the seed 1 / L(j,j)), twice the
// adjoints the reverse gives. First X = L^-1 from the last tile column to
// the first (X(i,k) = -(X(i,i) L(i,k) + sum over j from i-1 down to k+1 of
// X(i,j) L(j,k)) L(k,k)^-1, then tile k,k inverted), the rows of X scaled,
// then the lower triangle of X'X from the first tile row to the last (row
// k adds X(k,m)' X(k,c) to tile m,c for c <= m < k, then becomes X(k,k)'
// X(k,.)). One task per tile kernel, ordered by the tiles each reads and
// writes, so that each tile takes its terms in the same order in a team as
// in one thread.
void inverse_tiles(std::int32_t n, double* d, std::int64_t ldd, const double* root_q) {
  const std::int32_t nb = 256, nt = (n + nb - 1) / nb;
  std::vector<char> tokens(static_cast<std::size_t>(nt) * nt);
  [[maybe_unused]] char* const td = tokens.data();
  const int ild = static_cast<int>(ldd);
  const double one = 1.0, minus = -1.0;
  auto order = [n, nb](std::int32_t t) { return std::min(nb, n - t * nb); };
  auto at = [d, ldd, nb](std::int32_t i, std::int32_t j) {
    return d + static_cast<std::int64_t>(j) * nb * ldd + static_cast<std::int64_t>(i) * nb;
  };
  auto first = [=](std::int32_t i, std::int32_t k) {
    const int mi = order(i), mk = order(k);
    dtrmm_("L", "L", "N", "N", &mi, &mk, &one, at(i, i), &ild, at(i, k), &ild, 1, 1, 1, 1);
  };
  auto term = [=](std::int32_t i, std::int32_t j, std::int32_t k) {
    const int mi = order(i), mj = order(j), mk = order(k);
    dgemm_("N", "N", &mi, &mk, &mj, &one, at(i, j), &ild, at(j, k), &ild, &one, at(i, k), &ild, 1, 1);
  };
  auto last = [=](std::int32_t i, std::int32_t k) {
    const int mi = order(i), mk = order(k);
    dtrsm_("R", "L", "N", "N", &mi, &mk, &minus, at(k, k), &ild, at(i, k), &ild, 1, 1, 1, 1);
  };
  auto invert = [=](std::int32_t k) {
    const int mk = order(k);
    int info = 0;
    dtrtri_("L", "N", &mk, at(k, k), &ild, &info, 1, 1);
  };
  // Row r of X times sqrt(q(r)), in the tiles of tile row i up to column k.
  auto scale = [=](std::int32_t i, std::int32_t k) {
    const std::int32_t mi = order(i), mk = order(k);
    for (std::int32_t r = 0; r < mi; ++r) {
      const double q = root_q[static_cast<std::int64_t>(i) * nb + r];
      if (q == 1.0) continue;
      const double f = std::sqrt(q);
      double* x = at(i, k) + r;
      const std::int32_t ce = i == k ? r + 1 : mk;
      for (std::int32_t c = 0; c < ce; ++c) x[static_cast<std::int64_t>(c) * ldd] *= f;
    }
  };
  auto square = [=](std::int32_t k, std::int32_t c) {
    const int mk = order(k), mc = order(c);
    dsyrk_("L", "T", &mc, &mk, &one, at(k, c), &ild, &one, at(c, c), &ild, 1, 1);
  };
  auto cross = [=](std::int32_t k, std::int32_t m, std::int32_t c) {
    const int mk = order(k), mm = order(m), mc = order(c);
    dgemm_("T", "N", &mm, &mc, &mk, &one, at(k, m), &ild, at(k, c), &ild, &one, at(m, c), &ild, 1, 1);
  };
  auto lift = [=](std::int32_t k, std::int32_t c) {
    const int mk = order(k), mc = order(c);
    dtrmm_("L", "L", "T", "N", &mk, &mc, &one, at(k, k), &ild, at(k, c), &ild, 1, 1, 1, 1);
  };
  auto square_own = [=](std::int32_t k) {
    const int mk = order(k);
    int info = 0;
    dlauum_("L", &mk, at(k, k), &ild, &info, 1);
  };
  auto tok = [td, nt](std::int32_t i, std::int32_t j) { return td + static_cast<std::size_t>(i) * nt + j; };
  const bool team = omp_in_parallel() && omp_get_num_threads() > 1;
  if (!team) {
    for (std::int32_t k = nt - 1; k >= 0; --k) {
      for (std::int32_t i = nt - 1; i > k; --i) {
        first(i, k);
        for (std::int32_t j = i - 1; j > k; --j) term(i, j, k);
        last(i, k);
      }
      invert(k);
    }
    for (std::int32_t i = 0; i < nt; ++i)
      for (std::int32_t k = 0; k <= i; ++k) scale(i, k);
    for (std::int32_t k = 0; k < nt; ++k) {
      for (std::int32_t c = 0; c < k; ++c) {
        square(k, c);
        for (std::int32_t m = c + 1; m < k; ++m) cross(k, m, c);
      }
      for (std::int32_t c = 0; c < k; ++c) lift(k, c);
      square_own(k);
    }
    return;
  }
#pragma omp taskgroup
  {
    for (std::int32_t k = nt - 1; k >= 0; --k) {
      for (std::int32_t i = nt - 1; i > k; --i) {
        [[maybe_unused]] char* const own = tok(i, k);
        [[maybe_unused]] char* const xi = tok(i, i);
#pragma omp task depend(in : xi[0]) depend(inout : own[0]) firstprivate(i, k)
        first(i, k);
        for (std::int32_t j = i - 1; j > k; --j) {
          [[maybe_unused]] char* const xj = tok(i, j);
          [[maybe_unused]] char* const lj = tok(j, k);
#pragma omp task depend(in : xj[0], lj[0]) depend(inout : own[0]) firstprivate(i, j, k)
          term(i, j, k);
        }
        [[maybe_unused]] char* const lk = tok(k, k);
#pragma omp task depend(in : lk[0]) depend(inout : own[0]) firstprivate(i, k)
        last(i, k);
      }
      [[maybe_unused]] char* const lk = tok(k, k);
#pragma omp task depend(inout : lk[0]) firstprivate(k)
      invert(k);
    }
    for (std::int32_t i = 0; i < nt; ++i)
      for (std::int32_t k = 0; k <= i; ++k) {
        [[maybe_unused]] char* const own = tok(i, k);
#pragma omp task depend(inout : own[0]) firstprivate(i, k)
        scale(i, k);
      }
    for (std::int32_t k = 0; k < nt; ++k) {
      for (std::int32_t c = 0; c < k; ++c) {
        [[maybe_unused]] char* const xc = tok(k, c);
        [[maybe_unused]] char* const cc = tok(c, c);
#pragma omp task depend(in : xc[0]) depend(inout : cc[0]) firstprivate(k, c)
        square(k, c);
        for (std::int32_t m = c + 1; m < k; ++m) {
          [[maybe_unused]] char* const xm = tok(k, m);
          [[maybe_unused]] char* const mc = tok(m, c);
#pragma omp task depend(in : xm[0], xc[0]) depend(inout : mc[0]) firstprivate(k, m, c)
          cross(k, m, c);
        }
      }
      [[maybe_unused]] char* const kk = tok(k, k);
      for (std::int32_t c = 0; c < k; ++c) {
        [[maybe_unused]] char* const xc = tok(k, c);
#pragma omp task depend(in : kk[0]) depend(inout : xc[0]) firstprivate(k, c)
        lift(k, c);
      }
#pragma omp task depend(inout : kk[0]) firstprivate(k)
      square_own(k);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int n = 8000;
  bool library = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--skip-library")
      library = false;
    else
      n = std::atoi(argv[i]);
  }
  const auto nn = static_cast<std::size_t>(n) * n;
  auto secs = [](auto t0) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  const double n3 = static_cast<double>(n) * n * n;
  const int threads = omp_get_max_threads();
  std::printf("n %d threads %d\n", n, threads);
  auto rate = [](const char* what, double t, double flops) {
    std::printf("%-28s %9.3f s %8.1f GFlop/s\n", what, t, flops / t * 1e-9);
  };
  {
    const int m = std::min(n, 8000);
    std::vector<double> b(static_cast<std::size_t>(m) * m), c(b.size(), 0.0);
    std::mt19937_64 g(2);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& x : b) x = u(g);
    const double one = 1.0, zero = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    dgemm_("N", "T", &m, &m, &m, &one, b.data(), &m, b.data(), &m, &zero, c.data(), &m, 1, 1);
    rate(("DGEMM (order " + std::to_string(m) + ")").c_str(), secs(t0), 2.0 * m * static_cast<double>(m) * m);
  }
  // A symmetric matrix of entries in (-1, 1) with n added to its diagonal:
  // positive definite by its dominant diagonal.
  std::vector<double> a(nn), w(nn);
  {
    std::mt19937_64 g(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int j = 0; j < n; ++j) {
      a[static_cast<std::size_t>(j) * n + j] = n + u(g);
      for (int i = j + 1; i < n; ++i) a[static_cast<std::size_t>(j) * n + i] = u(g);
    }
  }
  int info = 0;
  auto copy = [&] { std::memcpy(w.data(), a.data(), sizeof(double) * nn); };
  if (library) {
    copy();
    const auto t0 = std::chrono::steady_clock::now();
    dpotrf_("L", &n, w.data(), &n, &info, 1);
    rate("DPOTRF (library)", secs(t0), n3 / 3.0);
  }
  copy();
  {
    const auto t0 = std::chrono::steady_clock::now();
    info = dense_blocks::potrf_lower(n, w.data(), n, true);
    rate("factorisation by tiles", secs(t0), n3 / 3.0);
  }
  std::memcpy(a.data(), w.data(), sizeof(double) * nn);  // a: the factor from here on
  if (library) {
    auto t0 = std::chrono::steady_clock::now();
    dtrtri_("L", "N", &n, w.data(), &n, &info, 1, 1);
    const double tt = secs(t0);
    rate("DTRTRI (library)", tt, n3 / 3.0);
    t0 = std::chrono::steady_clock::now();
    dlauum_("L", &n, w.data(), &n, &info, 1);
    const double tl = secs(t0);
    rate("DLAUUM (library)", tl, n3 / 3.0);
    rate("DTRTRI + DLAUUM", tt + tl, 2.0 * n3 / 3.0);
  }
  // The reverse with the seeds of log det: the adjoints of the factor's
  // diagonal 1 / L(j,j), the rest 0. It ends with the inverse of the block
  // (half on the diagonal).
  copy();
  std::vector<double> wd(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    double* col = w.data() + static_cast<std::size_t>(j) * n;
    for (int r = 0; r < j; ++r) col[r] = 0.0;
    wd[static_cast<std::size_t>(j)] = 1.0 / col[j];
  }
  {
    nodes_sweep::prepare_scratch(nodes_sweep::team_size());
    const auto t0 = std::chrono::steady_clock::now();
    nodes_sweep::run_in_team([&] { nodes_sweep::chol_backward(n, w.data(), n, wd.data(), true); });
    rate("backward differentiation", secs(t0), 2.0 * n3 / 3.0);
  }
  // The same adjoints by the inverse of the factor by tiles (a: the
  // factor), twice the adjoints of the diagonal on its diagonal.
  {
    std::vector<double> q(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) q[static_cast<std::size_t>(j)] = a[static_cast<std::size_t>(j) * n + j] * (1.0 / a[static_cast<std::size_t>(j) * n + j]);
    const auto t0 = std::chrono::steady_clock::now();
    nodes_sweep::run_in_team([&] { inverse_tiles(n, a.data(), n, q.data()); });
    rate("inverse by tiles", secs(t0), 2.0 * n3 / 3.0);
    double diff = 0.0, big = 0.0;
    for (int j = 0; j < n; ++j) {
      const std::size_t jj = static_cast<std::size_t>(j) * n + j;
      diff = std::max(diff, std::abs(0.5 * a[jj] - wd[static_cast<std::size_t>(j)]));
      big = std::max(big, std::abs(wd[static_cast<std::size_t>(j)]));
      for (int i = j + 1; i < n; ++i)
        diff = std::max(diff, std::abs(a[static_cast<std::size_t>(j) * n + i] - w[static_cast<std::size_t>(i) * n + j]));
    }
    std::printf("largest difference of the adjoints %.3e (largest adjoint %.3e)\n", diff, big);
  }
  nodes_sweep::release_scratch();
  std::printf("info %d\n", info);
  return info == 0 ? 0 : 1;
}
