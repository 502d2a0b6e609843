// State block ssplines: the B-spline covariables, their numbering, degrees,
// numbers of basis functions, covariance codes, occurrences and knots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil {

struct SsplinesBlock {
  std::int32_t nbspl = 0;  // distinct B-spline covariables
  // Per distinct covariable of any type kept by the set-up: its B-spline
  // number (B-spline covariables only).
  base::Vec<std::int32_t> bspl{"bspl"};
  // Per B-spline number: degree (0..3), number of basis functions,
  // covariance code of the random coefficients ("DD1", "DD2", "CAN", "XXX"),
  // number of occurrences.
  base::Vec<std::int32_t> bspldeg{"bspldeg"};
  base::Vec<std::int32_t> bsplreg{"bsplreg"};
  base::Vec<std::string> bsplcov{"bsplcov"};
  base::Vec<std::int32_t> bsplnn{"bsplnn"};
  // (covariable, trait): B-spline number of a "BSP" covariable.
  base::Mat<std::int32_t> bsplno{"bsplno"};
  // (occurrence k, 1:2, B-spline number): covariable number and trait of
  // the k-th occurrence of each B-spline covariable (k = 1..bsplnn), row 1
  // its first appearance; 0 in rows not written.
  base::Arr3<std::int32_t> bsplmap{"bsplmap"};
  // Per B-spline number (knots[ispl - 1]): its knots, equally spaced over
  // the range of the values of all its occurrences and continued beyond
  // each end, at which the basis is evaluated at each value as it stands.
  std::vector<std::vector<double>> knots;
  // Per B-spline number, for penalised splines: the rank of the covariance
  // structure of the random coefficients and the log of the product of its
  // non-zero eigenvalues (the difference structures are singular: their
  // null space is fitted as fixed, and only the rank enters log L).
  base::Vec<std::int32_t> bsplrank{"bsplrank"};
  base::Vec<double> bspllogdet{"bspllogdet"};
};

inline SsplinesBlock ssplines;

}  // namespace tarsil
