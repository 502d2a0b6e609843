// Covariance parameterisation and its inverse: the routines that place the
// parameters of one covariance matrix, count the parameters, hold residual
// components fixed, decompose a pair of matrices canonically and read the
// best point of an earlier run.
#pragma once

#include <cstdint>
#include <span>

#include "base/array.h"

namespace tarsil {

// Counts the parameters of every covariance matrix into estimates.nnparm
// and sets estimates.nparm (also returned in np), nrparm1, nrparm2, nrparm,
// ngparm, nsigs, nsigz and numbers.mfit.
void set_nparms(std::int32_t& np);

// Appends the parameters of matrix k (0 = residual, step estimates.mestep)
// under the word estimates.para_form(k) at positions n + 1, ... of
// estimates.parvec, advancing n, and sets their maps, names and flags.
void transform_covs(std::int32_t k, std::int32_t& n, bool first);

// Marks the residual components held at their starting values in
// residualvars.fixres; may set estimates.para_form(0) to "Original".
void fixresvars();

// Canonical decomposition of two matrices of order n given as upper
// triangles by rows: sig1 = tt diag(eig) tt', sig1 + sig2 = tt tt'.
void get_caneig(std::int32_t n, std::span<const double> sig1, std::span<const double> sig2,
                base::Mat<double>& tt, base::Vec<double>& eig);

// Reads the best point of an earlier run (file BestPoint for unit > 0)
// into model.cov and cv; xb receives its log likelihood (-1e36 when
// nothing is read).
void readbestpoint(std::int32_t unit, base::Vec<double>& cv, double& xb, bool report);

}  // namespace tarsil
