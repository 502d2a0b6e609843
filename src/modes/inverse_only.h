// The matrix-inversion mode.
#pragma once

namespace tarsil {

// Inverts the symmetric matrix of the file named on the command line. Ends
// the run.
void inverse_only();

}  // namespace tarsil
