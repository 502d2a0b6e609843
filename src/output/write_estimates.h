// The estimates summary.
#pragma once

#include <iosfwd>

namespace tarsil {

// Writes the estimates summary (SumEstimates.out, or BestSoFar.out).
void write_estimates();

// The approximate sampling covariances of the covariance components and
// their functions (derivs.hess2, with the positions derivs.cov2vec) from the
// inverse of the average-information matrix; clears options.serrors when
// they cannot be formed. (Belongs to the sampling-covariance step of the
// estimation; declared here, where its one caller lives.)
void approxai_covs();

namespace estimates_summary {
// The measurement-error covariance classes of a random-regression analysis
// (residualvars.eevec) with the sampling errors of their components.
void write_mecovs(std::ostream& out);
}  // namespace estimates_summary

}  // namespace tarsil
