// Covariance matrices to the parameter vector.
#pragma once

namespace tarsil {

// Turns the covariance matrices into the parameter vector; with first true
// it also allocates the parameter arrays. The second flag has no effect.
void covs2parvec(bool first, bool second);

}  // namespace tarsil
