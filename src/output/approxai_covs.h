// Steps of the approximate sampling covariances (approxai_covs, declared in
// write_estimates.h), open to the tests.
//
// Function numbers: 1..nsigs the covariance components (residual, with one
// block per residual step in random-regression analyses; the PEQ effect;
// the other random effects; each matrix by rows of its upper triangle, the
// diagonal only for a diagonal matrix, one number for a matrix with one
// common variance); then, in UNI and MUV analyses, the phenotypic
// covariances of traits i <= j at nsigs + ihmssf(i, j, nq) (of the
// mfit(mfit+1)/2 numbers reserved for them the rest stay empty); last the
// user functions of the SE+ block. The same numbering places the values in
// estimates.covvec and the names in estimates.covnames.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil::approxai {

// Function number of element (r1, r2) of matrix m (0 the residual,
// 1..krand the random effects) in residual step `step`; 0 when the element
// has none. Valid for the residual of random-regression analyses too, whose
// elements have no entry in derivs.cov2vec.
std::int32_t component_number(std::int32_t m, std::int32_t step, std::int32_t r1, std::int32_t r2);

// Sampling covariances of the components into the leading nsigs x nsigs
// block of derivs.hess2 (cleared whole first); options.serrors tells
// whether they were formed. A component whose sampling variance could not
// be formed gets a negative diagonal element, which the readers print as a
// failed approximation.
void approx_svars();

// Delta method: derivs.hess2(1:nsigs, 1:nsigs) := J hess J', J the
// derivatives of the components with respect to the parameters par (the
// parameter vector of the point of the information matrix, in the
// parameterisation that estimates.iparnos, index, parlogs and para_form
// describe). Components of matrices whose parameters are not factor
// elements or the components themselves are marked failed.
void delta_method(const base::Mat<double>& hess, const base::Vec<double>& par);

// Coefficients of every function (nsigz x nsigz) and derivs.cov2vec.
void set_lin_funcs(base::Mat<double>& linfun);

// Rows and columns nsigs+1..nsigz of derivs.hess2 from linfun; a function
// built on a failed one fails too.
void calc_add_svars(const base::Mat<double>& linfun);

}  // namespace tarsil::approxai
