// The penalty on the spread of canonical eigenvalues ("CANEIG" on their own
// scale) where the matrices are held by their factors (the factor form,
// covariances/given_rank.h): its first derivatives and its share of the
// average information by the factors' elements, by the chain rule from the
// slopes of the eigenvalues by the covariance matrices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

// The slopes of the canonical eigenvalues lambda_i of the random effect's
// matrix G against the residual's E (in a random regression of two random
// effects, the first's G against the second's E) by the parameters: with w_i the
// canonical vector of lambda_i (penalties.canvec: w_i' (G + E) w_i = 1,
// w_i' G w_i = lambda_i) and dG, dE the derivatives of the matrices by a
// parameter (penalties.ddsig, in the slice of that parameter's matrix),
//   d lambda_i = (1 - lambda_i) w_i' dG w_i - lambda_i w_i' dE w_i
// (mfit, nparm). The penalty takes the eigenvalues of such matrices as
// they are, 0 at a matrix of lower rank (can1_penalise).
base::Mat<double> caneig_slopes_by_parameters();

// Adds to devl1 (the derivatives of -2 log L before their factor -1/2)
// those of the penalty, tuning factor x scale x sum_i (lambda_i - mean)^2.
void add_caneig_factor_slopes(base::Vec<double>& devl1);

// Adds to dypy2 (the average information, half stored) the penalty's
// curvature by the chain rule, 2 tuning factor x scale x sum_ij (delta_ij -
// 1/m) d lambda_i d lambda_j: the second derivatives of the penalty by the
// eigenvalues carried to the parameters (without the terms of the
// eigenvalues' own second derivatives, weighted by the penalty's slope,
// which the information of log L leaves out alike), positive semi-definite.
void add_caneig_factor_information(base::Vec<double>& dypy2);

// The covariance components of the residual in a random regression whose
// parameters are the elements of the factors of its classes' matrices
// (one parameter an element of a factor of full rank): element (row, col),
// row <= col in the traits' order, of class step, by class and then its
// upper triangle by rows, as the canonical decomposition numbers them.
// Empty where the residual's parameters are not such elements.
struct ResidualComponent {
  std::int32_t step = 0, row = 0, col = 0;
};
std::vector<ResidualComponent> factor_residual_components();

// The information of the parameters (info, half stored) carried to the
// covariance components of the residual's and the random effect's matrix
// (in a random regression, the residual's classes (factor_residual_components),
// then the two random effects' matrices; each its upper triangle by rows,
// the residual's first, as the canonical decomposition's information is
// carried: penalties/caninfo.h), K' I K with
// K the inverse of the Jacobian of the components in the factors' elements
// (penalties.ddsig at the point). false, with the reason, where the
// Jacobian is singular (a matrix at lower rank, whose components the
// elements of its factor do not move independently).
bool factor_info_to_covariances(base::Vec<double>& info, std::string& why);

}  // namespace tarsil
