// The output stage of an analysis beside one iterate of the estimation, on
// gendata files (bench/README.md): the solution files of the fixed effects
// (FixSolutions.out, with the numbers of records and raw means of every
// level, read from the data file), of the random effects and the residuals
// file, each timed on its own.
//
//   output_bench PREFIX [--reps R] [--writer-reps W] [--threads T]
//
// Writes bench.par (herd-year-season and sex fixed, the animal with its
// relationship matrix, one trait) in the current folder and runs the
// program's set-up in-process. One iterate is timed as the average-
// information road does it: the log likelihood with the derivative
// matrices, the first derivatives and the average-information matrix.
// Then the writers run at the solutions of that point (best of W, default
// R, repetitions). Wall-clock seconds, best of R repetitions; the sizes of the three files are printed so that
// runs of two versions can be compared (their contents are byte-identical).
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_model.h"
#include "estimation/information/average_info.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/likelihood/likelihood.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/numbers.h"
#include "state/options.h"

using namespace tarsil;
using namespace bench_model;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: output_bench PREFIX [--reps R] [--writer-reps W] [--threads T]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  int reps = 2, threads = 4, writer_reps = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    else if (k == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (k == "--writer-reps" && i + 1 < argc) writer_reps = std::atoi(argv[++i]);
  }
  if (writer_reps < 1) writer_reps = reps;
  omp_set_num_threads(threads);
  double t_setup = 0.0, t_like = 0.0;
  set_up_model(prefix, 1, false, {}, t_setup, t_like);
  std::printf("equations %d; set-up %.1f s\n", numbers.nsrow, t_setup);

  double m2 = 0.0, logl = 0.0;
  double best_like = 1e30, best_der = 1e30, best_ai = 1e30;
  for (int r = 0; r < reps; ++r) {
    likelihoods.current.fill(0.0);
    likelihoods.lcall = 0;
    best_like = std::min(best_like, quietly("loglike", [&] { loglike(estimates.parvec, estimates.nparm, m2, logl, 1); }));
    best_der = std::min(best_der, quietly("derivatives_mmm", [] { derivatives_mmm(); }));
    best_ai = std::min(best_ai, quietly("average_info", [] { average_info(1); }));
  }
  const double iterate = best_like + best_der + best_ai;
  std::printf("one iterate %.2f s: log likelihood %.2f s, first derivatives %.2f s, average information %.2f s\n",
              iterate, best_like, best_der, best_ai);

  options.rnsol_head = true;
  double best_fix = 1e30, best_rand = 1e30, best_res = 1e30;
  for (int r = 0; r < writer_reps; ++r) {
    best_fix = std::min(best_fix, quietly("write_fixsolns", [] { write_fixsolns(); }));
    best_rand = std::min(best_rand, quietly("write_randsolns", [] { write_randsolns(); }));
    best_res = std::min(best_res, quietly("write_residuals", [] { write_residuals(); }));
  }
  const double all = best_fix + best_rand + best_res;
  auto size = [](const char* f) { return static_cast<long long>(std::filesystem::file_size(f)); };
  std::printf("FixSolutions.out %.2f s (%lld bytes), RnSoln_animal.dat %.2f s (%lld bytes), Residuals.dat %.2f s "
              "(%lld bytes); together %.2f s = %.2f iterates; peak memory %.0f MB\n",
              best_fix, size("FixSolutions.out"), best_rand, size("RnSoln_animal.dat"), best_res,
              size("Residuals.dat"), all, all / iterate, peak_mb());
  return 0;
}
