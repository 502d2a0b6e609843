// Draws of the sampling run: the pivoted factor of a 20 x 20 sampling
// covariance matrix and 10,000 draws from it with their replicate
// statistics, timed with the wall clock.
//   build/release/bench/sample_bench [nparm] [ndraws]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "modes/sampling/sampling.h"
#include "services/randnos.h"

int main(int argc, char** argv) {
  using namespace tarsil;
  using sample_aimatrix_ops::work;
  const std::int32_t n = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::int32_t ndraws = argc > 2 ? std::atoi(argv[2]) : 10000;
  // A positive definite matrix: 0.5^|i-j| plus the diagonal.
  work.www.allocate(n * (n + 1) / 2);
  work.low.allocate(n, n);
  work.gg.allocate(n);
  work.ss.allocate(n);
  std::int32_t h = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    work.gg(i) = i;
    for (std::int32_t j = i; j <= n; ++j) work.www(++h) = std::pow(0.5, j - i) + (i == j ? 1.0 : 0.0);
  }
  setall(123456, 123456);
  const auto t0 = std::chrono::steady_clock::now();
  sample_aimatrix_ops::get_qqlow(n);
  const auto t1 = std::chrono::steady_clock::now();
  base::Vec<double> bar(n, "bar"), var(n * (n + 1) / 2, "var");
  bar.fill(0.0);
  var.fill(0.0);
  for (std::int32_t k = 0; k < ndraws; ++k) {
    sample_aimatrix_ops::sample_mvn(n);
    accumreps(n, work.ss, bar, var);
  }
  empirical(n, ndraws, bar, var);
  const auto t2 = std::chrono::steady_clock::now();
  const double f = std::chrono::duration<double>(t1 - t0).count();
  const double d = std::chrono::duration<double>(t2 - t1).count();
  std::printf("sample_bench: %d parameters, factor %.6f s, %d draws with statistics %.4f s (%.2f us per draw); "
              "mean(1) %.4f var(1,1) %.4f\n",
              n, f, ndraws, d, 1e6 * d / ndraws, bar(1), var(1));
  return 0;
}
