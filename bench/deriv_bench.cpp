// The first derivatives of the log likelihood on gendata files beside one
// factorisation of the same equations (bench/README.md).
//
//   deriv_bench PREFIX TRAITS [--threads 1,4] [--reps R] [--derinv]
//
// Writes bench.par (as loglike_bench: herd-year-season and sex fixed, the
// animal with its relationship matrix), runs the set-up in-process, then
// at each thread count: the assembly and factorisation of the equations
// (build_mmm, factorise_mmm), the backward differentiation of the factor
// alone (autodiff_2 with the seeds of log|C| + y'Py), and the whole
// derivative driver (derivatives_mmm, after an evaluation with the
// derivative matrices of the covariance inverses), with the ratio of the
// last two to the factorisation. --derinv takes the sparse-inverse route.
// Wall-clock seconds, best of R repetitions.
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
#include "equations/assembly/buildmmm.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/likelihood/factorise.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/likelihood/setup4like.h"
#include "linalg/autodiff.h"
#include "main/tarsil.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"

using namespace tarsil;

using namespace bench_model;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: deriv_bench PREFIX TRAITS [--threads 1,4] [--reps R] [--derinv]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const int nt = std::atoi(argv[2]);
  std::vector<int> threads{1, 4};
  int reps = 2;
  bool derinv = false;
  for (int i = 3; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--threads" && i + 1 < argc) threads = list_of(argv[++i]);
    else if (k == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    else if (k == "--derinv") derinv = true;
  }
  double t_setup = 0.0, t_like = 0.0;
  set_up_model(prefix, nt, false, derinv ? std::vector<std::string>{"--derinv", "--dare"} : std::vector<std::string>{},
               t_setup, t_like);
  SparseBlock& sp = sparse;
  std::printf("equations %d (with the right-hand side), nnz(L) %.4g, parameters %d, supernodes %d; set-up %.1f s\n",
              numbers.nsrow, static_cast<double>(sp.maxlnz), estimates.nparm, sp.nnode, t_setup);
  double m2 = 0.0, logl = 0.0;
  for (int t : threads) {
    omp_set_num_threads(t);
    double best_build = 1e30, best_fact = 1e30, best_ad = 1e30, best_der = 1e30;
    for (int r = 0; r < reps; ++r) {
      // The covariance inverses of the point (with their derivative
      // matrices) come with one evaluation; then the equations are
      // assembled and factorised again for the timing.
      likelihoods.current.fill(0.0);
      likelihoods.lcall = 0;
      quietly("loglike", [&] { loglike(estimates.parvec, estimates.nparm, m2, logl, 1); });
      bool invalid = false, redo = false;
      best_build = std::min(best_build, quietly("build_mmm", [&] { build_mmm(redo); }));
      double detc = 0.0, ypy = 0.0;
      best_fact = std::min(best_fact, quietly("factorise_mmm", [&] { factorise_mmm(detc, ypy, invalid); }));
      if (options.supernode2 && options.supernode) {
        sp.fdia.allocate(1, numbers.nsrow);
        sp.foff.allocate(1, std::max<std::int64_t>(sp.maxlnz, 1));  // zero, as the driver takes it
        for (std::int32_t i = 1; i <= numbers.nsrow; ++i) sp.fdia(i) = 1.0 / sp.dia(i);
        sp.fdia(numbers.nsrow) = sp.dia(numbers.nsrow);
        // The factor is spent, as in the driver: the evaluation below
        // assembles and factorises afresh.
        best_ad = std::min(best_ad, quietly("autodiff_2", [&] {
                             autodiff_2(numbers.nsrow, sp.maxlnz, sp.dia, sp.xspars, sp.fdia, sp.foff, sp.ixvec1,
                                        sp.ixvec2, sp.maxsub, sp.ixsub, true);
                           }));
        sp.fdia.deallocate();
        sp.foff.deallocate();
      }
      likelihoods.current.fill(0.0);
      likelihoods.lcall = 0;
      quietly("loglike", [&] { loglike(estimates.parvec, estimates.nparm, m2, logl, 1); });
      best_der = std::min(best_der, quietly("derivatives_mmm", [] { derivatives_mmm(); }));
    }
    std::printf("%2d threads: assembly %.3f s, factorisation %.3f s, backward differentiation %.3f s (%.2f x), "
                "first derivatives %.3f s (%.2f x the factorisation), gradient norm %.6g\n",
                t, best_build, best_fact, best_ad, best_ad / best_fact, best_der, best_der / best_fact, derivs.lnorm);
  }
  std::printf("peak memory %.0f MB\n", peak_mb());
  return 0;
}
