// The set-up of the iterative-solution mode.
#pragma once

namespace tarsil {

// The residual and random-effect covariance inverses at the starting
// values, the inverse covariance matrix of genetic groups fitted as
// random, the per-record position tables, and the equation order (every
// equation at its own number).
void setup_solvit();

}  // namespace tarsil
