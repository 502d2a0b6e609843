// The program: one fixed sequence of steps.
#pragma once

namespace tarsil {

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
