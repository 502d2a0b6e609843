// The iterative-solution mode.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Builds the equations in linked lists and solves them iteratively. Ends
// the run.
void solvit_mme();

// Refuses, before any set-up, a model the iterative solution cannot build:
// a single-step effect (covariance option "HIN"), named with what to run
// instead.
void solvit_precheck();

}  // namespace tarsil
