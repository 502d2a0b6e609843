// The frame around the program: turns the ends of a run into exit statuses.
#pragma once

#include <functional>

namespace tarsil::base {

// Runs body; returns 0 after a normal end (returning, or NormalEnd with
// status 0), the status a NormalEnd carries (unconverged_status after an
// estimation that did not converge), and a non-zero status after a
// ProgrammedStop (its text is written to standard error unless empty): 1
// for a refusal, 2 for a failed allocation (after the report of what it
// needed), 3 for an internal fault ("Internal error: " and its text); 2
// after an escaped std::bad_alloc and 3 after any other escaped exception.
// The signal of a file grown beyond the limit of file sizes (SIGXFSZ) is
// ignored from then on, so that such a write fails and stops the run.
int run_program(const std::function<void()>& body);

}  // namespace tarsil::base
