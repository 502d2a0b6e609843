// Timing of the pedigree steps (reduction, identity list with its checks,
// pruning with the structure report) on a pedigree and data file written by
// gendata:
//
//   peds_bench PREFIX [--keep-all]
//
// reads PREFIX.ped and PREFIX.dat (one trait, the animal model of the
// README: random effect animal with the numerator relationship matrix) in
// the current directory's run files, and prints the time of each step. With
// --keep-all the data name every animal, so that nothing is reduced;
// otherwise the generator's unrecorded animals are left to the reduction
// and the pruning. Peak memory: run it under /usr/bin/time -v.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "input/mapping/model2mudmap.h"
#include "input/pedigree/pedigree_list.h"
#include "input/parfile/readparfile.h"
#include "input/pedigree/reducepeds.h"
#include "services/trzroutines.h"
#include "state/filenames.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

using namespace tarsil;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: peds_bench PREFIX\n";
    return 2;
  }
  const std::string prefix = argv[1];
  {
    std::ofstream par("peds_bench.par");
    par << "DATA " << prefix << ".dat\nanimal\nhys 10000000\nsex 2\nage\nbw\nEND\n"
        << "PEDS " << prefix << ".ped\nANALYSIS UNI\nMODEL\nFIX hys\nRAN animal NRM\nTRAIT bw -99\nEND MODEL\n"
        << "VAR animal 1\n3.0\nVAR ERROR 1\n4.0\n";
  }
  numbers.ibig = 2147483647;
  options.batchrun = true;
  options.terse = true;
  filenames.parfile = "peds_bench.par";
  using clock = std::chrono::steady_clock;
  auto seconds = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  try {
    read_parfile();
    model2mudmap();
    const auto t0 = clock::now();
    reducepeds();
    const auto t1 = clock::now();
    pedigree_list();
    const auto t2 = clock::now();
    const std::int32_t nanim = numbers.nanim;
    secateurs();
    const auto t3 = clock::now();
    std::fprintf(stderr,
                 "peds_bench %s: animals in list %d, after pruning %d\n"
                 "  reduction %.3f s, identity list %.3f s, pruning and report %.3f s, total %.3f s\n",
                 prefix.c_str(), nanim, pedigreelist.nannew(1), seconds(t0, t1), seconds(t1, t2), seconds(t2, t3),
                 seconds(t0, t3));
  } catch (const ProgrammedStop& e) {
    std::cerr << e.text() << '\n';
    return 1;
  }
  return 0;
}
