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
#include "input/data_scan1st.h"
#include "input/datfile.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace {

using namespace tarsil;

// animal hys sex age trait: one trait, records of all traits on one line.
void set_model(std::int32_t animals) {
  numbers.ibig = 2147483647;
  numbers.nq = 1;
  numbers.krand = 1;
  numbers.mcov = 1;
  numbers.mfix = 2;
  numbers.mext = 0;
  numbers.mmeta = 0;
  options.equal_model = true;
  options.batchrun = true;
  datafile.iq_newno.fill(-1);
  datafile.iq_newno(1) = 1;
  datafile.ndatcol.fill(0);
  datafile.ndatcol(1) = 5;
  datafile.missvalue.fill(-99);
  datafile.nd1print = 50000;
  for (auto* v : {&numbers.nrand, &numbers.nfix, &numbers.ncov, &numbers.next, &numbers.nmeta})
    v->assign(1, 1, 0);
  numbers.nfix(1) = 2;
  numbers.ncov(1) = 1;
  numbers.nrand(1) = 1;
  mudmap.tr_dcolno.assign(1, 1, 5);
  mudmap.subject.assign(1, 1, 1);
  mudmap.peq_dcolno.assign(1, 1, 0);
  mudmap.fx_dcolno.allocate(29, 1);
  mudmap.fx_dcolno2.allocate(29, 1);
  mudmap.fx_interact.allocate(29, 1);
  mudmap.fx_interact.fill(false);
  mudmap.fx_dcolno(1, 1) = 2;
  mudmap.fx_dcolno(2, 1) = 3;
  mudmap.cv_dcolno.allocate(19, 1);
  mudmap.cv_dcolno(1, 1) = 4;
  mudmap.cv_nesteffno.allocate(19, 1);
  mudmap.rn_dcolno.allocate(7, 1);
  mudmap.rn_dcolno(1, 1) = 1;
  mudmap.mm_dcolno.allocate(4, 1);
  mudmap.ex_dcolno.allocate(9, 1);
  model.fixed(1, 1) = "hys";
  model.fixed(2, 1) = "sex";
  model.covar(1, 1) = "age";
  model.covzer(1, 1) = "FIT";
  model.random(1, 1) = "animal";
  model.covrand(1, 1) = "NRM";
  model.nranno.allocate(7, 1);
  model.nranno(1, 1) = 1;
  model.kovrnd.assign(1, 1, "NRM");
  model.krandom.assign(1, 1, "animal");
  levels.fx_maxlev = 1000000;
  pedigreelist.iranno.assign(1, 1, 1);
  pedigreelist.nannew.assign(1, 1, animals);
  pedigreelist.idwec.allocate(animals, 1);
  for (std::int32_t i = 1; i <= animals; ++i) pedigreelist.idwec(i, 1) = i;
}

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
      means.tr_var(1), t);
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
  set_model(static_cast<std::int32_t>(std::atol(argv[2])));
  try {
    if (mode.empty() || mode == "pass") plain_pass();
    if (mode.empty() || mode == "scan") first_scan();
  } catch (const ProgrammedStop& s) {
    std::fprintf(stderr, "%s\n", s.text().c_str());
    return 1;
  }
  return 0;
}
