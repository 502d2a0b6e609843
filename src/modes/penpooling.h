// Pooling of partial covariance estimates.
#pragma once

namespace tarsil {

// Pools partial covariance estimates by a pseudo-pedigree likelihood and
// writes PoolEstimates.out. Returns.
void penpooling();

}  // namespace tarsil
