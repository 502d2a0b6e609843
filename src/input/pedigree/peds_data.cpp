// Passes of the pedigree steps over the data file.
#include "input/pedigree/peds_data.h"

#include <algorithm>
#include <string>

#include "base/freereader.h"
#include "base/stops.h"
#include "input/data/datfile.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil::peds_data {

std::int32_t record_width() { return std::max(1, datfile_mcol()); }

void pass(std::int32_t unit, bool rewind,
          const std::function<void(const base::Vec<double>& dvec, std::int32_t iq)>& use) {
  const std::int32_t mcol = record_width();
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
    if (options.nreconly && datafile.ndatsub == datafile.nr_only) break;
  }
}

void close(std::int32_t unit) { close_datfile(unit); }

void check_trait(std::int32_t iq) {
  const base::index_t nq = model.kranno.allocated() ? model.kranno.ubound(2) : 0;
  if (iq < 1 || iq > nq) {
    throw ProgrammedStop("Trait number " + std::to_string(iq) + " of data record " + std::to_string(datafile.ndatrec) +
                         " lies outside 1.." + std::to_string(nq));
  }
}

std::int32_t identity(const base::Vec<double>& dvec, std::int32_t col, bool zero_allowed) {
  auto where = [&] {
    return "Animal identity in column " + std::to_string(col) + " of data record " + std::to_string(datafile.ndatrec) +
           " of \"" + filenames.datfile + "\"";
  };
  if (col < dvec.lbound() || col > dvec.ubound()) {
    throw ProgrammedStop(where() + ": the record holds " + std::to_string(dvec.size()) + " values");
  }
  std::int32_t id = 0;
  try {
    id = base::real_to_int32(dvec(col), "");
  } catch (const InternalFault&) {
    throw;  // a fault of the program, not of the file
  } catch (const ProgrammedStop& e) {
    throw ProgrammedStop(where() + e.text());
  }
  if (id < 0 || (id == 0 && !zero_allowed)) {
    throw ProgrammedStop(where() + ": " + std::to_string(id) + " is not an identity (1 to " +
                         std::to_string(numbers.ibig) + ")");
  }
  return id;
}

}  // namespace tarsil::peds_data
