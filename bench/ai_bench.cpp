// One average-information matrix on gendata files beside one
// factorisation of the same equations (bench/README.md).
//
//   ai_bench PREFIX TRAITS [--threads 1,4] [--reps R] [--incore]
//
// Writes bench.par as loglike_bench does (herd-year-season and sex fixed,
// the animal with its relationship matrix), runs the set-up in-process to
// the ordering, the likelihood and store set-up, evaluates the log
// likelihood once and then times, at each thread count: the assembly
// (build_mmm), the factorisation (factorise_mmm), the back substitution
// and the average-information matrix (average_info: the data pass with the
// working variables and the absorption through the factor). Times are
// wall-clock seconds, best of R repetitions. Run under /usr/bin/time -v for
// the peak memory.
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
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "estimation/average_info.h"
#include "estimation/backsolve.h"
#include "estimation/factorise.h"
#include "estimation/likelihood.h"
#include "estimation/setup4like.h"
#include "main/tarsil.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"

using namespace tarsil;

namespace {

using clock_type = std::chrono::steady_clock;

double secs(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Runs body with the program's screen output swallowed; a stop ends the
// benchmark with its text.
template <class F>
double quietly(const char* what, F&& body) {
  std::ostringstream screen;
  auto* old = std::cout.rdbuf(screen.rdbuf());
  const auto t0 = clock_type::now();
  try {
    body();
  } catch (const NormalEnd&) {
  } catch (const ProgrammedStop& s) {
    std::cout.rdbuf(old);
    std::cerr << screen.str() << what << ": " << s.text() << '\n';
    std::exit(1);
  }
  std::cout.rdbuf(old);
  return secs(t0);
}

std::vector<int> list_of(const std::string& text) {
  std::vector<int> v;
  std::stringstream s(text);
  for (std::string t; std::getline(s, t, ',');) v.push_back(std::stoi(t));
  return v;
}

void write_par(const std::string& prefix, int nt, bool incore) {
  std::ofstream p("bench.par");
  p << "DATA " << prefix << ".dat\nanimal\nhys 10000000\nsex 2\nage\n";
  for (int t = 1; t <= nt; ++t) p << "y" << t << "\n";
  p << "END\nPEDS " << prefix << ".ped\n";
  if (nt == 1) {
    p << "ANALYSIS UNI\nMODEL\n";
  } else {
    p << "ANALYSIS MUV " << nt << "\nMODEL EQ\n";
  }
  p << "FIX hys\nFIX sex\nRAN animal NRM\n";
  for (int t = 1; t <= nt; ++t) {
    p << "TRAIT y" << t;
    if (nt > 1) p << " " << t;
    p << " -99\n";
  }
  p << "END MODEL\n";
  // The generator's covariance matrices: genetic correlations 0.4,
  // residual correlations 0.2.
  const double g[4] = {3, 10, 1, 25}, e[4] = {4, 20, 2, 40};
  for (int k = 0; k < 2; ++k) {
    const double* v = k == 0 ? g : e;
    p << "VAR " << (k == 0 ? "animal" : "residual") << " " << nt << "\n";
    for (int i = 0; i < nt; ++i) {
      for (int j = i; j < nt; ++j) p << (i == j ? v[i] : (k == 0 ? 0.4 : 0.2) * std::sqrt(v[i] * v[j])) << " ";
      p << "\n";
    }
  }
  if (incore) p << "SPECIAL\nINCORE DATA NRM\nEND\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ai_bench PREFIX TRAITS [--threads 1,4] [--reps R] [--incore]\n");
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
  }
  write_par(prefix, nt, incore);
  std::vector<std::string> args{"tarsil", "--batch", "--setup", "bench.par"};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  const double t_setup = quietly("set-up", [&] { tarsil_program(static_cast<int>(argp.size()), argp.data()); });
  quietly("setup4like", [] {
    setup4like();
    setup4mmm();
    alloc_resids();
  });
  const SparseBlock& sp = sparse;
  std::int32_t widest = 0;
  for (std::int32_t k = 1; k <= sp.nnode; ++k) widest = std::max(widest, sp.inode(k) - sp.inode(k + 1));
  std::printf("equations %d (with the right-hand side), nnz(L) %.4g, supernodes %d (widest %d), parameters %d\n",
              numbers.nsrow, static_cast<double>(sp.maxlnz), sp.nnode, widest, estimates.nparm);
  std::printf("set-up to the ordering %.1f s, peak memory %.0f MB\n", t_setup, peak_mb());
  for (int t : threads) {
    omp_set_num_threads(t);
    double best_build = 1e30, best_fact = 1e30, best_back = 1e30, best_ai = 1e30;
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
      if (invalid || redo) std::printf("  (unexpected: invalid %d redo %d)\n", invalid, redo);
    }
    std::printf("%2d threads: assembly %.3f s, factorisation %.3f s, back substitution %.3f s, "
                "average information %.3f s (%.2f factorisations); AI(1,1) %.8g\n",
                t, best_build, best_fact, best_back, best_ai, best_ai / best_fact, -2.0 * derivs.devl2(1));
  }
  std::printf("peak memory %.0f MB\n", peak_mb());
  return 0;
}
