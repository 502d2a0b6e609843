// The average-information files AvInfoParms and AvInfoCovs.
#pragma once

#include "base/array.h"

namespace tarsil {

// Rewrites AvInfoParms (flike and the number of parameters, the elements
// i, j, der2(i, j) of the matrix on the parameter scale, a blank line, then
// per covariance matrix its parameterisation word, its log-diagonal flag
// and its row order) and, unless the model has reduced-rank matrices,
// AvInfoCovs (flike, then i, j, -devl2(i, j): the matrix on the covariance
// scale). Both matrices positive definite at a maximum. point holds the
// parameters at which the derivatives were formed: a matrix on the scale of
// canonical parameters is carried to the components by the Jacobian of that
// point, which during the iterates is the point before the accepted step.
void write_avinfo(double flike, const base::Vec<double>& point);

}  // namespace tarsil
