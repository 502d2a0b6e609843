// State block phimat: the basis-function matrices of random regressions,
// evaluated at the levels of their control variables.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct PhimatBlock {
  std::int32_t nphi = 0;  // number of matrices
  // (1..4, matrix): control variable, basis code, spline degree (or
  // eigenvector variant), first random effect using the matrix.
  base::Mat<std::int32_t> kkphi{"kkphi"};
  // Per matrix (1..nphi): phi(iphi)(level, basis function), all matrices with
  // the same extents (the most levels of any control variable, the largest
  // order of fit); llphi marks the elements that are not 0.
  base::Vec<base::Mat<double>> phi{"phi"};
  base::Vec<base::Mat<bool>> llphi{"llphi"};
  // Per matrix: the unit that its basis values carry, which phi holds them
  // over (units/data_scale.h): that of the user's covariance file for the
  // eigenvectors of its correlation matrix scaled back by the levels'
  // standard deviations (EIG2); 1 for every other basis.
  base::Vec<double> unit{"phi unit"};
  // (basis function, matrix): the unit of each function of a basis whose
  // functions carry units of their own, which phi holds them over too: the
  // power j - 1 of the control variable, its largest value to that power
  // (POL); a user's function, the root of the mean of its squares over the
  // levels (USR, but for a matrix of one common variance and the genotypes
  // of an SNP-BLUP run, whose functions share one unit); 1 for every other
  // basis.
  base::Mat<double> function_unit{"phi function unit"};
};

inline PhimatBlock phimat;

}  // namespace tarsil
