// Penalties on partial autocorrelations, correlations and canonical
// eigenvalues with an effective sample size (their own strength), with
// their first and second derivatives.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// The penalty on the partial autocorrelations ("PACPAC") or correlations
// ("KORREL") of the penalised matrices at x; with mode >= 1 also its
// derivatives in penpac.d1pen and penpac.d2pen.
void pac_penalise(std::int32_t mode, double& penalty, base::Vec<double>& x);

// The log Beta penalty on the canonical eigenvalues ("KANEIG") at x; with
// mode >= 1 also its derivatives.
void can_penalise(std::int32_t mode, double& penalty, base::Vec<double>& x);

}  // namespace tarsil
