// The average-information matrix of REML.
#pragma once

#include <cstdint>

namespace tarsil {

// The average-information matrix at the point whose factor is current, into
// derivs.devl2 (half-stored, with the sign opposite to the positive definite
// one at a maximum); it (the caller's iterate number) is not read.
void average_info(std::int32_t it);

}  // namespace tarsil
