// The program: one fixed sequence of steps.
#pragma once

#include <string>
#include <vector>

namespace tarsil {

// The command-line arguments of the run, number 0 being the program's name;
// kept for the run-option collection.
inline std::vector<std::string> command_line;

// Runs one analysis from the command-line arguments. Ends by throwing
// NormalEnd (exit status 0) or ProgrammedStop (non-zero).
void tarsil_program(int argc, char** argv);

// Start-up: underflows flushed to zero, numbers.ibig and
// parameters.maxzhzits, the start readings of the clocks, and the
// "started" line in the log, which is left open (without a stamp line) for
// the run-option collection.
void tarsil_startup();

// The notice on the supernodal strategy, on the screen and in the log.
void tarsil_super();

// Flushes results that underflow to zero and reads denormal operands as
// zero, where the processor supports it.
void flush_underflows_to_zero();

}  // namespace tarsil
