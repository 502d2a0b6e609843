// Variances, ratios and correlations of random-regression effects along
// the control variable.
#pragma once

#include <cstdint>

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

// Approximate sampling covariance of the covariance function of effect
// irand (0: the residual, then at one level only) of trait iq between
// levels ilev1 and ilev2 with that of effect jrand of trait jq between
// jlev1 and jlev2, from derivs.hess2 and derivs.cov2vec. A residual
// function must be the first of its pair.
double approx_rrscovar(std::int32_t irand, std::int32_t jrand, std::int32_t ilev1, std::int32_t ilev2,
                       std::int32_t jlev1, std::int32_t jlev2, std::int32_t iq, std::int32_t jq);

// phi(a)' C phi(b) over the block (ro + 1.., co + 1..) of slab k of sig,
// basis set `set`, rows x cols coefficients.
double rrcovar(std::int32_t a, std::int32_t b, std::int32_t k, std::int32_t set, std::int32_t rows, std::int32_t cols,
               std::int32_t ro, std::int32_t co, const base::ArrayND<double, 3>& sig);

}  // namespace tarsil
