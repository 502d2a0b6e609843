// The single-step mode.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Sets up and solves the single-step equations. Ends the run.
void single_step();

}  // namespace tarsil
