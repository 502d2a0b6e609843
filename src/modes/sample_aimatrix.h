// Sampling of covariance matrices from the average-information matrix.
#pragma once

namespace tarsil {

// Draws samples of the covariance matrices. Ends the run.
void sample_aimatrix();

}  // namespace tarsil
