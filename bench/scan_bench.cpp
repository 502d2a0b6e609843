// Timing of the data passes on the generator's data file (bench/README.md):
// one plain pass of the record reader, and the whole first scan of the data
// (subjects, level lists of herd-year-season and sex, the age covariable and
// its distinct values, the animal codes checked against an identity list
// 1..N, statistics of the trait).
//
//   scan_bench FILE.dat ANIMALS [pass|scan]
//
// Without a mode both are timed. Run under /usr/bin/time -v for the peak
// memory of one mode.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "base/array.h"
#include "base/stops.h"
#include "input/data/data_scan1st.h"
#include "input/data/datfile.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "gendata_model.h"

namespace {

using namespace tarsil;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double plain_pass() {
  const auto t0 = std::chrono::steady_clock::now();
  open_datfile(1);
  const std::int32_t mcol = datfile_mcol();
  base::Vec<double> dvec(mcol, "dvec");
  double sum = 0;
  std::int32_t iq = 1;
  for (;;) {
    bool llskip = false, endfil = false;
    getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
    if (endfil) break;
    if (!llskip) sum += dvec(5);
  }
  close_datfile(1);
  const double t = seconds_since(t0);
  std::printf("pass: %d records, sum of the trait %.6g, %.3f s\n", datafile.ndatrec, sum, t);
  return t;
}

double first_scan() {
  std::ostringstream screen;
  auto* old = std::cout.rdbuf(screen.rdbuf());
  const auto t0 = std::chrono::steady_clock::now();
  try {
    data_scan1st();
  } catch (const ProgrammedStop& s) {
    std::cout.rdbuf(old);
    std::cerr << screen.str() << s.text() << '\n';
    std::exit(1);
  }
  const double t = seconds_since(t0);
  std::cout.rdbuf(old);
  std::printf(
      "scan: %d records, %d subjects, %d hys levels, trait mean %.6g sd %.6g, %.3f s\n",
      datafile.ndatrec, numbers.nsubject, levels.fx_nlev(1, 1), means.tr_xbar(1),
      means.tr_sdev(1), t);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: scan_bench FILE.dat ANIMALS [pass|scan]\n");
    return 2;
  }
  const std::string mode = argc > 3 ? argv[3] : "";
  filenames.datfile = argv[1];
  bench::set_model(static_cast<std::int32_t>(std::atol(argv[2])));
  try {
    if (mode.empty() || mode == "pass") plain_pass();
    if (mode.empty() || mode == "scan") first_scan();
  } catch (const ProgrammedStop& s) {
    std::fprintf(stderr, "%s\n", s.text().c_str());
    return 1;
  }
  return 0;
}
