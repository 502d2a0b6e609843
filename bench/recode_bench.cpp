// Timing of the recoding pass (second pass over the data) on the
// generator's data file (bench/README.md): the first scan, the equation
// numbering, then data_recode writing recoded1.bin and recoded2.bin (or
// keeping them in memory), then one reading pass over the recoded data.
// Model: herd-year-season and sex fixed, a linear regression on age, an
// overall mean, the animal ("NRM", identity list 1..N) random.
//
//   recode_bench FILE.dat ANIMALS [incore]
//
// Run under /usr/bin/time -v for the peak memory.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "base/array.h"
#include "base/stops.h"
#include "equations/recoding/data_recode.h"
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/recodedata.h"
#include "input/data/data_scan1st.h"
#include "input/data/datfile.h"
#include "state/combinations.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "gendata_model.h"

namespace {

using namespace tarsil;


// What model mapping adds for the recoding of this model.
void set_recoding() {
  numbers.mrand = 1;
  numbers.nfxx.assign(1, 1, 3);
  numbers.nfr.assign(1, 1, 1);
  numbers.neff.assign(1, 1, 0);
  numbers.n2fr.assign(1, 1, 0);
  model.mean.assign(1, 1, true);
  model.nreg.assign(19, 1, 1);
  model.nreg0.assign(19, 1, 1);
  model.krfit.assign(0, 1, 1);
  model.kranno.assign(1, 1, 1);
  model.mark_sigam.assign(7, 1, -1);
  model.iqrun(1, 1) = 1;
  model.identity.assign(0, 1, false);
  mudmap.cv_type.assign(19, 1, std::string("POL"));
  mudmap.cv_nested.assign(19, 1, false);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double quietly(const char* what, F&& body) {
  std::ostringstream screen;
  auto* old = std::cout.rdbuf(screen.rdbuf());
  const auto t0 = std::chrono::steady_clock::now();
  try {
    body();
  } catch (const ProgrammedStop& s) {
    std::cout.rdbuf(old);
    std::cerr << screen.str() << what << ": " << s.text() << '\n';
    std::exit(1);
  }
  std::cout.rdbuf(old);
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: recode_bench FILE.dat ANIMALS [incore]\n");
    return 2;
  }
  filenames.datfile = argv[1];
  const std::int32_t animals = static_cast<std::int32_t>(std::atol(argv[2]));
  options.dat_incore = argc > 3 && std::string(argv[3]) == "incore";
  bench::set_model(animals);
  const double t_scan = quietly("scan", [] { data_scan1st(); });
  levels.rn_nlev.assign(1, 1, animals);
  set_recoding();
  const double t_num = quietly("equation_nos", [] { equation_nos(); });
  const double t_rec = quietly("data_recode", [] { data_recode(); });
  double sum = 0;
  std::int64_t entries = 0;
  const double t_read = quietly("get_recdata", [&] {
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
    for (std::int32_t s = 1; s <= numbers.nsubject; ++s) {
      get_recdata(s, 52, 53);
      for (std::int32_t i = 1; i <= datavecs.nobs; ++i) sum += datavecs.yvec(i);
      entries += datavecs.nr;
    }
    deall_recdata(52, 53);
  });
  std::uintmax_t size1 = 0, size2 = 0;
  if (!options.dat_incore) {
    size1 = std::filesystem::file_size(filenames.recdatfil1);
    size2 = std::filesystem::file_size(filenames.recdatfil2);
  }
  std::printf(
      "records %d, subjects %d, equations %d, combinations %d, maxnr %d\n"
      "first scan %.3f s, equation numbering %.3f s, recoding %.3f s, reading back %.3f s "
      "(%lld list entries, sum of trait values %.6g)\n"
      "recoded1.bin %ju bytes, recoded2.bin %ju bytes%s\n",
      datafile.ndatrec, numbers.nsubject, mmequations.neqns, combinations.ncombi, numbers.maxnr,
      t_scan, t_num, t_rec, t_read, static_cast<long long>(entries), sum, size1, size2,
      options.dat_incore ? " (kept in memory)" : "");
  return 0;
}
