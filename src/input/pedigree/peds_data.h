// Passes of the pedigree steps over the data file.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/array.h"

namespace tarsil::peds_data {

// Largest number of values of a data record (datafile.ndatcol).
std::int32_t record_width();

// One pass over the data file on unit: opens it (open_datfile) or, with
// rewind, rewinds it; hands every record that is to be used to use(dvec,
// iq) with its trait number; ends after the last record or, with
// options.nreconly, after the used record that brings datafile.ndatsub to
// datafile.nr_only. The unit stays open for another pass.
void pass(std::int32_t unit, bool rewind,
          const std::function<void(const base::Vec<double>& dvec, std::int32_t iq)>& use);

// Stops unless iq is a trait of the random-effect tables (model.kranno);
// names the data record.
void check_trait(std::int32_t iq);

// Closes the data file on unit.
void close(std::int32_t unit);

// The identity in data column col of dvec, rounded half away from zero and
// range-checked (1..numbers.ibig, or 0 where zero_allowed). Column numbers
// outside dvec stop the run.
std::int32_t identity(const base::Vec<double>& dvec, std::int32_t col, bool zero_allowed);

// The identity of random effect effect (its name) in data column col, as
// identity() reads it; 0 stops the run, naming the data file, the record
// and what to give.
std::int32_t effect_identity(const base::Vec<double>& dvec, std::int32_t col, std::string_view effect);

// Stops the run for the code id of random effect k (its number among the
// random effects, its name name) in the record read last that is no
// animal of the pedigree: names the data file, the record, the effect, the
// code and the pedigree file, and what to give.
[[noreturn]] void code_not_in_pedigree(std::int32_t id, std::int32_t k, std::string_view name);

// Stops the run when none of the animals (their number) that the data
// file names for the random effects with relationships is in the pedigree
// file, naming both files and what to give.
[[noreturn]] void none_in_pedigree(std::int64_t animals);

}  // namespace tarsil::peds_data
