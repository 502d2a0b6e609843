// The accepted records of the data file held in memory.
#include <algorithm>
#include <array>
#include <cstdint>

#include "base/array.h"
#include "base/format.h"
#include "base/stops.h"
#include "input/data/data_scan1st.h"
#include "input/data/datfile.h"
#include "services/trzroutines.h"
#include "state/data_incore.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/options.h"

namespace tarsil {

void read_rawdata() {
  options.raw_incore = false;
  open_datfile(1);
  const std::int32_t mcol = datfile_mcol();
  base::Vec<double> dvec("dvec raw");
  dvec.allocate(std::max(mcol, 0));

  // Counting pass, then the filling pass over the same records: the store
  // is allocated once with its exact size.
  auto pass = [&](auto&& keep) {
    std::int32_t iq = 1;
    bool llskip = false, endfil = false;
    for (;;) {
      getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
      if (endfil) break;
      if (llskip) continue;
      keep();
      // Tested after keep(), so the record that brings ndatsub up to nr_only is itself kept.
      if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
    }
  };
  std::int32_t nkept = 0;
  pass([&] { ++nkept; });

  const std::array<std::int32_t, 2> dims{mcol, nkept};
  trz_tryalloc("RAWDAT", 6, 2, dims);
  std::int32_t status = 0;
  try {
    // Any earlier store is released first; a failed allocation becomes status 1 for trz_noalloc to
    // report.
    data_incore.rawdat.deallocate();
    data_incore.rawdat.allocate(std::max(mcol, 0), nkept);
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  trz_noalloc(status, "RAWDAT", 6, 2, dims);

  rewind_datfile(1);
  std::int32_t k = 0;
  pass([&] {
    // Checked before k advances, so no column past the last is written: with nkept 3, a fourth
    // record stops here.
    if (k == nkept) {
      errorlines.errl.put(1, "The data file changed while it was read into memory:");
      errorlines.errl.put(2, "it now holds more than the " + std::to_string(nkept) +
                                 " records counted before");
      write_errlines(1, 2, true);
      throw ProgrammedStop("read_rawdata");
    }
    ++k;
    std::copy_n(dvec.data(), mcol, data_incore.rawdat.col(k));
  });
  // Fewer records than counted would leave the last columns unfilled.
  if (k != nkept) {
    errorlines.errl.put(1, "The data file changed while it was read into memory:");
    errorlines.errl.put(2, "it now holds " + std::to_string(k) + " records, " +
                               std::to_string(nkept) + " were counted before");
    write_errlines(1, 2, true);
    throw ProgrammedStop("read_rawdata");
  }
  close_datfile(1);
  options.raw_incore = true;

  static const base::Format count_line("(1x,a,t45,1h=,i10)");
  errorlines.errl.set(1, "Successfully read RAW data for in-core storage");
  // rewind_datfile zeroed both counters, so these are the filling pass's counts, not the sum of
  // two passes.
  errorlines.errl.set(2, count_line("No. of records in total              ", datafile.ndatrec));
  errorlines.errl.set(3, count_line("No. of records in subset to be used  ", datafile.ndatsub));
  write_errlines(1, 3, false);
}

}  // namespace tarsil
