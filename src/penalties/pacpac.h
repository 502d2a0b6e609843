// Penalties on partial autocorrelations, correlations and canonical
// eigenvalues with an effective sample size (their own strength), with
// their first and second derivatives.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// The penalty on the partial autocorrelations ("PACPAC") or correlations
// ("KORREL") of the penalised matrices at x; with mode >= 1 also its
// derivatives in penpac.d1pen and penpac.d2pen. Returns false when the
// point cannot be penalised (it is then an invalid point); x is not
// changed.
bool pac_penalise(std::int32_t mode, double& penalty, const base::Vec<double>& x);

// The Beta penalty on the canonical eigenvalues ("KANEIG") at x; with
// mode >= 1 also its derivatives. Returns false when the eigenvalues of x
// are refused (an invalid point); x is not changed.
bool can_penalise(std::int32_t mode, double& penalty, const base::Vec<double>& x);

}  // namespace tarsil
