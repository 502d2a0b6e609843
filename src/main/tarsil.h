// The program: one fixed sequence of steps.
#pragma once

#include <string>
#include <vector>

#include "base/folder_lock.h"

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

// The lock of the working folder for this run (base/folder_lock.h): a
// folder held by another run stops the run with a refusal that names the
// folder and that run; the lock of a run that no longer runs is taken over
// with a line that says so.
base::FolderLock take_working_folder();
// What earlier runs that were killed left in the working folder: the cut
// last line of Iterates is ended, their temporary files removed (a line in
// the log for each). Called once the folder is this run's.
void tidy_working_folder();

// The notice on the supernodal strategy, on the screen and in the log.
void tarsil_super();

// Flushes results that underflow to zero and reads denormal operands as
// zero, where the processor supports it.
void flush_underflows_to_zero();

}  // namespace tarsil
