// The frame around the program: turns the ends of a run into exit statuses.
#pragma once

#include <functional>

namespace tarsil::base {

// Runs body; returns 0 after a normal end (returning or NormalEnd), and a
// non-zero status after a ProgrammedStop (its text is written to standard
// error unless empty) or any other escaped exception (reported, status 3).
int run_program(const std::function<void()>& body);

}  // namespace tarsil::base
