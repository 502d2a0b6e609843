// Messages, the log and the ends of a run.
#pragma once

namespace tarsil {

// Shows message-buffer lines abs(first)..last on the screen (first > 0) and
// in the log, then stops the run (stop) or blanks the buffer.
void write_errlines(int first, int last, bool stop);
// The programmed error stop.
[[noreturn]] void stoptarsil();
// The normal end of a run.
[[noreturn]] void tarsildone();
// Warns about a doubtful combination of features, then pauses.
void trz_caution();
// Waits for Enter unless the run is a batch run.
void trz_pause();
// Opens the log for appending; n > 0 also writes a date-and-time stamp.
void open_trzlog(int n);

}  // namespace tarsil
