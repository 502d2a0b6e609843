// One evaluation of the log likelihood on gendata files, as a run does it,
// split into its parts, with CHOLMOD's supernodal factorisation of the same
// assembled matrix in the same order beside it (bench/README.md).
//
//   loglike_bench PREFIX TRAITS [--threads 1,4,16] [--cholmod-threads 1,4]
//                 [--reps R] [--no-cholmod] [--incore]
//
// Writes bench.par (herd-year-season and sex fixed, the animal with its
// relationship matrix; several traits: one model for all traits, all
// traits of a record on its line) in the current folder, runs the
// program's set-up in-process to the ordering (as --setup), the likelihood
// set-up and the store set-up, and then, at each thread count: one whole
// evaluation through loglike (the factor held is never reused), and its
// parts one by one: the covariance inverses, the assembly (build_mmm), the
// factorisation (factorise_mmm), log det C and y'Py from the pivots, the
// back substitution. --incore keeps the recoded data and the relationship
// inverse in memory (SPECIAL INCORE DATA NRM). Times are wall-clock seconds, best of R repetitions;
// GFlop/s from the operation count (the sum over the columns of the square
// of their count below the diagonal). Run under /usr/bin/time -v for the
// peak memory.
#include <omp.h>
#include <sys/resource.h>
#include <suitesparse/cholmod.h>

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
#include "estimation/likelihood/backsolve.h"
#include "estimation/likelihood/factorise.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/likelihood/setup4like.h"
#include "main/tarsil.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"

using namespace tarsil;

extern "C" {
void openblas_set_num_threads(int);
}

using namespace bench_model;

namespace {

// log det C from the pivots of the factor (small pivots left out, as the
// likelihood does) and y'Py from the last one.
double log_det_from_pivots(double& ypy) {
  const std::int32_t n = numbers.nsrow;
  double s = 0.0;
  for (std::int32_t j = 1; j < n; ++j)
    if (sparse.dia(j) > numbers.zero) s += std::log(sparse.dia(j));
  ypy = sparse.dia(n) * sparse.dia(n);
  return 2.0 * s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: loglike_bench PREFIX TRAITS [--threads 1,4,16] [--cholmod-threads 1,4] [--reps R] [--no-cholmod] "
                 "[--incore]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const int nt = std::atoi(argv[2]);
  std::vector<int> threads{1, 4, 16}, cthreads{1, 4};
  int reps = 2;
  bool cholmod = true, incore = false;
  for (int i = 3; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--threads" && i + 1 < argc) threads = list_of(argv[++i]);
    else if (k == "--cholmod-threads" && i + 1 < argc) cthreads = list_of(argv[++i]);
    else if (k == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    else if (k == "--no-cholmod") cholmod = false;
    else if (k == "--incore") incore = true;
  }
  // The run's set-up to the ordering, then the likelihood and store set-up.
  double t_setup = 0.0, t_like_setup = 0.0;
  set_up_model(prefix, nt, incore, {}, t_setup, t_like_setup);
  const SparseBlock& sp = sparse;
  double ops = 0.0;
  for (std::int32_t j = 1; j <= numbers.nsrow; ++j) {
    const double c = static_cast<double>(sp.ixvec1(j + 1) - sp.ixvec1(j));
    ops += c * c;
  }
  std::int32_t widest = 0;
  for (std::int32_t k = 1; k <= sp.nnode; ++k) widest = std::max(widest, sp.inode(k) - sp.inode(k + 1));
  std::printf("equations %d (with the right-hand side), nnz(L) %.4g, operations %.4g, supernodes %d (widest %d)\n",
              numbers.nsrow, static_cast<double>(sp.maxlnz), ops, sp.nnode, widest);
  std::printf("set-up to the ordering %.1f s, likelihood and store set-up %.2f s, peak memory %.0f MB\n", t_setup,
              t_like_setup, peak_mb());

  double m2 = 0.0, logl = 0.0;
  for (int t : threads) {
    omp_set_num_threads(t);
    double best_whole = 1e30, best_inv = 1e30, best_build = 1e30, best_fact = 1e30, best_det = 1e30,
           best_back = 1e30;
    for (int r = 0; r < reps; ++r) {
      likelihoods.current.fill(0.0);
      likelihoods.lcall = 0;
      best_whole = std::min(best_whole, quietly("loglike", [&] {
                              loglike(estimates.parvec, estimates.nparm, m2, logl, -1);
                            }));
      bool invalid = false, redo = false;
      best_inv = std::min(best_inv, quietly("inverses", [&] {
                            rinverse(estimates.parvec, estimates.nparm, 0, invalid);
                            std::int32_t currnd = 0;
                            g_inverse(estimates.parvec, estimates.nparm, 0, currnd, invalid);
                          }));
      best_build = std::min(best_build, quietly("build_mmm", [&] { build_mmm(redo); }));
      double detc = 0.0, ypy = 0.0;
      best_fact = std::min(best_fact, quietly("factorise_mmm", [&] { factorise_mmm(detc, ypy, invalid); }));
      double ypy2 = 0.0;
      const auto t0 = clock_type::now();
      const double d2 = log_det_from_pivots(ypy2);
      best_det = std::min(best_det, secs(t0));
      best_back = std::min(best_back, quietly("mmm_backsolve", [] { mmm_backsolve(); }));
      if (invalid || redo || d2 != detc) std::printf("  (unexpected: invalid %d redo %d)\n", invalid, redo);
    }
    std::printf("%2d threads: loglike %.3f s (log L %.10g); covariance inverses %.4f s, assembly %.3f s, "
                "factorisation %.3f s (%.1f GFlop/s), log det and y'Py %.4f s, back substitution %.3f s\n",
                t, best_whole, logl, best_inv, best_build, best_fact, ops / best_fact / 1e9, best_det, best_back);
  }
  std::printf("peak memory %.0f MB\n", peak_mb());
  if (!cholmod) return 0;

  // The assembled matrix (its non-zero elements) in CHOLMOD's form, in the
  // program's order.
  bool redo = false;
  quietly("build_mmm", [&] { build_mmm(redo); });
  const std::int32_t n = numbers.nsrow;
  std::int64_t nnz = n;
  for (std::int64_t p = 1; p <= sp.maxlnz; ++p)
    if (sp.xspars(p) != 0.0) ++nnz;
  cholmod_common cc;
  cholmod_start(&cc);
  cc.nmethods = 1;
  cc.method[0].ordering = CHOLMOD_NATURAL;
  cc.postorder = 0;
  cc.supernodal = CHOLMOD_SUPERNODAL;
  cholmod_sparse* ca = cholmod_allocate_sparse(n, n, static_cast<std::size_t>(nnz), 1, 1, -1, CHOLMOD_REAL, &cc);
  {
    auto* cp = static_cast<std::int32_t*>(ca->p);
    auto* ci = static_cast<std::int32_t*>(ca->i);
    auto* cx = static_cast<double*>(ca->x);
    std::int64_t q = 0;
    for (std::int32_t j = 1; j <= n; ++j) {
      cp[j - 1] = static_cast<std::int32_t>(q);
      ci[q] = j - 1;
      cx[q++] = sp.dia(j);
      for (std::int64_t p = sp.ixvec1(j); p < sp.ixvec1(j + 1); ++p) {
        if (sp.xspars(p) == 0.0) continue;
        ci[q] = sp.ixsub(sp.ixvec2(j) + (p - sp.ixvec1(j))) - 1;
        cx[q++] = sp.xspars(p);
      }
    }
    cp[n] = static_cast<std::int32_t>(q);
  }
  auto t0 = clock_type::now();
  cholmod_factor* cl = cholmod_analyze(ca, &cc);
  if (cl == nullptr) {
    std::printf("CHOLMOD's analysis failed (status %d)\n", cc.status);
    return 1;
  }
  std::printf("CHOLMOD analysis %.2f s, nnz(L) %.4g, flops %.4g, supernodes %zu\n", secs(t0), cc.lnz, cc.fl,
              cl->nsuper);
  double ours_det = 0.0, ours_ypy = 0.0;
  {
    bool invalid = false;
    quietly("factorise_mmm", [&] { factorise_mmm(ours_det, ours_ypy, invalid); });
  }
  for (int t : cthreads) {
    omp_set_num_threads(t);
    openblas_set_num_threads(t);
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
      t0 = clock_type::now();
      cholmod_factorize(ca, cl, &cc);
      best = std::min(best, secs(t0));
      if (cc.status != CHOLMOD_OK) {
        std::printf("CHOLMOD's factorisation failed (status %d)\n", cc.status);
        return 1;
      }
    }
    const auto* super = static_cast<const std::int32_t*>(cl->super);
    const auto* pi = static_cast<const std::int32_t*>(cl->pi);
    const auto* px = static_cast<const std::int32_t*>(cl->px);
    const auto* x = static_cast<const double*>(cl->x);
    double ld = 0.0, last = 0.0;
    for (std::size_t k = 0; k < cl->nsuper; ++k) {
      const std::int32_t nrow = pi[k + 1] - pi[k];
      for (std::int32_t j = super[k]; j < super[k + 1]; ++j) {
        const double d = x[px[k] + static_cast<std::int64_t>(j - super[k]) * nrow + (j - super[k])];
        if (j == n - 1) last = d;
        else ld += 2.0 * std::log(d);
      }
    }
    std::printf("%2d threads: CHOLMOD factorisation %.3f s (%.1f GFlop/s); log det and y'Py rel. diff %.1e, %.1e\n", t,
                best, ops / best / 1e9, std::abs(ld - ours_det) / std::abs(ours_det),
                std::abs(last * last - ours_ypy) / std::abs(ours_ypy));
  }
  std::printf("peak memory %.0f MB\n", peak_mb());
  cholmod_free_factor(&cl, &cc);
  cholmod_free_sparse(&ca, &cc);
  cholmod_finish(&cc);
  return 0;
}
