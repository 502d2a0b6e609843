// Passes of the pedigree steps over the data file.
#include "input/peds_data.h"

#include <algorithm>
#include <string>

#include "base/freereader.h"
#include "base/stops.h"
#include "input/datfile.h"
#include "state/datafile.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil::peds_data {

// Reads the data file record by record for the pedigree steps and checks the animal identities
// found there. pass opens or rewinds the unit and hands each record that is not skipped to the
// caller's function, which can call identity on a column. The unit stays open at the end of a
// pass, ready for a rewinding one, until close is called.
std::int32_t record_width() { return std::max(1, datfile_mcol()); }

void pass(std::int32_t unit, bool rewind,
          const std::function<void(const base::Vec<double>& dvec, std::int32_t iq)>& use) {
  const std::int32_t mcol = record_width();
  // One buffer serves the whole pass, so the callback must copy whatever it keeps beyond its call.
  base::Vec<double> dvec(1, mcol, "dvec");
  if (rewind) {
    rewind_datfile(unit);
  } else {
    open_datfile(unit);
  }
  std::int32_t iq = 1;
  bool skip = false, eof = false;
  for (;;) {
    getrec_dvec(dvec, mcol, unit, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
    if (eof) break;
    if (skip) continue;
    use(dvec, iq);
    // Tested after the callback, so the record at which ndatsub equals nr_only is still used.
    if (options.nreconly && datafile.ndatsub == datafile.nr_only) break;
  }
}

void close(std::int32_t unit) { close_datfile(unit); }

std::int32_t identity(const base::Vec<double>& dvec, std::int32_t col, bool zero_allowed) {
  if (col < dvec.lbound() || col > dvec.ubound()) {
    throw ProgrammedStop("Data column " + std::to_string(col) + " of an animal identity lies outside the record of " +
                         std::to_string(dvec.size()) + " values");
  }
  const double x = dvec(col);
  const std::int32_t id = base::real_to_int32(x, "Animal identity in the data file");
  if (id < 0 || (id == 0 && !zero_allowed) || id > numbers.ibig) {
    throw ProgrammedStop("Animal identity in the data file: " + std::to_string(id) +
                         (id == 0 ? " is not allowed (identities are 1 or more)" : " is outside 1.." +
                                                                                       std::to_string(numbers.ibig)));
  }
  return id;
}

}  // namespace tarsil::peds_data
