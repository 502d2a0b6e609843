// Run-time utilities: the message buffer, the log and the stops.
//
// Interim declarations (the run-control branch owns this file); only what the
// parameter-file reader needs.
#pragma once

#include <cstdint>

namespace tarsil {

// Writes lines |first|..last of errorlines.errl (to the screen when first > 0,
// always to the log TARSIL.log); with stop the run ends through stoptarsil,
// otherwise the buffer is blanked.
void write_errlines(std::int32_t first, std::int32_t last, bool stop);
// The orderly error stop. Never returns.
[[noreturn]] void stoptarsil();
// "Work in progress" lines, then the error stop.
[[noreturn]] void trz_notyet();
// Caution lines and the programmed pause.
void trz_caution();
// The programmed pause: waits for one line on standard input unless a batch run.
void trz_pause();

}  // namespace tarsil
