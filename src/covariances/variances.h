// Covariance matrices and the parameter vector.
#pragma once

namespace tarsil {

// Turns the residual and random-effect covariance matrices into the
// parameter vector: chooses the parameterisation of each matrix and sets
// the parameter counts and names. With first true (the first call of a run)
// it also creates the parameter arrays; with first false it derives
// everything again for the current option flags (after a change of
// maximiser). The second argument has no effect.
void covs2parvec(bool first, bool unused);

}  // namespace tarsil
