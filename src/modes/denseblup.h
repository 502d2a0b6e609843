// BLUP from the dense mixed-model equations at the given covariances.
#pragma once

namespace tarsil {

// Builds, factorises, solves and inverts the dense equations at the given
// covariances and writes the solution files. Ends the run.
void denseblup();

}  // namespace tarsil
