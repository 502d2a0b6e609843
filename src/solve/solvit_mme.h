// The iterative-solution mode.
#pragma once

namespace tarsil {

// Builds the equations in linked lists and solves them iteratively. Ends
// the run.
void solvit_mme();

}  // namespace tarsil
