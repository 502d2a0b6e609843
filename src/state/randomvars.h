// State block randomvars: the random-effect covariance matrices of the
// current parameters, their inverses, log determinants and derivatives.
#pragma once

#include <cstdint>

#include "base/array.h"
#include "base/arraynd.h"

namespace tarsil {

struct RandomvarsBlock {
  // (mfit, mfit, 1..krand): the inverse of each random effect's covariance
  // matrix (under "Cholesky" its factor); zero for a "PEQ" effect.
  base::ArrayND<double, 3> sigs{"sigs"};
  base::Vec<double> detran{"detran"};  // (1..krand) log det of the covariance matrix
  // A log determinant in detran leaves out eigenvalues within its matrix's
  // rank of fit (found rank below it): the log L of the point is too high.
  bool eigenvalues_left_out = false;
  base::Vec<double> detl{"detl"};      // (1..krand) log det of the relationship inverse
  // Per random-effect parameter k = ngdstrt+1..ngdend, (mfit, mfit, k):
  // td0 the derivative of the covariance matrix (of the factor under
  // "Cholesky"), td the inverse times it (see g_inverse), trran1 its trace;
  // the companions ...cc for the second matrix of a canonically decomposed
  // random-regression pair; lltd marks the elements of td above 1e-14.
  base::ArrayND<double, 3> td{"td"}, td0{"td0"}, tdcc{"tdcc"}, td0cc{"td0cc"};
  base::Vec<double> trran1{"trran1"}, trran1cc{"trran1cc"};
  base::ArrayND<bool, 3> lltd{"lltd"};
};
inline RandomvarsBlock randomvars;

}  // namespace tarsil
