// The program: one fixed sequence of steps.
#pragma once

namespace tarsil {

// Runs one analysis from the command-line arguments. Ends by returning or
// throwing NormalEnd (exit status 0) or ProgrammedStop (non-zero).
void tarsil_program(int argc, char** argv);

}  // namespace tarsil
