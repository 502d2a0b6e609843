// Dense mixed-model equations.
#pragma once

namespace tarsil {

// Numbers the equations without reordering and allocates the dense
// coefficient matrix.
void setupdense();

// Builds, factorises and solves the dense equations. Ends the run.
void denseblup();

}  // namespace tarsil
