// Rates of the dense kernels of the dense equations beside the matrix
// product: DGEMM (2 n^3 flops), DPOTRF (n^3 / 3) and DPOTRI (2 n^3 / 3) on a
// positive definite matrix of order n (default 8000). Threads as
// OMP_NUM_THREADS says.
//   build/release/bench/dense_bench [n]
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "linalg/blas_lapack.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 8000;
  std::vector<double> a(static_cast<std::size_t>(n) * n), b(a.size()), c(a.size(), 0.0);
  std::mt19937_64 g(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (double& x : b) x = u(g);
  auto secs = [](auto t0) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  const double one = 1.0, zero = 0.0;
  auto t0 = std::chrono::steady_clock::now();
  dgemm_("N", "T", &n, &n, &n, &one, b.data(), &n, b.data(), &n, &zero, a.data(), &n, 1, 1);
  const double tg = secs(t0);
  for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(i) * n + i] += n;
  int info = 0;
  t0 = std::chrono::steady_clock::now();
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  const double tf = secs(t0);
  t0 = std::chrono::steady_clock::now();
  dpotri_("L", &n, a.data(), &n, &info, 1);
  const double ti = secs(t0);
  const double n3 = static_cast<double>(n) * n * n;
  std::printf("n %d threads %d info %d\n", n, omp_get_max_threads(), info);
  std::printf("DGEMM  %8.3f s %8.1f GFlop/s\n", tg, 2.0 * n3 / tg * 1e-9);
  std::printf("DPOTRF %8.3f s %8.1f GFlop/s\n", tf, n3 / 3.0 / tf * 1e-9);
  std::printf("DPOTRI %8.3f s %8.1f GFlop/s\n", ti, 2.0 * n3 / 3.0 / ti * 1e-9);
  return info == 0 ? 0 : 1;
}
