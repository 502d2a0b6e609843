// The iterate log Iterates and the parameter lines of the maximisers.
#pragma once

#include <cstdint>

#include "base/array.h"
#include "state/maximise.h"

namespace tarsil {

// Appends the record of one iterate or round of the maximiser given to
// Iterates and writes the progress line (unless options.terse); under
// options.quorl also the trace files EMrounds / AIiterates and Estimates.
// The maximiser chooses the code: EM or PX, AI, or DF for a
// derivative-free search (short record: code, iterate, log L, change).
// Decimals of the change and the statistics follow their size. t0:
// processor seconds and clock count at the start of the interval timed.
void print_iterate(Maximiser maximiser, std::int32_t iter, double flnew, double flold, double stat1, double stat2,
                   double stat3, const base::Vec<double>& t0, bool pxflag);

// The layout of the record for the values given (the template with its
// decimals rewritten).
std::string iterate_format(double change, double stat1, double stat2, double stat3, std::int32_t ncall);

namespace print_iterate_internal {
// When set, called with the number and the log L of every iterate or round
// as it is recorded, before anything is written (a watch for tests; it
// changes nothing).
extern void (*observer)(std::int32_t iter, double flnew);
}  // namespace print_iterate_internal

// In verbose runs, one line of the maximiser given for parameter ipar with
// its old and new value (nothing when both are zero), given in standard
// units and shown in the user's (parameter_to_user); AI-REML marks a
// parameter on the log scale.
void print_estimates(Maximiser maximiser, std::int32_t ipar, std::int32_t iunit, double vold, double vnew);
// The same line for values already in the user's units.
void print_user_estimates(Maximiser maximiser, std::int32_t ipar, double vold, double vnew);

}  // namespace tarsil
