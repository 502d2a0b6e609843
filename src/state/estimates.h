// State block estimates: the reader's part (per covariance matrix flags).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/array.h"
#include "base/arraynd.h"

namespace tarsil {

struct EstimatesBlock {
  base::Vec<bool> change2logs{"change2logs"};  // 0..mrand
  base::Vec<bool> logdiagonals{"logdiagonals"};  // per random-effect matrix
  bool reorder = false;     // the equations may be re-ordered during the iterations
  std::int32_t nparm = 0;  // number of parameters to estimate

  // ---- The parameter vector and its bookkeeping (conversion of the
  // covariance matrices into parameters and back)
  // (0..krand): parameterisation word of each covariance matrix:
  // "Cholesky", "Variance", "Original" or "CanonDec".
  base::Vec<std::string> para_form{"para_form"};
  base::Vec<std::int32_t> nnparm{"nnparm"};  // (0..krand): parameters of each matrix
  std::int32_t nrparm1 = 0;  // parameters of the residual matrix, all steps
  std::int32_t nrparm2 = 0;  // parameters of the PEQ random effect
  std::int32_t nrparm = 0;   // nrparm1 + nrparm2
  std::int32_t ngparm = 0;   // the other parameters
  std::int32_t nsigs = 0;    // covariance components named
  std::int32_t nsigz = 0;    // size of the component arrays
  std::int32_t mestep = 1;   // current step of the residual variance function
  // Ranges of parameters for the derivatives.
  std::int32_t nrderivs = 0, nrdend = 0, ngdstrt = 0, ngdend = 0, ngderivs = 0;
  std::int32_t npreres = 0;  // parameters before the canonical block (or the random-effect ones)
  double xbest = -1e36;      // best log likelihood so far (-1e36: none)
  // xbest again when the best point's log L left eigenvalues out of a log
  // determinant of a covariance matrix (not a number otherwise).
  double xbest_left_out = std::numeric_limits<double>::quiet_NaN();
  double xbest00 = 0;        // the same without the penalty
  base::Vec<double> parvec{"parvec"};           // (1..nparm) the parameters
  base::Vec<double> parbest{"parbest"};         // (1..nparm) parameters of the best point
  base::Vec<std::string> parnames{"parnames"};  // (1..nparm) 14 characters
  // Pivot order of the Cholesky factors, (place, matrix 0..krand): for
  // matrix m of order k and residual step s, entry k (s - 1) + t is the row
  // at place t.
  base::Mat<std::int32_t> index{"index"};
  base::Vec<bool> notfixed{"notfixed"};         // (1..nparm) parameter is free
  base::Vec<std::string> covnames{"covnames"};  // (1..nsigz) 14 characters
  base::Vec<bool> parlogs{"parlogs"};           // (1..nparm) parameter on the log scale
  // (1..nparm) element of a column of a factor held at zero: the matrix is
  // estimated at the rank of its other columns (covariances/pivot_limit.h)
  base::Vec<bool> at_zero{"at_zero"};
  // (0..krand) the rows of the matrix go to zero in the parameter vector in
  // force (AI-REML's conversion, covariances/pivot_limit.h)
  base::Vec<bool> rank_road{"rank_road"};
  // (1..nparm) a diagonal element of a factor whose pivot stands free below
  // the limit for small pivots, down to the threshold of a row at zero
  base::Vec<bool> below_limit{"below_limit"};
  base::Vec<double> covvec{"covvec"};           // (1..nsigz) components
  base::Mat<std::int32_t> iparnos{"iparnos"};   // (1..4, 1..nparm): matrix, row, column, step
  // (row, column, matrix 0..krand, step): parameter number, -99 for none;
  // rows and columns up to the largest order of the matrices that keep them
  // (covariances/covparams.h, parameters_unnumbered).
  base::ArrayND<std::int32_t, 4> jparnos{"jparnos"};

  // ---- Estimation
  base::Vec<double> parnew{"parnew"};  // (1..nparm) trial vector of an iterate
  double bestpen = 0;                  // penalised runs: half the penalty at the best point
};
inline EstimatesBlock estimates;

}  // namespace tarsil
