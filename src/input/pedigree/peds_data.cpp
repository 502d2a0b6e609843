// Passes of the pedigree steps over the data file.
#include "input/pedigree/peds_data.h"

#include <algorithm>
#include <string>

#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/data/datfile.h"
#include "input/pedigree/pedfile.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "services/trzroutines.h"

namespace tarsil::peds_data {

// Reads the data file record by record for the pedigree steps, hands each record that is not
// skipped to a caller's function, and gives that function the checks it needs on trait numbers and
// identities. A step runs pass, which opens or rewinds the unit, and calls close itself
// afterwards, since pass leaves the unit open. The checks belong inside the callback: their
// messages take the place in the file from datfile_record_place, which is given no record and so
// goes by the reader's current state. A failed check ends in ProgrammedStop, either directly or
// after its explanation has been put into the shared errorlines.errl and written.
std::int32_t record_width() { return std::max(1, datfile_mcol()); }

// One buffer serves the whole pass, so use must copy any value it wants to keep beyond its call.
// The record counters live in the shared datafile state, not in this function.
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
    // End of file is tested before skip, so use is not called for the read that reports it.
    if (eof) break;
    if (skip) continue;
    use(dvec, iq);
    // Tested after use, so the limiting record still counts: with nr_only 100, the record at which
    // ndatsub is 100 is used and then the loop ends. A skipped record does not get this far.
    if (options.nreconly && datafile.ndatsub == datafile.nr_only) break;
  }
}

void close(std::int32_t unit) { close_datfile(unit); }

void check_trait(std::int32_t iq) {
  // Without an allocated kranno the upper limit is 0, so every trait number is refused.
  const base::index_t nq = model.kranno.allocated() ? model.kranno.ubound(2) : 0;
  if (iq < 1 || iq > nq) {
    throw ProgrammedStop("Trait number " + std::to_string(iq) + " in " + datfile_record_place() + " lies outside 1.." +
                         std::to_string(nq));
  }
}

std::int32_t identity(const base::Vec<double>& dvec, std::int32_t col, bool zero_allowed) {
  // The line of a text file (comments and blank lines count), or the
  // record of a binary one.
  auto where = [&] { return "Animal identity in column " + std::to_string(col) + " of " + datfile_record_place(); };
  // Must come before dvec(col) is read below; the message reports how many values the record
  // holds.
  if (col < dvec.lbound() || col > dvec.ubound()) {
    throw ProgrammedStop(where() + ": the record holds " + std::to_string(dvec.size()) + " values");
  }
  std::int32_t id = 0;
  try {
    // The conversion knows nothing of the file, so its ProgrammedStop is caught and thrown again
    // with the column and record in front.
    id = base::real_to_int32(dvec(col), "");
  } catch (const InternalFault&) {
    throw;  // a fault of the program, not of the file
  } catch (const ProgrammedStop& e) {
    throw ProgrammedStop(where() + e.text());
  }
  // With zero_allowed, 0 passes and -1 stops; without it, 0 stops as well.
  if (id < 0 || (id == 0 && !zero_allowed)) {
    throw ProgrammedStop(where() + ": " + std::to_string(id) + " is not an identity (1 to " +
                         std::to_string(numbers.ibig) + ")");
  }
  return id;
}

std::int32_t effect_identity(const base::Vec<double>& dvec, std::int32_t col, std::string_view effect) {
  // Zero is let through here so that it gets the fuller explanation below; a negative code already
  // stops inside identity.
  const std::int32_t id = identity(dvec, col, true);
  if (id != 0) return id;
  auto& errl = errorlines.errl;
  errl.put(1, "The code of random effect \"" + std::string(base::trim_right(effect)) + "\" is 0 in " +
                  datfile_record_place());
  errl.put(2, " ... 0 is no animal: a record needs a code from 1 to " + std::to_string(numbers.ibig) +
                  " for each random effect of its trait");
  errl.put(3, " ... where the animal is not known, give it a code of its own that no other animal has (it needs");
  errl.put(4, "     no pedigree line), or leave the record out");
  errl.set(5, pedfile::free_line("Error reading pedigrees : invalid animal ID", {0}));
  write_errlines(1, 5, true);
  throw ProgrammedStop("invalid animal ID");  // not reached: write_errlines stops
}

void code_not_in_pedigree(std::int32_t id, std::int32_t k, std::string_view name) {
  auto& errl = errorlines.errl;
  errl.put(1, "The code " + std::to_string(id) + " of random effect \"" + std::string(base::trim_right(name)) + "\" in " +
                  datfile_record_place() + ", is no animal of pedigree file \"" +
                  std::string(base::trim_right(filenames.pedfile)) + "\"");
  if (base::same_text(model.kovrnd(k), "SEX")) {
    errl.put(2, "... an X-linked effect (SEX) takes its animals from the pedigree, which gives their sexes:");
    errl.put(3, "    give the animal a line there with its sex code, or correct its code in the data");
  } else {
    errl.put(2, "... an effect with relationships takes its animals from the pedigree:");
    errl.put(3, "    give the animal a line there, or correct its code in the data");
  }
  write_errlines(1, 3, true);
  throw ProgrammedStop("code not in the pedigree");  // not reached: write_errlines stops
}

// Does no counting of its own: animals only goes into the message, and the caller decides that
// none was found.
void none_in_pedigree(std::int64_t animals) {
  std::string effects;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    // Trailing blanks are cut because the comparisons below are exact: "NRM " would not equal
    // "NRM".
    const std::string_view opt = base::trim_right(model.kovrnd(k));
    if (opt != "NRM" && opt != "SEX" && opt != "HIN") continue;
    // Builds a quoted list with commas only between names: effects A and B give "A", "B".
    effects += (effects.empty() ? "\"" : ", \"") + std::string(base::trim_right(model.krandom(k))) + "\"";
  }
  auto& errl = errorlines.errl;
  errl.put(1, "None of the " + std::to_string(animals) + " animals of data file \"" +
                  std::string(base::trim_right(filenames.datfile)) + "\" is in pedigree file \"" +
                  std::string(base::trim_right(filenames.pedfile)) + "\"");
  errl.put(2, " ... as an animal or a parent (codes of the random effects with relationships: " + effects + ")");
  errl.put(3, " ... their relationships would all be unknown: the data could not tell these effects from the residual");
  errl.put(4, " ... give the pedigree of the animals of the data, or give both files the same codes of the animals");
  write_errlines(1, 4, true);
  throw ProgrammedStop("no animal of the data in the pedigree");  // not reached: write_errlines stops
}

}  // namespace tarsil::peds_data
