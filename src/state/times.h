// Readings of the clocks: start of the run and the previous reading.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct TimesBlock {
  // Counts per second of the system clock.
  std::int32_t rate = 0;
  // Date of the last reading: year, month, day as eight digits, two blanks.
  std::string ddate = std::string(10, ' ');
  // Date and time of the last reading: year, month, day, difference from
  // universal time in minutes, hour, minutes, seconds, milliseconds.
  base::Vec<std::int32_t> tvals{8, "tvals"};
  // Wall-clock reading at the start of the run in seconds; -999 before the
  // start reading has been taken.
  double wtim0 = -999.0;
  // Wall-clock seconds of the last reading, counted from wtim0 (absolute
  // while wtim0 is -999).
  double wtim = 0.0;
  // Processor seconds and system-clock count at the last reading.
  double prev = 0.0;
  std::int32_t iprev = 0;
  // System-clock count at the start of the run.
  std::int32_t itstrt = 0;
  // Processor seconds and system-clock count at a reference point (the
  // start of the run unless a step resets it to time a phase of its own).
  base::Vec<double> tt0{2, "tt0"};
  // Processor seconds and system-clock count at the start of the run;
  // turned into the totals of the run at its normal end.
  base::Vec<double> tt00{2, "tt00"};
  // Processor and wall-clock seconds that no timing line shows: those
  // before each reading that prints no time since the previous one (a
  // step that starts its clock silently, the end of the run). --times ends
  // with them, as the time outside the phases.
  double unphased_proc = 0.0, unphased_wall = 0.0;
};

inline TimesBlock times;

}  // namespace tarsil
