// Fixed-effect solutions output.
#pragma once

namespace tarsil {

// Writes FixSolutions.out.
void write_fixsolns();
// Gathers the numbers of records and trait sums of the levels for
// FixSolutions.out ahead, in one pass over the data file, for a thread of
// its own while the rest of the run goes on (it touches no state the run
// uses meanwhile, and keeps its faults for the pass of write_fixsolns to
// meet again). write_fixsolns takes the counts over when the model, the
// data file (its layout, size and time) and the lists of codes are those
// they were gathered from, and gathers them itself otherwise.
void gather_fixsolns_counts();
// Lets counts gathered ahead by an earlier run of the process go.
void forget_fixsolns_counts();

}  // namespace tarsil
