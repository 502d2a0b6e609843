// The iterative-solution mode.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Builds the equations in linked lists and solves them iteratively. Ends
// the run.
void solvit_mme();

}  // namespace tarsil
