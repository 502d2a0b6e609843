// One average-information matrix on gendata files beside one
// factorisation of the same equations (bench/README.md).
//
//   ai_bench PREFIX TRAITS [--threads 1,4] [--reps R] [--incore]
//            [--solve-min N] [--pass-min N] [--pass-team T]
//
// Writes bench.par as loglike_bench does (herd-year-season and sex fixed,
// the animal with its relationship matrix), runs the set-up in-process to
// the ordering, the likelihood and store set-up, evaluates the log
// likelihood once and then times, at each thread count: the assembly
// (build_mmm), the factorisation (factorise_mmm), the back substitution
// and the average-information matrix (average_info: the data pass with the
// working variables and the absorption through the factor), and that
// solve alone by its road for the order and by the one-thread road
// (b_chol_factor on right-hand sides of every parameter). Times are
// wall-clock seconds, best of R repetitions. Run under /usr/bin/time -v for
// the peak memory. --solve-min and --pass-min set the orders from which the
// solve through the factor and the data pass use the team (a large value:
// the one-thread roads, for figures before and after in one binary);
// --pass-team the most threads of the data pass's team.
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "bench_model.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "estimation/information/average_info.h"
#include "estimation/information/average_info_internal.h"
#include "estimation/likelihood/backsolve.h"
#include "estimation/likelihood/factorise.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/likelihood/setup4like.h"
#include "linalg/nodes_solve.h"
#include "main/tarsil.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"

using namespace tarsil;

using namespace bench_model;

// The solve of the average information alone (b_chol_factor) on
// right-hand sides of all parameters that vary from equation to equation.
void time_solve() {
  averinfo::Work& w = averinfo::work();
  const std::int32_t np = estimates.nparm, ns = numbers.nsrow;
  const std::int64_t npp = std::int64_t{np} * (np + 1) / 2;
  w.brx.allocate(1, np, 1, ns);
  for (std::int32_t e = 1; e <= ns; ++e)
    for (std::int32_t p = 1; p <= np; ++p) w.brx(p, e) = 1.0 + 0.001 * ((e * 7 + p * 13) % 101);
  derivs.dypy2.allocate(1, npp);
  derivs.dypy2.fill(0.0);
  averinfo::b_chol_factor();
  w.brx.deallocate();
  derivs.dypy2.deallocate();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ai_bench PREFIX TRAITS [--threads 1,4] [--reps R] [--incore] [--solve-min N] [--pass-min N] [--pass-team T]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const int nt = std::atoi(argv[2]);
  std::vector<int> threads{1, 4};
  int reps = 2;
  bool incore = false;
  for (int i = 3; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--threads" && i + 1 < argc) threads = list_of(argv[++i]);
    else if (k == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    else if (k == "--incore") incore = true;
    else if (k == "--solve-min" && i + 1 < argc) nodes_solve::parallel_min = std::atoi(argv[++i]);
    else if (k == "--pass-min" && i + 1 < argc) averinfo::parallel_pass_min = std::atoll(argv[++i]);
    else if (k == "--pass-team" && i + 1 < argc) averinfo::pass_team_max = std::atoi(argv[++i]);
  }
  double t_setup = 0.0, t_like = 0.0;
  set_up_model(prefix, nt, incore, {}, t_setup, t_like);
  const SparseBlock& sp = sparse;
  std::int32_t widest = 0;
  for (std::int32_t k = 1; k <= sp.nnode; ++k) widest = std::max(widest, sp.inode(k) - sp.inode(k + 1));
  std::printf("equations %d (with the right-hand side), nnz(L) %.4g, supernodes %d (widest %d), parameters %d\n",
              numbers.nsrow, static_cast<double>(sp.maxlnz), sp.nnode, widest, estimates.nparm);
  std::printf("set-up to the ordering %.1f s, peak memory %.0f MB\n", t_setup, peak_mb());
  for (int t : threads) {
    omp_set_num_threads(t);
    double best_build = 1e30, best_fact = 1e30, best_back = 1e30, best_ai = 1e30, best_solve = 1e30, best_serial = 1e30;
    for (int r = 0; r < reps; ++r) {
      bool invalid = false, redo = false;
      quietly("inverses", [&] {
        rinverse(estimates.parvec, estimates.nparm, 1, invalid);
        std::int32_t currnd = 0;
        g_inverse(estimates.parvec, estimates.nparm, 1, currnd, invalid);
      });
      best_build = std::min(best_build, quietly("build_mmm", [&] { build_mmm(redo); }));
      double detc = 0.0, ypy = 0.0;
      best_fact = std::min(best_fact, quietly("factorise_mmm", [&] { factorise_mmm(detc, ypy, invalid); }));
      best_back = std::min(best_back, quietly("mmm_backsolve", [] { mmm_backsolve(); }));
      best_ai = std::min(best_ai, quietly("average_info", [] { average_info(1); }));
      best_solve = std::min(best_solve, quietly("b_chol_factor", [] { time_solve(); }));
      {
        const std::int32_t keep = nodes_solve::parallel_min;
        nodes_solve::parallel_min = 2147483647;
        best_serial = std::min(best_serial, quietly("b_chol_factor", [] { time_solve(); }));
        nodes_solve::parallel_min = keep;
      }
      if (invalid || redo) std::printf("  (unexpected: invalid %d redo %d)\n", invalid, redo);
    }
    std::printf("%2d threads: assembly %.3f s, factorisation %.3f s, back substitution %.3f s, "
                "average information %.3f s (%.2f factorisations; its solve through the factor %.3f s, by the one-thread road %.3f s); AI(1,1) %.8g\n",
                t, best_build, best_fact, best_back, best_ai, best_ai / best_fact, best_solve, best_serial,
                -2.0 * derivs.devl2(1));
  }
  std::printf("peak memory %.0f MB\n", peak_mb());
  return 0;
}
