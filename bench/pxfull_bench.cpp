// The full-rank equations of a reduced-rank animal model for PX-EM on
// gendata files (bench/README.md).
//
//   pxfull_bench PREFIX TRAITS [--reps R] [--incore]
//
// reads PREFIX.ped and PREFIX.dat (gendata, all traits of a record on its
// line), writes bench.par (herd-year-season and sex fixed, the animal with
// its relationship matrix fitted by its leading TRAITS - 1 principal
// components), runs the program's set-up to the ordering, the likelihood
// and store set-up, then times the PX-EM set-up of the full model (full
// numbering, recoding into recoded4.bin, the pattern pass into the row
// lists, compression) and R value passes (px_mmm_data), beside one build of
// the ordinary equations (build_mmm) for scale. Times are wall-clock
// seconds (value passes: best of R); peak memory from getrusage.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "bench_model.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "estimation/em/pxem/pxem.h"
#include "estimation/em/pxem/pxem_setup.h"
#include "estimation/likelihood/setup4like.h"
#include "main/tarsil.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/sparse.h"

using namespace tarsil;
using namespace bench_model;

int main(int argc, char** argv) {
  // The allocator of the program's process, as its main sets it.
  const tarsil::base::ProcessAllocator allocator;
  if (argc < 3) {
    std::fprintf(stderr, "usage: pxfull_bench PREFIX TRAITS [--reps R] [--incore]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const int nt = std::stoi(argv[2]);
  int reps = 3;
  bool incore = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) reps = std::stoi(argv[++i]);
    if (a == "--incore") incore = true;
  }
  if (nt < 2) {
    std::fprintf(stderr, "pxfull_bench: a reduced-rank fit needs at least two traits\n");
    return 2;
  }
  // The model of the other benchmarks, the genetic matrix at reduced rank.
  write_par(prefix, nt, incore);
  std::string par;
  {
    std::ifstream in("bench.par");
    std::stringstream s;
    s << in.rdbuf();
    par = s.str();
  }
  const std::string muv = "ANALYSIS MUV " + std::to_string(nt);
  par.replace(par.find(muv), muv.size(), "ANALYSIS MUV PC " + std::to_string(nt));
  const std::string var = "VAR animal " + std::to_string(nt) + "\n";
  par.replace(par.find(var), var.size(), "VAR animal " + std::to_string(nt) + " " + std::to_string(nt - 1) + "\n");
  std::ofstream("bench.par") << par;

  std::vector<std::string> args{"tarsil", "--batch", "--setup", "bench.par"};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  const double t_setup = quietly("set-up", [&] { tarsil_program(static_cast<int>(argp.size()), argp.data()); });
  const double t_like = quietly("setup4like", [] {
    setup4like();
    setup4mmm();
    alloc_resids();
  });
  const double t_px = quietly("pxem_setup", [] {
    pxem_setup();
    alloc_resids();
  });
  double t_value = 1e300;
  for (int r = 0; r < reps; ++r) t_value = std::min(t_value, quietly("px_mmm_data", [] { px_mmm_data(true, true); }));
  double t_build = quietly("build_mmm", [] {
    bool rinvalid = false, ginvalid = false, redo = false;
    std::int32_t currnd = 0;
    rinverse(estimates.parvec, estimates.nparm, 0, rinvalid);
    g_inverse(estimates.parvec, estimates.nparm, 0, currnd, ginvalid);
    build_mmm(redo);
  });
  std::printf("subjects %d  ordinary equations %d  full equations %d  full off-diagonal positions %d  "
              "factor off-diagonals %lld\n",
              numbers.nsubject, numbers.nsrow, pxempc.nsrow2, px_lnklst.nrczhz, static_cast<long long>(sparse.maxlnz));
  std::printf("set-up %.2f s  likelihood set-up %.2f s  PX-EM full set-up %.2f s  value pass %.3f s (best of %d)  "
              "build_mmm %.3f s  peak %.0f MB\n",
              t_setup, t_like, t_px, t_value, reps, t_build, peak_mb());
  return 0;
}
