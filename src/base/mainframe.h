// The frame around the program: turns the ends of a run into exit statuses.
#pragma once

#include <functional>

namespace tarsil::base {

// Runs body; returns 0 after a normal end (returning, or NormalEnd with
// status 0), the status a NormalEnd carries (unconverged_status after an
// estimation that did not converge), and a non-zero status after a
// ProgrammedStop (its text is written to standard error unless empty), a
// failed allocation (status 2) or any other escaped exception (reported,
// status 3).
int run_program(const std::function<void()>& body);

}  // namespace tarsil::base
