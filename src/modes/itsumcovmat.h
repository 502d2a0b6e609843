// Iterative summation of partial covariance matrices.
#pragma once

namespace tarsil {

// Combines partial covariance estimates into full matrices. Ends the run.
void itsumcovmat();

}  // namespace tarsil
