// Variances, ratios and correlations of random-regression effects along
// the control variable.
#pragma once

#include "base/arraynd.h"

namespace tarsil {

// From the full covariance matrices sig (mfit x mfit x 0..krand) and the
// basis functions: the variances of the random-regression effects, the
// residual variances of the measurement-error classes, phenotypic
// variances, ratios and correlations per trait and value of the control
// variable, with sampling errors when options.serrors holds; written to
// RanRegVariances.dat, RanRegVarRatios.dat, RanRegCorrels.dat and
// RanRegCorrAll.dat.
void rrvariances(const base::ArrayND<double, 3>& sig);

}  // namespace tarsil
