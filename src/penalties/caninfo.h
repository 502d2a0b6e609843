// The average-information matrix of a canonically decomposed pair of
// covariance matrices taken from the canonical parameters to the
// covariance components.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

// True when the parameters hold a canonical decomposition ("CanonDec"):
// their information matrix is then on the canonical scale.
bool canonical_parameters();

// Replaces info (half storage, order estimates.nparm, on the parameter
// scale at the point par) by the information on the covariance components
// in their order: K' info K with K = J^-1, J the Jacobian of the two
// matrices T L T' and T (I - L) T' with respect to the eigenvalues and the
// elements of T; the other parameters are components already. False, with
// the reason, where this cannot be formed (J singular, as at tied
// eigenvalues, or a layout of parameters other than one block of the pair
// followed by components); info is then unchanged.
bool canonical_info_to_covariances(const base::Vec<double>& par, base::Vec<double>& info, std::string& why);

// The unit of covariance component c (1..estimates.nparm) in the order of
// the components that canonical_info_to_covariances gives (and
// factor_info_to_covariances, whose diagonal residual has its n variances
// before the random effect's matrix): the product of
// the units of its row and column (units/data_scale.h). The
// information in the units of the traits is that in standard units over
// the units of its two components.
double canonical_component_unit(std::int32_t c);

}  // namespace tarsil
