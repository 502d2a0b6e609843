// The first derivatives of the REML log likelihood.
#pragma once

namespace tarsil {

// The first derivatives of log L at the point whose factor is current, into
// derivs.devl1, and their Euclidean norm into derivs.lnorm.
void derivatives_mmm();

}  // namespace tarsil
